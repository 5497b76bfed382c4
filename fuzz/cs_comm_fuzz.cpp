// Fuzz target for the frame reader and the parsers of peer data.
//
// The input's first byte chooses the trace flags and how the channel is read; the rest is
// written to one end of a socket pair and read back through the channel on the other end:
// RecvMesg with ExtractErrorDetails and CheckIdentString on every frame, RecvAckMesg after
// an identification (peer pid and client name), or the text-stream readers. Besides the
// sanitizers, every pointer handed back is checked to lie inside the frame it came from.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "commlib/trace.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// Touches every byte of a range so the address sanitizer sees any stray pointer.
unsigned Touch(const char* p, int32_t n) {
  unsigned sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
  return sum;
}

void CheckMessage(tak::RecvMesgInfo& m, uint32_t c) {
  const tak::Channel* ch = tak::GetChannelRecord(c);
  Require(m.Len >= 0 && m.Len <= static_cast<int32_t>(tak::kMaxFrameData));
  if (m.Len > 0) {
    const char* rx = reinterpret_cast<const char*>(ch->Buffer.get());
    Require(m.Data >= rx && m.Data + m.Len <= rx + ch->HalfSize);
    Touch(m.Data, m.Len);
  }
  tak::ExtractErrorDetails(m, c, tak::CON_OPEN);
  if (m.ErrDetails != nullptr) {
    Require(m.ErrDetails >= m.Data && m.ErrDetailsLen >= 0 &&
            m.ErrDetails + m.ErrDetailsLen <= m.Data + m.Len);
    Touch(m.ErrDetails, m.ErrDetailsLen);
  }
  uint32_t pid = 0;
  const char* why = tak::CheckIdentString(m.Cmd, m.Len, m.Data, pid);
  if (why != nullptr) Require(std::strlen(why) > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    uint32_t total = 0;
    tak::InitChannels(0, 32, total, true, true);
    tak::TraceInit("/dev/null", "cs_comm_fuzz", 'F', 0);
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0];
  tak::SetTraceFlag((mode & 0x80) != 0 ? 0xF818 : 0);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  uint32_t c = 0;
  if (tak::GetChannel('S', true, c) != 0 || tak::SetSocket(c, sv[0]) != 0) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  // Write everything, then end the stream: every read ends in a result, never a hang.
  size_t done = 1;
  while (done < size) {
    ssize_t n = write(sv[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);

  tak::RecvMesgInfo m;
  switch (mode & 0x03) {
    case 0:
      while (tak::RecvMesg(c, m) == 0) CheckMessage(m, c);
      break;
    case 1:  // replies to an identification: pid and client name of the peer
      while (tak::GetChannelRecord(c) != nullptr && tak::RecvAckMesg(c, m, tak::GEN_IDNT) <= 16) {
        const tak::Channel* ch = tak::GetChannelRecord(c);
        if (ch == nullptr) break;
        Require(std::memchr(ch->PeerName, '\0', sizeof ch->PeerName) != nullptr);
        CheckMessage(m, c);
      }
      break;
    case 2: {
      uint32_t pid = 0;
      tak::CheckVersion(c, nullptr, pid);
      break;
    }
    default: {  // text streams
      int rc;
      int rounds = 0;
      while ((rc = tak::RecvNext(c, m, "\r\n")) == 0 || rc == 1 || rc == 25) {
        if (m.Len > 0) Touch(m.Data, m.Len);
        if (rc == 0 && m.MorePending > 0 && (mode & 0x04) != 0) {
          if (tak::ReadChunk(c, m, "\r\n", -m.MorePending) == 0 && m.Len > 0) Touch(m.Data, m.Len);
        } else if ((mode & 0x08) != 0 && tak::ReadChunk(c, m, "\r\n", mode >> 4) == 0) {
          if (m.Len > 0) Touch(m.Data, m.Len);
        }
        if (++rounds > 100000) break;
      }
      break;
    }
  }
  if (tak::GetChannelRecord(c) != nullptr) tak::RelChannel(c);
  close(sv[1]);
  return 0;
}
