// The component listener: accept, handshake, INTF_GET, start the interface program, reap.
#include "listener/TakListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "base/TStrings.h"
#include "commlib/commands.h"
#include "commlib/config.h"
#include "commlib/cs_comm.h"
#include "commlib/ipfilter.h"
#include "commlib/showsccs.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "manager/TAV_CommLib.h"
#include "manager/TAV_Errors.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_ProfileFunc.h"

TAK_IDENT(tak_listener, "@(#)TakListener.cpp\t1.0 2026-12-13");

namespace tak {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFunction = "StartComponentServer";
// Pause of the accept loop after an accept failure that is not "nothing to accept" (out of
// descriptors, say), so that a listening socket that stays readable does not spin the loop.
constexpr int kAcceptPauseMs = 200;
// Longest wire name the trace shows of a refused request.
constexpr std::size_t kTracedNameMax = 80;

// A running component server the listener started.
struct Session {
  in_addr_t Peer = 0;       // peer address, network byte order
  std::string PeerText;     // dotted peer address
  std::string Output;
  std::string Profile;
  unsigned long Number = 0; // running number of the session since start-up
  Clock::time_point Started;
};

// A connection between its acceptance and its INTF_GET (or GEN_STOP).
struct Pending {
  uint32_t Cindex = 0;
  in_addr_t Peer = 0;
  std::string PeerText;
  Clock::time_point Deadline;
  bool Identified = false;   // GEN_PID received
  bool HandedOver = false;   // the socket now belongs to a started program
  bool Released = false;     // the channel is already gone (the library released it)
};

// Process-wide state of the listener: its settings, the listening channel, the signal
// descriptor, the running sessions by process id and the connections in their handshake.
struct ListenerState {
  ListenerOptions Options;
  ConfigParams Params;
  uint32_t Listener = kNoChannel;
  UniqueFd Signals;                  // signalfd of SIGCHLD, SIGTERM and SIGINT
  std::map<pid_t, Session> Sessions;
  std::vector<Pending> Pendings;
  long Instances = 0;                // session limit in total
  long PerSource = 0;                // session limit per peer address
  unsigned long SessionCount = 0;    // sessions started since start-up
  Clock::time_point AcceptPausedUntil{};
  bool Stop = false;
};

ListenerState& L() {
  static ListenerState state;
  return state;
}

// A wire text as the trace may show it: printable ASCII only, cut to a sane length.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kTracedNameMax)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 32 && u < 127 ? c : '?');
  }
  if (text.size() > kTracedNameMax) out += "...";
  return out;
}

std::string DottedAddress(in_addr_t addr) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A peer on this host, by the rule the IP filter admits it always: 127.0.0.1 or the own host
// address. Other loopback addresses count as remote peers, as they do for the filter.
bool IsLocalPeer(in_addr_t addr) {
  if (ntohl(addr) == INADDR_LOOPBACK) return true;
  std::string own;
  GetServerIpAddress(own);
  return own == DottedAddress(addr);
}

long SessionsFrom(in_addr_t peer) {
  long count = 0;
  for (const auto& [pid, session] : L().Sessions) count += session.Peer == peer ? 1 : 0;
  return count;
}

uint32_t PendingFrom(in_addr_t peer) {
  uint32_t count = 0;
  for (const Pending& p : L().Pendings) count += p.Peer == peer ? 1 : 0;
  return count;
}

// A positive limit from the environment, else `fallback`.
long LimitFromEnvironment(const char* key, long fallback) {
  const char* text = std::getenv(key);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || value <= 0) {
    TraceMesg("warning: %s=%s is not a positive number, %ld is used", key, Printable(text).c_str(), fallback);
    return fallback;
  }
  return value;
}

int SendAckWithEmptyText(uint32_t cindex) {
  static const char kEmpty[1] = {'\0'};
  return SendMesg(cindex, GEN_ACK, 1, kEmpty);
}

// Refuses a request: the TAV error message as GEN_NACK, and the reason in the trace.
void Refuse(const Pending& p, const char* what, const TAVError& err) {
  TraceMesg("request of %s refused (%s): %d %s [%s]", p.PeerText.c_str(), what, err.Number, err.Mess.c_str(),
            err.Info.c_str());
  std::string mess;
  ConvertTAVErrorIntoTAVErrorMess('\x01', err, mess);
  SendNackMesg(p.Cindex, static_cast<int32_t>(mess.size() + 1), mess.c_str());
}

