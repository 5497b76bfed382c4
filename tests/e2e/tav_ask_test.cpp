// `tav` from end to end with the built programs: a stand-in Informix installation with the
// sample database, a top/work tree set up by `tav setup`, a profile for the sandbox server,
// the sample question group installed, and `tav ask` running an SQL and an OS question on the
// real component server over a socket pair. The result documents are parsed and validated
// with libxml2 and their records checked.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/TText.h"
#include "manager/TAV_Errors.h"
#include "os/ExtProcess.h"
#include "e2e/ProgramRun.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

const std::string kShare = TAK_SOURCE_DIR "/share";

// The records of a data_out document: one vector of field texts per o_r.
using Records = std::vector<std::vector<std::string>>;

// Returns the text of the node and all its descendants joined together. xmlNodeGetContent
// allocates that text, so it is copied into the string before xmlFree, and a null result becomes
// "".
std::string Content(xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string value = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return value;
}

// Keeps only direct element children whose name matches exactly, in document order, skipping text
// and comment nodes between them. A null parent gives an empty list, so the nested loops in
// ReadDataOut need no checks when an element is absent.
std::vector<xmlNode*> Children(xmlNode* parent, const char* name) {
  std::vector<xmlNode*> found;
  for (xmlNode* n = parent ? parent->children : nullptr; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) found.push_back(n);
  }
  return found;
}

// Parses and validates (against its inline document type) a data_out document.
bool ReadDataOut(const std::string& path, std::string& questionNr, std::vector<std::string>& columns,
                 Records& records) {
  // A parser context of its own is made so that its valid flag can be read after the parse.
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  // DTDVALID checks the file against the document type declared inside it, and NONET stops the
  // parser from fetching anything over the network.
  xmlDocPtr doc = xmlCtxtReadFile(ctxt, path.c_str(), nullptr, XML_PARSE_DTDVALID | XML_PARSE_NONET);
  // A well-formed but invalid document still yields a doc, so both the pointer and the context's
  // flag are tested. When either fails, the out parameters are left untouched and false is
  // returned.
  const bool valid = doc != nullptr && ctxt->valid != 0;
  if (valid) {
    xmlNode* root = xmlDocGetRootElement(doc);
    // xmlGetProp returns an allocated copy, or null when the root has no o_q_nr, which becomes "".
    xmlChar* nr = xmlGetProp(root, BAD_CAST "o_q_nr");
    questionNr = nr ? reinterpret_cast<const char*>(nr) : "";
    xmlFree(nr);
    // Names come from every o_columns/o_column/o_col_name path. A document without o_columns, as
    // the OS script's is expected to be, leaves `columns` empty.
    for (xmlNode* cols : Children(root, "o_columns")) {
      for (xmlNode* col : Children(cols, "o_column")) {
        for (xmlNode* name : Children(col, "o_col_name")) columns.push_back(Content(name));
      }
    }
    // Each o_r becomes one row of its o_f texts, so rows may differ in length. Rows are appended,
    // never replaced, so callers must clear the outputs before reading a second document into
    // them.
    for (xmlNode* recs : Children(root, "o_records")) {
      for (xmlNode* r : Children(recs, "o_r")) {
        std::vector<std::string> fields;
        for (xmlNode* f : Children(r, "o_f")) fields.push_back(Content(f));
        records.push_back(std::move(fields));
      }
    }
  }
  // doc is null when the file could not be read or parsed. The context is freed on every path.
  if (doc) xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctxt);
  return valid;
}

// The "  data_out: PATH" lines of `tav ask`, per question in order.
std::vector<std::string> DataOutPaths(const std::string& out) {
  std::vector<std::string> paths;
  // Anchored, with exactly two leading spaces. The capture keeps everything after "data_out: ",
  // spaces included. It is static so it is compiled once.
  static const std::regex line("^  data_out: (.*)$");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // regex_match must cover the whole line, so other lines are ignored. The paths keep the order
    // in which `tav ask` printed its questions.
    if (std::regex_match(l, m, line)) paths.push_back(m[1]);
  }
  return paths;
}

