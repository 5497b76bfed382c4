// `tav run` and `tav profile test`: questions on component servers through the listener.
#include "tav/TavRun.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "commlib/commands.h"
#include "commlib/config.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "formats/ExtFiles.h"
#include "manager/TAV_CommLib.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_ProfileFunc.h"
#include "manager/TAV_ReposFunc.h"
#include "manager/TAV_Service.h"
#include "tav/TavAsk.h"

namespace tak {

namespace {

// The number of channels requested from InitChannels for the run's connections and the upstream
// channel.
constexpr uint32_t kRunChannels = 64;

// ---- Process-wide state: the signal door to the upstream channel ----
// The first Ctrl-C or SIGTERM writes a STS_TERM frame into one end of a socket pair whose other
// end is the connection client's upstream channel, so that the order reaches every wait the
// client makes, exactly as a termination order from a calling process would; the handler is
// installed without SA_RESTART and the communication library is told of the flag, so that a
// connect or receive that no time-out bounds (the listener's identification, INTF_GET) ends
// too. A second signal ends the process at once: the started component servers are sent
// SIGTERM, and with --json the document prepared for that case is written.
struct RunSignalState {
  // volatile sig_atomic_t lets the handler and the main code read and write these fields while a
  // signal may arrive at any point.
  volatile std::sig_atomic_t OrderFd = -1;     // end the handler writes to
  volatile std::sig_atomic_t Interrupted = 0;  // a signal arrived
  volatile std::sig_atomic_t JsonPending = 0;  // 1 while stdout still owes its JSON document
};
// Shared by OnTerminationSignal, UpstreamDoor, RunInterrupted, RunExitStatus,
// PrepareInterruptedJson and RunInTrees.
RunSignalState g_runSignals;

// The JSON document of a run ended by a second signal, prepared before the run starts.
char g_interruptedJson[16384];
// Stays 0 until PrepareInterruptedJson fills the buffer. The handler writes the buffer only while
// JsonPending is set.
std::size_t g_interruptedJsonLength = 0;

// errno is saved and restored so that the code the signal interrupted sees its own errno.
void OnTerminationSignal(int /*signal*/) {
  const int saved = errno;
  // Interrupted is already set, so this is the second signal, which ends the process with
  // kRunExitInterrupted.
  if (g_runSignals.Interrupted) {
    EndStartedServersNow();
    if (g_runSignals.JsonPending) {
      [[maybe_unused]] const ssize_t n =
          ::write(STDOUT_FILENO, g_interruptedJson, g_interruptedJsonLength);
    }
    ::_exit(kRunExitInterrupted);
  }
  // From now on RunInterrupted is true, so no further connection is opened and no further question
  // is asked.
  g_runSignals.Interrupted = 1;
  // -1 when no door is open, for example after UpstreamDoor's destructor. Then only the flag is
  // set.
  const int fd = g_runSignals.OrderFd;
  if (fd >= 0) {
    // A frame header: command STS_TERM and data length 0, both 16-bit big-endian.
    const unsigned char frame[4] = {static_cast<unsigned char>(STS_TERM >> 8),
                                    static_cast<unsigned char>(STS_TERM & 0xFF), 0, 0};
    // MSG_DONTWAIT keeps the handler from blocking on a full socket. MSG_NOSIGNAL keeps a closed
    // peer from raising SIGPIPE inside the handler.
    [[maybe_unused]] const ssize_t n =
        ::send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  errno = saved;
}

// The upstream channel of this process and the signal handlers that feed it; undone on scope
// exit.
class UpstreamDoor {
 public:
  // Not copyable, because the destructor restores the handlers and releases the channel, and that
  // must happen once.
  UpstreamDoor() = default;
  UpstreamDoor(const UpstreamDoor&) = delete;
  UpstreamDoor& operator=(const UpstreamDoor&) = delete;
  // Default handlers are restored and OrderFd is cleared before writer_ is destroyed after this
  // body, so no signal can write to a closed descriptor. The channel is released only while its
  // record still exists.
  ~UpstreamDoor() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    g_runSignals.OrderFd = -1;
    SetInterruptFlag(nullptr);
    if (upstream >= 0 && GetChannelRecord(static_cast<uint32_t>(upstream)) != nullptr)
      RelChannel(static_cast<uint32_t>(upstream));
  }

  // fds[0] becomes the socket of a new channel and fds[1] the end the handler writes to. On each
  // early return, UniqueFd closes whichever end is still owned. SOCK_CLOEXEC keeps both ends out
  // of any program this process executes.
  bool Open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    UniqueFd mine(fds[0]);
    writer_.reset(fds[1]);
    uint32_t channel = 0;
    if (GetChannel('S', true, channel) != CL_OK) return false;
    if (SetSocket(channel, mine.get()) != CL_OK) {
      RelChannel(channel);
      return false;
    }
    // Release follows the successful SetSocket, so the descriptor is not closed here as well.
    mine.release();  // the channel table owns it
    upstream = static_cast<int32_t>(channel);
    // Each Open starts without an interrupt, whether it serves a run or a profile test.
    g_runSignals.Interrupted = 0;
    // OrderFd is set before the handlers are installed, so the first signal already has somewhere
    // to write.
    g_runSignals.OrderFd = writer_.get();
    SetInterruptFlag(&g_runSignals.Interrupted);
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking connect or receive must end
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A write to a closed connection then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }

