// Unit tests of the entry list, the patch string parser and the splitter.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "patch/write.h"
#include "testutil.h"

using testing::Eq;
using testing::ExitedWithCode;

namespace {

struct Entry {
  uint64_t offset;
  int size;
  value_t rdata, wdata;
  int64_t groupno, searchno;
  bool operator==(const Entry &o) const {
    return offset == o.offset && size == o.size && rdata == o.rdata && wdata == o.wdata &&
           groupno == o.groupno && searchno == o.searchno;
  }
};

std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << std::hex << "(" << e.offset << ", " << e.size << ", " << e.rdata << ", " << e.wdata
            << ", g" << std::dec << e.groupno << ", s" << e.searchno << ")";
}

std::vector<Entry> entries() {
  std::vector<Entry> v;
  for (patchdata *e = firstentry(); e; e = nextentry(e))
    v.push_back({e->offset, e->size, e->rdata, e->wdata, e->groupno, searchno(e)});
  return v;
}

void parse(const std::string &text) {
  std::string copy = text;
  setpatchline(&copy[0]);
}

class Parser : public testing::Test {
protected:
  void SetUp() override { resetstate(); }
};

TEST_F(Parser, GethexReadsLikeTheHexConversion) {
  struct {
    const char *word;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"90", true, 0x90},
      {"0x12", true, 0x12},
      {"0XfF", true, 0xff},
      {"-1", true, 0xffffffff},
      {"+f", true, 0xf},
      {"-ffffffff", true, 1},
      {"12zz", true, 0x12},
      {"0x", true, 0},
      {"0xg", true, 0},
      {"00000000ff", true, 0xff},
      {"ffffffff", true, 0xffffffff},
      {"zz", false, 0},
      {"-", false, 0},
      {"x1", false, 0},
      {"100000000", false, 0},
      {"", false, 0},
  };
  for (const auto &c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(gethex(c.word, &v), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.word;
    }
  }
}

// An offset word reads as a 32-bit number does, its sign included, and past 32 bits as up to 64
// bits of digits; a value word past 32 bits needs -q.
TEST_F(Parser, OffsetAndValueWordsPast32Bits) {
  struct {
    const char *word;
    bool ok;
    uint64_t value;
  } offsets[] = {
      {"-1", true, 0xffffffff},
      {"-2", true, 0xfffffffe},
      {"100000000", true, 0x100000000},
      {"0x100000010", true, 0x100000010},
      {"ffffffffffffffff", true, UINT64_MAX},
      {"000000000000000000000001", true, 1},
      {"10000000000000000", false, 0},
      {"-100000000", false, 0},
  };
  for (const auto &c : offsets) {
    uint64_t v = 0;
    EXPECT_EQ(getoffset(c.word, &v), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.word;
    }
  }
  value_t v = 0;
  EXPECT_FALSE(getvalue("100000000", &v));
  pd.quad = true;
  EXPECT_TRUE(getvalue("-1", &v));
  EXPECT_EQ(v, 0xffffffffu); // as without -q, so a short entry holds what it always did
  EXPECT_TRUE(getvalue("-100000000", &v));
  EXPECT_EQ(v, 0xffffffff00000000u);
  EXPECT_TRUE(getvalue("0x1122334455667788", &v));
  EXPECT_EQ(v, 0x1122334455667788u);
  EXPECT_FALSE(getvalue("11223344556677889", &v));
}

