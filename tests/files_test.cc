// End-to-end runs about the file an edit works on, each made to happen for real: two runs at
// once, a name swapped during a run, symbolic links, extended attributes, device nodes and pipes,
// long names, and what -B keeps of the owner.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "runner.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const uid_t kUser = 65534; // the ordinary user of the unprivileged runs, and its group

// What each test's fresh folder starts with.
const Files kAbcd = {{"t.bin", "abcd"}};

// The tool in the folder with the given words and standard input (a pipe that stays open until
// finish() when given, /dev/null otherwise).
runner::Command tool(const Folder &f, std::vector<std::string> args,
                     std::optional<std::string> input = std::nullopt) {
  runner::Command c(args);
  c.dir = f.dir;
  c.input = std::move(input);
  c.alarm = 20; // a run that would wait for ever fails instead
  return c;
}

runner::Result run(const Folder &f, std::vector<std::string> args) {
  return runner::run(tool(f, std::move(args)));
}

std::string listing(const char *at, const char *from, const char *to) {
  return std::string("=[ 1]=====\n") + at + ": " + from + "\n      --> " + to + "\n";
}

const std::string kPrompt = "Replace OK (y/n/a) ? ";
const std::string kCopy = "Copy backup file ...\n";

// ---- Two runs on one file ----------------------------------------------------------------------

// The first run waits at its prompt while the second starts; the second is refused before it
// reads or writes anything, and the first then finishes as if alone.
struct Pair {
  const char *name;
  bool firstbackup;
  std::vector<std::string> second;
  std::string seconderr;
  int secondstatus;
};

void PrintTo(const Pair &p, std::ostream *os) {
  *os << p.name;
}

class TwoRuns : public testing::TestWithParam<Pair> {};

TEST_P(TwoRuns, OneSucceedsAndTheOtherIsRefused) {
  const Pair &p = GetParam();
  Folder f(kAbcd);
  std::vector<std::string> first = {"-e", "0 61 -> 41", "t.bin"};
  if (p.firstbackup) first.insert(first.begin(), "-B");
  runner::Child a(tool(f, first, "y\n"));
  const std::string asked = listing("00000000", "61", "41") + kPrompt;
  ASSERT_EQ(a.readerr(asked.size()), asked);

  runner::Result b = run(f, p.second);
  EXPECT_EQ(b.err, p.seconderr);
  EXPECT_EQ(b.status, p.secondstatus);

  runner::Result r = a.finish();
  EXPECT_EQ(r.err,
            asked + (p.firstbackup ? kCopy : "") + "00000000 61 ==> 41\nReplaced byte count : 1\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(slurp(f.at("t.bin")), "Abcd");
  std::vector<std::string> names = {"t.bin"};
  if (p.firstbackup) names.push_back("t.bin.org");
  EXPECT_EQ(f.names(), names);
  if (p.firstbackup) {
    EXPECT_EQ(slurp(f.at("t.bin.org")), "abcd");
  }
}

const std::string kInUse = "t.bin: in use by another run\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, TwoRuns,
    testing::Values(
        Pair{"backup_then_backup", true, {"-B", "-f", "-e", "1 62 -> 42", "t.bin"}, kInUse, 1},
        Pair{"backup_then_backup_restore",
             true,
             {"-B", "-R", "-f", "-e", "1 42 -> 62", "t.bin"},
             kInUse,
             1},
        Pair{"backup_then_in_place", true, {"-f", "-e", "1 62 -> 42", "t.bin"}, kInUse, 1},
        Pair{"in_place_then_backup", false, {"-B", "-f", "-e", "1 62 -> 42", "t.bin"}, kInUse, 1},
        Pair{"in_place_then_in_place_search",
             false,
             {"-f", "-e", "ffffffff 62 -> 42", "t.bin"},
             kInUse,
             1},
        Pair{"backup_then_backup_by_another_name",
             true,
             {"-B", "-f", "-e", "1 62 -> 42", "./t.bin"},
             "./t.bin: in use by another run\n",
             1},
        // A check writes nothing, so it takes no lock and reads the file as it stands.
        Pair{"backup_then_check", true, {"-e", "0 61 ->", "t.bin"}, "00000000 61 [OK]\n", 0}),
    [](const testing::TestParamInfo<Pair> &info) { return std::string(info.param.name); });

