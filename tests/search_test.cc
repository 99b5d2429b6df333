// Unit tests of the window comparator, the fast scanner and the search pass.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <random>
#include <vector>

#include "edit/edit.h"
#include "runner.h"
#include "testutil.h"

namespace {

const unsigned char *u(const char *s) {
  return reinterpret_cast<const unsigned char *>(s);
}

class Comparator : public testing::Test {
protected:
  void SetUp() override { resetstate(); }
  void TearDown() override { resetstate(); }
};

TEST_F(Comparator, RefusesWithoutBufferOrWhenPatternTooLong) {
  Captured out;
  EXPECT_EQ(comparebuf(0, 0, u("ab"), 2), -1);
  allocbuf(8);
  EXPECT_EQ(comparebuf(0, 0, u("abcde"), 5), -1);
  EXPECT_EQ(out.get(), "comparebuf() internal error (1).\n"
                       "comparebuf() internal error (2).\n");
}

TEST_F(Comparator, AllocbufIgnoresSizesBelowOne) {
  allocbuf(16);
  unsigned char *buf = sg.cmpbuf.get();
  allocbuf(0);
  allocbuf(-5);
  EXPECT_EQ(sg.cmpbuf.get(), buf);
  EXPECT_EQ(sg.cmpsize, 16);
  freebuf();
  EXPECT_EQ(sg.cmpbuf, nullptr);
  EXPECT_EQ(sg.cmpsize, 0);
}

// The window is read from the requested offset, serves later offsets without I/O, and ends where
// the file does.
TEST_F(Comparator, WindowRefillsOnlyWhenThePatternLeavesIt) {
  ScratchFile f("0123456789abcdef");
  int fd = xopen(f.path.c_str(), O_RDONLY);
  allocbuf(8);
  Captured out;
  EXPECT_EQ(comparebuf(fd, 2, u("23"), 2), 0);
  EXPECT_EQ(sg.cmpstart, 2);
  EXPECT_EQ(sg.cmplen, 8);
  xio.seams = {failing(xcall::read)};          // any further read would fail loudly
  EXPECT_EQ(comparebuf(fd, 8, u("89"), 2), 0); // ends exactly at the window's end
  EXPECT_GT(comparebuf(fd, 3, u("4"), 1), 0);  // '4' > '3', as memcmp orders them
  xio.seams.clear();
  EXPECT_EQ(comparebuf(fd, 9, u("9a"), 2), 0); // starts inside, ends past: refill from 9
  EXPECT_EQ(sg.cmpstart, 9);
  EXPECT_EQ(sg.cmplen, 7);
  EXPECT_EQ(comparebuf(fd, 14, u("ef"), 2), 0);  // the file's last bytes
  EXPECT_EQ(comparebuf(fd, 15, u("f?"), 2), -1); // runs past the end
  EXPECT_EQ(comparebuf(fd, 16, u("x"), 1), -1);
  EXPECT_EQ(comparebuf(fd, 1, u("1"), 1), 0); // a step backwards refills
  EXPECT_EQ(sg.cmpstart, 1);
  EXPECT_EQ(out.get(), "");
  xclose(fd);
}

TEST_F(Comparator, FailedSeekOrReadEmptiesTheWindowAndSaysSo) {
  ScratchFile f("0123456789");
  int fd = xopen(f.path.c_str(), O_RDONLY);
  allocbuf(8);
  Captured out;
  EXPECT_EQ(comparebuf(fd, 0, u("0"), 1), 0);
  xio.seams = {failing(xcall::seek)};
  EXPECT_EQ(comparebuf(fd, 9, u("9"), 1), -1);
  EXPECT_EQ(sg.cmplen, 0);
  xio.seams = {failing(xcall::read)};
  EXPECT_EQ(comparebuf(fd, 0, u("0"), 1), -1);
  EXPECT_EQ(comparebuf(fd, 0, u("0"), 1), -1);
  EXPECT_EQ(sg.cmplen, 0);
  EXPECT_EQ(sg.searcherr, 1);
  EXPECT_EQ(out.get(), "comparebuf() internal error (3) seek error.\n"
                       "comparebuf() internal error (4) read error.\n"
                       "comparebuf() internal error (4) read error.\n");
  xclose(fd);
}

std::vector<int64_t> naivehits(const std::string &data, const std::string &pat) {
  std::vector<int64_t> v;
  for (size_t p = 0; p + pat.size() <= data.size(); p++)
    if (data.compare(p, pat.size(), pat) == 0) v.push_back((int64_t)p);
  return v;
}

// The scanner must find exactly what a comparison at every offset finds, across block seams,
// for short and long patterns and for data dense with partial matches.
TEST(Scanner, FindsWhatComparingAtEveryOffsetFinds) {
  // Bytes of every kind of commonness, so the probe bytes fall at every place in the pattern.
  const char bytes[] = {'\0', '\xff', 'a', '\x90'};
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; round++) {
    int alphabet = 1 + (int)(rng() % 4);
    size_t size = rng() % 3000;
    std::string data(size, '\0');
    for (char &c : data) c = bytes[rng() % alphabet];
    size_t len = round % 10 == 0 ? 1 + rng() % 300 : 1 + rng() % 8;
    std::string pat(len, '\0');
    for (char &c : pat) c = bytes[rng() % alphabet];
    if (size > len && round % 2) pat = data.substr(rng() % (size - len), len);
    ScratchFile f(data);
    int fd = xopen(f.path.c_str(), O_RDONLY);
    std::vector<int64_t> got;
    size_t chunk = round % 3 == 0 ? 1 << 18 : 1 + rng() % 200;
    EXPECT_EQ(findall(
                  fd, 0, (int64_t)size, u(pat.c_str()), len,
                  [&](int64_t p) { return got.push_back(p), true; }, chunk),
              -1);
    EXPECT_EQ(got, naivehits(data, pat)) << "round " << round << " len " << len;
    xclose(fd);
  }
}