TEST_F(Parser, WorkedExamplesMakeTheirEntries) {
  struct {
    const char *text;
    int mode;
    std::vector<Entry> want;
  } cases[] = {
      {"1000 90 90 -> 91 92", 2, {{0x1000, 1, 0x90, 0x91, 1, 0}, {0x1001, 1, 0x90, 0x92, 1, 0}}},
      {"2000 1234 ff -> 4321 0",
       2,
       {{0x2000, 2, 0x1234, 0x4321, 1, 0}, {0x2002, 1, 0xff, 0, 1, 0}}},
      {"3000 41 42 43 =>",
       1,
       {{0x3000, 1, 0x41, 0, 1, 0}, {0x3001, 1, 0x42, 0, 1, 0}, {0x3002, 1, 0x43, 0, 1, 0}}},
      {"ffffffff 4d 5a -> 4d 5b",
       2,
       {{NOOFFSET, 1, 0x4d, 0x4d, 1, 1}, {NOOFFSET, 1, 0x5a, 0x5b, 1, 1}}},
      {"400 0x12 -> 0x34", 2, {{0x400, 2, 0x12, 0x34, 1, 0}}},
      {"1000 12 -> 1234", 2, {{0x1000, 1, 0x12, 0x1234, 1, 0}}},
      {"100 1 1234 12345678 -> 2 4321 87654321",
       2,
       {{0x100, 1, 1, 2, 1, 0},
        {0x101, 2, 0x1234, 0x4321, 1, 0},
        {0x103, 4, 0x12345678, 0x87654321, 1, 0}}},
      {"\t10\r 90zz\x01-->", 1, {{0x10, 2, 0x90, 0, 1, 0}}},
      {"10 000ff \x81\xa8", 1, {{0x10, 4, 0xff, 0, 1, 0}}},
      {"10 -1 \xa2\xaa", 1, {{0x10, 1, 0xffffffff, 0, 1, 0}}},
      {"fffffffe 01 ->", 1, {{0xfffffffe, 1, 1, 0, 1, 0}}},
  };
  for (const auto &c : cases) {
    resetstate();
    parse(c.text);
    EXPECT_EQ(pd.mode, c.mode) << c.text;
    EXPECT_EQ(entries(), c.want) << c.text;
  }
}

// What a parse leaves: every field of every entry and the parse state beside the list.
std::string parsed() {
  std::string s = std::to_string(pd.mode) + " g" + std::to_string(pd.groupcnt) + " s" +
                  std::to_string(pd.searchcnt) + " w" + std::to_string(pd.cursize) + " o" +
                  std::to_string(pd.oddwords.size()) + ":";
  char b[160];
  for (const patchdata &e : pd.store) {
    snprintf(b, sizeof b, " %" PRIx64 "/%d/%" PRIx64 "/%" PRIx64 "/g%u/s%u/%d%d%d%d",
             (uint64_t)e.offset, e.size, (uint64_t)e.rdata, (uint64_t)e.wdata, e.groupno, e.seqno,
             e.notfound, e.written, e.bigend, e.wild);
    s += b;
  }
  return s;
}

// Plain patch file lines take a quick path of their own: each line, whether that path takes it or
// not, leaves what the parser leaves for the same string, with -E and -q too, and lines after it
// are numbered and checked against its mode as ever.
TEST_F(Parser, FileLinesParseAsTheirStrings) {
  // The longest quick line: 16 values each side of the arrow; one more each side is not quick.
  std::string values, sixteen, seventeen;
  for (int i = 0; i < 16; i++) values += " " + std::to_string(10 + i);
  sixteen = "0" + values + " ->" + values;
  seventeen = "0" + values + " 99 ->" + values + " 99";
  struct {
    std::string line;
    bool quick;
  } cases[] = {
      {"1000 90 ->", true},
      {"  \t1000 90 91 ->\r ", true},
      {"fffffffe 01 -> ff", true},
      {"100 1 1234 12345678 -> 2 4321 87654321", true},
      {"10 0001 ABCDEF12 -> 2 ffffffff", true},
      {"0 000 -> 000000012", false}, // nine digits
      {sixteen, true},
      {seventeen, false},
      {"ffffffff 4d 5a -> 4d 5b", false}, // a search
      {"fffffff 4d ->", true},
      {"100000000 12 ->", false},
      {"10 0x12 ->", false},
      {"10 +12 ->", false},
      {"10 -1 ->", false},
      {"10 7z ->", false},
      {"10 ?? -> 12", false},
      {"10 12 => 13", false},
      {"10 12 --> 13", false},
      {"10 12 -> 13; 20 30 -> 40", false},
      {"10 12 -> 13, 20 30 -> 40", false},
  };
  for (bool options : {false, true}) {
    for (const auto &c : cases) {
      resetstate();
      pd.bigend = pd.quad = options;
      pd.groupcnt = 41; // groups of earlier lines
      std::string text = c.line;
      EXPECT_EQ(quickline(&text[0]), c.quick) << c.line;
      resetstate();
      pd.bigend = pd.quad = options;
      pd.groupcnt = 41;
      text = c.line;
      setpatchline(&text[0]);
      std::string want = parsed();
      resetstate();
      pd.bigend = pd.quad = options;
      pd.groupcnt = 41;
      text = c.line;
      patchfileline(&text[0]);
      EXPECT_EQ(parsed(), want) << c.line;
    }
  }
}

