// Directory trees, resource files, start-up environment and unique log and temporary files.
#include "manager/TAV_FileFunc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "support/TestSupport.h"

// environ is declared here so the test can swap in a hand-built environment array and later
// restore the real one.
extern char** environ;

namespace tak {
namespace {

namespace fs = std::filesystem;

// Thin wrappers that let the shared byte-reading and byte-writing helpers take filesystem paths.
std::string ReadFile(const fs::path& p) { return test::ReadFileBytes(p.string()); }
void WriteFile(const fs::path& p, std::string_view content) { test::WriteFileBytes(p.string(), content); }

// Each test runs in a fresh temporary directory that is also the working directory.
class TAVFileFuncTest : public ::testing::Test {
 protected:
  // The old working directory is saved before the switch so TearDown can leave the temporary
  // directory. ResetTAVDirectories drops any top or work setting left by earlier tests.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_);
    ResetTAVDirectories();
  }
  // Back out of the directory before it is removed.
  void TearDown() override {
    fs::current_path(old_);
    ResetTAVDirectories();
  }
  // Members are initialised in declaration order, so tmp_ exists before dir_ reads it. dir_ is
  // canonical so that expected paths match the absolute paths the code builds, even when the temp
  // path passes through a symbolic link.
  const test::ScopedTempDir tmp_{"tavfile"};
  const fs::path dir_ = fs::canonical(tmp_.path());
  fs::path old_;
};

// Short absolute settings make each expected result a plain join: top-tree directories sit under
// /t and work-tree directories under /w.
TEST_F(TAVFileFuncTest, BuildOperationsJoinTheSettingsAndNames) {
  ASSERT_TRUE(SetTAVTopDir("/t"));
  ASSERT_TRUE(SetTAVWorkDir("/w"));
  std::string out, d;
  struct Case {
    const char* what;
    std::string got;
    const char* expected;
  };
  // run calls a builder that writes into the shared out buffer and returns a copy of it. Each
  // table row therefore keeps its own result, even though every row uses the same buffer.
  auto run = [&](auto fn) {
    fn();
    return out;
  };
  // The template and profile builders fill two strings, the i and d forms. Swapping out and d
  // between rows captures each form in turn. The last row shows that names are joined as given, so
  // "../x y" goes through unchanged.
  const Case cases[] = {
      {"GroupDir", run([&] { BuildGroupDir(out); }), "/t/Groups"},
      {"GroupLibOsDir", run([&] { BuildGroupLibOsDir(out); }), "/t/Groups/lib_os_unix"},
      {"GroupIncludeDir", run([&] { BuildGroupIncludeDir(out); }), "/t/Groups/include"},
      {"InterfaceDir", run([&] { BuildInterfaceDir(out); }), "/t/Interfaces"},
      {"TemplateDir", run([&] { BuildTemplateDir(out); }), "/t/Templates"},
      {"ProfileDir", run([&] { BuildProfileDir(out); }), "/t/Profiles"},
      {"BinDir", run([&] { BuildBinDir(out); }), "/t/Bin"},
      {"RelationsDir", run([&] { BuildRelationsDir(out); }), "/t/Relations"},
      {"DtdDir", run([&] { BuildDtdDir(out); }), "/t/Dtd"},
      {"LockDir", run([&] { BuildLockDir(out); }), "/w/Locks"},
      {"OutputDir", run([&] { BuildOutputDir(out); }), "/w/Output"},
      {"LogDir", run([&] { BuildLogDir(out); }), "/w/Log"},
      {"TempDir", run([&] { BuildTempDir(out); }), "/w/Temp"},
      {"GroupDirSpec", run([&] { BuildGroupDirSpec("informix", out); }), "/t/Groups/informix"},
      {"QuestionFSpec", run([&] { BuildQuestionFSpec("informix", "q1.xml", out); }), "/t/Groups/informix/q1.xml"},
      {"LockFileSpec", run([&] { BuildLockFileSpec("out1", out); }), "/w/Locks/out1.lock"},
      {"TotalOutputDirSpec", run([&] { BuildTotalOutputDirSpec("out1", out); }), "/w/Output/out1"},
      {"OutputFSpec", run([&] { BuildOutputFSpec("out1", "data.xml", out); }), "/w/Output/out1/data.xml"},
      {"InterfaceFSpec", run([&] { BuildInterfaceFSpec("ifx.xml", out); }), "/t/Interfaces/ifx.xml"},
      {"RelationsFSpec", run([&] { BuildRelationsFSpec(out); }), "/t/Relations/relations.xml"},
      {"IptRelationsFSpec", run([&] { BuildIptRelationsFSpec(out); }), "/t/Relations/ipt_relations.xml"},
      {"DtdFSpec", run([&] { BuildDtdFSpec("question.dtd", out); }), "/t/Dtd/question.dtd"},
      {"TemplateFSpec i", run([&] { BuildTemplateFSpec("kelvo", out, d); }), "/t/Templates/kelvo.i_tmpl"},
      {"TemplateFSpec d", run([&] { BuildTemplateFSpec("kelvo", d, out); }), "/t/Templates/kelvo.d_tmpl"},
      {"ProfileFSpec i", run([&] { BuildProfileFSpec("p1", out, d); }), "/t/Profiles/p1.i_prof"},
      {"ProfileFSpec d", run([&] { BuildProfileFSpec("p1", d, out); }), "/t/Profiles/p1.d_prof"},
      {"BinFSpec", run([&] { BuildBinFSpec("prog.sh", out); }), "/t/Bin/prog.sh"},
      {"names used as given", run([&] { BuildDtdFSpec("../x y", out); }), "/t/Dtd/../x y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// These are all the directories Init_TAV_Directories must create, relative to the test directory:
// the top tree and the work tree with their fixed subdirectories.
const char* const kTreeDirs[] = {"top",          "top/Groups",   "top/Interfaces",         "top/Templates",
                                 "top/Profiles", "top/Bin",      "top/Relations",          "top/Dtd",
                                 "top/Groups/lib_os_unix",       "top/Groups/include",     "work",
                                 "work/Locks",   "work/Output",  "work/Log",               "work/Temp"};

// Relative settings must be resolved against the working directory, which SetUp made the temporary
// directory.
TEST_F(TAVFileFuncTest, InitMakesRelativeSettingsAbsoluteAndCreatesTheTrees) {
  OSError err;
  ASSERT_TRUE(Init_TAV_Directories("top", "work", err));
  EXPECT_EQ(GetTAVTopDir(), (dir_ / "top").string());
  EXPECT_EQ(GetTAVWorkDir(), (dir_ / "work").string());
  for (const char* d : kTreeDirs) EXPECT_TRUE(fs::is_directory(dir_ / d)) << d;

  // A second run finds everything in place.
  ASSERT_TRUE(Init_TAV_Directories((dir_ / "top").c_str(), "work", err));
  // A second run with an absolute top and the same relative work must succeed with OS code 0, so
  // directories that already exist count as success.
  EXPECT_EQ(err.Code, 0);
  EXPECT_EQ(GetTAVTopDir(), (dir_ / "top").string());
}

// The limit is 255 characters. "/" followed by 255 x's is 256 characters and is refused, keeping
// "/kept". "/" followed by 254 x's is exactly 255 and is accepted.
TEST_F(TAVFileFuncTest, SettingsLongerThan255CharactersAreRefused) {
  ASSERT_TRUE(SetTAVTopDir("/kept"));
  EXPECT_FALSE(SetTAVTopDir("/" + std::string(255, 'x'))) << "256 characters";
  EXPECT_EQ(GetTAVTopDir(), "/kept");
  EXPECT_TRUE(SetTAVTopDir("/" + std::string(254, 'x'))) << "255 characters";

  OSError err;
  const std::string longTop = "/" + std::string(300, 'x');
  // A top that is too long must fail with ENAMETOOLONG before anything is created, as the missing
  // work directory shows. A null top fails with ENOENT.
  EXPECT_FALSE(Init_TAV_Directories(longTop.c_str(), "work", err));
  EXPECT_EQ(err.Code, ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(dir_ / "work")) << "nothing created";
  EXPECT_FALSE(Init_TAV_Directories(nullptr, "work", err)) << "absent top";
  EXPECT_EQ(err.Code, ENOENT);
}

TEST_F(TAVFileFuncTest, CheckReportsEveryDirectoryWithoutWriteAccess) {
  OSError err;
  ASSERT_TRUE(Init_TAV_Directories("top", "work", err));
  // tmpfile gives an anonymous log. An ftell result of 0 afterwards proves that a successful check
  // logged nothing.
  FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(Check_TAV_Directories(log, "top", "work"));
  EXPECT_EQ(std::ftell(log), 0L) << "nothing logged";

  // One directory is removed from each tree to show that the check reports every missing directory
  // and doesn't stop at the first. top/Bin is still there and must not be reported.
  fs::remove(dir_ / "top/Dtd");
  fs::remove(dir_ / "work/Temp");
  EXPECT_FALSE(Check_TAV_Directories(log, "top", "work"));
  // The writes left the position at the end, so it is rewound before the log is read back.
  std::rewind(log);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, log) != nullptr) text += buf;
  std::fclose(log);
  EXPECT_NE(text.find((dir_ / "top/Dtd").string()), std::string::npos) << text;
  EXPECT_NE(text.find((dir_ / "work/Temp").string()), std::string::npos) << text;
  EXPECT_EQ(text.find((dir_ / "top/Bin").string()), std::string::npos) << text;
}

// The fake environment mixes a normal entry, an entry with an empty name, one without '=', one
// whose value holds '=', and one with an empty value.
TEST_F(TAVFileFuncTest, StartupEnvironmentRecordsNamedEntriesOnly) {
  char a[] = "A=1";
  char hidden[] = "=hidden";
  char noEq[] = "NOEQ";
  char b[] = "B=x=y";
  char empty[] = "C=";
  char* fake[] = {a, hidden, noEq, b, empty, nullptr};
  char** saved = environ;
  // environ is restored right after the call, before any ASSERT could return, so the process never
  // keeps the stack array.
  environ = fake;
  OSError err;
  const bool ok = SaveStartupEnvironment(err);
  environ = saved;
  ASSERT_TRUE(ok) << err.Info;
  // Each entry is stored as name, \x02, value, \x01, split at the first '=', so "B=x=y" becomes B
  // and x=y. The "=hidden" and "NOEQ" entries are dropped. The literal is broken up so that "\x02"
  // "1" isn't read as the single escape \x021.
  EXPECT_EQ(ReadFile(dir_ / "StartupEnvironment"), std::string("A\x02" "1\x01" "B\x02x=y\x01" "C\x02\x01"));

  // The file is rewritten, not appended to.
  char* one[] = {a, nullptr};
  // Saving again with a one-entry environment must leave only that entry.
  environ = one;
  const bool again = SaveStartupEnvironment(err);
  environ = saved;
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadFile(dir_ / "StartupEnvironment"), std::string("A\x02" "1\x01"));
}

// The sample is chosen by the file name without regard to case, as the TAV_Resource.TXT row shows.
// Any other name gets only the header line.
TEST_F(TAVFileFuncTest, CreateResourceFileWritesTheSampleForItsName) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"tak_resource.txt",
       "# resource file\n# sample:\n#KEEP_ASCII_FILES=1\n#DISABLE_UTF8_CONVERSION=1\n#FORCE_OCI7_MODE=1\n"
       "#FORCE_ICONV_DEFAULT_CP=8859_1\n"},
      {"TAV_Resource.TXT", "# resource file\n# sample:\n#TEST_CONNECTION_TIMEOUT=120\n#CONNECTION_TIMEOUT=240\n"},
      {"other.txt", "# resource file\n"},
  };
  for (const Case& c : cases) {
    OSError err;
    ASSERT_TRUE(CreateResourceFile(c.name, err)) << c.name;
    EXPECT_EQ(ReadFile(dir_ / c.name), c.expected) << c.name;
  }
  fs::create_directories(dir_ / "etc");
  OSError err;
  // A path with a directory part still selects the sample by its final file name.
  ASSERT_TRUE(CreateResourceFile((dir_ / "etc/tak_resource.txt").c_str(), err)) << "with a directory";
  EXPECT_EQ(ReadFile(dir_ / "etc/tak_resource.txt"), cases[0].expected) << "with a directory";

  WriteFile(dir_ / "mine.txt", "KEEP_ASCII_FILES=1\n");
  // An existing file counts as success and keeps its content.
  ASSERT_TRUE(CreateResourceFile("mine.txt", err)) << "existing";
  EXPECT_EQ(ReadFile(dir_ / "mine.txt"), "KEEP_ASCII_FILES=1\n") << "existing file untouched";

  // A missing parent directory fails with ENOENT.
  EXPECT_FALSE(CreateResourceFile((dir_ / "nodir/tak_resource.txt").c_str(), err));
  EXPECT_EQ(err.Code, ENOENT);
}

