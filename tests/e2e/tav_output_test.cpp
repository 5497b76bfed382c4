// `tav output` from end to end with the built program: every action's exit status and
// messages, on a fresh work tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ProgramRun.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

class TavOutputTest : public ::testing::Test {
 protected:
  // Puts "output --top ROOT/top --work ROOT/work" before the action's arguments, so every call in
  // a test acts on the same pair of trees. The result holds the exit status and both captured
  // streams.
  ProgramRun Tav(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"output", "--top", root_ + "/top", "--work", work_};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("tav", all);
  }
  const test::ScopedTempDir tmp_{"tavoutput"};
  // Members are initialised in declaration order, so tmp_ must come before root_ and root_ before
  // work_. The path is made canonical because PackStatusAndLockedOutputs compares the path that
  // pack prints against one built from it, byte for byte.
  const std::string root_ = fs::canonical(tmp_.path()).string();
  const std::string work_ = root_ + "/work";
};

// The steps run in order against one work tree and depend on one another. The second create of r1
// fails only because the first succeeded. list sees only r1 because it runs before --unique adds
// an output. The last delete fails because the one before it removed r1.
TEST_F(TavOutputTest, ActionsReportTheirOutcomeInTheExitStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
    // find("") is 0 for any string, so an empty expectation always passes: "" means the stream is
    // not checked, not that it must be empty.
    const char* out;  // expected in standard output ("" none)
    const char* err;  // expected in standard error ("" none)
  } steps[] = {
      {{"create", "r1"}, 0, "created output r1", ""},
      {{"create", "r1"}, 1, "", "TAV error 10"},
      {{"create", "a/b"}, 1, "", "illegal output name"},
      {{"open", "r1"}, 0, "not locked", ""},
      {{"open", "none"}, 1, "", "TAV error 13"},
      {{"list"}, 0, "r1\n", ""},
      {{"size", "r1"}, 0, "0\n", ""},
      {{"status", "r1", "--latest"}, 0, "holds no file", ""},
      {{"bogus"}, 1, "", "unknown action"},
      {{"size"}, 1, "", "one output name is needed"},
      {{"clean"}, 1, "", "give --logs, --temp or --locks"},
      {{"clean", "--logs", "-1"}, 1, "", "age in seconds"},
      {{"pack", "r1", "--trace", "lots"}, 1, "", "--trace takes a trace level"},
      {{"clean", "--logs", "0", "--temp", "0", "--locks", "3600"}, 0, "cleaned lock files", ""},
      {{"create", "--unique"}, 0, "created output Out_", ""},
      {{"delete", "r1"}, 0, "deleted output r1", ""},
      {{"delete", "r1"}, 1, "", "TAV error 12"},
  };
  for (const auto& s : steps) {
    std::string what;
    // Joins the arguments with a trailing space each, e.g. "create r1 ", only to label a failing
    // step.
    for (const auto& a : s.args) what += a + " ";
    const ProgramRun run = Tav(s.args);
    EXPECT_EQ(run.Status, s.status) << what << "\n" << run.Out << run.Err;
    EXPECT_NE(run.Out.find(s.out), std::string::npos) << what << "\n" << run.Out;
    EXPECT_NE(run.Err.find(s.err), std::string::npos) << what << "\n" << run.Err;
  }
}

