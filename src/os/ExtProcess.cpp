// Shell commands, pipes, program starts, process lists and process-tree termination; see
// ExtProcess.h.
#include "os/ExtProcess.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Handles.h"
#include "formats/ExtFiles.h"
#include "os/ExtUtils.h"

extern char** environ;

namespace tak {

namespace {

// Process-wide state of this module.
struct ProcessState {
  bool InheritHandles = false;  // flag of __SetInheritHandles; stored only
};

// Shared with a signal handler (__TerminateCommands), so kept outside the state struct as
// lock-free flags. The process group of the command __ExecuteSystemCommandInGroup runs now
// (0 when none), and 1 once __TerminateCommands asked every such command to end.
volatile std::sig_atomic_t g_commandGroup = 0;
volatile std::sig_atomic_t g_terminateCommands = 0;

ProcessState& State() {
  static ProcessState s;
  return s;
}

// Longest piece of a line read from a pipe.
constexpr std::size_t kPipeLineMax = 8191;
// The error text of a failed pipe command stays below this many characters.
constexpr std::size_t kPipeErrTextMax = 2048;
// Time a process is given to end by itself, and the polling step while waiting.
constexpr long kKillGraceMs = 2000;
constexpr long kWaitStepMs = 250;

// SIGCHLD at its default action while alive, so that system() and pclose() can collect the
// child's status even when the process otherwise ignores SIGCHLD; the previous action comes
// back on destruction.
class SigChldDefault {
 public:
  SigChldDefault() {
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    active_ = sigaction(SIGCHLD, &act, &old_) == 0;
  }
  ~SigChldDefault() { Restore(); }
  void Restore() {
    if (active_) sigaction(SIGCHLD, &old_, nullptr);
    active_ = false;
  }
  SigChldDefault(const SigChldDefault&) = delete;
  SigChldDefault& operator=(const SigChldDefault&) = delete;

 private:
  struct sigaction old_ {};
  bool active_ = false;
};

// One standard handle pointed at a file; put back on destruction unless restored before.
class StdRedirect {
 public:
  StdRedirect() = default;
  ~StdRedirect() {
    OSError ignored;
    Restore(ignored);
  }
  bool Redirect(int fd, const char* path, OSError& err) {
    if (!__RedirectStdHandle(fd, path, file_, saved_, err)) return false;
    fd_ = fd;
    return true;
  }
  // True when nothing was redirected or the handle is back in place.
  bool Restore(OSError& err) {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    return __RestoreStdHandle(fd, saved_, file_, err);
  }
  StdRedirect(const StdRedirect&) = delete;
  StdRedirect& operator=(const StdRedirect&) = delete;

