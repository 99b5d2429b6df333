// IPS and BPS in and out: --diff --format ips|bps checked by an IPS and a BPS applier of the
// test's own, --import checked by applying its patch strings with the tool, and the refusals of
// broken or unsuitable patches with their exact messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "patch/ips.h"
#include "runner.h"
#include "testutil.h"

namespace {

// --- The test's own reading of the two formats, from their public descriptions. ---

// Bit by bit, so that it shares nothing with the tool's table-driven CRC-32.
uint32_t refcrc(const std::string &s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s += (char)(v >> (8 * i));
  return s;
}

std::string be(uint32_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; i--) s += (char)(v >> (8 * i));
  return s;
}

uint32_t readbe(const std::string &p, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | (unsigned char)p.at(at + i);
  return v;
}

// Applies an IPS patch as a patcher does: records in order, a file grown as they reach past its
// end, the truncation length after EOF obeyed.
std::string ipsapply(std::string f, const std::string &p) {
  EXPECT_EQ("PATCH", p.substr(0, 5));
  size_t at = 5;
  for (;;) {
    uint32_t off = readbe(p, at, 3);
    at += 3;
    if (off == 0x454F46) break;
    uint32_t size = readbe(p, at, 2);
    at += 2;
    if (size) {
      if (f.size() < off + size) f.resize(off + size);
      f.replace(off, size, p.substr(at, size));
      at += size;
    } else {
      uint32_t count = readbe(p, at, 2);
      if (f.size() < off + count) f.resize(off + count);
      f.replace(off, count, std::string(count, p.at(at + 2)));
      at += 3;
    }
  }
  if (at + 3 == p.size()) f.resize(readbe(p, at, 3));
  EXPECT_TRUE(at == p.size() || at + 3 == p.size());
  return f;
}

uint64_t readnum(const std::string &p, size_t &at) {
  uint64_t data = 0, shift = 1;
  for (;;) {
    unsigned char x = (unsigned char)p.at(at++);
    data += (x & 0x7f) * shift;
    if (x & 0x80) return data;
    shift <<= 7;
    data += shift;
  }
}

// Builds a BPS target from its source, checking the three CRCs; false when one is wrong.
bool bpsapply(const std::string &src, const std::string &p, std::string *tgt) {
  if (p.size() < 16 || p.substr(0, 4) != "BPS1") return false;
  size_t at = 4, end = p.size() - 12;
  uint64_t ssize = readnum(p, at), tsize = readnum(p, at), meta = readnum(p, at);
  at += meta;
  std::string t;
  uint64_t soff = 0, toff = 0;
  while (at < end) {
    uint64_t d = readnum(p, at), len = (d >> 2) + 1;
    switch (d & 3) {
    case 0:
      t += src.substr(t.size(), len);
      break;
    case 1:
      t += p.substr(at, len), at += len;
      break;
    case 2:
    case 3: {
      uint64_t e = readnum(p, at);
      uint64_t &off = (d & 3) == 2 ? soff : toff;
      off = e & 1 ? off - (e >> 1) : off + (e >> 1);
      for (uint64_t i = 0; i < len; i++) t += (d & 3) == 2 ? src.at(off++) : t.at(off++);
    }
    }
  }
  *tgt = t;
  uint32_t crcs[3];
  for (int k = 0; k < 3; k++) {
    crcs[k] = 0;
    for (int i = 3; i >= 0; i--) crcs[k] = crcs[k] << 8 | (unsigned char)p[end + 4 * k + i];
  }
  return ssize == src.size() && tsize == t.size() && crcs[0] == refcrc(src) &&
         crcs[1] == refcrc(t) && crcs[2] == refcrc(p.substr(0, p.size() - 4));
}

// A BPS patch written by hand: numbers as formats.md spells them, actions, then the CRCs.
struct Bps {
  std::string s = "BPS1";
  Bps &num(uint64_t n) {
    for (;;) {
      uint64_t x = n & 0x7f;
      n >>= 7;
      if (n == 0) {
        s += (char)(x | 0x80);
        return *this;
      }
      s += (char)x;
      n--;
    }
  }
  Bps &act(int cmd, uint64_t len) { return num((len - 1) << 2 | (uint64_t)cmd); }
  Bps &move(int64_t delta) {
    return num((uint64_t)(delta < 0 ? -delta : delta) << 1 | (delta < 0));
  }
  Bps &raw(const std::string &b) {
    s += b;
    return *this;
  }
  // The CRCs of src and tgt and of the patch.
  std::string done(const std::string &src, const std::string &tgt) {
    std::string p = s + le32(refcrc(src)) + le32(refcrc(tgt));
    return p + le32(refcrc(p));
  }
};

