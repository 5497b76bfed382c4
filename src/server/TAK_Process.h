// The state of the component server process, shared by the modules that serve its commands.
//
// The process serves one manager connection; its command line, its service channel, the
// Informix connection flag, the component log and the interface record live in one record
// here, below the entry module and the connection and question modules that all read it. The
// process state (ProgState) is the manager library's, which this process shares.
// Single-threaded; the SIGTERM handler only writes the sig_atomic_t fields and the wake pipe.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "formats/RunRecords.h"
#include "manager/TAV_CommLib.h"
#include "manager/TAV_FileFunc.h"

namespace tak {

// ---- Exit codes ----
inline constexpr int TAK_EXIT_OK = 0;
inline constexpr int TAK_EXIT_STARTUP = 1;
inline constexpr int TAK_EXIT_PROTOCOL = 2;
// A question went on past its time limit and could not be stopped in an orderly way: the
// process ended itself, with the question's process group, from the time-limit signal.
inline constexpr int TAK_EXIT_TIME_LIMIT = 3;

// ---- Process-wide state ----
struct TakProcess {
  uint32_t SrvSocket = 0;                 // -s: the inherited socket
  std::string OutputName;                 // -a
  std::string ProfileName;                // -b: every command must name this profile
  std::string ConfigFile = "config.txt";  // -p
  unsigned TraceLevel = 0x4000;           // -t, else the configuration's TraceLevel
  int CmdLine_TraceLevel = 0;             // 1 when -t was given
  int32_t sCindex = -1;                   // service channel; -1 when there is none
  int ConnectionOpened = 0;               // 1 while the Informix connection is open
  volatile std::sig_atomic_t ShutdownInProgress = 0;
  LogFilePtr LogFp;                       // the component log
  InterfaceInfo Interface;                // built by InitInterface at start-up
  // Set by the SIGTERM handler; the main flow shuts down when it sees it.
  volatile std::sig_atomic_t BreakPending = 0;
  int WakeFds[2] = {-1, -1};              // self-pipe that ends a wait for the next command
  // Set by the time-limit signal when a question ran past its limit: the shutdown that
  // follows logs error 83 instead of the break signal's 101.
  volatile std::sig_atomic_t TimeLimitExpired = 0;
};

TakProcess& Tak();
// Returns the state to its initial values (for tests running parts of the process).
void ResetTakProcess();

// ---- Component log ----
// With trace bit 0x2000 writes the text as a line of the component log.
void LogStep(const char* text);

}  // namespace tak
