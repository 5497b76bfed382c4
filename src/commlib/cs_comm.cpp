// Channels, frames, the identification handshake and waiting for input.
#include "commlib/cs_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "commlib/commands.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"

namespace tak {

void ChannelFileCloser::operator()(FILE* f) const noexcept {
  if (f != nullptr) std::fclose(f);
}

namespace {

// ---- Process-wide state ----

int SystemReverseLookUp(in_addr addr, std::string& name);

struct CommState {
  // The channel table; a slot whose HalfSize is 0 is free.
  std::unique_ptr<Channel[]> Channels;
  // Number of slots in Channels.
  uint32_t MaxChannels = 0;
  // Socket number -> channel index (-1 free) for hosts driving non-blocking channels through
  // the select hook; empty when the table was set up without it.
  std::vector<int32_t> Socket2Cindex;
  // The select hook of such a host, told of channel events; null for blocking users.
  PrepareSelectFunc FuncPrepareSelect = nullptr;
  // Reverse name look-up of peers: on until suppressed or switched off after a slow resolver.
  bool NameLookUp = true;
  // Called once when NameLookUp is switched off.
  void (*InformAboutDisable)() = nullptr;
  // The reverse look-up in use (the system resolver unless a test replaced it).
  ReverseLookUpFunc ReverseLookUp = SystemReverseLookUp;
  // Address RemoteClientSocket connects to when no host is given.
  in_addr HostAddress{htonl(INADDR_LOOPBACK)};
  // Client name sent with GEN_PID (SetSupportedClient); empty for none.
  std::string SupportedClient;
  // Own host name, lower-cased, once read.
  std::string ServerName;
  bool ServerNameRead = false;
  // The identification bytes, check byte computed on first use.
  std::array<unsigned char, kIdentLength> Ident{};
  bool IdentReady = false;
};

CommState& Comm() {
  static CommState state;
  return state;
}

// ---- Small helpers ----


// A command name kept apart from DecodeCmd's shared buffer, so two names fit in one line.
struct CmdText {
  char s[24];
  explicit CmdText(int32_t cmd) { std::snprintf(s, sizeof s, "%s", DecodeCmd(cmd)); }
};

void TraceSysError(const char* op, int code) {
  if (TraceAny(TRACE_ERRORS))
    TraceMesg("error during %s [%d, %s]", op, code, SysGetErrorMessage(code));
}

Channel* Use(uint32_t cindex) {
  CommState& s = Comm();
  if (cindex >= s.MaxChannels) return nullptr;
  Channel& ch = s.Channels[cindex];
  return ch.HalfSize == 0 ? nullptr : &ch;
}

bool IsBlocking(const Channel& ch) { return (ch.Mode & CHN_BLOCKING) != 0; }

void TellSelect(const Channel& ch, int event) {
  CommState& s = Comm();
  if (s.FuncPrepareSelect != nullptr && !IsBlocking(ch))
    s.FuncPrepareSelect(static_cast<uint32_t>(ch.Index), ch.Socket, event);
}

void SetPeerName(Channel& ch, std::string_view name) {
  std::size_t n = std::min<std::size_t>(name.size(), kPeerNameMax);
  std::memcpy(ch.PeerName, name.data(), n);
  ch.PeerName[n] = '\0';
}

void SetLinger(int socket) {
  linger lg{0, 1};
  if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 && TraceAny(TRACE_PROTOCOL))
    TraceMesg("warning: setsockopt (SO_LINGER) failed [%s]",
              SysGetErrorMessage(SysGetErrorNumber()));
}

void FormatDotted(in_addr addr, std::string& out) {
  char text[INET_ADDRSTRLEN];
  out = inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr ? text : "?";
}

// A readable copy of received text for trace lines: at most `max` bytes, up to a NUL, one
// leading control character skipped, 0x01 shown as a blank.
std::string PrintableText(const char* p, int32_t n, std::size_t max) {
  std::string out;
  if (p == nullptr || n <= 0) return out;
  if (static_cast<unsigned char>(*p) < 32 && *p != '\0') {
    ++p;
    --n;
  }
  for (int32_t i = 0; i < n && out.size() < max && p[i] != '\0'; ++i)
    out.push_back(p[i] == '\x01' ? ' ' : p[i]);
  return out;
}

// ---- IP address filter ----
// Listeners admit peers through the IP address filter (the "enabled.txt" service table).
// These two functions are the only places where channels meet the filter: a listener loads
// the table for its service mask, AcceptSocket asks it about every peer. The filter module is
// not linked into the library yet, so no table is loaded and every peer is admitted.
void LoadIPFilterForListener(uint32_t /*serviceMask*/) {}
int CheckIPFilterForPeer(uint32_t /*serviceMask*/, in_addr /*peer*/) { return CL_OK; }

// ---- Peer names ----

int SystemReverseLookUp(in_addr addr, std::string& name) {
  hostent* h = gethostbyaddr(&addr, sizeof addr, AF_INET);
  if (h == nullptr || h->h_name == nullptr) return h_errno != 0 ? h_errno : HOST_NOT_FOUND;
  name = h->h_name;
  return 0;
}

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

// Names the peer of a channel: the own host for a loopback peer, else the reverse look-up
// (switched off for good when the resolver is slow or broken), else the dotted address.
void StorePeerName(Channel& ch, const sockaddr_in& peer) {
  CommState& s = Comm();
  ch.PeerAddress = peer.sin_addr;
  std::string name;
  std::size_t len = 0;
  if (peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
    name = GetNameOfServer(len);
  } else if (s.NameLookUp) {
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
      if (TraceAny(TRACE_VERBOSE))
        TraceMesg("gethostbyaddr feature disabled -> %d [%s]", status, ResolverStatusName(status));
      if (!(status == HOST_NOT_FOUND && !slow)) {
        s.NameLookUp = false;
        if (s.InformAboutDisable != nullptr) s.InformAboutDisable();
      }
    }
  }
  if (name.empty()) FormatDotted(peer.sin_addr, name);
  if (name == "localhost" || name == "127.0.0.1") name = GetNameOfServer(len);
  SetPeerName(ch, name);
}

