// Sending and receiving on channels: message frames, raw bytes and text streams, and the
// system calls under them.
#include "commlib/cs_comm.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Handles.h"
#include "commlib/commands.h"
#include "commlib/cs_comm_internal.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"

namespace tak {

using namespace comm_detail;

namespace {

// ---- Trace texts ----

// A command name kept apart from DecodeCmd's shared buffer, so two names fit in one line.
struct CmdText {
  // Holds at most 23 characters of the name and its NUL; snprintf cuts a longer name instead of
  // writing past the array.
  char s[24];
  explicit CmdText(int32_t cmd) { std::snprintf(s, sizeof s, "%s", DecodeCmd(cmd)); }
};

// A readable copy of received text for trace lines: at most `max` bytes, up to a NUL, one
// leading control character skipped, 0x01 shown as a blank.
std::string PrintableText(const char* p, int32_t n, std::size_t max) {
  std::string out;
  // A null pointer or a length of zero or less gives an empty string.
  if (p == nullptr || n <= 0) return out;
  // Only a non-NUL control byte is skipped; a leading NUL is kept, so the loop below stops at once
  // and the result is empty.
  if (static_cast<unsigned char>(*p) < 32 && *p != '\0') {
    ++p;
    --n;
  }
  // Stops at whichever comes first: the length, `max` characters or a NUL. For example
  // "\x05Hello\x01World" with max 127 gives "Hello World".
  for (int32_t i = 0; i < n && out.size() < max && p[i] != '\0'; ++i)
    out.push_back(p[i] == '\x01' ? ' ' : p[i]);
  return out;
}

// ---- Sending ----

// Sends the bytes described by `iov` in one call where the kernel takes them. A blocking
// channel completes short writes; a non-blocking one records what is left and returns 12.
int SendInternal(Channel& ch, iovec* iov, int iovcnt, std::size_t total, int32_t cmd) {
  // Cleared first, so a count is left behind only by a send that stops short; SendUnsentFrame
  // reads it later.
  ch.UnsentBytes = 0;
  TraceIf(TRACE_SENDRECV, "send start (nrbytes = %d)", static_cast<int>(total));
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = static_cast<std::size_t>(iovcnt);
  // A channel with a broadcast destination addresses each datagram to it; otherwise msg_name stays
  // null and the connected peer is used.
  if (ch.HasBroadcastDest) {
    mh.msg_name = &ch.BroadcastDest;
    mh.msg_namelen = sizeof ch.BroadcastDest;
  }
  std::size_t sent = 0;
  for (;;) {
    // MSG_NOSIGNAL makes a send to a peer that has gone away fail with an error instead of raising
    // SIGPIPE.
    ssize_t n = RetryUnlessInterrupted([&] { return sendmsg(ch.Socket, &mh, MSG_NOSIGNAL); });
    if (n < 0) {
      int code = SysGetErrorNumber();
      if (code == CL_CONN_LOST) {
        TraceIf(TRACE_PROTOCOL | TRACE_SENDRECV, "connection reset by peer [rval == %d]",
                static_cast<int>(n));
        return CL_CONN_LOST;
      }
      if (code != CL_WOULD_BLOCK) {
        TraceIf(TRACE_ERRORS, "send error [%s]", SysGetErrorMessage(code));
        TraceSysError("send", code);
        return CL_SEND_FAILED;
      }
      // A send that would block counts as zero bytes taken, so control falls through to the
      // partial-send path below.
      n = 0;
    }
    if (!ch.HasBroadcastDest) ch.Mode |= CHN_DATA_SENT;
    sent += static_cast<std::size_t>(n);
    if (sent >= total) {
      TraceIf(TRACE_RECV | TRACE_SENDRECV, "send ready (nrbytes = %d, cmd = %s)",
              static_cast<int>(total), DecodeCmd(cmd));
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
    // A blocking channel loops while the kernel keeps taking bytes. A blocking send that took
    // nothing, and every short non-blocking send, are recorded as unsent.
    if (IsBlocking(ch) && n > 0) continue;
    TraceIf(TRACE_PROTOCOL, "send partial [%d bytes out of %d]", static_cast<int>(sent),
            static_cast<int>(total));
    // The count covers the rest of this whole call, which can span several batched frames, not
    // just the last frame.
    ch.UnsentBytes = static_cast<int64_t>(total - sent);
    ch.SentBytes += static_cast<int64_t>(sent);
    ch.UnsentCmd = cmd;
    // Asks the host's select hook to watch for writability, so the caller knows when to resume.
    TellSelect(ch, SELECT_WATCH_OUTPUT);
    return CL_WOULD_BLOCK;
  }
}

// Writes the low 16 bits of cmd and of len, each high byte first: cmd 0x0123 with len 300 gives 01
// 23 01 2C.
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
  ssize_t n = RetryUnlessInterrupted([&] { return recv(ch.Socket, at, room, 0); });
  if (n > 0) return static_cast<int>(n);
  int code;
  // A return of 0 is an orderly close by the peer and is reported as CL_CONN_LOST.
  if (n == 0) {
    code = CL_CONN_LOST;
    TraceIf(TRACE_PROTOCOL | TRACE_SENDRECV, "connection reset by peer [rval == %d]", 0);
  } else {
    code = SysGetErrorNumber();
    if (code != CL_WOULD_BLOCK && code != CL_CONN_LOST && TraceAny(TRACE_ERRORS))
      TraceMesg("recv error [%s]", SysGetErrorMessage(code));
  }
  ch.LastError = static_cast<uint32_t>(code);
  // Negated, so callers can tell a byte count from a result code by its sign.
  return -code;
}

void MovePendingToStart(Channel& ch) {
  // The regions can overlap, hence memmove. The offset is reset even when nothing is pending.
  if (ch.PendingOffset > 0 && ch.PendingCount > 0)
    std::memmove(ch.Buffer.get(), ch.Buffer.get() + ch.PendingOffset,
                 static_cast<std::size_t>(ch.PendingCount));
  ch.PendingOffset = 0;
}

}  // namespace

// ---- Frames ----

namespace comm_detail {

int SendUnsentFrame(Channel& ch) {
  // The frame sits at the start of the send half, which follows the RecvSize bytes of the receive
  // area.
  unsigned char* frame = ch.Buffer.get() + ch.RecvSize;
  const auto len = static_cast<std::size_t>((frame[2] << 8) | frame[3]);
  const std::size_t total = kHeaderSize + len;
  const auto unsent = static_cast<std::size_t>(ch.UnsentBytes);
  // Nothing left over: no system call is made.
  if (unsent == 0) return CL_OK;
  // More unsent bytes than this frame holds means the count does not describe the frame in the
  // buffer.
  if (unsent > total) return CL_INTERNAL;
  const auto cmd = static_cast<int16_t>((frame[0] << 8) | frame[1]);
  // Sends only the tail. With total 104 and unsent 30, sending resumes at offset 74.
  iovec iov{frame + (total - unsent), unsent};
  return SendInternal(ch, &iov, 1, unsent, cmd);
}

}  // namespace comm_detail

int SendMesg(uint32_t cindex, int32_t cmd, int32_t len, const void* data) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0 || len < 0 || (len > 0 && data == nullptr))
    return CL_BAD_ARGUMENT;
  // Recorded before the send, so it names this command even if the send fails.
  ch->LastCmd = cmd;
  unsigned char* headers = ch->Buffer.get() + ch->RecvSize;
  // The most data one frame carries: the send half less its header.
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
  // Batch size is limited by how many headers fit side by side in the send half, and by kMaxBatch.
  int batch = static_cast<int>(ch->HalfSize / kHeaderSize);
  if (batch > kMaxBatch) batch = kMaxBatch;
  bool dump = TraceAny(TRACE_HEXDUMP);
  if (dump || TraceAny(TRACE_RECV | TRACE_SENDRECV) || ch->HasBroadcastDest) batch = 1;
  // Two entries per frame: its header in the send half, then its data where the caller keeps it.
  iovec iov[2 * kMaxBatch];
  const auto* p = static_cast<const unsigned char*>(data);
  int32_t left = len;
  while (left > 0) {
    int k = 0;
    std::size_t total = 0;
    while (k < batch && left > 0) {
      // Example: with limit 1020 and len 2500, the pieces are 1020, 1020 and 460, sent together
      // when the batch allows three frames.
      int32_t piece = left < limit ? left : limit;
      unsigned char* h = headers + kHeaderSize * static_cast<std::size_t>(k);
      PutHeader(h, cmd, piece);
      iov[2 * k] = iovec{h, kHeaderSize};
      iov[2 * k + 1] = iovec{const_cast<unsigned char*>(p), static_cast<std::size_t>(piece)};
      if (dump) {
        // Builds one contiguous copy, so the dump shows the frame as it goes out.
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
    // One system call per batch. If it would block, the rest of `data` is not sent and the result
    // goes back to the caller.
    int rc = SendInternal(*ch, iov, 2 * k, total, cmd);
    if (rc != CL_OK) return rc;
  }
  return CL_OK;
}

int RecvMesg(uint32_t cindex, RecvMesgInfo& msg) {
  msg.MorePending = 0;
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0) return CL_BAD_ARGUMENT;
  // Frames are cut from the receive area where they lie; bytes that arrived with a frame stay
  // pending behind it. Only a frame that would run past the end of the area moves what is
  // pending to the start first, so a stream of frames costs about one recv() and one move per
  // area, not per frame.
  unsigned char* area = ch->Buffer.get();
  const std::size_t size = ch->RecvSize;
  const std::size_t half = ch->HalfSize;
  std::size_t start = ch->PendingCount > 0 ? static_cast<std::size_t>(ch->PendingOffset) : 0;
  std::size_t have = ch->PendingCount > 0 ? static_cast<std::size_t>(ch->PendingCount) : 0;
  // Cleared here and stored again only on would-block or when bytes follow the frame, so any other
  // failure drops the buffered bytes.
  ch->PendingCount = 0;
  ch->PendingOffset = 0;
  const auto compactFor = [&](std::size_t needed) {
    // Moves only when the needed bytes would run past RecvSize and are not already at the start.
    // For example, with size 4096, start 4000 and a need of 200, the bytes move to offset 0.
    if (start + needed <= size || start == 0) return;
    std::memmove(area, area + start, have);
    start = 0;
  };
  // Receives into the remaining room until `needed` bytes are present. On would-block, the partial
  // frame's position is saved, so the next call resumes it.
  const auto fill = [&](std::size_t needed) {
    while (have < needed) {
      int n = RecvSome(*ch, area + start + have, size - start - have);
      if (n < 0) {
        if (-n == CL_WOULD_BLOCK) {
          ch->PendingOffset = static_cast<int32_t>(start);
          ch->PendingCount = static_cast<int32_t>(have);
        }
        return -n;
      }
      have += static_cast<std::size_t>(n);
    }
    return static_cast<int>(CL_OK);
  };
  compactFor(kHeaderSize);
  if (int rc = fill(kHeaderSize); rc != CL_OK) return rc;
  unsigned char* buf = area + start;
  // Both fields are read as signed 16-bit values, so a length with its top bit set is negative and
  // is rejected below.
  auto cmd = static_cast<int16_t>((buf[0] << 8) | buf[1]);
  auto len = static_cast<int16_t>((buf[2] << 8) | buf[3]);
  if (len < 0 || static_cast<std::size_t>(len) > half - kHeaderSize) {
    TraceIf(TRACE_ERRORS, "length in message (%d) exceeds buffer limit", len);
    // The channel is released here; callers must look the channel up again before using it.
    RelChannel(cindex);
    return CL_BAD_SIZE;
  }
  const std::size_t frame = kHeaderSize + static_cast<std::size_t>(len);
  compactFor(frame);
  if (int rc = fill(frame); rc != CL_OK) return rc;
  buf = area + start;
  // Bytes of further frames stay pending behind this one; MorePending tells the caller another
  // frame may be cut without a recv.
  if (have > frame) {
    ch->PendingOffset = static_cast<int32_t>(start + frame);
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
  // Data points into the channel buffer, which the next receive may move or overwrite. For an
  // empty frame it is left as it was.
  if (len > 0) msg.Data = reinterpret_cast<char*>(buf + kHeaderSize);
  if (TraceAny(TRACE_HEXDUMP)) TraceHexDump(nullptr, buf, frame);
  TraceIf(TRACE_RECV, "recv ready (nrbytes = %d, cmd = %s)", static_cast<int>(frame),
          DecodeCmd(cmd));
  return CL_OK;
}

int RecvAckMesg(uint32_t cindex, RecvMesgInfo& msg, int32_t sentCmd) {
  int rc = RecvMesg(cindex, msg);
  if (rc != CL_OK) {
    Channel* ch = Use(cindex);
    // On a non-blocking channel a would-block keeps the channel open so the caller can wait and
    // retry; every other failure releases it.
    if (rc == CL_WOULD_BLOCK && ch != nullptr && !IsBlocking(*ch)) {
      TraceIf(TRACE_PROTOCOL, "would block in RecvAckMesg after %s", DecodeCmd(sentCmd));
      return rc;
    }
    if (rc != CL_CONN_LOST && TraceAny(TRACE_ERRORS))
      TraceMesg("RecvAckMesg failed after %s [%s]", DecodeCmd(sentCmd), SysGetErrorMessage(rc));
    ReleaseIfUsed(cindex);
    return rc;
  }
  // A GEN_PID or GEN_RECONN answer to GEN_IDNT or GEN_RECONN counts as an acknowledgement, and its
  // pid data is stored first.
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
  // Any other command breaks the exchange, so the channel is closed.
  CloseChannel(cindex);
  return CL_PROTOCOL;
}

// Parses NACK data laid out as an optional 0xED byte plus an event character, an optional control
// byte, a number, one separator byte and a text. For example, "\x01" followed by "42 disk full"
// gives ErrNumber 42 and details "disk full".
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
    // Kept from before the control-byte skip; when no number is found, the details include that
    // byte.
    const char* text = p;
    int32_t textLen = n;
    if (n > 0 && static_cast<unsigned char>(p[0]) < 32) {
      ++p;
      --n;
    }
    // strtol needs a terminated copy: the frame need not carry a NUL.
    char num[kStreamHalfSize];
    // At most the array size less one is copied, so the terminating NUL always fits.
    auto copy = static_cast<std::size_t>(std::min<int32_t>(n, sizeof num - 1));
    std::memcpy(num, p, copy);
    num[copy] = '\0';
    char* end = num;
    // Base 0 also accepts hexadecimal ("0x1F") and octal (a leading 0).
    long value = std::strtol(num, &end, 0);
    const char* details = nullptr;
    int32_t left = 0;
    if (end != num) {
      msg.ErrNumber = static_cast<int32_t>(value);
      auto k = static_cast<int32_t>(end - num);
      // Details follow only when the number ends at a byte of 32 or less; exactly one such byte is
      // skipped.
      if (k < n && static_cast<unsigned char>(p[k]) <= 32) {
        details = p + k + 1;
        left = n - k - 1;
      }
    } else {
      details = text;
      left = textLen;
    }
    if (details != nullptr && left > 0) {
      // The details end at the first NUL inside the frame, or at its end.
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
  // Without data, a header-only GEN_NACK is sent.
  int rc = none ? SendMesg(cindex, GEN_NACK, 0, nullptr) : SendMesg(cindex, GEN_NACK, len, data);
  // Traced as protocol on success and as an error on failure.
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
  // Raw bytes carry no frame header; zero bytes return at once without a system call.
  if (len == 0) return CL_OK;
  if (TraceAny(TRACE_HEXDUMP)) TraceHexDump(nullptr, bytes, static_cast<std::size_t>(len));
  iovec iov{const_cast<void*>(bytes), static_cast<std::size_t>(len)};
  ch->LastCmd = GEN_TRANSP;
  return SendInternal(*ch, &iov, 1, static_cast<std::size_t>(len), GEN_TRANSP);
}

// Returns the byte count, 0 when the peer has closed, or -1 with the code stored as LastError.
int RecvFunc(uint32_t cindex, void* buffer, int32_t size) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0 || buffer == nullptr || size <= 0) {
    TraceIf(TRACE_ERRORS, "invalid channel number %u in RecvFunc", cindex);
    return -1;
  }
  // Bytes already buffered come first: they were read from the same stream.
  if (ch->PendingCount > 0) {
    // Only buffered bytes are returned, even if there are fewer than `size`; no recv is made in
    // that case.
    int32_t take = std::min(ch->PendingCount, size);
    std::memcpy(buffer, ch->Buffer.get() + ch->PendingOffset, static_cast<std::size_t>(take));
    ch->PendingOffset += take;
    ch->PendingCount -= take;
    if (ch->PendingCount == 0) ch->PendingOffset = 0;
    return take;
  }
  ssize_t n =
      RetryUnlessInterrupted([&] { return recv(ch->Socket, buffer, static_cast<std::size_t>(size), 0); });
  if (n >= 0) return static_cast<int>(n);
  ch->LastError = static_cast<uint32_t>(SysGetErrorNumber());
  return -1;
}

