// `tav ask`: questions on a local component server over a socket pair.
#include "tav/TavAsk.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commlib/commands.h"
#include "commlib/config.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "base/TStrings.h"
#include "manager/TAV_CommLib.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ProfileFunc.h"
#include "manager/TAV_ReposFunc.h"
#include "os/ExtProcess.h"
#include "tav/TavCli.h"

namespace tak {

namespace {

constexpr const char* kAskFn = "tav ask";
constexpr unsigned kKillGraceSeconds = 3;   // from SIGTERM to SIGKILL of a server that overran
constexpr long kStopWaitMs = 10000;         // for the server to end after GEN_STOP
constexpr uint32_t kChannels = 4;
constexpr unsigned long kRepeatMax = 1000000;  // --repeat at most this

// ---- Process-wide state: the watchdog over the component server ----
// The alarm handler terminates a server that overran the limit of the command it was given:
// SIGTERM first (the server closes its connection and ends), SIGKILL to its process group
// when it is still there after kKillGraceSeconds. Either closes the socket pair, so the
// blocked receive returns.
struct WatchdogState {
  volatile std::sig_atomic_t Pid = 0;    // the server's process id (also its process group); 0: none
  volatile std::sig_atomic_t Stage = 0;  // 0 armed or idle, 1 SIGTERM sent, 2 SIGKILL sent
};
WatchdogState g_watchdog;

WatchdogState& Watchdog() { return g_watchdog; }

void OnAlarm(int /*signal*/) {
  WatchdogState& w = Watchdog();
  if (w.Pid <= 0) return;
  if (w.Stage == 0) {
    w.Stage = 1;
    ::kill(w.Pid, SIGTERM);
    ::alarm(kKillGraceSeconds);
  } else {
    w.Stage = 2;
    ::kill(-w.Pid, SIGKILL);
  }
}

void InstallWatchdog() {
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the receive goes on and sees the connection end
  ::sigaction(SIGALRM, &action, nullptr);
  // A server that ended must not end this process on the next send.
  std::signal(SIGPIPE, SIG_IGN);
}

// Arms the watchdog for one command (0 seconds: no limit).
void ArmWatchdog(unsigned seconds) {
  Watchdog().Stage = 0;
  ::alarm(seconds);
}

// Disarms it; true when it fired during the command.
bool DisarmWatchdog() {
  ::alarm(0);
  return Watchdog().Stage != 0;
}

void ResetWatchdog() {
  ::alarm(0);
  Watchdog().Pid = 0;
  Watchdog().Stage = 0;
}

// ---- Files ----

// Restores the working directory on scope exit.
class WorkingDirGuard {
 public:
  WorkingDirGuard() : dir_(OpenFd(".", O_RDONLY | O_DIRECTORY)) {}
  ~WorkingDirGuard() {
    if (dir_.valid()) {
      [[maybe_unused]] const int rc = ::fchdir(dir_.get());  // nothing to report to from here
    }
  }
  WorkingDirGuard(const WorkingDirGuard&) = delete;
  WorkingDirGuard& operator=(const WorkingDirGuard&) = delete;

