// -o FILE: the edit goes into a new file that appears only when the run succeeded, the file itself
// only read. End-to-end cases pin standard error, status and every name of the folder afterwards;
// kills, other file systems and the attributes of the new file follow.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <random>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include "runner.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const char kTemp[] = ".out.bin.octamend-part"; // where out.bin is made before it takes its name
const std::string kIn = "ABCDEFGH", kPatched = "AbcDEFGH";
const char kPatch[] = "1 42 43 -> 62 63";

// The listing and report lines of kPatch written, as an edit in place or with -B says them.
const std::string kListed = "=[ 1]=====\n00000001: 42 43\n      --> 62 63\n";
const std::string kWritten = kListed + "Copy backup file ...\n00000001 42 ==> 62\n" +
                             "00000002 43 ==> 63\nReplaced byte count : 2\n";
const std::string kAlready = kListed + "00000001 62 (already replaced)\n" +
                             "00000002 63 (already replaced)\nCopy backup file ...\n" +
                             "No replaced data\n";

struct Case {
  const char *name;
  std::vector<std::string> args;
  Files files;
  std::string err;
  int status;
  Files after; // every name of the folder afterwards
  std::string input = "";
  std::function<bool(const std::string &)> prepare = nullptr;
  std::optional<rlim_t> fsizelimit = std::nullopt;
};
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// Makes link.bin a hard link and sym.bin a symbolic link of in.bin.
bool links(const std::string &dir) {
  return link((dir + "/in.bin").c_str(), (dir + "/link.bin").c_str()) == 0 &&
         symlink("in.bin", (dir + "/sym.bin").c_str()) == 0;
}

