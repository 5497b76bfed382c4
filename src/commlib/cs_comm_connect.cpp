// Connections: peer names, addresses and host names, connecting, listening and accepting,
// and the identification handshake that opens every connection.
#include "commlib/cs_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Handles.h"
#include "commlib/commands.h"
#include "commlib/cs_comm_internal.h"
#include "commlib/ipfilter.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"

namespace tak {

using namespace comm_detail;

// ---- IP address filter ----
// The two places where channels meet the filter (cs_comm_internal.h).

namespace comm_detail {

// Passes the listener's service mask to the filter loader with no file argument and the library's
// trace setting, so the filter for that mask is in place before any peer is checked.
void LoadIPFilterForListener(uint32_t serviceMask) {
  InitFilterIP_Address(static_cast<int>(serviceMask), nullptr, TraceCommLib());
}
// Returns whatever FilterIP_Address reports; AcceptSocket treats anything other than CL_OK as a
// refusal.
int CheckIPFilterForPeer(uint32_t serviceMask, in_addr peer) {
  return FilterIP_Address(static_cast<int>(serviceMask), peer);
}

}  // namespace comm_detail

// ---- Peer names ----

namespace {

// Status 0 maps to "LONG DELAY" because StorePeerName traces a status of 0 when the lookup
// succeeded but took longer than the limit.
const char* ResolverStatusName(int status) {
  switch (status) {
    case 0: return "LONG DELAY";
    case HOST_NOT_FOUND: return "HOST_NOT_FOUND";
    case TRY_AGAIN: return "TRY_AGAIN";
    case NO_RECOVERY: return "NO_RECOVERY";
    case NO_DATA: return "NO_DATA";
    default: return "???";
  }
}

}  // namespace

namespace comm_detail {

// Returns 0 only on success; a failure with h_errno still 0 is reported as HOST_NOT_FOUND, so a
// failed lookup is never mistaken for a successful one.
int SystemReverseLookUp(in_addr addr, std::string& name) {
  hostent* h = gethostbyaddr(&addr, sizeof addr, AF_INET);
  if (h == nullptr || h->h_name == nullptr) return h_errno != 0 ? h_errno : HOST_NOT_FOUND;
  name = h->h_name;
  return 0;
}

void StorePeerName(Channel& ch, const sockaddr_in& peer) {
  CommState& s = Comm();
  ch.PeerAddress = peer.sin_addr;
  std::string name;
  std::size_t len = 0;
  if (peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
    name = GetNameOfServer(len);
  } else if (s.NameLookUp) {
    // Each lookup is timed so that a slow resolver can switch lookups off for all later
    // connections.
    auto t0 = std::chrono::steady_clock::now();
    std::string found;
    int status = s.ReverseLookUp(peer.sin_addr, found);
    auto ms = static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count());
    bool slow = ms > static_cast<unsigned long>(kLookUpDelayLimitMs);
    if (slow && TraceAny(TRACE_VERBOSE)) TraceMesg("gethostbyaddr delayed %lu msecs", ms);
    if (status == 0) name = found;  // a slow answer still names this peer
    if (status != 0 || slow) {
      TraceIf(TRACE_VERBOSE, "gethostbyaddr feature disabled -> %d [%s]", status,
              ResolverStatusName(status));
      // Lookups are switched off on a slow answer or on any failure other than HOST_NOT_FOUND. For
      // example, HOST_NOT_FOUND within the limit keeps them on, TRY_AGAIN turns them off, and a
      // success that took too long names this peer but still turns them off.
      if (!(status == HOST_NOT_FOUND && !slow)) {
        s.NameLookUp = false;
        // The callback is run only at the moment lookups are switched off; later calls skip this
        // branch because NameLookUp is already false.
        if (s.InformAboutDisable != nullptr) s.InformAboutDisable();
      }
    }
  }
  if (name.empty()) FormatDotted(peer.sin_addr, name);
  if (name == "localhost" || name == "127.0.0.1") name = GetNameOfServer(len);
  SetPeerName(ch, name);
}

// Parses a peer's pid message. If the first byte is below 32, it is the offset of a NUL-terminated
// name and the pid digits start at index 1; otherwise the pid starts at index 0. For example,
// "\x06" "4321;" "viewer\0" gives the name "viewer" and pid 4321.
void StorePeerPid(Channel& ch, const char* data, int32_t len) {
  if (data == nullptr || len <= 0) return;
  int32_t start = 0;
  auto first = static_cast<unsigned char>(data[0]);
  if (first < 32) {
    start = 1;
    int32_t off = first;
    // An offset of 0, or one at or beyond len, skips the name but still starts the pid at index 1.
    if (off >= 1 && off < len) {
      const char* name = data + off;
      // The name is bounded by len even when no NUL is found, so the scan never reads past the
      // message.
      const void* nul = std::memchr(name, '\0', static_cast<std::size_t>(len - off));
      std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - name)
                          : static_cast<std::size_t>(len - off);
      SetPeerName(ch, std::string_view(name, n));
      if (TraceAny(TRACE_PROTOCOL)) {
        std::string addr;
        FormatDotted(ch.PeerAddress, addr);
        TraceMesg("hostname %s stored [%s, %s]", ch.PeerName, addr.c_str(), DecodeCmd(ch.LastCmd));
      }
    }
  }
  char num[32];
  std::size_t n = 0;
  // Copies at most 31 characters and stops at NUL or ';', so a GEN_RECONN payload of "pid;" plus
  // ident bytes yields just the pid.
  for (int32_t i = start; i < len && n + 1 < sizeof num && data[i] != '\0' && data[i] != ';'; ++i)
    num[n++] = data[i];
  num[n] = '\0';
  // strtoul with base 0 yields 0 when no digits were copied.
  ch.PeerPid = static_cast<uint32_t>(std::strtoul(num, nullptr, 0));
}

}  // namespace comm_detail