 private:
  UniqueFd dir_;
};

// A configuration for the server naming this run's trees.
bool WriteRunConfig(ScopedFile& file) {
  OSError err;
  if (!CreateUniqueTempFile("tav_ask_", ".cfg", file.Path, err)) {
    PrintOSError(stderr, "cannot create the configuration file", err);
    return false;
  }
  const std::string text = std::string("TAV_TopDir=") + GetTAVTopDir() + "\nTAV_WorkDir=" + GetTAVWorkDir() + "\n";
  if (!__SaveDataToFile(file.Path.c_str(), text.data(), text.size(), err)) {
    PrintOSError(stderr, "cannot write the configuration file", err);
    return false;
  }
  return true;
}

// A given configuration must exist and name the same trees as this run.
bool CheckGivenConfig(const std::string& path) {
  ConfigParams params;
  if (const int rc = GetParams(path.c_str(), params); rc != CL_OK) {
    PrintFailure("cannot read the configuration file " + path + ": " + SysGetErrorMessage(rc));
    return false;
  }
  std::string top, work;
  __GetAbsPath(params.TavTopDir.c_str(), top);
  __GetAbsPath(params.TavWorkDir.c_str(), work);
  if (top != GetTAVTopDir() || work != GetTAVWorkDir()) {
    PrintFailure("the configuration file " + path + " names the trees " + top + " and " + work +
                 ", not the ones of this run");
    return false;
  }
  return true;
}

// ---- The component server process ----

// Waits up to `ms` for the child to end; true with its wait status (and, when `usage` is
// given, its resource usage) when it did.
bool WaitForChild(pid_t pid, long ms, int& status, struct rusage* usage = nullptr) {
  for (long waited = 0;; waited += 50) {
    const pid_t r = ::wait4(pid, &status, WNOHANG, usage);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = -1;
      return true;
    }
    if (waited >= ms) return false;
    __Sleep(50);
  }
}

std::string DescribeWaitStatus(int status) {
  if (status == -1) return "status unknown";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The component log of server `pid` in WORK/Log ("" when there is none).
std::string FindComponentLog(pid_t pid) {
  std::string dir;
  BuildLogDir(dir);
  const std::string mask = "TAK_INFORMIX__" + std::to_string(pid) + "_*";
  TStrings files;
  OSError err;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), mask.c_str(), files, err) || files.Count() == 0) return {};
  return files[0];
}

// One component server and the manager's channel to it. The destructor makes sure the
// process is gone and collected, whatever happened before.
class ServerSession {
 public:
  ServerSession() = default;
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;
  ~ServerSession() {
    CloseChannel();
    if (pid_ > 0 && !ended_) {
      int status = 0;
      if (!WaitForChild(pid_, 0, status)) Terminate();
    }
    ResetWatchdog();
  }

