/*
 * Table-driven checks of the string helpers: substring and character search, case conversion,
 * trimming, cleaning, quoting, file-name splitting and checks, comment lines, column-type text,
 * date formatting, literal replacement and JSON escaping. Most tests run one input through a
 * family of related functions and compare each output with one column of the same table row, so a
 * row reads across as the family's behaviour on that input. Output-parameter functions get a
 * destination holding junk to show that they overwrite it, and several cases pass one string as
 * both source and destination. The time tests pin the zone to UTC through a fixture that restores
 * it.
 */
#include "base/ExtStrings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tak {
namespace {

// ---- Search ----

struct SearchCase {
  const char* text;
  const char* sub;
  // Expected first, case-insensitive first, last and case-insensitive last byte index; -1 means no
  // match or a null argument.
  int pos, ipos, rpos, irpos;
};

TEST(ExtStringsSearch, PositionsTable) {
  const std::string longSub(100, 'x');
  // The text is 'a', 100 'x', 'b', 100 'x', 'c', so the second run starts at 1 + 100 + 1 = 102.
  const std::string longText = "a" + longSub + "b" + longSub + "c";
  // An empty pattern matches at 0 forward and at the text length backward (6 for "banana").
  // Overlapping matches count, so "aa" in "aaaa" is last found at 2. "abcabd" in "abcabcabd" fails
  // after a partial match at 0 and must still be found at 3.
  const SearchCase cases[] = {
      {"banana", "a", 1, 1, 5, 5},
      {"banana", "A", -1, 1, -1, 5},
      {"banana", "ana", 1, 1, 3, 3},
      {"BaNaNa", "nA", -1, 2, -1, 4},
      {"banana", "", 0, 0, 6, 6},
      {"", "", 0, 0, 0, 0},
      {"", "a", -1, -1, -1, -1},
      {"abc", "abcd", -1, -1, -1, -1},
      {"aaaa", "aa", 0, 0, 2, 2},
      {"abcabcabd", "abcabd", 3, 3, 3, 3},
      {"xyz", "q", -1, -1, -1, -1},
      {nullptr, "a", -1, -1, -1, -1},
      {"abc", nullptr, -1, -1, -1, -1},
      {longText.c_str(), longSub.c_str(), 1, 1, 102, 102},
  };
  for (const auto& c : cases) {
    // Null pointers are printed as "(null)" because streaming a null char* is undefined.
    const std::string name = std::string(c.text ? c.text : "(null)") + " / " + (c.sub ? c.sub : "(null)");
    EXPECT_EQ(Pos(c.text, c.sub), c.pos) << "Pos " << name;
    EXPECT_EQ(iPos(c.text, c.sub), c.ipos) << "iPos " << name;
    EXPECT_EQ(RPos(c.text, c.sub), c.rpos) << "RPos " << name;
    EXPECT_EQ(iRPos(c.text, c.sub), c.irpos) << "iRPos " << name;
  }
}

// The pointer forms return an address inside text, or nullptr when there is no match or an
// argument is null. The last case-insensitive "hello" starts at offset 12.
TEST(ExtStringsSearch, PointerFormsPointIntoText) {
  const char* text = "Hello hello HELLO";
  EXPECT_EQ(strrstr(text, "hello"), text + 6);
  EXPECT_EQ(stristr(text, "HELLO"), text);
  EXPECT_EQ(strirstr(text, "hello"), text + 12);
  EXPECT_EQ(strrstr(text, "bye"), nullptr);
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(strirstr(text, nullptr), nullptr);
}

// The reverse searches against a plain scan over many random texts of a small alphabet, where
// repeated prefixes exercise every branch of the failure table (short and long patterns).
TEST(ExtStringsSearch, LastOccurrenceAgreesWithPlainScan) {
  // The fixed seed makes every run draw the same 3000 texts.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = rng() % 200;
    // Odd rounds use patterns up to 80 long and even rounds up to 6, covering both the short and
    // the long pattern lengths.
    const std::size_t m = 1 + rng() % (round % 2 ? 80 : 6);
    std::string text, sub;
    // Two rounds in three use only 'a' and 'b'. Every third round also uses 'A' and 'B', so that
    // the case-sensitive and case-insensitive answers can differ.
    for (std::size_t i = 0; i < n; ++i) text += "abAB"[rng() % (round % 3 ? 2 : 4)];
    for (std::size_t i = 0; i < m; ++i) sub += "abAB"[rng() % (round % 3 ? 2 : 4)];
    // Every fifth round plants the pattern in the text so that a match is guaranteed.
    if (round % 5 == 0 && n > m) text.replace(rng() % (n - m), m, sub);
    const std::size_t expect = text.rfind(sub);
    const int want = expect == std::string::npos ? -1 : static_cast<int>(expect);
    ASSERT_EQ(RPos(text.c_str(), sub.c_str()), want) << text << " / " << sub;
    std::string lt = text, ls = sub;
    // Lower-casing both strings and then calling rfind gives the case-insensitive reference
    // answer.
    for (auto& ch : lt) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (auto& ch : ls) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::size_t iexpect = lt.rfind(ls);
    ASSERT_EQ(iRPos(text.c_str(), sub.c_str()),
              iexpect == std::string::npos ? -1 : static_cast<int>(iexpect))
        << text << " / " << sub;
  }
}