  // Passed by reference to OpenConnection, ExecuteQuestion, ShutdownAllConnections and
  // TestProfile.
  int32_t upstream = -1;  // the connection client's upstream channel; -1 once it is closed

 private:
  UniqueFd writer_;
};

// This side's trace (CommLib errors, and the protocol with --trace) goes to WORK/Log/tav.log.
void StartTrace(unsigned trace) {
  // TRACE_ERRORS is always added, so CommLib errors are logged even at trace level 0.
  std::string logDir;
  BuildLogDir(logDir);
  TraceInit((logDir + "/tav.log").c_str(), "tav", 'C', trace | TRACE_ERRORS);
}

// The channel table, the upstream channel with its signal door, an empty connection table.
bool StartClientSide(UpstreamDoor& door) {
  // The channel table comes first, because door.Open takes its channel from it. The connection
  // table is reset last.
  uint32_t total = 0;
  if (InitChannels(0, kRunChannels, total, true, true) != CL_OK) {
    PrintFailure("cannot set up the channel table");
    return false;
  }
  if (!door.Open()) {
    PrintFailure("cannot set up the channel for termination orders");
    return false;
  }
  ResetConnectionClient();
  return true;
}

// ---- Options ----

struct RunOptions {
  CliArgs Args;
  std::vector<std::string> Profiles;
  std::string Output;
  std::vector<AskedQuestion> Questions;
  // Either a TCP port from 1 to 65535 or kListenerSocketPort when a Unix-domain socket is used.
  int Port = 0;
  // Seconds. ParseRunOptions refuses 0, so every run has a limit.
  unsigned long TimeLimit = 0;
  unsigned Trace = 0;
};

// The listener to connect to: --socket PATH (its Unix-domain socket), else --port, else
// TAK_ListenSocket of the configuration (--config, else DefaultConfigFile()), else its TAK_PortNr.
// A socket is handed to the connection client, and `port` becomes kListenerSocketPort.
bool SettlePort(const CliArgs& args, int& port) {
  // --socket with an empty path, or together with --port, is refused. A --port outside 1 to 65535,
  // such as 0 or 65536, is refused, and TAK_PortNr is held to the same range.
  unsigned long value = 0;
  if (args.Has("socket")) {
    if (args.Has("port") || args.Value("socket").empty()) {
      PrintFailure("--socket takes the path of the listener's socket, and excludes --port");
      return false;
    }
    SetListenerSocket(args.Value("socket"));
    port = kListenerSocketPort;
    return true;
  }
  if (args.Has("port")) {
    if (ParseDecimal(args.Value("port"), value) && value > 0 && value < 65536) {
      port = static_cast<int>(value);
      return true;
    }
    PrintFailure("--port takes a port number from 1 to 65535");
    return false;
  }
  const std::string config = args.Value("config", DefaultConfigFile());
  ConfigParams params;
  if (const int rc = GetParams(config.c_str(), params); rc != CL_OK) {
    PrintFailure("no --port, and the configuration file " + config +
                 " cannot be read: " + SysGetErrorMessage(rc));
    return false;
  }
  if (!params.TakListenSocket.empty()) {
    SetListenerSocket(params.TakListenSocket);
    port = kListenerSocketPort;
    return true;
  }
  if (params.TakPort <= 0 || params.TakPort >= 65536) {
    PrintFailure("no --port, and the configuration file " + config +
                 " names neither TAK_ListenSocket nor TAK_PortNr");
    return false;
  }
  port = static_cast<int>(params.TakPort);
  return true;
}

// Every question definition of the group, in name order.
bool ListGroupQuestions(const std::string& group, std::vector<AskedQuestion>& questions) {
  // The name is checked before it is made into a path.
  if (!IsLegalGroupName(group)) {
    PrintFailure("'" + group + "' is not a legal group name");
    return false;
  }
  std::string dir;
  BuildGroupDirSpec(group, dir);
  TStrings files;
  OSError err;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), "*.xml", files, err)) {
    PrintOSError(stderr, "cannot list the group " + group, err);
    return false;
  }
  std::vector<std::string> names;
  for (int32_t i = 0; i < files.Count(); ++i) {
    std::string name;
    ExtractFileName(files[i], name);
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  // The questions are named GROUP/NAME in sorted order: "b.xml" and "a.xml" give "G/a.xml" then
  // "G/b.xml". The number stays empty until ReadQuestionNumbers fills it.
  for (const std::string& name : names) questions.push_back({group + "/" + name, group, name, {}});
  if (questions.empty()) {
    PrintFailure("the group " + group + " holds no question");
    return false;
  }
  return true;
}

