// Fetch speed of the Informix query layer: a table of 1,000,000 rows and six columns
// (INTEGER, VARCHAR(40), DECIMAL(10,2), DATE, CHAR(10), nullable VARCHAR(200)) is read through
// GetInformixDataRow and written as data-file records (fields joined by 0x02, each row ended
// by 0x01), beside the sqlite3 shell dumping the same table with -csv and a bare loop over the
// SQLite API writing the same kind of records, all in the same run on the same file.
//
// Google Benchmark, one iteration per run (a run reads the whole table); every run's wall
// time is the benchmark's figure. After the benchmarks a summary prints, from the best run of
// each way, its wall time, its CPU time (user + system; for the shell, that of its process) and
// rows/s, and the ratios of the query layer's times to the sqlite3 shell's (below 1 means
// faster). On a busy machine the CPU-time ratio is the steadier one. The query layer's run also
// reports the C++ heap allocations made inside its whole fetch loop (counter fetch_loop_allocs;
// the replaced global operator new below counts them): the loop reuses its buffers, so this
// is the handful that grows them on the first rows, whatever the number of rows.
//
// Options: --rows=N (default 1000000), plus the usual --benchmark_* flags
// (--benchmark_repetitions=3 gives the best of three). The sandbox (data directory, sqlhosts,
// environment) is built in a temporary directory and removed at the end; building the table
// takes a few seconds and is not measured.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "esqlc/esqlc.h"
#include "formats/ExtFiles.h"
#include "server/ExtESQL.h"

// Every C++ heap allocation of the process is counted.
std::atomic<long> gAllocations{0};

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// The sandbox and the best time of each way to read the table.
struct BenchSetup {
  std::string Root;      // temporary directory
  std::string DataDir;   // server data directory
  std::string DbPath;    // the benchmark database
  long Rows = 1000000;   // rows in the table
  std::map<std::string, double> Best;     // way -> best wall seconds
  std::map<std::string, double> BestCpu;  // way -> best CPU seconds
  double ChildCpu = 0;                    // CPU seconds of the last child process
};

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

BenchSetup& Setup() {
  static BenchSetup setup;
  return setup;
}

void Die(const char* what, const char* detail) {
  std::fprintf(stderr, "esql_fetch_bench: %s: %s\n", what, detail ? detail : "");
  std::exit(1);
}

void Exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) Die(sql.c_str(), msg);
}

void CreateDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("open", path.c_str());
  Exec(db,
       "create table systables(tabname varchar(128), owner char(32));"
       "insert into systables values(' VERSION', '12.10.FC1');"
       "create table sysusers(username char(32), usertype char(1));" +
           sql);
  sqlite3_close(db);
}

void BuildSandbox(BenchSetup& s) {
  char tmpl[] = "/tmp/esql_fetch_benchXXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp", std::strerror(errno));
  s.Root = tmpl;
  s.DataDir = s.Root + "/data";
  if (mkdir(s.DataDir.c_str(), 0755) != 0) Die("mkdir", s.DataDir.c_str());
  CreateDatabase(s.DataDir + "/sysmaster.db",
                 "create table sysdatabases(name varchar(128), owner char(32));"
                 "create table sysdbslocale(dbs_dbsname varchar(128), dbs_collate char(32));");
  s.DbPath = s.DataDir + "/bench.db";
  CreateDatabase(
      s.DbPath,
      "create table t(id INTEGER NOT NULL, name VARCHAR(40) NOT NULL, amount DECIMAL(10,2), "
      "day DATE, code CHAR(10), note VARCHAR(200));"
      "begin;"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
          std::to_string(s.Rows) +
          ") insert into t select i, 'customer name ' || i, (i % 100000) * 1.25 + 0.01, "
          "date('1990-01-01', '+' || (i % 12000) || ' days'), 'C' || (i % 1000), "
          "case when i % 3 = 0 then null else 'a remark of some length for row ' || i || "
          "' with a tail of text' end from n;"
          "commit;");
  std::string hosts = s.Root + "/sqlhosts";
  FILE* f = std::fopen(hosts.c_str(), "w");
  if (!f) Die("sqlhosts", hosts.c_str());
  std::fprintf(f, "benchsrv onsqlite localhost %s\n", s.DataDir.c_str());
  std::fclose(f);
  setenv("INFORMIXSERVER", "benchsrv", 1);
  setenv("INFORMIXSQLHOSTS", hosts.c_str(), 1);
  setenv("INFORMIXDIR", s.Root.c_str(), 1);
  unsetenv("CLIENT_LOCALE");
  unsetenv("DB_LOCALE");
}

constexpr const char* kQuery = "select id, name, amount, day, code, note from t";

// Runs `fn` once, records its wall time as the run's time and keeps the best per way.
template <class Fn>
void TimeOnce(benchmark::State& state, const char* way, Fn&& fn) {
  BenchSetup& s = Setup();
  for (auto _ : state) {
    s.ChildCpu = 0;
    double cpuStart = SelfCpuSeconds();
    auto start = Clock::now();
    long rows = fn();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = SelfCpuSeconds() - cpuStart + s.ChildCpu;
    if (rows != s.Rows) {
      state.SkipWithError("wrong number of rows");
      return;
    }
    state.SetIterationTime(secs);
    auto it = s.Best.find(way);
    if (it == s.Best.end() || secs < it->second) s.Best[way] = secs;
    auto ct = s.BestCpu.find(way);
    if (ct == s.BestCpu.end() || cpu < ct->second) s.BestCpu[way] = cpu;
  }
  state.SetItemsProcessed(state.iterations() * s.Rows);
}