// One sandbox and one top/work tree are shared by every test of the suite, built once in
// SetUpTestSuite. Profiles, groups and output directories made by one test stay visible to the
// others, which is why the tests use distinct names such as broken0, found and archived.
class TavAskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held through a static pointer so the directory outlives the single tests. It is deleted,
    // with all it holds, in TearDownTestSuite.
    dir_ = new test::ScopedTempDir("tav_e2e");
    // Builds the Informix sandbox under <tmp>/informix, loads sample.sql into it, and prints the
    // NAME=VALUE settings parsed below.
    const ProgramRun sandbox = RunProgram("mksandbox", {"--script", kShare + "/sandbox/sample.sql", Sandbox()});
    // An ASSERT in this void function returns from it, so a failed mksandbox skips setup, profile
    // and group install.
    ASSERT_EQ(sandbox.Status, 0) << sandbox.Out << sandbox.Err;
    std::istringstream in(sandbox.Out);
    // Each line is split at its first '=', so a value may itself contain '='. Lines without '='
    // are ignored, and a repeated name keeps its last value.
    for (std::string l; std::getline(in, l);) {
      const std::size_t eq = l.find('=');
      if (eq != std::string::npos) Settings()[l.substr(0, eq)] = l.substr(eq + 1);
    }
    // Runs before the profile and group commands, because they write into the top tree that setup
    // creates.
    const ProgramRun setup = RunProgram("tav", Trees({"setup", "--share", kShare}));
    ASSERT_EQ(setup.Status, 0) << setup.Out << setup.Err;
    // The "sandbox" profile points at the sandbox server with DATABASE=stores, and the tests that
    // pass --profile sandbox use it.
    const ProgramRun profile = RunProgram("tav", Trees({"profile", "create", "sandbox", "--template", "informix",
                                                 "INFORMIXDIR=" + Setting("INFORMIXDIR"),
                                                 "INFORMIXDIR_ICONNECT=" + Setting("INFORMIXDIR_ICONNECT"),
                                                 "INFORMIXSERVER=" + Setting("INFORMIXSERVER"),
                                                 "INFORMIXSQLHOSTS=" + Setting("INFORMIXSQLHOSTS"),
                                                 "ONCONFIG=" + Setting("ONCONFIG"), "DATABASE=stores"}));
    ASSERT_EQ(profile.Status, 0) << profile.Out << profile.Err;
    // Installs the sample group into top/Groups/informix. A later test archives these installed
    // files directly.
    const ProgramRun group = RunProgram("tav", Trees({"group", "install", kShare + "/groups/informix"}));
    ASSERT_EQ(group.Status, 0) << group.Out << group.Err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Sandbox() { return dir_->Path("informix"); }
  // The settings mksandbox printed (INFORMIXDIR=..., one per line).
  static std::map<std::string, std::string>& Settings() {
    // A function-local static avoids an out-of-class definition for the map. Its entries persist
    // for the whole suite.
    static std::map<std::string, std::string> settings;
    return settings;
  }
  // operator[] inserts an empty value for a name mksandbox did not print and returns "".
  static std::string Setting(const std::string& name) { return Settings()[name]; }
  // Appends --top and --work after the subcommand's own arguments, so every tav call works on the
  // suite's trees. `args` is taken by value so the callers' braced lists can be extended.
  static std::vector<std::string> Trees(std::vector<std::string> args) {
    args.insert(args.end(), {"--top", dir_->Path("top"), "--work", dir_->Path("work")});
    return args;
  }

  static test::ScopedTempDir* dir_;
};

test::ScopedTempDir* TavAskTest::dir_ = nullptr;

