// Signals, exit handling, checked memory, time and host facts; see ExtUtils.h.
#include "os/ExtUtils.h"

#include <arpa/inet.h>
#include <grp.h>
#include <langinfo.h>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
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

UtilsState& State() {
  static UtilsState s;
  return s;
}

void OnTermSignal(int sig) {
  const SignalAction fn = State().TermHandler.load();
  if (fn != nullptr) fn(sig);
}

// Runs at process exit: moves into the core directory and dumps core there.
void ExitRoutine() {
  UtilsState& s = State();
  if (!s.ExitArmed) return;
  s.ExitArmed = false;
  OSError err;
  if (!__ForceDirectories(s.ExitDir.c_str(), err)) return;
  if (chdir(s.ExitDir.c_str()) != 0) return;
  // The core dump needs SIGQUIT at its default action and deliverable.
  std::signal(SIGQUIT, SIG_DFL);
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
  const group* gr = getgrgid(gid);
  return gr != nullptr && gr->gr_name != nullptr ? gr->gr_name : "";
}

// Looks up a group by name; null with ENOENT and the name in Err when it is unknown.
const group* FindGroup(const char* name, OSError& err) {
  errno = 0;
  const group* gr = getgrnam(name);
  if (gr == nullptr) SetOSError(errno != 0 ? errno : ENOENT, name, err);
  return gr;
}

// The entries of an environment variable split at ":".
bool SplitEnvPath(const char* var, TText& entries) {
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
  TStrings lines;
  int status = -1;
  if (!__PipeCommand(command, status, lines, err)) return false;
  out = lines.empty() ? std::string() : lines[0].substr(0, kOsInfoTextMax);
  return true;
}

}  // namespace

// ---- Signals and exit handling ----

