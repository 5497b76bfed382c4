// `tav export` and `tav diff` on documents made by the system's own writer and on the sample
// group's documents made by a real `tav ask`; what they write is read back with Python's csv
// and json modules and with SQLite's C API.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/TStrings.h"
#include "commlib/ls_tar.h"
#include "e2e/ProgramRun.h"
#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "formats/TAV_XML.h"
#include "support/NetSupport.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Root of the source tree's share directory; SetUp takes the DTDs from here, and the last test
// takes the sandbox script and the informix question group from here.
const std::string kShare = TAK_SOURCE_DIR "/share";

// Runs a Python snippet with the file as sys.argv[1]; "" when it printed nothing and ended well.
std::string PythonCheck(const std::string& file, const std::string& code) {
  // A failed Python assert exits non-zero and writes its traceback to stderr, so any failure
  // returns stdout plus stderr. Only a clean exit with nothing printed counts as a pass.
  const ProgramRun run = RunCommand("python3 -c " + Quote(code) + " " + Quote(file));
  return run.Status == 0 && run.Out.empty() ? "" : run.Out + run.Err;
}

// Each test gets its own temporary directory. SetUp puts the DTDs where settings_ points, and
// MakeDocument then writes real documents with the system's writer.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSError err;
    // The writer reads the data_out and data_log DTDs from settings_.DtdDir, so that directory
    // must exist and hold both files before any MakeDocument call.
    settings_.DtdDir = dir_.Path("Dtd");
    settings_.ConvertToUtf8 = false;
    ASSERT_TRUE(__ForceDirectories(settings_.DtdDir.c_str(), err));
    for (const char* name : {kDataOutDtdName, kDataLogDtdName}) {
      TStrings lines;
      ASSERT_TRUE(TStrings__LoadFromFile(lines, (kShare + "/dtd/" + name).c_str(), err));
      // Each DTD is loaded as plain lines from share and saved through
      // TStrings__SaveToBCryptedFile, in the form the writer expects to find in DtdDir.
      ASSERT_TRUE(TStrings__SaveToBCryptedFile(lines, (settings_.DtdDir + "/" + name).c_str(), err));
    }
  }
  // A data_out (and data_log) document of question `number` in directory `out`, written by
  // the system's writer from a header and a data file; returns the data_out's path.
  std::string MakeDocument(const std::string& out, const std::string& number, const std::string& header,
                           const std::string& data, const std::string& log = "") {
    // The hdr, out and log inputs always go to the same q.hdr, q.out and q.log under dir_, so each
    // call overwrites the previous inputs; only `out` and `number` keep documents apart.
    OSError err;
    EXPECT_TRUE(__ForceDirectories(out.c_str(), err));
    InterfaceInfo iface;
    iface.OutputDir = out;
    ComponentExecuteInfo exec;
    exec.QuestionNumber = number;
    exec.Version = "1";
    exec.HdrFile = dir_.Path("q.hdr");
    exec.OutFile = dir_.Path("q.out");
    exec.LogFile = dir_.Path("q.log");
    test::WriteFileBytes(exec.HdrFile, header);
    test::WriteFileBytes(exec.OutFile, data);
    test::WriteFileBytes(exec.LogFile, log);
    ExecuteResults results;
    // EXPECT rather than ASSERT: on failure the test goes on, and the returned path may be empty,
    // which is why callers check it.
    EXPECT_TRUE(ConvertOutFileToXMLFile(settings_, iface, exec, results, err)) << err.Mess;
    EXPECT_TRUE(ConvertLogFileToXMLFile(settings_, iface, exec, results, err)) << err.Mess;
    // The data_log document's path is not returned; callers that need it find it in `out`.
    return results.OutXmlFile;
  }
  // Runs the built tav program; the result carries Status, Out and Err.
  static ProgramRun Tav(const std::vector<std::string>& args) { return RunProgram("tav", args); }

  test::ScopedTempDir dir_{"results_export"};
  XmlOutputSettings settings_;
};