// Reads the command line (trees not yet open); false after printing what is wrong.
bool ParseRunOptions(int argc, char** argv, int first, RunOptions& o) {
  std::string error;
  const CliSpec spec{{"top", "work", "config", "profile", "output", "port", "socket", "time-limit",
                      "trace", "args", "group"},
                     {"pack", "json"}};
  if (!ParseCliArgs(argc, argv, first, spec, o.Args, error)) {
    PrintFailure(error + " (see: tav help run)");
    return false;
  }
  const CliArgs& args = o.Args;
  o.Profiles = args.ValuesOf("profile");
  o.Output = args.Value("output");
  // Exactly one of question paths or --group must be given. The comparison is true both when
  // neither is present and when both are.
  if (o.Profiles.empty() || o.Output.empty() || (args.Positional.empty() == !args.Has("group"))) {
    PrintFailure(
        "usage: tav run --profile P [--profile Q ...] --output O [options] GROUP/QUESTION.xml ... "
        "| "
        "--group G");
    return false;
  }
  // Each pair is compared. Checking the address skips comparing an entry with itself, so only a
  // true repeat is reported.
  for (const std::string& p : o.Profiles) {
    for (const std::string& q : o.Profiles) {
      if (&p != &q && p == q) {
        PrintFailure("profile " + p + " is given twice");
        return false;
      }
    }
  }
  if (!IsLegalOutputName(o.Output)) {
    PrintFailure("'" + o.Output + "' is not a legal output name");
    return false;
  }
  // With --group the list of positional arguments is empty, and the group's questions are added
  // later in PrepareQuestions.
  if (!ParseQuestionPaths(args.Positional, o.Questions) || !ParseTimeLimit(args, o.TimeLimit))
    return false;
  if (o.TimeLimit == 0) {
    // 0 would be a wait without limit: a run always has one.
    PrintFailure(args.Has("time-limit")
                     ? "--time-limit takes a number of seconds from 1"
                     : "no --time-limit, and the connection time-out (CONNECTION_TIMEOUT) gives none: "
                       "give --time-limit SECONDS");
    return false;
  }
  std::string traceText;
  // Port and trace are settled last, after the cheaper checks.
  return SettlePort(args, o.Port) && ParseTrace(args, o.Trace, traceText);
}

