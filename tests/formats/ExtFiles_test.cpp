// File utilities: existence, paths, directories, unique names, lock files, whole-file load
// and save, stream writers, log lines, copies, directory listings and ODBC ini reading, each
// against real files in a fresh temporary directory. The ini tests set ODBCINI and HOME
// themselves and restore them afterwards.
#include "formats/ExtFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tak {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Copies a TStrings list into a std::vector, reading indexes 0 to Count()-1, so that gmock
// matchers such as ElementsAre can compare the list as one value.
std::vector<std::string> Items(const TStrings& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

// Each test runs with the fresh temporary directory as the working directory and the umask
// cleared. Relative names used by a test therefore land in dir_, and the modes that Mode reads are
// exactly the ones the code under test asked for.
class ExtFilesTest : public ::testing::Test {
 protected:
  // The old working directory is saved before chdir so that TearDown can return to it. umask(0)
  // hands back the previous mask, which TearDown restores.
  void SetUp() override {
    // If the working directory is longer than this buffer, getcwd returns nullptr and the ASSERT
    // below stops the test.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // With the mask cleared, expectations such as 0770 or 0660 check the bits the library passed
    // to mkdir, open or chmod, with no process mask removing any of them.
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    // Back out of the directory before it is removed.
    ASSERT_EQ(::chdir(oldCwd_.c_str()), 0);
  }

  // Builds an absolute name under the fixture directory, for example Path("f") gives dir_ + "/f".
  // Because the working directory is dir_, tests can use "f" and Path("f") for the same file.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes a fixture file; the test fails when the bytes did not all land.
  static void Write(const std::string& path, const std::string& bytes) {
    // The helper's own result is not trusted; the size check that follows is what proves the bytes
    // landed.
    test::WriteFileBytes(path, bytes);
    std::error_code ec;
    // The overload that takes an error_code returns (uintmax_t)-1 instead of throwing, so a file
    // that is missing or unreadable fails this comparison with the path in the message.
    ASSERT_EQ(std::filesystem::file_size(path, ec), bytes.size()) << path;
  }
  static std::string Read(const std::string& path) { return test::ReadFileBytes(path); }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // that return void, and this one returns a value.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so a directory compares equal to 0770u.
    return st.st_mode & 07777;
  }

  // tmp_ is declared before dir_, and members are initialised in declaration order, so tmp_
  // already exists when dir_ binds to its path. The directory is removed only after TearDown has
  // left it.
  const test::ScopedTempDir tmp_{"extfiles"};
  const std::string& dir_ = tmp_.path();
  std::string oldCwd_;
  mode_t oldMask_ = 0;
};

// ---- Existence and paths ----

TEST_F(ExtFilesTest, ExistenceTellsFilesFromDirectories) {
  Write(Path("f"), "x");
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0700), 0);
  // The symlink points at a regular file, so the cases below expect __FileExists to follow it and
  // report a file, not a directory.
  ASSERT_EQ(::symlink(Path("f").c_str(), Path("link").c_str()), 0);
  struct Case {
    const char* spec;
    bool file;
    bool dir;
  };
  // The std::string objects own the paths, so the c_str pointers stored in cases stay valid for
  // the whole loop.
  const std::string f = Path("f"), d = Path("d"), link = Path("link"), missing = Path("missing");
  const Case cases[] = {
      {f.c_str(), true, false},   {d.c_str(), false, true}, {link.c_str(), true, false},
      {missing.c_str(), false, false}, {"", false, false},     {nullptr, false, false},
  };
  for (const Case& c : cases) {
    // A null spec is given the label "(null)" so that a failure message never streams a null char
    // pointer.
    const char* name = c.spec ? c.spec : "(null)";
    EXPECT_EQ(__FileExists(c.spec), c.file) << name;
    EXPECT_EQ(__DirExists(c.spec), c.dir) << name;
  }
}

TEST_F(ExtFilesTest, IsAbsDirAcceptsSlashOrDriveSlash) {
  struct Case {
    const char* spec;
    bool abs;
  };
  // A spec counts as absolute if it starts with '/', or if it is a letter followed by ":/". "C:x"
  // lacks the slash, "1:/x" has a digit instead of a letter, and "C" is too short.
  const Case cases[] = {{"/", true},   {"/a/b", true}, {"C:/x", true}, {"z:/", true},  {"C:x", false},
                        {"1:/x", false}, {"a/b", false}, {"", false},    {"C", false},   {nullptr, false}};
  for (const Case& c : cases) EXPECT_EQ(__IsAbsDir(c.spec), c.abs) << (c.spec ? c.spec : "(null)");
}

