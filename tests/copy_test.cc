// The work copy of -B on real file systems: a sparse file keeps its holes, a file system that
// shares blocks gets a clone, and a copy whose fast ways fail falls back without losing a byte.
// XFS and btrfs are loop-mounted from images made here; without root, mkfs or loop devices those
// cases are skipped with a note.
#include <gtest/gtest.h>

#include <filesystem>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include "runner.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Where a case runs: the temporary folder's own file system, or one made for it.
struct Place {
  const char *name;
  const char *mkfs; // the command that formats the image, or null for /tmp itself
};
void PrintTo(const Place &p, std::ostream *os) {
  *os << p.name;
}

// A folder on the place's file system, unmounted and removed when the object goes; `skip` says
// why it could not be had.
struct Site {
  Folder base;
  std::string dir, image, skip;
  bool mounted = false;
  explicit Site(const Place &p) {
    dir = base.at("mnt");
    fs::create_directory(dir);
    if (!p.mkfs) return;
    image = base.dir + ".img";
    // 320 MiB is the least XFS accepts; the image is sparse, so it costs what is written.
    std::string make = "truncate -s 320M " + image + " && " + p.mkfs + " " + image +
                       " >/dev/null 2>&1 && mount -o loop " + image + " " + dir + " 2>/dev/null";
    if (geteuid() != 0)
      skip = "mounting needs root";
    else if (system(make.c_str()) != 0)
      skip = std::string("cannot make and mount ") + p.name + " (" + p.mkfs + ", losetup)";
    else
      mounted = true;
  }
  ~Site() {
    if (mounted) umount(dir.c_str());
    if (!image.empty()) unlink(image.c_str());
  }
  std::string at(const std::string &name) const { return dir + "/" + name; }
};

const size_t MiB = 1 << 20;

// A 48 MiB file of two stretches of data, 256 KiB at 0 and at 16 MiB, the rest holes, the last
// one up to its end; the bytes are what reading it gives.
std::string makesparse(const std::string &path) {
  std::string bytes(48 * MiB, '\0');
  for (size_t start : {(size_t)0, 16 * MiB})
    for (size_t i = 0; i < 256 << 10; i++) bytes[start + i] = (char)(1 + (start / MiB + i) % 251);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  for (size_t start : {(size_t)0, 16 * MiB})
    if (pwrite(fd, &bytes[start], 256 << 10, (off_t)start) != 256 << 10) abort();
  if (ftruncate(fd, (off_t)bytes.size()) != 0 || fsync(fd) != 0 || close(fd) != 0) abort();
  return bytes;
}

// A byte in the first stretch of data, two close together in the hole between, one in the second
// stretch.
const char kPatch[] = "10 11 -> ee; 800000 00 -> 01; 80f000 00 -> 02; 1000010 21 -> dd";
std::string patched(std::string bytes) {
  bytes[0x10] = (char)0xee;
  bytes[0x800000] = 0x01;
  bytes[0x80f000] = 0x02;
  bytes[0x1000010] = (char)0xdd;
  return bytes;
}

// The bytes of the file that blocks on the disk hold, and those of them it shares with another
// file, by FIEMAP. Unlike st_blocks, this leaves out blocks a file system holds in reserve for a
// while, as XFS does for the writes to a clone.
struct Extents {
  int64_t mapped = 0, shared = 0;
};
Extents extents(const std::string &path) {
  Extents x;
  int fd = open(path.c_str(), O_RDONLY);
  const unsigned count = 256;
  std::vector<char> buf(sizeof(fiemap) + count * sizeof(fiemap_extent));
  auto *map = reinterpret_cast<fiemap *>(buf.data());
  map->fm_length = ~0ull;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = count;
  if (fd >= 0 && ioctl(fd, FS_IOC_FIEMAP, map) == 0)
    for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
      const fiemap_extent &e = map->fm_extents[i];
      x.mapped += (int64_t)e.fe_length;
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) x.shared += (int64_t)e.fe_length;
    }
  if (fd >= 0) close(fd);
  return x;
}
int64_t allocated(const std::string &path) {
  return extents(path).mapped;
}

// The most the patch may add to what the file allocates: a block for each of its four bytes.
int64_t patchblocks(const std::string &path) {
  struct statvfs v;
  return statvfs(path.c_str(), &v) == 0 ? 4 * (int64_t)v.f_bsize : 0;
}

// A -B -f run of the patch in a child of this process with the seams armed: its status and
// what it said.
std::pair<int, std::string> runseamed(const std::string &file, const std::vector<xseam> &seams,
                                      const char *patch = kPatch) {
  return runseamed("", file, seams, patch);
}