// After the trees are open: the group's questions, every question's number, the profiles.
bool PrepareQuestions(RunOptions& o) {
  // The group directory is found through the opened trees, which is why listing waits until after
  // OpenTrees.
  if (o.Args.Has("group") && !ListGroupQuestions(o.Args.Value("group"), o.Questions)) return false;
  TAVError rec;
  return ReadQuestionNumbers(o.Questions, rec);
}

// Creates the output, or opens it when it exists.
bool OpenRunOutput(const std::string& output, TAVError& rec) {
  // Either branch leaves the output open. RunInTrees closes it after the run.
  std::string dir;
  BuildTotalOutputDirSpec(output, dir);
  const bool ok = __DirExists(dir.c_str()) ? OpenOutput(output, rec) : CreateOutput(output, rec);
  if (!ok) PrintTAVError(stderr, "cannot open the output " + output, rec);
  return ok;
}

// ---- The run ----

class RunProgress {
 public:
  // Progress is drawn only when stderr is a terminal. "\r%40s\r" blanks the line with 40 spaces
  // and returns the cursor.
  RunProgress(std::size_t total) : total_(total), terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~RunProgress() {
    if (terminal_ && shown_) std::fprintf(stderr, "\r%40s\r", "");
  }
  // Called before each question, so the count shows the runs finished so far: [0/6], then [1/6],
  // and so on.
  void Show(std::size_t done) {
    if (!terminal_) return;
    std::fprintf(stderr, "\r[%zu/%zu]", done, total_);
    std::fflush(stderr);
    shown_ = true;
  }
  // Clears the count before a result line is printed.
  void Clear() {
    if (terminal_ && shown_) std::fprintf(stderr, "\r%40s\r", "");
  }

 private:
  std::size_t total_;
  bool terminal_;
  bool shown_ = false;
};

// "2026-12-13T08:15:30.123Z": a moment of the wall clock in UTC with milliseconds.
std::string IsoUtcNow() {
  const SystemTime now = ReadWallClock();
  const std::time_t seconds = static_cast<std::time_t>(now.Seconds);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The milliseconds are appended after the seconds that strftime wrote, which gives the ".123Z"
  // of the example.
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.Milliseconds);
  return text;
}

// Mess alone, or Mess followed by " [Info]" when Info is not empty.
std::string ErrorText(const TAVError& rec) {
  std::string text = rec.Mess;
  if (!rec.Info.empty()) text += " [" + rec.Info + "]";
  return text;
}

// The result line of a question: on stdout, or on stderr when stdout holds the JSON document.
void PrintResultLine(FILE* out, const RunQuestionResult& r) {
  // Timed-out and error runs share one text, the error number and message. The line holds profile,
  // group/question, status, seconds and the data-out name, or "-" when there is none.
  std::string status;
  switch (r.Status) {
    case RunQuestionStatus::Answered:
      status = "answered";
      break;
    case RunQuestionStatus::Failed:
      status = "failed (status " + std::to_string(r.ExitStatus) + ")";
      break;
    case RunQuestionStatus::TimedOut:
    case RunQuestionStatus::Error:
      status = "error " + std::to_string(r.ErrorNumber) + ": " + r.ErrorText;
      break;
    case RunQuestionStatus::NotRun:
      status = "not run: " + r.ErrorText;
      break;
  }
  std::fprintf(out, "%s  %s/%s  %s  %.3f s  %s\n", r.Profile.c_str(), r.Group.c_str(),
               r.Question.c_str(), status.c_str(), r.Seconds,
               r.DataOut.empty() ? "-" : r.DataOut.c_str());
  std::fflush(out);
}