struct CharPosCase {
  const char* text;
  // Expected byte index for each function; -1 means none or a null text.
  int firstNotX, lastNotX, firstNonWhite, lastNonWhite, firstWhite, lastWhite;
};

TEST(ExtStringsSearch, CharacterPositionsTable) {
  // "xxxx" has no byte other than 'x', yet it is all non-white, giving 0 and 3. Whitespace
  // includes \r, \n, \v and \f, as in the fourth row.
  const CharPosCase cases[] = {
      {"xxaxx", 2, 2, 0, 4, -1, -1},
      {"xxxx", -1, -1, 0, 3, -1, -1},
      {" \tab c\n", 0, 6, 2, 5, 0, 6},
      {"  \r\n\v\f", 0, 5, -1, -1, 0, 5},
      {"", -1, -1, -1, -1, -1, -1},
      {nullptr, -1, -1, -1, -1, -1, -1},
  };
  for (const auto& c : cases) {
    const char* name = c.text ? c.text : "(null)";
    EXPECT_EQ(FirstNotEqualPos(c.text, 'x'), c.firstNotX) << name;
    EXPECT_EQ(LastNotEqualPos(c.text, 'x'), c.lastNotX) << name;
    EXPECT_EQ(FirstNonWhiteSpacePos(c.text), c.firstNonWhite) << name;
    EXPECT_EQ(LastNonWhiteSpacePos(c.text), c.lastNonWhite) << name;
    EXPECT_EQ(FirstWhiteSpacePos(c.text), c.firstWhite) << name;
    EXPECT_EQ(LastWhiteSpacePos(c.text), c.lastWhite) << name;
  }
}

TEST(ExtStringsSearch, CountsAndSpaces) {
  EXPECT_EQ(CountCharOccurances("a,b,,c", ','), 3);
  EXPECT_EQ(CountCharOccurances("abc", ','), 0);
  EXPECT_EQ(CountCharOccurances(nullptr, ','), 0);
  // A NUL search character counts nothing: the terminator is never counted.
  EXPECT_EQ(CountCharOccurances("abc", '\0'), 0);
  // Lines are the newlines plus one, so "a\nb\n" gives 3 and "" gives 1, while a null text gives
  // 0.
  EXPECT_EQ(CountNrOfLines("a\nb\n"), 3);
  EXPECT_EQ(CountNrOfLines(""), 1);
  EXPECT_EQ(CountNrOfLines(nullptr), 0);
  EXPECT_TRUE(IsSpaces(" \t\r\n\v\f"));
  // Empty and null texts count as all spaces.
  EXPECT_TRUE(IsSpaces(""));
  EXPECT_TRUE(IsSpaces(nullptr));
  EXPECT_FALSE(IsSpaces("  .  "));
}

// ---- Case and trimming ----

TEST(ExtStringsCase, ConvertsWithAndWithoutDestination) {
  std::string out = "old";
  // The byte 0xe9 comes through unchanged, so only ASCII letters change case. The old "old"
  // content is replaced, not appended to.
  UpperCase("MiXed 1-2 \xe9", out);
  EXPECT_EQ(out, "MIXED 1-2 \xe9");
  LowerCase("MiXed", out);
  EXPECT_EQ(out, "mixed");
  // An empty view clears the destination.
  UpperCase(std::string_view(), out);
  EXPECT_EQ(out, "");
  std::string self = "abc";
  UpperCase(self, self);  // the source may be the destination
  EXPECT_EQ(self, "ABC");
  LowerCase(self);
  EXPECT_EQ(self, "abc");
  EXPECT_EQ(ToUpperCase("aB").value_or("<null>"), "AB");
  EXPECT_EQ(ToLowerCase("aB").value_or("<null>"), "ab");
  // The optional-returning forms give no value for a null input, which is distinct from an empty
  // string.
  EXPECT_FALSE(ToUpperCase(nullptr).has_value());
  EXPECT_FALSE(ToLowerCase(nullptr).has_value());
}

