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

#include "base/ExtStrings.h"
#include "base/Handles.h"

namespace tak {

namespace {

// ---- Process-wide state ----

struct ExtFilesState {
  std::string LogLine;  // work buffer of __WriteLineToLog; grows to the longest line written
};

ExtFilesState& State() {
  static ExtFilesState state;
  return state;
}

const char kOdbcIniName[] = ".odbc.ini";

const char* NameOrNull(const char* spec) { return spec ? spec : "NULL"; }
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

bool __FileExists(const char* Spec) { return StatMode(Spec, S_IFREG); }
bool __DirExists(const char* Spec) { return StatMode(Spec, S_IFDIR); }

bool __IsAbsDir(const char* Spec) {
  if (Spec == nullptr) return false;
  if (Spec[0] == '/') return true;
  // A one-letter drive: letter, ":" and "/" (each byte checked before the next is read).
  return ((Spec[0] >= 'A' && Spec[0] <= 'Z') || (Spec[0] >= 'a' && Spec[0] <= 'z')) && Spec[1] == ':' &&
         Spec[2] == '/';
}

bool __GetCurrentDirectory(std::string& Out, OSError& Err) {
  InitOSError(Err);
  Out.clear();
  char buf[kMaxCurrentDirLen + 1];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(errno, "__GetCurrentDirectory", Err);
  Out = buf;
  return true;
}

bool __GetAbsPath(const char* Spec, std::string& Out) {
  Out.clear();
  if (IsEmpty(Spec)) return false;
  if (Spec[0] == '/') {
    Out = Spec;
    return true;
  }
  OSError err;
  std::string cwd;
  if (!__GetCurrentDirectory(cwd, err)) return false;
  Out = JoinPath(cwd, Spec);
  return true;
}

bool __ExpandFileSpec(const char* Spec, std::string& Out, OSError& Err) {
  InitOSError(Err);
  Out.clear();
  if (Spec == nullptr) return Fail(ENOENT, "NULL", Err);
  std::string abs;
  if (!__GetAbsPath(Spec, abs) || !(__FileExists(abs.c_str()) || __DirExists(abs.c_str()))) {
    return Fail(ENOENT, abs.empty() ? Spec : abs.c_str(), Err);
  }
  Out = std::move(abs);
  return true;
}

bool __CompareFileSpecs(const char* SpecA, const char* SpecB, int& Same, OSError& Err) {
  Same = 0;
  if (!CheckName(SpecA, Err) || !CheckName(SpecB, Err)) return false;
  struct stat a, b;
  if (::stat(SpecA, &a) != 0) return Fail(errno, SpecA, Err);
  if (::stat(SpecB, &b) != 0) return Fail(errno, SpecB, Err);
  Same = (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ? 1 : 0;
  return true;
}

bool __GetINode(const char* Spec, uint64_t& Inode, OSError& Err) {
  Inode = 0;
  if (!CheckName(Spec, Err)) return false;
  struct stat st;
  if (::stat(Spec, &st) != 0) return Fail(errno, Spec, Err);
  Inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool __GetFileStatus(const char* Spec, FileStatus& Status, OSError& Err) {
  Status = FileStatus{};
  if (!CheckName(Spec, Err)) return false;
  struct stat st;
  if (::stat(Spec, &st) != 0) return Fail(errno, Spec, Err);
  if (!S_ISREG(st.st_mode)) return Fail(ENOENT, Spec, Err);
  // The record holds 32-bit values; a value that does not fit is an overflow, as a 32-bit
  // stat reports it, never a silently cut number.
  if (!FitsInt32(st.st_size) || !FitsInt32(st.st_atime) || !FitsInt32(st.st_mtime) || !FitsInt32(st.st_ctime))
    return Fail(EOVERFLOW, Spec, Err);
  Status.Size = static_cast<int32_t>(st.st_size);
  Status.AccessTime = static_cast<int32_t>(st.st_atime);
  Status.ModifyTime = static_cast<int32_t>(st.st_mtime);
  Status.ChangeTime = static_cast<int32_t>(st.st_ctime);
  return true;
}

bool __GetFileSize(const char* Spec, int32_t& Size, OSError& Err) {
  FileStatus status;
  const bool ok = __GetFileStatus(Spec, status, Err);
  Size = ok ? status.Size : 0;
  return ok;
}

void __GetFileLocationInfo(FileLocationInfo& Info) { Info = FileLocationInfo{}; }

// ---- Directories ----

bool __MakeDirectory(const char* Dir, OSError& Err) {
  if (!CheckName(Dir, Err)) return false;
  if (::mkdir(Dir, kDirMode) == 0) return true;
  const int e = errno;
  // An existing directory is what was asked for; an existing file of that name is not.
  if (e == EEXIST && __DirExists(Dir)) return true;
  return Fail(e, Dir, Err);
}

bool __ForceDirectories(const char* Dir, OSError& Err) {
  if (!CheckName(Dir, Err)) return false;
  if (__DirExists(Dir)) return true;
  std::string_view rest(Dir);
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
    ok = __MakeDirectory(path.c_str(), Err);
    path += '/';
  });
  return ok;
}

bool __RemoveDirectory(const char* Dir, OSError& Err) { return PathCall(Dir, Err, ::rmdir); }

bool __ChangeDirectory(const char* Dir, OSError& Err) { return PathCall(Dir, Err, ::chdir); }

bool __CheckWriteAccess(const char* Dir, OSError& Err) {
  if (!CheckName(Dir, Err)) return false;
  std::string stamp;
  GetDateTimeStrForFileNames(stamp);
  const std::string probe = JoinPath(Dir, "AccessTest_" + stamp);
  if (const int e = CreateExclusive(probe.c_str(), 0600); e != 0) return Fail(e, Dir, Err);
  if (::unlink(probe.c_str()) != 0) return Fail(errno, Dir, Err);
  return true;
}

// ---- Unique names ----

namespace {

// Shared walk of the unique-name candidates. `create` makes the entry exclusively and
// returns 0, or errno (EEXIST: try the next candidate).
template <class Create>
bool CreateUnique(const char* Dir, const char* Prefix, const char* Suffix, std::string& Out, OSError& Err,
                  Create&& create) {
  InitOSError(Err);
  Out.clear();
  std::string dir;
  if (IsEmpty(Dir)) {
    if (!__GetCurrentDirectory(dir, Err)) return false;
  } else {
    dir = Dir;
  }
  const std::string_view prefix = Prefix ? Prefix : "";
  const std::string_view suffix = Suffix ? Suffix : "";
  std::string stamp;
  std::string candidate;
  for (int n = 0;; ++n) {
    // The stamp is taken for every candidate, so the counter restarts its meaning when the
    // second changes.
    GetDateStrForFileNames(stamp);
    char counter[16];
    std::snprintf(counter, sizeof counter, "_%03d", n);
    candidate.assign(dir);
    candidate += '/';
    candidate.append(prefix).append(stamp).append(counter).append(suffix);
    if (n > kMaxUniqueNameCounter) return Fail(EEXIST, candidate.c_str(), Err);
    // Creating exclusively decides "free" and "taken" in one step, so a name checked free
    // cannot be taken by another process before it is created.
    const int e = create(candidate.c_str());
    if (e == 0) break;
    if (e != EEXIST) return Fail(e, candidate.c_str(), Err);
  }
  Out = std::move(candidate);
  return true;
}

}  // namespace

bool __CreateUniqueFileSpec(const char* Dir, const char* Prefix, const char* Suffix, std::string& Out,
                            OSError& Err) {
  return CreateUnique(Dir, Prefix, Suffix, Out, Err, [](const char* spec) { return CreateExclusive(spec, 0666); });
}

bool __CreateUniqueDirSpec(const char* Dir, const char* Prefix, const char* Suffix, std::string& Out,
                           OSError& Err) {
  return CreateUnique(Dir, Prefix, Suffix, Out, Err,
                      [](const char* spec) { return ::mkdir(spec, kDirMode) == 0 ? 0 : errno; });
}

bool __GetTmpNam(std::string& Out, OSError& Err) {
  InitOSError(Err);
  Out.clear();
  std::string name;
  if (!__GetCurrentDirectory(name, Err)) return Fail(Err.Code, "__GetTmpNam", Err);
  name = JoinPath(name, "tmpXXXXXX");
  UniqueFd fd(RetryOnEintr([&] { return ::mkstemp(name.data()); }));
  if (!fd.valid()) return Fail(errno, "__GetTmpNam", Err);
  if (const int e = fd.Close(); e != 0) return Fail(e, "__GetTmpNam", Err);
  Out = std::move(name);
  return true;
}

// ---- Files ----

bool __TouchFile(const char* Spec, OSError& Err) { return CreateNamedExclusive(Spec, 0666, Err); }

bool __CreateCP819File(const char* Spec, OSError& Err) { return __TouchFile(Spec, Err); }

bool __DeleteFile(const char* Spec, OSError& Err) { return PathCall(Spec, Err, ::unlink); }

bool __MoveFile(const char* From, const char* To, OSError& Err) {
  InitOSError(Err);
  if (IsEmpty(From) || IsEmpty(To)) return Fail(ENOENT, PairName(From, To).c_str(), Err);
  if (::rename(From, To) != 0) return Fail(errno, PairName(From, To).c_str(), Err);
  return true;
}

bool __CopyFile(const char* From, const char* To, OSError& Err) {
  if (!CheckName(From, Err) || !CheckName(To, Err)) return false;
  UniqueFd src(OpenFd(From, O_RDONLY));
  struct stat srcSt;
  if (!src.valid() || ::fstat(src.get(), &srcSt) != 0) return Fail(errno, From, Err);
  // The target is opened without truncation first: when it is the source itself, truncating
  // would destroy the data about to be copied.
  UniqueFd dst(OpenFd(To, O_WRONLY | O_CREAT, 0666));
  struct stat dstSt;
  if (!dst.valid() || ::fstat(dst.get(), &dstSt) != 0) return Fail(errno, To, Err);
  if (srcSt.st_dev == dstSt.st_dev && srcSt.st_ino == dstSt.st_ino)
    return Fail(EINVAL, PairName(From, To).c_str(), Err);
  if (RetryOnEintr([&] { return ::ftruncate(dst.get(), 0); }) != 0) return Fail(errno, To, Err);
  std::array<char, kCopyBlockSize> block;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(src.get(), block.data(), block.size()); });
    if (n < 0) return Fail(errno, From, Err);
    if (n == 0) break;
    if (!WriteAll(dst.get(), block.data(), static_cast<std::size_t>(n))) return Fail(EIO, To, Err);
  }
  if (const int e = dst.Close(); e != 0) return Fail(e, To, Err);
  return true;
}