// ---- Addresses and names ----

int GetInetAddress(const char* host, sockaddr_in& addr) {
  // Starts from a zeroed IPv4 address; an absent or empty host means loopback.
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  if (host == nullptr || *host == '\0') {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return CL_OK;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Takes the first IPv4 result. If resolution fails, a literal dotted address is still accepted
  // through inet_pton before CL_HOST_LOOKUP is returned.
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return CL_OK;
  }
  if (res != nullptr) freeaddrinfo(res);
  if (inet_pton(AF_INET, host, &addr.sin_addr) == 1) return CL_OK;
  return CL_HOST_LOOKUP;
}

// On failure the previous HostAddress is kept. RemoteClientSocket uses HostAddress when it is
// given no host.
int SetHostAddress(const char* host) {
  sockaddr_in addr{};
  int rc = GetInetAddress(host, addr);
  if (rc != CL_OK) return rc;
  Comm().HostAddress = addr.sin_addr;
  return CL_OK;
}

// Reads the host name once and caches it in the shared state, even when the read fails ("<null>").
// The cached name is lowercased and cut to 63 characters; the pointer returned stays valid as long
// as that cache.
const char* GetNameOfServer(std::size_t& length) {
  CommState& s = Comm();
  if (!s.ServerNameRead) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) {
      s.ServerName = "<null>";
    } else {
      // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
      name[sizeof name - 1] = '\0';
      s.ServerName.assign(name, std::min<std::size_t>(std::strlen(name), 63));
      for (char& c : s.ServerName)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    s.ServerNameRead = true;
  }
  length = s.ServerName.size();
  return s.ServerName.c_str();
}

// Resolves the server's own cached name; "<?IP?>" is returned when that name does not resolve.
void GetServerIpAddress(std::string& out) {
  std::size_t len = 0;
  const char* name = GetNameOfServer(len);
  sockaddr_in addr{};
  if (GetInetAddress(name, addr) != CL_OK) {
    out = "<?IP?>";
    return;
  }
  FormatDotted(addr.sin_addr, out);
}

void GetPeerIpAddress(uint32_t cindex, std::string& out) {
  Channel* ch = Use(cindex);
  if (ch == nullptr) {
    out = "out of range";
    return;
  }
  FormatDotted(ch->PeerAddress, out);
}

void SetSupportedClient(std::string_view name) { Comm().SupportedClient.assign(name); }

