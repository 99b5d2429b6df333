// Edits in place that store into a mapping of the file: a store the file system cannot take, a
// limit on the file size in the middle of a batch, and a store into a file cut short, each end as
// a failed write does, with the file as before the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include "runner.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder, removed at the end; with a size, a tmpfs of that size mounted on it.
struct Place {
  std::string dir, skip;
  bool mounted = false;
  explicit Place(const char *size = nullptr) {
    char tmpl[] = "/tmp/octamend-store-XXXXXX";
    dir = mkdtemp(tmpl);
    if (!size) return;
    std::string opts = std::string("size=") + size;
    if (geteuid() != 0)
      skip = "mounting a tmpfs needs root";
    else if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
      skip = "cannot mount a tmpfs";
    else
      mounted = true;
  }
  ~Place() {
    if (mounted) umount(dir.c_str());
    fs::remove_all(dir);
  }
  std::string at(const std::string &name) const { return dir + "/" + name; }
};

runner::Result edit(const Place &p, const char *patch, std::optional<rlim_t> fsizelimit = {}) {
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend", "-f", "-e", patch, "t.bin"};
  c.dir = p.dir;
  c.fsizelimit = fsizelimit;
  c.alarm = 20;
  return runner::run(c);
}

// The hole at 0x80000 of a file on a full file system: reading it shows zeros, but the store
// there faults, as no block can be had for it. The batch is undone and made again one write an
// entry, which meets ENOSPC at the entry that owns it and puts back the one before.
TEST(InPlaceStores, StoreIntoAHoleOfAFullFileSystemIsAWriteError) {
  Place p("64k");
  if (!p.skip.empty()) GTEST_SKIP() << p.skip;
  std::string data(8192, 'a');
  int fd = open(p.at("t.bin").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  std::string before = slurp(p.at("t.bin"));
  int fill = open(p.at("fill").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fill, 0);
  while (write(fill, data.data(), 4096) > 0) {
  }
  close(fill);
  runner::Result r = edit(p, "0 61 -> 62; 80000 00 -> 01");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "=[ 1]=====\n00000000: 61\n      --> 62\n00000000 61 ==> 62\n"
                   "=[ 2]=====\n00080000: 00\n      --> 01\n00080000 00 ==> 01"
                   "write error. file (t.bin)\nBack to original ...\n");
  EXPECT_TRUE(slurp(p.at("t.bin")) == before);
}

// Under a limit on the file size, no store passes by it: the batch's write of the six adjacent
// bytes lands four of them and fails at the limit; the batch is undone and made again one write
// an entry, the fifth fails, and everything is put back.
TEST(InPlaceStores, LimitOnTheFileSizeInTheMiddleOfABatchPutsEverythingBack) {
  Place p;
  std::string before(32, 'x');
  spit(p.at("t.bin"), before);
  runner::Result r = edit(p, "0 78 -> 30; c 78 78 78 78 78 78 -> 41 42 43 44 45 46", 16);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "=[ 1]=====\n00000000: 78\n      --> 30\n00000000 78 ==> 30\n"
                   "=[ 2]=====\n0000000C: 78 78 78 78 78 78\n      --> 41 42 43 44 45 46\n"
                   "0000000C 78 ==> 41\n0000000D 78 ==> 42\n0000000E 78 ==> 43\n"
                   "0000000F 78 ==> 44\n00000010 78 ==> 45write error. file (t.bin)\n"
                   "Back to original ...\n");
  EXPECT_EQ(slurp(p.at("t.bin")), before);
}

// A store into a page the file no longer reaches faults, and is a failed store with EIO; one the
// file still holds lands in it. The fault seam fails a store it covers without making it.
TEST(InPlaceStores, StoreFailsWhereTheFileWasCutAndUnderTheSeam) {
  Place p;
  spit(p.at("t.bin"), std::string(8192, 'a'));
  int fd = open(p.at("t.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  size_t len = 0;
  unsigned char *m = xmapwrite(fd, &len);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(len, 8192u);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  errno = 0;
  EXPECT_FALSE(xstore(fd, m, 5000, "b", 1));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(xstore(fd, m, 10, "b", 1));
  xio.seams = {failing(xcall::store).covering(11)};
  EXPECT_FALSE(xstore(fd, m, 11, "c", 1));
  EXPECT_EQ(xio.seams[0].hits, 1);
  // Armed for pwrite, no mapping is made: the stores would pass by the writes it fails.
  xio.seams = {failing(xcall::pwrite)};
  EXPECT_EQ(xmapwrite(fd, &len), nullptr);
  xio.seams.clear();
  xunmapwrite(m, 8192);
  close(fd);
  EXPECT_EQ(slurp(p.at("t.bin")), std::string(10, 'a') + "b" + std::string(4085, 'a'));
}

} // namespace