TEST_F(TavAskTest, SqlAndOsQuestionsGiveValidDocumentsWithTheirRecords) {
  // Both questions go to one run. Their results are printed, and their documents listed, in the
  // order given here.
  const ProgramRun ask = RunProgram("tav", Trees({"ask", "--profile", "sandbox", "--output", "e2e", "--time-limit", "60",
                                           "informix/databases.xml", "informix/onconfig.xml"}));
  ASSERT_EQ(ask.Status, 0) << ask.Out << ask.Err;
  // The searched text spans the question header and its status line, so it also checks that the
  // two are printed adjacently.
  EXPECT_NE(ask.Out.find("informix/databases.xml  question 1002\n  status:   0 (answered)"), std::string::npos)
      << ask.Out;
  EXPECT_NE(ask.Out.find("informix/onconfig.xml  question 1006\n  status:   0 (answered)"), std::string::npos)
      << ask.Out;
  // docs[0] belongs to databases.xml and docs[1] to onconfig.xml, following the order of the
  // arguments.
  const std::vector<std::string> docs = DataOutPaths(ask.Out);
  ASSERT_EQ(docs.size(), 2u) << ask.Out;
  for (const std::string& doc : docs) {
    // rfind(prefix, 0) == 0 is a starts-with test: each document must lie under work/Output/<the
    // --output name>/.
    EXPECT_EQ(doc.rfind(dir_->Path("work") + "/Output/e2e/", 0), 0u) << doc;
  }

  // SQL: every database with its locale, in name order.
  std::string nr;
  std::vector<std::string> columns;
  Records records;
  ASSERT_TRUE(ReadDataOut(docs[0], nr, columns, records)) << docs[0];
  EXPECT_EQ(nr, "1002");
  EXPECT_EQ(columns, (std::vector<std::string>{"database_name", "locale"}));
  // Compared exactly, so both the set of databases and their name order matter.
  EXPECT_EQ(records, (Records{{"stores", "en_us.819"}, {"sysmaster", "en_us.819"}}));

  // OS script: one record per setting of the server's configuration file.
  nr.clear();
  // ReadDataOut only appends, so the outputs of the first document are cleared before the second
  // one is read.
  columns.clear();
  records.clear();
  ASSERT_TRUE(ReadDataOut(docs[1], nr, columns, records)) << docs[1];
  EXPECT_EQ(nr, "1006");
  EXPECT_TRUE(columns.empty());
  // Each record of the OS script is a name/value pair. Since the configuration has many settings,
  // only membership of two known pairs is checked; DBSERVERNAME must equal the server name that
  // mksandbox reported.
  const std::vector<std::string> server{"DBSERVERNAME", Setting("INFORMIXSERVER")};
  const std::vector<std::string> shm{"SHMVIRTSIZE", "32656"};
  EXPECT_NE(std::find(records.begin(), records.end(), server), records.end());
  EXPECT_NE(std::find(records.begin(), records.end(), shm), records.end());
}

TEST_F(TavAskTest, RefusedCommandsArePrintedAsTheirTavErrorAndFailTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // profile variables changed for the case
    const char* question;
    const char* error;  // what standard error must hold
  };
  const Case cases[] = {
      // The database is not on the server: the connection cannot get its locale.
      {"unknown database", {"DATABASE=nosuch"}, "informix/version.xml", "TAV error 254"},
      // A role the user has not been granted.
      {"role not granted", {"ROLE=app_admin"}, "informix/version.xml", "TAV error 42"},
  };
  // The counter gives each case its own profile name, broken0 and broken1, because all cases share
  // one top tree.
  int n = 0;
  for (const Case& c : cases) {
    const std::string profile = "broken" + std::to_string(n++);
    std::vector<std::string> create{"profile", "create", profile, "--template", "informix",
                                    "INFORMIXDIR=" + Setting("INFORMIXDIR"),
                                    "INFORMIXDIR_ICONNECT=" + Setting("INFORMIXDIR_ICONNECT"),
                                    "INFORMIXSERVER=" + Setting("INFORMIXSERVER"),
                                    "INFORMIXSQLHOSTS=" + Setting("INFORMIXSQLHOSTS"), "DATABASE=stores"};
    // The extras go after the base variables, so the "unknown database" case passes DATABASE
    // twice, with nosuch last.
    create.insert(create.end(), c.extra.begin(), c.extra.end());
    const ProgramRun made = RunProgram("tav", Trees(create));
    ASSERT_EQ(made.Status, 0) << c.what << made.Err;
    const ProgramRun ask = RunProgram("tav", Trees({"ask", "--profile", profile, "--output", "e2e", c.question}));
    // A refused connection makes the whole run exit with status 1.
    EXPECT_EQ(ask.Status, 1) << c.what << ask.Out << ask.Err;
    EXPECT_NE(ask.Err.find("CON_OPEN for profile " + profile + " refused: " + c.error), std::string::npos)
        << c.what << ask.Err;
    EXPECT_NE(ask.Err.find("function:"), std::string::npos) << c.what << ask.Err;
    // Standard output holds no "status:" line, so no question result was printed.
    EXPECT_EQ(ask.Out.find("status:"), std::string::npos) << c.what << ask.Out;  // no question ran
  }
}

