// Question definitions, the repository and its cache, long descriptions, versions and
// uninstalling, on small group trees built in a temporary top directory.
#include "manager/TAV_ReposFunc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "formats/ExtCrypt.h"
#include "manager/TAV_FileFunc.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an error, so callers must check for emptiness themselves.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The document type of question definitions as the system ships it.
const std::string& QuestionDtd() {
  // Read once per process from the source tree and kept for every later test. SetUp asserts that
  // it is not empty, because a missing file would otherwise only surface as puzzling validation
  // failures.
  static const std::string dtd = ReadFile(fs::path(TAK_SOURCE_DIR) / "share" / "dtd" / "question.dtd");
  return dtd;
}

// The fixtures carry the shipped document type in each document.
const std::string& Doctype() {
  // Embeds the shipped DTD as the internal subset, so fixture documents validate without any
  // external DTD file under the top directory.
  static const std::string doctype =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE question [\n" + QuestionDtd() + "]>\n";
  return doctype;
}

// A question definition: the q_data attributes as written, then the elements.
std::string Definition(const std::string& attrs, const std::string& body) {
  // The attributes go in verbatim, so callers write their own quoting. An empty body gives an
  // empty q_data element; for example, Definition("q_nr=\"1\"", "") ends in "<question><q_data
  // q_nr=\"1\"></q_data></question>".
  return Doctype() + "<question><q_data " + attrs + ">" + body + "</q_data></question>\n";
}

// A simple question serving the given templates and types.
std::string Simple(const std::string& nr, const std::string& version, const std::vector<std::string>& templates,
                   const std::vector<std::string>& types, const std::string& prog = "run.sh",
                   const std::string& sdesc = "short") {
  // q_tree_info is always "Tree/" plus the number and q_prog_type is always informix_sql. For
  // example, Simple("3", "3.0", {"oracle"}, {"oracle"}) becomes the repository line Tree/3,
  // oracle, oracle, q3.xml, 3, 0, ora, short, informix_sql once it is placed in group ora as
  // q3.xml.
  std::string body = "<q_s_desc><![CDATA[" + sdesc + "]]></q_s_desc>";
  for (const auto& t : templates) body += "<q_template>" + t + "</q_template>";
  for (const auto& t : types) body += "<q_type>" + t + "</q_type>";
  // An empty prog leaves out q_prog_name entirely, which is how the repository test builds a
  // question without a program.
  if (!prog.empty()) body += "<q_prog_name>" + prog + "</q_prog_name>";
  return Definition("q_nr=\"" + nr + "\" q_version=\"" + version + "\" q_tree_info=\"Tree/" + nr +
                        "\" q_prog_type=\"informix_sql\"",
                    body);
}

void WritePlain(const fs::path& p, std::string_view content) {
  // Unscrambled and truncating. Used for programs, for plain cache files and for files that must
  // not be read as definitions.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Order-free comparison of output files. A trailing newline adds no empty entry, because the loop
// stops once start reaches the end, but a blank line in the middle is kept. For example, "b\na\n"
// gives {"a","b"} and "" gives an empty vector.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The separator goes only between fields. For example, Join('\x01', {"a","b","c"}) is
// "a\x01b\x01c", and a single field comes back unchanged.
std::string Join(char sep, const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(sep);
    out += fields[i];
  }
  return out;
}

