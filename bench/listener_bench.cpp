// Sessions per second through the component listener, beside bare fork+exec+wait of the same
// component server program in the same run.
//
// Set-up (once, in a temporary directory): a sandbox with a stand-in Informix server
// (mksandbox), top and work trees with a profile and the sample question group (`tav setup`,
// `tav profile create`, `tav group install`, which also links TOP/Interfaces/tak_informix to
// the built TAK_INFORMIX), and the built tak_listener on a free loopback port.
//
// BM_ListenerSession: one session per iteration, played with CommLib calls as the manager's
// connection client does: connect with the handshake, INTF_GET, GEN_RECONN/CheckVersion with
// the started TAK_INFORMIX, CON_OPEN, one small question (TAV_EXEC + TAV_RESULTS: the server
// version from the catalog), CON_CLOSE, STS_TERM, and the wait until the server process is
// gone. Every iteration also times one fork+exec+wait of `TAK_INFORMIX -V` (standard output
// to /dev/null), so that both rates see the same load of a shared machine. Counters: sessions_per_s, forkexec_per_s and ratio (sessions per
// fork+exec), each rate from the summed wall times of its own steps. The goal is a ratio of
// at least 0.5.
//
// Run by hand: build/bench/listener_bench (the programs are taken from build/bin/).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/TStrings.h"
#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "manager/TAV_CommLib.h"
#include "manager/TAV_Errors.h"

namespace tak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProfile = "bench";
constexpr const char* kOutput = "bench";

std::string BinDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / "bin").string();
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The counted field list of a command.
std::string Fields(const std::vector<std::string>& fields) {
  TStrings list;
  for (const std::string& f : fields) TStrings__Add(list, f);
  std::string buffer;
  CombineNullTermFields(list, buffer);
  return buffer;
}

// The sandbox, the trees and a running listener, shared by every run of the benchmark.
class Installation {
 public:
  static Installation& Get() {
    static Installation installation;
    return installation;
  }
  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  const std::string& Server() const { return server_; }
  const std::string& Error() const { return error_; }

