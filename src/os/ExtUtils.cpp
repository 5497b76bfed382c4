// Signals, exit handling, checked memory, time and host facts; see ExtUtils.h.
#include "os/ExtUtils.h"

#include <arpa/inet.h>
#include <grp.h>
#include <langinfo.h>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "formats/ExtConvert.h"
#include "formats/ExtFiles.h"
#include "os/ExtProcess.h"

namespace tak {

namespace {

// Process-wide state of this module.
struct UtilsState {
  // Function run by the SIGTERM handler; read in signal context, hence atomic.
  std::atomic<SignalAction> TermHandler{nullptr};
  bool TermHandlerSet = false;       // our SIGTERM handler is installed
  bool ExitRoutineRegistered = false;  // atexit() done (it cannot be undone)
  bool ExitArmed = false;            // the exit routine dumps core when the process exits
  std::string ExitDir;               // <cwd>/core_files/<name>.<pid> while armed
  bool HostCached = false;           // OwnName/OwnAddress looked up
  std::string OwnName;               // host name ("" when unknown)
  std::string OwnAddress;            // dotted address of OwnName ("127.0.0.1" when unknown)
};

// The state is created on first use as a function-local static, so every caller, including the
// SIGTERM handler and the exit routine, shares one instance.
UtilsState& State() {
  static UtilsState s;
  return s;
}

// Installed as the SIGTERM action. It reads the current function atomically on each signal, so
// __SetTermHandler can swap the function without reinstalling the signal action.
void OnTermSignal(int sig) {
  const SignalAction fn = State().TermHandler.load();
  if (fn != nullptr) fn(sig);
}

// Runs at process exit: moves into the core directory and dumps core there.
void ExitRoutine() {
  // Registered with atexit at most once, so a disarmed state simply returns. Disarming before any
  // work makes each arming dump core at most once.
  UtilsState& s = State();
  if (!s.ExitArmed) return;
  s.ExitArmed = false;
  OSError err;
  // Parents are created as needed. If the directory cannot be made or entered, the exit goes on
  // without a dump, because the core file is written into the working directory.
  if (!__ForceDirectories(s.ExitDir.c_str(), err)) return;
  if (chdir(s.ExitDir.c_str()) != 0) return;
  // The core dump needs SIGQUIT at its default action and deliverable.
  std::signal(SIGQUIT, SIG_DFL);
  // A blocked SIGQUIT would only stay pending after raise(), and the process would exit normally
  // without a dump.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGQUIT);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGQUIT);
}

// Name of a user / group id, "" when the system does not know it.
std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}
std::string UserHome(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}
std::string GroupName(gid_t gid) {
  const struct group* gr = getgrgid(gid);
  return gr != nullptr && gr->gr_name != nullptr ? gr->gr_name : "";
}

// Looks up a group by name; null with ENOENT and the name in Err when it is unknown.
const group* FindGroup(const char* name, OSError& err) {
  // getgrnam leaves errno unchanged when the group simply does not exist. Clearing errno first
  // lets a null result with errno 0 be reported as ENOENT.
  errno = 0;
  const struct group* gr = getgrnam(name);
  if (gr == nullptr) SetOSError(errno != 0 ? errno : ENOENT, name, err);
  return gr;
}

// The entries of an environment variable split at ":".
bool SplitEnvPath(const char* var, TText& entries) {
  // The text is (re)initialised before the variable is read, so an unset or empty variable still
  // leaves an empty, usable text.
  if (!TText__Init(entries)) return false;
  const char* value = std::getenv(var);
  if (value == nullptr || *value == '\0') return true;
  return SeparateAllFieldsTText(':', value, entries, false);
}

// The own host name and its address, looked up once.
void CacheHost() {
  UtilsState& s = State();
  if (s.HostCached) return;
  OSError err;
  if (!__GetHostName(s.OwnName, err)) s.OwnName.clear();
  __GetIPAddress(s.OwnAddress, err);
  s.HostCached = true;
}

// First line of a command's output, cut to the OsInfo limit.
bool FirstLineOf(const char* command, std::string& out, OSError& err) {
  // __PipeCommand fails on a non-zero exit status, so only a command that succeeded fills Out.
  // Output with no lines gives "".
  TStrings lines;
  int status = -1;
  if (!__PipeCommand(command, status, lines, err)) return false;
  out = lines.empty() ? std::string() : lines[0].substr(0, kOsInfoTextMax);
  return true;
}

}  // namespace