 private:
  int fd_ = -1;
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// PATH replaced while alive; the previous value (or its absence) comes back on destruction.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    const char* old = std::getenv("PATH");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (hadOld_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::string old_;
  bool hadOld_ = false;
};

// A stream from popen(), closed by pclose() on destruction unless closed before.
class PipeStream {
 public:
  explicit PipeStream(FILE* fp) : fp_(fp) {}
  ~PipeStream() { Close(); }
  FILE* Get() const { return fp_; }
  int Close() {
    if (fp_ == nullptr) return -1;
    const int rc = pclose(fp_);
    fp_ = nullptr;
    return rc;
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

 private:
  FILE* fp_;
};

// Adds every line of `fp` to `lines`: one trailing LF and then one trailing CR removed, lines
// longer than kPipeLineMax characters in pieces of that length.
void ReadPipeLines(FILE* fp, TStrings& lines) {
  std::string line;
  bool pending = false;  // `line` holds characters of a line not yet added
  auto addLine = [&]() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view rest(line);
    do {
      const std::string_view part = rest.substr(0, kPipeLineMax);
      TStrings__Add(lines, part);
      rest.remove_prefix(part.size());
    } while (!rest.empty());
    line.clear();
    pending = false;
  };
  char buf[kPipeLineMax + 1];
  while (std::fgets(buf, sizeof buf, fp) != nullptr) {
    std::string_view piece(buf);
    const bool complete = !piece.empty() && piece.back() == '\n';
    if (complete) piece.remove_suffix(1);
    line.append(piece);
    pending = true;
    if (complete || std::feof(fp)) addLine();
  }
  if (pending) addLine();
}

// The captured error lines of a failed command, concatenated while below kPipeErrTextMax.
std::string ConcatErrLines(const TStrings& errLines) {
  std::string text;
  for (const std::string& l : errLines) {
    if (text.size() + l.size() >= kPipeErrTextMax) break;
    text += l;
  }
  return text;
}

// The body of __PipeCommand and __PipeCommand2. With `judge`, a non-zero status fails.
bool RunPipeCommand(const char* command, int& status, TStrings& lines, TStrings* errLinesOut, bool judge,
                    OSError& err) {
  InitOSError(err);
  status = -1;
  TStrings__Clear(lines);
  if (errLinesOut != nullptr) TStrings__Clear(*errLinesOut);
  if (command == nullptr) {
    SetOSError(EEXIST, "NULL", err);
    return false;
  }
  ScopedFile errFile;  // in the working directory
  if (!__GetTmpNam(errFile.Path, err)) return false;
  StdRedirect errRedirect;
  if (!errRedirect.Redirect(2, errFile.Path.c_str(), err)) return false;
  SigChldDefault sigchld;
  PathOverride path(__BuildOsSystemPath(std::getenv("PATH")));

  // "e": the read end stays out of every other child this process starts.
  PipeStream pipe(popen(command, "re"));
  if (pipe.Get() == nullptr) {
    const int e = errno;
    errRedirect.Restore(err);
    SetOSError(e, command, err);
    return false;
  }
  ReadPipeLines(pipe.Get(), lines);
  const int rc = pipe.Close();
  const int closeErr = errno;
  status = rc;
  OSError restoreErr;
  const bool restored = errRedirect.Restore(restoreErr);
  if (rc == -1) {
    TStrings__Clear(lines);
    SetOSError(closeErr, command, err);
    return false;
  }
  TStrings errLines;
  OSError loadErr;
  TStrings__LoadFromFile(errLines, errFile.Path.c_str(), loadErr);
  if (judge && rc != 0) {
    TStrings__Clear(lines);
    SetOSError(ENOENT, command, err);
    const std::string text = ConcatErrLines(errLines);
    if (!text.empty()) OverruleOSErrMess(text.c_str(), err);
    return false;
  }
  if (!restored) {
    err = restoreErr;
    return false;
  }
  if (errLinesOut != nullptr) *errLinesOut = std::move(errLines);
  return true;
}

// Signal state of a process from /proc: true when it has ended and waits to be collected.
bool IsZombie(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const UniqueFd fd(OpenFd(path, O_RDONLY));
  if (!fd.valid()) return false;
  char buf[512];
  const ssize_t n = ReadSome(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  // "pid (comm) S ...": the name may hold blanks and parentheses, the state follows the last ')'.
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

bool SendSignal(pid_t pid, int sig, OSError& err) {
  InitOSError(err);
  if (pid <= 0) {
    // 0 and negative ids address process groups or every process: never an intended target.
    SetOSError(EINVAL, "KillProcess", err);
    return false;
  }
  if (__HasProcessTerminated(pid)) return true;
  if (kill(pid, sig) == 0 || errno == ESRCH) return true;
  SetOSError(errno, "KillProcess", err);
  return false;
}

// Gives `pid` the grace time to end by itself, then ends it.
bool EndAfterGrace(pid_t pid, OSError& err) {
  InitOSError(err);
  if (__WaitForProcessToTerminate(pid, kKillGraceMs)) return true;
  return __KillProcess(pid, err);
}

// Keeps the first failure of a series of steps that all run.
void KeepFirst(bool ok, const OSError& stepErr, bool& allOk, OSError& err) {
  if (!ok && allOk) {
    err = stepErr;
    allOk = false;
  }
}

void KillChildrenTopDown(const ProcessTreeNode& node, bool& allOk, OSError& err) {
  for (const ProcessTreeNode* c = node.Child.get(); c != nullptr; c = c->Next.get()) {
    OSError stepErr;
    KeepFirst(EndAfterGrace(c->Pid, stepErr), stepErr, allOk, err);
    KillChildrenTopDown(*c, allOk, err);
  }
}

void KillChildrenBottomUp(const ProcessTreeNode& node, bool& allOk, OSError& err) {
  for (const ProcessTreeNode* c = node.Child.get(); c != nullptr; c = c->Next.get()) {
    KillChildrenBottomUp(*c, allOk, err);
    OSError stepErr;
    KeepFirst(EndAfterGrace(c->Pid, stepErr), stepErr, allOk, err);
  }
}

// Adds to `node` every list entry whose parent is `node`, recursively; prepending puts them
// in reverse list order.
void AddChildren(const ProcessListEntry* list, pid_t rootPid, ProcessTreeNode& node) {
  for (const ProcessListEntry* e = list; e != nullptr; e = e->Next.get()) {
    if (e->PPid != node.Pid || e->Pid == rootPid || e->Pid == node.Pid) continue;
    auto child = std::make_unique<ProcessTreeNode>();
    child->Pid = e->Pid;
    child->Name = e->Name;
    AddChildren(list, rootPid, *child);
    child->Next = std::move(node.Child);
    node.Child = std::move(child);
  }
}

// Parses a decimal process id; false for anything else.
bool ParsePid(const std::string& text, pid_t& pid) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 0x7FFFFFFFL) return false;
  pid = static_cast<pid_t>(v);
  return true;
}

}  // namespace

// ---- Records ----

ProcessListEntry::~ProcessListEntry() {
  // Unlink the tail one entry at a time, so destruction does not recurse along the list.
  std::unique_ptr<ProcessListEntry> next = std::move(Next);
  while (next) next = std::move(next->Next);
}

ProcessTreeNode::~ProcessTreeNode() {
  std::unique_ptr<ProcessTreeNode> next = std::move(Next);
  while (next) next = std::move(next->Next);
}

// ---- Shell commands ----

namespace {

// system() with the shell as the leader of a new process group whose id is published in
// g_commandGroup while it runs. The result and errno are those system() would give.
int RunShellInGroup(const char* command) {
  // SIGTERM stays blocked until the group is published, so a handler that runs in between
  // cannot miss the command; the child takes the default action again before exec.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTERM, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    const int e = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return -1;
  }
  setpgid(pid, pid);  // also here: the parent must not signal a group that does not exist yet
  g_commandGroup = static_cast<std::sig_atomic_t>(pid);
  if (g_terminateCommands) kill(-pid, SIGTERM);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  const pid_t r = RetryOnEintr([&] { return waitpid(pid, &status, 0); });
  const int e = errno;
  g_commandGroup = 0;
  // A command ended on request leaves nothing of its group: what it started in the
  // background, or a member that ignores SIGTERM, goes with it.
  if (g_terminateCommands) kill(-pid, SIGKILL);
  if (r < 0) {
    errno = e;
    return -1;
  }
  errno = 0;
  return status;
}

bool ExecuteSystemCommand(const char* command, const char* stdoutFile, const char* stderrFile, bool ownGroup,
                          int& exitCode, OSError& err);

}  // namespace

