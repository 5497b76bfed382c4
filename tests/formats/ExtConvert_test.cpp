// Encoding conversion to UTF-8 with the real iconv: code-page names, the choice of the source
// encoding, loading the library, and file and string conversions with their edge cases.
#include "formats/ExtConvert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tak {
namespace {

using test::ReadFileBytes;
using test::ScopedEnv;
using test::ScopedTempDir;
using test::WriteFileBytes;

class ExtConvertTest : public ::testing::Test {
 protected:
  // Resetting before and after each test keeps the once-only library load and any candidate chosen
  // with SetConversionLibCandidate from carrying over from one test to the next; the string
  // converter's reopen behaviour also depends on starting from this reset state.
  void SetUp() override { ResetConvertState(); }
  void TearDown() override { ResetConvertState(); }

  // Names in the directory other than those given (left-over temporary files).
  std::vector<std::string> OtherEntries(std::initializer_list<std::string> known) const {
    // Collects every directory entry whose file name is not in `known`, so an empty result shows
    // that a conversion left no side files behind.
    std::vector<std::string> others;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
  }

  // Keeps the default-code-page override variable out of each test's environment unless a test
  // sets it, so the default code page comes from the locale by default.
  ScopedEnv force_{kForceIconvDefaultCpEnv, std::nullopt};
  // Every test writes its inputs and outputs here; OtherEntries scans this directory.
  ScopedTempDir dir_{"tak_convert"};
};

// ---- Code-page names ----

TEST_F(ExtConvertTest, CodePageAliasesYieldTheirMethod) {
  // Aliases come in several spellings: database-style names, bare numbers, and ISO or vendor
  // names. "Iso-8859-1", "greek" and "ibm-euccn" expect the same method as their upper-case forms,
  // which pins case-insensitive matching.
  const struct {
    const char* Name;
    int32_t Method;
  } kCases[] = {
      {"we8mswin1252", 6}, {"ISO_1", 6},          {"646", 6},          {"Iso-8859-1", 6},
      {"CP1250", 7},       {"ee8pc852", 7},       {"28593", 8},        {"SE8ISO8859P3", 8},
      {"1257", 9},         {"BLT8PC775", 9},      {"ISO_BIN5", 10},    {"cl8bs2000", 10},
      {"ARABIC", 11},      {"AR8MSWIN1256", 11},  {"greek", 12},       {"EL8MSWIN1253", 12},
      {"HEBREW", 13},      {"IW8MSWIN1255", 13},  {"ISO_BIN9", 14},    {"TR8MSWIN1254", 14},
      {"88600", 15},       {"NE8ISO8859P10", 15}, {"THAI", 16},        {"TH8TISASCII", 16},
      {"ISO_BIND", 17},    {"BLT8ISO8859P13", 17}, {"88604", 18},      {"CEL8ISO8859P14", 18},
      {"28605", 19},       {"WE8ISO8859P15", 19}, {"28606", 20},       {"ISO88606_WIN32", 20},
      {"EUCJP", 21},       {"ja16sjisyen", 21},   {"BIG5", 22},        {"ZHT32TRIS", 22},
      {"CN", 23},          {"ibm-euccn", 23},     {"ZHS16GBK", 23},    {"949", 24},
      {"KO16MSWIN949", 24}, {"37", 25},           {"ibm-037", 25},
  };
  // The name is streamed with each failure so the failing alias can be seen inside the loop.
  for (const auto& c : kCases) EXPECT_EQ(__GetUtfConvFromCodePage(c.Name), c.Method) << c.Name;
}

TEST_F(ExtConvertTest, UnlistedCodePagesYieldZero) {
  // The UTF-8 names, the empty name and unknown ISO parts map to 0. "CP1252 " with a trailing
  // space and "1252x" also map to 0, so a name must match an alias whole, not by prefix.
  for (const char* name : {"UTF8", "UTF-8", "", "KW_UTF8", "8859_12", "ISO-8859-12", "CP1252 ", "1252x"}) {
    EXPECT_EQ(__GetUtfConvFromCodePage(name), 0) << '"' << name << '"';
  }
  // A null name is accepted and gives 0, the same as an unknown one.
  EXPECT_EQ(__GetUtfConvFromCodePage(nullptr), 0);
}

// ---- Choosing the source encoding ----

TEST_F(ExtConvertTest, SourceEncodingOfMethodAndCodePage) {
  // The default is forced to an encoding that appears in no other expectation, so every case that
  // falls back to the default can be recognised.
  ScopedEnv force(kForceIconvDefaultCpEnv, "KOI8-R");
  // Three rules are pinned here. Fixed methods such as 6 and 16–25 ignore the code page. Methods
  // 0, 1, 26, 27 and -3 look the code page up, for example {26, "CP1250"} gives ISO-8859-2. A null
  // or unknown code page, and methods 4 and 5, give the default, for example {26, nullptr} gives
  // KOI8-R.
  const struct {
    int32_t Method;
    const char* CodePage;
    const char* Expected;
  } kCases[] = {
      {6, "CP1250", "ISO-8859-1"},   // a fixed method wins over the code page
      {16, nullptr, "ISO-8859-11"},  {17, nullptr, "ISO-8859-13"}, {21, nullptr, "CP932"},
      {22, nullptr, "BIG5"},         {23, nullptr, "EUC-CN"},      {24, nullptr, "CP949"},
      {25, nullptr, "CP037"},        {26, "CP1250", "ISO-8859-2"}, {0, "we8mswin1252", "ISO-8859-1"},
      {1, "ZHS16GBK", "EUC-CN"},     {27, "1251", "ISO-8859-5"},   {-3, "949", "CP949"},
      {4, "CP1250", "KOI8-R"},       // oem and ansi: the default code page as it stands
      {5, nullptr, "KOI8-R"},        {0, "NO-SUCH", "KOI8-R"},     {26, nullptr, "KOI8-R"},
  };
  for (const auto& c : kCases) {
    std::string out;
    // `out` is reused across cases, so each call must overwrite it rather than append.
    ResolveConversionEncoding(c.Method, c.CodePage, out);
    EXPECT_EQ(out, c.Expected) << c.Method << " " << (c.CodePage ? c.CodePage : "(null)");
  }
}

TEST_F(ExtConvertTest, DefaultCodePageIsLookedUpInTheAliasTable) {
  // The forced default is itself an alias name rather than an iconv encoding name.
  ScopedEnv force(kForceIconvDefaultCpEnv, "we8mswin1252");
  std::string out;
  // When the code page is unknown, the default is taken and then run through the alias table, so
  // "we8mswin1252" becomes ISO-8859-1.
  ResolveConversionEncoding(0, "unknown", out);
  EXPECT_EQ(out, "ISO-8859-1");
  // Method 4 uses the default exactly as given, with no alias lookup, so the raw alias name comes
  // back.
  ResolveConversionEncoding(4, nullptr, out);
  EXPECT_EQ(out, "we8mswin1252");
}

TEST_F(ExtConvertTest, DefaultCodePageWithoutOverrideIsTheLocaleCodeSet) {
  // Under the C locale, glibc reports the code set as ANSI_X3.4-1968, which is what the default
  // must return when nothing overrides it.
  ScopedEnv lcAll("LC_ALL", "C");
  std::string out;
  GetDefaultCodePage(out);
  EXPECT_EQ(out, "ANSI_X3.4-1968");
  // An override set to the empty string behaves like an unset one.
  ScopedEnv empty(kForceIconvDefaultCpEnv, "");
  GetDefaultCodePage(out);
  EXPECT_EQ(out, "ANSI_X3.4-1968");
}

// ---- Loading the library ----

TEST_F(ExtConvertTest, LibraryLoadsOnceFromTheNamedFileOrThePlatform) {
  OSError err;
  // The first load must succeed on the build machine; on failure, Info and Mess explain why.
  ASSERT_TRUE(__InitConversionLib(err)) << err.Info << ": " << err.Mess;
  EXPECT_EQ(err.Code, 0);
  std::string name;
  ASSERT_TRUE(IsConversionLibLoaded(&name));
  // The name records where the entry points came from: a separate iconv library, the C library, or
  // the running process.
  EXPECT_TRUE(name == "libiconv.so.2.2.0" || name == "libc.so.6" || name == "(process)") << name;
  // A second call does not load again: a missing candidate is not even tried.
  SetConversionLibCandidate("libtak_missing_iconv.so", false);
  EXPECT_TRUE(__InitConversionLib(err));
  std::string again;
  IsConversionLibLoaded(&again);
  EXPECT_EQ(again, name);
}

TEST_F(ExtConvertTest, MissingLibraryFailsAndALaterCallTriesAgain) {
  // This takes effect only because SetUp reset the loaded state; otherwise the earlier load would
  // hide it.
  SetConversionLibCandidate("libtak_missing_iconv.so", false);
  OSError err;
  EXPECT_FALSE(__InitConversionLib(err));
  // A load failure reports -1 rather than an errno value. Info names the candidate file, and Mess
  // carries the loader's text, which mentions the same file.
  EXPECT_EQ(err.Code, -1);
  EXPECT_EQ(err.Info, "Error loading shared library libtak_missing_iconv.so");
  EXPECT_NE(err.Mess.find("libtak_missing_iconv.so"), std::string::npos) << err.Mess;
  // A failed load leaves nothing marked as loaded.
  EXPECT_FALSE(IsConversionLibLoaded());
  // A failure is not remembered: after the candidate is restored, the next init loads normally.
  SetConversionLibCandidate(nullptr, true);
  EXPECT_TRUE(__InitConversionLib(err)) << err.Info;
}

TEST_F(ExtConvertTest, LibraryWithoutTheEntryPointsFails) {
  // libm.so.6 loads but lacks the iconv entry points, which exercises the symbol-lookup failure
  // path rather than the file-open one.
  SetConversionLibCandidate("libm.so.6", false);
  OSError err;
  EXPECT_FALSE(__InitConversionLib(err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_EQ(err.Info, "Error loading symbol of library libm.so.6");
  EXPECT_FALSE(IsConversionLibLoaded());
}

TEST_F(ExtConvertTest, ConversionFailsWhenNoLibraryCanBeLoaded) {
  // File conversion loads the library first. When that fails, the call returns -1 before any
  // output file is created.
  SetConversionLibCandidate("libtak_missing_iconv.so", false);
  WriteFileBytes(dir_.Path("in.txt"), "abc\n");
  OSError err;
  EXPECT_FALSE(__ConvertFileToUtf8(nullptr, 6, dir_.Path("in.txt").c_str(), dir_.Path("out.txt").c_str(), err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("out.txt")));
}

// ---- File conversion ----

std::string Repeat(std::size_t n, char c) { return std::string(n, c); }

TEST_F(ExtConvertTest, FileConversionsToAnotherFile) {
  // An unusual default makes the "unknown code page" and "oem" cases show that the default table,
  // not a fixed one, was used.
  ScopedEnv force(kForceIconvDefaultCpEnv, "ISO-8859-7");
  // The lengths are chosen around internal sizes. 8190 single bytes put a two-byte character
  // across position 8191, and 65535 put one across the first 64 KiB read block.
  const std::string a8190 = Repeat(8190, 'a');
  const std::string a65535 = Repeat(65535, 'a');
  const std::string e20000 = Repeat(20000, '\xe9');
  std::string e20000Utf8;
  // Each of these single input bytes becomes two UTF-8 bytes, so the 20000-byte line grows to
  // 40000 bytes.
  for (int i = 0; i < 20000; ++i) e20000Utf8 += "\xc3\xa9";
  // The cases pin the line-end rules. One CR before LF is dropped, and a CR alone at the end
  // becomes LF. A final line without an end gets LF. An empty file stays empty. The no_danger
  // method drops control bytes other than tab, including a lone CR. The ascii method keeps control
  // bytes but drops bytes above 0x7f.
  const struct {
    const char* Label;
    const char* CodePage;
    int32_t Method;
    std::string In;
    std::string Out;
  } kCases[] = {
      {"latin1 with CR LF", nullptr, 6, "caf\xe9\r\nna\xefve\n", "caf\xc3\xa9\nna\xc3\xafve\n"},
      {"last line without line end", nullptr, 6, "a\nb\xe9", "a\nb\xc3\xa9\n"},
      {"last line ending in CR", nullptr, 6, "a\r", "a\n"},
      {"only one CR is cut", nullptr, 6, "a\r\r\nb\rc\n", "a\r\nb\rc\n"},
      {"empty lines", nullptr, 6, "\n\r\n\n", "\n\n\n"},
      {"empty file", nullptr, 6, "", ""},
      {"CP1250 converts as ISO-8859-2", "CP1250", 26, "\xb9\xe6\n", "\xc5\xa1\xc4\x87\n"},
      {"codepage by Oracle name", "we8mswin1252", 26, "\xe9\n", "\xc3\xa9\n"},
      {"unknown code page: default", "NO-SUCH", 0, "\xe1\xe2\n", "\xce\xb1\xce\xb2\n"},
      {"oem: default", nullptr, 4, "\xe1\n", "\xce\xb1\n"},
      {"KW_UTF8 passes UTF-8 unchanged", "kw_utf8", 6, "caf\xc3\xa9\r\nx", "caf\xc3\xa9\nx\n"},
      {"no_conversion", nullptr, 1, "a\xff\r\nb", "a\xff\nb\n"},
      {"no_danger", nullptr, 2, "a\tb\x01" "c\r\n\xe9x\x7f\n", "a\tbc\nx\n"},
      {"no_danger ignores the code page", "KW_UTF8", 2, "a\rb\n", "ab\n"},
      {"ascii", nullptr, 3, "a\x01\xe9" "b\r\n", "a\x01" "b\n"},
      {"line of 20000 latin1 bytes", nullptr, 6, e20000 + "\n", e20000Utf8 + "\n"},
      {"CP932 character across 8191", nullptr, 21, a8190 + "\x82\xa0" "b\n",
       a8190 + "\xe3\x81\x82" "b\n"},
      {"CP932 character across a read block", nullptr, 21, a65535 + "\x82\xa0\n" + "c\n",
       a65535 + "\xe3\x81\x82\n" + "c\n"},
      {"EBCDIC line by line", nullptr, 25, "\xc1\xc2\r\n\xc3\n", "AB\nC\n"},
      {"EBCDIC last line: only one CR is cut", nullptr, 25, "\xc1\r\r", "A\r\n"},
      {"EBCDIC long line", nullptr, 25, Repeat(70000, '\xc1') + "\n", Repeat(70000, 'A') + "\n"},
      {"BIG5", nullptr, 22, "\xa4\xa4\n", "\xe4\xb8\xad\n"},
      {"EUC-CN", nullptr, 23, "\xd6\xd0\n", "\xe4\xb8\xad\n"},
      {"CP949", nullptr, 24, "\xb0\xa1\n", "\xea\xb0\x80\n"},
  };
  for (const auto& c : kCases) {
    const std::string in = dir_.Path("in.txt");
    const std::string out = dir_.Path("out.txt");
    WriteFileBytes(in, c.In);
    // Removing the old output means a stale file from the previous case cannot make a failed write
    // look correct.
    std::filesystem::remove(out);
    OSError err;
    // ASSERT ends the whole loop at the first failed call, because later cases would only read a
    // missing output.
    ASSERT_TRUE(__ConvertFileToUtf8(c.CodePage, c.Method, in.c_str(), out.c_str(), err))
        << c.Label << ": " << err.Code << " " << err.Info << " " << err.Mess;
    EXPECT_EQ(ReadFileBytes(out), c.Out) << c.Label;
    // A conversion to another file must leave the source byte for byte as it was.
    EXPECT_EQ(ReadFileBytes(in), c.In) << c.Label;
    // Any temporary file used while writing must be gone after success.
    EXPECT_TRUE(OtherEntries({"in.txt", "out.txt"}).empty()) << c.Label;
  }
}

TEST_F(ExtConvertTest, LongLineIsWrittenWholeWithoutInsertedBreaks) {
  // 300000 two-byte characters: the line passes every internal buffer size several times.
  std::string in;
  std::string expected;
  for (int i = 0; i < 300000; ++i) {
    in += (i % 7 == 0) ? "\x82\xa0" : "x";
    expected += (i % 7 == 0) ? "\xe3\x81\x82" : "x";
  }
  // The long line ends in CR LF, and then an unterminated last line follows, so both line-end
  // rules apply after the long run.
  WriteFileBytes(dir_.Path("long.txt"), in + "\r\nend");
  OSError err;
  // Method 26 takes the encoding from the code page, here given directly as an iconv name.
  ASSERT_TRUE(__ConvertFileToUtf8("SHIFT_JIS", 26, dir_.Path("long.txt").c_str(), dir_.Path("out.txt").c_str(), err))
      << err.Info;
  EXPECT_EQ(ReadFileBytes(dir_.Path("out.txt")), expected + "\nend\n");
}

TEST_F(ExtConvertTest, SameFileConversions) {
  const struct {
    const char* Label;
    const char* CodePage;
    int32_t Method;
    std::string In;
    std::string Out;
  } kCases[] = {
      {"no_conversion leaves the file untouched", nullptr, 1, "a\r\nb\xff\r\nc", "a\r\nb\xff\r\nc"},
      {"KW_UTF8 leaves the file untouched", "KW_UTF8", 6, "a\r\n\xc3\xa9", "a\r\n\xc3\xa9"},
      {"no_danger rewrites line ends", nullptr, 2, "a\r\nb\x01\r\nc", "a\nb\nc\n"},
      {"ascii rewrites line ends", nullptr, 3, "a\xe9\r\nb", "a\nb\n"},
      {"latin1 converted in place", nullptr, 6, "caf\xe9\r\n", "caf\xc3\xa9\n"},
  };
  for (const auto& c : kCases) {
    const std::string path = dir_.Path("doc.xml");
    WriteFileBytes(path, c.In);
    OSError err;
    ASSERT_TRUE(__ConvertFileToUtf8(c.CodePage, c.Method, path.c_str(), path.c_str(), err)) << c.Label << ": " << err.Info;
    EXPECT_EQ(ReadFileBytes(path), c.Out) << c.Label;
    // An in-place rewrite must not leave a temporary or backup file beside the document.
    EXPECT_TRUE(OtherEntries({"doc.xml"}).empty()) << c.Label;
  }
}

TEST_F(ExtConvertTest, SameFileByAnotherNameIsRecognised) {
  const std::string path = dir_.Path("doc.xml");
  WriteFileBytes(path, "a\r\n");
  // This path differs from `path` as text but names the same file, so sameness must be judged by
  // the file itself, not by comparing the strings.
  const std::string other = dir_.path() + "/./doc.xml";
  OSError err;
  // Method 1 in place leaves the file untouched, so unchanged bytes show that the two names were
  // taken as one file.
  ASSERT_TRUE(__ConvertFileToUtf8(nullptr, 1, path.c_str(), other.c_str(), err));
  EXPECT_EQ(ReadFileBytes(path), "a\r\n");
}

TEST_F(ExtConvertTest, NamesDifferingOnlyInCaseAreDifferentFiles) {
  WriteFileBytes(dir_.Path("doc.xml"), "a\r\n");
  OSError err;
  // On a case-sensitive file system these are two files, so the copy to DOC.XML gets its line ends
  // rewritten. The source keeps its own bytes.
  ASSERT_TRUE(__ConvertFileToUtf8(nullptr, 1, dir_.Path("doc.xml").c_str(), dir_.Path("DOC.XML").c_str(), err));
  EXPECT_EQ(ReadFileBytes(dir_.Path("DOC.XML")), "a\n");
}

TEST_F(ExtConvertTest, InPlaceConversionKeepsThePermissions) {
  const std::string path = dir_.Path("doc.xml");
  WriteFileBytes(path, "\xe9\n");
  // The mode is set to something other than the usual default, so a replacement file created with
  // default permissions would show up in the check below.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  OSError err;
  ASSERT_TRUE(__ConvertFileToUtf8(nullptr, 6, path.c_str(), path.c_str(), err));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ExtConvertTest, ConversionThroughASymbolicLinkKeepsTheLink) {
  const std::string real = dir_.Path("real.xml");
  const std::string link = dir_.Path("link.xml");
  WriteFileBytes(real, "\xe9\n");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  OSError err;
  // Converting through the link must keep the link and change the file it points to, rather than
  // replacing the link with a regular file.
  ASSERT_TRUE(__ConvertFileToUtf8(nullptr, 6, link.c_str(), link.c_str(), err));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFileBytes(real), "\xc3\xa9\n");
}

TEST_F(ExtConvertTest, InvalidByteFailsAndLosesNothing) {
  // With the default set to UTF-8, method 0 and a null code page read the input as UTF-8.
  ScopedEnv force(kForceIconvDefaultCpEnv, "UTF-8");
  // 100000 good bytes come before the bad byte, so much output has already been produced when the
  // failure happens, and it must still not reach the destination.
  const std::string good = Repeat(100000, 'g') + "\n";
  const struct {
    const char* Label;
    int32_t Method;
    std::string In;
    int Errno;  // 0: EILSEQ or EINVAL
  } kCases[] = {
      {"invalid UTF-8 byte after much good data", 0, good + "ok\nbad \xff here\n", EILSEQ},
      {"invalid EUC-CN byte", 23, "\xd6\xd0\xff\n", EILSEQ},
      {"line ends inside a CP932 character", 21, "ab\x82\nc\n", 0},
      {"last line ends inside a CP932 character", 21, "ab\x82", EINVAL},
      {"CP932 character cut by CR LF", 21, "ab\x82\r\n", EINVAL},
  };
  for (const auto& c : kCases) {
    const std::string src = dir_.Path("src.txt");
    const std::string dst = dir_.Path("dst.txt");
    WriteFileBytes(src, c.In);
    // The destination already holds content, so a failed conversion can be seen to leave it
    // intact.
    WriteFileBytes(dst, "previous contents\n");
    OSError err;
    EXPECT_FALSE(__ConvertFileToUtf8(nullptr, c.Method, src.c_str(), dst.c_str(), err)) << c.Label;
    if (c.Errno != 0) {
      EXPECT_EQ(err.Code, c.Errno) << c.Label;
    } else {
      EXPECT_TRUE(err.Code == EILSEQ || err.Code == EINVAL) << c.Label << ": " << err.Code;
    }
    // Conversion failures carry the function name in Info and the iconv errno in Code.
    EXPECT_EQ(err.Info, "ConvertFileToUtf8") << c.Label;
    EXPECT_EQ(ReadFileBytes(dst), "previous contents\n") << c.Label;
    // Onto the source itself: the source stays as it was.
    EXPECT_FALSE(__ConvertFileToUtf8(nullptr, c.Method, src.c_str(), src.c_str(), err)) << c.Label;
    EXPECT_EQ(ReadFileBytes(src), c.In) << c.Label;
    EXPECT_TRUE(OtherEntries({"src.txt", "dst.txt"}).empty()) << c.Label;
  }
}

// ---- Converting while writing ----

// The platform's iconv applied to the whole text at once: what a single-byte table must give.
bool IconvWhole(const char* from, const std::string& in, std::string& out) {
  // iconv_open takes the target encoding first and returns (iconv_t)-1 when either name is
  // unknown.
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four output bytes per input byte, plus slack, is enough for any UTF-8 result of a single-byte
  // encoding.
  out.assign(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char* dst = out.data();
  std::size_t room = out.size();
  // A single call converts everything. iconv returns (size_t)-1 on an invalid or incomplete
  // sequence, and it advances `src`, `left`, `dst` and `room`.
  const bool ok = iconv(cd, &src, &left, &dst, &room) != static_cast<std::size_t>(-1);
  // `room` is what iconv left unused, so this trims `out` to the bytes actually written.
  out.resize(out.size() - room);
  iconv_close(cd);
  return ok;
}

// The converter fed in pieces of whole lines; the output and whether it failed.
bool ConvertInPieces(const char* codePage, int32_t method, const std::string& text, std::size_t linesPerPiece,
                     std::string& out, OSError& err) {
  Utf8LineConverter c;
  out.clear();
  // Open picks the source encoding from the code page and method, as the file conversion does.
  if (!c.Open(codePage, method, err)) return false;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = begin;
    // Each piece takes up to linesPerPiece whole lines. For example, "a\nb\nc" with 2 lines per
    // piece gives "a\nb\n" and then "c".
    for (std::size_t n = 0; n < linesPerPiece && end < text.size(); ++n) {
      const std::size_t nl = text.find('\n', end);
      end = nl == std::string::npos ? text.size() : nl + 1;
    }
    // Only a final piece that lacks its newline is flagged unterminated, so the converter knows to
    // end that line itself.
    const bool unterminated = text[end - 1] != '\n';
    if (!c.Convert(std::string_view(text).substr(begin, end - begin), unterminated, err)) return false;
    out.append(c.Output());
    // Output is taken after each piece and cleared, so a later piece's output is not appended to
    // text already collected.
    c.ClearOutput();
    begin = end;
  }
  // Finish writes anything still held back once all pieces are in, and its output is collected
  // with the rest.
  if (!c.Finish(err)) return false;
  out.append(c.Output());
  return true;
}

TEST_F(ExtConvertTest, SingleByteTablesGiveWhatIconvGives) {
  // Every byte of every ISO 8859 part that the part defines, in lines; the bytes a part leaves
  // undefined are left out here and fail below.
  for (int32_t method = kConv8859_1; method <= kConv8859_16; ++method) {
    // The methods from kConv8859_1 to kConv8859_16 are contiguous, and each names its iconv source
    // encoding in kConversionMethods.
    const char* encoding = kConversionMethods[method].SourceEncoding;
    std::string text;
    std::vector<unsigned char> undefined;
    // Bytes 1 to 255 are tried, but not CR and LF, which the line splitting handles. Byte 0 is
    // never tried.
    for (int b = 1; b < 256; ++b) {
      if (b == '\n' || b == '\r') continue;
      std::string one(1, static_cast<char>(b)), ignored;
      // A byte the platform iconv refuses is kept aside, and the converter must then refuse it
      // too.
      if (!IconvWhole(encoding, one, ignored)) {
        undefined.push_back(static_cast<unsigned char>(b));
        continue;
      }
      text += one;
      // A line break follows every byte value divisible by 32. Every second break is CR LF, so 32
      // gets "\n" and 64 gets "\r\n".
      if (b % 32 == 0) text += b % 64 == 0 ? "\r\n" : "\n";
    }
    // The last line ends in a lone CR, which the per-line output must turn into a plain LF.
    text += "\r\nlast line\r";
    std::string expected;
    ASSERT_TRUE(IconvWhole(encoding, text, expected)) << encoding;
    // What a per-line conversion writes: no "\r" before a line end, "\n" after the last line.
    std::string lineEnds;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // A CR is dropped only when it sits just before an LF or at the very end, matching the
      // line-end rule applied to converted output.
      if (expected[i] == '\r' && (i + 1 == expected.size() || expected[i + 1] == '\n')) continue;
      lineEnds += expected[i];
    }
    lineEnds += '\n';
    // Pieces of 1 and 3 lines split the text in different places, while 1000 lines take it all in
    // one piece.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      std::string got;
      OSError err;
      ASSERT_TRUE(ConvertInPieces(nullptr, method, text, piece, got, err)) << encoding << ": " << err.Mess;
      EXPECT_EQ(got, lineEnds) << encoding << ", " << piece << " lines per piece";
    }
    for (const unsigned char b : undefined) {
      std::string got;
      OSError err;
      // The undefined byte sits on the second line, after a good one, so the failure must be
      // reported even though output already exists.
      EXPECT_FALSE(ConvertInPieces(nullptr, method, "ok\nbad " + std::string(1, static_cast<char>(b)) + "\n", 1,
                                   got, err))
          << encoding << " byte " << int{b};
      EXPECT_EQ(err.Code, EILSEQ);
      EXPECT_EQ(err.Info, "ConvertFileToUtf8");
    }
  }
}