struct TrimCase {
  // Expected results of the Trim family, of RemoveHeadTailSpaces and of RemoveTailSpaces for the
  // same input.
  const char* in;
  const char* l;
  const char* r;
  const char* lr;
  const char* headTailSpaces;
  const char* tailSpaces;
};

TEST(ExtStringsTrim, Table) {
  // The Trim and WhiteSpaces functions strip all whitespace, while the Spaces functions strip only
  // ' '. So " \t " becomes "\t" head-and-tail and " \t" tail-only. In the first row the trailing
  // '\n' keeps the Spaces functions from touching the end at all.
  const TrimCase cases[] = {
      {" \t a b \r\n", "a b \r\n", " \t a b", "a b", "\t a b \r\n", " \t a b \r\n"},
      {"  ab  ", "ab  ", "  ab", "ab", "ab", "  ab"},
      {"   ", "", "", "", "", ""},
      {" \t ", "", "", "", "\t", " \t"},
      {"", "", "", "", "", ""},
      {"x", "x", "x", "x", "x", "x"},
  };
  for (const auto& c : cases) {
    std::string out;
    // One out string is reused across three calls, so each call must replace its content.
    LTrim(c.in, out);
    EXPECT_EQ(out, c.l) << "LTrim [" << c.in << "]";
    RTrim(c.in, out);
    EXPECT_EQ(out, c.r) << "RTrim [" << c.in << "]";
    LRTrim(c.in, out);
    EXPECT_EQ(out, c.lr) << "LRTrim [" << c.in << "]";

    std::string s = c.in;
    LTrim(s);
    EXPECT_EQ(s, c.l) << "LTrim in place [" << c.in << "]";
    s = c.in;
    RTrim(s);
    EXPECT_EQ(s, c.r) << "RTrim in place [" << c.in << "]";
    s = c.in;
    LRTrim(s, s);  // aliasing source and destination
    EXPECT_EQ(s, c.lr) << "LRTrim aliased [" << c.in << "]";
    s = c.in;
    RemoveHeadTailWhiteSpaces(s);
    EXPECT_EQ(s, c.lr) << "RemoveHeadTailWhiteSpaces [" << c.in << "]";
    s = c.in;
    RemoveTailWhiteSpaces(s);
    EXPECT_EQ(s, c.r) << "RemoveTailWhiteSpaces [" << c.in << "]";
    s = c.in;
    RemoveHeadTailSpaces(s);
    EXPECT_EQ(s, c.headTailSpaces) << "RemoveHeadTailSpaces [" << c.in << "]";
    s = c.in;
    RemoveTailSpaces(s);
    EXPECT_EQ(s, c.tailSpaces) << "RemoveTailSpaces [" << c.in << "]";
  }
}

// ---- Cleaning ----

