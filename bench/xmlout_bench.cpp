// Throughput and memory of the data_out document on a large result: a data file of 1,000,000
// rows with 6 fields (ISO-8859-1 text) is written into a data_out document and converted to
// UTF-8, beside the system's `iconv -f ISO-8859-1 -t UTF-8` of the same document. Every
// measured run happens in a child process, so its peak resident size (peak_rss_MiB) belongs
// to that one operation alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "formats/ExtConvert.h"
#include "formats/ExtFiles.h"
#include "formats/TAV_XML.h"
#include "base/TStrings.h"
#include "manager/TAV_FileFunc.h"
#include "formats/ExtCrypt.h"

extern char** environ;

namespace tak {
namespace {

constexpr long kRows = 1000000;
constexpr int kLatin1Method = 6;  // "8859_1"

// The files shared by all benchmarks, made once.
struct BenchFiles {
  std::string root;
  std::string dataFile;    // the 1,000,000-row data file
  std::string latin1Doc;   // a data_out document made from it, not converted
  XmlOutputSettings settings;
  InterfaceInfo iface;
  ComponentExecuteInfo exec;
  bool ok = false;
};

bool WriteDataFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  static char buf[1 << 16];
  std::setvbuf(f, buf, _IOFBF, sizeof buf);
  for (long i = 0; i < kRows; ++i)
    std::fprintf(f, "%ld\x02M\xFCller-%ld\x02" "2024-03-%02ld 12:%02ld:00\x02%ld.%02ld\x02"
                    "Stra\xDF" "e %ld, K\xF6ln]]\x02%c\x01",
                 i, i % 977, i % 28 + 1, i % 60, i * 7, i % 100, i % 500, i % 2 ? 'y' : 'n');
  return std::fclose(f) == 0;
}

BenchFiles* gFiles = nullptr;  // made by the first benchmark that runs

BenchFiles& Files() {
  static BenchFiles files = [] {
    BenchFiles b;
    char tmpl[] = "/tmp/xmlout_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) return b;
    b.root = tmpl;
    SetTAVTopDir(b.root + "/top");
    OSError err;
    std::string dtdDir;
    BuildDtdDir(dtdDir);
    __ForceDirectories(dtdDir.c_str(), err);
    __ForceDirectories((b.root + "/out").c_str(), err);
    // The shipped DTD, installed scrambled as the system does.
    const std::filesystem::path src = std::filesystem::path(__FILE__).parent_path().parent_path() / "share/dtd";
    TStrings lines;
    std::string dst;
    BuildDtdFSpec(kDataOutDtdName, dst);
    if (!TStrings__LoadFromFile(lines, (src / kDataOutDtdName).c_str(), err) ||
        !TStrings__SaveToBCryptedFile(lines, dst.c_str(), err))
      return b;
    b.dataFile = b.root + "/q.out";
    if (!WriteDataFile(b.dataFile)) return b;
    std::FILE* h = std::fopen((b.root + "/q.hdr").c_str(), "w");
    if (!h) return b;
    std::fputs("ENCODING=KW_ENCODING\x03ISO-8859-1\n", h);
    const char* names[] = {"id", "name", "changed", "amount", "street", "flag"};
    for (int c = 0; c < 6; ++c) std::fprintf(h, "COL_NAME_%d=%s\nCOL_FORMAT_%d=STRING(n,40)\n", c + 1, names[c], c + 1);
    std::fclose(h);
    GetXmlOutputSettings(b.settings);
    b.iface.OutputDir = b.root + "/out";
    b.iface.OsEncoding = "ISO-8859-1";
    b.exec.QuestionNumber = "1";
    b.exec.Version = "1.0";
    b.exec.HdrFile = b.root + "/q.hdr";
    b.exec.OutFile = b.dataFile;
    b.exec.OutConversion = kLatin1Method;
    ExecuteResults r;
    if (!ConvertOutFileToXMLFile(b.settings, b.iface, b.exec, r, err)) return b;
    b.latin1Doc = r.OutXmlFile;
    b.ok = true;
    return b;
  }();
  // The files go when the run ends (before the record itself is destroyed).
  static const bool cleanupRegistered = [] {
    gFiles = &files;
    std::atexit([] {
      std::error_code ec;
      if (!gFiles->root.empty()) std::filesystem::remove_all(gFiles->root, ec);
    });
    return true;
  }();
  (void)cleanupRegistered;
  return files;
}

// What one child run cost: its peak resident size in KiB (-1 when the run failed) and its
// processor time (user and system) in seconds, which a busy machine inflates less than the
// wall time.
struct ChildCost {
  long peakKiB = -1;
  double cpuSeconds = 0;
};

ChildCost Reap(pid_t pid) {
  ChildCost cost;
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return cost;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) cost.peakKiB = ru.ru_maxrss;
  cost.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return cost;
}