// Stores the pid (and client name) of GEN_PID/GEN_RECONN data. A first byte below 32 is the
// offset of a client name; an offset outside the data is ignored.
void StorePeerPid(Channel& ch, const char* data, int32_t len) {
  if (data == nullptr || len <= 0) return;
  int32_t start = 0;
  auto first = static_cast<unsigned char>(data[0]);
  if (first < 32) {
    start = 1;
    int32_t off = first;
    if (off >= 1 && off < len) {
      const char* name = data + off;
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
  for (int32_t i = start; i < len && n + 1 < sizeof num && data[i] != '\0' && data[i] != ';'; ++i)
    num[n++] = data[i];
  num[n] = '\0';
  ch.PeerPid = static_cast<uint32_t>(std::strtoul(num, nullptr, 0));
}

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

// ---- Sending ----

// Sends the bytes described by `iov` in one call where the kernel takes them. A blocking
// channel completes short writes; a non-blocking one records what is left and returns 12.
int SendInternal(Channel& ch, iovec* iov, int iovcnt, std::size_t total, int32_t cmd) {
  ch.UnsentBytes = 0;
  if (TraceAny(TRACE_SENDRECV)) TraceMesg("send start (nrbytes = %d)", static_cast<int>(total));
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = static_cast<std::size_t>(iovcnt);
  if (ch.HasBroadcastDest) {
    mh.msg_name = &ch.BroadcastDest;
    mh.msg_namelen = sizeof ch.BroadcastDest;
  }
  std::size_t sent = 0;
  for (;;) {
    ssize_t n = sendmsg(ch.Socket, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = SysGetErrorNumber();
      if (code == CL_CONN_LOST) {
        if (TraceAny(TRACE_PROTOCOL | TRACE_SENDRECV))
          TraceMesg("connection reset by peer [rval == %d]", static_cast<int>(n));
        return CL_CONN_LOST;
      }
      if (code != CL_WOULD_BLOCK) {
        if (TraceAny(TRACE_ERRORS)) TraceMesg("send error [%s]", SysGetErrorMessage(code));
        TraceSysError("send", code);
        return CL_SEND_FAILED;
      }
      n = 0;
    }
    if (!ch.HasBroadcastDest) ch.Mode |= CHN_DATA_SENT;
    sent += static_cast<std::size_t>(n);
    if (sent >= total) {
      if (TraceAny(TRACE_RECV | TRACE_SENDRECV))
        TraceMesg("send ready (nrbytes = %d, cmd = %s)", static_cast<int>(total), DecodeCmd(cmd));
      return CL_OK;
    }
    // Skip the iovec entries the kernel took.
    auto left = static_cast<std::size_t>(n);
    while (mh.msg_iovlen > 0 && left >= mh.msg_iov->iov_len) {
      left -= mh.msg_iov->iov_len;
      ++mh.msg_iov;
      --mh.msg_iovlen;
    }
    if (mh.msg_iovlen > 0) {
      mh.msg_iov->iov_base = static_cast<char*>(mh.msg_iov->iov_base) + left;
      mh.msg_iov->iov_len -= left;
    }
    if (IsBlocking(ch) && n > 0) continue;
    if (TraceAny(TRACE_PROTOCOL))
      TraceMesg("send partial [%d bytes out of %d]", static_cast<int>(sent),
                static_cast<int>(total));
    ch.UnsentBytes = static_cast<int64_t>(total - sent);
    ch.SentBytes += static_cast<int64_t>(sent);
    ch.UnsentCmd = cmd;
    TellSelect(ch, SELECT_WATCH_OUTPUT);
    return CL_WOULD_BLOCK;
  }
}

inline void PutHeader(unsigned char* h, int32_t cmd, int32_t len) {
  h[0] = static_cast<unsigned char>((cmd >> 8) & 0xFF);
  h[1] = static_cast<unsigned char>(cmd & 0xFF);
  h[2] = static_cast<unsigned char>((len >> 8) & 0xFF);
  h[3] = static_cast<unsigned char>(len & 0xFF);
}

// ---- Receiving ----

// recv into the channel buffer, repeating on EINTR. Returns the byte count (> 0), or the
// negated result code (19 when the peer closed); the error is stored as the last error.
int RecvSome(Channel& ch, unsigned char* at, std::size_t room) {
  for (;;) {
    ssize_t n = recv(ch.Socket, at, room, 0);
    if (n > 0) return static_cast<int>(n);
    int code;
    if (n == 0) {
      code = CL_CONN_LOST;
      if (TraceAny(TRACE_PROTOCOL | TRACE_SENDRECV))
        TraceMesg("connection reset by peer [rval == %d]", 0);
    } else {
      if (errno == EINTR) continue;
      code = SysGetErrorNumber();
      if (code != CL_WOULD_BLOCK && code != CL_CONN_LOST && TraceAny(TRACE_ERRORS))
        TraceMesg("recv error [%s]", SysGetErrorMessage(code));
    }
    ch.LastError = static_cast<uint32_t>(code);
    return -code;
  }
}

void MovePendingToStart(Channel& ch) {
  if (ch.PendingOffset > 0 && ch.PendingCount > 0)
    std::memmove(ch.Buffer.get(), ch.Buffer.get() + ch.PendingOffset,
                 static_cast<std::size_t>(ch.PendingCount));
  ch.PendingOffset = 0;
}

void ReleaseIfUsed(uint32_t cindex) {
  if (Use(cindex) != nullptr) CloseChannel(cindex);
}

// Ends setting up channel idx after the system call `op` failed: traced, the channel released
// (closing its socket, if it has one) and the result code returned.
int ReleaseAfterFailure(uint32_t idx, const char* op) {
  int rc = SysGetErrorNumber();
  TraceSysError(op, rc);
  RelChannel(idx);
  return rc;
}

// Opens an IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM) for channel idx, with `peer` as its
// peer address (null: none). On failure the channel is released.
int OpenChannelSocket(uint32_t idx, int type, const sockaddr_in* peer, int& sock) {
  sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (sock < 0) return ReleaseAfterFailure(idx, "socket");
  SetChannel(idx, sock, peer);
  return CL_OK;
}

// Binds channel idx's socket to `host` (host byte order) and `port`. On failure the channel is
// released; an address in use or a refusal is not traced, since callers answer those themselves.
int BindChannelSocket(uint32_t idx, int sock, uint32_t host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return CL_OK;
  int rc = SysGetErrorNumber();
  if (rc != CL_ADDR_IN_USE && rc != CL_CONN_REFUSED) TraceSysError("bind", rc);
  RelChannel(idx);
  return rc;
}

}  // namespace

// ---- Channel table ----

namespace {

// Releases every channel and drops the table; the rest of the state stays.
void ReleaseTable() {
  CommState& s = Comm();
  for (uint32_t i = 0; i < s.MaxChannels; ++i)
    if (s.Channels[i].HalfSize != 0) RelChannel(i);
  s.Channels.reset();
  s.MaxChannels = 0;
  s.Socket2Cindex.clear();
}

}  // namespace

int InitChannels(uint32_t base, uint32_t connections, uint32_t& total, bool noSocketMap,
                 bool suppressNameLookUp) {
  // The host address and client name may already be set: only the table is replaced.
  ReleaseTable();
  CommState& s = Comm();
  total = noSocketMap ? connections : 2 * connections + base;
  s.Channels.reset(new (std::nothrow) Channel[total]);
  if (s.Channels == nullptr) return CL_NO_MEMORY;
  s.MaxChannels = total;
  if (!noSocketMap) {
    try {
      s.Socket2Cindex.assign(total + 16, -1);
    } catch (const std::bad_alloc&) {
      s.Channels.reset();
      s.MaxChannels = 0;
      return CL_NO_MEMORY;
    }
  }
  s.NameLookUp = !suppressNameLookUp;
  return CL_OK;
}

void ResetChannels() {
  ReleaseTable();
  Comm() = CommState{};
}

uint32_t GetMaxChannels() { return Comm().MaxChannels; }

Channel* GetChannelRecord(uint32_t cindex) { return Use(cindex); }

int GetChannel(char type, bool blocking, uint32_t& cindex) {
  CommState& s = Comm();
  uint32_t i = 0;
  while (i < s.MaxChannels && s.Channels[i].HalfSize != 0) ++i;
  if (i >= s.MaxChannels) return CL_OUT_OF_RANGE;
  bool small = type == 'L' || type == 'B';
  uint32_t half = small ? kSmallHalfSize : kStreamHalfSize;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[2 * half]);
  if (buffer == nullptr) return CL_NO_MEMORY;
  Channel& ch = s.Channels[i];
  ch = Channel{};
  ch.Buffer = std::move(buffer);
  ch.Type = type;
  switch (type) {
    case 'L': ch.Mode = CHN_TYPE_LISTENER; break;
    case 'S':
    case 's': ch.Mode = CHN_TYPE_STREAM; break;
    case 'B': ch.Mode = CHN_BROADCAST; break;
    default: ch.Mode = CHN_TYPE_OTHER; break;
  }
  if (blocking) ch.Mode |= CHN_BLOCKING;
  ch.Mode |= CHN_INHERIT;
  ch.Index = static_cast<int32_t>(i);
  SetPeerName(ch, "???");
  ch.HalfSize = half;
  ch.Socket = -1;
  ch.Partner = -1;
  ch.LastError = CL_INIT_FAILED;
  if (TraceAny(TRACE_VERBOSE)) TraceMesg("%c#%u(?) - GetChannel: m=0x%X", type, i, ch.Mode);
  cindex = i;
  return CL_OK;
}