// Only name=value lines survive. Lines starting with '#' after leading blanks are dropped, and so
// are blank lines, lines without '=' and the line with two '=' signs. Blanks around the name and
// value and a trailing \r are stripped, and an empty value is kept.
TEST_F(TAVFileFuncTest, ReadResourceFileKeepsNameValueLines) {
  WriteFile(dir_ / "tak_resource.txt",
            "# resource file\n"
            "   #COMMENTED=1\n"
            "  KEEP_ASCII_FILES  =  1  \n"
            "\n"
            "A=B=C\n"
            "no equals sign\n"
            "FORCE_ICONV_DEFAULT_CP=8859_1\r\n"
            "\tEMPTY=\n");
  TText lines;
  OSError err;
  ASSERT_TRUE(ReadResourceFile("tak_resource.txt", lines, err)) << err.Info;
  const char* expected[] = {"KEEP_ASCII_FILES=1", "FORCE_ICONV_DEFAULT_CP=8859_1", "EMPTY="};
  ASSERT_EQ(lines->Count, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*lines)[i], expected[i]) << i;

  // A failed read must also empty the list, so a caller never sees the lines of an earlier read.
  EXPECT_FALSE(ReadResourceFile("missing.txt", lines, err));
  EXPECT_NE(err.Code, 0);
  EXPECT_EQ(lines->Count, 0) << "cleared";
}