// Runs `work` in a child process.
ChildCost RunInChild(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return Reap(pid);
}

// Runs a program with standard output into `outFile`.
ChildCost RunProgram(const char* const argv[], const std::string& outFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  return Reap(pid);
}

// rows/s over the wall time, the peak resident size of the last run and the processor time
// of one run.
void Report(benchmark::State& state, const ChildCost& last, double cpuTotal) {
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(last.peakKiB) / 1024.0;
  state.counters["cpu_s/run"] = cpuTotal / static_cast<double>(state.iterations());
}

// Times `run` (one child process per iteration) and reports its costs; `what` names the
// operation when a run fails.
void Measure(benchmark::State& state, const char* what, const std::function<ChildCost()>& run) {
  if (!Files().ok) return state.SkipWithError("the data file could not be made");
  ChildCost cost;
  double cpu = 0;
  for (auto _ : state) {
    cost = run();
    cpu += cost.cpuSeconds;
    if (cost.peakKiB < 0) return state.SkipWithError(what);
  }
  Report(state, cost, cpu);
}

// Data file into a data_out document, not converted.
void BM_DataOutWrite(benchmark::State& state) {
  const BenchFiles& b = Files();
  Measure(state, "ConvertOutFileToXMLFile failed", [&] {
    return RunInChild([&] {
      ExecuteResults r;
      OSError err;
      const bool ok = ConvertOutFileToXMLFile(b.settings, b.iface, b.exec, r, err);
      std::remove(r.OutXmlFile.c_str());
      return ok;
    });
  });
}

// Data file into a UTF-8 data_out document: writing and converting onto itself.
void BM_DataOutUtf8(benchmark::State& state) {
  const BenchFiles& b = Files();
  Measure(state, "UTF-8 document failed", [&] {
    return RunInChild([&] {
      ExecuteResults r;
      OSError err;
      const bool ok = ConvertOutFileToXMLFile(b.settings, b.iface, b.exec, r, err) &&
                      __ConvertFileToUtf8(r.ConvCodePage.c_str(), b.exec.OutConversion, r.OutXmlFile.c_str(),
                                          r.OutXmlFile.c_str(), err);
      std::remove(r.OutXmlFile.c_str());
      return ok;
    });
  });
}

// Our conversion alone of the ISO-8859-1 document into a second file.
void BM_ConvertDocToUtf8(benchmark::State& state) {
  const BenchFiles& b = Files();
  const std::string dst = b.root + "/converted.xml";
  Measure(state, "__ConvertFileToUtf8 failed", [&] {
    return RunInChild([&] {
      OSError err;
      return __ConvertFileToUtf8("ISO-8859-1", kLatin1Method, b.latin1Doc.c_str(), dst.c_str(), err);
    });
  });
}

// The system's iconv program on the same document.
void BM_IconvProgram(benchmark::State& state) {
  const BenchFiles& b = Files();
  const std::string dst = b.root + "/iconv.xml";
  const char* argv[] = {"iconv", "-f", "ISO-8859-1", "-t", "UTF-8", b.latin1Doc.c_str(), nullptr};
  Measure(state, "iconv failed", [&] { return RunProgram(argv, dst); });
}

BENCHMARK(BM_DataOutWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DataOutUtf8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ConvertDocToUtf8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IconvProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tak

BENCHMARK_MAIN();
