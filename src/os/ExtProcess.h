// Process operations of the operating-system layer: shell commands with their output captured
// in files or lists, commands read through a pipe, starting programs, process lists and
// trees, and ending single processes or whole process trees.
//
// Every fallible operation returns true (1) on success and false (0) on failure and fills the
// OSError passed last, after clearing it. Single-threaded: while a command runs, SIGCHLD is at
// its default action and the process's standard error (and, for __ExecuteSystemCommand,
// standard output) point at the capture files, so trace lines written meanwhile land there.
// The previous signal action, standard handles, PATH and temporary files are restored or
// removed on every path, success or failure.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/TStrings.h"
#include "base/TText.h"
#include "base/ErrorRecord.h"

namespace tak {

// ---- Records ----

// One process of the process list. The list owns its entries; destroying the head frees the
// whole list (iteratively, so long lists do not deepen the stack).
struct ProcessListEntry {
  pid_t Pid = 0;
  pid_t PPid = 0;
  std::string Name;  // command line joined by single blanks, or the program's file name
  std::unique_ptr<ProcessListEntry> Next;

  ProcessListEntry() = default;
  ProcessListEntry(const ProcessListEntry&) = delete;
  ProcessListEntry& operator=(const ProcessListEntry&) = delete;
  ~ProcessListEntry();
};
using ProcessList = std::unique_ptr<ProcessListEntry>;

// One node of a process tree: a process, its next sibling and its first child. Owns both.
struct ProcessTreeNode {
  pid_t Pid = 0;
  std::string Name;
  std::unique_ptr<ProcessTreeNode> Next;   // next sibling
  std::unique_ptr<ProcessTreeNode> Child;  // first child