void RefuseWith(const Pending& p, const char* what, int number, const std::string& info) {
  TAVError err;
  SetTAVError(kFunction, number, info.c_str(), err);
  Refuse(p, what, err);
}

// Starts `program` for the session on channel `cindex`: the socket is made inheritable in the
// child only, right before the exec, and every signal setting of the listener is undone
// there. A close-on-exec pipe tells the parent whether the exec happened: it closes without
// data on success and carries the exec's errno on failure, so a program that cannot be
// started is refused to the peer instead of acknowledged. False with the OS error in `err`.
bool StartInterfaceProgram(uint32_t cindex, const std::string& program, const std::string& output,
                           const std::string& profile, pid_t& pid, TAVError& err) {
  InitTAVError(err);
  const ListenerState& s = L();
  char level[32];
  std::snprintf(level, sizeof level, "0x%X", TraceCommLib());
  std::vector<std::string> store = {program,  "-s", std::to_string(GetSocket(cindex)), "-a", output, "-b",
                                    profile, "-p", s.Options.ConfigFile,                  "-t", level};
  std::vector<char*> argv;
  for (std::string& arg : store) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailWithErrno(errno, kFunction, TAV_ERR_CREATE_PROCESS, "pipe2", err);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const int sock = GetSocket(cindex);
  std::fflush(nullptr);
  pid = ::fork();
  if (pid < 0) return FailWithErrno(errno, kFunction, TAV_ERR_CREATE_PROCESS, program.c_str(), err);
  if (pid == 0) {
    for (int sig : {SIGCHLD, SIGINT, SIGPIPE, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = EBADF;
    const int rc = SetSocketInheritable(cindex);
    if (rc == 0) {
      // The listener reads its connections without blocking; the started program expects
      // an ordinary blocking socket.
      const int flags = ::fcntl(sock, F_GETFL);
      if (flags >= 0) ::fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
      ::execv(program.c_str(), argv.data());
      error = errno;
    } else if (rc > CL_OS_BASE) {
      error = rc - CL_OS_BASE;
    }
    (void)!::write(writeEnd.get(), &error, sizeof error);
    ::_exit(127);
  }
  writeEnd.reset();
  int error = 0;
  const ssize_t n = RetryOnEintr([&] { return ::read(readEnd.get(), &error, sizeof error); });
  if (n != static_cast<ssize_t>(sizeof error)) return true;
  RetryOnEintr([&] { return ::waitpid(pid, nullptr, 0); });
  pid = -1;
  return FailWithErrno(error, kFunction, TAV_ERR_CREATE_PROCESS, program.c_str(), err);
}

// INTF_GET (output name, profile name): checks, starts the profile's interface program with
// the connection and answers. Names from the wire are checked before they reach a path, a
// command line or the trace; the program is only ever TOP/Interfaces/<interface of the
// profile>, and only when it is an executable file.
void HandleIntfGet(Pending& p, const RecvMesgInfo& msg) {
  ListenerState& s = L();
  TStrings fields;
  if (msg.Data != nullptr && msg.Len > 0) {
    SeparateNullTermFields(msg.Data, static_cast<std::size_t>(msg.Len), fields);
  }
  if (fields.Count() != 2) {
    RefuseWith(p, "fields", TAV_ERR_WRONG_ARGUMENT_COUNT, "INTF_GET");
    return;
  }
  // Bytes behind the request would be read by nobody once the connection is handed over.
  if (msg.MorePending != 0) {
    RefuseWith(p, "data behind INTF_GET", TAV_ERR_COMMLIB_FUNCTION, "INTF_GET");
    return;
  }
  const std::string& output = fields[0];
  const std::string& profile = fields[1];
  if (!IsLegalSessionName(output)) {
    RefuseWith(p, "output name", TAV_ERR_ILLEGAL_OUTPUT_NAME, Printable(output));
    return;
  }
  if (!IsLegalSessionName(profile)) {
    RefuseWith(p, "profile name", TAV_ERR_ILLEGAL_FILE_NAME, Printable(profile));
    return;
  }
  if (static_cast<long>(s.Sessions.size()) >= s.Instances) {
    RefuseWith(p, "session limit", TAV_ERR_CREATE_PROCESS,
               "too many sessions (" + std::to_string(s.Instances) + " running)");
    return;
  }
  if (SessionsFrom(p.Peer) >= s.PerSource) {
    RefuseWith(p, "session limit per peer", TAV_ERR_CREATE_PROCESS,
               "too many sessions from " + p.PeerText + " (" + std::to_string(s.PerSource) + " running)");
    return;
  }
  TAVError err;
  std::string templateName, type, interfaceName;
  if (!GetTemplateTypeInterfaceFromProfile(profile, templateName, type, interfaceName, err)) {
    Refuse(p, "profile", err);
    return;
  }
  if (!IsLegalSessionName(interfaceName)) {
    RefuseWith(p, "interface name", TAV_ERR_PROFILE_INTERFACE_CORRUPT, Printable(interfaceName));
    return;
  }
  std::string program;
  BuildInterfaceFSpec(interfaceName, program);
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    RefuseWith(p, "interface program", TAV_ERR_INTERFACE_NOT_FOUND, program);
    return;
  }
  pid_t pid = -1;
  if (!StartInterfaceProgram(p.Cindex, program, output, profile, pid, err)) {
    Refuse(p, "start", err);
    return;
  }
  Session session;
  session.Peer = p.Peer;
  session.PeerText = p.PeerText;
  session.Output = output;
  session.Profile = profile;
  session.Number = ++s.SessionCount;
  session.Started = Clock::now();
  s.Sessions[pid] = session;
  p.HandedOver = true;
  TraceMesg("session %lu: peer %s, output %s, profile %s, interface %s -> pid %ld", session.Number,
            p.PeerText.c_str(), output.c_str(), profile.c_str(), interfaceName.c_str(), static_cast<long>(pid));
  if (const int rc = SendAckWithEmptyText(p.Cindex); rc != 0) {
    TraceMesg("session %lu: ACK not sent [%s]; the started program will find the connection gone",
              session.Number, SysGetErrorMessage(rc));
  }
}

void HandleStop(const Pending& p) {
  if (!IsLocalPeer(p.Peer)) {
    RefuseWith(p, "GEN_STOP", TAV_ERR_NOT_VALID_ADMINISTRATOR, "GEN_STOP from " + p.PeerText);
    return;
  }
  TraceMesg("GEN_STOP from %s: the listener ends", p.PeerText.c_str());
  SendAckWithEmptyText(p.Cindex);
  L().Stop = true;
}

// Reads what the connection has sent. True when the connection is done with (handed over,
// refused or gone); false while it waits for more.
bool ServePending(Pending& p) {
  for (;;) {
    RecvMesgInfo msg;
    const int rc = RecvMesg(p.Cindex, msg);
    if (rc == CL_WOULD_BLOCK) return false;
    if (rc == CL_BAD_SIZE) {
      p.Released = true;
      TraceMesg("connection of %s dropped: illegal frame", p.PeerText.c_str());
      return true;
    }
    if (rc != CL_OK) {
      TraceIf(TRACE_PROTOCOL, "connection of %s ended before a request [%s]", p.PeerText.c_str(),
              SysGetErrorMessage(rc));
      return true;
    }
    if (!p.Identified) {
      // The answer to the identification comes first.
      if (msg.Cmd != GEN_PID) {
        TraceMesg("connection of %s dropped: %s instead of GEN_PID", p.PeerText.c_str(), DecodeCmd(msg.Cmd));
        SendMesg(p.Cindex, STS_TERM, 0, nullptr);
        return true;
      }
      p.Identified = true;
      continue;
    }
    switch (msg.Cmd) {
      case INTF_GET:
        HandleIntfGet(p, msg);
        return true;
      case GEN_STOP:
        HandleStop(p);
        return true;
      case STS_TERM:
        return true;
      default:
        RefuseWith(p, "command", TAV_ERR_UNKNOWN_COMMAND, DecodeCmd(msg.Cmd));
        return true;
    }
  }
}

void ReleasePending(Pending& p) {
  if (p.Released) return;
  if (Channel* ch = GetChannelRecord(p.Cindex); ch != nullptr && p.HandedOver) {
    // The connection lives on in the started program: close without shutting it down.
    ch->Mode |= CHN_NO_SHUTDOWN;
  }
  RelChannel(p.Cindex);
  p.Released = true;
}

// Accepts the connections waiting in the backlog while slots are free.
void AcceptConnections() {
  ListenerState& s = L();
  while (s.Pendings.size() < kListenerMaxPending) {
    uint32_t idx = 0;
    if (GetChannel('S', false, idx) != CL_OK) return;
    // The identification is sent here, once the peer is known to have a free slot.
    const int rc = AcceptSocket(s.Listener, idx, false);
    if (rc == CL_OK) {
      Pending p;
      p.Cindex = idx;
      p.Peer = GetChannelRecord(idx)->PeerAddress.s_addr;
      p.PeerText = DottedAddress(p.Peer);
      if (PendingFrom(p.Peer) >= kListenerMaxPendingPerSource) {
        TraceMesg("connection of %s dropped: %u connections of it in their handshake", p.PeerText.c_str(),
                  kListenerMaxPendingPerSource);
        RelChannel(idx);
        continue;
      }
      if (const int sent = SendIdentString(idx, false); sent != CL_OK) {
        TraceIf(TRACE_PROTOCOL, "connection of %s dropped: identification not sent [%s]", p.PeerText.c_str(),
                SysGetErrorMessage(sent));
        RelChannel(idx);
        continue;
      }
      p.Deadline = Clock::now() + std::chrono::seconds(kListenerHandshakeSeconds);
      s.Pendings.push_back(std::move(p));
      continue;
    }
    RelChannel(idx);
    if (rc == CL_WOULD_BLOCK) return;
    if (rc == CL_REQUEST_REFUSED) {
      TraceMesg("connection refused by the IP filter (service TAK)");
      continue;
    }
    TraceMesg("accept failed [%s]", SysGetErrorMessage(rc));
    s.AcceptPausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
    return;
  }
}

void ReapChildren() {
  ListenerState& s = L();
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    const auto it = s.Sessions.find(pid);
    if (it == s.Sessions.end()) continue;
    const Session& session = it->second;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - session.Started).count();
    if (WIFSIGNALED(status)) {
      TraceMesg("session %lu ended: pid %ld, peer %s, profile %s, killed by signal %d after %lld ms", session.Number,
                static_cast<long>(pid), session.PeerText.c_str(), session.Profile.c_str(), WTERMSIG(status),
                static_cast<long long>(ms));
    } else {
      TraceMesg("session %lu ended: pid %ld, peer %s, profile %s, exit status %d after %lld ms", session.Number,
                static_cast<long>(pid), session.PeerText.c_str(), session.Profile.c_str(), WEXITSTATUS(status),
                static_cast<long long>(ms));
    }
    s.Sessions.erase(it);
  }
}

