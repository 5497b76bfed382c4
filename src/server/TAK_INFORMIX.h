// The component server process: command line, start-up, the command loop and shutdown.
//
// TAK_INFORMIX serves exactly one manager connection. The component listener starts it with
// the connected socket (-s), the manager's output name (-a) and the profile (-b); the process
// takes the socket over as its service channel, answers the identification, then serves
// CON_OPEN, CON_CLOSE, TAV_EXEC and TAV_RESULTS one at a time until GEN_STOP, STS_TERM, a lost
// connection or SIGTERM, and always leaves through ShutdownTak (exit code 0), or directly with
// exit code 1 (start-up failure) or 2 (protocol violation).
//
// SIGTERM: the handler only records the break and interrupts the work in progress; the
// shutdown itself runs in the main flow as soon as it is back in the command loop, so nothing
// that takes a lock (the heap, stdio, the trace) runs in signal context. Single-threaded.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "commlib/config.h"
#include "commlib/cs_comm.h"
#include "manager/TAV_Errors.h"
#include "manager/TAV_FileFunc.h"
#include "server/TAK_ExecEnv.h"
#include "server/TAK_Process.h"

namespace tak {

// ---- Entry and start-up ----
// The whole process; returns only in tests (the process ends inside ShutdownTak/ExitCommLib).
int TakMain(int argc, char** argv);
// Parses "V?s:a:b:t:p:" into the state; prints usage (exit 1) or the version (exit 0) itself.
void InterpretCommandLineOptions(int argc, char** argv);
// System layer, trace, configuration and channel table; ends the process on failure.
void InitCommLib(int cmdLineTraceLevel, const char* configFile, int reuseTrace, const char* program,
                 char traceType, const char* hostName, unsigned& traceLevel, ConfigParams& params);
// Binds the inherited socket to a new service channel and answers the manager's GEN_RECONN.
void InitServer(unsigned traceLevel, int unused, uint32_t socket, int32_t& cindex);

// ---- Shutdown ----
// SIGTERM: in state 1 records the break (state 2) and interrupts the work in progress.
void TermHandler(int signal);
// Orderly end of the process: closes the service channel and an open Informix connection,
// writes "End TAK" and exits with code 0. A second entry returns (waitForever 0) or parks.
void ShutdownTak(int waitForever);
// Closes the communication layer and ends the process with the exit code.
[[noreturn]] void ExitCommLib(unsigned traceLevel, int exitCode);

// ---- Command loop ----
// Serves commands until the process ends.
void ServeCommands();
// Handles one received command and sends its reply; returns the send result. A protocol
// violation ends the process with exit code 2.
int ProcessInformixCommand(const RecvMesgInfo& msg, ExecuteResults& results);
// "CMD(field1,field2)" as a line of the component log.
void WriteProcessCommandToLog(FILE* log, const RecvMesgInfo& msg);

}  // namespace tak
