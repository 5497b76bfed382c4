// The service document: connections, question results and events as written, each document
// parsed and validated with libxml2 against the shipped DTD; a failing writer on a full file
// system leaves the previous content intact.
#include "manager/TAV_Service.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "formats/ExtLibXml.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_ProfileFunc.h"
#include "manager/TAV_Utils.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Joins one profile data line from its three parts with kTAVFieldSep between them; Build and the
// ODBC test write lines in this form into the scrambled ".d_prof" files.
std::string Var(const std::string& attrs, const std::string& exportType, const std::string& assignment) {
  return attrs + kTAVFieldSep + exportType + kTAVFieldSep + assignment;
}

// Counts overlapping matches as well, because each search restarts one byte after the last hit:
// Count("aaa", "aa") is 2.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets a fresh top/work tree under its own temporary directory from SetUp, and TearDown
// clears the library state that the tree was registered with.
class ServiceDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(tmp_.path()); }
  // None of these calls takes a handle, so the output, lock, XML and directory state they clear
  // lives in the library itself; clearing it lets the next test's Build register a new tree.
  void TearDown() override {
    ExitXML();
    UnLockCurrentOutput();
    ResetOutputStateForTest();
    CloseAllXml();
    ResetTAVDirectories();
  }
  // A top and work tree below `root` with the shipped service DTD, one template and the
  // profiles "p1" and "p2" (p2 with other data), and one question definition.
  void Build(const std::string& root) {
    top_ = root + "/top";
    work_ = root + "/work";
    OSError os;
    // The directories must be registered before anything is written below top_, since the later
    // library calls resolve their paths through them.
    ASSERT_TRUE(Init_TAV_Directories(top_.c_str(), work_.c_str(), os)) << os.Mess;
    const std::string src = TAK_SOURCE_DIR;
    // The DTD, the relations, the profiles and the question are written through Scrambled, while
    // the two interface scripts stay plain bytes.
    Scrambled(top_ + "/Dtd/kw_service.dtd", test::ReadFileBytes(src + "/share/dtd/kw_service.dtd"));
    test::WriteFileBytes(top_ + "/Interfaces/tak_informix", "#!/bin/sh\n");
    test::WriteFileBytes(top_ + "/Interfaces/tak_odbc", "#!/bin/sh\n");
    // Each relations document carries its DTD inline in the DOCTYPE, mapping the "informix" and
    // "odbc" templates to question types and the two interface scripts to program types.
    Scrambled(top_ + "/Relations/relations.xml",
              "<?xml version=\"1.0\"?>\n<!DOCTYPE tc_relations [\n" +
                  test::ReadFileBytes(src + "/share/dtd/relations.dtd") +
                  "]>\n<tc_relations><tc_relation tc_template=\"informix\">"
                  "<tc_q_type>informix</tc_q_type></tc_relation>"
                  "<tc_relation tc_template=\"odbc\"><tc_q_type>odbc</tc_q_type></tc_relation></tc_relations>\n");
    Scrambled(top_ + "/Relations/ipt_relations.xml",
              "<?xml version=\"1.0\"?>\n<!DOCTYPE ipt_relations [\n" +
                  test::ReadFileBytes(src + "/share/dtd/ipt_relations.dtd") +
                  "]>\n<ipt_relations><ipt_relation ipt_interface=\"tak_informix\">"
                  "<ipt_p_type>informix_sql</ipt_p_type></ipt_relation>"
                  "<ipt_relation ipt_interface=\"tak_odbc\"><ipt_p_type>odbc_sql</ipt_p_type></ipt_relation>"
                  "</ipt_relations>\n");
    TAVError rec;
    ASSERT_TRUE(CreateTemplate("informix", "tak_informix", rec)) << rec.Mess;
    for (const char* p : {"p1", "p2"}) {
      // The created profile is overwritten at once with two lines: the server setting, which must
      // appear in the service document ("INFORMIXSERVER=p1" once), and the "mp" PASSWORD line,
      // which must not.
      ASSERT_TRUE(CreateProfile(p, "informix", "informix", rec)) << rec.Mess << " " << rec.Info;
      Scrambled(top_ + "/Profiles/" + p + ".d_prof",
                Var("m", "e", std::string("INFORMIXSERVER=") + p) + "\n" + Var("mp", "i", "PASSWORD=s3cret"));
    }
    fs::create_directories(top_ + "/Groups/g");
    // Kept scrambled here, the question definition is later expected in the output as its plain
    // text "<q_data/>\n".
    Scrambled(top_ + "/Groups/g/q1.xml", "<q_data/>\n");
    // InitXML comes last, once the DTD and relations it may read exist.
    InitXML();
  }
  // A failed ASSERT returns only from this helper; the caller's test is still marked as failed.
  void Scrambled(const std::string& spec, const std::string& text) {
    OSError os;
    ASSERT_TRUE(__SaveDataToBCryptedFile(spec.c_str(), text.data(), text.size(), os)) << os.Mess;
  }
  // Parses and validates the document with libxml2 against the DTD it carries (the shipped
  // one); the documents it links to are not followed.
  static void ExpectValid(const std::string& spec) { EXPECT_TRUE(ValidDocument(spec)) << spec; }

 public:
  // DTDVALID validates against the document's own DOCTYPE and NONET keeps libxml2 off the network;
  // a file that parses but breaks the DTD still yields a document with ctxt->valid 0, so all three
  // conditions are checked.
  static bool ValidDocument(const std::string& spec) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return false;
    xmlDocPtr doc = xmlCtxtReadFile(ctxt, spec.c_str(), nullptr, XML_PARSE_DTDVALID | XML_PARSE_NONET);
    const bool ok = doc != nullptr && ctxt->valid != 0 && ctxt->wellFormed != 0;
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return ok;
  }

 protected:
  const test::ScopedTempDir tmp_{"service"};
  std::string top_, work_;
  // Shared by the calls of one test; each failing call overwrites Number, so it is checked right
  // after the call that set it.
  TAVError rec_;
};

