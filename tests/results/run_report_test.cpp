// Fleet run directories: `tav runs report` on a run built from real material (host alpha:
// the sample group asked by a real `tav ask` and packed by `tav output pack`; host beta: a
// service document with an event and a data document written by the system's writers, then
// packed by `tav output pack`; host gamma never reached), the page looked at by headless
// Chromium; `tav export` of the run directory and of its service documents; `tav diff` taking
// key and volatile columns from installed question definitions.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/ExtStrings.h"
#include "e2e/ProgramRun.h"
#include "formats/ExtLibXml.h"
#include "formats/TAV_XML.h"
#include "manager/TAV_Events.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_Service.h"
#include "support/NetSupport.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Tests how `tav runs report`, `tav export` and `tav diff` handle a fleet run directory. The
// directory is built once for the whole suite in SetUpTestSuite, under a shared temporary
// directory. Host alpha comes from a real `tav ask`. Host beta comes from calling the XML writers
// in this process. Host gamma has only an unreachable note. A hand-written manifest.json lists all
// nine records. Report() renders the page into a fresh directory for each test, and the Chromium
// test loads that page headless. The diff test installs its own group "keyed" and writes small
// documents to check where key and volatile columns come from.
const std::string kShare = TAK_SOURCE_DIR "/share";
// Text that must reach the page as text, never as markup.
const std::string kInjected = "<script>document.title='pwned'</script>\"'&";
// The form kInjected must take on the page; PageIsSelfContained expects it at least three times:
// the beta data row, the beta event and gamma's error.
const std::string kInjectedEscaped = "&lt;script&gt;document.title=&#39;pwned&#39;&lt;/script&gt;&quot;&#39;&amp;";
// All three hosts, including gamma, because the page must show a cell for every host and question
// pair.
const char* const kHosts[] = {"alpha", "beta", "gamma"};

