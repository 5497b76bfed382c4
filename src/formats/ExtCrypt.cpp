// Stored-file scrambling and the keyed data and string ciphers; see ExtCrypt.h.
#include "formats/ExtCrypt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "formats/ExtFiles.h"
#include "base/ExtMath.h"
#include "base/ExtStrings.h"

namespace tak {

// The built-in key table of the B cipher. These 256 bytes are part of the stored format of
// every scrambled file: changing a single one makes all existing templates, profiles,
// questions and stored documents unreadable. Never edit them; installations that need another
// table set it through TAK_KEYTABLE_FILE (see ExtCrypt.h).
const std::uint8_t kDefaultKeyTable[256] = {
    0xC8, 0x46, 0x7E, 0xFB, 0x86, 0xE4, 0x72, 0x1F, 0xA6, 0xBC, 0xA9, 0x5B, 0xDB, 0x47, 0xB1, 0x0E,
    0x28, 0x7C, 0x8D, 0x62, 0x14, 0xA4, 0xD2, 0x15, 0x29, 0x6A, 0x30, 0xEF, 0x0D, 0x09, 0x57, 0xE7,
    0xE1, 0xC3, 0xF2, 0xB3, 0xEA, 0xAD, 0x93, 0xCA, 0x79, 0x1A, 0xF0, 0x38, 0xAA, 0x8F, 0xAF, 0xAC,
    0x0B, 0xC2, 0x24, 0xE8, 0x4C, 0xBF, 0x92, 0x1D, 0x44, 0xDA, 0x01, 0x8E, 0x16, 0x83, 0xD0, 0x36,
    0x39, 0x33, 0x10, 0x4A, 0xF9, 0x05, 0x18, 0x04, 0x6E, 0xCE, 0xC9, 0xF7, 0x8C, 0x99, 0x54, 0x31,
    0x8A, 0xA3, 0xDE, 0x64, 0x59, 0x65, 0xE9, 0x41, 0xB6, 0xB0, 0xBB, 0xE2, 0x5E, 0x81, 0x4F, 0x35,
    0xAB, 0xD6, 0xB4, 0xCD, 0x3F, 0x6C, 0xAE, 0x2C, 0xC6, 0xEE, 0x50, 0xED, 0x58, 0x11, 0xA0, 0xE3,
    0x4D, 0x9E, 0xDF, 0x5C, 0x9C, 0x87, 0xC7, 0x9F, 0xBD, 0x52, 0x94, 0xCF, 0x27, 0x80, 0x00, 0x2E,
    0xCC, 0xA2, 0x90, 0x48, 0x3B, 0x95, 0xA1, 0xFD, 0x2F, 0xD9, 0xD8, 0x85, 0x78, 0x89, 0xFF, 0x02,
    0xF8, 0xD4, 0x61, 0xB5, 0x60, 0xF5, 0x22, 0x9B, 0xB8, 0x63, 0xA8, 0x5F, 0x1B, 0x4B, 0x5A, 0x91,
    0x88, 0xC1, 0x3D, 0xF6, 0x0C, 0x73, 0xA7, 0x26, 0x7A, 0x06, 0x76, 0x37, 0xB7, 0x7B, 0x2B, 0x08,
    0xB2, 0xEB, 0xF3, 0x97, 0x9A, 0xFC, 0x8B, 0xBE, 0x32, 0x56, 0x5D, 0x2D, 0x40, 0x21, 0x20, 0x2A,
    0x13, 0xD5, 0x77, 0xD1, 0x53, 0xB9, 0xEC, 0x12, 0x3C, 0x71, 0x34, 0xC4, 0xA5, 0x03, 0x6D, 0xD7,
    0x67, 0xDD, 0x42, 0x45, 0x68, 0x0A, 0x1E, 0x3E, 0x07, 0x75, 0x1C, 0x51, 0x96, 0xC0, 0xE0, 0x98,
    0x6F, 0x7D, 0x74, 0x43, 0xE5, 0xD3, 0x66, 0xDC, 0xC5, 0x69, 0x49, 0x84, 0x4E, 0x55, 0x82, 0xFE,
    0xF4, 0x9D, 0x0F, 0xBA, 0x25, 0xF1, 0x7F, 0x23, 0x6B, 0x17, 0xCB, 0x70, 0xE6, 0x3A, 0x19, 0xFA,
};

namespace {

// Process-wide state of the B cipher's key table.
struct CryptState {
  std::uint8_t Table[256];  // the table in use
  bool Resolved = false;    // true once the setting has been consulted and a table is in use
};

CryptState& State() {
  static CryptState s = [] {
    CryptState init;
    std::memcpy(init.Table, kDefaultKeyTable, sizeof init.Table);
    return init;
  }();
  return s;
}

constexpr std::size_t kBMarkBytes = 4;
constexpr std::uint8_t kBMarkBit = 0x80;
constexpr std::size_t kDataChunk = 65536;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SetNoMemory(OSError& err) { SetOSError(ENOMEM, "AllocMemory", err); }

bool IsBMarked(const std::uint8_t* p, std::size_t size) {
  if (size < kBMarkBytes) return false;
  for (std::size_t i = 0; i < kBMarkBytes; ++i) {
    if ((p[i] & kBMarkBit) == 0) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `name` ends with a ".dd.dd.dd-dd:dd" date and time stamp.
bool EndsWithDateStamp(std::string_view name) {
  static constexpr char kPattern[] = ".99.99.99-99:99";
  constexpr std::size_t kLen = sizeof kPattern - 1;
  if (name.size() <= kLen) return false;
  const std::string_view tail = name.substr(name.size() - kLen);
  for (std::size_t i = 0; i < kLen; ++i) {
    if (kPattern[i] == '9' ? !IsDigit(tail[i]) : tail[i] != kPattern[i]) return false;
  }
  return true;
}

// Scrambles (encrypt true) or unscrambles the bytes after the mark with the key stream that
// walks the table downwards from just below `start`. The stream repeats every 256 bytes, so
// it is laid out once and XORed block by block, which the compiler turns into wide XORs.
void BApplyStream(const std::uint8_t* table, std::uint8_t start, std::uint8_t* p, std::size_t n) {
  std::uint8_t stream[256];
  std::uint8_t k = start;
  for (std::size_t m = 0; m < 256; ++m) {
    k = static_cast<std::uint8_t>(k - 1);
    stream[m] = table[k];
  }
  while (n >= 256) {
    for (std::size_t m = 0; m < 256; ++m) p[m] ^= stream[m];
    p += 256;
    n -= 256;
  }
  for (std::size_t m = 0; m < n; ++m) p[m] ^= stream[m];
}

bool BCrypt(bool encrypt, const char* fileName, void* data, std::size_t size, OSError& err) {
  InitOSError(err);
  if (data == nullptr || size <= kBMarkBytes) return true;
  auto* p = static_cast<std::uint8_t*>(data);
  const bool marked = IsBMarked(p, size);
  if (encrypt == marked) return true;  // already scrambled / never scrambled: leave as it is
  const std::uint8_t* table = GetKeyTable(err);
  if (table == nullptr) return false;
  BApplyStream(table, BKeyStart(fileName), p + kBMarkBytes, size - kBMarkBytes);
  for (std::size_t i = 0; i < kBMarkBytes; ++i) {
    p[i] = encrypt ? static_cast<std::uint8_t>(p[i] | kBMarkBit) : static_cast<std::uint8_t>(p[i] & ~kBMarkBit);
  }
  return true;
}

bool BCryptCopy(bool encrypt, const char* fileName, const void* data, std::size_t size, std::vector<char>& out,
                std::size_t& outSize, OSError& err) {
  InitOSError(err);
  out.clear();
  outSize = 0;
  if (data == nullptr || size == 0) return true;
  try {
    out.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  } catch (const std::bad_alloc&) {
    SetNoMemory(err);
    return false;
  }
  if (!BCrypt(encrypt, fileName, out.data(), out.size(), err)) {
    out.clear();
    out.shrink_to_fit();
    return false;
  }
  outSize = size;
  return true;
}

// One forward pass of the permutation over `n` bytes: reseed, then swap each position with
// a drawn one.
void PermuteForward(char* p, std::size_t n, unsigned int seed) {
  __srand(seed);
  const int high = static_cast<int>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = static_cast<std::size_t>(__rand_inrange(0, high));
    std::swap(p[i], p[j]);
  }
}

// Undoes PermuteForward: the same indexes are drawn first, then the swaps are replayed from
// the last position down. `work` holds at least `n` entries.
template <typename Index>
void PermuteBackward(char* p, std::size_t n, unsigned int seed, Index* work) {
  __srand(seed);
  const int high = static_cast<int>(n - 1);
  for (std::size_t i = 0; i < n; ++i) work[i] = static_cast<Index>(__rand_inrange(0, high));
  for (std::size_t i = n; i-- > 0;) std::swap(p[i], p[work[i]]);
}

void DeriveSeeds(std::uint32_t key, unsigned int& seed1, unsigned int& seed2) {
  seed1 = key % 65535u;
  seed2 = key / 65535u;
}

bool CopyPlain(const void* data, std::size_t size, std::vector<char>& out, std::size_t& outSize, OSError& err) {
  try {
    out.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  } catch (const std::bad_alloc&) {
    out.clear();
    SetNoMemory(err);
    return false;
  }
  outSize = size;
  return true;
}

// The key name of a stored file: the file-name part of its path. An absent path stays absent
// (the B cipher then uses its default name).
const char* KeyName(const char* fileSpec, std::string& buf) {
  if (fileSpec == nullptr) return nullptr;
  ExtractFileName(fileSpec, buf);
  return buf.c_str();
}

// The common body of the two copies: load Source unscrambled, drop the CRs of CR LF pairs
// on request, save Target plain or scrambled.
bool CopyBFile(const char* function, bool scrambleTarget, int crlf, const char* source, const char* target,
               TAVError& rec) {
  InitTAVError(rec);
  OSError err;
  std::vector<char> data;
  std::size_t size = 0;
  if (!__LoadDataFromBCryptedFile(source, data, size, err)) {
    return FailWithOSError(err, function, TAV_ERR_LOAD_FILE, source, rec);
  }
  if (crlf == 1) ReplaceCRLFbyLF(data.data(), size);
  const bool saved = scrambleTarget ? __SaveDataToBCryptedFile(target, data.data(), size, err)
                                    : __SaveDataToFile(target, data.data(), size, err);
  if (!saved) {
    return FailWithOSError(err, function, TAV_ERR_SAVE_FILE, target, rec);
  }
  return true;
}

}  // namespace

// ---- Key table ----

bool LoadKeyTable(const char* path, OSError& err) {
  InitOSError(err);
  std::vector<char> text;
  std::size_t size = 0;
  if (!__LoadDataFromFile(path, text, size, err)) return false;
  std::uint8_t table[256];
  if (!ParseKeyTable(std::string_view(text.data(), size), path, table, err)) return false;
  CryptState& s = State();
  std::memcpy(s.Table, table, sizeof table);
  s.Resolved = true;
  return true;
}

bool ParseKeyTable(std::string_view text, const char* what, std::uint8_t (&table)[256], OSError& err) {
  InitOSError(err);
  std::uint8_t parsed[256];
  std::size_t count = 0;
  std::size_t i = 0;
  const auto refuse = [&](const char* why) {
    SetOSError(EINVAL, what, err);
    OverruleOSErrMess(why, err);
    return false;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      const int hi = HexValue(c);
      const int lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const bool ends = i + 2 >= text.size() || text[i + 2] == ' ' || text[i + 2] == '\t' || text[i + 2] == '\r' ||
                        text[i + 2] == '\n' || text[i + 2] == '#';
      if (hi < 0 || lo < 0 || !ends) return refuse("Key table: byte values must be two hexadecimal digits");
      if (count == 256) return refuse("Key table: more than 256 byte values");
      parsed[count++] = static_cast<std::uint8_t>(hi * 16 + lo);
      i += 2;
    }
  }
  if (count != 256) return refuse("Key table: fewer than 256 byte values");
  std::memcpy(table, parsed, sizeof parsed);
  return true;
}

void ResetKeyTable() {
  CryptState& s = State();
  std::memcpy(s.Table, kDefaultKeyTable, sizeof s.Table);
  s.Resolved = false;
}

const std::uint8_t* GetKeyTable(OSError& err) {
  CryptState& s = State();
  if (!s.Resolved) {
    const char* path = std::getenv(kKeyTableEnvVar);
    if (path != nullptr && *path != '\0') {
      if (!LoadKeyTable(path, err)) return nullptr;
    }
    s.Resolved = true;
  }
  return s.Table;
}

// ---- B cipher ----

std::uint8_t BKeyStart(const char* fileName) {
  std::string_view name = (fileName == nullptr || *fileName == '\0') ? std::string_view(DefaultKeyName)
                                                                       : std::string_view(fileName);
  if (const auto bang = name.find('!'); bang != std::string_view::npos) name.remove_prefix(bang + 1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (EndsWithDateStamp(name)) name.remove_suffix(15);
  unsigned int a = 0;
  unsigned int b = 0;
  for (const char c : name) {
    a = (a + static_cast<unsigned char>(c)) % 255u;
    b = (b + a) % 255u;
  }
  const unsigned int sum = b * 256u + a;
  return static_cast<std::uint8_t>((sum ^ NameSalt) % 256u);
}

bool IsBScrambled(const void* data, std::size_t size) {
  return data != nullptr && size > kBMarkBytes && IsBMarked(static_cast<const std::uint8_t*>(data), size);
}

bool BEncryptInPlace(const char* fileName, void* data, std::size_t size, OSError& err) {
  return BCrypt(true, fileName, data, size, err);
}

bool BDecryptInPlace(const char* fileName, void* data, std::size_t size, OSError& err) {
  return BCrypt(false, fileName, data, size, err);
}

bool BEncryptData(const char* fileName, const void* data, std::size_t size, std::vector<char>& out,
                  std::size_t& outSize, OSError& err) {
  return BCryptCopy(true, fileName, data, size, out, outSize, err);
}

bool BDecryptData(const char* fileName, const void* data, std::size_t size, std::vector<char>& out,
                  std::size_t& outSize, OSError& err) {
  return BCryptCopy(false, fileName, data, size, out, outSize, err);
}

// ---- Data cipher ----

namespace {

// The cipher proper, for a key and at least one byte of data; `out` and `outSize` are empty.
bool EncryptChunks(std::uint32_t key, const void* data, std::size_t size, std::vector<char>& out,
                   std::size_t& outSize, OSError& err) {
  const std::size_t total = size + kCryptDataFiller;
  try {
    out.resize(total);
  } catch (const std::bad_alloc&) {
    SetNoMemory(err);
    return false;
  }
  std::memcpy(out.data(), data, size);
  for (std::size_t i = size; i < total; ++i) out[i] = static_cast<char>(__rand_inrange(0, 255));
  unsigned int seeds[2];
  DeriveSeeds(key, seeds[0], seeds[1]);
  for (const unsigned int seed : seeds) {
    for (std::size_t off = 0; off < total; off += kDataChunk) {
      PermuteForward(out.data() + off, std::min(kDataChunk, total - off), seed);
    }
  }
  outSize = total;
  return true;
}

bool DecryptChunks(std::uint32_t key, const void* data, std::size_t size, std::vector<char>& out,
                   std::size_t& outSize, OSError& err) {
  if (size <= kCryptDataFiller) return true;
  std::vector<std::uint16_t> work;
  try {
    out.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
    work.resize(kDataChunk);
  } catch (const std::bad_alloc&) {
    out.clear();
    SetNoMemory(err);
    return false;
  }
  unsigned int seeds[2];
  DeriveSeeds(key, seeds[1], seeds[0]);  // reversed: Seed2 first, then Seed1
  for (const unsigned int seed : seeds) {
    for (std::size_t off = 0; off < size; off += kDataChunk) {
      PermuteBackward(out.data() + off, std::min(kDataChunk, size - off), seed, work.data());
    }
  }
  out.resize(size - kCryptDataFiller);
  outSize = out.size();
  return true;
}

// Both directions settle the same cases before the cipher runs: no data gives nothing, no key
// a plain copy.
bool CryptData(bool encrypt, std::uint32_t key, const void* data, std::size_t size,
               std::vector<char>& out, std::size_t& outSize, OSError& err) {
  InitOSError(err);
  out.clear();
  outSize = 0;
  if (data == nullptr || size == 0) return true;
  if (key == kNoCryptKey) return CopyPlain(data, size, out, outSize, err);
  return encrypt ? EncryptChunks(key, data, size, out, outSize, err)
                 : DecryptChunks(key, data, size, out, outSize, err);
}

}  // namespace

bool EncryptData(std::uint32_t key, const void* data, std::size_t size, std::vector<char>& out,
                 std::size_t& outSize, OSError& err) {
  return CryptData(true, key, data, size, out, outSize, err);
}

bool DecryptData(std::uint32_t key, const void* data, std::size_t size, std::vector<char>& out,
                 std::size_t& outSize, OSError& err) {
  return CryptData(false, key, data, size, out, outSize, err);
}

// ---- String cipher ----

void EncryptString(std::uint32_t key, const char* src, std::string& dst) {
  if (src == nullptr) return;
  try {
    dst.assign(src);
    if (key == kNoCryptKey) return;
    dst.reserve(dst.size() + kCryptStringFiller);
  } catch (const std::bad_alloc&) {
    dst.clear();
    return;
  }
  // The filler is drawn from the generator as the caller left it, before any reseeding.
  for (std::size_t i = 0; i < kCryptStringFiller; ++i) dst.push_back(static_cast<char>(__rand_inrange(65, 122)));
  unsigned int seeds[2];
  DeriveSeeds(key, seeds[0], seeds[1]);
  for (const unsigned int seed : seeds) PermuteForward(dst.data(), dst.size(), seed);
}

void DecryptString(std::uint32_t key, std::string_view src, std::string& dst) {
  if (key == kNoCryptKey) {
    dst.assign(src);
    return;
  }
  if (src.size() < kCryptStringFiller) {
    dst.clear();
    return;
  }
  std::vector<std::uint32_t> work;
  try {
    dst.assign(src);
    work.resize(dst.size());
  } catch (const std::bad_alloc&) {
    dst.clear();  // no room: nothing half-decrypted is left behind
    return;
  }
  unsigned int seeds[2];
  DeriveSeeds(key, seeds[1], seeds[0]);
  for (const unsigned int seed : seeds) PermuteBackward(dst.data(), dst.size(), seed, work.data());
  dst.resize(dst.size() - kCryptStringFiller);
}

// ---- Scrambled files ----

bool __SaveDataToBCryptedFile(const char* fileSpec, const void* data, std::size_t size, OSError& err) {
  std::vector<char> out;
  std::size_t outSize = 0;
  std::string name;
  if (!BEncryptData(KeyName(fileSpec, name), data, size, out, outSize, err)) return false;
  return __SaveDataToFile(fileSpec, out.data(), outSize, err);
}

bool __LoadDataFromBCryptedFile(const char* fileSpec, std::vector<char>& data, std::size_t& size, OSError& err) {
  if (!__LoadDataFromFile(fileSpec, data, size, err)) return false;
  // The loaded buffer is ours already: unscramble it where it lies instead of copying.
  std::string name;
  if (!BDecryptInPlace(KeyName(fileSpec, name), data.data(), size, err)) {
    data.clear();
    size = 0;
    return false;
  }
  return true;
}

bool __SaveDataToCryptedFile(const char* fileSpec, const void* data, std::size_t size, std::uint32_t key,
                             OSError& err) {
  std::vector<char> out;
  std::size_t outSize = 0;
  if (!EncryptData(key, data, size, out, outSize, err)) return false;
  return __SaveDataToFile(fileSpec, out.data(), outSize, err);
}

bool __LoadDataFromCryptedFile(const char* fileSpec, std::uint32_t key, std::vector<char>& data, std::size_t& size,
                               OSError& err) {
  std::vector<char> raw;
  std::size_t rawSize = 0;
  data.clear();
  size = 0;
  if (!__LoadDataFromFile(fileSpec, raw, rawSize, err)) return false;
  return DecryptData(key, raw.data(), rawSize, data, size, err);
}

// ---- Scrambled container files ----

namespace {

// The file name as it is opened: a copy with its backslashes turned into "/".
std::string RepairedFileName(const char* fileSpec) {
  std::string name = fileSpec != nullptr ? fileSpec : "";
  RepairOsSlashes(name);
  return name;
}

bool Fail(int errnum, const char* info, OSError& err) {
  SetOSError(errnum, info, err);
  return false;
}

// The name check of the text file operations: error 12 (ENOMEM) with the operation's name
// when the text or the name is absent.
bool CheckTextFileArgs(const TTextRec* text, const char* fileSpec, const char* operation, OSError& err) {
  InitOSError(err);
  if (text != nullptr && fileSpec != nullptr && *fileSpec != '\0') return true;
  SetOSError(ENOMEM, operation, err);
  return false;
}

}  // namespace

bool TStrings__SaveToCryptedFile(const TStrings& list, const char* fileSpec, uint32_t key, OSError& err) {
  TStrings crypted;
  std::string line;
  for (const std::string& s : list) {
    line.clear();
    EncryptString(key, s.c_str(), line);
    TStrings__Add(crypted, std::string_view(line));
  }
  return TStrings__SaveToFile(crypted, fileSpec, err);
}

bool TStrings__LoadFromCryptedFile(TStrings& list, const char* fileSpec, uint32_t key, OSError& err) {
  TStrings__Clear(list);
  TStrings crypted;
  if (!TStrings__LoadFromFile(crypted, fileSpec, err)) return false;
  for (const std::string& s : crypted) {
    std::string plain;
    DecryptString(key, s, plain);
    TStrings__Add(list, std::move(plain));
  }
  return true;
}

bool TStrings__SaveToBCryptedFile(const TStrings& list, const char* fileSpec, OSError& err) {
  InitOSError(err);
  const std::string name = RepairedFileName(fileSpec);
  if (list.empty()) return __SaveDataToBCryptedFile(name.c_str(), nullptr, 0, err);
  std::string text;
  if (!ConvertTStringsIntoText(list, text, err)) return false;
  // The text goes out with its terminating NUL, which is how a one-empty-line list differs
  // from an empty one.
  return __SaveDataToBCryptedFile(name.c_str(), text.c_str(), text.size() + 1, err);
}

bool TStrings__LoadFromBCryptedFile(TStrings& list, const char* fileSpec, OSError& err) {
  InitOSError(err);
  TStrings__Clear(list);
  const std::string name = RepairedFileName(fileSpec);
  std::vector<char> data;
  std::size_t size = 0;
  if (!__LoadDataFromBCryptedFile(name.c_str(), data, size, err)) return false;
  size = std::min(size, data.size());
  ReplaceCRLFbyLF(data.data(), size);
  // The text ends at its first NUL; a NUL right after the last "\n" (or alone) stands for a
  // last, empty line.
  const char* nul = size > 0 ? static_cast<const char*>(std::memchr(data.data(), '\0', size)) : nullptr;
  const std::string_view text(data.data(), nul != nullptr ? static_cast<std::size_t>(nul - data.data()) : size);
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = text.find('\n', start);
    if (hit == std::string_view::npos) break;
    TStrings__Add(list, text.substr(start, hit - start));
    start = hit + 1;
  }
  if (start < text.size() || nul != nullptr) TStrings__Add(list, text.substr(start));
  return true;
}

bool TStringList__LoadFromCryptedFile(TStringList& list, const char* fileSpec, uint32_t key, OSError& err) {
  if (!TStrings__LoadFromCryptedFile(list, fileSpec, key, err)) return false;
  TStringList__Sort(list);
  return true;
}


bool TText__SaveToCryptedFile(const TTextRec* text, const char* fileSpec, uint32_t key, OSError& err) {
  if (!CheckTextFileArgs(text, fileSpec, "TText__SaveToCryptedFile", err)) return false;
  TText crypted;
  if (!TText__Create(crypted)) return Fail(ENOMEM, fileSpec, err);
  std::string line;
  for (int32_t i = 0; i < text->Count; ++i) {
    line.clear();
    EncryptString(key, (*text)[i].c_str(), line);
    if (!TText__Add(crypted, std::string_view(line))) return Fail(ENOMEM, fileSpec, err);
  }
  return TText__SaveToFile(crypted, fileSpec, err);
}

bool TText__LoadFromCryptedFile(TTextRec* text, const char* fileSpec, uint32_t key, OSError& err) {
  if (!CheckTextFileArgs(text, fileSpec, "TText__LoadFromCryptedFile", err)) return false;
  TText__Clear(text);
  TText crypted;
  if (!TText__Create(crypted)) return Fail(ENOMEM, fileSpec, err);
  if (!TText__LoadFromFile(crypted, fileSpec, err)) return false;
  std::string plain;
  for (int32_t i = 0; i < crypted->Count; ++i) {
    DecryptString(key, (*crypted)[i], plain);
    if (!TText__Add(text, std::string_view(plain))) return Fail(ENOMEM, fileSpec, err);
  }
  return true;
}

// ---- Copies of scrambled files ----

bool CopyBDecryptFile(int crlf, const char* source, const char* target, TAVError& rec) {
  return CopyBFile("CopyBDecryptFile", false, crlf, source, target, rec);
}

bool CopyBCryptedFile(int crlf, const char* source, const char* target, TAVError& rec) {
  return CopyBFile("CopyBCryptedFile", true, crlf, source, target, rec);
}

}  // namespace tak