// ---- Signals and exit handling ----

SignalAction __signal(int signal, SignalAction action) {
  // The empty sa_mask blocks no extra signals while the handler runs. The old action is returned
  // so the caller can put it back later.
  struct sigaction act {};
  struct sigaction old {};
  act.sa_handler = action;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  if (sigaction(signal, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

// After this, an interrupt from the terminal or a hangup of the controlling terminal no longer
// ends the process.
void __InitSignals() {
  __signal(SIGINT, SIG_IGN);
  __signal(SIGHUP, SIG_IGN);
}

void __SetTermHandler(SignalAction handler) {
  // Order matters in both branches. On clearing, SIGTERM returns to its default before the pointer
  // is dropped, so a signal in between still reaches the old function instead of being swallowed.
  // On setting, the function is stored before OnTermSignal is installed, so the first SIGTERM
  // already finds it.
  UtilsState& s = State();
  if (handler == nullptr) {
    if (s.TermHandlerSet) {
      __signal(SIGTERM, SIG_DFL);
      s.TermHandlerSet = false;
    }
    s.TermHandler.store(nullptr);
    return;
  }
  s.TermHandler.store(handler);
  if (!s.TermHandlerSet) {
    __signal(SIGTERM, OnTermSignal);
    s.TermHandlerSet = true;
  }
}

bool __SetExitHandler(const char* name) {
  // Example: cwd "/work", name "srv", pid 4711 gives "/work/core_files/srv.4711". For cwd "/" the
  // slash check avoids "//core_files". A repeated call rewrites the directory and re-arms without
  // registering again.
  UtilsState& s = State();
  std::string cwd;
  OSError err;
  if (!__GetCurrentDirectory(cwd, err)) return false;
  s.ExitDir = cwd;
  if (s.ExitDir.empty() || s.ExitDir.back() != '/') s.ExitDir += '/';
  s.ExitDir += "core_files/";
  s.ExitDir += name != nullptr ? name : "";
  s.ExitDir += '.';
  s.ExitDir += std::to_string(static_cast<unsigned long>(getpid()));
  if (!s.ExitRoutineRegistered) {
    // If atexit fails, ExitDir has already been rewritten but ExitArmed is left unchanged.
    if (std::atexit(ExitRoutine) != 0) return false;
    s.ExitRoutineRegistered = true;
  }
  s.ExitArmed = true;
  return true;
}

// Clearing ExitDir makes __GetExitHandlerDir report "" while disarmed. The atexit registration
// stays, and ExitRoutine returns at once.
void __ResetExitHandler() {
  UtilsState& s = State();
  s.ExitArmed = false;
  s.ExitDir.clear();
}

const std::string& __GetExitHandlerDir() { return State().ExitDir; }

void __InitErrorMode() {}
void __CheckForExitedChildren() {}

// ---- Checked memory ----

void* __AllocMemory(std::size_t size, OSError& err) {
  // Size 0 is refused before malloc, whose result for 0 bytes may be null or a unique pointer;
  // callers therefore never receive a zero-sized block.
  InitOSError(err);
  if (size == 0) {
    SetOSError(ENOMEM, "AllocMemory (Size=0)", err);
    return nullptr;
  }
  void* block = std::malloc(size);
  if (block == nullptr) SetOSError(ENOMEM, "AllocMemory", err);
  return block;
}

// With Size 0 the block is freed here, so the caller's pointer is dangling afterwards even though
// the result is null. When realloc fails it keeps the old block, which stays with the caller.
void* __ReallocMemory(void* block, std::size_t size, OSError& err) {
  InitOSError(err);
  if (size == 0) {
    std::free(block);
    SetOSError(ENOMEM, "RellocMemory (Size=0)", err);
    return nullptr;
  }
  void* grown = std::realloc(block, size);
  if (grown == nullptr) SetOSError(ENOMEM, "ReallocMemory", err);
  return grown;
}

char* __StrDup(const char* text, OSError& err) {
  InitOSError(err);
  if (text == nullptr) {
    SetOSError(EINVAL, "StrDup", err);
    return nullptr;
  }
  // The length includes the terminating NUL, so memcpy copies the terminator too.
  const std::size_t len = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(len));
  if (copy == nullptr) {
    SetOSError(ENOMEM, "StrDup", err);
    return nullptr;
  }
  std::memcpy(copy, text, len);
  return copy;
}

void __FreeMemory(void* block) { std::free(block); }

// An existing block is kept with its Size unchanged, so repeated calls do not leak or shrink the
// buffer.
bool __InitStaticMemory(char*& block, std::size_t& size, OSError& err) {
  InitOSError(err);
  if (block != nullptr) return true;
  constexpr std::size_t kInitial = 1024;
  block = static_cast<char*>(__AllocMemory(kInitial, err));
  size = block != nullptr ? kInitial : 0;
  return block != nullptr;
}

// Growth is at least 1024 bytes. With Size 1024 and Needed 1500 the gap of 476 becomes 1024,
// giving 2048. With Needed 5000 the gap of 3976 is taken as it is, giving exactly 5000. A null
// Block is reallocated even when Size already looks large enough.
bool __ReallocStaticMemory(std::size_t needed, char*& block, std::size_t& size, OSError& err) {
  InitOSError(err);
  if (size >= needed && block != nullptr) return true;
  constexpr std::size_t kStep = 1024;
  const std::size_t grow = needed > size ? needed - size : 0;
  const std::size_t newSize = size + (grow > kStep ? grow : kStep);
  void* grown = __ReallocMemory(block, newSize, err);
  if (grown == nullptr) {
    size = 0;  // Block keeps its old storage; the next request grows it from scratch
    return false;
  }
  block = static_cast<char*>(grown);
  size = newSize;
  return true;
}

// ---- Time ----

void __GetSystemTime(SystemTime& out) { out = ReadWallClock(); }

// The millisecond parts may go negative and borrow from the seconds. From 10 s 900 ms to 11 s 100
// ms: 1 * 1000 + (100 - 900) = 200 ms.
long __DiffTime_mSec(const SystemTime& earlier, const SystemTime& later) {
  return (later.Seconds - earlier.Seconds) * 1000 + (later.Milliseconds - earlier.Milliseconds);
}

// ---- Operating system and processor ----

bool __GetOsInfo(OsInfo& out, OSError& err) {
  // The commands run in order and the first failure returns. Fields filled by earlier commands
  // stay set while FullName and FullName2 remain empty.
  InitOSError(err);
  out = OsInfo{};
  if (!FirstLineOf("uname -s", out.Name, err)) return false;
  if (!FirstLineOf("uname -v", out.Version, err)) return false;
  if (!FirstLineOf("uname -r", out.Release, err)) return false;
  // Each part is at most 127 characters, but the combined text can reach 383 and is cut to 127
  // again.
  std::string full = out.Name + "_" + out.Version + "_" + out.Release;
  if (full.size() > kOsInfoTextMax) full.resize(kOsInfoTextMax);
  out.FullName = full;
  out.FullName2 = full;
  return true;
}

bool __GetCpuInfo(CpuInfo& out) {
  out.Text.clear();
  out.Count = 0;
  return true;
}

bool __IsWow64Process() { return false; }

// ---- Encoding ----

bool __GetSystemDefaultCodeset(std::string& out, OSError& err) { return GetLocaleCodeset(out, err); }

// Failures of either source are ignored and their entries left out, so the result is always true.
// A charmap printed as "UTF-8" with quotes becomes LOCALE_CHARMAP=UTF-8.
bool __GetOsEncoding(TStrings& list) {
  TStrings__Clear(list);
  OSError err;
  TStrings lines;
  int status = -1;
  if (__PipeCommand("locale charmap", status, lines, err) && !lines.empty() && !lines[0].empty()) {
    std::string charmap = lines[0];
    std::erase(charmap, '"');
    TStrings__Add(list, "LOCALE_CHARMAP=" + charmap);
  }
  std::string codeset;
  if (__GetSystemDefaultCodeset(codeset, err)) {
    TStrings__Add(list, "CODESET=" + codeset);
    TStrings__Add(list, "KW_ENCODING=" + codeset);
  }
  return true;
}

// ---- Host ----

bool __GetHostName(std::string& out, OSError& err) {
  InitOSError(err);
  out.clear();
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) {
    SetOSError(errno, "GetHostName", err);
    return false;
  }
  buf[sizeof buf - 1] = '\0';  // a cut name need not be terminated
  out = buf;
  return true;
}

bool __GetCompName(std::string& out, OSError& err) { return __GetHostName(out, err); }

bool __GetIPAddress(std::string& out, OSError& err) {
  InitOSError(err);
  out = "127.0.0.1";
  std::string host;
  if (!__GetHostName(host, err)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    // The resolver's status code is not an errno value, so its own message from gai_strerror
    // replaces the system text.
    SetOSError(rc, "GetIPAddress", err);
    OverruleOSErrMess(gai_strerror(rc), err);
    if (res != nullptr) freeaddrinfo(res);
    return false;
  }
  char text[INET_ADDRSTRLEN];
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) out = text;
  freeaddrinfo(res);
  return true;
}