// Copies the identity of the question run. Status, times and errors keep their defaults.
RunQuestionResult NewResult(const AskedQuestion& q, const std::string& profile) {
  RunQuestionResult r;
  r.Profile = profile;
  r.Group = q.Group;
  r.Question = q.Question;
  r.Number = q.Number;
  return r;
}

RunQuestionResult NotRun(const AskedQuestion& q, const std::string& profile, const char* why) {
  RunQuestionResult r = NewResult(q, profile);
  r.Status = RunQuestionStatus::NotRun;
  r.ErrorText = why;
  return r;
}

// --args is passed as a pointer only when the option was given, so an empty value stays distinct
// from no value. Start and End are wall-clock stamps for the report, while Seconds comes from the
// steady clock so a clock change cannot distort it. The file names are read even when execution
// fails.
RunQuestionResult AskOnConnection(const RunOptions& o, const AskedQuestion& q,
                                  const std::string& profile, int32_t& upstream) {
  RunQuestionResult r = NewResult(q, profile);
  const std::string extra = o.Args.Value("args");
  TStrings record;
  std::string data;
  BuildQuestionRecord(o.TimeLimit, q.Number, q.Group, q.Question, profile,
                      o.Args.Has("args") ? &extra : nullptr, record, data);
  TAVError rec;
  int killed = 0;
  r.Start = IsoUtcNow();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = ExecuteQuestion(o.Trace, record, data.data(), static_cast<int32_t>(data.size()),
                                  upstream, killed, rec);
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.End = IsoUtcNow();
  const ExecuteResults& results = LastExecuteResults();
  // The documents lie in the output directory (printed with the summary); the name says which.
  ExtractFileName(results.OutXmlFile, r.DataOut);
  ExtractFileName(results.LogXmlFile, r.DataLog);
  r.ExitStatus = results.Status;
  if (!ok) {
    // Only TAV_ERR_TIMEOUT_EXCEEDED counts as timed out. Any other failure is an error.
    r.Status = rec.Number == TAV_ERR_TIMEOUT_EXCEEDED ? RunQuestionStatus::TimedOut
                                                      : RunQuestionStatus::Error;
    r.ErrorNumber = rec.Number;
    r.ErrorText = ErrorText(rec);
  } else {
    // A run that executed is answered only when its exit status is 0.
    r.Status = results.Status == 0 ? RunQuestionStatus::Answered : RunQuestionStatus::Failed;
  }
  return r;
}

struct RunOutcome {
  std::vector<RunConnectionResult> Connections;
  std::vector<RunQuestionResult> Results;
  int Opened = 0;
  bool ConnectionFailed = false;
};

// Also true when the communication library's program state has left normal.
bool RunInterrupted() { return g_runSignals.Interrupted || ProgState() != PROG_STATE_NORMAL; }

// Opens one connection per profile and keeps going past failures. It then asks each question on
// every opened connection, question by question: 3 questions and 2 opened profiles make 6 runs.
// The connections are shut down at the end, even after an interrupt.
void RunQuestions(const RunOptions& o, UpstreamDoor& door, RunOutcome& out) {
  // With --json, stdout is kept for the single document, so the result lines go to stderr.
  FILE* lines = o.Args.Flag("json") ? stderr : stdout;
  std::vector<std::string> open;
  for (const std::string& profile : o.Profiles) {
    TAVError rec;
    int killed = 0;
    RunConnectionResult c;
    c.Profile = profile;
    // After an interrupt, the remaining profiles are recorded as not opened and the run counts as
    // a connection failure.
    if (RunInterrupted()) {
      out.ConnectionFailed = true;
      c.ErrorText = "not opened: the run was interrupted";
      std::fprintf(stderr, "tav: profile %s: not opened, the run was interrupted\n",
                   profile.c_str());
    } else if (OpenConnection(o.Trace, GetConnectionTimeout(), o.Port, profile, door.upstream,
                              killed, rec)) {
      open.push_back(profile);
      c.Opened = true;
    } else {
      out.ConnectionFailed = true;
      c.ErrorNumber = rec.Number;
      c.ErrorText = ErrorText(rec);
      PrintTAVError(stderr, "cannot open the connection of profile " + profile, rec);
    }
    out.Connections.push_back(std::move(c));
  }
  out.Opened = static_cast<int>(open.size());
  RunProgress progress(o.Questions.size() * open.size());
  std::size_t done = 0;
  for (const AskedQuestion& q : o.Questions) {
    for (const std::string& profile : open) {
      progress.Show(done);
      RunQuestionResult r;
      uint32_t channel = 0, pid = 0;
      long index = -1;
      int32_t position = -1;
      if (RunInterrupted()) {
        r = NotRun(q, profile, "the run was interrupted");
      } else if (!GetConnectionEntry(profile, channel, pid, index, position)) {
        r = NotRun(q, profile, "the connection is gone");
      } else {
        r = AskOnConnection(o, q, profile, door.upstream);
      }
      ++done;
      progress.Clear();
      PrintResultLine(lines, r);
      out.Results.push_back(std::move(r));
    }
  }
  int killed = 0;
  ShutdownAllConnections(o.Trace, door.upstream, killed);
}

