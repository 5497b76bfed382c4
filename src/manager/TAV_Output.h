// The output store: named directories under WORK/Output that collect the results of one
// collection run, their lock files in WORK/Locks, and the lists, sizes, status lines,
// clean-ups and packing into Output.tar that the manager performs on them.
//
// A lock is the file WORK/Locks/NAME.lock, created exclusively, so of several processes at
// most one holds an output; a held lock is never waited for (17 at once). A process has at
// most one output open, its current output, which keeps its lock until it is closed.
// Operations return true (1) / false (0) and fill the TAV error record passed last, reset at
// entry. Single-threaded: the current output is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "manager/TAV_Errors.h"

namespace tak {

// ---- Names ----

inline constexpr const char* kOutputTarFile = "Output.tar";
inline constexpr const char* kLatestKWServiceFile = "latest_kw_service";
inline constexpr const char* kUniqueOutputPrefix = "Out_";
inline constexpr char kStatusFieldSep = '\x01';  // MTIME, FILE and SIZE of a status line
// Attempts of the delete retry rule: one, then up to 60 more after 500 ms each.
inline constexpr int kDeleteRetryWaits = 60;
inline constexpr int kDeleteRetryWaitMs = 500;

// 1 to 256 characters of A-Z, a-z, 0-9, "_", "." and blank, and not "." or "..".
bool IsLegalOutputName(std::string_view name);

// ---- Locks ----

// Creates WORK/Locks/NAME.lock exclusively; an existing lock or a failed creation gives 17
// raised in `caller`'s name (with the OS error).
bool LockOutput(std::string_view name, std::string_view caller, TAVError& rec);
// Deletes the lock file; none there or not deletable gives 18.
bool UnLockOutput(std::string_view name, std::string_view caller, TAVError& rec);
// When an output is open: its lock removed and the output marked closed.
void UnLockCurrentOutput();

// ---- The current output ----

bool OutputDirOpened();
// The bare name / full directory of the open output; false and "" when none is open.
bool GetCurrentOutputName(std::string& name);
bool GetCurrentOutputDirSpec(std::string& path);
// Forgets the current output without touching its lock (for tests).
void ResetOutputStateForTest();

// ---- Creating, opening, closing, deleting ----

// Name legal (19); nothing open (15); lock (17); the directory must not exist yet and is
// created with its parents, else 10 with the OS error and the lock released. Then current.
bool CreateOutput(std::string_view name, TAVError& rec);
// As CreateOutput, but the directory must exist, else 13 and the lock released.
bool OpenOutput(std::string_view name, TAVError& rec);
// Name legal; an output open (16) and it is this one (20); unlocks and clears the current
// output. On 20 the open output keeps its lock.
bool CloseOutput(std::string_view name, TAVError& rec);
// A new directory WORK/Output/Out_<stamp>_NNN, neither locked nor opened; `name` its bare
// name. Failure: 11 with the Output directory as info.
bool CreateUniqueOutput(std::string& name, TAVError& rec);
// Name legal; lock (17: nothing is deleted); every file, then the directory, deleted with
// the retry rule (EACCES and EEXIST wait 500 ms, at most 60 waits; ENOENT of a file counts
// as done); 12 with the OS error otherwise. The lock is released on every path.
bool DeleteOutput(std::string_view name, TAVError& rec);

// ---- Packing ----

// Locks the output, appends its ".xml" files and its non-empty ".eref" and ".bref" files to
// WORK/Output/NAME/Output.tar, deletes them and the empty ".eref"/".bref" files, unlocks.
// `trace` is the tar writer's verbosity. All or nothing: the new archive is built as a copy
// of the old one beside it (Output.tar.part), the files appended, synced and renamed into
// place, so a pack that fails part-way (an empty document, a name too long for a tar header,
// a full disk) leaves Output.tar byte for byte as it was and every file in place, and a
// retry packs each file once. The packed files are deleted only once the new archive is on
// disk. Output.tar and the files to pack must be regular files (a symbolic link that a
// question program left would make the pack read or write outside the output): else 25 with
// tar code 7 and the entry in the OS cause. Failures: 50, 58, 25 "TarError:%d [NAME,
// ARCHIVE]" (with the OS cause when syncing or renaming failed), 33 when the old archive
// cannot be copied, 54 when a packed file cannot be deleted afterwards (the archive then
// holds it already).
bool PackOutput(int trace, std::string_view name, TAVError& rec);
// PackOutput, then `path` := WORK/Output/NAME/Output.tar.
bool GetOutput(int trace, std::string_view name, std::string& path, TAVError& rec);

// ---- Sizes, status lines and lists ----

// "%Y-%m-%d;%H:%M:%S" in local time followed by ".%03d" with the milliseconds.
void ConvertToTAVDateTime(std::time_t time, int milliseconds, std::string& text);
// Sum of the sizes of the files directly in the output as unsigned decimal text ("0" on
// entry). Failures: 50, 58.
bool GetSizeOutput(std::string_view name, std::string& size, TAVError& rec);
// The sorted status lines (MTIME 0x01 FILE 0x01 SIZE) of the output's files written to a new
// unique file in WORK/Temp; `path` its full name. Failures: 50, 59 (also for an entry that is
// not a regular file), 56, 65.
bool GetStatusOutput(std::string_view name, std::string& path, TAVError& rec);
// The last line of the sorted status list (the most recently modified file); "" when the
// output holds no file.
bool GetStatusLatestFile(std::string_view name, std::string& line, TAVError& rec);
// The sorted names of the outputs, one a line, in a new unique file in WORK/Temp; `path` its
// full name. Failures: 51, 56, 65.
bool ExistingOutput(std::string& path, TAVError& rec);

// ---- Clean-ups by age (seconds) ----
// Delete the files of WORK/Log "*.log", WORK/Temp "*.*" and WORK/Locks "*.lock" whose
// modification time lies more than `age` seconds before now. The first failure (50, 59, 54)
// stops the run.
bool DeleteLogFiles(long age, TAVError& rec);
bool DeleteTempFiles(long age, TAVError& rec);
bool DeleteLockFiles(long age, TAVError& rec);

// ---- The latest service document ----

// A name latest_kw_service may hold: a legal file name (no "/", no control byte, not "." or
// "..") of the form the service writer gives its documents, "kw_service_*.xml".
bool IsLegalKWServiceName(std::string_view service);
// The one line of WORK/Output/NAME/latest_kw_service; with `lock` the output is locked for
// the read. The file sits in a directory that question programs write into, so its line is
// outside input: anything but exactly one line that IsLegalKWServiceName accepts, or a line
// naming an entry of the output that is not a regular file (a symbolic link, a directory),
// gives 99 with the file and the problem as info. A name whose file is absent is accepted:
// after a pack the document lies in Output.tar. Every reader of the file goes through here.
bool GetLatestKWServiceName(std::string_view name, std::string& service, bool lock, TAVError& rec);

// ---- XML documents ----

// Moves the XML document `source` (plain) into the output as FILE (".xml" appended unless the
// extension is already "xml", case-sensitive) or, with an empty `file`, as a new unique
// ".xml" file, after checking it against its DTD, and records it as an additional document of
// the output: of the open service document when NAME is this process's open output, else of
// the output's newest closed one. A locked output must be this process's open output (16,
// 20); an unlocked one is locked for the call. A missing `source` is success without effect.
// Failures: 19, 22, 56, 24 with the XML cause, 33; after any of them (but 19) an event is
// written when an output is open and `source` is deleted.
bool PutGenericXml(std::string_view name, std::string_view file, const char* source, TAVError& rec);
// Checks an XML document held in memory against its DTD by way of a scrambled temporary file
// in WORK/Temp, removed again. Failures: 56, 65, 24 with the XML cause, 54.
bool CheckXmlData(const char* data, std::size_t length, TAVError& rec);

}  // namespace tak
