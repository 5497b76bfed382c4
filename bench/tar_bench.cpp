// Speed of packing 1,000 files of 64 KiB into a tar archive: TarCreate beside the tar program
// (`tar cf`, run as a process through std::system) on the same files in the same run.
//
// The files are generated once in a temporary directory (TAK_TAR_BENCH_FILES files of
// TAK_TAR_BENCH_KB kilobytes, default 1000 and 64) and stay in the page cache, so both sides
// measure packing, not the disk. Both store the same member names (the files' last path
// components, flag 1 for TarCreate, -C and a name list for tar) into an archive in the same
// directory. BM_TarCreate and BM_TarCommand report MB/s of file data (bytes_per_second) in real
// time; BM_TarCommand also reports the program's own CPU time per run (child_cpu_ms).
// BM_SameMembers checks that tar lists the archive TarCreate wrote with every member.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commlib/ls_tar.h"

namespace tak {
namespace {

std::size_t EnvCount(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoul(value, nullptr, 10) : fallback;
}

// The generated files, removed with their directory at exit.
class BenchInput {
 public:
  BenchInput() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tak_tar_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const std::string files = dir_ + "/files";
    std::filesystem::create_directory(files);
    const std::size_t count = EnvCount("TAK_TAR_BENCH_FILES", 1000);
    const std::size_t size = EnvCount("TAK_TAR_BENCH_KB", 64) * 1024;
    std::mt19937 rng(7);
    std::string data(size, '\0');
    std::ofstream list(Path("names.txt"));
    for (std::size_t i = 0; i < count; ++i) {
      for (char& ch : data) ch = static_cast<char>('a' + rng() % 26);
      char name[32];
      std::snprintf(name, sizeof name, "result_%04zu.xml", i);
      std::ofstream(files + "/" + name, std::ios::binary)
          .write(data.data(), static_cast<std::streamsize>(data.size()));
      paths_.push_back(files + "/" + name);
      list << name << "\n";
      bytes_ += size;
    }
    for (const std::string& p : paths_) names_.push_back(p.c_str());
    names_.push_back(nullptr);
  }
  ~BenchInput() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string Files() const { return dir_ + "/files"; }
  const char* const* Names() const { return names_.data(); }
  std::size_t Count() const { return paths_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
  std::vector<const char*> names_;
  std::size_t bytes_ = 0;
};

const BenchInput& Input() {
  static BenchInput input;
  return input;
}

double ChildCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void BM_TarCreate(benchmark::State& state) {
  const BenchInput& in = Input();
  const std::string archive = in.Path("ours.tar");
  TarInit(nullptr, nullptr, 0, nullptr);
  for (auto _ : state) {
    if (TarCreate(archive.c_str(), TAR_LAST_COMPONENT, in.Names()) != TAR_OK) {
      state.SkipWithError("TarCreate failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.Bytes()));
  state.counters["files"] = static_cast<double>(in.Count());
}

void BM_TarCommand(benchmark::State& state) {
  const BenchInput& in = Input();
  const std::string cmd = "tar cf '" + in.Path("theirs.tar") + "' -C '" + in.Files() + "' -T '" +
                          in.Path("names.txt") + "'";
  const double cpuBefore = ChildCpuMs();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("tar failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.Bytes()));
  state.counters["files"] = static_cast<double>(in.Count());
  state.counters["child_cpu_ms"] =
      (ChildCpuMs() - cpuBefore) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_SameMembers(benchmark::State& state) {
  const BenchInput& in = Input();
  const std::string cmd =
      "tar tf '" + in.Path("ours.tar") + "' | cmp -s - '" + in.Path("names.txt") + "'";
  bool same = false;
  for (auto _ : state) same = std::system(cmd.c_str()) == 0;
  if (!same) state.SkipWithError("tar does not list the members TarCreate wrote");
}

BENCHMARK(BM_TarCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_TarCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SameMembers)->Iterations(1);

}  // namespace
}  // namespace tak

BENCHMARK_MAIN();