// Columns name, n (LONG), x (DOUBLE); values that are easy to lose on the way.
const char* kHeader =
    "COL_NAME_1=name\nCOL_FORMAT_1=STRING(y,40)\nCOL_NAME_2=n\nCOL_FORMAT_2=LONG(y)\n"
    "COL_NAME_3=x\nCOL_FORMAT_3=DOUBLE(y,2)\n";
// Fields end with \x02 and rows with \x01, giving four rows of three fields. Row 2 has an empty n
// and the literal text NULL in x. Row 4 puts a line break in name and the non-number x in the LONG
// column.
const std::string kData = std::string("Gr\xC3\xBC\xC3\x9F" "e, \"quoted\"\x02" "1\x02" "2.5\x01") +
                          "a]]>b]]>\x02\x02NULL\x01" + "tab\there\x7f\x02-3\x02" "1e3\x01" +
                          "line1\nline2\x02x\x02\x01";
// The rows a reader must see, as a Python literal (CSV: every value a string).
const char* kRowsPython =
    "[['Gr\\u00fc\\u00dfe, \"quoted\"', '1', '2.5'], ['a]]>b]]>', '', 'NULL'], "
    "['tab\\there\\x7f', '-3', '1e3'], ['line1\\nline2', 'x', '']]";

TEST_F(ExportTest, ValuesSurviveCsvJsonlAndSqlite) {
  // Question 17 in out/sample; the later expectations use the number in the file name q17.csv, in
  // tav_q_nr and in the SQLite table q17.
  const std::string doc = MakeDocument(dir_.Path("out/sample"), "17", kHeader, kData);
  ASSERT_FALSE(doc.empty());
  // The writer splits "]]>" across CDATA sections; the reader must join them again.
  ASSERT_NE(test::ReadFileBytes(doc).find("]]]]><![CDATA[>"), std::string::npos);

  const ProgramRun csv = Tav({"export", "--format", "csv", "--out", dir_.Path("csv"), doc});
  ASSERT_EQ(csv.Status, 0) << csv.Err;
  const std::string csvFile = dir_.Path("csv/q17.csv");
  // Five CRLFs means the header plus four rows; the bare \n inside "line1\nline2" must not count.
  // Columns 0 to 8 are the export's own fields: index 6 holds the question number and index 9 is
  // tav_document. The data columns start at index 10.
  EXPECT_EQ(PythonCheck(csvFile,
                        std::string("import csv, sys\n"
                                    "raw = open(sys.argv[1], 'rb').read()\n"
                                    "assert raw.count(b'\\r\\n') == 5, raw\n"
                                    "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
                                    "assert rows[0][9:] == ['tav_document', 'name', 'n', 'x'], rows[0]\n"
                                    "assert all(r[6] == '17' for r in rows[1:]), rows\n"
                                    "got = [r[10:] for r in rows[1:]]\n"
                                    "want = ") +
                            kRowsPython + "\nif got != want: print(got)\n"),
            "");

  // For jsonl, --out names a single file, not a directory.
  const ProgramRun jsonl = Tav({"export", "--format", "jsonl", "--out", dir_.Path("rows.jsonl"), doc});
  ASSERT_EQ(jsonl.Status, 0) << jsonl.Err;
  // JSON keeps types where a value parses. n becomes 1 and -3, but '' and 'x' stay strings. x
  // becomes 2.5 and 1e3, which Python compares equal to 1000.0, while 'NULL' and '' stay strings.
  EXPECT_EQ(PythonCheck(dir_.Path("rows.jsonl"),
                        "import json, sys\n"
                        "rows = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
                        "got = [[r['name'], r['n'], r['x']] for r in rows]\n"
                        "want = [['Gr\\u00fc\\u00dfe, \"quoted\"', 1, 2.5], ['a]]>b]]>', '', 'NULL'],\n"
                        "        ['tab\\there\\x7f', -3, 1e3], ['line1\\nline2', 'x', '']]\n"
                        "if got != want: print(got)\n"
                        "if rows[0]['tav_q_nr'] != '17' or rows[0]['tav_table'] != 'q17': print(rows[0])\n"),
            "");

  const std::string db = dir_.Path("rows.db");
  const ProgramRun sqlite = Tav({"export", "--format", "sqlite", "--out", db, doc});
  ASSERT_EQ(sqlite.Status, 0) << sqlite.Err;
  sqlite3* h = nullptr;
  // Opened read-only, so the checks cannot change what tav wrote.
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // typeof shows each value's storage class, which tells a number stored as integer or real apart
  // from the same digits stored as text. ORDER BY rowid keeps the rows in document order.
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT name, typeof(n), n, typeof(x), x FROM q17 ORDER BY rowid", -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(h);
  // The 1e3 of row 3 is stored as a real, and SQLite renders it as text "1000.0". The 'NULL' of
  // row 2 arrives as the text NULL, not as an SQL NULL.
  const struct {
    const char* name;
    const char* nType;
    const char* n;
    const char* xType;
    const char* x;
  } want[] = {{"Gr\xC3\xBC\xC3\x9F" "e, \"quoted\"", "integer", "1", "real", "2.5"},
              {"a]]>b]]>", "text", "", "text", "NULL"},
              {"tab\there\x7f", "integer", "-3", "real", "1000.0"},
              {"line1\nline2", "text", "x", "text", ""}};
  for (const auto& w : want) {
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << w.name;
    // Each column is read through sqlite3_column_text, so integers and reals are compared in their
    // text form.
    const auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
    EXPECT_EQ(text(0), w.name);
    EXPECT_EQ(text(1), w.nType) << w.name;
    EXPECT_EQ(text(2), w.n) << w.name;
    EXPECT_EQ(text(3), w.xType) << w.name;
    EXPECT_EQ(text(4), w.x) << w.name;
  }
  // SQLITE_DONE after the fourth row proves no extra row was written.
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  // The statement is finalized before the connection is closed.
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST_F(ExportTest, BrokenDocumentsFailNamingTheFileAndLeaveNoOutput) {
  const std::string good = MakeDocument(dir_.Path("out/sample"), "17", kHeader, kData);
  const std::string whole = test::ReadFileBytes(good);
  // Three broken inputs. "truncated" cuts the good bytes a little past their middle. "malformed"
  // keeps everything before <o_records> and adds an <o_r> that is never closed. "empty" is a
  // zero-byte file.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"truncated", whole.substr(0, whole.size() / 2 + 40)},
               {"malformed", whole.substr(0, whole.find("<o_records>")) + "<o_records><o_r></o_records></output>\n"},
               {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name ends in _out.xml like a real data_out document.
    const std::string bad = dir_.Path(std::string(c.name) + "_out.xml");
    test::WriteFileBytes(bad, c.bytes);
    const std::string outDir = dir_.Path(std::string("csv_") + c.name);
    // The good document comes first in every run, so its rows may already be on their way out when
    // the broken one is read. Still no output may remain.
    const std::vector<std::vector<std::string>> runs = {
        {"export", "--format", "csv", "--out", outDir, good, bad},
        {"export", "--format", "jsonl", "--out", outDir + ".jsonl", good, bad},
        {"export", "--format", "sqlite", "--out", outDir + ".db", good, bad}};
    for (const auto& args : runs) {
      const ProgramRun run = Tav(args);
      // Each format must exit with 1 and name the broken file's path in stderr.
      EXPECT_EQ(run.Status, 1) << args[2];
      EXPECT_NE(run.Err.find(bad), std::string::npos) << args[2] << ": " << run.Err;
    }
    EXPECT_FALSE(fs::exists(outDir + ".jsonl"));
    EXPECT_FALSE(fs::exists(outDir + ".db"));
    // Nothing under a final name, and nothing left beside it either.
    for (const auto& e : fs::directory_iterator(outDir)) ADD_FAILURE() << e.path();
    // A leftover file containing ".part-" at the top of dir_ would mean an unfinished output was
    // left behind.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(e.path().string().find(".part-"), std::string::npos) << e.path();
    }
  }
}

