# bench/lib.sh: what the bench scripts share; each sets `bench` to its own name and sources this.
# The error exit, the settings read from the environment, the binary to time, the timed rounds,
# the peak memory and the medians and ratios of the times.

die() { echo "bench/$bench: $*" >&2; exit 1; }
trap 'echo "bench/$bench: command failed at line $LINENO" >&2' ERR

# BENCH_DIR (made when missing) in dir, BENCH_ROUNDS, default $1, in rounds, and BENCH_PAUSE, the
# seconds slept before each timed run (default 0), in pause. Runs back to back find the memory
# the run before gave back still at hand; on a virtual machine that returns free memory to its
# host, a pause of a few seconds times each run as a run of its own, whose fresh pages cost more.
settings() {
  dir=${BENCH_DIR:-/tmp/octamend-bench}
  rounds=${BENCH_ROUNDS:-$1}
  [[ $rounds =~ ^[1-9][0-9]*$ ]] || die "bad BENCH_ROUNDS: $rounds"
  pause=${BENCH_PAUSE:-0}
  [[ $pause =~ ^[0-9]+$ ]] || die "bad BENCH_PAUSE: $pause"
  mkdir -p "$dir"
}

# The binary to time, in bin: $OCTAMEND, or a Release build made in build-bench/.
findbinary() {
  if [[ -n ${OCTAMEND:-} ]]; then
    bin=$(realpath "$OCTAMEND")
  else
    [[ -f CMakeLists.txt && -d src ]] || die "run from the repository root, or set OCTAMEND"
    echo "building Release into build-bench/ ..."
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOCTAMEND_TESTS=OFF >/dev/null
    cmake --build build-bench -j "$(nproc)" >/dev/null
    bin=$PWD/build-bench/octamend
  fi
  [[ -x $bin ]] || die "no executable at $bin"
}

needtime() {
  [[ -x /usr/bin/time ]] || die "GNU time is needed at /usr/bin/time (Debian package time)"
}

# A fresh folder for the outputs of the runs, in out, removed at the end.
outdir() {
  out=$(mktemp -d "$dir/run.XXXXXX")
  trap 'rm -rf "$out"' EXIT
}

# The scripts define jobs (their names), cmds[JOB] (the command text, run with eval so that what
# is printed is exactly what runs), prep JOB (makes what the run needs, untimed) and check JOB
# STATUS (dies unless the run did its work).
declare -A times mem  # times[job] = microseconds of each round; mem[job] = peak RSS in KiB

run() { # $1: job, $2: its command text; runs it once, untimed, and checks it
  prep "$1"; local rc=0; eval "$2" || rc=$?; check "$1" "$rc"
}

# Every round runs every job once, in an order that rotates from round to round and runs backwards
# every other round, so that no job always comes right after the same one (a run finds what the
# run before it left: the page cache, and the memory it just gave back); a dot a round.
timerounds() {
  local n=${#jobs[@]}
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < n; k++)); do
      j=${jobs[((r % 2 ? n - 1 - k : k) + r) % n]}
      prep "$j"; ((pause == 0)) || sleep "$pause"; t0=${EPOCHREALTIME//[!0-9]/}
      rc=0; eval "${cmds[$j]}" || rc=$?
      t1=${EPOCHREALTIME//[!0-9]/}; times[$j]+="$((t1 - t0)) "; check "$j" "$rc"
    done
    printf '.'
  done
  echo
}

# Each job once more, with "/usr/bin/time -f %M -o FILE" as $M in front of the program.
peakmemory() {
  M="/usr/bin/time -f %M -o $out/mem"
  for j in "${jobs[@]}"; do run "$j" "${cmds[$j]}"; mem[$j]=$(tail -n 1 "$out/mem"); done
}

# --- medians; ratios are taken per round, then the median of those
median() { # numbers on stdin; prints the median (mean of the middle two when even)
  local -a v; mapfile -t v < <(sort -n); echo $(((v[(${#v[@]} - 1) / 2] + v[${#v[@]} / 2]) / 2))
}
fixed() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }  # thousandths -> x.xxx
ratio() { # $1, $2: jobs; median over rounds of time($1)/time($2), in thousandths
  local -a a b; read -ra a <<<"${times[$1]}"; read -ra b <<<"${times[$2]}"
  for ((r = 0; r < rounds; r++)); do echo $((a[r] * 1000 / (b[r] > 0 ? b[r] : 1))); done | median
}
med() { tr ' ' '\n' <<<"${times[$1]% }" | median; }

# Flags a doubling that more than doubles: $1 and $2 the jobs at 2N and at N, $3 what doubled.
# Time up to 2.2 and memory up to 2.05 times pass, for the noise of a shared machine; memory is
# checked only where peakmemory measured both.
lineargrowth() {
  local g; g=$(ratio "$1" "$2")
  ((g <= 2200)) || echo "    ^ time grows faster than the $3"
  [[ -n ${mem[$1]:-} && -n ${mem[$2]:-} ]] || return 0
  ((mem[$1] * 1000 / mem[$2] <= 2050)) || echo "    ^ memory more than doubles with the $3"
}
