// Character encoding conversion to UTF-8 through an iconv loaded at run time.
//
// Result files are written in whatever character set the database or the program used; this
// module names the conversion methods, maps several hundred code-page names of databases and
// operating systems onto them, loads the iconv library with dlopen and converts files and
// strings to UTF-8. File conversions stream: memory stays bounded by the longest line, lines
// are converted whole whatever their length, and a destination (the source itself included)
// is only replaced once the whole conversion has succeeded. Operations return true (1) /
// false (0) and fill the OS error record passed last, reset at entry. Single-threaded: the
// loaded library, the cached descriptors and the default code-page name are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/ErrorRecord.h"

namespace tak {

// ---- Conversion methods ----
//
// The number is what a component's execute info carries (OutConversion, LogConversion); the
// name is what question definitions carry. 0 is the unknown method (empty name).
enum ConversionMethod : int32_t {
  kConvUnknown = 0,
  kConvNoConversion = 1,  // "no_conversion": data passes unchanged
  kConvNoDanger = 2,      // "no_danger": lines cleaned with RemoveDangerousChars
  kConvAscii = 3,         // "ascii": lines cleaned with RemoveNonAsciiChars
  kConvOem = 4,           // "oem": the default code page
  kConvAnsi = 5,          // "ansi": the default code page
  kConv8859_1 = 6,        // "8859_1" .. "8859_16" (no 8859_12): methods 6 .. 20
  kConv8859_16 = 20,
  kConvJapanese = 21,     // "japanese": CP932
  kConvChineseBig5 = 22,  // "chinese_big5": BIG5
  kConvChineseCn = 23,    // "chinese_cn": EUC-CN
  kConvKorean = 24,       // "korean": CP949
  kConvEbcdic37 = 25,     // "ebcdic_37": CP037
  kConvCodepage = 26,     // "codepage": resolved from the code-page name
};
inline constexpr int32_t kConvMethodCount = 27;  // numbers 0 .. 26

// One row of the method table.
struct ConversionMethodInfo {
  const char* Name;            // method name; "" for method 0
  const char* SourceEncoding;  // fixed iconv source name (methods 6..25), else nullptr
};
// The method table, indexed by method number 0 .. 26.
extern const ConversionMethodInfo kConversionMethods[kConvMethodCount];

// The code-page name meaning "already UTF-8": no conversion whatever the method.
inline constexpr const char* kKWUtf8 = "KW_UTF8";
// Environment variable that overrides the system default code set.
inline constexpr const char* kForceIconvDefaultCpEnv = "FORCE_ICONV_DEFAULT_CP";

// Wide-character kinds of the wide-character conversions.
enum WideCharKind : int32_t {
  kWideUcs2 = 0,          // "UCS-2"
  kWideUcs2BE = 1,        // "UCS-2-BE"
  kWideUcs2LE = 2,        // "UCS-2-LE"
  kWideUcs2Internal = 3,  // "UCS-2-INTERNAL"
  kWideWcharT = 4,        // "WCHAR_T"
};
inline constexpr int32_t kWideKindMax = 4;

// ---- Names and the choice of the source encoding ----
// The code set of the user's default locale (the locale the environment selects), as
// nl_langinfo names it; the process locale is put back afterwards. Fails with code -1 and
// "System locale could not be set" when the environment's locale cannot be set.
bool GetLocaleCodeset(std::string& out, OSError& err);

// The method (6..25) whose alias list holds CodePageName (compared without regard to case),
// or 0 for a name found nowhere; a null name gives 0.
int32_t __GetUtfConvFromCodePage(const char* codePageName);
// The default code page: FORCE_ICONV_DEFAULT_CP when it is set and not empty, otherwise the
// system default code set (looked up once per process and kept). Out is empty when the locale
// could not be set.
void GetDefaultCodePage(std::string& out);
// Out := the iconv source encoding for Method and CodePageName (null: none): the default code
// page for 4 and 5; the fixed name for 6..25; otherwise the fixed name of the alias of the
// code page, else of the alias of the default code page, else the default code page as is.
void ResolveConversionEncoding(int32_t method, const char* codePageName, std::string& out);

// ---- The conversion library ----

// Loads the iconv once per process: "libiconv.so.2.2.0" (libiconv_open, libiconv,
// libiconv_close), else the platform's own iconv in the C library (iconv_open, iconv,
// iconv_close). Later calls return 1 at once; a failed load leaves nothing loaded, so a later
// call tries again. Failures: code -1, the loader's text as Mess, Info "Error loading shared
// library <name>" or "Error loading symbol of library <name>". The conversions below load the
// library themselves when it is not loaded yet.
bool __InitConversionLib(OSError& err);
// True when the library is loaded; Name (optional) := the file it was loaded from.
bool IsConversionLibLoaded(std::string* name = nullptr);

// ---- Conversions ----

// Converts the text file SrcFile to UTF-8 into DstFile (null: standard output; it may name
// SrcFile itself). Lines are split at "\n" (one "\r" before it, or at the very end, is cut)
// and written each followed by "\n"; no byte-order mark. Methods 1, 2 and 3 and the code page
// "KW_UTF8" (any case) use no iconv: 2 cleans every line with RemoveDangerousChars, 3 with
// RemoveNonAsciiChars; with 1 (or KW_UTF8 and a method other than 2 and 3) onto SrcFile
// itself nothing is written and the file stays byte for byte as it was. Every other method
// converts from ResolveConversionEncoding(Method, CodePageName).
// The destination is written as a temporary file beside it and renamed over it only after
// success: on any failure an existing DstFile (and SrcFile) is left unchanged.
// Failures: SrcFile null or empty: ENOMEM with "ConvertFileToUtf8"; DstFile empty: ENOENT;
// a file that cannot be opened, read or written: errno with its name; an encoding iconv does
// not know: errno with "ConvertFileToUtf8: <encoding>"; a byte sequence invalid in the
// source encoding (EILSEQ), or a character cut by a line end (EINVAL, or EILSEQ where the
// line end itself is then the invalid byte): errno with "ConvertFileToUtf8".
bool __ConvertFileToUtf8(const char* codePageName, int32_t method, const char* srcFile, const char* dstFile,
                         OSError& err);

// The conversion of __ConvertFileToUtf8 for a writer that converts its text while it writes:
// fed the text of a file as runs of whole lines, it produces exactly the bytes
// __ConvertFileToUtf8 writes for that file, and fails where it fails, with the same error.
// Single-byte source encodings convert through a table built once from iconv's own answer
// for every byte; other encodings go through iconv.
class Utf8LineConverter {
 public:
  Utf8LineConverter();
  ~Utf8LineConverter();
  Utf8LineConverter(const Utf8LineConverter&) = delete;
  Utf8LineConverter& operator=(const Utf8LineConverter&) = delete;