// A quick line that would change the run's mode, or is malformed, goes to the parser, which ends
// the run with its own message.
TEST(ParserDeath, MalformedFileLinesEndTheRunAsTheirStrings) {
  struct {
    const char *before, *line, *message;
  } cases[] = {
      {"", "1000 90 -> 91 92", "String format error (1000 90 -> 91 92)\n"},
      {"", "1000 -> 91", "String format error (1000 -> 91)\n"},
      {"", "1000 90 91", "String format error (1000 90 91)\n"},
      {"10 90 ->", "10 90 -> 91", "String format mismatched (2)\n"},
      {"10 90 -> 91", "20 90 ->", "String format mismatched (3)\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          resetstate();
          std::string before = c.before;
          patchfileline(&before[0]);
          std::string line = c.line;
          patchfileline(&line[0]);
          quit(0);
        },
        ExitedWithCode(1), Eq(c.message))
        << c.line;
  }
}

TEST_F(Parser, NumbersOfGroupsAndSearchesCountWithoutGaps) {
  parse("ffffffff 01 ->; 10 02 ->; -1 03 04 ->, 0xffffffff 05 ->");
  std::vector<Entry> want = {{NOOFFSET, 1, 1, 0, 1, 1},
                             {0x10, 1, 2, 0, 2, 0},
                             {NOOFFSET, 1, 3, 0, 3, 2},
                             {NOOFFSET, 1, 4, 0, 3, 2},
                             {NOOFFSET, 1, 5, 0, 4, 3}};
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(pd.searchcnt, 3);
  EXPECT_EQ(pd.groupcnt, 4);
  EXPECT_EQ(pd.datacnt, 5);
}

TEST_F(Parser, TracesShowWordsArrowAndEachEntry) {
  writeopts().dbgmask = DBG_PARSE | DBG_ENTRY;
  Captured out;
  parse(" 1000 90 90 -> 91 92 ");
  EXPECT_EQ(out.get(), "cnt: 6 | 1000 90 90 -> 91 92 |  exi: 3\n"
                       "addstr0() mode:-1 str1:1000 str2:90 str3:91\n"
                       "addstr0() mode: 2 str1:1001 str2:90 str3:92\n");
}

TEST_F(Parser, EmptyAndBlankPiecesAddNothing) {
  Captured out;
  writeopts().dbgmask = DBG_PARSE;
  for (const char *text : {"", "   \t", ";", ";;,", " ; , "}) parse(text);
  EXPECT_EQ(pd.datacnt, 0);
  EXPECT_EQ(pd.mode, -1);
  EXPECT_EQ(out.get(), "");
}

TEST_F(Parser, TermStringIsTheOnlyArrow) {
  writeopts().termstr = "ff";
  parse("1000 90 ff 91");
  EXPECT_EQ(entries(), (std::vector<Entry>{{0x1000, 1, 0x90, 0x91, 1, 0}}));
}

TEST_F(Parser, SeparatorStringSplitsOnlyWhereItStandsWhole) {
  writeopts().sepstr = "::";
  parse("::10 01 ->::11 02 03 ->::");
  EXPECT_EQ(entries(), (std::vector<Entry>{
                           {0x10, 1, 1, 0, 1, 0}, {0x11, 1, 2, 0, 2, 0}, {0x12, 1, 3, 0, 2, 0}}));
}