  ProcessTreeNode() = default;
  ProcessTreeNode(const ProcessTreeNode&) = delete;
  ProcessTreeNode& operator=(const ProcessTreeNode&) = delete;
  ~ProcessTreeNode();
};
using ProcessTree = std::unique_ptr<ProcessTreeNode>;

// The marker argument of a process restarted in the background.
inline constexpr const char* kBackgroundMarker = "Background123456789";
// Directories every command run through a pipe can reach.
inline constexpr const char* kOsSystemPath = "/usr/bin";

// ---- Shell commands ----

// Runs Command through the shell (system()) with standard output appended to StdoutFile and
// standard error appended to StderrFile (null or "" = not redirected). ExitCode is -1 until
// the command ended normally, then its exit status 0..255; a non-zero status is still a
// success of this operation. Failures: null Command (17, "NULL"); a redirection that cannot
// be made (the error of that file); a command ended or stopped by a signal (ECHILD with the
// command); system() failing (its errno).
bool __ExecuteSystemCommand(const char* command, const char* stdoutFile, const char* stderrFile,
                            int& exitCode, OSError& err);
// The same, but the shell runs as the leader of a process group of its own, so that
// __TerminateCommands can end the command together with everything it started.
bool __ExecuteSystemCommandInGroup(const char* command, const char* stdoutFile, const char* stderrFile,
                                   int& exitCode, OSError& err);
// Asks every command of __ExecuteSystemCommandInGroup to end: SIGTERM to the process group of
// the one running now (true when there was one), and to each later one as soon as it starts
// (the request stays for the life of the process; ResetProcessState clears it). Async-signal-
// safe, for a termination-signal handler. A command ended this way fails with ECHILD.
bool __TerminateCommands();
// SIGKILL to the process group of the command __ExecuteSystemCommandInGroup runs now (true
// when there was one): the last resort when __TerminateCommands did not end it. Async-signal-
// safe. Every command ended on request also has its group killed once its shell has ended,
// so that nothing it started in the background outlives it.
bool __KillCommandsNow();
// __ExecuteSystemCommand with standard output and standard error captured through two
// temporary files in the working directory (removed afterwards) and handed back as texts, one
// line each (texts are created when absent, cleared otherwise). The texts are filled also
// when the command failed after it ran.
bool __ExecuteSystemCommand2(const char* command, TText& stdoutText, TText& stderrText, int& exitCode,
                             OSError& err);

// Reads Command's standard output through a pipe (popen) into Lines, one entry per line (lines
// longer than 8191 characters arrive in pieces of 8191; one trailing LF, then one trailing CR
// is removed). PATH is extended by __BuildOsSystemPath while the command runs and standard
// error is captured in a temporary file. Status is the raw wait status from pclose (-1 before).
// A non-zero Status fails with OS error 2 (ENOENT), the command as info and the captured error
// lines, concatenated while the text stays below 2048 characters, as text; Lines is cleared.
bool __PipeCommand(const char* command, int& status, TStrings& lines, OSError& err);
// The same, but any status that pclose reports is a success: the caller judges Status, and the
// standard-error lines are handed back in ErrLines.
bool __PipeCommand2(const char* command, int& status, TStrings& lines, TStrings& errLines, OSError& err);

// The system directories ("/usr/bin") that Path does not already list, followed by Path's
// entries, joined with ":". Null or "" Path gives "/usr/bin".
std::string __BuildOsSystemPath(const char* path);

// ---- Starting programs ----

// Forks and executes Program (no PATH search) with the arguments Args (Program itself is put
// in front as argument 0). The environment is built from EnvAdditions ("name=value"; entries
// without "=" are skipped, a name already taken is not taken again), followed with EnvMode 1
// by the current environment under the same rule; any other EnvMode gives only the additions.
// NewProcessGroup makes the child the leader of a new process group. A failing exec writes
// its error to the child's standard error and ends the child with status 1. Pid is the
// child's id; a failing fork gives its error with Program. The first two values exist for
// other platforms and are ignored here.
bool __StartProcess(int unused1, int unused2, bool newProcessGroup, const char* program,
                    const TStrings& args, const TStrings& envAdditions, int envMode, pid_t& pid,
                    OSError& err);
// True when the process already runs in the background: an argument after the program name
// is the marker. Otherwise Program is started again with Argv[1..] plus the marker and the
// current environment, and on success this process exits with status 0 (the core-dump exit
// routine disarmed first); on failure false.
bool __PutProcessInBackground(const char* program, int argc, const char* const* argv, OSError& err);
// True when an argument after Argv[0] is the background marker.
bool __IsProcessRunningInBackground(int argc, const char* const* argv);

// ---- Process lists and trees ----

// Runs "ps -eo pid,ppid,args" (WithArgs) or "ps -eo pid,ppid,comm" and builds the list in ps
// order. Header line skipped; lines with fewer than 3 fields or non-numeric ids are ignored.
// Name is the remaining fields joined by single blanks, or the file-name part of field 3.
bool __BuildProcessList(bool withArgs, ProcessList& list, OSError& err);
void __FreeProcessList(ProcessList& list);
// The tree of Pid and all its descendants. No such process: an empty tree and success. The
// children of a node appear in reverse order of the process list.
bool __BuildChildProcessTree(bool withArgs, pid_t pid, ProcessTree& tree, OSError& err);
void __FreeChildProcessTree(ProcessTree& tree);

// ---- Ending processes ----

// SIGTERM / SIGKILL; a process that has already ended counts as success; a failing kill()
// gives its error with "KillProcess". Ids 0 and below (process groups, every process) are
// refused with EINVAL "KillProcess" by all the ending operations.
bool __SoftKillProcess(pid_t pid, OSError& err);
bool __HardKillProcess(pid_t pid, OSError& err);
// SIGTERM, up to 2000 ms for the end, then SIGKILL; SIGKILL at once when SIGTERM fails.
bool __KillProcess(pid_t pid, OSError& err);
// The root first, then every descendant in tree order: each is given 2000 ms to end by
// itself before __KillProcess.
bool __KillProcessTreeTopDown(pid_t pid, OSError& err);
// Children's subtrees first (each process given 2000 ms before __KillProcess), the root last.
bool __KillProcessTreeBottomUp(pid_t pid, OSError& err);
// True when no such process exists, or it has ended and waits as a zombie for its parent to
// collect its status. A process of another user that is still running counts as running.
// Ids 0 and below name no single process: true.
bool __HasProcessTerminated(pid_t pid);
// Checks every 250 ms: true once the process has ended, false when more than Milliseconds
// have passed (0 ms still checks once more after 250 ms).
bool __WaitForProcessToTerminate(pid_t pid, long milliseconds);
// Sleeps the whole seconds, then until more than the remaining milliseconds have passed.
void __Sleep(long milliseconds);

// ---- The process at the other end of a connection ----

// True when the peer of the connected socket is on this machine: a Unix-domain socket, or a
// TCP connection whose peer address is a loopback address or this end's own address.
bool __IsLocalPeer(int socket);
// The process of this machine that holds the other end of the connected socket `socket`: for
// TCP found through the kernel's socket table (/proc/net/tcp), for a Unix-domain socket
// through the kernel's socket diagnostics (the peer's inode), then among the descriptors of
// the processes this user may inspect (/proc/PID/fd; another user's only as root). False
// (pid 0) when it cannot be told: a peer on another machine, a process this user may not
// inspect, a connection already closed at the other end, or one held by more than one
// process other than this one.
bool __FindPeerProcess(int socket, pid_t& pid);
// True when process `pid` (not this one) holds a descriptor on the other end of the connected
// socket `socket`. False when it does not, or when that cannot be told (as above): a process
// id that a peer claims for itself is only acted on when this holds.
bool __IsPeerProcess(int socket, pid_t pid);

// ---- Standard handle redirection ----

// Flushes standard output or error (descriptor 1 or 2), saves a duplicate of Fd in Saved,
// opens Path ("a" for 1 and 2, "r" for 0) as File and puts it onto Fd. Errors: duplicating
// ("RedirectStdHandle"), opening (Path), any other descriptor (9, "RedirectStdHandle,
// unexpected handle"). On failure nothing stays changed or open.
bool __RedirectStdHandle(int fd, const char* path, FILE*& file, int& saved, OSError& err);
// Flushes and closes File (flush failure: "RestoreStdHandle"), puts Saved back onto Fd and
// closes Saved. File becomes null, Saved -1. The handle is restored even when the flush failed.
bool __RestoreStdHandle(int fd, int& saved, FILE*& file, OSError& err);

// ---- Thin wrappers ----

FILE* __PipeOpen(const char* command, const char* mode);
int __PipeClose(FILE* pipe);
int __Duplicate(int fd);
int __Duplicate2(int fd, int fd2);
int __FileNo(FILE* stream);
pid_t __GetProcessId();
// Stores the flag and returns the previous one; nothing else uses it on this platform.
bool __SetInheritHandles(bool flag);

// ---- No work on this platform ----

bool __AttachHideConsole();
bool __FreeConsole();
bool __InternalSystemCommand(const char* command);
// There are no windows: Status := "not found", FoundTitle := ""; succeeds.
bool __CloseWindowByTitle(const char* title, std::string& status, std::string& foundTitle);

// Puts the module's process-wide state back to its start (for tests).
void ResetProcessState();

}  // namespace tak