bool __ChMod(const char* Spec, unsigned Mode, OSError& Err) {
  return PathCall(Spec, Err, [Mode](const char* spec) { return ::chmod(spec, static_cast<mode_t>(Mode)); });
}

bool __SetFullFilePermissions(const char* Spec, OSError& Err) { return __ChMod(Spec, kFullFileMode, Err); }

bool __CreateLockFile(const char* Spec, OSError& Err) { return CreateNamedExclusive(Spec, kLockFileMode, Err); }

bool __DeleteLockFile(const char* Spec, OSError& Err) {
  // A failed chmod is not an error of its own: the unlink decides and reports.
  return PathCall(Spec, Err, [](const char* spec) {
    (void)::chmod(spec, kLockDeleteMode);
    return ::unlink(spec);
  });
}

// ---- Whole-file load and save ----

bool __SaveDataToFile(const char* Spec, const void* Data, std::size_t Size, OSError& Err) {
  if (!CheckName(Spec, Err)) return false;
  if (Data == nullptr && Size != 0) return Fail(EINVAL, Spec, Err);
  UniqueFd fd(OpenFd(Spec, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) return Fail(errno, Spec, Err);
  if (!WriteAll(fd.get(), static_cast<const char*>(Data), Size)) return Fail(EIO, Spec, Err);
  if (const int e = fd.Close(); e != 0) return Fail(e, Spec, Err);
  return true;
}

bool __LoadDataFromFile(const char* Spec, std::vector<char>& Data, std::size_t& Size, OSError& Err) {
  Data.clear();
  Size = 0;
  if (!CheckName(Spec, Err)) return false;
  UniqueFd fd(OpenFd(Spec, O_RDONLY));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Fail(errno, Spec, Err);
  const std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::vector<char> buf;
  try {
    buf.resize(want);
  } catch (const std::exception&) {  // bad_alloc or length_error: no room for the file
    return Fail(ENOMEM, Spec, Err);
  }
  // Exactly the size the status gave: a file that grows meanwhile is read up to that size,
  // one that shrinks is a short read.
  const ssize_t got = ReadFull(fd.get(), buf.data(), want);
  if (got < 0) return Fail(errno, Spec, Err);
  if (static_cast<std::size_t>(got) != want) return Fail(EIO, Spec, Err);
  if (const int e = fd.Close(); e != 0) return Fail(e, Spec, Err);
  Data = std::move(buf);
  Size = want;
  return true;
}

// ---- Writing to open streams ----

bool __WriteDataToFile(FILE* Stream, const void* Data, std::size_t Size, OSError& Err) {
  InitOSError(Err);
  if (Stream == nullptr) return Fail(ENOENT, "NULL", Err);
  if (Size == 0) return true;
  if (Data == nullptr || std::fwrite(Data, 1, Size, Stream) != Size) return Fail(EIO, "", Err);
  return true;
}

bool __WriteRecordToFile(FILE* Stream, char TermChar, const char* Text, OSError& Err) {
  InitOSError(Err);
  if (Text == nullptr) return true;
  if (Stream == nullptr) return Fail(ENOENT, "NULL", Err);
  // The stream's own buffer joins text and terminator into one write.
  const std::size_t len = std::strlen(Text);
  if (std::fwrite(Text, 1, len, Stream) != len || std::fputc(static_cast<unsigned char>(TermChar), Stream) == EOF)
    return Fail(EIO, "", Err);
  return true;
}

bool __WriteLineToFile(FILE* Stream, const char* Text, OSError& Err) {
  return __WriteRecordToFile(Stream, '\n', Text, Err);
}

bool __AppendLineToFile(const char* Spec, const char* Text, OSError& Err) {
  if (!CheckName(Spec, Err)) return false;
  UniqueFile f(std::fopen(Spec, "a+"));
  if (!f.get()) return Fail(errno, Spec, Err);
  if (!__WriteLineToFile(f.get(), Text, Err)) return Fail(Err.Code, Spec, Err);
  if (const int e = f.Close(); e != 0) return Fail(e, Spec, Err);
  return true;
}

// ---- Log lines ----

bool __WriteLineToLog(FILE* Stream, const char* Text) {
  if (Stream == nullptr) return false;
  std::string& line = State().LogLine;
  // Date and time come from one reading of the clock, so a line written at midnight never
  // pairs one day's date with the next day's time.
  GetDateTimeFmtStr("%Y-%m-%d %H:%M:%S", line);
  line += " : ";
  if (Text) line += Text;
  OSError err;
  if (!__WriteLineToFile(Stream, line.c_str(), err)) return false;
  return std::fflush(Stream) == 0;
}

bool __AppendLineToLog(const char* Spec, const char* Text) {
  if (IsEmpty(Spec)) return false;
  UniqueFile f(std::fopen(Spec, "a"));
  if (!f.get()) return false;
  const bool ok = __WriteLineToLog(f.get(), Text);
  return f.Close() == 0 && ok;
}

// ---- Directory listings ----

bool FileNameMatchesMask(const char* Name, const char* Mask) {
  if (Name == nullptr) return false;
  if (Mask == nullptr || *Mask == '\0') return true;
  const std::string_view mask(Mask);
  const std::string_view name(Name);
  const std::size_t star = mask.find('*');
  if (star == std::string_view::npos) return name == mask;
  if (mask.find('*', star + 1) != std::string_view::npos) return true;  // two or more stars
  const std::string_view head = mask.substr(0, star);
  const std::string_view tail = mask.substr(star + 1);
  return name.starts_with(head) && name.ends_with(tail);
}

namespace {

bool ListOneLevel(const char* Dir, const char* Mask, mode_t kind, TStrings& Strings, OSError& Err) {
  TStrings__Clear(Strings);
  if (!CheckName(Dir, Err)) return false;
  std::string dir(Dir);
  RepairOsSlashes(dir);
  UniqueDir d(::opendir(dir.c_str()));
  if (!d.get()) return Fail(errno, dir.c_str(), Err);
  const int dfd = ::dirfd(d.get());
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        SetOSError(errno, dir.c_str(), Err);
        TStrings__Clear(Strings);
        return false;
      }
      break;
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!FileNameMatchesMask(name, Mask)) continue;
    // The status is taken relative to the open directory: one lookup, and the entry read is
    // the entry checked.
    struct stat st;
    if (::fstatat(dfd, name, &st, 0) != 0 || (st.st_mode & S_IFMT) != kind) continue;
    TStrings__Add(Strings, JoinPath(dir, name));
  }
  return true;
}

}  // namespace