bool __IsLocalMachine(const char* name) {
  if (name == nullptr || *name == '\0') return true;
  CacheHost();
  const UtilsState& s = State();
  if (strcasecmp(name, "localhost") == 0) return true;
  if (!s.OwnName.empty() && strcasecmp(name, s.OwnName.c_str()) == 0) return true;
  in_addr addr{};
  if (inet_pton(AF_INET, name, &addr) == 1) {
    return std::strcmp(name, "127.0.0.1") == 0 || name == s.OwnAddress;
  }
  const std::string_view host(name);
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos || s.OwnName.empty()) return false;
  const std::string_view first = host.substr(0, dot);
  return first.size() == s.OwnName.size() && strncasecmp(first.data(), s.OwnName.c_str(), first.size()) == 0;
}

// ---- Users and groups ----

bool __GetUserProperties(UserProperties& out, OSError& err) {
  InitOSError(err);
  out.UserId = getuid();
  out.EffUserId = geteuid();
  out.GroupId = getgid();
  out.EffGroupId = getegid();
  out.UserName = UserName(out.UserId);
  out.EffUserName = UserName(out.EffUserId);
  out.GroupName = GroupName(out.GroupId);
  out.EffGroupName = GroupName(out.EffGroupId);
  out.HomeDir = UserHome(out.UserId);
  out.EffHomeDir = UserHome(out.EffUserId);
  return true;
}