bool __ExecuteSystemCommand(const char* command, const char* stdoutFile, const char* stderrFile,
                            int& exitCode, OSError& err) {
  return ExecuteSystemCommand(command, stdoutFile, stderrFile, false, exitCode, err);
}

bool __ExecuteSystemCommandInGroup(const char* command, const char* stdoutFile, const char* stderrFile,
                                   int& exitCode, OSError& err) {
  return ExecuteSystemCommand(command, stdoutFile, stderrFile, true, exitCode, err);
}

bool __TerminateCommands() {
  g_terminateCommands = 1;
  const pid_t group = static_cast<pid_t>(g_commandGroup);
  return group > 0 && kill(-group, SIGTERM) == 0;
}

bool __KillCommandsNow() {
  const pid_t group = static_cast<pid_t>(g_commandGroup);
  return group > 0 && kill(-group, SIGKILL) == 0;
}

namespace {

bool ExecuteSystemCommand(const char* command, const char* stdoutFile, const char* stderrFile, bool ownGroup,
                          int& exitCode, OSError& err) {
  InitOSError(err);
  exitCode = -1;
  if (command == nullptr) {
    SetOSError(EEXIST, "NULL", err);
    return false;
  }
  SigChldDefault sigchld;
  // Destroyed in reverse order: standard error is put back before standard output.
  StdRedirect out;
  StdRedirect errOut;
  if (stdoutFile != nullptr && *stdoutFile != '\0' && !out.Redirect(1, stdoutFile, err)) return false;
  if (stderrFile != nullptr && *stderrFile != '\0' && !errOut.Redirect(2, stderrFile, err)) return false;

  errno = 0;
  const int status = ownGroup ? RunShellInGroup(command) : std::system(command);
  const int e = errno;
  sigchld.Restore();

  if (status == 0 && e == ENOENT) {
    SetOSError(ENOENT, command, err);
    return false;
  }
  if (status == -1) {
    SetOSError(e, command, err);
    return false;
  }
  if (WIFSIGNALED(status) || WIFSTOPPED(status) || !WIFEXITED(status)) {
    SetOSError(ECHILD, command, err);
    return false;
  }
  exitCode = WEXITSTATUS(status);
  // A capture file that cannot be completed is a failure even though the command ran.
  OSError restoreErr;
  bool ok = errOut.Restore(restoreErr);
  if (!ok) err = restoreErr;
  if (!out.Restore(restoreErr) && ok) {
    err = restoreErr;
    ok = false;
  }
  return ok;
}

}  // namespace