SignalAction __signal(int Signal, SignalAction Action) {
  struct sigaction act {};
  struct sigaction old {};
  act.sa_handler = Action;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  if (sigaction(Signal, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

void __InitSignals() {
  __signal(SIGINT, SIG_IGN);
  __signal(SIGHUP, SIG_IGN);
}

void __SetTermHandler(SignalAction Handler) {
  UtilsState& s = State();
  if (Handler == nullptr) {
    if (s.TermHandlerSet) {
      __signal(SIGTERM, SIG_DFL);
      s.TermHandlerSet = false;
    }
    s.TermHandler.store(nullptr);
    return;
  }
  s.TermHandler.store(Handler);
  if (!s.TermHandlerSet) {
    __signal(SIGTERM, OnTermSignal);
    s.TermHandlerSet = true;
  }
}

bool __SetExitHandler(const char* Name) {
  UtilsState& s = State();
  std::string cwd;
  OSError err;
  if (!__GetCurrentDirectory(cwd, err)) return false;
  s.ExitDir = cwd;
  if (s.ExitDir.empty() || s.ExitDir.back() != '/') s.ExitDir += '/';
  s.ExitDir += "core_files/";
  s.ExitDir += Name != nullptr ? Name : "";
  s.ExitDir += '.';
  s.ExitDir += std::to_string(static_cast<unsigned long>(getpid()));
  if (!s.ExitRoutineRegistered) {
    if (std::atexit(ExitRoutine) != 0) return false;
    s.ExitRoutineRegistered = true;
  }
  s.ExitArmed = true;
  return true;
}

void __ResetExitHandler() {
  UtilsState& s = State();
  s.ExitArmed = false;
  s.ExitDir.clear();
}

const std::string& __GetExitHandlerDir() { return State().ExitDir; }

void __InitErrorMode() {}
void __CheckForExitedChildren() {}

// ---- Checked memory ----

void* __AllocMemory(std::size_t Size, OSError& Err) {
  InitOSError(Err);
  if (Size == 0) {
    SetOSError(ENOMEM, "AllocMemory (Size=0)", Err);
    return nullptr;
  }
  void* block = std::malloc(Size);
  if (block == nullptr) SetOSError(ENOMEM, "AllocMemory", Err);
  return block;
}

void* __ReallocMemory(void* Block, std::size_t Size, OSError& Err) {
  InitOSError(Err);
  if (Size == 0) {
    std::free(Block);
    SetOSError(ENOMEM, "RellocMemory (Size=0)", Err);
    return nullptr;
  }
  void* block = std::realloc(Block, Size);
  if (block == nullptr) SetOSError(ENOMEM, "ReallocMemory", Err);
  return block;
}

char* __StrDup(const char* Text, OSError& Err) {
  InitOSError(Err);
  if (Text == nullptr) {
    SetOSError(EINVAL, "StrDup", Err);
    return nullptr;
  }
  const std::size_t len = std::strlen(Text) + 1;
  char* copy = static_cast<char*>(std::malloc(len));
  if (copy == nullptr) {
    SetOSError(ENOMEM, "StrDup", Err);
    return nullptr;
  }
  std::memcpy(copy, Text, len);
  return copy;
}

void __FreeMemory(void* Block) { std::free(Block); }

bool __InitStaticMemory(char*& Block, std::size_t& Size, OSError& Err) {
  InitOSError(Err);
  if (Block != nullptr) return true;
  constexpr std::size_t kInitial = 1024;
  Block = static_cast<char*>(__AllocMemory(kInitial, Err));
  Size = Block != nullptr ? kInitial : 0;
  return Block != nullptr;
}

bool __ReallocStaticMemory(std::size_t Needed, char*& Block, std::size_t& Size, OSError& Err) {
  InitOSError(Err);
  if (Size >= Needed && Block != nullptr) return true;
  constexpr std::size_t kStep = 1024;
  const std::size_t grow = Needed > Size ? Needed - Size : 0;
  const std::size_t newSize = Size + (grow > kStep ? grow : kStep);
  void* block = __ReallocMemory(Block, newSize, Err);
  if (block == nullptr) {
    Size = 0;  // Block keeps its old storage; the next request grows it from scratch
    return false;
  }
  Block = static_cast<char*>(block);
  Size = newSize;
  return true;
}

// ---- Time ----

void __GetSystemTime(SystemTime& Out) { Out = ReadWallClock(); }

long __DiffTime_mSec(const SystemTime& Earlier, const SystemTime& Later) {
  return (Later.Seconds - Earlier.Seconds) * 1000 + (Later.Milliseconds - Earlier.Milliseconds);
}

// ---- Operating system and processor ----

bool __GetOsInfo(OsInfo& Out, OSError& Err) {
  InitOSError(Err);
  Out = OsInfo{};
  if (!FirstLineOf("uname -s", Out.Name, Err)) return false;
  if (!FirstLineOf("uname -v", Out.Version, Err)) return false;
  if (!FirstLineOf("uname -r", Out.Release, Err)) return false;
  std::string full = Out.Name + "_" + Out.Version + "_" + Out.Release;
  if (full.size() > kOsInfoTextMax) full.resize(kOsInfoTextMax);
  Out.FullName = full;
  Out.FullName2 = full;
  return true;
}

bool __GetCpuInfo(CpuInfo& Out) {
  Out.Text.clear();
  Out.Count = 0;
  return true;
}

bool __IsWow64Process() { return false; }

// ---- Encoding ----

bool __GetSystemDefaultCodeset(std::string& Out, OSError& Err) { return GetLocaleCodeset(Out, Err); }

bool __GetOsEncoding(TStrings& List) {
  TStrings__Clear(List);
  OSError err;
  TStrings lines;
  int status = -1;
  if (__PipeCommand("locale charmap", status, lines, err) && !lines.empty() && !lines[0].empty()) {
    std::string charmap = lines[0];
    std::erase(charmap, '"');
    TStrings__Add(List, "LOCALE_CHARMAP=" + charmap);
  }
  std::string codeset;
  if (__GetSystemDefaultCodeset(codeset, err)) {
    TStrings__Add(List, "CODESET=" + codeset);
    TStrings__Add(List, "KW_ENCODING=" + codeset);
  }
  return true;
}

// ---- Host ----

bool __GetHostName(std::string& Out, OSError& Err) {
  InitOSError(Err);
  Out.clear();
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) {
    SetOSError(errno, "GetHostName", Err);
    return false;
  }
  buf[sizeof buf - 1] = '\0';  // a cut name need not be terminated
  Out = buf;
  return true;
}

bool __GetCompName(std::string& Out, OSError& Err) { return __GetHostName(Out, Err); }

bool __GetIPAddress(std::string& Out, OSError& Err) {
  InitOSError(Err);
  Out = "127.0.0.1";
  std::string host;
  if (!__GetHostName(host, Err)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    SetOSError(rc, "GetIPAddress", Err);
    OverruleOSErrMess(gai_strerror(rc), Err);
    if (res != nullptr) freeaddrinfo(res);
    return false;
  }
  char text[INET_ADDRSTRLEN];
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) Out = text;
  freeaddrinfo(res);
  return true;
}

bool __IsLocalMachine(const char* Name) {
  if (Name == nullptr || *Name == '\0') return true;
  CacheHost();
  const UtilsState& s = State();
  if (strcasecmp(Name, "localhost") == 0) return true;
  if (!s.OwnName.empty() && strcasecmp(Name, s.OwnName.c_str()) == 0) return true;
  in_addr addr{};
  if (inet_pton(AF_INET, Name, &addr) == 1) {
    return std::strcmp(Name, "127.0.0.1") == 0 || Name == s.OwnAddress;
  }
  const std::string_view name(Name);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || s.OwnName.empty()) return false;
  const std::string_view first = name.substr(0, dot);
  return first.size() == s.OwnName.size() && strncasecmp(first.data(), s.OwnName.c_str(), first.size()) == 0;
}

