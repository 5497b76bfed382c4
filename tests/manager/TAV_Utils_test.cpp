// Templates, types, the relations files and the shipped definitions.
#include "manager/TAV_Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/ExtCrypt.h"
#include "formats/ExtLibXml.h"
#include "base/TStrings.h"
#include "manager/TAV_FileFunc.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Root of the plain shipped definitions in the source tree; the tests read DTDs and relations
// files from here, and InstallSharedDefinitions copies from the same place.
const std::string kShare = std::string(TAK_SOURCE_DIR) + "/share";

// Joins names with a separator (the lists of this module travel joined by 0x01).
std::string Join(const std::vector<std::string>& names, char sep = kTAVListSep) {
  // The separator goes only between names, so an empty vector gives an empty string and {"a","b"}
  // gives a, separator, b with nothing trailing, which matters because PutTemplate refuses a
  // trailing separator.
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(sep);
    out += n;
  }
  return out;
}

// A variable line ATTRIBUTES 0x02 EXPORT 0x02 NAME=.
std::string Var(const std::string& attrs, const std::string& exportType, const std::string& assignment) {
  // Two field separators make exactly three fields; PutTemplate refuses lines with two or four
  // fields.
  return attrs + kTAVFieldSep + exportType + kTAVFieldSep + assignment;
}

// The document head of a relations file: the DTD as the internal subset.
std::string Head(const std::string& root, const std::string& dtdFile) {
  // The DTD bytes go in unchanged between the brackets, so this head can be compared byte for byte
  // with the start of a shipped file.
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [\n" + test::ReadFileBytes(dtdFile) + "]>\n";
}

// A small relations file: informix (two types, one without key 1), oracle, and a relation
// for a template that is never created.
std::string FixtureRelations() {
  // Key patterns are regular expressions. ifx12 appears twice so the first entry's keys must win.
  // nokey has an empty key 1 and so never matches a version. The pattern "(" cannot compile and
  // drives the pattern-error case. ghost has no template file, so its types are skipped.
  return Head("tc_relations", kShare + "/dtd/relations.dtd") +
         R"(<tc_relations>
  <tc_relation tc_template="informix">
    <tc_q_type tc_key1="^12\." tc_key2="^db$" tc_key4="four">ifx12</tc_q_type>
    <tc_q_type tc_key1="">nokey</tc_q_type>
    <tc_q_type tc_key1="^1[0-9]\.">ifx1x</tc_q_type>
    <tc_q_type tc_key1="^12">ifx12</tc_q_type>
  </tc_relation>
  <tc_relation tc_template="oracle">
    <tc_q_type tc_key1="^1">ora</tc_q_type>
    <tc_q_type tc_key1="(">badpattern</tc_q_type>
  </tc_relation>
  <tc_relation tc_template="ghost">
    <tc_q_type>ghosttype</tc_q_type>
  </tc_relation>
</tc_relations>
)";
}

std::string FixtureIptRelations() {
  // tak_informix lists informix_sql twice, and the queries report it once; tak_empty has a
  // relation with no program types.
  return Head("ipt_relations", kShare + "/dtd/ipt_relations.dtd") +
         R"(<ipt_relations>
  <ipt_relation ipt_interface="tak_informix">
    <ipt_p_type>informix_sql</ipt_p_type>
    <ipt_p_type>informix_os_bin</ipt_p_type>
    <ipt_p_type>informix_sql</ipt_p_type>
  </ipt_relation>
  <ipt_relation ipt_interface="tak_empty"/>
</ipt_relations>
)";
}