bool __ExecuteSystemCommand2(const char* command, TText& stdoutText, TText& stderrText, int& exitCode,
                             OSError& err) {
  InitOSError(err);
  exitCode = -1;
  if (!TText__Init(stdoutText) || !TText__Init(stderrText)) {
    SetOSError(ENOMEM, "ExecuteSystemCommand2", err);
    return false;
  }
  ScopedFile outFile;  // both in the working directory
  ScopedFile errFile;
  if (!__GetTmpNam(outFile.Path, err) || !__GetTmpNam(errFile.Path, err)) return false;
  const bool ok = __ExecuteSystemCommand(command, outFile.Path.c_str(), errFile.Path.c_str(), exitCode, err);
  OSError loadErr;
  const bool loaded = TText__LoadFromFile(stdoutText, outFile.Path.c_str(), loadErr) &&
                      TText__LoadFromFile(stderrText, errFile.Path.c_str(), loadErr);
  if (ok && !loaded) {
    err = loadErr;
    return false;
  }
  return ok;
}

bool __PipeCommand(const char* command, int& status, TStrings& lines, OSError& err) {
  return RunPipeCommand(command, status, lines, nullptr, true, err);
}

bool __PipeCommand2(const char* command, int& status, TStrings& lines, TStrings& errLines, OSError& err) {
  return RunPipeCommand(command, status, lines, &errLines, false, err);
}

std::string __BuildOsSystemPath(const char* path) {
  const std::string_view entries = path != nullptr ? path : "";
  bool listed = false;
  ForEachField(':', entries, [&](std::string_view entry) {
    if (entry == kOsSystemPath) listed = true;
  });
  if (listed) return std::string(entries);
  std::string out = kOsSystemPath;
  if (!entries.empty()) {
    out += ':';
    out += entries;
  }
  return out;
}

// ---- Starting programs ----