// Each test gets a fresh top and work tree in a temporary directory, which is also the
// working directory (the repository cache lives there).
class ReposFuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The process id and test name keep concurrent runs and different tests from sharing a
    // directory. remove_all then discards what a crashed earlier run left behind.
    dir_ = fs::temp_directory_path() / ("tavrepos_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(QuestionDtd().empty()) << "share/dtd/question.dtd";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Canonicalised so that paths reported by the code under test, such as the Temp directory of
    // returned files, compare equal to paths built from dir_, even when the system temp directory
    // is reached through a symlink.
    dir_ = fs::canonical(dir_);
    // The repository cache file kRepositoryFile is addressed relative to the working directory, so
    // each test needs its own directory as cwd.
    fs::current_path(dir_);
    OSError err;
    ASSERT_TRUE(Init_TAV_Directories((dir_ / "top").c_str(), (dir_ / "work").c_str(), err)) << err.Mess;
  }
  void TearDown() override {
    // The old working directory is restored before the tree is deleted, and the directory setup is
    // reset so the next test's Init_TAV_Directories starts from nothing.
    fs::current_path(old_);
    fs::remove_all(dir_);
    ResetTAVDirectories();
  }

  fs::path Groups() const { return dir_ / "top" / "Groups"; }

  // Writes a scrambled question definition (creating the group).
  fs::path Put(const std::string& group, const std::string& question, const std::string& xml) {
    fs::create_directories(Groups() / group);
    const fs::path p = Groups() / group / question;
    OSError err;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function returning a path. A
    // failed write is reported and the path is still returned, so the test goes on and fails later
    // on its own checks.
    EXPECT_TRUE(__SaveDataToBCryptedFile(p.c_str(), xml.data(), xml.size(), err)) << p << ": " << err.Mess;
    return p;
  }

  // Working directory at SetUp, restored in TearDown.
  fs::path old_;
  // Canonical temporary root holding the top and work trees and the cache file.
  fs::path dir_;
};

// ---- GetComponentInfo ----

TEST_F(ReposFuncTest, ComponentInfoReadsEveryFieldOfTheDefinition) {
  // Every attribute and element the definition can carry, with values chosen so that each field of
  // the header is distinguishable.
  const std::string xml = Definition(
      R"(q_nr="4711" q_version="2.3" q_tree_info="Informix/Server/Config" q_prog_type="informix_os_script" )"
      R"(q_binary_output="y" q_out_utf_conv="1" q_log_utf_conv="2" q_result_set="3")",
      "<q_s_desc><![CDATA[Onconfig parameters]]></q_s_desc>"
      "<q_l_desc><![CDATA[Lists the parameters\nof the server]]></q_l_desc>"
      "<q_template>informix</q_template><q_template>odbc_informix</q_template>"
      "<q_type>informix</q_type><q_type>informix_ids</q_type><q_type>other</q_type>"
      "<q_prog_name>onconf.sh</q_prog_name>"
      "<q_sub_prog_name>lib1.sh</q_sub_prog_name><q_sub_prog_name>lib2.sh</q_sub_prog_name>"
      "<q_prog_arg><![CDATA[-a -b]]></q_prog_arg><q_quest_arg><![CDATA[qa]]></q_quest_arg>"
      "<q_out_name>$MYOUT</q_out_name><q_err_name>err.txt</q_err_name><q_exit_code>$CODE</q_exit_code>");
  const fs::path p = Put("ifx", "q1.xml", xml);

  InfoHeader h;
  // Set beforehand to show that reading overwrites fields instead of appending to them.
  h.ProgArg = "left over";
  TAVError rec;
  ASSERT_TRUE(GetComponentInfo(p.c_str(), h, rec)) << rec.Number << " " << rec.DB.Info;
  EXPECT_EQ(rec.Number, 0);
  // Each field is paired with its name so that a mismatch report says which field differs.
  const std::pair<const char*, std::string> texts[] = {
      {"QNr", h.QNr}, {"QVersion", h.QVersion}, {"QTreeInfo", h.QTreeInfo}, {"QProgType", h.QProgType},
      {"OutUtfConv", h.OutUtfConv}, {"LogUtfConv", h.LogUtfConv}, {"ShortDesc", h.ShortDesc},
      {"LongDesc", h.LongDesc}, {"Templates", h.Templates}, {"Types", h.Types}, {"ProgName", h.ProgName},
      {"SubProgNames", h.SubProgNames}, {"ProgArg", h.ProgArg}, {"QuestArg", h.QuestArg},
      {"OutName", h.OutName}, {"ErrName", h.ErrName}, {"ExitCode", h.ExitCode}};
  // Repeated q_template and q_type values come back joined by '\x02', repeated q_sub_prog_name
  // values are joined by '\n', and CDATA newlines are kept as written.
  const std::string expected[] = {"4711", "2.3", "Informix/Server/Config", "informix_os_script", "1", "2",
                                  "Onconfig parameters", "Lists the parameters\nof the server",
                                  "informix\x02odbc_informix", "informix\x02informix_ids\x02other", "onconf.sh",
                                  "lib1.sh\nlib2.sh", "-a -b", "qa", "$MYOUT", "err.txt", "$CODE"};
  for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(texts[i].second, expected[i]) << texts[i].first;
  // q_binary_output="y" becomes 1, and q_result_set="3" is parsed as the integer 3.
  EXPECT_EQ(h.BinaryOutput, 1);
  EXPECT_EQ(h.ResultSet, 3);
}