TEST(ExtStringsClean, InPlaceTable) {
  // The input mixes tab, LF, CR, 0x01, an embedded NUL, DEL, a two-byte UTF-8 letter, VT, FF and
  // printable bytes. The NUL is appended with + '\0' because a literal would end there. Each
  // expected value keeps every byte its function does not target.
  const std::string in = std::string("a\tb\nc\rd\x01") + '\0' + "e\x7f" + "f\xc3\xa9g\v\f!~ ";
  struct Case {
    void (*op)(std::string&);
    const char* name;
    std::string want;
  };
  // RemoveControlChars drops bytes below 0x20 and DEL but keeps bytes from 0x80 up.
  // RemoveNonAsciiChars drops only bytes from 0x80 up. RemoveDangerousChars keeps only tab and LF
  // among the controls and also drops non-ASCII bytes. SubstControlCharsBySpace turns each byte
  // below 0x20 and each byte from 0x80 up into a space, but keeps DEL.
  const Case cases[] = {
      {RemoveNewLineChars, "RemoveNewLineChars", std::string("a\tbc\rd\x01") + '\0' + "e\x7f" + "f\xc3\xa9g\v\f!~ "},
      {RemoveCarriageReturnChars, "RemoveCarriageReturnChars", std::string("a\tb\ncd\x01") + '\0' + "e\x7f" + "f\xc3\xa9g\v\f!~ "},
      {RemoveCRNLChars, "RemoveCRNLChars", std::string("a\tbcd\x01") + '\0' + "e\x7f" + "f\xc3\xa9g\v\f!~ "},
      {RemoveControlChars, "RemoveControlChars", "abcdef\xc3\xa9g!~ "},
      {RemoveControlCharsExceptTabLF, "RemoveControlCharsExceptTabLF", "a\tb\ncdef\xc3\xa9g!~ "},
      {RemoveNonAsciiChars, "RemoveNonAsciiChars", std::string("a\tb\nc\rd\x01") + '\0' + "e\x7f" + "fg\v\f!~ "},
      {RemoveDangerousChars, "RemoveDangerousChars", "a\tb\ncdefg!~ "},
      {SubstNewLineCharsBySpace, "SubstNewLineCharsBySpace", std::string("a\tb c\rd\x01") + '\0' + "e\x7f" + "f\xc3\xa9g\v\f!~ "},
      {SubstCarriageReturnCharsBySpace, "SubstCarriageReturnCharsBySpace", std::string("a\tb\nc d\x01") + '\0' + "e\x7f" + "f\xc3\xa9g\v\f!~ "},
      {SubstCRNLCharsBySpace, "SubstCRNLCharsBySpace", std::string("a\tb c d\x01") + '\0' + "e\x7f" + "f\xc3\xa9g\v\f!~ "},
      {SubstControlCharsBySpace, "SubstControlCharsBySpace", "a b c d  e\x7f" "f  g  !~ "},
  };
  for (const auto& c : cases) {
    std::string s = in;
    c.op(s);
    EXPECT_EQ(s, c.want) << c.name;
  }
}

TEST(ExtStringsClean, BackslashEscapes) {
  // CR and LF become the two-character escapes \r and \n, and a null input gives no value.
  EXPECT_EQ(SubstCRNLCharsByBackSlash("a\r\nb\n").value_or("<null>"), "a\\r\\nb\\n");
  EXPECT_EQ(SubstCRNLCharsByBackSlash("").value_or("<null>"), "");
  EXPECT_FALSE(SubstCRNLCharsByBackSlash(nullptr).has_value());
}