// Each malformed patch string ends the process with status 1 and the whole text in the message.
TEST(ParserDeath, MalformedStringsEndTheRun) {
  struct {
    const char *term;
    const char *sep;
    const char *text;
    const char *message;
  } cases[] = {
      {"", "", "1000 90 91", "String format error (1000 90 91)\n"},
      {"", "", "1000 -> 91", "String format error (1000 -> 91)\n"},
      {"", "", "-> 90 91", "String format error (-> 90 91)\n"},
      {"", "", "1000 90 -> 91 92", "String format error (1000 90 -> 91 92)\n"},
      {"", "", "1000 90 90 -> 91", "String format error (1000 90 90 -> 91)\n"},
      {"", "", "1000 90 -> 91 -> 92", "String format error (1000 90 -> 91 -> 92)\n"},
      {"", "", "1000 xyz -> 91", "String format error (1000 xyz -> 91)\n"},
      {"", "", "1000 90->91", "String format error (1000 90->91)\n"},
      {"", "", "1000 90 \xe2\x86\x92 91", "String format error (1000 90 \xe2\x86\x92 91)\n"},
      {"", "", "1000 100000000 ->", "String format error (1000 100000000 ->)\n"},
      {"", "", "ffffffffffffffff 01 02 ->", "String format error (ffffffffffffffff 01 02 ->)\n"},
      {"", "", "fffffffffffffffc 0001 0002 03 ->",
       "String format error (fffffffffffffffc 0001 0002 03 ->)\n"},
      {"ff", "", "1000 ff 90 ff 91", "String format error (1000 ff 90 ff 91)\n"},
      {"=>", "", "1000 90 -> 91", "String format error (1000 90 -> 91)\n"},
      {"a b", "", "1000 90 a b 91", "String format error (1000 90 a b 91)\n"},
      {"", "-", "10 90 -> 91", "String format error (10 90 )\n"},
      {"", "::", "10 01 ->:11 02 ->", "String format error (10 01 ->:11 02 ->)\n"},
      {"", "::", "10 01 ->;11 02 ->", "String format error (10 01 ->;11 02 ->)\n"},
      {"", " ", "10 90 ->", "String format error (10)\n"},
      {"", "", "10 90 ->; 10 90 -> 91", "String format mismatched (2)\n"},
      {"", "", "10 90 -> 91; 10 90 ->", "String format mismatched (3)\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          resetstate();
          writeopts().termstr = c.term;
          writeopts().sepstr = c.sep;
          parse(c.text);
          quit(0);
        },
        ExitedWithCode(1), Eq(c.message))
        << c.text;
  }
  std::string longword = "10 " + std::string(256, '1') + " ->";
  EXPECT_EXIT(
      {
        resetstate();
        parse(longword);
        quit(0);
      },
      ExitedWithCode(1), Eq("String format error (" + longword + ")\n"));
}

TEST_F(Parser, WordOf255BytesIsAccepted) {
  parse("10 " + std::string(254, '0') + "1 ->");
  EXPECT_EQ(entries(), (std::vector<Entry>{{0x10, 4, 1, 0, 1, 0}}));
}