TEST_F(ReposFuncTest, ComponentInfoValidatesAgainstTheInstalledScrambledDtd) {
  const fs::path dtd = dir_ / "top" / "Dtd" / "question.dtd";
  OSError os;
  // The DTD is stored scrambled like the definitions, so GetComponentInfo must descramble it
  // before validating against it.
  ASSERT_TRUE(__SaveDataToBCryptedFile(dtd.c_str(), QuestionDtd().data(), QuestionDtd().size(), os)) << os.Mess;
  // The SYSTEM path is resolved from top/Groups/g, so ../../Dtd/question.dtd lands on
  // top/Dtd/question.dtd, the file written just above.
  const std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE question SYSTEM \"../../Dtd/question.dtd\">\n";
  const fs::path good = Put("g", "good.xml", head + "<question><q_data q_nr=\"5\" q_version=\"2\"/></question>");
  const fs::path bad = Put("g", "bad.xml", head + "<question><q_data q_nr=\"5\"/></question>");  // no q_version

  InfoHeader h;
  TAVError rec;
  ASSERT_TRUE(GetComponentInfo(good.c_str(), h, rec)) << rec.DB.Info;
  EXPECT_EQ(h.QNr, "5");
  EXPECT_EQ(h.QVersion, "2");
  // A document that breaks the external DTD fails with 64 and DB code 901, the same codes as the
  // internal-subset case in ComponentInfoFailures.
  EXPECT_FALSE(GetComponentInfo(bad.c_str(), h, rec));
  EXPECT_EQ(rec.Number, 64);
  EXPECT_EQ(rec.DB.Code, "901");
}