// Both variables get the same value in each row. Unset or empty values fall back to 240 for the
// connection and 120 for the test connection. "0x3c" gives 60 and "010" gives 8, so hex and octal
// prefixes are honoured.
TEST_F(TAVFileFuncTest, TimeoutsComeFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    unsigned long connection;
    unsigned long test;
  } cases[] = {
      {nullptr, 240, 120}, {"", 240, 120}, {"0x3c", 60, 60}, {"010", 8, 8}, {"90", 90, 90},
  };
  for (const Case& c : cases) {
    const auto value = c.value ? std::optional<std::string>(c.value) : std::nullopt;
    // A ScopedEnv restores the earlier value when the iteration ends, and std::nullopt unsets the
    // variable.
    const test::ScopedEnv connection(kConnectionTimeoutKey, value);
    const test::ScopedEnv testConnection(kTestConnectionTimeoutKey, value);
    const char* label = c.value ? c.value : "(unset)";
    EXPECT_EQ(GetConnectionTimeout(), c.connection) << label;
    EXPECT_EQ(GetTestConnectionTimeout(), c.test) << label;
  }
}

TEST_F(TAVFileFuncTest, XmlOutputSettingsComeFromTheTopTreeAndTheEnvironment) {
  // A switch is on when its variable is set to anything, the empty text included.
  struct Case {
    const char* disable;
    const char* keep;
    bool convert;
    bool keepAscii;
  } cases[] = {
      {nullptr, nullptr, true, false}, {"", nullptr, false, false},
      {nullptr, "1", true, true},      {"1", "", false, true},
  };
  // ConvertToUtf8 is the inverse of the disable switch, while KeepAsciiFiles follows its own
  // switch. DtdDir is compared with BuildDtdDir because no top is set in this test.
  for (const Case& c : cases) {
    const test::ScopedEnv disable(kDisableUtf8ConversionKey, c.disable);
    const test::ScopedEnv keep(kKeepAsciiFilesKey, c.keep);
    XmlOutputSettings settings;
    GetXmlOutputSettings(settings);
    std::string dtdDir;
    BuildDtdDir(dtdDir);
    EXPECT_EQ(settings.DtdDir, dtdDir);
    EXPECT_EQ(settings.ConvertToUtf8, c.convert) << (c.disable ? c.disable : "unset");
    EXPECT_EQ(settings.KeepAsciiFiles, c.keepAscii) << (c.keep ? c.keep : "unset");
  }
}