std::vector<Case> cases() {
  const Files in = {{"in.bin", kIn}}, done = {{"in.bin", kIn}, {"out.bin", kPatched}};
  const std::string usage = banner("octamend");
  std::string big(64 << 10, 'A');
  return {
      {"Written", {"-f", "-o", "out.bin", "-e", kPatch, "in.bin"}, in, kWritten, 0, done},
      {"LongNameAndItsShortestPrefix",
       {"-f", "--o", "out.bin", "-e", kPatch, "in.bin"},
       in,
       kWritten,
       0,
       done},
      {"AlreadyReplacedStillMakesTheCopy",
       {"-f", "--output=out.bin", "-e", kPatch, "in.bin"},
       {{"in.bin", kPatched}},
       kAlready,
       0,
       {{"in.bin", kPatched}, {"out.bin", kPatched}}},
      {"DeclinedAtThePromptStillMakesTheCopy",
       {"-o", "out.bin", "-e", kPatch, "in.bin"},
       in,
       kListed + "Replace OK (y/n/a) ? ...(skipped)\nCopy backup file ...\nNo replaced data\n",
       0,
       {{"in.bin", kIn}, {"out.bin", kIn}},
       "n\n"},
      {"ConfirmedAtThePrompt",
       {"-o", "out.bin", "-e", kPatch, "in.bin"},
       in,
       kListed + "Replace OK (y/n/a) ? Copy backup file ...\n00000001 42 ==> 62\n" +
           "00000002 43 ==> 63\nReplaced byte count : 2\n",
       0,
       done,
       "y\n"},
      {"Restored",
       {"-R", "-f", "-o", "out.bin", "-e", kPatch, "in.bin"},
       {{"in.bin", kPatched}},
       kListed + "Copy backup file ...\n00000001 62 ==> 42\n00000002 63 ==> 43\n" +
           "Restored byte count : 2\n",
       0,
       {{"in.bin", kPatched}, {"out.bin", kIn}}},
      {"SearchEveryOccurrence",
       {"-f", "-a", "-o", "out.bin", "-e", "ffffffff 41 42 -> 61 62", "in.bin"},
       {{"in.bin", "xABxxABx"}},
       "=[ 1]===== **Search&Edit**\n00000001: 41 42\n      --> 61 62\nCopy backup file ...\n"
       "00000001 41 ==> 61\n00000002 42 ==> 62\n=[ 2]===== **Search&Edit**\n00000005: 41 42\n"
       "      --> 61 62\n00000005 41 ==> 61\n00000006 42 ==> 62\nReplaced byte count : 4\n",
       0,
       {{"in.bin", "xABxxABx"}, {"out.bin", "xabxxabx"}}},
      {"MismatchAfterAWriteMakesNothing",
       {"-f", "-o", "out.bin", "-e", "1 42 -> 62; 3 00 -> 01", "in.bin"},
       in,
       "=[ 1]=====\n00000001: 42\n      --> 62\nCopy backup file ...\n00000001 42 ==> 62\n"
       "=[ 2]=====\n00000003: 00\n      --> 01\n00000003 44 **NG** ( != 00) No change\n",
       1,
       in},
      // A place that cannot be read makes the run a failure: no FILE then, though the others
      // were written into the copy.
      {"UnreadablePlaceMakesNothing",
       {"-f", "-o", "out.bin", "-e", "1 42 -> 62; 20 00 -> 01", "in.bin"},
       in,
       "=[ 1]=====\n00000001: 42\n      --> 62\nCopy backup file ...\n00000001 42 ==> 62\n"
       "=[ 2]=====\n00000020: 00\n      --> 01\nread error\nReplaced byte count : 1\n",
       1,
       in},
      {"MismatchFirstMakesNothing",
       {"-f", "-o", "out.bin", "-e", "1 00 -> 01", "in.bin"},
       in,
       "=[ 1]=====\n00000001: 00\n      --> 01\n00000001 42 **NG** ( != 00) No change\n",
       1,
       in},
      {"DryRunMakesNothing",
       {"-n", "-f", "-o", "out.bin", "-e", kPatch, "in.bin"},
       in,
       kListed + "00000001 42 ==> 62\n00000002 43 ==> 63\nDry run, nothing written: 2 to " +
           "replace (byte count 2), 0 already replaced, 0 mismatched, 0 unreadable, 0 not found\n",
       0,
       in},
      // Every place is read from the file as it was, as with -B: a place chained to one written
      // before it finds the old value, and the dry run says so too.
      {"ChainedPlaceSeesTheFile",
       {"-f", "-o", "out.bin", "-e", "1 42 -> 62; 1 62 -> 72", "in.bin"},
       in,
       "=[ 1]=====\n00000001: 42\n      --> 62\nCopy backup file ...\n00000001 42 ==> 62\n"
       "=[ 2]=====\n00000001: 62\n      --> 72\n00000001 42 **NG** ( != 62) No change\n",
       1,
       in},
      {"ChainedPlaceInADryRun",
       {"-n", "-f", "-o", "out.bin", "-e", "1 42 -> 62; 1 62 -> 72", "in.bin"},
       in,
       "=[ 1]=====\n00000001: 42\n      --> 62\n00000001 42 ==> 62\n=[ 2]=====\n00000001: 62\n"
       "      --> 72\n00000001 42 **NG** ( != 62)\nDry run, nothing written: 1 to replace (byte "
       "count 1), 0 already replaced, 1 mismatched, 0 unreadable, 0 not found\n",
       3,
       in},
      {"ExistingFileRefused",
       {"-f", "-o", "out.bin", "-e", kPatch, "in.bin"},
       {{"in.bin", kIn}, {"out.bin", "mine"}},
       "out.bin: exists\n",
       1,
       {{"in.bin", kIn}, {"out.bin", "mine"}}},
      {"ExistingFileRefusedInADryRun",
       {"-n", "-o", "out.bin", "-e", kPatch, "in.bin"},
       {{"in.bin", kIn}, {"out.bin", "mine"}},
       "out.bin: exists\n",
       1,
       {{"in.bin", kIn}, {"out.bin", "mine"}}},
      {"TheInputByName", {"-f", "-o", "in.bin", "-e", kPatch, "in.bin"}, in, usage, 1, in},
      {"TheInputByAnotherSpelling",
       {"-f", "-o", "./in.bin", "-e", kPatch, "in.bin"},
       in,
       "./in.bin: is the file to edit\n",
       1,
       in},
      {"TheInputByAHardLink",
       {"-f", "-o", "link.bin", "-e", kPatch, "in.bin"},
       in,
       "link.bin: is the file to edit\n",
       1,
       {{"in.bin", kIn}, {"link.bin", kIn}, {"sym.bin", kIn}},
       "",
       links},
      {"TheInputByASymbolicLink",
       {"-f", "-o", "sym.bin", "-e", kPatch, "in.bin"},
       in,
       "sym.bin: is the file to edit\n",
       1,
       {{"in.bin", kIn}, {"link.bin", kIn}, {"sym.bin", kIn}},
       "",
       links},
      // The temporary name is cleared of what a killed run left there: where it names the file
      // itself, clearing it would lose the file.
      {"TheInputUnderTheTemporaryName",
       {"-f", "-o", "out.bin", "-e", kPatch, kTemp},
       {{kTemp, kIn}},
       std::string(kTemp) + ": is the file to edit\n",
       1,
       {{kTemp, kIn}}},
      {"WithBackupIsAUsageError",
       {"-B", "-f", "-o", "out.bin", "-e", kPatch, "in.bin"},
       in,
       usage,
       1,
       in},
      {"EmptyNameIsAUsageError", {"-f", "-o", "", "-e", kPatch, "in.bin"}, in, usage, 1, in},
      {"ACheckMakesNothing",
       {"-o", "out.bin", "-e", "1 42 ->", "in.bin"},
       in,
       "-o: the patch strings only check (no new values), so no file is made\n",
       1,
       in},
      {"MissingInput",
       {"-f", "-o", "out.bin", "-e", kPatch, "none.bin"},
       in,
       "none.bin: No such file or directory\n",
       1,
       in},
      {"MissingFolder",
       {"-f", "-o", "sub/out.bin", "-e", kPatch, "in.bin"},
       in,
       "sub/.out.bin.octamend-part: No such file or directory\n",
       1,
       in},
      {"NotARegularFile",
       {"-f", "-o", "out.bin", "-e", "1 00 -> 01", "/dev/zero"},
       in,
       "/dev/zero: not a regular file\n",
       1,
       in},
      // What a killed run left under the temporary name goes; the run makes FILE as ever.
      {"LeftoverOfAKilledRun",
       {"-f", "-o", "out.bin", "-e", kPatch, "in.bin"},
       {{"in.bin", kIn}, {kTemp, "half a copy"}},
       kWritten,
       0,
       done},
      // The copy cannot be made under a file size limit: nothing stays, the file untouched.
      {"FileSizeLimit",
       {"-f", "-o", "out.bin", "-e", "10 41 -> 61", "in.bin"},
       {{"in.bin", big}},
       "=[ 1]=====\n00000010: 41\n      --> 61\nCopy backup file ...Write error. file "
       "(.out.bin.octamend-part)\n",
       1,
       {{"in.bin", big}},
       "",
       nullptr,
       16 << 10},
  };
}