// "failed" counts every run that was not answered, including timed-out and not-run ones.
void PrintSummary(const RunOutcome& out, std::size_t profiles, const std::string& outputDir,
                  const std::string& service, const std::string& archive) {
  int answered = 0;
  for (const RunQuestionResult& r : out.Results)
    answered += r.Status == RunQuestionStatus::Answered ? 1 : 0;
  std::printf("%zu question runs: %d answered, %zu failed; %d of %zu connections opened\n",
              out.Results.size(), answered, out.Results.size() - static_cast<std::size_t>(answered),
              out.Opened, profiles);
  std::printf("output:           %s\n", outputDir.c_str());
  if (!service.empty()) std::printf("service document: %s\n", service.c_str());
  if (!archive.empty()) std::printf("archive:          %s\n", archive.c_str());
}

// The checks run in order of priority: interrupt, then a connection that did not open, then any
// question not answered.
int RunExitStatus(const RunOutcome& out) {
  if (g_runSignals.Interrupted) return kRunExitInterrupted;
  if (out.ConnectionFailed) return kRunExitConnectionFailed;
  for (const RunQuestionResult& r : out.Results) {
    if (r.Status != RunQuestionStatus::Answered) return kRunExitQuestionFailed;
  }
  return kRunExitOk;
}

// Prepares the document a second signal writes: the run's frame without results.
void PrepareInterruptedJson(const RunOptions& o, const std::string& outputDir,
                            const std::string& service) {
  // Only the frame of the run: no connections or results, with Complete false.
  RunSummary summary;
  summary.Profiles = static_cast<int>(o.Profiles.size());
  summary.Output = outputDir;
  summary.ServiceDocument = service;
  summary.ExitStatus = kRunExitInterrupted;
  summary.Interrupted = true;
  summary.Complete = false;
  const std::string json = RunSummaryJson(summary) + "\n";
  // A document larger than the buffer is not stored, and JsonPending stays 0, so a second signal
  // writes nothing rather than a cut document.
  if (json.size() > sizeof g_interruptedJson) return;  // never a cut document
  g_interruptedJsonLength = json.size();
  std::memcpy(g_interruptedJson, json.data(), g_interruptedJsonLength);
  // JsonPending is set only after the buffer is full, so the handler never writes a partly copied
  // document.
  g_runSignals.JsonPending = 1;
}