// The file is replaced under its name while a -B run waits: a second run may edit the new file,
// but must leave the first run's work copy alone, and the first run must not put its copy in the
// place of a file it never read.
TEST(TwoRunsOnOneName, LiveWorkCopyIsNeverRemovedByAnother) {
  Folder f(kAbcd);
  runner::Child a(tool(f, {"-B", "-e", "0 61 -> 41", "t.bin"}, "y\n"));
  const std::string asked = listing("00000000", "61", "41") + kPrompt;
  ASSERT_EQ(a.readerr(asked.size()), asked);
  ASSERT_EQ(rename(f.at("t.bin").c_str(), f.at("t.prev").c_str()), 0);
  spit(f.at("t.bin"), "wxyz");

  runner::Result b = run(f, {"-B", "-f", "-e", "1 78 -> 58", "t.bin"});
  EXPECT_EQ(b.err, "t.bin.new: in use by another run\n");
  EXPECT_EQ(b.status, 1);
  EXPECT_TRUE(fs::exists(f.at("t.bin.new")));

  runner::Result r = a.finish();
  EXPECT_EQ(r.err, asked + kCopy +
                       "00000000 61 ==> 41\nReplaced byte count : 1\n"
                       "t.bin: replaced by another file during the run\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(f.at("t.bin")), "wxyz");
  EXPECT_EQ(slurp(f.at("t.prev")), "abcd");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"t.bin", "t.prev"}));
}

// ---- A file cut short during the run ----------------------------------------------------------

// The file of -B is read through a view of it. Cut short by another process while the run waits
// at a prompt, it no longer holds the next place: that place is a read error like any other, the
// run ends as it would with the place unreadable from the start, and the place before it is edited.
// Cut at a page boundary, the view faults there; cut within the page, it shows zeros. A SIGBUS
// sent to a run that ignores it before the cut changes nothing.
struct Cut {
  const char *name;
  off_t size;
  bool busignored;
};

void PrintTo(const Cut &c, std::ostream *os) {
  *os << c.name;
}

class CutShort : public testing::TestWithParam<Cut> {};

TEST_P(CutShort, PlaceNoLongerInTheFileIsAReadError) {
  const Cut &c = GetParam();
  if (c.busignored && kSanitized) GTEST_SKIP() << "the sanitizer does not let SIGBUS be ignored";
  Folder f(kAbcd);
  spit(f.at("t.bin"), std::string(8192, 'a'));
  runner::Command cmd = tool(f, {"-B", "-e", "0 61 -> 62; 1ff0 61 -> 62", "t.bin"}, "y\n");
  if (c.busignored) cmd.ignored = {SIGBUS};
  runner::Child a(cmd);
  const std::string first = listing("00000000", "61", "62") + kPrompt;
  ASSERT_EQ(a.readerr(first.size()), first);
  ASSERT_TRUE(a.send("y\n"));
  const std::string second =
      first + kCopy + "00000000 61 ==> 62\n=[ 2]=====\n00001FF0: 61\n      --> 62\n" + kPrompt;
  ASSERT_EQ(a.readerr(second.size()), second);
  if (c.busignored) {
    ASSERT_EQ(kill(a.pid, SIGBUS), 0);
  }
  ASSERT_EQ(truncate(f.at("t.bin").c_str(), c.size), 0);
  runner::Result r = a.finish();
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.err, second + "read error\nReplaced byte count : 1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(f.at("t.bin")), "b" + std::string(8191, 'a'));
  EXPECT_EQ(slurp(f.at("t.bin.org")), std::string((size_t)c.size, 'a'));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CutShort,
                         testing::Values(Cut{"at_a_page", 4096, false},
                                         Cut{"within_a_page", 5000, false},
                                         Cut{"at_a_page_with_sigbus_ignored", 4096, true}),
                         [](const testing::TestParamInfo<Cut> &i) { return i.param.name; });

