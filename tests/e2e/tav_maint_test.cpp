// The maintenance subcommands of `tav` (group, question, program, dtd, relations) from end to
// end with the built program, on a top and work tree made by `tav setup`: their output, JSON
// lists, exit statuses and messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ProgramRun.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Same share tree as the ask tests. Setup and the Definition helper read from it.
const std::string kShare = TAK_SOURCE_DIR "/share";

// Unlike the ask suite, each test gets its own temporary directory and runs its own `tav setup` in
// SetUp, so no state passes between tests.
class TavMaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ProgramRun setup = Tav({"setup", "--share", kShare});
    ASSERT_EQ(setup.Status, 0) << setup.Out << setup.Err;
  }
  // Appends this test's --top and --work after the arguments. `args` is taken by value so braced
  // lists can be extended.
  ProgramRun Tav(std::vector<std::string> args) const {
    args.insert(args.end(), {"--top", root_ + "/top", "--work", root_ + "/work"});
    return RunProgram("tav", args);
  }
  // Writes the file under root_ and returns its full path, ready to pass on a tav command line.
  std::string Write(const std::string& name, const std::string& content) const {
    test::WriteFileBytes(root_ + "/" + name, content);
    return root_ + "/" + name;
  }
  // A minimal question definition with the question DTD inlined as an internal subset, so the
  // document carries its own document type.
  std::string Definition(const std::string& nr) const {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE question [\n" +
           test::ReadFileBytes(kShare + "/dtd/question.dtd") + "]>\n<question><q_data q_nr=\"" +
           nr + "\" q_version=\"1\"/></question>\n";
  }

  // Declared before root_ so it is initialised first, since root_ is computed from its path.
  const test::ScopedTempDir tmp_{"tavmaint"};
  // canonical resolves symbolic links, so paths built from root_ match the ones tav prints, such
  // as the archive path in the TarError message.
  const std::string root_ = fs::canonical(tmp_.path()).string();
};

TEST_F(TavMaintTest, GroupsQuestionsAndProgramsAreMaintainedAndListed) {
  // g1 is created before g0, so the sorted listing below proves that tav sorts the names. The
  // include and lib_os_unix groups come from setup.
  EXPECT_EQ(Tav({"group", "create", "g1"}).Status, 0);
  EXPECT_EQ(Tav({"group", "create", "g0"}).Status, 0);
  const ProgramRun again = Tav({"group", "create", "g1"});
  EXPECT_EQ(again.Status, 1);
  EXPECT_NE(again.Err.find("TAV error 29"), std::string::npos) << again.Err;
  const ProgramRun groups = Tav({"group", "list", "--json"});
  ASSERT_EQ(groups.Status, 0) << groups.Err;
  EXPECT_EQ(groups.Out, "[\"g0\", \"g1\", \"include\", \"lib_os_unix\"]\n");

  const ProgramRun put = Tav({"question", "put", "g1", Write("q.xml", Definition("42"))});
  ASSERT_EQ(put.Status, 0) << put.Err;
  // --name stores the file "other" under the name b.xml.
  const ProgramRun named =
      Tav({"question", "put", "g1", Write("other", Definition("43")), "--name", "b.xml"});
  ASSERT_EQ(named.Status, 0) << named.Err;
  const ProgramRun script =
      Tav({"program", "put", "g1", Write("run", "#!/bin/sh\necho hi\n"), "--type", "1"});
  ASSERT_EQ(script.Status, 0) << script.Err;
  // 18 is the byte length of the script text: 10 for the first line plus 8 for "echo hi" and its
  // newline.
  EXPECT_EQ(script.Out, "program g1/run.sh stored (18 bytes)\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/top/Groups/g1/run.sh").c_str(), &st), 0);
  // The stored script gets mode 0770, whatever the source file's mode was.
  EXPECT_EQ(st.st_mode & 0777, 0770u);

  // Listed in name order, one per line, without --json.
  EXPECT_EQ(Tav({"question", "list", "g1"}).Out, "b.xml\nq.xml\n");
  EXPECT_EQ(Tav({"program", "list", "g1", "--json"}).Out, "[\"run.sh\"]\n");
  const ProgramRun show = Tav({"question", "show", "g1", "q.xml"});
  ASSERT_EQ(show.Status, 0) << show.Err;
  EXPECT_EQ(show.Out, Definition("42"));

  // A refused definition leaves the stored one.
  const ProgramRun refused =
      Tav({"question", "put", "g1", Write("bad.xml", "<question/>"), "--name", "q.xml"});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Err.find("TAV error 24"), std::string::npos) << refused.Err;
  // After the refused put, q.xml still shows the definition stored for question 42.
  EXPECT_EQ(Tav({"question", "show", "g1", "q.xml"}).Out, Definition("42"));

  const ProgramRun wrongType = Tav({"program", "put", "g1", Write("tool", "x"), "--type", "4"});
  EXPECT_EQ(wrongType.Status, 1);
  EXPECT_NE(wrongType.Err.find("TAV error 31"), std::string::npos) << wrongType.Err;
  // Type 4 is refused with TAV error 31, and no file named tool is stored.
  EXPECT_FALSE(fs::exists(root_ + "/top/Groups/g1/tool"));

  EXPECT_EQ(Tav({"program", "delete", "g1", "run.sh"}).Status, 0);
  EXPECT_EQ(Tav({"question", "delete", "g1", "b.xml"}).Status, 0);
  const ProgramRun missing = Tav({"question", "show", "g1", "b.xml"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Err.find("TAV error 60"), std::string::npos) << missing.Err;
  EXPECT_EQ(Tav({"group", "delete", "g1"}).Status, 0);
  // Deleting the group removes its directory under top/Groups.
  EXPECT_FALSE(fs::exists(root_ + "/top/Groups/g1"));
}

