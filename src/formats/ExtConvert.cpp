// Character encoding conversion to UTF-8 through an iconv loaded at run time.
#include "formats/ExtConvert.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "base/ExtStrings.h"
#include "base/Handles.h"

namespace tak {

const ConversionMethodInfo kConversionMethods[kConvMethodCount] = {
    {"", nullptr},
    {"no_conversion", nullptr},
    {"no_danger", nullptr},
    {"ascii", nullptr},
    {"oem", nullptr},
    {"ansi", nullptr},
    {"8859_1", "ISO-8859-1"},
    {"8859_2", "ISO-8859-2"},
    {"8859_3", "ISO-8859-3"},
    {"8859_4", "ISO-8859-4"},
    {"8859_5", "ISO-8859-5"},
    {"8859_6", "ISO-8859-6"},
    {"8859_7", "ISO-8859-7"},
    {"8859_8", "ISO-8859-8"},
    {"8859_9", "ISO-8859-9"},
    {"8859_10", "ISO-8859-10"},
    {"8859_11", "ISO-8859-11"},
    {"8859_13", "ISO-8859-13"},
    {"8859_14", "ISO-8859-14"},
    {"8859_15", "ISO-8859-15"},
    {"8859_16", "ISO-8859-16"},
    {"japanese", "CP932"},
    {"chinese_big5", "BIG5"},
    {"chinese_cn", "EUC-CN"},
    {"korean", "CP949"},
    {"ebcdic_37", "CP037"},
    {"codepage", nullptr},
};

namespace {

// ---- Code-page aliases ----

struct CodePageAlias {
  int32_t Method;
  const char* Name;
};

// Code-page names of databases and operating systems, one list per method 6..25, searched
// in this order; names are compared without regard to case and none appears twice.
constexpr CodePageAlias kCodePageAliases[] = {
    // 6 (8859_1), 23 names
    {6, "ISO_1"}, {6, "ISO_BIN"}, {6, "ISO_BIN1"}, {6, "1252"}, {6, "CP1252"}, {6, "WIN1252"},
    {6, "28591"}, {6, "88591"}, {6, "ISO88591"}, {6, "8859-1"}, {6, "ISO8859-1"}, {6, "ISO-8859-1"},
    {6, "8859_1"}, {6, "ISO8859_1"}, {6, "ISO_8859_1"}, {6, "ISO88591_WIN32"}, {6, "819"},
    {6, "850"}, {6, "WE8MSWIN1252"}, {6, "WE8ISOICLUK"}, {6, "WE8ISO8859P1"}, {6, "WE8PC850"},
    {6, "646"},
    // 7 (8859_2), 19 names
    {7, "ISO_BIN2"}, {7, "1250"}, {7, "CP1250"}, {7, "WIN1250"}, {7, "28592"}, {7, "88592"},
    {7, "ISO88592"}, {7, "8859-2"}, {7, "ISO8859-2"}, {7, "ISO-8859-2"}, {7, "8859_2"},
    {7, "ISO8859_2"}, {7, "ISO_8859_2"}, {7, "ISO88592_WIN32"}, {7, "852"}, {7, "912"},
    {7, "EE8ISO8859P2"}, {7, "EE8MSWIN1250"}, {7, "EE8PC852"},
    // 8 (8859_3), 12 names
    {8, "28593"}, {8, "88593"}, {8, "ISO88593"}, {8, "8859-3"}, {8, "ISO8859-3"}, {8, "ISO-8859-3"},
    {8, "8859_3"}, {8, "ISO8859_3"}, {8, "ISO_8859_3"}, {8, "ISO88593_WIN32"}, {8, "57346"},
    {8, "SE8ISO8859P3"},
    // 9 (8859_4), 17 names
    {9, "1257"}, {9, "CP1257"}, {9, "28594"}, {9, "88594"}, {9, "ISO88594"}, {9, "8859-4"},
    {9, "ISO8859-4"}, {9, "ISO-8859-4"}, {9, "8859_4"}, {9, "ISO8859_4"}, {9, "ISO_8859_4"},
    {9, "ISO88594_WIN32"}, {9, "775"}, {9, "57347"}, {9, "NEE8ISO8859P4"}, {9, "BLT8MSWIN1257"},
    {9, "BLT8PC775"},
    // 10 (8859_5), 28 names
    {10, "ISO_BIN5"}, {10, "1251"}, {10, "CP1251"}, {10, "28595"}, {10, "88595"}, {10, "ISO88595"},
    {10, "8859-5"}, {10, "ISO8859-5"}, {10, "ISO-8859-5"}, {10, "8859_5"}, {10, "ISO8859_5"},
    {10, "ISO_8859_5"}, {10, "ISO88595_WIN32"}, {10, "866"}, {10, "915"}, {10, "RU8BESTA"},
    {10, "LV8RST104090"}, {10, "LT8PC772"}, {10, "RU8PC855"}, {10, "RU8PC866"},
    {10, "CL8ISO8859P5"}, {10, "BG8MSWIN"}, {10, "CL8MSWIN1251"}, {10, "LV8PC8LR"},
    {10, "CL8ISOIR111"}, {10, "CL8KOI8R"}, {10, "CL8KOI8U"}, {10, "CL8BS2000"},
    // 11 (8859_6), 18 names
    {11, "ARABIC"}, {11, "WARABIC"}, {11, "ISO_BIN6"}, {11, "1256"}, {11, "CP1256"}, {11, "28596"},
    {11, "88596"}, {11, "ISO88596"}, {11, "8859-6"}, {11, "ISO8859-6"}, {11, "ISO-8859-6"},
    {11, "8859_6"}, {11, "ISO8859_6"}, {11, "ISO_8859_6"}, {11, "ISO88596_WIN32"}, {11, "1089"},
    {11, "AR8ISO8859P6"}, {11, "AR8MSWIN1256"},
    // 12 (8859_7), 17 names
    {12, "GREEK"}, {12, "ISO_BIN7"}, {12, "1253"}, {12, "CP1253"}, {12, "28597"}, {12, "88597"},
    {12, "ISO88597"}, {12, "8859-7"}, {12, "ISO8859-7"}, {12, "ISO-8859-7"}, {12, "8859_7"},
    {12, "ISO8859_7"}, {12, "ISO_8859_7"}, {12, "ISO88597_WIN32"}, {12, "813"},
    {12, "EL8ISO8859P7"}, {12, "EL8MSWIN1253"},
    // 13 (8859_8), 20 names
    {13, "HEBREW"}, {13, "PCHEBREW"}, {13, "WHEBREW"}, {13, "ISO_BIN8"}, {13, "1255"},
    {13, "CP1255"}, {13, "28598"}, {13, "88598"}, {13, "ISO88598"}, {13, "8859-8"},
    {13, "ISO8859-8"}, {13, "ISO-8859-8"}, {13, "8859_8"}, {13, "ISO8859_8"}, {13, "ISO_8859_8"},
    {13, "ISO88598_WIN32"}, {13, "856"}, {13, "916"}, {13, "IW8ISO8859P8"}, {13, "IW8MSWIN1255"},
    // 14 (8859_9), 16 names
    {14, "ISO_BIN9"}, {14, "1254"}, {14, "CP1254"}, {14, "28599"}, {14, "88599"}, {14, "ISO88599"},
    {14, "8859-9"}, {14, "ISO8859-9"}, {14, "ISO-8859-9"}, {14, "8859_9"}, {14, "ISO8859_9"},
    {14, "ISO_8859_9"}, {14, "ISO88599_WIN32"}, {14, "920"}, {14, "WE8ISO8859P9"},
    {14, "TR8MSWIN1254"},
    // 15 (8859_10), 12 names
    {15, "88600"}, {15, "ISO88600"}, {15, "ISO8859A"}, {15, "8859-10"}, {15, "ISO8859-10"},
    {15, "ISO-8859-10"}, {15, "8859_10"}, {15, "ISO8859_10"}, {15, "ISO_8859_10"},
    {15, "ISO88600_WIN32"}, {15, "ISO8859A_WIN32"}, {15, "NE8ISO8859P10"},
    // 16 (8859_11), 17 names
    {16, "THAI"}, {16, "WTHAI"}, {16, "ISO_BINB"}, {16, "874"}, {16, "CP874"}, {16, "88601"},
    {16, "ISO88601"}, {16, "ISO8859B"}, {16, "8859-11"}, {16, "ISO8859-11"}, {16, "ISO-8859-11"},
    {16, "8859_11"}, {16, "ISO8859_11"}, {16, "ISO_8859_11"}, {16, "ISO88601_WIN32"},
    {16, "ISO8859B_WIN32"}, {16, "TH8TISASCII"},
    // 17 (8859_13), 14 names
    {17, "ISO_BIND"}, {17, "88603"}, {17, "ISO88603"}, {17, "ISO8859D"}, {17, "8859-13"},
    {17, "ISO8859-13"}, {17, "ISO-8859-13"}, {17, "8859_13"}, {17, "ISO8859_13"},
    {17, "ISO_8859_13"}, {17, "ISO88603_WIN32"}, {17, "ISO8859D_WIN32"}, {17, "57390"},
    {17, "BLT8ISO8859P13"},
    // 18 (8859_14), 12 names
    {18, "88604"}, {18, "ISO88604"}, {18, "ISO8859E"}, {18, "8859-14"}, {18, "ISO8859-14"},
    {18, "ISO-8859-14"}, {18, "8859_14"}, {18, "ISO8859_14"}, {18, "ISO_8859_14"},
    {18, "ISO88604_WIN32"}, {18, "ISO8859E_WIN32"}, {18, "CEL8ISO8859P14"},
    // 19 (8859_15), 15 names
    {19, "28605"}, {19, "88605"}, {19, "ISO88605"}, {19, "ISO8859F"}, {19, "8859-15"},
    {19, "ISO8859-15"}, {19, "ISO-8859-15"}, {19, "8859_15"}, {19, "ISO8859_15"},
    {19, "ISO_8859_15"}, {19, "ISO88605_WIN32"}, {19, "ISO8859F_WIN32"}, {19, "IS885915"},
    {19, "57391"}, {19, "WE8ISO8859P15"},
    // 20 (8859_16), 10 names
    {20, "28606"}, {20, "88606"}, {20, "ISO88606"}, {20, "8859-16"}, {20, "ISO8859-16"},
    {20, "ISO-8859-16"}, {20, "8859_16"}, {20, "ISO8859_16"}, {20, "ISO_8859_16"},
    {20, "ISO88606_WIN32"},
    // 21 (japanese), 37 names
    {21, "EUCJP"}, {21, "EUC-JP"}, {21, "SHIFT_JIS"}, {21, "932"}, {21, "CP932"}, {21, "IBM-932"},
    {21, "ISO-2022-JP"}, {21, "ISO-2022-JP-2"}, {21, "ISO-2022-JP-1"}, {21, "SHIFTJIS"},
    {21, "SHIFTJIS_AIX32"}, {21, "SHIFTJIS_HPUX"}, {21, "SHIFTJIS_OSF"}, {21, "SHIFTJIS_SUN"},
    {21, "SHIFTJIS_WIN32"}, {21, "KANJIEUC"}, {21, "KANJIEUC_AIX32"}, {21, "KANJIEUC_HPUX"},
    {21, "KANJIEUC_OSF"}, {21, "KANJIEUC_SUN"}, {21, "KANJIEUC_WIN32"}, {21, "57350"}, {21, "5050"},
    {21, "57351"}, {21, "939"}, {21, "941"}, {21, "942"}, {21, "943"}, {21, "954"}, {21, "956"},
    {21, "957"}, {21, "JA16EUC"}, {21, "JA16EUCTILDE"}, {21, "JA16EUCYEN"}, {21, "JA16VMS"},
    {21, "JA16SJIS"}, {21, "JA16SJISYEN"},
    // 22 (chinese_big5), 29 names
    {22, "BIG5"}, {22, "BIG-5"}, {22, "BIG-FIVE"}, {22, "BIG5_AIX"}, {22, "BIG5_HPUX10.0"},
    {22, "BIG5_HPUX9.0"}, {22, "BIG5_OSF"}, {22, "BIG5_SUN"}, {22, "BIG5_WIN32"}, {22, "CHTBIG5"},
    {22, "937"}, {22, "CP937"}, {22, "938"}, {22, "CP938"}, {22, "950"}, {22, "CP950"},
    {22, "57352"}, {22, "57353"}, {22, "835"}, {22, "28709"}, {22, "948"}, {22, "ZHT16BIG5"},
    {22, "ZHT16HKSCS"}, {22, "ZHT32EUC"}, {22, "ZHT16CCDC"}, {22, "ZHT16MSWIN950"},
    {22, "ZHT32SOPS"}, {22, "ZHT16DBT"}, {22, "ZHT32TRIS"},
    // 23 (chinese_cn), 23 names
    {23, "CN"}, {23, "GBK"}, {23, "EUC_CN"}, {23, "IBM-eucCN"}, {23, "GB_AIX"}, {23, "GB_HPUX10.0"},
    {23, "GB_HPUX11.0"}, {23, "GB_OSF"}, {23, "GB_SUN"}, {23, "GB_WIN32"}, {23, "GB2312"},
    {23, "GB2312_WIN32"}, {23, "935"}, {23, "CP935"}, {23, "936"}, {23, "CP936"}, {23, "57357"},
    {23, "836"}, {23, "837"}, {23, "946"}, {23, "ZHS16CGB231280"}, {23, "ZHS32GB18030"},
    {23, "ZHS16GBK"},
    // 24 (korean), 17 names
    {24, "949"}, {24, "CP949"}, {24, "KOREAN"}, {24, "KOREAN_AIX32"}, {24, "KOREAN_HPUX"},
    {24, "KOREAN_OSF"}, {24, "KOREAN_SUN"}, {24, "KOREAN_WIN32"}, {24, "WANSUNG"},
    {24, "WANSUNG_WIN32"}, {24, "57356"}, {24, "833"}, {24, "834"}, {24, "933"},
    {24, "KO16KSC5601"}, {24, "KO16KSCCS"}, {24, "KO16MSWIN949"},
    // 25 (ebcdic_37), 4 names
    {25, "37"}, {25, "CP037"}, {25, "IBM037"}, {25, "IBM-037"},
};

// ---- The loaded library ----

using IconvOpenFn = void* (*)(const char* to, const char* from);
using IconvFn = std::size_t (*)(void* cd, char** in, std::size_t* inLeft, char** out, std::size_t* outLeft);
using IconvCloseFn = int (*)(void* cd);

void* const kNoDescriptor = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
constexpr std::size_t kIconvFailed = static_cast<std::size_t>(-1);
constexpr const char* kLibIconvName = "libiconv.so.2.2.0";
constexpr const char* kPlatformLibName = "libc.so.6";
constexpr const char* kTargetEncoding = "UTF-8";
constexpr std::size_t kReadBlock = 64 * 1024;   // first size of the read buffer
constexpr std::size_t kWriteBlock = 64 * 1024;  // output is written in blocks of this size

// A string descriptor kept open between calls, with the source encoding it was opened for.
struct CachedDescriptor {
  void* Cd = kNoDescriptor;
  std::string Encoding;
};

struct ConvertState {
  void* Library = nullptr;                     // dlopen handle of the loaded iconv
  IconvOpenFn Open = nullptr;                  // its three entry points
  IconvFn Convert = nullptr;
  IconvCloseFn Close = nullptr;
  bool Loaded = false;                         // the entry points are usable
  std::string LibraryName;                     // the file the library was loaded from
  std::string FirstCandidate = kLibIconvName;  // library file tried first
  bool PlatformFallback = true;                // then the C library's own iconv
  CachedDescriptor StringCd;                   // of __ConvertStringToUtf8
  CachedDescriptor WideCd;                     // of __ConvertStringWideCharToUtf8
  std::string SystemCodeset;                   // the system default code set, once looked up
  bool SystemCodesetKnown = false;             // SystemCodeset has been looked up
  unsigned TempCounter = 0;                    // makes temporary file names unique
};

ConvertState& State() {
  static ConvertState state;
  return state;
}

// Code -1, Info `what` + library name, Mess the loader's own text.
void SetLoadError(const char* what, const std::string& library, OSError& err) {
  const char* loaderText = dlerror();
  SetOSError(-1, (std::string(what) + " " + library).c_str(), err);
  OverruleOSErrMess(loaderText != nullptr ? loaderText : "unknown loader error", err);
}

// Loads `file` (null: the program and the libraries already loaded) and looks up the three
// entry points; on success they go into the state.
bool LoadCandidate(const char* file, const char* const symbols[3], OSError& err) {
  const std::string name = file != nullptr ? file : "(process)";
  dlerror();
  void* handle = dlopen(file, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    SetLoadError("Error loading shared library", name, err);
    return false;
  }
  void* entries[3];
  for (int i = 0; i < 3; ++i) {
    dlerror();
    entries[i] = dlsym(handle, symbols[i]);
    if (entries[i] == nullptr) {
      SetLoadError("Error loading symbol of library", name, err);
      dlclose(handle);
      return false;
    }
  }
  ConvertState& s = State();
  s.Library = handle;
  s.Open = reinterpret_cast<IconvOpenFn>(entries[0]);
  s.Convert = reinterpret_cast<IconvFn>(entries[1]);
  s.Close = reinterpret_cast<IconvCloseFn>(entries[2]);
  s.LibraryName = name;
  s.Loaded = true;
  return true;
}

// The spellings the C library's iconv knows for the UCS-2 names of the wide-character kinds.
const char* PlatformSpelling(const std::string& encoding) {
  static constexpr struct {
    const char* Name;
    const char* Platform;
  } kSpellings[] = {{"UCS-2-BE", "UCS-2BE"}, {"UCS-2-LE", "UCS-2LE"}, {"UCS-2-INTERNAL", "UCS-2"}};
  for (const auto& s : kSpellings) {
    if (strcasecmp(encoding.c_str(), s.Name) == 0) return s.Platform;
  }
  return nullptr;
}

// A descriptor from `encoding` to UTF-8, or kNoDescriptor with errno set.
void* OpenDescriptor(const std::string& encoding) {
  const ConvertState& s = State();
  void* cd = s.Open(kTargetEncoding, encoding.c_str());
  if (cd == kNoDescriptor && errno == EINVAL) {
    if (const char* alt = PlatformSpelling(encoding)) cd = s.Open(kTargetEncoding, alt);
  }
  return cd;
}

// A descriptor owned for the length of one file conversion.
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }

