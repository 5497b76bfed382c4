// The environment of a question run: exported profile variables, question info, result file
// names, real OS questions run through the shell in a temporary top/work tree, the exit-code
// rule, the data header file and the execute-results message.
#include "server/TAK_ExecEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ProfileFunc.h"
#include "manager/TAV_Utils.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ScopedEnv;
using test::ScopedTempDir;
using test::WriteFileBytes;

// Reads a variable for comparison. An unset variable gives "<unset>", so it can be told apart from
// one set to an empty value.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string("<unset>") : std::string(v);
}

TStrings List(std::initializer_list<const char*> items) {
  TStrings list;
  for (const char* item : items) TStrings__Add(list, item);
  return list;
}

// ---- Environment entries ----

TEST(ExportEnvVarsTest, ExportsByTypeAndSkipsInternalEmptyAndMalformedVariables) {
  // Each guard unsets its variable for the test and puts the previous value back afterwards, so
  // the checks below see only what ExportEnvVars set.
  ScopedEnv e1("LIBRARY_PATH", std::nullopt);
  ScopedEnv e2("__LIBRARY_PATH", std::nullopt);
  ScopedEnv e3("INFORMIXSERVER", std::nullopt);
  ScopedEnv e4("__INFORMIXDIR", std::nullopt);
  ScopedEnv e5("INFORMIXDIR", std::nullopt);
  ScopedEnv e6("ONCONFIG", std::nullopt);
  ScopedEnv e7("__ONCONFIG", std::nullopt);
  ScopedEnv e8("NOEQUALS", std::nullopt);
  const TStrings vars = List({"LIBRARY_PATH=/opt/lib", "INFORMIXSERVER= srv1 ", "INFORMIXDIR=/opt/ifx",
                              "ONCONFIG=   ", "NOEQUALS"});
  // The type at the same index decides each entry. i exports nothing, so LIBRARY_PATH stays unset.
  // e exports under the entry's own name with surrounding blanks trimmed (" srv1 " becomes srv1).
  // u exports under the name with a __ prefix, so INFORMIXDIR=/opt/ifx sets only __INFORMIXDIR.
  // ONCONFIG of blanks only and NOEQUALS without '=' set nothing, and the call still succeeds.
  const TStrings types = List({"i", "e", "u", "e", "e"});
  TAVError err;
  // The counts are passed separately from the lists.
  ASSERT_TRUE(ExportEnvVars(vars, vars.Count(), types, types.Count(), err)) << err.Mess << " " << err.Info;
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"LIBRARY_PATH", "<unset>"},  {"__LIBRARY_PATH", "<unset>"}, {"INFORMIXSERVER", "srv1"},
      {"__INFORMIXDIR", "/opt/ifx"}, {"INFORMIXDIR", "<unset>"},    {"ONCONFIG", "<unset>"},
      {"__ONCONFIG", "<unset>"},    {"NOEQUALS", "<unset>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Env(c.name), c.expected) << c.name;
}

// Two variables but only one type: the call fails with number 97 and no info text.
TEST(ExportEnvVarsTest, ListsOfDifferentLengthsAreACorruptProfile) {
  const TStrings vars = List({"A=1", "B=2"});
  const TStrings types = List({"e"});
  TAVError err;
  EXPECT_FALSE(ExportEnvVars(vars, vars.Count(), types, types.Count(), err));
  EXPECT_EQ(err.Number, 97);
  EXPECT_EQ(err.Function, "ExportEnvVars");
  EXPECT_EQ(err.Info, "");
}

TEST(PutEnvVarTest, RefusedEntriesNameTheVariableButNeverTheValue) {
  // An entry with an empty name and one without '=' are both refused with number 201 and a
  // non-zero OS code. Info holds the name, which is empty in the first case, and no text field may
  // contain the value part after '='.
  struct Case {
    const char* entry;
    const char* info;
  } cases[] = {{"=hunter2", ""}, {"NOVALUE", "NOVALUE"}};
  for (const Case& c : cases) {
    TAVError err;
    EXPECT_FALSE(PutEnvVar(c.entry, err)) << c.entry;
    EXPECT_EQ(err.Number, 201) << c.entry;
    EXPECT_EQ(err.Function, "PutEnvVar") << c.entry;
    EXPECT_EQ(err.Info, c.info) << c.entry;
    EXPECT_NE(err.OS.Code, 0) << c.entry;
    for (const std::string* text : {&err.Info, &err.Mess, &err.OS.Info, &err.OS.Mess})
      EXPECT_EQ(text->find("hunter2"), std::string::npos) << c.entry << ": " << *text;
  }
}

// PutEnvVar must keep its own copy of the entry: the caller's string is overwritten right after
// the call and the environment still holds the original value.
TEST(PutEnvVarTest, EntryOutlivesTheCallersBuffer) {
  ScopedEnv guard("TAK_EXECENV_PROBE", std::nullopt);
  {
    // The name ends at the first '=', so the value a=b c keeps its second '=' and its blank.
    std::string entry = "TAK_EXECENV_PROBE=a=b c";
    TAVError err;
    ASSERT_TRUE(PutEnvVar(entry, err));
    entry.assign(entry.size(), 'x');
  }
  EXPECT_EQ(Env("TAK_EXECENV_PROBE"), "a=b c");
}

TEST(PutEnvVarTest, ClientServerAndVersionEntries) {
  ScopedEnv g1("__CLIENT_SERVER", std::nullopt);
  ScopedEnv g2("__VERSION", std::nullopt);
  // The flag becomes YES or NO in __CLIENT_SERVER.
  SetClientServerEnv(true);
  EXPECT_EQ(Env("__CLIENT_SERVER"), "YES");
  SetClientServerEnv(false);
  EXPECT_EQ(Env("__CLIENT_SERVER"), "NO");
  // The text goes unchanged into __VERSION.
  SetVersionEnv("IBM Informix Dynamic Server Version 14.10.FC1");
  EXPECT_EQ(Env("__VERSION"), "IBM Informix Dynamic Server Version 14.10.FC1");
}

// ---- Question info ----