TEST_F(ReposFuncTest, ComponentInfoDefaultsAndAttributeRules) {
  struct Case {
    const char* attrs;
    int binary;
    int resultSet;
    const char* outConv;
    const char* logConv;
  };
  // Without attributes the defaults are BinaryOutput 0 and ResultSet -1. Only a single y in either
  // case sets binary output, so "yes" stays 0. Zero and negative result sets parse as written.
  // Whenever a _ux variant is present it wins over the plain attribute, for the log conversion as
  // well as for the output conversion.
  const Case cases[] = {
      {"", 0, -1, "", ""},
      {R"(q_binary_output="Y")", 1, -1, "", ""},
      {R"(q_binary_output="yes")", 0, -1, "", ""},
      {R"(q_binary_output="n" q_result_set="0")", 0, 0, "", ""},
      {R"(q_result_set="-7")", 0, -7, "", ""},
      {R"(q_out_utf_conv="plain")", 0, -1, "plain", ""},
      {R"(q_out_utf_conv="plain" q_out_utf_conv_ux="unix")", 0, -1, "unix", ""},
      {R"(q_out_utf_conv_ux="unix")", 0, -1, "unix", ""},
      {R"(q_log_utf_conv="lp" q_log_utf_conv_ux="lu" q_out_utf_conv="op")", 0, -1, "op", "lu"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A separate file per case, d0.xml to d8.xml, so no case reads a definition written for
    // another.
    const std::string name = "d" + std::to_string(n++) + ".xml";
    const fs::path p = Put("g", name, Definition(std::string(R"(q_nr="1" q_version="1" )") + c.attrs, ""));
    InfoHeader h;
    TAVError rec;
    ASSERT_TRUE(GetComponentInfo(p.c_str(), h, rec)) << c.attrs << ": " << rec.DB.Info;
    EXPECT_EQ(h.BinaryOutput, c.binary) << c.attrs;
    EXPECT_EQ(h.ResultSet, c.resultSet) << c.attrs;
    EXPECT_EQ(h.OutUtfConv, c.outConv) << c.attrs;
    EXPECT_EQ(h.LogUtfConv, c.logConv) << c.attrs;
    EXPECT_EQ(h.Templates, "") << c.attrs;
    EXPECT_EQ(h.ShortDesc, "") << c.attrs;
  }
}

TEST_F(ReposFuncTest, ComponentInfoFailures) {
  fs::create_directories(Groups() / "g");
  // Well formed but rejected by the DTD, because q_unknown is not declared.
  Put("g", "invalid.xml", Definition(R"(q_nr="1" q_version="1")", "<q_unknown/>"));
  // Not well formed: q_data is never closed.
  Put("g", "broken.xml", Doctype() + "<question><q_data q_nr=\"1\" q_version=\"1\"></question>");
  Put("g", "nodtd.xml", "<question><q_data q_nr=\"1\" q_version=\"1\"/></question>");
  // Valid under its own small DTD, yet without q_data, which gives a distinct failure number, 34.
  Put("g", "noqdata.xml",
      "<?xml version=\"1.0\"?><!DOCTYPE question [<!ELEMENT question (other)><!ELEMENT other EMPTY>]>"
      "<question><other/></question>");
  Put("g", "q-1.xml", Simple("1", "1", {"informix"}, {"informix"}));
  struct Case {
    const char* name;
    int number;
    int dbCode;  // XML cause, 0 when none
  };
  // Name checks fail with 22 before any file access. Read and parse failures give 64, and the DB
  // code then separates invalid documents (901) from documents that are not well formed (900).
  const Case cases[] = {
      {"q-1.xml", 22, 0},      // illegal character
      {"q1.XML", 22, 0},       // extension compared exactly
      {"q1.txt", 22, 0},
      {"missing.xml", 64, 0},  // cause from the file layer
      {"invalid.xml", 64, 901},
      {"broken.xml", 64, 900},
      {"nodtd.xml", 64, 901},  // validated: a definition must name its document type
      {"noqdata.xml", 34, 0},
  };
  for (const Case& c : cases) {
    const fs::path p = Groups() / "g" / c.name;
    InfoHeader h;
    h.QNr = "stale";
    TAVError rec;
    EXPECT_FALSE(GetComponentInfo(p.c_str(), h, rec)) << c.name;
    EXPECT_EQ(rec.Number, c.number) << c.name;
    EXPECT_EQ(rec.Function, "GetComponentInfo") << c.name;
    // The header is cleared even when reading fails, so stale values never survive a failed call.
    EXPECT_EQ(h.QNr, "") << c.name;
    if (c.dbCode != 0) {
      EXPECT_EQ(rec.DB.Code, std::to_string(c.dbCode)) << c.name;
    }
    // Only failures past the name check record the full path as Info.
    if (c.number != 22) {
      EXPECT_EQ(rec.Info, p.string()) << c.name;
    }
  }
}

TEST_F(ReposFuncTest, InitAndClearInfoHeader) {
  InfoHeader h;
  h.QNr = "1";
  h.SubProgNames = "a\nb";
  h.BinaryOutput = 1;
  h.ResultSet = 4;
  // Both ClearInfoHeader and InitInfoHeader empty the strings and set BinaryOutput to 0 and
  // ResultSet to -1, so either can be used to reset a reused header.
  ClearInfoHeader(h);
  EXPECT_EQ(h.QNr, "");
  EXPECT_EQ(h.SubProgNames, "");
  EXPECT_EQ(h.BinaryOutput, 0);
  EXPECT_EQ(h.ResultSet, -1);
  h.ExitCode = "x";
  h.ResultSet = 0;
  InitInfoHeader(h);
  EXPECT_EQ(h.ExitCode, "");
  EXPECT_EQ(h.ResultSet, -1);
}

// ---- The repository ----

TEST_F(ReposFuncTest, BuildRepositoryListsReadableQuestionsOfLegalGroups) {
  Put("ifx", "q1.xml", Simple("1", "1.0", {"informix", "odbc_informix"}, {"informix"}));
  Put("ifx", "q2.xml", Simple("2", "1.1", {"informix"}, {"os"}, "", "two\nlines"));
  // Unreadable, so it is skipped, yet its error is left in rec while the build as a whole
  // succeeds.
  Put("ifx", "broken.xml", "<question>");
  WritePlain(Groups() / "ifx" / "run.sh", "echo");  // a program, not a question
  Put("ora", "q3.xml", Simple("3", "3.0", {"oracle"}, {"oracle"}));
  // Skipped because '-' makes the group name illegal, as the names test shows.
  Put("bad-group", "q4.xml", Simple("4", "4.0", {"informix"}, {"informix"}));  // illegal name

  TText lines;
  TAVError rec;
  ASSERT_TRUE(BuildRepository(lines, rec));
  EXPECT_EQ(rec.Number, 64) << "the skipped definition's error stays";
  EXPECT_NE(rec.Info.find("broken.xml"), std::string::npos) << rec.Info;

  std::string all;
  for (int32_t i = 0; i < lines->Count; ++i) all += (*lines)[i] + "\n";
  // Fields are joined by '\x01' in the order tree info, templates, types, file name, q_nr, a
  // constant 0, group, short description and program type. The newline in "two\nlines" becomes a
  // space so that every question stays on one line.
  const std::vector<std::string> expected = {
      Join('\x01', {"Tree/1", "informix\x02odbc_informix", "informix", "q1.xml", "1", "0", "ifx", "short",
                    "informix_sql"}),
      Join('\x01', {"Tree/2", "informix", "os", "q2.xml", "2", "0", "ifx", "two lines", "informix_sql"}),
      Join('\x01', {"Tree/3", "oracle", "oracle", "q3.xml", "3", "0", "ora", "short", "informix_sql"}),
  };
  auto sortedExpected = expected;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(SortedLines(all), sortedExpected);
}

TEST_F(ReposFuncTest, BuildRepositoryFailsWhenGroupsCannotBeListed) {
  // Without the Groups directory nothing can be listed, so the build fails with 51, the path as
  // Info and a nonzero OS code.
  fs::remove_all(Groups());
  TText lines;
  TAVError rec;
  EXPECT_FALSE(BuildRepository(lines, rec));
  EXPECT_EQ(rec.Number, 51);
  EXPECT_EQ(rec.Info, Groups().string());
  EXPECT_NE(rec.OS.Code, 0);
}

TEST_F(ReposFuncTest, RetrieveRepositoryFiltersByTemplateThenType) {
  Put("g1", "a.xml", Simple("1", "1", {"informix"}, {"informix", "sql"}));
  Put("g1", "b.xml", Simple("2", "1", {"informix", "oracle"}, {"os"}));
  Put("g2", "c.xml", Simple("3", "1", {"oracle"}, {"oracle"}));
  // In returned files fields are separated by ':' and multiple templates or types by ';', while
  // the cache uses '\x01' and '\x02'.
  const std::string a = "Tree/1:informix:informix;sql:a.xml:1:0:g1:short:informix_sql";
  const std::string b = "Tree/2:informix;oracle:os:b.xml:2:0:g1:short:informix_sql";
  const std::string c = "Tree/3:oracle:oracle:c.xml:3:0:g2:short:informix_sql";

  TAVError rec;
  ASSERT_TRUE(CreateRepositoryCache(rec)) << rec.Number;
  ASSERT_TRUE(fs::exists(dir_ / kRepositoryFile));

  struct Case {
    const char* tmpl;
    const char* type;
    std::vector<std::string> lines;
  };
  // A template of _ALL_ disables the type filter too. Otherwise the template must match a whole
  // name, and the type is then checked only among questions that passed the template check, so
  // informix with oracle gives nothing because b.xml has type os.
  const Case cases[] = {
      {"_ALL_", "informix", {a, b, c}},  // no type filter without a template filter
      {"_ALL_", "_ALL_", {a, b, c}},
      {"informix", "_ALL_", {a, b}},
      {"informix", "sql", {a}},
      {"informix", "oracle", {}},
      {"oracle", "_ALL_", {b, c}},
      {"info", "_ALL_", {}},  // whole names only
      {"nothing", "nothing", {}},
  };
  // Both cache settings must give the same lines for every case, which shows that the cache holds
  // what a fresh build produces.
  for (int cache = 0; cache <= 1; ++cache) {
    for (const Case& k : cases) {
      std::string path;
      ASSERT_TRUE(RetrieveRepository(k.tmpl, k.type, cache, path, rec)) << k.tmpl << "," << k.type;
      EXPECT_EQ(fs::path(path).parent_path(), dir_ / "work" / "Temp") << path;
      auto expected = k.lines;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(SortedLines(ReadFile(path)), expected) << k.tmpl << "," << k.type << " cache " << cache;
    }
  }
}

TEST_F(ReposFuncTest, RetrieveRepositoryFromCacheKeepsOrderAndSkipsShortLines) {
  // Lines come from the cache in file order, not sorted: T/2 precedes T/1. The two-field line and
  // the empty line are dropped, while the three-field T/3 line passes and is written out with only
  // its three fields.
  const std::string cache = Join('\x01', {"T/2", "informix", "x", "z.xml", "2", "0", "g", "s", "p"}) + "\n" +
                            "junk\x01line\n" + "\n" +
                            Join('\x01', {"T/1", "informix", "y", "a.xml", "1", "0", "g", "s", "p"}) + "\n" +
                            Join('\x01', {"T/3", "informix", "y"}) + "\n";
  WritePlain(dir_ / kRepositoryFile, cache);
  std::string path;
  TAVError rec;
  ASSERT_TRUE(RetrieveRepository("informix", "_ALL_", 1, path, rec));
  EXPECT_EQ(ReadFile(path), "T/2:informix:x:z.xml:2:0:g:s:p\nT/1:informix:y:a.xml:1:0:g:s:p\nT/3:informix:y\n");
}

TEST_F(ReposFuncTest, RetrieveRepositoryFailures) {
  std::string path = "stale";
  TAVError rec;
  // Reading from the cache without a cache file fails with 64 and the file name as Info, and the
  // output path is reset to empty.
  EXPECT_FALSE(RetrieveRepository("_ALL_", "_ALL_", 1, path, rec));
  EXPECT_EQ(rec.Number, 64);
  EXPECT_EQ(rec.Info, kRepositoryFile);
  EXPECT_EQ(path, "");

  WritePlain(dir_ / kRepositoryFile, "");
  // With work/Temp gone the result file cannot be created, giving 56, with Info formed as
  // template, comma and space, then type.
  fs::remove_all(dir_ / "work" / "Temp");
  EXPECT_FALSE(RetrieveRepository("informix", "os", 1, path, rec));
  EXPECT_EQ(rec.Number, 56);
  EXPECT_EQ(rec.Info, "informix, os");
  EXPECT_EQ(rec.Function, "RetrieveRepository");
  EXPECT_EQ(path, "");
}

TEST_F(ReposFuncTest, CreateRepositoryCacheReportsSaveFailure) {
  Put("g", "a.xml", Simple("1", "1", {"informix"}, {"informix"}));
  // A directory with the cache file's name makes saving fail with 65 after the repository itself
  // was built.
  fs::create_directory(dir_ / kRepositoryFile);  // a directory where the file belongs
  TAVError rec;
  EXPECT_FALSE(CreateRepositoryCache(rec));
  EXPECT_EQ(rec.Number, 65);
  EXPECT_EQ(rec.Info, kRepositoryFile);
}

// ---- Long descriptions and versions ----

TEST_F(ReposFuncTest, LongDescriptionGoesToATempFile) {
  Put("g", "q.xml", Definition(R"(q_nr="1" q_version="1")", "<q_l_desc><![CDATA[The long one]]></q_l_desc>"));
  std::string path;
  TAVError rec;
  ASSERT_TRUE(GetQuestionLongDescription("g", "q.xml", path, rec)) << rec.Number;
  EXPECT_EQ(fs::path(path).parent_path(), dir_ / "work" / "Temp");
  // The description is written with a trailing newline added.
  EXPECT_EQ(ReadFile(path), "The long one\n");

  struct Case {
    const char* group;
    const char* question;
    int number;
  };
  // A group that climbs with ".." or is empty gives 23, a question not ending in .xml or
  // containing a path gives 22, and a missing file gives 64.
  const Case cases[] = {{"g/..", "q.xml", 23}, {"", "q.xml", 23}, {"g", "q", 22}, {"g", "../q.xml", 22},
                        {"g", "none.xml", 64}};
  for (const Case& c : cases) {
    path = "stale";
    EXPECT_FALSE(GetQuestionLongDescription(c.group, c.question, path, rec)) << c.group << "/" << c.question;
    EXPECT_EQ(rec.Number, c.number) << c.group << "/" << c.question;
    EXPECT_EQ(path, "") << c.group << "/" << c.question;
  }
}

TEST_F(ReposFuncTest, AllVersionsByGroupAndQuestion) {
  Put("g1", "a.xml", Simple("1", "1.0", {"informix"}, {"informix"}));
  Put("g1", "b.xml", Simple("2", "2.5", {"informix"}, {"informix"}));
  Put("g1", "bad.xml", "not xml");
  Put("g2", "c.xml", Simple("3", "7", {"informix"}, {"informix"}));
  Put("bad-name", "d.xml", Simple("4", "9", {"informix"}, {"informix"}));
  struct Case {
    const char* group;
    const char* question;
    std::vector<std::string> lines;
  };
  // Lines read question, group, version. The unreadable bad.xml and the illegal group are skipped
  // without failing the call. A group of _ALL_ ignores the question filter, so "whatever" still
  // lists everything. An unknown question in a valid group gives an empty file, not an error.
  const Case cases[] = {
      {"_ALL_", "whatever", {"a.xml:g1:1.0", "b.xml:g1:2.5", "c.xml:g2:7"}},
      {"_ALL_", "_ALL_", {"a.xml:g1:1.0", "b.xml:g1:2.5", "c.xml:g2:7"}},
      {"g1", "_ALL_", {"a.xml:g1:1.0", "b.xml:g1:2.5"}},
      {"g1", "b.xml", {"b.xml:g1:2.5"}},
      {"g1", "missing.xml", {}},
  };
  for (const Case& c : cases) {
    std::string path;
    TAVError rec;
    ASSERT_TRUE(GetAllVersions(c.group, c.question, path, rec)) << c.group << "/" << c.question;
    auto expected = c.lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedLines(ReadFile(path)), expected) << c.group << "/" << c.question;
  }

  // Paired by index with numbers: an illegal group gives 23, a question without .xml gives 22, and
  // a group directory that does not exist gives 50.
  const Case failures[] = {{"bad-name", "_ALL_", {}}, {"g1", "a.txt", {}}, {"nogroup", "_ALL_", {}}};
  const int numbers[] = {23, 22, 50};
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    std::string path;
    TAVError rec;
    EXPECT_FALSE(GetAllVersions(failures[i].group, failures[i].question, path, rec)) << failures[i].group;
    EXPECT_EQ(rec.Number, numbers[i]) << failures[i].group;
    EXPECT_EQ(rec.Function, "GetAllVersions") << failures[i].group;
  }
}