// The working directory is dir_ (set in SetUp), so a relative spec such as "sub/f" becomes dir_ +
// "/sub/f". An absolute spec is returned unchanged.
TEST_F(ExtFilesTest, AbsPathPrefixesWorkingDirectory) {
  std::string out;
  ASSERT_TRUE(__GetAbsPath("/etc/x", out));
  EXPECT_EQ(out, "/etc/x");
  ASSERT_TRUE(__GetAbsPath("sub/f", out));
  EXPECT_EQ(out, dir_ + "/sub/f");
  // An empty spec fails and also clears out; the next line checks that out was emptied, not left
  // holding the earlier result.
  EXPECT_FALSE(__GetAbsPath("", out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(__GetAbsPath(nullptr, out));
}

// The result must equal dir_ exactly, which is the directory that SetUp changed to.
TEST_F(ExtFilesTest, CurrentDirectoryIsTheWorkingDirectory) {
  OSError err;
  std::string out;
  ASSERT_TRUE(__GetCurrentDirectory(out, err));
  EXPECT_EQ(out, dir_);
}

TEST_F(ExtFilesTest, CurrentDirectoryLongerThan255Fails) {
  // Build a working directory of more than 255 characters below the fixture.
  std::string deep = dir_;
  // Each pass of the loop adds 41 characters ("/" and 40 'd'). For example, with a 20-character
  // dir_ and a limit of 255, six passes take the length to 20+6*41 = 266.
  OSError err;
  while (deep.size() <= kMaxCurrentDirLen) deep += "/" + std::string(40, 'd');
  ASSERT_TRUE(__ForceDirectories(deep.c_str(), err)) << err.Mess;
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  // out is pre-filled so the test can show that the failed call empties it.
  std::string out = "stale";
  EXPECT_FALSE(__GetCurrentDirectory(out, err));
  EXPECT_EQ(err.Code, ERANGE);
  EXPECT_EQ(out, "");
}

// Expansion prefixes the working directory but does not normalise the path: "." becomes dir_ +
// "/.". It succeeds only when the entry exists.
TEST_F(ExtFilesTest, ExpandFileSpecNeedsAnExistingEntry) {
  Write(Path("f"), "x");
  OSError err;
  std::string out;
  ASSERT_TRUE(__ExpandFileSpec("f", out, err));
  EXPECT_EQ(out, Path("f"));
  ASSERT_TRUE(__ExpandFileSpec(".", out, err));
  EXPECT_EQ(out, dir_ + "/.");

  EXPECT_FALSE(__ExpandFileSpec("nope", out, err));
  EXPECT_EQ(err.Code, ENOENT);
  // On failure, Info holds the expanded path that was tried, not the spec as given. A null spec
  // reports the literal text "NULL" instead.
  EXPECT_EQ(err.Info, Path("nope"));
  EXPECT_EQ(out, "");

  EXPECT_FALSE(__ExpandFileSpec(nullptr, out, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "NULL");
}

TEST_F(ExtFilesTest, CompareFileSpecsByDeviceAndInode) {
  Write(Path("a"), "1");
  Write(Path("b"), "1");
  // a2 is a hard link, so it shares a's device and inode. b has the same content but is a separate
  // file.
  ASSERT_EQ(::link(Path("a").c_str(), Path("a2").c_str()), 0);
  OSError err;
  // same is an int preset to -1, so the test would notice if a successful call left it unwritten.
  // A match gives 1, even between an absolute spec and a relative one.
  int same = -1;
  ASSERT_TRUE(__CompareFileSpecs(Path("a").c_str(), "a2", same, err));
  EXPECT_EQ(same, 1);
  ASSERT_TRUE(__CompareFileSpecs("a", "b", same, err));
  EXPECT_EQ(same, 0);
  EXPECT_FALSE(__CompareFileSpecs("a", "missing", same, err));
  EXPECT_EQ(err.Code, ENOENT);
  // When the comparison fails, Info names only the spec that could not be read, not both specs.
  EXPECT_EQ(err.Info, "missing");

  uint64_t inoA = 0, inoA2 = 0;
  ASSERT_TRUE(__GetINode("a", inoA, err));
  ASSERT_TRUE(__GetINode("a2", inoA2, err));
  EXPECT_EQ(inoA, inoA2);
  EXPECT_FALSE(__GetINode(nullptr, inoA, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "NULL");
}

TEST_F(ExtFilesTest, FileStatusOfRegularFilesOnly) {
  Write(Path("f"), "12345");
  const std::time_t before = std::time(nullptr);
  OSError err;
  FileStatus st;
  ASSERT_TRUE(__GetFileStatus("f", st, err));
  EXPECT_EQ(st.Size, 5);
  // The file was written just before the time was taken. The bounds allow one second ahead and
  // sixty seconds back, to cover timestamp rounding and a coarse clock.
  EXPECT_LE(st.ModifyTime, before + 1);
  EXPECT_GT(st.ModifyTime, before - 60);

  int32_t size = -1;
  ASSERT_TRUE(__GetFileSize("f", size, err));
  EXPECT_EQ(size, 5);

  // A directory is not treated as a file here: __GetFileSize reports ENOENT rather than EISDIR.
  // The size preset to 7 must be reset to 0.
  ASSERT_EQ(::mkdir("d", 0700), 0);
  size = 7;
  EXPECT_FALSE(__GetFileSize("d", size, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "d");
  EXPECT_EQ(size, 0);

  EXPECT_FALSE(__GetFileStatus("missing", st, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "missing");
}

TEST_F(ExtFilesTest, FileLocationInfoIsCleared) {
  // Every field starts non-empty. The six fields concatenated give "" only if the call has emptied
  // all of them.
  FileLocationInfo info{"a", "b", "c", "d", "e", "f"};
  __GetFileLocationInfo(info);
  EXPECT_EQ(info.Drive + info.Server + info.Share + info.Directory + info.FileName + info.Extension, "");
}

// ---- Directories ----

TEST_F(ExtFilesTest, MakeDirectoryToleratesExistingDirectoryOnly) {
  OSError err;
  ASSERT_TRUE(__MakeDirectory("d", err));
  // The new directory gets mode 0770. Since SetUp cleared the umask, this is the mode the call
  // requested.
  EXPECT_EQ(Mode(Path("d")), 0770u);
  // Asking for a directory that already exists succeeds and sets err.Code back to 0. Asking where
  // a regular file already exists fails with EEXIST, and Info names that file.
  EXPECT_TRUE(__MakeDirectory("d", err)) << "existing directory";
  EXPECT_EQ(err.Code, 0);

  Write(Path("f"), "");
  EXPECT_FALSE(__MakeDirectory("f", err)) << "existing file";
  EXPECT_EQ(err.Code, EEXIST);
  EXPECT_EQ(err.Info, "f");

  // Unlike __ForceDirectories, this call does not create missing parents; it fails with ENOENT.
  EXPECT_FALSE(__MakeDirectory("no/such/parent", err));
  EXPECT_EQ(err.Code, ENOENT);
}

TEST_F(ExtFilesTest, ForceDirectoriesCreatesMissingLevels) {
  OSError err;
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0700), 0);
  // Only the levels below "a" are missing; both of them are created.
  ASSERT_TRUE(__ForceDirectories(Path("a/b/c").c_str(), err)) << err.Mess;
  EXPECT_TRUE(__DirExists(Path("a/b").c_str()));
  EXPECT_TRUE(__DirExists(Path("a/b/c").c_str()));

  ASSERT_TRUE(__ForceDirectories("x/y", err));
  EXPECT_TRUE(__DirExists(Path("x").c_str()));
  EXPECT_TRUE(__DirExists(Path("x/y").c_str()));

  // Doubled and trailing slashes must not produce an empty component that makes mkdir fail.
  ASSERT_TRUE(__ForceDirectories("p//q/", err)) << "doubled and trailing slashes";
  EXPECT_TRUE(__DirExists(Path("p/q").c_str()));

  // Calling it again on a path that already exists still succeeds.
  ASSERT_TRUE(__ForceDirectories(Path("a/b/c").c_str(), err)) << "already there";
}

TEST_F(ExtFilesTest, ForceDirectoriesStopsAtFirstFailure) {
  Write(Path("file"), "");
  OSError err;
  // The walk stops at the first component that is not a directory. Info names that component
  // ("file"), not the whole spec, and nothing below it is created.
  EXPECT_FALSE(__ForceDirectories("file/sub/deeper", err));
  EXPECT_EQ(err.Code, EEXIST);
  EXPECT_EQ(err.Info, "file");
  EXPECT_FALSE(__DirExists(Path("file/sub").c_str()));
}

TEST_F(ExtFilesTest, RemoveAndChangeDirectory) {
  OSError err;
  ASSERT_EQ(::mkdir("d", 0700), 0);
  Write(Path("d/f"), "");
  // Removing a directory does not delete its contents: a non-empty directory fails with ENOTEMPTY
  // until the test itself unlinks the file.
  EXPECT_FALSE(__RemoveDirectory("d", err));
  EXPECT_EQ(err.Code, ENOTEMPTY);
  ASSERT_EQ(::unlink(Path("d/f").c_str()), 0);
  EXPECT_TRUE(__RemoveDirectory("d", err));
  EXPECT_FALSE(__DirExists("d"));

  ASSERT_EQ(::mkdir("e", 0700), 0);
  // This changes the process working directory. TearDown changes back to oldCwd_, so later tests
  // are not affected.
  ASSERT_TRUE(__ChangeDirectory("e", err));
  std::string cwd;
  ASSERT_TRUE(__GetCurrentDirectory(cwd, err));
  EXPECT_EQ(cwd, Path("e"));
  EXPECT_FALSE(__ChangeDirectory("missing", err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "missing");
}

TEST_F(ExtFilesTest, CheckWriteAccessLeavesNothingBehind) {
  OSError err;
  ASSERT_EQ(::mkdir("w", 0700), 0);
  ASSERT_TRUE(__CheckWriteAccess("w", err)) << err.Mess;
  TStrings left;
  // After the probe, listing the directory with "*" must return nothing, so whatever the check
  // created has been removed again.
  ASSERT_TRUE(__GenerateOneLevelFileListOk("w", "*", left, err));
  EXPECT_EQ(left.Count(), 0);

  EXPECT_FALSE(__CheckWriteAccess("missing", err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "missing");

  // The EACCES case runs only for non-root users; on a 0500 directory it must fail and name the
  // directory in Info.
  if (::geteuid() != 0) {  // the superuser writes everywhere
    ASSERT_EQ(::mkdir("ro", 0500), 0);
    EXPECT_FALSE(__CheckWriteAccess("ro", err));
    EXPECT_EQ(err.Code, EACCES);
    EXPECT_EQ(err.Info, "ro");
  }
}

// ---- Unique names ----

std::string Stamp(std::time_t t) {
  // Formats t in local time as 14 digits, year to seconds, which is the stamp form that the
  // unique-name functions use. The 32-byte buffer holds the 14 digits plus the terminator.
  char buf[32];
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

TEST_F(ExtFilesTest, UniqueFileNamesCountUpWithinOneSecond) {
  OSError err;
  std::string first, second;
  // Two calls within one second: retried in a fresh directory if the second changed between them.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt uses a new subdirectory so the counter starts again at _000. The loop stops
    // once both names share everything except the last 8 characters, the "_NNN.log" counter and
    // suffix.
    const std::string sub = "u" + std::to_string(attempt);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_TRUE(__CreateUniqueFileSpec(sub.c_str(), "pre_", ".log", first, err)) << err.Mess;
    ASSERT_TRUE(__CreateUniqueFileSpec(sub.c_str(), "pre_", ".log", second, err)) << err.Mess;
    if (first.substr(0, first.size() - 8) == second.substr(0, second.size() - 8)) break;
  }
  // Because sub is relative, the returned name keeps the directory exactly as it was given, for
  // example "u0/pre_" + 14 digits + "_000.log".
  const std::regex form(R"(u\d/pre_\d{14}_\d{3}\.log)");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_EQ(first.substr(first.size() - 8), "_000.log") << first;
  EXPECT_EQ(second.substr(second.size() - 8), "_001.log") << second;
  EXPECT_TRUE(__FileExists(first.c_str()));
  // The unique name is also created as an empty file, so the next call must move on to _001.
  EXPECT_EQ(Read(second), "");
}

TEST_F(ExtFilesTest, UniqueNamesDefaultToWorkingDirectoryAndEmptyAffixes) {
  OSError err;
  std::string out;
  // A null directory gives the absolute working directory. A null prefix or suffix is treated as
  // empty, leaving just the stamp and the counter.
  ASSERT_TRUE(__CreateUniqueFileSpec(nullptr, nullptr, nullptr, out, err));
  EXPECT_TRUE(std::regex_match(out, std::regex(dir_ + R"(/\d{14}_\d{3})"))) << out;

  ASSERT_TRUE(__CreateUniqueDirSpec(nullptr, "d_", nullptr, out, err));
  EXPECT_TRUE(std::regex_match(out, std::regex(dir_ + R"(/d_\d{14}_\d{3})"))) << out;
  EXPECT_TRUE(__DirExists(out.c_str()));
  // The directory variant creates the directory with mode 0770, just as __MakeDirectory does.
  EXPECT_EQ(Mode(out), 0770u);
}

TEST_F(ExtFilesTest, UniqueNamesOfAFullSecondWaitForTheNext) {
  // Every name of the current second is taken (by another process, say).
  const std::time_t now = std::time(nullptr);
  // Pre-creates every counter from 000 to kMaxUniqueNameCounter for the current second, so the
  // function has to move to a later second and start again at _000.
  for (int n = 0; n <= kMaxUniqueNameCounter; ++n) {
    char counter[8];
    std::snprintf(counter, sizeof counter, "_%03d", n);
    Write(Path("x" + Stamp(now) + counter + ".s"), "");
  }
  OSError err;
  std::string out;
  ASSERT_TRUE(__CreateUniqueFileSpec(dir_.c_str(), "x", ".s", out, err)) << err.Info << " " << err.Mess;
  // Skipping dir_.size()+2 characters drops the "/" and the prefix "x", so name starts with the
  // 14-digit stamp.
  const std::string name = out.substr(dir_.size() + 2);  // "/x" before the stamp
  // The stamps have a fixed width, so comparing them as strings orders them by time. This also
  // holds if the second changed before the call.
  EXPECT_GT(name.substr(0, 14), Stamp(now)) << out;
  EXPECT_EQ(name.substr(14), "_000.s") << out;
}

TEST_F(ExtFilesTest, MoreNamesThanASecondHoldsAreAllHandedOut) {
  std::set<std::string> names;
  std::map<std::string, int> perSecond;
  // Asks for 11 more names than one second's counter range can hold. Every name must be distinct,
  // even when the run crosses into a new second.
  for (int i = 0; i < kMaxUniqueNameCounter + 11; ++i) {
    OSError err;
    std::string out;
    ASSERT_TRUE(__CreateUniqueFileSpec(dir_.c_str(), "q", ".xml", out, err)) << i << ": " << err.Mess;
    ASSERT_TRUE(names.insert(out).second) << out;
    const std::string name = out.substr(dir_.size() + 2);
    // Within one second the counters run 000, 001, ... without gaps.
    const int expected = perSecond[name.substr(0, 14)]++;
    char counter[8];
    std::snprintf(counter, sizeof counter, "_%03d", expected);
    EXPECT_EQ(name.substr(14, 4), counter) << out;
  }
}

TEST_F(ExtFilesTest, UniqueNameInMissingDirectoryReportsSystemError) {
  OSError err;
  std::string out;
  EXPECT_FALSE(__CreateUniqueFileSpec("missing", "", ".x", out, err));
  EXPECT_EQ(err.Code, ENOENT);
  // Info holds the path that was attempted, which begins with the directory that was given
  // followed by "/".
  EXPECT_THAT(err.Info, ::testing::StartsWith("missing/"));
}

TEST_F(ExtFilesTest, TmpNamCreatesFileInWorkingDirectory) {
  OSError err;
  std::string a, b;
  ASSERT_TRUE(__GetTmpNam(a, err)) << err.Mess;
  ASSERT_TRUE(__GetTmpNam(b, err)) << err.Mess;
  // Names are the absolute working directory plus "tmp" and six letters or digits. Each call gives
  // a different name and creates the file empty.
  EXPECT_TRUE(std::regex_match(a, std::regex(dir_ + "/tmp[A-Za-z0-9]{6}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(__FileExists(a.c_str()));
  EXPECT_EQ(Read(a), "");
}

// ---- Files ----

TEST_F(ExtFilesTest, TouchFileRefusesExistingFile) {
  OSError err;
  ASSERT_TRUE(__TouchFile("t", err));
  EXPECT_EQ(Read(Path("t")), "");
  // A second touch of an existing file is refused, and Info names the file. __CreateCP819File
  // refuses in the same way.
  EXPECT_FALSE(__TouchFile("t", err));
  EXPECT_EQ(err.Code, 17);
  EXPECT_EQ(err.Info, "t");
  ASSERT_TRUE(__CreateCP819File("c", err));
  EXPECT_FALSE(__CreateCP819File("c", err));
  EXPECT_EQ(err.Code, 17);
}

TEST_F(ExtFilesTest, DeleteAndMoveReportTheirNames) {
  OSError err;
  Write(Path("a"), "data");
  ASSERT_TRUE(__MoveFile("a", "b", err));
  EXPECT_FALSE(__FileExists("a"));
  EXPECT_EQ(Read(Path("b")), "data");

  EXPECT_FALSE(__MoveFile("a", "c", err));
  EXPECT_EQ(err.Code, ENOENT);
  // A failed move reports both names in Info, joined by ", ".
  EXPECT_EQ(err.Info, "a, c");

  ASSERT_TRUE(__DeleteFile("b", err));
  EXPECT_FALSE(__FileExists("b"));
  EXPECT_FALSE(__DeleteFile("b", err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "b");
}

TEST_F(ExtFilesTest, CopyFileCopiesBlocksAndTruncatesTarget) {
  std::string data;
  // The bytes i*7, truncated to char, cycle through varied values including NUL, so any text
  // handling or early stop would show up.
  for (int i = 0; i < 40000; ++i) data += static_cast<char>(i * 7);  // spans three blocks
  Write(Path("src"), data);
  // The target starts out longer than the source, so equality afterwards shows that it was
  // truncated, not just overwritten.
  Write(Path("dst"), std::string(50000, 'z'));
  OSError err;
  ASSERT_TRUE(__CopyFile("src", "dst", err)) << err.Mess;
  EXPECT_EQ(Read(Path("dst")), data);
  ASSERT_TRUE(__CopyFile("src", "new", err));
  EXPECT_EQ(Read(Path("new")), data);

  Write(Path("empty"), "");
  // Copying an empty source leaves the target at zero bytes.
  ASSERT_TRUE(__CopyFile("empty", "dst", err));
  EXPECT_EQ(Read(Path("dst")), "");
}

TEST_F(ExtFilesTest, CopyFileFailuresNameTheFileConcerned) {
  Write(Path("src"), "abc");
  OSError err;
  EXPECT_FALSE(__CopyFile("missing", "dst", err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "missing");
  // The source is opened first: when it is missing, no target file is created. A missing target
  // directory is reported with the target's name in Info.
  EXPECT_FALSE(__FileExists("dst")) << "no target when the source cannot be opened";

  EXPECT_FALSE(__CopyFile("src", "nodir/dst", err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "nodir/dst");
}

TEST_F(ExtFilesTest, CopyFileOntoItselfKeepsTheData) {
  Write(Path("src"), "precious");
  ASSERT_EQ(::link(Path("src").c_str(), Path("alias").c_str()), 0);
  OSError err;
  // Opening the target truncates it, so copying a file onto itself would empty it. Both the same
  // name and a hard link to it must be refused, and the bytes must survive. The same-name case
  // gives EINVAL with Info "src, src".
  EXPECT_FALSE(__CopyFile("src", "src", err));
  EXPECT_EQ(err.Code, EINVAL);
  EXPECT_EQ(err.Info, "src, src");
  EXPECT_FALSE(__CopyFile("src", "alias", err));
  EXPECT_EQ(Read(Path("src")), "precious");
}

TEST_F(ExtFilesTest, PermissionsAndLockFiles) {
  OSError err;
  Write(Path("f"), "");
  ASSERT_TRUE(__ChMod("f", 0640, err));
  EXPECT_EQ(Mode(Path("f")), 0640u);
  // Full permissions here means 0770, which matches what the directory calls create.
  ASSERT_TRUE(__SetFullFilePermissions("f", err));
  EXPECT_EQ(Mode(Path("f")), 0770u);
  EXPECT_FALSE(__ChMod("missing", 0600, err));
  EXPECT_EQ(err.Code, ENOENT);

  // A lock file is created with mode 0660 and only if it does not exist yet, so a second holder is
  // refused until __DeleteLockFile removes it.
  ASSERT_TRUE(__CreateLockFile("out.lock", err));
  EXPECT_EQ(Mode(Path("out.lock")), 0660u);
  EXPECT_FALSE(__CreateLockFile("out.lock", err)) << "second holder";
  EXPECT_EQ(err.Code, 17);
  EXPECT_EQ(err.Info, "out.lock");
  ASSERT_TRUE(__DeleteLockFile("out.lock", err));
  EXPECT_FALSE(__FileExists("out.lock"));
  EXPECT_FALSE(__DeleteLockFile("out.lock", err));
  EXPECT_EQ(err.Code, ENOENT);
  ASSERT_TRUE(__CreateLockFile("out.lock", err)) << "free again";
}

// ---- Whole-file load and save ----

TEST_F(ExtFilesTest, SaveAndLoadRoundTripBinaryData) {
  // The explicit length keeps the embedded NUL. The data also holds CR LF and 0xff, which would
  // expose any text-mode translation or any stop at a NUL.
  const std::string data("a\0b\r\n\xff\x01z", 8);
  OSError err;
  ASSERT_TRUE(__SaveDataToFile("bin", data.data(), data.size(), err));
  // loaded and size are pre-filled so the test shows that the load replaces both rather than
  // appending or leaving them alone.
  std::vector<char> loaded{'o', 'l', 'd'};
  std::size_t size = 99;
  ASSERT_TRUE(__LoadDataFromFile("bin", loaded, size, err));
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(std::string(loaded.begin(), loaded.end()), data);

  const std::string shorter = "xy";
  ASSERT_TRUE(__SaveDataToFile("bin", shorter.data(), shorter.size(), err));
  EXPECT_EQ(Read(Path("bin")), "xy") << "truncated";
}

TEST_F(ExtFilesTest, LoadOfEmptyFileGivesNoData) {
  OSError err;
  // A null pointer with size 0 creates an empty file. Loading it gives size 0 and clears the
  // vector's earlier 'x'.
  ASSERT_TRUE(__SaveDataToFile("empty", nullptr, 0, err));
  std::vector<char> data{'x'};
  std::size_t size = 5;
  ASSERT_TRUE(__LoadDataFromFile("empty", data, size, err));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(data.empty());
}

TEST_F(ExtFilesTest, LoadAndSaveErrors) {
  ASSERT_EQ(::mkdir("d", 0700), 0);
  struct Case {
    const char* spec;
    int code;
    const char* info;
  };
  // A null spec reports "NULL", an empty spec reports "", and a directory reports EISDIR. Every
  // failure must still clear data and size.
  const Case cases[] = {{nullptr, ENOENT, "NULL"}, {"", ENOENT, ""}, {"missing", ENOENT, "missing"}, {"d", EISDIR, "d"}};
  for (const Case& c : cases) {
    const char* name = c.spec ? c.spec : "(null)";
    OSError err;
    std::vector<char> data{'x'};
    std::size_t size = 3;
    EXPECT_FALSE(__LoadDataFromFile(c.spec, data, size, err)) << name;
    EXPECT_EQ(err.Code, c.code) << name;
    EXPECT_EQ(err.Info, c.info) << name;
    EXPECT_TRUE(data.empty()) << name;
    EXPECT_EQ(size, 0u) << name;
  }
  OSError err;
  EXPECT_FALSE(__SaveDataToFile(nullptr, "x", 1, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_FALSE(__SaveDataToFile("", "x", 1, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_FALSE(__SaveDataToFile("nodir/f", "x", 1, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "nodir/f");
  // Writes to /dev/full fail with ENOSPC, which exercises the write-error path of the save.
  EXPECT_FALSE(__SaveDataToFile("/dev/full", "x", 1, err)) << "no room";
  EXPECT_EQ(err.Code, ENOSPC);
  EXPECT_EQ(err.Info, "/dev/full");
}

// ---- Writing to open streams ----

TEST_F(ExtFilesTest, RecordsAndLinesEndWithTheirTerminator) {
  OSError err;
  const std::string written = test::CaptureStream([&](FILE* f) {
    // The text is split into two literals because a hex escape absorbs the hex digits after it, so
    // "\x02b" would be a single character.
    EXPECT_TRUE(__WriteRecordToFile(f, '\x01', "a\x02" "b", err));
    EXPECT_TRUE(__WriteRecordToFile(f, '\x01', "", err));
    // Traced, the expected output is "a\x02b" plus '\x01', then '\x01' alone for the empty record,
    // nothing for null text, "line\n", nothing for the null line, "raw" with no terminator, and
    // nothing for the null data.
    EXPECT_TRUE(__WriteRecordToFile(f, '\x01', nullptr, err)) << "absent text writes nothing";
    EXPECT_TRUE(__WriteLineToFile(f, "line", err));
    EXPECT_TRUE(__WriteLineToFile(f, nullptr, err));
    EXPECT_TRUE(__WriteDataToFile(f, "raw", 3, err));
    EXPECT_TRUE(__WriteDataToFile(f, nullptr, 0, err));
  });
  EXPECT_EQ(written, "a\x02" "b\x01\x01line\nraw");
}

TEST_F(ExtFilesTest, FailedStreamWriteReportsItsCause) {
  FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  // Without buffering, the fwrite inside the call fails at once with ENOSPC, not at a later flush.
  std::setvbuf(f, nullptr, _IONBF, 0);  // every write reaches the device at once
  OSError err;
  EXPECT_FALSE(__WriteDataToFile(f, "abc", 3, err));
  EXPECT_EQ(err.Code, ENOSPC);
  // Stream writes have no file name, so Info is empty. A null stream reports ENOENT.
  EXPECT_EQ(err.Info, "");
  EXPECT_FALSE(__WriteLineToFile(f, "abc", err));
  EXPECT_EQ(err.Code, ENOSPC);
  std::fclose(f);
  EXPECT_FALSE(__WriteDataToFile(nullptr, "abc", 3, err));
  EXPECT_EQ(err.Code, ENOENT);
}

TEST_F(ExtFilesTest, AppendLineToFileAppends) {
  OSError err;
  // The first call creates the file. Each call adds the text and a '\n'.
  ASSERT_TRUE(__AppendLineToFile("lines", "one", err));
  ASSERT_TRUE(__AppendLineToFile("lines", "two", err));
  EXPECT_EQ(Read(Path("lines")), "one\ntwo\n");
  EXPECT_FALSE(__AppendLineToFile("nodir/lines", "x", err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "nodir/lines");
}

// ---- Log lines ----

TEST_F(ExtFilesTest, LogLinesCarryDateAndTime) {
  // Each log line starts with "YYYY-MM-DD HH:MM:SS : ". Null text writes the stamp alone.
  ASSERT_TRUE(__AppendLineToLog("log", "Start TAK"));
  ASSERT_TRUE(__AppendLineToLog("log", nullptr));
  FILE* f = std::fopen(Path("log").c_str(), "a");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(__WriteLineToLog(f, std::string(5000, 'L').c_str()));
  // Flushed by the writer: visible before the stream is closed.
  EXPECT_THAT(Read(Path("log")), ::testing::EndsWith(std::string(5000, 'L') + "\n"));
  std::fclose(f);

  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} : )";
  // The regex must match the whole file, so there are exactly three lines and the 5000-character
  // line is not cut.
  const std::regex whole(stamp + "Start TAK\n" + stamp + "\n" + stamp + "L{5000}\n");
  EXPECT_TRUE(std::regex_match(Read(Path("log")), whole)) << Read(Path("log"));
}

TEST_F(ExtFilesTest, LogWritingFailsQuietly) {
  // The log writers take no OSError and report failure only through their result. A null stream or
  // name, a missing directory, or a failed flush each give false.
  EXPECT_FALSE(__WriteLineToLog(nullptr, "x"));
  EXPECT_FALSE(__AppendLineToLog("nodir/log", "x"));
  EXPECT_FALSE(__AppendLineToLog(nullptr, "x"));
  FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(__WriteLineToLog(f, "x")) << "flush fails on a full device";
  std::fclose(f);
}

// ---- Directory listings ----

TEST(ExtFilesMask, MatchesByStarPosition) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  // A null, empty or "*" mask matches everything, and matching is case-sensitive. Prefix and
  // suffix are checked separately and may overlap, so "abc" matches both "ab*bc" and "abc*abc". A
  // mask without '*' must equal the whole name.
  const Case cases[] = {
      {"anything", "", true},        {"anything", nullptr, true},   {"anything", "*", true},
      {"a.out", "*.out*", true},     {"b.txt", "*.out*", true},     {"a.out", "*.out", true},
      {"a.out.bak", "*.out", false}, {"q1", "q*", true},            {"xq1", "q*", false},
      {"abc", "ab*bc", true},        {"abXbc", "ab*bc", true},      {"abc", "abc*abc", true},
      {"a.log", "a*.log", true},     {"b.log", "a*.log", false},    {"name", "name", true},
      {"Name", "name", false},       {"name", "nam", false},        {"", "*x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileNameMatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << (c.mask ? c.mask : "(null)");
}

TEST_F(ExtFilesTest, ListsKeepFilesOrDirectoriesMatchingMask) {
  ASSERT_EQ(::mkdir("L", 0700), 0);
  // Some names match "*.out" and some do not ("a.out.bak", "q1"). A directory, a symlink to a file
  // and a dangling symlink are added below.
  for (const char* f : {"a.out", "a.out.bak", "q1", "b.out"}) Write(Path(std::string("L/") + f), "");
  ASSERT_EQ(::mkdir("L/d.out", 0700), 0);
  ASSERT_EQ(::mkdir("L/sub", 0700), 0);
  ASSERT_EQ(::symlink("a.out", Path("L/link.out").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("L/dangling.out").c_str()), 0);

  OSError err;
  TStrings files;
  // The list starts with "stale" so the test shows that it is cleared before being filled.
  TStrings__Add(files, "stale");
  ASSERT_TRUE(__GenerateOneLevelFileListOk("L", "*.out", files, err));
  // Entries are directory + "/" + name. The symlink to a file counts as a file; the dangling link
  // and the directory d.out do not.
  EXPECT_THAT(Items(files), UnorderedElementsAre("L/a.out", "L/b.out", "L/link.out"));

  // A trailing slash in the directory is not doubled in the entries.
  ASSERT_TRUE(__GenerateOneLevelFileListOk("L/", "q*", files, err));
  EXPECT_THAT(Items(files), ElementsAre("L/q1"));

  TStrings dirs;
  // The directory listing has only real subdirectories, not "." or "..". An empty mask matches all
  // of them.
  ASSERT_TRUE(__GenerateOneLevelDirListOk("L", "", dirs, err));
  EXPECT_THAT(Items(dirs), UnorderedElementsAre("L/d.out", "L/sub"));

  ASSERT_TRUE(__GenerateOneLevelDirListOk("L\\", "*", dirs, err)) << "backslash repaired";
  EXPECT_THAT(Items(dirs), UnorderedElementsAre("L/d.out", "L/sub"));

  // A missing directory fails with ENOENT, names the directory in Info, and still leaves the list
  // empty.
  EXPECT_FALSE(__GenerateOneLevelFileListOk("missing", "*", files, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "missing");
  EXPECT_EQ(files.Count(), 0);
}

// ---- ODBC ini files ----

std::vector<std::string> Lines(const TText& t) {
  std::vector<std::string> out;
  // TText is used like a pointer (-> and *). This copies its lines into a vector so matchers can
  // compare them.
  for (int32_t i = 0; i < t->Count; ++i) out.push_back((*t)[i]);
  return out;
}

// The fixture's temporary directory (working directory) and the texts the ini readers fill.
// Tests that change ODBCINI or HOME do so through test::ScopedEnv.
class OdbcIniTest : public ExtFilesTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the working directory and umask are set before the driver file
    // is written.
    ExtFilesTest::SetUp();
    ASSERT_TRUE(TText__Create(keys_));
    ASSERT_TRUE(TText__Create(values_));
    ASSERT_TRUE(TText__Create(names_));
    ASSERT_TRUE(TText__Create(descs_));
    // An existing driver file for the data sources that should count as valid.
    driver_ = Path("libdrv.so");
    Write(driver_, "");
  }

  std::string driver_;
  TText keys_, values_, names_, descs_;
};

// ---- Default ini file ----

TEST_F(OdbcIniTest, DefaultIniComesFromOdbciniThenHome) {
  std::string out;
  // The ScopedEnv is held in an optional so it can be re-emplaced. emplace destroys the old guard
  // first, which restores the variable, and then sets the new value.
  std::optional<test::ScopedEnv> odbcini(std::in_place, "ODBCINI", "/etc/custom.ini");
  const test::ScopedEnv home("HOME", "/home/someone");
  ASSERT_TRUE(__GetDefaultODBCIniFSpec(out));
  EXPECT_EQ(out, "/etc/custom.ini");

  odbcini.emplace("ODBCINI", std::nullopt);
  ASSERT_TRUE(__GetDefaultODBCIniFSpec(out));
  // Without ODBCINI, the name is HOME plus "/.odbc.ini".
  EXPECT_EQ(out, "/home/someone/.odbc.ini");

  odbcini.emplace("ODBCINI", "");
  ASSERT_TRUE(__GetDefaultODBCIniFSpec(out)) << "empty ODBCINI counts as unset";
  EXPECT_EQ(out, "/home/someone/.odbc.ini");
}

TEST_F(OdbcIniTest, DefaultIniFallsBackToPasswordDatabase) {
  const test::ScopedEnv noOdbcini("ODBCINI", std::nullopt);
  const test::ScopedEnv noHome("HOME", std::nullopt);
  std::string out;
  const passwd* pw = ::getpwuid(::getuid());
  // Which branch runs depends on the machine's password entry. Without a home directory there, the
  // call fails and leaves out empty.
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
    EXPECT_FALSE(__GetDefaultODBCIniFSpec(out));
    EXPECT_EQ(out, "");
  } else {
    ASSERT_TRUE(__GetDefaultODBCIniFSpec(out));
    std::string expected = pw->pw_dir;
    // A '/' is added only if the home directory lacks one, so the expected name never has a
    // doubled slash.
    if (expected.back() != '/') expected += '/';
    EXPECT_EQ(out, expected + ".odbc.ini");
  }
}

// ---- Section blocks ----

TEST_F(OdbcIniTest, BlockByKeyTakesOneSection) {
  TText lines;
  ASSERT_TRUE(TText__Create(lines));
  // "  [DS]" has leading blanks and is not taken as the header, and a "[DS]" inside a comment is
  // ignored. The section used is "[DS] trailing text" up to "[Next]".
  for (const char* l : {"; [DS] in a comment", "  [DS]", "[Other]", "a=1", "[DS] trailing text", " Key1 = v 1 ",
                        "empty=", "   =   ", "novalue", "; comment=x", "=anon", "k2=a=b", "[Next]", "after=x"})
    ASSERT_TRUE(TText__Add(lines, l));
  ASSERT_TRUE(__GetBlockByKey(lines, "DS", keys_, values_));
  // Keys and values are trimmed but keep inner blanks, and the line is split at the first '='
  // ("k2=a=b"). Lines with an empty value, with no '=', or starting with ';' are dropped. "=anon"
  // keeps its empty key.
  EXPECT_THAT(Lines(keys_), ElementsAre("Key1", "", "k2"));
  EXPECT_THAT(Lines(values_), ElementsAre("v 1", "anon", "a=b"));

  ASSERT_TRUE(__GetBlockByKey(lines, "Next", keys_, values_)) << "last section runs to the end";
  EXPECT_THAT(Lines(keys_), ElementsAre("after"));

  // Looking up a missing section fails and empties keys_. An empty or null key, or a null text,
  // also fails.
  EXPECT_FALSE(__GetBlockByKey(lines, "Missing", keys_, values_));
  EXPECT_THAT(Lines(keys_), IsEmpty());
  EXPECT_FALSE(__GetBlockByKey(lines, "", keys_, values_));
  EXPECT_FALSE(__GetBlockByKey(lines, nullptr, keys_, values_));
  EXPECT_FALSE(__GetBlockByKey(nullptr, "DS", keys_, values_));
}

// ---- Entries of one data source, from files of every shape ----

TEST_F(OdbcIniTest, KeyValuesForDsnFromMalformedFiles) {
  const std::string longValue(20000, 'v');
  struct Case {
    const char* what;
    std::string bytes;
    bool found;
    std::vector<std::string> keys;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {"plain", "[DS]\nDriver=/x\nHost = h\n", true, {"Driver", "Host"}, {"/x", "h"}},
      {"no newline at end", "[DS]\nHost=h", true, {"Host"}, {"h"}},
      {"CRLF lines", "[DS]\r\nHost=h\r\n[Next]\r\n", true, {"Host"}, {"h"}},
      // A physical line of 8191 characters or more arrives in pieces; the pieces after the
      // first hold no "=" and are keys without values.
      {"long line", "[DS]\nLong=" + longValue + "\nHost=h\n", true, {"Long", "Host"},
       {std::string(8191 - 5, 'v'), "h"}},
      {"long header line", "[DS]" + std::string(9000, ' ') + "\nHost=h\n", true, {"Host"}, {"h"}},
      {"missing ] in header", "[DS\nHost=h\n", false, {}, {}},
      {"missing ] ends nothing", "[DS]\n[broken\nHost=h\n", true, {"Host"}, {"h"}},
      {"] before [ ends nothing", "[DS]\n]x[\nHost=h\n", true, {"Host"}, {"h"}},
      {"= without key", "[DS]\n=v\n=\n", true, {""}, {"v"}},
      {"only =", "[DS]\n=", true, {}, {}},
      {"binary bytes", "[DS]\n\x01\xff\x7f=\xfe\x80\n", true, {"\x01\xff\x7f"}, {"\xfe\x80"}},
      {"header preceded by blanks", " [DS]\nHost=h\n", false, {}, {}},
      {"empty file", "", false, {}, {}},
      {"header only", "[DS]", true, {}, {}},
      {"a lone [", "[", false, {}, {}},
  };
  // keys_ and values_ are reused across cases and compared exactly, so each call must replace what
  // the previous case left. Write rewrites case.ini each time.
  for (const Case& c : cases) {
    const std::string ini = Path("case.ini");
    Write(ini, c.bytes);
    OSError err;
    const bool ok = __GetAllKeyValuesForDSN(ini.c_str(), "DS", keys_, values_, err);
    EXPECT_EQ(ok, c.found) << c.what;
    if (!c.found) {
      EXPECT_EQ(err.Code, ENOENT) << c.what;
      // When the section is not found, Info holds the function's name rather than a path.
      EXPECT_EQ(err.Info, "GetAllKeyValuesForDSN") << c.what;
    }
    EXPECT_EQ(Lines(keys_), c.keys) << c.what;
    EXPECT_EQ(Lines(values_), c.values) << c.what;
  }
}

TEST_F(OdbcIniTest, NulBytesStayInsideTheirLine) {
  // What a NUL does to a line is the line reader's business; the block reader must neither
  // read past the line nor invent entries from bytes of another line.
  const std::string ini = Path("nul.ini");
  // The explicit length of 24 keeps the NUL bytes, which a plain C string would stop at: "[DS]\n"
  // 5, "A=1" 3, NUL 1, "hidden\n" 7, "B=2\n" 4, three NULs and "\n" 4.
  Write(ini, std::string("[DS]\nA=1\0hidden\nB=2\n\0\0\0\n", 24));
  OSError err;
  ASSERT_TRUE(__GetAllKeyValuesForDSN(ini.c_str(), "DS", keys_, values_, err)) << err.Mess;
  const auto keys = Lines(keys_);
  const auto values = Lines(values_);
  ASSERT_EQ(keys.size(), values.size());
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], "A");
  // Only the first character of A's value is checked, because what follows the NUL is up to the
  // line reader.
  EXPECT_EQ(values[0].substr(0, 1), "1");
  EXPECT_EQ(keys[1], "B");
  EXPECT_EQ(values[1], "2");
}

TEST_F(OdbcIniTest, RandomBytesNeverBreakTheReader) {
  // Deterministic noise built from the characters that matter to the reader.
  std::mt19937 gen(12345);
  // ';' and '\n' appear more than once so they are drawn more often. NUL bytes are in the alphabet
  // too.
  const std::string alphabet = std::string("[]=;; \t\r\n\n\nDSab\x01\xff", 18) + std::string(1, '\0');
  for (int round = 0; round < 200; ++round) {
    // Odd rounds start with a real "[DS]" header. Every seventh round appends 9000 to 9499 'x' so
    // that a line spans several pieces.
    std::string bytes = round % 2 ? "[DS]\n" : "";
    const int len = static_cast<int>(gen() % 400);
    for (int i = 0; i < len; ++i) bytes += alphabet[gen() % alphabet.size()];
    if (round % 7 == 0) bytes += std::string(9000 + gen() % 500, 'x');
    const std::string ini = Path("noise.ini");
    Write(ini, bytes);
    OSError err;
    // The results are ignored, since noise may or may not contain the section. What matters is
    // that keys and values stay paired, that no value is empty, and that names and descriptions
    // stay paired.
    __GetAllKeyValuesForDSN(ini.c_str(), "DS", keys_, values_, err);
    ASSERT_EQ(keys_->Count, values_->Count) << "round " << round;
    for (int32_t i = 0; i < values_->Count; ++i) EXPECT_FALSE((*values_)[i].empty()) << "round " << round;
    __GetAllValidDSNs(ini.c_str(), names_, descs_, err);
    ASSERT_EQ(names_->Count, descs_->Count) << "round " << round;
  }
}

// ---- Valid data sources ----

TEST_F(OdbcIniTest, ValidDsnsNeedAnExistingDriverUnderTheExactKey) {
  const std::string ini = Path("odbc.ini");
  Write(ini, "[ODBC Data Sources]\n"
             "Good = the good one\n"
             "NoFile = driver missing\n"
             "WrongCase = driver key in other case\n"
             "NoSection = no own section\n"
             "; Commented = not a source\n"
             "\n"
             "[Good]\nDriver = " + driver_ + "\n"
             "[NoFile]\nDriver=" + Path("missing.so") + "\n"
             "[WrongCase]\ndriver=" + driver_ + "\n");
  OSError err;
  ASSERT_TRUE(__GetAllValidDSNs(ini.c_str(), names_, descs_, err)) << err.Mess;
  EXPECT_THAT(Lines(names_), ElementsAre("Good"));
  EXPECT_THAT(Lines(descs_), ElementsAre("the good one"));
}

TEST_F(OdbcIniTest, ValidDsnsFallBackTo32BitSection) {
  const std::string ini = Path("odbc32.ini");
  // With no "[ODBC Data Sources]" section, the 32-bit section is read and the driver key must be
  // "Driver32". Plain, which has only "Driver", is therefore not valid.
  Write(ini, "[ODBC 32 bit Data Sources]\nOld=legacy\nPlain=uses Driver\n"
             "[Old]\nDriver32=" + driver_ + "\n[Plain]\nDriver=" + driver_ + "\n");
  OSError err;
  ASSERT_TRUE(__GetAllValidDSNs(ini.c_str(), names_, descs_, err)) << err.Mess;
  EXPECT_THAT(Lines(names_), ElementsAre("Old"));
  EXPECT_THAT(Lines(descs_), ElementsAre("legacy"));
}

TEST_F(OdbcIniTest, ValidDsnsErrors) {
  OSError err;
  const std::string ini = Path("none.ini");
  Write(ini, "[Something]\nA=b\n");
  // A file without a sources section fails with the function's name in Info. A missing file fails
  // with its path in Info.
  EXPECT_FALSE(__GetAllValidDSNs(ini.c_str(), names_, descs_, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "GetAllValidDSNs");

  const std::string missing = Path("missing.ini");
  EXPECT_FALSE(__GetAllValidDSNs(missing.c_str(), names_, descs_, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, missing);

  const test::ScopedEnv noOdbcini("ODBCINI", std::nullopt);
  const test::ScopedEnv noHome("HOME", std::nullopt);
  const passwd* pw = ::getpwuid(::getuid());
  // This is checked only where no default ini can be found, that is with no ODBCINI, no HOME and
  // no home directory in the password entry; Info is then "ReadODBCIni".
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
    EXPECT_FALSE(__GetAllValidDSNs(nullptr, names_, descs_, err));
    EXPECT_EQ(err.Code, ENOENT);
    EXPECT_EQ(err.Info, "ReadODBCIni");
  }
}

TEST_F(OdbcIniTest, DefaultIniFileIsReadWhenNoneIsNamed) {
  const std::string home = Path("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  Write(home + "/.odbc.ini", "[ODBC Data Sources]\nH=from home\n[H]\nDriver=" + driver_ + "\nPort=9088\n");
  Write(Path("env.ini"), "[ODBC Data Sources]\nE=from env\n[E]\nDriver=" + driver_ + "\n");
  // HOME points at the test's own home directory, and ODBCINI is unset, so a null name reads
  // home/.odbc.ini.
  const test::ScopedEnv homeSetting("HOME", home);
  std::optional<test::ScopedEnv> odbcini(std::in_place, "ODBCINI", std::nullopt);
  OSError err;
  ASSERT_TRUE(__GetAllValidDSNs(nullptr, names_, descs_, err)) << err.Mess;
  EXPECT_THAT(Lines(names_), ElementsAre("H"));
  // An empty name also means the default file, so this reads H's entries from the same home file.
  ASSERT_TRUE(__GetAllKeyValuesForDSN("", "H", keys_, values_, err)) << err.Mess;
  EXPECT_THAT(Lines(keys_), ElementsAre("Driver", "Port"));
  EXPECT_THAT(Lines(values_), ElementsAre(driver_, "9088"));

  // Once ODBCINI is set, env.ini is read instead, even though HOME still points at the home file.
  odbcini.emplace("ODBCINI", Path("env.ini"));
  ASSERT_TRUE(__GetAllValidDSNs("", names_, descs_, err)) << err.Mess;
  EXPECT_THAT(Lines(names_), ElementsAre("E"));
  EXPECT_THAT(Lines(descs_), ElementsAre("from env"));
}

}  // namespace
}  // namespace tak