bool __StartProcess(int, int, bool newProcessGroup, const char* program, const TStrings& args,
                    const TStrings& envAdditions, int envMode, pid_t& pid, OSError& err) {
  InitOSError(err);
  pid = -1;
  if (program == nullptr || *program == '\0') {
    SetOSError(ENOENT, "NULL", err);
    return false;
  }
  // Everything the child needs is built before the fork, so the child only calls exec.
  std::vector<std::string> argStore;
  argStore.reserve(static_cast<std::size_t>(args.Count()) + 1);
  argStore.emplace_back(program);
  for (const std::string& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::set<std::string, std::less<>> taken;
  auto addEnv = [&](std::string_view entry) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    if (!taken.emplace(entry.substr(0, eq)).second) return;
    envStore.emplace_back(entry);
  };
  for (const std::string& e : envAdditions) addEnv(e);
  if (envMode == 1) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) addEnv(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    SetOSError(errno, program, err);
    return false;
  }
  if (child == 0) {
    if (newProcessGroup) setpgid(0, 0);
    execve(program, argv.data(), envp.data());
    const int e = errno;
    char msg[1024];
    const int len = std::snprintf(msg, sizeof msg, "OS Error: %d -> %s [%s]\n", e, std::strerror(e), program);
    if (len > 0) {
      const std::size_t n = static_cast<std::size_t>(len) < sizeof msg ? static_cast<std::size_t>(len) : sizeof msg - 1;
      [[maybe_unused]] const ssize_t w = write(2, msg, n);
    }
    _exit(1);
  }
  pid = child;
  return true;
}

bool __IsProcessRunningInBackground(int argc, const char* const* argv) {
  if (argv == nullptr) return false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], kBackgroundMarker) == 0) return true;
  }
  return false;
}

bool __PutProcessInBackground(const char* program, int argc, const char* const* argv, OSError& err) {
  InitOSError(err);
  if (__IsProcessRunningInBackground(argc, argv)) return true;
  TStrings args;
  for (int i = 1; i < argc && argv != nullptr; ++i) TStrings__Add(args, argv[i]);
  TStrings__Add(args, kBackgroundMarker);
  const TStrings noAdditions;
  pid_t pid = -1;
  if (!__StartProcess(0, 0, false, program, args, noAdditions, 1, pid, err)) return false;
  // Handing over to the background copy is an orderly end, not a crash: no core dump.
  __ResetExitHandler();
  std::exit(0);
}

// ---- Process lists and trees ----

bool __BuildProcessList(bool withArgs, ProcessList& list, OSError& err) {
  InitOSError(err);
  list.reset();
  TStrings lines;
  int status = -1;
  if (!__PipeCommand(withArgs ? "ps -eo pid,ppid,args" : "ps -eo pid,ppid,comm", status, lines, err)) return false;
  ProcessListEntry* tail = nullptr;
  TStrings fields;
  for (int32_t i = 1; i < lines.Count(); ++i) {
    SeparateAllFieldsByWhiteSpace(lines[i], fields);
    if (fields.Count() < 3) continue;
    auto entry = std::make_unique<ProcessListEntry>();
    if (!ParsePid(fields[0], entry->Pid) || !ParsePid(fields[1], entry->PPid)) continue;
    if (withArgs) {
      entry->Name = fields[2];
      for (int32_t f = 3; f < fields.Count(); ++f) {
        entry->Name += ' ';
        entry->Name += fields[f];
      }
    } else {
      const std::string& prog = fields[2];
      const std::size_t slash = prog.rfind('/');
      entry->Name = slash == std::string::npos ? prog : prog.substr(slash + 1);
    }
    ProcessListEntry* raw = entry.get();
    if (tail == nullptr) {
      list = std::move(entry);
    } else {
      tail->Next = std::move(entry);
    }
    tail = raw;
  }
  return true;
}

void __FreeProcessList(ProcessList& list) { list.reset(); }

bool __BuildChildProcessTree(bool withArgs, pid_t pid, ProcessTree& tree, OSError& err) {
  InitOSError(err);
  tree.reset();
  ProcessList list;
  if (!__BuildProcessList(withArgs, list, err)) return false;
  for (const ProcessListEntry* e = list.get(); e != nullptr; e = e->Next.get()) {
    if (e->Pid != pid) continue;
    tree = std::make_unique<ProcessTreeNode>();
    tree->Pid = e->Pid;
    tree->Name = e->Name;
    AddChildren(list.get(), pid, *tree);
    break;
  }
  return true;
}

