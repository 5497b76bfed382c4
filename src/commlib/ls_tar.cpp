// Tar archives: ustar headers, the record-buffered writer, and the reader that lists an
// archive, extracts it into a directory it may not leave, or finds its end for appending.
#include "commlib/ls_tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "commlib/showsccs.h"

namespace tak {

namespace {

// ---- Layout ----

constexpr std::size_t kBlock = 512;
constexpr std::size_t kRecord = 20 * kBlock;
// Records the writer collects before one write call. The archive's bytes do not depend on it:
// every write but the last covers whole records.
constexpr std::size_t kRecordsPerWrite = 16;
// A path joined inside a directory that reaches this length is not packed.
constexpr std::size_t kMaxJoinedPath = 1025;
// The largest values of an 11-digit octal field (size, mtime) and of a 7-digit one (uid, gid).
constexpr std::uint64_t kMaxOctal11 = 077777777777ULL;
constexpr std::uint64_t kMaxOctal7 = 07777777ULL;
// The id written for an owner or group whose id does not fit its field: nobody's.
constexpr std::uint64_t kSubstituteId = 65534;

// One header field: its offset and size in the 512-byte header block.
struct Field {
  std::size_t Offset;
  std::size_t Size;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeFlag = 156;
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kUserName{265, 32};
constexpr Field kGroupName{297, 32};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};
// The POSIX magic with its NUL; GNU's own format writes "ustar  " and keeps other data where
// the prefix would be.
constexpr char kUstarMagic[6] = {'u', 's', 't', 'a', 'r', '\0'};

// How an archive ends (LS_TAREND).
enum class EndBlocks { One, Two, FillRecord };

// ---- Process-wide state ----

struct TarState {
  bool Initialised = false;  // TarInit ran (else the first operation runs it)
  bool HasProgram = false;   // stream messages start with "<Program>: "
  std::string Program;
  FILE* Stream = nullptr;                  // message stream; null: standard error
  bool Verbose = false;                    // verbose notices are written
  TarMessageCallback Message = nullptr;    // takes the messages instead of the stream
  TarFileNameCallback Names = nullptr;     // hands out the files instead of the list
  TarConversionHook Conversion = nullptr;  // stored only
  EndBlocks End = EndBlocks::Two;          // from LS_TAREND
  std::string LastWriteError;              // system text of the last write error, or ""
  // The last owner and group looked up, with their names ("???" when unknown).
  bool UserCached = false;
  uid_t CachedUid = 0;
  std::string CachedUser;
  bool GroupCached = false;
  gid_t CachedGid = 0;
  std::string CachedGroup;
};

TarState& State() {
  static TarState state;
  return state;
}

void ReadTarEnd(TarState& s) {
  s.End = EndBlocks::Two;
  const char* value = std::getenv("LS_TAREND");
  if (value == nullptr) return;
  switch (value[0]) {
    case '0':
    case 'n':
    case 'N':
      s.End = EndBlocks::One;
      break;
    case '2':
    case 'b':
    case 'B':
      s.End = EndBlocks::FillRecord;
      break;
    default:
      break;
  }
}

TarState& Settings() {
  TarState& s = State();
  if (!s.Initialised) TarInit(nullptr, nullptr, 0, nullptr);
  return s;
}

// ---- Messages ----

// `format` filled in; text that does not fit `small` goes to `big`.
const char* FormatV(char* small, std::size_t smallSize, std::string& big, const char* format,
                    va_list ap) {
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, smallSize, format, ap);
  if (n >= 0 && static_cast<std::size_t>(n) >= smallSize) {
    big.resize(static_cast<std::size_t>(n));
    std::vsnprintf(big.data(), big.size() + 1, format, again);
    va_end(again);
    return big.c_str();
  }
  va_end(again);
  return n < 0 ? format : small;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char small[512];
  std::string big;
  va_list ap;
  va_start(ap, format);
  const char* text = FormatV(small, sizeof small, big, format, ap);
  va_end(ap);
  return text == big.c_str() ? std::move(big) : std::string(text);
}

// Reports one message: `verbose` ones only with the verbose setting; `errnum` (0: none) adds
// the system's text of that error number.
void Report(bool verbose, int errnum, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Report(bool verbose, int errnum, const char* format, ...) {
  const TarState& s = Settings();
  if (verbose && !s.Verbose) return;
  char small[1024];
  std::string big;
  va_list ap;
  va_start(ap, format);
  const char* text = FormatV(small, sizeof small, big, format, ap);
  va_end(ap);
  const char* error = errnum != 0 ? std::strerror(errnum) : nullptr;
  if (s.Message != nullptr) {
    if (error != nullptr) {
      s.Message("%s [%s]", text, error);
    } else {
      s.Message("%s", text);
    }
    return;
  }
  FILE* out = s.Stream != nullptr ? s.Stream : stderr;
  if (s.HasProgram) std::fprintf(out, "%s: ", s.Program.c_str());
  std::fputs(text, out);
  if (error != nullptr) std::fprintf(out, " [%s]", error);
  std::fputc('\n', out);
  std::fflush(out);
}

// Remembers a write error's text for TarLastWriteError.
void NoteWriteError(int errnum) { State().LastWriteError = std::strerror(errnum); }

// ---- Header fields ----

// Copies at most the field's size of `text` into the (zeroed) field.
void PutText(char* header, Field field, std::string_view text) {
  // An empty view may hold no pointer at all, which memcpy must not be given.
  if (!text.empty()) {
    std::memcpy(header + field.Offset, text.data(), std::min(text.size(), field.Size));
  }
}

// `value` as Size - 1 octal digits and a NUL ("%07lo", "%011lo"); the value must fit.
void PutOctal(char* header, Field field, std::uint64_t value) {
  char* p = header + field.Offset;
  std::size_t digits = field.Size - 1;
  p[digits] = '\0';
  while (digits-- > 0) {
    p[digits] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

// The sums of the header's bytes taken as signed and as unsigned bytes, the checksum field
// counted as eight blanks.
void HeaderSums(const char* header, long& signedSum, long& unsignedSum) {
  signedSum = 0;
  unsignedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool inChecksum = i >= kChecksum.Offset && i < kChecksum.Offset + kChecksum.Size;
    const char c = inChecksum ? ' ' : header[i];
    signedSum += static_cast<signed char>(c);
    unsignedSum += static_cast<unsigned char>(c);
  }
}

// The checksum field: "%07o" and a NUL of the signed sum. A sum that is negative (long names
// of bytes above 127) cannot be written in octal; the unsigned sum, which every reader also
// accepts, is written then.
void PutChecksum(char* header) {
  long signedSum = 0;
  long unsignedSum = 0;
  HeaderSums(header, signedSum, unsignedSum);
  PutOctal(header, kChecksum, static_cast<std::uint64_t>(signedSum >= 0 ? signedSum : unsignedSum));
}

// Splits `name` into the name and prefix fields: at most 99 characters go into the name
// field; a longer name is split at its last "/" into a prefix of 1..155 and a name of 1..100
// characters. False when it fits neither way.
bool SplitName(std::string_view name, std::string_view& prefix, std::string_view& last) {
  if (name.size() <= kName.Size - 1) {
    prefix = {};
    last = name;
    return true;
  }
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return false;
  prefix = name.substr(0, slash);
  last = name.substr(slash + 1);
  return !prefix.empty() && prefix.size() <= kPrefix.Size && !last.empty() &&
         last.size() <= kName.Size;
}

// Reads `value` from an octal field: leading blanks, at least one digit, then a NUL, a blank
// or the end of the field. False for anything else. Fields have at most 12 digits, so the
// value cannot overflow.
bool ParseOctal(const char* p, std::size_t size, std::uint64_t& value) {
  std::size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  const std::size_t first = i;
  value = 0;
  while (i < size && p[i] >= '0' && p[i] <= '7')
    value = value * 8 + static_cast<unsigned>(p[i++] - '0');
  if (i == first) return false;
  return i == size || p[i] == '\0' || p[i] == ' ';
}

// A user or group name from the system databases, "???" when unknown; the last look-up of
// each kind is cached.
template <class Entry, class Id, class Lookup, class NameOf>
const std::string& CachedName(bool& cached, Id& cachedId, std::string& cachedName, Id id,
                              Lookup lookup, NameOf nameOf) {
  if (cached && cachedId == id) return cachedName;
  std::vector<char> buffer(1024);
  Entry entry{};
  Entry* found = nullptr;
  int rc = 0;
  while ((rc = lookup(id, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 4);
  }
  cachedName = (rc == 0 && found != nullptr) ? nameOf(*found) : "???";
  cachedId = id;
  cached = true;
  return cachedName;
}

const std::string& UserName(uid_t uid) {
  TarState& s = State();
  return CachedName<passwd>(s.UserCached, s.CachedUid, s.CachedUser, uid, ::getpwuid_r,
                            [](const passwd& p) { return p.pw_name; });
}

const std::string& GroupName(gid_t gid) {
  TarState& s = State();
  return CachedName<group>(s.GroupCached, s.CachedGid, s.CachedGroup, gid, ::getgrgid_r,
                           [](const group& g) { return g.gr_name; });
}

std::uint64_t RoundUpToBlock(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// ---- Writing ----

// The output of one packing run: blocks collected in a buffer of whole records and written
// with one call per kRecordsPerWrite records. The buffer starts at the record boundary at or
// before the position where writing begins, so an append keeps the records of the archive
// aligned with those of a fresh one.
class ArchiveWriter {
 public:
  // Writes to `fd`, positioned at `start` (a multiple of the block size).
  ArchiveWriter(int fd, std::uint64_t start)
      : fd_(fd),
        buffer_(new char[kCapacity]),
        base_(start - start % kRecord),
        skip_(start % kRecord),
        used_(skip_) {}

  std::size_t Space() const { return kCapacity - used_; }
  char* Tail() { return buffer_.get() + used_; }
  void Commit(std::size_t n) { used_ += n; }
  // The archive position of Tail().
  std::uint64_t Position() const { return base_ + used_; }

  // Makes sure Space() is not 0, writing the full buffer out. False with errno on failure.
  bool Reserve() { return Space() > 0 || Flush(); }
  // Zeros the rest of the current block. The buffer always has room for it: its size is a
  // whole number of blocks.
  void PadBlock() {
    const std::size_t pad = (kBlock - used_ % kBlock) % kBlock;
    std::memset(Tail(), 0, pad);
    Commit(pad);
  }
  bool ZeroBlock() {
    if (!Reserve()) return false;
    std::memset(Tail(), 0, kBlock);
    Commit(kBlock);
    return true;
  }
  // The end blocks, then everything still buffered (the last record with only the blocks it
  // holds).
  bool Finish(EndBlocks end) {
    if (!ZeroBlock()) return false;
    if (end != EndBlocks::One && !ZeroBlock()) return false;
    if (end == EndBlocks::FillRecord) {
      while (used_ % kRecord != 0) {
        if (!ZeroBlock()) return false;
      }
    }
    return Flush();
  }
  // Writes what the buffer holds. False with errno on failure.
  bool Flush() {
    if (used_ > skip_ && !WriteAll(fd_, buffer_.get() + skip_, used_ - skip_)) return false;
    base_ += used_;
    used_ = skip_ = 0;
    return true;
  }

 private:
  static constexpr std::size_t kCapacity = kRecordsPerWrite * kRecord;
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t base_;  // archive position of buffer_[0]
  std::size_t skip_;    // bytes at the start of the buffer that are already in the file
  std::size_t used_;    // bytes of the buffer filled
};

// One packing run: the archive, its writer, what was written, the directories queued.
struct PackRun {
  PackRun(const char* archive, ArchiveWriter& writer) : Archive(archive), Writer(writer) {}
  const char* Archive;
  ArchiveWriter& Writer;
  bool Wrote = false;
  std::deque<std::string> Queued;
  std::unique_ptr<char[]> Scratch;  // for counting a file's bytes (flag 4)
};

int WriteFailed(const PackRun& run) {
  const int errnum = errno != 0 ? errno : EIO;
  NoteWriteError(errnum);
  Report(false, errnum, "write error on output file %s", run.Archive);
  return TAR_WRITE;
}

// Folds one file's code into the run's result; false when the code stops the run. Skipped
// files make the result 1, a name that does not fit makes it 6.
bool Combine(int code, int& result) {
  switch (code) {
    case TAR_OK:
    case TAR_DIR_QUEUED:
      return true;
    case TAR_SKIPPED:
    case TAR_INPUT:
    case TAR_UNSUPPORTED:
    case TAR_IS_DIRECTORY:
    case TAR_EMPTY:
      if (result == TAR_OK) result = TAR_SKIPPED;
      return true;
    case TAR_NAME_TOO_LONG:
      result = TAR_NAME_TOO_LONG;
      return true;
    default:
      return false;
  }
}

// Counts the bytes of `fd` up to its end (flag 4). False with errno on a read error.
bool CountBytes(PackRun& run, int fd, std::uint64_t& count) {
  constexpr std::size_t kScratch = 64 * 1024;
  if (!run.Scratch) run.Scratch.reset(new char[kScratch]);
  count = 0;
  for (;;) {
    const ssize_t n = ReadSome(fd, run.Scratch.get(), kScratch);
    if (n < 0) return false;
    if (n == 0) return true;
    count += static_cast<std::uint64_t>(n);
  }
}

// Copies `size` bytes of `in` into the archive, read straight into the output buffer. A file
// that ends early is zero-filled to the size its header gives and one that grew is cut there
// ("changed size"), so the archive stays consistent; a read error zero-fills the rest of the
// member and stops the run.
int CopyData(PackRun& run, int in, const std::string& path, std::uint64_t size) {
  ArchiveWriter& w = run.Writer;
  std::uint64_t remaining = size;
  bool ended = false;
  bool grew = false;
  bool shrank = false;
  int readError = 0;
  while (remaining > 0) {
    if (!w.Reserve()) return WriteFailed(run);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(w.Space(), remaining));
    std::size_t got = 0;
    if (!ended && readError == 0) {
      // On the last piece one byte more is asked for where the buffer has room: a read that
      // stops short of it shows the end of the file, one that fills it a file that grew,
      // without another call.
      const bool last = want == remaining && w.Space() > want;
      const std::size_t ask = last ? want + 1 : want;
      while (got < want) {
        const ssize_t n = ReadSome(in, w.Tail() + got, ask - got);
        if (n < 0) {
          readError = errno;
          break;
        }
        if (n == 0) {
          ended = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      if (got > want) {
        grew = true;
        got = want;
      } else if (last && got == want) {
        ended = true;
      }
    }
    if (got < want) {
      if (readError == 0) shrank = true;
      std::memset(w.Tail() + got, 0, want - got);
    }
    w.Commit(want);
    remaining -= want;
  }
  w.PadBlock();
  if (readError != 0) {
    Report(false, readError, "read error on %s", path.c_str());
    return TAR_READ;
  }
  if (!ended && !grew && !shrank) {
    char extra = 0;
    grew = ReadSome(in, &extra, 1) > 0;
  }
  if (grew || shrank) Report(true, 0, "output file %s changed size", path.c_str());
  return TAR_OK;
}

int PackDirectory(PackRun& run, const std::string& dir, int flags);

// Packs one path: a regular file as a member, a directory as its flags say. `givenName` (or
// null) is the name to store; `mode` (or -1) the mode bits to store.
int PackPath(PackRun& run, std::string path, const char* givenName, int flags, long mode,
             bool inDirectory) {
  RepairOsSlashes(path);
  struct stat st {};
  if (RetryOnEintr([&] { return ::stat(path.c_str(), &st); }) != 0) {
    Report(false, errno, "cannot stat input file %s", path.c_str());
    return TAR_INPUT;
  }
  if (S_ISDIR(st.st_mode)) {
    if ((flags & TAR_DESCEND) != 0 && !inDirectory) return PackDirectory(run, path, flags);
    if ((flags & TAR_QUEUE_DIRS) != 0) {
      run.Queued.push_back(path);
      return TAR_DIR_QUEUED;
    }
    Report(true, 0, "%s is a directory [skipped]", path.c_str());
    return TAR_IS_DIRECTORY;
  }
  if (!S_ISREG(st.st_mode)) {
    Report(true, 0, "File type 0%o of %s is not supported [file skipped]",
           static_cast<unsigned>(st.st_mode & S_IFMT), path.c_str());
    return TAR_UNSUPPORTED;
  }

  std::string name;
  if (givenName != nullptr) {
    name = givenName;
  } else if ((flags & TAR_LAST_COMPONENT) != 0) {
    ExtractFileName(path, name);
  } else {
    name = path;
  }
  RepairOsSlashes(name);
  // Members are stored relative, as every reader that extracts safely needs them.
  name.erase(0, name.find_first_not_of('/'));

  const bool count = (flags & TAR_COUNT_SIZE) != 0;
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  auto sizeRefused = [&]() -> int {
    if (size == 0) {
      Report(true, 0, "input file %s is empty [not tar-ed]", path.c_str());
      return TAR_EMPTY;
    }
    if (size > kMaxOctal11) {
      Report(false, 0, "input file %s is too large for a tar header [skipped]", path.c_str());
      return TAR_INPUT;
    }
    return TAR_OK;
  };
  if (!count) {
    if (const int code = sizeRefused(); code != TAR_OK) return code;
  }
  std::string_view prefix;
  std::string_view last;
  if (!SplitName(name, prefix, last)) {
    Report(true, 0, "%s exceeds name length [skipped]", name.c_str());
    Report(false, 0, "file name %s exceeds tar header", name.c_str());
    return TAR_NAME_TOO_LONG;
  }

  UniqueFd in(OpenFd(path.c_str(), O_RDONLY));
  if (!in.valid()) {
    Report(false, errno, "cannot open input file %s", path.c_str());
    return TAR_INPUT;
  }
  if (count) {
    if (!CountBytes(run, in.get(), size)) {
      Report(false, errno, "read error on %s", path.c_str());
      return TAR_READ;
    }
    if (::lseek(in.get(), 0, SEEK_SET) != 0) {
      Report(false, errno, "seek error on %s", path.c_str());
      return TAR_SEEK;
    }
    if (const int code = sizeRefused(); code != TAR_OK) return code;
  }

  if (!run.Writer.Reserve()) return WriteFailed(run);
  char* header = run.Writer.Tail();
  std::memset(header, 0, kBlock);
  PutText(header, kName, last);
  PutText(header, kPrefix, prefix);
  const unsigned long bits = static_cast<unsigned long>(mode >= 0 ? mode : st.st_mode);
  PutOctal(header, kMode, (bits | 0100000UL) & 0177777UL);
  PutOctal(header, kUid, st.st_uid <= kMaxOctal7 ? st.st_uid : kSubstituteId);
  PutOctal(header, kGid, st.st_gid <= kMaxOctal7 ? st.st_gid : kSubstituteId);
  PutOctal(header, kSize, size);
  const std::int64_t mtime = st.st_mtime;
  PutOctal(header, kMtime,
           mtime < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(mtime), kMaxOctal11));
  header[kTypeFlag] = '0';
  std::memcpy(header + kMagic.Offset, kUstarMagic, kMagic.Size);
  std::memcpy(header + kVersion.Offset, "00", kVersion.Size);
  PutText(header, kUserName, UserName(st.st_uid));
  PutText(header, kGroupName, GroupName(st.st_gid));
  PutOctal(header, kDevMajor, 0);
  PutOctal(header, kDevMinor, 0);
  Report(true, 0, "a %s %luK", path.c_str(), static_cast<unsigned long>((size + 1023) / 1024));
  PutChecksum(header);
  run.Writer.Commit(kBlock);
  run.Wrote = true;
  return CopyData(run, in.get(), path, size);
}

// Packs the entries of `dir` (one level; directories inside are skipped or queued), leaving
// out names that begin with ".", end in ".Z" or ".tar", or whose joined path would reach
// kMaxJoinedPath characters. Entries are packed in name order.
int PackDirectory(PackRun& run, const std::string& dir, int flags) {
  std::vector<std::string> entries;
  {
    UniqueDir handle(::opendir(dir.c_str()));
    if (!handle) {
      Report(false, errno, "cannot open input file %s", dir.c_str());
      return TAR_INPUT;
    }
    const std::string base = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
    while (const dirent* entry = ::readdir(handle.get())) {
      const std::string_view name(entry->d_name);
      if (name.starts_with('.') || name.ends_with(".Z") || name.ends_with(".tar")) continue;
      if (base.size() + name.size() >= kMaxJoinedPath) continue;
      entries.push_back(base + std::string(name));
    }
  }
  std::sort(entries.begin(), entries.end());
  int result = TAR_OK;
  for (const std::string& entry : entries) {
    const int code = PackPath(run, entry, nullptr, flags, -1, true);
    if (!Combine(code, result)) return code;
  }
  return result;
}

// A decimal mode text of the name-list callback; -1 when absent or not a mode.
long ParseDecimalMode(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > 0177777) return -1;
  return value;
}

// Packs the list (or what the name-list callback hands out), then the queued directories.
// True with the run's result (0, 1 or 6), or false with the code that stopped the run.
bool PackList(PackRun& run, int flags, const char* const* names, int& result) {
  result = TAR_OK;
  const TarState& s = Settings();
  if (s.Names != nullptr) {
    for (;;) {
      TarFileName file;
      if (!s.Names(file)) break;
      if (file.Path == nullptr) continue;
      const bool copy = file.Copy != nullptr && std::strcmp(file.Copy, "copy") == 0;
      const int code = PackPath(run, file.Path, file.Name, flags | (copy ? TAR_COUNT_SIZE : 0),
                                ParseDecimalMode(file.Mode), false);
      if (!Combine(code, result)) {
        result = code;
        return false;
      }
    }
  } else if (names != nullptr) {
    for (const char* const* name = names; *name != nullptr; ++name) {
      const int code = PackPath(run, *name, nullptr, flags, -1, false);
      if (!Combine(code, result)) {
        result = code;
        return false;
      }
    }
  }
  while (!run.Queued.empty()) {
    const std::string dir = std::move(run.Queued.front());
    run.Queued.pop_front();
    const int code = PackDirectory(run, dir, flags);
    if (!Combine(code, result)) {
      result = code;
      return false;
    }
  }
  return true;
}

// Writes the files into the archive open on `fd` from position `start`, ends it and closes
// it. `truncate` cuts the file after the new end (appending); `removeEmpty` deletes an archive
// into which nothing was written and that is empty (creating).
int WriteArchive(const char* archive, UniqueFd& fd, std::uint64_t start, int flags,
                 const char* const* names, bool truncate, bool removeEmpty) {
  ArchiveWriter writer(fd.get(), start);
  PackRun run{archive, writer};
  int result = TAR_OK;
  PackList(run, flags, names, result);
  // A run stopped by an error still ends what it wrote, so the archive stays readable.
  if (run.Wrote && result != TAR_WRITE) {
    if (!writer.Finish(Settings().End)) {
      result = WriteFailed(run);
    } else if (truncate && RetryOnEintr([&] {
                             return ::ftruncate(fd.get(), static_cast<off_t>(writer.Position()));
                           }) != 0) {
      result = WriteFailed(run);
    }
  }
  if (const int errnum = fd.Close(); errnum != 0 && result != TAR_WRITE) {
    errno = errnum;
    result = WriteFailed(run);
  }
  if (!run.Wrote && removeEmpty) {
    struct stat st {};
    if (::stat(archive, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(archive);
  }
  return result;
}

// ---- Reading ----

// A member header, checked and decoded.
struct Member {
  std::string Name;
  std::uint64_t Mode = 0;
  std::uint64_t Uid = 0;
  std::uint64_t Gid = 0;
  std::uint64_t Size = 0;
  std::uint64_t Mtime = 0;
  char Type = '0';
};

// Checks the checksum (the signed sum as written; the unsigned sum that POSIX writers use is
// accepted too) and decodes the fields. False for a bad checksum or an unreadable number.
bool ParseHeader(const char* block, Member& m) {
  long signedSum = 0;
  long unsignedSum = 0;
  HeaderSums(block, signedSum, unsignedSum);
  std::uint64_t stored = 0;
  if (!ParseOctal(block + kChecksum.Offset, kChecksum.Size, stored)) return false;
  if (stored != static_cast<std::uint64_t>(signedSum) &&
      stored != static_cast<std::uint64_t>(unsignedSum)) {
    return false;
  }
  const char* mode = block + kMode.Offset;
  std::size_t modeSize = kMode.Size;
  if (*mode == '\0') {
    ++mode;
    --modeSize;
  }
  if (!ParseOctal(mode, modeSize, m.Mode) || !ParseOctal(block + kUid.Offset, kUid.Size, m.Uid) ||
      !ParseOctal(block + kGid.Offset, kGid.Size, m.Gid) ||
      !ParseOctal(block + kSize.Offset, kSize.Size, m.Size) ||
      !ParseOctal(block + kMtime.Offset, kMtime.Size, m.Mtime)) {
    return false;
  }
  const std::string_view name(block + kName.Offset, ::strnlen(block + kName.Offset, kName.Size));
  const char* prefix = block + kPrefix.Offset;
  if (std::memcmp(block + kMagic.Offset, kUstarMagic, kMagic.Size) == 0 && *prefix != '\0') {
    m.Name.assign(prefix, ::strnlen(prefix, kPrefix.Size));
    m.Name += '/';
    m.Name += name;
  } else {
    m.Name.assign(name);
  }
  RepairOsSlashes(m.Name);
  m.Type = block[kTypeFlag];
  return true;
}

// The file type of a member: from the type bits of its mode where it has them (this writer
// sets them), else from its type flag (GNU and POSIX writers leave them out).
unsigned MemberType(const Member& m) {
  const unsigned bits = static_cast<unsigned>(m.Mode & S_IFMT);
  if (bits != 0) return bits;
  switch (m.Type) {
    case '0':
    case '\0':
    case '7':
      return S_IFREG;
    case '2':
      return S_IFLNK;
    case '3':
      return S_IFCHR;
    case '4':
      return S_IFBLK;
    case '5':
      return S_IFDIR;
    case '6':
      return S_IFIFO;
    default:
      return 0;  // hard links, extended headers, vendor types
  }
}

// The listing line of a member: permissions, uid/gid, size, date, 0 and the name.
std::string ListingLine(const Member& m) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr struct {
    unsigned Type;
    char Letter;
  } kLetters[] = {{S_IFDIR, 'd'}, {S_IFCHR, 'c'}, {S_IFIFO, 'f'},
                  {S_IFBLK, 'b'}, {S_IFLNK, 'l'}, {S_IFSOCK, 's'}};
  char perms[11];
  perms[0] = '-';
  for (const auto& entry : kLetters) {
    if (entry.Type == MemberType(m)) perms[0] = entry.Letter;
  }
  static const char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) perms[i + 1] = (m.Mode & (0400u >> i)) != 0 ? kRwx[i] : '-';
  perms[10] = '\0';
  std::tm tm{};
  const std::time_t when = static_cast<std::time_t>(m.Mtime);
  if (::localtime_r(&when, &tm) == nullptr) tm = std::tm{};
  char date[64];
  std::snprintf(date, sizeof date, "%-3s %2d %02d:%02d:%02d %4d", kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return Printf("%10s %3lu/%3ld %7ld %s %2d %s", perms, static_cast<unsigned long>(m.Uid),
                static_cast<long>(m.Gid), static_cast<long>(m.Size), date, 0, m.Name.c_str());
}

void ListMember(const Member& m) {
  const std::string line = ListingLine(m);
  const TarState& s = Settings();
  if (s.Message != nullptr) {
    s.Message("%s", ("Extract: " + line).c_str());
  } else {
    std::fprintf(stdout, "%s\n", line.c_str());
  }
}

// The archive read in records: blocks for headers, pieces for data, skips over data. Every
// read asks for one record; after the archive's own blocks the buffer stays block-aligned.
class ArchiveReader {
 public:
  enum class Status { Ok, End, Short, Error };  // Error: errno is set

  explicit ArchiveReader(int fd) : fd_(fd), buffer_(new char[kRecord]) {}

  // Archive position of the next byte.
  std::uint64_t Offset() const { return offset_; }

  // The next whole block: Ok, End (no byte left), Short (less than a block left) or Error.
  Status Block(const char*& block) {
    if (pos_ == len_) {
      if (!Refill()) return Status::Error;
      if (len_ == 0) return Status::End;
    }
    if (len_ - pos_ < kBlock) return Status::Short;
    block = buffer_.get() + pos_;
    Consume(kBlock);
    return Status::Ok;
  }

  // The next piece of data, at most `max` bytes and at most one record.
  Status Data(std::uint64_t max, const char*& data, std::size_t& n) {
    if (pos_ == len_) {
      if (!Refill()) return Status::Error;
      if (len_ == 0) return Status::End;
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(len_ - pos_, max));
    data = buffer_.get() + pos_;
    Consume(n);
    return Status::Ok;
  }

  // Skips `n` bytes: out of the buffer, the rest by seeking (by reading where the archive
  // cannot seek). False with errno on failure (EIO: the archive ended first).
  bool Skip(std::uint64_t n) {
    const std::size_t fromBuffer =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
    Consume(fromBuffer);
    n -= fromBuffer;
    if (n == 0) return true;
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) >= 0) {
      offset_ += n;
      return true;
    }
    if (errno != ESPIPE) return false;
    while (n > 0) {
      const char* data = nullptr;
      std::size_t got = 0;
      const Status status = Data(n, data, got);
      if (status == Status::Error) return false;
      if (status != Status::Ok) {
        errno = EIO;
        return false;
      }
      n -= got;
    }
    return true;
  }

 private:
  bool Refill() {
    const ssize_t n = ReadFull(fd_, buffer_.get(), kRecord);
    if (n < 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }
  void Consume(std::size_t n) {
    pos_ += n;
    offset_ += n;
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t offset_ = 0;
};

// Why a member name cannot be extracted, or null when it can; `parts` gets its components
// without empty ones and ".".
const char* SplitMemberName(const std::string& name, std::vector<std::string_view>& parts) {
  parts.clear();
  if (!name.empty() && name.front() == '/') return "absolute name";
  std::string_view rest(name);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return "\"..\" leads out of the target directory";
    parts.push_back(part);
  }
  return nullptr;
}

// Opens (or with `create` makes) directory `name` in `parent` without following a link. 0,
// or the errno; ELOOP when `name` is a symbolic link.
int OpenChildDir(int parent, const std::string& name, bool create, UniqueFd& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = RetryOnEintr([&] {
      return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    const int errnum = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return ELOOP;
    if (errnum != ENOENT || !create || attempt > 0) return errnum;
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return ENOENT;
}

// Extraction below one target directory. Every path is walked from the target's descriptor
// one component at a time, none followed if it is a link, so nothing lands outside it.
class Extractor {
 public:
  Extractor(const char* archive, const char* directory)
      : archive_(archive), dir_(directory != nullptr && *directory != '\0' ? directory : ".") {}

  int Extract(ArchiveReader& reader, const tak::Member& m) {
    const std::string shown = dir_ + "/" + m.Name;
    const unsigned type = MemberType(m);
    if (type != S_IFREG && type != S_IFDIR) {
      Report(false, 0, "unsupported file type %s", m.Name.c_str());
      return TAR_UNSUPPORTED;
    }
    std::vector<std::string_view> parts;
    if (const char* why = SplitMemberName(m.Name, parts)) {
      Report(false, 0, "refused member %s: %s [not extracted]", m.Name.c_str(), why);
      return TAR_UNSUPPORTED;
    }
    if (parts.empty() && type == S_IFREG) {
      Report(false, 0, "refused member %s: no file name [not extracted]", m.Name.c_str());
      return TAR_UNSUPPORTED;
    }
    if (const int code = OpenTarget(); code != TAR_OK) return code;

    // The parent directories, created where missing.
    int parent = target_.get();
    UniqueFd held;
    std::string walked = dir_;
    const std::size_t parents = parts.empty() ? 0 : parts.size() - 1;
    for (std::size_t i = 0; i < parents; ++i) {
      walked += '/';
      walked += parts[i];
      UniqueFd next;
      const int errnum = OpenChildDir(parent, std::string(parts[i]), true, next);
      if (errnum == ELOOP) return RefuseLink(m, walked);
      if (errnum != 0) {
        Report(false, errnum, "failed to create directory %s", walked.c_str());
        return TAR_MKDIR;
      }
      held = std::move(next);
      parent = held.get();
    }
    const std::uint64_t padded = RoundUpToBlock(m.Size);
    if (type == S_IFDIR) {
      if (!parts.empty()) {
        const std::string last(parts.back());
        // The owner keeps full access so that the members inside can still be written.
        if (::mkdirat(parent, last.c_str(), static_cast<mode_t>((m.Mode & 0777) | 0700)) != 0) {
          const int errnum = errno;
          struct stat st {};
          const bool exists = ::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
          if (exists && S_ISLNK(st.st_mode)) return RefuseLink(m, shown);
          if (!exists || !S_ISDIR(st.st_mode)) {
            Report(false, errnum, "failed to create directory %s", shown.c_str());
            return TAR_MKDIR;
          }
        }
      }
      return SkipData(reader, padded);
    }
    UniqueFd out;
    if (const int code = CreateFile(parent, std::string(parts.back()), m, shown, out);
        code != TAR_OK) {
      return code;
    }
    std::uint64_t remaining = m.Size;
    while (remaining > 0) {
      const char* data = nullptr;
      std::size_t n = 0;
      const ArchiveReader::Status status = reader.Data(remaining, data, n);
      if (status == ArchiveReader::Status::Error) {
        Report(false, errno, "error extracting data for file %s", shown.c_str());
        return TAR_READ;
      }
      if (status != ArchiveReader::Status::Ok) {
        Report(false, 0, "premature end of input file %s", archive_);
        return TAR_READ;
      }
      if (!WriteAll(out.get(), data, n)) return WriteError(errno, shown);
      remaining -= n;
    }
    const timespec times[2] = {{0, UTIME_NOW}, {static_cast<std::time_t>(m.Mtime), 0}};
    ::futimens(out.get(), times);
    if (const int errnum = out.Close(); errnum != 0) return WriteError(errnum, shown);
    return SkipData(reader, padded - m.Size);
  }

 private:
  // Opens the target directory on the first member, creating it (and its parents) if missing.
  int OpenTarget() {
    if (target_.valid()) return TAR_OK;
    target_.reset(OpenFd(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    if (target_.valid()) return TAR_OK;
    if (errno == ENOENT) {
      // The target is the caller's: its own path may run through links.
      for (std::size_t slash = dir_.find('/', 1);; slash = dir_.find('/', slash + 1)) {
        const std::string part = dir_.substr(0, slash);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) break;
        if (slash == std::string::npos) break;
      }
      target_.reset(OpenFd(dir_.c_str(), O_RDONLY | O_DIRECTORY));
      if (target_.valid()) return TAR_OK;
    }
    Report(false, errno, "failed to create directory %s", dir_.c_str());
    return TAR_MKDIR;
  }

  // Creates the member's file with its permission bits, never through a link: an existing
  // regular file is removed first (so a hard link to a file elsewhere is not written
  // through), an existing link refuses the member.
  int CreateFile(int parent, const std::string& last, const tak::Member& m,
                 const std::string& shown, UniqueFd& out) {
    const mode_t mode = static_cast<mode_t>(m.Mode & 0777);
    for (int attempt = 0;; ++attempt) {
      out.reset(RetryOnEintr([&] {
        return ::openat(parent, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode);
      }));
      if (out.valid()) return TAR_OK;
      int errnum = errno;
      if (errnum == EEXIST && attempt == 0) {
        struct stat st {};
        if (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISLNK(st.st_mode)) return RefuseLink(m, shown);
          if (S_ISREG(st.st_mode)) {
            if (::unlinkat(parent, last.c_str(), 0) == 0) continue;
            errnum = errno;
          } else {
            errnum = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
          }
        }
      }
      Report(false, errnum, "can't open output file %s", shown.c_str());
      return TAR_OUTPUT;
    }
  }

  int RefuseLink(const tak::Member& m, const std::string& link) {
    Report(false, 0, "refused member %s: symbolic link %s in its path [not extracted]",
           m.Name.c_str(), link.c_str());
    return TAR_UNSUPPORTED;
  }

  int WriteError(int errnum, const std::string& shown) {
    NoteWriteError(errnum);
    Report(false, errnum, "error writing output file %s", shown.c_str());
    return TAR_WRITE;
  }

  int SkipData(ArchiveReader& reader, std::uint64_t n) {
    if (reader.Skip(n)) return TAR_OK;
    Report(false, errno, "seek error on %s", archive_);
    return TAR_SEEK;
  }

  const char* archive_;
  std::string dir_;
  UniqueFd target_;
};

// Reads the archive in `mode`. In mode 2 `keep` receives the archive, open for reading and
// writing and positioned after its first end block (`sawEnd` true) or at its end when it
// stops at a block boundary without one (`sawEnd` false).
int ReadArchive(const char* archive, int mode, const char* directory, UniqueFd* keep,
                bool* sawEnd, std::vector<TarMemberInfo>* index = nullptr) {
  if (mode != TAR_LIST && mode != TAR_EXTRACT && mode != TAR_FIND_END) {
    Report(false, EINVAL, "can't open file %s", archive != nullptr ? archive : "(null)");
    return TAR_INPUT;
  }
  const int failCode = mode == TAR_EXTRACT ? TAR_INPUT : TAR_OUTPUT;
  if (archive == nullptr) {
    Report(false, EINVAL, "can't open file %s", "(null)");
    return failCode;
  }
  UniqueFd fd(OpenFd(archive, mode == TAR_FIND_END ? O_RDWR : O_RDONLY));
  if (!fd.valid()) {
    Report(false, errno, "can't open file %s", archive);
    return failCode;
  }
  // A regular file's size bounds every member: a header that claims more data than follows
  // it is an error before anything is done with it.
  struct stat st {};
  const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const std::uint64_t archiveSize = sized ? static_cast<std::uint64_t>(st.st_size) : 0;

  ArchiveReader reader(fd.get());
  Extractor extractor(archive, directory);
  for (;;) {
    const std::uint64_t at = reader.Offset();
    const char* block = nullptr;
    const ArchiveReader::Status status = reader.Block(block);
    if (status == ArchiveReader::Status::Error) {
      Report(false, errno, "read error on %s", archive);
      return TAR_READ;
    }
    if (status == ArchiveReader::Status::Short) {
      Report(false, 0, "read error on %s", archive);
      return TAR_READ;
    }
    const bool end = status == ArchiveReader::Status::End;
    if (end || (block[kName.Offset] == '\0' && block[kChecksum.Offset] == '\0')) {
      if (mode == TAR_FIND_END) {
        const std::uint64_t position = end ? at : at + kBlock;
        if (::lseek(fd.get(), static_cast<off_t>(position), SEEK_SET) < 0) {
          Report(false, errno, "seek error on %s", archive);
          return TAR_SEEK;
        }
        if (sawEnd != nullptr) *sawEnd = !end;
        if (keep != nullptr) *keep = std::move(fd);
      }
      if (mode == TAR_LIST && index == nullptr) std::fflush(stdout);
      return TAR_OK;
    }
    Member m;
    if (!ParseHeader(block, m)) {
      Report(false, 0, "checksum error on %s", archive);
      return TAR_CHECKSUM;
    }
    const std::uint64_t padded = RoundUpToBlock(m.Size);
    if (sized && (reader.Offset() > archiveSize || padded > archiveSize - reader.Offset())) {
      Report(false, 0, "premature end of input file %s", archive);
      return TAR_READ;
    }
    if (mode == TAR_EXTRACT) {
      if (const int code = extractor.Extract(reader, m); code != TAR_OK) return code;
      continue;
    }
    if (mode == TAR_LIST && index != nullptr) {
      index->push_back({m.Name, MemberType(m) == S_IFREG, reader.Offset(), m.Size});
    } else if (mode == TAR_LIST) {
      ListMember(m);
    }
    if (!reader.Skip(padded)) {
      Report(false, errno, "seek error on %s", archive);
      return TAR_SEEK;
    }
  }
}

// Runs an operation, turning an exhausted memory into code 13.
template <class Operation>
int Guarded(const char* name, Operation&& operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    Report(false, ENOMEM, "no memory for file name %s", name != nullptr ? name : "(null)");
    return TAR_NO_MEMORY;
  }
}

}  // namespace

TAK_IDENT(ls_tar, "@(#)ls_tar.cpp\t1.0 2024-06-01")

void TarInit(const char* program, FILE* stream, int verbose, TarMessageCallback callback) {
  TarState& s = State();
  s.Initialised = true;
  s.HasProgram = program != nullptr;
  s.Program = program != nullptr ? program : "";
  s.Stream = stream;
  s.Verbose = verbose != 0;
  s.Message = callback;
  s.Names = nullptr;
  s.Conversion = nullptr;
  ReadTarEnd(s);
}

void TarGetFileNames(TarFileNameCallback callback) { Settings().Names = callback; }

void TarConversionFunction(TarConversionHook hook) {
  Settings().Conversion = hook;
  if (hook == nullptr) Report(false, 0, "TarConversionFunction: converison disabled");
}

void TarBinaryMode() {}

const char* TarLastWriteError() { return State().LastWriteError.c_str(); }

void TarResetForTest() { State() = TarState{}; }

int TarCreate(const char* archive, int flags, const char* const* names) {
  Settings().LastWriteError.clear();
  return Guarded(archive, [&] {
    if (archive == nullptr) {
      Report(false, EINVAL, "can't open output file %s", "(null)");
      return TAR_OUTPUT;
    }
    UniqueFd fd(OpenFd(archive, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!fd.valid()) {
      Report(false, errno, "can't open output file %s", archive);
      return TAR_OUTPUT;
    }
    return WriteArchive(archive, fd, 0, flags, names, false, true);
  });
}

int TarAppend(const char* archive, const char* const* names) {
  Settings().LastWriteError.clear();
  return Guarded(archive, [&] {
    struct stat st {};
    if (archive == nullptr || (::stat(archive, &st) != 0 && errno == ENOENT)) {
      return TarCreate(archive, TAR_LAST_COMPONENT, names);
    }
    UniqueFd fd;
    bool sawEnd = false;
    if (const int code = ReadArchive(archive, TAR_FIND_END, nullptr, &fd, &sawEnd); code != TAR_OK)
      return code;
    // The new members start where the first end block was.
    const off_t start = ::lseek(fd.get(), sawEnd ? -static_cast<off_t>(kBlock) : 0, SEEK_CUR);
    if (start < 0) {
      Report(false, errno, "seek error on output file %s", archive);
      return TAR_SEEK;
    }
    return WriteArchive(archive, fd, static_cast<std::uint64_t>(start), TAR_LAST_COMPONENT, names,
                        true, false);
  });
}

int TarExtract(const char* archive, int mode, const char* directory) {
  Settings().LastWriteError.clear();
  return Guarded(archive, [&] { return ReadArchive(archive, mode, directory, nullptr, nullptr); });
}

int TarListMembers(const char* archive, std::vector<TarMemberInfo>& members) {
  members.clear();
  Settings().LastWriteError.clear();
  return Guarded(archive, [&] { return ReadArchive(archive, TAR_LIST, nullptr, nullptr, nullptr, &members); });
}

}  // namespace tak
