// Channels: the module's process-wide state, the channel table and the helpers its other
// files share. Frames and text streams are in cs_comm_io.cpp, connections and the
// identification handshake in cs_comm_connect.cpp, waiting and broadcast in cs_comm_wait.cpp.
#include "commlib/cs_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "commlib/commands.h"
#include "commlib/cs_comm_internal.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"

namespace tak {

namespace comm_detail {

// ---- Process-wide state ----

CommState& Comm() {
  // A function-local static, built on first use, gives one state per process. Every function of
  // the module reaches the table through it.
  static CommState state;
  return state;
}

// ---- Small helpers ----

void TraceSysError(const char* op, int code) {
  TraceIf(TRACE_ERRORS, "error during %s [%d, %s]", op, code, SysGetErrorMessage(code));
}

// Every lookup by index goes through here. Out-of-range indexes and free slots (HalfSize 0) both
// give null.
Channel* Use(uint32_t cindex) {
  CommState& s = Comm();
  if (cindex >= s.MaxChannels) return nullptr;
  Channel& ch = s.Channels[cindex];
  return ch.HalfSize == 0 ? nullptr : &ch;
}

void TellSelect(const Channel& ch, int event) {
  CommState& s = Comm();
  // The host's select hook hears only about non-blocking channels, and only when a hook is
  // installed.
  if (s.FuncPrepareSelect != nullptr && !IsBlocking(ch))
    s.FuncPrepareSelect(static_cast<uint32_t>(ch.Index), ch.Socket, event);
}

void SetPeerName(Channel& ch, std::string_view name) {
  // The name is truncated to kPeerNameMax characters and always NUL-terminated, which PeerName's
  // extra byte allows.
  std::size_t n = std::min<std::size_t>(name.size(), kPeerNameMax);
  std::memcpy(ch.PeerName, name.data(), n);
  ch.PeerName[n] = '\0';
}

void FormatDotted(in_addr addr, std::string& out) {
  char text[INET_ADDRSTRLEN];
  // "?" stands in when the address cannot be formatted.
  out = inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr ? text : "?";
}

// ---- Setting up channels ----

void ReleaseIfUsed(uint32_t cindex) {
  if (Use(cindex) != nullptr) CloseChannel(cindex);
}

int ReleaseAfterFailure(uint32_t idx, const char* op) {
  // The error number is read first, before tracing and closing can run other system calls.
  int rc = SysGetErrorNumber();
  TraceSysError(op, rc);
  // On failure the slot is released, so the caller must not use the index afterwards.
  RelChannel(idx);
  return rc;
}

int OpenChannelSocket(uint32_t idx, int type, const sockaddr_in* peer, int& sock) {
  // SOCK_CLOEXEC keeps programs this process starts from holding the socket; SetSocketInheritable
  // clears it on request.
  sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (sock < 0) return ReleaseAfterFailure(idx, "socket");
  SetChannel(idx, sock, peer);
  return CL_OK;
}

int OpenUnixChannelSocket(uint32_t idx, int& sock) {
  sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return ReleaseAfterFailure(idx, "socket");
  SetChannel(idx, sock, nullptr);
  Channel& ch = *Use(idx);
  // A Unix-domain peer is on this host, so it is named after the own host and PeerAddress stays
  // 0.0.0.0.
  ch.UnixDomain = true;
  std::size_t n = 0;
  SetPeerName(ch, GetNameOfServer(n));
  return CL_OK;
}

int BindChannelSocket(uint32_t idx, int sock, uint32_t host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The host is taken in host byte order and converted here, like the port.
  addr.sin_addr.s_addr = htonl(host);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return CL_OK;
  int rc = SysGetErrorNumber();
  // "Address in use" and "connection refused" are left untraced for the caller to handle. The
  // channel is released on every failure.
  if (rc != CL_ADDR_IN_USE && rc != CL_CONN_REFUSED) TraceSysError("bind", rc);
  RelChannel(idx);
  return rc;
}

}  // namespace comm_detail

using namespace comm_detail;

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
  // For example, base 10 and 20 connections give 50 channels and a socket map of 66 entries. With
  // noSocketMap the table has 20.
  total = noSocketMap ? connections : 2 * connections + base;
  s.Channels.reset(new (std::nothrow) Channel[total]);
  if (s.Channels == nullptr) return CL_NO_MEMORY;
  s.MaxChannels = total;
  if (!noSocketMap) {
    try {
      // The map is indexed by socket number, with -1 meaning no channel. Sockets numbered past its
      // end are simply never mapped.
      s.Socket2Cindex.assign(total + 16, -1);
    } catch (const std::bad_alloc&) {
      // The table is dropped as well, so MaxChannels never claims a table that is only half set
      // up.
      s.Channels.reset();
      s.MaxChannels = 0;
      return CL_NO_MEMORY;
    }
  }
  s.NameLookUp = !suppressNameLookUp;
  return CL_OK;
}

void ResetChannels() {
  // Sockets are released first, because assigning a fresh state would drop channel records without
  // closing their sockets.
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
  uint32_t recvSize = small ? kSmallHalfSize : kStreamRecvArea;
  // The buffer is allocated before the slot is touched, so a failure leaves the slot free. 'L' and
  // 'B' get 32 + 32 bytes, streams 65536 + 2048.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[recvSize + half]);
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
  // Every new channel may be handed over; AcceptSocket decides later whether an accepted one keeps
  // this.
  ch.Mode |= CHN_INHERIT;
  ch.Index = static_cast<int32_t>(i);
  SetPeerName(ch, "???");
  // A non-zero HalfSize is what marks the slot as used.
  ch.HalfSize = half;
  ch.RecvSize = recvSize;
  ch.Socket = -1;
  ch.Partner = -1;
  ch.LastError = CL_INIT_FAILED;
  TraceIf(TRACE_VERBOSE, "%c#%u(?) - GetChannel: m=0x%X", type, i, ch.Mode);
  cindex = i;
  return CL_OK;
}