void __FreeChildProcessTree(ProcessTree& tree) { tree.reset(); }

// ---- Ending processes ----

bool __SoftKillProcess(pid_t pid, OSError& err) { return SendSignal(pid, SIGTERM, err); }

bool __HardKillProcess(pid_t pid, OSError& err) { return SendSignal(pid, SIGKILL, err); }

bool __KillProcess(pid_t pid, OSError& err) {
  InitOSError(err);
  if (pid <= 0) {
    SetOSError(EINVAL, "KillProcess", err);
    return false;
  }
  if (__HasProcessTerminated(pid)) return true;
  if (kill(pid, SIGTERM) == 0) {
    if (__WaitForProcessToTerminate(pid, kKillGraceMs)) return true;
  } else if (errno == ESRCH) {
    return true;
  }
  return __HardKillProcess(pid, err);
}

bool __KillProcessTreeTopDown(pid_t pid, OSError& err) {
  InitOSError(err);
  ProcessTree tree;
  if (!__BuildChildProcessTree(true, pid, tree, err)) return false;
  if (!tree) return true;
  bool allOk = true;
  OSError stepErr;
  KeepFirst(__KillProcess(tree->Pid, stepErr), stepErr, allOk, err);
  KillChildrenTopDown(*tree, allOk, err);
  return allOk;
}

bool __KillProcessTreeBottomUp(pid_t pid, OSError& err) {
  InitOSError(err);
  ProcessTree tree;
  if (!__BuildChildProcessTree(true, pid, tree, err)) return false;
  if (!tree) return true;
  bool allOk = true;
  KillChildrenBottomUp(*tree, allOk, err);
  OSError stepErr;
  KeepFirst(__KillProcess(tree->Pid, stepErr), stepErr, allOk, err);
  return allOk;
}

bool __HasProcessTerminated(pid_t pid) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0) return errno == ESRCH;
  return IsZombie(pid);
}

bool __WaitForProcessToTerminate(pid_t pid, long milliseconds) {
  SystemTime start;
  SystemTime now;
  __GetSystemTime(start);
  // The first check is always followed by a second one a step later, even when the clock has
  // passed a millisecond boundary since the start (0 ms still checks once more).
  for (bool first = true;; first = false) {
    if (__HasProcessTerminated(pid)) return true;
    __GetSystemTime(now);
    if (!first && __DiffTime_mSec(start, now) > milliseconds) return false;
    __Sleep(kWaitStepMs);
  }
}

void __Sleep(long milliseconds) {
  if (milliseconds < 0) return;
  using Clock = std::chrono::steady_clock;
  const long seconds = milliseconds / 1000;
  const long rest = milliseconds % 1000;
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The rest is waited for by the clock, so a wake-up before the time is not an early return.
  const auto start = Clock::now();
  const auto rem = std::chrono::milliseconds(rest);
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (elapsed > rem) return;
    std::this_thread::sleep_for(rem - elapsed + std::chrono::microseconds(100));
  }
}

// ---- Standard handle redirection ----

bool __RedirectStdHandle(int fd, const char* path, FILE*& file, int& saved, OSError& err) {
  InitOSError(err);
  file = nullptr;
  saved = -1;
  if (fd < 0 || fd > 2) {
    SetOSError(EBADF, "RedirectStdHandle, unexpected handle", err);
    return false;
  }
  if (path == nullptr) {
    SetOSError(ENOENT, "NULL", err);
    return false;
  }
  if (fd == 1) std::fflush(stdout);
  if (fd == 2) std::fflush(stderr);
  // Above the standard handles and closed on exec: the saved copy never reaches a command.
  UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy.valid()) {
    SetOSError(errno, "RedirectStdHandle", err);
    return false;
  }
  UniqueFile fp(std::fopen(path, fd == 0 ? "re" : "ae"));
  if (!fp) {
    SetOSError(errno, path, err);
    return false;
  }
  if (dup2(fileno(fp.get()), fd) < 0) {
    SetOSError(errno, "RedirectStdHandle", err);
    return false;
  }
  file = fp.release();
  saved = copy.release();
  return true;
}

