// The component server process: command line, start-up, the command loop and shutdown.
#include "server/TAK_INFORMIX.h"

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commlib/commands.h"
#include "commlib/config.h"
#include "commlib/showsccs.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "manager/TAV_CommLib.h"
#include "os/ExtUtils.h"
#include "server/TAK_Connection.h"
#include "server/TAK_Question.h"

TAK_IDENT(tak_informix, "@(#)TAK_INFORMIX.cpp\t1.0 2026-12-12");

namespace tak {

namespace {

constexpr const char* kProgramName = "TAK_INFORMIX";
constexpr char kTraceTypeLetter = 'S';
constexpr uint32_t kChannelCount = 32;
constexpr const char* kLogPrefixFormat = "TAK_INFORMIX__%lu_";

// Set while the library is exiting, so that a second ExitCommLib parks instead.
volatile std::sig_atomic_t g_commLibExiting = 0;

[[noreturn]] void SleepForever() {
  for (;;) ::sleep(1);
}

// The trace line of an OS error's details ("OS Error: %d -> %s [%s]", at most 512 bytes).
void TraceOSErrorDetails(const OSError& os) {
  if ((Tak().TraceLevel & TRACE_ERRORS) == 0) return;
  std::string details;
  GetOSErrorDetails(os, details);
  TraceMesg("%s", details.c_str());
}

void WriteLogLine(const char* text) {
  if (Tak().LogFp) __WriteLineToLog(Tak().LogFp.get(), text);
}

void PrintUsage(const char* argv0) {
  std::string name;
  ExtractFileName(argv0 ? argv0 : kProgramName, name);
  std::fprintf(stderr,
               "\nusage:\n\n"
               "%s [-V?] <-s Socket> <-a OutputName> <-b ProfileName> [-t Level] [-p ConfigFile]\n\n"
               "-V : Show version information\n"
               "-? : Show command line options\n"
               "-s : Socket number (internal usage)\n"
               "-a : Output name (internal usage)\n"
               "-b : Profile name (internal usage)\n"
               "-t : Use specific trace level\n"
               "-p : Use specific config file\n\n",
               name.c_str());
}

std::string Unquoted(const char* text) {
  std::string value = text ? text : "";
  RemoveStringQuotes(value);
  return value;
}

// The self-pipe that the SIGTERM handler writes to, so that a wait for the next command ends.
void OpenWakePipe() {
  TakProcess& p = Tak();
  if (p.WakeFds[0] >= 0) return;
  if (::pipe2(p.WakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    p.WakeFds[0] = p.WakeFds[1] = -1;
    TraceMesg("pipe2 failed for the break signal [%s]", std::strerror(errno));
  }
}

// Waits until the service channel has a message or the break signal arrived. True when a
// message (or a failure the receive will report) is there.
bool WaitForCommand() {
  TakProcess& p = Tak();
  if (p.BreakPending) return false;
  const Channel* channel = GetChannelRecord(static_cast<uint32_t>(p.sCindex));
  if (channel == nullptr || channel->PendingCount > 0 || p.WakeFds[0] < 0) return true;
  pollfd fds[2] = {{channel->Socket, POLLIN, 0}, {p.WakeFds[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (p.BreakPending) return false;
    if (n > 0) return (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (n < 0 && errno != EINTR) return true;
  }
}

// A break recorded by the signal handler is acted on here, in the main flow.
void ShutdownOnBreak() {
  TakProcess& p = Tak();
  if (!p.BreakPending) return;
  TraceMesg("TermHandler [break signal active]");
  ShutdownTak(0);
}

int SendAckWithEmptyText(uint32_t cindex) {
  static const char kEmpty[1] = {'\0'};
  return SendMesg(cindex, GEN_ACK, 1, kEmpty);
}

// Ends the process for a command the protocol does not allow; no reply is sent.
[[noreturn]] void ProtocolViolation(int number, int32_t cmd) {
  TakProcess& p = Tak();
  TAVError err;
  SetTAVError("ProcessInformixCommand", number, DecodeCmd(cmd), err);
  if (p.LogFp) WriteTAVError(p.LogFp.get(), err);
  p.LogFp.reset();
  if (p.sCindex >= 0) CloseChannel(static_cast<uint32_t>(p.sCindex));
  p.sCindex = -1;
  ExitTAV();
  ExitCommLib(p.TraceLevel, TAK_EXIT_PROTOCOL);
}

}  // namespace

// ---- Entry and start-up ----

void InterpretCommandLineOptions(int argc, char** argv) {
  TakProcess& p = Tak();
  bool error = false;
  bool haveSocket = false;
  bool haveOutput = false;
  bool haveProfile = false;
  opterr = 0;
  optind = 1;
  int option;
  while ((option = ::getopt(argc, argv, "V?s:a:b:t:p:")) != -1) {
    switch (option) {
      case 'V':
        PrintIdents(stdout, kProgramName, RegisteredIdents());
        std::fflush(stdout);
        std::exit(TAK_EXIT_OK);
      case 's':
        p.SrvSocket = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 0));
        haveSocket = true;
        break;
      case 'a':
        p.OutputName = Unquoted(optarg);
        haveOutput = true;
        break;
      case 'b':
        p.ProfileName = Unquoted(optarg);
        haveProfile = true;
        break;
      case 't':
        p.TraceLevel = static_cast<unsigned>(std::strtoul(optarg, nullptr, 0));
        p.CmdLine_TraceLevel = 1;
        break;
      case 'p':
        p.ConfigFile = Unquoted(optarg);
        break;
      default:  // "-?", an unknown option or a missing argument
        error = true;
        break;
    }
  }
  if (error || !haveSocket || !haveOutput || !haveProfile) {
    PrintUsage(argc > 0 ? argv[0] : nullptr);
    std::exit(TAK_EXIT_STARTUP);
  }
}

void InitCommLib(int cmdLineTraceLevel, const char* configFile, int reuseTrace, const char* program,
                 char traceType, const char* hostName, unsigned& traceLevel, ConfigParams& params) {
  std::string traceFile = ToLowerCase(program).value_or("") + ".log";
  if (const int rc = SysInit(); rc != 0) {
    std::fprintf(stderr, "SysInit failed (error is %d)\n", rc);
    std::exit(TAK_EXIT_STARTUP);
  }
  if (reuseTrace == 1) {
    TraceReuse(traceFile.c_str(), program, traceType, traceLevel, 1);
  } else {
    TraceInit(traceFile.c_str(), program, traceType, traceLevel);
  }
  TraceMesg("InitCommLib");
  if (GetParams(configFile, params) != 0) {
    TraceMesg("error: config file not found:[%s]", configFile);
    TraceExit(TAK_EXIT_STARTUP);
  }
  if (cmdLineTraceLevel == 0) traceLevel = static_cast<unsigned>(params.TraceLevel);
  traceLevel |= TRACE_ERRORS;
  SetTraceFlag(traceLevel);
  if (traceLevel & TRACE_COREDUMP) __SetExitHandler(program);
  if (SetHostAddress(hostName) != 0) {
    if (traceLevel & TRACE_ERRORS) {
      TraceMesg("%s: can't determine IP address for %s", program, hostName ? hostName : "localhost");
    }
    TraceExit(TAK_EXIT_STARTUP);
  }
  uint32_t total = 0;
  InitChannels(0, kChannelCount, total, true, params.SuppressNameLookUp != 0);
}

void InitServer(unsigned traceLevel, int /*unused*/, uint32_t socket, int32_t& cindex) {
  uint32_t channel = 0;
  if (const int rc = GetChannel('S', true, channel); rc != 0) {
    if (traceLevel & TRACE_ERRORS) TraceMesg("error %d during 'GetChannel'", rc);
    TraceExit(TAK_EXIT_PROTOCOL);
  }
  if (const int rc = SetSocket(channel, static_cast<int>(socket)); rc != 0) {
    if (traceLevel & TRACE_ERRORS) TraceMesg("error %d during 'SetSocket'", rc);
    CloseChannel(channel);
    TraceExit(TAK_EXIT_PROTOCOL);
  }
  cindex = static_cast<int32_t>(channel);
  // The receive of the identification restarts after a signal; a break that arrives while
  // the manager has not identified itself yet is seen here, not at its next frame.
  if (!WaitForCommand()) ShutdownOnBreak();
  uint32_t managerPid = 0;
  if (const int rc = CheckVersion(channel, nullptr, managerPid); rc != 0) {
    if (rc == CL_NACK) TraceMesg("s#%u - incorrect version [aborted]", channel);
    // The command loop finds the channel gone at its first receive and shuts down.
    CloseChannel(channel);
    return;
  }
  if (traceLevel & TRACE_PROTOCOL) {
    TraceMesg("s#%u - service process (PID = %lu) created", channel, SysGetPid());
  }
}

int TakMain(int argc, char** argv) {
  TakProcess& p = Tak();
  // Every question allocates and frees the same few buffers of a quarter megabyte (documents,
  // conversion, rows): they are kept in the heap for the next question instead of being
  // mapped and unmapped, or trimmed off the heap, each time.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  InterpretCommandLineOptions(argc, argv);

  ConfigParams params;
  InitCommLib(p.CmdLine_TraceLevel, p.ConfigFile.c_str(), 1, kProgramName, kTraceTypeLetter, nullptr,
              p.TraceLevel, params);
  __InitSignals();
  OpenWakePipe();
  __SetTermHandler(TermHandler);

  OSError os;
  if (!InitTAV(params.TavTopDir.c_str(), params.TavWorkDir.c_str(), os)) {
    TraceOSErrorDetails(os);
    ExitCommLib(p.TraceLevel, TAK_EXIT_STARTUP);
  }
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, kLogPrefixFormat, SysGetPid());
  if (!OpenUniqueLogFile(prefix, p.LogFp, os)) {
    TraceOSErrorDetails(os);
    ExitTAV();
    ExitCommLib(p.TraceLevel, TAK_EXIT_STARTUP);
  }
  WriteLogLine("Start TAK");

  TAVError err;
  if (!InitInterface(p.OutputName, p.ProfileName, Tak().Interface, err)) {
    WriteTAVError(p.LogFp.get(), err);
    p.LogFp.reset();
    ExitInterface(Tak().Interface);
    ExitTAV();
    ExitCommLib(p.TraceLevel, TAK_EXIT_STARTUP);
  }
  InitServer(p.TraceLevel, 0, p.SrvSocket, p.sCindex);
  ServeCommands();
  return TAK_EXIT_OK;
}

// ---- Shutdown ----

// Runs in signal context: only sets flags and makes async-signal-safe calls.
void TermHandler(int /*signal*/) {
  TakProcess& p = Tak();
  if (ProgState() != PROG_STATE_NORMAL) return;
  ProgState() = PROG_STATE_BREAK;
  p.BreakPending = 1;
  InterruptInformixQuestion();
  if (p.WakeFds[1] >= 0) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(p.WakeFds[1], &byte, 1);
    errno = saved;
  }
}

void ShutdownTak(int waitForever) {
  TakProcess& p = Tak();
  TraceMesg("Request for shutdown received (ProgState=%s, WaitForever=%d, ShutdownInProgress=%d)",
            GetProgState(ProgState()), waitForever, static_cast<int>(p.ShutdownInProgress));
  if (p.ShutdownInProgress) {
    if (waitForever == 1) {
      TraceMesg("Second thread waits forever");
      SleepForever();
    }
    TraceMesg("Second thread leaves shutdown");
    return;
  }
  p.ShutdownInProgress = 1;
  if (p.sCindex != -1) CloseChannel(static_cast<uint32_t>(p.sCindex));
  p.sCindex = -1;

  TAVError err;
  InitTAVError(err);
  TraceMesg("Shutdown started [%s]", GetProgState(ProgState()));
  if (ProgState() == PROG_STATE_BREAK) {
    SetTAVError("ShutdownTak", TAV_ERR_BREAK_RECEIVED, "", err);
    if (p.LogFp) WriteTAVError(p.LogFp.get(), err);
  }
  if (p.ConnectionOpened == 1) {
    TAVError closeErr;
    CloseInformixConnection(p.ProfileName.c_str(), closeErr);
  }
  WriteLogLine("End TAK");
  p.LogFp.reset();
  ExitInterface(Tak().Interface);
  ExitTAV();
  TraceMesg("Shutdown finished");
  ExitCommLib(p.TraceLevel, TAK_EXIT_OK);
}

void ExitCommLib(unsigned /*traceLevel*/, int exitCode) {
  __ResetExitHandler();
  if (g_commLibExiting) SleepForever();
  g_commLibExiting = 1;
  if (const int rc = SysClose(); rc != 0) TraceMesg("SysClose failed (error is %d)", rc);
  TraceMesg("ExitCommLib (%d)", exitCode);
  TraceExit(exitCode);
}

// ---- Command loop ----

void WriteProcessCommandToLog(FILE* log, const RecvMesgInfo& msg) {
  if (log == nullptr) return;
  TStrings fields;
  if (msg.Data != nullptr && msg.Len > 0) {
    SeparateNullTermFields(msg.Data, static_cast<std::size_t>(msg.Len), fields);
  }
  std::string joined;
  CombineAllFields(',', false, fields, joined);
  std::string line = DecodeCmd(msg.Cmd);
  line.append("(").append(joined).append(")");
  __WriteLineToLog(log, line.c_str());
}

int ProcessInformixCommand(const RecvMesgInfo& msg, ExecuteResults& results) {
  TakProcess& p = Tak();
  const uint32_t cindex = static_cast<uint32_t>(p.sCindex);
  TAVError err;
  InitTAVError(err);
  if (p.LogFp) WriteProcessCommandToLog(p.LogFp.get(), msg);

  TStrings fields;
  if (msg.Data != nullptr && msg.Len > 0 &&
      !SeparateNullTermFields(msg.Data, static_cast<std::size_t>(msg.Len), fields)) {
    ProtocolViolation(TAV_ERR_WRONG_ARGUMENT_COUNT, msg.Cmd);
  }
  const int count = fields.Count();
  bool ok = false;
  std::string reply;
  switch (msg.Cmd) {
    case CON_OPEN:
      if (count != 1) ProtocolViolation(TAV_ERR_WRONG_ARGUMENT_COUNT, msg.Cmd);
      ok = OpenInformixConnection(fields[0].c_str(), err);
      break;
    case CON_CLOSE:
      if (count != 1) ProtocolViolation(TAV_ERR_WRONG_ARGUMENT_COUNT, msg.Cmd);
      ok = CloseInformixConnection(fields[0].c_str(), err);
      break;
    case TAV_EXEC: {
      if (count != 5 && count != 6) ProtocolViolation(TAV_ERR_WRONG_ARGUMENT_COUNT, msg.Cmd);
      QuestionInfo question;
      ok = SetQuestionInfo(fields, question, err) && ExecuteInformixQuestion(question, results, err);
      break;
    }
    case TAV_RESULTS:
      if (count != 0) ProtocolViolation(TAV_ERR_WRONG_ARGUMENT_COUNT, msg.Cmd);
      ok = ConvertExecuteResultsIntoMessage(results, reply, err);
      if (ok) return SendMesg(cindex, GEN_ACK, static_cast<int32_t>(reply.size() + 1), reply.c_str());
      break;
    default:
      ProtocolViolation(TAV_ERR_UNKNOWN_COMMAND, msg.Cmd);
  }
  if (ok) return SendAckWithEmptyText(cindex);

  if (p.LogFp) WriteTAVError(p.LogFp.get(), err);
  std::string mess;
  ConvertTAVErrorIntoTAVErrorMess('\x01', err, mess);
  return SendNackMesg(cindex, static_cast<int32_t>(mess.size() + 1), mess.c_str());
}

void ServeCommands() {
  TakProcess& p = Tak();
  ExecuteResults results;
  InitExecuteResults(results);
  int rc = 0;
  for (;;) {
    if (!WaitForCommand()) {
      ShutdownOnBreak();
      continue;  // a break during a shutdown already under way: keep going
    }
    RecvMesgInfo msg;
    rc = p.sCindex < 0 ? CL_CONN_LOST : RecvMesg(static_cast<uint32_t>(p.sCindex), msg);
    if (rc != 0) break;
    if (msg.Cmd == GEN_STOP || msg.Cmd == STS_TERM) {
      ProgState() = p.ConnectionOpened == 1 ? PROG_STATE_TERM_COMMAND : PROG_STATE_NORMAL_END;
      if (p.TraceLevel & TRACE_PROTOCOL) {
        TraceMesg("s#%u - %s command received", static_cast<uint32_t>(p.sCindex), DecodeCmd(msg.Cmd));
      }
      break;
    }
    const int sent = ProcessInformixCommand(msg, results);
    ShutdownOnBreak();
    if (sent == 0) continue;
    if (sent == CL_SEND_FAILED || sent == CL_CONN_LOST) {
      ProgState() = PROG_STATE_LOST;
      p.sCindex = -1;
      ShutdownTak(1);
    }
    break;
  }
  ShutdownOnBreak();
  if (rc == CL_CONN_LOST) {
    ProgState() = PROG_STATE_LOST;
  } else if (rc != 0) {
    if (p.TraceLevel & TRACE_ERRORS) {
      TraceMesg("s#%u - receive failed [%s]", static_cast<uint32_t>(p.sCindex), SysGetErrorMessage(rc));
    }
    if (p.sCindex >= 0) SendNackMesg(static_cast<uint32_t>(p.sCindex), 0, nullptr);
  }
  if (ProgState() != PROG_STATE_TERM_COMMAND && ProgState() != PROG_STATE_NORMAL_END &&
      ProgState() != PROG_STATE_LOST) {
    ProgState() = PROG_STATE_PROTOCOL;
  }
  ShutdownTak(1);
}

}  // namespace tak