int RelChannel(uint32_t cindex) {
  CommState& s = Comm();
  if (cindex >= s.MaxChannels) return CL_BAD_ARGUMENT;
  Channel& ch = s.Channels[cindex];
  if (ch.HalfSize == 0) return CL_KEY_NOT_FOUND;
  if (TraceAny(TRACE_VERBOSE)) TraceChannel(cindex, "RelChannel");
  // The partner is unlinked only when it still points back here, so a stale link never clears
  // another pairing.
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
    // The release hook runs while the socket is still open and before any shutdown.
    if (ch.OnRelease != nullptr) ch.OnRelease(cindex, ch.OnReleaseArg);
    int shutdownMode;
    // CHN_NO_SHUTDOWN means the connection lives on elsewhere, so it is only closed. A channel
    // that never sent data is also just closed, while one that did gets a full shutdown first;
    // shutdownMode only labels the trace line.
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
  // Resetting the record frees the buffer and any held files, and zeroes HalfSize so the slot is
  // free again.
  ch = Channel{};
  ch.Index = -1;
  ch.Type = 'D';
  return CL_OK;
}

void CloseChannel(uint32_t cindex) {
  CommState& s = Comm();
  if (cindex >= s.MaxChannels) {
    TraceIf(TRACE_ERRORS, "?#%u - wrong index in CloseChannel", cindex);
    return;
  }
  Channel& ch = s.Channels[cindex];
  if (ch.HalfSize == 0) {
    TraceIf(TRACE_VERBOSE, "%c#%u - RelChannel.Index = %d", ch.Type, cindex, ch.Index);
    return;
  }
  if ((ch.Mode & CHN_PARTNER_VALID) != 0 && ch.Partner >= 0) {
    auto partner = static_cast<uint32_t>(ch.Partner);
    if (Use(partner) != nullptr) {
      // The partner is told STS_TERM and released before this channel. A partner slot already free
      // is skipped.
      SendMesg(partner, STS_TERM, 0, nullptr);
      int rc = RelChannel(partner);
      if (rc != CL_OK && TraceAny(TRACE_ERRORS))
        TraceMesg("%c#%u - RelChannel partner [%s]", ch.Type, cindex, SysGetErrorMessage(rc));
    }
  }
  // The type is saved because RelChannel resets the record to 'D' before the error trace needs it.
  char type = ch.Type;
  int rc = RelChannel(cindex);
  if (rc != CL_OK && TraceAny(TRACE_ERRORS))
    TraceMesg("%c#%u - RelChannel self [%s]", type, cindex, SysGetErrorMessage(rc));
}

int SetChannel(uint32_t cindex, int socket, const sockaddr_in* peer) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || socket < 0) return CL_BAD_ARGUMENT;
  // A second call keeps the first socket and still reports success.
  if (ch->Socket >= 0) {
    if (TraceAny(TRACE_VERBOSE)) TraceChannel(cindex, "channel already initialized");
    return CL_OK;
  }
  ch->Socket = socket;
  if (peer != nullptr) StorePeerName(*ch, *peer);
  int flags = fcntl(socket, F_GETFL);
  // fcntl failures are only traced, and the call still returns success. Blocking channels get
  // O_NONBLOCK cleared and are left out of the socket map.
  if (IsBlocking(*ch)) {
    if (flags < 0 ||
        ((flags & O_NONBLOCK) != 0 && fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
      TraceIf(TRACE_ERRORS, "fcntl (0x%X) failed (error = %d)", static_cast<unsigned>(flags),
              errno);
    }
  } else {
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
      TraceIf(TRACE_ERRORS, "fcntl (O_NONBLOCK) failed [%s]",
              SysGetErrorMessage(SysGetErrorNumber()));
    }
    CommState& s = Comm();
    // Only non-blocking channels are entered in the socket map, and only when the socket number
    // fits it.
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
  // The SO_TYPE query only tests whether the descriptor is a socket; the type itself is discarded.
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
  // Linking a channel to itself is refused; each side then points at the other.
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
  // A free slot still answers with its stored type, 'D' after a release.
  return s.Channels[cindex].Type;
}

void TraceChannel(uint32_t cindex, const char* format, ...) {
  CommState& s = Comm();
  int socket = -1;
  unsigned long pid = 0;
  // An out-of-range index is traced with socket -1 and pid 0 instead of failing.
  if (cindex < s.MaxChannels) {
    socket = s.Channels[cindex].Socket;
    pid = s.Channels[cindex].PeerPid;
  }
  char text[2048];
  va_list ap;
  va_start(ap, format);
  // The formatted text is truncated to 2047 characters, and a null format prints "NULL".
  std::vsnprintf(text, sizeof text, format != nullptr ? format : "NULL", ap);
  va_end(ap);
  TraceMesg("%c#%u(%d, %lu) - %s", ChnType(cindex), cindex, socket, pid, text);
}

void SetFuncPrepareSelect(PrepareSelectFunc func) { Comm().FuncPrepareSelect = func; }

}  // namespace tak