class Output : public testing::TestWithParam<Case> {};

TEST_P(Output, Run) {
  const Case &c = GetParam();
  runner::Command cmd(c.args, c.files);
  cmd.input = c.input;
  cmd.prepare = c.prepare;
  cmd.fsizelimit = c.fsizelimit;
  runner::Result r = runner::run(cmd);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.after, r.files);
}

INSTANTIATE_TEST_SUITE_P(Cases, Output, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// The new file has the file's mode, owner, extended attributes and inode flags; the file itself
// is neither changed nor locked, not even touched in its status (ctime).
TEST(OutputFile, KeepsModeOwnerAttributesAndFlagsAndLeavesTheFileAlone) {
  Folder folder({{"in.bin", kIn}});
  std::string in = folder.at("in.bin"), out = folder.at("out.bin");
  ASSERT_EQ(chmod(in.c_str(), 0751), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(in.c_str(), 1234, 4321), 0);
  }
  bool attrs = setxattr(in.c_str(), "user.origin", "vendor", 6, 0) == 0;
  unsigned flags = 0;
  int fd = open(in.c_str(), O_RDONLY);
  bool hasflags = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_NODUMP_FL;
  hasflags = hasflags && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  struct stat before, after, made;
  ASSERT_EQ(stat(in.c_str(), &before), 0);

  runner::Command cmd({"-o", "out.bin", "-e", kPatch, "in.bin"});
  cmd.dir = folder.dir;
  cmd.input = "";
  runner::Child tool(cmd);
  ASSERT_EQ(tool.readerr(kListed.size() + 21), kListed + "Replace OK (y/n/a) ? ");
  // While the run waits, the file is free for others to lock, and only the copy stands.
  int probe = open(in.c_str(), O_RDONLY);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the file is locked";
  close(probe);
  EXPECT_TRUE(fs::exists(folder.at(kTemp)));
  EXPECT_FALSE(fs::exists(out));
  tool.send("y\n");
  runner::Result r = tool.finish();
  EXPECT_EQ(r.status, 0) << r.err;

  ASSERT_EQ(stat(in.c_str(), &after), 0);
  ASSERT_EQ(stat(out.c_str(), &made), 0);
  EXPECT_EQ(slurp(in), kIn);
  EXPECT_EQ(slurp(out), kPatched);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
  EXPECT_EQ(made.st_mode & 07777, 0751u);
  if (root) {
    EXPECT_EQ(made.st_uid, 1234u);
    EXPECT_EQ(made.st_gid, 4321u);
  }
  if (attrs) {
    char value[16] = {};
    EXPECT_EQ(getxattr(out.c_str(), "user.origin", value, sizeof value), 6);
    EXPECT_STREQ(value, "vendor");
  }
  if (hasflags) {
    unsigned got = 0;
    fd = open(out.c_str(), O_RDONLY);
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &got), 0);
    close(fd);
    EXPECT_TRUE(got & FS_NODUMP_FL) << "the inode flag d did not pass to the new file";
  }
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"in.bin", "out.bin"}));
}

