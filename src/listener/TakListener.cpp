// The component listener: accept, handshake, INTF_GET, start the interface program, reap,
// end sessions past their lifetime.
#include "listener/TakListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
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
#include "commlib/package.h"
#include "commlib/showsccs.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "manager/TAV_CommLib.h"
#include "manager/TAV_Errors.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_ProfileFunc.h"
#include "os/ExtProcess.h"

TAK_IDENT(tak_listener, "@(#)TakListener.cpp\t1.1 2026-12-13");

namespace tak {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFunction = "StartComponentServer";
// Pause of the accept loop after an accept failure that is not "nothing to accept" (out of
// descriptors, say), so that a listening socket that stays readable does not spin the loop.
constexpr int kAcceptPauseMs = 200;
// Connections taken from one listening socket per turn of the loop, so that a flood of
// connects cannot keep the loop from serving the connections it already holds.
constexpr int kAcceptsPerTurn = 64;
// Longest wire name the trace shows of a refused request.
constexpr std::size_t kTracedNameMax = 80;
// Descriptor limit used when the hard limit is unlimited.
constexpr rlim_t kUnlimitedFds = 65536;

// Who is at the other end of a connection. A TCP peer is known by its address; a peer of the
// Unix-domain socket by the user and process the kernel recorded for it, and it counts
// against the limits per user.
struct PeerId {
  bool Unix = false;
  in_addr_t Addr = 0;  // TCP: network byte order
  uid_t Uid = 0;       // Unix-domain
  pid_t Pid = 0;
  std::string Text;    // how log lines and refusals name it