// Files written straight into the output's directory are what status lists and pack archives.
// Their sizes of 5, 0 and 2 bytes add up to the 7 that size reports.
TEST_F(TavOutputTest, PackStatusAndLockedOutputs) {
  ASSERT_EQ(Tav({"create", "run"}).Status, 0);
  const std::string dir = work_ + "/Output/run";
  test::WriteFileBytes(dir + "/a.xml", "<a/>\n");
  test::WriteFileBytes(dir + "/b.eref", "");
  test::WriteFileBytes(dir + "/c.bref", "cc");
  ProgramRun run = Tav({"status", "run"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  for (const char* line : {"5  a.xml", "0  b.eref", "2  c.bref"}) {
    EXPECT_NE(run.Out.find(line), std::string::npos) << line << "\n" << run.Out;
  }
  EXPECT_EQ(Tav({"size", "run"}).Out, "7\n");
  // An empty file named after the output under Locks is enough for pack, delete and open to
  // refuse. Once it is removed, pack goes ahead.
  test::WriteFileBytes(work_ + "/Locks/run.lock", "");
  for (const char* action : {"pack", "delete", "open"}) {
    run = Tav({action, "run"});
    EXPECT_EQ(run.Status, 1) << action;
    EXPECT_NE(run.Err.find("TAV error 17"), std::string::npos) << action << "\n" << run.Err;
  }
  fs::remove(work_ + "/Locks/run.lock");
  run = Tav({"pack", "run"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  // pack prints the archive's full path. The exact match relies on root_ being canonical.
  EXPECT_EQ(run.Out, dir + "/Output.tar\n");
  EXPECT_TRUE(fs::exists(dir + "/Output.tar"));
  // A successful pack removes the files it archived, leaving only Output.tar.
  EXPECT_FALSE(fs::exists(dir + "/a.xml"));
  EXPECT_FALSE(fs::exists(dir + "/b.eref"));
  EXPECT_FALSE(fs::exists(dir + "/c.bref"));
}

// A pack that fails because of an empty file must leave the earlier archive byte for byte as it
// was. It must keep the loose files and leave no Output.tar.part, and a retry must fail the same
// way.
TEST_F(TavOutputTest, AFailedPackLeavesOutputTarAsItWasAndTheRetryPacksOnce) {
  ASSERT_EQ(Tav({"create", "run"}).Status, 0);
  const std::string dir = work_ + "/Output/run";
  test::WriteFileBytes(dir + "/first.xml", "<first/>\n");
  ASSERT_EQ(Tav({"pack", "run"}).Status, 0);
  const std::string before = test::ReadFileBytes(dir + "/Output.tar");
  test::WriteFileBytes(dir + "/a.xml", "<a/>\n");
  test::WriteFileBytes(dir + "/empty.xml", "");  // a document that came out empty
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ProgramRun run = Tav({"pack", "run"});
    EXPECT_EQ(run.Status, 1) << run.Out;
    EXPECT_NE(run.Err.find("TAV error 25"), std::string::npos) << run.Err;
    EXPECT_EQ(test::ReadFileBytes(dir + "/Output.tar"), before) << "attempt " << attempt;
    EXPECT_TRUE(fs::exists(dir + "/a.xml"));
    EXPECT_TRUE(fs::exists(dir + "/empty.xml"));
    EXPECT_FALSE(fs::exists(dir + "/Output.tar.part"));
  }
  // With the empty file gone, pack succeeds and adds a.xml to the existing archive.
  fs::remove(dir + "/empty.xml");
  const ProgramRun run = Tav({"pack", "run"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  // first.xml and a.xml once each: two headers with one data block each, then the end.
  const std::string after = test::ReadFileBytes(dir + "/Output.tar");
  // "<first/>\n" is 9 bytes, so first.xml takes a 512-byte header plus one 512-byte data block.
  // Bytes 0 to 1023 are therefore its unchanged entry, and the next header's name field starts at
  // 1024.
  EXPECT_EQ(after.compare(0, 1024, before, 0, 1024), 0);
  EXPECT_EQ(std::string(after.data() + 1024, 5), "a.xml");
  // The search starts at 1029, just past that name, so any second a.xml member the failed attempts
  // had added would be found.
  EXPECT_EQ(after.find("a.xml", 1029), std::string::npos) << "a.xml is packed once";
  EXPECT_FALSE(fs::exists(dir + "/a.xml"));
}

// Every action's help is checked for the clean action's usage line, so each action's --help must
// print the usage of clean as well.
TEST_F(TavOutputTest, EveryActionAnswersHelp) {
  for (const char* action : {"create", "open", "list", "status", "size", "pack", "delete", "clean"}) {
    const ProgramRun run = Tav({action, "--help"});
    EXPECT_EQ(run.Status, 0) << action;
    EXPECT_NE(run.Out.find("tav output clean"), std::string::npos) << action;
  }
}

}  // namespace
}  // namespace tak