// Returns the peer name stored on the channel, which StorePeerPid sets from a peer's pid message;
// "IllArg" is returned for an unknown index.
const char* GetSupportedClient(uint32_t cindex) {
  Channel* ch = Use(cindex);
  return ch == nullptr ? "IllArg" : ch->PeerName;
}

void SetInformAboutDisable(void (*callback)()) { Comm().InformAboutDisable = callback; }

bool IsNameLookUpEnabled() { return Comm().NameLookUp; }

void SetInterruptFlag(const volatile std::sig_atomic_t* flag) { Comm().InterruptFlag = flag; }

// Passing null restores the resolver-based SystemReverseLookUp.
void SetReverseLookUp(ReverseLookUpFunc func) {
  Comm().ReverseLookUp = func != nullptr ? func : SystemReverseLookUp;
}

// ---- Connections ----

namespace {

void SetLinger(int socket) {
  // l_onoff is 0, so lingering is turned off and the l_linger value of 1 has no effect. A failure
  // here is only traced.
  linger lg{0, 1};
  if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 && TraceAny(TRACE_PROTOCOL))
    TraceMesg("warning: setsockopt (SO_LINGER) failed [%s]",
              SysGetErrorMessage(SysGetErrorNumber()));
}

// The client half of the identification on a connected blocking channel: GEN_IDNT in,
// checked, GEN_PID out. Every failure closes the channel.
int ClientHandshake(uint32_t idx, int sock) {
  RecvMesgInfo msg;
  int rc = RecvMesg(idx, msg);
  if (rc != CL_OK) {
    TraceIf(TRACE_ERRORS, "IDNT message not received [%s]", SysGetErrorMessage(rc));
    // ReleaseIfUsed is used here rather than CloseChannel, since a failed receive may already have
    // released the channel.
    ReleaseIfUsed(idx);
    return rc;
  }
  uint32_t pid = 0;
  if (const char* why = CheckIdentString(msg.Cmd, msg.Len, msg.Data, pid)) {
    TraceIf(TRACE_ERRORS, "IDNT message incorrect [%s]", why);
    // The peer is told to terminate before the channel closes, so it sees a clean refusal rather
    // than a dropped connection.
    SendMesg(idx, STS_TERM, 0, nullptr);
    CloseChannel(idx);
    return CL_VERSION_MISMATCH;
  }
  // The verified peer pid is stored before the reply, so it is set even if the reply fails.
  Use(idx)->PeerPid = pid;
  rc = SendPidMesg(idx);
  if (rc != CL_OK) {
    TraceIf(TRACE_ERRORS, "IDNT message not acknowledged [%s]", SysGetErrorMessage(rc));
    CloseChannel(idx);
    return rc;
  }
  SetLinger(sock);
  return CL_OK;
}

// The socket address of `path`; false when there is none or it does not fit.
bool UnixAddress(const char* path, sockaddr_un& addr) {
  // Rejects a null path, an empty path, and any path whose length leaves no room for the
  // terminating NUL in sun_path.
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path);
  return true;
}

// Makes room for a Unix-domain listener at `path`: nothing there is fine; a socket file that
// nobody listens on any more (a connect is refused) is removed; anything else stays, and 27
// is returned.
int ClearStaleSocket(const sockaddr_un& addr) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link at the path counts as "not a socket" and is
  // left in place.
  if (lstat(addr.sun_path, &st) != 0) return errno == ENOENT ? CL_OK : SysGetErrorNumber();
  if (!S_ISSOCK(st.st_mode)) {
    TraceIf(TRACE_ERRORS, "%s exists and is not a socket: it is left alone", addr.sun_path);
    return CL_ADDR_IN_USE;
  }
  UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return SysGetErrorNumber();
  // A connect that succeeds, or fails for any reason other than ECONNREFUSED, is taken to mean a
  // live listener. Only a refused connect marks the file as stale.
  if (RetryOnEintr([&] {
        return connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }) == 0 ||
      errno != ECONNREFUSED) {
    TraceIf(TRACE_ERRORS, "socket %s is in use by another listener", addr.sun_path);
    return CL_ADDR_IN_USE;
  }
  // A file already removed by someone else between the probe and the unlink still counts as
  // cleared.
  if (unlink(addr.sun_path) != 0 && errno != ENOENT) {
    const int rc = SysGetErrorNumber();
    TraceIf(TRACE_ERRORS, "stale socket %s cannot be removed [%s]", addr.sun_path, SysGetErrorMessage(rc));
    return rc;
  }
  TraceIf(TRACE_PROTOCOL, "stale socket %s removed", addr.sun_path);
  return CL_OK;
}

}  // namespace