TEST_F(ExportTest, OutputTarReadsLikeItsDirectory) {
  const std::string out = dir_.Path("work/sample");
  // Question 17 gets a two-line log whose second line holds a UTF-8 character, so the "log" export
  // has rows too.
  const std::string first = MakeDocument(out, "17", kHeader, kData, "log line 1\nlog line \xC3\xA4\n");
  // Question 18 has one unformatted column and two rows, "one" and "two".
  const std::string second = MakeDocument(out, "18", "COL_NAME_1=only\n", "one\x01two\x01");
  // The same documents packed into an archive by the system's tar writer.
  const std::string packed = dir_.Path("packed/sample");
  fs::create_directories(packed);
  std::vector<std::string> names;
  // Full paths are handed to TarCreate together with TAR_LAST_COMPONENT.
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().string());
  std::vector<const char*> list;
  for (const std::string& n : names) list.push_back(n.c_str());
  // TarCreate takes a null-terminated array of C strings; the strings stay owned by `names`.
  list.push_back(nullptr);
  ASSERT_EQ(TarCreate((packed + "/Output.tar").c_str(), TAR_LAST_COMPONENT, list.data()), TAR_OK);
  for (const char* what : {"data", "log"}) {
    SCOPED_TRACE(what);
    // Three sources must read alike: the directory itself, the tar file named directly, and the
    // directory that holds only Output.tar.
    const ProgramRun fromDir = Tav({"export", "--format", "jsonl", "--what", what, out});
    const ProgramRun fromTar = Tav({"export", "--format", "jsonl", "--what", what, packed + "/Output.tar"});
    const ProgramRun fromOutput = Tav({"export", "--format", "jsonl", "--what", what, packed});
    ASSERT_EQ(fromDir.Status, 0) << fromDir.Err;
    ASSERT_EQ(fromTar.Status, 0) << fromTar.Err;
    ASSERT_EQ(fromOutput.Status, 0) << fromOutput.Err;
    // Data: 4 rows of q17 plus 2 of q18 give 6 tav_source values. Log: the 2 log lines of q17 give
    // 2.
    EXPECT_EQ(test::Occurrences(fromDir.Out, "\"tav_source\":\"" + out + "\""), what == std::string("data") ? 6 : 2);
    // Each output names its own source path. Replacing every occurrence with SRC leaves only the
    // content to compare.
    const auto withoutSource = [](std::string text, const std::string& source) {
      for (std::size_t at; (at = text.find(source)) != std::string::npos;) text.replace(at, source.size(), "SRC");
      return text;
    };
    EXPECT_EQ(withoutSource(fromDir.Out, out), withoutSource(fromTar.Out, packed + "/Output.tar"));
    EXPECT_EQ(withoutSource(fromDir.Out, out), withoutSource(fromOutput.Out, packed));
  }
}