// ---- A name swapped for a symbolic link during the run -----------------------------------------

// Root runs on a file in a folder another user may rename in; that user swaps the name for a link
// to a file of their choice. The run must write into the file it checked, or into nothing.
struct Swap {
  const char *name;
  bool backup;
  bool atprompt; // swapped while the run waits at its prompt, else during the search
  std::string tail;
  int status;
  std::string old; // what the file the run locked (renamed t.old) holds afterwards
};

void PrintTo(const Swap &s, std::ostream *os) {
  *os << s.name;
}

class SwappedName : public testing::TestWithParam<Swap> {};

// The search lists every offset it scans (-d8), far more than a pipe holds: while the test does
// not read, the run stands still inside the search, after its first open of the file and before
// the replace pass opens it again.
TEST_P(SwappedName, OtherFileIsNeverWritten) {
  const Swap &s = GetParam();
  Folder f(kAbcd);
  std::string bytes(256 << 10, 'x');
  bytes.replace(0x3ff00, 2, "ab");
  spit(f.at("t.bin"), bytes);
  spit(f.at("victim.bin"), bytes);
  std::vector<std::string> args = {"-e", "ffffffff 61 62 -> 41 42", "t.bin"};
  if (!s.atprompt) args.insert(args.begin(), {"-f", "-d8"});
  if (s.backup) args.insert(args.begin(), "-B");
  runner::Child run(tool(f, args, "y\n"));
  const std::string asked =
      "=[ 1]===== **Search&Edit**\n0003FF00: 61 62\n      --> 41 42\n" + kPrompt;
  const std::string &seen = run.readerr(s.atprompt ? asked.size() : 4096);
  if (s.atprompt) {
    ASSERT_EQ(seen, asked);
  }
  ASSERT_EQ(rename(f.at("t.bin").c_str(), f.at("t.old").c_str()), 0);
  ASSERT_EQ(symlink("victim.bin", f.at("t.bin").c_str()), 0);
  runner::Result r = run.finish();
  // The file is large: a failure shows the end of what the run said, not the bytes.
  std::string tail = r.err.substr(r.err.size() - std::min(r.err.size(), s.tail.size()));
  EXPECT_EQ(tail, s.tail);
  EXPECT_EQ(r.status, s.status);
  EXPECT_TRUE(slurp(f.at("victim.bin")) == bytes) << "the other file was written";
  std::string old = bytes;
  old.replace(0x3ff00, 2, s.old);
  EXPECT_TRUE(slurp(f.at("t.old")) == old) << "the locked file does not hold " << s.old;
  EXPECT_TRUE(fs::is_symlink(f.at("t.bin")));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"t.bin", "t.old", "victim.bin"}));
}

const std::string kSwapped = "t.bin: replaced by another file during the run\n";
const std::string kPatched = "0003FF00 61 ==> 41\n0003FF01 62 ==> 42\nReplaced byte count : 2\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, SwappedName,
    testing::Values(Swap{"in_place_during_search", false, false, "\r0003ff00 " + kSwapped, 1, "ab"},
                    Swap{"backup_during_search", true, false, "\r0003ff00 " + kSwapped, 1, "ab"},
                    // Both handles were opened before the prompt: the writes reach the file
                    // that was checked, whatever its name leads to now.
                    Swap{"in_place_at_prompt", false, true, kPatched, 0, "AB"},
                    // The exchange goes by name, and the name is not the edited file any more.
                    Swap{"backup_at_prompt", true, true, kCopy + kPatched + kSwapped, 1, "ab"}),
    [](const testing::TestParamInfo<Swap> &info) { return std::string(info.param.name); });