TEST_F(TavMaintTest, DtdAndRelationsFilesAreShownAndReplaced) {
  const ProgramRun dtds = Tav({"dtd", "list"});
  ASSERT_EQ(dtds.Status, 0) << dtds.Err;
  // The two names must appear consecutively, each on its own line.
  EXPECT_NE(dtds.Out.find("question.dtd\nrelations.dtd\n"), std::string::npos) << dtds.Out;
  EXPECT_EQ(Tav({"dtd", "put", Write("extra.dtd", "<!ELEMENT extra EMPTY>\n")}).Status, 0);
  EXPECT_NE(Tav({"dtd", "list", "--json"}).Out.find("\"extra.dtd\""), std::string::npos);
  EXPECT_EQ(Tav({"dtd", "delete", "extra.dtd"}).Status, 0);

  const ProgramRun relations = Tav({"relations", "show"});
  ASSERT_EQ(relations.Status, 0) << relations.Err;
  EXPECT_EQ(relations.Out, test::ReadFileBytes(kShare + "/relations/relations.xml"));
  const std::string ipt = test::ReadFileBytes(kShare + "/relations/ipt_relations.xml");
  std::string changed = ipt;
  // 12 is the length of "tak_informix", which is replaced so the stored file visibly differs from
  // the share copy.
  changed.replace(changed.find("tak_informix"), 12, "tak_other");
  ASSERT_EQ(Tav({"relations", "put", "--ipt", Write("ipt.xml", changed)}).Status, 0);
  EXPECT_EQ(Tav({"relations", "show", "--ipt"}).Out, changed);
  const ProgramRun refused =
      Tav({"relations", "put", "--ipt", Write("plain.xml", "<ipt_relations/>")});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Err.find("TAV error 24"), std::string::npos) << refused.Err;
  // The refused put leaves the changed file in place.
  EXPECT_EQ(Tav({"relations", "show", "--ipt"}).Out, changed);
}