// Several patterns in one read find, each, exactly what it finds alone: patterns of different
// lengths, some the prefix or the suffix of another, across block seams; one that stops at its
// first occurrence leaves the others going.
TEST(Scanner, SeveralPatternsFindWhatEachFindsAlone) {
  const char bytes[] = {'\0', '\xff', 'a', '\x90'};
  std::mt19937 rng(54321);
  for (int round = 0; round < 300; round++) {
    int alphabet = 1 + (int)(rng() % 4);
    size_t size = rng() % 3000;
    std::string data(size, '\0');
    for (char &c : data) c = bytes[rng() % alphabet];
    std::vector<std::string> pats(2 + rng() % 6);
    for (std::string &pat : pats) {
      pat.assign(1 + rng() % 8, '\0');
      for (char &c : pat) c = bytes[rng() % alphabet];
      if (size > pat.size() && rng() % 2)
        pat = data.substr(rng() % (size - pat.size()), pat.size());
    }
    pats.push_back(pats[0].substr(0, 1 + rng() % pats[0].size())); // a prefix of the first
    pats.push_back(pats[1].substr(rng() % pats[1].size()));        // a suffix of the second
    std::vector<pattern> list;
    for (const std::string &pat : pats) list.push_back({u(pat.c_str()), pat.size()});
    ScratchFile f(data);
    int fd = xopen(f.path.c_str(), O_RDONLY);
    std::vector<std::vector<int64_t>> got(pats.size());
    size_t chunk = round % 3 == 0 ? 1 << 18 : 1 + rng() % 200;
    auto hit = [&](size_t k, int64_t p) { return got[k].push_back(p), k != 0; };
    EXPECT_EQ(findeach(fd, 0, (int64_t)size, list, hit, chunk), -1);
    for (size_t k = 0; k < pats.size(); k++) {
      std::vector<int64_t> want = naivehits(data, pats[k]);
      if (k == 0 && want.size() > 1) want.resize(1);
      EXPECT_EQ(got[k], want) << "round " << round << " pattern " << k;
    }
    xclose(fd);
  }
}

// A mask for pat that leaves about one byte in keep uncompared, at least one compared, and pat's
// uncompared bytes cleared.
std::string randommask(std::mt19937 &rng, std::string &pat, unsigned keep) {
  std::string mask(pat.size(), '\xff');
  for (char &m : mask) m = rng() % keep ? m : '\0';
  mask[rng() % pat.size()] = '\xff';
  for (size_t i = 0; i < pat.size(); i++) pat[i] &= mask[i];
  return mask;
}

// Many patterns share one filter and find what each finds alone: masked or not, 1 to 20 bytes
// long, over data of a few bytes whose nibbles recur so that the filter passes many positions,
// across small blocks, some patterns stopping at their first occurrence; with AVX-512, with AVX2
// and with neither.
TEST(Scanner, ManyPatternsInOneFilterFindWhatEachFindsAlone) {
  const char bytes[] = {'\x00', '\x01', '\x10', '\x11', 'a', '\xf1'};
  std::mt19937 rng(8642);
  for (int round = 0; round < 200; round++) {
    std::string data(1 + rng() % 4000, '\0');
    size_t alphabet = 2 + rng() % 5;
    for (char &c : data) c = bytes[rng() % alphabet];
    std::vector<std::string> pats(4 + rng() % 40), masks(pats.size());
    std::vector<pattern> list;
    for (size_t k = 0; k < pats.size(); k++) {
      std::string &pat = pats[k];
      size_t len = rng() % 4 ? 1 + rng() % 5 : 1 + rng() % 20;
      pat.assign(len, '\0');
      for (char &c : pat) c = bytes[rng() % alphabet];
      if (data.size() > len && rng() % 2) pat = data.substr(rng() % (data.size() - len), len);
      if (rng() % 3 == 0) {
        masks[k] = randommask(rng, pat, 3);
      }
      list.push_back({u(pat.c_str()), len, masks[k].empty() ? nullptr : u(masks[k].c_str())});
    }
    size_t chunk = round % 4 == 0 ? 1 << 18 : 1 + rng() % 200;
    ScratchFile f(data);
    int fd = xopen(f.path.c_str(), O_RDONLY);
    std::vector<std::vector<int64_t>> want(pats.size());
    for (size_t k = 0; k < pats.size(); k++) {
      auto one = [&](int64_t p) { return want[k].push_back(p), k % 5 != 0; };
      findall(fd, 0, (int64_t)data.size(), list[k].pat, list[k].len, one, chunk, list[k].mask);
    }
    for (int vectors : {2, 1, 0}) {
      sg.vectors = vectors;
      std::vector<std::vector<int64_t>> got(pats.size());
      auto hit = [&](size_t k, int64_t p) { return got[k].push_back(p), k % 5 != 0; };
      EXPECT_EQ(findeach(fd, 0, (int64_t)data.size(), list, hit, chunk), -1);
      for (size_t k = 0; k < pats.size(); k++)
        EXPECT_EQ(got[k], want[k])
            << "round " << round << " pattern " << k << " vectors " << vectors;
    }
    sg.vectors = 2;
    xclose(fd);
  }
}

