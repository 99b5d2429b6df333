// The patched file of -B grants exactly what the file granted and keeps its inode flags, and no
// spare name of the exchange outlives a run: a folder's default ACL and flags, trusted.* attributes
// an ordinary user cannot see, chattr flags on loop-mounted ext4 and btrfs, and the spares of runs
// that died during their exchange. Cases that need root, mkfs or loop devices skip with a note.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <linux/fs.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "runner.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const uid_t kUser = 65534; // the ordinary user of the unprivileged runs, and its group
const uid_t kDaemon = 1;   // the user a folder's default ACL grants access to

bool shell(const std::string &command) {
  runner::Command c;
  c.program = "sh";
  c.argv = {"sh", "-c", command};
  c.out = c.err = runner::Sink::Null;
  runner::Result r = runner::run(c);
  return r.exited && r.status == 0;
}

// A fresh folder holding t.bin ("abcd"), on a file system made for it when mkfs is given, else
// in /tmp; `skip` says why it could not be had.
struct Folder {
  std::string base, dir, image, skip;
  bool mounted = false;
  explicit Folder(const char *mkfs = nullptr) {
    char tmpl[] = "/tmp/octamend-backup-XXXXXX";
    base = mkdtemp(tmpl);
    dir = base + "/mnt";
    fs::create_directory(dir);
    if (mkfs) mount(mkfs);
    if (skip.empty()) spit(at("t.bin"), "abcd");
  }
  void mount(const char *mkfs) {
    image = base + ".img";
    std::string make = "truncate -s 160M " + image + " && " + mkfs + " " + image +
                       " >/dev/null 2>&1 && mount -o loop " + image + " " + dir + " 2>/dev/null";
    if (geteuid() != 0)
      skip = "mounting needs root";
    else if (!shell(make))
      skip = std::string("cannot make and mount a file system (") + mkfs + ", losetup)";
    else
      mounted = true;
  }
  ~Folder() {
    if (mounted) ::umount(dir.c_str());
    fs::remove_all(base);
    if (!image.empty()) unlink(image.c_str());
  }
  std::string at(const std::string &name) const { return dir + "/" + name; }
  // Every name the folder holds, sorted; "lost+found" of a new ext4 left out.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().filename() != "lost+found") v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
};

runner::Result run(const Folder &f, std::vector<std::string> args,
                   std::optional<uid_t> user = std::nullopt) {
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = f.dir;
  c.alarm = 20;
  c.user = user;
  return runner::run(c);
}

const std::string kEdited = "=[ 1]=====\n00000000: 61\n      --> 41\nCopy backup file ...\n"
                            "00000000 61 ==> 41\nReplaced byte count : 1\n";

std::optional<std::string> attr(const std::string &path, const char *name) {
  char buf[4096];
  ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, (size_t)n);
}

// Whether the user can read the file, tried as that user.
bool canread(uid_t user, const std::string &path) {
  runner::Command c;
  c.program = "cat";
  c.argv = {"cat", path};
  c.user = user;
  c.out = c.err = runner::Sink::Null;
  runner::Result r = runner::run(c);
  return r.exited && r.status == 0;
}

// ---- A folder's default ACL --------------------------------------------------------------------

struct Inherited {
  const char *name;
  const char *fileacl; // setfacl -m entries of the file, or null for none
};
void PrintTo(const Inherited &c, std::ostream *os) {
  *os << c.name;
}
class DefaultAcl : public testing::TestWithParam<Inherited> {};