  // Starts `server` with the child end of a socket pair as its service socket.
  bool Start(const std::string& server, const std::string& output, const std::string& profile,
             const std::string& config, const std::string& trace) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      OSError err;
      SetOSError(errno, "socketpair", err);
      PrintOSError(stderr, "cannot create the socket pair", err);
      return false;
    }
    UniqueFd mine(fds[0]);
    const UniqueFd child(fds[1]);
    uint32_t total = 0;
    if (InitChannels(0, kChannels, total, true, true) != CL_OK || GetChannel('S', true, channel_) != CL_OK) {
      channel_ = kNoChannel;
      PrintFailure("cannot set up a channel");
      return false;
    }
    if (const int rc = SetSocket(channel_, mine.get()); rc != CL_OK) {
      PrintFailure(std::string("cannot take over the socket: ") + SysGetErrorMessage(rc));
      return false;
    }
    mine.release();  // the channel table owns it from here
    // Only the server's end is inherited: the manager's end stays private, so the server sees
    // the connection end when this process ends.
    ::fcntl(child.get(), F_SETFD, 0);

    TStrings args;
    const std::string fd = std::to_string(child.get());
    TStrings__Add(args, "-s");
    TStrings__Add(args, fd);
    TStrings__Add(args, "-a");
    TStrings__Add(args, output);
    TStrings__Add(args, "-b");
    TStrings__Add(args, profile);
    TStrings__Add(args, "-p");
    TStrings__Add(args, config);
    if (!trace.empty()) {
      TStrings__Add(args, "-t");
      TStrings__Add(args, trace);
    }
    // The server writes its trace file into its working directory: WORK/Log.
    std::string logDir;
    BuildLogDir(logDir);
    OSError err;
    bool started = false;
    {
      WorkingDirGuard back;
      if (!__ChangeDirectory(logDir.c_str(), err)) {
        PrintOSError(stderr, "cannot change into the log directory", err);
      } else {
        TStrings noAdditions;
        started = __StartProcess(0, 0, true, server.c_str(), args, noAdditions, 1, pid_, err);
        if (!started) PrintOSError(stderr, "cannot start the component server", err);
      }
    }
    if (!started) {
      pid_ = -1;
      return false;
    }
    Watchdog().Pid = pid_;
    return true;
  }

  uint32_t Channel() const { return channel_; }
  // The resource usage of a server that ended after GEN_STOP; false when there is none.
  bool Usage(struct rusage& usage) const {
    if (hasUsage_) usage = usage_;
    return hasUsage_;
  }
  pid_t Pid() const { return pid_; }
  bool Gone() const { return gone_; }
  void MarkGone() { gone_ = true; }

  // GEN_RECONN with the identification, answered by the server's GEN_PID.
  bool Identify(unsigned timeout) {
    ArmWatchdog(timeout);
    int rc = SendIdentString(channel_, true);
    uint32_t serverPid = 0;
    if (rc == CL_OK) rc = CheckVersion(channel_, nullptr, serverPid);
    const bool timedOut = DisarmWatchdog();
    if (rc == CL_OK) return true;
    gone_ = true;
    if (timedOut) {
      PrintFailure("the component server did not identify itself within " + std::to_string(timeout) + " s");
    } else {
      PrintFailure(std::string("the component server did not identify itself: ") + SysGetErrorMessage(rc));
    }
    return false;
  }

  // One command and its reply; the record holds the failure. A lost connection or a
  // time-out leaves the session gone.
  bool Command(int32_t command, const std::string& data, unsigned timeout, std::string& reply, TAVError& rec,
               unsigned trace) {
    if (gone_) {
      InitTAVError(rec);
      SetTAVError(kAskFn, 79, "the connection to the component server is gone", rec);
      return false;
    }
    ArmWatchdog(timeout);
    const int rc = ExecCmd_OnTakServer(trace, channel_, command, data.empty() ? nullptr : data.data(),
                                       static_cast<int32_t>(data.size()), kTakReplyMax, reply, rec);
    const bool timedOut = DisarmWatchdog();
    if (timedOut) {
      InitTAVError(rec);
      SetTAVError(kAskFn, 83, ("Timeout exceeded = " + std::to_string(timeout) + " [sec]").c_str(), rec);
      gone_ = true;
    } else if (rc != CL_OK && rc != CL_NACK && rc != CL_NO_MEMORY) {
      // A lost connection, a failed send or a reply out of protocol: the channel is done.
      gone_ = true;
    }
    return rc == CL_OK;
  }

  // GEN_STOP and the end of the process; false when it did not end on its own or ended
  // with a failure.
  bool Stop(int& status) {
    status = -1;
    if (!gone_) SendMesg(channel_, GEN_STOP, 0, nullptr);
    CloseChannel();
    if (pid_ <= 0) return false;
    bool orderly = WaitForChild(pid_, kStopWaitMs, status, &usage_);
    hasUsage_ = orderly && status != -1;
    if (!orderly) {
      PrintFailure("the component server did not end after GEN_STOP; it is terminated");
      Terminate();
      status = -1;
    }
    ended_ = true;
    return orderly && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  void CloseChannel() {
    if (channel_ != kNoChannel) RelChannel(channel_);
    channel_ = kNoChannel;
  }

  // SIGTERM, then SIGKILL to the process group; collects the process.
  void Terminate() {
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!WaitForChild(pid_, kKillGraceSeconds * 1000L, status)) {
      ::kill(-pid_, SIGKILL);
      WaitForChild(pid_, kStopWaitMs, status);
    }
    ended_ = true;
  }

  uint32_t channel_ = kNoChannel;
  pid_t pid_ = -1;
  bool gone_ = false;
  bool ended_ = false;
  bool hasUsage_ = false;
  struct rusage usage_ {};
};