class Copy : public testing::TestWithParam<Place> {};

// The patched file reads as the original with the patch, its holes as zeros, and allocates no
// more than the original and the blocks the patch wrote; the backup is the original, byte for
// byte.
TEST_P(Copy, SparseFileKeepsItsHoles) {
  Site s(GetParam());
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  std::string old = makesparse(s.at("t.bin"));
  int64_t before = allocated(s.at("t.bin"));
  ASSERT_LT(before, (int64_t)(8 * MiB)) << "the file system keeps no holes";
  runner::Command c({"-B", "-f", "-e", kPatch, "t.bin"});
  c.dir = s.dir;
  runner::Result r = runner::run(c);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(s.at("t.bin")) == patched(old));
  EXPECT_TRUE(slurp(s.at("t.bin.org")) == old);
  EXPECT_LE(allocated(s.at("t.bin")), before + patchblocks(s.dir)) << "before: " << before;
  EXPECT_EQ(allocated(s.at("t.bin.org")), before);
}

// Where blocks can be shared, the work copy shares all but those the patch wrote with the file,
// which is now the backup. copy_file_range(2) shares them too on these file systems, so it is
// failed here: the clone alone must do it.
TEST_P(Copy, CopyIsACloneWhereBlocksCanBeShared) {
  if (!GetParam().mkfs) GTEST_SKIP() << "the temporary folder's file system is not made here";
  Site s(GetParam());
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  std::string old(8 * MiB, '\0');
  for (size_t i = 0; i < old.size(); i++) old[i] = (char)(i * 7 % 253);
  spit(s.at("t.bin"), old);
  sync();
  auto [status, err] = runseamed(s.at("t.bin"), {failing(xcall::copyrange)}, "1000 53 -> 54");
  ASSERT_EQ(status, 0) << err;
  std::string fresh = old;
  fresh[0x1000] = 0x54;
  EXPECT_TRUE(slurp(s.at("t.bin")) == fresh);
  EXPECT_TRUE(slurp(s.at("t.bin.org")) == old);
  EXPECT_GE(extents(s.at("t.bin")).shared, (int64_t)(7 * MiB));
}

// Each fast way of copying failing in turn: the copy falls back and keeps every byte and hole,
// or the run ends with the copy's own message and leaves the file as it was.
TEST_P(Copy, FailingCopyFallsBackOrEndsTheRun) {
  Site s(GetParam());
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  const std::string file = s.at("t.bin");
  struct {
    const char *what;
    std::vector<xseam> seams;
    const char *fails; // the message that ends the run, or null for a run that succeeds
  } cases[] = {
      {"no clone", {failing(xcall::clone).witherrno(EOPNOTSUPP)}, nullptr},
      {"no copy_file_range", {failing(xcall::copyrange).witherrno(EXDEV)}, nullptr},
      {"copy_file_range fails at the second stretch",
       {failing(xcall::clone), failing(xcall::copyrange).covering(16 * MiB + 4096).justonce()},
       nullptr},
      {"a read of the second stretch fails",
       {failing(xcall::clone), failing(xcall::read).in("t.bin").covering(16 * MiB)},
       "Read error. file ("},
      {"the holes cannot be found",
       {failing(xcall::clone), failing(xcall::extent)},
       "Read error. file ("},
      {"the copy's size cannot be set",
       {failing(xcall::clone), failing(xcall::truncate)},
       "Write error. file ("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(s.at("t.bin.org"));
    std::string old = makesparse(file);
    int64_t before = allocated(file);
    auto [status, err] = runseamed(file, c.seams);
    if (!c.fails) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_TRUE(slurp(file) == patched(old));
      EXPECT_LE(allocated(file), before + patchblocks(s.dir)) << "before: " << before;
      EXPECT_TRUE(slurp(s.at("t.bin.org")) == old);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_NE(err.find(std::string("Copy backup file ...") + c.fails), std::string::npos) << err;
      EXPECT_TRUE(slurp(file) == old);
      EXPECT_FALSE(fs::exists(s.at("t.bin.new")));
      EXPECT_FALSE(fs::exists(s.at("t.bin.org")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Copy,
                         testing::Values(Place{"tmp", nullptr},
                                         Place{"xfs", "mkfs.xfs -q -m reflink=1"},
                                         Place{"btrfs", "mkfs.btrfs -q"}),
                         [](const testing::TestParamInfo<Place> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