// Each test gets a fresh temporary top and work tree, so templates, interfaces and relations
// written by one test never reach another.
class TAVUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSError os;
    // Every helper below builds its paths from top_, so the directories must be set before any of
    // them runs.
    ASSERT_TRUE(Init_TAV_Directories(top_.c_str(), work_.c_str(), os)) << os.Mess;
  }
  void TearDown() override {
    // Open XML documents are closed first and the directory settings reset after, so the next test
    // starts from nothing.
    CloseAllXml();
    ResetTAVDirectories();
  }
  // An interface is a file under Interfaces; the tests here rely only on its name, and the content
  // is a minimal shell script.
  void Interface(const std::string& name) { test::WriteFileBytes(top_ + "/Interfaces/" + name, "#!/bin/sh\n"); }
  void Scrambled(const std::string& spec, const std::string& text) {
    OSError os;
    // Writes the text in the scrambled form the manager reads, without PutTemplate's checks, so
    // tests can plant hand-written or malformed files.
    ASSERT_TRUE(__SaveDataToBCryptedFile(spec.c_str(), text.data(), text.size(), os)) << os.Mess;
  }
  void Relations(const std::string& text) { Scrambled(top_ + "/Relations/relations.xml", text); }
  void IptRelations(const std::string& text) { Scrambled(top_ + "/Relations/ipt_relations.xml", text); }
  // A template with the given variable lines.
  void Template(const std::string& name, const std::string& interfaceName, const std::vector<std::string>& lines) {
    // CreateTemplate fails without the interface file, so that file is written first.
    Interface(interfaceName);
    TAVError rec;
    ASSERT_TRUE(CreateTemplate(name, interfaceName, rec)) << rec.Mess << " " << rec.Info;
    // An empty vector gives an empty data part.
    const std::string data = Join(lines);
    ASSERT_TRUE(PutTemplate(name, data.data(), data.size(), rec)) << rec.Mess;
  }
  std::string TemplateData(const std::string& name) {
    std::string data;
    TAVError rec;
    // EXPECT rather than ASSERT because the helper returns a value; on failure the result is an
    // empty string.
    EXPECT_TRUE(GetTemplate(name, data, rec)) << name << ": " << rec.Mess;
    return data;
  }

  // tmp_ is declared first so it is built before top_ and work_ take their paths from it.
  const test::ScopedTempDir tmp_{"tavutils"};
  const std::string top_ = tmp_.Path("top");
  const std::string work_ = tmp_.Path("work");
};

// ---- Shipped definitions ----

TEST_F(TAVUtilsTest, ShippedRelationsFilesValidateAgainstTheShippedDtds) {
  struct Case {
    const char* xml;
    const char* root;
    const char* dtd;
  };
  const Case cases[] = {
      {"relations/relations.xml", "tc_relations", "dtd/relations.dtd"},
      {"relations/ipt_relations.xml", "ipt_relations", "dtd/ipt_relations.dtd"},
  };
  for (const Case& c : cases) {
    const std::string xml = kShare + "/" + c.xml;
    // The document carries exactly the shipped DTD as its internal subset ...
    const std::string head = Head(c.root, kShare + "/" + c.dtd);
    // Only the prefix as long as head is compared; a file shorter than head yields a shorter
    // substring and fails the check.
    EXPECT_EQ(test::ReadFileBytes(xml).substr(0, head.size()), head) << c.xml;
    // ... and is valid against it.
    XMLError err;
    XmlDoc doc = OpenXml(xml.c_str(), true, false, false, err);
    // A null document means opening failed, and err then carries the code and the cause.
    EXPECT_NE(doc, nullptr) << c.xml << ": " << err.Code << " " << err.Info;
    if (doc != nullptr) {
      EXPECT_TRUE(CloseXml(doc, err));
    }
  }
}

