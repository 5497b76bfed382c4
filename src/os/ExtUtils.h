// The rest of the operating-system layer: signal and exit handling, checked memory, wall-clock
// time, and facts about the host, its users, its encoding and its search paths.
//
// Fallible operations return true (1) or a pointer on success and false (0) or null on
// failure, and fill the OSError passed last after clearing it. Some operations exist for the
// sake of other platforms and do no work here; they are marked so. Single-threaded: the
// host-name cache and the signal bookkeeping are process-wide and not locked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/TStringList.h"
#include "base/TStrings.h"
#include "base/TText.h"
#include "base/Clock.h"
#include "base/ErrorRecord.h"

namespace tak {

// ---- Records ----

// The real and effective identities of the process. The texts belong to the record;
// __FreeUserProperties empties them. A name the system does not know stays "".
struct UserProperties {
  uid_t UserId = 0;
  uid_t EffUserId = 0;
  gid_t GroupId = 0;
  gid_t EffGroupId = 0;
  std::string UserName;
  std::string EffUserName;
  std::string GroupName;
  std::string EffGroupName;
  std::string HomeDir;
  std::string EffHomeDir;
};

// Longest text of an OsInfo field (characters).
inline constexpr std::size_t kOsInfoTextMax = 127;

// The operating system as uname reports it; each text at most 127 characters.
struct OsInfo {
  std::string Name;      // uname -s
  std::string FullName;  // "%s_%s_%s": name, version, release
  std::string FullName2; // the same combined text again
  std::string Version;   // uname -v
  std::string Release;   // uname -r
};

// Processor facts; this platform reports none.
struct CpuInfo {
  std::string Text;
  int Count = 0;
};

// ---- Signals and exit handling ----

using SignalAction = void (*)(int);

// Sets the action of Signal and returns the previous one (SIG_ERR when it cannot be set).
// The action is installed with SA_RESTART, so interrupted system calls resume.
SignalAction __signal(int signal, SignalAction action);
// Ignores SIGINT and SIGHUP.
void __InitSignals();
// SIGTERM calls Handler (with the signal number) in signal context. A null Handler puts
// SIGTERM back to its default action when a handler had been set, and does nothing otherwise.
void __SetTermHandler(SignalAction handler);
// Arms the core-dump exit routine: when the working directory can be read, notes
// <cwd>/core_files/<Name>.<pid> and registers the routine (once per process). An exit while
// armed creates that directory (with missing parents), changes into it and raises SIGQUIT
// (set to its default action first) so the core dump lands there. False when the working
// directory cannot be read (nothing armed).
bool __SetExitHandler(const char* name);
// Disarms the core-dump exit routine.
void __ResetExitHandler();
// The directory the exit routine would use ("" when disarmed).
const std::string& __GetExitHandlerDir();
// No work on this platform.
void __InitErrorMode();
void __CheckForExitedChildren();

// ---- Checked memory ----
// The only allocation routines of the system that hand out raw memory; blocks are released
// with __FreeMemory.

// A block of Size bytes, or null: Size 0 gives ENOMEM "AllocMemory (Size=0)", failure ENOMEM
// "AllocMemory".
void* __AllocMemory(std::size_t size, OSError& err);
// Block resized to Size bytes (a null Block is allocated), or null. Size 0 frees Block and
// gives ENOMEM "RellocMemory (Size=0)"; a failure gives ENOMEM "ReallocMemory" and leaves
// Block allocated and unchanged (it still belongs to the caller).
void* __ReallocMemory(void* block, std::size_t size, OSError& err);
// A copy of Text, or null with ENOMEM "StrDup"; a null Text gives null with EINVAL "StrDup".
char* __StrDup(const char* text, OSError& err);
// Frees a block of the routines above; null is ignored.
void __FreeMemory(void* block);
// A growing work buffer: when Block is null, allocates 1024 bytes and sets Size 1024; an
// existing block is left alone. Failure leaves Size 0.
bool __InitStaticMemory(char*& block, std::size_t& size, OSError& err);
// When Size < Needed, grows Block by the larger of (Needed - Size) and 1024 bytes. Failure
// leaves Size 0 and Block allocated with its old contents.
bool __ReallocStaticMemory(std::size_t needed, char*& block, std::size_t& size, OSError& err);

// ---- Time ----

void __GetSystemTime(SystemTime& out);
// (Later.Seconds - Earlier.Seconds) * 1000 + (Later.Milliseconds - Earlier.Milliseconds).
long __DiffTime_mSec(const SystemTime& earlier, const SystemTime& later);

// ---- Operating system and processor ----

// Runs uname -s, -v and -r through the pipe; the first line of each, cut to 127 characters.
bool __GetOsInfo(OsInfo& out, OSError& err);
// Empty text and count 0.
bool __GetCpuInfo(CpuInfo& out);
// Always false on this platform.
bool __IsWow64Process();

// ---- Encoding ----

// The code set of the user's default locale: the locale of all categories is switched to the
// user's default, the code set read and the previous locale put back. Failure: OS error -1
// "__GetSystemDefaultLocale" with the text "System locale could not be set".
bool __GetSystemDefaultCodeset(std::string& out, OSError& err);
// Encoding facts as name=value entries: "LOCALE_CHARMAP=..." (from "locale charmap", quotes
// removed, when it gives a non-empty first line), then "CODESET=..." and "KW_ENCODING=..."
// with the default code set (left out when it cannot be determined). Always true; the list is
// cleared first.
bool __GetOsEncoding(TStrings& list);

// ---- Host ----

// The host name; failure: the system error with "GetHostName".
bool __GetHostName(std::string& out, OSError& err);
bool __GetCompName(std::string& out, OSError& err);
// The dotted IPv4 address of the own host name. When it cannot be resolved Out is
// "127.0.0.1" and the result false with the resolver's status as error ("GetIPAddress").
bool __GetIPAddress(std::string& out, OSError& err);
// True when Name denotes this host: null or "", the own name or "localhost" (without case),
// the dotted address 127.0.0.1 or the own address, or a dotted name whose part before the
// first dot is the own name (without case). Own name and address are looked up once.
bool __IsLocalMachine(const char* name);

// ---- Users and groups ----
// The files and directories this process creates from now on are readable and writable by
// its group (the group bits are cleared from the umask; the bits for others stay as they
// were). The top and work trees are shared by the listener's user and the operators through
// one group, so what one creates there the others must be able to fill, pack and remove.
void __ShareCreatedFilesWithGroup();

bool __GetUserProperties(UserProperties& out, OSError& err);
void __FreeUserProperties(UserProperties& record);
// The member names of Group, one line each (the text is created when absent, cleared
// otherwise). "" gives an empty text; an unknown group fails with ENOENT and the group name.
bool __GetAllGroupMembers(const char* group, TText& members, OSError& err);
// Flag 1 when the effective group's name is Group or the effective user is a listed member.
// "" gives Flag 0 and success; an unknown group fails with ENOENT and the group name.
bool __IsCurrUserMemberOfGroup(const char* group, int& flag, OSError& err);

// ---- Search paths and files ----

// The entries of PATH / LD_LIBRARY_PATH split at ":", one line each (the text is created when
// absent, cleared otherwise; an unset or empty variable gives none). False only when the
// text cannot be built.
bool __GetCurrPath(TText& entries);
bool __GetCurrLibPath(TText& entries);
// An absolute Name that exists is taken as it is; a relative one is looked up in each of
// Directories in order (an empty entry means the working directory) and the first existing
// file wins. Otherwise ENOENT with Name (null Name: "NULL").
bool __ExpandProgName(const char* name, const TTextRec* directories, std::string& path, OSError& err);
// "/dev/null".
void __GetNullDevice(std::string& out);
// An empty sorted list.
bool __GetAllDlls(TStringList& list);
// Writes "argc=%d" and one "argv[%d]=[%s]" line per argument as log lines to Log.
void __AppendCommandLineToLog(FILE* log, int argc, const char* const* argv);

// ---- Registry (this platform has none) ----
// The list queries clear their list and succeed; the value queries give "" and succeed.

bool __QueryClassesRootSubKeys(const char* key, TStrings& list, OSError& err);
bool __QueryLocalMachineSubKeys(const char* key, TStrings& list, OSError& err);
bool __QueryCurrentUserSubKeys(const char* key, TStrings& list, OSError& err);
bool __QueryLocalMachineSubKeys_OnRemoteComputer(const char* computer, const char* key, TStrings& list,
                                                 OSError& err);
bool __QueryClassesRoot(const char* key, TStrings& list, OSError& err);
bool __QueryLocalMachine(const char* key, TStrings& list, OSError& err);
bool __QueryCurrentUser(const char* key, TStrings& list, OSError& err);
bool __QueryLocalMachine_OnRemoteComputer(const char* computer, const char* key, TStrings& list,
                                          OSError& err);
bool __QueryClassesRootValue(const char* key, const char* name, std::string& value, OSError& err);
bool __QueryLocalMachineValue(const char* key, const char* name, std::string& value, OSError& err);
bool __QueryCurrentUserValue(const char* key, const char* name, std::string& value, OSError& err);
bool __QueryLocalMachineValue_OnRemoteComputer(const char* computer, const char* key, const char* name,
                                               std::string& value, OSError& err);

// Puts the module's process-wide state back to its start: host cache dropped, exit routine
// disarmed, termination handler forgotten (for tests).
void ResetUtilsState();

}  // namespace tak
