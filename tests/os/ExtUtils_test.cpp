// Signals, exit handling, checked memory, time and host facts.
#include "os/ExtUtils.h"

#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tak {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;
using test::ScopedTempDir;

// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text) {
  // std::getline drops each "\n". A last line without one is kept, and no empty entry is added at
  // the end.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Same copy as in the process tests: Count and indexing through the handle.
std::vector<std::string> Lines(const TText& text) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < text->Count; ++i) out.emplace_back((*text)[i]);
  return out;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- Checked memory ----

TEST(CheckedMemory, ZeroSizesFailWithTheirTexts) {
  // A zero size fails with ENOMEM, and Info names the size.
  OSError err;
  EXPECT_EQ(__AllocMemory(0, err), nullptr);
  EXPECT_EQ(err.Code, ENOMEM);
  EXPECT_EQ(err.Info, "AllocMemory (Size=0)");

  void* block = __AllocMemory(32, err);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(err.Code, 0);
  // After this the block is gone, so it is not freed again.
  EXPECT_EQ(__ReallocMemory(block, 0, err), nullptr);  // frees the block
  EXPECT_EQ(err.Code, ENOMEM);
  EXPECT_EQ(err.Info, "RellocMemory (Size=0)");
}

// Four bytes, including the terminating zero, must survive growing to 4096.
TEST(CheckedMemory, ReallocKeepsContents) {
  OSError err;
  char* block = static_cast<char*>(__AllocMemory(4, err));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abc", 4);
  block = static_cast<char*>(__ReallocMemory(block, 4096, err));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  __FreeMemory(block);
}

TEST(CheckedMemory, ImpossibleSizeFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#else
  OSError err;
  // Half the address space cannot be granted. This Info text carries no size.
  EXPECT_EQ(__AllocMemory(SIZE_MAX / 2, err), nullptr);
  EXPECT_EQ(err.Code, ENOMEM);
  EXPECT_EQ(err.Info, "AllocMemory");
  char* block = static_cast<char*>(__AllocMemory(8, err));
  ASSERT_NE(block, nullptr);
  block[0] = 'x';
  // A failed reallocation returns null but leaves the block in place.
  EXPECT_EQ(__ReallocMemory(block, SIZE_MAX / 2, err), nullptr);
  EXPECT_EQ(err.Info, "ReallocMemory");
  EXPECT_EQ(block[0], 'x');  // still the caller's
  __FreeMemory(block);
#endif
}

TEST(CheckedMemory, StrDup) {
  OSError err;
  char* copy = __StrDup("hello", err);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  __FreeMemory(copy);
  // A null string fails with EINVAL instead of crashing.
  EXPECT_EQ(__StrDup(nullptr, err), nullptr);
  EXPECT_EQ(err.Code, EINVAL);
  EXPECT_EQ(err.Info, "StrDup");
}

// __InitStaticMemory starts at 1024. Growing doubles the size when that is enough, and otherwise
// uses exactly what is needed. 1500 gives 2048 and 2048 stays 2048, but 5000 is more than the
// doubled 2048 and becomes 5000. A need below the current size keeps it.
TEST(CheckedMemory, StaticMemoryGrowth) {
  struct Case {
    std::size_t needed;
    std::size_t expected;
  } cases[] = {{1000, 1024}, {1024, 1024}, {1500, 2048}, {2048, 2048}, {5000, 5000}};
  for (const Case& c : cases) {
    char* block = nullptr;
    std::size_t size = 0;
    OSError err;
    ASSERT_TRUE(__InitStaticMemory(block, size, err));
    EXPECT_EQ(size, 1024u);
    ASSERT_TRUE(__ReallocStaticMemory(c.needed, block, size, err)) << c.needed;
    EXPECT_EQ(size, c.expected) << "needed " << c.needed;
    block[size - 1] = 'z';  // the whole size is usable
    char* same = block;
    // A block that already exists is kept, with its grown size.
    ASSERT_TRUE(__InitStaticMemory(block, size, err));  // an existing block stays
    EXPECT_EQ(block, same);
    EXPECT_EQ(size, c.expected);
    __FreeMemory(block);
  }
}

// ---- Time ----