TEST(SetQuestionInfoTest, FillsTheFieldsInCommandOrder) {
  TAVError err;
  QuestionInfo q;
  // The fields come in command order: time limit, question number, group, question file, profile.
  // Five fields leave Arguments empty.
  ASSERT_TRUE(SetQuestionInfo(List({"60", "12", "grp", "q.xml", "prof"}), q, err));
  EXPECT_EQ(q.TimeLimit, "60");
  EXPECT_EQ(q.QuestionNumber, "12");
  EXPECT_EQ(q.Group, "grp");
  EXPECT_EQ(q.Question, "q.xml");
  EXPECT_EQ(q.Profile, "prof");
  EXPECT_EQ(q.Arguments, "") << "five fields";

  // A sixth field becomes Arguments as it stands.
  ASSERT_TRUE(SetQuestionInfo(List({"60", "12", "grp", "q.xml", "prof", "-v 3"}), q, err));
  EXPECT_EQ(q.Arguments, "-v 3");

  // A 9000-character group field is cut to kQuestionInfoFieldMax characters instead of being
  // refused.
  const std::string longField(9000, 'g');
  TStrings fields = List({"1", "2"});
  TStrings__Add(fields, longField);
  TStrings__Add(fields, "q.xml");
  TStrings__Add(fields, "p");
  ASSERT_TRUE(SetQuestionInfo(fields, q, err));
  EXPECT_EQ(q.Group.size(), kQuestionInfoFieldMax);
}

TEST(SetQuestionInfoTest, OtherFieldCountsAreRefused) {
  // Four fields and seven fields are both refused with number 108, and the record keeps its empty
  // fields.
  for (const TStrings& fields : {List({"1", "2", "3", "4"}), List({"1", "2", "3", "4", "5", "6", "7"})}) {
    TAVError err;
    QuestionInfo q;
    EXPECT_FALSE(SetQuestionInfo(fields, q, err)) << fields.Count();
    EXPECT_EQ(err.Number, 108) << fields.Count();
    EXPECT_EQ(q.TimeLimit, "") << fields.Count();
  }
}

// ---- Fixture: a top/work tree in a temporary directory that is also the working directory ----

class ExecTreeTest : public ::testing::Test {
 protected:
  // Moves the process into the temporary directory, so files copied to the working directory land
  // there. Then builds the top and work trees, the output directory, the group directory and the
  // shared OS directory the runs use.
  void SetUp() override {
    old_ = fs::current_path();
    // canonical resolves links in the temporary path, so expected paths built from dir_ match the
    // ones the code derives from the working directory.
    dir_ = fs::canonical(tmp_.path()).string();
    fs::current_path(dir_);
    OSError os;
    // Sets process-wide directory state that the Build* functions below and the runs read.
    // TearDown resets it.
    ASSERT_TRUE(Init_TAV_Directories((dir_ + "/top").c_str(), (dir_ + "/work").c_str(), os)) << os.Mess;
    out_ = dir_ + "/out";
    fs::create_directories(out_);
    // The group directory is derived from the group name and created so PutScript and PutScrambled
    // can store programs there.
    BuildGroupDirSpec("grp", groupDir_);
    fs::create_directories(groupDir_);
    BuildGroupLibOsDir(libOsDir_);
    // The search path handed to runs. A run puts "." and the group directory in front of it (see
    // OsProgramRunsFromTheGroupWithItsOutputCaptured).
    iface_.Path = "/usr/bin:/bin";
    iface_.OutputDir = out_;
    q_.QuestionNumber = "7";
    q_.Group = "grp";
    q_.Question = "q.xml";
  }
  // The working directory is restored before the members, the temporary directory among them, are
  // destroyed.
  void TearDown() override {
    fs::current_path(old_);
    ResetTAVDirectories();
  }