// ---- One question ----

// TAV_EXEC and TAV_RESULTS for one question; false when either failed. `roundTripMs` gets
// the wall time from sending TAV_EXEC to receiving the reply to TAV_RESULTS (-1 when the
// results did not come).
bool AskOne(ServerSession& session, const AskedQuestion& q, const std::string& profile, const std::string& extra,
            bool hasExtra, unsigned timeLimit, unsigned trace, double& roundTripMs) {
  roundTripMs = -1;
  if (session.Gone()) {
    std::printf("%s  question %s\n  status:   skipped (the connection to the component server is gone)\n",
                q.Path.c_str(), q.Number.c_str());
    return false;
  }
  TStrings record;
  std::string data;
  BuildQuestionRecord(timeLimit, q.Number, q.Group, q.Question, profile, hasExtra ? &extra : nullptr, record, data);

  std::fflush(stdout);
  TAVError execErr;
  std::string reply;
  const auto sent = std::chrono::steady_clock::now();
  const bool ran = session.Command(TAV_EXEC, data, timeLimit, reply, execErr, trace);
  if (!ran) PrintTAVError(stderr, q.Path + ": TAV_EXEC failed", execErr);
  if (session.Gone()) {
    std::printf("%s  question %s\n  status:   no results (the connection to the component server is gone)\n",
                q.Path.c_str(), q.Number.c_str());
    return false;
  }
  // The results are fetched after a refused run too: they name its log document.
  TAVError resultsErr;
  if (!session.Command(TAV_RESULTS, std::string(), GetConnectionTimeout(), reply, resultsErr, trace)) {
    PrintTAVError(stderr, q.Path + ": TAV_RESULTS failed", resultsErr);
    return false;
  }
  roundTripMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
  ExecuteResults results;
  if (!ConvertMessageIntoExecuteResults(reply, results)) {
    TAVError corrupt;
    SetTAVError(kAskFn, 94, q.Path.c_str(), corrupt);
    PrintTAVError(stderr, q.Path + ": TAV_RESULTS", corrupt);
    return false;
  }
  PrintExecuteResults(q.Path, q.Number, results, roundTripMs);
  return ran;
}

}  // namespace

// ---- Pieces ----

bool SplitQuestionPath(std::string_view path, std::string& group, std::string& question) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  group.assign(path.substr(0, slash));
  question.assign(path.substr(slash + 1));
  return IsLegalGroupName(group) && IsLegalQuestionName(question);
}

void PrintExecuteResults(std::string_view question, std::string_view number, const ExecuteResults& results,
                         double roundTripMs) {
  std::printf("%.*s  question %.*s\n", static_cast<int>(question.size()), question.data(),
              static_cast<int>(number.size()), number.data());
  std::printf("  status:   %d (%s)", results.Status,
              results.Status == 0 ? "answered" : (results.Status < 0 ? "not run" : "failed"));
  if (roundTripMs >= 0) std::printf("  round trip: %.2f ms", roundTripMs);
  std::printf("\n");
  std::printf("  start:    %s\n  end:      %s\n", results.StartTime.c_str(), results.EndTime.c_str());
  if (!results.OutXmlFile.empty()) std::printf("  data_out: %s\n", results.OutXmlFile.c_str());
  if (!results.BinRefFile.empty()) std::printf("  bin_out:  %s\n", results.BinRefFile.c_str());
  if (!results.LogXmlFile.empty()) std::printf("  data_log: %s\n", results.LogXmlFile.c_str());
  std::fflush(stdout);
}