TEST_F(TavAskTest, QuestionThatIsNotInstalledFailsBeforeTheServerStarts) {
  const ProgramRun ask =
      RunProgram("tav", Trees({"ask", "--profile", "sandbox", "--output", "e2e", "informix/missing.xml"}));
  EXPECT_EQ(ask.Status, 1) << ask.Out << ask.Err;
  // The missing question file is reported as TAV error 64 on standard error.
  EXPECT_NE(ask.Err.find("question informix/missing.xml cannot be read: TAV error 64"), std::string::npos)
      << ask.Err;
  // No "component log" appears in standard output, which shows the component server was never
  // started.
  EXPECT_EQ(ask.Out.find("component log"), std::string::npos) << ask.Out;
}

TEST_F(TavAskTest, DiscoveredProfileAnswersTheSampleQuestions) {
  // Both installation directories are given as separate --dir pairs for discovery to search.
  const std::vector<std::string> dirs{"--dir", Setting("INFORMIXDIR"), "--dir", Setting("INFORMIXDIR_ICONNECT")};
  std::vector<std::string> create{"profile", "create", "found", "--discover"};
  create.insert(create.end(), dirs.begin(), dirs.end());
  const ProgramRun profile = RunProgram("tav", Trees(create));
  ASSERT_EQ(profile.Status, 0) << profile.Out << profile.Err;
  // Discovery must report the sandbox server, its directory and the stores database in one summary
  // line.
  EXPECT_NE(profile.Out.find("server " + Setting("INFORMIXSERVER") + " of " + Setting("INFORMIXDIR") +
                             ", database stores"),
            std::string::npos)
      << profile.Out;

  const ProgramRun show = RunProgram("tav", Trees({"profile", "show", "found"}));
  ASSERT_EQ(show.Status, 0) << show.Err;
  // Each setting mksandbox printed must appear in the stored profile, so discovery filled all of
  // them.
  for (const char* setting : {"INFORMIXDIR", "INFORMIXDIR_ICONNECT", "INFORMIXSERVER", "ONCONFIG",
                                     "INFORMIXSQLHOSTS"}) {
    EXPECT_NE(show.Out.find(Setting(setting)), std::string::npos) << setting << "\n" << show.Out;
  }

  // A separate --output name keeps these documents apart from the other tests' documents in the
  // shared work tree.
  const ProgramRun ask = RunProgram("tav", Trees({"ask", "--profile", "found", "--output", "discovered",
                                                  "--time-limit", "60", "informix/databases.xml"}));
  ASSERT_EQ(ask.Status, 0) << ask.Out << ask.Err;
  EXPECT_NE(ask.Out.find("status:   0 (answered)"), std::string::npos) << ask.Out;
}

TEST_F(TavAskTest, DiscoverPrintsTheInstallationOrFailsWhenThereIsNone) {
  // Run without Trees: discover only inspects installations and takes no top/work arguments.
  const ProgramRun text = RunProgram("tav", {"discover", "--dir", Setting("INFORMIXDIR"), "--dir",
                                             Setting("INFORMIXDIR_ICONNECT")});
  ASSERT_EQ(text.Status, 0) << text.Err;
  for (const std::string& part : std::vector<std::string>{
           "installation " + Setting("INFORMIXDIR") + "\n", "client dirs:   " + Setting("INFORMIXDIR_ICONNECT"),
        "    " + Setting("INFORMIXSERVER") + "  host ", "onconfig " + Setting("ONCONFIG"),
        "      database stores  roles: app_admin, app_clerk, app_reader\n", "version:       12.10.FC10"}) {
    EXPECT_NE(text.Out.find(part), std::string::npos) << part << "\n" << text.Out;
  }
  // With --json and only INFORMIXDIR, the output must start with the installations array and list
  // stores with its three roles.
  const ProgramRun json = RunProgram("tav", {"discover", "--json", "--dir", Setting("INFORMIXDIR")});
  ASSERT_EQ(json.Status, 0) << json.Err;
  EXPECT_EQ(json.Out.rfind("{\"installations\": [", 0), 0u) << json.Out;
  EXPECT_NE(json.Out.find("{\"name\": \"stores\", \"roles\": [\"app_admin\", \"app_clerk\", \"app_reader\"]}"),
            std::string::npos)
      << json.Out;

  // Both variables are cleared for the rest of this test, so the search is limited to the --dir
  // given below.
  const test::ScopedEnv noDir("INFORMIXDIR", std::nullopt);
  const test::ScopedEnv noSearch("INFORMIX_SEARCH_DIRS", std::nullopt);
  // The "nothing" path is never created here, so no installation can be found and the run must
  // exit with 1.
  const ProgramRun none = RunProgram("tav", {"discover", "--dir", dir_->Path("nothing")});
  EXPECT_EQ(none.Status, 1);
  EXPECT_NE(none.Err.find("no Informix server installation found"), std::string::npos) << none.Err;
}