// Mode 0 gives a non-blocking channel whose connect may still be in progress. Mode 1 blocks and
// runs the client handshake. Any other mode blocks but returns before the handshake, with fewer
// error traces when mode is 2 or above.
int RemoteClientSocket(int port, int mode, uint32_t& cindex, const char* host) {
  cindex = kNoChannel;
  sockaddr_in addr{};
  if (host != nullptr) {
    if (GetInetAddress(host, addr) != CL_OK) {
      TraceIf(TRACE_ERRORS, "gethostbyname (%s) failed", host);
      return CL_HOST_LOOKUP;
    }
  } else {
    addr.sin_family = AF_INET;
    addr.sin_addr = Comm().HostAddress;
  }
  // The port is narrowed to 16 bits, so a value above 65535 wraps.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  uint32_t idx = 0;
  int rc = GetChannel('S', mode != 0, idx);
  if (rc != CL_OK) return rc;
  int sock = -1;
  if ((rc = OpenChannelSocket(idx, SOCK_STREAM, &addr, sock)) != CL_OK) return rc;
  SetSocketOptions(sock, true);
  Channel& ch = *Use(idx);
  if (TraceAny(TRACE_PROTOCOL)) TraceChannel(idx, "connect %s:%d", ch.PeerName, port);
  int c =
      RetryUnlessInterrupted([&] { return connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr); });
  if (c != 0) {
    rc = SysGetErrorNumber();
    // Only a non-blocking channel treats would-block as success. It is marked connecting and
    // watched for output, which signals when the connect completes.
    if (rc == CL_WOULD_BLOCK && !IsBlocking(ch)) {
      ch.Mode |= CHN_CONNECTING;
      TellSelect(ch, SELECT_WATCH_OUTPUT);
    } else {
      if (TraceAny(TRACE_PROTOCOL))
        TraceMesg("connect on port %d failed [%s]", port, SysGetErrorMessage(rc));
      else if (rc != CL_CONN_REFUSED && mode < 2)
        TraceSysError("connect", rc);
      RelChannel(idx);
      return rc;
    }
  } else {
    ch.Mode |= CHN_CONNECTED;
  }
  // GEN_IDNT is recorded as the last command before the server's identification arrives.
  ch.LastCmd = GEN_IDNT;
  if (mode != 1) {
    // A connect still in progress is not watched for input yet; it remains on the output watch set
    // above.
    if ((ch.Mode & CHN_CONNECTED) != 0) TellSelect(ch, SELECT_WATCH_INPUT);
    cindex = idx;
    return CL_OK;
  }
  if ((rc = ClientHandshake(idx, sock)) != CL_OK) return rc;
  cindex = idx;
  return CL_OK;
}

// Always blocking and always runs the client handshake; the channel is released on connect failure
// and closed on handshake failure.
int LocalClientSocket(const char* path, uint32_t& cindex) {
  cindex = kNoChannel;
  sockaddr_un addr{};
  if (!UnixAddress(path, addr)) return CL_BAD_ARGUMENT;
  uint32_t idx = 0;
  int rc = GetChannel('S', true, idx);
  if (rc != CL_OK) return rc;
  int sock = -1;
  if ((rc = OpenUnixChannelSocket(idx, sock)) != CL_OK) return rc;
  if (TraceAny(TRACE_PROTOCOL)) TraceChannel(idx, "connect %s", path);
  if (RetryOnEintr([&] { return connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) != 0) {
    rc = SysGetErrorNumber();
    // Nothing listening on the path is the Unix-domain form of an absent listener.
    if (rc == SysMapErrorNumber(ENOENT) || rc == SysMapErrorNumber(ECONNREFUSED)) rc = CL_CONN_REFUSED;
    if (TraceAny(TRACE_PROTOCOL))
      TraceMesg("connect to %s failed [%s]", path, SysGetErrorMessage(rc));
    else if (rc != CL_CONN_REFUSED)
      TraceSysError("connect", rc);
    RelChannel(idx);
    return rc;
  }
  Channel& ch = *Use(idx);
  ch.Mode |= CHN_CONNECTED;
  ch.LastCmd = GEN_IDNT;
  if ((rc = ClientHandshake(idx, sock)) != CL_OK) return rc;
  cindex = idx;
  return CL_OK;
}

// Works only on Unix-domain channels (CL_INTERNAL otherwise). It reports the credentials the
// kernel recorded for the connecting peer.
int GetPeerCredentials(uint32_t cindex, pid_t& pid, uid_t& uid, gid_t& gid) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0) return CL_BAD_ARGUMENT;
  if (!ch->UnixDomain) return CL_INTERNAL;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(ch->Socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SysGetErrorNumber();
  pid = cred.pid;
  uid = cred.uid;
  gid = cred.gid;
  return CL_OK;
}

