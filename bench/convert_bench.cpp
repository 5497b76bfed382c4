// Speed and memory of converting a large ISO-8859-1 document to UTF-8.
//
// A document-like text (XML rows with CDATA values, about 10 % accented Latin-1 letters, a
// few very long lines) of TAK_CONVERT_BENCH_MB megabytes (default 270) is generated in a
// temporary directory. BM_ConvertFileToUtf8 converts it with __ConvertFileToUtf8 (method
// 8859_1); BM_IconvCommand converts it with the iconv program through std::system. Both
// report MB/s (bytes_per_second) and their peak resident memory: the process's own high-water
// mark for the library call (ru_maxrss of RUSAGE_SELF), that of the child processes for the
// program (RUSAGE_CHILDREN), whose CPU time per run is child_cpu_ms. BM_SameOutput checks that both give the same bytes.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "formats/ExtConvert.h"

namespace tak {
namespace {

// The generated input, removed with its directory at exit.
class BenchInput {
 public:
  BenchInput() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tak_convert_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const char* mb = std::getenv("TAK_CONVERT_BENCH_MB");
    const std::size_t target = (mb != nullptr ? std::strtoul(mb, nullptr, 10) : 270) << 20;
    Generate(Src(), target);
    size_ = std::filesystem::file_size(Src());
  }
  ~BenchInput() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Src() const { return dir_ + "/data_out.xml"; }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::size_t Size() const { return size_; }

 private:
  static void Generate(const std::string& path, std::size_t target) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;-_";
    static const char kAccents[] = "\xe0\xe1\xe2\xe4\xe7\xe8\xe9\xea\xeb\xee\xef\xf1\xf3\xf6\xfa\xfc\xdf\xc4\xd6\xdc";
    std::mt19937 rng(7);
    std::ofstream out(path, std::ios::binary);
    std::string block;
    block.reserve(1 << 20);
    std::size_t written = 0;
    out << "<?xml version=\"1.0\"?>\n<output>\n";
    long row = 0;
    while (written < target) {
      block.clear();
      while (block.size() < (1u << 20)) {
        block += "<row nr=\"" + std::to_string(++row) + "\">";
        const int fields = 3 + static_cast<int>(rng() % 6);
        for (int f = 0; f < fields; ++f) {
          // One line in 5000 carries a 50000-character value.
          const std::size_t len = row % 5000 == 0 && f == 0 ? 50000 : 4 + rng() % 40;
          block += "<c><![CDATA[";
          for (std::size_t i = 0; i < len; ++i) {
            block += rng() % 10 == 0 ? kAccents[rng() % (sizeof kAccents - 1)] : kLetters[rng() % (sizeof kLetters - 1)];
          }
          block += "]]></c>";
        }
        block += "</row>\n";
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      written += block.size();
    }
    out << "</output>\n";
  }

  std::string dir_;
  std::size_t size_ = 0;
};

const BenchInput& Input() {
  static BenchInput input;
  return input;
}

// User plus system time of `who` so far, in milliseconds.
double CpuMs(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double MaxRssMb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on this platform
}

void BM_ConvertFileToUtf8(benchmark::State& state) {
  const BenchInput& in = Input();
  const std::string dst = in.Path("lib.xml");
  OSError err;
  if (!__InitConversionLib(err)) state.SkipWithError("no iconv");
  const double rssBefore = MaxRssMb(RUSAGE_SELF);
  for (auto _ : state) {
    if (!__ConvertFileToUtf8(nullptr, kConv8859_1, in.Src().c_str(), dst.c_str(), err)) {
      state.SkipWithError(("conversion failed: " + err.Info).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.Size()));
  state.counters["input_MB"] = static_cast<double>(in.Size()) / (1 << 20);
  state.counters["peak_rss_MB"] = MaxRssMb(RUSAGE_SELF);
  state.counters["peak_rss_before_MB"] = rssBefore;
}

void BM_IconvCommand(benchmark::State& state) {
  const BenchInput& in = Input();
  const std::string cmd = "iconv -f ISO-8859-1 -t UTF-8 '" + in.Src() + "' > '" + in.Path("cmd.xml") + "'";
  const double cpuBefore = CpuMs(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("iconv failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.Size()));
  state.counters["input_MB"] = static_cast<double>(in.Size()) / (1 << 20);
  state.counters["peak_rss_MB"] = MaxRssMb(RUSAGE_CHILDREN);
  // The CPU column counts this process only; the program's own time is this counter.
  state.counters["child_cpu_ms"] = (CpuMs(RUSAGE_CHILDREN) - cpuBefore) / static_cast<double>(state.iterations());
}

void BM_SameOutput(benchmark::State& state) {
  const BenchInput& in = Input();
  const std::string cmd = "cmp -s '" + in.Path("lib.xml") + "' '" + in.Path("cmd.xml") + "'";
  bool same = false;
  for (auto _ : state) same = std::system(cmd.c_str()) == 0;
  if (!same) state.SkipWithError("outputs differ");
  state.counters["same"] = same ? 1 : 0;
}

BENCHMARK(BM_ConvertFileToUtf8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IconvCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SameOutput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tak

BENCHMARK_MAIN();
