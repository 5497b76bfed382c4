// The manifest of a run directory: hand-made host directories with tav-run/1 summaries of
// several attempts and unreachable.json, merged by the results library and by `tav runs`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ProgramRun.h"
#include "results/RunManifest.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// One result of a tav-run/1 document.
std::string Result(const std::string& profile, const std::string& question, const std::string& status,
                   int error = 0) {
  // Fixed values throughout: group "g", question_number "10", and an error_text of é and a quoted
  // x written as JSON escapes, which Records must decode (see the ErrorText check).
  return "{\"profile\": \"" + profile + "\", \"group\": \"g\", \"question\": \"" + question +
         "\", \"question_number\": \"10\", \"status\": \"" + status +
         "\", \"start\": \"2026-01-01T00:00:00.000Z\", \"end\": \"2026-01-01T00:00:01.000Z\", "
         "\"seconds\": 1.000, \"exit_status\": 0, \"error_number\": " + std::to_string(error) +
         ", \"error_text\": \"\\u00e9 \\\"x\\\"\", \"data_out\": \"" + question + "_out.xml\", \"data_log\": \"\"}";
}

// A tav-run/1 document: the results, and the profiles whose connection was not opened.
std::string Summary(const std::vector<std::string>& results, const std::vector<std::string>& failedProfiles = {}) {
  // `r` collects the results and `c` the connections; both are joined with ", " into JSON arrays.
  std::string r, c;
  for (const std::string& x : results) r += (r.empty() ? "" : ", ") + x;
  // Every failed profile gets opened false, error 7 and "refused".
  for (const std::string& p : failedProfiles)
    c += std::string(c.empty() ? "" : ", ") + "{\"profile\": \"" + p + "\", \"opened\": false, \"error_number\": 7, "
         "\"error_text\": \"refused\"}";
  // The output path's last component, run1, is what each record's Output must carry.
  return "{\"format\": \"tav-run/1\", \"output\": \"/var/lib/x/Output/run1\", \"connections\": [" + c +
         "], \"results\": [" + r + "]}";
}

class RunManifestTest : public ::testing::Test {
 protected:
  // Files go to run1/<host>/<name>; each subdirectory of run1 is one host.
  void Put(const std::string& host, const std::string& name, const std::string& text) {
    fs::create_directories(dir_.Path("run1/" + host));
    test::WriteFileBytes(dir_.Path("run1/" + host + "/" + name), text);
  }
  // A build failure is reported but does not stop the test; the manifest is returned as it is.
  RunManifest Merged() {
    RunManifest m;
    std::string error;
    EXPECT_TRUE(BuildRunManifest(dir_.Path("run1"), m, error)) << error;
    return m;
  }
  // "host profile question status attempt" of every record.
  static std::vector<std::string> Lines(const RunManifest& m) {
    std::vector<std::string> out;
    for (const ManifestRecord& r : m.Records)
      out.push_back(r.Host + " " + r.Profile + " " + r.Question + " " + r.Status + " " + std::to_string(r.Attempt));
    return out;
  }
  test::ScopedTempDir dir_{"run_manifest"};
};

// summary.1.json is attempt 1 and summary.json, the latest, is attempt 2. Question a stays
// answered from attempt 1 despite the later error, b takes attempt 2's answer, and c takes the
// later not_run.
TEST_F(RunManifestTest, LatestAttemptWinsButAnAnsweredRecordIsNeverReplaced) {
  Put("h1", "summary.1.json", Summary({Result("p", "a.xml", "answered"), Result("p", "b.xml", "failed"),
                                       Result("p", "c.xml", "timed_out", 83)}));
  Put("h1", "summary.json", Summary({Result("p", "a.xml", "error", 5), Result("p", "b.xml", "answered"),
                                     Result("p", "c.xml", "not_run")}));
  const RunManifest m = Merged();
  EXPECT_EQ(Lines(m), (std::vector<std::string>{"h1 p a.xml answered 1", "h1 p b.xml answered 2",
                                                 "h1 p c.xml not_run 2"}));
  ASSERT_EQ(m.Hosts.size(), 1u);
  EXPECT_TRUE(m.Hosts[0].Reachable);
  EXPECT_EQ(m.Hosts[0].Attempts, 2);
  EXPECT_EQ(m.RunId, "run1");
  EXPECT_EQ(m.Records[0].Output, "run1");
  EXPECT_EQ(m.Records[0].ErrorText, "\xC3\xA9 \"x\"");
  // Not complete, because c ends as not_run.
  EXPECT_FALSE(m.Complete());
}

TEST_F(RunManifestTest, AttemptsAreOrderedByNumberThenTheLatest) {
  Put("h", "summary.10.json", Summary({Result("p", "a.xml", "failed")}));
  Put("h", "summary.2.json", Summary({Result("p", "a.xml", "error")}));
  Put("h", "summary.json", Summary({Result("p", "a.xml", "timed_out")}));
  Put("h", "summary.x.json", "not a summary, not an attempt");
  // Numbered attempts sort by number (2 before 10), and summary.json comes after the highest as
  // 11. summary.x.json counts as no attempt at all.
  EXPECT_EQ(Lines(Merged()), (std::vector<std::string>{"h p a.xml timed_out 11"}));
}

