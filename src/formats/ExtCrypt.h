// Scrambling of the files that the manager side keeps on disk, and two keyed ciphers for
// buffers and single strings.
//
// The B cipher keeps the size of the data, marks scrambled content by the top bit of its
// first four bytes and XORs the rest with a key stream taken from `KeyTable`, starting at a
// point derived from the file's own name. The data cipher (buffers) and the string cipher
// (single lines) permute their input under a 32-bit key using the process-wide R250
// generator and append random filler. None of this is strong cryptography: these are fixed
// transformations whose stored forms must stay byte-for-byte the same across installations.
// Operations return true (1) on success and false (0) on failure and fill the OSError (or
// TAVError) passed last, reset at entry. Single-threaded: the data and string ciphers reseed
// the process-wide random generator and leave it changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorRecord.h"
#include "base/TStringList.h"
#include "base/TText.h"

namespace tak {

// ---- Key material ----

// Used when a B-cipher operation is given no file name (or an empty one).
inline constexpr const char* DefaultKeyName = "CwidBnybTm";
// Mixed into the checksum of the name to give the key start.
inline constexpr std::uint16_t NameSalt = 0x3C71;
// Key of the data and string ciphers that means "no encryption".
inline constexpr std::uint32_t kNoCryptKey = 0xFFFFFFFFu;
// Filler appended by the data cipher (bytes) and by the string cipher (characters).
inline constexpr std::size_t kCryptDataFiller = 1024;
inline constexpr std::size_t kCryptStringFiller = 80;

// The key table of the B cipher.
//
// Built in: the table `kDefaultKeyTable` compiled into the program. It is part of the stored
// format: every installation that exchanges scrambled files must use the same 256 bytes.
//
// Setting: the table in use can be replaced by one read from a file. On first use the
// environment variable TAK_KEYTABLE_FILE is consulted: when it is set and not empty, the file
// it names is loaded (an unreadable or malformed file makes every B-cipher operation fail
// with an OS error naming the file, rather than scrambling with a table the other side does
// not have). Start-up code may also call `LoadKeyTable` with a file named by its
// configuration. When neither is given, the built-in table is used.
//
// Key table file format: exactly 256 byte values written as two hexadecimal digits each
// (case-insensitive), separated by white space (blanks, tabs, line breaks); a "#" starts a
// comment that runs to the end of its line. Anything else, or a count other than 256, is
// refused with error EINVAL naming the file.
extern const std::uint8_t kDefaultKeyTable[256];
inline constexpr const char* kKeyTableEnvVar = "TAK_KEYTABLE_FILE";

// Replaces the table in use by the one in `path` (format above). On failure the table in use
// is unchanged.
bool LoadKeyTable(const char* path, OSError& err);
// Parses a key table file's content into `table` (format above); `what` names the source in
// the error record.
bool ParseKeyTable(std::string_view text, const char* what, std::uint8_t (&table)[256], OSError& err);
// Puts the built-in table back and forgets any setting already read; the next B-cipher call
// consults TAK_KEYTABLE_FILE again. For tests and for start-up code.
void ResetKeyTable();
// The table in use, after consulting the setting when that has not been done yet. Null when
// the setting names a file that cannot be used (then `err` says why).
const std::uint8_t* GetKeyTable(OSError& err);

// ---- B cipher ----

// The key start derived from a file name: absent or empty name -> DefaultKeyName; the part
// after the first "!" and then after the last "/"; a trailing ".dd.dd.dd-dd:dd" stamp cut
// off from names longer than 15 characters; Fletcher-16 of the bytes, XOR NameSalt, mod 256.
std::uint8_t BKeyStart(const char* fileName);

// Scrambles (`BEncryptInPlace`) or unscrambles (`BDecryptInPlace`) `size` bytes in place:
// one table look-up per byte, no copy. Data of 4 bytes or fewer, already marked data (for
// scrambling) and unmarked data (for unscrambling) stay as they are; these still succeed.
// Fails only when the key table setting cannot be used.
bool BEncryptInPlace(const char* fileName, void* data, std::size_t size, OSError& err);
bool BDecryptInPlace(const char* fileName, void* data, std::size_t size, OSError& err);

// True when Data is B-scrambled: more than 4 bytes whose first four all carry the mark (the
// top bit). Plain text never does; such data is what BDecryptData unscrambles.
bool IsBScrambled(const void* data, std::size_t size);

// Out := a scrambled / unscrambled copy of Data, OutSize = Size. Absent Data or Size 0 give
// an empty Out, OutSize 0 and success. On failure Out is empty and OutSize 0.
bool BEncryptData(const char* fileName, const void* data, std::size_t size, std::vector<char>& out,
                  std::size_t& outSize, OSError& err);
bool BDecryptData(const char* fileName, const void* data, std::size_t size, std::vector<char>& out,
                  std::size_t& outSize, OSError& err);

// ---- Data cipher (buffers) ----

// OutSize := Size + 1024: a key-dependent permutation of Data followed by 1024 random bytes.
// Absent Data or Size 0 give an empty Out, OutSize 0 and success. Key 0xFFFFFFFF copies.
bool EncryptData(std::uint32_t key, const void* data, std::size_t size, std::vector<char>& out,
                 std::size_t& outSize, OSError& err);
// OutSize := Size - 1024. Data shorter than 1025 bytes (or absent) gives an empty Out,
// OutSize 0 and success. Key 0xFFFFFFFF copies. A wrong key gives wrong data, no error.
bool DecryptData(std::uint32_t key, const void* data, std::size_t size, std::vector<char>& out,
                 std::size_t& outSize, OSError& err);

// ---- String cipher (single lines) ----

// Dst := Src permuted under Key plus 80 filler characters 'A'..'z' (codes 65..122); it
// holds no NUL and no line break unless Src does. An absent Src leaves Dst untouched.
// Key 0xFFFFFFFF copies.
void EncryptString(std::uint32_t key, const char* src, std::string& dst);
// Dst := the plain string (length of Src - 80). A Src shorter than 80 characters (never
// produced by EncryptString) gives an empty Dst. Key 0xFFFFFFFF copies.
void DecryptString(std::uint32_t key, std::string_view src, std::string& dst);

// ---- Scrambled files ----

// BEncryptData under the file-name part of FileSpec, then a plain save of the result.
bool __SaveDataToBCryptedFile(const char* fileSpec, const void* data, std::size_t size, OSError& err);
// Plain load, then unscrambling under the file-name part of FileSpec (in place). A plain file
// comes back unchanged. An empty file gives an empty Data and Size 0.
bool __LoadDataFromBCryptedFile(const char* fileSpec, std::vector<char>& data, std::size_t& size,
                                OSError& err);
// EncryptData with Key, then a plain save (an empty Data gives an empty file).
bool __SaveDataToCryptedFile(const char* fileSpec, const void* data, std::size_t size, std::uint32_t key,
                             OSError& err);
// Plain load, then DecryptData with Key.
bool __LoadDataFromCryptedFile(const char* fileSpec, std::uint32_t key, std::vector<char>& data,
                               std::size_t& size, OSError& err);

// ---- Scrambled container files ----
// The containers know nothing of ciphers; their scrambled file forms live here.

// One string-cipher line per entry (each line 80 characters longer than its plain text).
bool TStrings__SaveToCryptedFile(const TStrings& list, const char* fileSpec, uint32_t key, OSError& err);
bool TStrings__LoadFromCryptedFile(TStrings& list, const char* fileSpec, uint32_t key, OSError& err);
// The list joined with "\n" (ConvertTStringsIntoText) plus its NUL, saved B-scrambled; an
// empty list is saved as zero bytes. Loading turns CR LF into LF, cuts at every "\n" and
// gives back exactly the list that was saved.
bool TStrings__SaveToBCryptedFile(const TStrings& list, const char* fileSpec, OSError& err);
bool TStrings__LoadFromBCryptedFile(TStrings& list, const char* fileSpec, OSError& err);
// As the TStrings forms; loading sorts.
inline bool TStringList__SaveToCryptedFile(const TStringList& list, const char* fileSpec, uint32_t key,
                                           OSError& err) {
  return TStrings__SaveToCryptedFile(list, fileSpec, key, err);
}
bool TStringList__LoadFromCryptedFile(TStringList& list, const char* fileSpec, uint32_t key, OSError& err);
// One string-cipher line per line; the argument errors of the plain text forms, named after
// these operations.
bool TText__SaveToCryptedFile(const TTextRec* text, const char* fileSpec, uint32_t key, OSError& err);
bool TText__LoadFromCryptedFile(TTextRec* text, const char* fileSpec, uint32_t key, OSError& err);

// ---- Copies of scrambled files ----

// Loads the B-scrambled Source and saves its plain content to Target; with crlf 1 every
// CR LF pair becomes LF on the way. Failures: TAV error 64 "Unable to load file" with Source
// or 65 "Unable to save file" with Target, with the OS cause.
bool CopyBDecryptFile(int crlf, const char* source, const char* target, TAVError& rec);
// The same, saving Target B-scrambled again (under Target's own name).
bool CopyBCryptedFile(int crlf, const char* source, const char* target, TAVError& rec);

}  // namespace tak
