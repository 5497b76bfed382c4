// Shell commands, pipes, program starts and process-tree termination, with real child
// processes.
#include "os/ExtProcess.h"

#include "os/ExtUtils.h"
#include "support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since the given point on the steady clock, which wall-clock changes do not
// move. The kill, wait and sleep tests compare it against their grace times.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Every test runs in a fresh working directory (temporary files land there), removed after.
class ProcessTest : public ::testing::Test {
 protected:
  // Commands that make temporary files create them in the current directory, so moving into the
  // empty test directory lets Entries() show whether they were removed. The old directory is kept
  // so TearDown can return to it.
  void SetUp() override {
    oldCwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Back out of the directory before it is removed.
  void TearDown() override { fs::current_path(oldCwd_); }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // Names in the working directory (temporary files show up here).
  std::vector<std::string> Entries() const {
    // Lists only the direct children of the test directory, by file name alone. Tests expect it to
    // be empty after a command to show that its temporary files are gone.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  // Each fixture gets its own directory. TearDown switches back out of it before the fixture is
  // destroyed.
  test::ScopedTempDir dir_{"extprocess"};
  fs::path oldCwd_;
};

// Turns a TStrings into a vector, so a whole captured list can be compared with one EXPECT_EQ.
std::vector<std::string> Lines(const TStrings& list) { return {list.begin(), list.end()}; }
// TText is used through a pointer-like handle with Count and indexing, so it is copied element by
// element.
std::vector<std::string> Lines(const TText& text) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < text->Count; ++i) out.emplace_back((*text)[i]);
  return out;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". The count includes the descriptor
// opendir holds while reading. That adds the same one on every call, so before/after comparisons
// stay exact. Returns -1 when the directory cannot be opened.
int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Identity of what a descriptor points at.
std::pair<dev_t, ino_t> FdIdentity(int fd) {
  // The device and inode pair stays the same only while the descriptor refers to the same open
  // file. Tests compare it before and after a call to see that descriptor 1 or 2 was put back.
  struct stat st {};
  fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

// Passing a null new action only reads the disposition. Only the handler field is returned,
// because the tests compare against SIG_IGN and SIG_DFL.
SignalAction CurrentAction(int sig) {
  struct sigaction act {};
  sigaction(sig, nullptr, &act);
  return act.sa_handler;
}

// Starts /bin/sh -c Script as a child of this process.
pid_t StartShell(const std::string& script, bool newGroup = false) {
  // Only "-c" and the script are given as arguments. The environment list is empty and the mode is
  // 1, so the child keeps this process's environment, as StartProcessEnvironment shows for mode 1.
  TStrings args;
  TStrings__Add(args, "-c");
  TStrings__Add(args, script.c_str());
  const TStrings env;
  pid_t pid = -1;
  OSError err;
  // EXPECT rather than ASSERT, so the helper still returns. On failure the caller gets -1 and its
  // own checks fail.
  EXPECT_TRUE(__StartProcess(0, 0, newGroup, "/bin/sh", args, env, 1, pid, err)) << err.Mess;
  return pid;
}

// Collects a child's status (waits at most ~10 s).
std::optional<int> Reap(pid_t pid) {
  // 1000 polls of 10 ms each give about 10 s. WNOHANG keeps a hung child from blocking the test
  // forever. The raw wait status is returned, for the W* macros.
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // waitpid fails, for example, when the pid is not a child of this process or has already been
    // collected.
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// ---- __ExecuteSystemCommand ----

TEST_F(ProcessTest, ExitStatusIsHandedOut) {
  // 127 is what the shell returns for a command it cannot find; stderr is discarded so the message
  // does not clutter test output. 255 is the largest exit code.
  struct Case {
    const char* command;
    int exitCode;
  } cases[] = {{"exit 3", 3}, {"true", 0}, {"exit 255", 255}, {"no_such_command_x7 2>/dev/null", 127}};
  for (const Case& c : cases) {
    // -2 is never a real result, so a value that was not written shows up.
    int exitCode = -2;
    OSError err;
    EXPECT_TRUE(__ExecuteSystemCommand(c.command, nullptr, nullptr, exitCode, err)) << c.command << err.Mess;
    EXPECT_EQ(exitCode, c.exitCode) << c.command;
    EXPECT_EQ(err.Code, 0) << c.command;
  }
}

TEST_F(ProcessTest, OutputAndErrorAreAppendedToTheirFiles) {
  test::WriteFileBytes(Path("out.txt"), "before\n");
  int exitCode = -2;
  OSError err;
  ASSERT_TRUE(__ExecuteSystemCommand("echo to-out; echo to-err >&2", Path("out.txt").c_str(),
                                     Path("err.txt").c_str(), exitCode, err))
      << err.Mess;
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(test::ReadFileBytes(Path("out.txt")), "before\nto-out\n");
  EXPECT_EQ(test::ReadFileBytes(Path("err.txt")), "to-err\n");
}

// "kill -9 $$" makes the shell kill itself, so there is no exit code. The call fails with ECHILD
// and the command as Info, and sets exitCode to -1. Output went to files, and descriptor 1 must
// point at the original again.
TEST_F(ProcessTest, CommandKilledBySignalFailsWithEchild) {
  const auto out = FdIdentity(1);
  int exitCode = -2;
  OSError err;
  const char* command = "kill -9 $$";
  EXPECT_FALSE(__ExecuteSystemCommand(command, Path("o").c_str(), Path("e").c_str(), exitCode, err));
  EXPECT_EQ(err.Code, ECHILD);
  EXPECT_EQ(err.Info, command);
  EXPECT_EQ(exitCode, -1);
  EXPECT_EQ(FdIdentity(1), out) << "standard output restored after the failure";
}

// A null command fails before anything runs, with code 17 and the text "NULL" as Info.
TEST_F(ProcessTest, MissingCommandFails) {
  int exitCode = -2;
  OSError err;
  EXPECT_FALSE(__ExecuteSystemCommand(nullptr, nullptr, nullptr, exitCode, err));
  EXPECT_EQ(err.Code, 17);
  EXPECT_EQ(err.Info, "NULL");
  EXPECT_EQ(exitCode, -1);
}

// The output file can be opened but the error file's directory is missing. The call must undo the
// redirection it already made and close what it opened. The checks below compare both standard
// handles and the descriptor count with the values taken before.
TEST_F(ProcessTest, FailedRedirectionUndoesTheOthers) {
  const auto out = FdIdentity(1);
  const auto errFd = FdIdentity(2);
  const int fds = CountOpenFds();
  int exitCode = -2;
  OSError err;
  const std::string bad = Path("no/such/dir/err.txt");
  EXPECT_FALSE(__ExecuteSystemCommand("echo x", Path("out.txt").c_str(), bad.c_str(), exitCode, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, bad);
  EXPECT_EQ(FdIdentity(1), out);
  EXPECT_EQ(FdIdentity(2), errFd);
  EXPECT_EQ(CountOpenFds(), fds);
}

// With SIGCHLD ignored, the kernel reaps children on its own. The call must still report exit code
// 3. Afterwards SIG_IGN must be back in place, both after a success and after a command killed by
// a signal.
TEST_F(ProcessTest, SigchldActionIsRestored) {
  const SignalAction old = __signal(SIGCHLD, SIG_IGN);
  int exitCode = -2;
  OSError err;
  // With SIGCHLD ignored the status could not be collected; the command still reports 3.
  EXPECT_TRUE(__ExecuteSystemCommand("exit 3", nullptr, nullptr, exitCode, err)) << err.Mess;
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(CurrentAction(SIGCHLD), SIG_IGN);
  EXPECT_FALSE(__ExecuteSystemCommand("kill -9 $$", nullptr, nullptr, exitCode, err));
  EXPECT_EQ(CurrentAction(SIGCHLD), SIG_IGN);
  __signal(SIGCHLD, old);
}

// 1000 runs, of which 100 fail (every tenth). One leaked descriptor per run would show up as a
// difference of at least 100.
TEST_F(ProcessTest, NoDescriptorLeaksOverManyRuns) {
  const int before = CountOpenFds();
  ASSERT_GT(before, 0);
  const std::string out = Path("out.txt");
  const std::string errFile = Path("err.txt");
  for (int i = 0; i < 1000; ++i) {
    int exitCode = -2;
    OSError err;
    // Successes and failures alike.
    const char* command = i % 10 == 9 ? "kill -9 $$" : "exit 0";
    // The result is ignored on purpose: only descriptor counts matter here, and failures are part
    // of the mix.
    __ExecuteSystemCommand(command, out.c_str(), errFile.c_str(), exitCode, err);
  }
  EXPECT_EQ(CountOpenFds(), before);
}

TEST_F(ProcessTest, CommandSeesNoSavedDescriptors) {
  // The saved copies of the standard handles are closed on exec: the command has only 0..2
  // (plus whatever this process already passed on).
  const int fds = CountOpenFds();
  int exitCode = -2;
  OSError err;
  // The command counts its own descriptors, and the number is written to n.txt through the
  // redirected output.
  ASSERT_TRUE(__ExecuteSystemCommand("ls /proc/self/fd | wc -l", Path("n.txt").c_str(), Path("e.txt").c_str(),
                                     exitCode, err));
  // std::stoi skips leading blanks and stops at the newline that wc prints.
  const int childFds = std::stoi(test::ReadFileBytes(Path("n.txt")));
  // ls itself holds one more descriptor for the directory it reads.
  EXPECT_LE(childFds, fds + 1);
}

// ---- __ExecuteSystemCommand2 ----

TEST_F(ProcessTest, CapturedIntoTextsAndTemporaryFilesRemoved) {
  TText out;
  TText errText;
  int exitCode = -2;
  OSError err;
  // A non-zero exit still returns true and hands out the code. The two streams arrive split into
  // lines, without line ends.
  ASSERT_TRUE(__ExecuteSystemCommand2("printf 'a\\nb\\n'; echo oops >&2; exit 4", out, errText, exitCode, err))
      << err.Mess;
  EXPECT_EQ(exitCode, 4);
  EXPECT_EQ(Lines(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Lines(errText), (std::vector<std::string>{"oops"}));
  // Capture goes through temporary files in the working directory, and each must be removed again.
  EXPECT_TRUE(Entries().empty());

  // The same texts are reused. They hold only the new output, so each call replaces their contents
  // instead of appending. What the shell printed before killing itself is still captured, although
  // the call fails.
  EXPECT_FALSE(__ExecuteSystemCommand2("echo partial; kill -9 $$", out, errText, exitCode, err));
  EXPECT_EQ(err.Code, ECHILD);
  EXPECT_EQ(Lines(out), (std::vector<std::string>{"partial"}));
  EXPECT_TRUE(Entries().empty());
}

// ---- __PipeCommand ----

TEST_F(ProcessTest, PipeLines) {
  // "\r\n" and "\n" both end a line, and an empty line is kept. A last line without a line end is
  // still delivered. In "x\r\r\n" only the "\r" right before "\n" is dropped. No output gives no
  // lines.
  struct Case {
    const char* command;
    std::vector<std::string> lines;
  } cases[] = {
      {"printf 'a\\r\\nb\\n\\nc'", {"a", "b", "", "c"}},
      {"printf 'x\\r\\r\\n'", {"x\r"}},
      {"true", {}},
  };
  for (const Case& c : cases) {
    TStrings lines;
    int status = -2;
    OSError err;
    ASSERT_TRUE(__PipeCommand(c.command, status, lines, err)) << c.command << err.Mess;
    // A zero status together with true means the command exited cleanly.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Lines(lines), c.lines) << c.command;
  }
}

// Lines are cut into pieces of at most 8191 characters. For 8192 that gives 8191 and 1; for 20000
// it gives 8191 + 8191 + 3618. The "end" line shows that reading goes on normally after a cut.
TEST_F(ProcessTest, PipeLongLinesArriveInPieces) {
  struct Case {
    int length;
    std::vector<std::size_t> pieces;
  } cases[] = {{8191, {8191}}, {8192, {8191, 1}}, {20000, {8191, 8191, 3618}}};
  for (const Case& c : cases) {
    // head and tr produce exactly length x characters, and the first echo ends that long line.
    const std::string command = "head -c " + std::to_string(c.length) + " /dev/zero | tr '\\0' x; echo; echo end";
    TStrings lines;
    int status = -2;
    OSError err;
    ASSERT_TRUE(__PipeCommand(command.c_str(), status, lines, err)) << err.Mess;
    // One entry per piece, plus the final "end".
    ASSERT_EQ(lines.Count(), static_cast<int32_t>(c.pieces.size() + 1)) << c.length;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(lines[static_cast<int32_t>(i)].size(), c.pieces[i]) << c.length << " piece " << i;
    }
    EXPECT_EQ(lines[lines.Count() - 1], "end") << c.length;
  }
}

// The command runs with SIGCHLD ignored and PATH reduced to /bin. Afterwards the call must have
// put back stderr, the descriptor count, PATH and the signal action, and removed its temporary
// file.
TEST_F(ProcessTest, PipeFailureCarriesTheErrorOutputAndRestoresEverything) {
  const auto errFd = FdIdentity(2);
  const int fds = CountOpenFds();
  const SignalAction oldChld = __signal(SIGCHLD, SIG_IGN);
  const test::ScopedEnv path("PATH", "/bin");
  TStrings lines;
  int status = -2;
  OSError err;
  const char* command = "echo some-out; echo first >&2; echo second >&2; exit 3";
  const bool ok = __PipeCommand(command, status, lines, err);
  // Read before the ScopedEnv puts the old PATH back, so the check sees what the call itself left.
  const std::string pathAfter = std::getenv("PATH");
  const SignalAction chldAfter = CurrentAction(SIGCHLD);
  // Restored only after the value was sampled, for the same reason.
  __signal(SIGCHLD, oldChld);

  EXPECT_FALSE(ok);
  // status is a raw wait status, not an exit code.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(err.Code, 2);
  EXPECT_EQ(err.Info, command);
  // Error lines are joined without any separator.
  EXPECT_EQ(err.Mess, "firstsecond");
  // On failure standard output is dropped, even though "some-out" was printed.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(FdIdentity(2), errFd);
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_EQ(pathAfter, "/bin");
  EXPECT_EQ(chldAfter, SIG_IGN);
  EXPECT_TRUE(Entries().empty()) << "temporary file removed";
}

TEST_F(ProcessTest, PipeErrorTextStaysBelowTheLimit) {
  TStrings lines;
  int status = -2;
  OSError err;
  // 30 lines of 100 characters: 20 fit below 2048.
  EXPECT_FALSE(__PipeCommand("for i in $(seq 30); do head -c 100 /dev/zero | tr '\\0' e >&2; echo >&2; done; exit 1",
                             status, lines, err));
  // Each error line is 100 characters once its line end is removed. 20 lines give 2000, and a 21st
  // would give 2100, which is over the 2048 limit. So whole lines are kept only while they fit.
  EXPECT_EQ(err.Mess.size(), 2000u);
}

TEST_F(ProcessTest, Pipe2HandsBackStatusAndErrorLines) {
  TStrings lines;
  TStrings errLines;
  int status = -2;
  OSError err;
  // Unlike __PipeCommand, this one succeeds despite exit 3 and returns stderr as separate lines.
  ASSERT_TRUE(__PipeCommand2("echo out; echo bad >&2; exit 3", status, lines, errLines, err)) << err.Mess;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(Lines(lines), (std::vector<std::string>{"out"}));
  EXPECT_EQ(Lines(errLines), (std::vector<std::string>{"bad"}));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(ProcessTest, PipePathIsExtendedOnlyWhileTheCommandRuns) {
  // Inside the command, /usr/bin is put in front of PATH. Outside the call PATH keeps its old
  // value, and it stays unset if it was unset.
  const test::ScopedEnv path("PATH", "/opt/nowhere");
  TStrings lines;
  int status = -2;
  OSError err;
  const bool ok = __PipeCommand("echo \"$PATH\"", status, lines, err);
  // Sampled right after the call, before the next ScopedEnv changes PATH.
  const std::string after = std::getenv("PATH");
  // An unset PATH stays unset afterwards.
  const test::ScopedEnv unsetPath("PATH", std::nullopt);
  TStrings lines2;
  OSError err2;
  const bool ok2 = __PipeCommand("echo \"$PATH\"", status, lines2, err2);
  // Checked before unsetPath goes out of scope and restores PATH.
  const bool unsetAfter = std::getenv("PATH") == nullptr;
  ASSERT_TRUE(ok) << err.Mess;
  EXPECT_EQ(Lines(lines), (std::vector<std::string>{"/usr/bin:/opt/nowhere"}));
  EXPECT_EQ(after, "/opt/nowhere");
  ASSERT_TRUE(ok2) << err2.Mess;
  EXPECT_EQ(Lines(lines2), (std::vector<std::string>{"/usr/bin"}));
  EXPECT_TRUE(unsetAfter);
}

// /usr/bin is put in front unless it is already a whole entry anywhere in the list. So
// "/opt/bin:/usr/bin" stays as it is, but "/usr/bin/x" does not count. An empty or null PATH gives
// /usr/bin alone.
TEST(OsSystemPath, SystemDirectoryInFront) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/opt/bin", "/usr/bin:/opt/bin"},
      {"/usr/bin:/opt/bin", "/usr/bin:/opt/bin"},
      {"/opt/bin:/usr/bin", "/opt/bin:/usr/bin"},
      {"/usr/bin/x:/opt", "/usr/bin:/usr/bin/x:/opt"},
      {"", "/usr/bin"},
      {nullptr, "/usr/bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(__BuildOsSystemPath(c.path), c.expected) << (c.path ? c.path : "(null)");
  }
}

// ---- Redirection helpers ----

TEST_F(ProcessTest, RedirectAndRestoreStandardOutput) {
  // printf writes into the stdio buffer. The text reaches cap.txt only if that buffer is flushed
  // before descriptor 1 is switched back.
  const auto out = FdIdentity(1);
  FILE* file = nullptr;
  int saved = -1;
  OSError err;
  ASSERT_TRUE(__RedirectStdHandle(1, Path("cap.txt").c_str(), file, saved, err)) << err.Mess;
  std::printf("captured line\n");
  ASSERT_TRUE(__RestoreStdHandle(1, saved, file, err)) << err.Mess;
  // The restore clears both outputs, so the pair is back in its "nothing redirected" state.
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(saved, -1);
  EXPECT_EQ(FdIdentity(1), out);
  EXPECT_EQ(test::ReadFileBytes(Path("cap.txt")), "captured line\n");
}

// A handle other than the standard ones is refused with code 9. The file is never created, so the
// check comes before any open.
TEST_F(ProcessTest, RedirectRejectsOtherHandles) {
  FILE* file = nullptr;
  int saved = -1;
  OSError err;
  EXPECT_FALSE(__RedirectStdHandle(5, Path("x").c_str(), file, saved, err));
  EXPECT_EQ(err.Code, 9);
  EXPECT_EQ(err.Info, "RedirectStdHandle, unexpected handle");
  EXPECT_FALSE(fs::exists(Path("x")));
}

// ---- Starting programs ----

TEST_F(ProcessTest, StartProcessEnvironment) {
  // EXTPROC_ADDED is set in this process and also listed twice in env, and NOEQUALS has no "=". In
  // mode 1 the first listed value wins over both the second one and the inherited one, and
  // inherited variables stay. In mode 0 only the list counts. NOEQUALS expands to nothing in both
  // modes.
  const test::ScopedEnv fromEnv("EXTPROC_FROM_ENV", "inherited");
  const test::ScopedEnv added("EXTPROC_ADDED", "from-env");
  struct Case {
    int envMode;
    const char* expected;
  } cases[] = {{1, "first|inherited|"}, {0, "first||"}};
  for (const Case& c : cases) {
    TStrings args;
    TStrings__Add(args, "-c");
    TStrings__Add(args, "echo \"$EXTPROC_ADDED|$EXTPROC_FROM_ENV|$NOEQUALS\" > env.txt");
    TStrings env;
    TStrings__Add(env, "EXTPROC_ADDED=first");
    TStrings__Add(env, "EXTPROC_ADDED=second");
    TStrings__Add(env, "NOEQUALS");
    pid_t pid = -1;
    OSError err;
    ASSERT_TRUE(__StartProcess(0, 0, false, "/bin/sh", args, env, c.envMode, pid, err)) << err.Mess;
    // Reaped first, so env.txt is complete before it is read.
    const auto status = Reap(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(test::ReadFileBytes(Path("env.txt")), std::string(c.expected) + "\n") << "mode " << c.envMode;
  }
}

// A failed exec is not reported to the caller. __StartProcess still succeeds, and the child ends
// with exit status 1.
TEST_F(ProcessTest, StartProcessExecFailureEndsChildWithStatus1) {
  const TStrings none;
  pid_t pid = -1;
  OSError err;
  ASSERT_TRUE(__StartProcess(0, 0, false, "/no/such/program", none, none, 1, pid, err));
  const auto status = Reap(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
}

TEST_F(ProcessTest, StartProcessNewGroup) {
  // exec makes sleep take over the shell's pid, so the group leader is the process that keeps
  // running.
  const pid_t pid = StartShell("exec sleep 5", true);
  ASSERT_GT(pid, 0);
  // The child sets its group right after the fork.
  for (int i = 0; i < 100 && getpgid(pid) != pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(getpgid(pid), pid);
  // A negative pid sends the signal to the whole process group.
  kill(-pid, SIGKILL);
  Reap(pid);
}

TEST_F(ProcessTest, BackgroundRestart) {
  // The marker counts only from argument 1 on. When it is found, __PutProcessInBackground returns
  // true without starting anything.
  const char* withMarker[] = {"prog", "-x", kBackgroundMarker};
  const char* without[] = {kBackgroundMarker, "-x"};  // argument 0 does not count
  EXPECT_TRUE(__IsProcessRunningInBackground(3, withMarker));
  EXPECT_FALSE(__IsProcessRunningInBackground(2, without));
  OSError err;
  EXPECT_TRUE(__PutProcessInBackground("/bin/sh", 3, withMarker, err)) << "already in the background";

  // A process that is not yet in the background starts itself again and exits with 0.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The restarted shell writes $0, which for "sh -c script" is the first argument after the
    // script. Finding the marker there shows that the marker is appended after the given
    // arguments. The child itself then exits with 0.
    const char* argv[] = {"sh", "-c", "echo \"$0\" > bg.txt"};
    OSError childErr;
    __PutProcessInBackground("/bin/sh", 3, argv, childErr);
    _exit(42);  // reached only when the restart failed
  }
  const auto status = Reap(child);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::string content;
  // The restarted shell is not a child of this process and cannot be waited for, so the file is
  // polled for up to 2 s.
  for (int i = 0; i < 200 && content.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    content = test::ReadFileBytes(Path("bg.txt"));
  }
  EXPECT_EQ(content, std::string(kBackgroundMarker) + "\n");
}

// ---- Process lists and trees ----

TEST(ProcessList, HoldsThisProcess) {
  for (bool withArgs : {true, false}) {
    // The list is a chain through Next. With arguments, Name holds the command line. Without them,
    // it holds the kernel's short name.
    ProcessList list;
    OSError err;
    ASSERT_TRUE(__BuildProcessList(withArgs, list, err)) << err.Mess;
    const ProcessListEntry* me = nullptr;
    for (const ProcessListEntry* e = list.get(); e != nullptr; e = e->Next.get()) {
      if (e->Pid == getpid()) me = e;
    }
    ASSERT_NE(me, nullptr) << "withArgs " << withArgs;
    EXPECT_EQ(me->PPid, getppid());
    if (withArgs) {
      EXPECT_NE(me->Name.find("test_os_ExtProcess"), std::string::npos) << me->Name;
    } else {
      // The kernel keeps the first 15 characters of the program's file name.
      EXPECT_EQ(me->Name, "test_os_ExtProc");
    }
    // Freeing also empties the handle.
    __FreeProcessList(list);
    EXPECT_EQ(list, nullptr);
  }
}

// Waits until Pid's tree reaches the given depth; returns it (empty on time-out).
ProcessTree WaitForTree(pid_t pid, int depth) {
  // Up to 100 tries of 50 ms, about 5 s. A fresh tree is built each time because new generations
  // show up only once they have forked.
  for (int i = 0; i < 100; ++i) {
    ProcessTree tree;
    OSError err;
    if (__BuildChildProcessTree(true, pid, tree, err) && tree) {
      // Depth counts the root plus the chain of first children. Siblings are not followed.
      int d = 1;
      for (const ProcessTreeNode* n = tree->Child.get(); n != nullptr; n = n->Child.get()) ++d;
      if (d >= depth) return tree;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// Pre-order walk: each node, then its children, then its later siblings through Next.
std::vector<pid_t> TreePids(const ProcessTreeNode* node) {
  std::vector<pid_t> out;
  for (; node != nullptr; node = node->Next.get()) {
    out.push_back(node->Pid);
    const std::vector<pid_t> sub = TreePids(node->Child.get());
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

// Three generations: shell -> shell -> sleep. The trailing ": " keeps the shells from
// replacing themselves with their last command.
const char* kThreeGenerations = "sh -c 'sleep 60; :'; :";

TEST(ProcessTree, ChildrenOfAProcess) {
  // The shell forks two background sleeps, then waits for them.
  const pid_t root = StartShell("sleep 30 & sleep 31 & wait");
  // The shell forks both children before they exec: wait until both run their sleep.
  ProcessTree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    tree = WaitForTree(root, 2);
    ASSERT_NE(tree, nullptr);
    names.clear();
    for (const ProcessTreeNode* c = tree->Child.get(); c != nullptr; c = c->Next.get()) names.push_back(c->Name);
    // rfind(..., 0) == 0 tests for a prefix. Until exec, a child still shows the shell's name
    // instead of "sleep".
    if (names.size() == 2 && names[0].rfind("sleep", 0) == 0 && names[1].rfind("sleep", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(tree->Pid, root);
  // Both sleeps appear, the later started one first (prepended in list order).
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "sleep 31");
  EXPECT_EQ(names[1], "sleep 30");
  OSError err;
  // Killing the tree ends the shell too, which is then collected.
  EXPECT_TRUE(__KillProcessTreeTopDown(root, err));
  Reap(root);

  ProcessTree none;
  // Building the tree for a pid that no longer exists succeeds, with an empty tree.
  ASSERT_TRUE(__BuildChildProcessTree(true, root, none, err));
  EXPECT_EQ(none, nullptr);
}

TEST(ProcessTree, KillLeavesNothingRunning) {
  struct Case {
    const char* order;
    bool (*kill)(pid_t, OSError&);
    bool rootEndsBySigterm;  // top-down: the root gets the signal first
  } cases[] = {{"top-down", __KillProcessTreeTopDown, true},
               {"bottom-up", __KillProcessTreeBottomUp, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    const pid_t root = StartShell(kThreeGenerations);
    ProcessTree tree = WaitForTree(root, 3);
    ASSERT_NE(tree, nullptr);
    // The pids are taken before the kill, because the tree cannot be built afterwards.
    const std::vector<pid_t> pids = TreePids(tree.get());
    ASSERT_EQ(pids.size(), 3u);
    OSError err;
    EXPECT_TRUE(c.kill(root, err)) << err.Mess;
    // Every generation is checked, not only the root. A zombie counts as ended, as
    // EndedProcessesAndBadIds shows.
    for (pid_t p : pids) EXPECT_TRUE(__HasProcessTerminated(p)) << p;
    const auto status = Reap(root);
    // Only top-down fixes how the root ends, so only that case checks its signal.
    if (!c.rootEndsBySigterm) continue;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  }
}

// ---- Ending single processes ----

TEST(KillProcess, TermIsEnough) {
  // Because of exec, SIGTERM reaches sleep directly, and sleep ends at once.
  const pid_t pid = StartShell("exec sleep 30");
  OSError err;
  const auto start = Clock::now();
  ASSERT_TRUE(__KillProcess(pid, err)) << err.Mess;
  EXPECT_LT(ElapsedMs(start), 2000) << "ended by SIGTERM, no SIGKILL needed";
  const auto status = Reap(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(KillProcess, TermIgnoredEndsWithKillAfterGraceTime) {
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM too.
  const pid_t pid = StartShell("trap '' TERM; exec sleep 30");
  // Without this pause, SIGTERM could arrive before the trap is set and end the shell early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the trap take effect
  OSError err;
  const auto start = Clock::now();
  ASSERT_TRUE(__KillProcess(pid, err)) << err.Mess;
  // At least 2000 ms shows that __KillProcess waited out the grace time after SIGTERM before
  // sending SIGKILL.
  EXPECT_GE(ElapsedMs(start), 2000) << "the grace time passed first";
  const auto status = Reap(pid);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(KillProcess, EndedProcessesAndBadIds) {
  const pid_t pid = StartShell("exit 0");
  // Not collected yet: it waits as a zombie, which counts as ended.
  ASSERT_TRUE(__WaitForProcessToTerminate(pid, 5000));
  EXPECT_TRUE(__HasProcessTerminated(pid));
  OSError err;
  // All three kill calls treat an ended process as success, as long as it is a zombie.
  EXPECT_TRUE(__KillProcess(pid, err));
  EXPECT_TRUE(__SoftKillProcess(pid, err));
  EXPECT_TRUE(__HardKillProcess(pid, err));
  Reap(pid);
  // After reaping, the pid no longer exists, and that also counts as success.
  EXPECT_TRUE(__KillProcess(pid, err)) << "gone entirely";
  // For kill(2), pid 0 means this process's group and -1 means every process it may signal. So
  // both are refused with EINVAL.
  for (pid_t bad : {0, -1}) {
    EXPECT_FALSE(__KillProcess(bad, err)) << bad;
    EXPECT_EQ(err.Code, EINVAL) << bad;
    EXPECT_FALSE(__SoftKillProcess(bad, err)) << bad;
    EXPECT_FALSE(__HardKillProcess(bad, err)) << bad;
  }
}

TEST(KillProcess, WaitWithZeroChecksOnceMore) {
  const pid_t pid = StartShell("exec sleep 30");
  const auto start = Clock::now();
  // A zero time-out still checks once more, and the call takes at least 250 ms before giving up.
  EXPECT_FALSE(__WaitForProcessToTerminate(pid, 0));
  EXPECT_GE(ElapsedMs(start), 250);
  OSError err;
  EXPECT_TRUE(__HardKillProcess(pid, err));
  EXPECT_TRUE(__WaitForProcessToTerminate(pid, 2000));
  Reap(pid);
}

TEST(Sleep, WaitsAtLeastTheTime) {
  // 0, a short time and a time above one second.
  for (long ms : {0L, 30L, 1100L}) {
    const auto start = Clock::now();
    __Sleep(ms);
    EXPECT_GE(ElapsedMs(start), ms) << ms;
  }
}

TEST(PlatformStubs, WindowCloseReportsNotFound) {
  std::string status;
  std::string title = "x";
  // The stub finds no window but still succeeds, reports "not found" and clears the title.
  EXPECT_TRUE(__CloseWindowByTitle("anything", status, title));
  EXPECT_EQ(status, "not found");
  EXPECT_TRUE(title.empty());
  ResetProcessState();
  // After a reset, turning inheritance on fails and turning it off succeeds.
  EXPECT_FALSE(__SetInheritHandles(true));
  EXPECT_TRUE(__SetInheritHandles(false));
}

// ---- The process at the other end of a connection ----

// A connected pair over loopback: `client` is this process's connecting end, `served` the
// accepted one.
void LoopbackPair(int& client, int& served) {
  // The listener binds loopback on port 0, so the kernel picks a free port. getsockname reads that
  // port back for connect. SOCK_CLOEXEC keeps these sockets out of programs that other tests exec.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once accepted, the connection no longer needs the listener, which is closed.
  served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  ::close(listener);
}

TEST(PeerProcess, FoundWhenExactlyOneOtherProcessHoldsTheOtherEnd) {
  int client = -1, served = -1;
  LoopbackPair(client, served);
  // A loopback connection counts as local.
  EXPECT_TRUE(__IsLocalPeer(served));
  pid_t pid = -1;
  // Only this process holds the other end: that is no peer process.
  EXPECT_FALSE(__FindPeerProcess(served, pid));
  // On failure pid is set to 0.
  EXPECT_EQ(pid, 0);
  // fork copies every descriptor, so the child holds client as well. The child pauses until it is
  // killed.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Both hold it now, the child and this process (which is never taken): the child is found.
  EXPECT_TRUE(__FindPeerProcess(served, pid));
  EXPECT_EQ(pid, child);
  const pid_t second = ::fork();
  if (second == 0) {
    ::pause();
    ::_exit(0);
  }
  // Two other holders: which one is meant cannot be told.
  EXPECT_FALSE(__FindPeerProcess(served, pid));
  // Killed and waited for, so no zombies are left behind.
  for (pid_t p : {child, second}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  ::close(client);
  ::close(served);
}

// A child that holds the descriptors of this process but `drop` until killed.
pid_t HoldInChild(int drop) {
  // The child keeps every descriptor it inherited except drop, and pauses until killed.
  const pid_t child = ::fork();
  if (child == 0) {
    if (drop >= 0) ::close(drop);
    ::pause();
    ::_exit(0);
  }
  return child;
}

// The claimed process holds the other end, or it does not: over TCP and over a Unix-domain
// socket (whose peer only the kernel's socket diagnostics name).
TEST(PeerProcess, HolderOfTheOtherEndIsFoundAndCheckedForTcpAndUnixSockets) {
  for (const bool unixDomain : {false, true}) {
    SCOPED_TRACE(unixDomain ? "unix" : "tcp");
    int mine = -1, theirs = -1;
    if (unixDomain) {
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      mine = sv[0];
      theirs = sv[1];
    } else {
      // mine is the accepted end and theirs is the connecting end.
      LoopbackPair(theirs, mine);
    }
    // holder drops mine and keeps only theirs. bystander keeps both, and this process closes
    // theirs right after.
    const pid_t holder = HoldInChild(mine);
    const pid_t bystander = HoldInChild(-1);  // a second holder of both ends
    ::close(theirs);
    pid_t pid = -1;
    // Two holders: which is the peer cannot be told, but the one that claims it does hold it.
    EXPECT_FALSE(__FindPeerProcess(mine, pid));
    // The ambiguity does not stop a check of a named pid: the holder does hold the other end.
    EXPECT_TRUE(__IsPeerProcess(mine, holder));
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
    // With bystander gone, holder is the only process holding the other end.
    EXPECT_TRUE(__FindPeerProcess(mine, pid));
    EXPECT_EQ(pid, holder);
    EXPECT_TRUE(__IsPeerProcess(mine, holder));
    // Holding the other end is what counts. This process no longer holds it, and process 1 never
    // held it.
    EXPECT_FALSE(__IsPeerProcess(mine, ::getpid())) << "this process is never the peer";
    EXPECT_FALSE(__IsPeerProcess(mine, 1)) << "a process that claims the connection without holding it";
    EXPECT_FALSE(__IsPeerProcess(mine, 0));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The other end is closed with its holder: nobody holds it any more.
    EXPECT_FALSE(__FindPeerProcess(mine, pid));
    EXPECT_FALSE(__IsPeerProcess(mine, holder));
    ::close(mine);
  }
}

// A socketpair is always local. Its two ends are both in this process, so there is no other
// process to find.
TEST(PeerProcess, SocketPairsAreLocalAndOtherDescriptorsAreNot) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_TRUE(__IsLocalPeer(sv[0]));
  pid_t pid = -1;
  // This process holds both ends: there is no other process at the other end.
  EXPECT_FALSE(__FindPeerProcess(sv[0], pid));
  EXPECT_FALSE(__IsPeerProcess(sv[0], ::getpid()));
  ::close(sv[0]);
  ::close(sv[1]);
  // A descriptor that is not a socket makes every check false.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(__IsLocalPeer(fd));
  EXPECT_FALSE(__FindPeerProcess(fd, pid));
  EXPECT_FALSE(__IsPeerProcess(fd, 1));
  ::close(fd);
}

}  // namespace
}  // namespace tak
