/*
 * Tests for FindPattern and ReplacePattern, which compile a pattern with the given flags under a
 * numbered mode and then search a text or replace every match. Mode 0 takes regcomp flags, modes 1
 * and 2 take GNU syntax bits, mode 3 matches plain substrings, and other modes fail with code 802
 * and the texts from GetRegExErrorText. Failures fill a RegExError with code, message and an Info
 * naming the function and pattern, which AppendRegExError and WriteRegExError log as a single
 * line. The compiled pattern is kept between calls, so the fixture resets that state before and
 * after each test.
 */
#include "formats/ExtRegEx.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/TestSupport.h"

namespace tak {
namespace {

// REG_EXTENDED is a regcomp flag for mode 0; the two GNU syntax sets are cast to int so they can
// be passed as the same flags argument in modes 1 and 2.
constexpr int kPosixExt = REG_EXTENDED;
constexpr int kGnuExt = static_cast<int>(RE_SYNTAX_POSIX_EXTENDED);
constexpr int kGnuBasic = static_cast<int>(RE_SYNTAX_POSIX_BASIC);

class ExtRegExTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRegExState(); }
  void TearDown() override { ResetRegExState(); }
};

// ---- FindPattern ----

struct FindCase {
  int flags;
  int mode;
  const char* pattern;
  const char* text;
  bool found;
};

TEST_F(ExtRegExTest, FindPatternTable) {
  const FindCase cases[] = {
      {kPosixExt, 0, "a+b", "xaab", true},
      {kPosixExt, 0, "^b", "ab", false},
      {kPosixExt | REG_ICASE, 0, "HELLO", "say hello", true},
      {kPosixExt | REG_NOSUB, 0, "[0-9]{3}", "ab1234", true},
      {0, 0, "a\\(b\\)*c", "xac", true},
      {kPosixExt, 0, "$", "abc", true},
      {kGnuBasic, 1, "a.c", "xabc", true},
      {kGnuBasic, 1, "^b", "ab", false},
      {kGnuExt, 1, "(ab)+$", "xabab", true},
      {kGnuExt, 2, "(ab)+$", "xabab", true},
      {kGnuExt, 2, "^b", "ab", false},
      {kGnuExt, 2, "c$", "abc", true},
      {kGnuExt, 2, "$", "abc", true},
      {kGnuExt, 2, "z", "", false},
      {kGnuBasic, 2, "a\\{2\\}", "caab", true},
      {0, 3, "x", "abc", false},
      {0, 3, "bc", "abc", true},
      {0, 3, "a.c", "abc", false},
      // An empty pattern matches only an empty text, in every mode.
      {0, 0, "", "", true},
      {0, 2, "", "abc", false},
      {0, 3, "", "", true},
      {0, 9, "", "", true},
  };
  for (const auto& c : cases) {
    RegExError err;
    // Code and found start with wrong values so the test shows a successful call writes both.
    err.Code = 99;
    bool found = !c.found;
    EXPECT_TRUE(FindPattern(c.flags, c.mode, c.pattern, c.text, found, err))
        << "mode " << c.mode << " /" << c.pattern << "/ in [" << c.text << "]: " << err.Mess;
    EXPECT_EQ(found, c.found) << "mode " << c.mode << " /" << c.pattern << "/ in [" << c.text << "]";
    EXPECT_EQ(err.Code, 0) << "mode " << c.mode << " /" << c.pattern << "/";
  }
}

TEST_F(ExtRegExTest, FindPatternArgumentErrors) {
  struct Case {
    int mode;
    const char* pattern;
    const char* text;
    int code;
    const char* mess;
    const char* info;
  };
  // Null pattern gives 800 and null text 801; mode 4 and mode -1 both give 802. Info gets the
  // pattern in braces only when there is one.
  const Case cases[] = {
      {0, nullptr, "abc", 800, "null pattern", "FindPattern"},
      {3, "x", nullptr, 801, "null text", "FindPattern"},
      {4, "x", "abc", 802, "unknown regexmode", "FindPattern, {x}"},
      {-1, "x", "abc", 802, "unknown regexmode", "FindPattern, {x}"},
  };
  for (const auto& c : cases) {
    RegExError err;
    bool found = true;
    EXPECT_FALSE(FindPattern(0, c.mode, c.pattern, c.text, found, err)) << c.code;
    // found is reset to false even when the call fails.
    EXPECT_FALSE(found) << c.code;
    EXPECT_EQ(err.Code, c.code);
    EXPECT_EQ(err.Mess, c.mess) << c.code;
    EXPECT_EQ(err.Info, c.info) << c.code;
  }
}

