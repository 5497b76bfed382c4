// The manifest of a run directory collected from a fleet: what every host answered, merged
// from the hosts' run summaries.
//
// A run directory RUNS/RUN_ID holds one directory per inventory host with the host's packed
// output (Output.tar), the tav-run/1 document of its latest attempt (summary.json), those of
// earlier attempts (summary.1.json, summary.2.json, ...) and, when no attempt reached the host,
// unreachable.json ({"host", "error", "time"}). The manifest (format tak-run-manifest/1,
// RUN_ID/manifest.json) lists the hosts and one record per host, profile and question: of the
// attempts that asked a pair, the latest one's record wins, but an answered record is never
// replaced. `tav runs merge|status|pending` are thin layers over this module. Operations
// return true/false and fill the error text passed last. Single-threaded.
#pragma once

#include <string>
#include <vector>

namespace tak {

// ---- Records ----

// One host of the run.
struct ManifestHost {
  std::string Host;        // the directory's name: the inventory host
  bool Reachable = false;  // some attempt reached the host (it has a summary)
  std::string Error;       // why not, from unreachable.json; "" when reachable
  int Attempts = 0;        // how many summaries the host has
  std::string Time;        // when it was given up on, from unreachable.json; "" when reachable
};

// One host x profile x question. Status is one of kManifestStatuses.
struct ManifestRecord {
  std::string Host, Profile, Group, Question, QuestionNumber;
  std::string Status;
  int ErrorNumber = 0;
  std::string ErrorText;
  std::string Start, End;  // ISO 8601 UTC, "" when not run
  double Seconds = 0;
  std::string DataOut, DataLog;  // document names in the output
  std::string Output;            // the output's name on the host
  int Attempt = 0;               // the attempt the record comes from (1 = first); 0 none
};

// The statuses of a record, in the order the counts are written.
inline constexpr const char* kManifestStatuses[] = {"answered", "failed",    "timed_out",  "error",
                                                    "connection_failed", "unreachable", "not_run"};
inline constexpr int kManifestStatusCount = 7;

struct RunManifest {
  std::string RunId;    // the run directory's name
  std::string Updated;  // ISO 8601 UTC of the merge
  std::vector<ManifestHost> Hosts;       // sorted by host
  std::vector<ManifestRecord> Records;   // sorted by host, profile, group, question

  // Number of records with kManifestStatuses[i].
  int Count(int statusIndex) const;
  // True when there is at least one record and every record is answered.
  bool Complete() const;
};

// A pair still to ask on one host: profile "*" stands for every profile of the host,
// question "*" for every question of the request.
struct PendingPair {
  std::string Profile, Group, Question;
};

// ---- Building, reading and writing ----

// Builds the manifest of run directory `runDir` from its host directories (every
// subdirectory holding a summary*.json or unreachable.json). False, with `error` naming the
// file, when a summary or unreachable.json cannot be read.
bool BuildRunManifest(const std::string& runDir, RunManifest& manifest, std::string& error);

// The manifest as one JSON document (tak-run-manifest/1), ending with a newline.
std::string RunManifestJson(const RunManifest& manifest);

// Writes RUNDIR/manifest.json whole or not at all (beside, fsync, rename).
bool WriteRunManifest(const std::string& runDir, const RunManifest& manifest, std::string& error);

// Reads RUNDIR/manifest.json, and the time (and the error, when it says more) of each
// unreachable host from its unreachable.json. False when the manifest is missing or not a tak-run-manifest/1 document,
// or an unreachable.json is not JSON.
bool ReadRunManifest(const std::string& runDir, RunManifest& manifest, std::string& error);

// The pairs of `host` in `manifest` that are not answered, in record order. A host without
// records gives one pair {"*", "*", "*"}: everything is still to ask.
std::vector<PendingPair> PendingPairsOfHost(const RunManifest& manifest, const std::string& host);

}  // namespace tak