int RelChannel(uint32_t cindex) {
  CommState& s = Comm();
  if (cindex >= s.MaxChannels) return CL_BAD_ARGUMENT;
  Channel& ch = s.Channels[cindex];
  if (ch.HalfSize == 0) return CL_KEY_NOT_FOUND;
  if (TraceAny(TRACE_VERBOSE)) TraceChannel(cindex, "RelChannel");
  if ((ch.Mode & CHN_PARTNER_VALID) != 0 && ch.Partner >= 0 &&
      static_cast<uint32_t>(ch.Partner) < s.MaxChannels) {
    Channel& p = s.Channels[ch.Partner];
    if (p.Partner == static_cast<int32_t>(cindex)) {
      p.Mode &= ~(CHN_PARTNER_LINK | CHN_PARTNER_VALID);
      p.Partner = -1;
    }
  }
  if (ch.Socket >= 0) {
    if (!s.Socket2Cindex.empty() && static_cast<std::size_t>(ch.Socket) < s.Socket2Cindex.size())
      s.Socket2Cindex[static_cast<std::size_t>(ch.Socket)] = -1;
    TellSelect(ch, SELECT_STOP_WATCH);
    if (ch.OnRelease != nullptr) ch.OnRelease(cindex, ch.OnReleaseArg);
    int shutdownMode;
    if ((ch.Mode & CHN_NO_SHUTDOWN) != 0) {
      shutdownMode = 0;
    } else if ((ch.Mode & CHN_DATA_SENT) == 0) {
      shutdownMode = -1;
    } else {
      shutdownMode = 2;
      shutdown(ch.Socket, SHUT_RDWR);
    }
    if (TraceAny(TRACE_PROTOCOL))
      TraceChannel(cindex, "socket closed (shutdown mode = %d)", shutdownMode);
    close(ch.Socket);
  }
  ch = Channel{};
  ch.Index = -1;
  ch.Type = 'D';
  return CL_OK;
}

void CloseChannel(uint32_t cindex) {
  CommState& s = Comm();
  if (cindex >= s.MaxChannels) {
    if (TraceAny(TRACE_ERRORS)) TraceMesg("?#%u - wrong index in CloseChannel", cindex);
    return;
  }
  Channel& ch = s.Channels[cindex];
  if (ch.HalfSize == 0) {
    if (TraceAny(TRACE_VERBOSE))
      TraceMesg("%c#%u - RelChannel.Index = %d", ch.Type, cindex, ch.Index);
    return;
  }
  if ((ch.Mode & CHN_PARTNER_VALID) != 0 && ch.Partner >= 0) {
    auto partner = static_cast<uint32_t>(ch.Partner);
    if (Use(partner) != nullptr) {
      SendMesg(partner, STS_TERM, 0, nullptr);
      int rc = RelChannel(partner);
      if (rc != CL_OK && TraceAny(TRACE_ERRORS))
        TraceMesg("%c#%u - RelChannel partner [%s]", ch.Type, cindex, SysGetErrorMessage(rc));
    }
  }
  char type = ch.Type;
  int rc = RelChannel(cindex);
  if (rc != CL_OK && TraceAny(TRACE_ERRORS))
    TraceMesg("%c#%u - RelChannel self [%s]", type, cindex, SysGetErrorMessage(rc));
}

int SetChannel(uint32_t cindex, int socket, const sockaddr_in* peer) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || socket < 0) return CL_BAD_ARGUMENT;
  if (ch->Socket >= 0) {
    if (TraceAny(TRACE_VERBOSE)) TraceChannel(cindex, "channel already initialized");
    return CL_OK;
  }
  ch->Socket = socket;
  if (peer != nullptr) StorePeerName(*ch, *peer);
  int flags = fcntl(socket, F_GETFL);
  if (IsBlocking(*ch)) {
    if (flags < 0 ||
        ((flags & O_NONBLOCK) != 0 && fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
      if (TraceAny(TRACE_ERRORS))
        TraceMesg("fcntl (0x%X) failed (error = %d)", static_cast<unsigned>(flags), errno);
    }
  } else {
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
      if (TraceAny(TRACE_ERRORS))
        TraceMesg("fcntl (O_NONBLOCK) failed [%s]", SysGetErrorMessage(SysGetErrorNumber()));
    }
    CommState& s = Comm();
    if (static_cast<std::size_t>(socket) < s.Socket2Cindex.size())
      s.Socket2Cindex[static_cast<std::size_t>(socket)] = static_cast<int32_t>(cindex);
  }
  return CL_OK;
}

void SetSocketOptions(int socket, bool keepAlive) {
  int on = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 && TraceAny(TRACE_PROTOCOL))
    TraceMesg("warning: setsockopt (IPPROTO_TCP, TCP_NODELAY) failed [%s]",
              SysGetErrorMessage(SysGetErrorNumber()));
  if (keepAlive && setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 &&
      TraceAny(TRACE_PROTOCOL))
    TraceMesg("warning: setsockopt (SOL_SOCKET, SO_KEEPALIVE) failed [%s]",
              SysGetErrorMessage(SysGetErrorNumber()));
}

int GetSocket(uint32_t cindex) {
  Channel* ch = Use(cindex);
  return ch == nullptr ? -1 : ch->Socket;
}

int ValidateSocket(int socket) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return SysGetErrorNumber();
  return CL_OK;
}

void SetOnRelease(uint32_t cindex, OnReleaseFunc func, void* arg) {
  if (Channel* ch = Use(cindex)) {
    ch->OnRelease = func;
    ch->OnReleaseArg = arg;
  }
}

int SetPartner(uint32_t cindex, uint32_t partner) {
  Channel* a = Use(cindex);
  Channel* b = Use(partner);
  if (a == nullptr || b == nullptr || cindex == partner) return CL_BAD_ARGUMENT;
  a->Partner = static_cast<int32_t>(partner);
  b->Partner = static_cast<int32_t>(cindex);
  a->Mode |= CHN_PARTNER_LINK | CHN_PARTNER_VALID;
  b->Mode |= CHN_PARTNER_LINK | CHN_PARTNER_VALID;
  return CL_OK;
}

char ChnType(uint32_t cindex) {
  CommState& s = Comm();
  if (cindex >= s.MaxChannels) return '?';
  return s.Channels[cindex].Type;
}

void TraceChannel(uint32_t cindex, const char* format, ...) {
  CommState& s = Comm();
  int socket = -1;
  unsigned long pid = 0;
  if (cindex < s.MaxChannels) {
    socket = s.Channels[cindex].Socket;
    pid = s.Channels[cindex].PeerPid;
  }
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format != nullptr ? format : "NULL", ap);
  va_end(ap);
  TraceMesg("%c#%u(%d, %lu) - %s", ChnType(cindex), cindex, socket, pid, text);
}

void SetFuncPrepareSelect(PrepareSelectFunc func) { Comm().FuncPrepareSelect = func; }

// ---- Addresses and names ----

int GetInetAddress(const char* host, sockaddr_in& addr) {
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
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return CL_OK;
  }
  if (res != nullptr) freeaddrinfo(res);
  if (inet_pton(AF_INET, host, &addr.sin_addr) == 1) return CL_OK;
  return CL_HOST_LOOKUP;
}