TEST_F(ServiceDocumentTest, ConnectionsQuestionsAndEventsValidateAgainstTheShippedDtd) {
  ASSERT_TRUE(CreateOutput("run", rec_)) << rec_.Mess;
  ASSERT_TRUE(OpenXMLOutput("run", rec_)) << rec_.Mess << " " << rec_.OS.Mess;
  // Taken while the document is open, because CurrentServiceFSpec returns "" after CloseXMLOutput.
  const std::string spec = CurrentServiceFSpec();
  std::string latest;
  ASSERT_TRUE(GetLatestKWServiceName("run", latest, false, rec_));
  EXPECT_EQ(latest, fs::path(spec).filename().string());
  // rfind with position 0 is a prefix test: it returns 0 only when latest starts with
  // "kw_service_".
  EXPECT_EQ(latest.rfind("kw_service_", 0), 0u);

  // The same profile twice gives one connection; another profile a second one.
  const struct {
    const char* profile;
    long index;
  } connections[] = {{"p1", 0}, {"p1", 0}, {"p2", 1}, {"p2", 1}};
  for (const auto& c : connections) {
    // Preset to -5 so a call that left the index untouched would not pass as 0 or 1.
    long index = -5;
    ASSERT_TRUE(WriteXML_ConnectionInfo(c.profile, index, rec_)) << c.profile << ": " << rec_.Mess;
    EXPECT_EQ(index, c.index) << c.profile;
  }
  // The same question twice: copied once, the second result refers to the copy.
  ExecuteResults results;
  results.StartTime = "2024-01-31 12:00:00";
  results.EndTime = "2024-01-31 12:00:01";
  results.Status = 0;
  results.OutXmlFile = work_ + "/Output/run/x_out.xml";
  results.LogXmlFile = work_ + "/Output/run/x_log.xml";
  OSError os;
  const ServiceQuestion q{"g", "q1.xml", "7"};
  // The first argument is zero-based: 0 gives q_seqnr="1" and 1 gives q_seqnr="2" in the document.
  ASSERT_TRUE(WriteXML_TakExecuteResults(0, q, results, os)) << os.Mess;
  // Set only before the second call, so exactly one data_bin_out is expected, while both results
  // name x_out.xml relative to the output directory.
  results.BinRefFile = "bin.bref";
  ASSERT_TRUE(WriteXML_TakExecuteResults(1, q, results, os)) << os.Mess;
  // Two events: the first brings the placeholder connection.
  TAVError cause;
  SetTAVError("OpenOutput", TAV_ERR_LOCK_OUTPUT_DIRECTORY, "run", cause);
  for (int i = 0; i < 2; ++i) {
    TAVEvent event;
    // The first event has no profile and index -1, which yields the "event" placeholder connection
    // and e_c_code/e_c_profile_name "NA"; the second refers to p1 at index 0.
    SetTAVEvent(i == 0 ? nullptr : "p1", i == 0 ? -1 : 0, nullptr, nullptr, nullptr, cause, event);
    ASSERT_TRUE(WriteXML_Event(event, rec_)) << rec_.Mess;
  }
  // Registered before closing, so CloseXMLOutput writes it as an additional_info element.
  AddAdditionalXmlFile("extra.xml");
  ASSERT_TRUE(CloseXMLOutput(rec_)) << rec_.Mess;
  EXPECT_EQ(CurrentServiceFSpec(), "");
  ExpectValid(spec);

  const std::string text = test::ReadFileBytes(spec);
  const struct {
    const char* what;
    int count;
  } counts[] = {
      {"<conndata c_code=\"_", 2},
      {"<conndata c_code=\"event\">", 1},
      {"<c_profile_name>p1</c_profile_name>", 1},
      {"<c_profile_name>p2</c_profile_name>", 1},
      {"<q_link q_nr_id=\"Q7\" href=\"", 1},
      {"<q_link_ref q_nr_idref=\"Q7\"></q_link_ref>", 1},
      {"<question q_seqnr=\"1\">", 1},
      {"<question q_seqnr=\"2\">", 1},
      {"e_seqnr=\"1\"", 1},
      {"e_seqnr=\"2\"", 1},
      {"e_c_code=\"NA\" e_c_profile_name=\"NA\"", 1},
      {"<data_bin_out bref=\"bin.bref\"></data_bin_out>", 1},
      {"<data_out href=\"x_out.xml\"></data_out>", 2},
      {"<additional_info href=\"extra.xml\"></additional_info>", 1},
      {"s3cret", 0},
      {"PASSWORD", 0},
      {"\"INFORMIXSERVER=p1\"", 1},
  };
  // Two "_" connections (p1 and p2) plus one "event" connection; the password and its key must be
  // absent.
  for (const auto& c : counts) EXPECT_EQ(Count(text, c.what), c.count) << c.what;
  // The question definition was copied once, unscrambled.
  std::smatch m;
  // The captured href is the name of the copy inside Output/run.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("q_link q_nr_id=\"Q7\" href=\"([^\"]+)\"")));
  EXPECT_EQ(test::ReadFileBytes(work_ + "/Output/run/" + m[1].str()), "<q_data/>\n");

  // An additional document after closing, also after packing.
  ASSERT_TRUE(AppendAdditionalXmlFile("run", "late.xml", rec_)) << rec_.Mess;
  ExpectValid(spec);
  EXPECT_EQ(Count(test::ReadFileBytes(spec), "late.xml"), 1);
  ASSERT_TRUE(CloseOutput("run", rec_));
  ASSERT_TRUE(PackOutput(0, "run", rec_)) << rec_.Mess << " " << rec_.Info;
  // Packing removes the document from the output directory, and appending afterwards recreates it
  // at the same spec.
  ASSERT_FALSE(fs::exists(spec));
  ASSERT_TRUE(AppendAdditionalXmlFile("run", "after_pack.xml", rec_)) << rec_.Mess << " " << rec_.Info;
  ExpectValid(spec);
  EXPECT_EQ(Count(test::ReadFileBytes(spec), "after_pack.xml"), 1);
}