// Log names must be <work>/Log/<prefix><14-digit stamp>_<3-digit counter>.log and the files are
// created empty. Two calls within one second must differ, so the counter has to move on.
TEST_F(TAVFileFuncTest, UniqueLogAndTempFilesAreNamedByStampAndCounter) {
  OSError err;
  ASSERT_TRUE(Init_TAV_Directories("top", "work", err));
  std::string first, second, temp;
  ASSERT_TRUE(CreateUniqueLogFile("TAK_INFORMIX__42_", first, err));
  ASSERT_TRUE(CreateUniqueLogFile("TAK_INFORMIX__42_", second, err));
  const std::regex logName((dir_ / "work/Log/").string() + R"(TAK_INFORMIX__42_\d{14}_\d{3}\.log)");
  EXPECT_TRUE(std::regex_match(first, logName)) << first;
  EXPECT_TRUE(std::regex_match(second, logName)) << second;
  EXPECT_NE(first, second);
  EXPECT_TRUE(fs::is_regular_file(first) && fs::file_size(first) == 0) << first;

  // With both leading arguments empty, the name is just the stamp and counter 000, since Temp
  // holds nothing yet.
  ASSERT_TRUE(CreateUniqueTempFile("", "", temp, err));
  EXPECT_TRUE(std::regex_match(temp, std::regex((dir_ / "work/Temp/").string() + R"(\d{14}_000)"))) << temp;

  // LogFilePtr holds the opened stream, and fputs shows it can be written to.
  LogFilePtr log;
  ASSERT_TRUE(OpenUniqueLogFile("srv_", log, err));
  ASSERT_TRUE(log);
  EXPECT_GT(std::fputs("started\n", log.get()), 0);
}

// Counters 000 through 500 for the current second are created in advance, and the new file must
// carry a later stamp. substr(5, 14) skips "full_" to reach the stamp. Stamps of equal length made
// of digits sort by time when compared as strings.
TEST_F(TAVFileFuncTest, LogFilesOfAFullSecondAreNamedInTheNext) {
  OSError err;
  ASSERT_TRUE(Init_TAV_Directories("top", "work", err));
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  for (int n = 0; n <= 500; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "full_%s_%03d.log", stamp, n);
    WriteFile(dir_ / "work/Log" / name, "");
  }
  std::string path;
  ASSERT_TRUE(CreateUniqueLogFile("full_", path, err)) << err.Mess;
  const std::string name = fs::path(path).filename().string();
  EXPECT_GT(name.substr(5, 14), std::string(stamp)) << path;

  LogFilePtr log;
  // Opening a log must also succeed while the current second is that crowded.
  EXPECT_TRUE(OpenUniqueLogFile("full_", log, err)) << err.Mess;
  EXPECT_TRUE(log);
}

}  // namespace
}  // namespace tak