  // A plain executable script.
  void PutScript(const std::string& path, const std::string& body) {
    // chmod then makes the script executable, so the shell can start it by name.
    WriteFileBytes(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // A scrambled file as the group stores it.
  void PutScrambled(const std::string& path, const std::string& body) {
    // Stored through the crypt writer, the form the runs decrypt group files from.
    OSError os;
    ASSERT_TRUE(__SaveDataToBCryptedFile(path.c_str(), body.data(), body.size(), os)) << path << os.Mess;
  }
  // Execute info of an OS question with a unique data and log file and no exit-code file.
  ComponentExecuteInfo OsExec(const std::string& prog, const std::string& type = kProgTypeOsBin) {
    // Empty settings give unique .out and .log files in out_ and no exit-code file at all, so the
    // process status decides.
    ComponentExecuteInfo x;
    TAVError err;
    x.QuestionNumber = "7";
    x.ProgName = prog;
    x.ProgType = type;
    EXPECT_TRUE(CreateResultFileSpec(false, out_, "", x.OutMode, x.OutFile, x.OutVar, ".out", err)) << err.Mess;
    EXPECT_TRUE(CreateResultFileSpec(false, out_, "", x.LogMode, x.LogFile, x.LogVar, ".log", err)) << err.Mess;
    EXPECT_TRUE(CreateResultFileSpec(true, out_, "", x.CodMode, x.CodFile, x.CodVar, ".cod", err)) << err.Mess;
    return x;
  }

  ScopedTempDir tmp_{"takexec"};
  // The runs change PATH and announce their directories; the test process gets its own back.
  ScopedEnv path_{"PATH", std::string(Env("PATH"))};
  // Unset for the test and restored afterwards, so any __GROUP_DIRSPEC a script sees comes from
  // its run.
  ScopedEnv groupSpec_{"__GROUP_DIRSPEC", std::nullopt};
  fs::path old_;
  std::string dir_;
  std::string out_;
  std::string groupDir_;
  std::string libOsDir_;
  InterfaceInfo iface_;
  // Question 7 of group grp, file q.xml. Tests copy it to change the group or question.
  QuestionInfo q_;
};

// ---- Result file names ----

TEST_F(ExecTreeTest, ResultFileNamesBySetting) {
  ScopedEnv myout("MYOUT", std::nullopt);
  // An empty setting gives mode 1 with a new unique file, or no file for the exit-code file. $NAME
  // gives mode 2 with a unique file for both kinds, and its path is exported as NAME. A plain name
  // gives mode 3 with that name in the output directory.
  struct Case {
    bool exitCodeFile;
    const char* setting;
    int32_t mode;
    bool unique;       // a new file in the output directory
    const char* file;  // expected name otherwise ("" = none)
    const char* var;
  } cases[] = {
      {false, "", 1, true, nullptr, ""},
      {true, "", 1, false, "", ""},
      {false, "$MYOUT", 2, true, nullptr, "MYOUT"},
      {true, "$MYOUT", 2, true, nullptr, "MYOUT"},
      {false, "result.txt", 3, false, "/out/result.txt", ""},
  };
  for (const Case& c : cases) {
    TAVError err;
    int32_t mode = 0;
    std::string file;
    std::string var;
    ASSERT_TRUE(CreateResultFileSpec(c.exitCodeFile, out_, c.setting, mode, file, var, ".out", err))
        << c.setting << ": " << err.Mess;
    EXPECT_EQ(mode, c.mode) << c.setting;
    EXPECT_EQ(var, c.var) << c.setting;
    if (c.unique) {
      // A unique file lies directly in the output directory, has the requested extension and
      // already exists after the call.
      EXPECT_EQ(fs::path(file).parent_path().string(), out_) << c.setting;
      EXPECT_EQ(fs::path(file).extension().string(), ".out") << c.setting;
      EXPECT_TRUE(fs::exists(file)) << c.setting;
    } else {
      // c.file is relative to dir_, and an empty c.file means no file name at all.
      EXPECT_EQ(file, *c.file ? dir_ + c.file : std::string()) << c.setting;
    }
    // For mode 2 the path is also exported under MYOUT.
    if (c.mode == 2) {
      EXPECT_EQ(Env("MYOUT"), file) << c.setting;
    }
  }
}

TEST_F(ExecTreeTest, FixedResultNamesStayInsideTheOutputDirectory) {
  // A fixed name may neither leave nor name the output directory itself. Parent steps, absolute
  // paths, subdirectories, ".." and "." are all refused with number 22 and no file name.
  for (const char* setting : {"../escape.txt", "/etc/passwd", "sub/dir.txt", "..", "."}) {
    TAVError err;
    int32_t mode = 0;
    std::string file;
    std::string var;
    EXPECT_FALSE(CreateResultFileSpec(false, out_, setting, mode, file, var, ".out", err)) << setting;
    EXPECT_EQ(err.Number, 22) << setting;
    EXPECT_EQ(file, "") << setting;
  }
}

TEST_F(ExecTreeTest, AnnouncedNameWithoutVariableFails) {
  TAVError err;
  int32_t mode = 0;
  std::string file;
  std::string var;
  // A $ with no variable name after it is refused with number 201.
  EXPECT_FALSE(CreateResultFileSpec(false, out_, "$", mode, file, var, ".log", err));
  EXPECT_EQ(err.Number, 201);
}

// ---- Command line and exit code ----

TEST(BuildCommandLineTest, ProgramQuestionArgumentsAndProgramArguments) {
  // A program name with a blank is put in double quotes. A question argument is followed by the
  // question number, and program arguments are appended unchanged after a blank.
  struct Case {
    const char* prog;
    const char* questArg;
    const char* progArgs;
    const char* expected;
  } cases[] = {
      {"run.sh", "", "", "run.sh"},
      {"my prog", "", "", "\"my prog\""},
      {"run.sh", "-q", "", "run.sh -q 7"},
      {"run.sh", "", "-a 'x'", "run.sh -a 'x'"},
      {"run.sh", "-q", "-a", "run.sh -q 7 -a"},
  };
  for (const Case& c : cases) {
    ComponentExecuteInfo x;
    x.QuestionNumber = "7";
    x.ProgName = c.prog;
    x.QuestArg = c.questArg;
    x.ProgArgs = c.progArgs;
    std::string command;
    BuildCommandLine(x, command);
    EXPECT_EQ(command, c.expected) << c.prog << "|" << c.questArg << "|" << c.progArgs;
  }
}

TEST_F(ExecTreeTest, ExitCodeFileDecidesAndIsDeleted) {
  // The first line of the exit-code file decides over the process status. "0" passes although the
  // status was 5, and "3\nmore" fails with 3. "12" without a newline still gives 12, while an
  // empty or missing file gives -1. The file is deleted in every case.
  struct Case {
    const char* content;  // nullptr: no file at all
    int statusIn;
    bool ok;
    int code;
  } cases[] = {
      {"0\n", 5, true, 0},   {"3\nmore\n", 0, false, 3}, {"", 0, false, -1},
      {nullptr, 0, false, -1}, {"12", 0, false, 12},
  };
  for (const Case& c : cases) {
    ComponentExecuteInfo x;
    x.CodMode = kResultFileAnnounced;
    x.CodFile = out_ + "/exit.cod";
    if (c.content != nullptr) WriteFileBytes(x.CodFile, c.content);
    int code = c.statusIn;
    EXPECT_EQ(CheckExitCode(x, code), c.ok) << (c.content ? c.content : "<none>");
    EXPECT_EQ(code, c.code) << (c.content ? c.content : "<none>");
    EXPECT_FALSE(fs::exists(x.CodFile)) << (c.content ? c.content : "<none>");
  }
  // Without an announced exit-code file, the process status decides and is returned unchanged.
  ComponentExecuteInfo noFile;
  noFile.CodMode = kResultFileUnique;
  for (int status : {0, 2}) {
    int code = status;
    EXPECT_EQ(CheckExitCode(noFile, code), status == 0) << status;
    EXPECT_EQ(code, status);
  }
}

// ---- OS questions with real child processes ----

TEST_F(ExecTreeTest, OsProgramRunsFromTheGroupWithItsOutputCaptured) {
  // The script reports __GROUP_DIRSPEC and PATH on stdout and writes one line to stderr.
  PutScript(groupDir_ + "/prog.sh",
            "echo \"out:$__GROUP_DIRSPEC\"\necho \"path:$PATH\"\necho err >&2\nexit 0\n");
  ComponentExecuteInfo x = OsExec("prog.sh");
  TAVError err;
  int code = -5;
  // nullptr means no command override, so the command line is built from x.
  ASSERT_TRUE(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err)) << err.Mess << " " << err.Info;
  EXPECT_EQ(code, 0);
  // stdout goes to the output file and stderr to the log file. PATH is ".", then the group
  // directory, then iface_.Path.
  EXPECT_EQ(ReadFileBytes(x.OutFile), "out:" + groupDir_ + "\npath:.:" + groupDir_ + ":/usr/bin:/bin\n");
  EXPECT_EQ(ReadFileBytes(x.LogFile), "err\n");
}

TEST_F(ExecTreeTest, NonZeroExitCodeIsError73WithTheCode) {
  PutScript(groupDir_ + "/fail.sh", "echo partial\nexit 3\n");
  ComponentExecuteInfo x = OsExec("fail.sh");
  TAVError err;
  int code = 0;
  // Exit status 3 fails with number 73, the program name as Info and the code in the message. The
  // output written before the exit stays in the output file.
  EXPECT_FALSE(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(err.Number, 73);
  EXPECT_EQ(err.Info, "fail.sh");
  EXPECT_EQ(err.Mess, "Exit code of process unequal zero (3)");
  EXPECT_EQ(ReadFileBytes(x.OutFile), "partial\n") << "output is kept for the conversion";
}

TEST_F(ExecTreeTest, ExitCodeFileSetButNotWrittenReportsMinusOne) {
  ScopedEnv cod("MYCOD", std::nullopt);
  PutScript(groupDir_ + "/quiet.sh", "exit 0\n");
  PutScript(groupDir_ + "/writes.sh", "echo 0 > \"$MYCOD\"\nexit 4\n");
  // quiet.sh exits 0 but leaves the announced exit-code file empty, which counts as -1 and fails.
  // writes.sh writes 0 into the file and exits 4, and the file's 0 wins.
  struct Case {
    const char* prog;
    bool ok;
    int code;
  } cases[] = {{"quiet.sh", false, -1}, {"writes.sh", true, 0}};
  for (const Case& c : cases) {
    ComponentExecuteInfo x = OsExec(c.prog);
    TAVError err;
    // Replaces OsExec's no-file exit-code setting with a file announced through MYCOD, so the
    // script can find it.
    ASSERT_TRUE(CreateResultFileSpec(true, out_, "$MYCOD", x.CodMode, x.CodFile, x.CodVar, ".cod", err));
    int code = 99;
    EXPECT_EQ(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err), c.ok) << c.prog << err.Mess;
    EXPECT_EQ(code, c.code) << c.prog;
    if (!c.ok) {
      EXPECT_EQ(err.Number, 73) << c.prog;
      EXPECT_EQ(err.Mess, "Exit code of process unequal zero (-1)") << c.prog;
    }
    // The exit-code file is removed after the run, whether the script wrote to it or not.
    EXPECT_FALSE(fs::exists(x.CodFile)) << c.prog;
  }
}

TEST(BuildProgArgsTest, DefinitionArgumentsThenTheManagersWordsQuoted) {
  // The definition's argument comes first as it is. The manager's text is split into words at
  // blanks and tabs, and double quotes group words and are removed. Every word is wrapped in
  // single quotes, with an inner ' written as '\''. Blanks alone add nothing, "" gives the empty
  // word '', and shell syntax such as $(id) or ; becomes a plain word.
  struct Case {
    const char* progArg;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"-x", "", "-x"},                     // five-field command: no trailing blank
      {"-x", "   ", "-x"},                  // no word at all
      {"", "a", "'a'"},
      {"-x", "a  \"b c\"\tit's", "-x 'a' 'b c' 'it'\\''s'"},
      {"", "\"\"", "''"},
      {"", "$(id) ;", "'$(id)' ';'"},
  };
  for (const Case& c : cases) {
    std::string out;
    BuildProgArgs(c.progArg, c.arguments, out);
    EXPECT_EQ(out, c.expected) << c.progArg << "|" << c.arguments;
  }
}