TEST_F(TavMaintTest, AnArchiveWithAMemberOutsideTheGroupIsRefused) {
  const std::string src = root_ + "/src";
  fs::create_directories(src);
  test::WriteFileBytes(src + "/q.xml", Definition("1"));
  test::WriteFileBytes(src + "/x", "escaped");
  const std::string archive = root_ + "/q.tar";
  // -P keeps the leading "../" that the transform gives member x, so the archive holds a member
  // that points two levels above the group. tar's warnings go to /dev/null.
  ASSERT_EQ(
      std::system(("cd '" + src + "' && tar --format=ustar -P --transform='s,^x$,../../x,' -cf '" +
                   archive + "' q.xml x 2>/dev/null")
                      .c_str()),
      0);
  const ProgramRun install = Tav({"question", "install", archive, "--group", "g"});
  EXPECT_EQ(install.Status, 1);
  EXPECT_NE(install.Err.find("TAV error 27"), std::string::npos) << install.Err;
  // The error names the group, the question and the archive.
  EXPECT_NE(install.Err.find("TarError:7 [g, q.xml, " + archive + "]"), std::string::npos)
      << install.Err;
  // Nothing was extracted at the root, in the work tree or as a new group directory.
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  EXPECT_FALSE(fs::exists(root_ + "/work/x"));
  EXPECT_FALSE(fs::exists(root_ + "/top/Groups/g"));
}

TEST_F(TavMaintTest, ProfilesAreCreatedOnlyUnderNamesTheListenerAccepts) {
  const struct {
    std::string name;
    bool created;
  } cases[] = {
      {"sandbox", true},
      {"prod 2.db_x", true},
      {"line\nbreak", false},
      {"not\xffutf8", false},
      {"-dash", false},
      {"..", false},
      {"a/b", false},
      {std::string(257, 'p'), false},
  };
  // Every case uses the same template variables; only the profile name differs.
  for (const auto& c : cases) {
    const ProgramRun run = Tav({"profile", "create", c.name, "--template", "informix", "INFORMIXDIR=" + root_,
                                "INFORMIXDIR_ICONNECT=" + root_, "INFORMIXSERVER=srv", "DATABASE=db"});
    EXPECT_EQ(run.Status, c.created ? 0 : 1) << c.name << "\n" << run.Out << run.Err;
    if (!c.created) {
      EXPECT_NE(run.Err.find("is not a legal profile name"), std::string::npos) << run.Err;
      // The only newline is the final one, so a name containing a line break cannot split the
      // message.
      EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << "the name is shown on one line: " << run.Err;
    }
  }
  std::vector<std::string> stored;
  // directory_iterator gives no set order, hence the sort. Each accepted profile is stored as a
  // .d_prof and an .i_prof file.
  for (const auto& e : fs::directory_iterator(root_ + "/top/Profiles")) stored.push_back(e.path().filename().string());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"prod 2.db_x.d_prof", "prod 2.db_x.i_prof", "sandbox.d_prof",
                                              "sandbox.i_prof"}));
}

TEST_F(TavMaintTest, EverySubcommandHasHelpAndRefusesAWrongCommandLine) {
  for (const char* sub : {"group", "question", "program", "dtd", "relations"}) {
    // Help needs no trees and must begin with "tav <sub> ".
    const ProgramRun help = RunProgram("tav", {sub, "--help"});
    EXPECT_EQ(help.Status, 0) << sub;
    EXPECT_EQ(help.Out.rfind(std::string("tav ") + sub + " ", 0), 0u) << sub << ": " << help.Out;
    // An unknown action exits with 1 and prints the subcommand's usage on standard error.
    const ProgramRun wrong = Tav({sub, "frobnicate"});
    EXPECT_EQ(wrong.Status, 1) << sub;
    EXPECT_NE(wrong.Err.find("usage: tav " + std::string(sub)), std::string::npos)
        << sub << ": " << wrong.Err;
  }
  // "question list" without a group name is refused with status 1.
  const ProgramRun missing = Tav({"question", "list"});
  EXPECT_EQ(missing.Status, 1);
}

}  // namespace
}  // namespace tak