// Listens on every IPv4 address with a backlog of 5.
int CreateListenSocket(int port, bool blocking, uint32_t& cindex, uint32_t mask) {
  return CreateListenSocketOn(nullptr, port, blocking, cindex, mask, 5);
}

int CreateListenSocketOn(const char* address, int port, bool blocking, uint32_t& cindex,
                         uint32_t mask, int backlog) {
  cindex = kNoChannel;
  in_addr host{htonl(INADDR_ANY)};
  // Only a literal dotted IPv4 address is accepted; names are not resolved. A null or empty
  // address means every interface.
  if (address != nullptr && *address != '\0' && inet_pton(AF_INET, address, &host) != 1) {
    TraceIf(TRACE_ERRORS, "listen address %s is not a dotted IPv4 address", address);
    return CL_HOST_LOOKUP;
  }
  uint32_t idx = 0;
  int rc = GetChannel('L', blocking, idx);
  if (rc != CL_OK) return rc;
  Channel& ch = *Use(idx);
  // A non-blocking listener loses CHN_INHERIT, and AcceptSocket passes that loss on to each
  // connection it accepts.
  if (!blocking) ch.Mode &= ~CHN_INHERIT;
  int sock = -1;
  if ((rc = OpenChannelSocket(idx, SOCK_STREAM, nullptr, sock)) != CL_OK) return rc;
  ch.ServiceMask = mask;
  LoadIPFilterForListener(mask);
  SetPeerName(ch, "<listen>");
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 && TraceAny(TRACE_PROTOCOL))
    TraceMesg("warning: setsockopt (SOL_SOCKET, SO_REUSEADDR) failed [%s]",
              SysGetErrorMessage(SysGetErrorNumber()));
  // The address is converted back to host byte order for BindChannelSocket.
  if ((rc = BindChannelSocket(idx, sock, ntohl(host.s_addr), port)) != CL_OK) return rc;
  if (listen(sock, backlog) != 0) return ReleaseAfterFailure(idx, "listen");
  TellSelect(ch, SELECT_WATCH_INPUT);
  // A listener has no peer, so its PeerPid holds this process's own pid.
  ch.PeerPid = static_cast<uint32_t>(getpid());
  cindex = idx;
  return CL_OK;
}

int CreateUnixListenSocket(const char* path, unsigned mode, bool blocking, int backlog,
                           uint32_t& cindex) {
  cindex = kNoChannel;
  sockaddr_un addr{};
  if (!UnixAddress(path, addr)) return CL_BAD_ARGUMENT;
  // Runs before a channel is taken, so a path in use fails without consuming a channel.
  int rc = ClearStaleSocket(addr);
  if (rc != CL_OK) return rc;
  uint32_t idx = 0;
  if ((rc = GetChannel('L', blocking, idx)) != CL_OK) return rc;
  Channel& ch = *Use(idx);
  if (!blocking) ch.Mode &= ~CHN_INHERIT;
  int sock = -1;
  if ((rc = OpenUnixChannelSocket(idx, sock)) != CL_OK) return rc;
  SetPeerName(ch, "<listen>");
  // The file gets its final permissions when it is made, never wider ones for a moment.
  const mode_t old = umask(static_cast<mode_t>(~mode & 0777));
  const int bound = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is saved before umask is restored, so ReleaseAfterFailure reports the bind error.
  const int bindErrno = errno;
  umask(old);
  if (bound != 0) {
    errno = bindErrno;
    return ReleaseAfterFailure(idx, "bind");
  }
  if (listen(sock, backlog) != 0) {
    rc = ReleaseAfterFailure(idx, "listen");
    // Only here was the file created by this call, so it is removed; a failed bind leaves whatever
    // was at the path.
    unlink(addr.sun_path);
    return rc;
  }
  TellSelect(ch, SELECT_WATCH_INPUT);
  ch.PeerPid = static_cast<uint32_t>(getpid());
  cindex = idx;
  return CL_OK;
}