void PrintRoundTripSummary(std::string_view question, std::vector<double>& roundTripsMs) {
  if (roundTripsMs.empty()) return;
  std::sort(roundTripsMs.begin(), roundTripsMs.end());
  const std::size_t n = roundTripsMs.size();
  const double median = n % 2 ? roundTripsMs[n / 2] : (roundTripsMs[n / 2 - 1] + roundTripsMs[n / 2]) / 2;
  std::printf("round trips of %.*s (%zu): min %.2f ms, median %.2f ms, max %.2f ms\n",
              static_cast<int>(question.size()), question.data(), n, roundTripsMs.front(), median,
              roundTripsMs.back());
  std::fflush(stdout);
}

bool ParseDecimal(const std::string& text, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && text[0] != '-';
}

bool ParseQuestionPaths(const std::vector<std::string>& paths,
                        std::vector<AskedQuestion>& questions) {
  for (const std::string& path : paths) {
    AskedQuestion q;
    q.Path = path;
    if (!SplitQuestionPath(path, q.Group, q.Question)) {
      PrintFailure("'" + path + "' is not of the form GROUP/QUESTION.xml with legal names");
      return false;
    }
    questions.push_back(std::move(q));
  }
  return true;
}

bool ParseTimeLimit(const CliArgs& args, unsigned long& seconds) {
  seconds = GetConnectionTimeout();
  if (!args.Has("time-limit")) return true;
  if (ParseDecimal(args.Value("time-limit"), seconds) && seconds <= 86400UL * 365) return true;
  PrintFailure("--time-limit takes a number of seconds");
  return false;
}

bool ParseTrace(const CliArgs& args, unsigned& trace, std::string& text) {
  text = args.Value("trace");
  if (text.empty()) return true;
  char* end = nullptr;
  trace = static_cast<unsigned>(std::strtoul(text.c_str(), &end, 0));
  if (*end == '\0') return true;
  PrintFailure("--trace takes a trace level (for example 0x6000)");
  return false;
}

bool ReadQuestionNumbers(std::vector<AskedQuestion>& questions, TAVError& rec) {
  for (AskedQuestion& q : questions) {
    std::string spec;
    BuildQuestionFSpec(q.Group, q.Question, spec);
    InfoHeader header;
    if (!GetComponentInfo(spec.c_str(), header, rec)) {
      PrintTAVError(stderr, "question " + q.Path + " cannot be read", rec);
      return false;
    }
    q.Number = header.QNr;
  }
  return true;
}

// ---- The subcommand ----