// ---- UnInstall ----

TEST_F(ReposFuncTest, UnInstallDeletesProgramAndQuestion) {
  // The definition names run.sh as its program, so both go, while other.sh in the same group
  // stays.
  const fs::path q = Put("g", "q.xml", Simple("1", "1", {"informix"}, {"informix"}, "run.sh"));
  WritePlain(Groups() / "g" / "run.sh", "echo");
  WritePlain(Groups() / "g" / "other.sh", "echo");
  TAVError rec;
  ASSERT_TRUE(UnInstall("g", "q.xml", rec)) << rec.Number << " " << rec.Info;
  EXPECT_FALSE(fs::exists(q));
  EXPECT_FALSE(fs::exists(Groups() / "g" / "run.sh"));
  EXPECT_TRUE(fs::exists(Groups() / "g" / "other.sh"));
}

TEST_F(ReposFuncTest, UnInstallWithProgramAlreadyGone) {
  // No run.sh exists, yet uninstalling still succeeds and removes the definition.
  const fs::path q = Put("g", "q.xml", Simple("1", "1", {"informix"}, {"informix"}, "run.sh"));
  TAVError rec;
  ASSERT_TRUE(UnInstall("g", "q.xml", rec)) << rec.Number;
  EXPECT_FALSE(fs::exists(q));
}