  bool Open(const std::string& encoding) {
    cd_ = OpenDescriptor(encoding);
    return cd_ != kNoDescriptor;
  }
  // 0, or -1 with errno set.
  int Close() {
    if (cd_ == kNoDescriptor) return 0;
    void* cd = cd_;
    cd_ = kNoDescriptor;
    return State().Close(cd);
  }
  void* get() const { return cd_; }

 private:
  void* cd_ = kNoDescriptor;
};

void CloseCached(CachedDescriptor& cached) {
  if (cached.Cd != kNoDescriptor && State().Loaded) State().Close(cached.Cd);
  cached.Cd = kNoDescriptor;
  cached.Encoding.clear();
}

// ---- Files ----

// True when both names denote one file: the same name, or the same device and inode.
bool IsSameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The destination of a conversion: standard output, or a temporary file beside the target
// that replaces the target only when Commit is reached, so that a failed conversion leaves
// an existing target (the source itself included) as it was. Output is collected in one
// block and written when the block is full.
class OutputSink {
 public:
  OutputSink() : buf_(kWriteBlock) {}
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  ~OutputSink() {
    if (!temp_.empty()) {
      file_.Close();
      ::unlink(temp_.c_str());
    }
  }

  void OpenStdout() {
    std::fflush(stdout);  // what the process wrote before stays in front
    fd_ = STDOUT_FILENO;
    name_ = "stdout";
  }