TEST_F(ExecTreeTest, ManagerArgumentsReachTheProgramAsWordsAndNeverAsShellSyntax) {
  // Prints each argument on its own line in brackets, so the output shows exactly how the words
  // arrived.
  PutScript(groupDir_ + "/args.sh", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  // Any expansion of $TAKMARK would show as expanded, but the expected output keeps $TAKMARK
  // literally.
  ScopedEnv marker("TAKMARK", "expanded");
  // Words split at blanks only, so $(touch pwned2) arrives as two words. None of the touch
  // commands may run.
  struct Case {
    const char* arguments;
    const char* output;
  } cases[] = {
      {"a \"b c\" ; touch pwned1", "[-d]\n[a]\n[b c]\n[;]\n[touch]\n[pwned1]\n"},
      {"$(touch pwned2) `touch pwned3` $TAKMARK", "[-d]\n[$(touch]\n[pwned2)]\n[`touch]\n[pwned3`]\n[$TAKMARK]\n"},
      {"it's | touch pwned4 && x > pwned5", "[-d]\n[it's]\n[|]\n[touch]\n[pwned4]\n[&&]\n[x]\n[>]\n[pwned5]\n"},
  };
  for (const Case& c : cases) {
    ComponentExecuteInfo x = OsExec("args.sh");
    BuildProgArgs("-d", c.arguments, x.ProgArgs);
    TAVError err;
    int code = -1;
    ASSERT_TRUE(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err)) << c.arguments << ": " << err.Mess;
    EXPECT_EQ(ReadFileBytes(x.OutFile), c.output) << c.arguments;
  }
  // None of the files named in the shell syntax may exist, either in the working directory or in
  // the group directory.
  for (const char* file : {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5"}) {
    EXPECT_FALSE(fs::exists(dir_ + "/" + file)) << file;
    EXPECT_FALSE(fs::exists(groupDir_ + "/" + file)) << file;
  }
}

TEST_F(ExecTreeTest, ScriptsAreDecryptedIntoTheWorkingDirectoryAndRemovedAfterwards) {
  // The program in the group, its helper in the shared OS script directory.
  PutScrambled(groupDir_ + "/main.sh", "#!/bin/sh\n. ./helper.sh\necho \"main $HELPED $1\"\nexit ${2:-0}\n");
  // main.sh sources ./helper.sh, so the helper must be decrypted next to the program in the
  // working directory. This holds although the helper is stored in the shared OS directory and the
  // program in the group.
  PutScrambled(libOsDir_ + "/helper.sh", "HELPED=yes\n");
  // With "b 5" the script exits 5, so the run fails but the output written before is kept.
  struct Case {
    const char* progArgs;
    bool ok;
    const char* output;
  } cases[] = {{"a", true, "main yes a\n"}, {"b 5", false, "main yes b\n"}};
  for (const Case& c : cases) {
    ComponentExecuteInfo x = OsExec("main.sh", kProgTypeOsScript);
    // Names are taken one per line, with surrounding blanks trimmed and empty lines skipped.
    x.SubProgNames = "  helper.sh \n\n";
    x.ProgArgs = c.progArgs;
    TAVError err;
    int code = -1;
    EXPECT_EQ(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err), c.ok) << c.progArgs << err.Mess;
    EXPECT_EQ(ReadFileBytes(x.OutFile), c.output) << c.progArgs;
    // Both decrypted copies are removed after the run, whether it succeeded or not.
    EXPECT_FALSE(fs::exists(dir_ + "/main.sh")) << c.progArgs;
    EXPECT_FALSE(fs::exists(dir_ + "/helper.sh")) << c.progArgs;
    EXPECT_TRUE(fs::exists(groupDir_ + "/main.sh")) << "the stored program stays";
  }
}

TEST_F(ExecTreeTest, MissingScriptIsError60AndNothingIsLeftBehind) {
  PutScrambled(groupDir_ + "/main.sh", "#!/bin/sh\necho never\n");
  PutScrambled(groupDir_ + "/first.sh", "echo first\n");
  ComponentExecuteInfo x = OsExec("main.sh", kProgTypeOsScript);
  // first.sh is copied before missing.sh is looked up, and the failure must remove that copy too.
  x.SubProgNames = "first.sh\nmissing.sh";
  TAVError err;
  int code = 0;
  EXPECT_FALSE(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err));
  // A missing sub-program fails with number 60, its name as Info and an OS error, before the
  // program starts. So the code is -1 and the output file stays empty.
  EXPECT_EQ(err.Number, 60);
  EXPECT_EQ(err.Info, "missing.sh");
  EXPECT_EQ(err.OS.Code, 2);
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(fs::exists(dir_ + "/first.sh"));
  EXPECT_EQ(ReadFileBytes(x.OutFile), "") << "the program did not run";
}