TEST_F(ExtConvertTest, ConverterGivesTheBytesOfTheFileConversion) {
  // Each way a converter can go (unchanged, cleaned, table, iconv in runs, iconv per line),
  // fed in pieces, against __ConvertFileToUtf8 of a file with the same text.
  ScopedEnv force(kForceIconvDefaultCpEnv, "ISO-8859-1");
  // The text mixes CR LF, a lone CR, an empty line, control bytes, high bytes and a last line
  // without an end, so each kind of converter meets every line-end case.
  const std::string latin = "caf\xe9 \xa4\r\nna\xefve\rline\n\n]]> \x01\x7f\xff end";
  const struct {
    const char* Label;
    const char* CodePage;
    int32_t Method;
    std::string Text;
  } kCases[] = {
      {"utf-8 code page passes", kKWUtf8, 0, "a\r\nb\xc3\xa9\r\n\rc"},
      {"no_conversion", nullptr, kConvNoConversion, latin},
      {"no_danger", nullptr, kConvNoDanger, latin},
      {"ascii", nullptr, kConvAscii, latin},
      {"8859-1 by table", "8859-1", 0, latin},
      {"default code page by table", nullptr, kConvAnsi, latin},
      {"CP932 through iconv", nullptr, kConvJapanese, "\x82\xa0\x82\xa2\r\n\x93\xfa\x96\x7b\nabc"},
      {"CP037 through iconv per line", nullptr, kConvEbcdic37, "\xc1\xc2\r\n\xc3\n\xf1"},
  };
  for (const auto& c : kCases) {
    const std::string src = dir_.Path("src.txt");
    const std::string dst = dir_.Path("dst.txt");
    WriteFileBytes(src, c.Text);
    OSError err;
    // The file conversion of the same text is the reference, and each piece size must reproduce it
    // byte for byte.
    ASSERT_TRUE(__ConvertFileToUtf8(c.CodePage, c.Method, src.c_str(), dst.c_str(), err)) << c.Label << ": " << err.Mess;
    const std::string expected = ReadFileBytes(dst);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{100}}) {
      std::string got;
      ASSERT_TRUE(ConvertInPieces(c.CodePage, c.Method, c.Text, piece, got, err)) << c.Label << ": " << err.Mess;
      EXPECT_EQ(got, expected) << c.Label << ", " << piece << " lines per piece";
    }
  }
}