namespace {

// What the command line asks for.
struct AskOptions {
  CliArgs Args;
  std::string Profile;
  std::string Output;
  std::vector<AskedQuestion> Questions;  // numbers still unread
  unsigned long TimeLimit = 0;           // seconds a question may run
  unsigned long Repeat = 1;              // times each question is asked
  unsigned Trace = 0;                    // trace level of this side and the server
  std::string TraceText;                 // --trace as given, handed on to the server
};

// What the run needs besides the options. The configuration written for it is removed when
// the run ends.
struct AskRun {
  std::string OutputDir;
  ScopedFile WrittenConfig;  // the configuration written for this run
  std::string Config;  // the configuration the server is started with
  std::string Server;  // the component server program
};

// How the component server's run ended.
struct ServerEnd {
  bool AllOk = true;
  pid_t Pid = -1;
  int Status = -1;  // wait status, -1 when unknown
  struct rusage Usage {};
  bool HasUsage = false;
};

// --repeat: how often each question is asked, 1 to kRepeatMax.
bool ParseRepeat(const CliArgs& args, unsigned long& repeat) {
  if (!args.Has("repeat")) return true;
  if (ParseDecimal(args.Value("repeat"), repeat) && repeat != 0 && repeat <= kRepeatMax)
    return true;
  PrintFailure("--repeat takes a number of times from 1 to " + std::to_string(kRepeatMax));
  return false;
}


// Reads the command line; false after printing what is wrong with it.
bool ParseAskOptions(int argc, char** argv, int first, AskOptions& options) {
  std::string error;
  const CliSpec spec{{"top", "work", "config", "server", "profile", "output", "args",
                      "time-limit", "trace", "repeat"},
                     {}};
  if (!ParseCliArgs(argc, argv, first, spec, options.Args, error)) {
    PrintFailure(error + " (see: tav help ask)");
    return false;
  }
  const CliArgs& args = options.Args;
  options.Profile = args.Value("profile");
  options.Output = args.Value("output");
  if (options.Profile.empty() || options.Output.empty() || args.Positional.empty()) {
    PrintFailure("usage: tav ask --top DIR --work DIR --profile P --output O [options] "
                 "GROUP/QUESTION.xml ...");
    return false;
  }
  return ParseQuestionPaths(args.Positional, options.Questions) &&
         ParseTimeLimit(args, options.TimeLimit) && ParseRepeat(args, options.Repeat) &&
         ParseTrace(args, options.Trace, options.TraceText);
}

// Checks the output name and creates the output directory; false after printing why not.
bool PrepareOutputDir(const std::string& output, std::string& outputDir, TAVError& rec) {
  if (!IsLegalFileName(output) || output == "." || output == "..") {
    SetTAVError(kAskFn, 19, output.c_str(), rec);
    PrintTAVError(stderr, "output " + output, rec);
    return false;
  }
  BuildTotalOutputDirSpec(output, outputDir);
  OSError os;
  if (!__ForceDirectories(outputDir.c_str(), os)) {
    PrintOSError(stderr, "cannot create the output directory", os);
    return false;
  }
  return true;
}


// The configuration for the server: the one given with --config, checked, else one written
// for this run.
bool SettleConfig(const CliArgs& args, AskRun& run) {
  if (args.Has("config"))
    return __GetAbsPath(args.Value("config").c_str(), run.Config) && CheckGivenConfig(run.Config);
  if (!WriteRunConfig(run.WrittenConfig)) return false;
  run.Config = run.WrittenConfig.Path;
  return true;
}

// The component server program: --server, else the one beside `tav`; it must be executable.
bool FindServerProgram(const CliArgs& args, std::string& server) {
  const std::string serverGiven = args.Value("server", DefaultServerPath());
  if (__GetAbsPath(serverGiven.c_str(), server) && ::access(server.c_str(), X_OK) == 0)
    return true;
  PrintFailure("the component server " + serverGiven +
               " is not an executable program (give it with --server)");
  return false;
}

// Everything the run needs before the server starts: the profile checked, the output
// directory made, the questions' numbers read, the configuration and the server program
// settled. False after printing why not.
bool PrepareRun(AskOptions& options, AskRun& run) {
  TAVError rec;
  if (!CheckProfile("tav", options.Profile, rec)) {
    PrintTAVError(stderr, "profile " + options.Profile + " cannot be used", rec);
    return false;
  }
  return PrepareOutputDir(options.Output, run.OutputDir, rec) &&
         ReadQuestionNumbers(options.Questions, rec) && SettleConfig(options.Args, run) &&
         FindServerProgram(options.Args, run.Server);
}

// Asks every question as often as --repeat says, with a summary of the round trips when it
// is more than once; false when any answer failed.
bool AskEachQuestion(ServerSession& session, const AskOptions& options) {
  bool allOk = true;
  std::vector<double> roundTrips;
  for (const AskedQuestion& q : options.Questions) {
    roundTrips.clear();
    for (unsigned long i = 0; i < options.Repeat; ++i) {
      double ms = -1;
      if (!AskOne(session, q, options.Profile, options.Args.Value("args"),
                  options.Args.Has("args"), static_cast<unsigned>(options.TimeLimit),
                  options.Trace, ms)) {
        allOk = false;
      }
      if (ms >= 0) roundTrips.push_back(ms);
    }
    if (options.Repeat > 1) PrintRoundTripSummary(q.Path, roundTrips);
  }
  return allOk;
}

// Opens the profile's connection, asks the questions and closes the connection again;
// false when any of it failed.
bool AskWithinConnection(ServerSession& session, const AskOptions& options,
                         unsigned connectTimeout) {
  TAVError rec;
  std::string data, reply;
  CombineOneNullTermField(options.Profile, data);
  if (!session.Command(CON_OPEN, data, connectTimeout, reply, rec, options.Trace)) {
    PrintTAVError(stderr, "CON_OPEN for profile " + options.Profile + " refused", rec);
    return false;
  }
  bool allOk = AskEachQuestion(session, options);
  if (!session.Gone() &&
      !session.Command(CON_CLOSE, data, connectTimeout, reply, rec, options.Trace)) {
    PrintTAVError(stderr, "CON_CLOSE for profile " + options.Profile + " refused", rec);
    allOk = false;
  }
  return allOk;
}

// Starts the component server, lets it identify itself, asks the questions and stops it.
// False when it could not be started: there is nothing to report then.
bool RunServer(const AskOptions& options, const AskRun& run, ServerEnd& end) {
  const unsigned connectTimeout = static_cast<unsigned>(GetConnectionTimeout());
  ServerSession session;
  if (!session.Start(run.Server, options.Output, options.Profile, run.Config, options.TraceText))
    return false;
  end.Pid = session.Pid();
  if (!session.Identify(connectTimeout) || !AskWithinConnection(session, options, connectTimeout))
    end.AllOk = false;
  if (!session.Stop(end.Status)) end.AllOk = false;
  end.HasUsage = session.Usage(end.Usage);
  return true;
}

// Reports how the server ended: a failure with its component log (a server that ended at
// start-up has only that to tell why), where the log is, and the server's own resource usage.
void ReportServerEnd(const ServerEnd& end) {
  const std::string log = FindComponentLog(end.Pid);
  std::fflush(stdout);
  if (end.Status == -1 || !WIFEXITED(end.Status) || WEXITSTATUS(end.Status) != 0) {
    std::fprintf(stderr, "tav: the component server (pid %ld) ended with %s\n",
                 static_cast<long>(end.Pid), DescribeWaitStatus(end.Status).c_str());
    if (!log.empty()) {
      std::vector<char> text;
      std::size_t size = 0;
      OSError os;
      if (__LoadDataFromFile(log.c_str(), text, size, os) && size > 0) {
        std::fprintf(stderr, "tav: its component log %s:\n%.*s", log.c_str(),
                     static_cast<int>(size), text.data());
      }
    }
  }
  if (!log.empty()) std::printf("component log:    %s\n", log.c_str());
  if (end.HasUsage) {
    // Its own figures: the peak resident set and the CPU time of the server alone.
    const struct rusage& usage = end.Usage;
    std::printf("component server: peak RSS %ld KB, cpu user %.3f s, system %.3f s\n",
                usage.ru_maxrss,
                static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6,
                static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6);
  }
}

}  // namespace

int TavAsk(int argc, char** argv, int first) {
  AskOptions options;
  if (!ParseAskOptions(argc, argv, first, options)) return kExitUsage;

  if (!OpenTrees(options.Args)) return kExitFailed;
  struct Guard {
    ~Guard() { CloseTrees(); }
  } guard;

  // This side's trace (CommLib errors, and the protocol with --trace) goes to WORK/Log/tav.log.
  std::string logDir;
  BuildLogDir(logDir);
  TraceInit((logDir + "/tav.log").c_str(), "tav", 'C', options.Trace | TRACE_ERRORS);

  AskRun run;
  if (!PrepareRun(options, run)) return kExitFailed;

  InstallWatchdog();
  std::printf("output directory: %s\n", run.OutputDir.c_str());
  std::fflush(stdout);
  ServerEnd end;
  if (!RunServer(options, run, end)) return kExitFailed;
  ReportServerEnd(end);
  return end.AllOk ? kExitOk : kExitFailed;
}

}  // namespace tak