// Interrupted at the prompt, the run takes its copy with it and ends by the signal: no FILE.
TEST(OutputFile, InterruptedAtThePromptLeavesNothing) {
  Folder folder({{"in.bin", kIn}});
  runner::Command cmd({"-o", "out.bin", "-e", kPatch, "in.bin"});
  cmd.dir = folder.dir;
  cmd.input = "";
  runner::Child tool(cmd);
  ASSERT_EQ(tool.readerr(kListed.size() + 21), kListed + "Replace OK (y/n/a) ? ");
  ASSERT_TRUE(fs::exists(folder.at(kTemp)));
  kill(tool.pid, SIGTERM);
  EXPECT_EQ(tool.finish().signal, SIGTERM);
  EXPECT_EQ(folder.files(), (Files{{"in.bin", kIn}}));
}

// Which of the contents the file holds: its index, -1 for none, -2 for no file.
int holds(const std::string &path, const std::vector<const std::string *> &candidates) {
  static std::string buf;
  if (!fs::exists(path)) return -2;
  if (!slurp(path, buf)) return -1;
  for (size_t i = 0; i < candidates.size(); i++)
    if (*candidates[i] == buf) return (int)i;
  return -1;
}

// Killed at any moment, a run leaves FILE complete or absent, the input as it was, and at most
// its temporary file, which the next run removes.
TEST(OutputFile, KilledRunLeavesACompleteFileOrNone) {
  const size_t size = 64u << 20;
  std::string old = randombytes(size, 20261224);
  std::mt19937_64 rng(20261224);
  rng.discard(size / 8); // the delays go on from where the file's bytes left off
  std::string fresh = old, patch;
  for (size_t a : {(size_t)0x10, size / 2, size - 1}) {
    char piece[64];
    unsigned char was = (unsigned char)old[a];
    snprintf(piece, sizeof piece, "%zx %02x -> %02x;", a, was, was ^ 0xff);
    patch += piece;
    fresh[a] = (char)(was ^ 0xff);
  }
  Folder folder({}, fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  const std::string in = folder.at("in.bin"), out = folder.at("out.bin");
  spit(in, old);
  auto start = [&] {
    runner::Command cmd({"-f", "-o", "out.bin", "-e", patch, "in.bin"});
    cmd.dir = folder.dir;
    cmd.out = cmd.err = runner::Sink::Null;
    return std::make_unique<runner::Child>(cmd);
  };
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  ASSERT_EQ(start()->finish().status, 0);
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0).count();
  ASSERT_EQ(holds(out, {&fresh}), 0);
  long kills = 0, made = 0;
  auto deadline = clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 120 && clock::now() < deadline; round++) {
    unlink(out.c_str());
    auto tool = start();
    usleep((useconds_t)(rng() % (uint64_t)(span * 6 / 5 + 1)));
    kill(tool->pid, SIGKILL);
    if (tool->finish().signal) kills++;
    int now = holds(out, {&fresh});
    ASSERT_TRUE(now == 0 || now == -2) << "round " << round << ": a partial FILE";
    made += now == 0;
    ASSERT_EQ(holds(in, {&old}), 0) << "round " << round << ": the input changed";
    for (const std::string &n : folder.names())
      ASSERT_TRUE(n == "in.bin" || n == "out.bin" || n == kTemp) << "round " << round << ": " << n;
  }
  printf("%ld kills, FILE complete after %ld of them\n", kills, made);
  EXPECT_GT(kills, 0);
  unlink(out.c_str());
  EXPECT_EQ(start()->finish().status, 0);
  EXPECT_EQ(holds(out, {&fresh}), 0);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"in.bin", "out.bin"}));
}