TEST(Time, DiffTime) {
  // The result is b minus a in milliseconds. For example 11.100 - 10.900 gives 200, 3.250 - 5.500
  // gives -2250 and 100.000 - 0.999 gives 99001.
  struct Case {
    SystemTime a, b;
    long expected;
  } cases[] = {
      {{10, 900}, {11, 100}, 200},
      {{10, 0}, {10, 0}, 0},
      {{5, 500}, {3, 250}, -2250},
      {{0, 999}, {100, 0}, 99001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(__DiffTime_mSec(c.a, c.b), c.expected)
        << c.a.Seconds << "." << c.a.Milliseconds << " -> " << c.b.Seconds << "." << c.b.Milliseconds;
  }
}

TEST(Time, SystemTimeIsTheWallClock) {
  // One second of slack on each side allows for crossing a second boundary between the reads.
  const time_t before = std::time(nullptr);
  SystemTime now;
  __GetSystemTime(now);
  const time_t after = std::time(nullptr);
  EXPECT_GE(now.Seconds, before - 1);
  EXPECT_LE(now.Seconds, after + 1);
  EXPECT_GE(now.Milliseconds, 0);
  EXPECT_LE(now.Milliseconds, 999);
}

// ---- Signals ----

SignalAction CurrentAction(int sig) {
  // Reads the handler without changing it.
  struct sigaction act {};
  sigaction(sig, nullptr, &act);
  return act.sa_handler;
}

TEST(Signals, SignalReturnsThePreviousAction) {
  // __signal returns the action it replaced. The original is put back at the end.
  const SignalAction original = __signal(SIGUSR1, SIG_IGN);
  EXPECT_EQ(__signal(SIGUSR1, SIG_DFL), SIG_IGN);
  EXPECT_EQ(CurrentAction(SIGUSR1), SIG_DFL);
  __signal(SIGUSR1, original);
}

TEST(Signals, InitSignalsIgnoresInterruptAndHangup) {
  // Setting the default first makes the change by __InitSignals visible.
  const SignalAction oldInt = __signal(SIGINT, SIG_DFL);
  const SignalAction oldHup = __signal(SIGHUP, SIG_DFL);
  __InitSignals();
  EXPECT_EQ(CurrentAction(SIGINT), SIG_IGN);
  EXPECT_EQ(CurrentAction(SIGHUP), SIG_IGN);
  __signal(SIGINT, oldInt);
  __signal(SIGHUP, oldHup);
}

// volatile sig_atomic_t is the type a signal handler may write to safely. It stores the signal
// number received.
volatile sig_atomic_t gTermSeen = 0;
void CountTerm(int sig) { gTermSeen = sig; }

TEST(Signals, TermHandlerRunsAndCanBeRemoved) {
  // The module starts from its reset state, so a handler set by an earlier test does not count.
  ResetUtilsState();
  gTermSeen = 0;
  __SetTermHandler(CountTerm);
  // raise runs the handler before it returns, so the flag can be checked right away.
  raise(SIGTERM);
  EXPECT_EQ(gTermSeen, SIGTERM);
  // A null handler after a real one puts back the default action.
  __SetTermHandler(nullptr);
  EXPECT_EQ(CurrentAction(SIGTERM), SIG_DFL);

  // Without a handler set before, a null handler leaves SIGTERM alone.
  __signal(SIGTERM, SIG_IGN);
  __SetTermHandler(nullptr);
  EXPECT_EQ(CurrentAction(SIGTERM), SIG_IGN);
  __signal(SIGTERM, SIG_DFL);
}

// ---- Core-dump exit routine ----

// Runs `body` in a child process inside `dir` with core files switched off; returns the
// child's wait status.
template <class Fn>
int RunChild(const std::string& dir, Fn body) {
  // Flushing keeps buffered output from being written by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // With a core limit of 0, the SIGQUIT that ends the child writes no real core file.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (chdir(dir.c_str()) != 0) _exit(90);
    body();
    // std::exit rather than _exit, so exit handlers run. Those are what the tests look at.
    std::exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(ExitHandler, ArmedExitDumpsCoreInItsDirectory) {
  ScopedTempDir tmp("extutils");
  pid_t childPid = 0;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // RunChild does not return the child's pid, so the child sends its own pid through the pipe.
  const int status = RunChild(tmp.path(), [&] {
    ResetUtilsState();
    if (!__SetExitHandler("prog")) _exit(91);
    const pid_t me = getpid();
    if (write(pipeFds[1], &me, sizeof me) != sizeof me) _exit(92);
  });
  // The child has already ended. Closing the last write end makes read return 0 instead of hanging
  // when nothing was written.
  close(pipeFds[1]);
  ASSERT_EQ(read(pipeFds[0], &childPid, sizeof childPid), static_cast<ssize_t>(sizeof childPid));
  close(pipeFds[0]);
  // An armed handler turns a normal exit into SIGQUIT. It creates core_files/prog.<pid> in the
  // working directory first.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  const fs::path dir = fs::path(tmp.path()) / "core_files" / ("prog." + std::to_string(childPid));
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
}

TEST(ExitHandler, DisarmedExitIsOrderly) {
  ScopedTempDir tmp("extutils");
  const int status = RunChild(tmp.path(), [] {
    ResetUtilsState();
    if (!__SetExitHandler("prog")) _exit(91);
    // The directory name is known after arming. Checking it exits with a code of its own when it
    // is wrong.
    if (__GetExitHandlerDir().find("/core_files/prog.") == std::string::npos) _exit(93);
    __ResetExitHandler();
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // After __ResetExitHandler the exit is normal, and no core_files directory is created.
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "core_files"));
}

// ---- Host ----

TEST(Host, HostNameIsTheSystemOne) {
  char buf[256] = {};
  // The buffer is zeroed, and one byte is held back, so the name always ends with a zero.
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  std::string name;
  OSError err;
  ASSERT_TRUE(__GetHostName(name, err));
  EXPECT_EQ(name, buf);
  ASSERT_TRUE(__GetCompName(name, err));
  EXPECT_EQ(name, buf);
}

TEST(Host, IPAddressIsDotted) {
  std::string addr;
  OSError err;
  const bool ok = __GetIPAddress(addr, err);
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, addr.c_str(), &parsed), 1) << addr;
  if (!ok) {
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_NE(err.Code, 0);
  }
}