// Every occurrence of a pattern under its mask, by a comparison at every offset.
std::vector<int64_t> naivemasked(const std::string &data, const std::string &pat,
                                 const std::string &mask) {
  std::vector<int64_t> v;
  for (size_t p = 0; p + pat.size() <= data.size(); p++) {
    size_t i = 0;
    while (i < pat.size() && (data[p + i] & (mask.empty() ? '\xff' : mask[i])) == pat[i]) i++;
    if (i == pat.size()) v.push_back((int64_t)p);
  }
  return v;
}

// Data where the filters pass nearly every position: zeros, one repeated byte, two bytes, or a
// few bytes whose nibbles recur; and random bytes.
std::string crowddata(std::mt19937 &rng, size_t size) {
  const char few[] = {'\x00', '\x01', '\x10', '\x11', 'a', '\xf1'};
  std::string data(size, '\0');
  switch (rng() % 5) {
  case 0:
    break;
  case 1:
    data.assign(size, '\x90');
    break;
  case 2:
    for (char &c : data) c = rng() % 8 ? '\0' : '\xff';
    break;
  case 3:
    for (char &c : data) c = few[rng() % 6];
    break;
  default:
    for (char &c : data) c = (char)rng();
  }
  return data;
}

// Up to thousands of patterns in one read, so that they fill the key tables as well as the
// nibble filter, find what a naive scan finds: 1 to 20 bytes, a third of them masked (some with
// a wildcard among their first bytes), many taken from the data and many sharing a key, across
// small blocks; some patterns stop at their first or second occurrence; with AVX-512, with AVX2 and
// with neither.
TEST(Scanner, CrowdsOfPatternsFindWhatANaiveScanFinds) {
  std::mt19937 rng(97531);
  const size_t counts[] = {1, 4, 40, 65, 200, 1000, 5000};
  for (int round = 0; round < 70; round++) {
    size_t count = counts[round % 7];
    std::string data = crowddata(rng, 1 + rng() % (count > 1000 ? 1500 : 4000));
    std::vector<std::string> pats(count), masks(count);
    std::vector<pattern> list;
    for (size_t k = 0; k < count; k++) {
      std::string &pat = pats[k];
      size_t len = rng() % 4 ? 1 + rng() % 6 : 1 + rng() % 20;
      if (data.size() > len && rng() % 2) {
        pat = data.substr(rng() % (data.size() - len), len);
      } else {
        pat.assign(len, '\0');
        for (char &c : pat) c = rng() % 2 ? data[rng() % data.size()] : (char)rng();
      }
      if (k > 0 && rng() % 4 == 0) pat.replace(0, std::min(len, pats[k - 1].size()), pats[k - 1]);
      pat.resize(len);
      if (rng() % 3 == 0) {
        masks[k] = randommask(rng, pat, 4);
      }
      list.push_back({u(pat.c_str()), len, masks[k].empty() ? nullptr : u(masks[k].c_str())});
    }
    size_t chunk = round % 3 == 0 ? 1 << 18 : 20 + rng() % 300;
    auto limit = [](size_t k) { return k % 3 == 0 ? 1u : k % 3 == 1 ? 2u : SIZE_MAX; };
    ScratchFile f(data);
    int fd = xopen(f.path.c_str(), O_RDONLY);
    for (int vectors : {2, 1, 0}) {
      sg.vectors = vectors;
      std::vector<std::vector<int64_t>> got(count);
      auto hit = [&](size_t k, int64_t p) { return got[k].push_back(p), got[k].size() < limit(k); };
      EXPECT_EQ(findeach(fd, 0, (int64_t)data.size(), list, hit, chunk), -1);
      for (size_t k = 0; k < count; k++) {
        std::vector<int64_t> want = naivemasked(data, pats[k], masks[k]);
        if (want.size() > limit(k)) want.resize(limit(k));
        ASSERT_EQ(got[k], want) << "round " << round << " pattern " << k << " of " << count
                                << " vectors " << vectors;
      }
    }
    sg.vectors = 2;
    xclose(fd);
  }
}