TEST_F(ExtConvertTest, FileArgumentAndOpenFailures) {
  WriteFileBytes(dir_.Path("in.txt"), "a\n");
  const std::string in = dir_.Path("in.txt");
  const std::string missing = dir_.Path("missing.txt");
  const std::string noDir = dir_.Path("no/such/dir/out.txt");
  const struct {
    const char* Label;
    const char* Src;
    const char* Dst;
    int32_t Method;
    int Errno;
    // The rows show the errno and Info expected for each bad argument. A null or empty source
    // gives ENOMEM, and an empty destination gives ENOENT. When the system cannot open a file,
    // Info holds that file's path.
    std::string Info;
  } kCases[] = {
      {"null source", nullptr, "x", 6, ENOMEM, "ConvertFileToUtf8"},
      {"empty source", "", "x", 6, ENOMEM, "ConvertFileToUtf8"},
      {"empty destination", in.c_str(), "", 6, ENOENT, "ConvertFileToUtf8"},
      {"missing source", missing.c_str(), "x", 6, ENOENT, missing},
      {"missing source, no_conversion", missing.c_str(), missing.c_str(), 1, ENOENT, missing},
      {"destination directory missing", in.c_str(), noDir.c_str(), 6, ENOENT, noDir},
      {"destination directory missing, ascii", in.c_str(), noDir.c_str(), 3, ENOENT, noDir},
  };
  for (const auto& c : kCases) {
    OSError err;
    // The method is passed through, so the argument checks are seen to apply to copy-only methods
    // as well.
    EXPECT_FALSE(__ConvertFileToUtf8(nullptr, c.Method, c.Src, c.Dst, err)) << c.Label;
    EXPECT_EQ(err.Code, c.Errno) << c.Label;
    EXPECT_EQ(err.Info, c.Info) << c.Label;
  }
}

