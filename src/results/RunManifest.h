// The run manifest of a fleet run: RUN/manifest.json (format "tak-run-manifest/1"), which
// names every host of the run, whether it was reached, and one record per host, profile and
// question with its status, error, times and documents, and RUN/HOST/unreachable.json for a
// host never reached. This module only reads them; `tav runs merge` writes them. Reading
// goes through SQLite's JSON functions; keys a reader does not know are skipped, keys it
// misses stay empty (0 for numbers). Single-threaded.
#pragma once

#include <string>
#include <vector>

namespace tak {

// ---- Records ----

inline constexpr const char* kRunManifestFormat = "tak-run-manifest/1";

// The status words of a record, in the order of RunManifestCounts.
inline constexpr const char* kRunStatuses[] = {"answered", "failed",  "timed_out", "error",
                                               "connection_failed", "unreachable", "not_run"};

struct RunManifestHost {
  std::string Host;
  bool Reachable = true;
  std::string Error;  // the manifest's, followed by unreachable.json's when that says more
  long Attempts = 0;
  std::string Time;  // from HOST/unreachable.json ("" when the host has none)
};

struct RunManifestRecord {
  std::string Host, Profile, Group, Question, QuestionNumber;
  std::string Status;  // one of kRunStatuses
  long ErrorNumber = 0;
  std::string ErrorText;
  std::string Start, End;  // ISO 8601 UTC, "" when not run
  double Seconds = 0;
  std::string DataOut, DataLog;  // document names in the host's output, "" when none
  std::string Output;
  long Attempt = 0;
};

struct RunManifest {
  std::string Format;
  std::string RunId;
  std::string Updated;
  std::vector<RunManifestHost> Hosts;
  std::vector<RunManifestRecord> Records;
  // The counts by status, in the order of kRunStatuses.
  long Counts[sizeof kRunStatuses / sizeof kRunStatuses[0]] = {};
};

// ---- Reading ----

// Reads RUN/manifest.json of `runDir` and the unreachable.json of each host named in it.
// False with `error` naming the file when the manifest is missing, is not JSON, or names
// another format than kRunManifestFormat.
bool ReadRunManifest(const std::string& runDir, RunManifest& manifest, std::string& error);

}  // namespace tak
