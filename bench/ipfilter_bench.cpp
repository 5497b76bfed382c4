// Cost of the IP address filter per accepted connection.
//
// BM_AdmitByTable: a peer admitted by the first entry of a table of N entries (entries are
// tried from the last, so this is the longest walk). BM_RefuseUnchangedFile: a refused peer,
// which costs the walk, one look at the file and the trace line of the refusal. BM_LoadFile:
// reading a file of N entries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "commlib/ipfilter.h"
#include "commlib/trace.h"

namespace tak {
namespace {

// A working directory of its own, with "enabled.txt" holding `entries` one-host TAK entries
// 10.x.y.1 (the first one 10.0.0.1), written a minute in the past so it counts as settled.
class FilterDir {
 public:
  explicit FilterDir(int entries) {
    char pattern[] = "/tmp/ipfilter_bench_XXXXXX";
    dir_ = mkdtemp(pattern);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::ofstream out(kFilterFile);
    out << "Begin: TAK\n";
    for (int i = 0; i < entries; ++i)
      out << "10." << (i >> 8) << "." << (i & 0xFF) << ".1\t255.255.255.255\n";
    out << "End\n";
    out.close();
    const timespec past{std::time(nullptr) - 60, 0};
    const timespec times[2] = {past, past};
    utimensat(AT_FDCWD, kFilterFile, times, 0);
    IPFilterResetForTest();
    TraceInit("/dev/null", "ipfilter_bench", 'B', 0);
  }
  ~FilterDir() {
    IPFilterResetForTest();
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  std::filesystem::path old_;
};

in_addr Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a;
}

void BM_AdmitByTable(benchmark::State& state) {
  FilterDir dir(static_cast<int>(state.range(0)));
  InitFilterIP_Address(SERVICE_TAK, "192.0.2.10", 0);
  const in_addr peer = Addr("10.0.0.1");
  for (auto _ : state) benchmark::DoNotOptimize(FilterIP_Address(SERVICE_TAK, peer));
}
BENCHMARK(BM_AdmitByTable)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

void BM_RefuseUnchangedFile(benchmark::State& state) {
  FilterDir dir(static_cast<int>(state.range(0)));
  InitFilterIP_Address(SERVICE_TAK, "192.0.2.10", 0);
  const in_addr peer = Addr("172.16.0.1");
  for (auto _ : state) benchmark::DoNotOptimize(FilterIP_Address(SERVICE_TAK, peer));
}
BENCHMARK(BM_RefuseUnchangedFile)->Arg(1)->Arg(256);

void BM_LoadFile(benchmark::State& state) {
  FilterDir dir(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(InitFilterIP_Address(SERVICE_TAK, "192.0.2.10", 0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadFile)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
}  // namespace tak

BENCHMARK_MAIN();