// An -f -o run of patch in a child of this process, the given seam armed at its nth matching call
// (once, or from then on): its status, and whether the fault was reached.
struct Faulted {
  int status;
  bool reached;
};
const int kReachedFd = 3;
void sayreached(int status) {
  char reached = !xio.seams.empty() && xio.seams[0].hits > 0;
  if (write(kReachedFd, &reached, 1) != 1) _exit(125);
  _exit(status);
}
Faulted runfaulted(const std::string &in, const std::string &out, const char *patch, xcall seam,
                   long nth, bool once) {
  int flag[2];
  if (pipe(flag) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(flag[1], kReachedFd);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    resetstate();
    msgs.onquit = sayreached;
    writeopts().noconfirm = 1;
    writeopts().output = out.c_str();
    std::string text = patch;
    setpatchline(&text[0]);
    xseam f = failing(seam).after(nth - 1);
    if (once) f.justonce();
    xio.seams = {f};
    quit(editfile(in.c_str()));
  }
  close(flag[1]);
  char reached = 0;
  bool told = read(flag[0], &reached, 1) == 1;
  close(flag[0]);
  int ws;
  waitpid(pid, &ws, 0);
  return {told && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, reached != 0};
}

// Every I/O call of a run made to fail in turn, once and for good: a run that ends with status 0
// made FILE with exactly the patched bytes, any other leaves no FILE and no temporary file, and
// the input never changes.
TEST(OutputFile, WhateverFailsFileIsCompleteOrAbsent) {
  const std::string original = randombytes(40000, 11);
  unsigned char x = (unsigned char)original[2], y = (unsigned char)original[0x7000];
  char written[64], already[64];
  snprintf(written, sizeof written, "2 %02x -> %02x; 7000 %02x -> %02x", x, x ^ 1, y, y ^ 1);
  snprintf(already, sizeof already, "2 %02x -> %02x", x, x);
  std::string patched = original;
  patched[2] = (char)(x ^ 1);
  patched[0x7000] = (char)(y ^ 1);
  // A search reads the whole file first, through reads of its own.
  char searched[96];
  const unsigned char *at = (const unsigned char *)&original[0x9000];
  snprintf(searched, sizeof searched, "ffffffff %02x %02x %02x %02x -> %02x %02x %02x %02x", at[0],
           at[1], at[2], at[3], at[0] ^ 1, at[1], at[2], at[3]);
  std::string found = original;
  found[0x9000] = (char)(at[0] ^ 1);
  const xcall seams[] = {
      xcall::read,     xcall::pread,  xcall::write, xcall::pwrite,  xcall::seek,      xcall::sync,
      xcall::link,     xcall::rename, xcall::xattr, xcall::clone,   xcall::copyrange, xcall::extent,
      xcall::truncate, xcall::view,   xcall::flags, xcall::unxattr, xcall::listdir};
  long faults = 0, succeeded = 0;
  for (const char *p : {(const char *)written, (const char *)already, (const char *)searched}) {
    const std::string &want = p == written ? patched : p == searched ? found : original;
    for (xcall seam : seams)
      for (bool once : {true, false})
        for (long nth = 1; nth <= 64; nth++) {
          Folder folder({{"in.bin", original}});
          std::string in = folder.at("in.bin"), out = folder.at("out.bin");
          setxattr(in.c_str(), "user.origin", "vendor", 6, 0);
          Faulted f = runfaulted(in, out, p, seam, nth, once);
          if (!f.reached) break;
          faults++;
          SCOPED_TRACE("seam " + std::to_string((int)seam) + " call " + std::to_string(nth) +
                       (once ? " once" : " for good") + ", patch " + p);
          ASSERT_EQ(slurp(in), original);
          ASSERT_NE(f.status, -1);
          if (f.status == 0) {
            succeeded++;
            EXPECT_EQ(slurp(out), want);
            EXPECT_EQ(folder.names(), (std::vector<std::string>{"in.bin", "out.bin"}));
          } else {
            EXPECT_EQ(folder.names(), std::vector<std::string>{"in.bin"});
          }
        }
  }
  printf("%ld faults, %ld of them met and got over\n", faults, succeeded);
  EXPECT_GT(faults, 20);
}

