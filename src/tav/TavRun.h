// `tav run` and `tav profile test`: questions on component servers started through the
// component listener of this machine, the way the system is deployed.
//
// `tav run` opens (or creates) an output and its service document, opens one connection per
// profile through the listener, asks each question on each connection with a hard time limit,
// closes everything and, with --pack, packs the output into Output.tar. Ctrl-C and SIGTERM
// reach the connection client as a termination order on its upstream channel: the running
// component servers are stopped (STS_TERM, 3 s, then their process trees), the failures are
// written as events and the service document is closed. Single-threaded.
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

// tav run --profile P [--profile Q ...] --output O [--port N] [--config FILE]
//         [--time-limit SEC] [--args TEXT] [--trace LEVEL] [--pack] [--json]
//         GROUP/QUESTION.xml ... | --group G
int TavRun(int argc, char** argv, int first);

// tav profile test NAME [--port N] [--config FILE] [--trace LEVEL]: TestProfile; 0 when the
// connection could be opened and closed, 1 otherwise.
int ProfileTest(const CliArgs& args);

// ---- Pieces (open for tests) ----

// One finished question of a run.
struct RunQuestionResult {
  std::string Profile;
  std::string Question;  // GROUP/QUESTION.xml
  bool Ok = false;       // answered with status 0
  std::string Status;    // "answered", "failed (status N)", "error N: text", "not run: why"
  double Seconds = 0;
  std::string Document;  // the data_out document, "" when none
};

// The summary of a run as one JSON object.
std::string RunSummaryJson(const std::vector<RunQuestionResult>& results, int profiles, int opened,
                           const std::string& output, const std::string& service,
                           const std::string& archive, int exitStatus);

}  // namespace tak
