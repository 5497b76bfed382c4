// File utilities: a thin, uniform layer over the file system used by every other module.
//
// Existence tests, directory creation (whole paths included), unique file and directory names,
// lock files, whole-file load and save, line and record writing, time-stamped log lines, copy
// and move, directory listings and the reading of ODBC ini files. Every fallible operation
// returns true (1) on success and false (0) on failure, resets the OS error record passed last
// and fills it with the system error number and the file name; nothing here prints. The layer
// is used from one thread: the log writer builds its lines in a process-wide work buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/TStrings.h"
#include "base/TText.h"
#include "base/ErrorRecord.h"

namespace tak {

// ---- Records and constants ----

// Permission bits used by the layer.
inline constexpr unsigned kDirMode = 0770;        // new directories
inline constexpr unsigned kFullFileMode = 0770;   // __SetFullFilePermissions
inline constexpr unsigned kLockFileMode = 0660;   // new lock files
inline constexpr unsigned kLockDeleteMode = 0600; // lock files just before deletion
inline constexpr std::size_t kCopyBlockSize = 16384;
inline constexpr std::size_t kMaxCurrentDirLen = 255;
inline constexpr int kMaxUniqueNameCounter = 500;  // counters _000 .. _500 within one second
inline constexpr std::size_t kMaxUniqueHints = 64;  // name patterns whose last counter is kept

// Status of a regular file, each field a 32-bit value (times in seconds since the epoch).
// A file whose size or times do not fit is reported as EOVERFLOW rather than truncated.
struct FileStatus {
  int32_t Size = 0;
  int32_t AccessTime = 0;
  int32_t ModifyTime = 0;
  int32_t ChangeTime = 0;
};

// Where a file lives; on this platform nothing fills it beyond clearing.
struct FileLocationInfo {
  std::string Drive;
  std::string Server;
  std::string Share;
  std::string Directory;
  std::string FileName;
  std::string Extension;
};

// ---- Existence and paths ----

// 1 when Spec names an existing regular file / directory (symbolic links followed); null or
// empty Spec gives 0.
bool __FileExists(const char* spec);
bool __DirExists(const char* spec);
// 1 when Spec begins with "/" or with a one-letter drive, ":" and "/".
bool __IsAbsDir(const char* spec);
// Spec itself when it begins with "/", else working directory + "/" + Spec. Null or empty
// Spec (or an unknown working directory) fails with Out empty.
bool __GetAbsPath(const char* spec, std::string& out);
// The absolute form (__GetAbsPath) of Spec, which must name an existing file or directory;
// otherwise ENOENT with the absolute name (null Spec: ENOENT with "NULL"). Out is empty on
// failure.
bool __ExpandFileSpec(const char* spec, std::string& out, OSError& err);
// Same := 1 when both name the same file (device and inode); a missing one is an error.
bool __CompareFileSpecs(const char* specA, const char* specB, int& same, OSError& err);
bool __GetINode(const char* spec, uint64_t& inode, OSError& err);
// Status of a regular file; anything else (directory, device) is ENOENT with Spec.
bool __GetFileStatus(const char* spec, FileStatus& status, OSError& err);
// Status.Size; Size is 0 on failure.
bool __GetFileSize(const char* spec, int32_t& size, OSError& err);
void __GetFileLocationInfo(FileLocationInfo& info);

// ---- Directories ----

// Succeeds when Dir exists as a directory or is created (mode 0770). An existing entry of
// that name that is not a directory fails with EEXIST.
bool __MakeDirectory(const char* dir, OSError& err);
// Creates every missing level of Dir in turn (relative levels below the working directory; a
// leading one-letter drive "C:" is kept as it stands); the first failure stops with its error.
bool __ForceDirectories(const char* dir, OSError& err);
bool __RemoveDirectory(const char* dir, OSError& err);
bool __ChangeDirectory(const char* dir, OSError& err);
// The working directory, at most 255 characters (longer: ERANGE); Out empty on failure.
bool __GetCurrentDirectory(std::string& out, OSError& err);
// Creates and removes "AccessTest_" + date-time stamp in Dir; failure names Dir.
bool __CheckWriteAccess(const char* dir, OSError& err);

// ---- Unique names ----

// Out := Dir/Prefix + "%Y%m%d%H%M%S" + "_%03d" + Suffix for the first counter 0..500 whose
// name is free, created empty (file) or as a directory. Null Dir means the working
// directory, null Prefix/Suffix are empty. Creation is exclusive, so two processes never get
// the same name. The process remembers where the last search of a pattern ended and skips
// taken names by halving, so a busy second costs a few attempts per name. When all 501 names
// of the current second are taken, the call waits for the next second. Other failures: the
// system error naming the candidate, Out empty.
bool __CreateUniqueFileSpec(const char* dir, const char* prefix, const char* suffix, std::string& out,
                            OSError& err);
// As __CreateUniqueFileSpec, but the name is given to the open file Fd, written in Dir as an
// unnamed file (O_TMPFILE): the file appears under its name only now, complete. Failures:
// the system error naming the candidate (the file stays unnamed).
bool LinkUniqueFileSpec(int fd, const char* dir, const char* prefix, const char* suffix, std::string& out,
                        OSError& err);
bool __CreateUniqueDirSpec(const char* dir, const char* prefix, const char* suffix, std::string& out,
                           OSError& err);
// A new empty file "tmpXXXXXX" (system-unique) in the working directory; Out its full name.
// Failures carry the name "__GetTmpNam".
bool __GetTmpNam(std::string& out, OSError& err);

// ---- Files ----

// Creates an empty file; an existing file is EEXIST (17).
bool __TouchFile(const char* spec, OSError& err);
bool __CreateCP819File(const char* spec, OSError& err);
bool __DeleteFile(const char* spec, OSError& err);
// rename(); the error info names both, "From, To".
bool __MoveFile(const char* from, const char* to, OSError& err);
// Byte copy in blocks of 16384; the target is created or truncated. A failed write is its
// system error (EIO when none is known) with the target name. Copying a file onto itself is refused (EINVAL, "From, To") because
// truncating the target would destroy the source.
bool __CopyFile(const char* from, const char* to, OSError& err);
bool __ChMod(const char* spec, unsigned mode, OSError& err);
bool __SetFullFilePermissions(const char* spec, OSError& err);
// Exclusive create, write only, mode 0660; an existing file fails with EEXIST (17).
bool __CreateLockFile(const char* spec, OSError& err);
// Mode 0600, then delete.
bool __DeleteLockFile(const char* spec, OSError& err);

// ---- Whole-file load and save ----

// Writes Size bytes of Data, truncating. Null or empty Spec: ENOENT; a failed write: its
// system error (EIO when none is known).
bool __SaveDataToFile(const char* spec, const void* data, std::size_t size, OSError& err);
// Data := the whole file, exactly its size, no terminator added; Size := its size. An empty
// file gives an empty Data and Size 0. Null or empty Spec: ENOENT with the name ("NULL");
// short read: EIO. On any failure Data is empty and Size 0.
bool __LoadDataFromFile(const char* spec, std::vector<char>& data, std::size_t& size, OSError& err);

// ---- Writing to open streams ----

// A failed write is its system error (EIO when none is known) with an empty name; a null
// stream is ENOENT with "NULL".
bool __WriteDataToFile(FILE* stream, const void* data, std::size_t size, OSError& err);
// Text followed by the one byte TermChar; a null Text writes nothing and succeeds.
bool __WriteRecordToFile(FILE* stream, char termChar, const char* text, OSError& err);
// __WriteRecordToFile with '\n'.
bool __WriteLineToFile(FILE* stream, const char* text, OSError& err);
// Opens Spec for appending ("a+"), writes one line, closes.
bool __AppendLineToFile(const char* spec, const char* text, OSError& err);

// ---- Log lines ----

// One line "%Y-%m-%d %H:%M:%S : " + Text, then the stream is flushed. Reports no OS error;
// any failure returns 0. A null Text counts as empty.
bool __WriteLineToLog(FILE* stream, const char* text);
// Opens Spec for appending ("a"), writes one log line, closes.
bool __AppendLineToLog(const char* spec, const char* text);

// ---- Directory listings ----

// Mask rules: empty, "*" or two or more "*" match everything; no "*" means equal
// (case-sensitive); "*S" ends with S; "P*" begins with P; "P*S" both (parts may overlap).
bool FileNameMatchesMask(const char* name, const char* mask);
// Strings := Dir + "/" + name for every regular file / directory directly in Dir (symbolic
// links followed, "." and ".." skipped) whose name matches Mask, in the order the directory
// yields them. The list is cleared first; a directory that cannot be opened names Dir.
bool __GenerateOneLevelFileListOk(const char* dir, const char* mask, TStrings& strings, OSError& err);
bool __GenerateOneLevelDirListOk(const char* dir, const char* mask, TStrings& strings, OSError& err);

// ---- ODBC ini files ----
//
// Text lines; a section starts with a line beginning with "[" + name + "]" (leading blanks
// make it no header); lines whose first non-blank character is ";" are comments; entries are
// KEY=value. The reader works on the lines as read, byte by byte within each line, so long
// lines, a missing last newline, a missing "]", "=" without a key and binary bytes are all
// just text.

// Out := $ODBCINI; else $HOME + "/.odbc.ini"; else the home directory of the user from the
// password database + "/.odbc.ini". False (Out "") when none is known. Empty variables count
// as unset.
bool __GetDefaultODBCIniFSpec(std::string& out);
// Keys/Values := the entries of section Section of Lines, in file order: each line up to the
// next section header (a line holding "[" and after it "]") is cut at its first "=", key and
// value trimmed of white space, and kept when the value is not empty (no "=": the whole line
// is the key and the value empty). Comment lines inside the section are skipped. False when
// Lines, Keys or Values is absent, Section is null or empty, or the section is not found.
bool __GetBlockByKey(const TTextRec* lines, const char* section, TTextRec* keys, TTextRec* values);
// Names/Descriptions := the data sources of IniSpec (null or empty: the default ini file)
// listed in "[ODBC Data Sources]" (driver key "Driver") or, failing that, in
// "[ODBC 32 bit Data Sources]" (driver key "Driver32") whose own section names, under that
// exact key, a driver file that exists. No ini file known: ENOENT "ReadODBCIni"; neither list
// section: ENOENT "GetAllValidDSNs"; an unreadable file: the loader's error.
bool __GetAllValidDSNs(const char* iniSpec, TTextRec* names, TTextRec* descriptions, OSError& err);
// Keys/Values := all entries of section DSN (as __GetBlockByKey); a missing section (or a null
// DSN) is ENOENT "GetAllKeyValuesForDSN".
bool __GetAllKeyValuesForDSN(const char* iniSpec, const char* dsn, TTextRec* keys, TTextRec* values,
                             OSError& err);

// ---- Tests ----
// Releases the process-wide work buffers.
void ResetExtFilesState();

}  // namespace tak