TEST_F(ExtConvertTest, UnknownSourceEncodingFails) {
  // Method 5 takes the default exactly as given, so an encoding name iconv does not know reaches
  // iconv_open unchanged.
  ScopedEnv force(kForceIconvDefaultCpEnv, "NO-SUCH-CHARSET");
  WriteFileBytes(dir_.Path("in.txt"), "a\n");
  OSError err;
  EXPECT_FALSE(__ConvertFileToUtf8(nullptr, 5, dir_.Path("in.txt").c_str(), dir_.Path("out.txt").c_str(), err));
  // The unknown encoding is reported as EINVAL, with the name appended to Info, and no output file
  // is created.
  EXPECT_EQ(err.Code, EINVAL);
  EXPECT_EQ(err.Info, "ConvertFileToUtf8: NO-SUCH-CHARSET");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("out.txt")));
}

// Runs `f` with standard output sent into `path`.
template <typename F>
void WithStdoutTo(const std::string& path, F&& f) {
  // Flushing first keeps output buffered before the redirect from landing in the file.
  std::fflush(stdout);
  // The original standard output is duplicated so it can be put back after `f` runs.
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  f();
  // Whatever `f` wrote through stdio is flushed into the file before the descriptor is restored.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

TEST_F(ExtConvertTest, WithoutDestinationTheOutputGoesToStandardOutput) {
  WriteFileBytes(dir_.Path("in.txt"), "caf\xe9\r\n");
  bool ok = false;
  WithStdoutTo(dir_.Path("stdout.txt"), [&] {
    OSError err;
    // A null destination sends the converted text to standard output.
    ok = __ConvertFileToUtf8(nullptr, 6, dir_.Path("in.txt").c_str(), nullptr, err);
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFileBytes(dir_.Path("stdout.txt")), "caf\xc3\xa9\n");
}

// ---- String conversion ----

TEST_F(ExtConvertTest, StringConversions) {
  ScopedEnv force(kForceIconvDefaultCpEnv, "ISO-8859-7");
  const struct {
    const char* Label;
    int32_t Method;
    const char* Src;
    std::size_t DstSize;
    bool Ok;
    std::string Out;
    int Errno;
  } kCases[] = {
      {"latin1", 6, "caf\xe9", 100, true, "caf\xc3\xa9", 0},
      {"latin2 after latin1 reopens", 7, "\xb9", 100, true, "\xc5\xa1", 0},
      {"latin1 again", 6, "\xb9", 100, true, "\xc2\xb9", 0},
      {"method 0: default code page", 0, "\xe1", 100, true, "\xce\xb1", 0},
      {"codepage without name: default", 26, "\xe1", 100, true, "\xce\xb1", 0},
      {"no_conversion also converts from the default", 1, "\xe1", 100, true, "\xce\xb1", 0},
      {"exact room with terminator", 6, "caf\xe9", 6, true, "caf\xc3\xa9", 0},
      {"no room for the terminator", 6, "caf\xe9", 5, false, "", E2BIG},
      {"no room at all", 6, "a", 0, false, "", E2BIG},
      {"null source", 6, nullptr, 0, true, "", 0},
      {"empty source", 6, "", 0, true, "", 0},
      {"invalid byte", 23, "\xff", 100, false, "", EILSEQ},
      {"cut character", 21, "a\x82", 100, false, "", EINVAL},
      {"after a failure the descriptor works again", 21, "\x82\xa0", 100, true, "\xe3\x81\x82", 0},
      {"large room", 6, "\xe9\xe9", static_cast<std::size_t>(-1), true, "\xc3\xa9\xc3\xa9", 0},
  };
  for (const auto& c : kCases) {
    // The destination starts as "junk", so the rows can check that it is replaced by the result,
    // or emptied on failure.
    std::string dst = "junk";
    OSError err;
    // DstSize counts the terminator. The 5-byte UTF-8 result of "caf\xe9" fits in 6 but not in 5.
    EXPECT_EQ(__ConvertStringToUtf8(c.Method, c.Src, c.DstSize, dst, err), c.Ok) << c.Label;
    EXPECT_EQ(dst, c.Out) << c.Label;
    EXPECT_EQ(err.Code, c.Errno) << c.Label;
    if (!c.Ok) {
      EXPECT_EQ(err.Info, "ConvertStringToUtf8") << c.Label;
    }
  }
}

TEST_F(ExtConvertTest, StringLongerThanTheFirstGuessGrowsToTheLimit) {
  // EBCDIC to UTF-8 never needs more than the guess; a long latin1 string does need 2 bytes
  // per byte, and exactly that room (plus terminator) succeeds.
  const std::string src = Repeat(5000, '\xe9');
  // 5000 single bytes become 10000 UTF-8 bytes, which is more than a first size estimate, so the
  // buffer has to grow.
  std::string dst;
  OSError err;
  ASSERT_TRUE(__ConvertStringToUtf8(6, src.c_str(), 10001, dst, err)) << err.Code;
  EXPECT_EQ(dst.size(), 10000u);
  // One byte short of room for the terminator fails with E2BIG.
  EXPECT_FALSE(__ConvertStringToUtf8(6, src.c_str(), 10000, dst, err));
  EXPECT_EQ(err.Code, E2BIG);
}

TEST_F(ExtConvertTest, WideStringConversions) {
  std::string dst;
  OSError err;
  const wchar_t text[] = L"Gr\u00fc\u00dfe \u20ac";
  // The count is in wchar_t units, and the limit counts output bytes plus terminator.
  ASSERT_TRUE(__ConvertStringWideCharToUtf8(kWideWcharT, text, std::wcslen(text), 100, dst, err)) << err.Info;
  EXPECT_EQ(dst, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac");
  EXPECT_TRUE(__ConvertStringWideCharToUtf8(kWideWcharT, text, 0, 100, dst, err));
  EXPECT_EQ(dst, "");
  // A wide kind outside the known constants gives -1 with Info set.
  EXPECT_FALSE(__ConvertStringWideCharToUtf8(5, text, 1, 100, dst, err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_EQ(err.Info, "ConvertStringWideCharToUtf8");
  // The UTF-8 result is 11 bytes, so a limit of 4 cannot hold it.
  EXPECT_FALSE(__ConvertStringWideCharToUtf8(kWideWcharT, text, std::wcslen(text), 4, dst, err));
  EXPECT_EQ(err.Code, E2BIG);
  if constexpr (std::endian::native == std::endian::little) {
    // Four bytes of storage per count: two UCS-2 units each.
    const wchar_t units[] = {static_cast<wchar_t>(0x00420041), static_cast<wchar_t>(0x00E90043)};
    for (int32_t kind : {kWideUcs2, kWideUcs2LE, kWideUcs2Internal}) {
      ASSERT_TRUE(__ConvertStringWideCharToUtf8(kind, units, 2, 100, dst, err)) << kind << " " << err.Info;
      EXPECT_EQ(dst, "ABC\xc3\xa9") << kind;
    }
    // A count of 1 still covers four bytes, because the count is in wchar_t storage. Reading those
    // bytes big-endian gives two units instead.
    ASSERT_TRUE(__ConvertStringWideCharToUtf8(kWideUcs2BE, units, 1, 100, dst, err)) << err.Info;
    EXPECT_EQ(dst, "\xe4\x84\x80\xe4\x88\x80");  // U+4100 U+4200
  }
}

// ---- Wide-character files ----

TEST_F(ExtConvertTest, WideCharacterFiles) {
  // Each code point is laid out as four bytes, least significant first, or reversed when bigEndian
  // is set.
  const auto wide = [](std::initializer_list<uint32_t> chars, bool bigEndian) {
    std::string s;
    for (uint32_t c : chars) {
      const char b[4] = {static_cast<char>(c), static_cast<char>(c >> 8), static_cast<char>(c >> 16),
                         static_cast<char>(c >> 24)};
      if (bigEndian) {
        s.append({b[3], b[2], b[1], b[0]});
      } else {
        s.append(b, 4);
      }
    }
    return s;
  };
  // The cases pass !le, so the bytes are written in the host's own order, as a WCHAR_T file would
  // hold them.
  const bool le = std::endian::native == std::endian::little;
  const struct {
    const char* Label;
    int32_t Kind;
    std::string In;
    std::string Out;
  } kCases[] = {
      {"UCS-2-LE with mark", kWideUcs2LE, std::string("\xff\xfe" "A\0\xe9\0\n\0", 8), "A\xc3\xa9\n"},
      {"UCS-2-LE without mark", kWideUcs2LE, std::string("A\0B\0", 4), "AB"},
      {"UCS-2-BE with mark", kWideUcs2BE, std::string("\xfe\xff\0A\x20\xac", 6), "A\xe2\x82\xac"},
      {"UCS-2 mark only", kWideUcs2, "\xff\xfe", ""},
      {"empty", kWideUcs2, "", ""},
      {"WCHAR_T with mark", kWideWcharT, wide({0xFEFF, 'x', 0x20AC}, !le), "x\xe2\x82\xac"},
      {"WCHAR_T without mark", kWideWcharT, wide({'y', 0x1F600}, !le), "y\xf0\x9f\x98\x80"},
  };
  for (const auto& c : kCases) {
    WriteFileBytes(dir_.Path("w.txt"), c.In);
    OSError err;
    ASSERT_TRUE(__ConvertFileWideCharToUtf8(c.Kind, dir_.Path("w.txt").c_str(), dir_.Path("u.txt").c_str(), err))
        << c.Label << ": " << err.Code << " " << err.Info;
    EXPECT_EQ(ReadFileBytes(dir_.Path("u.txt")), c.Out) << c.Label;
  }
}

TEST_F(ExtConvertTest, WideCharacterFileFailures) {
  const std::string src = dir_.Path("w.txt");
  const std::string dst = dir_.Path("u.txt");
  OSError err;
  // Three bytes cannot be whole UCS-2 units, so EINVAL is reported and no output file is created.
  WriteFileBytes(src, std::string("A\0B", 3));
  EXPECT_FALSE(__ConvertFileWideCharToUtf8(kWideUcs2LE, src.c_str(), dst.c_str(), err));
  EXPECT_EQ(err.Code, EINVAL);
  EXPECT_EQ(err.Info, "ConvertFileWideCharToUtf8");
  EXPECT_FALSE(std::filesystem::exists(dst));
  // An unknown wide kind is rejected with -1 before any file work.
  EXPECT_FALSE(__ConvertFileWideCharToUtf8(5, src.c_str(), dst.c_str(), err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_EQ(err.Info, "ConvertFileWideCharToUtf8");
  // A missing source is reported with the system errno.
  EXPECT_FALSE(__ConvertFileWideCharToUtf8(kWideUcs2, dir_.Path("none").c_str(), dst.c_str(), err));
  EXPECT_EQ(err.Code, ENOENT);
}

TEST_F(ExtConvertTest, LargeWideCharacterFileStreamsAcrossReadBlocks) {
  // An odd number of bytes before the mark-less data would misalign; 100001 UCS-2 units put a
  // character across every 64 KiB read block.
  std::string in("\xff\xfe", 2);
  std::string expected;
  for (int i = 0; i < 100001; ++i) {
    // Each unit becomes three UTF-8 bytes, so the in-place output (300003 bytes) is larger than
    // the input (200004 bytes).
    in.append("\xac\x20", 2);
    expected += "\xe2\x82\xac";
  }
  WriteFileBytes(dir_.Path("w.txt"), in);
  OSError err;
  ASSERT_TRUE(__ConvertFileWideCharToUtf8(kWideUcs2LE, dir_.Path("w.txt").c_str(), dir_.Path("w.txt").c_str(), err))
      << err.Info;
  EXPECT_EQ(ReadFileBytes(dir_.Path("w.txt")), expected);
}

// ---- Multibyte to wide characters ----

TEST_F(ExtConvertTest, MultibyteFileToWideCharactersAndBack) {
  // The multibyte input is read through the locale, so a UTF-8 locale is set for the decoding.
  ScopedEnv lcAll("LC_ALL", "C.UTF-8");
  WriteFileBytes(dir_.Path("mb.txt"), "a\xc3\xa9\r\n\xe2\x82\xac");
  OSError err;
  ASSERT_TRUE(__ConvertFileMultibyteToUnicode(dir_.Path("mb.txt").c_str(), dir_.Path("w.txt").c_str(), err))
      << err.Info << " " << err.Mess;
  // FF FE, then two-byte little-endian units, every line ended by 0A 00.
  EXPECT_EQ(ReadFileBytes(dir_.Path("w.txt")),
            std::string("\xFF\xFE" "a\0" "\xE9\0" "\n\0" "\xAC\x20" "\n\0", 12));
  // The byte-order mark written above lets both the little-endian kind and the plain kind read the
  // file back to the same text.
  ASSERT_TRUE(__ConvertFileWideCharToUtf8(kWideUcs2LE, dir_.Path("w.txt").c_str(), dir_.Path("u.txt").c_str(), err));
  EXPECT_EQ(ReadFileBytes(dir_.Path("u.txt")), "a\xc3\xa9\n\xe2\x82\xac\n");
  ASSERT_TRUE(__ConvertFileWideCharToUtf8(kWideUcs2, dir_.Path("w.txt").c_str(), dir_.Path("u.txt").c_str(), err));
  EXPECT_EQ(ReadFileBytes(dir_.Path("u.txt")), "a\xc3\xa9\n\xe2\x82\xac\n");

  // A character beyond U+FFFF becomes a surrogate pair.
  WriteFileBytes(dir_.Path("mb.txt"), "\xf0\x9f\x98\x80");
  ASSERT_TRUE(__ConvertFileMultibyteToUnicode(dir_.Path("mb.txt").c_str(), dir_.Path("w.txt").c_str(), err));
  EXPECT_EQ(ReadFileBytes(dir_.Path("w.txt")), std::string("\xFF\xFE" "\x3D\xD8" "\x00\xDE" "\n\0", 8));
}

TEST_F(ExtConvertTest, MultibyteFileFailures) {
  OSError err;
  {
    ScopedEnv lcAll("LC_ALL", "C.UTF-8");
    WriteFileBytes(dir_.Path("mb.txt"), "ok\nbad\xff\n");
    // An invalid byte on the second line fails with -1 and a fixed message, and the output file is
    // not created.
    EXPECT_FALSE(__ConvertFileMultibyteToUnicode(dir_.Path("mb.txt").c_str(), dir_.Path("w.txt").c_str(), err));
    EXPECT_EQ(err.Code, -1);
    EXPECT_EQ(err.Info, "ConvertFileMultibyteToUnicode");
    EXPECT_EQ(err.Mess, "Invalid multibyte character found");
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("w.txt")));
  }
  {
    // A locale name the system cannot load makes the conversion fail before the input is read.
    ScopedEnv lcAll("LC_ALL", "xx_NOWHERE.NOTHING");
    EXPECT_FALSE(__ConvertFileMultibyteToUnicode(dir_.Path("mb.txt").c_str(), dir_.Path("w.txt").c_str(), err));
    EXPECT_EQ(err.Code, -1);
    EXPECT_EQ(err.Mess, "System locale could not be set");
  }
}

}  // namespace
}  // namespace tak
