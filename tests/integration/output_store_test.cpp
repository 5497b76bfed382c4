// The output store with real processes and the real archive tool: two processes racing for
// one output, and Output.tar as GNU tar lists it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

class OutputStoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTAVDirectories();
    ResetOutputStateForTest();
    ASSERT_TRUE(SetTAVWorkDir(work_));
    for (const char* d : {"Locks", "Output", "Log", "Temp"}) fs::create_directories(work_ + "/" + d);
  }
  void TearDown() override {
    ResetOutputStateForTest();
    ResetTAVDirectories();
  }
  const test::ScopedTempDir tmp_{"outproc"};
  const std::string work_ = fs::canonical(tmp_.path()).string();
};

// A child that waits for the start signal and tries to open the output. It reports the TAV
// error number of the open (0 when it holds the output) on `resultFd`; a holder then waits for
// the release signal, so that the other child tries while the output is held, writes its whole
// record into a file of the output and closes it. Exit status 0, or 100 on a failure after the
// open.
[[noreturn]] void RaceChild(int startFd, int resultFd, int releaseFd, const std::string& output, int id) {
  char go = 0;
  if (read(startFd, &go, 1) < 0) _exit(101);
  TAVError rec;
  const bool held = OpenOutput(output, rec);
  const char code = static_cast<char>(held ? 0 : rec.Number);
  if (write(resultFd, &code, 1) != 1) _exit(101);
  if (!held) _exit(0);
  if (read(releaseFd, &go, 1) < 0) _exit(101);
  std::string spec;
  BuildOutputFSpec(output, "winner_" + std::to_string(id) + ".txt", spec);
  const std::string record(64 * 1024, static_cast<char>('A' + id));
  FILE* f = std::fopen(spec.c_str(), "wb");
  if (!f || std::fwrite(record.data(), 1, record.size(), f) != record.size() || std::fclose(f) != 0) {
    _exit(100);
  }
  if (!CloseOutput(output, rec)) _exit(100);
  _exit(0);
}

TEST_F(OutputStoreProcessTest, TwoProcessesRacingForOneOutputExactlyOneHoldsIt) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::string output = "race" + std::to_string(round);
    fs::create_directories(work_ + "/Output/" + output);
    int start[2], result[2], release[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pids[2];
    for (int id = 0; id < 2; ++id) {
      pids[id] = fork();
      ASSERT_GE(pids[id], 0);
      if (pids[id] == 0) {
        close(start[1]);
        close(result[0]);
        close(release[1]);
        RaceChild(start[0], result[1], release[0], output, id);
      }
    }
    close(start[0]);
    close(result[1]);
    close(release[0]);
    close(start[1]);  // both children start at once
    std::vector<int> codes;
    for (int i = 0; i < 2; ++i) {
      char code = -1;
      ASSERT_EQ(read(result[0], &code, 1), 1) << "round " << round;
      codes.push_back(code);
    }
    close(result[0]);
    close(release[1]);  // both have tried: the holder may write and close
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
      EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, TAV_ERR_LOCK_OUTPUT_DIRECTORY})) << "round " << round;
    // The holder's record is whole and it is the only one; no lock is left.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(work_ + "/Output/" + output)) {
      files.push_back(e.path().filename().string());
      const std::string data = test::ReadFileBytes(e.path().string());
      ASSERT_EQ(data.size(), 64u * 1024u) << e.path();
      EXPECT_EQ(std::count(data.begin(), data.end(), data[0]), static_cast<long>(data.size())) << e.path();
    }
    EXPECT_EQ(files.size(), 1u) << "round " << round;
    EXPECT_FALSE(fs::exists(work_ + "/Locks/" + output + ".lock")) << "round " << round;
  }
}

std::string RunCommand(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

TEST_F(OutputStoreProcessTest, GnuTarListsExactlyThePackedFiles) {
  int status = 0;
  RunCommand("tar --version", status);
  if (status != 0) GTEST_SKIP() << "tar not available";
  const std::string dir = work_ + "/Output/run";
  fs::create_directories(dir);
  test::WriteFileBytes(dir + "/a.xml", "<a/>\n");
  test::WriteFileBytes(dir + "/b.eref", "");
  test::WriteFileBytes(dir + "/c.bref", std::string(3000, 'c'));
  TAVError rec;
  std::string archive;
  ASSERT_TRUE(GetOutput(0, "run", archive, rec)) << rec.Mess << " " << rec.Info;
  std::string listing = RunCommand("tar tf '" + archive + "'", status);
  ASSERT_EQ(status, 0) << listing;
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "c.bref"}));
  // A second pack appends to the same archive.
  test::WriteFileBytes(dir + "/d.xml", "<d/>\n");
  ASSERT_TRUE(PackOutput(0, "run", rec)) << rec.Mess << " " << rec.Info;
  listing = RunCommand("tar tf '" + archive + "'", status);
  ASSERT_EQ(status, 0) << listing;
  EXPECT_EQ(listing, "a.xml\nc.bref\nd.xml\n");
  const std::string extracted = RunCommand("tar xOf '" + archive + "' c.bref", status);
  EXPECT_EQ(extracted, std::string(3000, 'c'));
}

TEST_F(OutputStoreProcessTest, APackOnAFullFileSystemLeavesTheArchiveAndItsFiles) {
  const std::string mnt = tmp_.Path("mnt");
  const test::ScopedTmpfs small(mnt, "256k");
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ResetTAVDirectories();
  ASSERT_TRUE(SetTAVWorkDir(mnt));
  for (const char* d : {"Locks", "Output", "Log", "Temp"}) fs::create_directories(mnt + "/" + d);
  const std::string dir = mnt + "/Output/run";
  const std::string archive = dir + "/Output.tar";
  fs::create_directories(dir);
  test::WriteFileBytes(dir + "/first.xml", std::string(40 * 1024, 'f'));
  TAVError rec;
  ASSERT_TRUE(PackOutput(0, "run", rec)) << rec.Info;
  const std::string before = test::ReadFileBytes(archive);
  test::WriteFileBytes(dir + "/big.xml", std::string(60 * 1024, 'b'));
  // Fill the file system but for less than the new archive needs.
  const std::string filler = mnt + "/filler";
  test::FillFileSystem(filler);
  fs::resize_file(filler, fs::file_size(filler) - 64 * 1024);
  EXPECT_FALSE(PackOutput(0, "run", rec));
  // The copy of the old archive fits; the appended document does not.
  EXPECT_EQ(rec.Number, TAV_ERR_TAR_FILES) << rec.Info;
  EXPECT_NE(rec.Info.find("TarError:5 [run, " + archive + "]"), std::string::npos) << rec.Info;
  EXPECT_EQ(test::ReadFileBytes(archive), before) << "the archive is byte for byte as it was";
  EXPECT_TRUE(fs::exists(dir + "/big.xml"));
  EXPECT_FALSE(fs::exists(archive + ".part"));
  EXPECT_FALSE(fs::exists(mnt + "/Locks/run.lock"));
  fs::remove(filler);
  ASSERT_TRUE(PackOutput(0, "run", rec)) << rec.Info;
  int status = 0;
  RunCommand("tar --version", status);
  if (status == 0) {
    EXPECT_EQ(RunCommand("tar tf '" + archive + "'", status), "first.xml\nbig.xml\n");
  }
  EXPECT_FALSE(fs::exists(dir + "/big.xml"));
  ResetTAVDirectories();
}

}  // namespace
}  // namespace tak