  bool OpenReplacing(const std::string& target, OSError& err) {
    name_ = target;
    target_ = target;
    // A symbolic link stays a link: the file it points to is the one replaced.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
      if (real) target_ = real.get();
    }
    const bool keepMode = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = dir + "/.conv_" + std::to_string(::getpid()) + "_" +
                              std::to_string(State().TempCounter++) + ".tmp";
      const int fd = OpenFd(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        file_.reset(fd);
        fd_ = fd;
        temp_ = std::move(candidate);
        if (keepMode) ::fchmod(fd, st.st_mode & 07777);
        return true;
      }
      if (errno != EEXIST) break;
    }
    SetOSError(errno, name_.c_str(), err);
    return false;
  }

  char* Space() { return buf_.data() + used_; }
  std::size_t Room() const { return buf_.size() - used_; }
  void Advance(std::size_t n) { used_ += n; }

  bool Append(const char* data, std::size_t size, OSError& err) {
    if (size == 0) return true;  // nothing, perhaps from a buffer not yet made
    if (size > Room()) {
      if (!Flush(err)) return false;
      if (size >= buf_.size()) return WriteOut(data, size, err);
    }
    std::memcpy(buf_.data() + used_, data, size);
    used_ += size;
    return true;
  }
  bool Append(std::string_view text, OSError& err) { return Append(text.data(), text.size(), err); }

  bool Flush(OSError& err) {
    const std::size_t n = used_;
    used_ = 0;
    return WriteOut(buf_.data(), n, err);
  }

  // Writes what is left; a temporary file is closed and renamed over the target.
  bool Commit(OSError& err) {
    if (!Flush(err)) return false;
    if (temp_.empty()) return true;
    if (const int e = file_.Close(); e != 0) {
      SetOSError(e, name_.c_str(), err);
      return false;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      SetOSError(errno, name_.c_str(), err);
      return false;
    }
    temp_.clear();
    return true;
  }

 private:
  bool WriteOut(const char* data, std::size_t size, OSError& err) {
    if (WriteAll(fd_, data, size)) return true;
    SetOSError(errno, name_.c_str(), err);
    return false;
  }

  std::vector<char> buf_;
  std::size_t used_ = 0;
  int fd_ = -1;
  UniqueFd file_;      // the temporary file, owned
  std::string name_;   // destination as named by the caller, for errors
  std::string target_; // file replaced on commit
  std::string temp_;   // temporary file; empty once committed or for standard output
};