TEST_F(TAVUtilsTest, ShippedQuestionDtdAcceptsADefinitionAndRefusesStrangers) {
  const std::string head = Head("question", kShare + "/dtd/question.dtd");
  struct Case {
    const char* what;
    std::string body;
    int code;  // XML error code expected, 0 = valid
  };
  const Case cases[] = {
      {"full definition",
       R"(<question><q_data q_nr="1" q_version="1.0" q_tree_info="a/b" q_prog_type="informix_sql"
            q_result_set="1"><q_s_desc><![CDATA[short]]></q_s_desc><q_l_desc><![CDATA[long]]></q_l_desc>
          <q_template>informix</q_template><q_type>informix</q_type><q_prog_name>q.sql</q_prog_name>
          <q_out_name>out</q_out_name><q_err_name>err</q_err_name><q_exit_code>0</q_exit_code>
          </q_data></question>)",
       0},
      {"no question number", R"(<question><q_data q_version="1"/></question>)", XML_ERR_DTD},
      {"unknown element", R"(<question><q_data q_nr="1" q_version="1"><q_other/></q_data></question>)", XML_ERR_DTD},
  };
  for (const Case& c : cases) {
    const std::string spec = tmp_.Path("q.xml");
    // Every case overwrites the same q.xml, so each case is opened on its own body only.
    test::WriteFileBytes(spec, head + c.body + "\n");
    XMLError err;
    XmlDoc doc = OpenXml(spec.c_str(), true, false, false, err);
    // A missing required q_nr and an undeclared element both give XML_ERR_DTD; the full definition
    // gives code 0.
    EXPECT_EQ(err.Code, c.code) << c.what << ": " << err.Info;
    // A document is returned exactly when no error is expected.
    EXPECT_EQ(doc != nullptr, c.code == 0) << c.what;
    if (doc != nullptr) CloseXml(doc, err);
  }
}

TEST_F(TAVUtilsTest, InstallSharedDefinitionsScramblesIntoTheTopTreeAndAnswersQueries) {
  TAVError rec;
  // With replace false, the first run fills the empty top tree.
  ASSERT_TRUE(InstallSharedDefinitions(kShare.c_str(), false, rec)) << rec.Mess << " " << rec.Info;
  for (const char* name : {"Dtd/relations.dtd", "Dtd/ipt_relations.dtd", "Dtd/question.dtd", "Dtd/data_out.dtd",
                           "Relations/relations.xml", "Relations/ipt_relations.xml"}) {
    const std::string installed = top_ + "/" + name;
    // Maps the installed name to its source: "Dtd/relations.dtd" starts with Dtd, so it becomes
    // share/dtd plus "/relations.dtd" taken from the first slash; "Relations/..." becomes
    // share/relations/....
    const std::string plain =
        test::ReadFileBytes(kShare + "/" + (std::string(name).rfind("Dtd", 0) == 0 ? "dtd" : "relations") +
                            std::string(name).substr(std::string(name).find('/')));
    ASSERT_TRUE(fs::exists(installed)) << name;
    // The installed bytes differ from the plain ones, yet unscrambling gives them back exactly.
    EXPECT_NE(test::ReadFileBytes(installed), plain) << name << " is stored scrambled";
    std::vector<char> data;
    std::size_t size = 0;
    OSError os;
    ASSERT_TRUE(__LoadDataFromBCryptedFile(installed.c_str(), data, size, os)) << name;
    EXPECT_EQ(std::string(data.data(), size), plain) << name;
  }

  // The installed files serve the queries: the Informix program types and keys.
  Interface("tak_informix");
  std::string list;
  ASSERT_TRUE(GetSupportedProgTypes(kTAVListSep, "tak_informix", list, rec)) << rec.Mess << rec.DB.Info;
  // The list comes back sorted, with one entry per type.
  EXPECT_EQ(list, Join({"informix_os_bin", "informix_os_script", "informix_sql"}));
  std::string k1, k2, k3, k4;
  // Keys are read from the relations alone; the informix template is only created further down.
  ASSERT_TRUE(GetKeysFromTemplateAndType("informix", "informix_12", k1, k2, k3, k4, rec)) << rec.Mess;
  EXPECT_EQ(k1, "^12\\.");
  EXPECT_FALSE(k2.empty());
  Template("informix", "tak_informix", {});
  TText byVersion;
  // Version matching needs the template, which is why Template runs first.
  ASSERT_TRUE(GetSupportedTypesByVersion("informix", "12.10.FC1", byVersion, rec)) << rec.Mess;
  ASSERT_EQ(byVersion->Count, 2);
  EXPECT_EQ((*byVersion)[0], "informix");
  EXPECT_EQ((*byVersion)[1], "informix_12");

  // A second run keeps what the manager has changed since, unless asked to replace.
  Relations(FixtureRelations());
  ASSERT_TRUE(InstallSharedDefinitions(kShare.c_str(), false, rec));
  ASSERT_TRUE(GetSupportedTypes("informix", list, rec)) << rec.Mess;
  EXPECT_EQ(list, Join({"ifx12", "ifx1x", "nokey"}));
  // With replace true, the shipped relations come back and informix_12 is listed again.
  ASSERT_TRUE(InstallSharedDefinitions(kShare.c_str(), true, rec));
  ASSERT_TRUE(GetSupportedTypes("informix", list, rec)) << rec.Mess;
  EXPECT_NE(list.find("informix_12"), std::string::npos);

  // A missing share directory fails with number 50, the same number a missing Interfaces directory
  // gives further down.
  EXPECT_FALSE(InstallSharedDefinitions(tmp_.Path("noshare").c_str(), false, rec));
  EXPECT_EQ(rec.Number, 50);
}