TEST_F(TavAskTest, AQuestionInstalledFromAnArchiveIsAskedLikeTheInstalledGroup) {
  // The sample's version question and its SQL file, packed by the system's tar.
  const std::string src = dir_->Path("archive_src");
  // Files are copied from the share tree, not from the installed group, so the archive holds the
  // plain source files.
  ASSERT_EQ(std::system(("mkdir -p '" + src + "'").c_str()), 0);
  for (const char* file : {"version.xml", "version.sql"}) {
    test::WriteFileBytes(src + "/" + file,
                         test::ReadFileBytes(kShare + "/groups/informix/" + file));
  }
  const std::string archive = dir_->Path("version.tar");
  // The cd puts relative member names into the ustar archive, with no directory part.
  ASSERT_EQ(std::system(("cd '" + src + "' && tar --format=ustar -cf '" + archive +
                         "' version.xml version.sql")
                            .c_str()),
            0);
  const ProgramRun install =
      RunProgram("tav", Trees({"question", "install", archive, "--group", "archived"}));
  ASSERT_EQ(install.Status, 0) << install.Out << install.Err;
  // The install reports the question's number and its type taken from the definition.
  EXPECT_NE(install.Out.find("installed archived/version.xml  (question 1001, informix_sql)"),
            std::string::npos)
      << install.Out;

  // Both copies are asked in one run, so their answers come from the same server state and can be
  // compared.
  const ProgramRun ask =
      RunProgram("tav", Trees({"ask", "--profile", "sandbox", "--output", "e2e_archive",
                               "informix/version.xml", "archived/version.xml"}));
  ASSERT_EQ(ask.Status, 0) << ask.Out << ask.Err;
  EXPECT_NE(ask.Out.find("archived/version.xml  question 1001\n  status:   0 (answered)"),
            std::string::npos)
      << ask.Out;
  const std::vector<std::string> docs = DataOutPaths(ask.Out);
  ASSERT_EQ(docs.size(), 2u) << ask.Out;
  std::string nr[2];
  std::vector<std::string> columns[2];
  Records records[2];
  // docs are in argument order: index 0 is the group's copy and index 1 the archived copy.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(ReadDataOut(docs[i], nr[i], columns[i], records[i])) << docs[i];
  EXPECT_EQ(nr[1], "1001");
  EXPECT_EQ(columns[1], std::vector<std::string>{"version"});
  ASSERT_EQ(records[1].size(), 1u);
  // at(0) throws if the single record has no field, rather than reading past the end.
  EXPECT_FALSE(records[1][0].at(0).empty());
  EXPECT_EQ(records[1], records[0]);  // the same answer as the group installed from its directory
}