bool __GenerateOneLevelFileListOk(const char* Dir, const char* Mask, TStrings& Strings, OSError& Err) {
  return ListOneLevel(Dir, Mask, S_IFREG, Strings, Err);
}

bool __GenerateOneLevelDirListOk(const char* Dir, const char* Mask, TStrings& Strings, OSError& Err) {
  return ListOneLevel(Dir, Mask, S_IFDIR, Strings, Err);
}

// ---- ODBC ini files ----

bool __GetDefaultODBCIniFSpec(std::string& Out) {
  Out.clear();
  if (const char* ini = std::getenv("ODBCINI"); !IsEmpty(ini)) {
    Out = ini;
    return true;
  }
  if (const char* home = std::getenv("HOME"); !IsEmpty(home)) {
    Out = JoinPath(home, kOdbcIniName);
    return true;
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && !IsEmpty(pw->pw_dir)) {
    Out = JoinPath(pw->pw_dir, kOdbcIniName);
    return true;
  }
  return false;
}

bool __GetBlockByKey(const TTextRec* Lines, const char* Section, TTextRec* Keys, TTextRec* Values) {
  if (Keys) TText__Clear(Keys);
  if (Values) TText__Clear(Values);
  if (Lines == nullptr || Keys == nullptr || Values == nullptr || IsEmpty(Section)) return false;
  std::string header;
  header.reserve(std::strlen(Section) + 2);
  header.append("[").append(Section).append("]");

  // Every line is viewed with its stored length, so bytes of any value (NUL included) stay
  // inside the line they came with.
  const int32_t count = Lines->Count;
  int32_t i = 0;
  for (; i < count; ++i) {
    const std::string_view line((*Lines)[i]);
    if (!IsCommentLine(';', line) && line.starts_with(header)) break;
  }
  if (i == count) return false;

  for (++i; i < count; ++i) {
    const std::string_view line((*Lines)[i]);
    if (IsCommentLine(';', line)) continue;
    const std::size_t open = line.find('[');
    if (open != std::string_view::npos && line.find(']', open + 1) != std::string_view::npos) break;
    const std::size_t eq = line.find('=');
    const std::string_view key = TrimWhiteSpaceView(line.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : TrimWhiteSpaceView(line.substr(eq + 1));
    if (value.empty()) continue;
    if (!TText__Add(Keys, key) || !TText__Add(Values, value)) {
      TText__Clear(Keys);
      TText__Clear(Values);
      return false;
    }
  }
  return true;
}

namespace {

// The lines of IniSpec, or of the default ini file when IniSpec is null or empty.
bool ReadODBCIni(const char* IniSpec, TText& lines, OSError& Err) {
  InitOSError(Err);
  std::string spec;
  if (!IsEmpty(IniSpec)) {
    spec = IniSpec;
  } else if (!__GetDefaultODBCIniFSpec(spec)) return Fail(ENOENT, "ReadODBCIni", Err);
  if (!TText__Create(lines)) return Fail(ENOMEM, "ReadODBCIni", Err);
  return TText__LoadFromFile(lines, spec.c_str(), Err);
}

}  // namespace

bool __GetAllValidDSNs(const char* IniSpec, TTextRec* Names, TTextRec* Descriptions, OSError& Err) {
  InitOSError(Err);
  if (Names == nullptr || Descriptions == nullptr) return Fail(ENOENT, "GetAllValidDSNs", Err);
  TText__Clear(Names);
  TText__Clear(Descriptions);
  TText lines;
  if (!ReadODBCIni(IniSpec, lines, Err)) return false;

  TText dsnNames, dsnDescs, keys, values;
  if (!TText__Create(dsnNames) || !TText__Create(dsnDescs) || !TText__Create(keys) || !TText__Create(values)) {
    return Fail(ENOMEM, "GetAllValidDSNs", Err);
  }
  const char* driverKey = "Driver";
  if (!__GetBlockByKey(lines, "ODBC Data Sources", dsnNames, dsnDescs)) {
    driverKey = "Driver32";
    if (!__GetBlockByKey(lines, "ODBC 32 bit Data Sources", dsnNames, dsnDescs)) {
      return Fail(ENOENT, "GetAllValidDSNs", Err);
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
        if (!TText__Add(Names, std::string_view(name)) || !TText__Add(Descriptions, std::string_view((*dsnDescs)[i]))) {
          TText__Clear(Names);
          TText__Clear(Descriptions);
          SetOSError(ENOMEM, "GetAllValidDSNs", Err);
          return false;
        }
      }
      break;
    }
  }
  return true;
}

bool __GetAllKeyValuesForDSN(const char* IniSpec, const char* DSN, TTextRec* Keys, TTextRec* Values,
                             OSError& Err) {
  InitOSError(Err);
  if (Keys) TText__Clear(Keys);
  if (Values) TText__Clear(Values);
  if (Keys == nullptr || Values == nullptr) return Fail(ENOENT, "GetAllKeyValuesForDSN", Err);
  TText lines;
  if (!ReadODBCIni(IniSpec, lines, Err)) return false;
  if (!__GetBlockByKey(lines, DSN, Keys, Values)) return Fail(ENOENT, "GetAllKeyValuesForDSN", Err);
  return true;
}

// ---- Tests ----

void ResetExtFilesState() { State() = ExtFilesState{}; }

}  // namespace tak
