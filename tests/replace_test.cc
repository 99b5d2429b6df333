// Replace runs whose failures no real file can produce, made to happen through the I/O seam.
#include <gtest/gtest.h>

#include <filesystem>

#include "edit/edit.h"
#include "testutil.h"

using testing::Eq;
using testing::ExitedWithCode;

namespace {

// A folder holding the file t.bin ("abcd"), parsed patch strings and -f; removed at the end.
class ReplaceSeam : public testing::Test {
protected:
  Folder folder{{{"t.bin", "abcd"}}};
  std::string dir = folder.dir, file = folder.at("t.bin");
  void SetUp() override {
    resetstate();
    writeopts().noconfirm = 1;
  }
  void TearDown() override { resetstate(); }
  void parse(const char *text) {
    std::string copy = text;
    setpatchline(&copy[0]);
  }
  std::string listing(const char *offset, const char *from, const char *to) {
    return std::string("=[ 1]=====\n") + offset + ": " + from + "\n      --> " + to + "\n";
  }
};

TEST_F(ReplaceSeam, SourceSeekFailureSkipsTheEntryAndFailsTheRun) {
  parse("0 61 -> 41");
  xio.seams = {failing(xcall::pread), failing(xcall::seek)}; // a file that cannot be positioned
  Captured out;
  EXPECT_EQ(replacefile(file.c_str()), 1);
  EXPECT_EQ(out.get(), listing("00000000", "61", "41") + "seek error\nNo replaced data\n");
  EXPECT_EQ(slurp(file), "abcd");
}

// Answered at the prompt, each entry is written on its own; the seek to the second fails.
TEST_F(ReplaceSeam, TargetSeekFailureInPlacePutsBackWhatWasWritten) {
  parse("0 61 62 -> 41 42");
  writeopts().noconfirm = 0;
  xio.seams = {failing(xcall::seek).covering(1).justonce()};
  std::string answers = dir + "/answers";
  spit(answers, "y\n");
  EXPECT_EXIT(
      {
        if (!freopen(answers.c_str(), "r", stdin)) abort();
        replacefile(file.c_str());
      },
      ExitedWithCode(1),
      Eq(listing("00000000", "61 62", "41 42") + "Replace OK (y/n/a) ? 00000000 61 ==> 41\n" +
         "00000001 62 ==> seek error. file (" + file + ")\nBack to original ...\n"));
  EXPECT_EQ(slurp(file), "abcd");
}

// Without prompts the writes are made in batches; one that falls short is undone and made again
// one entry at a time, so a fault that does not last leaves a run like any other.
TEST_F(ReplaceSeam, BatchThatFallsShortIsMadeAgainEntryByEntry) {
  parse("0 61 62 -> 41 42; 3 64 -> 44");
  xio.seams = {failing(xcall::pwrite).justonce()};
  Captured out;
  EXPECT_EQ(replacefile(file.c_str()), 0);
  EXPECT_EQ(out.get(), listing("00000000", "61 62", "41 42") +
                           "00000000 61 ==> 41\n00000001 62 ==> 42\n" +
                           "=[ 2]=====\n00000003: 64\n      --> 44\n00000003 64 ==> 44\n" +
                           "Replaced byte count : 3\n");
  EXPECT_EQ(slurp(file), "ABcD");
}

// In place, a batch writes the entries' own bytes and nothing between them, so a byte that
// another process writes meanwhile is not reverted; the work copy may be written in stretches.
TEST_F(ReplaceSeam, InPlaceBatchWritesOnlyTheEntriesBytes) {
  // In place, by positioned writes (a seam armed for pwrite leaves the file unmapped) and by
  // stores into the mapping; with -B, the work copy's one write of the stretch covers 0x80.
  struct {
    bool backup;
    xcall call;
  } cases[] = {{false, xcall::pwrite}, {false, xcall::store}, {true, xcall::pwrite}};
  for (const auto &c : cases) {
    spit(file, std::string(0x101, 'x'));
    std::filesystem::remove(file + ".org");
    pd = {};
    writeopts().backupmode = c.backup;
    parse("0 78 -> 41; 100 78 -> 42; 1 78 -> 43");
    xio.seams = {failing(c.call).covering(0x80)};
    Captured out;
    EXPECT_EQ(replacefile(file.c_str()), 0);
    EXPECT_EQ(xio.seams[0].hits, c.backup ? 1 : 0) << c.backup;
    EXPECT_EQ(slurp(file), "AC" + std::string(0xfe, 'x') + "B") << c.backup;
  }
}

// A store that fails in the middle of a batch fails the batch: it is undone and made again one
// write an entry, so a fault that does not last leaves a run like any other.
TEST_F(ReplaceSeam, FailedStoreMakesTheBatchAgainEntryByEntry) {
  parse("0 61 -> 41; 1 62 -> 42; 3 64 -> 44");
  xio.seams = {failing(xcall::store).covering(1)};
  Captured out;
  EXPECT_EQ(replacefile(file.c_str()), 0);
  EXPECT_EQ(xio.seams[0].hits, 1);
  EXPECT_EQ(out.get(), listing("00000000", "61", "41") + "00000000 61 ==> 41\n" +
                           "=[ 2]=====\n00000001: 62\n      --> 42\n00000001 62 ==> 42\n" +
                           "=[ 3]=====\n00000003: 64\n      --> 44\n00000003 64 ==> 44\n" +
                           "Replaced byte count : 3\n");
  EXPECT_EQ(slurp(file), "ABcD");
}

// In place, a write error the file system reports only at the sync is a failed write: what was
// written is put back (and synced), and no count is said.
TEST_F(ReplaceSeam, LateWriteErrorInPlacePutsBackWhatWasWritten) {
  parse("0 61 -> 41; 2 63 -> 43");
  xio.seams = {failing(xcall::sync).in("t.bin").justonce()};
  EXPECT_EXIT(replacefile(file.c_str()), ExitedWithCode(1),
              Eq(listing("00000000", "61", "41") + "00000000 61 ==> 41\n" +
                 "=[ 2]=====\n00000002: 63\n      --> 43\n00000002 63 ==> 43\n" + file +
                 ": Input/output error\nBack to original ...\n"));
  EXPECT_EQ(slurp(file), "abcd");
}

// Put back in the reverse order of writing: the second entry's put-back fails, the first's not.
TEST_F(ReplaceSeam, FailingPutBackKeepsTheOthersGoing) {
  struct {
    xseam seam; // the put-back of the second entry, at offset 1
    const char *report;
  } cases[] = {{failing(xcall::write).covering(1), "write error"},
               {failing(xcall::seek).covering(1), "seek error"}};
  auto group = [](int n, const char *off, const char *from, const char *to) {
    return "=[ " + std::to_string(n) + "]=====\n" + off + ": " + from + "\n      --> " + to + "\n";
  };
  for (const auto &c : cases) {
    spit(file, "abcd");
    pd = {};
    parse("0 61 -> 41; 1 62 -> 42; 2 00 -> 43");
    xio.seams = {c.seam};
    EXPECT_EXIT(replacefile(file.c_str()), ExitedWithCode(1),
                Eq(group(1, "00000000", "61", "41") + "00000000 61 ==> 41\n" +
                   group(2, "00000001", "62", "42") + "00000001 62 ==> 42\n" +
                   group(3, "00000002", "00", "43") +
                   "00000002 63 **NG** ( != 00) No change\nBack to original ..." + c.report +
                   ". file (" + file + ")\n\n"))
        << c.report;
    EXPECT_EQ(slurp(file), "aBcd") << c.report;
  }
}

TEST_F(ReplaceSeam, CopyReadFailureDropsTheWorkCopy) {
  writeopts().backupmode = 1;
  parse("0 61 -> 41");
  xio.seams = {failing(xcall::read).in("t.bin")};
  EXPECT_EXIT(replacefile(file.c_str()), ExitedWithCode(1),
              Eq(listing("00000000", "61", "41") + "Copy backup file ...Read error. file (" + file +
                 ")\n"));
  EXPECT_EQ(slurp(file), "abcd");
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));
}