// Returns text as a quoted JSON string literal, so kInjected and paths can be spliced into the
// hand-built JSON documents below.
std::string Json(const std::string& text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// One run record as the manifest and the host summaries describe it; fields not passed stay empty
// and ErrorNumber stays 0, which fits answered and unreachable records.
struct Record {
  Record(std::string host, std::string question, std::string number, std::string status, std::string dataOut = {},
         std::string dataLog = {}, std::string start = {}, std::string end = {}, std::string errorText = {},
         int errorNumber = 0)
      : Host(std::move(host)), Question(std::move(question)), Number(std::move(number)), Status(std::move(status)),
        DataOut(std::move(dataOut)), DataLog(std::move(dataLog)), Start(std::move(start)), End(std::move(end)),
        ErrorText(std::move(errorText)), ErrorNumber(errorNumber) {}
  std::string Host, Question, Number, Status, DataOut, DataLog, Start, End, ErrorText;
  int ErrorNumber = 0;
};

// Builds one record object with profile and group fixed to sandbox and informix and seconds fixed
// at 1.5; forManifest adds host, output and attempt, which the manifest needs but each host's
// summary.json leaves out.
std::string RecordJson(const Record& r, bool forManifest) {
  std::string out = "{\"profile\": \"sandbox\", \"group\": \"informix\", \"question\": " + Json(r.Question) +
                    ", \"question_number\": " + Json(r.Number) + ", \"status\": " + Json(r.Status) +
                    ", \"error_number\": " + std::to_string(r.ErrorNumber) + ", \"error_text\": " + Json(r.ErrorText) +
                    ", \"start\": " + Json(r.Start) + ", \"end\": " + Json(r.End) +
                    ", \"seconds\": 1.5, \"data_out\": " + Json(r.DataOut) + ", \"data_log\": " + Json(r.DataLog);
  if (forManifest) out += ", \"host\": " + Json(r.Host) + ", \"output\": " + Json(r.Host) + ", \"attempt\": 1";
  return out + "}";
}

// Headless Chromium from Debian's package, installed when missing.
std::string Chromium() {
  // The install runs only when the binary is absent; the fixed path is returned either way, so a
  // failed install shows up later as a failing browser run.
  if (!fs::exists("/usr/bin/chromium")) RunCommand("apt-get install -y chromium >/dev/null 2>&1");
  return "/usr/bin/chromium";
}
// Each call gets the given user data directory and flags that turn off background network and
// update traffic; stderr is dropped, so only Status and Out can be checked.
ProgramRun Browser(const std::string& profileDir, const std::string& args) {
  return RunCommand(Quote(Chromium()) +
                    " --headless --no-sandbox --disable-gpu --disable-background-networking"
                    " --disable-component-update --disable-sync --no-first-run --user-data-dir=" +
                    Quote(profileDir) + " " + args + " 2>/dev/null");
}

// Everything this fixture holds is static and built once by SetUpTestSuite. Every test reads the
// same run directory r7, so tests must add files only in directories of their own.
class RunReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScopedTempDir("run_report");
    // Builds the informix sandbox from the shared sample script; its printed settings become the
    // variables of the sandbox profile created below.
    const ProgramRun sandbox = RunProgram("mksandbox", {"--script", kShare + "/sandbox/sample.sql", Path("informix")});
    ASSERT_EQ(sandbox.Status, 0) << sandbox.Err;
    ASSERT_EQ(Tav({"setup", "--share", kShare}).Status, 0);
    std::vector<std::string> create = {"profile", "create", "sandbox", "--template", "informix"};
    for (const std::string& v : SandboxProfileVariables(SandboxSettings(sandbox.Out), "stores")) create.push_back(v);
    ASSERT_EQ(Tav(create).Status, 0);
    ASSERT_EQ(Tav({"group", "install", kShare + "/groups/informix"}).Status, 0);
    const std::string run = Path("runs/r7");

    // alpha: every sample question, asked and packed.
    std::vector<std::string> ask = {"ask", "--profile", "sandbox", "--output", "alpha", "--time-limit", "60"};
    for (const char* q : {"databases", "onconfig", "onstat", "roles", "tables", "version"})
      ask.push_back(std::string("informix/") + q + ".xml");
    const ProgramRun asked = Tav(ask);
    ASSERT_EQ(asked.Status, 0) << asked.Out << asked.Err;
    std::istringstream lines(asked.Out);
    // head matches a question line of `tav ask` output and opens a new record; field matches the
    // indented lines that fill in that record.
    const std::regex head("^informix/(\\S+)  question (\\d+)$"), field("^  (data_out|data_log|start|end): *(.*)$");
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_match(l, m, head)) {
        // Question file name and number come from the head match; alpha's records are all answered
        // because the ask exited 0.
        records_.emplace_back("alpha", m[1], m[2], "answered");
      } else if (std::regex_match(l, m, field) && !records_.empty()) {
        Record& r = records_.back();
        // data_out and data_log are cut to bare file names, since the summaries name documents
        // inside Output.tar rather than paths in the work tree.
        const std::string value = m[1] == "data_out" || m[1] == "data_log" ? fs::path(m[2].str()).filename().string()
                                                                            : m[2].str();
        (m[1] == "data_out" ? r.DataOut : m[1] == "data_log" ? r.DataLog : m[1] == "start" ? r.Start : r.End) = value;
      }
    }
    // Six questions were asked, so exactly six head lines must have been parsed before alpha is
    // packed.
    ASSERT_EQ(records_.size(), 6u) << asked.Out;
    ASSERT_EQ(Tav({"output", "pack", "alpha"}).Status, 0);

    // beta: the service writer and the document writer, as a component server and tav run use them.
    MakeBeta();
    // An ASSERT failing inside MakeBeta returns only from MakeBeta, so the suite setup has to stop
    // here itself.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Tav({"output", "pack", "beta"}).Status, 0);
    // This beta record appears only in the manifest and beta's summary, with no document; it gives
    // the page its single timed-out cell.
    records_.push_back({"beta", "version.xml", "1001", "timed_out", "", "", "2024-05-02T10:00:00.000Z",
                        "2024-05-02T10:01:00.000Z", "The timeout value has been exceeded", 83});

    for (const char* host : {"alpha", "beta"}) {
      fs::create_directories(run + "/" + host);
      // Each reachable host's directory gets the packed archive from the work tree, which is what
      // the report and export read.
      fs::copy_file(Path("work/Output/") + host + "/Output.tar", run + "/" + host + "/Output.tar");
      std::string results;
      for (const Record& r : records_) {
        // Each summary lists only its own host's records, comma-joined, without the manifest-only
        // fields.
        if (r.Host == host) results += std::string(results.empty() ? "" : ", ") + RecordJson(r, false);
      }
      test::WriteFileBytes(run + "/" + host + "/summary.json",
                           "{\"format\": \"tav-run/1\", \"output\": " + Json(Path("work/Output/") + host) +
                               ", \"results\": [" + results + "]}\n");
    }
    // gamma: never reached.
    fs::create_directories(run + "/gamma");
    // gamma gets no archive or summary, only this note; its error text carries kInjected, the
    // third place the page must escape it.
    test::WriteFileBytes(run + "/gamma/unreachable.json",
                         "{\"host\": \"gamma\", \"error\": " + Json("ssh: connect to host gamma port 22: " + kInjected) +
                             ", \"time\": \"2024-05-02T10:05:00Z\"}\n");
    // gamma's one manifest record; the report is still expected to show all six gamma cells as
    // unreachable.
    records_.push_back({"gamma", "version.xml", "1001", "unreachable"});
    std::string recs;
    std::map<std::string, int> counts;
    for (const Record& r : records_) {
      recs += std::string(recs.empty() ? "" : ",\n  ") + RecordJson(r, true);
      // Tally by status. With 6 alpha answers, beta's tables answer, beta's timeout and gamma's
      // unreachable record, answered comes to 7, the data-count the page test expects.
      ++counts[r.Status];
    }
    std::string countJson;
    // Every status name is written, even with a zero count, since counts[s] inserts 0 for a status
    // that has no record.
    for (const char* s : {"answered", "failed", "timed_out", "error", "connection_failed", "unreachable", "not_run"})
      countJson += std::string(countJson.empty() ? "" : ", ") + "\"" + s + "\": " + std::to_string(counts[s]);
    // The manifest gives beta and gamma attempt counts different from the records' attempt 1;
    // records stay in alpha, beta, gamma order.
    test::WriteFileBytes(run + "/manifest.json",
                         "{\"format\": \"tak-run-manifest/1\", \"run_id\": \"r7\", \"updated\": \"2024-05-02T10:06:00Z\",\n"
                         " \"hosts\": [{\"host\": \"alpha\", \"reachable\": true, \"error\": \"\", \"attempts\": 1},\n"
                         "  {\"host\": \"beta\", \"reachable\": true, \"error\": \"\", \"attempts\": 2},\n"
                         "  {\"host\": \"gamma\", \"reachable\": false, \"error\": \"unreachable\", \"attempts\": 3}],\n"
                         " \"records\": [" + recs + "],\n \"counts\": {" + countJson + "}}\n");
  }

  // Output beta: connection, the result of tables.xml (150 rows, the first with injected
  // text) and an event whose information is injected text.
  static void MakeBeta() {
    // Writes beta's output with the library calls directly. The connection index from
    // WriteXML_ConnectionInfo ties the results and the event below to that connection.
    OSError os;
    ASSERT_TRUE(Init_TAV_Directories(Path("top").c_str(), Path("work").c_str(), os)) << os.Mess;
    InitXML();
    TAVError rec;
    ASSERT_TRUE(CreateOutput("beta", rec)) << rec.Mess;
    ASSERT_TRUE(OpenXMLOutput("beta", rec)) << rec.Mess;
    long index = -1;
    ASSERT_TRUE(WriteXML_ConnectionInfo("sandbox", index, rec)) << rec.Mess << rec.Info;
    XmlOutputSettings settings;
    settings.DtdDir = Path("top/Dtd");
    settings.ConvertToUtf8 = false;
    InterfaceInfo iface;
    iface.OutputDir = Path("work/Output/beta");
    ComponentExecuteInfo exec;
    exec.QuestionNumber = "1004";
    exec.Version = "1";
    exec.HdrFile = Path("beta.hdr");
    exec.OutFile = Path("beta.out");
    exec.LogFile = Path("beta.log");
    // Header with five columns; the sample's tables question has the same columns, so beta's rows
    // land in the same table as alpha's.
    test::WriteFileBytes(exec.HdrFile,
                         "COL_NAME_1=tabname\nCOL_FORMAT_1=STRING(y,128)\nCOL_NAME_2=owner\nCOL_FORMAT_2=STRING(y,32)\n"
                         "COL_NAME_3=tabtype\nCOL_FORMAT_3=STRING(y,1)\nCOL_NAME_4=ncols\nCOL_FORMAT_4=LONG(y)\n"
                         "COL_NAME_5=nindexes\nCOL_FORMAT_5=LONG(y)\n");
    // The columns of the sample's tables question, so both hosts' rows share its table.
    std::string data = kInjected + "\x02" "informix\x02" "T\x02" "999\x02" "0\x01";
    // The first row uses kInjected as tabname; 149 more rows follow (t1001 to t1149), 150 in all,
    // so the page must cut the table to its first 100 rows. Fields are split by \x02 and each row
    // ends with \x01.
    for (int i = 1; i < 150; ++i)
      data += "t" + std::to_string(1000 + i) + "\x02" "informix\x02" "T\x02" + std::to_string(i) + "\x02" "1\x01";
    test::WriteFileBytes(exec.OutFile, data);
    test::WriteFileBytes(exec.LogFile, "one log line\n");
    ExecuteResults results;
    // Converts the raw out and log files to XML documents in beta's output directory; results then
    // holds their paths, which are used for the record below.
    ASSERT_TRUE(ConvertOutFileToXMLFile(settings, iface, exec, results, os)) << os.Mess;
    ASSERT_TRUE(ConvertLogFileToXMLFile(settings, iface, exec, results, os)) << os.Mess;
    results.StartTime = "2024-05-02 10:00:00";
    results.EndTime = "2024-05-02 10:00:02";
    results.Status = 0;
    ASSERT_TRUE(WriteXML_TakExecuteResults(index, ServiceQuestion{"informix", "tables.xml", "1004"}, results, os))
        << os.Mess;
    TAVError cause;
    // An error whose text is kInjected becomes the event information, the second escaped spot on
    // the page.
    SetTAVError("Probe", TAV_ERR_LOCK_OUTPUT_DIRECTORY, kInjected.c_str(), cause);
    TAVEvent event;
    SetTAVEvent("sandbox", index, nullptr, nullptr, nullptr, cause, event);
    ASSERT_TRUE(WriteXML_Event(event, rec)) << rec.Mess;
    // Closes the document and undoes the writer's process-wide state before the next tav
    // subprocess packs beta; the steps run after the last write.
    ASSERT_TRUE(CloseXMLOutput(rec)) << rec.Mess;
    ExitXML();
    UnLockCurrentOutput();
    ResetOutputStateForTest();
    CloseAllXml();
    ResetTAVDirectories();
    // The record points at the written documents by file name, as alpha's do, with times in the
    // summary's ISO form.
    records_.push_back({"beta", "tables.xml", "1004", "answered", fs::path(results.OutXmlFile).filename().string(),
                        fs::path(results.LogXmlFile).filename().string(), "2024-05-02T10:00:00.000Z",
                        "2024-05-02T10:00:02.000Z"});
  }
  // Deletes the temporary tree and clears the shared records, so a suite run again in the same
  // process starts with no records.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    records_.clear();
  }
  static std::string Path(const std::string& name) { return dir_->Path(name); }
  // Adds --top and --work for this suite's trees unless trees is false; the vector is taken by
  // value, so the caller's list is left unchanged.
  static ProgramRun Tav(std::vector<std::string> args, bool trees = true) {
    if (trees) args.insert(args.end(), {"--top", Path("top"), "--work", Path("work")});
    return RunProgram("tav", args);
  }
  static std::string Run() { return Path("runs/r7"); }
  // The page of the run, written into a directory of its own.
  static std::string Report(const std::string& name) {
    // Each caller names its own directory, so one test's page and browser files never mix with
    // another's. tav is called without --top or --work, so the page is built from the run
    // directory alone.
    const std::string page = Path(name + "/report.html");
    fs::create_directories(Path(name));
    const ProgramRun made = RunProgram("tav", {"runs", "report", Run(), "--html", page});
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void and
    // this one returns the page path.
    EXPECT_EQ(made.Status, 0) << made.Out << made.Err;
    return page;
  }

  static inline test::ScopedTempDir* dir_ = nullptr;
  static inline std::vector<Record> records_;
};