  // Chooses the conversion for CodePageName and Method as __ConvertFileToUtf8 does. Failures:
  // the library cannot be loaded; an encoding iconv does not know (errno with
  // "ConvertFileToUtf8: <encoding>").
  bool Open(const char* codePageName, int32_t method, OSError& err);
  // True when the text passes unchanged (method 1 or the code page KW_UTF8), so that a file
  // converted onto itself stays as it is.
  bool Passes() const;
  // Appends to Output the conversion of Lines: a run of whole lines each ending in "\n", or
  // with Unterminated the last line of the text, which has none. Failures: errno with
  // "ConvertFileToUtf8" (EILSEQ for a byte sequence invalid in the source encoding; ENOMEM).
  bool Convert(std::string_view lines, bool unterminated, OSError& err);
  // Ends the text: appends what the converter still holds (a shift back to the initial state).
  bool Finish(OSError& err);
  std::string_view Output() const;
  void ClearOutput();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Dst := Src converted to UTF-8 from ResolveConversionEncoding(Method, nullptr). DstSize is
// the room of a C buffer including its terminator: the result holds at most DstSize - 1
// bytes, and a result that needs more fails with E2BIG and Dst empty. A null or empty Src
// succeeds with Dst empty. The descriptor is kept open between calls and reopened only when
// the source encoding changes. Failures: errno with "ConvertStringToUtf8" (Dst empty).
bool __ConvertStringToUtf8(int32_t method, const char* src, std::size_t dstSize, std::string& dst, OSError& err);
// Converts the wide-character file SrcFile of Kind (0..4) to UTF-8 into DstFile (null:
// standard output; may be SrcFile), streaming. A leading byte-order mark is skipped: FF FE or
// FE FF for the UCS-2 kinds, one wide character U+FEFF in either byte order for WCHAR_T.
// Destination handling as __ConvertFileToUtf8. Failures: Kind outside 0..4: -1 with
// "ConvertFileWideCharToUtf8"; converter failures (a cut last character is EINVAL): errno
// with "ConvertFileWideCharToUtf8"; file failures: errno with the file name.
bool __ConvertFileWideCharToUtf8(int32_t kind, const char* srcFile, const char* dstFile, OSError& err);
// As __ConvertStringToUtf8 from the encoding of Kind with its own cached descriptor. Src is
// SrcCount platform wide characters (4 bytes each); its SrcCount * 4 bytes are the input for
// every kind (for the UCS-2 kinds: 2 * SrcCount UCS-2 units). SrcCount 0 gives Dst empty.
// Failures: Kind outside 0..4: -1 with "ConvertStringWideCharToUtf8"; converter failures:
// errno with "ConvertStringWideCharToUtf8".
bool __ConvertStringWideCharToUtf8(int32_t kind, const wchar_t* src, std::size_t srcCount, std::size_t dstSize,
                                   std::string& dst, OSError& err);
// Converts SrcFile from the multibyte encoding of the locale of the environment (set for the
// call, the previous locale put back) into a wide-character file DstFile of two-byte
// little-endian units: the bytes FF FE, then for every line (split as __ConvertFileToUtf8
// does) its characters (one beyond U+FFFF as a surrogate pair) and the bytes 0A 00. Such a file
// converts back with __ConvertFileWideCharToUtf8 of kind 2 (or 0). Failures: a locale that cannot be set or
// an invalid or cut multibyte sequence: -1 with "ConvertFileMultibyteToUnicode" and the texts
// "System locale could not be set" / "Invalid multibyte character found"; file failures:
// errno with the file name.
bool __ConvertFileMultibyteToUnicode(const char* srcFile, const char* dstFile, OSError& err);

// ---- Tests ----

// Closes the cached descriptors, unloads the library and forgets the default code page.
void ResetConvertState();
// Replaces the library file name tried first ("libiconv.so.2.2.0"); null restores it. With
// platformFallback false the C library's own iconv is not tried.
void SetConversionLibCandidate(const char* libName, bool platformFallback);

}  // namespace tak
