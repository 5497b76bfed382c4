// The component server process: command line, start-up, the command loop and shutdown.
#include "server/TAK_INFORMIX.h"

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "commlib/commands.h"
#include "commlib/config.h"
#include "commlib/package.h"
#include "commlib/showsccs.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "manager/TAV_CommLib.h"
#include "os/ExtProcess.h"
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

// What ended a wait for the next command.
enum class CommandWait {
  Ready,  // a message (or a failure the receive will report) is there
  Break,  // the break signal arrived
  Idle,   // the manager sent nothing for the connection time-out
};

// Waits until the service channel has a message, the break signal arrived, or the connection
// time-out (CONNECTION_TIMEOUT, 240 s) passed without a frame. The listener bounds a session
// too; this bound holds also for a manager that keeps its connection open and says nothing.
CommandWait WaitForCommand() {
  TakProcess& p = Tak();
  if (p.BreakPending) return CommandWait::Break;
  const Channel* channel = GetChannelRecord(static_cast<uint32_t>(p.sCindex));
  if (channel == nullptr || channel->PendingCount > 0) return CommandWait::Ready;
  const unsigned long idleSeconds = GetConnectionTimeout();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(idleSeconds);
  pollfd fds[2] = {{channel->Socket, POLLIN, 0}, {p.WakeFds[0], POLLIN, 0}};
  const nfds_t count = p.WakeFds[0] >= 0 ? 2 : 1;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (idleSeconds > 0 && left <= 0) return CommandWait::Idle;
    const int timeout = idleSeconds == 0 ? -1 : static_cast<int>(std::min<long long>(left, INT_MAX));
    const int n = ::poll(fds, count, timeout);
    if (p.BreakPending) return CommandWait::Break;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
      return CommandWait::Ready;
    if (n < 0 && errno != EINTR) return CommandWait::Ready;
  }
}

// The manager has sent nothing for the connection time-out: the session ends as for a lost
// connection, and the log says why.
void ShutdownOnIdle() {
  TakProcess& p = Tak();
  char line[160];
  std::snprintf(line, sizeof line,
                "No command from the manager for %lu s (CONNECTION_TIMEOUT): the session is ended",
                GetConnectionTimeout());
  WriteLogLine(line);
  TraceMesg("s#%d - %s", static_cast<int>(p.sCindex), line);
  ProgState() = PROG_STATE_LOST;
  ShutdownTak(1);
}

// ---- The time limit of the question running now ----
// The manager gives up on a question at its time limit, sends STS_TERM and ends the process
// tree 3 s later. That kill needs the rights of this process's user, which the manager may
// not have (the listener starts this process as its own user). So the process enforces the
// limit itself: one second after it, the question is stopped as by a break signal (SIGTERM
// to its process group, the SQL statement interrupted) and the process shuts down; should it
// still be there one second later, the question's process group is killed and the process
// ends at once. A limit of 0 arms nothing.
constexpr unsigned kTimeLimitGraceSeconds = 1;  // from the limit to stopping the question
constexpr unsigned kTimeLimitHardSeconds = 1;   // from stopping it to the forced end

// Process-wide, shared with the SIGALRM handler: everything it needs is prepared when the
// alarm is armed.
struct TimeLimitState {
  volatile std::sig_atomic_t Stage = 0;  // 0 armed or idle, 1 the question was asked to stop
  int LogFd = -1;                        // the component log's descriptor, for the forced end
  char HardLine[256] = {};               // the log line of the forced end
  std::size_t HardLineLength = 0;
};
TimeLimitState g_timeLimit;

// The break as the main flow sees it: the work in progress is interrupted, the wait for the
// next command woken. Async-signal-safe.
void RecordBreak() {
  TakProcess& p = Tak();
  p.BreakPending = 1;
  InterruptInformixQuestion();
  if (p.WakeFds[1] >= 0) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(p.WakeFds[1], &byte, 1);
    errno = saved;
  }
}

void OnTimeLimit(int /*signal*/) {
  if (g_timeLimit.Stage == 0) {
    g_timeLimit.Stage = 1;
    Tak().TimeLimitExpired = 1;
    if (ProgState() == PROG_STATE_NORMAL) ProgState() = PROG_STATE_BREAK;
    RecordBreak();
    ::alarm(kTimeLimitHardSeconds);
    return;
  }
  // The orderly stop did not end the process: nothing that takes a lock can run here.
  __KillCommandsNow();
  if (g_timeLimit.LogFd >= 0) {
    [[maybe_unused]] const ssize_t n =
        ::write(g_timeLimit.LogFd, g_timeLimit.HardLine, g_timeLimit.HardLineLength);
  }
  ::_exit(TAK_EXIT_TIME_LIMIT);
}