TEST_F(RunReportTest, PageIsSelfContainedAndEscapesDocumentText) {
  const std::string page = Report("plain");
  const std::string html = test::ReadFileBytes(page);
  ASSERT_FALSE(html.empty());
  // The output directory must hold only report.html: no stylesheet, script or image files written
  // beside it.
  for (const auto& e : fs::directory_iterator(Path("plain")))
    EXPECT_EQ(e.path().filename(), "report.html") << "left beside the page: " << e.path();
  // Nothing the page would fetch: no address, no source, no link, no style import.
  for (const char* banned : {"http:", "https:", "//", "src=", "href=", "url(", "@import", "<link", "<iframe"})
    EXPECT_EQ(test::Occurrences(html, banned), 0) << banned;
  // Only the page's own script; every injected text arrives escaped (data row, event, host error).
  EXPECT_EQ(test::Occurrences(html, "<script"), 1);
  EXPECT_EQ(html.find(kInjected), std::string::npos);
  EXPECT_GE(test::Occurrences(html, kInjectedEscaped), 3) << "row, event and unreachable host";
  // Expected counts. 18 cells are 3 hosts times 6 questions. 6 unreachable cells are gamma's row.
  // Only beta's version answer timed out. Only beta's tables document has 150 rows. data-count 7
  // is the answered total from the manifest.
  const struct {
    const char* what;
    int count;
  } parts[] = {{"data-cell=\"", 18},
               {"data-status=\"timed_out\"", 1},
               {"data-status=\"unreachable\"", 6},
               {"data-timed-out=\"beta|informix/version.xml\"", 1},
               {"data-unreachable=\"gamma\"", 1},
               {"data-rows=\"150\"", 1},
               {"<table class=\"sortable\"", 8},
               {"150 rows, the first 100 shown", 1},
               {"data-events-host=\"beta\"", 1},
               {"data-count=\"7\"", 1}};
  for (const auto& p : parts) EXPECT_EQ(test::Occurrences(html, p.what), p.count) << p.what;
}