// Accepts one pending connection from listener into newIndex, which must be a different channel
// that is taken but has no socket yet.
int AcceptSocket(uint32_t listener, uint32_t newIndex, bool sendIdent) {
  Channel* l = Use(listener);
  Channel* n = Use(newIndex);
  if (l == nullptr || n == nullptr || l->Socket < 0 || n->Socket >= 0 || listener == newIndex)
    return CL_BAD_ARGUMENT;
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  // Close-on-exec from the start, whatever the listener: a program this process starts for
  // one connection must not hold the others. A connection handed to a program is made
  // inheritable by SetSocketInheritable right before that program starts.
  UniqueFd accepted(RetryOnEintr([&] {
    // plen is reset before each retry, because accept4 overwrites it.
    plen = sizeof peer;
    return accept4(l->Socket, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  }));
  // On a non-blocking listener with nothing pending, would-block is returned quietly; other errors
  // are traced.
  if (!accepted.valid()) {
    int rc = SysGetErrorNumber();
    if (rc != CL_WOULD_BLOCK) TraceSysError("accept", rc);
    return rc;
  }
  const bool inet = peer.ss_family == AF_INET && plen >= sizeof(sockaddr_in);
  sockaddr_in peerIn{};
  if (inet) std::memcpy(&peerIn, &peer, sizeof peerIn);
  // A Unix-domain peer is on this host; the socket file's permissions decide who connects.
  if (inet && CheckIPFilterForPeer(l->ServiceMask, peerIn.sin_addr) != CL_OK)
    return CL_REQUEST_REFUSED;
  const int sock = accepted.release();  // the channel table owns it from here
  SetChannel(newIndex, sock, inet ? &peerIn : nullptr);
  if (inet) {
    SetSocketOptions(sock, (l->Mode & CHN_TYPE_STREAM) != 0);
  } else {
    n->UnixDomain = peer.ss_family == AF_UNIX;
    std::size_t len = 0;
    SetPeerName(*n, GetNameOfServer(len));
  }
  // A blocking listener's connections get lingering turned off. A non-blocking one's are instead
  // watched for input by the select loop.
  if (IsBlocking(*l))
    SetLinger(sock);
  else
    TellSelect(*n, SELECT_WATCH_INPUT);
  n->Mode |= CHN_CONNECTED;
  // Only connections of a listener that keeps them inheritable may be handed over.
  if ((l->Mode & CHN_INHERIT) == 0) n->Mode &= ~CHN_INHERIT;
  // With sendIdent the server starts the handshake by sending its identification; without it the
  // connection is marked CHN_NO_SHUTDOWN.
  if (sendIdent) return SendIdentString(newIndex, false);
  n->Mode |= CHN_NO_SHUTDOWN;
  return CL_OK;
}

// Adopts an already connected descriptor. getpeername fails on an unconnected socket, and that
// error is returned with the channel unchanged.
int SetSocket(uint32_t cindex, int socket) {
  Channel* ch = Use(cindex);
  if (ch == nullptr) return CL_BAD_ARGUMENT;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int rc = SysGetErrorNumber();
    TraceIf(TRACE_VERBOSE, "%c#%u(%d, -) - getpeername -> %d [%s]", ch->Type, cindex, socket, rc,
            SysGetErrorMessage(rc));
    return rc;
  }
  if (ss.ss_family == AF_INET) {
    sockaddr_in peer;
    std::memcpy(&peer, &ss, sizeof peer);
    SetChannel(cindex, socket, &peer);
  } else {
    // A local (socket-pair or Unix-domain) peer runs on this host.
    SetChannel(cindex, socket, nullptr);
    ch->UnixDomain = ss.ss_family == AF_UNIX;
    std::size_t n = 0;
    SetPeerName(*ch, GetNameOfServer(n));
  }
  // The second argument is true only for an IPv4 peer.
  SetSocketOptions(socket, ss.ss_family == AF_INET);
  // An inherited socket comes without close-on-exec; the programs this process starts must
  // not keep the connection open.
  const int fdFlags = fcntl(socket, F_GETFD);
  if (fdFlags < 0 || fcntl(socket, F_SETFD, fdFlags | FD_CLOEXEC) != 0)
    TraceIf(TRACE_ERRORS, "fcntl (FD_CLOEXEC) failed [%s]",
            SysGetErrorMessage(SysGetErrorNumber()));
  ch->Mode |= CHN_CONNECTED;
  return CL_OK;
}