TEST(Scanner, StopsWhenAskedAndReportsWhereAReadFailed) {
  ScratchFile f(std::string(1000, 'a'));
  int fd = xopen(f.path.c_str(), O_RDONLY);
  std::vector<int64_t> got;
  auto upto3 = [&](int64_t p) { return got.push_back(p), got.size() < 3; };
  EXPECT_EQ(findall(fd, 0, 1000, u("aa"), 2, upto3, 64), -1);
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2}));
  got.clear();
  xio.seams = {failing(xcall::read).covering(197)}; // the third block's read, from 197, fails
  EXPECT_EQ(findall(
                fd, 0, 1000, u("aaaa"), 4, [&](int64_t p) { return got.push_back(p), true; }, 100),
            194); // blocks of 100 bytes: 0..99, then 97..196 after the 3 kept; 0..193 decided
  EXPECT_EQ(got.size(), 194u);
  // Four patterns share the filter; 4 bytes are kept for the longest: blocks 0..99, 96..195,
  // then the read from 196 fails. The shortest has decided up to 194, the longest up to 191.
  std::vector<pattern> four{{u("aa"), 2}, {u("aaaa"), 4}, {u("aaa"), 3}, {u("aaaaa"), 5}};
  std::vector<int64_t> counts(4);
  auto count = [&](size_t k, int64_t) { return ++counts[k], true; };
  EXPECT_EQ(findeach(fd, 0, 1000, four, count, 100), 192);
  EXPECT_EQ(counts, (std::vector<int64_t>{195, 193, 194, 192}));
  // The same four 20 times over fill both key tables, and each copy decides what its original did.
  std::vector<pattern> crowd;
  for (int i = 0; i < 20; i++) crowd.insert(crowd.end(), four.begin(), four.end());
  counts.assign(crowd.size(), 0);
  EXPECT_EQ(findeach(fd, 0, 1000, crowd, count, 100), 192);
  for (size_t k = 0; k < crowd.size(); k++)
    EXPECT_EQ(counts[k], (std::vector<int64_t>{195, 193, 194, 192})[k % 4]) << k;
  xio = {};
  xclose(fd);
}

class SearchPass : public testing::Test {
protected:
  void SetUp() override { resetstate(); }
  void TearDown() override { resetstate(); }
  void parse(const char *text) {
    std::string copy = text;
    setpatchline(&copy[0]);
  }
  void search(const std::string &bytes) {
    ScratchFile f(bytes);
    int fd = xopen(f.path.c_str(), O_RDONLY);
    allocbuf(CMPBUFSIZE);
    for (int64_t i = 1; i <= pd.searchcnt; i++) searchpass(fd, (int64_t)bytes.size(), i);
    freebuf();
    xclose(fd);
  }
  std::string listing() {
    std::string s;
    char line[80];
    for (place p = firstplace(); p.e; nextplace(p)) {
      patchdata d = entryat(p), *e = &d;
      snprintf(line, sizeof line, "<%lld,%lld>%llx%s ", (long long)e->groupno,
               (long long)searchno(e), (unsigned long long)e->offset, e->notfound ? "!" : "");
      s += line;
    }
    return s;
  }
};

TEST_F(SearchPass, OverlappingHitsBecomeCloneGroupsBehindTheSequence) {
  parse("ffffffff 00 00 -> 00 01; 20 01 -> 02; ffffffff 07 -> 08");
  Captured out;
  search(std::string("\0\0\0\x01", 4));
  EXPECT_EQ(listing(), "<1,1>0 <1,1>1 <4,10001>1 <4,10001>2 <2,0>20 <3,2>ffffffff! ");
  EXPECT_EQ(out.get(), ""); // a replace run lists each group when it asks
}

// A verify run lists each occurrence as it is found and keeps no clone that nothing would read.
TEST_F(SearchPass, VerifyListsOccurrencesWithoutKeepingThem) {
  parse("ffffffff 00 00 ->; 20 01 ->; ffffffff 07 ->");
  Captured out;
  search(std::string("\0\0\0\x01", 4));
  EXPECT_EQ(out.get(), "00000000: 00 00\n00000001: 00 00\n");
  EXPECT_EQ(listing(), "<1,1>0 <1,1>1 <2,0>20 <3,2>ffffffff! ");
  EXPECT_EQ(pd.datacnt, 4);
}

TEST_F(SearchPass, RestoreSearchesTheNewValues) {
  writeopts().restoremode = 1;
  parse("ffffffff 00 -> 01");
  Captured out;
  search(std::string("\0\x01\x01", 3));
  EXPECT_EQ(listing(), "<1,1>1 <2,10001>2 ");
  EXPECT_EQ(out.get(), ""); // a replace run lists groups when it asks, not here
}