TEST(Splitter, CutspcRemovesTrailingBlanksOnly) {
  struct {
    const char *in, *out;
  } cases[] = {{"", ""}, {"  ", ""}, {" y \r\n", " y"}, {"a\tb\x01", "a\tb"}, {"y", "y"}};
  for (const auto &c : cases) {
    std::string s = c.in;
    cutspc(&s[0]);
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

// The list grows by moving its array whole: past several moves every entry is still there, in
// order, as it was appended, and the walk along the list stops at its end.
TEST(List, GrowingKeepsEveryEntryInOrder) {
  resetstate();
  constexpr int64_t n = 100000;
  patchdata rec;
  for (int64_t i = 0; i < n; i++) {
    rec.groupno = (uint32_t)(i + 1);
    rec.offset = (uint64_t)i << 33;
    rec.rdata = ~(uint64_t)i;
    rec.size = (uint8_t)(1 << (i % 4));
    rec.wild = (uint8_t)(i % 3);
    EXPECT_EQ(appenddata(rec), i + 1);
  }
  int64_t i = 0;
  for (const patchdata *e = firstentry(); e; e = nextentry(e), i++) {
    ASSERT_EQ(e->groupno, i + 1);
    ASSERT_EQ(e->offset, (uint64_t)i << 33);
    ASSERT_EQ(e->rdata, ~(uint64_t)i);
    ASSERT_EQ(e->size, 1 << (i % 4));
    ASSERT_EQ(e->wild, i % 3);
  }
  EXPECT_EQ(i, n);
  EXPECT_EQ(lastentry(), &pd.store[n - 1]);
  resetstate();
  EXPECT_EQ(firstentry(), nullptr);
}

// An insertion stands directly behind the entry it is given, the list holds a copy, and the
// sequences still find their first and last entries.
TEST(List, InsertionStandsBehindItsEntry) {
  resetstate();
  patchdata rec;
  rec.seqno = 1;
  pd.seqs.resize(2);
  for (uint32_t g : {1u, 2u}) {
    rec.groupno = g;
    appenddata(rec);
  }
  rec.groupno = 9;
  patchdata *last = insertdata(rec, lastentry());
  EXPECT_EQ(last, lastentry());
  rec.groupno = 8;
  insertdata(rec, firstentry());
  rec.groupno = 7; // the list holds copies: changing the record changes nothing
  std::vector<uint32_t> order;
  for (const patchdata *e = firstentry(); e; e = nextentry(e)) order.push_back(e->groupno);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 8, 2, 9}));
  EXPECT_EQ(pd.datacnt, 4);
  EXPECT_EQ(pd.seqs[1].first()->groupno, 1u);
  EXPECT_EQ(pd.seqs[1].last()->groupno, 2u);
  resetstate();
}

// Group and sequence numbers are kept in 32 bits: one past that ends the run, never wraps.
TEST(List, RefusesNumbersPastThirtyTwoBits) {
  resetstate();
  pd.groupcnt = MAXNUMBER + 1;
  patchdata rec;
  EXPECT_EXIT(appenddata(rec), ExitedWithCode(1), "more than 4294967295 groups");
  resetstate();
  pd.searchcnt = MAXNUMBER + 1;
  rec.seqno = 1;
  EXPECT_EXIT(appenddata(rec), ExitedWithCode(1), "more than 4294967295 search strings");
}

} // namespace

// What --diff writes, the parser reads back: one byte entry a word, at offsets past 32 bits too,
// and a search at ffffffff.
TEST_F(Parser, WrittenPatchStringsReadBackToTheirEntries) {
  const unsigned char old[] = {0x4d, 0x00, 0xff}, now[] = {0x4e, 0x0a, 0x00};
  std::string text;
  appendpatchstring(text, 0x1a, old, now, 3);
  appendpatchstring(text, 0x100000010ull, old, now, 1);
  EXPECT_EQ("0000001a 4d 00 ff -> 4e 0a 00\n100000010 4d -> 4e\n", text);
  parse(text.substr(0, text.find('\n')));
  parse(text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2));
  std::vector<Entry> want = {{0x1a, 1, 0x4d, 0x4e, 1, 0},
                             {0x1b, 1, 0x00, 0x0a, 1, 0},
                             {0x1c, 1, 0xff, 0x00, 1, 0},
                             {0x100000010ull, 1, 0x4d, 0x4e, 2, 0}};
  EXPECT_EQ(want, entries());
  resetstate();
  text.clear();
  appendpatchstring(text, NOOFFSET, old, now, 2);
  parse(text.substr(0, text.size() - 1));
  EXPECT_EQ(1, pd.searchcnt);
}