int SetHostAddress(const char* host) {
  sockaddr_in addr{};
  int rc = GetInetAddress(host, addr);
  if (rc != CL_OK) return rc;
  Comm().HostAddress = addr.sin_addr;
  return CL_OK;
}

const char* GetNameOfServer(std::size_t& length) {
  CommState& s = Comm();
  if (!s.ServerNameRead) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) {
      s.ServerName = "<null>";
    } else {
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

const char* GetSupportedClient(uint32_t cindex) {
  Channel* ch = Use(cindex);
  return ch == nullptr ? "IllArg" : ch->PeerName;
}

void SetInformAboutDisable(void (*callback)()) { Comm().InformAboutDisable = callback; }

bool IsNameLookUpEnabled() { return Comm().NameLookUp; }

void SetReverseLookUp(ReverseLookUpFunc func) {
  Comm().ReverseLookUp = func != nullptr ? func : SystemReverseLookUp;
}

// ---- Connections ----

int RemoteClientSocket(int port, int mode, uint32_t& cindex, const char* host) {
  cindex = kNoChannel;
  sockaddr_in addr{};
  if (host != nullptr) {
    if (GetInetAddress(host, addr) != CL_OK) {
      if (TraceAny(TRACE_ERRORS)) TraceMesg("gethostbyname (%s) failed", host);
      return CL_HOST_LOOKUP;
    }
  } else {
    addr.sin_family = AF_INET;
    addr.sin_addr = Comm().HostAddress;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  uint32_t idx = 0;
  int rc = GetChannel('S', mode != 0, idx);
  if (rc != CL_OK) return rc;
  int sock = -1;
  if ((rc = OpenChannelSocket(idx, SOCK_STREAM, &addr, sock)) != CL_OK) return rc;
  SetSocketOptions(sock, true);
  Channel& ch = *Use(idx);
  if (TraceAny(TRACE_PROTOCOL)) TraceChannel(idx, "connect %s:%d", ch.PeerName, port);
  int c;
  do {
    c = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (c != 0 && errno == EINTR);
  if (c != 0) {
    rc = SysGetErrorNumber();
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
  ch.LastCmd = GEN_IDNT;
  if (mode != 1) {
    if ((ch.Mode & CHN_CONNECTED) != 0) TellSelect(ch, SELECT_WATCH_INPUT);
    cindex = idx;
    return CL_OK;
  }
  RecvMesgInfo msg;
  rc = RecvMesg(idx, msg);
  if (rc != CL_OK) {
    if (TraceAny(TRACE_ERRORS)) TraceMesg("IDNT message not received [%s]", SysGetErrorMessage(rc));
    ReleaseIfUsed(idx);
    return rc;
  }
  uint32_t pid = 0;
  if (const char* why = CheckIdentString(msg.Cmd, msg.Len, msg.Data, pid)) {
    if (TraceAny(TRACE_ERRORS)) TraceMesg("IDNT message incorrect [%s]", why);
    SendMesg(idx, STS_TERM, 0, nullptr);
    CloseChannel(idx);
    return CL_VERSION_MISMATCH;
  }
  Use(idx)->PeerPid = pid;
  rc = SendPidMesg(idx);
  if (rc != CL_OK) {
    if (TraceAny(TRACE_ERRORS))
      TraceMesg("IDNT message not acknowledged [%s]", SysGetErrorMessage(rc));
    CloseChannel(idx);
    return rc;
  }
  SetLinger(sock);
  cindex = idx;
  return CL_OK;
}

int CreateListenSocket(int port, bool blocking, uint32_t& cindex, uint32_t mask) {
  cindex = kNoChannel;
  uint32_t idx = 0;
  int rc = GetChannel('L', blocking, idx);
  if (rc != CL_OK) return rc;
  Channel& ch = *Use(idx);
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
  if ((rc = BindChannelSocket(idx, sock, INADDR_ANY, port)) != CL_OK) return rc;
  if (listen(sock, 5) != 0) return ReleaseAfterFailure(idx, "listen");
  TellSelect(ch, SELECT_WATCH_INPUT);
  ch.PeerPid = static_cast<uint32_t>(getpid());
  cindex = idx;
  return CL_OK;
}

int AcceptSocket(uint32_t listener, uint32_t newIndex, bool sendIdent) {
  Channel* l = Use(listener);
  Channel* n = Use(newIndex);
  if (l == nullptr || n == nullptr || l->Socket < 0 || n->Socket >= 0 || listener == newIndex)
    return CL_BAD_ARGUMENT;
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  int flags = (l->Mode & CHN_INHERIT) != 0 ? 0 : SOCK_CLOEXEC;
  int sock;
  do {
    plen = sizeof peer;
    sock = accept4(l->Socket, reinterpret_cast<sockaddr*>(&peer), &plen, flags);
  } while (sock < 0 && errno == EINTR);
  if (sock < 0) {
    int rc = SysGetErrorNumber();
    if (rc != CL_WOULD_BLOCK) TraceSysError("accept", rc);
    return rc;
  }
  if (CheckIPFilterForPeer(l->ServiceMask, peer.sin_addr) != CL_OK) {
    close(sock);
    return CL_REQUEST_REFUSED;
  }
  SetChannel(newIndex, sock, plen >= sizeof(sockaddr_in) ? &peer : nullptr);
  SetSocketOptions(sock, (l->Mode & CHN_TYPE_STREAM) != 0);
  if (IsBlocking(*l))
    SetLinger(sock);
  else
    TellSelect(*n, SELECT_WATCH_INPUT);
  n->Mode |= CHN_CONNECTED;
  if (sendIdent) return SendIdentString(newIndex, false);
  n->Mode |= CHN_NO_SHUTDOWN;
  return CL_OK;
}

int SetSocket(uint32_t cindex, int socket) {
  Channel* ch = Use(cindex);
  if (ch == nullptr) return CL_BAD_ARGUMENT;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int rc = SysGetErrorNumber();
    if (TraceAny(TRACE_VERBOSE))
      TraceMesg("%c#%u(%d, -) - getpeername -> %d [%s]", ch->Type, cindex, socket, rc,
                SysGetErrorMessage(rc));
    return rc;
  }
  if (ss.ss_family == AF_INET) {
    sockaddr_in peer;
    std::memcpy(&peer, &ss, sizeof peer);
    SetChannel(cindex, socket, &peer);
  } else {
    // A local (socket-pair) peer runs on this host.
    SetChannel(cindex, socket, nullptr);
    std::size_t n = 0;
    SetPeerName(*ch, GetNameOfServer(n));
  }
  SetSocketOptions(socket, ss.ss_family == AF_INET);
  ch->Mode |= CHN_CONNECTED;
  return CL_OK;
}

// ---- Identification handshake ----

const unsigned char* GetIdentString(int32_t& length) {
  length = static_cast<int32_t>(kIdentLength);
  return Ident().data();
}

int SendIdentString(uint32_t cindex, bool reconnect) {
  if (Use(cindex) == nullptr) return CL_BAD_ARGUMENT;
  // The pid is read on every call: a process forked after an earlier call sends its own.
  char data[32];
  int n = std::snprintf(data, sizeof data, "%lu;", static_cast<unsigned long>(getpid()));
  std::memcpy(data + n, Ident().data(), kIdentLength);
  return SendMesg(cindex, reconnect ? GEN_RECONN : GEN_IDNT, n + static_cast<int32_t>(kIdentLength),
                  data);
}

const char* CheckIdentString(int32_t cmd, int32_t len, const char* data, uint32_t& pid) {
  if (cmd == GEN_PID) return nullptr;
  if (cmd != GEN_IDNT && cmd != GEN_RECONN) return "expected IDNT mesg not received";
  if (len <= static_cast<int32_t>(kIdentLength) || data == nullptr)
    return "IDNT message has incorrect size";
  const char* semi =
      static_cast<const char*>(std::memchr(data, ';', static_cast<std::size_t>(len)));
  if (semi == nullptr) return "IDNT message has incorrect content";
  uint64_t value = 0;
  if (semi == data) return "IDNT message has incorrect format";
  for (const char* p = data; p < semi; ++p) {
    if (*p < '0' || *p > '9') return "IDNT message has incorrect format";
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > UINT32_MAX) return "IDNT message has incorrect format";
  }
  std::ptrdiff_t after = (data + len) - (semi + 1);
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
    n = std::snprintf(data, sizeof data, "%lu", pid) + 1;
  } else {
    // Offset byte, "pid;", the name (at most 255 bytes) and its NUL.
    int digits = std::snprintf(data + 1, sizeof data - 1, "%lu;", pid);
    data[0] = static_cast<char>(1 + digits);
    std::size_t name = std::min<std::size_t>(client.size(), 255);
    std::memcpy(data + 1 + digits, client.data(), name);
    data[1 + static_cast<std::size_t>(digits) + name] = '\0';
    n = 1 + digits + static_cast<int>(name) + 1;
  }
  return SendMesg(cindex, GEN_PID, n, data);
}

int CheckVersion(uint32_t cindex, RecvMesgInfo* msg, uint32_t& pid) {
  Channel* ch = Use(cindex);
  if (ch == nullptr) return CL_BAD_ARGUMENT;
  RecvMesgInfo local;
  bool given = msg != nullptr;
  if (!given) {
    int rc = RecvMesg(cindex, local);
    if (rc != CL_OK) {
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
  if (msg->Cmd == GEN_PID || msg->Cmd == GEN_RECONN) {
    StorePeerPid(*ch, msg->Data, msg->Len);
    pid = ch->PeerPid;
  } else {
    uint32_t peer = 0;
    if (const char* why = CheckIdentString(msg->Cmd, msg->Len, msg->Data, peer)) {
      if (TraceAny(TRACE_ERRORS)) TraceMesg("version check failed [%s]", why);
      SendMesg(cindex, STS_TERM, 0, nullptr);
      CloseChannel(cindex);
      return CL_VERSION_MISMATCH;
    }
    ch->PeerPid = peer;
    pid = peer;
  }
  if (given || msg->Cmd == GEN_RECONN) {
    int rc = SendPidMesg(cindex);
    if (rc != CL_OK) {
      if (TraceAny(TRACE_ERRORS)) TraceMesg("can't send PID");
      CloseChannel(cindex);
      return rc;
    }
  }
  return CL_OK;
}

// ---- Frames ----

int SendMesg(uint32_t cindex, int32_t cmd, int32_t len, const void* data) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0 || len < 0 || (len > 0 && data == nullptr))
    return CL_BAD_ARGUMENT;
  ch->LastCmd = cmd;
  unsigned char* headers = ch->Buffer.get() + ch->HalfSize;
  const auto limit = static_cast<int32_t>(ch->HalfSize - kHeaderSize);
  if (len == 0) {
    PutHeader(headers, cmd, 0);
    if (TraceAny(TRACE_HEXDUMP)) TraceHexDump(nullptr, headers, kHeaderSize);
    iovec iov{headers, kHeaderSize};
    return SendInternal(*ch, &iov, 1, kHeaderSize, cmd);
  }
  // Frames go to the kernel in batches: their headers sit side by side in the send half, the
  // data is referenced where it lies. With per-frame traces, or on a datagram socket where
  // one call is one datagram, every frame is sent on its own.
  constexpr int kMaxBatch = 256;
  int batch = static_cast<int>(ch->HalfSize / kHeaderSize);
  if (batch > kMaxBatch) batch = kMaxBatch;
  bool dump = TraceAny(TRACE_HEXDUMP);
  if (dump || TraceAny(TRACE_RECV | TRACE_SENDRECV) || ch->HasBroadcastDest) batch = 1;
  iovec iov[2 * kMaxBatch];
  const auto* p = static_cast<const unsigned char*>(data);
  int32_t left = len;
  while (left > 0) {
    int k = 0;
    std::size_t total = 0;
    while (k < batch && left > 0) {
      int32_t piece = left < limit ? left : limit;
      unsigned char* h = headers + kHeaderSize * static_cast<std::size_t>(k);
      PutHeader(h, cmd, piece);
      iov[2 * k] = iovec{h, kHeaderSize};
      iov[2 * k + 1] = iovec{const_cast<unsigned char*>(p), static_cast<std::size_t>(piece)};
      if (dump) {
        unsigned char frame[kStreamHalfSize];
        std::memcpy(frame, h, kHeaderSize);
        std::memcpy(frame + kHeaderSize, p, static_cast<std::size_t>(piece));
        TraceHexDump(nullptr, frame, kHeaderSize + static_cast<std::size_t>(piece));
      }
      total += kHeaderSize + static_cast<std::size_t>(piece);
      p += piece;
      left -= piece;
      ++k;
    }
    int rc = SendInternal(*ch, iov, 2 * k, total, cmd);
    if (rc != CL_OK) return rc;
  }
  return CL_OK;
}

int RecvMesg(uint32_t cindex, RecvMesgInfo& msg) {
  msg.MorePending = 0;
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0) return CL_BAD_ARGUMENT;
  unsigned char* buf = ch->Buffer.get();
  const std::size_t half = ch->HalfSize;
  std::size_t have = 0;
  if (ch->PendingCount > 0) {
    MovePendingToStart(*ch);
    have = static_cast<std::size_t>(ch->PendingCount);
    ch->PendingCount = 0;
  }
  ch->PendingOffset = 0;
  while (have < kHeaderSize) {
    int n = RecvSome(*ch, buf + have, half - have);
    if (n < 0) {
      if (-n == CL_WOULD_BLOCK) ch->PendingCount = static_cast<int32_t>(have);
      return -n;
    }
    have += static_cast<std::size_t>(n);
  }
  auto cmd = static_cast<int16_t>((buf[0] << 8) | buf[1]);
  auto len = static_cast<int16_t>((buf[2] << 8) | buf[3]);
  if (len < 0 || static_cast<std::size_t>(len) > half - kHeaderSize) {
    if (TraceAny(TRACE_ERRORS)) TraceMesg("length in message (%d) exceeds buffer limit", len);
    RelChannel(cindex);
    return CL_BAD_SIZE;
  }
  const std::size_t frame = kHeaderSize + static_cast<std::size_t>(len);
  // Read the rest of the frame; whatever else the kernel already holds comes along, up to
  // the end of the receive half, and waits for the next call.
  while (have < frame) {
    int n = RecvSome(*ch, buf + have, half - have);
    if (n < 0) {
      if (-n == CL_WOULD_BLOCK) ch->PendingCount = static_cast<int32_t>(have);
      return -n;
    }
    have += static_cast<std::size_t>(n);
  }
  if (have > frame) {
    ch->PendingOffset = static_cast<int32_t>(frame);
    ch->PendingCount = static_cast<int32_t>(have - frame);
    msg.MorePending = 1;
  }
  ch->LastError = CL_OK;
  msg.Cindex = cindex;
  msg.Cmd = cmd;
  msg.Len = len;
  msg.ErrNumber = -1;
  msg.ErrDetails = nullptr;
  msg.ErrDetailsLen = 0;
  if (len > 0) msg.Data = reinterpret_cast<char*>(buf + kHeaderSize);
  if (TraceAny(TRACE_HEXDUMP)) TraceHexDump(nullptr, buf, frame);
  if (TraceAny(TRACE_RECV))
    TraceMesg("recv ready (nrbytes = %d, cmd = %s)", static_cast<int>(frame), DecodeCmd(cmd));
  return CL_OK;
}