void __FreeUserProperties(UserProperties& record) {
  record.UserName.clear();
  record.EffUserName.clear();
  record.GroupName.clear();
  record.EffGroupName.clear();
  record.HomeDir.clear();
  record.EffHomeDir.clear();
}

bool __GetAllGroupMembers(const char* group, TText& members, OSError& err) {
  InitOSError(err);
  if (!TText__Init(members)) {
    SetOSError(ENOMEM, "GetAllGroupMembers", err);
    return false;
  }
  if (group == nullptr || *group == '\0') return true;
  const struct group* gr = FindGroup(group, err);
  if (gr == nullptr) return false;
  for (char* const* m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (!TText__Add(members, *m)) {
      SetOSError(ENOMEM, group, err);
      return false;
    }
  }
  return true;
}

// The effective group's name is checked first. Otherwise the effective user must appear in the
// group entry's member list. An effective user without a known name never matches, but the group
// is still looked up, so an unknown group still fails.
bool __IsCurrUserMemberOfGroup(const char* group, int& flag, OSError& err) {
  InitOSError(err);
  flag = 0;
  if (group == nullptr || *group == '\0') return true;
  if (GroupName(getegid()) == group) {
    flag = 1;
    return true;
  }
  const std::string user = UserName(geteuid());
  const struct group* gr = FindGroup(group, err);
  if (gr == nullptr) return false;
  for (char* const* m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (!user.empty() && user == *m) {
      flag = 1;
      break;
    }
  }
  return true;
}

// ---- Search paths and files ----

bool __GetCurrPath(TText& entries) { return SplitEnvPath("PATH", entries); }
bool __GetCurrLibPath(TText& entries) { return SplitEnvPath("LD_LIBRARY_PATH", entries); }

