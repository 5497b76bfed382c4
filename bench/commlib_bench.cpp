// Throughput and latency of CommLib frames over loopback TCP.
//
// BM_StreamCompare streams 256 MiB of GEN_DATA frames from a child process, once through
// SendMesg/RecvMesg and once as the same bytes through plain send()/recv() of 2048-byte
// frames, and reports both rates and their ratio (commlib / plain). BM_RoundTrip measures
// request/reply pairs of SendMesg + RecvAckMesg with 30-byte messages.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "LoopbackStream.h"
#include "commlib/commands.h"
#include "commlib/cs_comm.h"

namespace tak {
namespace {

using bench::EnsureChannels;
using bench::StreamCost;
using bench::TcpPair;
using bench::TimedStream;
using bench::Wrap;

constexpr std::size_t kStreamBytes = 256u << 20;  // payload bytes per run
constexpr std::size_t kFrameData = kMaxFrameData;  // 2044
constexpr std::size_t kSendChunk = kFrameData * 256;  // one SendMesg call

int PlainSend(int fd) {
  std::vector<unsigned char> frame(kFrameData + 4, 'p');
  std::size_t left = kStreamBytes;
  while (left > 0) {
    std::size_t piece = left < kFrameData ? left : kFrameData;
    frame[0] = 0;
    frame[1] = GEN_DATA;
    frame[2] = static_cast<unsigned char>(piece >> 8);
    frame[3] = static_cast<unsigned char>(piece & 0xFF);
    if (send(fd, frame.data(), piece + 4, MSG_NOSIGNAL) != static_cast<ssize_t>(piece + 4))
      return 1;
    left -= piece;
  }
  close(fd);
  return 0;
}

// One recv per 2048-byte frame: the wire bytes are read frame by frame, as a per-frame
// protocol without a library would.
bool PlainRecv(int fd) {
  const std::size_t frames = (kStreamBytes + kFrameData - 1) / kFrameData;
  std::size_t left = kStreamBytes + 4 * frames;
  std::vector<unsigned char> frame(kFrameData + 4);
  while (left > 0) {
    std::size_t want = left < frame.size() ? left : frame.size();
    if (recv(fd, frame.data(), want, MSG_WAITALL) != static_cast<ssize_t>(want)) return false;
    left -= want;
  }
  close(fd);
  return true;
}

int CommLibSend(int fd) {
  uint32_t c = Wrap(fd);
  std::vector<char> data(kSendChunk, 'c');
  std::size_t left = kStreamBytes;
  while (left > 0) {
    std::size_t piece = left < kSendChunk ? left : kSendChunk;
    if (SendMesg(c, GEN_DATA, static_cast<int32_t>(piece), data.data()) != 0) return 1;
    left -= piece;
  }
  RelChannel(c);
  return 0;
}

bool CommLibRecv(int fd) {
  uint32_t c = Wrap(fd);
  RecvMesgInfo m;
  std::size_t got = 0;
  bool ok = true;
  while (got < kStreamBytes) {
    if (RecvMesg(c, m) != 0 || m.Cmd != GEN_DATA) {
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(m.Len);
  }
  RelChannel(c);
  return ok;
}

void BM_StreamCompare(benchmark::State& state) {
  EnsureChannels();
  StreamCost plain, commlib;
  plain.Wall = commlib.Wall = 0;
  for (auto _ : state) {
    StreamCost p = TimedStream(PlainSend, PlainRecv);
    StreamCost c = TimedStream(CommLibSend, CommLibRecv);
    if (p.Wall < 0 || c.Wall < 0) {
      state.SkipWithError("stream failed");
      return;
    }
    plain.Wall += p.Wall;
    plain.RecvCpu += p.RecvCpu;
    plain.SendCpu += p.SendCpu;
    commlib.Wall += c.Wall;
    commlib.RecvCpu += c.RecvCpu;
    commlib.SendCpu += c.SendCpu;
    state.SetIterationTime(c.Wall);
  }
  double mb = static_cast<double>(kStreamBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["plain_MBps"] = mb / plain.Wall;
  state.counters["commlib_MBps"] = mb / commlib.Wall;
  state.counters["ratio"] = plain.Wall / commlib.Wall;
  // Throughput per CPU second of each side (MB per CPU second).
  state.counters["plain_send_MBpcpus"] = mb / plain.SendCpu;
  state.counters["commlib_send_MBpcpus"] = mb / commlib.SendCpu;
  state.counters["plain_recv_MBpcpus"] = mb / plain.RecvCpu;
  state.counters["commlib_recv_MBpcpus"] = mb / commlib.RecvCpu;
  state.SetBytesProcessed(static_cast<int64_t>(kStreamBytes) * state.iterations());
}
BENCHMARK(BM_StreamCompare)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
  EnsureChannels();
  int a = -1, b = -1;
  TcpPair(a, b);
  pid_t pid = fork();
  if (pid == 0) {
    close(b);
    uint32_t c = Wrap(a);
    RecvMesgInfo m;
    char reply[30];
    std::memset(reply, 'r', sizeof reply);
    while (RecvMesg(c, m) == 0 && m.Cmd == TAV_EXEC)
      if (SendMesg(c, GEN_ACK, sizeof reply, reply) != 0) break;
    _exit(0);
  }
  close(a);
  uint32_t c = Wrap(b);
  char request[30];
  std::memset(request, 'q', sizeof request);
  RecvMesgInfo m;
  for (auto _ : state) {
    if (SendMesg(c, TAV_EXEC, sizeof request, request) != 0 || RecvAckMesg(c, m, TAV_EXEC) != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  SendMesg(c, GEN_STOP, 0, nullptr);
  RelChannel(c);
  waitpid(pid, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

}  // namespace
}  // namespace tak

BENCHMARK_MAIN();
