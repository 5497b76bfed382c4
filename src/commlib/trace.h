// The trace log every process of the system writes: time-stamped, numbered lines recording
// start-up, errors and, depending on a bit mask of trace flags, protocol events, hex dumps of
// frames and subsystem details.
//
// There is one trace per process. Lines go to the open trace file, or to standard error while
// none is open (also when the file cannot be opened). Tracing never fails its caller: open
// and write errors fall back to standard error or are ignored, and no line is cut. With
// rotation by size on, a full file becomes the old file ("x.log" -> "x.olg") and a new one is
// started. Single-threaded; the nesting depth only keeps rotation out of a trace call made
// while rotating.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tak {

// ---- Trace flags (the bits of the process's trace mask) ----
inline constexpr unsigned TRACE_RECV = 0x08;         // every received frame
inline constexpr unsigned TRACE_SENDRECV = 0x10;     // start/end of every send and receive
inline constexpr unsigned TRACE_COREDUMP = 0x800;    // start-up: arm the core-dump exit handler
inline constexpr unsigned TRACE_HEXDUMP = 0x1000;    // hex dump of every frame
inline constexpr unsigned TRACE_PROTOCOL = 0x2000;   // replies, NACKs, connects, warnings
inline constexpr unsigned TRACE_ERRORS = 0x4000;     // errors; always set
inline constexpr unsigned TRACE_VERBOSE = 0x8000;    // channel life cycle, look-ups, filter

// Default size limit of rotation by size, in bytes.
inline constexpr long kTraceDefaultLimit = 524800;
// Longest trace path kept (longer paths are cut).
inline constexpr std::size_t kTracePathMax = 1023;

// ---- Flags ----
// Stores (flags AND 0xF8FF) OR 0x4000: bits 0x100..0x400 and bits above 16 are dropped, the
// error bit is forced on.
void SetTraceFlag(unsigned flags);
// The current trace mask (0x4000 until set otherwise).
unsigned TraceCommLib();
// True when every bit of `flag` is set in the trace mask.
inline bool IsTraceOn(unsigned flag) { return (TraceCommLib() & flag) == flag; }
// True when any bit of `mask` is set in the trace mask.
inline bool TraceAny(unsigned mask) { return (TraceCommLib() & mask) != 0; }

// ---- Program identity ----
// The program name used in trace lines and messages; "?prg?" until set.
const char* ProgramName();
bool IsProgramNameSet();
// The process id printed in trace lines; set from the system at TraceInit/TraceReuse. A
// forked child that keeps tracing sets its own id here.
void TraceSetProcessId(unsigned long pid);

// ---- Opening and closing ----
// Line counter 0; closes any open trace; sets the program name (when not null), the type
// letter and the flags (as SetTraceFlag). With a path: remembers it and its old-file path,
// keeps an existing file as the old file, opens the path for writing (truncating). Without a
// path, or when the file cannot be opened, lines go to standard error.
void TraceInit(const char* path, const char* program, char type, unsigned flags);
// As TraceInit without a path; then with a path: remembers the names; unless `keep` is 1
// keeps the existing file as the old file (deletes it when the path has no old-file path);
// opens the path for appending.
void TraceReuse(const char* path, const char* program, char type, unsigned flags, int keep);
// Closes the trace file; later lines go to standard error.
void TraceClose();
// Flushes and closes `stream` (null: the trace file, replaced by standard error), then deletes
// the file at `path` when it is empty.
void TraceCloseRemoveEmpty(FILE* stream, const char* path);
// Moves the trace from `current` to `newPath`: closes the trace, deletes `current` when it is
// empty, keeps (".log") or deletes an earlier file at `newPath`, renames `current` to
// `newPath` and opens it for appending.
void TraceSwitch(const char* current, const char* newPath);
// Closes the trace and ends the process with `status`.
[[noreturn]] void TraceExit(int status);
// As TraceExit, deleting the trace file first when it is empty.
[[noreturn]] void TraceRemoveExit(int status);
// Rotation settings: mode 0 turns rotation by size on with `limit` bytes (a limit <= 0 keeps
// the current one); modes 1 and 2 store `period` for periodic rotation, which this system
// does not use; any other mode turns rotation off (the initial state). `count` is kept for
// callers of the periodic modes.
void TraceControl(int mode, long period, long limit, int count);

// ---- Writing ----
// One line "date;time.ms;letter;program;pid;line;message\n", flushed at once. A null format
// writes "NULL". May rotate the file afterwards (see TraceControl).
void TraceMesg(const char* format, ...) __attribute__((format(printf, 1, 2)));
// TraceMesg when any bit of `mask` is set in the trace mask. The arguments are evaluated
// whatever the mask, so a line whose arguments cost something keeps its own TraceAny test.
void TraceIf(unsigned mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The formatted text and a newline, without prefix, to `stream` (null: the trace); flushed.
void TraceLine(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Hex dump of `len` bytes through TraceLine: per 16 bytes the decimal offset, four big-endian
// words and the printable characters ('.' for bytes outside 32..126).
void TraceHexDump(FILE* stream, const void* data, std::size_t len);

// ---- Standard stream redirection ----
// Keeps an existing non-empty file at `path` as `oldPath` (deleting an earlier one; without
// an old path the file is appended to), deletes an empty one, then points `stream` (stdout or
// stderr) at `path` for appending, line-buffered. On failure the stream is left as it was,
// "failed to reopen %s [%s]\n" goes to standard error and the result is 7; else 0.
int Redirect(FILE* stream, const char* path, const char* oldPath);

// ---- Old-file naming ----
// "x.log" gives "x.olg"; any other path has no old file (returns false, `out` cleared).
bool TraceOldFilePath(const char* path, std::string& out);

// ---- For tests ----
// Closes any trace file and returns the whole trace state to its initial values.
void TraceResetForTest();
// The number of the last line written and the bytes written since the file was opened.
unsigned long TraceLineCount();
unsigned long TraceBytesWritten();

}  // namespace tak