bool OpenDestination(const char* dstFile, const std::string& dst, OutputSink& out, OSError& err) {
  if (dstFile == nullptr) {
    out.OpenStdout();
    return true;
  }
  return out.OpenReplacing(dst, err);
}

// Hands out a file as runs of whole lines, however long a line is: the read buffer grows
// only when one line does not fit, so memory stays bounded by the longest line.
class LineChunkReader {
 public:
  explicit LineChunkReader(int fd) : fd_(fd), buf_(kReadBlock) {}

  // Chunk := the next run of whole lines, each ending in "\n"; at the end of the file the last
  // line if it has no "\n" (Unterminated := true), then an empty chunk. False with errno set
  // on a read failure or when a line does not fit in memory (ENOMEM).
  bool Next(std::string_view& chunk, bool& unterminated) {
    unterminated = false;
    for (;;) {
      const std::size_t from = std::max(begin_, scanned_);
      const void* nl = from < end_ ? ::memrchr(buf_.data() + from, '\n', end_ - from) : nullptr;
      if (nl != nullptr) {
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
        chunk = std::string_view(buf_.data() + begin_, stop - begin_);
        begin_ = scanned_ = stop;
        return true;
      }
      scanned_ = end_;
      if (eof_) {
        chunk = std::string_view(buf_.data() + begin_, end_ - begin_);
        unterminated = !chunk.empty();
        begin_ = scanned_ = end_;
        return true;
      }
      if (begin_ > 0) {  // keep the unfinished line at the front
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
      }
      if (end_ == buf_.size()) {
        try {
          buf_.resize(buf_.size() * 2);
        } catch (const std::bad_alloc&) {
          errno = ENOMEM;
          return false;
        }
      }
      const ssize_t n = ReadSome(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;    // first byte not handed out
  std::size_t scanned_ = 0;  // bytes before this hold no "\n" not handed out
  std::size_t end_ = 0;      // end of the bytes read
  bool eof_ = false;
};

// Calls `f` for the pieces of a run of whole lines that remain when the "\r" of every
// "\r\n" is cut; lone "\r" stay.
template <typename F>
bool ForEachCrLfFreePiece(std::string_view chunk, F&& f) {
  std::size_t pos = 0;
  std::size_t scan = 0;
  while (scan < chunk.size()) {
    const void* cr = std::memchr(chunk.data() + scan, '\r', chunk.size() - scan);
    if (cr == nullptr) break;
    const std::size_t r = static_cast<std::size_t>(static_cast<const char*>(cr) - chunk.data());
    if (r + 1 < chunk.size() && chunk[r + 1] == '\n') {
      if (!f(chunk.substr(pos, r - pos))) return false;
      pos = r + 1;
    }
    scan = r + 1;
  }
  return f(chunk.substr(pos));
}

// Calls `f` for every line of a run of whole lines (or of one unterminated line), without
// its "\n" and one "\r" before it.
template <typename F>
bool ForEachLine(std::string_view chunk, F&& f) {
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    std::string_view line = chunk.substr(0, nl);
    chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return false;
  }
  return true;
}

// Converts all of `in` into the sink (an OutputSink or a GrowingBuffer). EINVAL (input ends
// inside a character) is a failure unless `rest` is given, which then receives the number of
// bytes left unconverted.
template <typename Sink>
bool ConvertInto(void* cd, const char* in, std::size_t size, Sink& out, const char* operation, OSError& err,
                 std::size_t* rest = nullptr) {
  const IconvFn convert = State().Convert;
  char* src = const_cast<char*>(in);
  std::size_t left = size;
  if (rest != nullptr) *rest = 0;
  while (left > 0) {
    char* dst = out.Space();
    std::size_t room = out.Room();
    char* const start = dst;
    const std::size_t r = convert(cd, &src, &left, &dst, &room);
    out.Advance(static_cast<std::size_t>(dst - start));
    if (r != kIconvFailed) continue;
    const int e = errno;
    if (e == E2BIG && dst != start) {
      if (!out.Flush(err)) return false;
      continue;
    }
    if (e == E2BIG && out.Room() < kWriteBlock) {  // not even one character fitted
      if (!out.Flush(err)) return false;
      continue;
    }
    if (e == EINVAL && rest != nullptr) {
      *rest = left;
      return true;
    }
    SetOSError(e, operation, err);
    return false;
  }
  return true;
}

// Ends the conversion: whatever the descriptor still holds is written (a shift back to the
// initial state).
template <typename Sink>
bool FinishConversion(void* cd, Sink& out, const char* operation, OSError& err) {
  for (;;) {
    char* dst = out.Space();
    std::size_t room = out.Room();
    char* const start = dst;
    const std::size_t r = State().Convert(cd, nullptr, nullptr, &dst, &room);
    out.Advance(static_cast<std::size_t>(dst - start));
    if (r != kIconvFailed) return true;
    if (errno != E2BIG || out.Room() == kWriteBlock) {
      SetOSError(errno, operation, err);
      return false;
    }
    if (!out.Flush(err)) return false;
  }
}

// Encodings in which every byte 0x0A is a line feed and 0x0D a carriage return, never part of
// another character, and a line feed leaves no shift state: their lines can be converted
// together with their line ends, which is what a per-line conversion writes.
bool IsLineTransparent(const std::string& encoding) {
  for (int m = kConv8859_1; m <= kConvKorean; ++m) {
    if (strcasecmp(encoding.c_str(), kConversionMethods[m].SourceEncoding) == 0) return true;
  }
  for (const char* name : {"UTF-8", "UTF8", "ANSI_X3.4-1968", "ASCII", "US-ASCII"}) {
    if (strcasecmp(encoding.c_str(), name) == 0) return true;
  }
  return false;
}

// How the lines of a file are turned into its output.
enum class LineMode { Pass, NoDanger, Ascii, Iconv };

constexpr const char* kConvertFileOp = "ConvertFileToUtf8";

// The output of the line converter: one buffer that grows as needed and is never
// zero-filled. It offers the sink operations ConvertInto uses; its Flush makes more room.
class GrowingBuffer {
 public:
  char* Space() { return buf_.get() + used_; }
  std::size_t Room() const { return cap_ - used_; }
  void Advance(std::size_t n) { used_ += n; }
  // Room for at least `n` more bytes; ENOMEM when memory runs out.
  bool Reserve(std::size_t n, OSError& err) {
    if (Room() >= n) return true;
    const std::size_t want = std::max({cap_ * 2, used_ + n, kWriteBlock});
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[want]);
    if (!bigger) {
      SetOSError(ENOMEM, kConvertFileOp, err);
      return false;
    }
    if (used_ > 0) std::memcpy(bigger.get(), buf_.get(), used_);
    buf_ = std::move(bigger);
    cap_ = want;
    return true;
  }
  bool Append(const char* data, std::size_t size, OSError& err) {
    if (!Reserve(size, err)) return false;
    std::memcpy(Space(), data, size);
    used_ += size;
    return true;
  }
  bool Append(std::string_view text, OSError& err) { return Append(text.data(), text.size(), err); }
  bool Flush(OSError& err) { return Reserve(Room() + kWriteBlock, err); }
  std::string_view View() const { return {buf_.get(), used_}; }
  void Clear() { used_ = 0; }

 private:
  std::unique_ptr<char[]> buf_;  // none until the first Reserve
  std::size_t cap_ = 0;
  std::size_t used_ = 0;
};

// The UTF-8 form of every byte of a single-byte encoding, as iconv converts the byte alone.
struct ByteTable {
  std::array<std::array<char, 4>, 256> Bytes{};
  std::array<uint8_t, 256> Length{};  // 0: the byte is invalid in the encoding
  std::size_t MaxLength = 1;
  bool AsciiUnchanged = false;        // 0x00..0x7F convert to themselves
};

// Fills `table` from the descriptor when every byte converts alone into one complete
// character, with no shift state and nothing held back, or is invalid (EILSEQ); false for
// encodings where a byte can begin a longer character or depend on its neighbours.
bool BuildByteTable(void* cd, ByteTable& table) {
  const IconvFn convert = State().Convert;
  bool ascii = true;
  for (int b = 0; b < 256; ++b) {
    convert(cd, nullptr, nullptr, nullptr, nullptr);
    char in = static_cast<char>(b);
    char* src = &in;
    std::size_t left = 1;
    char out[16];
    char* dst = out;
    std::size_t room = sizeof out;
    if (convert(cd, &src, &left, &dst, &room) == kIconvFailed) {
      if (errno != EILSEQ) return false;
      table.Length[b] = 0;
      ascii = ascii && b >= 0x80;
      continue;
    }
    char* const converted = dst;
    if (convert(cd, nullptr, nullptr, &dst, &room) == kIconvFailed || dst != converted) return false;
    const std::size_t n = static_cast<std::size_t>(converted - out);
    if (n == 0 || n > 4 || left != 0) return false;
    std::memcpy(table.Bytes[b].data(), out, n);
    table.Length[b] = static_cast<uint8_t>(n);
    table.MaxLength = std::max(table.MaxLength, n);
    if (b < 0x80) ascii = ascii && n == 1 && out[0] == in;
  }
  convert(cd, nullptr, nullptr, nullptr, nullptr);
  table.AsciiUnchanged = ascii;
  return true;
}

// The tables built so far, by encoding; an encoding without a table is remembered too.
struct TableCache {
  std::vector<std::pair<std::string, std::unique_ptr<ByteTable>>> Entries;
};

TableCache& Tables() {
  static TableCache cache;
  return cache;
}

// Appends the conversion of `piece` through the table.
bool ConvertByTable(const ByteTable& t, std::string_view piece, GrowingBuffer& out, OSError& err) {
  // Four bytes are copied per character, whatever its length.
  if (!out.Reserve(piece.size() * t.MaxLength + 4, err)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* const end = p + piece.size();
  char* const start = out.Space();
  char* dst = start;
  while (p < end) {
    if (t.AsciiUnchanged) {
      while (end - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        if ((x & 0x8080808080808080ULL) != 0) break;
        std::memcpy(dst, p, 8);
        dst += 8;
        p += 8;
      }
      while (p < end && *p < 0x80) *dst++ = static_cast<char>(*p++);
      if (p == end) break;
    }
    const unsigned char b = *p++;
    const uint8_t n = t.Length[b];
    if (n == 0) {
      out.Advance(static_cast<std::size_t>(dst - start));
      SetOSError(EILSEQ, kConvertFileOp, err);
      return false;
    }
    std::memcpy(dst, t.Bytes[b].data(), 4);
    dst += n;
  }
  out.Advance(static_cast<std::size_t>(dst - start));
  return true;
}

}  // namespace

struct Utf8LineConverter::Impl {
  LineMode Mode = LineMode::Pass;
  Descriptor Cd;
  bool Batch = false;                 // lines convert together with their line ends
  const ByteTable* Table = nullptr;   // single-byte encoding: convert through this
  std::string Scratch;
  GrowingBuffer Out;