// Clears close-on-exec only on channels that still carry CHN_INHERIT; CL_NOT_ALLOWED otherwise.
int SetSocketInheritable(uint32_t cindex) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0) return CL_BAD_ARGUMENT;
  if ((ch->Mode & CHN_INHERIT) == 0) return CL_NOT_ALLOWED;
  const int fdFlags = fcntl(ch->Socket, F_GETFD);
  if (fdFlags < 0 || fcntl(ch->Socket, F_SETFD, fdFlags & ~FD_CLOEXEC) != 0)
    return SysGetErrorNumber();
  return CL_OK;
}

// ---- Identification handshake ----

namespace {

// Built once into the shared state. The last byte is the low 8 bits of the sum of all the bytes
// before it, so the protocol version is folded into it.
const std::array<unsigned char, kIdentLength>& Ident() {
  CommState& s = Comm();
  if (!s.IdentReady) {
    s.Ident = {0x01, 0x4A, 0x02, 0x4F, 0x03, 0x51, kProtocolVersion, 0};
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < kIdentLength; ++i) sum += s.Ident[i];
    s.Ident[kIdentLength - 1] = static_cast<unsigned char>(sum & 0xFF);
    s.IdentReady = true;
  }
  return s.Ident;
}

}  // namespace

// The pointer refers to the shared state and the bytes are not NUL-terminated; length must be
// used.
const unsigned char* GetIdentString(int32_t& length) {
  length = static_cast<int32_t>(kIdentLength);
  return Ident().data();
}

int SendIdentString(uint32_t cindex, bool reconnect) {
  if (Use(cindex) == nullptr) return CL_BAD_ARGUMENT;
  // The pid is read on every call: a process forked after an earlier call sends its own.
  char data[32];
  int n = std::snprintf(data, sizeof data, "%lu;", static_cast<unsigned long>(getpid()));
  // The payload is "pid;" followed directly by the identification bytes, with no terminator. For
  // pid 4321, n is 5 and the message length is 5 + kIdentLength.
  std::memcpy(data + n, Ident().data(), kIdentLength);
  return SendMesg(cindex, reconnect ? GEN_RECONN : GEN_IDNT, n + static_cast<int32_t>(kIdentLength),
                  data);
}

// Returns null when the message is acceptable, otherwise a reason for the trace. A GEN_PID message
// is accepted as is, and pid is left untouched.
const char* CheckIdentString(int32_t cmd, int32_t len, const char* data, uint32_t& pid) {
  if (cmd == GEN_PID) return nullptr;
  if (cmd != GEN_IDNT && cmd != GEN_RECONN) return "expected IDNT mesg not received";
  if (len <= static_cast<int32_t>(kIdentLength) || data == nullptr)
    return "IDNT message has incorrect size";
  const char* semi =
      static_cast<const char*>(std::memchr(data, ';', static_cast<std::size_t>(len)));
  if (semi == nullptr) return "IDNT message has incorrect content";
  uint64_t value = 0;
  // The pid must be at least one decimal digit before ';'. Each digit is checked against
  // UINT32_MAX as it is added, so overlong numbers fail instead of wrapping.
  if (semi == data) return "IDNT message has incorrect format";
  for (const char* p = data; p < semi; ++p) {
    if (*p < '0' || *p > '9') return "IDNT message has incorrect format";
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > UINT32_MAX) return "IDNT message has incorrect format";
  }
  std::ptrdiff_t after = (data + len) - (semi + 1);
  // The bytes after ';' must match this side's identification exactly, so any difference in the
  // version byte or checksum is a mismatch. Bytes beyond it are ignored.
  if (after < static_cast<std::ptrdiff_t>(kIdentLength) ||
      std::memcmp(semi + 1, Ident().data(), kIdentLength) != 0)
    return "unexpected version in IDNT mesg";
  pid = static_cast<uint32_t>(value);
  return nullptr;
}