// A 0640 root file in a folder whose default ACL grants daemon rw: after -B (and -B -R) the file
// holds the ACL it held, none or its own, its mode, and daemon still cannot read it.
TEST_P(DefaultAcl, PatchedFileGrantsNothingTheFileDidNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  for (const char *opt : {"-B", "-BR"}) {
    Folder f;
    std::string file = f.at("t.bin");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    if (GetParam().fileacl) {
      ASSERT_TRUE(shell("setfacl -m " + std::string(GetParam().fileacl) + " '" + file + "'"));
    }
    ASSERT_TRUE(shell("setfacl -d -m u:daemon:rw '" + f.dir + "'")) << "needs setfacl (acl)";
    std::optional<std::string> acl = attr(file, "system.posix_acl_access");
    struct stat was, now;
    ASSERT_EQ(stat(file.c_str(), &was), 0);
    std::string patch = opt == std::string("-B") ? "0 61 -> 41" : "0 41 -> 61";
    runner::Result r = run(f, {opt, "-f", "-e", patch, "t.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(file), "Abcd") << opt;
    EXPECT_EQ(attr(file, "system.posix_acl_access"), acl) << opt;
    ASSERT_EQ(stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, was.st_mode & 07777) << opt;
    EXPECT_FALSE(canread(kDaemon, file)) << opt;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DefaultAcl,
                         testing::Values(Inherited{"without_acl", nullptr},
                                         Inherited{"with_own_acl", "u:bin:r"}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- trusted.* attributes ----------------------------------------------------------------------

// Root's -B keeps a trusted.* attribute; an ordinary user cannot list it, so theirs gives the
// patched file none, as the README says, and the backup, the file's own inode, still holds it.
TEST(TrustedAttribute, KeptByRootLeftWithTheBackupByAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "trusted.* attributes need root";
  struct Case {
    std::optional<uid_t> user;
    std::optional<std::string> patched;
  } cases[] = {{std::nullopt, std::string("vendor")}, {kUser, std::nullopt}};
  for (const Case &c : cases) {
    Folder f;
    std::string file = f.at("t.bin");
    ASSERT_EQ(setxattr(file.c_str(), "trusted.origin", "vendor", 6, 0), 0);
    ASSERT_EQ(chown(f.dir.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown(file.c_str(), kUser, kUser), 0);
    runner::Result r = run(f, {"-B", "-f", "-e", "0 61 -> 41", "t.bin"}, c.user);
    ASSERT_FALSE(r.userrefused);
    EXPECT_EQ(r.err, kEdited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(file), "Abcd");
    EXPECT_EQ(attr(file, "trusted.origin"), c.patched) << (c.user ? "ordinary user" : "root");
    EXPECT_EQ(attr(f.at("t.bin.org"), "trusted.origin"), std::string("vendor"));
  }
}

// ---- Inode flags -------------------------------------------------------------------------------

unsigned flagsof(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK), v = 0;
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &v) != 0) v = -1;
  if (fd >= 0) close(fd);
  return (unsigned)v;
}

struct Flagged {
  const char *name;
  const char *mkfs;
  const char *fileflags;   // chattr's letters for the file, set while it is empty
  const char *folderflags; // chattr's letters for the folder, set after the file is made
};
void PrintTo(const Flagged &c, std::ostream *os) {
  *os << c.name;
}
class Flags : public testing::TestWithParam<Flagged> {};

// The patched file holds exactly the file's flags: those it had, and none of those a new file
// takes from its folder.
TEST_P(Flags, PatchedFileHoldsTheFileFlags) {
  const Flagged &p = GetParam();
  Folder f(p.mkfs);
  if (!f.skip.empty()) GTEST_SKIP() << f.skip;
  std::string file = f.at("t.bin");
  spit(file, "");
  if (*p.fileflags) {
    ASSERT_TRUE(shell("chattr +" + std::string(p.fileflags) + " '" + file + "'"));
  }
  spit(file, "abcd");
  if (*p.folderflags) {
    ASSERT_TRUE(shell("chattr +" + std::string(p.folderflags) + " '" + f.dir + "'"));
  }
  unsigned was = flagsof(file);
  runner::Result r = run(f, {"-B", "-f", "-e", "0 61 -> 41", "t.bin"});
  EXPECT_EQ(r.err, kEdited);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(slurp(file), "Abcd");
  EXPECT_EQ(flagsof(file), was) << std::hex << flagsof(file) << " for " << was;
  EXPECT_EQ(flagsof(f.at("t.bin.org")), was);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Flags,
                         testing::Values(Flagged{"ext4_dAs", "mkfs.ext4 -q", "dAs", ""},
                                         Flagged{"ext4_folder_d", "mkfs.ext4 -q", "", "dA"},
                                         Flagged{"btrfs_nocow", "mkfs.btrfs -q", "C", ""},
                                         Flagged{"btrfs_folder_nocow", "mkfs.btrfs -q", "", "C"}),
                         [](const auto &i) { return std::string(i.param.name); });

// An immutable or append-only file cannot be edited in place, nor replaced: -B ends with the same
// word as an edit in place, before anything is made, rather than after its copy at the exchange.
TEST(FixedFile, ImmutableOrAppendOnlyIsRefusedBeforeAnythingIsMade) {
  if (geteuid() != 0) GTEST_SKIP() << "chattr +i and +a need root";
  for (const char *flag : {"i", "a"})
    for (const char *opt : {"-B", "-f"}) {
      Folder f("mkfs.ext4 -q");
      if (!f.skip.empty()) GTEST_SKIP() << f.skip;
      std::string file = f.at("t.bin");
      ASSERT_TRUE(shell(std::string("chattr +") + flag + " '" + file + "'"));
      runner::Result r = run(f, {opt, "-f", "-e", "0 61 -> 41", "t.bin"});
      EXPECT_EQ(r.err, "t.bin: Operation not permitted\n") << flag << opt;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(f.names(), (std::vector<std::string>{"t.bin"})) << flag << opt;
      ASSERT_TRUE(shell(std::string("chattr -") + flag + " '" + file + "'"));
      EXPECT_EQ(slurp(file), "abcd");
    }
}

// A -B -f run in a child of this process with the seams armed, in the folder: its status and
// what it said.
std::pair<int, std::string> runseamed(const Folder &f, const std::vector<xseam> &seams,
                                      const char *patch, bool restore = false) {
  return runseamed(f.dir, "t.bin", seams, patch, restore);
}

// No file system here refuses a flag its owner sets on an empty file, so the refusal is a seam:
// the run names the flag and ends before the copy, the file untouched.
TEST(FlagThatCannotBeGiven, EndsTheRunBeforeTheCopy) {
  Folder f;
  ASSERT_TRUE(shell("chattr +d '" + f.at("t.bin") + "'")) << "the temporary folder keeps no flags";
  auto [status, err] =
      runseamed(f, {failing(xcall::flags).in("t.bin.new").witherrno(EPERM)}, "0 61 -> 41");
  EXPECT_EQ(err, "t.bin.new: cannot copy inode flags d: Operation not permitted\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(slurp(f.at("t.bin")), "abcd");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"t.bin"}));
}

// ---- Spare names of the exchange ---------------------------------------------------------------

// A backup that is a hard link of the file already: the spare's rename onto it does nothing, and
// the spare must still go, in both ways of exchanging (the second with link(2) failing).
TEST(SpareName, BackupThatIsAHardLinkOfTheFileLeavesNoSpare) {
  struct Case {
    const char *backup;
    bool restore;
    std::vector<xseam> seams;
  } cases[] = {{"t.bin.org", false, {}},
               {"t.bin.p-new", true, {}},
               {"t.bin.org", false, {failing(xcall::link).witherrno(EPERM)}}};
  for (const Case &c : cases) {
    Folder f;
    ASSERT_EQ(link(f.at("t.bin").c_str(), f.at(c.backup).c_str()), 0);
    auto [status, err] = runseamed(f, c.seams, c.restore ? "0 41 -> 61" : "0 61 -> 41", c.restore);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(f.names(), (std::vector<std::string>{"t.bin", c.backup})) << c.backup;
    EXPECT_EQ(slurp(f.at("t.bin")), "Abcd");
    EXPECT_EQ(slurp(f.at(c.backup)), "abcd");
  }
}

// A process number that no process holds: a child's, once it is reaped.
pid_t deadpid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int ws;
  waitpid(pid, &ws, 0);
  return pid;
}

ino_t inodeof(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a run killed during its exchange left, made here as it leaves it, and what a later -B run
// of the same file does with it. The file holds "Abcd", the backup "earlier".
struct Left {
  const char *name;
  bool link;          // the spare is a second link of the file, else it holds "abcd"
  bool live;          // the spare's process number is this test's, which lives
  bool otherinode;    // the spare names another inode than the file's
  bool oldname;       // named .octamend-PID-K, as earlier versions did
  const char *patch;  // the later run's patch
  const char *backup; // what the backup holds after the later run
  bool kept;          // the spare is still there after it
};
void PrintTo(const Left &c, std::ostream *os) {
  *os << c.name;
}
class DeadRun : public testing::TestWithParam<Left> {};

TEST_P(DeadRun, LaterRunTakesCareOfItsSpare) {
  const Left &p = GetParam();
  Folder f;
  std::string file = f.at("t.bin");
  spit(file, "Abcd");
  spit(f.at("t.bin.org"), "earlier");
  long pid = p.live ? (long)getpid() : (long)deadpid();
  unsigned long long ino = inodeof(file) + (p.otherinode ? 7919 : 0);
  std::string spare = ".octamend-" + std::to_string(pid) + "-" +
                      (p.oldname ? std::string("0") : std::to_string(ino) + "-0.org");
  if (p.link) {
    ASSERT_EQ(link(file.c_str(), f.at(spare).c_str()), 0);
  } else {
    spit(f.at(spare), "abcd");
  }
  runner::Result r = run(f, {"-B", "-f", "-e", p.patch, "t.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(f.at("t.bin.org")), p.backup);
  std::vector<std::string> names = {"t.bin", "t.bin.org"};
  if (p.kept) names.insert(names.begin(), spare);
  EXPECT_EQ(f.names(), names);
}

INSTANTIATE_TEST_SUITE_P(
    Spares, DeadRun,
    testing::Values(
        // Killed between the work copy's rename and the spare's: the spare becomes the backup,
        // and the run then writes nothing, or gives the backup its own content from before it.
        Left{"killed_between_the_renames", false, false, false, false, "0 61 -> 41", "abcd", false},
        Left{"killed_between_the_renames_then_edited", false, false, false, false, "1 62 -> 42",
             "Abcd", false},
        // Killed after the link: the spare is the file, the earlier backup stays.
        Left{"killed_after_the_link", true, false, false, false, "0 61 -> 41", "earlier", false},
        Left{"earlier_version_link", true, false, false, true, "0 61 -> 41", "earlier", false},
        // Not known to be a dead run's spare of this file: left alone.
        Left{"live_process", false, true, false, false, "0 61 -> 41", "earlier", true},
        Left{"another_file", false, false, true, false, "0 61 -> 41", "earlier", true},
        Left{"earlier_version_own_content", false, false, false, true, "0 61 -> 41", "earlier",
             true}),
    [](const auto &i) { return std::string(i.param.name); });

// A spare meant for the backup of -B is not one of -B -R, whose backup is .p-new.
TEST(DeadRun, RestoreLeavesTheSpareOfAnotherBackup) {
  Folder f;
  std::string file = f.at("t.bin");
  spit(file, "Abcd");
  std::string spare =
      ".octamend-" + std::to_string(deadpid()) + "-" + std::to_string(inodeof(file)) + "-0.org";
  spit(f.at(spare), "abcd");
  runner::Result r = run(f, {"-B", "-R", "-f", "-e", "0 61 -> 41", "t.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(f.names(), (std::vector<std::string>{spare, "t.bin", "t.bin.p-new"}));
  EXPECT_EQ(slurp(f.at(spare)), "abcd");
}

} // namespace