// ---- -B on a symbolic link ---------------------------------------------------------------------

// Every mode edits the file the link leads to; with -B the work copy and the backup stand beside
// it, named after it, and the link stays a link.
TEST(LinkedFile, EveryModeEditsTheLinkTarget) {
  struct Row {
    std::vector<std::string> opts;
    std::string before, after, backupname;
  } rows[] = {
      {{}, "abcd", "Abcd", ""},
      {{"-B"}, "abcd", "Abcd", "x.bin.org"},
      {{"-B", "-R"}, "Abcd", "abcd", "x.bin.p-new"},
  };
  for (const Row &row : rows) {
    Folder f(kAbcd);
    fs::create_directory(f.at("real"));
    spit(f.at("real/x.bin"), row.before);
    ASSERT_EQ(symlink("real/x.bin", f.at("l.bin").c_str()), 0);
    std::vector<std::string> args = row.opts;
    for (const char *w : {"-f", "-e", "0 61 -> 41", "l.bin"}) args.push_back(w);
    runner::Result r = run(f, args);
    std::string what = row.opts.empty() ? "in place" : row.opts.back();
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_EQ(slurp(f.at("real/x.bin")), row.after) << what;
    EXPECT_TRUE(fs::is_symlink(f.at("l.bin"))) << what;
    EXPECT_EQ(fs::read_symlink(f.at("l.bin")), "real/x.bin") << what;
    EXPECT_EQ(f.names(), (std::vector<std::string>{"l.bin", "real", "t.bin"})) << what;
    std::vector<std::string> inreal = {"x.bin"};
    if (!row.backupname.empty()) {
      inreal.insert(inreal.begin(), row.backupname);
      EXPECT_EQ(slurp(f.at("real/" + row.backupname)), row.before) << what;
    }
    std::vector<std::string> got;
    for (const auto &e : fs::directory_iterator(f.at("real"))) got.push_back(e.path().filename());
    std::sort(got.begin(), got.end());
    std::sort(inreal.begin(), inreal.end());
    EXPECT_EQ(got, inreal) << what;
  }
}

// ---- Extended attributes with -B ---------------------------------------------------------------

std::optional<std::string> attr(const std::string &path, const char *name) {
  char buf[4096];
  ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, (size_t)n);
}

bool shell(const std::string &command) {
  runner::Command c;
  c.program = "sh";
  c.argv = {"sh", "-c", command};
  c.out = runner::Sink::Null;
  runner::Result r = runner::run(c);
  return r.exited && r.status == 0;
}

bool have(const char *program) {
  return shell(std::string("command -v ") + program + " >/dev/null");
}