TEST_F(ExecTreeTest, NamesThatWouldLeaveTheirDirectoryAreRefused) {
  // Puts a file into the top tree for the escaping sub-program name below to point at.
  WriteFileBytes(dir_ + "/top/evil.sh", "echo evil\n");
  // Group names that leave the group area are refused with 23. Program or sub-program names that
  // leave the group directory are refused with 22.
  struct Case {
    const char* group;
    const char* prog;
    const char* subProgs;
    int number;
  } cases[] = {
      {"..", "main.sh", "", 23},
      {"grp/../..", "main.sh", "", 23},
      {"grp", "main.sh", "../../evil.sh", 22},
      {"grp", "/bin/sh", "", 22},
  };
  for (const Case& c : cases) {
    QuestionInfo q = q_;
    q.Group = c.group;
    ComponentExecuteInfo x = OsExec(c.prog, kProgTypeOsScript);
    x.SubProgNames = c.subProgs;
    TAVError err;
    int code = 0;
    EXPECT_FALSE(GenericExecuteOsQuestion(iface_, q, x, nullptr, code, err)) << c.group << " " << c.subProgs;
    EXPECT_EQ(err.Number, c.number) << c.group << " " << c.subProgs;
  }
}

TEST_F(ExecTreeTest, CommandOverrideIsQuotedAndRun) {
  PutScript(groupDir_ + "/with space.sh", "echo override\n");
  ComponentExecuteInfo x = OsExec("unused.sh");
  TAVError err;
  int code = -1;
  // The override names the program to run instead of ProgName. Its blank is quoted, so the file
  // with space.sh runs.
  ASSERT_TRUE(GenericExecuteOsQuestion(iface_, q_, x, "with space.sh", code, err)) << err.Mess;
  EXPECT_EQ(ReadFileBytes(x.OutFile), "override\n");
}

TEST_F(ExecTreeTest, ProgramKilledBySignalIsError202) {
  // The shell that system() started must end by the signal: kill it, or this script when the
  // shell handed its process over to the script. Never the test process itself.
  ScopedEnv self("TAK_TEST_PID", std::to_string(::getpid()));
  // $PPID is compared with the test's own pid. When they differ, the parent is the shell and is
  // killed first, and then the script kills itself.
  PutScript(groupDir_ + "/die.sh", "[ \"$PPID\" != \"$TAK_TEST_PID\" ] && kill -9 $PPID\nkill -9 $$\n");
  ComponentExecuteInfo x = OsExec("die.sh");
  TAVError err;
  int code = 0;
  EXPECT_FALSE(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err));
  // Death by a signal gives number 202 with the program name and a non-zero OS code.
  EXPECT_EQ(err.Number, 202);
  EXPECT_EQ(err.Info, "die.sh");
  EXPECT_NE(err.OS.Code, 0);
}

// ---- Data header file ----

