// Tar archives: the small ustar writer and reader with which the output store packs result
// files into an archive and installation and XML output unpack archives.
//
// The writer puts POSIX ustar headers for regular files into 512-byte blocks, buffers its
// output in records of 20 blocks (10240 bytes, written as whole records) and ends the archive
// with zero blocks as LS_TAREND says. The reader lists an archive, extracts it, or finds its
// end so that more files can be appended. Every operation returns one of the TAR_ codes
// below and reports each error once, with the file's name, on the message stream or to the
// message callback set by TarInit.
//
// Extraction is confined to its target directory: a member with an absolute name, a ".."
// component, or a path that runs through a symbolic link already present below the target is
// refused (TAR_UNSUPPORTED) and nothing is written outside the target. Existing files are
// replaced (unlinked and created anew), never written through. Header fields are checked
// before they are used: a header that claims more data than the archive holds is an error.
//
// Single-threaded: the message settings, the name-list callback, the LS_TAREND setting and the
// cached user and group look-ups are process-wide state of this module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tak {

// ---- Result codes ----
inline constexpr int TAR_OK = 0;
inline constexpr int TAR_SKIPPED = 1;  // archive written, but some files were skipped
inline constexpr int TAR_INPUT = 2;    // input file (or archive to extract) unreadable
inline constexpr int TAR_OUTPUT = 3;   // output not created; archive not opened to list/append
inline constexpr int TAR_READ = 4;     // read error, premature end of input
inline constexpr int TAR_WRITE = 5;    // write error
inline constexpr int TAR_NAME_TOO_LONG = 6;  // name does not fit the header
inline constexpr int TAR_UNSUPPORTED = 7;    // file type not supported; unsafe member refused
inline constexpr int TAR_IS_DIRECTORY = 8;   // directory skipped
inline constexpr int TAR_EMPTY = 9;          // empty input file not packed
inline constexpr int TAR_CHECKSUM = 10;      // checksum error, unreadable numeric field
inline constexpr int TAR_SEEK = 11;          // seek error
inline constexpr int TAR_MKDIR = 12;         // directory not created
inline constexpr int TAR_NO_MEMORY = 13;     // no memory for a file name
inline constexpr int TAR_DIR_QUEUED = 14;    // directory queued to be packed later

// ---- Flags of TarCreate ----
inline constexpr int TAR_LAST_COMPONENT = 1;  // store only the last path component as name
inline constexpr int TAR_DESCEND = 2;         // pack the entries of a listed directory (one level)
inline constexpr int TAR_COUNT_SIZE = 4;      // determine a file's size by reading it
inline constexpr int TAR_QUEUE_DIRS = 8;      // queue directories met inside a directory

// ---- Modes of TarExtract ----
inline constexpr int TAR_LIST = 0;
inline constexpr int TAR_EXTRACT = 1;
inline constexpr int TAR_FIND_END = 2;

// ---- Callbacks ----
// Receives each message line (printf style; the module always passes "%s" and the text, so
// TraceMesg fits).
using TarMessageCallback = void (*)(const char* format, ...);
// One file handed out by a name-list callback. Path is the file to pack; the optional fields
// are the name to store it under (null: as without the callback), the word "copy" (determine
// this file's size by reading it, as flag 4) and the mode bits as a decimal number (null: the
// file's own mode). The texts must stay valid until the next call of the callback.
struct TarFileName {
  const char* Path = nullptr;
  const char* Name = nullptr;
  const char* Copy = nullptr;
  const char* Mode = nullptr;
};
// Fills `file` with the next file and returns true, or returns false after the last one.
using TarFileNameCallback = bool (*)(TarFileName& file);
// A conversion hook; stored by TarConversionFunction and never called by the tar operations.
using TarConversionHook = int (*)(const char* path);

// ---- Settings ----
// Message settings for the following calls: messages go to `callback` when given, else to
// `stream` (null: standard error) as "<program>: " (when `program` is given), the text and
// " [<system error text>]" where there is one; the callback gets "<text>" or "<text> [<error
// text>]". With `verbose` 0 the verbose notices (skipped files, the per-file listing
// "a <path> <n>K", changed sizes) are left out. Also forgets the name-list callback and the
// conversion hook and reads LS_TAREND: starting with 0, n or N one zero block ends an archive;
// with 2, b or B two zero blocks and zero blocks up to the end of the record; otherwise two
// zero blocks. Without a TarInit the first operation behaves as after TarInit(null, null, 0,
// null).
void TarInit(const char* program, FILE* stream, int verbose, TarMessageCallback callback);
// Makes TarCreate and TarAppend take their files from `callback` instead of the list of names
// (null: back to the list).
void TarGetFileNames(TarFileNameCallback callback);
// Stores `hook` (reports "TarConversionFunction: converison disabled" for null).
void TarConversionFunction(TarConversionHook hook);
// Nothing to do on this platform.
void TarBinaryMode();
// The system text of the last write error of the last operation, or "".
const char* TarLastWriteError();

// ---- Writing ----
// Creates `archive` (mode 0666 before the file-creation mask, truncating an existing file) and
// packs the files of the null-terminated list `names` with `flags` (TAR_LAST_COMPONENT ...).
// Returns 0; 1 when the archive was written but some files were skipped (unreadable, empty,
// directories, unsupported types); 6 when some name did not fit the header (the run goes on);
// or the code of the error that stopped the run. An archive into which nothing was written is
// deleted. Leading "/" characters are dropped from the names stored in the archive.
int TarCreate(const char* archive, int flags, const char* const* names);
// Appends the files of `names` (flag TAR_LAST_COMPONENT) to an existing archive, writing the
// first new header where the archive's first end block was; creates the archive (TarCreate)
// when it does not exist. Codes as TarCreate, plus those of finding the end (TarExtract mode
// 2) and 11 when the archive cannot be positioned. An append that packs no file leaves the
// archive as it was.
int TarAppend(const char* archive, const char* const* names);

// ---- Reading ----
// Mode 0 lists the members, one line each ("Extract: " and the line to the message callback,
// else to standard output); mode 1 extracts regular files and directories below `directory`
// (null: the working directory), creating missing directories; mode 2 only checks the archive
// up to its end. Returns 0 at the archive's end block (or at its end when it stops at a block
// boundary), else the first error's code; a failed extraction leaves what was extracted
// before it.
int TarExtract(const char* archive, int mode, const char* directory);

// One member of an archive as TarListMembers finds it: its name (prefix joined, backslashes
// turned into "/"), whether it is a regular file, and where its data lies in the archive.
struct TarMemberInfo {
  std::string Name;
  bool Regular = false;
  std::uint64_t DataOffset = 0;
  std::uint64_t Size = 0;
};
// Lists the members of `archive` without extracting or printing them, so that a reader can
// take a member's bytes straight from the archive (pread of Size bytes at DataOffset). The
// headers are checked as TarExtract checks them (checksum, numbers, data beyond the end).
// Returns 0 with `members` in archive order, else the code of the first error (reported on
// the message channel with the archive's name); `members` is cleared first.
int TarListMembers(const char* archive, std::vector<TarMemberInfo>& members);

// ---- For tests ----
// Returns the module's state to its initial values (as if TarInit had never run; the cached
// user and group names and the last write error forgotten).
void TarResetForTest();

}  // namespace tak