// Packs `files` of directory `dir` into `archive` with the system's tar.
void PackWithTar(const std::string& dir, const std::string& archive, const std::vector<std::string>& files) {
  // Member names and paths are wrapped in single quotes for the shell.
  std::string command = "cd '" + dir + "' && tar --format=ustar -cf '" + archive + "'";
  for (const std::string& file : files) command += " '" + file + "'";
  // The ASSERT ends only this helper; the calling test goes on to the install step.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(TavAskTest, AnOsBinaryQuestionInstalledFromAnArchiveAnswers) {
  // The sample's banner question made to run a program of its own, shipped beside it.
  std::string def = test::ReadFileBytes(kShare + "/groups/informix/onstat.xml");
  // 11 is the length of q_nr="1005", which is replaced with the new number 1099.
  def.replace(def.find("q_nr=\"1005\""), 11, "q_nr=\"1099\"");
  // 33 is the length of the whole onstat q_prog_name element.
  def.replace(def.find("<q_prog_name>onstat</q_prog_name>"), 33, "<q_prog_name>hello_tool</q_prog_name>");
  const std::string src = dir_->Path("bin_src");
  ASSERT_EQ(std::system(("mkdir -p '" + src + "'").c_str()), 0);
  test::WriteFileBytes(src + "/hello.xml", def);
  // The tool prints "hello" and its first argument. The expected record below shows them as two
  // fields.
  test::WriteFileBytes(src + "/hello_tool", "#!/bin/sh\nprintf 'hello\\002%s\\001' \"$1\"\n");
  const std::string archive = dir_->Path("hello.tar");
  PackWithTar(src, archive, {"hello.xml", "hello_tool"});

  // The archive holds both the definition and the program it names, installed together into the
  // group binarch.
  const ProgramRun install = RunProgram("tav", Trees({"question", "install", archive, "--group", "binarch"}));
  ASSERT_EQ(install.Status, 0) << install.Out << install.Err;
  EXPECT_NE(install.Out.find("installed binarch/hello.xml  (question 1099, informix_os_bin)"), std::string::npos)
      << install.Out;

  const ProgramRun ask =
      RunProgram("tav", Trees({"ask", "--profile", "sandbox", "--output", "e2e_bin", "binarch/hello.xml"}));
  ASSERT_EQ(ask.Status, 0) << ask.Out << ask.Err;
  EXPECT_NE(ask.Out.find("binarch/hello.xml  question 1099\n  status:   0 (answered)"), std::string::npos)
      << ask.Out;
  const std::vector<std::string> docs = DataOutPaths(ask.Out);
  ASSERT_EQ(docs.size(), 1u) << ask.Out;
  std::string nr;
  std::vector<std::string> columns;
  Records records;
  ASSERT_TRUE(ReadDataOut(docs[0], nr, columns, records)) << docs[0];
  EXPECT_EQ(nr, "1099");
  EXPECT_EQ(records, (Records{{"hello", "-"}}));  // the definition's argument reached the program
}

TEST_F(TavAskTest, AnArchiveOfAnInstalledGroupsFilesInstallsAndAnswersAlike) {
  // The files exactly as `tav group install` stored them: scrambled.
  const std::string installed = dir_->Path("top/Groups/informix");
  const std::vector<std::string> files{"version.xml", "version.sql", "onconfig.xml", "onconfig.sh"};
  const std::string archive = dir_->Path("installed.tar");
  PackWithTar(installed, archive, files);
  // Two installs into the same group "reinstalled", one per question. Afterwards all four files
  // must be there byte for byte.
  for (const char* question : {"version.xml", "onconfig.xml"}) {
    const ProgramRun install = RunProgram(
        "tav", Trees({"question", "install", archive, "--group", "reinstalled", "--question", question}));
    ASSERT_EQ(install.Status, 0) << question << "\n" << install.Out << install.Err;
  }
  for (const std::string& file : files) {
    EXPECT_EQ(test::ReadFileBytes(dir_->Path("top/Groups/reinstalled/" + file)),
              test::ReadFileBytes(installed + "/" + file))
        << file << " is stored as it came";
  }

  // Questions are ordered as pairs, group copy then reinstalled copy, so docs 0/1 and 2/3 can be
  // compared with each other.
  const ProgramRun ask = RunProgram(
      "tav", Trees({"ask", "--profile", "sandbox", "--output", "e2e_reinstalled", "informix/version.xml",
                    "reinstalled/version.xml", "informix/onconfig.xml", "reinstalled/onconfig.xml"}));
  ASSERT_EQ(ask.Status, 0) << ask.Out << ask.Err;
  const std::vector<std::string> docs = DataOutPaths(ask.Out);
  ASSERT_EQ(docs.size(), 4u) << ask.Out;
  Records records[4];
  for (int i = 0; i < 4; ++i) {
    // Declared fresh in each pass, because ReadDataOut appends; only the records are kept for
    // comparison.
    std::string nr;
    std::vector<std::string> columns;
    ASSERT_TRUE(ReadDataOut(docs[i], nr, columns, records[i])) << docs[i];
  }
  EXPECT_FALSE(records[0].empty());
  EXPECT_EQ(records[1], records[0]);
  EXPECT_FALSE(records[2].empty());
  EXPECT_EQ(records[3], records[2]);
}

}  // namespace
}  // namespace tak