TEST_F(RunManifestTest, ConnectionThatFailedHasARecordPerQuestionAsked) {
  Put("h", "summary.json", Summary({Result("p", "a.xml", "answered"), Result("p", "b.xml", "answered")}, {"q"}));
  const RunManifest m = Merged();
  // Profile q's connection failed, so it gets one connection_failed record for each question the
  // host asked, here a and b, each carrying the connection's error number.
  EXPECT_EQ(Lines(m), (std::vector<std::string>{"h p a.xml answered 1", "h p b.xml answered 1",
                                                "h q a.xml connection_failed 1", "h q b.xml connection_failed 1"}));
  EXPECT_EQ(m.Records[2].ErrorNumber, 7);
  EXPECT_EQ(m.Count(4), 2);
}

TEST_F(RunManifestTest, NoConnectionOpenedGivesAWildcardThatALaterAttemptReplaces) {
  Put("h", "summary.1.json", Summary({}, {"p"}));
  // With no results at all, no question is known, and the failed profile gets the wildcard
  // question "*".
  EXPECT_EQ(Lines(Merged()), (std::vector<std::string>{"h p * connection_failed 1"}));
  Put("h", "summary.json", Summary({Result("p", "a.xml", "answered")}));
  // The later summary.json becomes attempt 2, and its answer replaces the wildcard record.
  EXPECT_EQ(Lines(Merged()), (std::vector<std::string>{"h p a.xml answered 2"}));
}

TEST_F(RunManifestTest, UnreachableHostHasWildcardRecordsAndAllIsPending) {
  Put("h1", "summary.json", Summary({Result("p", "a.xml", "answered")}));
  Put("h2", "unreachable.json", "{\"host\": \"h2\", \"error\": \"ssh: no route\", \"time\": \"2026-01-01T00:00:00Z\"}");
  Put("h3", "unreachable.json",
      "{\"host\": \"h3\", \"error\": \"down\", \"time\": \"x\", \"profiles\": [\"p\", \"q\"], \"group\": \"g\"}");
  fs::create_directories(dir_.Path("run1/not-a-host"));
  const RunManifest m = Merged();
  // An unreachable host has attempt 0. Without a profile list it gets one "* *" record; with one,
  // a "*" question record per profile. The empty not-a-host directory adds nothing.
  EXPECT_EQ(Lines(m), (std::vector<std::string>{"h1 p a.xml answered 1", "h2 * * unreachable 0",
                                                "h3 p * unreachable 0", "h3 q * unreachable 0"}));
  ASSERT_EQ(m.Hosts.size(), 3u);
  EXPECT_FALSE(m.Hosts[1].Reachable);
  EXPECT_EQ(m.Hosts[1].Error, "ssh: no route");
  EXPECT_EQ(m.Count(5), 3);
  EXPECT_TRUE(PendingPairsOfHost(m, "h1").empty());
  ASSERT_EQ(PendingPairsOfHost(m, "h2").size(), 1u);
  EXPECT_EQ(PendingPairsOfHost(m, "h2")[0].Profile, "*");
  // A host that never appears in the run has a single pending pair.
  ASSERT_EQ(PendingPairsOfHost(m, "new").size(), 1u) << "a host the run never saw has everything to ask";
}

TEST_F(RunManifestTest, BrokenSummaryIsAnErrorThatNamesTheFile) {
  // In order: unterminated JSON, an array instead of an object, results as an object, and an empty
  // file. Each must fail and name host h's file.
  for (const char* text : {"{\"results\": [", "[]", "{\"results\": {}}", ""}) {
    Put("h", "summary.json", text);
    RunManifest m;
    std::string error;
    EXPECT_FALSE(BuildRunManifest(dir_.Path("run1"), m, error)) << text;
    EXPECT_NE(error.find("h/summary.json"), std::string::npos) << text << ": " << error;
  }
}

TEST_F(RunManifestTest, WrittenManifestIsReadBackAndIsValidJson) {
  Put("h1", "summary.json", Summary({Result("p", "a.xml", "answered"), Result("p", "b.xml", "failed")}));
  Put("h2", "unreachable.json", "{\"host\": \"h2\", \"error\": \"e\", \"time\": \"t\"}");
  const RunManifest m = Merged();
  std::string error;
  ASSERT_TRUE(WriteRunManifest(dir_.Path("run1"), m, error)) << error;
  // Nothing but the manifest is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.Path("run1"))) ++entries;
  // h1, h2 and manifest.json: nothing temporary is left beside the manifest.
  EXPECT_EQ(entries, 3);
  RunManifest back;
  ASSERT_TRUE(ReadRunManifest(dir_.Path("run1"), back, error)) << error;
  EXPECT_EQ(Lines(back), Lines(m));
  // Reading the manifest back must give the same records and the same JSON as the manifest that
  // was written.
  EXPECT_EQ(RunManifestJson(back), RunManifestJson(m));
  EXPECT_EQ(JsonChecks(test::ReadFileBytes(dir_.Path("run1/manifest.json")),
                       {"d['format'] == 'tak-run-manifest/1' and d['run_id'] == 'run1'",
                        "d['updated'].endswith('Z')",
                        "[(h['host'], h['reachable'], h['attempts']) for h in d['hosts']] == "
                        "[('h1', True, 1), ('h2', False, 0)]",
                        "sorted(d['records'][0]) == sorted(['host','profile','group','question','question_number',"
                        "'status','error_number','error_text','start','end','seconds','data_out','data_log',"
                        "'output','attempt'])",
                        "d['counts'] == {'answered': 1, 'failed': 1, 'timed_out': 0, 'error': 0, "
                        "'connection_failed': 0, 'unreachable': 1, 'not_run': 0}"}),
            "");
}