TEST_F(ReposFuncTest, UnInstallNeverDeletesOutsideTheGroupOrAnotherQuestion) {
  WritePlain(Groups() / "victim.sh", "keep");
  Put("g", "other.xml", Simple("2", "1", {"informix"}, {"informix"}));
  struct Case {
    const char* question;
    const char* prog;
    fs::path kept;
  };
  // A program name with a path, or one that is a legal question name, is not deleted.
  // IsLegalProgramName rejects both kinds in the names test, and the definition itself is still
  // removed.
  const Case cases[] = {{"q1.xml", "../victim.sh", Groups() / "victim.sh"},
                        {"q2.xml", "other.xml", Groups() / "g" / "other.xml"}};
  for (const Case& c : cases) {
    const fs::path q = Put("g", c.question, Simple("1", "1", {"informix"}, {"informix"}, c.prog));
    TAVError rec;
    ASSERT_TRUE(UnInstall("g", c.question, rec)) << c.prog;
    EXPECT_FALSE(fs::exists(q)) << c.prog;
    EXPECT_TRUE(fs::exists(c.kept)) << c.prog;
  }
}

TEST_F(ReposFuncTest, UnInstallFailures) {
  Put("g", "broken.xml", "<question>");
  struct Case {
    const char* group;
    const char* question;
    int number;
  };
  // A group with a slash gives 23, a non-.xml question gives 22, a missing definition gives 60 and
  // an unreadable one gives 64.
  const Case cases[] = {{"a/b", "q.xml", 23}, {"g", "q.sh", 22}, {"g", "missing.xml", 60}, {"g", "broken.xml", 64}};
  for (const Case& c : cases) {
    TAVError rec;
    EXPECT_FALSE(UnInstall(c.group, c.question, rec)) << c.group << "/" << c.question;
    EXPECT_EQ(rec.Number, c.number) << c.group << "/" << c.question;
  }
  // The program to delete is only known from the definition, so an unreadable definition is left
  // in place.
  EXPECT_TRUE(fs::exists(Groups() / "g" / "broken.xml")) << "a definition that cannot be read stays";
}

// ---- Names and time stamps ----

TEST(ReposNames, QuestionAndProgramNames) {
  struct Case {
    const char* name;
    bool group;
    bool question;
    bool program;
  };
  // In every row a program name is a legal group name that is not a question name. Dots alone are
  // legal except "." and "..", spaces are allowed, '-' is not, and only the exact lowercase ".xml"
  // suffix marks a question.
  const Case cases[] = {
      {"q1.xml", true, true, false}, {"q1.XML", true, false, true}, {"run.sh", true, false, true},
      {"run", true, false, true},    {"a b.xml", true, true, false}, {"../x.sh", false, false, false},
      {"", false, false, false},     {"x-y", false, false, false},  {"..", false, false, false},
      {".", false, false, false},     {"...", true, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLegalGroupName(c.name), c.group) << c.name;
    EXPECT_EQ(IsLegalQuestionName(c.name), c.question) << c.name;
    EXPECT_EQ(IsLegalProgramName(c.name), c.program) << c.name;
  }
}

TEST(ReposTime, QuestionDateTimeStrHasMilliseconds) {
  std::string text;
  GetQuestionDateTimeStr(text);
  // Date, then time, then exactly three digits of milliseconds after a dot.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"))) << text;
}

}  // namespace
}  // namespace tak