// Arms the time limit of one question for its lifetime.
class QuestionTimeLimit {
 public:
  explicit QuestionTimeLimit(const std::string& limitText) {
    if (limitText.empty() || limitText.find_first_not_of("0123456789") != std::string::npos) return;
    errno = 0;
    unsigned long limit = std::strtoul(limitText.c_str(), nullptr, 10);
    if (errno == ERANGE) limit = ULONG_MAX;
    if (limit == 0) return;
    const unsigned long most = UINT_MAX - kTimeLimitGraceSeconds;
    limit_ = limit > most ? most : limit;
    TakProcess& p = Tak();
    g_timeLimit.Stage = 0;
    g_timeLimit.LogFd = p.LogFp ? ::fileno(p.LogFp.get()) : -1;
    std::string line;
    GetDateTimeFmtStr("%Y-%m-%d %H:%M:%S", line);
    line += " : The question ran past its time limit of " + std::to_string(limit_) +
            " s and did not stop: its process group and this process are ended\n";
    g_timeLimit.HardLineLength = std::min(line.size(), sizeof g_timeLimit.HardLine);
    std::memcpy(g_timeLimit.HardLine, line.data(), g_timeLimit.HardLineLength);
    if (p.LogFp) std::fflush(p.LogFp.get());
    struct sigaction action {};
    action.sa_handler = OnTimeLimit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    armed_ = ::sigaction(SIGALRM, &action, nullptr) == 0;
    if (armed_) ::alarm(static_cast<unsigned>(limit_ + kTimeLimitGraceSeconds));
  }
  ~QuestionTimeLimit() {
    if (armed_ && g_timeLimit.Stage == 0) ::alarm(0);
  }
  QuestionTimeLimit(const QuestionTimeLimit&) = delete;
  QuestionTimeLimit& operator=(const QuestionTimeLimit&) = delete;

  // True when the question was stopped by its limit; `err` then says so, keeping the OS and
  // database causes the stopped run left in it.
  bool Expired(TAVError& err) const {
    if (!armed_ || g_timeLimit.Stage == 0) return false;
    const std::string info = "Timeout exceeded = " + std::to_string(limit_) + " [sec]";
    SetTAVError("ExecuteInformixQuestion", TAV_ERR_TIMEOUT_EXCEEDED, info.c_str(), err);
    return true;
  }

 private:
  unsigned long limit_ = 0;
  bool armed_ = false;
};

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
  // Without -p the installed program reads the installed configuration (the listener always
  // passes its own -p).
  p.ConfigFile = DefaultConfigFileFor(Installed().ProgramDir + "/" + kProgramName);
  opterr = 0;
  optind = 1;
  int option;
  while ((option = ::getopt(argc, argv, "V?s:a:b:t:p:")) != -1) {
    switch (option) {
      case 'V':
        PrintIdents(stdout, kProgramName, ProgramIdents(kProgramName));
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
  switch (WaitForCommand()) {
    case CommandWait::Break:
      ShutdownOnBreak();
      break;
    case CommandWait::Idle:
      ShutdownOnIdle();
      break;
    case CommandWait::Ready:
      break;
  }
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
  // The documents go into an output that the manager's user opened and packs (see README).
  __ShareCreatedFilesWithGroup();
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
  if (ProgState() != PROG_STATE_NORMAL) return;
  ProgState() = PROG_STATE_BREAK;
  RecordBreak();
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
    // The time-limit signal breaks like SIGTERM; the log names which of the two it was.
    if (p.TimeLimitExpired) {
      SetTAVError("ShutdownTak", TAV_ERR_TIMEOUT_EXCEEDED, "the question's time limit", err);
    } else {
      SetTAVError("ShutdownTak", TAV_ERR_BREAK_RECEIVED, "", err);
    }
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
      if (!SetQuestionInfo(fields, question, err)) break;
      const QuestionTimeLimit limit(question.TimeLimit);
      ok = ExecuteInformixQuestion(question, results, err);
      if (!ok) limit.Expired(err);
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
    const CommandWait wait = WaitForCommand();
    if (wait == CommandWait::Idle) ShutdownOnIdle();
    if (wait != CommandWait::Ready) {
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