Bps bpsheader(uint64_t source, uint64_t target) {
  Bps b;
  b.num(source).num(target).num(0);
  return b;
}

std::string ipsrecord(uint32_t at, const std::string &bytes) {
  return be(at, 3) + be((uint32_t)bytes.size(), 2) + bytes;
}

std::string ipsrun(uint32_t at, uint32_t count, char value) {
  return be(at, 3) + be(0, 2) + be(count, 2) + value;
}

std::string randombytes(std::mt19937 &rng, size_t n) {
  std::string s(n, '\0');
  for (char &c : s) c = (char)(rng() & 0xFF);
  return s;
}

runner::Result tool(const std::vector<std::string> &args, const Files &files) {
  return runner::run(runner::Command(args, files));
}

// Imports the patch for file, then applies what it printed with -f: the file must become want,
// a dry run of it then reports it applied already, and -R gives back file.
void importapplies(const std::string &patch, const std::string &file, const std::string &want) {
  runner::Result imp = tool({"--import", "t.pat", "t.bin"}, {{"t.pat", patch}, {"t.bin", file}});
  ASSERT_EQ(0, imp.status) << imp.err;
  ASSERT_EQ("", imp.err);
  EXPECT_EQ(0u, imp.out.find("# octamend --import: the patch that t.pat makes of t.bin\n"));
  runner::Result on =
      tool({"--quiet", "-f", "-r", "i.pat", "t.bin"}, {{"i.pat", imp.out}, {"t.bin", file}});
  EXPECT_EQ(file == want ? 1 : 0, on.status) << on.err; // a patch of no lines is no data
  EXPECT_TRUE(on.files["t.bin"] == want) << "the imported patch does not give the patched file";
  if (file == want) return;
  runner::Result again =
      tool({"-n", "-r", "i.pat", "t.bin"}, {{"i.pat", imp.out}, {"t.bin", want}});
  EXPECT_EQ(2, again.status) << again.err; // applied already
  runner::Result back =
      tool({"--quiet", "-R", "-f", "-r", "i.pat", "t.bin"}, {{"i.pat", imp.out}, {"t.bin", want}});
  EXPECT_EQ(0, back.status) << back.err;
  EXPECT_TRUE(back.files["t.bin"] == file) << "-R does not give back the file";
}

// --- Units: the CRC and the numbers. ---

TEST(Crc32, KnownValuesAndPiecewise) {
  EXPECT_EQ(0u, crc32of(0, "", 0));
  EXPECT_EQ(0xCBF43926u, crc32of(0, "123456789", 9));
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(0x414FA339u, crc32of(0, fox.data(), fox.size()));
  std::mt19937 rng(7);
  std::string s = randombytes(rng, 1000);
  for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    uint32_t c = crc32of(crc32of(0, s.data(), cut), s.data() + cut, s.size() - cut);
    EXPECT_EQ(refcrc(s), c) << cut;
  }
  // Lengths about the whole blocks of 64 bytes that the wide path folds, from odd starts, and
  // continued from a CRC that is not 0.
  std::string big = randombytes(rng, 5000);
  for (size_t n : {127, 128, 129, 191, 192, 255, 256, 1000, 4097}) {
    for (size_t from : {0, 1, 13}) {
      std::string part = big.substr(from, n);
      EXPECT_EQ(refcrc(part), crc32of(0, part.data(), n)) << n << " from " << from;
      uint32_t c = crc32of(crc32of(0, big.data(), from), big.data() + from, n);
      EXPECT_EQ(refcrc(big.substr(0, from + n)), c) << n << " after " << from;
    }
  }
}

