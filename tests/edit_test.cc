// Unit tests of the group listing and of the reads of current values.
#include <gtest/gtest.h>

#include <random>

#include "edit/edit.h"
#include "testutil.h"

namespace {

// Appends an entry; pointers to entries are taken once every entry is in, since appending may move
// them.
void add(int64_t group, int64_t search, uint64_t offset, int size, uint32_t r, uint32_t w) {
  patchdata rec;
  rec.groupno = group;
  rec.seqno = (uint32_t)search;
  rec.offset = offset;
  rec.size = size;
  rec.rdata = r;
  rec.wdata = w;
  appenddata(rec);
}

TEST(Listing, ShowsOneGroupByItsWidthsInEachMode) {
  for (runmode mode : {MODE_VERIFY, MODE_REPLACE}) {
    resetstate();
    pd.mode = mode;
    add(7, 0, 0x1000, 1, 0x1f90, 0x91);
    add(7, 0, 0x1001, 2, 0x12345, 0xabcd);
    add(7, 0, 0x1003, 4, 0xdeadbeef, 1);
    add(8, 0, 0x2000, 1, 1, 2);
    add(7, 0, 0x3000, 1, 3, 4); // the same number again later: another group
    patchdata *first = &pd.store[0], *last = &pd.store[2];
    Captured out;
    int64_t count = -1;
    EXPECT_EQ(printdata(first, &count), last);
    EXPECT_EQ(count, 3);
    std::string want = "00001000: 90 2345 deadbeef\n";
    if (mode == 2) want = "=[ 7]=====\n" + want + "      --> 91 abcd 00000001\n";
    EXPECT_EQ(out.get(), want) << "mode " << mode;
  }
}

TEST(Listing, MarksSearchGroupsAndWidensLargeGroupNumbers) {
  resetstate();
  pd.mode = MODE_REPLACE;
  add(123, 1, 0x1234567890ull, 1, 0x4d, 0x4e);
  patchdata *e = firstentry();
  Captured out;
  EXPECT_EQ(printdata(e, nullptr), e);
  EXPECT_EQ(out.get(), "=[123]===== **Search&Edit**\n1234567890: 4d\n      --> 4e\n");
}

// Entries far apart, close together and both by turns, up to the file's last byte: each reads the
// file's value whatever window served it, and a place whose reads fail is the only one that says
// so, the entries around it served by reads of their own.
TEST(ReadValue, EveryPatternOfOffsetsReadsTheFile) {
  std::mt19937 rng(20261222);
  std::string bytes(1 << 20, '\0');
  for (char &c : bytes) c = (char)rng();
  ScratchFile file(bytes);
  std::vector<uint64_t> offsets;
  for (int i = 0; i < 300; i++) offsets.push_back(rng() % (bytes.size() - 3)); // far apart
  for (uint64_t at = 5000; at < 9000; at += 3) offsets.push_back(at);          // close together
  for (int i = 0; i < 300; i++)
    offsets.push_back(i % 2 ? rng() % bytes.size() : offsets.back() + 1);
  offsets.push_back(bytes.size() - 1);
  const uint64_t bad = offsets[150];
  // A file the run never writes is read through a view, unless reads are made to fail.
  for (auto [broken, unwritten] : {std::pair{false, false}, {false, true}, {true, true}}) {
    resetstate();
    if (broken)
      xio.seams = {failing(xcall::pread).covering(bad), failing(xcall::read).covering(bad)};
    int fd = open(file.path.c_str(), O_RDONLY);
    windowopen(fd, unwritten);
    EXPECT_EQ(ed.view.p != nullptr, unwritten && !broken);
    for (uint64_t at : offsets) {
      patchdata e;
      e.offset = at;
      e.size = at + 2 < bytes.size() ? 2 : 1;
      value_t cur = 0;
      readresult r = readvalue(fd, &e, &cur);
      if (broken && at <= bad && bad < at + e.size) {
        EXPECT_EQ(r, READ_FAIL) << at;
        continue;
      }
      ASSERT_EQ(r, READ_OK) << at;
      EXPECT_EQ(cur, decodele((const unsigned char *)&bytes[at], e.size)) << at;
    }
    windowclose();
    close(fd);
  }
}

} // namespace