TEST_F(ReplaceSeam, UnsyncedWorkCopyIsNotExchanged) {
  writeopts().backupmode = 1;
  parse("0 61 -> 41");
  xio.seams = {failing(xcall::sync).in("t.bin.new")};
  Captured out;
  EXPECT_EQ(replacefile(file.c_str()), 1);
  EXPECT_EQ(out.get(), listing("00000000", "61", "41") + "Copy backup file ...\n" +
                           "00000000 61 ==> 41\n" + file + ".new: Input/output error\n" +
                           "Replaced byte count : 1\nRename " + file + ".new ==> " + file +
                           " error\n");
  EXPECT_EQ(slurp(file), "abcd");
  EXPECT_EQ(slurp(file + ".new"), "Abcd");
  EXPECT_FALSE(std::filesystem::exists(file + ".org"));
}

// The exchange is made durable: the folder that holds the names is synced after it.
TEST_F(ReplaceSeam, ExchangeSyncsTheFolder) {
  writeopts().backupmode = 1;
  parse("0 61 -> 41");
  std::string folder = dir.substr(dir.rfind('/'));
  xio.seams = {failing(xcall::sync).in(folder)};
  Captured out;
  EXPECT_EQ(replacefile(file.c_str()), 0);
  EXPECT_EQ(xio.seams[0].hits, 1);
  EXPECT_EQ(slurp(file), "Abcd");
}

