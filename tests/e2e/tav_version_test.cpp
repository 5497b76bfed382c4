// Versions and the installed layout as the built programs see them: `tav --version`, the -V of
// the listener and the component server, and that a build tree's tav never reads an installed
// configuration, while --config names the trees when --top and --work are not given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/ProgramRun.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

const std::string kVersion = TAK_PROJECT_VERSION;

TEST(TavVersion, BothFormsPrintTheProjectVersion) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"version"}}) {
    const ProgramRun run = RunProgram("tav", args);
    EXPECT_EQ(run.Status, 0) << args[0] << run.Err;
    EXPECT_EQ(run.Out, "tav " + kVersion + "\n") << args[0];
    EXPECT_EQ(run.Err, "") << args[0];
  }
  const ProgramRun extra = RunProgram("tav", {"version", "extra"});
  EXPECT_EQ(extra.Status, 1) << extra.Out;  // a usage error
  EXPECT_EQ(extra.Out, "");
}

TEST(ProgramVersion, DashVShowsTheProgramVersionFirstInTheIdentForm) {
  for (const std::string program : {"tak_listener", "TAK_INFORMIX"}) {
    const ProgramRun run = RunProgram(program, {"-V"});
    EXPECT_EQ(run.Status, 0) << program << run.Err;
    const std::regex first("Version information program " + program + ":\n\t" + program + " *\t *\\S+\t" +
                           std::regex_replace(kVersion, std::regex(R"(\.)"), R"(\.)") + "\n");
    EXPECT_TRUE(std::regex_search(run.Out, first, std::regex_constants::match_continuous)) << program << run.Out;
    EXPECT_THAT(run.Out, ::testing::EndsWith("End of version information.\n")) << program;
  }
}

class TavConfigTreesTest : public ::testing::Test {
 protected:
  // tav with a clean environment (no tree settings) in the test's directory.
  ProgramRun Tav(const std::string& args) {
    return RunCommand("cd " + Quote(dir_.path()) + " && env -u TAV_TOPDIR -u TAV_WORKDIR " + Quote(kBin + "tav") +
                      " " + args);
  }
  void WriteConfig(const std::string& name) {
    test::WriteFileBytes(dir_.Path(name),
                         "TAV_TopDir=" + dir_.Path("top") + "\nTAV_WorkDir=" + dir_.Path("work") + "\n");
  }
  test::ScopedTempDir dir_{"tav_config_trees"};
};

TEST_F(TavConfigTreesTest, ABuildTreeTavReadsNoConfigurationUnlessGiven) {
  WriteConfig("config.txt");
  const ProgramRun run = Tav("profile list");
  EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
  EXPECT_THAT(run.Err, ::testing::HasSubstr("the top and work directories are needed"));
  EXPECT_FALSE(fs::exists(dir_.Path("top")));
}

TEST_F(TavConfigTreesTest, ConfigNamesTheTreesWhenTopAndWorkAreNotGiven) {
  WriteConfig("trees.txt");
  ProgramRun run = Tav("profile list --config trees.txt");
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_TRUE(fs::is_directory(dir_.Path("top/Profiles")));
  EXPECT_TRUE(fs::is_directory(dir_.Path("work/Output")));

  // --top wins over the configuration's TAV_TopDir.
  run = Tav("profile list --config trees.txt --top other");
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_TRUE(fs::is_directory(dir_.Path("other/Profiles")));

  run = Tav("profile list --config missing.txt");
  EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
  EXPECT_THAT(run.Err, ::testing::HasSubstr("missing.txt cannot be read"));
}

}  // namespace
}  // namespace tak