void ReadSignals() {
  ListenerState& s = L();
  signalfd_siginfo info{};
  bool child = false;
  while (RetryOnEintr([&] { return ::read(s.Signals.get(), &info, sizeof info); }) ==
         static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) {
      child = true;
    } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
      TraceMesg("%s received: the listener ends", info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
      s.Stop = true;
    }
  }
  if (child) ReapChildren();
}

// Milliseconds until the next handshake deadline or accept pause ends; -1 for none.
int NextTimeout(Clock::time_point now) {
  const ListenerState& s = L();
  Clock::time_point next = Clock::time_point::max();
  for (const Pending& p : s.Pendings) next = std::min(next, p.Deadline);
  if (s.AcceptPausedUntil > now) next = std::min(next, s.AcceptPausedUntil);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
}

void ServeLoop() {
  ListenerState& s = L();
  const int listenSocket = GetSocket(s.Listener);
  std::vector<pollfd> fds;
  while (!s.Stop) {
    const Clock::time_point now = Clock::now();
    const bool accepting = s.Pendings.size() < kListenerMaxPending && s.AcceptPausedUntil <= now;
    fds.assign({{s.Signals.get(), POLLIN, 0}, {listenSocket, static_cast<short>(accepting ? POLLIN : 0), 0}});
    for (const Pending& p : s.Pendings) {
      // Bytes already buffered by the channel are served without waiting.
      const Channel* ch = GetChannelRecord(p.Cindex);
      fds.push_back({GetSocket(p.Cindex), POLLIN, static_cast<short>(ch && ch->PendingCount > 0 ? POLLIN : 0)});
    }
    bool buffered = false;
    for (std::size_t i = 2; i < fds.size(); ++i) buffered = buffered || fds[i].revents != 0;
    if (!buffered) {
      const int n = ::poll(fds.data(), fds.size(), NextTimeout(now));
      if (n < 0 && errno != EINTR) {
        TraceMesg("error during poll [%s]", std::strerror(errno));
        return;
      }
      if (n < 0) continue;
    }
    if (fds[0].revents != 0) ReadSignals();
    if (s.Stop) break;
    const Clock::time_point after = Clock::now();
    std::vector<Pending> kept;
    for (std::size_t i = 0; i < s.Pendings.size(); ++i) {
      Pending& p = s.Pendings[i];
      bool done = false;
      if (s.Stop) {
        // A stop arrived on an earlier connection: the rest are left for the end.
      } else if (fds[i + 2].revents != 0) {
        done = ServePending(p);
      } else if (p.Deadline <= after) {
        TraceMesg("connection of %s dropped: no request within %d seconds", p.PeerText.c_str(),
                  kListenerHandshakeSeconds);
        done = true;
      }
      if (done) {
        ReleasePending(p);
      } else {
        kept.push_back(std::move(p));
      }
    }
    s.Pendings = std::move(kept);
    if (!s.Stop && (fds[1].revents & POLLIN) != 0) AcceptConnections();
  }
}