// ---- Templates ----

TEST_F(TAVUtilsTest, CreateTemplateNeedsTheInterfaceAndNoFileOfTheTemplate) {
  TAVError rec;
  // With no interface file, creation fails with 62, and Function names the function that failed.
  EXPECT_FALSE(CreateTemplate("t", "tak_none", rec));
  EXPECT_EQ(rec.Number, 62);
  EXPECT_EQ(rec.Function, "CreateTemplate");

  Interface("tak_x");
  // An empty data file alone is enough for creation to refuse the name (61), while TemplateExists
  // still reports the template as missing (66) under the caller's name.
  test::WriteFileBytes(top_ + "/Templates/half.d_tmpl", "");
  EXPECT_FALSE(CreateTemplate("half", "tak_x", rec));
  EXPECT_EQ(rec.Number, 61);
  EXPECT_FALSE(TemplateExists("Caller", "half", rec));
  EXPECT_EQ(rec.Number, 66);
  EXPECT_EQ(rec.Function, "Caller");

  ASSERT_TRUE(CreateTemplate("t", "tak_x", rec)) << rec.Mess;
  EXPECT_TRUE(TemplateExists("Caller", "t", rec));
  // Creation writes the interface name as the only line of the scrambled .i_tmpl file and leaves
  // the data part empty.
  TStrings lines;
  OSError os;
  ASSERT_TRUE(TStrings__LoadFromBCryptedFile(lines, (top_ + "/Templates/t.i_tmpl").c_str(), os));
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines[0], "tak_x");
  EXPECT_EQ(TemplateData("t"), "");

  // Creating the same name twice fails with 61.
  EXPECT_FALSE(CreateTemplate("t", "tak_x", rec));
  EXPECT_EQ(rec.Number, 61);
}

TEST_F(TAVUtilsTest, PutTemplateAcceptsOnlyThreeFieldLinesWithKnownExportTypes) {
  // The second line has an empty attribute field but still three fields, so it is accepted.
  const std::string good = Join({Var("mD", "u", "INFORMIXDIR="), Var("", "e", "X=")});
  Template("t", "tak_x", {Var("m", "i", "DATABASE=")});
  struct Case {
    const char* what;
    std::string data;
    int number;
  };
  // Every malformed input gives 96, and each refused put leaves the earlier data part as it was.
  const Case cases[] = {
      {"export type x", Join({Var("m", "i", "A="), Var("m", "x", "B=")}), 96},
      {"two fields", std::string("m") + kTAVFieldSep + "A=", 96},
      {"four fields", Var("m", "i", "A=") + kTAVFieldSep, 96},
      {"trailing separator", Var("m", "i", "A=") + kTAVListSep, 96},
      {"line break inside", Var("m", "i", "A=\nB="), 96},
  };
  TAVError rec;
  for (const Case& c : cases) {
    EXPECT_FALSE(PutTemplate("t", c.data.data(), c.data.size(), rec)) << c.what;
    EXPECT_EQ(rec.Number, c.number) << c.what;
    EXPECT_EQ(TemplateData("t"), Var("m", "i", "DATABASE=")) << c.what << ": the old data part stays";
  }
  // Only the first `length` bytes count.
  const std::string longer = good + kTAVListSep + "garbage";
  ASSERT_TRUE(PutTemplate("t", longer.data(), good.size(), rec)) << rec.Mess;
  EXPECT_EQ(TemplateData("t"), good);

  TText data, attrs, types;
  // Each line is split into three parallel lists: the assignment, the attributes and the export
  // type, all at the same index.
  ASSERT_TRUE(GetDataAttrEnvTypeFromTemplate("t", data, attrs, types, rec));
  ASSERT_EQ(data->Count, 2);
  EXPECT_EQ((*data)[0], "INFORMIXDIR=");
  EXPECT_EQ((*attrs)[0], "mD");
  EXPECT_EQ((*types)[0], "u");
  EXPECT_EQ((*attrs)[1], "");

  // A null pointer with zero length clears the data part; a put on a template that does not exist
  // fails with 66.
  ASSERT_TRUE(PutTemplate("t", nullptr, 0, rec));
  EXPECT_EQ(TemplateData("t"), "");
  EXPECT_FALSE(PutTemplate("none", good.data(), good.size(), rec));
  EXPECT_EQ(rec.Number, 66);
}

