// The process's trace log: line format, file handling, rotation by size and hex dumps.
#include "commlib/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "commlib/GetTime.h"
#include "commlib/showsccs.h"
#include "commlib/sysfunc.h"
#include "base/Handles.h"

namespace tak {

namespace {

constexpr const char* kUnsetProgramName = "?prg?";
constexpr unsigned kFlagMask = 0xF8FF;
constexpr int kRotateBySize = 0;
constexpr int kRotateOff = -1;

// The one trace of this process.
struct TraceState {
  UniqueFile file;                          // open trace file; null = lines go to stderr
  std::string path;                         // trace file path, at most kTracePathMax bytes
  std::string oldPath;                      // its old-file path; empty = none
  std::string program = kUnsetProgramName;  // program name printed in every line
  bool programSet = false;                  // false while the name is still "?prg?"
  char type = '?';                          // process-type letter ('S' = component server)
  char pid[24] = {};                        // process id as printed; empty = not yet read
  unsigned flags = TRACE_ERRORS;            // the trace mask (TraceCommLib)
  unsigned long lines = 0;                  // number of the last line written
  unsigned long bytes = 0;                  // bytes written since the file was opened
  int depth = 0;                            // nesting depth of TraceMesg
  int rotationMode = kRotateOff;            // kRotateBySize, 1, 2 or off
  long limit = kTraceDefaultLimit;          // size limit of rotation by size
  long period = 0;                          // period of the periodic modes (unused here)
  int count = 0;                            // count given with the periodic modes
};

TraceState& State() {
  static TraceState state;
  return state;
}

// Restores errno on leaving, so tracing between a failing call and its errno check is safe.
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }

 private:
  int saved_;
};

FILE* Out() {
  TraceState& s = State();
  return s.file ? s.file.get() : stderr;
}

void SetPid(unsigned long pid) {
  TraceState& s = State();
  const auto id = static_cast<std::uint32_t>(pid);
  if ((id & 0xFFF00000u) == 0xFFF00000u) {
    std::snprintf(s.pid, sizeof s.pid, "%lx", static_cast<unsigned long>(id & 0xFFFFFu));
  } else {
    std::snprintf(s.pid, sizeof s.pid, "%lu", pid);
  }
}

bool IsEmptyFile(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Keeping the old file: the earlier old file goes, the current file takes its name. Without
// a current file the earlier old file stays.
void KeepOldFile(const char* path, const char* oldPath) {
  if (::access(path, F_OK) != 0) return;
  ::unlink(oldPath);
  ::rename(path, oldPath);
}

// Opens the trace file with `mode` ("w" or "a"), close-on-exec and line-buffered; on failure
// says so on standard error and leaves the trace there.
void OpenTraceFile(const char* mode) {
  TraceState& s = State();
  char fullMode[4] = {mode[0], 'e', '\0', '\0'};
  FILE* f = std::fopen(s.path.c_str(), fullMode);
  if (f == nullptr) {
    std::fprintf(stderr, "%s: failed to open log file %s\n", s.program.c_str(), s.path.c_str());
    return;
  }
  std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
  s.file.reset(f);
  s.bytes = 0;
}

// Remembers `path` and its old-file path; false (nothing remembered) when it is too long to
// keep, since a cut path would name another file.
bool RememberPath(const char* path) {
  TraceState& s = State();
  if (std::strlen(path) > kTracePathMax) {
    std::fprintf(stderr, "%s: failed to open log file %s\n", s.program.c_str(), path);
    s.path.clear();
    s.oldPath.clear();
    return false;
  }
  s.path = path;
  TraceOldFilePath(path, s.oldPath);
  return true;
}

void CloseFile() {
  TraceState& s = State();
  s.file.reset();
  s.bytes = 0;
}

// One trace text formatted from printf arguments: a short text stays in the object's own
// buffer, a longer one goes to the heap. A null format gives "NULL", a format error "".
class FormattedText {
 public:
  FormattedText(const char* format, va_list args) {
    if (format == nullptr) return;
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(stack_, sizeof stack_, format, args);
    if (n < 0) {
      text_ = {};
    } else if (static_cast<std::size_t>(n) < sizeof stack_) {
      text_ = {stack_, static_cast<std::size_t>(n)};
    } else {
      heap_.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(heap_.data(), heap_.size(), format, copy);
      heap_.resize(static_cast<std::size_t>(n));
      text_ = heap_;
    }
    va_end(copy);
  }
  FormattedText(const FormattedText&) = delete;
  FormattedText& operator=(const FormattedText&) = delete;

  std::string_view view() const { return text_; }

 private:
  char stack_[1024];
  std::string heap_;
  std::string_view text_ = "NULL";
};

void CountWritten(FILE* target, int n) {
  TraceState& s = State();
  if (n > 0 && s.file && target == s.file.get()) s.bytes += static_cast<unsigned long>(n);
}

// The full file becomes the old file and a new one is started; the line count goes on.
void Rotate() {
  TraceState& s = State();
  const std::string path = s.path;
  const unsigned long lines = s.lines;
  CloseFile();
  TraceReuse(path.c_str(), nullptr, s.type, s.flags, 0);
  s.lines = lines;
}

}  // namespace

