// Printing of module idents and the ident registry.
#include "commlib/showsccs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/TestSupport.h"

// Registers this module's ident, so the RegisteredIdents test below finds "showsccs_test.cpp" in
// the registry.
TAK_IDENT(showsccs_test, "@(#)showsccs_test.cpp\t2.7 2024-05-05")

namespace tak {
namespace {

using test::CaptureStream;

TEST(ShowSccsid, Forms) {
  // "trace.cpp" has 9 characters, so 21 blanks pad the module name to the 30-column field.
  const std::string name30 = "trace.cpp" + std::string(21, ' ');
  // An ident of the form "@(#)NAME", tab, "VERSION DATE" prints as the name, the date and then the
  // version. A date shorter than 8 columns is right-aligned, so "24" gets six blanks. Program mode
  // prints "NAME version V." and a blank line instead. An ident that cannot be split that way is
  // printed whole, and a null ident prints nothing.
  const struct {
    const char* program;
    const char* ident;
    bool programMode;
    std::string out;
  } cases[] = {
      {"TAK", "@(#)trace.cpp\t1.4 2024-03-01", false,
       "Version information program TAK:\n\t" + name30 + "\t2024-03-01\t1.4\n"},
      {nullptr, "@(#)trace.cpp\t1.4 2024-03-01", false, "\t" + name30 + "\t2024-03-01\t1.4\n"},
      {nullptr, "@(#)trace.cpp\t1.4 24", false, "\t" + name30 + "\t      24\t1.4\n"},
      {nullptr, "@(#)TAK_INFORMIX\t3.1 2024-03-01", true, "TAK_INFORMIX version 3.1.\n\n"},
      {nullptr, "@(#)no version here", false, "\tno version here\n"},
      {nullptr, "@(#)no version here", true, "no version here.\n\n"},
      {nullptr, "plain\tnoblank", false, "\tplain\tnoblank\n"},
      {nullptr, nullptr, false, ""},
  };
  // A program name adds the "Version information program" header before the line, as the first
  // case shows.
  for (const auto& c : cases) {
    const std::string out =
        CaptureStream([&](FILE* f) { ShowSccsid(f, c.program, c.ident, c.programMode); });
    // A null ident is shown as "(null)", because streaming a null char pointer is undefined.
    EXPECT_EQ(out, c.out) << (c.ident ? c.ident : "(null)");
  }
}

// Overlong fields are cut: the 80-character name to 63 characters, and the 40-character version
// and 40-character date to 31 each. The output order is still name, date, version.
TEST(ShowSccsid, CutsLongFields) {
  const std::string longName(80, 'n');
  const std::string longVersion(40, 'v');
  const std::string ident = "@(#)" + longName + "\t" + longVersion + " " + std::string(40, 'd');
  const std::string out =
      CaptureStream([&](FILE* f) { ShowSccsid(f, nullptr, ident.c_str(), false); });
  EXPECT_EQ(out, "\t" + std::string(63, 'n') + "\t" + std::string(31, 'd') + "\t" +
                            std::string(31, 'v') + "\n");
}

TEST(PrintIdents, HeaderOnceThenEveryIdentThenClosingLine) {
  const char* idents[] = {"@(#)a.cpp\t1.0 2024-01-01", "@(#)b.cpp\t1.1 2024-01-02", nullptr};
  const std::string text =
      CaptureStream([&](FILE* f) { PrintIdents(f, "TAK_INFORMIX", idents); });
  EXPECT_EQ(text.find("Version information program TAK_INFORMIX:\n"), 0u);
  // A search from offset 1 finds no second header, so the header is printed only once per call.
  EXPECT_EQ(text.find("Version information", 1), std::string::npos);
  const std::size_t a = text.find("\ta.cpp");
  const std::size_t b = text.find("\tb.cpp");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // Idents are printed in array order.
  EXPECT_LT(a, b);
  EXPECT_THAT(text, ::testing::EndsWith("End of version information.\n"));
}

TEST(RegisteredIdents, HoldsEveryLinkedModuleAndEndsWithNull) {
  const char* const* idents = RegisteredIdents();
  bool sawTest = false;
  bool sawLibrary = false;
  std::size_t n = 0;
  for (; idents[n] != nullptr; ++n) {
    const std::string ident = idents[n];
    sawTest = sawTest || ident.find("showsccs_test.cpp") != std::string::npos;
    // A position of 4 means the library's file name directly follows the four-character "@(#)"
    // marker.
    sawLibrary = sawLibrary || ident.find("showsccs.cpp") == 4;
  }
  EXPECT_TRUE(sawTest);
  EXPECT_TRUE(sawLibrary);
  // RegisterIdent appends after the last entry and moves the null terminator one slot on. n is the
  // count taken just before, so the late ident lands at index n.
  EXPECT_TRUE(RegisterIdent("@(#)late.cpp\t1.0 2024-01-01"));
  EXPECT_STREQ(RegisteredIdents()[n], "@(#)late.cpp\t1.0 2024-01-01");
  EXPECT_EQ(RegisteredIdents()[n + 1], nullptr);
}

// PrintBuildDetails writes one stdout line with its six text fields joined by blanks, then prints
// the idents.
TEST(PrintBuildDetails, OneLineThenIdents) {
  const char* idents[] = {"@(#)a.cpp\t1.0 2024-01-01", nullptr};
  ::testing::internal::CaptureStdout();
  PrintBuildDetails("TAK_INFORMIX", "3.1", "2024-06-01", "12:00", "Linux", "gcc", idents);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("TAK_INFORMIX 3.1 2024-06-01 12:00 Linux gcc\n"), 0u);
  EXPECT_THAT(out, ::testing::HasSubstr("\ta.cpp"));

  ::testing::internal::CaptureStdout();
  // A null version prints as an empty field, hence the double blank in "P  d". A null ident list
  // prints no ident lines.
  PrintBuildDetails("P", nullptr, "d", "t", "s", "c", nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "P  d t s c\n");
}

}  // namespace
}  // namespace tak