TEST_F(SearchPass, ReplaceWithoutConfirmationStopsAtTheFirstHitUnlessAll) {
  writeopts().noconfirm = 1;
  parse("ffffffff 61 -> 62");
  search("xaya");
  EXPECT_EQ(listing(), "<1,1>1 ");
  resetstate();
  writeopts().noconfirm = writeopts().allsearch = 1;
  parse("ffffffff 61 -> 62");
  search("xaya");
  EXPECT_EQ(listing(), "<1,1>1 <2,10001>3 ");
}

// The per-offset trace goes through the comparison at every offset; both ways give one result.
TEST_F(SearchPass, TracedScanFindsWhatTheFastScanFinds) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    std::string data(rng() % 5000, '\0');
    for (char &c : data) c = (char)(rng() % 3);
    std::string text = "ffffffff 00 0001 ->; ffffffff 02 -> ";
    std::string fast, traced;
    for (int traceit = 0; traceit < 2; traceit++) {
      resetstate();
      writeopts().dbgmask = traceit ? (uint32_t)DBG_SCAN : 0;
      parse(text.c_str());
      Captured out;
      search(data);
      (traceit ? traced : fast) = listing();
    }
    EXPECT_EQ(fast, traced) << "round " << round;
  }
}

// Sequence numbers and occurrence numbers are kept apart: with 10,001 sequences the second
// occurrence of the first (printed search number 10001) is not taken for the 10,001st sequence.
TEST_F(SearchPass, ManySequencesKeepTheirOccurrencesApart) {
  std::string text = "ffffffff 61 -> 62";
  for (int i = 0; i < 10000; i++) text += "; ffffffff 63 -> 64";
  parse(text.c_str());
  writeopts().noconfirm = writeopts().allsearch = 1;
  ScratchFile f("aa");
  Captured out;
  EXPECT_EQ(editfile(f.path.c_str()), 0);
  EXPECT_EQ(out.get(), "=[ 1]===== **Search&Edit**\n00000000: 61\n      --> 62\n"
                       "00000000 61 ==> 62\n"
                       "=[10002]===== **Search&Edit**\n00000001: 61\n      --> 62\n"
                       "00000001 61 ==> 62\nReplaced byte count : 2\n");
  EXPECT_EQ(slurp(f.path), "bb");
  place second = firstplace();
  nextplace(second);
  patchdata d = entryat(second);
  EXPECT_EQ(searchno(&d), 10001);
}

// Several sequences resolved from one read of the file give what a scan of each gives: the
// listing, the groups, the output and the traces, in every mode, and where a read fails.
TEST_F(SearchPass, SeveralSequencesInOneReadResolveAsOneScanEach) {
  std::mt19937 rng(777);
  std::string data(700000, '\0');
  const char alphabet[] = {'\0', '\1', 'a', 'b'};
  for (char &c : data) c = alphabet[rng() % 4];
  struct {
    const char *what;
    bool replace, noconfirm, all, traced, failing;
  } modes[] = {{"verify", false, false, false, false, false},
               {"replace, prompted", true, false, false, false, false},
               {"replace -f", true, true, false, false, false},
               {"replace -f -a", true, true, true, false, false},
               {"verify, traced", false, false, false, true, false},
               {"replace -f -a, a read failing", true, true, true, false, true}};
  for (const auto &m : modes) {
    std::string text;
    for (int i = 0; i < 6; i++) {
      size_t len = 3 + rng() % 4, at = rng() % (data.size() - len);
      text += "ffffffff";
      for (size_t k = 0; k < len; k++) {
        char b[8];
        snprintf(b, sizeof b, " %02x", (unsigned char)data[at + k]);
        text += b;
      }
      text += " ->";
      for (size_t k = 0; m.replace && k < len; k++) text += " 00";
      text += m.replace ? "; 10 61 -> 62; " : "; ";
    }
    text += m.replace ? "ffffffff 07 07 07 -> 00 00 00" : "ffffffff 07 07 07 ->"; // found nowhere
    std::string out[2], entries[2];
    for (int pass = 0; pass < 2; pass++) {
      resetstate();
      writeopts().noconfirm = m.noconfirm;
      writeopts().allsearch = m.all;
      writeopts().dbgmask = m.traced ? (int)DBG_RUN : 0;
      parse(text.c_str());
      if (m.failing) xio.seams = {failing(xcall::read).covering(300000)};
      ScratchFile f(data);
      int fd = xopen(f.path.c_str(), O_RDONLY);
      allocbuf(CMPBUFSIZE);
      Captured said;
      if (pass == 0)
        for (int64_t i = 1; i <= pd.searchcnt; i++) searchpass(fd, (int64_t)data.size(), i);
      else
        searchpasses(fd, (int64_t)data.size());
      out[pass] = said.get();
      entries[pass] = listing();
      freebuf();
      xclose(fd);
    }
    EXPECT_EQ(out[1], out[0]) << m.what;
    EXPECT_EQ(entries[1], entries[0]) << m.what;
    EXPECT_GT(entries[0].size(), 100u) << m.what; // the sequences were found, some many times
    EXPECT_EQ(m.failing, out[0].find("read error") != std::string::npos) << m.what << out[0];
  }
}

