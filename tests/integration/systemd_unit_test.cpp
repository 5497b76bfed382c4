// The shipped systemd unit of the component listener, checked by systemd's own tools: it is a
// valid unit for the built program, and its sandbox rates an exposure of 2.0 or below.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/ProgramRun.h"
#include "support/TestSupport.h"

namespace tak::test {
namespace {

const std::string kUnit = TAK_SOURCE_DIR "/share/systemd/tak-listener.service";

bool HaveSystemdAnalyze() { return RunCommand("command -v systemd-analyze").Status == 0; }

TEST(ListenerUnit, SandboxExposureIsAtMostTwo) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  const ProgramRun run = RunCommand("systemd-analyze security --offline=yes " + Quote(kUnit));
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::smatch level;
  const std::string all = run.Out + run.Err;
  ASSERT_TRUE(std::regex_search(all, level, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
      << all;
  EXPECT_LE(std::stod(level[1].str()), 2.0) << all;
}

TEST(ListenerUnit, VerifiesWithTheBuiltProgramAndKeepsSessionsOnStop) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string text = ReadFileBytes(kUnit);
  // Stopping or restarting the listener must leave running sessions alone.
  EXPECT_NE(text.find("\nKillMode=process\n"), std::string::npos);
  const std::string installed = "/usr/sbin/tak_listener";
  const std::size_t at = text.find("ExecStart=" + installed);
  ASSERT_NE(at, std::string::npos);
  std::string local = text;
  local.replace(at + 10, installed.size(), TAK_BINARY_DIR "/bin/tak_listener");
  ScopedTempDir dir("unit");
  WriteFileBytes(dir.Path("tak-listener.service"), local);
  const ProgramRun run = RunCommand("systemd-analyze verify " + Quote(dir.Path("tak-listener.service")));
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "") << run.Err;
}

}  // namespace
}  // namespace tak::test