int SendPidMesg(uint32_t cindex) {
  if (Use(cindex) == nullptr) return CL_BAD_ARGUMENT;
  const std::string& client = Comm().SupportedClient;
  char data[300];
  auto pid = static_cast<unsigned long>(getpid());
  int n;
  if (client.empty()) {
    // Without a client name, the payload is the decimal pid and its NUL, for example "4321\0" with
    // n = 5.
    n = std::snprintf(data, sizeof data, "%lu", pid) + 1;
  } else {
    // Offset byte, "pid;", the name (at most 255 bytes) and its NUL.
    int digits = std::snprintf(data + 1, sizeof data - 1, "%lu;", pid);
    // The offset byte points just past "pid;". For pid 4321 and client "viewer", digits is 5,
    // data[0] is 6, and n is 1 + 5 + 6 + 1 = 13.
    data[0] = static_cast<char>(1 + digits);
    std::size_t name = std::min<std::size_t>(client.size(), 255);
    std::memcpy(data + 1 + digits, client.data(), name);
    data[1 + static_cast<std::size_t>(digits) + name] = '\0';
    n = 1 + digits + static_cast<int>(name) + 1;
  }
  return SendMesg(cindex, GEN_PID, n, data);
}

// Handles the first message on a connection: either the one passed in, or one received here when
// msg is null. It accepts a pid reply, a reconnect or an identification.
int CheckVersion(uint32_t cindex, RecvMesgInfo* msg, uint32_t& pid) {
  Channel* ch = Use(cindex);
  if (ch == nullptr) return CL_BAD_ARGUMENT;
  RecvMesgInfo local;
  bool given = msg != nullptr;
  if (!given) {
    int rc = RecvMesg(cindex, local);
    if (rc != CL_OK) {
      // A CL_NACK while receiving is traced as a library version mismatch.
      if (rc == CL_NACK && TraceAny(TRACE_ERRORS))
        TraceMesg("incorrect comm. library version [aborted]");
      ReleaseIfUsed(cindex);
      return rc;
    }
    msg = &local;
  }
  if (msg->Cmd == STS_TERM) {
    if (TraceAny(TRACE_PROTOCOL)) TraceChannel(cindex, "TERM command received");
    CloseChannel(cindex);
    return CL_CONN_LOST;
  }
  // Pid and reconnect payloads are parsed by StorePeerPid, which can also set the peer name. An
  // identification is fully verified instead.
  if (msg->Cmd == GEN_PID || msg->Cmd == GEN_RECONN) {
    StorePeerPid(*ch, msg->Data, msg->Len);
    pid = ch->PeerPid;
  } else {
    uint32_t peer = 0;
    if (const char* why = CheckIdentString(msg->Cmd, msg->Len, msg->Data, peer)) {
      TraceIf(TRACE_ERRORS, "version check failed [%s]", why);
      SendMesg(cindex, STS_TERM, 0, nullptr);
      CloseChannel(cindex);
      return CL_VERSION_MISMATCH;
    }
    ch->PeerPid = peer;
    pid = peer;
  }
  // A pid reply is sent when the caller supplied the message or the peer reconnected. A message
  // received here needs no reply unless it is a reconnect.
  if (given || msg->Cmd == GEN_RECONN) {
    int rc = SendPidMesg(cindex);
    if (rc != CL_OK) {
      TraceIf(TRACE_ERRORS, "can't send PID");
      CloseChannel(cindex);
      return rc;
    }
  }
  return CL_OK;
}

}  // namespace tak