// A number is written as formats.md spells it, also at the ends of the range, and the header
// reader reads it back.
TEST(BpsNumber, WrittenAndReadBack) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16511ull, 16512ull, 1ull << 32, ~0ull}) {
    std::string mine;
    appendbpsnumber(mine, v);
    Bps ref;
    ref.s.clear();
    ref.num(v);
    EXPECT_EQ(ref.s, mine) << v;
    std::string p = "BPS1" + mine + mine + "\x80" + std::string(12, '\0');
    bpsinfo b;
    EXPECT_EQ("", readbpsheader((const unsigned char *)p.data(), p.size(), b)) << v;
    EXPECT_EQ(v, b.source);
    EXPECT_EQ(v, b.target);
  }
}

// --- --diff --format: the test's appliers turn OLD into NEW with what it wrote. ---

struct Pair {
  std::string old, now;
};

// Random pairs: a few scattered bytes, runs longer than an IPS record holds, everything
// different, nothing different, empty files.
std::vector<Pair> randompairs() {
  std::mt19937 rng(42);
  std::vector<Pair> v{{"", ""}, {"a", "a"}, {"a", "b"}};
  for (size_t n : {16, 1000, 70000, 200000}) {
    Pair p;
    p.old = randombytes(rng, n);
    p.now = p.old;
    for (int k = 0; k < 20; k++) p.now[rng() % n] ^= (char)(1 + rng() % 255);
    v.push_back(p);
    if (n > 70000) {
      for (size_t i = 1000; i < 1000 + 66000; i++) p.now[i] = (char)~p.old[i];
      v.push_back(p);
    }
    p.now = randombytes(rng, n);
    v.push_back(p);
  }
  return v;
}

TEST(FormatDiff, IpsAndBpsTurnOldIntoNew) {
  for (const Pair &p : randompairs()) {
    runner::Result ips =
        tool({"--diff", "--format", "ips", "a", "b"}, {{"a", p.old}, {"b", p.now}});
    EXPECT_EQ(0, ips.status) << ips.err;
    EXPECT_EQ("", ips.err);
    EXPECT_TRUE(ipsapply(p.old, ips.out) == p.now) << "IPS of " << p.old.size() << " bytes";
    runner::Result bps =
        tool({"--diff", "--format", "bps", "a", "b"}, {{"a", p.old}, {"b", p.now}});
    EXPECT_EQ(0, bps.status) << bps.err;
    std::string t;
    EXPECT_TRUE(bpsapply(p.old, bps.out, &t)) << "BPS CRCs of " << p.old.size() << " bytes";
    EXPECT_TRUE(t == p.now) << "BPS of " << p.old.size() << " bytes";
    // A BPS of these files holds only reads, in place.
    if (p.old == p.now && !p.old.empty()) {
      EXPECT_EQ(bpsheader(p.old.size(), p.old.size()).act(0, p.old.size()).done(p.old, p.now),
                bps.out);
    }
  }
  runner::Result text = tool({"--diff", "--format", "text", "a", "b"}, {{"a", "ab"}, {"b", "aB"}});
  runner::Result plain = tool({"--diff", "a", "b"}, {{"a", "ab"}, {"b", "aB"}});
  EXPECT_EQ(plain.out, text.out);
  EXPECT_EQ(plain.status, text.status);
}

// The IPS patch worked out over the whole of both files at once: records of the differences,
// with up to 5 equal bytes inside one, none longer than 0xFFFF bytes, none at the end mark.
std::string referenceips(const std::string &a, const std::string &b) {
  std::string out = "PATCH";
  size_t n = std::min<size_t>(a.size(), 16 << 20);
  for (size_t i = 0; i < n;) {
    if (a[i] == b[i]) {
      i++;
      continue;
    }
    size_t from = i == 0x454F46 ? i - 1 : i, last = i;
    for (size_t j = i + 1; j < n && j - from < 0xFFFF && j - last <= 5; j++)
      if (a[j] != b[j]) last = j;
    out += ipsrecord((uint32_t)from, b.substr(from, last + 1 - from));
    i = last + 1;
  }
  return out + "EOF";
}