bool __ExpandProgName(const char* name, const TTextRec* directories, std::string& path, OSError& err) {
  InitOSError(err);
  path.clear();
  if (name == nullptr || *name == '\0') {
    SetOSError(ENOENT, name == nullptr ? "NULL" : name, err);
    return false;
  }
  // An absolute name that does not exist is not searched in Directories; it fails with ENOENT at
  // once.
  if (name[0] == '/') {
    if (__FileExists(name)) {
      path = name;
      return true;
    }
  } else if (directories != nullptr) {
    std::string candidate;
    for (int32_t i = 0; i < directories->Count; ++i) {
      const std::string& dir = (*directories)[i];
      // An empty entry stands for ".". With Directories {"", "/bin"} and "ls", "./ls" is tried
      // before "/bin/ls".
      candidate = dir.empty() ? std::string(".") : dir;
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (__FileExists(candidate.c_str())) {
        path = std::move(candidate);
        return true;
      }
    }
  }
  SetOSError(ENOENT, name, err);
  return false;
}

void __GetNullDevice(std::string& out) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%cdev%cnull", '/', '/');
  out = buf;
}

bool __GetAllDlls(TStringList& list) {
  TStringList__Clear(list);
  return true;
}

// A null argv writes only the count line, and a null argument is written as "[]".
void __AppendCommandLineToLog(FILE* log, int argc, const char* const* argv) {
  std::string line = "argc=" + std::to_string(argc);
  __WriteLineToLog(log, line.c_str());
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    line = "argv[" + std::to_string(i) + "]=[";
    line += argv[i] != nullptr ? argv[i] : "";
    line += ']';
    __WriteLineToLog(log, line.c_str());
  }
}

// ---- Registry ----

namespace {
// Each registry stub clears the error record as well as the output, so a caller sees the same
// success shape as a real query.
bool EmptyList(TStrings& list, OSError& err) {
  InitOSError(err);
  TStrings__Clear(list);
  return true;
}
bool EmptyValue(std::string& value, OSError& err) {
  InitOSError(err);
  value.clear();
  return true;
}
}  // namespace

bool __QueryClassesRootSubKeys(const char*, TStrings& list, OSError& err) { return EmptyList(list, err); }
bool __QueryLocalMachineSubKeys(const char*, TStrings& list, OSError& err) { return EmptyList(list, err); }
bool __QueryCurrentUserSubKeys(const char*, TStrings& list, OSError& err) { return EmptyList(list, err); }
bool __QueryLocalMachineSubKeys_OnRemoteComputer(const char*, const char*, TStrings& list, OSError& err) {
  return EmptyList(list, err);
}
bool __QueryClassesRoot(const char*, TStrings& list, OSError& err) { return EmptyList(list, err); }
bool __QueryLocalMachine(const char*, TStrings& list, OSError& err) { return EmptyList(list, err); }
bool __QueryCurrentUser(const char*, TStrings& list, OSError& err) { return EmptyList(list, err); }
bool __QueryLocalMachine_OnRemoteComputer(const char*, const char*, TStrings& list, OSError& err) {
  return EmptyList(list, err);
}
bool __QueryClassesRootValue(const char*, const char*, std::string& value, OSError& err) {
  return EmptyValue(value, err);
}
bool __QueryLocalMachineValue(const char*, const char*, std::string& value, OSError& err) {
  return EmptyValue(value, err);
}
bool __QueryCurrentUserValue(const char*, const char*, std::string& value, OSError& err) {
  return EmptyValue(value, err);
}
bool __QueryLocalMachineValue_OnRemoteComputer(const char*, const char*, const char*, std::string& value,
                                               OSError& err) {
  return EmptyValue(value, err);
}

// __SetTermHandler(nullptr) also restores SIGTERM's default action when a handler was installed.
// The atexit registration flag is left as it is, because the routine stays registered for the life
// of the process.
void ResetUtilsState() {
  UtilsState& s = State();
  __SetTermHandler(nullptr);
  s.ExitArmed = false;
  s.ExitDir.clear();
  s.HostCached = false;
  s.OwnName.clear();
  s.OwnAddress.clear();
}

void __ShareCreatedFilesWithGroup() {
  // umask() sets a new mask and returns the old one, so it is read by setting 0 first. Only the
  // bits for others are kept, which clears the owner bits too: 022 becomes 002, and 077 becomes
  // 007.
  const mode_t current = ::umask(0);
  ::umask(current & 007);
}

}  // namespace tak