int RecvAckMesg(uint32_t cindex, RecvMesgInfo& msg, int32_t sentCmd) {
  int rc = RecvMesg(cindex, msg);
  if (rc != CL_OK) {
    Channel* ch = Use(cindex);
    if (rc == CL_WOULD_BLOCK && ch != nullptr && !IsBlocking(*ch)) {
      if (TraceAny(TRACE_PROTOCOL))
        TraceMesg("would block in RecvAckMesg after %s", DecodeCmd(sentCmd));
      return rc;
    }
    if (rc != CL_CONN_LOST && TraceAny(TRACE_ERRORS))
      TraceMesg("RecvAckMesg failed after %s [%s]", DecodeCmd(sentCmd), SysGetErrorMessage(rc));
    ReleaseIfUsed(cindex);
    return rc;
  }
  if ((msg.Cmd == GEN_PID || msg.Cmd == GEN_RECONN) &&
      (sentCmd == GEN_IDNT || sentCmd == GEN_RECONN)) {
    msg.Cmd = GEN_ACK;
    if (msg.Len > 0) StorePeerPid(*Use(cindex), msg.Data, msg.Len);
  }
  if (msg.Cmd == GEN_ACK || msg.Cmd == STS_TERM) {
    if (TraceAny(TRACE_PROTOCOL)) {
      CmdText got(msg.Cmd);
      TraceMesg("%s received after %s", got.s, DecodeCmd(sentCmd));
    }
    return CL_OK;
  }
  if (msg.Cmd == GEN_NACK) {
    ExtractErrorDetails(msg, cindex, sentCmd);
    return CL_NACK;
  }
  if (TraceAny(TRACE_ERRORS)) {
    CmdText got(msg.Cmd);
    TraceMesg("unexpected mesg %s after %s", got.s, DecodeCmd(sentCmd));
  }
  CloseChannel(cindex);
  return CL_PROTOCOL;
}