TEST(Host, IsLocalMachine) {
  ResetUtilsState();
  std::string own;
  std::string ownAddr;
  OSError err;
  ASSERT_TRUE(__GetHostName(own, err));
  __GetIPAddress(ownAddr, err);
  ASSERT_FALSE(own.empty());
  // The first label of the host name. When there is no dot, find gives npos and substr keeps the
  // whole name.
  const std::string ownFirst = own.substr(0, own.find('.'));
  // An address that is surely not this host's.
  const std::string foreignAddr = ownAddr == "192.0.2.77" ? "192.0.2.78" : "192.0.2.77";
  struct Case {
    std::optional<std::string> name;
    bool local;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"localhost", true},
      {"LocalHost", true},
      {Upper(own), true},
      {"127.0.0.1", true},
      {ownAddr, true},
      {Upper(ownFirst) + ".example.com", true},
      {foreignAddr, false},
      {"surely-not-" + ownFirst + ".example.com", false},
      {"surely-not-" + ownFirst, false},
  };
  // Null, empty, "localhost", the loopback address and this host's name or address are all local,
  // and case does not matter. Any name with this host's first label is local whatever the domain,
  // while a different first label is not.
  for (const Case& c : cases) {
    const char* name = c.name ? c.name->c_str() : nullptr;
    EXPECT_EQ(__IsLocalMachine(name), c.local) << (c.name ? *c.name : "(null)");
  }
}

// ---- Users and groups ----

TEST(Users, PropertiesAreTheProcessIdentities) {
  UserProperties up;
  OSError err;
  ASSERT_TRUE(__GetUserProperties(up, err));
  EXPECT_EQ(up.UserId, getuid());
  EXPECT_EQ(up.EffUserId, geteuid());
  EXPECT_EQ(up.GroupId, getgid());
  EXPECT_EQ(up.EffGroupId, getegid());
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(up.EffUserName, pw->pw_name);
  EXPECT_EQ(up.EffHomeDir, pw->pw_dir);
  const group* gr = getgrgid(getegid());
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(up.EffGroupName, gr->gr_name);
  // Freeing clears the string fields.
  __FreeUserProperties(up);
  EXPECT_TRUE(up.UserName.empty());
  EXPECT_TRUE(up.EffHomeDir.empty());
}