// A private file that one other user may read through its ACL (group::---, mask r--), with file
// capabilities and a user attribute: after -B and -B -R the patched file grants exactly what the
// file did, and the owning group still cannot read it.
TEST(BackupAttributes, AclsCapabilitiesAndUserAttributesAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "file capabilities can only be set by root";
  if (!have("setfacl") || !have("setcap")) GTEST_SKIP() << "needs setfacl (acl) and setcap";
  const char *names[] = {"system.posix_acl_access", "security.capability", "user.origin"};
  for (const char *opt : {"-B", "-BR"}) {
    Folder f(kAbcd);
    std::string file = f.at("t.bin");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(
        shell("setfacl -m u:daemon:r '" + file + "' && setcap cap_net_raw+ep '" + file + "'"));
    ASSERT_EQ(setxattr(file.c_str(), "user.origin", "vendor", 6, 0), 0);
    std::vector<std::optional<std::string>> before;
    for (const char *n : names) before.push_back(attr(file, n));
    for (auto &b : before) ASSERT_TRUE(b.has_value());
    struct stat was;
    ASSERT_EQ(stat(file.c_str(), &was), 0);
    std::string patch = opt == std::string("-B") ? "0 61 -> 41" : "0 41 -> 61";
    runner::Result r = run(f, {opt, "-f", "-e", patch, "t.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(file), "Abcd") << opt;
    for (size_t i = 0; i < before.size(); i++)
      EXPECT_EQ(attr(file, names[i]), before[i]) << names[i];
    struct stat now;
    ASSERT_EQ(stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, was.st_mode & 07777) << opt << ": the ACL mask";
    EXPECT_NE(now.st_ino, was.st_ino) << opt << ": -B gives the file a new inode";
  }
}

// An ordinary user may not give file capabilities, so a -B run of theirs on a capable binary ends
// before anything is written rather than leave a patched binary without them.
TEST(BackupAttributes, AttributeThatCannotBeGivenFailsTheRunFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set the capability and to become another user";
  if (!have("setcap")) GTEST_SKIP() << "needs setcap (libcap2-bin)";
  Folder f(kAbcd);
  std::string file = f.at("t.bin");
  ASSERT_EQ(chown(f.dir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown(file.c_str(), kUser, kUser), 0);
  ASSERT_TRUE(shell("setcap cap_net_raw+ep '" + file + "'"));
  std::optional<std::string> caps = attr(file, "security.capability");
  runner::Command c = tool(f, {"-B", "-f", "-e", "0 61 -> 41", "t.bin"});
  c.user = kUser;
  runner::Result r = runner::run(c);
  ASSERT_FALSE(r.userrefused);
  EXPECT_EQ(r.err, "t.bin.new: cannot copy extended attribute security.capability: Operation not "
                   "permitted\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(file), "abcd");
  EXPECT_EQ(attr(file, "security.capability"), caps);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"t.bin"}));
}

// The permissions of an ACL's owning-group entry (tag 4) in its xattr form, or -1.
int groupentry(const std::optional<std::string> &acl) {
  for (size_t at = 4; acl && at + 8 <= acl->size(); at += 8)
    if ((*acl)[at] == 4 && (*acl)[at + 1] == 0) return (unsigned char)(*acl)[at + 2];
  return -1;
}

// A user outside the file's group, who may read it through a named ACL entry: their patched file
// is theirs and of their own group, which must not be granted what the file's group had.
TEST(BackupAttributes, AclGroupEntryIsNotGivenToAnotherGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (!have("setfacl")) GTEST_SKIP() << "needs setfacl (acl)";
  Folder f(kAbcd);
  std::string file = f.at("t.bin");
  ASSERT_EQ(chown(f.dir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(shell("setfacl -m u:" + std::to_string(kUser) + ":r,g::r '" + file + "'"));
  ASSERT_EQ(groupentry(attr(file, "system.posix_acl_access")), 4);
  runner::Command c = tool(f, {"-B", "-f", "-e", "0 61 -> 41", "t.bin"});
  c.user = kUser;
  runner::Result r = runner::run(c);
  ASSERT_FALSE(r.userrefused);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(groupentry(attr(file, "system.posix_acl_access")), 0);
  EXPECT_EQ(slurp(file), "Abcd");
}

// ---- What -B keeps of the owner ----------------------------------------------------------------

// A member of the file's group who may write it, but cannot give a file away: the patched file is
// theirs, keeps the group and the mode.
TEST(BackupOwner, GroupWriterGetsTheFileAndKeepsItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Folder f(kAbcd);
  std::string file = f.at("t.bin");
  ASSERT_EQ(chown(f.dir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown(file.c_str(), 0, kUser), 0);
  ASSERT_EQ(chmod(file.c_str(), 0664), 0);
  runner::Command c = tool(f, {"-B", "-f", "-e", "0 61 -> 41", "t.bin"});
  c.user = kUser;
  runner::Result r = runner::run(c);
  ASSERT_FALSE(r.userrefused);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(slurp(file), "Abcd");
}

// ---- Device nodes and pipes --------------------------------------------------------------------

// -B replaces the file with a regular file of the same bytes: on a device or a pipe that would
// patch a copy and leave the device as it was, so it is refused before anything is made. A file
// size limit keeps a run that would copy /dev/zero from filling the disk.
TEST(NotARegularFile, BackupIsRefusedBeforeAnythingIsMade) {
  struct Row {
    const char *name;
    mode_t type;
    dev_t dev;
  } rows[] = {
      {"zero", S_IFCHR, makedev(1, 5)},
      {"fifo", S_IFIFO, 0},
  };
  for (const Row &row : rows) {
    if (row.type != S_IFIFO && geteuid() != 0) {
      printf("%s: skipped, mknod needs root\n", row.name);
      continue;
    }
    Folder f(kAbcd);
    ASSERT_EQ(mknod(f.at(row.name).c_str(), row.type | 0666, row.dev), 0) << row.name;
    runner::Command c = tool(f, {"-B", "-f", "-e", "0 00 -> 01", row.name});
    c.fsizelimit = 1 << 20;
    runner::Result r = runner::run(c);
    EXPECT_EQ(r.err, std::string(row.name) + ": not a regular file\n");
    EXPECT_EQ(r.status, 1) << row.name;
    std::vector<std::string> names = {row.name, "t.bin"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(f.names(), names);
  }
}

// A block device: a loop device over a small file, reached through a node in the test folder.
// In place the device itself is patched; -B is refused and leaves the device alone.
TEST(NotARegularFile, BlockDeviceIsPatchedInPlaceOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  Folder f(kAbcd);
  std::string image = f.at("image");
  spit(image, std::string(4096, '\0'));
  runner::Command attach;
  attach.program = "losetup";
  attach.argv = {"losetup", "--find", "--show", image};
  runner::Result a = runner::run(attach);
  if (a.status != 0 || a.out.empty()) GTEST_SKIP() << "no loop device here: " << a.err;
  std::string loop = a.out.substr(0, a.out.find('\n'));
  struct stat st;
  ASSERT_EQ(stat(loop.c_str(), &st), 0);
  ASSERT_EQ(mknod(f.at("disk").c_str(), S_IFBLK | 0600, st.st_rdev), 0);

  runner::Result b = run(f, {"-B", "-f", "-e", "10 00 -> 5a", "disk"});
  EXPECT_EQ(b.err, "disk: not a regular file\n");
  EXPECT_EQ(b.status, 1);
  runner::Result p = run(f, {"-f", "-e", "10 00 -> 5a", "disk"});
  EXPECT_EQ(p.err,
            listing("00000010", "00", "5a") + "00000010 00 ==> 5A\nReplaced byte count : 1\n");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"disk", "image", "t.bin"}));

  runner::Command detach;
  detach.program = "losetup";
  detach.argv = {"losetup", "-d", loop};
  EXPECT_EQ(runner::run(detach).status, 0);
  std::string want(4096, '\0');
  want[0x10] = 0x5a;
  EXPECT_EQ(slurp(image), want);
}

// ---- Long names --------------------------------------------------------------------------------

// The longest names whose work copy and backup names still fit: the exchange over an earlier
// backup must not need a longer one.
TEST(LongName, BackupOverAnEarlierOneFits) {
  for (const char *opt : {"-B", "-BR"}) {
    Folder f(kAbcd);
    const std::string name(255 - 6, 'n'),
        backup = name + (opt == std::string("-B") ? ".org" : ".p-new");
    spit(f.at(name), opt == std::string("-B") ? "abcd" : "Abcd");
    spit(f.at(backup), "earlier backup");
    runner::Result r = run(f, {opt, "-f", "-e", "0 61 -> 41", name});
    EXPECT_EQ(r.status, 0) << opt << "\n" << r.err;
    EXPECT_EQ(slurp(f.at(name)), opt == std::string("-B") ? "Abcd" : "abcd") << opt;
    EXPECT_EQ(slurp(f.at(backup)), opt == std::string("-B") ? "abcd" : "Abcd") << opt;
    EXPECT_EQ(f.names().size(), 3u) << opt;
  }
}

} // namespace