void ExtractErrorDetails(RecvMesgInfo& msg, uint32_t /*cindex*/, int32_t sentCmd) {
  msg.ErrNumber = -1;
  msg.ErrDetails = nullptr;
  msg.ErrDetailsLen = 0;
  char evt = 0;
  if (msg.Len > 0 && msg.Data != nullptr) {
    const char* p = msg.Data;
    int32_t n = msg.Len;
    if (n >= 2 && static_cast<unsigned char>(p[0]) == 0xED) {
      evt = p[1];
      p += 2;
      n -= 2;
    }
    const char* text = p;
    int32_t textLen = n;
    if (n > 0 && static_cast<unsigned char>(p[0]) < 32) {
      ++p;
      --n;
    }
    // strtol needs a terminated copy: the frame need not carry a NUL.
    char num[kStreamHalfSize];
    auto copy = static_cast<std::size_t>(std::min<int32_t>(n, sizeof num - 1));
    std::memcpy(num, p, copy);
    num[copy] = '\0';
    char* end = num;
    long value = std::strtol(num, &end, 0);
    const char* details = nullptr;
    int32_t left = 0;
    if (end != num) {
      msg.ErrNumber = static_cast<int32_t>(value);
      auto k = static_cast<int32_t>(end - num);
      if (k < n && static_cast<unsigned char>(p[k]) <= 32) {
        details = p + k + 1;
        left = n - k - 1;
      }
    } else {
      details = text;
      left = textLen;
    }
    if (details != nullptr && left > 0) {
      const void* nul = std::memchr(details, '\0', static_cast<std::size_t>(left));
      msg.ErrDetails = details;
      msg.ErrDetailsLen =
          nul ? static_cast<int32_t>(static_cast<const char*>(nul) - details) : left;
    }
  }
  if (TraceAny(TRACE_PROTOCOL)) {
    char evtText[16] = "";
    if (evt != 0) std::snprintf(evtText, sizeof evtText, "[evt = %c] ", evt);
    std::string shown = msg.ErrDetails != nullptr
                            ? PrintableText(msg.ErrDetails, msg.ErrDetailsLen, 127)
                            : std::string("no details");
    TraceMesg("NACK %safter command %s [%ld %s]", evtText, DecodeCmd(sentCmd),
              static_cast<long>(msg.ErrNumber), shown.c_str());
  }
}

int SendNackMesg(uint32_t cindex, int32_t len, const void* data) {
  const char* text = static_cast<const char*>(data);
  if (Use(cindex) == nullptr) {
    if (TraceAny(TRACE_ERRORS))
      TraceMesg("invalid channel number %u in SendNackMesg (%d, %s)", cindex, len,
                PrintableText(text, len, 127).c_str());
    return CL_BAD_ARGUMENT;
  }
  bool none = len <= 0 || data == nullptr;
  int rc = none ? SendMesg(cindex, GEN_NACK, 0, nullptr) : SendMesg(cindex, GEN_NACK, len, data);
  if (TraceAny(rc == CL_OK ? TRACE_PROTOCOL : TRACE_ERRORS)) {
    std::string shown = none ? std::string("without data") : PrintableText(text, len, 127);
    if (rc == CL_OK)
      TraceMesg("NACK message sent [%s]", shown.c_str());
    else
      TraceMesg("NACK message (%s) sent failure [%s]", shown.c_str(), SysGetErrorMessage(rc));
  }
  return rc;
}

int SendFunc(uint32_t cindex, const void* bytes, int32_t len) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0 || len < 0 || (len > 0 && bytes == nullptr))
    return CL_BAD_ARGUMENT;
  if (len == 0) return CL_OK;
  if (TraceAny(TRACE_HEXDUMP)) TraceHexDump(nullptr, bytes, static_cast<std::size_t>(len));
  iovec iov{const_cast<void*>(bytes), static_cast<std::size_t>(len)};
  ch->LastCmd = GEN_TRANSP;
  return SendInternal(*ch, &iov, 1, static_cast<std::size_t>(len), GEN_TRANSP);
}

int RecvFunc(uint32_t cindex, void* buffer, int32_t size) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0 || buffer == nullptr || size <= 0) {
    if (TraceAny(TRACE_ERRORS)) TraceMesg("invalid channel number %u in RecvFunc", cindex);
    return -1;
  }
  // Bytes already buffered come first: they were read from the same stream.
  if (ch->PendingCount > 0) {
    int32_t take = std::min(ch->PendingCount, size);
    std::memcpy(buffer, ch->Buffer.get() + ch->PendingOffset, static_cast<std::size_t>(take));
    ch->PendingOffset += take;
    ch->PendingCount -= take;
    if (ch->PendingCount == 0) ch->PendingOffset = 0;
    return take;
  }
  for (;;) {
    ssize_t n = recv(ch->Socket, buffer, static_cast<std::size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    ch->LastError = static_cast<uint32_t>(SysGetErrorNumber());
    return -1;
  }
}

uint32_t GetLastErrorCode(uint32_t cindex) {
  Channel* ch = Use(cindex);
  return ch == nullptr ? static_cast<uint32_t>(CL_BAD_ARGUMENT) : ch->LastError;
}