TEST(Users, GroupMembers) {
  TText members;
  OSError err;
  // An empty group name succeeds with no members.
  ASSERT_TRUE(__GetAllGroupMembers("", members, err));
  EXPECT_EQ(members->Count, 0);

  EXPECT_FALSE(__GetAllGroupMembers("no_such_group_x7", members, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, "no_such_group_x7");

  const group* gr = getgrgid(getegid());
  ASSERT_NE(gr, nullptr);
  std::vector<std::string> expected;
  // gr_mem is read at once, and the name is copied. getgrgid returns static storage that a later
  // group lookup may overwrite.
  for (char* const* m = gr->gr_mem; *m != nullptr; ++m) expected.emplace_back(*m);
  const std::string name = gr->gr_name;
  ASSERT_TRUE(__GetAllGroupMembers(name.c_str(), members, err));
  ASSERT_EQ(members->Count, static_cast<int32_t>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*members)[static_cast<int32_t>(i)], expected[i]);
}

TEST(Users, CurrentUserMembership) {
  const group* gr = getgrgid(getegid());
  ASSERT_NE(gr, nullptr);
  const std::string own = gr->gr_name;
  int flag = -1;
  OSError err;
  // The effective group of this process gives 1. An empty name gives 0 with success. An unknown
  // group fails and also sets 0.
  ASSERT_TRUE(__IsCurrUserMemberOfGroup(own.c_str(), flag, err));
  EXPECT_EQ(flag, 1) << own;
  ASSERT_TRUE(__IsCurrUserMemberOfGroup("", flag, err));
  EXPECT_EQ(flag, 0);
  EXPECT_FALSE(__IsCurrUserMemberOfGroup("no_such_group_x7", flag, err));
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(err.Info, "no_such_group_x7");
}

// ---- Search paths ----

TEST(SearchPaths, PathEntries) {
  struct Case {
    const char* value;
    std::vector<std::string> entries;
  } cases[] = {
      {"/a:/b::/c", {"/a", "/b", "", "/c"}},
      {"/only", {"/only"}},
      {"", {}},
      {nullptr, {}},
  };
  // PATH and LD_LIBRARY_PATH are both split on ":". An empty entry between two colons is kept, and
  // an empty or unset variable gives no entries.
  for (const Case& c : cases) {
    const auto value = c.value ? std::optional<std::string>(c.value) : std::nullopt;
    ScopedEnv path("PATH", value);
    ScopedEnv lib("LD_LIBRARY_PATH", value);
    TText entries;
    TText libEntries;
    ASSERT_TRUE(__GetCurrPath(entries));
    ASSERT_TRUE(__GetCurrLibPath(libEntries));
    const std::vector<std::string> got = Lines(entries);
    const std::vector<std::string> gotLib = Lines(libEntries);
    EXPECT_EQ(got, c.entries) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(gotLib, c.entries) << (c.value ? c.value : "(unset)");
  }
}

// The directories are searched in list order, so "both" comes from d1. d2 is listed with a
// trailing slash, but the result has no double slash. A name that contains a slash is only checked
// as it stands. So d1/prog fails even though d2 has prog.
TEST(SearchPaths, ExpandProgName) {
  ScopedTempDir tmp("extutils");
  const std::string d1 = tmp.path() + "/d1";
  const std::string d2 = tmp.path() + "/d2";
  fs::create_directories(d1);
  fs::create_directories(d2);
  test::WriteFileBytes(d2 + "/prog", "x");
  test::WriteFileBytes(d1 + "/both", "x");
  test::WriteFileBytes(d2 + "/both", "x");
  TText dirs;
  ASSERT_TRUE(TText__Init(dirs));
  TText__Add(dirs, d1.c_str());
  TText__Add(dirs, (d2 + "/").c_str());

  struct Case {
    std::string name;
    bool ok;
    std::string path;
  } cases[] = {
      {"prog", true, d2 + "/prog"},
      {"both", true, d1 + "/both"},
      {d2 + "/prog", true, d2 + "/prog"},
      {d1 + "/prog", false, ""},
      {"missing", false, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    OSError err;
    EXPECT_EQ(__ExpandProgName(c.name.c_str(), dirs, path, err), c.ok) << c.name;
    EXPECT_EQ(path, c.path) << c.name;
    if (!c.ok) {
      EXPECT_EQ(err.Code, ENOENT) << c.name;
      EXPECT_EQ(err.Info, c.name);
    }
  }
}

TEST(SearchPaths, NullDevice) {
  std::string dev;
  __GetNullDevice(dev);
  EXPECT_EQ(dev, "/dev/null");
}

// ---- Operating system and encoding ----

TEST(OsFacts, OsInfoMatchesUname) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  OsInfo info;
  OSError err;
  ASSERT_TRUE(__GetOsInfo(info, err)) << err.Mess;
  // Each uname field is cut to kOsInfoTextMax characters.
  EXPECT_EQ(info.Name, std::string(u.sysname).substr(0, kOsInfoTextMax));
  EXPECT_EQ(info.Release, std::string(u.release).substr(0, kOsInfoTextMax));
  EXPECT_EQ(info.Version, std::string(u.version).substr(0, kOsInfoTextMax));
  // FullName joins name, version and release with "_", then cuts the whole to the same maximum.
  // FullName2 is the same text.
  const std::string full = (info.Name + "_" + info.Version + "_" + info.Release).substr(0, kOsInfoTextMax);
  EXPECT_EQ(info.FullName, full);
  EXPECT_EQ(info.FullName2, full);
}