TEST_F(TAVUtilsTest, ListsDeleteAndCorruptTemplates) {
  Template("b", "tak_b", {});
  Template("a", "tak_a", {});
  // A file without a template suffix is not listed as a template.
  test::WriteFileBytes(top_ + "/Templates/notes.txt", "x");
  std::string list;
  TAVError rec;
  ASSERT_TRUE(ExistingTemplates(list, rec));
  // Lists are sorted: a comes before b although b was created first.
  EXPECT_EQ(list, Join({"a", "b"}));
  ASSERT_TRUE(ExistingInterfaces(list, rec));
  EXPECT_EQ(list, Join({"tak_a", "tak_b"}));

  // A line break in a stored data file is refused on reading with 96, the same number PutTemplate
  // uses; a template that is not there gives 64 here.
  Scrambled(top_ + "/Templates/a.d_tmpl", "m\x02iX=\n");
  TText data, attrs, types;
  EXPECT_FALSE(GetDataAttrEnvTypeFromTemplate("a", data, attrs, types, rec));
  EXPECT_EQ(rec.Number, 96);
  EXPECT_FALSE(GetDataAttrEnvTypeFromTemplate("none", data, attrs, types, rec));
  EXPECT_EQ(rec.Number, 64);

  ASSERT_TRUE(DeleteTemplate("a", rec));
  // Deleting a template that is already gone fails with 63.
  EXPECT_FALSE(DeleteTemplate("a", rec));
  EXPECT_EQ(rec.Number, 63);
  ASSERT_TRUE(ExistingTemplates(list, rec));
  EXPECT_EQ(list, "b");

  // Without the Interfaces directory, listing fails with 50 and Info names that directory.
  fs::remove_all(top_ + "/Interfaces");
  EXPECT_FALSE(ExistingInterfaces(list, rec));
  EXPECT_EQ(rec.Number, 50);
  EXPECT_EQ(rec.Info, top_ + "/Interfaces");
}

// ---- Types ----