// The query layer: the statement, the column texts and every row written as a record.
void BM_QueryLayer(benchmark::State& state) {
  BenchSetup& s = Setup();
  std::string out = s.Root + "/layer.out";
  TimeOnce(state, "query layer", [&]() -> long {
    tak::ESQLError err;
    tak::OSError os;
    if (!tak::ConnectToInformix("bench", err)) Die("connect", err.Mess.c_str());
    if (!tak::ParseInformixQuery(kQuery, err) || !tak::ExecInformixQuery(err))
      Die(err.Info.c_str(), err.Mess.c_str());
    std::string names, formats, types;
    tak::GetInformixColNames('\x01', names, os);
    tak::GetInformixColFormats('\x01', '\x02', '\x03', formats, types, os);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(out.c_str(), "w"), &std::fclose);
    if (!file) Die("open", out.c_str());
    std::string row;
    bool fetched = true;
    long rows = 0;
    long allocStart = gAllocations.load();
    while (tak::GetInformixDataRow('\x02', row, fetched, os, err) && fetched) {
      if (!tak::__WriteRecordToFile(file.get(), '\x01', row.c_str(), os)) Die("write", out.c_str());
      ++rows;
    }
    if (err.Code != 0) Die(err.Info.c_str(), err.Mess.c_str());
    state.counters["fetch_loop_allocs"] = static_cast<double>(gAllocations.load() - allocStart);
    tak::FreeInformixResources(err);
    tak::DisconnectFromInformix(err);
    return rows;
  });
}

// The sqlite3 shell dumping the table as CSV into a file.
void BM_Sqlite3Csv(benchmark::State& state) {
  BenchSetup& s = Setup();
  std::string out = s.Root + "/shell.csv";
  TimeOnce(state, "sqlite3 -csv", [&]() -> long {
    pid_t pid = fork();
    if (pid < 0) Die("fork", std::strerror(errno));
    if (pid == 0) {
      if (!std::freopen(out.c_str(), "w", stdout)) _exit(126);
      execlp("sqlite3", "sqlite3", "-csv", s.DbPath.c_str(), kQuery, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Die("sqlite3 -csv", "failed (is the sqlite3 shell installed?)");
    s.ChildCpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
    // One line per row: no value of the table holds a line break.
    long rows = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(out.c_str(), "r"), &std::fclose);
    for (int c; f && (c = std::fgetc(f.get())) != EOF;) rows += c == '\n';
    return rows;
  });
}

// A bare loop over the SQLite API writing the same records (fields 0x02, rows 0x01).
void BM_BareSqliteLoop(benchmark::State& state) {
  BenchSetup& s = Setup();
  std::string out = s.Root + "/bare.out";
  TimeOnce(state, "bare C loop", [&]() -> long {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(s.DbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      Die("open", s.DbPath.c_str());
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr) != SQLITE_OK) Die("prepare", kQuery);
    FILE* f = std::fopen(out.c_str(), "w");
    if (!f) Die("open", out.c_str());
    int cols = sqlite3_column_count(st);
    long rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < cols; ++i) {
        if (i) std::fputc('\x02', f);
        const unsigned char* t = sqlite3_column_text(st, i);
        if (t) std::fwrite(t, 1, static_cast<std::size_t>(sqlite3_column_bytes(st, i)), f);
      }
      std::fputc('\x01', f);
      ++rows;
    }
    std::fclose(f);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  });
}

}  // namespace

int main(int argc, char** argv) {
  BenchSetup& s = Setup();
  // Our own option first; Google Benchmark rejects flags it does not know.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0)
      s.Rows = std::strtol(argv[i] + 7, nullptr, 10);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (s.Rows < 1) Die("--rows", "must be at least 1");
  BuildSandbox(s);

  for (auto* b : {benchmark::RegisterBenchmark("QueryLayer/GetInformixDataRow", BM_QueryLayer),
                  benchmark::RegisterBenchmark("Sqlite3Shell/csv", BM_Sqlite3Csv),
                  benchmark::RegisterBenchmark("BareSqliteLoop/records", BM_BareSqliteLoop)})
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%ld rows, 6 columns, best run of each:\n", s.Rows);
  for (const auto& [way, secs] : s.Best) {
    double cpu = s.BestCpu[way];
    std::printf("  %-14s wall %7.3f s (%10.0f rows/s)   cpu %7.3f s (%10.0f rows/s)\n",
                way.c_str(), secs, static_cast<double>(s.Rows) / secs, cpu,
                static_cast<double>(s.Rows) / cpu);
  }
  for (const char* way : {"query layer", "bare C loop"}) {
    if (!s.Best.count(way) || !s.Best.count("sqlite3 -csv")) continue;
    std::printf("  %s / sqlite3 -csv: wall %.2f, cpu %.2f\n", way,
                s.Best[way] / s.Best["sqlite3 -csv"], s.BestCpu[way] / s.BestCpu["sqlite3 -csv"]);
  }
  std::error_code ec;
  std::filesystem::remove_all(s.Root, ec);
  return 0;
}