int SetAsciiMode(uint32_t cindex, bool ascii) {
  Channel* ch = Use(cindex);
  if (ch == nullptr) return CL_BAD_ARGUMENT;
  if (ascii)
    ch->Mode &= ~CHN_NOT_ASCII;
  else
    ch->Mode |= CHN_NOT_ASCII;
  return CL_OK;
}

int isTalkingAscii(uint32_t cindex) {
  CommState& s = Comm();
  if (cindex >= s.MaxChannels) return 1;
  return (s.Channels[cindex].Mode & CHN_NOT_ASCII) == 0 ? 1 : 0;
}

// ---- Text streams ----

int RecvNext(uint32_t cindex, RecvMesgInfo& msg, const char* separator) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0 || separator == nullptr || *separator == '\0')
    return CL_BAD_ARGUMENT;
  const std::size_t sepLen = std::strlen(separator);
  // The line buffer is the receive half, less one byte for the terminating NUL.
  const auto limit = static_cast<int32_t>(ch->HalfSize - 1);
  char* buf = reinterpret_cast<char*>(ch->Buffer.get());
  msg.Cindex = cindex;
  msg.MorePending = 0;
  for (;;) {
    if (ch->PendingCount > 0) {
      char* p = buf + ch->PendingOffset;
      auto n = static_cast<std::size_t>(ch->PendingCount);
      auto* hit = static_cast<char*>(memmem(p, n, separator, sepLen));
      if (hit != nullptr) {
        auto k = static_cast<std::size_t>(hit - p);
        ch->Mode |= CHN_LINE_MODE;
        if (k == 0) {
          // An empty line: the bytes behind it are handed back at the buffer start.
          std::size_t rest = n - sepLen;
          std::memmove(buf, p + sepLen, rest);
          buf[rest] = '\0';
          ch->PendingCount = 0;
          ch->PendingOffset = 0;
          msg.Data = buf;
          msg.Len = 0;
          msg.MorePending = static_cast<int32_t>(rest);
          return CL_OK;
        }
        std::memset(hit, 0, sepLen);
        msg.Data = p;
        msg.Len = static_cast<int32_t>(k);
        ch->PendingOffset += static_cast<int32_t>(k + sepLen);
        ch->PendingCount -= static_cast<int32_t>(k + sepLen);
        if (ch->PendingCount == 0) ch->PendingOffset = 0;
        return CL_OK;
      }
      if (static_cast<unsigned char>(p[0]) < 32 && (ch->Mode & CHN_LINE_MODE) == 0) {
        msg.Data = p;
        msg.Len = ch->PendingCount;
        ch->PendingCount = 0;
        ch->PendingOffset = 0;
        return CL_STEP_SKIPPED;
      }
    }
    MovePendingToStart(*ch);
    if (ch->PendingCount >= limit) {
      // A full line buffer without a separator: hand it back rather than lose it.
      msg.Data = buf;
      msg.Len = ch->PendingCount;
      buf[msg.Len] = '\0';
      ch->PendingCount = 0;
      return CL_MORE_DATA;
    }
    int n = RecvSome(*ch, reinterpret_cast<unsigned char*>(buf) + ch->PendingCount,
                     static_cast<std::size_t>(limit - ch->PendingCount));
    if (n < 0) return static_cast<int>(ch->LastError);
    ch->PendingCount += n;
    buf[ch->PendingCount] = '\0';
  }
}

int UndoRecvNext(uint32_t cindex, int32_t count) {
  Channel* ch = Use(cindex);
  if (ch == nullptr) return CL_BAD_ARGUMENT;
  if (ch->PendingCount > 0) return CL_INTERNAL;
  if (count < 0 || count > static_cast<int32_t>(ch->HalfSize - 1)) return CL_BAD_ARGUMENT;
  ch->PendingOffset = 0;
  ch->PendingCount = count;
  return CL_OK;
}

int ReadChunk(uint32_t cindex, RecvMesgInfo& msg, const char* separator, int32_t size) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0) return CL_BAD_ARGUMENT;
  if (size < 0) {
    int rc = UndoRecvNext(cindex, -size);
    if (rc != CL_OK) return rc;
    return RecvNext(cindex, msg, separator);
  }
  msg.Cindex = cindex;
  msg.MorePending = 0;
  if (size == 0) {
    msg.Len = 0;
    return CL_OK;
  }
  const int32_t want = std::min<int32_t>(size, static_cast<int32_t>(ch->HalfSize));
  char* buf = reinterpret_cast<char*>(ch->Buffer.get());
  if (ch->PendingCount > 0) {
    int32_t take = std::min(ch->PendingCount, want);
    msg.Data = buf + ch->PendingOffset;
    msg.Len = take;
    ch->PendingOffset += take;
    ch->PendingCount -= take;
    if (ch->PendingCount == 0) ch->PendingOffset = 0;
    msg.MorePending = ch->PendingCount;
    return CL_OK;
  }
  ch->PendingOffset = 0;
  int n = RecvSome(*ch, reinterpret_cast<unsigned char*>(buf), static_cast<std::size_t>(want));
  if (n < 0) return -n;
  msg.Data = buf;
  msg.Len = n;
  return CL_OK;
}

// ---- Waiting ----