// The command line over the module: exit statuses and the pending runs.
TEST_F(RunManifestTest, TavRunsMergeStatusAndPending) {
  // p and q each answer a and fail b, and r's connection failed. With h2 unreachable that makes 7
  // records: 4 results, 2 connection_failed and 1 unreachable.
  Put("h1", "summary.json", Summary({Result("p", "a.xml", "answered"), Result("p", "b.xml", "failed"),
                                     Result("q", "a.xml", "answered"), Result("q", "b.xml", "failed")}, {"r"}));
  Put("h2", "unreachable.json", "{\"host\": \"h2\", \"error\": \"e\", \"time\": \"t\"}");
  const std::string run = dir_.Path("run1");
  // Status needs a merged manifest; without one it exits with 1 and points to `tav runs merge`.
  const ProgramRun noManifest = RunProgram("tav", {"runs", "status", run});
  EXPECT_EQ(noManifest.Status, 1) << noManifest.Out;
  EXPECT_NE(noManifest.Err.find("tav runs merge"), std::string::npos) << noManifest.Err;
  const ProgramRun merge = RunProgram("tav", {"runs", "merge", run});
  ASSERT_EQ(merge.Status, 0) << merge.Out << merge.Err;
  const ProgramRun status = RunProgram("tav", {"runs", "status", run});
  // After merging, status exits with 2 while pairs are still pending.
  EXPECT_EQ(status.Status, 2) << status.Out << status.Err;
  EXPECT_NE(status.Out.find("host h2: unreachable: e"), std::string::npos) << status.Out;
  EXPECT_NE(status.Out.find("counts: answered 2, failed 2, timed_out 0, error 0, connection_failed 2, "
                            "unreachable 1, not_run 0"),
            std::string::npos)
      << status.Out;
  const ProgramRun json = RunProgram("tav", {"runs", "status", run, "--json"});
  EXPECT_EQ(json.Status, 2);
  EXPECT_EQ(JsonChecks(json.Out, {"len(d['records']) == 7"}), "");
  const ProgramRun pending = RunProgram("tav", {"runs", "pending", run, "--host", "h1", "--json"});
  EXPECT_EQ(pending.Status, 2) << pending.Err;
  // h1 has 4 pending pairs: p/b, q/b, r/a and r/b. Profiles that share the same pending questions
  // are grouped into one run, and questions are prefixed with the group name.
  EXPECT_EQ(JsonChecks(pending.Out, {"not d['complete'] and len(d['pairs']) == 4",
                                     "[(r['profiles'], r['questions'], r['all_questions']) for r in d['runs']] == "
                                     "[(['p', 'q'], ['g/b.xml'], False), (['r'], ['g/a.xml', 'g/b.xml'], False)]"}),
            "");
  const ProgramRun all = RunProgram("tav", {"runs", "pending", run, "--host", "h2", "--json"});
  // An unreachable host without a profile list is pending in full: all profiles and all questions.
  EXPECT_EQ(JsonChecks(all.Out, {"d['runs'] == [{'all_profiles': True, 'profiles': [], 'all_questions': True, "
                                 "'questions': []}]"}),
            "");
  // Every pair answered: status and pending exit with 0.
  fs::remove_all(dir_.Path("run1/h2"));
  Put("h1", "summary.json", Summary({Result("p", "a.xml", "answered")}));
  ASSERT_EQ(RunProgram("tav", {"runs", "merge", run}).Status, 0);
  EXPECT_EQ(RunProgram("tav", {"runs", "status", run}).Status, 0);
  EXPECT_EQ(RunProgram("tav", {"runs", "pending", run, "--host", "h1"}).Status, 0);
  // Usage errors and unknown actions.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"runs"}, {"runs", "report", run}, {"runs", "frobnicate"}, {"runs", "pending", run},
           {"runs", "merge"}, {"runs", "merge", dir_.Path("none")}}) {
    const ProgramRun bad = RunProgram("tav", args);
    EXPECT_EQ(bad.Status, 1) << args.back();
    EXPECT_FALSE(bad.Err.empty()) << args.back();
  }
  EXPECT_NE(RunProgram("tav", {"runs", "frobnicate", run}).Err.find("unknown action 'frobnicate'"), std::string::npos);
}

}  // namespace
}  // namespace tak