TEST_F(TAVUtilsTest, TypeListsComeFromRelationsOfExistingTemplates) {
  Relations(FixtureRelations());
  Template("informix", "tak_informix", {});
  Template("oracle", "tak_oracle", {});
  std::string list;
  TAVError rec;
  // Types are gathered only from relations whose template exists, each listed once and in sorted
  // order, so ifx12 appears once.
  ASSERT_TRUE(ExistingTypes(list, rec)) << rec.Mess << " " << rec.DB.Info;
  EXPECT_EQ(list, Join({"badpattern", "ifx12", "ifx1x", "nokey", "ora"})) << "ghost's types are skipped";
  ASSERT_TRUE(GetTemplatesByType("ifx12", list, rec));
  EXPECT_EQ(list, "informix");
  // A type known only under a template with no file gives success with an empty list.
  ASSERT_TRUE(GetTemplatesByType("ghosttype", list, rec));
  EXPECT_EQ(list, "");
  ASSERT_TRUE(GetSupportedTypes("oracle", list, rec));
  EXPECT_EQ(list, Join({"badpattern", "ora"}));
  // Asking for types of a template with no file fails with 66.
  EXPECT_FALSE(GetSupportedTypes("ghost", list, rec));
  EXPECT_EQ(rec.Number, 66);

  // A refused type fails with 86, and Info reads "type, template".
  EXPECT_TRUE(IsTypeSupportedByTemplate("Caller", "informix", "nokey", rec));
  EXPECT_FALSE(IsTypeSupportedByTemplate("Caller", "informix", "ora", rec));
  EXPECT_EQ(rec.Number, 86);
  EXPECT_EQ(rec.Info, "ora, informix");
  EXPECT_EQ(rec.Function, "Caller");
}