TEST_F(ExtRegExTest, CompileFailuresCarryLibraryMessage) {
  RegExError err;
  bool found = true;
  EXPECT_FALSE(FindPattern(kPosixExt, 0, "a(", "a(", found, err));
  // In mode 0 the code and text come from regcomp and regerror; the GNU modes below report -1 with
  // a non-empty message.
  EXPECT_EQ(err.Code, REG_EPAREN) << "POSIX mode keeps the library's code";
  EXPECT_EQ(err.Info, "CompilePattern, {a(}");
  char expect[256];
  // A zeroed regex_t is enough for regerror to produce the expected text for the code.
  regex_t dummy{};
  regerror(REG_EPAREN, &dummy, expect, sizeof expect);
  EXPECT_EQ(err.Mess, expect);

  EXPECT_FALSE(FindPattern(kGnuExt, 2, "a(", "a(", found, err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_EQ(err.Info, "CompilePattern, {a(}");
  EXPECT_FALSE(err.Mess.empty());

  EXPECT_FALSE(FindPattern(kGnuBasic, 1, "a\\(", "a(", found, err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_EQ(err.Info, "CompilePattern, {a\\(}");
  EXPECT_FALSE(err.Mess.empty());

  // A failed compile leaves no stale pattern behind: the next valid one works.
  EXPECT_TRUE(FindPattern(kPosixExt, 0, "b+", "abb", found, err));
  EXPECT_TRUE(found);
  EXPECT_EQ(err.Code, 0);
}

TEST_F(ExtRegExTest, InfoIsCutOrLeftEmptyForLongPatterns) {
  RegExError err;
  bool found;
  const std::string medium(3000, 'p');
  // Mode 6 fails with 802, and "FindPattern, {" plus 3000 characters is longer than kErrInfoMax,
  // so Info is cut to that length from the front.
  EXPECT_FALSE(FindPattern(0, 6, medium.c_str(), "t", found, err));
  EXPECT_EQ(err.Info.size(), kErrInfoMax);
  EXPECT_EQ(err.Info.substr(0, 15), "FindPattern, {p");

  // "FindPattern" (11) + 8180 = 8191: still written (and cut); one more leaves it empty.
  const std::string atLimit(8180, 'p');
  EXPECT_FALSE(FindPattern(0, 6, atLimit.c_str(), "t", found, err));
  EXPECT_EQ(err.Info.size(), kErrInfoMax);
  const std::string overLimit(8181, 'p');
  // Past the limit Info stays empty, while Code is still set.
  EXPECT_FALSE(FindPattern(0, 6, overLimit.c_str(), "t", found, err));
  EXPECT_EQ(err.Code, 802);
  EXPECT_EQ(err.Info, "");
}

// Recompiling over and over frees the previous patterns (checked by the leak sanitizer) and
// reuses the compiled pattern when the same one is asked for again.
TEST_F(ExtRegExTest, RepeatedCompilesStayCorrect) {
  RegExError err;
  for (int i = 0; i < 300; ++i) {
    const std::string pattern = "x" + std::to_string(i) + "y";
    const std::string text = "ax" + std::to_string(i) + "yb";
    // Each pattern is new in modes 0 to 2, and the second call with "x0" repeats the same pattern
    // and flags, so the kept compiled form is used again and must not match.
    for (int mode = 0; mode <= 2; ++mode) {
      bool found = false;
      ASSERT_TRUE(FindPattern(mode == 0 ? kPosixExt : kGnuExt, mode, pattern.c_str(), text.c_str(),
                              found, err))
          << pattern << " mode " << mode;
      ASSERT_TRUE(found) << pattern << " mode " << mode;
      ASSERT_TRUE(FindPattern(mode == 0 ? kPosixExt : kGnuExt, mode, pattern.c_str(), "x0", found, err));
      ASSERT_FALSE(found) << pattern << " mode " << mode;
    }
    std::string out;
    ASSERT_TRUE(ReplacePattern(kGnuExt, 2, pattern.c_str(), "-", text.c_str(), out, err));
    ASSERT_EQ(out, "a-b");
  }
  // The same text under other flags is compiled anew.
  bool found = false;
  // The same pattern text with REG_ICASE added gives a different result, so the kept pattern is
  // matched on its flags as well.
  ASSERT_TRUE(FindPattern(kPosixExt, 0, "ABC", "abc", found, err));
  EXPECT_FALSE(found);
  ASSERT_TRUE(FindPattern(kPosixExt | REG_ICASE, 0, "ABC", "abc", found, err));
  EXPECT_TRUE(found);
}

// ---- ReplacePattern ----

struct ReplaceCase {
  int flags;
  int mode;
  const char* pattern;
  const char* replace;
  const char* text;
  const char* want;
};

TEST_F(ExtRegExTest, ReplacePatternTable) {
  // Trace for "b*" on "bbab": "bb" becomes "-", then at "ab" the pattern matches empty at the
  // start of the rest, replacement stops and "ab" is copied, giving "-ab".
  const ReplaceCase cases[] = {
      {kPosixExt, 0, "[0-9]+", "#", "a1b22c333", "a#b#c#"},
      {kGnuExt, 2, "[0-9]+", "#", "a1b22c333", "a#b#c#"},
      {kPosixExt, 0, "o", "0", "foo boo", "f00 b00"},
      {kPosixExt, 0, "zz", "!", "abc", "abc"},
      {kPosixExt, 0, "b", "", "abcb", "ac"},
      {kPosixExt, 0, "\\\\", "/", "c:\\a\\b", "c:/a/b"},
      // Each search sees the rest as a text of its own, so "^" matches after every replacement.
      {kPosixExt, 0, "^a", "b", "aaa", "bbb"},
      {kGnuExt, 2, "^a", "b", "aab", "bbb"},
      // An empty match at the start of the rest ends the replacement.
      {kPosixExt, 0, "x*", "-", "abc", "abc"},
      {kPosixExt, 0, "$", "!", "abc", "abc!"},
      {kGnuExt, 2, "$", "!", "abc", "abc!"},
      {kPosixExt, 0, "b*", "-", "bbab", "-ab"},
      // Compiled without match positions by the caller, still replaced correctly.
      {kPosixExt | REG_NOSUB, 0, "b", "X", "abcb", "aXcX"},
      {kGnuExt | static_cast<int>(RE_NO_SUB), 2, "b", "X", "abcb", "aXcX"},
      // Plain substrings.
      {0, 3, "a.", "X", "a.a.b", "XXb"},
      {0, 3, "aa", "b", "aaa", "ba"},
      // Absent pieces and empty texts copy the text.
      {kPosixExt, 0, nullptr, "x", "abc", "abc"},
      {kPosixExt, 0, "b", nullptr, "abc", "abc"},
      {kPosixExt, 0, "b", "x", "", ""},
      {kPosixExt, 0, "b", "x", nullptr, ""},
      {0, 7, "b", "x", "", ""},
  };
  for (const auto& c : cases) {
    RegExError err;
    // out starts non-empty to show that it is replaced, not appended to.
    std::string out = "junk";
    EXPECT_TRUE(ReplacePattern(c.flags, c.mode, c.pattern, c.replace, c.text, out, err))
        << "mode " << c.mode << " /" << (c.pattern ? c.pattern : "(null)") << "/: " << err.Mess;
    EXPECT_EQ(out, c.want) << "mode " << c.mode << " /" << (c.pattern ? c.pattern : "(null)")
                           << "/ in [" << (c.text ? c.text : "(null)") << "]";
    EXPECT_EQ(err.Code, 0);
  }
}

TEST_F(ExtRegExTest, ReplacePatternErrors) {
  RegExError err;
  std::string out = "junk";
  // ReplacePattern refuses mode 1, which FindPattern accepts, and clears out on every failure.
  EXPECT_FALSE(ReplacePattern(kGnuBasic, 1, "a", "b", "abc", out, err));
  EXPECT_EQ(err.Code, 802);
  EXPECT_EQ(err.Mess, "unknown regexmode");
  EXPECT_EQ(err.Info, "ReplacePattern, {a}");
  EXPECT_EQ(out, "");

  out = "junk";
  EXPECT_FALSE(ReplacePattern(kPosixExt, 0, "(", "b", "abc", out, err));
  EXPECT_EQ(err.Code, REG_EPAREN);
  EXPECT_EQ(err.Info, "CompilePattern, {(}");
  EXPECT_EQ(out, "");

  EXPECT_FALSE(ReplacePattern(kGnuExt, 2, "[a", "b", "abc", out, err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_FALSE(err.Mess.empty());
}

TEST_F(ExtRegExTest, ReplacePatternLargeAndAliased) {
  std::string text;
  // 30000 pieces of "k", a digit and ";": each digit grows to the seven characters of "<digit>",
  // so each piece becomes nine.
  for (int i = 0; i < 30000; ++i) text += "k" + std::to_string(i % 10) + ";";
  RegExError err;
  std::string out;
  ASSERT_TRUE(ReplacePattern(kPosixExt, 0, "[0-9]", "<digit>", text.c_str(), out, err));
  EXPECT_EQ(out.size(), 30000u * 9);
  EXPECT_EQ(out.substr(0, 18), "k<digit>;k<digit>;");
  // The text may be the contents of the output.
  ASSERT_TRUE(ReplacePattern(kGnuExt, 2, "<digit>;", "", out.c_str(), out, err));
  EXPECT_EQ(out, std::string(30000, 'k'));
}

// ---- Error record ----

TEST_F(ExtRegExTest, ErrorTextsAndReset) {
  // Codes 800 to 803 have fixed texts; every other code, 0 included, gives "unknown error".
  EXPECT_STREQ(GetRegExErrorText(800), "null pattern");
  EXPECT_STREQ(GetRegExErrorText(801), "null text");
  EXPECT_STREQ(GetRegExErrorText(802), "unknown regexmode");
  EXPECT_STREQ(GetRegExErrorText(803), "unexpected error");
  EXPECT_STREQ(GetRegExErrorText(804), "unknown error");
  EXPECT_STREQ(GetRegExErrorText(0), "unknown error");
  RegExError err{5, "i", "m"};
  // InitRegExError clears all three fields.
  InitRegExError(err);
  EXPECT_EQ(err.Code, 0);
  EXPECT_EQ(err.Info, "");
  EXPECT_EQ(err.Mess, "");
}

TEST_F(ExtRegExTest, ErrorLinesGoToTheLog) {
  const test::ScopedTempDir dir("extregex");
  const std::string log = dir.Path("regex.log");

  RegExError none;
  // Code 0 writes no line and creates no file, yet the call reports success.
  EXPECT_TRUE(AppendRegExError(log.c_str(), none));
  EXPECT_FALSE(std::filesystem::exists(log)) << "no line for Code 0";

  RegExError err;
  bool found;
  ASSERT_FALSE(FindPattern(0, 0, nullptr, "x", found, err));
  EXPECT_TRUE(AppendRegExError(log.c_str(), err));
  // The file is opened for appending so the second line follows the one AppendRegExError wrote.
  FILE* stream = std::fopen(log.c_str(), "a");
  ASSERT_NE(stream, nullptr);
  ASSERT_FALSE(FindPattern(0, 5, "p", "x", found, err));
  EXPECT_TRUE(WriteRegExError(stream, err));
  // As with AppendRegExError, a record with code 0 adds no line.
  EXPECT_TRUE(WriteRegExError(stream, none));
  std::fclose(stream);

  std::istringstream in(test::ReadFileBytes(log));
  std::string line1, line2, extra;
  ASSERT_TRUE(std::getline(in, line1));
  ASSERT_TRUE(std::getline(in, line2));
  EXPECT_FALSE(std::getline(in, extra)) << extra;
  // Only the ends of the lines are compared, because each starts with a time stamp followed by " :
  // ".
  const std::string want1 = "RegEx Error: 800 -> null pattern [FindPattern]";
  const std::string want2 = "RegEx Error: 802 -> unknown regexmode [FindPattern, {p}]";
  ASSERT_GE(line1.size(), want1.size());
  EXPECT_EQ(line1.substr(line1.size() - want1.size()), want1) << line1;
  ASSERT_GE(line2.size(), want2.size());
  EXPECT_EQ(line2.substr(line2.size() - want2.size()), want2) << line2;
  EXPECT_NE(line1.find(" : "), std::string::npos) << "time-stamped log line: " << line1;
}

}  // namespace
}  // namespace tak