TEST(WriteTAKDataHeaderTest, EncodingThenOneGroupOfLinesPerColumn) {
  // The first line is ENCODING= followed by the encoding text. The column count comes from names
  // alone: each name gives COL_NAME_n, numbered from 1. It is followed by COL_DESC_n, COL_DESCS_n,
  // COL_FORMAT_n (from types) and COL_FORMAT_ORG_n (from formats) for each list that has an n-th
  // entry. Empty names give no columns whatever the other lists hold, while "\x01" gives two empty
  // names.
  struct Case {
    const char* what;
    std::string names, descs, descs2, formats, types;
    std::string expected;
  } cases[] = {
      {"sql", "a\x01" "b", "", "", "type\x03" "0\x02length\x03" "5\x01" "f2", "STRING(5,20)\x01" "NUMBER",
       "ENCODING=KW_ENCODING\x03" "ISO8859_1\n"
       "COL_NAME_1=a\nCOL_FORMAT_1=STRING(5,20)\nCOL_FORMAT_ORG_1=type\x03" "0\x02length\x03" "5\n"
       "COL_NAME_2=b\nCOL_FORMAT_2=NUMBER\nCOL_FORMAT_ORG_2=f2\n"},
      {"short lists", "a\x01" "b\x01" "c", "d1\x01" "d2", "s1", "", "t1",
       "ENCODING=KW_ENCODING\x03" "ISO8859_1\n"
       "COL_NAME_1=a\nCOL_DESC_1=d1\nCOL_DESCS_1=s1\nCOL_FORMAT_1=t1\n"
       "COL_NAME_2=b\nCOL_DESC_2=d2\nCOL_NAME_3=c\n"},
      {"no columns", "", "d1", "", "f", "t", "ENCODING=KW_ENCODING\x03" "ISO8859_1\n"},
      {"empty names", "\x01", "", "", "", "", "ENCODING=KW_ENCODING\x03" "ISO8859_1\nCOL_NAME_1=\nCOL_NAME_2=\n"},
  };
  for (const Case& c : cases) {
    OSError err;
    bool ok = false;
    const std::string text = test::CaptureStream([&](FILE* f) {
      ok = WriteTAKDataHeader(f, "KW_ENCODING\x03" "ISO8859_1", c.names, c.descs, c.descs2, c.formats, c.types, err);
    });
    EXPECT_TRUE(ok) << c.what;
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

TEST(WriteTAKDataHeaderTest, FailedWriteIsReported) {
  // Every write to /dev/full fails with ENOSPC, which the header writer must report. The test is
  // skipped where the device does not exist.
  FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "/dev/full not available";
  OSError err;
  EXPECT_FALSE(WriteTAKDataHeader(full, "E", "a", "", "", "", "", err));
  EXPECT_EQ(err.Code, ENOSPC);
  std::fclose(full);
}

// ---- Start-up and execute info, on an installed template, profile and question group ----

// The question-definition document type the system ships, carried inline by the fixtures.
const std::string kQuestionDtd = test::ReadFileBytes(TAK_SOURCE_DIR "/share/dtd/question.dtd");

// Template relations: informix allows the question type ids, which carries two keys, and
// other_type, which carries none.
constexpr const char* kRelations = R"(<?xml version="1.0"?>
<!DOCTYPE relations [
<!ELEMENT relations (tc_relation*)>
<!ELEMENT tc_relation (tc_q_type*)>
<!ATTLIST tc_relation tc_template CDATA #REQUIRED>
<!ELEMENT tc_q_type (#PCDATA)>
<!ATTLIST tc_q_type tc_key1 CDATA #IMPLIED tc_key2 CDATA #IMPLIED tc_key3 CDATA #IMPLIED tc_key4 CDATA #IMPLIED>
]>
<relations><tc_relation tc_template="informix"><tc_q_type tc_key1="^1[0-9]" tc_key2="db.*">ids</tc_q_type><tc_q_type>other_type</tc_q_type></tc_relation></relations>
)";

// Interface relations: tak_informix runs the three program types informix_sql, informix_os_bin and
// informix_os_script.
constexpr const char* kIptRelations = R"(<?xml version="1.0"?>
<!DOCTYPE ipt_relations [
<!ELEMENT ipt_relations (ipt_relation*)>
<!ELEMENT ipt_relation (ipt_p_type*)>
<!ATTLIST ipt_relation ipt_interface CDATA #REQUIRED>
<!ELEMENT ipt_p_type (#PCDATA)>
]>
<ipt_relations><ipt_relation ipt_interface="tak_informix"><ipt_p_type>informix_sql</ipt_p_type><ipt_p_type>informix_os_bin</ipt_p_type><ipt_p_type>informix_os_script</ipt_p_type></ipt_relation></ipt_relations>
)";

class InstalledTreeTest : public ExecTreeTest {
 protected:
  void SetUp() override {
    // Builds on the ExecTreeTest tree, adding an interface file, the lib and bin directories the
    // profile points at, the two scrambled relation files, a template and a profile named prof.
    ExecTreeTest::SetUp();
    WriteFileBytes(dir_ + "/top/Interfaces/tak_informix", "");
    fs::create_directories(dir_ + "/lib");
    fs::create_directories(dir_ + "/bin");
    std::string spec;
    BuildRelationsFSpec(spec);
    // Each relation file is stored scrambled at the path its Build*FSpec function gives.
    PutScrambled(spec, kRelations);
    BuildIptRelationsFSpec(spec);
    PutScrambled(spec, kIptRelations);
    TAVError err;
    ASSERT_TRUE(CreateTemplate("informix", "tak_informix", err)) << err.Mess << " " << err.Info;
    // The template declares seven variables, each with attributes, an export type and an empty
    // value. The profile below gives them values.
    const std::string tmpl = Lines({Var("dP", "i", "LIBRARY_PATH="), Var("mD", "u", "INFORMIXDIR="),
                                    Var("m", "e", "INFORMIXSERVER="), Var("d", "e", "ONCONFIG="),
                                    Var("aP", "i", "PATH="), Var("mp", "i", "PASSWORD="),
                                    Var("p", "u", "SECRET_TOKEN=")});
    ASSERT_TRUE(PutTemplate("informix", tmpl.data(), tmpl.size(), err)) << err.Mess << " " << err.Info;
    ASSERT_TRUE(CreateProfile("prof", "informix", "ids", err)) << err.Mess << " " << err.Info;
    // The effect of each value shows in InitInterfaceBuildsTheRecordAndTheEnvironment. The i-type
    // LIBRARY_PATH and PATH only feed the interface paths, and PASSWORD is never exported.
    // INFORMIXSERVER is trimmed, the empty ONCONFIG sets nothing, and the u-type values appear
    // with a __ prefix.
    const std::string data = Lines({Var("dP", "i", "LIBRARY_PATH=" + dir_ + "/lib"), Var("mD", "u", "INFORMIXDIR=" + dir_),
                                    Var("m", "e", "INFORMIXSERVER= srv1 "), Var("d", "e", "ONCONFIG="),
                                    Var("aP", "i", "PATH=" + dir_ + "/bin"), Var("mp", "i", "PASSWORD=hunter2"),
                                    Var("p", "u", "SECRET_TOKEN=tok42")});
    ASSERT_TRUE(PutProfile("prof", data.data(), data.size(), err)) << err.Mess << " " << err.Info;
    // The interface record that the execute-info tests pass must match the profile's template,
    // type and interface.
    iface_.Template = "informix";
    iface_.Type = "ids";
    iface_.InterfaceName = "tak_informix";
  }

  // A variable line: attributes 0x02 export type 0x02 NAME=VALUE.
  static std::string Var(const std::string& attrs, const std::string& type, const std::string& assignment) {
    return attrs + '\x02' + type + '\x02' + assignment;
  }
  // Joins the lines with 0x01 between them and none before the first.
  static std::string Lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const std::string& line : lines) {
      if (!out.empty()) out.push_back('\x01');
      out += line;
    }
    return out;
  }

  // A scrambled question definition of group "grp".
  void PutQuestion(const std::string& name, const std::string& attrs, const std::string& body) {
    // The DTD goes into the document's internal subset, so parsing needs no external file.
    PutScrambled(groupDir_ + "/" + name,
                 std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE question [\n") + kQuestionDtd + "]>\n" +
                     "<question><q_data " + attrs + ">" + body + "</q_data></question>\n");
  }

  // Every entry InitInterface and the runs put, restored for the following tests.
  ScopedEnv e1_{"LD_LIBRARY_PATH", std::nullopt};
  ScopedEnv e2_{"INFORMIXSERVER", std::nullopt};
  ScopedEnv e3_{"__INFORMIXDIR", std::nullopt};
  ScopedEnv e4_{"__SECRET_TOKEN", std::nullopt};
  ScopedEnv e5_{"__OS_USER", std::nullopt};
  ScopedEnv e6_{"__OS_HOME", std::nullopt};
  ScopedEnv e7_{"__SE_TOP", std::nullopt};
  ScopedEnv e8_{"__tc_key1", std::nullopt};
  ScopedEnv e9_{"__tc_key2", std::nullopt};
  ScopedEnv e10_{"__tc_key3", std::nullopt};
  ScopedEnv e11_{"__TEMPLATE", std::nullopt};
  ScopedEnv e12_{"__TYPE", std::nullopt};
  ScopedEnv e13_{"__GROUP_LIB_OS", std::nullopt};
  ScopedEnv e14_{"__COMPUTERNAME", std::nullopt};
  ScopedEnv e15_{"__KW_ENCODING", std::nullopt};
  ScopedEnv e16_{"__HEADER_FSPEC", std::nullopt};
  ScopedEnv e17_{"__BIN_OUT_FSPEC", std::nullopt};
  ScopedEnv e18_{"MYOUT", std::nullopt};
  ScopedEnv e19_{"PASSWORD", std::nullopt};
  ScopedEnv e20_{"__PASSWORD", std::nullopt};
  ScopedEnv e21_{"__CODESET", std::nullopt};
  ScopedEnv e22_{"__LOCALE_CHARMAP", std::nullopt};
};