TEST_F(ExportTest, LoadingASourceTwiceReplacesItsRows) {
  const std::string a = MakeDocument(dir_.Path("a"), "17", kHeader, kData);
  const std::string b = MakeDocument(dir_.Path("b"), "17", kHeader, "z\x02" "9\x02" "0.5\x01");
  const std::string db = dir_.Path("load.db");
  // The same database gets a, then a and b, then a, then b. If rows were appended, a's four rows
  // would appear three times over; the expectations below require that each load replaces that
  // source's rows.
  for (const auto& args : std::vector<std::vector<std::string>>{{a}, {a, b}, {a}, {b}}) {
    std::vector<std::string> cmd = {"export", "--format", "sqlite", "--out", db};
    cmd.insert(cmd.end(), args.begin(), args.end());
    const ProgramRun run = Tav(cmd);
    ASSERT_EQ(run.Status, 0) << run.Err;
  }
  // The sqlite3 shell prints "document|count" per source. Exactly one group of 4 (a) and one of 1
  // (b) must remain.
  const ProgramRun count = RunCommand("sqlite3 " + Quote(db) +
                                      " 'SELECT tav_document, count(*) FROM q17 GROUP BY tav_source ORDER BY 1'");
  ASSERT_EQ(count.Status, 0) << count.Err;
  EXPECT_EQ(test::Occurrences(count.Out, "|4\n"), 1) << count.Out;
  EXPECT_EQ(test::Occurrences(count.Out, "|1\n"), 1) << count.Out;
  // The export also creates an index named q17_tags on the table.
  const ProgramRun index = RunCommand("sqlite3 " + Quote(db) + " \"SELECT name FROM sqlite_master WHERE type='index'\"");
  EXPECT_NE(index.Out.find("q17_tags"), std::string::npos) << index.Out;
}