TEST_F(TAVUtilsTest, GetKeysFromTemplateAndType) {
  Relations(FixtureRelations());
  struct Case {
    const char* templateName;
    const char* type;
    int number;
    const char* info;
    std::vector<std::string> keys;
  };
  // informix has two ifx12 entries; the first one's keys are returned, and its missing key 3 is
  // empty. Info on failure is "template,type", with an empty side for a null or empty name.
  const Case cases[] = {
      {"informix", "ifx12", 0, "", {"^12\\.", "^db$", "", "four"}},  // first match wins
      {"informix", "nokey", 0, "", {"", "", "", ""}},
      {"oracle", "ifx12", 86, "ifx12", {"", "", "", ""}},  // exists only under another template
      {"nothere", "ifx12", 66, "nothere", {"", "", "", ""}},
      {nullptr, "ifx12", 89, ",ifx12", {"", "", "", ""}},
      {"informix", "", 89, "informix,", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    // Keys start as "x", so the checks prove every output is overwritten, with empty strings on
    // every failure.
    std::string k[4] = {"x", "x", "x", "x"};
    TAVError rec;
    const bool ok = GetKeysFromTemplateAndType(c.templateName, c.type, k[0], k[1], k[2], k[3], rec);
    const std::string what = std::string(c.templateName ? c.templateName : "(null)") + "/" + c.type;
    EXPECT_EQ(ok, c.number == 0) << what;
    EXPECT_EQ(rec.Number, c.number) << what;
    EXPECT_EQ(rec.Info, c.info) << what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(k[i], c.keys[static_cast<std::size_t>(i)]) << what << " key " << i + 1;
  }
}

TEST_F(TAVUtilsTest, GetSupportedTypesByVersionMatchesKeyOne) {
  Relations(FixtureRelations());
  Template("informix", "tak_informix", {});
  Template("oracle", "tak_oracle", {});
  struct Case {
    const char* version;
    std::vector<std::string> types;
  };
  // "12.10.FC1" matches ^12\. and ^12 (both ifx12, listed once) and ^1[0-9]\. (ifx1x); "11.70"
  // matches only ^1[0-9]\.; "9.40" matches nothing.
  const Case cases[] = {
      {"12.10.FC1", {"ifx12", "ifx1x"}},
      {"11.70", {"ifx1x"}},
      {"9.40", {}},
  };
  for (const Case& c : cases) {
    TText lines;
    TAVError rec;
    ASSERT_TRUE(GetSupportedTypesByVersion("informix", c.version, lines, rec)) << c.version << rec.Mess;
    std::vector<std::string> got;
    for (int32_t i = 0; i < lines->Count; ++i) got.push_back((*lines)[i]);
    EXPECT_EQ(got, c.types) << c.version << " (the type with an empty key 1 never appears)";
  }
  TText lines;
  TAVError rec;
  // A null or empty version fails with 107.
  EXPECT_FALSE(GetSupportedTypesByVersion("informix", nullptr, lines, rec));
  EXPECT_EQ(rec.Number, 107);
  EXPECT_FALSE(GetSupportedTypesByVersion("informix", "", lines, rec));
  EXPECT_EQ(rec.Number, 107);
  // An invalid pattern ends the call with the pattern error in the OS part.
  EXPECT_FALSE(GetSupportedTypesByVersion("oracle", "12", lines, rec));
  EXPECT_NE(rec.OS.Code, 0);
  EXPECT_NE(rec.OS.Info.find("("), std::string::npos);
}

TEST_F(TAVUtilsTest, RelationsFileFailuresNameTheFileAndCarryTheXmlCause) {
  Template("informix", "tak_informix", {});
  std::string list;
  TAVError rec;
  // No relations file at all.
  EXPECT_FALSE(ExistingTypes(list, rec));
  EXPECT_EQ(rec.Number, 64);
  EXPECT_EQ(rec.Info, top_ + "/Relations/relations.xml");
  EXPECT_NE(rec.DB.Code, "");
  // A document that breaks its DTD.
  Relations(Head("tc_relations", kShare + "/dtd/relations.dtd") +
            "<tc_relations><tc_relation><tc_q_type>x</tc_q_type></tc_relation></tc_relations>\n");
  EXPECT_FALSE(GetSupportedTypes("informix", list, rec));
  EXPECT_EQ(rec.Number, 64);
  EXPECT_EQ(rec.DB.Code, "901");
}

// ---- Program types ----

TEST_F(TAVUtilsTest, ProgramTypesOfAnInterface) {
  IptRelations(FixtureIptRelations());
  // Interface file TAK_INFORMIX selects the relation written as tak_informix.
  Interface("TAK_INFORMIX");  // the program name selects its relation in lower case
  Interface("tak_empty");
  Interface("tak_other");
  std::string list;
  TAVError rec;
  // The caller picks the separator; here the field separator. The duplicate informix_sql is
  // reported once.
  ASSERT_TRUE(GetSupportedProgTypes(kTAVFieldSep, "TAK_INFORMIX", list, rec)) << rec.Mess << rec.DB.Info;
  EXPECT_EQ(list, Join({"informix_os_bin", "informix_sql"}, kTAVFieldSep));
  struct Case {
    const char* interfaceName;
    int number;
  };
  // A relation without program types and a missing relation both give 105; a missing interface
  // file gives 62.
  for (const Case& c : {Case{"tak_empty", 105}, Case{"tak_other", 105}, Case{"tak_none", 62}}) {
    EXPECT_FALSE(GetSupportedProgTypes(kTAVListSep, c.interfaceName, list, rec)) << c.interfaceName;
    EXPECT_EQ(rec.Number, c.number) << c.interfaceName;
  }
  // A refused program type fails with 102, and Info reads "program type, interface".
  EXPECT_TRUE(IsProgTypeSupportedByInterface("TAK_INFORMIX", "informix_sql", rec));
  EXPECT_FALSE(IsProgTypeSupportedByInterface("TAK_INFORMIX", "informix_os_script", rec));
  EXPECT_EQ(rec.Number, 102);
  EXPECT_EQ(rec.Info, "informix_os_script, TAK_INFORMIX");
}

TEST(TAVUtilsNames, MatchesAreWholeFieldsOfTheList) {
  const std::string list = Join({"informix", "odbc_informix"}, kTAVFieldSep);
  struct Case {
    const char* name;
    bool expected;
  };
  // Only whole fields match: "odbc" and "informi" are prefixes of fields but not fields, and an
  // empty name never matches; both functions must agree.
  for (const Case& c : {Case{"informix", true}, Case{"odbc_informix", true}, Case{"odbc", false},
                        Case{"informi", false}, Case{"", false}}) {
    EXPECT_EQ(TemplateMatches(c.name, list), c.expected) << c.name;
    EXPECT_EQ(TypeMatches(c.name, list), c.expected) << c.name;
  }
}

// ---- Default templates ----

TEST_F(TAVUtilsTest, CreateDefaultTemplatesBuildsTheTableAndLeavesExistingOnesAlone) {
  // Every interface the defaults use is present, so every default template can be created.
  for (const char* i : {"tak_oracle", "tak_informix", "tak_db2", "tak_mysql", "tak_ingres", "tak_krtm_oracle",
                        "tak_odbc", "tak_vorn", "tak_os", "tak_rexec", "tak_rsh"}) {
    Interface(i);
  }
  // Going by the later calls, the first argument keeps the vorn templates and the second asks to
  // replace existing ones.
  ASSERT_TRUE(CreateDefaultTemplates(true, false));
  struct Case {
    const char* name;
    int lines;
  };
  const Case cases[] = {{"oracle", 8},         {"informix", 9},    {"db2", 8},
                        {"mysql", 9},          {"ingres", 7},      {"krtm_oracle", 9},
                        {"open_database", 11}, {"odbc_oracle", 8}, {"odbc_informix", 11},
                        {"odbc_db2", 9},       {"odbc_mysql", 8},  {"odbc_ingres", 8},
                        {"vorn", 18},          {"vorn_base", 3},   {kOsTemplateName, 2},
                        {"rexec", 4},          {"rsh", 3}};
  // Every line of every default has a known export type and an assignment ending in '='.
  for (const Case& c : cases) {
    TText data, attrs, types;
    TAVError rec;
    ASSERT_TRUE(GetDataAttrEnvTypeFromTemplate(c.name, data, attrs, types, rec)) << c.name << rec.Mess;
    EXPECT_EQ(data->Count, c.lines) << c.name;
    for (int32_t i = 0; i < data->Count; ++i) {
      EXPECT_TRUE(IsTemplateExportType((*types)[i])) << c.name << " line " << i;
      EXPECT_EQ((*data)[i].back(), '=') << c.name << " line " << i;
    }
  }
  EXPECT_EQ(
      TemplateData("informix"),
      Join({Var("dP", "i", "LIBRARY_PATH="), Var("mD", "u", "INFORMIXDIR="), Var("mD", "u", "INFORMIXDIR_ICONNECT="),
            Var("m", "e", "INFORMIXSERVER="), Var("d", "e", "ONCONFIG="), Var("m", "i", "DATABASE="),
            Var("aP", "i", "PATH="), Var("aF", "e", "INFORMIXSQLHOSTS="), Var("a", "i", "ROLE=")}));
  EXPECT_EQ(TemplateData("rsh"),
            Join({Var("aP", "i", "LIBRARY_PATH="), Var("m", "i", "HOSTNAME="), Var("d", "i", "USERNAME=")}));

  // A second run without replace creates nothing and changes nothing.
  const std::string mine = Var("m", "i", "MINE=");
  TAVError rec;
  ASSERT_TRUE(PutTemplate("informix", mine.data(), mine.size(), rec));
  ASSERT_TRUE(DeleteTemplate("rsh", rec));
  ASSERT_TRUE(CreateDefaultTemplates(true, false));
  EXPECT_EQ(TemplateData("informix"), mine);
  EXPECT_TRUE(TemplateExists("t", "rsh", rec)) << "a missing default comes back";

  // Replacing without the vorn templates: they go and do not come back; the others are reset.
  ASSERT_TRUE(CreateDefaultTemplates(false, true));
  EXPECT_FALSE(TemplateExists("t", "vorn", rec));
  EXPECT_FALSE(TemplateExists("t", "vorn_base", rec));
  EXPECT_NE(TemplateData("informix"), mine);
  std::string list;
  ASSERT_TRUE(ExistingTemplates(list, rec));
  // No remaining template name contains "vorn" at all.
  EXPECT_EQ(list.find("vorn"), std::string::npos);
}

TEST_F(TAVUtilsTest, DefaultTemplatesNeedTheirInterfaces) {
  Interface("tak_informix");
  // With only tak_informix present, only the informix template is created, and the call still
  // succeeds.
  ASSERT_TRUE(CreateDefaultTemplates(true, false));
  std::string list;
  TAVError rec;
  ASSERT_TRUE(ExistingTemplates(list, rec));
  EXPECT_EQ(list, "informix");
}

}  // namespace
}  // namespace tak