TEST_F(InstalledTreeTest, InitInterfaceBuildsTheRecordAndTheEnvironment) {
  InterfaceInfo iface;
  TAVError err;
  // With output name out1 the output directory is work/Output/out1, and the start directory is the
  // working directory set in SetUp.
  ASSERT_TRUE(InitInterface("out1", "prof", iface, err)) << err.Number << " " << err.Mess << " " << err.Info;
  EXPECT_EQ(iface.StartDir, dir_);
  EXPECT_EQ(iface.OutputDir, dir_ + "/work/Output/out1");
  EXPECT_EQ(iface.Template, "informix");
  EXPECT_EQ(iface.Type, "ids");
  EXPECT_EQ(iface.InterfaceName, "tak_informix");
  EXPECT_EQ(iface.Key1, "^1[0-9]");
  EXPECT_EQ(iface.Key2, "db.*");
  EXPECT_EQ(iface.Key3, "");
  EXPECT_EQ(iface.ProfileVars.Count(), 7);
  EXPECT_EQ(iface.EnvTypes.Count(), 7);
  // LibraryPath is the top Bin directory, then the profile's LIBRARY_PATH. Path is the shared OS
  // directory, then /usr/bin, then the profile's PATH.
  EXPECT_EQ(iface.LibraryPath, dir_ + "/top/Bin:" + dir_ + "/lib");
  EXPECT_EQ(iface.Path, libOsDir_ + ":/usr/bin:" + dir_ + "/bin");

  // gethostname fills a 256-byte buffer, and the string is cut at its first NUL for comparison
  // with __COMPUTERNAME.
  std::string host(256, '\0');
  ::gethostname(host.data(), host.size());
  host.resize(std::strlen(host.c_str()));
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"INFORMIXSERVER", "srv1"},
      {"__INFORMIXDIR", dir_},
      {"__SECRET_TOKEN", "tok42"},
      {"PASSWORD", "<unset>"},
      {"__PASSWORD", "<unset>"},
      {"ONCONFIG", "<unset>"},
      {"LD_LIBRARY_PATH", iface.LibraryPath},
      {"PATH", iface.Path},
      {"__SE_TOP", dir_},
      {"__tc_key1", "^1[0-9]"},
      {"__tc_key2", "db.*"},
      {"__tc_key3", "<unset>"},
      {"__TEMPLATE", "informix"},
      {"__TYPE", "ids"},
      {"__GROUP_LIB_OS", libOsDir_},
      {"__COMPUTERNAME", host},
      {"__KW_ENCODING", iface.OsEncoding},
  };
  for (const Case& c : cases) EXPECT_EQ(Env(c.name), c.expected) << c.name;
  // Only checked to be set, since the user running the test varies.
  EXPECT_NE(Env("__OS_USER"), "<unset>");
  EXPECT_FALSE(iface.OsEncoding.empty());
  // OsEncodings contains KW_ENCODING, 0x03 and the chosen encoding, and no '=' at all.
  EXPECT_NE(iface.OsEncodings.find(std::string("KW_ENCODING\x03") + iface.OsEncoding), std::string::npos)
      << iface.OsEncodings;
  EXPECT_EQ(iface.OsEncodings.find('='), std::string::npos) << iface.OsEncodings;
  // ExitInterface empties the record's profile variables.
  ExitInterface(iface);
  EXPECT_EQ(iface.ProfileVars.Count(), 0);
}

TEST_F(InstalledTreeTest, InitInterfaceRefusesOutputNamesThatAreNoNameAndUnknownProfiles) {
  // Output names that are a parent step, leave the tree or are empty are refused with 19, and an
  // unknown profile with 85. ExitInterface is called on each half-built record.
  struct Case {
    const char* output;
    const char* profile;
    int number;
  } cases[] = {
      {"..", "prof", 19}, {"../../etc", "prof", 19}, {"", "prof", 19}, {"out1", "nosuch", 85},
  };
  for (const Case& c : cases) {
    InterfaceInfo iface;
    TAVError err;
    EXPECT_FALSE(InitInterface(c.output, c.profile, iface, err)) << c.output << " " << c.profile;
    EXPECT_EQ(err.Number, c.number) << c.output << " " << c.profile;
    ExitInterface(iface);
  }
}

TEST_F(InstalledTreeTest, ExecuteInfoSettlesFilesEnvironmentAndArguments) {
  // $MYOUT as output name gives mode 2, announced through MYOUT. result.log as error name gives
  // mode 3 in out_, and no exit-code element gives mode 1 with no file. q_binary_output y adds the
  // .bref file, and the two conversion attributes give the numbers checked below.
  PutQuestion("q.xml",
              "q_nr=\"7\" q_version=\"3\" q_prog_type=\"informix_os_bin\" q_binary_output=\"y\" "
              "q_out_utf_conv=\"no_conversion\" q_log_utf_conv=\"8859_1\" q_result_set=\"2\"",
              "<q_template>informix</q_template><q_type>ids</q_type><q_prog_name>run.sh</q_prog_name>"
              "<q_sub_prog_name>a.sh</q_sub_prog_name><q_sub_prog_name>b.sh</q_sub_prog_name>"
              "<q_prog_arg><![CDATA[-x]]></q_prog_arg><q_quest_arg><![CDATA[-q]]></q_quest_arg>"
              "<q_out_name>$MYOUT</q_out_name><q_err_name>result.log</q_err_name>");
  // Without manager arguments ProgArgs is just the definition's -x. With arguments, "b c" in
  // double quotes becomes a single word.
  struct Case {
    const char* arguments;
    const char* progArgs;
  } cases[] = {{"", "-x"}, {"a \"b c\"", "-x 'a' 'b c'"}};
  for (const Case& c : cases) {
    QuestionInfo q = q_;
    q.Arguments = c.arguments;
    ComponentExecuteInfo x;
    TAVError err;
    ASSERT_TRUE(BuildComponentExecuteInfo(iface_, out_, q, x, err)) << err.Number << " " << err.Mess << " " << err.Info;
    EXPECT_EQ(x.QuestionNumber, "7");
    EXPECT_EQ(x.Version, "3");
    EXPECT_EQ(x.ProgType, "informix_os_bin");
    EXPECT_EQ(x.OutConversion, 1);
    EXPECT_EQ(x.LogConversion, 6);
    EXPECT_EQ(x.ResultSet, 2);
    EXPECT_EQ(x.ProgName, "run.sh");
    // Sub-program names are joined by newlines in definition order.
    EXPECT_EQ(x.SubProgNames, "a.sh\nb.sh");
    EXPECT_EQ(x.ProgFile, groupDir_ + "/run.sh");
    EXPECT_EQ(fs::path(x.HdrFile).extension(), ".hdr");
    // The header file is created at once and its path exported in __HEADER_FSPEC.
    EXPECT_TRUE(fs::exists(x.HdrFile));
    EXPECT_EQ(Env("__HEADER_FSPEC"), x.HdrFile);
    EXPECT_EQ(fs::path(x.BinRefFile).extension(), ".bref");
    EXPECT_EQ(Env("__BIN_OUT_FSPEC"), x.BinRefFile);
    EXPECT_EQ(x.OutMode, 2);
    EXPECT_EQ(x.OutVar, "MYOUT");
    EXPECT_EQ(Env("MYOUT"), x.OutFile);
    EXPECT_EQ(x.LogMode, 3);
    EXPECT_EQ(x.LogFile, out_ + "/result.log");
    EXPECT_EQ(x.CodMode, 1);
    EXPECT_EQ(x.CodFile, "");
    EXPECT_EQ(x.ProgArgs, c.progArgs) << c.arguments;
    EXPECT_EQ(x.QuestArg, "-q");
  }
}