TEST_F(ServiceDocumentTest, OdbcProfilesCarryTheirDataSourceWithoutSecrets) {
  ASSERT_TRUE(CreateTemplate("odbc", "tak_odbc", rec_)) << rec_.Mess << " " << rec_.Info;
  ASSERT_TRUE(CreateProfile("o1", "odbc", "odbc", rec_)) << rec_.Mess << " " << rec_.Info;
  const std::string ini = work_ + "/odbc.ini";
  test::WriteFileBytes(ini, "[ODBC Data Sources]\nsales=Driver\n[sales]\nDriver=/lib/drv.so\n"
                            "Database=db1\nPWD=hidden\n[other]\nDatabase=db2\n");
  const struct {
    const char* dsn;
    bool ok;
    const char* data;
  } cases[] = {
      {"sales", true, "\"Driver=/lib/drv.so\";\"Database=db1\";\"DSN=sales\";\"ODBCINI=@INI@\""},
      {"missing", false, ""},
  };
  for (const auto& c : cases) {
    Scrambled(top_ + "/Profiles/o1.d_prof", Var("m", "e", std::string("DSN=") + c.dsn) + "\n" +
                                                Var("m", "e", "ODBCINI=" + ini) + "\n" +
                                                Var("mp", "i", "PASSWORD=s3cret"));
    // Starts as "junk" to show that BuildProfileData replaces the text even when it fails; the
    // "missing" case expects "".
    std::string data = "junk";
    EXPECT_EQ(BuildProfileData("o1", data, rec_), c.ok) << c.dsn << ": " << rec_.Mess;
    // The @INI@ placeholder becomes the ini path; the failing case has no placeholder and stays
    // "".
    EXPECT_EQ(data, std::regex_replace(c.data, std::regex("@INI@"), ini)) << c.dsn;
    if (!c.ok) {
      EXPECT_EQ(rec_.Number, TAV_ERR_GET_ODBC_INFORMATION) << c.dsn;
    }
  }
}