// A file system mounted for a case, unmounted when the object goes; `skip` says why it could not
// be had (mounting needs root).
struct Mount {
  Folder base;
  std::string dir, image, skip;
  bool mounted = false;
  // A tmpfs of the given size, or an image of 320 MiB formatted by mkfs and loop-mounted.
  explicit Mount(const std::string &mkfs, const char *tmpfsopts = nullptr) {
    dir = base.at("mnt");
    fs::create_directory(dir);
    std::string make = tmpfsopts ? std::string("mount -t tmpfs -o ") + tmpfsopts + " none " + dir
                                 : "truncate -s 320M " + base.dir + ".img && " + mkfs + " " +
                                       base.dir + ".img >/dev/null 2>&1 && mount -o loop " +
                                       base.dir + ".img " + dir;
    if (!tmpfsopts) image = base.dir + ".img";
    if (geteuid() != 0)
      skip = "mounting needs root";
    else if (system((make + " 2>/dev/null").c_str()) != 0)
      skip = "cannot mount " + (tmpfsopts ? std::string("a tmpfs") : mkfs);
    else
      mounted = true;
  }
  ~Mount() {
    if (mounted) umount(dir.c_str());
    if (!image.empty()) unlink(image.c_str());
  }
};

// A -f -o run of "10 OLD -> NEW" from the folder of the input into out, a path from there.
runner::Result editinto(const std::string &dir, const std::string &out, const std::string &bytes) {
  char patch[64];
  snprintf(patch, sizeof patch, "10 %02x -> %02x", (unsigned char)bytes[0x10],
           (unsigned char)bytes[0x10] ^ 0xff);
  runner::Command cmd({"-f", "-o", out, "-e", patch, "in.bin"});
  cmd.dir = dir;
  return runner::run(cmd);
}

// FILE on another file system than the input: copied there, then renamed in its own folder.
TEST(OutputFile, OnAnotherFileSystem) {
  Mount m("", "size=8m");
  if (!m.mounted) GTEST_SKIP() << m.skip;
  Folder folder;
  std::string bytes = randombytes(1 << 20, 7);
  spit(folder.at("in.bin"), bytes);
  runner::Result r = editinto(folder.dir, m.dir + "/out.bin", bytes);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = bytes;
  want[0x10] = (char)(want[0x10] ^ 0xff);
  EXPECT_EQ(slurp(m.dir + "/out.bin"), want);
  EXPECT_EQ(slurp(folder.at("in.bin")), bytes);
  std::vector<std::string> there;
  for (const auto &e : fs::directory_iterator(m.dir)) there.push_back(e.path().filename());
  EXPECT_EQ(there, std::vector<std::string>{"out.bin"});
}

// A file system too small for the copy: the write error is said, nothing stays there.
TEST(OutputFile, FullFileSystemLeavesNothing) {
  Mount m("", "size=1m");
  if (!m.mounted) GTEST_SKIP() << m.skip;
  Folder folder;
  std::string bytes = randombytes(4 << 20, 8);
  spit(folder.at("in.bin"), bytes);
  runner::Result r = editinto(folder.dir, m.dir + "/out.bin", bytes);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Write error. file (" + m.dir + "/.out.bin.octamend-part)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(m.dir));
  EXPECT_EQ(slurp(folder.at("in.bin")), bytes);
}

// Bytes of the file that blocks hold shared with another file, by FIEMAP.
int64_t sharedbytes(const std::string &path) {
  std::vector<char> buf(sizeof(fiemap) + 64 * sizeof(fiemap_extent));
  auto *map = reinterpret_cast<fiemap *>(buf.data());
  map->fm_length = ~0ull;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 64;
  int fd = open(path.c_str(), O_RDONLY);
  int64_t shared = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_FIEMAP, map) == 0)
    for (unsigned i = 0; i < map->fm_mapped_extents; i++)
      if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)
        shared += (int64_t)map->fm_extents[i].fe_length;
  if (fd >= 0) close(fd);
  return shared;
}

// On XFS with reflink, FILE is a clone of the input: it shares all but the block written.
TEST(OutputFile, CloneOnXfs) {
  Mount m("mkfs.xfs -m reflink=1");
  if (!m.mounted) GTEST_SKIP() << m.skip;
  std::string bytes = randombytes(16 << 20, 9);
  spit(m.dir + "/in.bin", bytes);
  runner::Result r = editinto(m.dir, "out.bin", bytes);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = bytes;
  want[0x10] = (char)(want[0x10] ^ 0xff);
  EXPECT_EQ(slurp(m.dir + "/out.bin"), want);
  EXPECT_EQ(slurp(m.dir + "/in.bin"), bytes);
  EXPECT_GE(sharedbytes(m.dir + "/out.bin"), (int64_t)(15 << 20));
}

} // namespace
