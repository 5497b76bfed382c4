// `tav run` and `tav profile test`: questions on component servers started through the
// component listener of this machine, the way the system is deployed.
//
// `tav run` opens (or creates) an output and its service document, opens one connection per
// profile through the listener, asks each question on each connection with a hard time limit,
// closes everything and, with --pack, packs the output into Output.tar. Ctrl-C and SIGTERM
// reach the connection client as a termination order on its upstream channel and end every
// wait: the running component servers are stopped (STS_TERM, 3 s, then their process trees
// where this user may end them), the failures are written as events, the service document is
// closed and the run exits with 130; a second signal ends it at once. With --json stdout holds
// exactly one JSON document. Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "tav/TavCli.h"

namespace tak {

// ---- Exit statuses of `tav run` ----
inline constexpr int kRunExitOk = 0;                // every question answered
inline constexpr int kRunExitSetup = 1;             // usage or set-up error
inline constexpr int kRunExitQuestionFailed = 2;    // some question failed
inline constexpr int kRunExitConnectionFailed = 4;  // some connection could not be opened
inline constexpr int kRunExitInterrupted = 130;     // Ctrl-C or SIGTERM ended the run

// tav run --profile P [--profile Q ...] --output O [--port N] [--config FILE]
//         [--time-limit SEC] [--args TEXT] [--trace LEVEL] [--pack] [--json]
//         GROUP/QUESTION.xml ... | --group G
int TavRun(int argc, char** argv, int first);

// tav profile test NAME [--port N] [--config FILE] [--trace LEVEL]: TestProfile; 0 when the
// connection could be opened and closed, 1 otherwise.
int ProfileTest(const CliArgs& args);

// ---- Pieces (open for tests) ----

// How one question of a run ended. The values index counters: keep them dense.
enum class RunQuestionStatus {
  Answered = 0,  // ran, status 0
  Failed = 1,    // ran, non-zero status
  TimedOut = 2,  // TAV error 83: over its time limit
  Error = 3,     // another TAV error
  NotRun = 4,    // its connection was gone, or the run was interrupted
};
// "answered", "failed", "timed_out", "error", "not_run".
const char* RunQuestionStatusName(RunQuestionStatus status);

// One question of a run on one profile.
struct RunQuestionResult {
  std::string Profile;
  std::string Group;
  std::string Question;  // QUESTION.xml
  std::string Number;    // the definition's question number
  RunQuestionStatus Status = RunQuestionStatus::NotRun;
  std::string Start, End;  // ISO 8601 UTC with milliseconds; "" when not run
  double Seconds = 0;
  int ExitStatus = -1;     // as the component server reported it; -1 none
  int ErrorNumber = 0;     // TAV error number; 0 none
  std::string ErrorText;   // its message and info; why not run
  std::string DataOut;     // document names in the output directory; "" when none
  std::string DataLog;
};

// The connection of one profile.
struct RunConnectionResult {
  std::string Profile;
  bool Opened = false;
  int ErrorNumber = 0;    // TAV error number; 0 none
  std::string ErrorText;  // its message and info
};

// Everything the JSON document of a run holds.
struct RunSummary {
  std::vector<RunConnectionResult> Connections;
  std::vector<RunQuestionResult> Results;
  int Profiles = 0;
  int Opened = 0;
  std::string Output, ServiceDocument, Archive;
  int ExitStatus = 0;
  bool Interrupted = false;
  bool Complete = true;  // false only in the document written when a second signal ends the run
};

// The summary of a run as one JSON object (format "tav-run/1", described in the README).
std::string RunSummaryJson(const RunSummary& summary);

}  // namespace tak