TEST_F(SearchPass, ReadFailureGoesOnOffsetByOffsetAndIsRemembered) {
  parse("ffffffff 61 ->");
  xio.seams = {failing(xcall::read)};
  Captured out;
  search("aaa");
  EXPECT_EQ(listing(), "<1,1>ffffffff! ");
  EXPECT_EQ(sg.searcherr, 1);
  EXPECT_EQ(out.get(), "comparebuf() internal error (4) read error.\n");
}

// Reads that touch one bad stretch of a 1 MiB file keep failing: the failure is said once, the
// occurrences outside the stretch are all found, and the search is remembered as incomplete.
// Two stretches apart are said once each.
TEST_F(SearchPass, PersistentReadFailureIsSaidOncePerStretch) {
  std::string data(1 << 20, 'x');
  for (size_t at : {10ul, 300000ul, 600000ul, 1048000ul}) data.replace(at, 2, "ab");
  parse("ffffffff 61 62 ->");
  xio.seams = {failing(xcall::read).covering(500000), failing(xcall::read).covering(900000)};
  Captured out;
  search(data);
  std::string once = "comparebuf() internal error (4) read error.\n";
  EXPECT_EQ(out.get(), "0000000A: 61 62\n000493E0: 61 62\n" + once + "000927C0: 61 62\n" + once +
                           "000FFDC0: 61 62\n");
  EXPECT_EQ(sg.searcherr, 1);
}

// The fast scan reads in blocks of 256 KiB; when its second read fails once, the comparison at
// every offset takes over where the first block ended and finds the rest, each hit once.
TEST_F(SearchPass, ScanGoesOnOffsetByOffsetAfterAFailedBlockRead) {
  std::string data(600000, 'x');
  for (size_t at : {5ul, 262140ul, 262143ul, 400000ul, 599998ul}) data.replace(at, 2, "ab");
  parse("ffffffff 61 62 ->");
  xio.seams = {failing(xcall::read).covering(262144).justonce()};
  Captured out;
  search(data);
  EXPECT_EQ(out.get(), "00000005: 61 62\n0003FFFC: 61 62\n0003FFFF: 61 62\n"
                       "00061A80: 61 62\n000927BE: 61 62\n");
  EXPECT_EQ(sg.searcherr, 0);
}

// Occurrences a failed read may have hidden make a verify run fail, though no entry mismatched.
TEST_F(SearchPass, FailedSearchReadFailsTheVerifyRun) {
  ScratchFile f("ab");
  parse("ffffffff 61 ->");
  xio.seams = {failing(xcall::read)};
  Captured out;
  EXPECT_EQ(editfile(f.path.c_str()), 1);
  EXPECT_EQ(out.get(), "comparebuf() internal error (4) read error.\n");
}

// A sparse file of the given size whose bytes are zeros but for the stretches written.
struct SparseFile {
  std::string path;
  SparseFile(int64_t size, const std::vector<std::pair<int64_t, std::string>> &data) {
    char name[] = "/tmp/octamend-sparse-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    EXPECT_EQ(0, ftruncate(fd, size));
    for (const auto &d : data)
      EXPECT_EQ((ssize_t)d.second.size(), pwrite(fd, d.second.data(), d.second.size(), d.first));
    close(fd);
  }
  ~SparseFile() { unlink(path.c_str()); }
  std::string bytes() const { return slurp(path); }
};

// Every occurrence of each pattern, by a comparison at every offset of the whole file.
std::vector<std::vector<int64_t>> naive(const std::string &data, const std::vector<pattern> &pats) {
  std::vector<std::vector<int64_t>> v(pats.size());
  for (size_t k = 0; k < pats.size(); k++)
    for (size_t p = 0; p + pats[k].len <= data.size(); p++) {
      size_t i = 0;
      while (i < pats[k].len && ((unsigned char)data[p + i] &
                                 (pats[k].mask ? pats[k].mask[i] : 0xff)) == pats[k].pat[i])
        i++;
      if (i == pats[k].len) v[k].push_back((int64_t)p);
    }
  return v;
}

struct Scan {
  std::vector<std::vector<int64_t>> hits;
  int64_t rest;
};

// findeach over the file with the given threads, keeping at most stop[k] hits of pattern k (0:
// all of them).
Scan scanwith(int threads, const std::string &path, int64_t size, const std::vector<pattern> &pats,
              size_t chunk, const std::vector<size_t> &stop = {}) {
  writeopts().threads = threads;
  int fd = xopen(path.c_str(), O_RDONLY);
  Scan s{std::vector<std::vector<int64_t>>(pats.size()), 0};
  s.rest = findeach(
      fd, 0, size, pats,
      [&](size_t k, int64_t p) {
        s.hits[k].push_back(p);
        return k >= stop.size() || !stop[k] || s.hits[k].size() < stop[k];
      },
      chunk);
  xclose(fd);
  writeopts().threads = 0;
  return s;
}