  uint64_t Key() const { return Unix ? (uint64_t{1} << 32) | Uid : Addr; }
};

// A running component server the listener started.
struct Session {
  PeerId Peer;
  std::string Output;
  std::string Profile;
  unsigned long Number = 0;  // running number of the session since start-up
  Clock::time_point Started;
  Clock::time_point Deadline = Clock::time_point::max();  // end of its lifetime
  pid_t Ender = 0;           // the helper ending its process tree, while it runs
};

// A connection between its acceptance and its INTF_GET (or GEN_STOP).
struct Pending {
  uint32_t Cindex = 0;
  PeerId Peer;
  Clock::time_point Deadline;
  bool Identified = false;   // GEN_PID received
  bool HandedOver = false;   // the socket now belongs to a started program
  bool Released = false;     // the channel is already gone (the library released it)
};

// The user the listener runs as after binding (-u).
struct RunAs {
  bool Set = false;
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Process-wide state of the listener: its settings, the listening channels, the signal
// descriptor, the running sessions by process id, the helpers ending sessions and the
// connections in their handshake (oldest first).
struct ListenerState {
  ListenerOptions Options;
  ConfigParams Params;
  RunAs User;
  uint32_t TcpListener = kNoChannel;
  uint32_t UnixListener = kNoChannel;
  std::string SocketPath;            // the Unix-domain socket file this process made
  ino_t SocketInode = 0;             // ... and its inode, so only that file is removed
  UniqueFd Signals;                  // signalfd of SIGCHLD, SIGTERM and SIGINT
  std::map<pid_t, Session> Sessions;
  std::map<pid_t, pid_t> Enders;     // helper pid -> session pid
  std::vector<Pending> Pendings;
  long Instances = 0;                // session limit in total
  long PerSource = 0;                // session limit per peer
  uint32_t MaxPending = kListenerMinPending;  // connections in their handshake
  uint32_t MaxPendingPerPeer = kListenerMinPendingPerPeer;
  long HandshakeSeconds = kDefaultHandshakeTime;
  long LifetimeSeconds = 0;          // 0: sessions live as long as they like
  bool NetworkStop = false;          // GEN_STOP honoured from local TCP peers
  in_addr_t OwnAddress = 0;          // the host's own address, looked up once
  unsigned long SessionCount = 0;    // sessions started since start-up
  Clock::time_point AcceptPausedUntil{};
  bool Stop = false;                 // a requested stop
  bool Fatal = false;                // a fatal error ended the loop
};

ListenerState& L() {
  static ListenerState state;
  return state;
}

// A wire text as the trace may show it: printable ASCII only, cut to a sane length.
std::string Printable(std::string_view text) { return PrintableName(text, kTracedNameMax); }

std::string DottedAddress(in_addr_t addr) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The login name of a user id from the local user database; empty when it has none.
std::string UserName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return pw.pw_name;
}

// Names the peer of an accepted channel. The kernel's record of a Unix-domain peer is taken
// at once, while the connecting process is surely the one that connected.
PeerId IdentifyPeer(uint32_t cindex) {
  PeerId peer;
  const Channel* ch = GetChannelRecord(cindex);
  if (ch != nullptr && ch->UnixDomain) {
    peer.Unix = true;
    gid_t gid = 0;
    if (GetPeerCredentials(cindex, peer.Pid, peer.Uid, gid) != CL_OK) {
      // Unknown credentials count as nobody's: no stop, the most restricted limits.
      peer.Uid = static_cast<uid_t>(-1);
      peer.Pid = 0;
      peer.Text = "local peer of unknown user";
      return peer;
    }
    const std::string name = UserName(peer.Uid);
    peer.Text = "uid " + std::to_string(peer.Uid) + (name.empty() ? "" : " (" + name + ")") + ", pid " +
                std::to_string(peer.Pid);
    return peer;
  }
  if (ch != nullptr) peer.Addr = ch->PeerAddress.s_addr;
  peer.Text = DottedAddress(peer.Addr);
  return peer;
}

// A TCP peer on this host, by the rule the IP filter admits it always: 127.0.0.1 or the own
// host address. Other loopback addresses count as remote peers, as they do for the filter.
bool IsLocalPeer(in_addr_t addr) {
  return ntohl(addr) == INADDR_LOOPBACK || (L().OwnAddress != 0 && addr == L().OwnAddress);
}

long SessionsFrom(uint64_t key) {
  long count = 0;
  for (const auto& [pid, session] : L().Sessions) count += session.Peer.Key() == key ? 1 : 0;
  return count;
}

uint32_t PendingFrom(uint64_t key) {
  uint32_t count = 0;
  for (const Pending& p : L().Pendings) count += p.Peer.Key() == key ? 1 : 0;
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
  TraceMesg("request of %s refused (%s): %d %s [%s]", p.Peer.Text.c_str(), what, err.Number, err.Mess.c_str(),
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

// ---- The interface program ----

// Empty when nobody but root and this process's user can change the file or directory `st`
// describes; else why not.
std::string WhoMayChange(const struct stat& st) {
  const uid_t self = ::geteuid();
  char text[160];
  if (st.st_uid != 0 && st.st_uid != self) {
    std::snprintf(text, sizeof text, "owned by uid %lu", static_cast<unsigned long>(st.st_uid));
    return text;
  }
  if ((st.st_mode & S_IWOTH) != 0) return "writable by every user";
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    std::snprintf(text, sizeof text, "writable by group %lu", static_cast<unsigned long>(st.st_gid));
    return text;
  }
  return {};
}

// Settles the program of an interface: the installed file (symbolic links followed) must be an
// executable file, and neither it nor its directory may be changeable by anyone but root and
// this process's user, since whoever can change it would run code as this user. True with the
// resolved path; false with the TAV error number and info for the refusal.
bool CheckInterfaceProgram(const std::string& installed, std::string& resolved, int& number, std::string& info) {
  number = TAV_ERR_INTERFACE_NOT_FOUND;
  info = installed;
  char real[PATH_MAX];
  if (::realpath(installed.c_str(), real) == nullptr) return false;
  resolved = real;
  struct stat st {};
  if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode) || ::access(real, X_OK) != 0) return false;
  number = TAV_ERR_CREATE_PROCESS;
  if (std::string why = WhoMayChange(st); !why.empty()) {
    info = "interface program " + resolved + " is " + why;
    return false;
  }
  std::string dir;
  ExtractFilePath(resolved, dir);
  if (dir.empty()) dir = "/";
  if (::stat(dir.c_str(), &st) != 0) {
    info = "directory " + dir + " of the interface program: " + std::strerror(errno);
    return false;
  }
  if (std::string why = WhoMayChange(st); !why.empty()) {
    info = "directory " + dir + " of the interface program is " + why;
    return false;
  }
  return true;
}