TEST(ExtStringsClean, SpacesToControlOutsideQuotes) {
  struct Case {
    const char* in;
    std::string want;
  };
  // A run of spaces outside double quotes becomes one control character, including a leading run.
  // Spaces inside quotes stay. An unclosed quote protects the rest of the text. An empty quote
  // pair closes at once, so the space after it is replaced.
  const Case cases[] = {
      {"a  b \"c d\"", "a\x03" "b\x03\"c d\""},
      {"  lead", "\x03lead"},
      {"\"open  quote", "\"open  quote"},
      {"x\"\" y", "x\"\"\x03y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    SubstSpaceByControlChars('\x03', c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// ---- Quotes ----

TEST(ExtStringsQuotes, Table) {
  struct Case {
    const char* in;
    const char* removeDouble;
    const char* removeSingle;
    const char* addIfNeeded;
  };
  // The rows show that double quotes are removed pair by pair while the text begins and ends with
  // one: ""abc"" loses two pairs, three quotes keep the middle one, and a lone quote stays.
  // AddStringQuotesIfNeeded wraps text containing whitespace, leaves plain words alone, and leaves
  // text that already starts with a double quote as it is.
  const Case cases[] = {
      {"\"\"", "", "\"\"", "\"\""},
      {"\"", "\"", "\"", "\""},
      {"\"\"abc\"\"", "abc", "\"\"abc\"\"", "\"\"abc\"\""},
      {"\"\"\"", "\"", "\"\"\"", "\"\"\""},
      {"'a b'", "'a b'", "a b", "\"'a b'\""},
      {"abc", "abc", "abc", "abc"},
      {"a\tb", "a\tb", "a\tb", "\"a\tb\""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    RemoveStringQuotes(s);
    EXPECT_EQ(s, c.removeDouble) << "RemoveStringQuotes " << c.in;
    s = c.in;
    RemoveSingleStringQuotes(s);
    EXPECT_EQ(s, c.removeSingle) << "RemoveSingleStringQuotes " << c.in;
    s = c.in;
    AddStringQuotesIfNeeded(s);
    EXPECT_EQ(s, c.addIfNeeded) << "AddStringQuotesIfNeeded " << c.in;
  }
  std::string s = "x";
  // AddStringQuotes wraps the text unconditionally.
  AddStringQuotes(s);
  EXPECT_EQ(s, "\"x\"");
}

// ---- File names ----

TEST(ExtStringsFileNames, PartsTable) {
  struct Case {
    const char* spec;
    const char* path;
    const char* name;
    const char* ext;
    const char* noExt;
  };
  // The extension follows the last dot of the name, so "libx.so.1" gives "1", and a dot in a
  // directory does not count. ".profile" is all extension, so removing it leaves "/home/u/". The
  // path drops the final slash, so "/tmp" has an empty path and "dir/" an empty name.
  const Case cases[] = {
      {"/usr/lib/libx.so.1", "/usr/lib", "libx.so.1", "1", "/usr/lib/libx.so"},
      {"file.txt", "", "file.txt", "txt", "file"},
      {"/tmp", "", "tmp", "", "/tmp"},
      {"dir/", "dir", "", "", "dir/"},
      {"/a.b/c", "/a.b", "c", "", "/a.b/c"},
      {"/home/u/.profile", "/home/u", ".profile", "profile", "/home/u/"},
      {"noext", "", "noext", "", "noext"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    ExtractFilePath(c.spec, out);
    EXPECT_EQ(out, c.path) << "ExtractFilePath " << c.spec;
    ExtractFileName(c.spec, out);
    EXPECT_EQ(out, c.name) << "ExtractFileName " << c.spec;
    // For every row both program-name forms give the same result as ExtractFileName.
    ExtractProgName(c.spec, out);
    EXPECT_EQ(out, c.name) << "ExtractProgName " << c.spec;
    ExtractTruncedProgName(c.spec, out);
    EXPECT_EQ(out, c.name) << "ExtractTruncedProgName " << c.spec;
    GetExtension(c.spec, out);
    EXPECT_EQ(out, c.ext) << "GetExtension " << c.spec;
    RemoveExtension(c.spec, out);
    EXPECT_EQ(out, c.noExt) << "RemoveExtension " << c.spec;
  }
  std::string self = "/x/y/z.c";
  ExtractFilePath(self, self);  // the output may be the string the input views
  EXPECT_EQ(self, "/x/y");
}

TEST(ExtStringsFileNames, AddFNameToDir) {
  std::string out = "junk";
  // The join inserts one slash. An empty directory gives the bare file name, and a null on either
  // side gives an empty output.
  AddFNameToDir("/tmp", "a.txt", out);
  EXPECT_EQ(out, "/tmp/a.txt");
  AddFNameToDir("", "a.txt", out);
  EXPECT_EQ(out, "a.txt");
  AddFNameToDir(nullptr, "a.txt", out);
  EXPECT_EQ(out, "");
  out = "junk";
  AddFNameToDir("/tmp", nullptr, out);
  EXPECT_EQ(out, "");
  out = "/base";
  // out is read as the directory and written as the result in the same call: "/base" + "/f".
  AddFNameToDir(out.c_str(), "f", out);
  EXPECT_EQ(out, "/base/f");
}

TEST(ExtStringsFileNames, AddPathToPathJoinsAndLimits) {
  OSError err;
  std::string out;
  // The added path goes in front of the existing one, separated by a colon. If either side is
  // empty, the other is used alone without a colon.
  EXPECT_TRUE(AddPathToPath("/usr/bin", "/opt/bin", out, err));
  EXPECT_EQ(out, "/opt/bin:/usr/bin");
  EXPECT_TRUE(AddPathToPath("", "/opt/bin", out, err));
  EXPECT_EQ(out, "/opt/bin");
  EXPECT_TRUE(AddPathToPath("/usr/bin", "", out, err));
  EXPECT_EQ(out, "/usr/bin");
  EXPECT_TRUE(AddPathToPath("", "", out, err));
  EXPECT_EQ(out, "");

  // 500 + 1 + 521 = 1022 characters: the longest path allowed.
  const std::string a(500, 'a'), b(521, 'b');
  EXPECT_TRUE(AddPathToPath(b, a, out, err));
  EXPECT_EQ(out.size(), 1022u);
  EXPECT_EQ(err.Code, 0);

  const std::string b2(522, 'b');
  out = "junk";
  // 522 + 1 + 500 = 1023 exceeds the 1022 limit. The call returns false, sets Code -1 with "Path
  // too long", and clears out.
  EXPECT_FALSE(AddPathToPath(b2, a, out, err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_EQ(err.Mess, "Path too long");
  EXPECT_EQ(out, "");
  // The limit also applies without a join: one 1023-character path fails.
  EXPECT_FALSE(AddPathToPath(std::string(1023, 'p'), "", out, err)) << "single long path";

  // The error is reset by the next call.
  EXPECT_TRUE(AddPathToPath("x", "y", out, err));
  EXPECT_EQ(err.Code, 0);
  EXPECT_EQ(err.Mess, "");
}

TEST(ExtStringsFileNames, SlashRepairTable) {
  struct Case {
    const char* in;
    const char* slashes;
    const char* dir;
  };
  // RepairOsSlashes turns backslashes into slashes. RepairDirSpec also drops a trailing slash,
  // except when the whole spec is the root "/".
  const Case cases[] = {
      {"/", "/", "/"},
      {"/tmp/", "/tmp/", "/tmp"},
      {"C:\\tmp\\x\\", "C:/tmp/x/", "C:/tmp/x"},
      {"\\", "/", "/"},
      {"a\\b", "a/b", "a/b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    RepairOsSlashes(s);
    EXPECT_EQ(s, c.slashes) << "RepairOsSlashes " << c.in;
    s = c.in;
    RepairDirSpec(s);
    EXPECT_EQ(s, c.dir) << "RepairDirSpec " << c.in;
  }
}

TEST(ExtStringsFileNames, LegalNames) {
  struct Case {
    std::string name;
    bool legal;
  };
  // Letters, digits, underscore, dot and space are accepted up to 256 bytes. A hyphen, slash,
  // non-ASCII byte or embedded NUL is rejected, as are empty and 257-byte names. The NUL case
  // needs the (pointer, length) constructor to keep its third byte.
  const Case cases[] = {
      {"Query_1.sql", true}, {"a b", true},     {std::string(256, 'x'), true},
      {"", false},           {"a-b", false},    {std::string(257, 'x'), false},
      {"a/b", false},        {"\xc3\xa9", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLegalFileName(c.name), c.legal) << "[" << c.name << "] size " << c.name.size();
}

TEST(ExtStringsFileNames, PlainNamesStayInsideTheirDirectory) {
  // Only exactly "." and ".." are refused as dot names, so "..." is plain. A slash anywhere, a NUL
  // or an empty name is refused.
  const struct {
    std::string name;
    bool plain;
  } cases[] = {{"a.xml", true}, {"...", true}, {"a b", true}, {"", false}, {".", false}, {"..", false},
               {"a/b", false}, {"/a", false}, {"../a", false}, {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << "[" << c.name << "]";
}

TEST(ExtStringsFileNames, PrintableNamesShowNoControlOrForeignBytes) {
  const struct {
    std::string name;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"plain name_1.x", 256, "plain name_1.x"},
      {"a\nb\tc\x01", 256, "a?b?c?"},
      {"caf\xc3\xa9", 256, "caf??"},
      {"del\x7f", 256, "del?"},
      {std::string("nul\0x", 5), 256, "nul?x"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"", 256, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableName(c.name, c.max), c.shown) << c.shown;
  // The default limit shows as 256: 300 bytes give 256 'n' plus "...".
  EXPECT_EQ(PrintableName(std::string(300, 'n')), std::string(256, 'n') + "...");
}

// ---- Comment lines ----

TEST(ExtStringsComments, DetectAndStrip) {
  // A line is a comment when its first non-whitespace byte is the marker. Blank and empty lines
  // are not comments.
  EXPECT_TRUE(IsCommentLine('#', "  \t# note"));
  EXPECT_TRUE(IsCommentLine(';', ";x"));
  EXPECT_FALSE(IsCommentLine('#', "a # b"));
  EXPECT_FALSE(IsCommentLine('#', "   "));
  EXPECT_FALSE(IsCommentLine('#', ""));
  std::string line = "key=value # comment # more";
  // The line is cut at the first marker, keeping the space before it.
  StripCommentLine('#', line);
  EXPECT_EQ(line, "key=value ");
  line = "no comment";
  StripCommentLine('#', line);
  EXPECT_EQ(line, "no comment");
}

// ---- Column types ----

TEST(ExtStringsTypes, DescriptionTable) {
  struct Case {
    int type, nullable, length, decimals;
    const char* want;
  };
  // Type codes 1..6 have names, and any other code gives UNKNOWN. Nullable 0 gives n, 1 gives y,
  // and anything else gives ?. The length appears only for STRING and the decimals only for
  // DOUBLE, so UNKNOWN shows neither even with 5, 5.
  const Case cases[] = {
      {1, 0, 0, 0, "BOOLEAN(n)"},   {2, 1, 30, 0, "STRING(y,30)"}, {3, 2, 0, 0, "LONG(?)"},
      {4, 0, 8, 2, "DOUBLE(n,2)"},  {5, -1, 0, 0, "DATE(?)"},      {6, 1, 0, 0, "BIN(y)"},
      {0, 0, 0, 0, "UNKNOWN(n)"},   {7, 1, 5, 5, "UNKNOWN(y)"},
  };
  for (const auto& c : cases) {
    std::string out;
    GetKWDataTypeString(c.type, c.nullable, c.length, c.decimals, out);
    EXPECT_EQ(out, c.want) << "type " << c.type << " nullable " << c.nullable;
  }
}

// ---- Date and time ----

// Every test runs in UTC; the zone is put back (and re-read) afterwards.
class ExtStringsTime : public ::testing::Test {
 protected:
  // tzset is called after changing TZ because the C library reads the zone only then.
  void SetUp() override {
    tz_.emplace("TZ", "UTC");
    tzset();
  }
  void TearDown() override {
    // The ScopedEnv is destroyed before tzset, so the restored zone is the one re-read.
    tz_.reset();
    tzset();
  }
  std::optional<test::ScopedEnv> tz_;
};

TEST_F(ExtStringsTime, ConvertsGivenSeconds) {
  std::string out;
  // 1700000000 seconds in UTC is 2023-11-14 22:13:20, and 0 is the epoch, giving "700101".
  ConvertDateTimeFmtStr("%Y-%m-%d %H:%M:%S", 1700000000, out);
  EXPECT_EQ(out, "2023-11-14 22:13:20");
  ConvertDateTimeFmtStr("%y%m%d", 0, out);
  EXPECT_EQ(out, "700101");
  ConvertDateTimeFmtStr("", 0, out);
  EXPECT_EQ(out, "");
  ConvertDateTimeFmtStr(nullptr, 0, out);
  EXPECT_EQ(out, "");
  // A format without conversions is copied as it is. 255 characters is the largest result that
  // succeeds; 256 gives an empty output.
  const std::string fits(255, 'x');
  ConvertDateTimeFmtStr(fits.c_str(), 0, out);
  EXPECT_EQ(out, fits);
  const std::string tooLong(256, 'x');
  ConvertDateTimeFmtStr(tooLong.c_str(), 0, out);
  EXPECT_EQ(out, "") << "a result above 255 characters fails";
}

TEST_F(ExtStringsTime, CurrentTimeFormats) {
  struct Case {
    void (*op)(std::string&);
    const char* name;
    const char* shape;
  };
  // Only the shapes are checked because the values depend on the current time. The file-name stamp
  // is 14 digits and the date-time form adds three more.
  const Case cases[] = {
      {GetTimeStr, "GetTimeStr", R"(\d\d:\d\d:\d\d)"},
      {GetDateStr, "GetDateStr", R"(\d{4}-\d\d-\d\d)"},
      {GetDateStrYY, "GetDateStrYY", R"(\d\d-\d\d-\d\d)"},
      {GetUTCDateStr, "GetUTCDateStr", R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"},
      {GetDateStrForFileNames, "GetDateStrForFileNames", R"(\d{14})"},
      {GetDateTimeStrForFileNames, "GetDateTimeStrForFileNames", R"(\d{17})"},
  };
  for (const auto& c : cases) {
    std::string out;
    c.op(out);
    EXPECT_TRUE(std::regex_match(out, std::regex(c.shape))) << c.name << " gave " << out;
  }
  // The stamp is the current local time.
  const std::time_t before = std::time(nullptr);
  std::string stamp, low, high;
  GetDateStrForFileNames(stamp);
  const std::time_t after = std::time(nullptr);
  ConvertDateTimeFmtStr("%Y%m%d%H%M%S", before, low);
  ConvertDateTimeFmtStr("%Y%m%d%H%M%S", after, high);
  EXPECT_GE(stamp, low);
  EXPECT_LE(stamp, high);
  std::string year;
  GetDateTimeFmtStr("%Y", year);
  // The year may roll over between the calls, so either bound's year is accepted.
  EXPECT_TRUE(year == low.substr(0, 4) || year == high.substr(0, 4)) << year;
}

// ---- Literal replacement ----

TEST(ExtStringsReplace, ReplaceStringTable) {
  struct Case {
    const char* search;
    const char* replace;
    const char* text;
    const char* want;
  };
  // Matches are replaced left to right without overlap, so "aa" in "aaa" gives "ba". An empty or
  // null search, or a null replacement, leaves the text unchanged, and a null text gives an empty
  // output; every row still returns true.
  const Case cases[] = {
      {"aa", "b", "aaa", "ba"},
      {"a", "xyz", "banana", "bxyznxyznxyz"},
      {"na", "", "banana", "ba"},
      {"q", "r", "banana", "banana"},
      {"", "r", "banana", "banana"},
      {nullptr, "r", "banana", "banana"},
      {"a", nullptr, "banana", "banana"},
      {"a", "b", "", ""},
      {"a", "b", nullptr, ""},
      {"banana", "x", "banana", "x"},
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    EXPECT_TRUE(ReplaceString(c.search, c.replace, c.text, out))
        << (c.search ? c.search : "(null)") << " in " << (c.text ? c.text : "(null)");
    EXPECT_EQ(out, c.want) << (c.search ? c.search : "(null)") << " -> "
                           << (c.replace ? c.replace : "(null)") << " in "
                           << (c.text ? c.text : "(null)");
  }
}

TEST(ExtStringsReplace, ReplaceStringLargeAndAliased) {
  std::string text;
  // 20000 "ab" pairs make 40000 bytes. Each 'b' becomes 4 bytes, so each pair grows to 5 and the
  // result has 100000.
  for (int i = 0; i < 20000; ++i) text += "ab";
  std::string out;
  ASSERT_TRUE(ReplaceString("b", "<bb>", text.c_str(), out));
  EXPECT_EQ(out.size(), 20000u * 5);
  EXPECT_EQ(out.substr(0, 10), "a<bb>a<bb>");
  // The text may be the contents of the output string.
  ASSERT_TRUE(ReplaceString("<bb>", "-", out.c_str(), out));
  EXPECT_EQ(out.size(), 40000u);
  EXPECT_EQ(out.substr(0, 4), "a-a-");
}

TEST(ExtStringsReplace, CRLFToLF) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only a CR directly followed by LF collapses. In "\r\r\n" the first CR stays and the pair
  // becomes LF, while "\n\r" is untouched.
  const Case cases[] = {
      {"\r\n\r", "\n\r"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r\r\n", "\r\n"},
      {"\n\r", "\n\r"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    std::size_t size = buf.size();
    // The buffer form shrinks the bytes in place and lowers size. Bytes beyond the new size are
    // not compared.
    ReplaceCRLFbyLF(buf.data(), size);
    EXPECT_EQ(buf.substr(0, size), c.want) << "buffer form, " << c.in.size() << " bytes";
    std::string s = c.in;
    ReplaceCRLFbyLF(s);
    EXPECT_EQ(s, c.want) << "string form";
  }
  // Only the given bytes are looked at: a CR at the end of the range stays even if LF follows.
  char data[] = {'a', '\r', '\n'};
  // With size 2 the LF in data[2] is outside the range, so nothing changes.
  std::size_t size = 2;
  ReplaceCRLFbyLF(data, size);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[1], '\r');
}

// Every JSON writer of the system goes through this escaper, so what it lets through must be a
// valid JSON string in valid UTF-8 whatever the bytes.
TEST(ExtStringsTest, AppendJsonStringGivesValidUtf8Literals) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control bytes", std::string("\n\t\x01\x7f", 4), "\"\\u000a\\u0009\\u0001\\u007f\""},
      {"nul byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"two-byte sequence", "Gr\xC3\xBC\xC3\x9F" "e", "\"Gr\xC3\xBC\xC3\x9F" "e\""},
      {"four-byte sequence", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut sequence at the end", "x\xE2\x82", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"latin-1 byte", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // The escaper appends, so the existing "prefix:" must stay in front.
    std::string out = "prefix:";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.name;
  }
  // Utf8SequenceLength gives the byte length of a valid sequence at the start, and 0 for a lead
  // byte above F4, a cut sequence or an empty text.
  const struct {
    const char* in;
    std::size_t want;
  } lengths[] = {{"a", 1}, {"\xC3\xBC", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4}, {"\xF5\x80\x80\x80", 0},
                 {"\xC3", 0}, {"", 0}};
  for (const auto& l : lengths) EXPECT_EQ(Utf8SequenceLength(l.in), l.want) << l.in;
}

}  // namespace
}  // namespace tak