// ---- Users and groups ----

bool __GetUserProperties(UserProperties& Out, OSError& Err) {
  InitOSError(Err);
  Out.UserId = getuid();
  Out.EffUserId = geteuid();
  Out.GroupId = getgid();
  Out.EffGroupId = getegid();
  Out.UserName = UserName(Out.UserId);
  Out.EffUserName = UserName(Out.EffUserId);
  Out.GroupName = GroupName(Out.GroupId);
  Out.EffGroupName = GroupName(Out.EffGroupId);
  Out.HomeDir = UserHome(Out.UserId);
  Out.EffHomeDir = UserHome(Out.EffUserId);
  return true;
}

void __FreeUserProperties(UserProperties& Record) {
  Record.UserName.clear();
  Record.EffUserName.clear();
  Record.GroupName.clear();
  Record.EffGroupName.clear();
  Record.HomeDir.clear();
  Record.EffHomeDir.clear();
}

bool __GetAllGroupMembers(const char* Group, TText& Members, OSError& Err) {
  InitOSError(Err);
  if (!TText__Init(Members)) {
    SetOSError(ENOMEM, "GetAllGroupMembers", Err);
    return false;
  }
  if (Group == nullptr || *Group == '\0') return true;
  const group* gr = FindGroup(Group, Err);
  if (gr == nullptr) return false;
  for (char* const* m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (!TText__Add(Members, *m)) {
      SetOSError(ENOMEM, Group, Err);
      return false;
    }
  }
  return true;
}

bool __IsCurrUserMemberOfGroup(const char* Group, int& Flag, OSError& Err) {
  InitOSError(Err);
  Flag = 0;
  if (Group == nullptr || *Group == '\0') return true;
  if (GroupName(getegid()) == Group) {
    Flag = 1;
    return true;
  }
  const std::string user = UserName(geteuid());
  const group* gr = FindGroup(Group, Err);
  if (gr == nullptr) return false;
  for (char* const* m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (!user.empty() && user == *m) {
      Flag = 1;
      break;
    }
  }
  return true;
}

// ---- Search paths and files ----

bool __GetCurrPath(TText& Entries) { return SplitEnvPath("PATH", Entries); }
bool __GetCurrLibPath(TText& Entries) { return SplitEnvPath("LD_LIBRARY_PATH", Entries); }