int WaitForWork(int32_t msecs, uint32_t first, uint32_t second, std::array<int32_t, 3>& ready) {
  ready = {-1, -1, -1};
  const uint32_t ids[2] = {first, second};
  Channel* chs[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    if (ids[i] == kNoChannel) continue;
    chs[i] = Use(ids[i]);
    if (chs[i] == nullptr || chs[i]->Socket < 0) return CL_BAD_ARGUMENT;
  }
  if (msecs < 0 || (msecs == 0 && chs[0] == nullptr && chs[1] == nullptr)) return CL_BAD_ARGUMENT;
  bool any = false;
  for (int i = 0; i < 2; ++i)
    if (chs[i] != nullptr && chs[i]->PendingCount > 0) {
      ready[static_cast<std::size_t>(i)] = static_cast<int32_t>(ids[i]);
      any = true;
    }
  if (any) return CL_OK;
  pollfd fds[2];
  int slot[2] = {-1, -1};
  nfds_t nfds = 0;
  for (int i = 0; i < 2; ++i)
    if (chs[i] != nullptr) {
      slot[i] = static_cast<int>(nfds);
      fds[nfds++] = pollfd{chs[i]->Socket, POLLIN | POLLRDNORM, 0};
    }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(msecs);
  int timeout = msecs == 0 ? -1 : msecs;
  int rc;
  for (;;) {
    rc = poll(nfds > 0 ? fds : nullptr, nfds, timeout);
    if (rc >= 0) break;
    if (errno != EINTR) {
      int code = SysGetErrorNumber();
      TraceSysError("poll", code);
      if (chs[0] != nullptr) RelChannel(first);
      return CL_LISTEN_FATAL;
    }
    if (msecs != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
  if (rc == 0) {
    if (TraceAny(TRACE_VERBOSE)) TraceMesg("poll() returns time-out");
    return CL_TIMEOUT;
  }
  for (int i = 0; i < 2; ++i) {
    if (slot[i] < 0) continue;
    const pollfd& f = fds[slot[i]];
    if (TraceAny(TRACE_PROTOCOL))
      TraceMesg("p#%u(%d) - poll (%d/%d): in = 0x%X; out = 0x%X", ids[i], f.fd, i + 1,
                static_cast<int>(nfds), static_cast<unsigned>(f.events),
                static_cast<unsigned>(f.revents));
  }
  for (int i = 0; i < 2; ++i) {
    if (slot[i] < 0) continue;
    const pollfd& f = fds[slot[i]];
    if (chs[i]->Type == 'L' && (f.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      if (TraceAny(TRACE_ERRORS))
        TraceMesg("error status on listener socket [listener is closed now]");
      RelChannel(ids[i]);
      return CL_LISTEN_FATAL;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (slot[i] < 0) continue;
    // A closed or failed connection counts as ready: the next receive reports it.
    if ((fds[slot[i]].revents & (POLLIN | POLLRDNORM | POLLHUP | POLLERR)) != 0)
      ready[static_cast<std::size_t>(i)] = static_cast<int32_t>(ids[i]);
  }
  return CL_OK;
}

int WaitForWorkSeconds(uint32_t seconds, uint32_t first, uint32_t second,
                       std::array<int32_t, 3>& ready) {
  if (seconds == 0) return WaitForWork(0, first, second, ready);
  uint32_t left = seconds;
  for (;;) {
    uint32_t slice = std::min(left, kMaxWaitSlice);
    int rc = WaitForWork(static_cast<int32_t>(slice * 1000), first, second, ready);
    if (rc != CL_TIMEOUT) return rc;
    left -= slice;
    if (left == 0) return CL_TIMEOUT;
    if (TraceAny(TRACE_PROTOCOL))
      TraceMesg("time-out after %lu seconds", static_cast<unsigned long>(slice));
  }
}

int msleep(int32_t msecs) {
  if (msecs <= 0) return CL_BAD_ARGUMENT;
  std::array<int32_t, 3> ready{};
  int rc = WaitForWork(msecs, kNoChannel, kNoChannel, ready);
  return rc == CL_TIMEOUT ? CL_OK : rc;
}

int AcceptKill(uint32_t seconds, uint32_t server, uint32_t client, RecvMesgInfo& message,
               int32_t cmd, KillHandler handler) {
  Channel* srv = Use(server);
  if (srv == nullptr || Use(client) == nullptr || server == client || handler == nullptr)
    return CL_BAD_ARGUMENT;
  bool killed = false;
  bool haveReply = false;
  std::array<int32_t, 3> ready{};
  auto sendKillAndTerm = [&]() {
    SendMesg(server, TAV_KILL, 0, nullptr);
    SendMesg(server, STS_TERM, 0, nullptr);
    return CL_PROTOCOL;
  };
  int rc = CL_OK;
  for (;;) {
    rc = killed ? WaitForWork(0, server, kNoChannel, ready)
                    : WaitForWorkSeconds(seconds, server, client, ready);
    if (rc == CL_TIMEOUT && !killed) {
      if (TraceAny(TRACE_PROTOCOL))
        TraceMesg("TAV_KILL sent during cmd %s after %lu secs", DecodeCmd(cmd),
                  static_cast<unsigned long>(seconds));
      rc = SendMesg(server, TAV_KILL, 0, nullptr);
      if (rc != CL_OK) break;
      killed = true;
      continue;
    }
    if (rc != CL_OK) break;
    if (!killed && ready[1] >= 0 && ready[0] < 0) {
      RecvMesgInfo buffer;
      int32_t kill = 0;
      rc = handler(client, buffer, cmd, kill);
      if (rc == CL_PROTOCOL) return sendKillAndTerm();
      if (rc != CL_OK) break;
      if (kill > 0) {
        rc = SendMesg(server, TAV_KILL, 0, nullptr);
        if (rc != CL_OK) break;
        killed = true;
      }
      continue;
    }
    if (ready[0] < 0) continue;
    if (!killed) {
      rc = RecvMesg(server, message);
      if (rc != CL_OK) break;
      return -2;
    }
    RecvMesgInfo next;
    rc = RecvMesg(server, haveReply ? next : message);
    if (rc != CL_OK) break;
    const RecvMesgInfo& got = haveReply ? next : message;
    if (got.Cmd == TAV_KILLREPLY) return haveReply ? -3 : -1;
    if (haveReply) return sendKillAndTerm();
    // The reply crossed the kill: keep its data in the send half, which the next receive
    // does not touch, and wait for the kill's answer.
    haveReply = true;
    if (message.Len > 0) {
      char* keep = reinterpret_cast<char*>(srv->Buffer.get() + srv->HalfSize);
      std::memmove(keep, message.Data, static_cast<std::size_t>(message.Len));
      message.Data = keep;
    }
  }
  if (TraceAny(TRACE_ERRORS)) TraceMesg("error in AcceptKill [%d.%s]", rc, SysGetErrorMessage(rc));
  return rc;
}

// ---- Broadcast ----

int CreateBroadcastSocket(int port, int scope, uint32_t& cindex) {
  cindex = kNoChannel;
  uint32_t idx = 0;
  int rc = GetChannel('B', true, idx);
  if (rc != CL_OK) return rc;
  Channel& ch = *Use(idx);
  int sock = -1;
  if ((rc = OpenChannelSocket(idx, SOCK_DGRAM, nullptr, sock)) != CL_OK) return rc;
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 && TraceAny(TRACE_ERRORS))
    TraceMesg("setsockopt (SOL_SOCKET, SO_BROADCAST) failed [%s]",
              SysGetErrorMessage(SysGetErrorNumber()));
  if (scope == 0) LoadIPFilterForListener(ch.ServiceMask);
  rc = BindChannelSocket(idx, sock, scope == 1 ? INADDR_LOOPBACK : INADDR_ANY,
                         scope == 2 ? 0 : port);
  if (rc != CL_OK) return rc;
  if (TraceAny(TRACE_VERBOSE)) TraceChannel(idx, "broadcast socket (%d) created", sock);
  cindex = idx;
  return CL_OK;
}

int SendBroadcast(uint32_t cindex, int32_t len, const void* bytes, int port,
                  const sockaddr_in* dest, int32_t cmd) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Type != 'B') {
    if (TraceAny(TRACE_ERRORS)) TraceMesg("broadcast send to invalid socket");
    return CL_INTERNAL;
  }
  if (dest != nullptr) {
    ch->BroadcastDest = *dest;
  } else {
    ch->BroadcastDest = sockaddr_in{};
    ch->BroadcastDest.sin_family = AF_INET;
    ch->BroadcastDest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ch->BroadcastDest.sin_port = htons(static_cast<uint16_t>(port));
  }
  ch->HasBroadcastDest = true;
  int rc = SendMesg(cindex, cmd, len, bytes);
  ch->HasBroadcastDest = false;
  return rc;
}

int RecvBroadcast(uint32_t cindex, int32_t size, char* buffer, std::string& sender,
                  sockaddr_in& from, int32_t& nrbytes) {
  nrbytes = 0;
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Type != 'B') {
    if (TraceAny(TRACE_ERRORS)) TraceMesg("broadcast recv from invalid socket");
    return CL_INTERNAL;
  }
  if (buffer == nullptr || size <= 0) return CL_BAD_ARGUMENT;
  ssize_t n;
  do {
    socklen_t flen = sizeof from;
    n = recvfrom(ch->Socket, buffer, static_cast<std::size_t>(size), 0,
                 reinterpret_cast<sockaddr*>(&from), &flen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int rc = SysGetErrorNumber();
    ch->LastError = static_cast<uint32_t>(rc);
    if (rc != CL_WOULD_BLOCK) TraceSysError("recv", rc);
    return rc;
  }
  nrbytes = static_cast<int32_t>(n);
  FormatDotted(from.sin_addr, sender);
  if (TraceAny(TRACE_SENDRECV)) TraceMesg("recv bcast (nrbytes = %d)", nrbytes);
  if (TraceAny(TRACE_VERBOSE))
    TraceMesg("mesg received from %s:%d", sender.c_str(), static_cast<int>(ntohs(from.sin_port)));
  return CL_OK;
}

}  // namespace tak