// Holes skipped or not, a scan finds what a comparison at every offset finds: occurrences that
// begin in data and end in a hole's zeros, that begin in zeros and end in data, and, for a
// pattern of zeros and wildcards, inside holes. Each
// case is scanned in one block and in small ones, and in the longest pattern's company, which
// widens the edges kept of each hole.
TEST(Holes, ScanFindsWhatEveryOffsetFinds) {
  const int64_t size = 1 << 20;
  // Blocks of 4 KiB: data that ends at a block's end, or begins at a block's start, meets a hole.
  SparseFile f(size, {{0, "\x01"},
                      {50 * 4096 - 2, "ab"},
                      {75 * 4096, "\x02\x03"},
                      {100 * 4096 - 1, "cd"},
                      {102 * 4096, "ef"},
                      {size - 4096, "gh"}});
  const std::string data = f.bytes();
  ASSERT_EQ((size_t)size, data.size());
  const unsigned char wild[] = {0xff, 0, 0xff}, zero[3] = {};
  std::vector<pattern> cases = {{u("ab\0\0\0"), 5},    {u("\0\0\0\x02\x03"), 5},
                                {u("\x01\0\0"), 3},    {u("\0\0gh"), 4},
                                {u("d\0"), 2},         {u("f"), 1},
                                {u("c\0\0"), 3, wild}, {u("\0\0\0"), 3},
                                {zero, 3, wild}};
  for (size_t chunk : {(size_t)64, SCANCHUNK})
    for (size_t k = 0; k < cases.size(); k++) {
      // The patterns of zeros would have the crowd read the holes.
      std::vector<pattern> alone{cases[k]}, crowd(cases.begin(), cases.begin() + (k < 7 ? 7 : 9));
      EXPECT_EQ(naive(data, alone), scanwith(1, f.path, size, alone, chunk).hits) << k;
      EXPECT_EQ(naive(data, crowd), scanwith(1, f.path, size, crowd, chunk).hits) << k;
    }
}

// A read in the middle of a long hole fails: a pattern that needs data never reads there, one of
// zeros must, and so must every pattern where the file system cannot tell holes.
TEST(Holes, OnlyPatternsOfZerosReadTheHoles) {
  const int64_t size = 8 << 20;
  SparseFile f(size, {{4096, "MZ"}, {size - 4096, "MZ"}});
  std::vector<pattern> mz{{u("MZ"), 2}}, zeros{{u("\0\0"), 2}};
  xio.seams = {failing(xcall::read).covering(size / 2)};
  Scan s = scanwith(1, f.path, size, mz, SCANCHUNK);
  EXPECT_EQ(s.rest, -1);
  EXPECT_EQ(s.hits[0], (std::vector<int64_t>{4096, size - 4096}));
  EXPECT_GE(scanwith(1, f.path, size, zeros, SCANCHUNK).rest, 0);
  for (int err : {EINVAL, EOPNOTSUPP}) {
    xio.seams = {failing(xcall::read).covering(size / 2), failing(xcall::extent).witherrno(err)};
    EXPECT_GE(scanwith(1, f.path, size, mz, SCANCHUNK).rest, 0) << err;
  }
  xio = {};
}