  ~Installation() {
    if (listener_ > 0) {
      ::kill(listener_, SIGTERM);
      ::waitpid(listener_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  Installation() {
    char pattern[] = "/tmp/listener_bench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    const std::string bin = BinDir();
    const std::string share = TAK_SOURCE_DIR "/share";
    server_ = bin + "/TAK_INFORMIX";
    const std::string top = dir_ + "/top", work = dir_ + "/work", sandbox = dir_ + "/informix";
    const std::string tav = "t";
    const std::string script =
        "set -e; cd " + Quote(dir_) + "; t() { " + Quote(bin + "/tav") + " \"$@\" --top " + Quote(top) +
        " --work " + Quote(work) + "; }; " + Quote(bin + "/mksandbox") + " --script " +
        Quote(share + "/sandbox/sample.sql") + " " + Quote(sandbox) + " > sandbox.txt; " +
        "v() { sed -n \"s/^$1=//p\" sandbox.txt; }; " + tav + " setup > setup.txt; " + tav + " profile create " +
        kProfile + " --template informix --type informix" +
        " \"INFORMIXDIR=$(v INFORMIXDIR)\" \"INFORMIXDIR_ICONNECT=$(v INFORMIXDIR_ICONNECT)\"" +
        " \"INFORMIXSERVER=$(v INFORMIXSERVER)\" \"INFORMIXSQLHOSTS=$(v INFORMIXSQLHOSTS)\"" +
        " \"ONCONFIG=$(v ONCONFIG)\" DATABASE=stores > profile.txt; " + tav + " group install " +
        Quote(share + "/groups/informix") + " > group.txt; mkdir -p " + Quote(work + "/Output/" + kOutput) +
        "; printf 'TAV_TopDir=%s\\nTAV_WorkDir=%s\\nTraceLevel=0\\n' " + Quote(top) + " " + Quote(work) +
        " > config.txt";
    // The listener refuses to run as root: as root, the installation is handed to `nobody`,
    // which the listener drops to after binding.
    const std::string handOver = RunningAsRoot() ? "; chown -R nobody:nogroup " + Quote(dir_) : "";
    if (std::system((script + handOver).c_str()) != 0) {
      error_ = "set-up failed in " + dir_;
      return;
    }
    StartListener(bin);
  }

  static bool RunningAsRoot() { return ::geteuid() == 0; }

  void StartListener(const std::string& bin) {
    const std::string program = bin + "/tak_listener";
    const std::string out = dir_ + "/listener.out";
    listener_ = ::fork();
    if (listener_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 1);
      ::setenv("TAK_LISTENER_INSTANCES", "64", 1);
      ::setenv("TAK_LISTENER_PER_SOURCE", "64", 1);
      if (RunningAsRoot()) {
        ::execl(program.c_str(), program.c_str(), "-p", "config.txt", "-P", "0", "-u", "nobody",
                static_cast<char*>(nullptr));
      } else {
        ::execl(program.c_str(), program.c_str(), "-p", "config.txt", "-P", "0", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    const std::regex line("listening on port ([0-9]+)");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      std::smatch m;
      const std::string text = ReadFile(out);
      if (std::regex_search(text, m, line)) {
        port_ = std::stoi(m[1]);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "the listener did not start (see " + dir_ + ")";
  }

  std::string dir_;
  std::string server_;
  std::string error_;
  pid_t listener_ = -1;
  int port_ = 0;
};

void EnsureChannels() {
  static bool done = false;
  if (!done) {
    uint32_t total = 0;
    InitChannels(0, 32, total, true, true);
    done = true;
  }
}

// One command; on failure `failed` names it with the error.
bool Command(uint32_t channel, int32_t cmd, const std::string& data, std::string& failed) {
  TAVError err;
  std::string reply;
  const int rc =
      ExecCmd_OnTakServer(0, channel, cmd, data.data(), static_cast<int32_t>(data.size()), 8192, reply, err);
  if (rc != 0) failed = std::string(DecodeCmd(cmd)) + ": " + std::to_string(rc) + " " + err.Mess + " [" + err.Info + "]";
  return rc == 0;
}

// Wall seconds of the steps of the sessions run so far: the listener's part (connect with
// the handshake, INTF_GET until its ACK), the started server's start-up (GEN_RECONN until its
// GEN_PID), CON_OPEN, the question (TAV_EXEC + TAV_RESULTS) and the end (CON_CLOSE, STS_TERM,
// the process gone).
enum Step { kListen, kStartUp, kOpen, kQuestion, kEnd, kStepCount };
const char* const kStepNames[kStepCount] = {"listener_ms", "startup_ms", "con_open_ms", "question_ms", "end_ms"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One whole session; on failure `failed` says which step failed.
bool RunSession(int port, double (&steps)[kStepCount], std::string& failed) {
  auto mark = Clock::now();
  const auto lap = [&](Step step) {
    const auto now = Clock::now();
    steps[step] += Seconds(now - mark);
    mark = now;
  };
  uint32_t channel = 0;
  if (RemoteClientSocket(port, 1, channel, "127.0.0.1") != 0) {
    failed = "connect";
    return false;
  }
  uint32_t pid = 0;
  const bool started = Command(channel, INTF_GET, Fields({kOutput, kProfile}), failed);
  lap(kListen);
  if (!started || SendIdentString(channel, true) != 0 || CheckVersion(channel, nullptr, pid) != 0) {
    // CheckVersion closes the channel when it fails.
    if (failed.empty()) failed = "identification";
    RelChannel(channel);
    return false;
  }
  lap(kStartUp);
  bool ok = Command(channel, CON_OPEN, Fields({kProfile}), failed);
  lap(kOpen);
  ok = ok && Command(channel, TAV_EXEC, Fields({"60", "1001", "informix", "version.xml", kProfile}), failed) &&
       Command(channel, TAV_RESULTS, "", failed);
  lap(kQuestion);
  ok = ok && Command(channel, CON_CLOSE, Fields({kProfile}), failed);
  SendMesg(channel, STS_TERM, 0, nullptr);
  RecvMesgInfo msg;
  while (RecvMesg(channel, msg) == 0) {
  }
  RelChannel(channel);
  // The session ends when the server is gone (and reaped by the listener).
  while (::kill(static_cast<pid_t>(pid), 0) == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  lap(kEnd);
  return ok;
}

bool ForkExecWait(const std::string& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(program.c_str(), program.c_str(), "-V", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ListenerSession(benchmark::State& state) {
  Installation& inst = Installation::Get();
  if (!inst.Ok()) {
    state.SkipWithError(inst.Error().c_str());
    return;
  }
  EnsureChannels();
  double sessionSeconds = 0, forkSeconds = 0;
  long sessions = 0, forks = 0;
  double steps[kStepCount] = {};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string failed;
    if (!RunSession(inst.Port(), steps, failed)) {
      state.SkipWithError(("session failed: " + failed).c_str());
      return;
    }
    sessionSeconds += Seconds(Clock::now() - t0);
    ++sessions;
    state.PauseTiming();
    const auto t1 = Clock::now();
    const bool ok = ForkExecWait(inst.Server());
    forkSeconds += Seconds(Clock::now() - t1);
    ++forks;
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("TAK_INFORMIX -V failed");
      return;
    }
  }
  const double sessionRate = sessionSeconds > 0 ? sessions / sessionSeconds : 0;
  const double forkRate = forkSeconds > 0 ? forks / forkSeconds : 0;
  state.counters["sessions_per_s"] = sessionRate;
  state.counters["forkexec_per_s"] = forkRate;
  state.counters["ratio"] = forkRate > 0 ? sessionRate / forkRate : 0;
  for (int i = 0; i < kStepCount; ++i) state.counters[kStepNames[i]] = sessions ? 1000 * steps[i] / sessions : 0;
  state.SetItemsProcessed(sessions);
}
BENCHMARK(BM_ListenerSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace
}  // namespace tak

BENCHMARK_MAIN();