TEST(OsFacts, DefaultCodesetFollowsTheEnvironment) {
  {
    ScopedEnv lc("LC_ALL", "C");
    std::string codeset;
    OSError err;
    ASSERT_TRUE(__GetSystemDefaultCodeset(codeset, err));
    // In the C locale the code set is reported under this name.
    EXPECT_EQ(codeset, "ANSI_X3.4-1968");
  }
  {
    ScopedEnv lc("LC_ALL", "xx_NOWHERE.bogus");
    std::string codeset;
    OSError err;
    // A locale that does not exist makes the call fail, with code -1 and fixed texts.
    EXPECT_FALSE(__GetSystemDefaultCodeset(codeset, err));
    EXPECT_EQ(err.Code, -1);
    EXPECT_EQ(err.Info, "__GetSystemDefaultLocale");
    EXPECT_EQ(err.Mess, "System locale could not be set");
  }
}

TEST(OsFacts, OsEncodingEntries) {
  ScopedEnv lc("LC_ALL", "C");
  TStrings list;
  TStrings__Add(list, "stale");
  // The list is cleared first. Entries take the form KEY=VALUE.
  ASSERT_TRUE(__GetOsEncoding(list));
  EXPECT_EQ(TStrings__IndexOf(list, "stale"), -1);
  EXPECT_NE(TStrings__IndexOf(list, "CODESET=ANSI_X3.4-1968"), -1);
  EXPECT_NE(TStrings__IndexOf(list, "KW_ENCODING=ANSI_X3.4-1968"), -1);
  // "locale charmap" in the C locale names the same code set.
  EXPECT_EQ(list[0], "LOCALE_CHARMAP=ANSI_X3.4-1968");
}

// ---- Log ----

TEST(CommandLineLog, OneLinePerArgument) {
  const char* argv[] = {"prog", "-a", "two words"};
  const std::vector<std::string> lines =
      SplitLines(test::CaptureStream([&](FILE* log) { __AppendCommandLineToLog(log, 3, argv); }));
  const char* expected[] = {" : argc=3", " : argv[0]=[prog]", " : argv[1]=[-a]", " : argv[2]=[two words]"};
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
    // Each line starts with a time stamp prefix of exactly 19 characters, followed by the expected
    // text.
    EXPECT_EQ(lines[i].size(), 19 + std::strlen(expected[i])) << "time stamp of " << lines[i];
  }
}

// ---- Platform stubs that must still clear their outputs ----

TEST(Registry, QueriesGiveEmptyResults) {
  TStrings list;
  TStrings__Add(list, "old");
  OSError err;
  // The registry stubs succeed but clear their outputs, so stale contents never look like a
  // result.
  ASSERT_TRUE(__QueryLocalMachineSubKeys("SOFTWARE", list, err));
  EXPECT_TRUE(list.empty());
  std::string value = "old";
  ASSERT_TRUE(__QueryLocalMachineValue("SOFTWARE", "x", value, err));
  EXPECT_TRUE(value.empty());
  TStringList dlls;
  TStringList__Add(dlls, "a");
  ASSERT_TRUE(__GetAllDlls(dlls));
  EXPECT_TRUE(dlls.empty());
}

}  // namespace
}  // namespace tak
