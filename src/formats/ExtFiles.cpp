// File utilities over POSIX: descriptors, streams and directory handles are held by small
// RAII wrappers, interrupted system calls are retried, and every errno goes into the OS
// error record through SetOSError with the name of the file it concerns.
#include "formats/ExtFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <unordered_map>

#include "base/Clock.h"
#include "base/ExtStrings.h"
#include "base/Handles.h"

namespace tak {

namespace {

// ---- Process-wide state ----

// Where the search for a unique name of one pattern (directory, prefix and suffix) starts
// again: the second of the last name handed out and the counter after it.
struct UniqueNameHint {
  std::string Stamp;
  int Next = 0;
};

struct ExtFilesState {
  std::string LogLine;  // work buffer of __WriteLineToLog; grows to the longest line written
  std::unordered_map<std::string, UniqueNameHint> UniqueHints;  // by directory/prefix\0suffix
};

ExtFilesState& State() {
  static ExtFilesState state;
  return state;
}

const char kOdbcIniName[] = ".odbc.ini";

const char* NameOrNull(const char* spec) { return spec ? spec : "NULL"; }

// The cause of a failed write: errno (a full file system is ENOSPC, not an I/O error), or EIO
// when the failing call left none.
int WriteErrno() { return errno != 0 ? errno : EIO; }
bool IsEmpty(const char* spec) { return spec == nullptr || *spec == '\0'; }

// "From, To" names for errors that concern two files.
std::string PairName(const char* from, const char* to) {
  std::string out(NameOrNull(from));
  out += ", ";
  out += NameOrNull(to);
  return out;
}

// Dir + "/" + name without doubling a separator that Dir already ends with.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Resets Err; a null or empty name is refused with ENOENT (info "NULL" for null).
bool CheckName(const char* spec, OSError& err) {
  InitOSError(err);
  if (!IsEmpty(spec)) return true;
  SetOSError(ENOENT, NameOrNull(spec), err);
  return false;
}

// Records an error and returns false, for one-line failure exits.
bool Fail(int errnum, const char* info, OSError& err) {
  SetOSError(errnum, info, err);
  return false;
}

// A path call returning 0 or -1 on a checked name; a failure carries errno and the name.
template <class Call>
bool PathCall(const char* spec, OSError& err, Call&& call) {
  if (!CheckName(spec, err)) return false;
  if (call(spec) != 0) return Fail(errno, spec, err);
  return true;
}

// Creates `spec` exclusively (write only) and closes it again: 0, or errno (EEXIST when the
// name is taken).
int CreateExclusive(const char* spec, mode_t mode) {
  UniqueFd fd(OpenFd(spec, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!fd.valid()) return errno;
  return fd.Close();
}

bool CreateNamedExclusive(const char* spec, mode_t mode, OSError& err) {
  if (!CheckName(spec, err)) return false;
  if (const int e = CreateExclusive(spec, mode); e != 0) return Fail(e, spec, err);
  return true;
}

bool StatMode(const char* spec, mode_t kind) {
  if (IsEmpty(spec)) return false;
  struct stat st;
  return ::stat(spec, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool FitsInt32(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

// ---- Existence and paths ----

bool __FileExists(const char* spec) { return StatMode(spec, S_IFREG); }
bool __DirExists(const char* spec) { return StatMode(spec, S_IFDIR); }

bool __IsAbsDir(const char* spec) {
  if (spec == nullptr) return false;
  if (spec[0] == '/') return true;
  // A one-letter drive: letter, ":" and "/" (each byte checked before the next is read).
  return ((spec[0] >= 'A' && spec[0] <= 'Z') || (spec[0] >= 'a' && spec[0] <= 'z')) && spec[1] == ':' &&
         spec[2] == '/';
}

bool __GetCurrentDirectory(std::string& out, OSError& err) {
  InitOSError(err);
  out.clear();
  char buf[kMaxCurrentDirLen + 1];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(errno, "__GetCurrentDirectory", err);
  out = buf;
  return true;
}

bool __GetAbsPath(const char* spec, std::string& out) {
  out.clear();
  if (IsEmpty(spec)) return false;
  if (spec[0] == '/') {
    out = spec;
    return true;
  }
  OSError err;
  std::string cwd;
  if (!__GetCurrentDirectory(cwd, err)) return false;
  out = JoinPath(cwd, spec);
  return true;
}

bool __ExpandFileSpec(const char* spec, std::string& out, OSError& err) {
  InitOSError(err);
  out.clear();
  if (spec == nullptr) return Fail(ENOENT, "NULL", err);
  std::string abs;
  if (!__GetAbsPath(spec, abs) || !(__FileExists(abs.c_str()) || __DirExists(abs.c_str()))) {
    return Fail(ENOENT, abs.empty() ? spec : abs.c_str(), err);
  }
  out = std::move(abs);
  return true;
}

bool __CompareFileSpecs(const char* specA, const char* specB, int& same, OSError& err) {
  same = 0;
  if (!CheckName(specA, err) || !CheckName(specB, err)) return false;
  struct stat a, b;
  if (::stat(specA, &a) != 0) return Fail(errno, specA, err);
  if (::stat(specB, &b) != 0) return Fail(errno, specB, err);
  same = (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ? 1 : 0;
  return true;
}

bool __GetINode(const char* spec, uint64_t& inode, OSError& err) {
  inode = 0;
  if (!CheckName(spec, err)) return false;
  struct stat st;
  if (::stat(spec, &st) != 0) return Fail(errno, spec, err);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool __GetFileStatus(const char* spec, FileStatus& status, OSError& err) {
  status = FileStatus{};
  if (!CheckName(spec, err)) return false;
  struct stat st;
  if (::stat(spec, &st) != 0) return Fail(errno, spec, err);
  if (!S_ISREG(st.st_mode)) return Fail(ENOENT, spec, err);
  // The record holds 32-bit values; a value that does not fit is an overflow, as a 32-bit
  // stat reports it, never a silently cut number.
  if (!FitsInt32(st.st_size) || !FitsInt32(st.st_atime) || !FitsInt32(st.st_mtime) || !FitsInt32(st.st_ctime))
    return Fail(EOVERFLOW, spec, err);
  status.Size = static_cast<int32_t>(st.st_size);
  status.AccessTime = static_cast<int32_t>(st.st_atime);
  status.ModifyTime = static_cast<int32_t>(st.st_mtime);
  status.ChangeTime = static_cast<int32_t>(st.st_ctime);
  return true;
}

bool __GetFileSize(const char* spec, int32_t& size, OSError& err) {
  FileStatus status;
  const bool ok = __GetFileStatus(spec, status, err);
  size = ok ? status.Size : 0;
  return ok;
}

void __GetFileLocationInfo(FileLocationInfo& info) { info = FileLocationInfo{}; }

// ---- Directories ----

bool __MakeDirectory(const char* dir, OSError& err) {
  if (!CheckName(dir, err)) return false;
  if (::mkdir(dir, kDirMode) == 0) return true;
  const int e = errno;
  // An existing directory is what was asked for; an existing file of that name is not.
  if (e == EEXIST && __DirExists(dir)) return true;
  return Fail(e, dir, err);
}

bool __ForceDirectories(const char* dir, OSError& err) {
  if (!CheckName(dir, err)) return false;
  if (__DirExists(dir)) return true;
  std::string_view rest(dir);
  std::string path;
  path.reserve(rest.size() + 1);
  // A leading one-letter drive ("C:") starts the path as it stands.
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    path.append(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  if (!rest.empty() && rest.front() == '/') path += '/';
  // Each piece in turn; empty pieces (doubled or trailing "/") add nothing.
  bool ok = true;
  ForEachField('/', rest, [&](std::string_view piece) {
    if (!ok || piece.empty()) return;
    path.append(piece);
    ok = __MakeDirectory(path.c_str(), err);
    path += '/';
  });
  return ok;
}

bool __RemoveDirectory(const char* dir, OSError& err) { return PathCall(dir, err, ::rmdir); }

bool __ChangeDirectory(const char* dir, OSError& err) { return PathCall(dir, err, ::chdir); }

bool __CheckWriteAccess(const char* dir, OSError& err) {
  if (!CheckName(dir, err)) return false;
  std::string stamp;
  GetDateTimeStrForFileNames(stamp);
  const std::string probe = JoinPath(dir, "AccessTest_" + stamp);
  if (const int e = CreateExclusive(probe.c_str(), 0600); e != 0) return Fail(e, dir, err);
  if (::unlink(probe.c_str()) != 0) return Fail(errno, dir, err);
  return true;
}

// ---- Unique names ----

namespace {

// Shared walk of the unique-name candidates. `create` makes the entry exclusively and
// returns 0, or errno (EEXIST: try the next candidate).
template <class Create>
bool CreateUnique(const char* dir, const char* prefix, const char* suffix, std::string& out, OSError& err,
                  Create&& create) {
  InitOSError(err);
  out.clear();
  std::string directory;
  if (IsEmpty(dir)) {
    if (!__GetCurrentDirectory(directory, err)) return false;
  } else {
    directory = dir;
  }
  const std::string_view prefixText = prefix ? prefix : "";
  const std::string_view suffixText = suffix ? suffix : "";
  auto& hints = State().UniqueHints;
  if (hints.size() > kMaxUniqueHints) hints.clear();
  std::string key = directory;
  key.append(1, '/').append(prefixText).append(1, '\0').append(suffixText);
  UniqueNameHint& hint = hints[key];

  std::string stamp;
  std::string candidate;
  const auto name = [&](int n) {
    char counter[16];
    std::snprintf(counter, sizeof counter, "_%03d", n);
    candidate.assign(directory);
    candidate += '/';
    candidate.append(prefixText).append(stamp).append(counter).append(suffixText);
    return candidate.c_str();
  };
  for (;;) {
    // The stamp is taken for every candidate, so the counter restarts when the second changes.
    GetDateStrForFileNames(stamp);
    if (hint.Stamp != stamp) {
      hint.Stamp = stamp;
      hint.Next = 0;
    }
    if (hint.Next > kMaxUniqueNameCounter) {
      // Every counter of this second is taken: the next name is one of the next second.
      const SystemTime now = ReadWallClock();
      const long ms = 1000 - now.Milliseconds;
      struct timespec pause {0, ms * 1000000L};
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
      continue;
    }
    // Creating exclusively decides "free" and "taken" in one step, so a name checked free
    // cannot be taken by another process before it is created.
    const int n = hint.Next;
    const int e = create(name(n));
    if (e == 0) {
      hint.Next = n + 1;
      break;
    }
    if (e != EEXIST) return Fail(e, candidate.c_str(), err);
    // Taken, by this process earlier or by another: names are handed out in counter order, so
    // the first free one is found by halving the range instead of trying each in turn.
    int low = n + 1;
    int high = kMaxUniqueNameCounter + 1;
    while (low < high) {
      const int mid = low + (high - low) / 2;
      struct stat st {};
      if (::lstat(name(mid), &st) == 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    hint.Next = low;
  }
  out = std::move(candidate);
  return true;
}

}  // namespace

bool __CreateUniqueFileSpec(const char* dir, const char* prefix, const char* suffix, std::string& out,
                            OSError& err) {
  return CreateUnique(dir, prefix, suffix, out, err, [](const char* spec) { return CreateExclusive(spec, 0666); });
}

bool LinkUniqueFileSpec(int fd, const char* dir, const char* prefix, const char* suffix, std::string& out,
                        OSError& err) {
  // An unnamed file is linked through its descriptor's entry in /proc, which needs no
  // privilege (unlike AT_EMPTY_PATH).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return CreateUnique(dir, prefix, suffix, out, err, [&](const char* spec) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, spec, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  });
}

bool __CreateUniqueDirSpec(const char* dir, const char* prefix, const char* suffix, std::string& out,
                           OSError& err) {
  return CreateUnique(dir, prefix, suffix, out, err,
                      [](const char* spec) { return ::mkdir(spec, kDirMode) == 0 ? 0 : errno; });
}

bool __GetTmpNam(std::string& out, OSError& err) {
  InitOSError(err);
  out.clear();
  std::string name;
  if (!__GetCurrentDirectory(name, err)) return Fail(err.Code, "__GetTmpNam", err);
  name = JoinPath(name, "tmpXXXXXX");
  UniqueFd fd(RetryOnEintr([&] { return ::mkstemp(name.data()); }));
  if (!fd.valid()) return Fail(errno, "__GetTmpNam", err);
  if (const int e = fd.Close(); e != 0) return Fail(e, "__GetTmpNam", err);
  out = std::move(name);
  return true;
}

// ---- Files ----

bool __TouchFile(const char* spec, OSError& err) { return CreateNamedExclusive(spec, 0666, err); }

bool __CreateCP819File(const char* spec, OSError& err) { return __TouchFile(spec, err); }

bool __DeleteFile(const char* spec, OSError& err) { return PathCall(spec, err, ::unlink); }

bool __MoveFile(const char* from, const char* to, OSError& err) {
  InitOSError(err);
  if (IsEmpty(from) || IsEmpty(to)) return Fail(ENOENT, PairName(from, to).c_str(), err);
  if (::rename(from, to) != 0) return Fail(errno, PairName(from, to).c_str(), err);
  return true;
}

bool __CopyFile(const char* from, const char* to, OSError& err) {
  if (!CheckName(from, err) || !CheckName(to, err)) return false;
  UniqueFd src(OpenFd(from, O_RDONLY));
  struct stat srcSt;
  if (!src.valid() || ::fstat(src.get(), &srcSt) != 0) return Fail(errno, from, err);
  // The target is opened without truncation first: when it is the source itself, truncating
  // would destroy the data about to be copied.
  UniqueFd dst(OpenFd(to, O_WRONLY | O_CREAT, 0666));
  struct stat dstSt;
  if (!dst.valid() || ::fstat(dst.get(), &dstSt) != 0) return Fail(errno, to, err);
  if (srcSt.st_dev == dstSt.st_dev && srcSt.st_ino == dstSt.st_ino)
    return Fail(EINVAL, PairName(from, to).c_str(), err);
  if (RetryOnEintr([&] { return ::ftruncate(dst.get(), 0); }) != 0) return Fail(errno, to, err);
  std::array<char, kCopyBlockSize> block;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(src.get(), block.data(), block.size()); });
    if (n < 0) return Fail(errno, from, err);
    if (n == 0) break;
    if (!WriteAll(dst.get(), block.data(), static_cast<std::size_t>(n))) return Fail(WriteErrno(), to, err);
  }
  if (const int e = dst.Close(); e != 0) return Fail(e, to, err);
  return true;
}

bool __ChMod(const char* spec, unsigned mode, OSError& err) {
  return PathCall(spec, err, [mode](const char* path) { return ::chmod(path, static_cast<mode_t>(mode)); });
}

bool __SetFullFilePermissions(const char* spec, OSError& err) { return __ChMod(spec, kFullFileMode, err); }

bool __CreateLockFile(const char* spec, OSError& err) { return CreateNamedExclusive(spec, kLockFileMode, err); }

bool __DeleteLockFile(const char* spec, OSError& err) {
  // A failed chmod is not an error of its own: the unlink decides and reports.
  return PathCall(spec, err, [](const char* path) {
    (void)::chmod(path, kLockDeleteMode);
    return ::unlink(path);
  });
}

// ---- Whole-file load and save ----

bool __SaveDataToFile(const char* spec, const void* data, std::size_t size, OSError& err) {
  if (!CheckName(spec, err)) return false;
  if (data == nullptr && size != 0) return Fail(EINVAL, spec, err);
  UniqueFd fd(OpenFd(spec, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) return Fail(errno, spec, err);
  if (!WriteAll(fd.get(), static_cast<const char*>(data), size)) return Fail(WriteErrno(), spec, err);
  if (const int e = fd.Close(); e != 0) return Fail(e, spec, err);
  return true;
}

bool __LoadDataFromFile(const char* spec, std::vector<char>& data, std::size_t& size, OSError& err) {
  data.clear();
  size = 0;
  if (!CheckName(spec, err)) return false;
  UniqueFd fd(OpenFd(spec, O_RDONLY));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Fail(errno, spec, err);
  const std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::vector<char> buf;
  try {
    buf.resize(want);
  } catch (const std::exception&) {  // bad_alloc or length_error: no room for the file
    return Fail(ENOMEM, spec, err);
  }
  // Exactly the size the status gave: a file that grows meanwhile is read up to that size,
  // one that shrinks is a short read.
  const ssize_t got = ReadFull(fd.get(), buf.data(), want);
  if (got < 0) return Fail(errno, spec, err);
  if (static_cast<std::size_t>(got) != want) return Fail(EIO, spec, err);
  if (const int e = fd.Close(); e != 0) return Fail(e, spec, err);
  data = std::move(buf);
  size = want;
  return true;
}

// ---- Writing to open streams ----

bool __WriteDataToFile(FILE* stream, const void* data, std::size_t size, OSError& err) {
  InitOSError(err);
  if (stream == nullptr) return Fail(ENOENT, "NULL", err);
  if (size == 0) return true;
  if (data == nullptr) return Fail(EIO, "", err);
  errno = 0;
  if (std::fwrite(data, 1, size, stream) != size) return Fail(WriteErrno(), "", err);
  return true;
}

bool __WriteRecordToFile(FILE* stream, char termChar, const char* text, OSError& err) {
  InitOSError(err);
  if (text == nullptr) return true;
  if (stream == nullptr) return Fail(ENOENT, "NULL", err);
  // The stream's own buffer joins text and terminator into one write.
  const std::size_t len = std::strlen(text);
  errno = 0;
  if (std::fwrite(text, 1, len, stream) != len || std::fputc(static_cast<unsigned char>(termChar), stream) == EOF)
    return Fail(WriteErrno(), "", err);
  return true;
}

bool __WriteLineToFile(FILE* stream, const char* text, OSError& err) {
  return __WriteRecordToFile(stream, '\n', text, err);
}

bool __AppendLineToFile(const char* spec, const char* text, OSError& err) {
  if (!CheckName(spec, err)) return false;
  UniqueFile f(std::fopen(spec, "a+"));
  if (!f.get()) return Fail(errno, spec, err);
  if (!__WriteLineToFile(f.get(), text, err)) return Fail(err.Code, spec, err);
  if (const int e = f.Close(); e != 0) return Fail(e, spec, err);
  return true;
}

// ---- Log lines ----

bool __WriteLineToLog(FILE* stream, const char* text) {
  if (stream == nullptr) return false;
  std::string& line = State().LogLine;
  // Date and time come from one reading of the clock, so a line written at midnight never
  // pairs one day's date with the next day's time.
  GetDateTimeFmtStr("%Y-%m-%d %H:%M:%S", line);
  line += " : ";
  if (text) line += text;
  OSError err;
  if (!__WriteLineToFile(stream, line.c_str(), err)) return false;
  return std::fflush(stream) == 0;
}

bool __AppendLineToLog(const char* spec, const char* text) {
  if (IsEmpty(spec)) return false;
  UniqueFile f(std::fopen(spec, "a"));
  if (!f.get()) return false;
  const bool ok = __WriteLineToLog(f.get(), text);
  return f.Close() == 0 && ok;
}

// ---- Directory listings ----

bool FileNameMatchesMask(const char* name, const char* mask) {
  if (name == nullptr) return false;
  if (mask == nullptr || *mask == '\0') return true;
  const std::string_view maskText(mask);
  const std::string_view nameText(name);
  const std::size_t star = maskText.find('*');
  if (star == std::string_view::npos) return nameText == maskText;
  if (maskText.find('*', star + 1) != std::string_view::npos) return true;  // two or more stars
  const std::string_view head = maskText.substr(0, star);
  const std::string_view tail = maskText.substr(star + 1);
  return nameText.starts_with(head) && nameText.ends_with(tail);
}

namespace {

bool ListOneLevel(const char* dir, const char* mask, mode_t kind, TStrings& strings, OSError& err) {
  TStrings__Clear(strings);
  if (!CheckName(dir, err)) return false;
  std::string dirName(dir);
  RepairOsSlashes(dirName);
  UniqueDir d(::opendir(dirName.c_str()));
  if (!d.get()) return Fail(errno, dirName.c_str(), err);
  const int dfd = ::dirfd(d.get());
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        SetOSError(errno, dirName.c_str(), err);
        TStrings__Clear(strings);
        return false;
      }
      break;
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!FileNameMatchesMask(name, mask)) continue;
    // The status is taken relative to the open directory: one lookup, and the entry read is
    // the entry checked.
    struct stat st;
    if (::fstatat(dfd, name, &st, 0) != 0 || (st.st_mode & S_IFMT) != kind) continue;
    TStrings__Add(strings, JoinPath(dirName, name));
  }
  return true;
}

}  // namespace

bool __GenerateOneLevelFileListOk(const char* dir, const char* mask, TStrings& strings, OSError& err) {
  return ListOneLevel(dir, mask, S_IFREG, strings, err);
}

bool __GenerateOneLevelDirListOk(const char* dir, const char* mask, TStrings& strings, OSError& err) {
  return ListOneLevel(dir, mask, S_IFDIR, strings, err);
}

// ---- ODBC ini files ----

bool __GetDefaultODBCIniFSpec(std::string& out) {
  out.clear();
  if (const char* ini = std::getenv("ODBCINI"); !IsEmpty(ini)) {
    out = ini;
    return true;
  }
  if (const char* home = std::getenv("HOME"); !IsEmpty(home)) {
    out = JoinPath(home, kOdbcIniName);
    return true;
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && !IsEmpty(pw->pw_dir)) {
    out = JoinPath(pw->pw_dir, kOdbcIniName);
    return true;
  }
  return false;
}

bool __GetBlockByKey(const TTextRec* lines, const char* section, TTextRec* keys, TTextRec* values) {
  if (keys) TText__Clear(keys);
  if (values) TText__Clear(values);
  if (lines == nullptr || keys == nullptr || values == nullptr || IsEmpty(section)) return false;
  std::string header;
  header.reserve(std::strlen(section) + 2);
  header.append("[").append(section).append("]");

  // Every line is viewed with its stored length, so bytes of any value (NUL included) stay
  // inside the line they came with.
  const int32_t count = lines->Count;
  int32_t i = 0;
  for (; i < count; ++i) {
    const std::string_view line((*lines)[i]);
    if (!IsCommentLine(';', line) && line.starts_with(header)) break;
  }
  if (i == count) return false;

  for (++i; i < count; ++i) {
    const std::string_view line((*lines)[i]);
    if (IsCommentLine(';', line)) continue;
    const std::size_t open = line.find('[');
    if (open != std::string_view::npos && line.find(']', open + 1) != std::string_view::npos) break;
    const std::size_t eq = line.find('=');
    const std::string_view key = TrimWhiteSpaceView(line.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : TrimWhiteSpaceView(line.substr(eq + 1));
    if (value.empty()) continue;
    if (!TText__Add(keys, key) || !TText__Add(values, value)) {
      TText__Clear(keys);
      TText__Clear(values);
      return false;
    }
  }
  return true;
}

namespace {

// The lines of IniSpec, or of the default ini file when IniSpec is null or empty.
bool ReadODBCIni(const char* iniSpec, TText& lines, OSError& err) {
  InitOSError(err);
  std::string spec;
  if (!IsEmpty(iniSpec)) {
    spec = iniSpec;
  } else if (!__GetDefaultODBCIniFSpec(spec)) return Fail(ENOENT, "ReadODBCIni", err);
  if (!TText__Create(lines)) return Fail(ENOMEM, "ReadODBCIni", err);
  return TText__LoadFromFile(lines, spec.c_str(), err);
}

}  // namespace

bool __GetAllValidDSNs(const char* iniSpec, TTextRec* names, TTextRec* descriptions, OSError& err) {
  InitOSError(err);
  if (names == nullptr || descriptions == nullptr) return Fail(ENOENT, "GetAllValidDSNs", err);
  TText__Clear(names);
  TText__Clear(descriptions);
  TText lines;
  if (!ReadODBCIni(iniSpec, lines, err)) return false;

  TText dsnNames, dsnDescs, keys, values;
  if (!TText__Create(dsnNames) || !TText__Create(dsnDescs) || !TText__Create(keys) || !TText__Create(values)) {
    return Fail(ENOMEM, "GetAllValidDSNs", err);
  }
  const char* driverKey = "Driver";
  if (!__GetBlockByKey(lines, "ODBC Data Sources", dsnNames, dsnDescs)) {
    driverKey = "Driver32";
    if (!__GetBlockByKey(lines, "ODBC 32 bit Data Sources", dsnNames, dsnDescs)) {
      return Fail(ENOENT, "GetAllValidDSNs", err);
    }
  }
  for (int32_t i = 0; i < dsnNames->Count; ++i) {
    const std::string& name = (*dsnNames)[i];
    if (!__GetBlockByKey(lines, name.c_str(), keys, values)) continue;
    for (int32_t k = 0; k < keys->Count; ++k) {
      if ((*keys)[k] != driverKey) continue;
      // The driver value is a path; one holding a NUL byte cannot name a file.
      const std::string& driver = (*values)[k];
      if (driver.find('\0') == std::string::npos && __FileExists(driver.c_str())) {
        if (!TText__Add(names, std::string_view(name)) || !TText__Add(descriptions, std::string_view((*dsnDescs)[i]))) {
          TText__Clear(names);
          TText__Clear(descriptions);
          SetOSError(ENOMEM, "GetAllValidDSNs", err);
          return false;
        }
      }
      break;
    }
  }
  return true;
}

bool __GetAllKeyValuesForDSN(const char* iniSpec, const char* dsn, TTextRec* keys, TTextRec* values,
                             OSError& err) {
  InitOSError(err);
  if (keys) TText__Clear(keys);
  if (values) TText__Clear(values);
  if (keys == nullptr || values == nullptr) return Fail(ENOENT, "GetAllKeyValuesForDSN", err);
  TText lines;
  if (!ReadODBCIni(iniSpec, lines, err)) return false;
  if (!__GetBlockByKey(lines, dsn, keys, values)) return Fail(ENOENT, "GetAllKeyValuesForDSN", err);
  return true;
}

// ---- Tests ----

void ResetExtFilesState() { State() = ExtFilesState{}; }

}  // namespace tak