  // The cached table of `encoding`; Known := the encoding has been looked at before.
  static const ByteTable* CachedTable(const std::string& encoding, bool& known) {
    for (const auto& [name, table] : Tables().Entries) {
      if (name == encoding) {
        known = true;
        return table.get();
      }
    }
    known = false;
    return nullptr;
  }
  // Builds the table of `encoding` from the open descriptor and keeps it (or that there is none).
  void BuildTable(const std::string& encoding) {
    auto table = std::make_unique<ByteTable>();
    if (!BuildByteTable(Cd.get(), *table)) table.reset();
    Table = table.get();
    Tables().Entries.emplace_back(encoding, std::move(table));
  }
};

Utf8LineConverter::Utf8LineConverter() : impl_(std::make_unique<Impl>()) {}
Utf8LineConverter::~Utf8LineConverter() = default;

bool Utf8LineConverter::Open(const char* codePageName, int32_t method, OSError& err) {
  InitOSError(err);
  Impl& m = *impl_;
  m.Cd.Close();
  m.Batch = false;
  m.Table = nullptr;
  m.Out.Clear();
  m.Mode = LineMode::Iconv;
  if (method == kConvNoDanger) {
    m.Mode = LineMode::NoDanger;
  } else if (method == kConvAscii) {
    m.Mode = LineMode::Ascii;
  } else if (method == kConvNoConversion || (codePageName != nullptr && strcasecmp(codePageName, kKWUtf8) == 0)) {
    m.Mode = LineMode::Pass;
  }
  if (m.Mode != LineMode::Iconv) return true;
  if (!__InitConversionLib(err)) return false;
  std::string encoding;
  ResolveConversionEncoding(method, codePageName, encoding);
  m.Batch = IsLineTransparent(encoding);
  bool known = false;
  if (m.Batch && (m.Table = Impl::CachedTable(encoding, known)) != nullptr) return true;
  if (!m.Cd.Open(encoding)) {
    SetOSError(errno, (std::string(kConvertFileOp) + ": " + encoding).c_str(), err);
    return false;
  }
  if (m.Batch && !known) m.BuildTable(encoding);
  return true;
}

bool Utf8LineConverter::Passes() const { return impl_->Mode == LineMode::Pass; }

bool Utf8LineConverter::Convert(std::string_view chunk, bool unterminated, OSError& err) {
  Impl& m = *impl_;
  GrowingBuffer& out = m.Out;
  if (chunk.empty()) return true;
  if (!out.Reserve(1, err)) return false;  // iconv needs room to write into
  const std::string_view lines = chunk;  // ForEachLine cuts the "\r" itself
  if (unterminated && chunk.back() == '\r') chunk.remove_suffix(1);
  switch (m.Mode) {
    case LineMode::Pass:
      if (!ForEachCrLfFreePiece(chunk, [&](std::string_view piece) { return out.Append(piece, err); }))
        return false;
      return !unterminated || out.Append("\n", 1, err);
    case LineMode::NoDanger:
    case LineMode::Ascii:
      m.Scratch.clear();
      ForEachCrLfFreePiece(chunk, [&](std::string_view piece) {
        m.Scratch.append(piece);
        return true;
      });
      if (unterminated) m.Scratch.push_back('\n');
      // Both keep "\n" and judge byte by byte, so a run of lines is cleaned as its lines are.
      if (m.Mode == LineMode::NoDanger) {
        RemoveDangerousChars(m.Scratch);
      } else {
        RemoveNonAsciiChars(m.Scratch);
      }
      return out.Append(m.Scratch, err);
    case LineMode::Iconv:
      if (m.Batch) {
        if (!ForEachCrLfFreePiece(chunk, [&](std::string_view piece) {
              return m.Table != nullptr ? ConvertByTable(*m.Table, piece, out, err)
                                        : ConvertInto(m.Cd.get(), piece.data(), piece.size(), out,
                                                      kConvertFileOp, err);
            }))
          return false;
        return !unterminated || out.Append("\n", 1, err);
      }
      return ForEachLine(lines, [&](std::string_view line) {
        return ConvertInto(m.Cd.get(), line.data(), line.size(), out, kConvertFileOp, err) &&
               out.Append("\n", 1, err);
      });
  }
  return false;
}

bool Utf8LineConverter::Finish(OSError& err) {
  Impl& m = *impl_;
  if (m.Mode != LineMode::Iconv || m.Cd.get() == kNoDescriptor) return true;
  if (!m.Out.Reserve(1, err) || !FinishConversion(m.Cd.get(), m.Out, kConvertFileOp, err)) return false;
  if (m.Cd.Close() != 0) {
    SetOSError(errno, kConvertFileOp, err);
    return false;
  }
  return true;
}

std::string_view Utf8LineConverter::Output() const { return impl_->Out.View(); }
void Utf8LineConverter::ClearOutput() { impl_->Out.Clear(); }

namespace {

// Opens the cached descriptor for `encoding` unless it is open for it already; the shift
// state is reset either way.
bool PrepareCached(CachedDescriptor& cached, const std::string& encoding) {
  if (cached.Cd == kNoDescriptor || cached.Encoding != encoding) {
    CloseCached(cached);
    void* cd = OpenDescriptor(encoding);
    if (cd == kNoDescriptor) return false;
    cached.Cd = cd;
    cached.Encoding = encoding;
  }
  State().Convert(cached.Cd, nullptr, nullptr, nullptr, nullptr);
  return true;
}

// Gives `text` `size` bytes; false with ENOMEM (text emptied) when memory runs out.
bool Resize(std::string& text, std::size_t size, const char* operation, OSError& err) {
  try {
    text.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    text.clear();
    SetOSError(ENOMEM, operation, err);
    return false;
  }
}

// Dst := `size` bytes at `in` converted with the cached descriptor, at most DstSize - 1 bytes.
bool ConvertStringCached(CachedDescriptor& cached, const std::string& encoding, const char* in, std::size_t size,
                         std::size_t dstSize, std::string& dst, const char* operation, OSError& err) {
  if (!__InitConversionLib(err)) return false;
  if (!PrepareCached(cached, encoding)) {
    SetOSError(errno, (std::string(operation) + ": " + encoding).c_str(), err);
    return false;
  }
  const std::size_t limit = dstSize > 0 ? dstSize - 1 : 0;
  // Room grows towards the limit as needed; three bytes per input byte fit every source
  // encoding of the method table.
  std::size_t room = std::min(limit, size * 3 + 16);
  if (!Resize(dst, room, operation, err)) return false;
  char* src = const_cast<char*>(in);
  std::size_t left = size;
  std::size_t used = 0;
  bool flushing = false;
  for (;;) {
    char* out = dst.data() + used;
    std::size_t outLeft = room - used;
    const std::size_t r = flushing ? State().Convert(cached.Cd, nullptr, nullptr, &out, &outLeft)
                                   : State().Convert(cached.Cd, &src, &left, &out, &outLeft);
    used = static_cast<std::size_t>(out - dst.data());
    if (r != kIconvFailed) {
      if (flushing) break;
      flushing = true;  // all input taken; now the return to the initial shift state
      continue;
    }
    const int e = errno;
    if (e == E2BIG && room < limit) {
      room = room > limit / 2 ? limit : std::max<std::size_t>(room * 2, 64);
      room = std::min(room, limit);
      if (!Resize(dst, room, operation, err)) return false;
      continue;
    }
    dst.clear();
    SetOSError(e, operation, err);
    return false;
  }
  dst.resize(used);
  return true;
}

const char* WideKindEncoding(int32_t kind) {
  static constexpr const char* kNames[] = {"UCS-2", "UCS-2-BE", "UCS-2-LE", "UCS-2-INTERNAL", "WCHAR_T"};
  return kNames[kind];
}

// Switches every category to the locale of the environment and puts the previous one back.
class EnvironmentLocale {
 public:
  EnvironmentLocale() {
    const char* current = std::setlocale(LC_ALL, nullptr);
    previous_ = current != nullptr ? current : "C";
    ok_ = std::setlocale(LC_ALL, "") != nullptr;
  }
  EnvironmentLocale(const EnvironmentLocale&) = delete;
  EnvironmentLocale& operator=(const EnvironmentLocale&) = delete;
  ~EnvironmentLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

// A name argument with its slashes repaired; false with ENOMEM and the operation's name for an
// absent or empty source, ENOENT for an empty destination.
bool CheckNames(const char* srcFile, const char* dstFile, const char* operation, std::string& src,
                std::string& dst, OSError& err) {
  if (srcFile == nullptr || *srcFile == '\0') {
    SetOSError(ENOMEM, operation, err);
    return false;
  }
  if (dstFile != nullptr && *dstFile == '\0') {
    SetOSError(ENOENT, operation, err);
    return false;
  }
  src = srcFile;
  RepairOsSlashes(src);
  if (dstFile != nullptr) {
    dst = dstFile;
    RepairOsSlashes(dst);
  }
  return true;
}

bool OpenSource(const std::string& src, UniqueFd& fd, OSError& err) {
  fd.reset(OpenFd(src.c_str(), O_RDONLY));
  if (fd.get() >= 0) return true;
  SetOSError(errno, src.c_str(), err);
  return false;
}

}  // namespace

// ---- Names and the choice of the source encoding ----

bool GetLocaleCodeset(std::string& out, OSError& err) {
  InitOSError(err);
  out.clear();
  const char* current = std::setlocale(LC_ALL, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  if (std::setlocale(LC_ALL, "") == nullptr) {
    SetOSError(-1, "__GetSystemDefaultLocale", err);
    OverruleOSErrMess("System locale could not be set", err);
    return false;
  }
  const char* codeset = nl_langinfo(CODESET);
  out = codeset != nullptr ? codeset : "";
  std::setlocale(LC_ALL, previous.c_str());
  return true;
}

int32_t __GetUtfConvFromCodePage(const char* codePageName) {
  if (codePageName == nullptr) return kConvUnknown;
  for (const CodePageAlias& alias : kCodePageAliases) {
    if (strcasecmp(codePageName, alias.Name) == 0) return alias.Method;
  }
  return kConvUnknown;
}

void GetDefaultCodePage(std::string& out) {
  const char* forced = std::getenv(kForceIconvDefaultCpEnv);
  if (forced != nullptr && *forced != '\0') {
    out = forced;
    return;
  }
  ConvertState& s = State();
  if (!s.SystemCodesetKnown) {
    OSError err;
    GetLocaleCodeset(s.SystemCodeset, err);  // empty when the locale cannot be set
    s.SystemCodesetKnown = true;
  }
  out = s.SystemCodeset;
}

void ResolveConversionEncoding(int32_t method, const char* codePageName, std::string& out) {
  if (method == kConvOem || method == kConvAnsi) {
    GetDefaultCodePage(out);
    return;
  }
  if (method >= kConv8859_1 && method <= kConvEbcdic37) {
    out = kConversionMethods[method].SourceEncoding;
    return;
  }
  int32_t alias = __GetUtfConvFromCodePage(codePageName);
  if (alias != kConvUnknown) {
    out = kConversionMethods[alias].SourceEncoding;
    return;
  }
  GetDefaultCodePage(out);
  alias = __GetUtfConvFromCodePage(out.c_str());
  if (alias != kConvUnknown) out = kConversionMethods[alias].SourceEncoding;
}

// ---- The conversion library ----

bool __InitConversionLib(OSError& err) {
  InitOSError(err);
  ConvertState& s = State();
  if (s.Loaded) return true;
  static constexpr const char* kLibIconvSymbols[3] = {"libiconv_open", "libiconv", "libiconv_close"};
  static constexpr const char* kPlatformSymbols[3] = {"iconv_open", "iconv", "iconv_close"};
  if (LoadCandidate(s.FirstCandidate.c_str(), kLibIconvSymbols, err)) return true;
  if (!s.PlatformFallback) return false;
  // The error of the named library is the one reported should the platform's iconv be
  // missing too.
  const OSError first = err;
  OSError ignored;
  if (LoadCandidate(kPlatformLibName, kPlatformSymbols, ignored) ||
      LoadCandidate(nullptr, kPlatformSymbols, ignored)) {
    InitOSError(err);
    return true;
  }
  err = first;
  return false;
}

bool IsConversionLibLoaded(std::string* name) {
  const ConvertState& s = State();
  if (name != nullptr) *name = s.Loaded ? s.LibraryName : std::string();
  return s.Loaded;
}

// ---- Conversions ----

bool __ConvertFileToUtf8(const char* codePageName, int32_t method, const char* srcFile, const char* dstFile,
                         OSError& err) {
  InitOSError(err);
  std::string src;
  std::string dst;
  if (!CheckNames(srcFile, dstFile, kConvertFileOp, src, dst, err)) return false;
  UniqueFd in;
  if (!OpenSource(src, in, err)) return false;
  Utf8LineConverter converter;
  if (!converter.Open(codePageName, method, err)) return false;
  // Unchanged data onto its own file: the file stays exactly as it is, line ends included.
  if (converter.Passes() && dstFile != nullptr && IsSameFile(src, dst)) return true;

  OutputSink out;
  if (!OpenDestination(dstFile, dst, out, err)) return false;
  LineChunkReader reader(in.get());
  for (;;) {
    std::string_view chunk;
    bool unterminated = false;
    if (!reader.Next(chunk, unterminated)) {
      SetOSError(errno, src.c_str(), err);
      return false;
    }
    if (chunk.empty()) break;
    if (!converter.Convert(chunk, unterminated, err) || !out.Append(converter.Output(), err)) return false;
    converter.ClearOutput();
  }
  if (!converter.Finish(err) || !out.Append(converter.Output(), err)) return false;
  return out.Commit(err);
}

bool __ConvertStringToUtf8(int32_t method, const char* src, std::size_t dstSize, std::string& dst, OSError& err) {
  InitOSError(err);
  dst.clear();
  if (src == nullptr || *src == '\0') return true;
  std::string encoding;
  ResolveConversionEncoding(method, nullptr, encoding);
  return ConvertStringCached(State().StringCd, encoding, src, std::strlen(src), dstSize, dst, "ConvertStringToUtf8",
                             err);
}

bool __ConvertFileWideCharToUtf8(int32_t kind, const char* srcFile, const char* dstFile, OSError& err) {
  static constexpr const char* kOp = "ConvertFileWideCharToUtf8";
  InitOSError(err);
  if (kind < 0 || kind > kWideKindMax) {
    SetOSError(-1, kOp, err);
    return false;
  }
  std::string src;
  std::string dst;
  if (!CheckNames(srcFile, dstFile, kOp, src, dst, err)) return false;
  if (!__InitConversionLib(err)) return false;
  Descriptor cd;
  const std::string encoding = WideKindEncoding(kind);
  if (!cd.Open(encoding)) {
    SetOSError(errno, (std::string(kOp) + ": " + encoding).c_str(), err);
    return false;
  }
  UniqueFd in;
  if (!OpenSource(src, in, err)) return false;
  OutputSink out;
  if (!OpenDestination(dstFile, dst, out, err)) return false;

  // The byte-order mark is one unit of the kind: two bytes, or one platform wide character.
  const std::size_t bomSize = kind == kWideWcharT ? sizeof(wchar_t) : 2;
  std::vector<char> buf(kReadBlock);
  std::size_t have = 0;
  bool eof = false;
  bool atStart = true;
  while (!eof) {
    const ssize_t n = ReadSome(in.get(), buf.data() + have, buf.size() - have);
    if (n < 0) {
      SetOSError(errno, src.c_str(), err);
      return false;
    }
    eof = n == 0;
    have += static_cast<std::size_t>(n);
    std::size_t start = 0;
    if (atStart) {
      if (!eof && have < bomSize) continue;
      atStart = false;
      if (have >= bomSize) {
        static constexpr unsigned char kLe[4] = {0xFF, 0xFE, 0x00, 0x00};
        static constexpr unsigned char kBe2[2] = {0xFE, 0xFF};
        static constexpr unsigned char kBe4[4] = {0x00, 0x00, 0xFE, 0xFF};
        const bool mark = bomSize == 2 ? (std::memcmp(buf.data(), kLe, 2) == 0 || std::memcmp(buf.data(), kBe2, 2) == 0)
                                       : (std::memcmp(buf.data(), kLe, 4) == 0 || std::memcmp(buf.data(), kBe4, 4) == 0);
        if (mark) start = bomSize;
      }
    }
    std::size_t rest = 0;
    if (!ConvertInto(cd.get(), buf.data() + start, have - start, out, kOp, err, &rest)) return false;
    if (rest > 0 && eof) {  // the file ends inside a character
      SetOSError(EINVAL, kOp, err);
      return false;
    }
    std::memmove(buf.data(), buf.data() + have - rest, rest);
    have = rest;
  }
  if (!FinishConversion(cd.get(), out, kOp, err)) return false;
  if (cd.Close() != 0) {
    SetOSError(errno, kOp, err);
    return false;
  }
  return out.Commit(err);
}

bool __ConvertStringWideCharToUtf8(int32_t kind, const wchar_t* src, std::size_t srcCount, std::size_t dstSize,
                                   std::string& dst, OSError& err) {
  static constexpr const char* kOp = "ConvertStringWideCharToUtf8";
  InitOSError(err);
  dst.clear();
  if (kind < 0 || kind > kWideKindMax) {
    SetOSError(-1, kOp, err);
    return false;
  }
  if (src == nullptr || srcCount == 0) return true;
  return ConvertStringCached(State().WideCd, WideKindEncoding(kind), reinterpret_cast<const char*>(src),
                             srcCount * sizeof(wchar_t), dstSize, dst, kOp, err);
}

bool __ConvertFileMultibyteToUnicode(const char* srcFile, const char* dstFile, OSError& err) {
  static constexpr const char* kOp = "ConvertFileMultibyteToUnicode";
  InitOSError(err);
  std::string src;
  std::string dst;
  if (!CheckNames(srcFile, dstFile, kOp, src, dst, err)) return false;
  EnvironmentLocale locale;
  if (!locale.ok()) {
    SetOSError(-1, kOp, err);
    OverruleOSErrMess("System locale could not be set", err);
    return false;
  }
  UniqueFd in;
  if (!OpenSource(src, in, err)) return false;
  OutputSink out;
  if (!OpenDestination(dstFile, dst, out, err)) return false;
  // Two-byte little-endian units whatever the platform's wchar_t: FF FE first, 0A 00 after
  // every line, a character beyond U+FFFF as a surrogate pair; the form other installations read.
  const auto appendUnit = [&](std::uint32_t unit) {
    const char bytes[2] = {static_cast<char>(unit & 0xFF), static_cast<char>((unit >> 8) & 0xFF)};
    return out.Append(bytes, sizeof bytes, err);
  };
  const auto appendWide = [&](wchar_t wc) {
    const auto code = static_cast<std::uint32_t>(wc);
    if (code <= 0xFFFF) return appendUnit(code);
    const std::uint32_t v = code - 0x10000;
    return appendUnit(0xD800 | (v >> 10)) && appendUnit(0xDC00 | (v & 0x3FF));
  };
  if (!appendUnit(0xFEFF)) return false;

  LineChunkReader reader(in.get());
  bool invalid = false;
  for (;;) {
    std::string_view chunk;
    bool unterminated = false;
    if (!reader.Next(chunk, unterminated)) {
      SetOSError(errno, src.c_str(), err);
      return false;
    }
    if (chunk.empty()) break;
    const bool ok = ForEachLine(chunk, [&](std::string_view line) {
      std::mbstate_t state{};
      while (!line.empty()) {
        wchar_t wc = 0;
        const std::size_t used = std::mbrtowc(&wc, line.data(), line.size(), &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
          invalid = true;
          return false;
        }
        line.remove_prefix(used == 0 ? 1 : used);  // 0: a NUL character of one byte
        if (!appendWide(wc)) return false;
      }
      return appendWide(L'\n');
    });
    if (!ok) {
      if (invalid) {
        SetOSError(-1, kOp, err);
        OverruleOSErrMess("Invalid multibyte character found", err);
      }
      return false;
    }
  }
  return out.Commit(err);
}

// ---- Tests ----

void ResetConvertState() {
  ConvertState& s = State();
  CloseCached(s.StringCd);
  CloseCached(s.WideCd);
  Tables().Entries.clear();
  if (s.Library != nullptr) dlclose(s.Library);
  const unsigned counter = s.TempCounter;
  s = ConvertState();
  s.TempCounter = counter;
}

void SetConversionLibCandidate(const char* libName, bool platformFallback) {
  ConvertState& s = State();
  s.FirstCandidate = libName != nullptr ? libName : kLibIconvName;
  s.PlatformFallback = platformFallback;
}

}  // namespace tak