TEST_F(ExportTest, DiffReportsAddedRemovedChangedAndColumns) {
  // id is a LONG column and v has no format. hdr3 adds a third column, w.
  const std::string hdr2 = "COL_NAME_1=id\nCOL_FORMAT_1=LONG(n)\nCOL_NAME_2=v\n";
  const std::string hdr3 = hdr2 + "COL_NAME_3=w\n";
  // Two rows: (1, a) and (2, b).
  const std::string base = "1\x02" "a\x01" "2\x02" "b\x01";
  // Status 0 means no difference, 3 means differences were reported, and 1 means an error such as
  // a duplicate or unknown key. Without --key, a row of new values shows up as added or removed
  // rather than changed.
  const struct {
    const char* name;
    std::string oldHeader, oldData, newHeader, newData;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> expected;
  } cases[] = {
      {"same", hdr2, base, hdr2, base, {}, 0, {}},
      {"added", hdr2, base, hdr2, base + "3\x02" "c\x01", {}, 3, {"added    //q17  [id=3, v=c]"}},
      {"removed", hdr2, base, hdr2, "1\x02" "a\x01", {}, 3, {"removed  //q17  [id=2, v=b]"}},
      {"changed", hdr2, base, hdr2, "1\x02" "a\x01" "2\x02" "B\x01", {"--key", "id"}, 3,
       {"changed  //q17  [id=2]  v: \"b\" -> \"B\""}},
      {"ignored", hdr2, base, hdr2, "1\x02" "a\x01" "2\x02" "B\x01", {"--key", "id", "--ignore", "v"}, 0, {}},
      {"duplicate key", hdr2, base + "2\x02" "c\x01", hdr2, base, {"--key", "id"}, 1,
       {"question q17: the key (2) occurs more than once"}},
      {"columns", hdr2, base, hdr3, "1\x02" "a\x02x\x01" "2\x02" "b\x02y\x01", {}, 3, {"columns added    //q17: w"}},
      {"missing key", hdr2, base, hdr2, base, {"--key", "nosuch"}, 1, {"no key column nosuch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in `cases` gives each document its own directory, because MakeDocument
    // reuses its q.* inputs.
    const std::string oldDoc = MakeDocument(dir_.Path("old/" + std::to_string(&c - cases)), "17", c.oldHeader, c.oldData);
    const std::string newDoc = MakeDocument(dir_.Path("new/" + std::to_string(&c - cases)), "17", c.newHeader, c.newData);
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(oldDoc);
    args.push_back(newDoc);
    const ProgramRun run = Tav(args);
    EXPECT_EQ(run.Status, c.status) << run.Out << run.Err;
    // Error messages can go to stderr, so both streams are searched.
    for (const std::string& e : c.expected) EXPECT_NE((run.Out + run.Err).find(e), std::string::npos) << e << "\n" << run.Out << run.Err;
    if (c.expected.empty()) {
      EXPECT_EQ(run.Out, "");
    }
    // Every case that reports differences is run again with --format jsonl placed right after
    // "diff", and must give the same status.
    if (c.status == 3) {
      const ProgramRun asCsv = Tav([&] {
        std::vector<std::string> a = args;
        a.insert(a.begin() + 1, {"--format", "jsonl"});
        return a;
      }());
      EXPECT_EQ(asCsv.Status, 3);
      EXPECT_EQ(JsonChecks("[" + [&] {
        std::string s = asCsv.Out;
        // Turns the JSON lines into one array by putting commas between the objects. The newline
        // after the last object is plain JSON whitespace.
        for (std::size_t at; (at = s.find("}\n{")) != std::string::npos;) s.replace(at, 3, "},{");
        return s;
      }() + "]", {"all(r['question'] == 'q17' for r in d)", "len(d) >= 1"}),
                "");
    }
  }
}

// The sample group's documents as a real `tav ask` writes them, exported from the output
// directory and from the Output.tar that `tav output pack` makes of it.
TEST_F(ExportTest, SampleGroupFromAskAndPack) {
  // mksandbox builds a database from sample.sql; its stdout gives the settings the profile needs.
  const ProgramRun sandbox = RunProgram("mksandbox", {"--script", kShare + "/sandbox/sample.sql", dir_.Path("informix")});
  ASSERT_EQ(sandbox.Status, 0) << sandbox.Err;
  // Every tav call in this test gets the same top and work trees appended.
  const std::vector<std::string> trees = {"--top", dir_.Path("top"), "--work", dir_.Path("work")};
  const auto tav = [&](std::vector<std::string> args) {
    args.insert(args.end(), trees.begin(), trees.end());
    return Tav(args);
  };
  ASSERT_EQ(tav({"setup", "--share", kShare}).Status, 0);
  std::vector<std::string> create = {"profile", "create", "sandbox", "--template", "informix"};
  for (const std::string& v : SandboxProfileVariables(SandboxSettings(sandbox.Out), "stores")) create.push_back(v);
  ASSERT_EQ(tav(create).Status, 0);
  ASSERT_EQ(tav({"group", "install", kShare + "/groups/informix"}).Status, 0);
  std::vector<std::string> ask = {"ask", "--profile", "sandbox", "--output", "sample", "--time-limit", "60"};
  // Asks every .xml question file of the informix group, so all of the group's documents land in
  // one output.
  for (const auto& e : fs::directory_iterator(kShare + "/groups/informix")) {
    if (e.path().extension() == ".xml") ask.push_back("informix/" + e.path().filename().string());
  }
  const ProgramRun asked = tav(ask);
  ASSERT_EQ(asked.Status, 0) << asked.Out << asked.Err;
  const std::string output = dir_.Path("work/Output/sample");
  // Every row of every document arrives in its question's CSV file.
  int documents = 0;
  for (const auto& e : fs::directory_iterator(output)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with("_out.xml")) continue;
    ++documents;
    const std::string doc = test::ReadFileBytes(e.path().string());
    // The question number is read from the o_q_nr attribute; 8 is the length of `o_q_nr="`.
    const std::size_t at = doc.find("o_q_nr=\"") + 8;
    const std::string number = doc.substr(at, doc.find('"', at) - at);
    const std::string csv = dir_.Path("sample_csv/q" + number + ".csv");
    const ProgramRun one = Tav({"export", "--out", dir_.Path("sample_csv"), e.path().string()});
    ASSERT_EQ(one.Status, 0) << one.Err;
    // The CSV must hold one header line plus one line per <o_r> element in the document.
    EXPECT_EQ(PythonCheck(csv, "import csv, sys\n"
                               "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
                               "if len(rows) - 1 != " + std::to_string(test::Occurrences(doc, "<o_r>")) +
                               ": print(len(rows))\n"),
              "")
        << name;
    // The file is removed after its check, so the next document's check reads only what its own
    // export wrote.
    fs::remove(csv);
  }
  EXPECT_EQ(documents, 6);
  const ProgramRun fromDir = Tav({"export", "--format", "jsonl", output});
  ASSERT_EQ(fromDir.Status, 0) << fromDir.Err;
  ASSERT_EQ(tav({"output", "pack", "sample"}).Status, 0);
  ASSERT_TRUE(fs::exists(output + "/Output.tar"));
  // This is the same path as before, but after `output pack` it holds Output.tar as well; the JSON
  // must not change.
  const ProgramRun fromTar = Tav({"export", "--format", "jsonl", output});
  ASSERT_EQ(fromTar.Status, 0) << fromTar.Err;
  EXPECT_EQ(fromDir.Out, fromTar.Out);
  const std::string db = dir_.Path("sample.db");
  ASSERT_EQ(Tav({"export", "--format", "sqlite", "--out", db, output}).Status, 0);
  // Exporting the same source into the same database a second time must replace rows, not double
  // them; q1004 still has 7.
  ASSERT_EQ(Tav({"export", "--format", "sqlite", "--out", db, output}).Status, 0);
  const ProgramRun tables = RunCommand("sqlite3 " + Quote(db) + " 'SELECT count(*) FROM q1004'");
  EXPECT_EQ(tables.Out, "7\n");
  // Comparing an output with itself must find nothing and exit with 0.
  EXPECT_EQ(Tav({"diff", output, output}).Status, 0);
}

}  // namespace
}  // namespace tak