bool __RestoreStdHandle(int fd, int& saved, FILE*& file, OSError& err) {
  InitOSError(err);
  bool ok = true;
  if (fd == 1) std::fflush(stdout);
  if (fd == 2) std::fflush(stderr);
  if (file != nullptr) {
    if (std::fflush(file) != 0) {
      SetOSError(errno, "RestoreStdHandle", err);
      ok = false;
    }
    std::fclose(file);
    file = nullptr;
  }
  if (saved >= 0) {
    if (dup2(saved, fd) < 0 && ok) {
      SetOSError(errno, "RestoreStdHandle", err);
      ok = false;
    }
    close(saved);
    saved = -1;
  }
  return ok;
}

// ---- Thin wrappers ----

FILE* __PipeOpen(const char* command, const char* mode) { return popen(command, mode); }
int __PipeClose(FILE* pipe) { return pclose(pipe); }
int __Duplicate(int fd) { return dup(fd); }
int __Duplicate2(int fd, int fd2) { return dup2(fd, fd2); }
int __FileNo(FILE* stream) { return fileno(stream); }
pid_t __GetProcessId() { return getpid(); }

bool __SetInheritHandles(bool flag) {
  const bool previous = State().InheritHandles;
  State().InheritHandles = flag;
  return previous;
}

// ---- No work on this platform ----

bool __AttachHideConsole() { return true; }
bool __FreeConsole() { return true; }
bool __InternalSystemCommand(const char*) { return true; }

bool __CloseWindowByTitle(const char*, std::string& status, std::string& foundTitle) {
  status = "not found";
  foundTitle.clear();
  return true;
}

void ResetProcessState() {
  State() = ProcessState{};
  g_commandGroup = 0;
  g_terminateCommands = 0;
}

// ---- The process at the other end of a connection ----

namespace {

// "AABBCCDD:PPPP" as /proc/net/tcp prints an IPv4 address (the 32-bit value in memory order)
// and port (host order).
std::string ProcNetAddress(const sockaddr_in& addr) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(addr.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(addr.sin_port)));
  return text;
}

// The inode of the socket whose local end is `local` and remote end `remote`; 0 when the
// table holds none.
unsigned long FindTcpSocketInode(const std::string& local, const std::string& remote) {
  UniqueFile table(std::fopen("/proc/net/tcp", "re"));
  if (!table) return 0;
  char line[512];
  if (std::fgets(line, sizeof line, table.get()) == nullptr) return 0;  // header
  while (std::fgets(line, sizeof line, table.get()) != nullptr) {
    char loc[64], rem[64];
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", loc, rem, &inode) != 3) continue;
    if (local == loc && remote == rem) return inode;
  }
  return 0;
}

// "socket:[INODE]", as /proc/PID/fd links name a socket.
std::string SocketLinkName(unsigned long inode) { return "socket:[" + std::to_string(inode) + "]"; }

// Whether process `id` holds a descriptor on the socket named `target`: 1 yes, 0 no, -1 its
// descriptors cannot be read (another user's process, unless this one is root; or it ended).
int HoldsSocket(long id, const std::string& target) {
  const std::string fdDir = "/proc/" + std::to_string(id) + "/fd";
  UniqueDir fds(::opendir(fdDir.c_str()));
  if (!fds) return -1;
  while (const dirent* f = ::readdir(fds.get())) {
    if (f->d_name[0] == '.') continue;
    char link[64];
    const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (target == link) return 1;
  }
  return 0;
}

