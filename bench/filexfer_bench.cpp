// File transfer throughput over loopback TCP: SendFile/RecvFile of a 256 MiB file beside
// plain send()/recv() of the same bytes between the same kind of files, in the same run.
//
// Each stream runs from a child process (the sender) to this process (the receiver), which
// times it until the received file is complete. Two plain runs frame the figure:
//   plain_bulk    read()/send() and recv()/write() of the file's bytes in 128 KiB blocks,
//                 without frames: the fastest the bytes can move between two files;
//   plain_frames  the same wire bytes as the channels (2044-byte data frames and a closing
//                 GEN_ACK), sent 64 frames per sendmsg() and read one frame per recv(), as a
//                 per-frame protocol without the library would.
// The counters give MB/s of each and the ratios plain / channels of wall time (1.0 = as fast
// as plain), and MB per CPU second of each side.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LoopbackStream.h"
#include "base/Handles.h"
#include "commlib/commands.h"
#include "commlib/cs_comm.h"

namespace tak {
namespace {

using bench::EnsureChannels;
using bench::StreamCost;
using bench::TimedStream;
using bench::Wrap;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kBlock = 128u << 10;
constexpr std::size_t kFrameData = kMaxFrameData;  // 2044
constexpr std::size_t kBatchFrames = 64;

// The source file and where the receiver writes, in a directory of their own.
struct Files {
  std::string Dir, Source, Target;
};

const Files& TestFiles() {
  static Files f = [] {
    Files files;
    char pattern[] = "/tmp/filexfer_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    files.Dir = pattern;
    files.Source = files.Dir + "/source";
    files.Target = files.Dir + "/target";
    UniqueFd fd(OpenFd(files.Source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    std::vector<unsigned char> block(kBlock);
    unsigned x = 12345;
    for (std::size_t done = 0; done < kFileBytes; done += kBlock) {
      for (auto& b : block) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
      if (!WriteAll(fd.get(), block.data(), block.size())) std::abort();
    }
    std::atexit([] {
      unlink(TestFiles().Source.c_str());
      unlink(TestFiles().Target.c_str());
      rmdir(TestFiles().Dir.c_str());
    });
    return files;
  }();
  return f;
}

// Times one stream into the target; it counts only when the target then holds the whole file.
template <typename Send, typename Recv>
StreamCost TimedFileStream(Send send, Recv recv) {
  unlink(TestFiles().Target.c_str());
  StreamCost cost = TimedStream(send, recv);
  struct stat st {};
  if (stat(TestFiles().Target.c_str(), &st) != 0 ||
      static_cast<std::size_t>(st.st_size) != kFileBytes)
    cost.Wall = -1;
  return cost;
}

// ---- Plain, without frames ----

int BulkSend(int fd) {
  UniqueFd in(OpenFd(TestFiles().Source.c_str(), O_RDONLY));
  std::vector<unsigned char> block(kBlock);
  for (;;) {
    ssize_t n = ReadFull(in.get(), block.data(), block.size());
    if (n < 0) return 1;
    if (n > 0 && !WriteAll(fd, block.data(), static_cast<std::size_t>(n))) return 1;
    if (static_cast<std::size_t>(n) < block.size()) break;
  }
  close(fd);
  return 0;
}

bool BulkRecv(int fd) {
  UniqueFd out(OpenFd(TestFiles().Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  std::vector<unsigned char> block(kBlock);
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return recv(fd, block.data(), block.size(), 0); });
    if (n < 0) return false;
    if (n == 0) break;
    if (!WriteAll(out.get(), block.data(), static_cast<std::size_t>(n))) return false;
  }
  close(fd);
  return out.Close() == 0;
}

// ---- Plain, the channels' wire bytes ----

void PutHeader(unsigned char* h, int cmd, std::size_t len) {
  h[0] = static_cast<unsigned char>(cmd >> 8);
  h[1] = static_cast<unsigned char>(cmd & 0xFF);
  h[2] = static_cast<unsigned char>(len >> 8);
  h[3] = static_cast<unsigned char>(len & 0xFF);
}

bool SendAllIov(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = RetryOnEintr([&] { return writev(fd, iov, count); });
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

int FramesSend(int fd) {
  UniqueFd in(OpenFd(TestFiles().Source.c_str(), O_RDONLY));
  std::vector<unsigned char> block(kBatchFrames * kFrameData);
  unsigned char headers[kBatchFrames][4];
  iovec iov[2 * kBatchFrames];
  for (;;) {
    ssize_t n = ReadFull(in.get(), block.data(), block.size());
    if (n < 0) return 1;
    std::size_t left = static_cast<std::size_t>(n), k = 0;
    for (unsigned char* p = block.data(); left > 0; ++k) {
      std::size_t piece = left < kFrameData ? left : kFrameData;
      PutHeader(headers[k], GEN_DATA, piece);
      iov[2 * k] = iovec{headers[k], 4};
      iov[2 * k + 1] = iovec{p, piece};
      p += piece;
      left -= piece;
    }
    if (k > 0 && !SendAllIov(fd, iov, static_cast<int>(2 * k))) return 1;
    if (static_cast<std::size_t>(n) < block.size()) break;
  }
  unsigned char ack[4];
  PutHeader(ack, GEN_ACK, 0);
  if (!WriteAll(fd, ack, sizeof ack)) return 1;
  close(fd);
  return 0;
}

bool FramesRecv(int fd) {
  UniqueFile out(std::fopen(TestFiles().Target.c_str(), "wbe"));
  unsigned char frame[kFrameData + 4];
  for (;;) {
    if (recv(fd, frame, 4, MSG_WAITALL) != 4) return false;
    const int cmd = (frame[0] << 8) | frame[1];
    const std::size_t len = static_cast<std::size_t>((frame[2] << 8) | frame[3]);
    if (cmd == GEN_ACK) break;
    if (len > kFrameData || recv(fd, frame + 4, len, MSG_WAITALL) != static_cast<ssize_t>(len))
      return false;
    if (std::fwrite(frame + 4, 1, len, out.get()) != len) return false;
  }
  close(fd);
  return out.Close() == 0;
}

// ---- Channels ----

int ChannelSend(int fd) {
  uint32_t c = Wrap(fd);
  if (SendFile(c, TestFiles().Source.c_str(), true, GEN_DATA) != 0) return 1;
  if (SendMesg(c, GEN_ACK, 0, nullptr) != 0) return 1;
  RelChannel(c);
  return 0;
}

bool ChannelRecv(int fd) {
  uint32_t c = Wrap(fd);
  RecvMesgInfo msg;
  const int rc = RecvFile(c, TestFiles().Target.c_str(), msg);
  RelChannel(c);
  return rc == 0;
}

void Add(StreamCost& sum, const StreamCost& one) {
  sum.Wall += one.Wall;
  sum.RecvCpu += one.RecvCpu;
  sum.SendCpu += one.SendCpu;
}

void BM_FileTransferCompare(benchmark::State& state) {
  EnsureChannels();
  TestFiles();
  StreamCost bulk{0, 0, 0}, frames{0, 0, 0}, channels{0, 0, 0};
  for (auto _ : state) {
    StreamCost b = TimedFileStream(BulkSend, BulkRecv);
    StreamCost f = TimedFileStream(FramesSend, FramesRecv);
    StreamCost c = TimedFileStream(ChannelSend, ChannelRecv);
    if (b.Wall < 0 || f.Wall < 0 || c.Wall < 0) {
      state.SkipWithError("a transfer failed");
      return;
    }
    Add(bulk, b);
    Add(frames, f);
    Add(channels, c);
    state.SetIterationTime(c.Wall);
  }
  const double mb = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["plain_bulk_MBps"] = mb / bulk.Wall;
  state.counters["plain_frames_MBps"] = mb / frames.Wall;
  state.counters["channels_MBps"] = mb / channels.Wall;
  state.counters["ratio_vs_bulk"] = bulk.Wall / channels.Wall;
  state.counters["ratio_vs_frames"] = frames.Wall / channels.Wall;
  state.counters["bulk_send_MBpcpus"] = mb / bulk.SendCpu;
  state.counters["bulk_recv_MBpcpus"] = mb / bulk.RecvCpu;
  state.counters["frames_send_MBpcpus"] = mb / frames.SendCpu;
  state.counters["frames_recv_MBpcpus"] = mb / frames.RecvCpu;
  state.counters["channels_send_MBpcpus"] = mb / channels.SendCpu;
  state.counters["channels_recv_MBpcpus"] = mb / channels.RecvCpu;
  state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
}
BENCHMARK(BM_FileTransferCompare)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tak

BENCHMARK_MAIN();
