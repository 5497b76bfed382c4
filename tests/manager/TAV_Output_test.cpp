// Output store: names, locks, the current output, deleting, packing, status lines, clean-ups.
#include "manager/TAV_Output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "commlib/ls_tar.h"
#include "manager/TAV_FileFunc.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh work tree and no open output.
class TAVOutputTest : public ::testing::Test {
 protected:
  // Both the directory settings and the output state are reset first, so an open output or a
  // setting from an earlier test can't carry over. Only the four work subdirectories are created,
  // and the top directory itself is never made.
  void SetUp() override {
    ResetTAVDirectories();
    ResetOutputStateForTest();
    ASSERT_TRUE(SetTAVWorkDir(work_));
    ASSERT_TRUE(SetTAVTopDir(work_ + "/top"));
    for (const char* d : {"Locks", "Output", "Log", "Temp"}) fs::create_directories(work_ + "/" + d);
  }
  void TearDown() override {
    ResetOutputStateForTest();
    ResetTAVDirectories();
  }
  // These helpers mirror the paths the code under test is expected to use: Locks/<name>.lock and
  // Output/<name>.
  std::string Lock(const std::string& name) const { return work_ + "/Locks/" + name + ".lock"; }
  std::string Out(const std::string& name) const { return work_ + "/Output/" + name; }
  void Write(const std::string& path, std::string_view data) const { test::WriteFileBytes(path, data); }
  // Sets the modification time `secondsAgo` seconds into the past.
  static void Age(const std::string& path, long secondsAgo) {
    // A negative secondsAgo puts the time into the future, which the clean-up test uses. The
    // access time is set as well as the modification time.
    const std::time_t t = std::time(nullptr) - secondsAgo;
    utimbuf times{t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
  }

  // tmp_ is declared before work_, so the directory exists when work_ is canonicalised.
  const test::ScopedTempDir tmp_{"tavout"};
  const std::string work_ = fs::canonical(tmp_.path()).string();
  // A single rec_ is shared by all calls in a test, and each call is expected to overwrite it.
  TAVError rec_;
};

// Legal names are 1 to 256 characters long. As the rows show, letters, digits, spaces, '.' and '_'
// are accepted, while "." and "..", '/', '-' and control characters are refused.
TEST_F(TAVOutputTest, OutputNamesFollowTheFileNameRule) {
  const struct {
    std::string name;
    bool legal;
  } cases[] = {
      {"run1", true},        {"Run 2.a_b", true},   {std::string(256, 'a'), true},
      {"", false},           {std::string(257, 'a'), false}, {"a/b", false},
      {"..", false},         {".", false},          {"a-b", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLegalOutputName(c.name), c.legal) << c.name;
}

// The table is built in order, so every call runs before any check. PackOutput with an empty name
// also counts as an illegal name.
TEST_F(TAVOutputTest, OperationsRefuseIllegalNamesWith19) {
  std::string s;
  const struct {
    const char* what;
    bool ok;
  } cases[] = {
      {"CreateOutput", CreateOutput("x/y", rec_)},
      {"OpenOutput", OpenOutput("x/y", rec_)},
      {"CloseOutput", CloseOutput("..", rec_)},
      {"DeleteOutput", DeleteOutput("a-b", rec_)},
      {"PackOutput", PackOutput(0, "", rec_)},
      {"GetSizeOutput", GetSizeOutput("a*", s, rec_)},
      {"GetLatestKWServiceName", GetLatestKWServiceName("a?", s, true, rec_)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.ok) << c.what;
  }
  // Each call resets the record; the last one must carry 19.
  EXPECT_EQ(rec_.Number, TAV_ERR_ILLEGAL_OUTPUT_NAME);
  // None of the refused calls may leave an output open.
  EXPECT_FALSE(OutputDirOpened());
}

// Create makes the directory, takes the lock and makes the output current. Close releases the lock
// and resets the name and directory to empty strings. UnLockCurrentOutput also ends the open
// state.
TEST_F(TAVOutputTest, CreateCloseRoundTripKeepsTheLockForTheOpenPeriod) {
  ASSERT_TRUE(CreateOutput("run", rec_)) << rec_.Mess;
  EXPECT_TRUE(fs::is_directory(Out("run")));
  EXPECT_TRUE(fs::exists(Lock("run")));
  std::string name, dir;
  EXPECT_TRUE(GetCurrentOutputName(name));
  EXPECT_EQ(name, "run");
  EXPECT_TRUE(GetCurrentOutputDirSpec(dir));
  EXPECT_EQ(dir, Out("run"));
  ASSERT_TRUE(CloseOutput("run", rec_)) << rec_.Mess;
  EXPECT_FALSE(fs::exists(Lock("run")));
  EXPECT_FALSE(GetCurrentOutputName(name));
  EXPECT_EQ(name, "");
  EXPECT_FALSE(GetCurrentOutputDirSpec(dir));
  EXPECT_EQ(dir, "");
  ASSERT_TRUE(OpenOutput("run", rec_)) << rec_.Mess;
  UnLockCurrentOutput();
  EXPECT_FALSE(OutputDirOpened());
  EXPECT_FALSE(fs::exists(Lock("run")));
}

// While "other" is open, creating or opening "old" fails with the already-opened error, even
// though the existing directory would give the create error. Closing a name that isn't current
// also fails. A braced list is evaluated in order, so each row's rec_.Number is read right after
// that row's call.
TEST_F(TAVOutputTest, OpenAndCloseFailuresLeaveTheLocksAsTheyWere) {
  fs::create_directories(Out("old"));
  fs::create_directories(Out("other"));
  ASSERT_TRUE(OpenOutput("other", rec_)) << rec_.Mess;
  struct Case {
    const char* what;
    bool ok;
    int number;
  };
  const Case cases[] = {
      // An existing directory on create (and another output open): 15 comes first.
      {"create while open", CreateOutput("old", rec_), rec_.Number},
      {"open while open", OpenOutput("old", rec_), rec_.Number},
      {"close of another name", CloseOutput("old", rec_), rec_.Number},
  };
  const int expected[] = {TAV_ERR_OUTPUT_DIRECTORY_ALREADY_OPENED, TAV_ERR_OUTPUT_DIRECTORY_ALREADY_OPENED,
                          TAV_ERR_NAME_NOT_CURRENT_OUTPUT_NAME};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(cases[i].ok) << cases[i].what;
    EXPECT_EQ(cases[i].number, expected[i]) << cases[i].what;
  }
  // None of the failures may touch a lock: the lock of "other" stays and none appears for "old".
  EXPECT_TRUE(fs::exists(Lock("other")));
  EXPECT_FALSE(fs::exists(Lock("old")));
  std::string name;
  GetCurrentOutputName(name);
  EXPECT_EQ(name, "other");
  // Releases the lock that OpenOutput took before TearDown resets the state.
  UnLockCurrentOutput();
}

// If the directory already exists, create fails with OS code EEXIST and leaves neither a lock nor
// an open output.
TEST_F(TAVOutputTest, CreateOnAnExistingDirectoryFailsWith10AndLeavesNoLock) {
  fs::create_directories(Out("old"));
  EXPECT_FALSE(CreateOutput("old", rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_CREATE_OUTPUT_DIRECTORY);
  EXPECT_EQ(rec_.OS.Code, EEXIST);
  EXPECT_FALSE(fs::exists(Lock("old")));
  EXPECT_FALSE(OutputDirOpened());
}

TEST_F(TAVOutputTest, OpenOfAMissingDirectoryFailsWith13AndLeavesNoLock) {
  EXPECT_FALSE(OpenOutput("none", rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_OPEN_OUTPUT_DIRECTORY);
  EXPECT_FALSE(fs::exists(Lock("none")));
}

TEST_F(TAVOutputTest, CloseWithNothingOpenFailsWith16) {
  EXPECT_FALSE(CloseOutput("run", rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED);
}

// Locks work without any output directory. A second lock fails with EEXIST and records the
// caller's name in Function. A second unlock of the same name fails.
TEST_F(TAVOutputTest, LockIsExclusiveAndUnlockOfAMissingLockFails) {
  ASSERT_TRUE(LockOutput("run", "Caller", rec_));
  EXPECT_FALSE(LockOutput("run", "Caller", rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_LOCK_OUTPUT_DIRECTORY);
  EXPECT_EQ(rec_.Function, "Caller");
  EXPECT_EQ(rec_.OS.Code, EEXIST);
  ASSERT_TRUE(UnLockOutput("run", "Caller", rec_));
  EXPECT_FALSE(UnLockOutput("run", "Caller", rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_UNLOCK_OUTPUT_DIRECTORY);
}

// A lock file written by hand stands for another holder. Open, delete and pack must each fail with
// the lock error and leave both the files and the lock in place.
TEST_F(TAVOutputTest, LockedOutputIsNeitherOpenedDeletedNorPacked) {
  fs::create_directories(Out("busy"));
  Write(Out("busy") + "/a.xml", "<a/>");
  Write(Lock("busy"), "");
  struct Case {
    const char* what;
    bool ok;
    int number;
  };
  const Case cases[] = {
      {"open", OpenOutput("busy", rec_), rec_.Number},
      {"delete", DeleteOutput("busy", rec_), rec_.Number},
      {"pack", PackOutput(0, "busy", rec_), rec_.Number},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.ok) << c.what;
    EXPECT_EQ(c.number, TAV_ERR_LOCK_OUTPUT_DIRECTORY) << c.what;
  }
  EXPECT_TRUE(fs::exists(Out("busy") + "/a.xml"));
  EXPECT_TRUE(fs::exists(Lock("busy")));
}

// Delete removes every file, whatever its kind, then the directory and the lock. A second delete
// fails on the missing directory and still leaves no lock.
TEST_F(TAVOutputTest, DeleteRemovesFilesAndDirectoryAndReleasesTheLock) {
  fs::create_directories(Out("old"));
  for (const char* f : {"a.xml", "b.eref", "latest_kw_service"}) Write(Out("old") + "/" + f, "x");
  ASSERT_TRUE(DeleteOutput("old", rec_)) << rec_.Mess;
  EXPECT_FALSE(fs::exists(Out("old")));
  EXPECT_FALSE(fs::exists(Lock("old")));
  EXPECT_FALSE(DeleteOutput("old", rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_DELETE_OUTPUT_DIRECTORY);
  EXPECT_FALSE(fs::exists(Lock("old")));
}

// The subdirectory makes removal of the directory fail with ENOTEMPTY, yet the lock must be gone
// afterwards.
TEST_F(TAVOutputTest, DeleteFailsAtOnceOnAnErrorThatIsNotRetried) {
  fs::create_directories(Out("nested") + "/sub");
  Write(Out("nested") + "/a.xml", "x");
  EXPECT_FALSE(DeleteOutput("nested", rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_DELETE_OUTPUT_DIRECTORY);
  EXPECT_EQ(rec_.OS.Code, ENOTEMPTY);
  EXPECT_FALSE(fs::exists(Lock("nested")));
}

// Each name is "Out_" plus a 14-digit stamp and a 3-digit counter, the same length as the sample.
// The directory is created without a lock and doesn't become current.
TEST_F(TAVOutputTest, UniqueOutputsAreNewDirectoriesNeitherLockedNorOpen) {
  std::string a, b;
  ASSERT_TRUE(CreateUniqueOutput(a, rec_)) << rec_.Mess;
  ASSERT_TRUE(CreateUniqueOutput(b, rec_)) << rec_.Mess;
  EXPECT_NE(a, b);
  for (const auto& n : {a, b}) {
    EXPECT_EQ(n.rfind("Out_", 0), 0u) << n;
    EXPECT_EQ(n.size(), std::string("Out_20240131120000_000").size()) << n;
    EXPECT_TRUE(fs::is_directory(Out(n))) << n;
    EXPECT_FALSE(fs::exists(Lock(n))) << n;
  }
  EXPECT_FALSE(OutputDirOpened());
}

// GetOutput packs into Output.tar and removes the .xml file and both reference files, including
// the empty b.eref. keep.txt stays. The returned path is the archive, and the lock is released.
TEST_F(TAVOutputTest, PackTakesXmlAndNonEmptyRefsAndDeletesAllThree) {
  fs::create_directories(Out("run"));
  Write(Out("run") + "/a.xml", "<a/>");
  Write(Out("run") + "/b.eref", "");
  Write(Out("run") + "/c.bref", "data");
  Write(Out("run") + "/keep.txt", "other kind");
  std::string path;
  ASSERT_TRUE(GetOutput(0, "run", path, rec_)) << rec_.Mess << " " << rec_.Info;
  EXPECT_EQ(path, Out("run") + "/Output.tar");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Out("run"))) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Output.tar", "keep.txt"}));
  EXPECT_FALSE(fs::exists(Lock("run")));
}

// The size is the decimal sum of the file sizes, so 5 + 3 gives "8". A failure sets the size to
// "0" and reports the file-list error.
TEST_F(TAVOutputTest, SizeSumsTheFiles) {
  fs::create_directories(Out("run"));
  std::string size = "junk";
  ASSERT_TRUE(GetSizeOutput("run", size, rec_));
  EXPECT_EQ(size, "0");
  Write(Out("run") + "/a.xml", "12345");
  Write(Out("run") + "/b", "123");
  ASSERT_TRUE(GetSizeOutput("run", size, rec_));
  EXPECT_EQ(size, "8");
  EXPECT_FALSE(GetSizeOutput("none", size, rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_GENERATE_FILE_LIST);
  EXPECT_EQ(size, "0");
}

// Each line is "<time>\x01<name>\x01<size>", sorted by modification time with the oldest first.
// old.xml is written second but aged 3600 s, so it leads. The expected times come from
// ConvertToTAVDateTime applied to each file's own mtime.
TEST_F(TAVOutputTest, StatusLinesAreSortedByTimeAndTheLatestIsLast) {
  fs::create_directories(Out("run"));
  std::string line = "junk";
  ASSERT_TRUE(GetStatusLatestFile("run", line, rec_)) << rec_.Mess;
  EXPECT_EQ(line, "");  // an empty output has no latest file
  Write(Out("run") + "/new.xml", "new!");
  Write(Out("run") + "/old.xml", "o");
  Age(Out("run") + "/old.xml", 3600);
  Age(Out("run") + "/new.xml", 60);
  std::string path;
  ASSERT_TRUE(GetStatusOutput("run", path, rec_)) << rec_.Mess;
  const std::string text = test::ReadFileBytes(path);
  std::string oldTime, newTime;
  struct stat st {};
  stat((Out("run") + "/old.xml").c_str(), &st);
  ConvertToTAVDateTime(st.st_mtime, 0, oldTime);
  stat((Out("run") + "/new.xml").c_str(), &st);
  ConvertToTAVDateTime(st.st_mtime, 0, newTime);
  // The literal is split so that "\x01" "4" isn't read as the escape \x014, since 4 is a hex
  // digit.
  const std::string newLine = newTime + "\x01new.xml\x01" "4";
  EXPECT_EQ(text, oldTime + "\x01old.xml\x01" "1\n" + newLine + "\n");
  EXPECT_EQ(oldTime.substr(oldTime.size() - 4), ".000");
  ASSERT_TRUE(GetStatusLatestFile("run", line, rec_));
  EXPECT_EQ(line, newLine);
  fs::create_directories(Out("run") + "/sub");
  // A subdirectory in the output must not make the call fail.
  EXPECT_TRUE(GetStatusLatestFile("run", line, rec_)) << "subdirectories are not listed as files";
}

// Only directories are listed, sorted and one per line. The list is written to a file in the Temp
// directory.
TEST_F(TAVOutputTest, ExistingOutputListsTheDirectoriesSorted) {
  for (const char* d : {"b", "a", "c c"}) fs::create_directories(Out(d));
  // Out("") is the Output directory with a trailing slash, so this puts a plain file among the
  // outputs.
  Write(Out("") + "file.txt", "not an output");
  std::string path;
  ASSERT_TRUE(ExistingOutput(path, rec_)) << rec_.Mess;
  EXPECT_EQ(test::ReadFileBytes(path), "a\nb\nc c\n");
  EXPECT_EQ(fs::path(path).parent_path().string(), work_ + "/Temp");
}

// Each clean-up deletes files that match its mask and are older than the given number of seconds.
// A file 1 s old survives age 10 but goes at age 0. A file dated in the future always survives.
// otherKind is an hour old but must survive because the mask skips it. Temp has none because its
// mask takes every file.
TEST_F(TAVOutputTest, CleanUpsDeleteOnlyFilesOlderThanTheAge) {
  struct Case {
    const char* what;
    std::string dir;
    const char* oldFile;
    const char* otherKind;  // matches no mask of this clean-up (null: the mask takes all)
    bool (*run)(long, TAVError&);
  };
  const Case cases[] = {
      {"log", work_ + "/Log", "a.log", "a.txt", DeleteLogFiles},
      {"temp", work_ + "/Temp", "a.tmp", nullptr, DeleteTempFiles},
      {"locks", work_ + "/Locks", "a.lock", "a.txt", DeleteLockFiles},
  };
  for (const auto& c : cases) {
    Write(c.dir + "/" + c.oldFile, "");
    Age(c.dir + "/" + c.oldFile, 1);
    const std::string fresh = c.dir + "/fresh_" + c.oldFile;
    Write(fresh, "");
    Age(fresh, -3600);  // in the future: never older than the age
    if (c.otherKind) {
      Write(c.dir + "/" + c.otherKind, "");
      Age(c.dir + "/" + c.otherKind, 3600);
    }
    ASSERT_TRUE(c.run(10, rec_)) << c.what;
    EXPECT_TRUE(fs::exists(c.dir + "/" + c.oldFile)) << c.what << ": younger than 10 s";
    ASSERT_TRUE(c.run(0, rec_)) << c.what;
    EXPECT_FALSE(fs::exists(c.dir + "/" + c.oldFile)) << c.what << ": one second old at age 0";
    EXPECT_TRUE(fs::exists(fresh)) << c.what;
    if (c.otherKind) {
      EXPECT_TRUE(fs::exists(c.dir + "/" + c.otherKind)) << c.what;
    }
  }
}

// The file must hold exactly one non-empty line, and a trailing \n or \r\n is stripped. Two lines,
// an empty file, a lone newline or a missing file fail with the no-service-file error. Each case
// runs with and without locking, service is reset to "", and no lock is left behind.
TEST_F(TAVOutputTest, LatestServiceNameNeedsExactlyOneLine) {
  fs::create_directories(Out("run"));
  const struct {
    const char* content;  // null: no file
    bool ok;
    const char* service;
  } cases[] = {
      {"kw_service_1.xml\n", true, "kw_service_1.xml"},
      {"kw_service_2.xml", true, "kw_service_2.xml"},
      {"kw_service_3.xml\r\n", true, "kw_service_3.xml"},
      {"kw_service_a.xml\nkw_service_b.xml\n", false, ""},
      {"", false, ""},
      {"\n", false, ""},
      {nullptr, false, ""},
  };
  const std::string spec = Out("run") + "/latest_kw_service";
  for (const auto& c : cases) {
    fs::remove(spec);
    if (c.content) Write(spec, c.content);
    for (bool lock : {false, true}) {
      std::string service = "junk";
      EXPECT_EQ(GetLatestKWServiceName("run", service, lock, rec_), c.ok) << (c.content ? c.content : "none");
      EXPECT_EQ(service, c.service);
      if (!c.ok) {
        EXPECT_EQ(rec_.Number, TAV_ERR_NO_LATEST_XML_SERVICE_FILE);
      }
      EXPECT_FALSE(fs::exists(Lock("run")));
    }
  }
  // A lock held elsewhere makes the locking form fail with the lock error, while the non-locking
  // form still reads the name.
  Write(spec, "kw_service_9.xml\n");
  Write(Lock("run"), "");
  std::string service;
  EXPECT_FALSE(GetLatestKWServiceName("run", service, true, rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_LOCK_OUTPUT_DIRECTORY);
  EXPECT_TRUE(GetLatestKWServiceName("run", service, false, rec_)) << "no lock asked for";
}

// The line must be "kw_service_" + at least one character + ".xml", using printable ASCII only and
// no path parts. 11 + 240 + 4 = 255, the longest file name, so 241 repeated characters give 256
// and are refused.
TEST_F(TAVOutputTest, LatestServiceNameMustNameAServiceDocumentOfTheOutput) {
  fs::create_directories(Out("run"));
  const struct {
    std::string line;
    bool ok;
  } cases[] = {
      {"kw_service_20240131120000123_000.xml", true},  // the form the service writer gives
      {"kw_service_a b.xml", true},
      {"kw_service_" + std::string(240, '1') + ".xml", true},   // 255: the longest file name
      {"kw_service_" + std::string(241, '1') + ".xml", false},  // 256: legal, but no file has it
      {"kw_service_" + std::string(242, '1') + ".xml", false},
      {"../victim/kw_service_1.xml", false},
      {"kw_service_1.xml/..", false},
      {"/etc/kw_service_1.xml", false},
      {"..", false},
      {".", false},
      {"Output.tar", false},
      {"latest_kw_service", false},
      {"report.xml", false},
      {"kw_service_.xml", false},
      {"kw_service_1.XML", false},
      {"kw_service_1.xml.part", false},
      {"kw_service_\x01.xml", false},
      {"kw_service_\x7f.xml", false},
      {"kw_service_\xc3\xa9.xml", false},
      {"kw-service_1.xml", false},
  };
  const std::string spec = Out("run") + "/latest_kw_service";
  for (const auto& c : cases) {
    Write(spec, c.line + "\n");
    std::string service = "junk";
    // IsLegalKWServiceName still accepts the 256-character line. Only reading the name adds the
    // 255-character limit.
    EXPECT_EQ(IsLegalKWServiceName(c.line), c.ok || c.line.size() == 256) << c.line;
    EXPECT_EQ(GetLatestKWServiceName("run", service, true, rec_), c.ok) << c.line;
    EXPECT_EQ(service, c.ok ? c.line : "") << c.line;
    if (!c.ok) {
      EXPECT_EQ(rec_.Number, TAV_ERR_NO_LATEST_XML_SERVICE_FILE) << c.line;
      // On failure, Info starts with the path of the latest_kw_service file followed by ": ".
      EXPECT_EQ(rec_.Info.rfind(spec + ": ", 0), 0u) << rec_.Info;
    }
    EXPECT_FALSE(fs::exists(Lock("run")));
  }
}

// The named file may be absent, since it can be packed away. If it exists, it must be neither a
// symbolic link nor a directory.
TEST_F(TAVOutputTest, LatestServiceNameMustNotLeadOutOfTheOutputThroughALink) {
  fs::create_directories(Out("run"));
  const std::string victim = work_ + "/victim.xml";
  Write(victim, "<r>\n</r>\n");
  fs::create_symlink(victim, Out("run") + "/kw_service_link.xml");
  fs::create_directory(Out("run") + "/kw_service_dir.xml");
  const struct {
    const char* line;
    bool ok;
  } cases[] = {
      {"kw_service_link.xml", false},
      {"kw_service_dir.xml", false},
      {"kw_service_absent.xml", true},  // packed away into Output.tar
  };
  for (const auto& c : cases) {
    Write(Out("run") + "/latest_kw_service", std::string(c.line) + "\n");
    std::string service;
    EXPECT_EQ(GetLatestKWServiceName("run", service, false, rec_), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_EQ(rec_.Number, TAV_ERR_NO_LATEST_XML_SERVICE_FILE) << c.line;
    }
  }
  // A document put into the output is not referenced through the link: the file behind it is
  // neither read nor rewritten.
  Write(Out("run") + "/latest_kw_service", "kw_service_link.xml\n");
  const std::string source = work_ + "/extra.xml";
  Write(source, "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ELEMENT r EMPTY>]>\n<r></r>\n");
  // The put still writes extra.xml, and the file behind the link must keep its content.
  EXPECT_TRUE(PutGenericXml("run", "extra", source.c_str(), rec_)) << rec_.Mess << " " << rec_.Info;
  EXPECT_EQ(test::ReadFileBytes(victim), "<r>\n</r>\n");
  EXPECT_TRUE(fs::exists(Out("run") + "/extra.xml"));
  // Nor through a name that climbs out of the output.
  Write(Out("run") + "/latest_kw_service", "../../victim.xml\n");
  // The source is written again because each put removes it.
  Write(source, "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ELEMENT r EMPTY>]>\n<r></r>\n");
  EXPECT_TRUE(PutGenericXml("run", "extra2", source.c_str(), rec_)) << rec_.Mess << " " << rec_.Info;
  EXPECT_EQ(test::ReadFileBytes(victim), "<r>\n</r>\n");
}

// The member names of a tar archive, in archive order.
std::vector<std::string> TarMembers(const std::string& archive) {
  const std::string data = test::ReadFileBytes(archive);
  std::vector<std::string> names;
  for (std::size_t at = 0; at + 512 <= data.size();) {
    const char* header = data.data() + at;
    if (header[0] == '\0') break;
    names.emplace_back(header, strnlen(header, 100));
    const unsigned long size = std::stoul(std::string(header + 124, 11), nullptr, 8);
    at += 512 + (size + 511) / 512 * 512;
  }
  return names;
}

// Sorted file names of a directory, used to compare its contents before and after a call.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two causes make the pack fail: an empty .xml file and a 124-character name, which is longer than
// the 100-byte header field. The archive must stay byte for byte as it was, or stay absent, with
// no .part file left. Once the cause is removed, a retry appends the three files after any earlier
// member.
TEST_F(TAVOutputTest, AFailedPackLeavesTheArchiveAsItWasAndARetryPacksEachFileOnce) {
  const std::string longName = std::string(120, 'l') + ".xml";  // legal, but no tar header holds it
  const struct {
    const char* what;
    bool earlierPack;  // an Output.tar exists before the failing pack
    std::string bad;   // the file that fails the pack
    std::string content;
  } cases[] = {
      {"empty document, archive present", true, "empty.xml", ""},
      {"empty document, no archive yet", false, "empty.xml", ""},
      {"name too long, archive present", true, longName, "<l/>"},
      {"name too long, no archive yet", false, longName, "<l/>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a new output name, so archives and locks never mix between rows.
    const std::string name = "pack" + std::to_string(n++);
    const std::string dir = Out(name);
    const std::string archive = dir + "/Output.tar";
    fs::create_directories(dir);
    std::vector<std::string> expected;
    if (c.earlierPack) {
      Write(dir + "/first.xml", "<first/>");
      ASSERT_TRUE(PackOutput(0, name, rec_)) << c.what << rec_.Info;
      expected.push_back("first.xml");
    }
    const std::string before = c.earlierPack ? test::ReadFileBytes(archive) : "";
    Write(dir + "/a.xml", "<a/>");
    Write(dir + "/b.eref", "ref");
    Write(dir + "/" + c.bad, c.content);
    Write(dir + "/z.bref", "bin");
    const std::vector<std::string> files = DirEntries(dir);

    EXPECT_FALSE(PackOutput(0, name, rec_)) << c.what;
    EXPECT_EQ(rec_.Number, TAV_ERR_TAR_FILES) << c.what;
    // Info must contain "[<output name>, <archive path>]".
    EXPECT_NE(rec_.Info.find("[" + name + ", " + archive + "]"), std::string::npos) << rec_.Info;
    if (c.earlierPack) {
      EXPECT_EQ(test::ReadFileBytes(archive), before) << c.what << ": the archive is byte for byte as it was";
    } else {
      EXPECT_FALSE(fs::exists(archive)) << c.what;
    }
    EXPECT_EQ(DirEntries(dir), files) << c.what << ": every file in place, no part file left";
    EXPECT_FALSE(fs::exists(Lock(name))) << c.what;

    // The same failure again changes nothing either.
    EXPECT_FALSE(PackOutput(0, name, rec_)) << c.what;
    EXPECT_EQ(DirEntries(dir), files) << c.what;

    // With the cause gone the retry packs every file once.
    fs::remove(dir + "/" + c.bad);
    ASSERT_TRUE(PackOutput(0, name, rec_)) << c.what << " " << rec_.Info;
    expected.insert(expected.end(), {"a.xml", "b.eref", "z.bref"});
    EXPECT_EQ(TarMembers(archive), expected) << c.what;
    if (c.earlierPack) {
      const std::string after = test::ReadFileBytes(archive);
      // The first 1024 bytes are the header and single data block of first.xml. They must be
      // unchanged, so the earlier member stays first.
      EXPECT_EQ(after.compare(0, 512 * 2, before, 0, 512 * 2), 0) << c.what << ": the old members lead";
    }
    EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{"Output.tar"})) << c.what;
  }
}

// A symbolic link, whether as a member or where the archive goes, must make the pack fail. Info
// then contains "TarError:7" and OS.Info holds the link's path. Nothing in the directory changes,
// and the link's target keeps "outside".
TEST_F(TAVOutputTest, APackRefusesLinksThatWouldLeadOutOfTheOutput) {
  const std::string victim = work_ + "/victim";
  Write(victim, "outside");
  const struct {
    const char* what;
    const char* link;  // made a symbolic link to the victim
  } cases[] = {
      {"member", "evil.xml"},
      {"archive", "Output.tar"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "links" + std::to_string(n++);
    fs::create_directories(Out(name));
    Write(Out(name) + "/a.xml", "<a/>");
    fs::create_symlink(victim, Out(name) + "/" + c.link);
    const std::vector<std::string> files = DirEntries(Out(name));
    EXPECT_FALSE(PackOutput(0, name, rec_)) << c.what;
    EXPECT_EQ(rec_.Number, TAV_ERR_TAR_FILES) << c.what;
    EXPECT_NE(rec_.Info.find("TarError:7"), std::string::npos) << rec_.Info;
    EXPECT_EQ(rec_.OS.Info, Out(name) + "/" + c.link) << c.what;
    EXPECT_EQ(DirEntries(Out(name)), files) << c.what;
    EXPECT_TRUE(fs::is_symlink(Out(name) + "/" + c.link)) << c.what;
    EXPECT_EQ(test::ReadFileBytes(victim), "outside") << c.what;
  }
}

// A leftover Output.tar.part must not end up in the archive. After the next pack, the archive
// holds a.xml from the first pack plus b.xml, and only Output.tar remains.
TEST_F(TAVOutputTest, APackReplacesAPartFileLeftByAPackThatDied) {
  fs::create_directories(Out("run"));
  Write(Out("run") + "/a.xml", "<a/>");
  ASSERT_TRUE(PackOutput(0, "run", rec_)) << rec_.Info;
  const std::string archive = Out("run") + "/Output.tar";
  Write(archive + ".part", "half an archive");
  Write(Out("run") + "/b.xml", "<b/>");
  ASSERT_TRUE(PackOutput(0, "run", rec_)) << rec_.Info;
  EXPECT_EQ(TarMembers(archive), (std::vector<std::string>{"a.xml", "b.xml"}));
  EXPECT_EQ(DirEntries(Out("run")), (std::vector<std::string>{"Output.tar"}));
}

// Both documents carry an internal DTD declaring r as EMPTY, so no external DTD file is needed.
// The invalid one fails validation because it puts x inside r.
constexpr const char* kValidDoc = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ELEMENT r EMPTY>]>\n<r></r>\n";
constexpr const char* kInvalidDoc = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ELEMENT r EMPTY>]>\n<r><x/></r>\n";

// The target is the name plus ".xml" unless the name already ends in lowercase ".xml". An empty
// name gets a new unique name, seen as one extra directory entry. The source is removed each time
// and no lock remains.
TEST_F(TAVOutputTest, PutGenericXmlNamesItsTarget) {
  fs::create_directories(Out("run"));
  const struct {
    const char* file;
    const char* target;  // null: a new unique name
  } cases[] = {
      {"report", "report.xml"},
      {"report.XML", "report.XML.xml"},
      {"data.xml", "data.xml"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::string source = work_ + "/source.xml";
    Write(source, kValidDoc);
    const auto before = std::distance(fs::directory_iterator(Out("run")), fs::directory_iterator());
    ASSERT_TRUE(PutGenericXml("run", c.file, source.c_str(), rec_)) << c.file << ": " << rec_.Mess << " " << rec_.Info;
    EXPECT_FALSE(fs::exists(source)) << c.file;
    EXPECT_FALSE(fs::exists(Lock("run"))) << c.file;
    if (c.target) {
      EXPECT_EQ(test::ReadFileBytes(Out("run") + "/" + c.target), kValidDoc) << c.file;
    } else {
      EXPECT_EQ(std::distance(fs::directory_iterator(Out("run")), fs::directory_iterator()), before + 1);
    }
  }
}

// On every failure the source is deleted and r.xml never appears. A lock file remains only when
// the test wrote it. A lock held elsewhere gives the not-opened error when nothing is open, and
// the not-current error when another output is open.
TEST_F(TAVOutputTest, PutGenericXmlFailuresDeleteTheSourceAndReleaseTheLock) {
  fs::create_directories(Out("run"));
  fs::create_directories(Out("other"));
  const std::string source = work_ + "/source.xml";
  struct Case {
    const char* what;
    const char* output;
    const char* file;
    const char* content;
    const char* openFirst;  // output this process opens first (null: none)
    bool lockedElsewhere;
    int number;
  };
  const Case cases[] = {
      {"illegal file name", "run", "a/b", kValidDoc, nullptr, false, TAV_ERR_ILLEGAL_FILE_NAME},
      {"DTD check", "run", "r", kInvalidDoc, nullptr, false, TAV_ERR_DTD_CHECK},
      {"locked, nothing open", "run", "r", kValidDoc, nullptr, true, TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED},
      {"locked, other open", "run", "r", kValidDoc, "other", true, TAV_ERR_NAME_NOT_CURRENT_OUTPUT_NAME},
  };
  for (const auto& c : cases) {
    Write(source, c.content);
    if (c.lockedElsewhere) Write(Lock(c.output), "");
    if (c.openFirst) {
      ASSERT_TRUE(OpenOutput(c.openFirst, rec_)) << c.what;
    }
    EXPECT_FALSE(PutGenericXml(c.output, c.file, source.c_str(), rec_)) << c.what;
    EXPECT_EQ(rec_.Number, c.number) << c.what;
    EXPECT_FALSE(fs::exists(source)) << c.what;
    EXPECT_EQ(fs::exists(Lock(c.output)), c.lockedElsewhere) << c.what;
    EXPECT_FALSE(fs::exists(Out(c.output) + "/r.xml")) << c.what;
    // Each row ends with no open output and no lock, so the next row starts clean.
    if (c.openFirst) UnLockCurrentOutput();
    fs::remove(Lock(c.output));
  }
  // A missing source is treated as nothing to do: the call succeeds and no target is written.
  EXPECT_TRUE(PutGenericXml("run", "r", (work_ + "/missing.xml").c_str(), rec_)) << "no source, nothing to do";
  EXPECT_FALSE(fs::exists(Out("run") + "/r.xml"));
}

TEST_F(TAVOutputTest, CheckXmlDataValidatesAndLeavesNoFile) {
  const struct {
    const char* what;
    std::string data;
    bool ok;
  } cases[] = {
      {"valid", kValidDoc, true},
      {"invalid", kInvalidDoc, false},
      {"not XML", "no xml here", false},
  };
  for (const auto& c : cases) {
    // The buffer is validated in memory, and Temp must stay empty whether the data passes or
    // fails.
    EXPECT_EQ(CheckXmlData(c.data.data(), c.data.size(), rec_), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(rec_.Number, TAV_ERR_DTD_CHECK) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(work_ + "/Temp")) << c.what;
  }
}

}  // namespace
}  // namespace tak