void PrintUsage(const char* argv0) {
  std::string name;
  ExtractFileName(argv0 ? argv0 : kListenerProgramName, name);
  std::fprintf(stderr,
               "\nusage:\n\n"
               "%s [-V?] [-p ConfigFile] [-t Level] [-P Port]\n\n"
               "-V : Show version information\n"
               "-? : Show command line options\n"
               "-p : Use specific config file (default config.txt)\n"
               "-t : Use specific trace level\n"
               "-P : Listen on this port instead of TAK_PortNr (0: any free port)\n\n",
               name.c_str());
}

// Blocks the signals the loop reads from its signal descriptor and undoes the start-up's
// SIGCHLD setting: children that are ignored are reaped by the system, and their exit
// status could not be logged.
bool SetUpSignals() {
  ListenerState& s = L();
  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&set, sig);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  s.Signals.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  return s.Signals.valid();
}

void EndListener() {
  ListenerState& s = L();
  for (Pending& p : s.Pendings) ReleasePending(p);
  s.Pendings.clear();
  if (s.Listener != kNoChannel) RelChannel(s.Listener);
  s.Listener = kNoChannel;
  ReapChildren();
  TraceMesg("tak_listener ends (%zu sessions still running, %lu started)", s.Sessions.size(), s.SessionCount);
  ExitTAV();
}

}  // namespace

