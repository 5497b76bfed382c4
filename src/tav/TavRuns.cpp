/*
 * Carries out `tav runs` on a fleet run directory: TavRuns hands `report` off to TavRunsReport
 * untouched and otherwise parses the host and json options and sends the action word to Merge,
 * Status or Pending. Merge builds the manifest from the directory and writes it. Status only reads
 * the written manifest, so it shows what the last merge left. Pending builds a fresh manifest
 * without writing it and lists one host's unanswered pairs, grouped into runs by PendingJson with
 * --json. Status and Pending return kRunsExitComplete or kRunsExitIncomplete; bad arguments give
 * kExitUsage and manifest errors give kExitFailed.
 */
#include "tav/TavRuns.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "results/ResultExport.h"
#include "results/RunManifest.h"
#include "tav/TavCli.h"
#include "tav/TavRunsReport.h"

namespace tak {

namespace {

int Merge(const CliArgs& args) {
  // Positional[0] is the action word itself, so exactly one RUNDIR must follow it.
  if (args.Positional.size() != 2) {
    PrintFailure("usage: tav runs merge RUNDIR");
    return kExitUsage;
  }
  const std::string& dir = args.Positional[1];
  RunManifest m;
  std::string error;
  // The write happens only after a successful build, and error holds the message of whichever call
  // failed.
  if (!BuildRunManifest(dir, m, error) || !WriteRunManifest(dir, m, error)) {
    PrintFailure("runs merge: " + error);
    return kExitFailed;
  }
  // Count(0) is the figure this line reports as answered.
  std::printf("%s/manifest.json: %zu host(s), %zu record(s), %d answered\n", dir.c_str(), m.Hosts.size(),
              m.Records.size(), m.Count(0));
  return kExitOk;
}

int Status(const CliArgs& args) {
  if (args.Positional.size() != 2) {
    PrintFailure("usage: tav runs status RUNDIR [--json]");
    return kExitUsage;
  }
  const std::string& dir = args.Positional[1];
  RunManifest m;
  std::string error;
  // The manifest is read, not rebuilt, so a directory never merged fails here and the message
  // names the merge command that creates it.
  if (!ReadRunManifest(dir, m, error)) {
    PrintFailure("runs status: " + error + " (make it with: tav runs merge " + dir + ")");
    return kExitFailed;
  }
  // The exit status is fixed before any output, so the JSON and the table paths both return the
  // same value.
  const int status = m.Complete() ? kRunsExitComplete : kRunsExitIncomplete;
  if (args.Flag("json")) {
    std::fputs(RunManifestJson(m).c_str(), stdout);
    return status;
  }
  std::printf("run %s (merged %s)\n\n", m.RunId.c_str(), m.Updated.c_str());
  std::printf("%-20s %-16s %-36s %-17s %7s %9s  %s\n", "HOST", "PROFILE", "QUESTION", "STATUS", "ATTEMPT",
              "SECONDS", "ERROR");
  for (const ManifestRecord& r : m.Records) {
    const std::string question = r.Group + "/" + r.Question;
    std::string err = r.ErrorText;
    // The error number is prefixed only when it is non-zero; otherwise the bare text, possibly
    // empty, is printed.
    if (r.ErrorNumber != 0) err = "error " + std::to_string(r.ErrorNumber) + ": " + err;
    std::printf("%-20s %-16s %-36s %-17s %7d %9.3f  %s\n", r.Host.c_str(), r.Profile.c_str(), question.c_str(),
                r.Status.c_str(), r.Attempt, r.Seconds, err.c_str());
  }
  std::printf("\n");
  for (const ManifestHost& h : m.Hosts) {
    if (h.Reachable) {
      std::printf("host %s: reached, %d attempt(s)\n", h.Host.c_str(), h.Attempts);
    } else {
      std::printf("host %s: unreachable: %s\n", h.Host.c_str(), h.Error.c_str());
    }
  }
  std::printf("counts:");
  // Each of the kManifestStatusCount names is followed by its count, with a comma after every one
  // but the last, e.g. " a 1, b 0, c 2".
  for (int i = 0; i < kManifestStatusCount; ++i) std::printf(" %s %d%s", kManifestStatuses[i], m.Count(i),
                                                             i + 1 < kManifestStatusCount ? "," : "");
  std::printf("\n%s\n", status == kRunsExitComplete ? "complete: every pair answered"
                                                    : "incomplete: some pair is not answered");
  return status;
}

// The pending pairs as runs of `tav run`: profiles asking the same questions go together.
std::string PendingJson(const std::string& host, const std::vector<PendingPair>& pairs) {
  // The map sorts by profile name, so profileOrder keeps the order in which profiles first appear
  // in pairs.
  std::map<std::string, std::vector<std::string>> byProfile;  // profile -> GROUP/QUESTION ("*")
  std::vector<std::string> profileOrder;
  std::string out = "{\"format\": \"tak-run-pending/1\", \"host\": ";
  AppendJsonString(out, host);
  // complete is true only when there are no pending pairs; the pairs array is then empty too.
  out += std::string(", \"complete\": ") + (pairs.empty() ? "true" : "false") + ", \"pairs\": [";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const PendingPair& p = pairs[i];
    if (i > 0) out += ", ";
    out += "{\"profile\": ";
    AppendJsonString(out, p.Profile);
    out += ", \"group\": ";
    AppendJsonString(out, p.Group);
    out += ", \"question\": ";
    AppendJsonString(out, p.Question);
    out += "}";
    if (!byProfile.count(p.Profile)) profileOrder.push_back(p.Profile);
    // A "*" question is stored without its group, so every "*" entry of a profile compares equal.
    byProfile[p.Profile].push_back(p.Question == "*" ? "*" : p.Group + "/" + p.Question);
  }
  // A "*" question stands for every question of the request.
  for (auto& [profile, questions] : byProfile) {
    for (const std::string& q : questions)
      if (q == "*") questions = {"*"};
  }
  // Profiles whose question lists are exactly equal, in the same order, share one run. For example
  // A {g/x}, B {g/x} and C {"*"} give the runs [A, B] with [g/x] and [C] with ["*"].
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs;  // profiles, questions
  for (const std::string& profile : profileOrder) {
    const std::vector<std::string>& questions = byProfile[profile];
    bool placed = false;
    for (auto& run : runs) {
      if (run.second == questions) {
        run.first.push_back(profile);
        placed = true;
        break;
      }
    }
    if (!placed) runs.push_back({{profile}, questions});
  }
  out += "], \"runs\": [";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& [profiles, questions] = runs[i];
    // A profile named "*" in a run sets all_profiles and leaves the profiles array empty, because
    // the loop below stops at once.
    const bool allProfiles = std::find(profiles.begin(), profiles.end(), "*") != profiles.end();
    // Likewise a question list collapsed to {"*"} sets all_questions and empties the questions
    // array.
    const bool allQuestions = questions == std::vector<std::string>{"*"};
    if (i > 0) out += ", ";
    out += std::string("{\"all_profiles\": ") + (allProfiles ? "true" : "false") + ", \"profiles\": [";
    bool first = true;
    for (const std::string& p : profiles) {
      if (allProfiles) break;
      if (!first) out += ", ";
      first = false;
      AppendJsonString(out, p);
    }
    out += std::string("], \"all_questions\": ") + (allQuestions ? "true" : "false") + ", \"questions\": [";
    first = true;
    for (const std::string& q : questions) {
      if (allQuestions) break;
      if (!first) out += ", ";
      first = false;
      AppendJsonString(out, q);
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

int Pending(const CliArgs& args) {
  if (args.Positional.size() != 2 || !args.Has("host")) {
    PrintFailure("usage: tav runs pending RUNDIR --host H [--json]");
    return kExitUsage;
  }
  const std::string& dir = args.Positional[1];
  const std::string host = args.Value("host");
  RunManifest m;
  std::string error;
  // The manifest is built from the directory on each call and never written, so pending needs no
  // earlier merge.
  if (!BuildRunManifest(dir, m, error)) {
    PrintFailure("runs pending: " + error);
    return kExitFailed;
  }
  const std::vector<PendingPair> pairs = PendingPairsOfHost(m, host);
  if (args.Flag("json")) {
    std::fputs(PendingJson(host, pairs).c_str(), stdout);
  } else {
    for (const PendingPair& p : pairs) std::printf("%s %s/%s\n", p.Profile.c_str(), p.Group.c_str(), p.Question.c_str());
  }
  return pairs.empty() ? kRunsExitComplete : kRunsExitIncomplete;
}

}  // namespace

int TavRuns(int argc, char** argv, int first) {
  // report has options of its own.
  if (first < argc && std::string_view(argv[first]) == "report") return TavRunsReport(argc, argv, first + 1);
  CliArgs args;
  if (!ParseOrComplain(argc, argv, first, {{"host"}, {"json"}}, args)) return kExitUsage;
  // An empty command line yields an empty action, which gets the general usage message rather than
  // the unknown-action one.
  const std::string action = args.Positional.empty() ? "" : args.Positional[0];
  if (action == "merge") return Merge(args);
  if (action == "status") return Status(args);
  if (action == "pending") return Pending(args);
  if (action.empty()) {
    PrintFailure("usage: tav runs merge|status|pending|report RUNDIR ... (see: tav help runs)");
  } else {
    PrintFailure("runs: unknown action '" + action + "' (actions: merge, status, pending, report; see: tav help runs)");
  }
  return kExitUsage;
}

}  // namespace tak