// A second run in the same process starts from nothing the first left: a first run that ends
// inside a batch, with its output held, a work copy named and parser buffers filled.
TEST_F(ReplaceSeam, ResetLeavesNothingOfAnEarlierRun) {
  struct ended {};
  msgs.onquit = [](int) { throw ended{}; };
  writeopts().backupmode = 1;
  parse("0 61 -> 41; 1 62 -> 42");
  xio.seams = {failing(xcall::read).in("t.bin")}; // the copy's read: a fatal error
  {
    Captured out;
    EXPECT_THROW(replacefile(file.c_str()), ended);
  }
  resetstate();
  EXPECT_EQ(msgs.holding, 0);
  EXPECT_EQ(saymark(), 0u);
  EXPECT_FALSE(ed.batch.on);
  EXPECT_TRUE(ed.batch.writes.empty());
  EXPECT_EQ(ed.dropname, nullptr);
  EXPECT_TRUE(pd.words.empty());
  writeopts().noconfirm = 1;
  parse("2 63 -> 43");
  Captured out;
  EXPECT_EQ(replacefile(file.c_str()), 0);
  EXPECT_EQ(out.get(),
            listing("00000002", "63", "43") + "00000002 63 ==> 43\n" + "Replaced byte count : 1\n");
  EXPECT_EQ(slurp(file), "abCd");
}

// The work copy cannot take the file's name: the file and the earlier backup stay as they were,
// the patched content under the work copy's name, and the spare name is gone.
TEST_F(ReplaceSeam, ExchangeWhoseWorkCopyCannotMove) {
  writeopts().backupmode = 1;
  parse("0 61 -> 41");
  spit(file + ".org", "old backup");
  xio.seams = {failing(xcall::rename).in("t.bin.new")};
  Captured out;
  EXPECT_EQ(replacefile(file.c_str()), 1);
  EXPECT_EQ(out.get(), listing("00000000", "61", "41") + "Copy backup file ...\n" +
                           "00000000 61 ==> 41\nReplaced byte count : 1\nRename " + file +
                           ".new ==> " + file + " error\n");
  EXPECT_EQ(slurp(file), "abcd");
  EXPECT_EQ(slurp(file + ".new"), "Abcd");
  EXPECT_EQ(slurp(file + ".org"), "old backup");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);
}

// Without hard links the exchange renames; an earlier backup survives a failed exchange.
TEST_F(ReplaceSeam, ExchangeWithoutHardLinks) {
  writeopts().backupmode = 1;
  parse("0 61 -> 41");
  spit(file + ".org", "old backup");
  xio.seams = {failing(xcall::link).witherrno(EPERM)};
  {
    Captured out;
    EXPECT_EQ(replacefile(file.c_str()), 0);
  }
  EXPECT_EQ(slurp(file), "Abcd");
  EXPECT_EQ(slurp(file + ".org"), "abcd");

  spit(file, "abcd");
  spit(file + ".org", "old backup");
  for (patchdata &e : pd.store) e.written = 0;
  lk = {}; // a second run is a new process, which takes the lock on the file now there
  // The earlier backup is set aside and the file renamed; then the work copy cannot move.
  xio.seams = {failing(xcall::link).witherrno(EPERM), failing(xcall::rename).in("t.bin.new")};
  Captured out;
  EXPECT_EQ(replacefile(file.c_str()), 1);
  EXPECT_EQ(slurp(file), "abcd");
  EXPECT_EQ(slurp(file + ".new"), "Abcd");
  EXPECT_EQ(slurp(file + ".org"), "old backup");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);
}

TEST_F(ReplaceSeam, SearchThatCouldNotReadFailsTheReplaceRun) {
  parse("ffffffff 61 -> 41");
  xio.seams = {failing(xcall::read)};
  Captured out;
  EXPECT_EQ(editfile(file.c_str()), 1);
  EXPECT_EQ(slurp(file), "abcd");
}

// The file changes between the search and the edit: truncated, the places past its new end are
// skipped and the run fails; removed, nothing is made in its place.
TEST_F(ReplaceSeam, FileTruncatedOrRemovedAfterTheSearch) {
  for (bool backup : {false, true}) {
    for (bool removed : {false, true}) {
      resetstate();
      writeopts().noconfirm = writeopts().allsearch = 1;
      writeopts().backupmode = backup;
      spit(file, "abcd");
      std::filesystem::remove(file + ".org");
      parse("ffffffff 61 62 -> 41 42");
      int fd = xopen(file.c_str(), O_RDONLY);
      allocbuf(CMPBUFSIZE);
      searchpass(fd, 4, 1);
      freebuf();
      xclose(fd);
      if (removed)
        std::filesystem::remove(file);
      else if (truncate(file.c_str(), 1) != 0)
        FAIL();
      std::string where =
          std::string(backup ? "-B, " : "in place, ") + (removed ? "removed" : "cut");
      if (removed) {
        EXPECT_EXIT(replacefile(file.c_str()), ExitedWithCode(1),
                    Eq(file + ": No such file or directory\n"))
            << where;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0) << where;
        continue;
      }
      Captured out;
      EXPECT_EQ(replacefile(file.c_str()), 1) << where;
      EXPECT_EQ(out.get(), "=[ 1]===== **Search&Edit**\n00000000: 61 62\n      --> 41 42\n" +
                               std::string(backup ? "Copy backup file ...\n" : "") +
                               "00000000 61 ==> 41\nread error\nReplaced byte count : 1\n")
          << where;
      EXPECT_EQ(slurp(file), "A") << where;
      EXPECT_EQ(slurp(file + ".org"), backup ? "a" : "<missing>") << where;
    }
  }
}

} // namespace
