// What the stream benchmarks share: a connected loopback TCP pair, a channel around one of
// its sockets, and a stream timed from a sending child process to this receiving process,
// with the wall time and the CPU seconds of each side.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "commlib/cs_comm.h"

namespace tak::bench {

// A table of 32 channels, set up once per process.
inline void EnsureChannels() {
  static bool done = false;
  if (!done) {
    uint32_t total = 0;
    InitChannels(0, 32, total, true, true);
    done = true;
  }
}

// A connected loopback TCP pair with TCP_NODELAY (listening socket closed again).
inline void TcpPair(int& a, int& b) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(l, 1);
  a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  int on = 1;
  setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A blocking stream channel around `fd`.
inline uint32_t Wrap(int fd) {
  uint32_t c = 0;
  GetChannel('S', true, c);
  SetSocket(c, fd);
  return c;
}

// Wall time of one stream and the CPU seconds each side spent on it; the CPU figures stay
// meaningful on a loaded machine where wall time does not. Wall is -1 for a failed stream.
struct StreamCost {
  double Wall = -1;
  double RecvCpu = 0;
  double SendCpu = 0;
};

inline double CpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `send(fd)` runs in a child (its result is the exit status), `recv(fd)` here, timed until it
// returns true.
template <typename Send, typename Recv>
StreamCost TimedStream(Send send, Recv recv) {
  int a = -1, b = -1;
  TcpPair(a, b);
  pid_t pid = fork();
  if (pid == 0) {
    close(b);
    _exit(send(a));
  }
  close(a);
  rusage r0{}, r1{}, child{};
  getrusage(RUSAGE_SELF, &r0);
  auto t0 = std::chrono::steady_clock::now();
  bool ok = recv(b);
  StreamCost cost;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  int status = 0;
  wait4(pid, &status, 0, &child);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return cost;
  cost.Wall = wall;
  cost.RecvCpu = CpuSeconds(r1) - CpuSeconds(r0);
  cost.SendCpu = CpuSeconds(child);
  return cost;
}

}  // namespace tak::bench