TAK_IDENT(trace, "@(#)trace.cpp\t1.0 2024-06-01")

// ---- Flags and identity ----

void SetTraceFlag(unsigned flags) { State().flags = (flags & kFlagMask) | TRACE_ERRORS; }

unsigned TraceCommLib() { return State().flags; }

const char* ProgramName() { return State().program.c_str(); }

bool IsProgramNameSet() { return State().programSet; }

void TraceSetProcessId(unsigned long pid) { SetPid(pid); }

bool TraceOldFilePath(const char* path, std::string& out) {
  out.clear();
  if (path == nullptr) return false;
  const std::string_view p(path);
  constexpr std::string_view kLog = ".log";
  if (p.size() < kLog.size() || p.substr(p.size() - kLog.size()) != kLog) return false;
  out.assign(p.substr(0, p.size() - kLog.size()));
  out += ".olg";
  return true;
}

// ---- Opening and closing ----

void TraceInit(const char* path, const char* program, char type, unsigned flags) {
  ErrnoGuard keepErrno;
  TraceState& s = State();
  s.lines = 0;
  CloseFile();
  if (program != nullptr) {
    s.program = program;
    s.programSet = true;
  }
  s.type = type;
  SetTraceFlag(flags);
  SetPid(SysGetPid());
  s.path.clear();
  s.oldPath.clear();
  if (path == nullptr || !RememberPath(path)) return;
  if (!s.oldPath.empty()) KeepOldFile(s.path.c_str(), s.oldPath.c_str());
  OpenTraceFile("w");
}

void TraceReuse(const char* path, const char* program, char type, unsigned flags, int keep) {
  ErrnoGuard keepErrno;
  TraceInit(nullptr, program, type, flags);
  if (path == nullptr || !RememberPath(path)) return;
  TraceState& s = State();
  if (keep != 1) {
    if (!s.oldPath.empty()) {
      KeepOldFile(s.path.c_str(), s.oldPath.c_str());
    } else {
      ::unlink(s.path.c_str());
    }
  }
  OpenTraceFile("a");
}

void TraceClose() {
  ErrnoGuard keepErrno;
  CloseFile();
}

void TraceCloseRemoveEmpty(FILE* stream, const char* path) {
  ErrnoGuard keepErrno;
  TraceState& s = State();
  if (stream == nullptr || (s.file && stream == s.file.get())) {
    CloseFile();
  } else {
    std::fflush(stream);
    std::fclose(stream);
  }
  if (path != nullptr && IsEmptyFile(path)) ::unlink(path);
}

void TraceSwitch(const char* current, const char* newPath) {
  ErrnoGuard keepErrno;
  TraceState& s = State();
  CloseFile();
  if (current != nullptr && IsEmptyFile(current)) ::unlink(current);
  if (newPath == nullptr || !RememberPath(newPath)) return;
  if (!s.oldPath.empty()) {
    KeepOldFile(s.path.c_str(), s.oldPath.c_str());
  } else {
    ::unlink(s.path.c_str());
  }
  if (current != nullptr) ::rename(current, s.path.c_str());
  OpenTraceFile("a");
}

void TraceExit(int status) {
  TraceClose();
  std::exit(status);
}

void TraceRemoveExit(int status) {
  TraceState& s = State();
  CloseFile();
  if (!s.path.empty() && IsEmptyFile(s.path.c_str())) ::unlink(s.path.c_str());
  std::exit(status);
}

void TraceControl(int mode, long period, long limit, int count) {
  TraceState& s = State();
  switch (mode) {
    case kRotateBySize:
      s.rotationMode = kRotateBySize;
      if (limit > 0) s.limit = limit;
      break;
    case 1:
    case 2:
      s.rotationMode = mode;
      s.period = period;
      s.count = count;
      break;
    default:
      s.rotationMode = kRotateOff;
      break;
  }
}

// ---- Writing ----