// Each of the four files fails one check: template, question type, program type or question
// number.
TEST_F(InstalledTreeTest, ExecuteInfoRefusesQuestionsTheProfileOrComponentCannotRun) {
  const std::string body = "<q_prog_name>run.sh</q_prog_name>";
  PutQuestion("tmpl.xml", "q_nr=\"7\" q_version=\"1\" q_prog_type=\"informix_os_bin\"",
              "<q_template>oracle</q_template><q_template>db2</q_template><q_type>ids</q_type>" + body);
  PutQuestion("type.xml", "q_nr=\"7\" q_version=\"1\" q_prog_type=\"informix_os_bin\"",
              "<q_template>informix</q_template><q_type>other_type</q_type>" + body);
  PutQuestion("prog.xml", "q_nr=\"7\" q_version=\"1\" q_prog_type=\"oracle_sql\"",
              "<q_template>informix</q_template><q_type>ids</q_type>" + body);
  PutQuestion("nr.xml", "q_nr=\"8\" q_version=\"1\" q_prog_type=\"informix_os_bin\"",
              "<q_template>informix</q_template><q_type>ids</q_type>" + body);
  // A template mismatch reports the profile template, then the question templates joined by ;. A
  // type mismatch reports the two types, and a number mismatch the expected number. A group or
  // question name that leaves its directory gives 23 or 22, and a missing question gives 64.
  struct Case {
    const char* group;
    const char* question;
    int number;
    std::string info;
  } cases[] = {
      {"grp", "tmpl.xml", 88, "informix, oracle;db2"},
      {"grp", "type.xml", 87, "ids, other_type"},
      {"grp", "prog.xml", 102, ""},
      {"grp", "nr.xml", 82, "7"},
      {"..", "tmpl.xml", 23, ".."},
      {"grp", "../grp/nr.xml", 22, "../grp/nr.xml"},
      {"grp", "missing.xml", 64, ""},
  };
  for (const Case& c : cases) {
    QuestionInfo q = q_;
    q.Group = c.group;
    q.Question = c.question;
    ComponentExecuteInfo x;
    TAVError err;
    EXPECT_FALSE(BuildComponentExecuteInfo(iface_, out_, q, x, err)) << c.question;
    EXPECT_EQ(err.Number, c.number) << c.question << ": " << err.Mess;
    if (!c.info.empty()) {
      EXPECT_EQ(err.Info, c.info) << c.question;
    }
  }
  // All refusals happen before any result file is created in out_.
  EXPECT_TRUE(fs::is_empty(out_)) << "no result files for a refused question";
}

TEST_F(InstalledTreeTest, OsQuestionRunsFromItsDefinition) {
  PutQuestion("q.xml", "q_nr=\"7\" q_version=\"1\" q_prog_type=\"informix_os_script\"",
              "<q_template>informix</q_template><q_type>ids</q_type><q_prog_name>run.sh</q_prog_name>"
              "<q_prog_arg><![CDATA[fixed]]></q_prog_arg><q_quest_arg><![CDATA[-n]]></q_quest_arg><q_exit_code>$MYCOD</q_exit_code>");
  // The script prints its arguments, reads the header file and writes 0 into the exit-code file
  // announced through MYCOD.
  PutScrambled(groupDir_ + "/run.sh",
               "#!/bin/sh\nprintf '%s\\n' \"$*\"\ncat \"$__HEADER_FSPEC\" >/dev/null && echo 0 > \"$MYCOD\"\n");
  ScopedEnv cod("MYCOD", std::nullopt);
  QuestionInfo q = q_;
  q.Arguments = "extra words";
  ComponentExecuteInfo x;
  TAVError err;
  ASSERT_TRUE(BuildComponentExecuteInfo(iface_, out_, q, x, err)) << err.Number << " " << err.Mess;
  int code = -1;
  ASSERT_TRUE(GenericExecuteOsQuestion(iface_, q, x, nullptr, code, err)) << err.Number << " " << err.Mess;
  EXPECT_EQ(code, 0);
  // The words come in this order: question argument -n, question number 7, definition argument
  // fixed, then the manager's words.
  EXPECT_EQ(ReadFileBytes(x.OutFile), "-n 7 fixed extra words\n");
  // The exit-code file and the decrypted program are both gone after the run.
  EXPECT_FALSE(fs::exists(x.CodFile));
  EXPECT_FALSE(fs::exists(dir_ + "/run.sh"));
}

TEST_F(InstalledTreeTest, OsQuestionNeverReplacesAFileOfItsProgramsName) {
  PutQuestion("q.xml", "q_nr=\"7\" q_version=\"1\" q_prog_type=\"informix_os_script\"",
              "<q_template>informix</q_template><q_type>ids</q_type><q_prog_name>run.sh</q_prog_name>"
              "<q_sub_prog_name>run.sh</q_sub_prog_name>");
  // The definition lists run.sh both as the program and as its own sub-program.
  PutScrambled(groupDir_ + "/run.sh", "#!/bin/sh\necho ran\n");
  ComponentExecuteInfo x;
  TAVError err;
  ASSERT_TRUE(BuildComponentExecuteInfo(iface_, out_, q_, x, err)) << err.Number << " " << err.Mess;
  // A program listed twice is copied once.
  int code = -1;
  ASSERT_TRUE(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err)) << err.Number << " " << err.Mess;
  EXPECT_EQ(ReadFileBytes(x.OutFile), "ran\n");

  // A file of that name, e.g. another question's result, stays as it is and the run is refused.
  test::WriteFileBytes(dir_ + "/run.sh", "precious");
  // A file of the program's name in the working directory makes the run fail with EEXIST, and its
  // content stays untouched.
  EXPECT_FALSE(GenericExecuteOsQuestion(iface_, q_, x, nullptr, code, err));
  EXPECT_EQ(err.Number, TAV_ERR_FILE_ALREADY_EXISTS);
  EXPECT_EQ(err.Info, "run.sh");
  EXPECT_EQ(err.OS.Code, EEXIST);
  EXPECT_EQ(ReadFileBytes(dir_ + "/run.sh"), "precious");
}

}  // namespace
}  // namespace tak
