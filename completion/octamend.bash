# bash completion for octamend                                     -*- shell-script -*-
#
# Options after "-", long options after "--"; file names for -r, for the new file of -o, for the
# file argument and for the two files of --diff and of --import; the formats of --format; nothing
# for the free texts of -e, -t and -c, the counts of --gap and --threads, nor for a patch string
# given as the first argument.

_octamend_long='--expr --patch-file --term --separator --debug --byte --word --long --quad
    --big-endian --little-endian --va --restore --backup --output --force --all --dry-run --unique
    --count --show-found --json --quiet --progress --diff --signature --gap --format --import
    --no-hash --threads --help --version'

_octamend() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local i word letters patch=0 positional=0 endopts=0 takesarg=0 diff=0
    COMPREPLY=()

    # Read the words before the cursor as the tool's option parser does: letters may share a word
    # (-fe TEXT), -e -r -t -c -o take the rest of their word or the next word, -d only the rest of
    # its word, and "--" ends the options.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((takesarg)); then
            takesarg=0
            continue
        fi
        if ((endopts)) || [[ $word != -?* ]]; then
            positional=$((positional + 1))
            continue
        fi
        if [[ $word == -- ]]; then
            endopts=1
            continue
        fi
        if [[ $word == --* ]]; then
            case $word in
            --expr | --patch-file) patch=1 takesarg=1 ;;
            --expr=* | --patch-file=*) patch=1 ;;
            --term | --separator | --gap | --output | --threads | --format) takesarg=1 ;;
            --diff | --import) diff=1 ;;
            esac
            continue
        fi
        letters=${word#-}
        while [[ -n $letters ]]; do
            case ${letters:0:1} in
            e | r)
                patch=1
                [[ -z ${letters:1} ]] && takesarg=1
                break
                ;;
            t | c | o)
                [[ -z ${letters:1} ]] && takesarg=1
                break
                ;;
            d) break ;;
            esac
            letters=${letters:1}
        done
    done

    if ((takesarg)); then
        # The argument of the option just before the cursor.
        case ${COMP_WORDS[COMP_CWORD - 1]} in
        --patch-file | -r | -[!-]*r | --output | -o | -[!-]*o) ;; # a patch file, the new file
        --format)
            COMPREPLY=($(compgen -W 'text ips bps' -- "$cur"))
            return
            ;;
        *) return ;; # a patch text, an arrow or a separator
        esac
    elif ((!endopts)) && [[ $cur == --patch-file=* || $cur == --output=* ]]; then
        local IFS=$'\n' opt=${cur%%=*}
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -P "$opt=" -f -- "${cur#*=}"))
        return
    elif ((!endopts)) && [[ $cur == --format=* ]]; then
        COMPREPLY=($(compgen -P --format= -W 'text ips bps' -- "${cur#--format=}"))
        return
    elif ((!endopts)) && [[ $cur == --* ]]; then
        COMPREPLY=($(compgen -W "$_octamend_long" -- "$cur"))
        return
    elif ((!endopts)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-e -r -t -c -d -b -w -l -q -E -R -B -o -f -a -n -h' -- "$cur"))
        return
    elif ((diff)); then
        # --diff and --import take two file names and no patch string.
        ((positional >= 2)) && return
    elif ((!patch && positional == 0)); then
        # With no -e or -r, the first argument is a patch string.
        return
    elif ((positional >= (patch ? 1 : 2))); then
        # The one file name has been given.
        return
    fi

    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _octamend octamend