namespace {

// Writes one trace line holding `message`; may rotate the file afterwards.
void WriteTraceLine(std::string_view message) {
  TraceState& s = State();
  ++s.depth;
  ++s.lines;
  if (s.pid[0] == '\0') SetPid(SysGetPid());

  long seconds = 0;
  long ms = 0;
  GetTime(seconds, ms);
  char stamp[64];
  TimeStamp(stamp, sizeof stamp, seconds, ms);

  FILE* out = Out();
  const int n = std::fprintf(out, "%s;%c;%s;%s;%lu;%.*s\n", stamp, s.type, s.program.c_str(),
                             s.pid, s.lines, static_cast<int>(message.size()), message.data());
  std::fflush(out);
  CountWritten(out, n);

  if (s.file && s.rotationMode == kRotateBySize && s.depth == 1 &&
      s.bytes >= static_cast<unsigned long>(s.limit)) {
    Rotate();
  }
  --s.depth;
}

// One trace line from a format and its arguments.
void TraceMesgV(const char* format, va_list args) {
  ErrnoGuard keepErrno;
  const FormattedText formatted(format, args);
  WriteTraceLine(formatted.view());
}

}  // namespace

void TraceMesg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceMesgV(format, args);
  va_end(args);
}

void TraceIf(unsigned mask, const char* format, ...) {
  if (!TraceAny(mask)) return;
  va_list args;
  va_start(args, format);
  TraceMesgV(format, args);
  va_end(args);
}

void TraceLine(FILE* stream, const char* format, ...) {
  ErrnoGuard keepErrno;
  va_list args;
  va_start(args, format);
  const FormattedText formatted(format, args);
  va_end(args);
  const std::string_view text = formatted.view();
  FILE* out = stream != nullptr ? stream : Out();
  const int n = std::fprintf(out, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out);
  CountWritten(out, n);
}

void TraceHexDump(FILE* stream, const void* data, std::size_t len) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (bytes == nullptr) return;
  // Width of the hex part of a full line: "%04d:  %08X %08X %08X %08X".
  constexpr std::size_t kHexWidth = 42;
  char line[128];
  for (std::size_t offset = 0; offset < len; offset += 16) {
    const std::size_t count = len - offset < 16 ? len - offset : 16;
    const unsigned char* p = bytes + offset;
    auto word = [p](std::size_t i) {
      return static_cast<unsigned>(p[i]) << 24 | static_cast<unsigned>(p[i + 1]) << 16 |
             static_cast<unsigned>(p[i + 2]) << 8 | static_cast<unsigned>(p[i + 3]);
    };
    int pos;
    if (count == 16) {
      pos = std::snprintf(line, sizeof line, "%04d:  %08X %08X %08X %08X",
                          static_cast<int>(offset), word(0), word(4), word(8), word(12));
    } else {
      pos = std::snprintf(line, sizeof line, "%04d: ", static_cast<int>(offset));
      std::size_t i = 0;
      for (; i + 4 <= count; i += 4) {
        pos += std::snprintf(line + pos, sizeof line - pos, " %08X", word(i));
      }
      if (i < count) line[pos++] = ' ';
      for (; i < count; ++i) pos += std::snprintf(line + pos, sizeof line - pos, "%02X", p[i]);
      while (static_cast<std::size_t>(pos) < kHexWidth) line[pos++] = ' ';
    }
    line[pos++] = '\t';
    for (std::size_t i = 0; i < count; ++i) {
      line[pos++] = (p[i] >= 32 && p[i] <= 126) ? static_cast<char>(p[i]) : '.';
    }
    line[pos] = '\0';
    TraceLine(stream, "%s", line);
  }
}

// ---- Standard stream redirection ----

int Redirect(FILE* stream, const char* path, const char* oldPath) {
  if (stream == nullptr || path == nullptr) return CL_BAD_ARGUMENT;
  struct stat st {};
  if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size == 0) {
      ::unlink(path);
    } else if (oldPath != nullptr && *oldPath != '\0') {
      KeepOldFile(path, oldPath);
    }
  }
  std::fflush(stream);
  // Open and duplicate instead of freopen, so a failure leaves the stream where it was.
  const UniqueFd fd(OpenFd(path, O_WRONLY | O_CREAT | O_APPEND, 0666));
  if (!fd.valid() || ::dup2(fd.get(), ::fileno(stream)) < 0) {
    std::fprintf(stderr, "failed to reopen %s [%s]\n", path, std::strerror(errno));
    return CL_OPEN_FAILED;
  }
  std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
  return CL_OK;
}

// ---- For tests ----

void TraceResetForTest() {
  TraceState& s = State();
  CloseFile();
  s = TraceState{};
}

unsigned long TraceLineCount() { return State().lines; }

unsigned long TraceBytesWritten() { return State().bytes; }

}  // namespace tak
