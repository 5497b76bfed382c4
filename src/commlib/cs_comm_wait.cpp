// Waiting for input on channels (with the abort protocol of a running command) and UDP
// broadcast channels.
#include "commlib/cs_comm.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/Handles.h"
#include "commlib/commands.h"
#include "commlib/cs_comm_internal.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"

namespace tak {

using namespace comm_detail;

// ---- Waiting ----

int WaitForWork(int32_t msecs, uint32_t first, uint32_t second, std::array<int32_t, 3>& ready) {
  // Every slot starts at -1, meaning not ready; this function only ever fills the first two, and
  // the third stays -1.
  ready = {-1, -1, -1};
  const uint32_t ids[2] = {first, second};
  Channel* chs[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    // An id of kNoChannel leaves its slot out, so a caller can wait on one channel or on none.
    if (ids[i] == kNoChannel) continue;
    chs[i] = Use(ids[i]);
    if (chs[i] == nullptr || chs[i]->Socket < 0) return CL_BAD_ARGUMENT;
  }
  // A time-out of 0 becomes an unlimited poll below, so with no channel it would block forever and
  // is refused.
  if (msecs < 0 || (msecs == 0 && chs[0] == nullptr && chs[1] == nullptr)) return CL_BAD_ARGUMENT;
  bool any = false;
  for (int i = 0; i < 2; ++i)
    if (chs[i] != nullptr && chs[i]->PendingCount > 0) {
      ready[static_cast<std::size_t>(i)] = static_cast<int32_t>(ids[i]);
      any = true;
    }
  if (any) return CL_OK;
  pollfd fds[2];
  // slot maps a channel's index to its pollfd position. For example, with only the second channel
  // given, slot is {-1, 0} and nfds is 1.
  int slot[2] = {-1, -1};
  nfds_t nfds = 0;
  for (int i = 0; i < 2; ++i)
    if (chs[i] != nullptr) {
      slot[i] = static_cast<int>(nfds);
      fds[nfds++] = pollfd{chs[i]->Socket, POLLIN | POLLRDNORM, 0};
    }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(msecs);
  // A msecs of 0 means wait without limit, so the deadline is only used when msecs is not 0.
  int timeout = msecs == 0 ? -1 : msecs;
  int rc;
  for (;;) {
    // With no channels, poll just sleeps for the time-out, which is what msleep relies on.
    rc = poll(nfds > 0 ? fds : nullptr, nfds, timeout);
    if (rc >= 0) break;
    if (errno != EINTR) {
      int code = SysGetErrorNumber();
      TraceSysError("poll", code);
      if (chs[0] != nullptr) RelChannel(first);
      return CL_LISTEN_FATAL;
    }
    // Interrupted by a signal: wait again, for what is left of the time-out.
    if (msecs != 0) {
      // For example, with msecs 5000 and a signal after 1200 ms, the next poll gets 3800. Once the
      // deadline has passed it gets 0, returns 0 at once, and the call reports a time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
  if (rc == 0) {
    TraceIf(TRACE_VERBOSE, "poll() returns time-out");
    return CL_TIMEOUT;
  }
  for (int i = 0; i < 2; ++i) {
    if (slot[i] < 0) continue;
    const pollfd& f = fds[slot[i]];
    TraceIf(TRACE_PROTOCOL, "p#%u(%d) - poll (%d/%d): in = 0x%X; out = 0x%X", ids[i], f.fd, i + 1,
            static_cast<int>(nfds), static_cast<unsigned>(f.events),
            static_cast<unsigned>(f.revents));
  }
  for (int i = 0; i < 2; ++i) {
    if (slot[i] < 0) continue;
    const pollfd& f = fds[slot[i]];
    // A listener error is checked before readiness, so a failed listener is released and reported
    // rather than handed out as ready.
    if (chs[i]->Type == 'L' && (f.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      TraceIf(TRACE_ERRORS, "error status on listener socket [listener is closed now]");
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
  // A value of 0 is passed through and means an unlimited wait.
  if (seconds == 0) return WaitForWork(0, first, second, ready);
  uint32_t left = seconds;
  for (;;) {
    // The wait runs in slices of at most kMaxWaitSlice seconds. An earlier slice's time-out is
    // only traced, and only the last one's time-out ends the wait.
    uint32_t slice = std::min(left, kMaxWaitSlice);
    int rc = WaitForWork(static_cast<int32_t>(slice * 1000), first, second, ready);
    if (rc != CL_TIMEOUT) return rc;
    left -= slice;
    if (left == 0) return CL_TIMEOUT;
    TraceIf(TRACE_PROTOCOL, "time-out after %lu seconds", static_cast<unsigned long>(slice));
  }
}

int msleep(int32_t msecs) {
  // A value of 0 would mean an unlimited wait with no channel, which never returns.
  if (msecs <= 0) return CL_BAD_ARGUMENT;
  std::array<int32_t, 3> ready{};
  int rc = WaitForWork(msecs, kNoChannel, kNoChannel, ready);
  // A time-out is the normal end of a sleep.
  return rc == CL_TIMEOUT ? CL_OK : rc;
}

int AcceptKill(uint32_t seconds, uint32_t server, uint32_t client, RecvMesgInfo& message,
               int32_t cmd, KillHandler handler) {
  Channel* srv = Use(server);
  // The server and client must both exist and be different channels.
  if (srv == nullptr || Use(client) == nullptr || server == client || handler == nullptr)
    return CL_BAD_ARGUMENT;
  // killed is set once TAV_KILL is sent; haveReply is set when an ordinary reply arrives after the
  // kill.
  bool killed = false;
  bool haveReply = false;
  std::array<int32_t, 3> ready{};
  // Both send results are ignored, and the command always ends with CL_PROTOCOL.
  auto sendKillAndTerm = [&]() {
    SendMesg(server, TAV_KILL, 0, nullptr);
    SendMesg(server, STS_TERM, 0, nullptr);
    return CL_PROTOCOL;
  };
  int rc = CL_OK;
  for (;;) {
    // After the kill, only the server is watched, with no time limit, until its answer comes.
    rc = killed ? WaitForWork(0, server, kNoChannel, ready)
                    : WaitForWorkSeconds(seconds, server, client, ready);
    if (rc == CL_TIMEOUT && !killed) {
      TraceIf(TRACE_PROTOCOL, "TAV_KILL sent during cmd %s after %lu secs", DecodeCmd(cmd),
              static_cast<unsigned long>(seconds));
      rc = SendMesg(server, TAV_KILL, 0, nullptr);
      if (rc != CL_OK) break;
      killed = true;
      continue;
    }
    if (rc != CL_OK) break;
    // Client input is handled only when the server is not ready, so a server message always takes
    // precedence.
    if (!killed && ready[1] >= 0 && ready[0] < 0) {
      RecvMesgInfo buffer;
      int32_t kill = 0;
      rc = handler(client, buffer, cmd, kill);
      // A handler result of CL_PROTOCOL ends the command with a kill and STS_TERM.
      if (rc == CL_PROTOCOL) return sendKillAndTerm();
      if (rc != CL_OK) break;
      if (kill > 0) {
        rc = SendMesg(server, TAV_KILL, 0, nullptr);
        if (rc != CL_OK) break;
        killed = true;
      }
      continue;
    }
    // After the kill no client slot is set, so any wake-up without server input just waits again.
    if (ready[0] < 0) continue;
    if (!killed) {
      rc = RecvMesg(server, message);
      if (rc != CL_OK) break;
      // The results are -2 for an ordinary reply with no kill sent, -1 when the kill's answer
      // comes first, and -3 when a reply came before the kill's answer.
      return -2;
    }
    RecvMesgInfo next;
    // The first message after the kill goes into message, and any later one into next, so a
    // crossed reply stays in message for the caller.
    rc = RecvMesg(server, haveReply ? next : message);
    if (rc != CL_OK) break;
    const RecvMesgInfo& got = haveReply ? next : message;
    if (got.Cmd == TAV_KILLREPLY) return haveReply ? -3 : -1;
    // A second message that is not the kill's answer breaks the protocol.
    if (haveReply) return sendKillAndTerm();
    // The reply crossed the kill: keep its data in the send half, which the next receive
    // does not touch, and wait for the kill's answer.
    haveReply = true;
    if (message.Len > 0) {
      char* keep = reinterpret_cast<char*>(srv->Buffer.get() + srv->RecvSize);
      std::memmove(keep, message.Data, static_cast<std::size_t>(message.Len));
      // message.Data is repointed at the kept copy so the caller still sees the data after the
      // later receive.
      message.Data = keep;
    }
  }
  // Every failure that breaks out of the loop is traced here and returned unchanged.
  TraceIf(TRACE_ERRORS, "error in AcceptKill [%d.%s]", rc, SysGetErrorMessage(rc));
  return rc;
}

// ---- Broadcast ----

int CreateBroadcastSocket(int port, int scope, uint32_t& cindex) {
  // cindex stays kNoChannel on any failure.
  cindex = kNoChannel;
  uint32_t idx = 0;
  int rc = GetChannel('B', true, idx);
  if (rc != CL_OK) return rc;
  Channel& ch = *Use(idx);
  int sock = -1;
  if ((rc = OpenChannelSocket(idx, SOCK_DGRAM, nullptr, sock)) != CL_OK) return rc;
  int on = 1;
  // A failure to enable broadcasting is only traced, and creation goes on.
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 && TraceAny(TRACE_ERRORS))
    TraceMesg("setsockopt (SOL_SOCKET, SO_BROADCAST) failed [%s]",
              SysGetErrorMessage(SysGetErrorNumber()));
  // Scope 0 binds the given port on any address and loads the listener's filter. Scope 1 binds the
  // port on loopback only. Scope 2 binds any address with port 0, so the system picks the port.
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
    TraceIf(TRACE_ERRORS, "broadcast send to invalid socket");
    return CL_INTERNAL;
  }
  // A given destination is used as it is, and port is then ignored. Otherwise the limited
  // broadcast address on port is used.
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
  // The flag is cleared whatever SendMesg returns, so only this one send carries the broadcast
  // destination.
  ch->HasBroadcastDest = false;
  return rc;
}

int RecvBroadcast(uint32_t cindex, int32_t size, char* buffer, std::string& sender,
                  sockaddr_in& from, int32_t& nrbytes) {
  // nrbytes stays 0 on every failure.
  nrbytes = 0;
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Type != 'B') {
    TraceIf(TRACE_ERRORS, "broadcast recv from invalid socket");
    return CL_INTERNAL;
  }
  if (buffer == nullptr || size <= 0) return CL_BAD_ARGUMENT;
  ssize_t n = RetryOnEintr([&] {
    // The length is reset on each retry because recvfrom overwrites it.
    socklen_t flen = sizeof from;
    return recvfrom(ch->Socket, buffer, static_cast<std::size_t>(size), 0,
                    reinterpret_cast<sockaddr*>(&from), &flen);
  });
  if (n < 0) {
    int rc = SysGetErrorNumber();
    ch->LastError = static_cast<uint32_t>(rc);
    // A would-block result on an empty socket is stored but not traced.
    if (rc != CL_WOULD_BLOCK) TraceSysError("recv", rc);
    return rc;
  }
  // A datagram longer than size is cut to size by recvfrom, and the rest of it is lost.
  nrbytes = static_cast<int32_t>(n);
  FormatDotted(from.sin_addr, sender);
  TraceIf(TRACE_SENDRECV, "recv bcast (nrbytes = %d)", nrbytes);
  TraceIf(TRACE_VERBOSE, "mesg received from %s:%d", sender.c_str(),
          static_cast<int>(ntohs(from.sin_port)));
  return CL_OK;
}

}  // namespace tak