TEST_F(ServiceDocumentTest, EventsNeedAnOpenOutputAndCountPerDocument) {
  TAVEvent event;
  // Without an open output both writing and closing are refused with the same error number.
  EXPECT_FALSE(WriteXML_Event(event, rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED);
  EXPECT_FALSE(CloseXMLOutput(rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED);
  ASSERT_TRUE(CreateOutput("run", rec_));
  for (int doc = 0; doc < 2; ++doc) {
    ASSERT_TRUE(OpenXMLOutput("run", rec_)) << rec_.Mess;
    const std::string spec = CurrentServiceFSpec();
    // Each document counts its events from 1, so three writes give e_seqnr 3 but no 4 in either
    // document, and one placeholder connection each.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteXML_Event(event, rec_)) << rec_.Mess;
    ASSERT_TRUE(CloseXMLOutput(rec_));
    ExpectValid(spec);
    const std::string text = test::ReadFileBytes(spec);
    EXPECT_EQ(Count(text, "<conndata c_code=\"event\">"), 1) << doc;
    EXPECT_EQ(Count(text, "e_seqnr=\"3\""), 1) << doc;
    EXPECT_EQ(Count(text, "e_seqnr=\"4\""), 0) << doc;
    EXPECT_EQ(Count(text, "<e_hostname>NA</e_hostname>"), 3) << "absent texts are NA";
  }
  // A reference file moves into the output as a new ".eref" file that the event names.
  ASSERT_TRUE(OpenXMLOutput("run", rec_)) << rec_.Mess;
  const std::string refSource = work_ + "/ref.txt";
  test::WriteFileBytes(refSource, "reference");
  event.RefFile = refSource;
  ASSERT_TRUE(WriteXML_Event(event, rec_)) << rec_.Mess;
  // The document that names the reference file, captured before closing clears the spec.
  const std::string refSpec = CurrentServiceFSpec();
  ASSERT_TRUE(CloseXMLOutput(rec_));
  ExpectValid(refSpec);
  EXPECT_FALSE(fs::exists(refSource));
  std::smatch href;
  const std::string refDoc = test::ReadFileBytes(refSpec);
  ASSERT_TRUE(std::regex_search(refDoc, href, std::regex("<e_href>([^<]+\\.eref)</e_href>"))) << refDoc;
  EXPECT_EQ(test::ReadFileBytes(work_ + "/Output/run/" + href[1].str()), "reference");

  // The check does reject what the DTD forbids.
  const std::string bad = work_ + "/bad.xml";
  std::string latest;
  ASSERT_TRUE(GetLatestKWServiceName("run", latest, false, rec_));
  std::string text = test::ReadFileBytes(work_ + "/Output/run/" + latest);
  // Inserted just before the closing root tag, an element the DTD does not declare must make the
  // check fail.
  text.insert(text.rfind("</user_service>"), "<bogus></bogus>\n");
  test::WriteFileBytes(bad, text);
  EXPECT_FALSE(ValidDocument(bad));
}

// A full file system: the writer fails, the document keeps its previous content and stays
// readable, and the next writer succeeds once there is room.
TEST_F(ServiceDocumentTest, FailedWriterOnAFullFileSystemLeavesThePreviousContent) {
  const std::string mnt = tmp_.Path("mnt");
  const test::ScopedTmpfs small(mnt, "256k");
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // SetUp already registered the tree under tmp_, so it is cleared before the tree is built again
  // on the small mount.
  ResetTAVDirectories();
  Build(mnt);
  ASSERT_TRUE(CreateOutput("run", rec_));
  ASSERT_TRUE(OpenXMLOutput("run", rec_)) << rec_.Mess;
  const std::string spec = CurrentServiceFSpec();
  TAVEvent event;
  ASSERT_TRUE(WriteXML_Event(event, rec_)) << rec_.Mess;
  const std::string before = test::ReadFileBytes(spec);
  // Fill the file system.
  const std::string filler = mnt + "/filler";
  test::FillFileSystem(filler);
  EXPECT_FALSE(WriteXML_Event(event, rec_));
  // The failed write reports TAV_ERR_WRITING_TO_XML_FILE with ENOSPC and leaves neither a changed
  // document nor a ".part" file behind.
  EXPECT_EQ(rec_.Number, TAV_ERR_WRITING_TO_XML_FILE);
  EXPECT_EQ(rec_.OS.Code, ENOSPC);
  EXPECT_EQ(test::ReadFileBytes(spec), before) << "the previous content is intact";
  EXPECT_FALSE(fs::exists(spec + ".part"));
  fs::remove(filler);
  ASSERT_TRUE(WriteXML_Event(event, rec_)) << rec_.Mess;
  ASSERT_TRUE(CloseXMLOutput(rec_)) << rec_.Mess;
  ExpectValid(spec);
  // After one successful, one failed and one successful write, the last event is numbered 2.
  EXPECT_EQ(Count(test::ReadFileBytes(spec), "e_seqnr=\"2\""), 1) << "the failed event was not counted";
  EXPECT_EQ(Count(test::ReadFileBytes(spec), "e_seqnr=\"3\""), 0);
  // Leave the mount before it goes.
  ExitXML();
  UnLockCurrentOutput();
  ResetOutputStateForTest();
  CloseAllXml();
  ResetTAVDirectories();
}

}  // namespace
}  // namespace tak