// Profile and interface names follow the rule of output names.
bool IsLegalSessionName(const std::string& name) { return IsLegalOutputName(name); }

void ResetListenerState() { L() = ListenerState{}; }

int ParseListenerOptions(int argc, char** argv, ListenerOptions& options) {
  bool error = false;
  opterr = 0;
  optind = 1;
  int option;
  while ((option = ::getopt(argc, argv, "V?p:t:P:")) != -1) {
    switch (option) {
      case 'V':
        PrintIdents(stdout, kListenerProgramName, RegisteredIdents());
        std::fflush(stdout);
        return kListenerExitOk;
      case 'p': {
        std::string value = optarg;
        RemoveStringQuotes(value);
        options.ConfigFile = value;
        break;
      }
      case 't':
        options.TraceLevel = static_cast<unsigned>(std::strtoul(optarg, nullptr, 0));
        options.CmdLineTraceLevel = true;
        break;
      case 'P': {
        char* end = nullptr;
        const long port = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || port < 0 || port > 65535) {
          error = true;
        } else {
          options.Port = port;
        }
        break;
      }
      default:
        error = true;
        break;
    }
  }
  if (error || optind != argc) {
    PrintUsage(argc > 0 ? argv[0] : nullptr);
    return kListenerExitStartup;
  }
  return -1;
}