// The run between opening the trees and closing them.
int RunInTrees(RunOptions& o) {
  // Every step up to opening the service document is setup and returns kRunExitSetup before any
  // question is asked. If the service document cannot be opened, the output is closed again.
  StartTrace(o.Trace);
  if (!PrepareQuestions(o)) return kRunExitSetup;
  for (const std::string& profile : o.Profiles) {
    TAVError rec;
    if (!ProfileExists("tav", profile, rec)) {
      PrintTAVError(stderr, "profile " + profile, rec);
      return kRunExitSetup;
    }
  }
  // The door lives until the function returns, so signals keep reaching the handler while the
  // output is closed, packed and summarised.
  UpstreamDoor door;
  if (!StartClientSide(door)) return kRunExitSetup;
  TAVError rec;
  if (!OpenRunOutput(o.Output, rec)) return kRunExitSetup;
  std::string outputDir;
  GetCurrentOutputDirSpec(outputDir);
  if (!OpenXMLOutput(o.Output, rec)) {
    PrintTAVError(stderr, "cannot open the service document", rec);
    CloseOutput(o.Output, rec);
    return kRunExitSetup;
  }
  const std::string service = CurrentServiceFSpec();
  const bool json = o.Args.Flag("json");
  // Prepared before any question, so a second signal during the run still produces a JSON
  // document.
  if (json) PrepareInterruptedJson(o, outputDir, service);
  RunOutcome out;
  RunQuestions(o, door, out);
  // Later steps can override this status: closing the service document or packing can set
  // kRunExitSetup, and an interrupt sets kRunExitInterrupted.
  int status = RunExitStatus(out);
  if (!CloseXMLOutput(rec)) {
    PrintTAVError(stderr, "cannot close the service document", rec);
    status = kRunExitSetup;
  }
  TAVError closeRec;
  // A failure to close the output is reported but does not change the status.
  if (!CloseOutput(o.Output, closeRec)) PrintTAVError(stderr, "cannot close the output", closeRec);
  std::string archive;
  // Packing is skipped after an interrupt. A failed pack reports no archive and sets
  // kRunExitSetup.
  if (o.Args.Flag("pack") && !g_runSignals.Interrupted && !GetOutput(0, o.Output, archive, rec)) {
    PrintTAVError(stderr, "cannot pack the output", rec);
    archive.clear();
    status = kRunExitSetup;
  }
  if (g_runSignals.Interrupted) {
    std::fprintf(stderr, "tav: the run was interrupted\n");
    status = kRunExitInterrupted;
  }
  if (json) {
    RunSummary summary;
    summary.Connections = out.Connections;
    summary.Results = out.Results;
    summary.Profiles = static_cast<int>(o.Profiles.size());
    summary.Opened = out.Opened;
    summary.Output = outputDir;
    summary.ServiceDocument = service;
    summary.Archive = archive;
    summary.ExitStatus = status;
    summary.Interrupted = g_runSignals.Interrupted != 0;
    const std::string document = RunSummaryJson(summary);
    // Cleared before the final document is printed, so a second signal no longer writes the
    // prepared document after it.
    g_runSignals.JsonPending = 0;
    std::printf("%s\n", document.c_str());
    std::fflush(stdout);
  } else {
    PrintSummary(out, o.Profiles.size(), outputDir, service, archive);
  }
  return status;
}

}  // namespace

// These names appear in the JSON "status" field. A value outside the enumeration maps to "error".
const char* RunQuestionStatusName(RunQuestionStatus status) {
  switch (status) {
    case RunQuestionStatus::Answered:
      return "answered";
    case RunQuestionStatus::Failed:
      return "failed";
    case RunQuestionStatus::TimedOut:
      return "timed_out";
    case RunQuestionStatus::Error:
      return "error";
    case RunQuestionStatus::NotRun:
      return "not_run";
  }
  return "error";
}