// The files are compared a window at a time: records that start just before the end of a
// window, that reach across it, or that run longer than a window holds past them, are the
// records of the files compared whole.
TEST(FormatDiff, IpsRecordsAcrossTheReads) {
  std::mt19937 rng(99);
  std::string old = randombytes(rng, (1 << 20) + 77777);
  for (size_t window : {1 << 18, (1 << 18) + 0xFFFF}) {
    std::string now = old;
    for (size_t k = 1; k <= 4; k++) {
      size_t edge = k * window;
      for (size_t at : {edge - 0xFFFF, edge - 7, edge - 1, edge, edge + 3})
        if (at < now.size()) now[at] = (char)~now[at];
    }
    for (size_t i = window + 100; i < window + 100 + 140000; i += i % 3 ? 1 : 6 - i % 2)
      now[i] = (char)~old[i];
    runner::Result r = tool({"--diff", "--format", "ips", "a", "b"}, {{"a", old}, {"b", now}});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(referenceips(old, now) == r.out) << window;
    EXPECT_TRUE(ipsapply(old, r.out) == now) << window;
  }
}

// A record cannot start at 0x454F46, whose offset bytes read as EOF: the one there starts a byte
// earlier. A difference at 16 MiB lies past what IPS offsets reach; BPS has no such limit.
TEST(FormatDiff, IpsEndMarkOffsetAndSixteenMiB) {
  std::string old(0x454F50, 'x'), now = old;
  now[0x454F46] = 'y';
  runner::Result r = tool({"--diff", "--format", "ips", "a", "b"}, {{"a", old}, {"b", now}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("PATCH" + ipsrecord(0x454F45, "xy") + "EOF", r.out);
  EXPECT_TRUE(ipsapply(old, r.out) == now);

  std::string big(16 << 20 | 1, '\0'), bignew = big;
  bignew[16 << 20] = 1;
  r = tool({"--diff", "--format", "ips", "a", "b"}, {{"a", big}, {"b", bignew}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("b: differs from a at 01000000, at or past 16 MiB, where IPS offsets cannot reach\n",
            r.err);
  bignew[16 << 20] = 0, bignew[(16 << 20) - 1] = 1;
  r = tool({"--diff", "--format", "ips", "a", "b"}, {{"a", big}, {"b", bignew}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("PATCH" + ipsrecord(0xFFFFFF, "\x01") + "EOF", r.out);
}

// The run errors of --format and --import: exact words, status 1, nothing on standard output.
TEST(FormatDiff, RefusalsAndUsage) {
  const std::string usage = banner("octamend");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--diff", "--format", "ips", "a", "c"},
       "a: 2 bytes, c: 3 bytes: --format ips needs two files of the same size (octamend never "
       "grows or cuts a file)\n"},
      {{"--diff", "--format", "bps", "c", "a"},
       "c: 3 bytes, a: 2 bytes: --format bps needs two files of the same size (octamend never "
       "grows or cuts a file)\n"},
      {{"--diff", "--format", "bps", "a", "/dev/zero"},
       "/dev/zero: --format bps needs its size first: a regular file or a block device\n"},
      {{"--diff", "--format", "zip", "a", "b"},
       "--format zip: not one of text, ips, bps\n" + usage},
      {{"--format", "ips", "-e", "0 61 ->", "a"}, usage},
      {{"--format", "text", "-e", "0 61 ->", "a"}, usage},
      {{"--diff", "--format", "ips", "--signature", "a", "b"}, usage},
      {{"--diff", "--format", "bps", "--gap", "3", "a", "b"}, usage},
      {{"--import", "a"}, usage},
      {{"--import", "a", "b", "c"}, usage},
      {{"--import", "--diff", "a", "b"}, usage},
      {{"--import", "--json", "a", "b"}, usage},
      {{"--import", "-e", "0 61 ->", "a", "b"}, usage},
      {{"--import", "--format", "ips", "a", "b"}, usage},
      // Both write to standard output: a new file asked for would never be made.
      {{"--import", "-o", "x", "a", "b"}, usage},
      {{"--diff", "-o", "x", "a", "b"}, usage},
      {{"--import", "nothere", "a"}, "nothere: No such file or directory\n"},
      {{"--import", "a", "b"},
       "a: neither an IPS patch (it would start with PATCH) nor a BPS patch (BPS1)\n"},
  };
  for (const Case &c : cases) {
    runner::Result r = tool(c.args, {{"a", "ab"}, {"b", "aB"}, {"c", "abc"}});
    EXPECT_EQ(1, r.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(c.err, r.err) << c.args[0] << " " << c.args[1];
    // Under --json a usage error is reported on standard output too, as ever.
    if (c.args[1] != "--json") {
      EXPECT_EQ("", r.out);
    }
  }
  // "--f", "--fo" and "--for" stay --force beside --format; "--form" is --format.
  for (const char *force : {"--f", "--fo", "--for", "--forc"}) {
    runner::Result r = tool({force, "--quiet", "-e", "0 61 -> 41", "a"}, {{"a", "ab"}});
    EXPECT_EQ(0, r.status) << force << r.err;
    EXPECT_EQ("Ab", r.files["a"]) << force;
  }
  runner::Result form = tool({"--diff", "--form", "ips", "a", "b"}, {{"a", "ab"}, {"b", "aB"}});
  EXPECT_EQ("PATCH" + ipsrecord(1, "B") + "EOF", form.out);
  runner::Result im =
      tool({"--i", "p", "a"}, {{"a", "ab"}, {"p", "PATCH" + ipsrecord(1, "B") + "EOF"}});
  EXPECT_EQ(0, im.status) << im.err;
}

// The patch is the product: a closed or full standard output fails the run.
TEST(FormatDiff, ClosedOrFullStandardOutputFails) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--diff", "--format", "bps", "a", "b"},
        {"--diff", "--format", "ips", "a", "b"},
        {"--import", "p", "a"}}) {
    runner::Command c(args, {{"a", "ab"}, {"b", "aB"}, {"p", "PATCH" + ipsrecord(1, "B") + "EOF"}});
    c.closed = {1};
    runner::Result r = runner::run(c);
    EXPECT_EQ(1, r.status) << args[0];
    EXPECT_EQ("standard output: Bad file descriptor\n", r.err);
  }
  runner::Command full;
  full.program = "sh";
  spit("/tmp/octamend-ips-full.pat", "PATCH" + ipsrecord(1, "B") + "EOF");
  full.argv = {"sh", "-c",
               std::string(OCTAMEND_BIN) +
                   " --import /tmp/octamend-ips-full.pat /etc/hostname >/dev/full"};
  runner::Result r = runner::run(full);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("standard output: No space left on device\n", r.err);
  unlink("/tmp/octamend-ips-full.pat");
}

// --- --import: the patch strings it prints do to the file what the patch does. ---

// Hand-made IPS patches of random records, runs among them, overlapping each other: a later
// record wins, and the imported patch gives exactly the final bytes.
TEST(Import, RandomIpsPatchesRoundTrip) {
  std::mt19937 rng(1);
  for (int round = 0; round < 12; round++) {
    size_t n = 64 + rng() % 4000;
    std::string file = randombytes(rng, n), patch = "PATCH";
    int records = 1 + (int)(rng() % 12);
    for (int k = 0; k < records; k++) {
      size_t len = 1 + rng() % std::min<size_t>(n, 300), at = rng() % (n - len + 1);
      if (rng() % 3 == 0)
        patch += ipsrun((uint32_t)at, (uint32_t)len, (char)rng());
      else if (rng() % 4 == 0) // bytes the file holds already, partly
        patch +=
            ipsrecord((uint32_t)at, file.substr(at, len / 2) + randombytes(rng, len - len / 2));
      else
        patch += ipsrecord((uint32_t)at, randombytes(rng, len));
    }
    patch += "EOF";
    if (round % 4 == 0) patch += be((uint32_t)n, 3); // a truncation to the file's own length
    importapplies(patch, file, ipsapply(file, patch));
  }
}

TEST(Import, IpsOverlapsAndWhatIsThereAlready) {
  // The second record covers the first partly; the run writes one byte the file holds.
  std::string file = "0123456789abcdef";
  std::string patch =
      "PATCH" + ipsrecord(2, "WXYZ") + ipsrecord(4, "QR") + ipsrun(10, 3, 'b') + "EOF";
  runner::Result r = tool({"--import", "t.pat", "t.bin"}, {{"t.pat", patch}, {"t.bin", file}});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("# octamend --import: the patch that t.pat makes of t.bin\n"
            "# t.pat: IPS, 3 records; t.bin: 16 bytes\n"
            "# each line: OFFSET OLD BYTES -> NEW BYTES, in hexadecimal\n"
            "00000002 32 33 34 35 -> 57 58 51 52\n"
            "0000000a 61 62 63 -> 62 62 62\n",
            r.out);
  importapplies(patch, file, "01WXQR6789bbbdef");
  // A patch the file holds already gives the header alone.
  r = tool({"--import", "t.pat", "t.bin"}, {{"t.pat", patch}, {"t.bin", "01WXQR6789bbbdef"}});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string::npos, r.out.find("\n0"));
}

// A record just before the end mark's offset, and one writing the last byte of a file past it.
TEST(Import, IpsRecordsAroundTheEndMarkOffset) {
  std::string file(0x454F50, 'x');
  std::string patch = "PATCH" + ipsrecord(0x454F45, "abc") + ipsrecord(0x454F4F, "z") + "EOF";
  importapplies(patch, file, ipsapply(file, patch));
}

// Builds a random BPS patch from src: every kind of action, target copies that overlap what
// they write, copies that move back and forth; *tgt is what it makes.
std::string randombps(std::mt19937 &rng, const std::string &src, std::string *tgt) {
  size_t n = src.size();
  Bps b = bpsheader(n, n);
  if (rng() % 2) b.s.back() = (char)0x83, b.raw("xml"); // three bytes of metadata
  std::string t;
  int64_t soff = 0, toff = 0;
  while (t.size() < n) {
    size_t left = n - t.size(), len = 1 + rng() % std::min<size_t>(left, 200);
    int cmd = (int)(rng() % 4);
    if (cmd == 3 && t.empty()) cmd = 1;
    b.act(cmd, len);
    if (cmd == 0) t += src.substr(t.size(), len);
    if (cmd == 1) {
      std::string lit = randombytes(rng, len);
      b.raw(lit);
      t += lit;
    }
    if (cmd == 2) {
      int64_t to = (int64_t)(rng() % (n - len + 1));
      b.move(to - soff);
      t += src.substr((size_t)to, len);
      soff = to + (int64_t)len;
    }
    if (cmd == 3) {
      int64_t to = (int64_t)(t.size() - 1 - rng() % std::min<size_t>(t.size(), 8));
      b.move(to - toff);
      for (size_t i = 0; i < len; i++) t += t[(size_t)to + i];
      toff = to + (int64_t)len;
    }
  }
  *tgt = t;
  return b.done(src, t);
}

TEST(Import, RandomBpsPatchesRoundTrip) {
  std::mt19937 rng(3);
  for (int round = 0; round < 10; round++) {
    std::string src = randombytes(rng, 1 + rng() % 3000), tgt, check;
    std::string patch = randombps(rng, src, &tgt);
    ASSERT_TRUE(bpsapply(src, patch, &check));
    ASSERT_EQ(tgt, check);
    importapplies(patch, src, tgt);
  }
  // A BPS of --diff --format bps, imported, makes the same change as the text patch.
  std::string a = randombytes(rng, 5000), bb = a;
  bb[17] = 'q', bb[4000] = 'r';
  runner::Result p = tool({"--diff", "--format", "bps", "a", "b"}, {{"a", a}, {"b", bb}});
  importapplies(p.out, a, bb);
}

// --- The refusals: each names the record or action, ends with 1 and prints nothing. ---

const std::string kFile = "0123456789abcdef"; // t.bin: 16 bytes

struct BadCase {
  const char *name;
  std::string patch;
  std::string err; // after "t.pat: "
};

void PrintTo(const BadCase &c, std::ostream *os) {
  *os << c.name;
}

class Malformed : public testing::TestWithParam<BadCase> {};

TEST_P(Malformed, IsRefused) {
  const BadCase &c = GetParam();
  runner::Result r = tool({"--import", "t.pat", "t.bin"}, {{"t.pat", c.patch}, {"t.bin", kFile}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(kFile, r.files["t.bin"]);
}

const std::string P = "PATCH";

// A BPS header for t.bin, its actions, then every CRC right.
std::string bpsfor(const std::string &actions, uint64_t source = 16, uint64_t target = 16) {
  return bpsheader(source, target).raw(actions).done(kFile, kFile);
}

std::string actions(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string &p : parts) s += p;
  return s;
}

std::string act(int cmd, uint64_t len) {
  Bps b;
  b.s.clear();
  return b.act(cmd, len).s;
}

std::string mv(int64_t delta) {
  Bps b;
  b.s.clear();
  return b.move(delta).s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    testing::Values(
        BadCase{"bad_magic", "PATCX" + ipsrecord(0, "a") + "EOF",
                "t.pat: neither an IPS patch (it would start with PATCH) nor a BPS patch (BPS1)\n"},
        BadCase{"ips_magic_only", P, "t.pat: ends after 0 records without its EOF mark\n"},
        BadCase{"ips_no_eof", P + ipsrecord(1, "a"),
                "t.pat: ends after 1 record without its EOF mark\n"},
        BadCase{"ips_cut_in_offset", P + ipsrecord(1, "a") + "EO",
                "t.pat: record 2: cut short in its offset\n"},
        BadCase{"ips_cut_in_size", P + be(4, 3) + "\x00",
                "t.pat: record 1 at 00000004: cut short in its size\n"},
        BadCase{"ips_cut_in_data", P + be(4, 3) + be(3, 2) + "ab",
                "t.pat: record 1 at 00000004: cut short in its data (2 of 3 bytes)\n"},
        BadCase{"ips_cut_in_run", P + be(4, 3) + be(0, 2) + be(5, 2),
                "t.pat: record 1 at 00000004: cut short in its run\n"},
        BadCase{"ips_record_past_end", P + ipsrecord(1, "a") + ipsrecord(14, "xyz") + "EOF",
                "t.pat: record 2 at 0000000e: writes up to 00000011, past the file's end at "
                "00000010 (octamend never grows a file)\n"},
        BadCase{"ips_run_past_end", P + ipsrun(0, 17, 'z') + "EOF",
                "t.pat: record 1 at 00000000: writes up to 00000011, past the file's end at "
                "00000010 (octamend never grows a file)\n"},
        BadCase{"ips_truncation_shrinks", P + ipsrecord(0, "a") + "EOF" + be(8, 3),
                "t.pat: it cuts the file to 8 of its 16 bytes (octamend never cuts a file)\n"},
        BadCase{"ips_truncation_grows", P + "EOF" + be(32, 3),
                "t.pat: it sets the file's length to 32 of its 16 bytes (octamend never grows a "
                "file)\n"},
        BadCase{"ips_bytes_after_eof", P + "EOF" + "xy",
                "t.pat: 2 bytes follow its EOF mark, where only a 3-byte length may stand\n"},
        BadCase{"ips_one_byte_after_eof", P + "EOF" + "x",
                "t.pat: 1 byte follows its EOF mark, where only a 3-byte length may stand\n"},
        BadCase{"bps_too_short", "BPS1" + std::string(14, '\x80'),
                "t.pat: cut short: 18 bytes, fewer than the 19 of the least BPS patch\n"},
        BadCase{"bps_cut_in_source_size", "BPS1" + std::string(3, '\0') + std::string(12, 'c'),
                "t.pat: cut short in its source size\n"},
        BadCase{"bps_source_size_past_64_bits",
                "BPS1" + std::string(10, '\x7f') + "\x80\x80\x80" + std::string(12, 'c'),
                "t.pat: its source size does not fit in 64 bits\n"},
        BadCase{"bps_source_size_overflows",
                "BPS1" + std::string(9, '\x7f') + "\xff\x80\x80" + std::string(12, 'c'),
                "t.pat: its source size does not fit in 64 bits\n"},
        BadCase{"bps_cut_in_target_size", "BPS1\x90" + std::string(2, '\0') + std::string(12, 'c'),
                "t.pat: cut short in its target size\n"},
        BadCase{"bps_cut_in_metadata_size",
                "BPS1\x90\x90" + std::string(1, '\0') + std::string(12, 'c'),
                "t.pat: cut short in its metadata size\n"},
        BadCase{"bps_cut_in_metadata", "BPS1\x90\x90\x85xy" + std::string(12, 'c'),
                "t.pat: cut short in its metadata (2 of 5 bytes)\n"},
        BadCase{"bps_source_size_is_not_the_files", bpsfor(act(0, 16), 17, 17),
                "t.pat: made for a source of 17 bytes, but t.bin has 16\n"},
        BadCase{"bps_target_size_differs", bpsfor(act(0, 16), 16, 8),
                "t.pat: makes a target of 8 bytes from a source of 16 (octamend never grows or "
                "cuts a file)\n"},
        BadCase{"bps_huge_target_refused_before_allocating", bpsfor(act(0, 16), 16, ~0ull),
                "t.pat: makes a target of 18446744073709551615 bytes from a source of 16 "
                "(octamend never grows or cuts a file)\n"},
        BadCase{"bps_cut_in_command", bpsfor(actions({act(0, 8), "\x01"})),
                "t.pat: action 2 at 00000008: cut short in its command\n"},
        BadCase{"bps_command_past_64_bits", bpsfor(std::string(10, '\x7f') + "\x80"),
                "t.pat: action 1 at 00000000: its command does not fit in 64 bits\n"},
        BadCase{"bps_action_past_target_end", bpsfor(act(0, 17)),
                "t.pat: action 1 at 00000000 (source read): 17 bytes, past the target's end at "
                "00000010\n"},
        BadCase{"bps_cut_in_target_read", bpsfor(actions({act(0, 8), act(1, 8), "abc"})),
                "t.pat: action 2 at 00000008 (target read): cut short in its bytes (3 of 8)\n"},
        BadCase{"bps_cut_in_copy_offset", bpsfor(actions({act(2, 4)})),
                "t.pat: action 1 at 00000000 (source copy): cut short in its offset\n"},
        BadCase{"bps_source_copy_past_end", bpsfor(actions({act(2, 4), mv(14)})),
                "t.pat: action 1 at 00000000 (source copy): reads outside the source\n"},
        BadCase{"bps_source_copy_before_start", bpsfor(actions({act(2, 4), mv(-1)})),
                "t.pat: action 1 at 00000000 (source copy): reads outside the source\n"},
        BadCase{"bps_target_copy_of_nothing", bpsfor(actions({act(3, 4), mv(0)})),
                "t.pat: action 1 at 00000000 (target copy): reads target bytes not yet written\n"},
        BadCase{"bps_target_copy_ahead", bpsfor(actions({act(0, 4), act(3, 4), mv(4)})),
                "t.pat: action 2 at 00000004 (target copy): reads target bytes not yet written\n"},
        BadCase{"bps_actions_end_short", bpsfor(act(0, 8)),
                "t.pat: its actions end after 8 of the target's 16 bytes\n"}),
    [](const testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

std::string hex(uint32_t v) {
  char b[9];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

// The three CRCs, each wrong on its own; the patch's is checked first, then the file's, then
// the target's.
TEST(Import, BpsCrcMismatches) {
  std::string target = kFile;
  target[3] = 'X';
  std::string good =
      bpsheader(16, 16).raw(act(0, 3) + act(1, 1) + "X" + act(0, 12)).done(kFile, target);
  importapplies(good, kFile, target);

  std::string damaged = good;
  damaged[damaged.size() - 1] ^= 1;
  uint32_t given = (uint32_t)(unsigned char)damaged[damaged.size() - 4] |
                   (uint32_t)(unsigned char)damaged[damaged.size() - 3] << 8 |
                   (uint32_t)(unsigned char)damaged[damaged.size() - 2] << 16 |
                   (uint32_t)(unsigned char)damaged[damaged.size() - 1] << 24;
  uint32_t real = refcrc(damaged.substr(0, damaged.size() - 4));
  runner::Result r = tool({"--import", "t.pat", "t.bin"}, {{"t.pat", damaged}, {"t.bin", kFile}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("t.pat: its bytes have the CRC32 " + hex(real) + ", not the " + hex(given) +
                " it gives: the patch is damaged\n",
            r.err);
  EXPECT_EQ("", r.out);

  std::string other = kFile;
  other[0] = 'Z';
  r = tool({"--import", "t.pat", "t.bin"}, {{"t.pat", good}, {"t.bin", other}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("t.bin: has the CRC32 " + hex(refcrc(other)) + ", not the " + hex(refcrc(kFile)) +
                " that t.pat was made for\n",
            r.err);
  EXPECT_EQ("", r.out);

  std::string lying = bpsheader(16, 16).raw(act(0, 16)).done(kFile, target);
  r = tool({"--import", "t.pat", "t.bin"}, {{"t.pat", lying}, {"t.bin", kFile}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("t.pat: makes a target with the CRC32 " + hex(refcrc(kFile)) + ", not the " +
                hex(refcrc(target)) + " it gives\n",
            r.err);
  EXPECT_EQ("", r.out);
}

} // namespace