int RunListener(const ListenerOptions& options) {
  ListenerState& s = L();
  s.Options = options;
  if (const int rc = SysInit(); rc != 0) {
    std::fprintf(stderr, "SysInit failed (error is %d)\n", rc);
    return kListenerExitStartup;
  }
  const std::string traceFile = std::string(kListenerProgramName) + ".log";
  unsigned level = options.TraceLevel;
  TraceReuse(traceFile.c_str(), kListenerProgramName, kListenerTraceType, level, 1);
  TraceMesg("InitCommLib");
  if (GetParams(options.ConfigFile.c_str(), s.Params) != 0) {
    TraceMesg("error: config file not found:[%s]", options.ConfigFile.c_str());
    std::fprintf(stderr, "%s: cannot read the configuration file %s\n", kListenerProgramName,
                 options.ConfigFile.c_str());
    return kListenerExitStartup;
  }
  if (!options.CmdLineTraceLevel) level = static_cast<unsigned>(s.Params.TraceLevel);
  SetTraceFlag(level | TRACE_ERRORS);
  if (!SetUpSignals()) {
    TraceMesg("error: signal set-up failed [%s]", std::strerror(errno));
    return kListenerExitStartup;
  }
  if (SetHostAddress(nullptr) != 0) {
    TraceMesg("%s: can't determine IP address for localhost", kListenerProgramName);
    return kListenerExitStartup;
  }
  uint32_t total = 0;
  if (InitChannels(0, kListenerMaxPending + 1, total, true, s.Params.SuppressNameLookUp != 0) != 0) {
    TraceMesg("error: no memory for the channel table");
    return kListenerExitStartup;
  }
  OSError os;
  if (s.Params.TavTopDir.empty() || s.Params.TavWorkDir.empty() ||
      !InitTAV(s.Params.TavTopDir.c_str(), s.Params.TavWorkDir.c_str(), os)) {
    TraceMesg("error: the top and work directories cannot be set up (TAV_TopDir, TAV_WorkDir) [%s]",
              os.Mess.c_str());
    std::fprintf(stderr, "%s: TAV_TopDir and TAV_WorkDir of %s cannot be set up\n", kListenerProgramName,
                 options.ConfigFile.c_str());
    return kListenerExitStartup;
  }
  const long port = options.Port >= 0 ? options.Port : s.Params.TakPort;
  if (port < 0) {
    TraceMesg("error: no port: TAK_PortNr is not set and -P was not given");
    std::fprintf(stderr, "%s: no port: set TAK_PortNr in %s or give -P\n", kListenerProgramName,
                 options.ConfigFile.c_str());
    ExitTAV();
    return kListenerExitStartup;
  }
  if (const int rc = CreateListenSocket(static_cast<int>(port), true, s.Listener, SERVICE_TAK); rc != 0) {
    TraceMesg("error: cannot listen on port %ld [%s]", port, SysGetErrorMessage(rc));
    std::fprintf(stderr, "%s: cannot listen on port %ld: %s\n", kListenerProgramName, port, SysGetErrorMessage(rc));
    ExitTAV();
    return kListenerExitStartup;
  }
  // The channel stays a blocking listener, so its connections may be handed over; only the
  // accept itself must not wait when a peer went away between poll and accept.
  const int listenSocket = GetSocket(s.Listener);
  ::fcntl(listenSocket, F_SETFL, ::fcntl(listenSocket, F_GETFL) | O_NONBLOCK);
  sockaddr_in bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  const long defaultLimit = s.Params.MaxConnections > 0 ? s.Params.MaxConnections : kDefaultMaxConnections;
  s.Instances = LimitFromEnvironment(kListenerInstancesKey, defaultLimit);
  s.PerSource = LimitFromEnvironment(kListenerPerSourceKey, s.Instances);
  TraceMesg("listening on port %d (sessions: %ld in total, %ld per peer address)", ntohs(bound.sin_port),
            s.Instances, s.PerSource);
  std::printf("%s: listening on port %d\n", kListenerProgramName, ntohs(bound.sin_port));
  std::fflush(stdout);
  ServeLoop();
  EndListener();
  return kListenerExitOk;
}

}  // namespace tak