uint32_t GetLastErrorCode(uint32_t cindex) {
  Channel* ch = Use(cindex);
  return ch == nullptr ? static_cast<uint32_t>(CL_BAD_ARGUMENT) : ch->LastError;
}

int SetAsciiMode(uint32_t cindex, bool ascii) {
  Channel* ch = Use(cindex);
  // The flag is inverted: text mode is the absence of CHN_NOT_ASCII.
  if (ch == nullptr) return CL_BAD_ARGUMENT;
  if (ascii)
    ch->Mode &= ~CHN_NOT_ASCII;
  else
    ch->Mode |= CHN_NOT_ASCII;
  return CL_OK;
}

int isTalkingAscii(uint32_t cindex) {
  CommState& s = Comm();
  // Reads the slot directly, not through Use: an index out of range reports text mode, and a free
  // slot reports its stored Mode.
  if (cindex >= s.MaxChannels) return 1;
  return (s.Channels[cindex].Mode & CHN_NOT_ASCII) == 0 ? 1 : 0;
}

// ---- Text streams ----

int RecvNext(uint32_t cindex, RecvMesgInfo& msg, const char* separator) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0 || separator == nullptr || *separator == '\0')
    return CL_BAD_ARGUMENT;
  // The separator may be several bytes long; memmem matches it as a whole.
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
        // Once a separator has been seen, the stream is in line mode and the control-byte rule
        // below no longer applies.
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
        // The separator bytes are overwritten with NULs, so Data is a terminated string in place.
        // With pending "ab\r\ncd" and separator "\r\n", the result is "ab" with Len 2, and "cd"
        // stays pending.
        std::memset(hit, 0, sepLen);
        msg.Data = p;
        msg.Len = static_cast<int32_t>(k);
        ch->PendingOffset += static_cast<int32_t>(k + sepLen);
        ch->PendingCount -= static_cast<int32_t>(k + sepLen);
        if (ch->PendingCount == 0) ch->PendingOffset = 0;
        return CL_OK;
      }
      // Before line mode, pending data that starts with a control byte is handed back whole as
      // CL_STEP_SKIPPED.
      if (static_cast<unsigned char>(p[0]) < 32 && (ch->Mode & CHN_LINE_MODE) == 0) {
        msg.Data = p;
        msg.Len = ch->PendingCount;
        ch->PendingCount = 0;
        ch->PendingOffset = 0;
        return CL_STEP_SKIPPED;
      }
    }
    // Shifts pending bytes to the buffer start, so the new bytes are appended behind them.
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
    // Failures, including a peer close, are returned as the code RecvSome stored.
    if (n < 0) return static_cast<int>(ch->LastError);
    ch->PendingCount += n;
    // Room for this NUL is reserved by limit being HalfSize less one.
    buf[ch->PendingCount] = '\0';
  }
}

int UndoRecvNext(uint32_t cindex, int32_t count) {
  Channel* ch = Use(cindex);
  if (ch == nullptr) return CL_BAD_ARGUMENT;
  // Refused while bytes are pending, since the count would overwrite them.
  if (ch->PendingCount > 0) return CL_INTERNAL;
  if (count < 0 || count > static_cast<int32_t>(ch->HalfSize - 1)) return CL_BAD_ARGUMENT;
  ch->PendingOffset = 0;
  // Marks the first `count` bytes of the buffer as pending again. Passing the MorePending of an
  // empty line returns the bytes moved to the buffer start.
  ch->PendingCount = count;
  return CL_OK;
}

int ReadChunk(uint32_t cindex, RecvMesgInfo& msg, const char* separator, int32_t size) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0) return CL_BAD_ARGUMENT;
  if (size < 0) {
    // A negative size first restores -size bytes at the buffer start, then reads a line.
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
  // A chunk is capped at HalfSize bytes.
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
  // Unlike RecvFunc, a failure, including a peer close, returns its positive result code.
  if (n < 0) return -n;
  msg.Data = buf;
  msg.Len = n;
  return CL_OK;
}

}  // namespace tak