// The one process (other than this one) with a descriptor on socket `inode`; 0 when there is
// none, or more than one (the process that handed the connection over may not have closed its
// copy yet, and which of them is meant cannot be told).
pid_t FindSocketHolder(unsigned long inode) {
  const std::string target = SocketLinkName(inode);
  const pid_t self = ::getpid();
  pid_t holder = 0;
  UniqueDir proc(::opendir("/proc"));
  if (!proc) return 0;
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (id <= 0 || *end != '\0' || id == self) continue;
    if (HoldsSocket(id, target) != 1) continue;
    if (holder != 0) return 0;
    holder = static_cast<pid_t>(id);
  }
  return holder;
}

bool GetTcpEnds(int socket, sockaddr_in& local, sockaddr_in& peer) {
  socklen_t len = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return false;
  len = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET;
}

// The inode of the socket connected to the Unix-domain socket `inode`, asked of the kernel's
// socket diagnostics (the peer of a Unix socket appears in no /proc table); 0 when unknown.
unsigned long UnixPeerInode(unsigned long inode) {
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return 0;
  struct {
    nlmsghdr Header;
    unix_diag_req Request;
  } ask{};
  ask.Header.nlmsg_len = sizeof ask;
  ask.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.Header.nlmsg_flags = NLM_F_REQUEST;
  ask.Request.sdiag_family = AF_UNIX;
  ask.Request.udiag_states = ~0U;
  ask.Request.udiag_ino = static_cast<uint32_t>(inode);
  ask.Request.udiag_show = UDIAG_SHOW_PEER;
  ask.Request.udiag_cookie[0] = ask.Request.udiag_cookie[1] = ~0U;  // no cookie
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (RetryOnEintr([&] {
        return ::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      }) != static_cast<ssize_t>(sizeof ask))
    return 0;
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = RetryOnEintr([&] { return ::recv(diag.get(), reply, sizeof reply, 0); });
  if (n <= 0) return 0;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return 0;
    const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    if (found->udiag_ino != inode) continue;
    int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(found) + 1); RTA_OK(a, attrLeft);
         a = RTA_NEXT(a, attrLeft)) {
      if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t peer = 0;
        std::memcpy(&peer, RTA_DATA(a), sizeof peer);
        return peer;
      }
    }
    return 0;
  }
  return 0;
}

// The inode of the socket at the other end of the connected `socket` when that end is on this
// machine: for TCP through the kernel's socket table (/proc/net/tcp), for a Unix-domain socket
// through the socket diagnostics. 0 when it cannot be told.
unsigned long PeerSocketInode(int socket) {
  sockaddr_storage any{};
  socklen_t len = sizeof any;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&any), &len) != 0) return 0;
  if (any.ss_family == AF_UNIX) {
    struct stat st {};
    if (::fstat(socket, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    return UnixPeerInode(static_cast<unsigned long>(st.st_ino));
  }
  sockaddr_in local{}, peer{};
  if (!__IsLocalPeer(socket) || !GetTcpEnds(socket, local, peer)) return 0;
  // The peer's socket is the one whose local end is our remote end and the other way round.
  return FindTcpSocketInode(ProcNetAddress(peer), ProcNetAddress(local));
}

}  // namespace

bool __IsLocalPeer(int socket) {
  sockaddr_storage any{};
  socklen_t len = sizeof any;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&any), &len) != 0) return false;
  if (any.ss_family == AF_UNIX) return true;
  sockaddr_in local{}, peer{};
  if (!GetTcpEnds(socket, local, peer)) return false;
  return (ntohl(peer.sin_addr.s_addr) >> 24) == 127 || peer.sin_addr.s_addr == local.sin_addr.s_addr;
}

bool __FindPeerProcess(int socket, pid_t& pid) {
  pid = 0;
  const unsigned long inode = PeerSocketInode(socket);
  if (inode != 0) pid = FindSocketHolder(inode);
  return pid > 0;
}

bool __IsPeerProcess(int socket, pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const unsigned long inode = PeerSocketInode(socket);
  return inode != 0 && HoldsSocket(pid, SocketLinkName(inode)) == 1;
}

}  // namespace tak