std::string RunSummaryJson(const RunSummary& s) {
  // One slot per status, indexed by the status's integer value.
  int counts[5] = {0, 0, 0, 0, 0};  // by RunQuestionStatus
  std::string results;
  for (const RunQuestionResult& r : s.Results) {
    ++counts[static_cast<int>(r.Status)];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.Seconds);
    if (!results.empty()) results += ", ";
    results += "{\"profile\": " + JsonString(r.Profile) + ", \"group\": " + JsonString(r.Group) +
               ", \"question\": " + JsonString(r.Question) +
               ", \"question_number\": " + JsonString(r.Number) +
               ", \"status\": " + JsonString(RunQuestionStatusName(r.Status)) +
               ", \"start\": " + JsonString(r.Start) + ", \"end\": " + JsonString(r.End) +
               ", \"seconds\": " + seconds + ", \"exit_status\": " + std::to_string(r.ExitStatus) +
               ", \"error_number\": " + std::to_string(r.ErrorNumber) +
               ", \"error_text\": " + JsonString(r.ErrorText) +
               ", \"data_out\": " + JsonString(r.DataOut) +
               ", \"data_log\": " + JsonString(r.DataLog) + "}";
  }
  std::string connections;
  for (const RunConnectionResult& c : s.Connections) {
    if (!connections.empty()) connections += ", ";
    connections += "{\"profile\": " + JsonString(c.Profile) +
                   ", \"opened\": " + (c.Opened ? "true" : "false") +
                   ", \"error_number\": " + std::to_string(c.ErrorNumber) +
                   ", \"error_text\": " + JsonString(c.ErrorText) + "}";
  }
  const std::size_t total = s.Results.size();
  const int answered = counts[static_cast<int>(RunQuestionStatus::Answered)];
  // "failed" is total minus answered, so 5 results with 3 answered, 1 timed out and 1 not run give
  // failed 2, timed_out 1 and not_run 1.
  return std::string("{\"format\": \"tav-run/1\"") +
         ", \"complete\": " + (s.Complete ? "true" : "false") +
         ", \"interrupted\": " + (s.Interrupted ? "true" : "false") +
         ", \"exit_status\": " + std::to_string(s.ExitStatus) +
         ", \"questions\": " + std::to_string(total) +
         ", \"answered\": " + std::to_string(answered) +
         ", \"failed\": " + std::to_string(total - static_cast<std::size_t>(answered)) +
         ", \"timed_out\": " + std::to_string(counts[static_cast<int>(RunQuestionStatus::TimedOut)]) +
         ", \"not_run\": " + std::to_string(counts[static_cast<int>(RunQuestionStatus::NotRun)]) +
         ", \"profiles\": " + std::to_string(s.Profiles) +
         ", \"connections_opened\": " + std::to_string(s.Opened) +
         ", \"output\": " + JsonString(s.Output) +
         ", \"service_document\": " + JsonString(s.ServiceDocument) +
         ", \"archive\": " + JsonString(s.Archive) + ", \"connections\": [" + connections +
         "], \"results\": [" + results + "]}";
}

// The command line is checked before the trees are opened. Guard closes the trees on every return
// from RunInTrees.
int TavRun(int argc, char** argv, int first) {
  RunOptions o;
  if (!ParseRunOptions(argc, argv, first, o)) return kRunExitSetup;
  if (!OpenTrees(o.Args)) return kRunExitSetup;
  struct Guard {
    ~Guard() { CloseTrees(); }
  } guard;
  return RunInTrees(o);
}

// Runs without opening the trees. Positional[0] is the action word, so the profile is
// Positional[1].
int ProfileTest(const CliArgs& args) {
  if (args.Positional.size() != 2) {
    PrintFailure("usage: tav profile test NAME [--port N | --socket PATH] [--config FILE]");
    return kExitUsage;
  }
  const std::string& profile = args.Positional[1];
  int port = 0;
  unsigned trace = 0;
  std::string traceText;
  // A bad port, socket or trace option counts as a usage error.
  if (!SettlePort(args, port) || !ParseTrace(args, trace, traceText)) return kExitUsage;
  StartTrace(trace);
  UpstreamDoor door;
  if (!StartClientSide(door)) return kExitFailed;
  TAVError rec;
  int killed = 0;
  // TestProfile opens the connection of the profile through the listener and closes it again. The
  // door's destructor then releases the upstream channel.
  if (!TestProfile(trace, port, profile, door.upstream, killed, rec)) {
    PrintTAVError(stderr, "profile " + profile + " cannot be connected", rec);
    return kExitFailed;
  }
  std::printf("profile %s: connection opened and closed\n", profile.c_str());
  return kExitOk;
}

}  // namespace tak
