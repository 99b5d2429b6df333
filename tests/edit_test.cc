// Unit tests of the group listing.
#include <gtest/gtest.h>

#include "edit/edit.h"
#include "testutil.h"

namespace {

patchdata *add(int64_t group, int64_t search, uint64_t offset, int size, uint32_t r, uint32_t w) {
  patchdata rec;
  rec.groupno = group;
  bool clone = search >= CLONESTEP; // a packed search number: sequence and occurrence
  rec.seqno = clone ? search / CLONESTEP : search;
  rec.occno = clone ? search % CLONESTEP : 0;
  rec.offset = offset;
  rec.size = size;
  rec.rdata = r;
  rec.wdata = w;
  appenddata(rec);
  return pd.datatail;
}

TEST(Listing, ShowsOneGroupByItsWidthsInEachMode) {
  for (runmode mode : {MODE_VERIFY, MODE_REPLACE}) {
    resetstate();
    pd.mode = mode;
    patchdata *first = add(7, 0, 0x1000, 1, 0x1f90, 0x91);
    add(7, 0, 0x1001, 2, 0x12345, 0xabcd);
    patchdata *last = add(7, 0, 0x1003, 4, 0xdeadbeef, 1);
    add(8, 0, 0x2000, 1, 1, 2);
    add(7, 0, 0x3000, 1, 3, 4); // the same number again later: another group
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
  patchdata *e = add(123, 10001, 0x1234567890ull, 1, 0x4d, 0x4e);
  Captured out;
  EXPECT_EQ(printdata(e, nullptr), e);
  EXPECT_EQ(out.get(), "=[123]===== **Search&Edit**\n1234567890: 4d\n      --> 4e\n");
}

} // namespace