// Every signal setting of the listener undone, for a child before it runs anything.
void ResetSignalsInChild() {
  for (int sig : {SIGCHLD, SIGINT, SIGPIPE, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts `program` (installed as `installed`, shown as argument 0) for the session on channel
// `cindex`: the socket is made inheritable in the child only, right before the exec, and the
// child becomes the leader of a session and process group of its own, so that its whole tree
// can be ended together. A close-on-exec pipe tells the parent whether the exec happened: it
// closes without data on success and carries the exec's errno on failure, so a program that
// cannot be started is refused to the peer instead of acknowledged. False with the OS error
// in `err`.
bool StartInterfaceProgram(uint32_t cindex, const std::string& installed, const std::string& program,
                           const std::string& output, const std::string& profile, pid_t& pid, TAVError& err) {
  InitTAVError(err);
  const ListenerState& s = L();
  char level[32];
  std::snprintf(level, sizeof level, "0x%X", TraceCommLib());
  std::vector<std::string> store = {installed, "-s", std::to_string(GetSocket(cindex)), "-a", output, "-b",
                                    profile,   "-p", s.Options.ConfigFile,                  "-t", level};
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
    ResetSignalsInChild();
    int error = EBADF;
    const int rc = SetSocketInheritable(cindex);
    if (rc == 0 && ::setsid() < 0) {
      error = errno;
    } else if (rc == 0) {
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
// profile>, and only when it is an executable file that only root and this user can change.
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
  if (!IsLegalOutputName(output)) {
    RefuseWith(p, "output name", TAV_ERR_ILLEGAL_OUTPUT_NAME, Printable(output));
    return;
  }
  if (!IsLegalProfileName(profile)) {
    RefuseWith(p, "profile name", TAV_ERR_ILLEGAL_FILE_NAME, Printable(profile));
    return;
  }
  if (static_cast<long>(s.Sessions.size()) >= s.Instances) {
    RefuseWith(p, "session limit", TAV_ERR_CREATE_PROCESS,
               "too many sessions (" + std::to_string(s.Instances) + " running)");
    return;
  }
  if (SessionsFrom(p.Peer.Key()) >= s.PerSource) {
    RefuseWith(p, "session limit per peer", TAV_ERR_CREATE_PROCESS,
               "too many sessions from " + p.Peer.Text + " (" + std::to_string(s.PerSource) + " running)");
    return;
  }
  TAVError err;
  std::string templateName, type, interfaceName;
  if (!GetTemplateTypeInterfaceFromProfile(profile, templateName, type, interfaceName, err)) {
    Refuse(p, "profile", err);
    return;
  }
  if (!IsLegalOutputName(interfaceName)) {
    RefuseWith(p, "interface name", TAV_ERR_PROFILE_INTERFACE_CORRUPT, Printable(interfaceName));
    return;
  }
  std::string installed, program, info;
  BuildInterfaceFSpec(interfaceName, installed);
  int number = 0;
  if (!CheckInterfaceProgram(installed, program, number, info)) {
    RefuseWith(p, "interface program", number, info);
    return;
  }
  pid_t pid = -1;
  if (!StartInterfaceProgram(p.Cindex, installed, program, output, profile, pid, err)) {
    Refuse(p, "start", err);
    return;
  }
  Session session;
  session.Peer = p.Peer;
  session.Output = output;
  session.Profile = profile;
  session.Number = ++s.SessionCount;
  session.Started = Clock::now();
  if (s.LifetimeSeconds > 0) session.Deadline = session.Started + std::chrono::seconds(s.LifetimeSeconds);
  s.Sessions[pid] = session;
  p.HandedOver = true;
  TraceMesg("session %lu: peer %s, output %s, profile %s, interface %s -> pid %ld", session.Number,
            p.Peer.Text.c_str(), output.c_str(), profile.c_str(), interfaceName.c_str(), static_cast<long>(pid));
  if (const int rc = SendAckWithEmptyText(p.Cindex); rc != 0) {
    TraceMesg("session %lu: ACK not sent [%s]; the started program will find the connection gone",
              session.Number, SysGetErrorMessage(rc));
  }
}

// GEN_STOP: over the Unix-domain socket from root or this process's user; over TCP only with
// TAK_NetworkStop, and then only from this host.
void HandleStop(const Pending& p) {
  const ListenerState& s = L();
  if (p.Peer.Unix) {
    if (p.Peer.Uid != 0 && p.Peer.Uid != ::geteuid()) {
      RefuseWith(p, "GEN_STOP", TAV_ERR_NOT_VALID_ADMINISTRATOR,
                 "GEN_STOP from " + p.Peer.Text + ": only root or the listener's user may stop it");
      return;
    }
  } else if (!s.NetworkStop) {
    RefuseWith(p, "GEN_STOP", TAV_ERR_NOT_VALID_ADMINISTRATOR,
               "GEN_STOP from " + p.Peer.Text + ": stopping over TCP is off (TAK_NetworkStop)");
    return;
  } else if (!IsLocalPeer(p.Peer.Addr)) {
    RefuseWith(p, "GEN_STOP", TAV_ERR_NOT_VALID_ADMINISTRATOR, "GEN_STOP from " + p.Peer.Text);
    return;
  }
  TraceMesg("GEN_STOP from %s: the listener ends", p.Peer.Text.c_str());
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
      TraceMesg("connection of %s dropped: illegal frame", p.Peer.Text.c_str());
      return true;
    }
    if (rc != CL_OK) {
      TraceIf(TRACE_PROTOCOL, "connection of %s ended before a request [%s]", p.Peer.Text.c_str(),
              SysGetErrorMessage(rc));
      return true;
    }
    if (!p.Identified) {
      // The answer to the identification comes first.
      if (msg.Cmd != GEN_PID) {
        TraceMesg("connection of %s dropped: %s instead of GEN_PID", p.Peer.Text.c_str(), DecodeCmd(msg.Cmd));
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

// ---- Accepting ----

// The peer holding the most connections in their handshake (the oldest of them first on a tie).
uint64_t HeaviestPeer() {
  std::map<uint64_t, uint32_t> counts;
  uint64_t heaviest = 0;
  uint32_t most = 0;
  for (const Pending& p : L().Pendings) {
    const uint32_t n = ++counts[p.Peer.Key()];
    if (n > most) {
      most = n;
      heaviest = p.Peer.Key();
    }
  }
  return heaviest;
}

// Closes the oldest connection in its handshake of peer `key`, to make room for a newer one:
// a real client completes its handshake within moments of its connect, so the connection that
// has waited longest is the one least likely to be a client about to ask for a session.
void DropOldestPending(uint64_t key, const char* why) {
  ListenerState& s = L();
  const auto it = std::find_if(s.Pendings.begin(), s.Pendings.end(),
                               [key](const Pending& p) { return p.Peer.Key() == key; });
  if (it == s.Pendings.end()) return;
  TraceMesg("connection of %s dropped: %s; its oldest connection in the handshake makes room", it->Peer.Text.c_str(),
            why);
  ReleasePending(*it);
  s.Pendings.erase(it);
}

// Accepts the connections waiting in the backlog of `listener` (a bounded number per turn).
void AcceptConnections(uint32_t listener) {
  ListenerState& s = L();
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    uint32_t idx = 0;
    if (const int rc = GetChannel('S', false, idx); rc != CL_OK) {
      // The table has a slot beyond the handshake table for this accept; none free is a fault.
      TraceMesg("error: no channel for a new connection [%s]", SysGetErrorMessage(rc));
      s.AcceptPausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      return;
    }
    // The identification is sent here, once the peer has a place in the table.
    const int rc = AcceptSocket(listener, idx, false);
    if (rc == CL_OK) {
      Pending p;
      p.Cindex = idx;
      p.Peer = IdentifyPeer(idx);
      const uint64_t key = p.Peer.Key();
      if (PendingFrom(key) >= s.MaxPendingPerPeer) {
        DropOldestPending(key, ("its share of " + std::to_string(s.MaxPendingPerPeer) +
                                " connections in their handshake is taken").c_str());
      } else if (s.Pendings.size() >= s.MaxPending) {
        DropOldestPending(HeaviestPeer(), ("all " + std::to_string(s.MaxPending) +
                                           " handshake places are taken, most of them by this peer").c_str());
      }
      if (const int sent = SendIdentString(idx, false); sent != CL_OK) {
        TraceIf(TRACE_PROTOCOL, "connection of %s dropped: identification not sent [%s]", p.Peer.Text.c_str(),
                SysGetErrorMessage(sent));
        RelChannel(idx);
        continue;
      }
      p.Deadline = Clock::now() + std::chrono::seconds(s.HandshakeSeconds);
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

// ---- Sessions ----

// Ends the process tree of a session past its lifetime. A helper process does it, so that the
// loop goes on serving: the tree is taken while the server still runs (top down, each process
// given its time to end on SIGTERM), then the server's process group is killed for members
// whose parent had already ended. The server stays unreaped until the helper is done, so its
// process group id cannot be taken by another group meanwhile.
void EndSessionTree(pid_t pid, Session& session) {
  ListenerState& s = L();
  TraceMesg("session %lu: lifetime of %ld seconds over (pid %ld, peer %s, profile %s): its process tree is ended",
            session.Number, s.LifetimeSeconds, static_cast<long>(pid), session.Peer.Text.c_str(),
            session.Profile.c_str());
  session.Deadline = Clock::time_point::max();
  std::fflush(nullptr);
  const pid_t helper = ::fork();
  if (helper < 0) {
    TraceMesg("session %lu: no helper to end it [%s]; its process group is killed", session.Number,
              std::strerror(errno));
    ::kill(-pid, SIGKILL);
    return;
  }
  if (helper == 0) {
    ResetSignalsInChild();
    // The helper holds no socket of the listener: a connection it closes stays closed.
    ::close_range(3, ~0U, 0);
    OSError err;
    const bool ended = __KillProcessTreeTopDown(pid, err);
    ::kill(-pid, SIGKILL);
    ::_exit(ended ? 0 : 1);
  }
  session.Ender = helper;
  s.Enders[helper] = pid;
}

void LogSessionEnd(pid_t pid, const Session& session, int status) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - session.Started).count();
  if (WIFSIGNALED(status)) {
    TraceMesg("session %lu ended: pid %ld, peer %s, profile %s, killed by signal %d after %lld ms", session.Number,
              static_cast<long>(pid), session.Peer.Text.c_str(), session.Profile.c_str(), WTERMSIG(status),
              static_cast<long long>(ms));
  } else {
    TraceMesg("session %lu ended: pid %ld, peer %s, profile %s, exit status %d after %lld ms", session.Number,
              static_cast<long>(pid), session.Peer.Text.c_str(), session.Profile.c_str(), WEXITSTATUS(status),
              static_cast<long long>(ms));
  }
}

// Collects the children that have ended: helpers first, then the sessions (a session whose
// helper still runs waits for it, see EndSessionTree).
void ReapChildren() {
  ListenerState& s = L();
  for (auto it = s.Enders.begin(); it != s.Enders.end();) {
    int status = 0;
    if (::waitpid(it->first, &status, WNOHANG) != it->first) {
      ++it;
      continue;
    }
    const auto session = s.Sessions.find(it->second);
    const unsigned long number = session != s.Sessions.end() ? session->second.Number : 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      TraceMesg("session %lu: process tree ended", number);
    } else {
      TraceMesg("error: session %lu: its process tree could not be ended completely (helper status 0x%X)", number,
                static_cast<unsigned>(status));
    }
    if (session != s.Sessions.end()) session->second.Ender = 0;
    it = s.Enders.erase(it);
  }
  for (auto it = s.Sessions.begin(); it != s.Sessions.end();) {
    int status = 0;
    if (it->second.Ender != 0 || ::waitpid(it->first, &status, WNOHANG) != it->first) {
      ++it;
      continue;
    }
    LogSessionEnd(it->first, it->second, status);
    it = s.Sessions.erase(it);
  }
}

void EndExpiredSessions(Clock::time_point now) {
  for (auto& [pid, session] : L().Sessions) {
    if (session.Deadline <= now) EndSessionTree(pid, session);
  }
}

// ---- The loop ----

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

// Milliseconds until the next handshake deadline, session lifetime or end of an accept pause;
// -1 for none.
int NextTimeout(Clock::time_point now) {
  const ListenerState& s = L();
  Clock::time_point next = Clock::time_point::max();
  for (const Pending& p : s.Pendings) next = std::min(next, p.Deadline);
  for (const auto& [pid, session] : s.Sessions) next = std::min(next, session.Deadline);
  if (s.AcceptPausedUntil > now) next = std::min(next, s.AcceptPausedUntil);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// A fatal error ends the loop; the exit status tells a service manager to restart.
void Fatal(const std::string& what) {
  TraceMesg("error: %s: the listener ends", what.c_str());
  L().Fatal = true;
}

void ServeLoop() {
  ListenerState& s = L();
  std::vector<uint32_t> listeners;
  for (uint32_t l : {s.TcpListener, s.UnixListener}) {
    if (l != kNoChannel) listeners.push_back(l);
  }
  const std::size_t first = 1 + listeners.size();  // poll entry of the first pending connection
  std::vector<pollfd> fds;
  while (!s.Stop && !s.Fatal) {
    const Clock::time_point now = Clock::now();
    const bool accepting = s.AcceptPausedUntil <= now;
    fds.assign({{s.Signals.get(), POLLIN, 0}});
    for (uint32_t l : listeners) fds.push_back({GetSocket(l), static_cast<short>(accepting ? POLLIN : 0), 0});
    for (const Pending& p : s.Pendings) {
      // Bytes already buffered by the channel are served without waiting.
      const Channel* ch = GetChannelRecord(p.Cindex);
      fds.push_back({GetSocket(p.Cindex), POLLIN, static_cast<short>(ch && ch->PendingCount > 0 ? POLLIN : 0)});
    }
    bool buffered = false;
    for (std::size_t i = first; i < fds.size(); ++i) buffered = buffered || fds[i].revents != 0;
    if (!buffered) {
      const int n = ::poll(fds.data(), fds.size(), NextTimeout(now));
      if (n < 0 && errno != EINTR) {
        Fatal(std::string("poll failed [") + std::strerror(errno) + "]");
        return;
      }
      if (n < 0) continue;
    }
    if (fds[0].revents != 0) ReadSignals();
    if (s.Stop) break;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if ((fds[1 + i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        Fatal("error status on a listening socket (poll events 0x" + std::to_string(fds[1 + i].revents) + ")");
        return;
      }
    }
    const Clock::time_point after = Clock::now();
    EndExpiredSessions(after);
    std::vector<Pending> kept;
    for (std::size_t i = 0; i < s.Pendings.size(); ++i) {
      Pending& p = s.Pendings[i];
      bool done = false;
      if (s.Stop) {
        // A stop arrived on an earlier connection: the rest are left for the end.
      } else if (fds[first + i].revents != 0) {
        done = ServePending(p);
      } else if (p.Deadline <= after) {
        TraceMesg("connection of %s dropped: no request within %ld seconds", p.Peer.Text.c_str(),
                  s.HandshakeSeconds);
        done = true;
      }
      if (done) {
        ReleasePending(p);
      } else {
        kept.push_back(std::move(p));
      }
    }
    s.Pendings = std::move(kept);
    for (std::size_t i = 0; i < listeners.size() && !s.Stop; ++i) {
      if ((fds[1 + i].revents & POLLIN) != 0) AcceptConnections(listeners[i]);
    }
  }
}

// ---- Start-up ----

void PrintUsage(const char* argv0) {
  std::string name;
  ExtractFileName(argv0 ? argv0 : kListenerProgramName, name);
  std::fprintf(stderr,
               "\nusage:\n\n"
               "%s [-V?] [-p ConfigFile] [-t Level] [-P Port] [-L Address] [-u User]\n\n"
               "-V : Show version information\n"
               "-? : Show command line options\n"
               "-p : Use specific config file (default config.txt; installed: %s)\n"
               "-t : Use specific trace level\n"
               "-P : Listen on this port instead of TAK_PortNr (0: any free port)\n"
               "-L : Listen on this local IPv4 address instead of TAK_ListenAddress\n"
               "     (default 127.0.0.1; \"none\": no TCP socket, only TAK_ListenSocket)\n"
               "-u : Run as this user after binding (required when started as root)\n\n"
               "Configuration keys: TAK_PortNr, TAK_ListenAddress, TAK_ListenSocket (Unix-domain\n"
               "socket, mode 0660), TAK_AdmitOwnNetwork (0), TAK_NetworkStop (0), MaxConnections (16),\n"
               "TAK_MaxConnectionsPerSource (MaxConnections/4), TAK_HandshakeTime (5 s),\n"
               "TAK_DisconnectTime (0 = sessions without a lifetime).\n\n",
               name.c_str(), InstalledConfigFile().c_str());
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

// A start-up failure: the trace line, the same on standard error, exit status 1.
int StartupFailure(const std::string& what) {
  TraceMesg("error: %s", what.c_str());
  std::fprintf(stderr, "%s: %s\n", kListenerProgramName, what.c_str());
  return kListenerExitStartup;
}

// Any of the real, effective or saved user ids is root.
bool StartedAsRoot() {
  uid_t r = 0, e = 0, saved = 0;
  if (::getresuid(&r, &e, &saved) != 0) return true;
  return r == 0 || e == 0 || saved == 0;
}

bool LookUpUser(const std::string& name, RunAs& user, std::string& error) {
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  const int rc = ::getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &found);
  if (rc != 0 || found == nullptr) {
    error = "-u " + name + ": no such user" + (rc != 0 ? std::string(" [") + std::strerror(rc) + "]" : "");
    return false;
  }
  if (pw.pw_uid == 0) {
    error = "-u " + name + ": the listener never runs as root";
    return false;
  }
  user.Set = true;
  user.Name = pw.pw_name;
  user.Uid = pw.pw_uid;
  user.Gid = pw.pw_gid;
  return true;
}

// Raises the soft descriptor limit to the hard one and sizes the handshake table by it.
void SizeHandshakeTable() {
  ListenerState& s = L();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kUnlimitedFds : lim.rlim_max;
    if (lim.rlim_cur < want) {
      rlimit raised{want, lim.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        lim.rlim_cur = want;
      } else {
        TraceMesg("warning: descriptor limit not raised to %lu [%s]", static_cast<unsigned long>(want),
                  std::strerror(errno));
      }
    }
  }
  const rlim_t usable = lim.rlim_cur > kListenerReservedFds ? lim.rlim_cur - kListenerReservedFds : 0;
  s.MaxPending = static_cast<uint32_t>(
      std::clamp<rlim_t>(usable, kListenerMinPending, kListenerMaxPendingCap));
  s.MaxPendingPerPeer = std::max(kListenerMinPendingPerPeer, s.MaxPending / 4);
}

// Drops root for good: supplementary groups of the user, its group, its user id; then makes
// sure that root cannot be regained. Files made before (the trace log, the socket file) are
// handed to the user first.
bool DropPrivileges(const RunAs& user, std::string& error) {
  if (::initgroups(user.Name.c_str(), user.Gid) != 0) {
    error = std::string("initgroups failed [") + std::strerror(errno) + "]";
    return false;
  }
  if (::setgid(user.Gid) != 0) {
    error = std::string("setgid failed [") + std::strerror(errno) + "]";
    return false;
  }
  if (::setuid(user.Uid) != 0) {
    error = std::string("setuid failed [") + std::strerror(errno) + "]";
    return false;
  }
  uid_t r = 0, e = 0, saved = 0;
  gid_t gr = 0, ge = 0, gs = 0;
  if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::getresuid(&r, &e, &saved) != 0 || ::getresgid(&gr, &ge, &gs) != 0 ||
      r != user.Uid || e != user.Uid || saved != user.Uid || gr != user.Gid || ge != user.Gid || gs != user.Gid) {
    error = "root could be regained after the switch to user " + user.Name;
    return false;
  }
  return true;
}

// Opens the listening sockets: TCP on the settled address unless it is "none", and the
// Unix-domain socket when one is configured. Returns 0 or the exit code of a failure.
int OpenListeners() {
  ListenerState& s = L();
  const ListenerOptions& o = s.Options;
  std::string address = !o.ListenAddress.empty() ? o.ListenAddress : s.Params.TakListenAddress;
  if (address.empty()) address = kDefaultListenAddress;
  const bool tcp = address != kListenAddressNone;
  const std::string& path = s.Params.TakListenSocket;
  if (!tcp && path.empty()) {
    return StartupFailure("no socket to listen on: the listen address is \"none\" and TAK_ListenSocket is not set");
  }
  if (tcp) {
    const long port = o.Port >= 0 ? o.Port : s.Params.TakPort;
    if (port < 0) return StartupFailure("no port: set TAK_PortNr in " + o.ConfigFile + " or give -P");
    if (const int rc = CreateListenSocketOn(address.c_str(), static_cast<int>(port), true, s.TcpListener, SERVICE_TAK,
                                            SOMAXCONN);
        rc != 0) {
      return StartupFailure("cannot listen on " + address + " port " + std::to_string(port) + ": " +
                            SysGetErrorMessage(rc));
    }
    // The channel stays a blocking listener, so its connections may be handed over; only the
    // accept itself must not wait when a peer went away between poll and accept.
    const int sock = GetSocket(s.TcpListener);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  }
  if (!path.empty()) {
    if (const int rc = CreateUnixListenSocket(path.c_str(), kListenerSocketMode, true, SOMAXCONN, s.UnixListener);
        rc != 0) {
      return StartupFailure("cannot listen on socket " + path + ": " + SysGetErrorMessage(rc));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      s.SocketPath = path;
      s.SocketInode = st.st_ino;
    }
    const int sock = GetSocket(s.UnixListener);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    // The socket file belongs to the user the listener runs as, and its group may connect.
    const uid_t owner = s.User.Set ? s.User.Uid : ::geteuid();
    const gid_t group = s.User.Set ? s.User.Gid : ::getegid();
    if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), kListenerSocketMode) != 0) {
      return StartupFailure("socket " + path + " cannot be given to uid " + std::to_string(owner) + ", gid " +
                            std::to_string(group) + " [" + std::strerror(errno) + "]");
    }
  }
  return 0;
}

void ReportListening() {
  const ListenerState& s = L();
  if (s.TcpListener != kNoChannel) {
    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    ::getsockname(GetSocket(s.TcpListener), reinterpret_cast<sockaddr*>(&bound), &boundLen);
    TraceMesg("listening on %s port %d", DottedAddress(bound.sin_addr.s_addr).c_str(), ntohs(bound.sin_port));
    std::printf("%s: listening on port %d\n", kListenerProgramName, ntohs(bound.sin_port));
  }
  if (s.UnixListener != kNoChannel) {
    TraceMesg("listening on socket %s", s.SocketPath.c_str());
    std::printf("%s: listening on socket %s\n", kListenerProgramName, s.SocketPath.c_str());
  }
  TraceMesg("sessions: %ld in total, %ld per peer, lifetime %ld s (0: none); handshakes: %u at a time, %u per peer, "
            "%ld s; own network %s, stop over TCP %s",
            s.Instances, s.PerSource, s.LifetimeSeconds, s.MaxPending, s.MaxPendingPerPeer, s.HandshakeSeconds,
            GetAdmitOwnNetwork() ? "admitted" : "not admitted", s.NetworkStop ? "on" : "off");
  std::fflush(stdout);
}

// Releases the channels and removes the socket file this process made (only that file: a
// later listener may have put its own there meanwhile).
void CloseListeners() {
  ListenerState& s = L();
  for (Pending& p : s.Pendings) ReleasePending(p);
  s.Pendings.clear();
  for (uint32_t* l : {&s.TcpListener, &s.UnixListener}) {
    if (*l != kNoChannel) RelChannel(*l);
    *l = kNoChannel;
  }
  if (!s.SocketPath.empty()) {
    struct stat st {};
    if (::lstat(s.SocketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == s.SocketInode &&
        ::unlink(s.SocketPath.c_str()) != 0) {
      TraceMesg("warning: socket %s not removed [%s]", s.SocketPath.c_str(), std::strerror(errno));
    }
    s.SocketPath.clear();
  }
}

// Everything after the trace is open; the exit code.
int StartAndServe() {
  ListenerState& s = L();
  const ListenerOptions& o = s.Options;
  if (GetParams(o.ConfigFile.c_str(), s.Params) != 0) {
    TraceMesg("error: config file not found:[%s]", o.ConfigFile.c_str());
    std::fprintf(stderr, "%s: cannot read the configuration file %s\n", kListenerProgramName, o.ConfigFile.c_str());
    return kListenerExitStartup;
  }
  SetTraceFlag((o.CmdLineTraceLevel ? o.TraceLevel : static_cast<unsigned>(s.Params.TraceLevel)) | TRACE_ERRORS);
  const bool root = StartedAsRoot();
  if (!o.User.empty()) {
    std::string error;
    if (!LookUpUser(o.User, s.User, error)) return StartupFailure(error);
    if (!root) {
      if (s.User.Uid != ::geteuid()) return StartupFailure("-u " + o.User + ": only root can switch to another user");
      s.User.Set = false;  // already that user
    }
  } else if (root) {
    return StartupFailure("started as root: give the user to run as with -u USER");
  }
  SizeHandshakeTable();
  if (!SetUpSignals()) return StartupFailure(std::string("signal set-up failed [") + std::strerror(errno) + "]");
  if (SetHostAddress(nullptr) != 0) return StartupFailure("can't determine IP address for localhost");
  {
    std::string own;
    GetServerIpAddress(own);
    in_addr a{};
    if (::inet_pton(AF_INET, own.c_str(), &a) == 1) s.OwnAddress = a.s_addr;
  }
  uint32_t total = 0;
  // The handshake table, one slot to accept into when it is full, and the two listeners.
  // Peers are logged by address: a reverse look-up could stall the loop on a slow resolver.
  if (InitChannels(0, s.MaxPending + 3, total, true, true) != 0) {
    return StartupFailure("no memory for the channel table");
  }
  SetAdmitOwnNetwork(s.Params.TakAdmitOwnNetwork != 0);
  s.NetworkStop = s.Params.TakNetworkStop != 0;
  s.HandshakeSeconds = s.Params.TakHandshakeTime > 0 ? s.Params.TakHandshakeTime : kDefaultHandshakeTime;
  s.LifetimeSeconds = s.Params.TakDisconnectTime > 0 ? s.Params.TakDisconnectTime : 0;
  // The TCP listener loads the IP filter, which writes a default filter file when there is
  // none (own-network admission on): made as root, it is the user's like the trace log.
  struct stat filterBefore {};
  const bool filterExisted = ::lstat(kFilterFile, &filterBefore) == 0;
  if (const int rc = OpenListeners(); rc != 0) return rc;
  if (s.User.Set) {
    // The trace log was opened as root: it belongs to the user from now on.
    std::vector<std::string> made = {std::string(kListenerProgramName) + ".log"};
    if (!filterExisted) made.emplace_back(kFilterFile);
    for (const std::string& file : made) {
      if (::lchown(file.c_str(), s.User.Uid, s.User.Gid) != 0 && errno != ENOENT) {
        return StartupFailure(file + " cannot be given to user " + s.User.Name + " [" + std::strerror(errno) + "]");
      }
    }
    std::string error;
    if (!DropPrivileges(s.User, error)) return StartupFailure(error);
    TraceMesg("running as user %s (uid %lu, gid %lu)", s.User.Name.c_str(), static_cast<unsigned long>(s.User.Uid),
              static_cast<unsigned long>(s.User.Gid));
  }
  OSError os;
  if (s.Params.TavTopDir.empty() || s.Params.TavWorkDir.empty() ||
      !InitTAV(s.Params.TavTopDir.c_str(), s.Params.TavWorkDir.c_str(), os)) {
    TraceMesg("error: the top and work directories cannot be set up (TAV_TopDir, TAV_WorkDir) [%s]", os.Mess.c_str());
    std::fprintf(stderr, "%s: TAV_TopDir and TAV_WorkDir of %s cannot be set up\n", kListenerProgramName,
                 o.ConfigFile.c_str());
    return kListenerExitStartup;
  }
  s.Instances = LimitFromEnvironment(kListenerInstancesKey,
                                     s.Params.MaxConnections > 0 ? s.Params.MaxConnections : kDefaultMaxConnections);
  s.PerSource = LimitFromEnvironment(kListenerPerSourceKey, s.Params.TakMaxPerSource > 0 ? s.Params.TakMaxPerSource : 1);
  ReportListening();
  ServeLoop();
  ReapChildren();
  TraceMesg("tak_listener ends (%zu sessions still running, %lu started)%s", s.Sessions.size(), s.SessionCount,
            s.Fatal ? " after a fatal error" : "");
  ExitTAV();
  return s.Fatal ? kListenerExitFatal : kListenerExitOk;
}

}  // namespace


void ResetListenerState() { L() = ListenerState{}; }

int ParseListenerOptions(int argc, char** argv, ListenerOptions& options) {
  // Without -p the installed listener reads the installed configuration.
  options.ConfigFile = DefaultConfigFileFor(Installed().SbinDir + "/" + kListenerProgramName);
  bool error = false;
  opterr = 0;
  optind = 1;
  int option;
  while ((option = ::getopt(argc, argv, "V?p:t:P:L:u:")) != -1) {
    switch (option) {
      case 'V':
        PrintIdents(stdout, kListenerProgramName, ProgramIdents(kListenerProgramName));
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
      case 'L': {
        in_addr a{};
        if (std::strcmp(optarg, kListenAddressNone) != 0 && ::inet_pton(AF_INET, optarg, &a) != 1) {
          error = true;
        } else {
          options.ListenAddress = optarg;
        }
        break;
      }
      case 'u':
        if (*optarg == '\0') {
          error = true;
        } else {
          options.User = optarg;
        }
        break;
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
  TraceReuse(traceFile.c_str(), kListenerProgramName, kListenerTraceType, options.TraceLevel, 1);
  TraceMesg("InitCommLib");
  const int rc = StartAndServe();
  CloseListeners();
  return rc;
}

}  // namespace tak