TEST_F(RunReportTest, ChromiumShowsOneCellPerHostAndQuestionAndSortsTheTables) {
  const std::string page = Report("browser");
  const std::string profile = Path("browser-profile");
  // --dump-dom prints the DOM after the page's script has run, so attributes the script sets can
  // be counted in Out.
  const ProgramRun dom = Browser(profile, "--dump-dom " + Quote("file://" + page));
  ASSERT_EQ(dom.Status, 0) << dom.Err;
  ASSERT_NE(dom.Out.find("</html>"), std::string::npos) << dom.Out.substr(0, 500);
  // Exactly one cell per host and question, named by its data attribute.
  EXPECT_EQ(test::Occurrences(dom.Out, "data-cell=\""), 18);
  for (const char* host : kHosts) {
    for (const char* q : {"databases", "onconfig", "onstat", "roles", "tables", "version"}) {
      EXPECT_EQ(test::Occurrences(dom.Out, std::string("data-cell=\"") + host + "|informix/" + q + ".xml\""), 1)
          << host << " " << q;
    }
  }
  // The script ran over every sortable table; the injected one never did.
  EXPECT_EQ(test::Occurrences(dom.Out, "data-sort-ready=\"yes\""), 8);
  // If the injected script had run, it would have changed the title; the title must stay the one
  // the report sets.
  EXPECT_EQ(dom.Out.find("pwned</title>"), std::string::npos);
  EXPECT_NE(dom.Out.find("<title>Run r7</title>"), std::string::npos);
  // The 150-row table shows its first 100 rows.
  const std::size_t at = dom.Out.find("data-rows=\"150\"");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the text from the 150-row table's attribute to its closing tag, so only that table's
  // rows are counted.
  const std::string table = dom.Out.substr(at, dom.Out.find("</table>", at) - at);
  EXPECT_EQ(test::Occurrences(table, "<tr>"), 101) << "head and 100 rows";

  const std::string shot = Path("browser/report.png");
  const ProgramRun picture =
      Browser(profile, "--window-size=1400,1600 --screenshot=" + Quote(shot) + " " + Quote("file://" + page));
  ASSERT_EQ(picture.Status, 0) << picture.Err;
  // The screenshot must be a real image: its first eight bytes must be the PNG file signature.
  EXPECT_EQ(test::ReadFileBytes(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// Each bad command line must exit with status 1 and name the problem on stderr; none of them may
// create out.html.
TEST_F(RunReportTest, WrongCommandLinesAndMissingManifestsFail) {
  fs::create_directories(Path("other"));
  fs::create_directories(Path("broken"));
  // One manifest has a different format tag and one is cut-off JSON, so the format check and the
  // JSON parse are each reached.
  test::WriteFileBytes(Path("other/manifest.json"), "{\"format\": \"something-else/1\"}");
  test::WriteFileBytes(Path("broken/manifest.json"), "{\"format\": ");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"runs"}, "usage: tav runs"},
      {{"runs", "merge-all", Run()}, "unknown action 'merge-all'"},
      {{"runs", "report", Run()}, "--html FILE"},
      {{"runs", "report", Path("nosuch"), "--html", Path("out.html")}, "manifest.json"},
      {{"runs", "report", Path("other"), "--html", Path("out.html")}, "not a tak-run-manifest/1 document"},
      {{"runs", "report", Path("broken"), "--html", Path("out.html")}, "malformed JSON"},
      {{"runs", "report", Run(), "--html", Path("nodir/out.html")}, "nodir/out.html"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram("tav", c.args);
    EXPECT_EQ(run.Status, 1) << c.args.back();
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << c.args.back() << ": " << run.Err;
  }
  EXPECT_FALSE(fs::exists(Path("out.html")));
}

// A run directory as a source: one table per group and question, tagged with run and host.
TEST_F(RunReportTest, RunDirectoryExportsGroupQuestionTablesWithRunAndHostTags) {
  const ProgramRun rows = RunProgram("tav", {"export", "--format", "jsonl", Run()});
  ASSERT_EQ(rows.Status, 0) << rows.Err;
  // jsonl output is one object per line; joining lines with commas inside brackets makes a JSON
  // array for JsonChecks.
  std::string doc = "[" + rows.Out + "]";
  for (std::size_t p; (p = doc.find("}\n{")) != std::string::npos;) doc.replace(p, 3, "},{");
  // Drops the newline after the last object, just before the closing bracket.
  if (doc.size() > 3 && doc[doc.size() - 2] == '\n') doc.erase(doc.size() - 2, 1);
  // Only alpha and beta appear: gamma has no archive. Beta adds 150 rows to informix_tables, the
  // same table alpha fills.
  EXPECT_EQ(JsonChecks(doc, {"all(r['tav_run'] == 'r7' for r in d)",
                             "{r['tav_host'] for r in d} == {'alpha', 'beta'}",
                             "all(r['tav_group'] == 'informix' for r in d)",
                             "{r['tav_table'] for r in d if r['tav_host'] == 'alpha'} == {'informix_databases', "
                             "'informix_onconfig', 'informix_onstat', 'informix_roles', 'informix_tables', "
                             "'informix_version'}",
                             "len([r for r in d if r['tav_host'] == 'beta' and r['tav_table'] == 'informix_tables']) == 150",
                             "all(r['tav_profile'] == 'sandbox' for r in d)"}),
            "");
  // Without --format, the export writes one CSV file for each group and question table into the
  // --out directory.
  const ProgramRun csv = RunProgram("tav", {"export", "--out", Path("run_csv"), Run()});
  ASSERT_EQ(csv.Status, 0) << csv.Err;
  for (const char* q : {"databases", "onconfig", "onstat", "roles", "tables", "version"})
    EXPECT_TRUE(fs::exists(Path("run_csv/informix_") + q + ".csv")) << q;
}

// --what results and --what events read the service documents in the archives.
TEST_F(RunReportTest, ResultsAndEventsComeFromTheServiceDocuments) {
  // Only beta has service documents with a result and an event, so each kind yields exactly one
  // row. The event check looks for the raw script text: export keeps the text as stored rather
  // than HTML-escaped.
  const struct {
    const char* what;
    std::vector<std::string> checks;
  } cases[] = {
      {"results",
       {"len(d) == 1", "d[0]['tav_host'] == 'beta' and d[0]['q_nr'] == '1004'",
        "all(r['profile'] == 'sandbox' and r['tav_table'] == 'results' for r in d)",
        "[r['data_out'] for r in d if r['tav_host'] == 'beta'][0].endswith('_out.xml')",
        "[r['s_dt'] for r in d if r['tav_host'] == 'beta'] == ['2024-05-02 10:00:00']"}},
      {"events",
       {"len(d) == 1", "d[0]['tav_host'] == 'beta' and d[0]['tav_table'] == 'events'",
        "'" "<script>document.title=' in d[0]['e_edesc'] + d[0]['e_ddesc']", "d[0]['e_seqnr'] == 1"}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram("tav", {"export", "--format", "jsonl", "--what", c.what, Run()});
    ASSERT_EQ(run.Status, 0) << c.what << ": " << run.Err;
    std::string doc = run.Out;
    // Same line joining as the run export; any newline left before the bracket is still valid JSON
    // whitespace.
    for (std::size_t p; (p = doc.find("}\n{")) != std::string::npos;) doc.replace(p, 3, "},{");
    EXPECT_EQ(JsonChecks("[" + doc + "]", c.checks), "") << c.what << "\n" << run.Out;
  }
}

// A definition's q_key and q_volatile stand in for --key and --ignore when --top is given:
// found by group and question when a run summary names them, else by question number.
TEST_F(RunReportTest, DiffTakesKeyAndVolatileColumnsFromTheInstalledDefinition) {
  // Group "keyed": q17.xml names key id and volatile w; old17.xml (number 18) has the old form.
  const std::string dtd = test::ReadFileBytes(kShare + "/dtd/question.dtd");
  // Builds a question definition with the DTD inlined as an internal subset, so it parses with no
  // external DTD file; attributes goes right after the element name.
  const auto definition = [&](const std::string& attributes, const std::string& number) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE question [\n" + dtd + "]>\n<question" + attributes +
           ">\n  <q_data q_nr=\"" + number + "\" q_version=\"1\" q_prog_type=\"informix_sql\">"
           "<q_prog_name>q.sql</q_prog_name></q_data>\n</question>\n";
  };
  fs::create_directories(Path("keyed"));
  // q_volatile has spaces around w; the cases below expect w ignored, so the value is trimmed.
  test::WriteFileBytes(Path("keyed/q17.xml"), definition(" q_key=\"id\" q_volatile=\" w \"", "17"));
  test::WriteFileBytes(Path("keyed/old18.xml"), definition("", "18"));
  test::WriteFileBytes(Path("keyed/q.sql"), "select 1\n");
  const ProgramRun installed = Tav({"group", "install", Path("keyed")});
  ASSERT_EQ(installed.Status, 0) << installed.Out << installed.Err;

  XmlOutputSettings settings;
  settings.DtdDir = Path("top/Dtd");
  settings.ConvertToUtf8 = false;
  // Writes one data document for the given question number and rows through the same converter
  // beta used. It returns the document's path; the header has columns id, v and w.
  const auto document = [&](const std::string& out, const std::string& number, const std::string& rows) {
    OSError os;
    fs::create_directories(out);
    InterfaceInfo iface;
    iface.OutputDir = out;
    ComponentExecuteInfo exec;
    exec.QuestionNumber = number;
    exec.Version = "1";
    exec.HdrFile = Path("d.hdr");
    exec.OutFile = Path("d.out");
    exec.LogFile = Path("d.log");
    test::WriteFileBytes(exec.HdrFile, "COL_NAME_1=id\nCOL_NAME_2=v\nCOL_NAME_3=w\n");
    test::WriteFileBytes(exec.OutFile, rows);
    test::WriteFileBytes(exec.LogFile, "");
    ExecuteResults results;
    EXPECT_TRUE(ConvertOutFileToXMLFile(settings, iface, exec, results, os)) << os.Mess;
    return results.OutXmlFile;
  };
  // Against oldRows, row id=1 changes only in w (x to X) and row id=2 changes only in v (b to B);
  // each case below depends on this.
  const std::string oldRows = "1\x02" "a\x02" "x\x01" "2\x02" "b\x02" "y\x01";
  const std::string newRows = "1\x02" "a\x02" "X\x01" "2\x02" "B\x02" "y\x01";
  const struct {
    const char* name;
    std::string number;
    std::vector<std::string> options;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  } cases[] = {
      {"no top: every column is the key", "17", {}, {"removed ", "added "}, {"changed"}},
      {"key and volatile from the definition", "17", {"--top", Path("top")}, {"changed  //q17  [id=2]  v: \"b\" -> \"B\""},
       {"removed ", "added ", " w: "}},
      {"--ignore given: only the key from the definition", "17", {"--top", Path("top"), "--ignore", "v"},
       {"changed  //q17  [id=1]  w: \"x\" -> \"X\""}, {" v: ", "removed "}},
      {"--key given: only the volatile columns from the definition", "17", {"--top", Path("top"), "--key", "v"},
       {"removed  //q17  [v=b]", "added    //q17  [v=B]"}, {" w: "}},
      {"old definition without the attributes", "18", {"--top", Path("top")}, {"removed ", "added "}, {"changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array, from pointer subtraction, gives each case its own old and new
    // directories.
    const std::string tag = std::to_string(&c - cases);
    const std::string a = document(Path("diff_old/" + tag), c.number, oldRows);
    const std::string b = document(Path("diff_new/" + tag), c.number, newRows);
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {a, b});
    const ProgramRun run = RunProgram("tav", args);
    // Every case expects status 3; in each one the two sides differ.
    EXPECT_EQ(run.Status, 3) << run.Out << run.Err;
    for (const std::string& e : c.expected) EXPECT_NE(run.Out.find(e), std::string::npos) << e << "\n" << run.Out;
    for (const std::string& e : c.absent) EXPECT_EQ(run.Out.find(e), std::string::npos) << e << "\n" << run.Out;
  }
  // A run summary names group and question: that definition holds even against the number.
  for (const char* side : {"old", "new"}) {
    const std::string host = Path(std::string("keyed_runs/") + side + "/h1");
    const std::string out = Path(std::string("keyed_out_") + side);
    // Number 999 matches no installed definition, so only the summary's group and question can
    // lead diff to q17's key and volatile columns.
    const std::string doc = document(out, "999", side == std::string("old") ? oldRows : newRows);
    fs::create_directories(host);
    // Archives only the data document, under its own file name, which summary.json then names as
    // data_out.
    ASSERT_EQ(RunCommand("tar -cf " + Quote(host + "/Output.tar") + " -C " + Quote(out) + " " +
                         Quote(fs::path(doc).filename().string()))
                  .Status,
              0);
    test::WriteFileBytes(host + "/summary.json",
                         "{\"format\": \"tav-run/1\", \"results\": [{\"profile\": \"p\", \"group\": \"keyed\", "
                         "\"question\": \"q17.xml\", \"data_out\": " + Json(fs::path(doc).filename().string()) + "}]}\n");
  }
  const ProgramRun run = RunProgram("tav", {"diff", "--top", Path("top"), Path("keyed_runs/old"), Path("keyed_runs/new")});
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_NE(run.Out.find("changed  h1/p/keyed_q17  [id=2]  v: \"b\" -> \"B\""), std::string::npos) << run.Out;
  // One output line: id=1 differs only in the volatile w, so only the id=2 change is printed.
  EXPECT_EQ(test::Occurrences(run.Out, "\n"), 1) << run.Out;
}

}  // namespace
}  // namespace tak