// Random files and patterns, scanned on one thread and on several, in pieces of 1 KiB (blocks of
// 64 bytes), taken one at a time or in runs: the same occurrences of each pattern in the same
// order, the same stop at a first hit, and the same position where a read failed. Small alphabets
// make many hits, and many of them across the edges of pieces; masks and a crowd of patterns take
// the other scanners' paths. A failing read is armed for both kinds of read, away from the bytes
// two pieces share, so that one thread alone meets it.
TEST(Threads, FindWhatOneThreadFinds) {
  std::mt19937 rng(20240601);
  int failed = 0; // rounds whose read failure came before every pattern was done
  for (int round = 0; round < 24; round++) {
    const size_t size = 20000 + rng() % 40000;
    const unsigned alphabet = 2 + rng() % 3;
    std::string data(size, 0);
    for (char &c : data) c = (char)('a' + rng() % alphabet);
    ScratchFile f(data);
    const size_t count = round % 3 == 2 ? 70 : 1 + rng() % 6;
    std::vector<std::string> pats(count), masks(count);
    std::vector<pattern> ps;
    std::vector<size_t> stop(count);
    for (size_t k = 0; k < count; k++) {
      size_t len = 1 + rng() % 9, at = rng() % (size - len);
      pats[k] = data.substr(at, len);
      if (round % 2 && len > 2) {
        size_t w = 1 + rng() % (len - 2);
        masks[k].assign(len, '\xff');
        masks[k][w] = pats[k][w] = 0;
      }
      ps.push_back({u(pats[k].c_str()), len, masks[k].empty() ? nullptr : u(masks[k].c_str())});
      stop[k] = rng() % 3 == 0 ? 1 : 0;
    }
    if (round % 4 == 3) {
      int64_t bad = (int64_t)(rng() % (size / 1024)) * 1024 + 100 + rng() % 800;
      xio.seams = {failing(xcall::read).covering(bad), failing(xcall::pread).covering(bad)};
    }
    Scan one = scanwith(1, f.path, (int64_t)size, ps, 64, stop);
    failed += one.rest >= 0;
    std::vector<std::vector<int64_t>> want = naive(data, ps);
    for (size_t k = 0; k < count; k++)
      if (stop[k] && !want[k].empty()) want[k].resize(1);
    if (xio.seams.empty()) {
      EXPECT_EQ(-1, one.rest) << round;
      EXPECT_EQ(want, one.hits) << round;
    }
    // As from the page cache, a piece at a time; as from the disk, in runs of pieces, with
    // threads that wait for the piece handed over once they hold a few occurrences.
    for (int cold : {0, 1})
      for (int threads : {2, 3, 4, 7}) {
        if (cold && threads % 2) continue;
        sg.cached = !cold;
        sg.heldmax = cold ? 256 : 1 << 20;
        Scan many = scanwith(threads, f.path, (int64_t)size, ps, 64, stop);
        EXPECT_EQ(one.rest, many.rest) << round << " " << threads << " " << cold;
        EXPECT_EQ(one.hits, many.hits) << round << " " << threads << " " << cold;
      }
    sg = {};
    xio = {};
  }
  EXPECT_GE(failed, 3);
}

// The probe of the page cache counts the pages held at the offsets asked, none past the end;
// once the file is dropped from the cache (where the file system can drop it), none; and it
// cannot tell for a pipe.
TEST(Threads, CacheProbeCountsThePagesHeld) {
  ScratchFile f(std::string(16 << 12, 'x'));
  int fd = xopen(f.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int64_t offs[] = {0, 5 << 12, (15 << 12) + 7, 16 << 12, -1};
  EXPECT_EQ(3, xcached(fd, offs, 5));
  struct statfs fs;
  ASSERT_EQ(0, fstatfs(fd, &fs));
  if (fs.f_type != TMPFS_MAGIC) {
    ASSERT_EQ(0, fdatasync(fd));
    ASSERT_EQ(0, posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
    EXPECT_EQ(0, xcached(fd, offs, 5));
  }
  xclose(fd);
  int p[2];
  ASSERT_EQ(0, pipe(p));
  EXPECT_EQ(-1, xcached(p[0], offs, 1));
  close(p[0]);
  close(p[1]);
}

// The whole run on four threads says, finds and edits what it does on one: the listing of
// several sequences with the run trace, and a replace without confirmation, which edits only the
// first occurrence of each, however far into the file the other threads have read.
TEST(Threads, RunListsAndEditsAsOnOneThread) {
  std::string data(18 << 20, 'x');
  for (size_t at = 1000; at + 4 < data.size(); at += 70001) data.replace(at, 3, "abc");
  data.replace((4 << 20) - 1, 3, "abc"); // across the edge of the first two pieces
  data.replace(data.size() - 3, 3, "cde");
  std::vector<std::string> got;
  for (const char *threads : {"1", "4"}) {
    runner::Result list = runner::run(runner::Command(
        {"--threads", threads, "-d2", "-e", "ffffffff 61 62 63 ->;ffffffff 63 64 65 ->", "t.bin"},
        {{"t.bin", data}}));
    runner::Result edit = runner::run(runner::Command(
        {"--threads", threads, "-f", "-e", "ffffffff 62 63 -> 42 43", "t.bin"}, {{"t.bin", data}}));
    EXPECT_EQ(0, list.status);
    EXPECT_EQ(0, edit.status);
    got.push_back(list.err + edit.err + edit.files["t.bin"]);
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_NE(std::string::npos, got[0].find("00011559: 61 62 63\n")); // 1000 + 70001 is listed
}

// --threads takes a count from 1 to 64; "--t", which meant --term before --threads came, still
// does.
TEST(Threads, OptionTakesOneToSixtyFour) {
  for (const char *bad : {"0", "65", "x", "4x", ""}) {
    runner::Result r = runner::run(
        runner::Command({"--threads", bad, "-e", "ffffffff 41 ->", "t.bin"}, {{"t.bin", "A"}}));
    EXPECT_EQ(1, r.status) << bad;
    EXPECT_EQ(banner("octamend"), r.err) << bad;
  }
  runner::Result r = runner::run(runner::Command(
      {"--thr=64", "--t", "=>", "-e", "ffffffff 41 =>", "t.bin"}, {{"t.bin", "A"}}));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("00000000: 41\n", r.err);
}

} // namespace