bool __ExpandProgName(const char* Name, const TTextRec* Directories, std::string& Path, OSError& Err) {
  InitOSError(Err);
  Path.clear();
  if (Name == nullptr || *Name == '\0') {
    SetOSError(ENOENT, Name == nullptr ? "NULL" : Name, Err);
    return false;
  }
  if (Name[0] == '/') {
    if (__FileExists(Name)) {
      Path = Name;
      return true;
    }
  } else if (Directories != nullptr) {
    std::string candidate;
    for (int32_t i = 0; i < Directories->Count; ++i) {
      const std::string& dir = (*Directories)[i];
      candidate = dir.empty() ? std::string(".") : dir;
      if (candidate.back() != '/') candidate += '/';
      candidate += Name;
      if (__FileExists(candidate.c_str())) {
        Path = std::move(candidate);
        return true;
      }
    }
  }
  SetOSError(ENOENT, Name, Err);
  return false;
}

void __GetNullDevice(std::string& Out) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%cdev%cnull", '/', '/');
  Out = buf;
}

bool __GetAllDlls(TStringList& List) {
  TStringList__Clear(List);
  return true;
}

void __AppendCommandLineToLog(FILE* Log, int Argc, const char* const* Argv) {
  std::string line = "argc=" + std::to_string(Argc);
  __WriteLineToLog(Log, line.c_str());
  for (int i = 0; i < Argc && Argv != nullptr; ++i) {
    line = "argv[" + std::to_string(i) + "]=[";
    line += Argv[i] != nullptr ? Argv[i] : "";
    line += ']';
    __WriteLineToLog(Log, line.c_str());
  }
}

// ---- Registry ----

namespace {
bool EmptyList(TStrings& List, OSError& Err) {
  InitOSError(Err);
  TStrings__Clear(List);
  return true;
}
bool EmptyValue(std::string& Value, OSError& Err) {
  InitOSError(Err);
  Value.clear();
  return true;
}
}  // namespace

bool __QueryClassesRootSubKeys(const char*, TStrings& List, OSError& Err) { return EmptyList(List, Err); }
bool __QueryLocalMachineSubKeys(const char*, TStrings& List, OSError& Err) { return EmptyList(List, Err); }
bool __QueryCurrentUserSubKeys(const char*, TStrings& List, OSError& Err) { return EmptyList(List, Err); }
bool __QueryLocalMachineSubKeys_OnRemoteComputer(const char*, const char*, TStrings& List, OSError& Err) {
  return EmptyList(List, Err);
}
bool __QueryClassesRoot(const char*, TStrings& List, OSError& Err) { return EmptyList(List, Err); }
bool __QueryLocalMachine(const char*, TStrings& List, OSError& Err) { return EmptyList(List, Err); }
bool __QueryCurrentUser(const char*, TStrings& List, OSError& Err) { return EmptyList(List, Err); }
bool __QueryLocalMachine_OnRemoteComputer(const char*, const char*, TStrings& List, OSError& Err) {
  return EmptyList(List, Err);
}
bool __QueryClassesRootValue(const char*, const char*, std::string& Value, OSError& Err) {
  return EmptyValue(Value, Err);
}
bool __QueryLocalMachineValue(const char*, const char*, std::string& Value, OSError& Err) {
  return EmptyValue(Value, Err);
}
bool __QueryCurrentUserValue(const char*, const char*, std::string& Value, OSError& Err) {
  return EmptyValue(Value, Err);
}
bool __QueryLocalMachineValue_OnRemoteComputer(const char*, const char*, const char*, std::string& Value,
                                               OSError& Err) {
  return EmptyValue(Value, Err);
}

void ResetUtilsState() {
  UtilsState& s = State();
  __SetTermHandler(nullptr);
  s.ExitArmed = false;
  s.ExitDir.clear();
  s.HostCached = false;
  s.OwnName.clear();
  s.OwnAddress.clear();
}

}  // namespace tak
