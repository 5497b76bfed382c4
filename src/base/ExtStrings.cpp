// String toolbox: searching, trimming, cleaning, quoting, file names, date strings and literal
// replacement. See ExtStrings.h for the contracts.
#include "base/ExtStrings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/Clock.h"

namespace tak {

namespace {

// ---- Character classes (the C library's classification, read as unsigned bytes) ----

inline bool IsWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
inline bool IsCntrl(char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; }
inline char FoldNone(char c) { return c; }

// A pointer into `text` as a position; -1 for null or a position beyond int.
int ToPos(const char* text, const char* hit) {
  // A null hit from a failed search becomes -1, the "not found" value of every position function
  // below.
  if (hit == nullptr) return -1;
  const std::ptrdiff_t d = hit - text;
  // Positions past INT_MAX cannot be returned as int, so they are reported as not found rather
  // than truncated.
  return d > INT_MAX ? -1 : static_cast<int>(d);
}

// Overload for string_view results: npos (not found) and positions above INT_MAX both map to -1.
int ToPos(std::size_t pos) {
  return pos == std::string_view::npos || pos > static_cast<std::size_t>(INT_MAX)
             ? -1
             : static_cast<int>(pos);
}

// Last occurrence of s[0..m) in t[0..n) under the character folding `fold`, in linear time:
// Knuth-Morris-Pratt run over the reversed pattern and the reversed text. The failure table
// lives on the stack for patterns up to 64 bytes; longer ones allocate it, and should that
// fail the search falls back to a plain backward scan.
template <class Fold>
const char* LastOccurrence(const char* t, std::size_t n, const char* s, std::size_t m, Fold fold) {
  // An empty pattern matches at the end of the text, so RPos("abc", "") gives 3.
  if (m == 0) return t + n;
  if (m > n) return nullptr;
  // A single-byte pattern needs no failure table; a plain backward scan finds its last occurrence
  // directly.
  if (m == 1) {
    const char c = fold(s[0]);
    for (std::size_t i = n; i-- > 0;)
      if (fold(t[i]) == c) return t + i;
    return nullptr;
  }
  std::array<std::size_t, 64> small;
  std::vector<std::size_t> large;
  std::size_t* fail = small.data();
  if (m > small.size()) {
    try {
      large.resize(m);
      fail = large.data();
    } catch (const std::bad_alloc&) {
      // Fallback when the failure table cannot be allocated: each start from n - m down to 0 is
      // tried in turn, the first full match being the last occurrence. Quadratic in the worst
      // case, but it needs no memory.
      for (std::size_t start = n - m + 1; start-- > 0;) {
        std::size_t k = 0;
        while (k < m && fold(t[start + k]) == fold(s[k])) ++k;
        if (k == m) return t + start;
      }
      return nullptr;
    }
  }
  // p[i] = s[m-1-i], q[j] = t[n-1-j]
  auto p = [&](std::size_t i) { return fold(s[m - 1 - i]); };
  // fail[i] is the length of the longest proper prefix of the reversed pattern that is also a
  // suffix of its first i + 1 characters; fail[0] is 0 by definition.
  fail[0] = 0;
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && p(i) != p(k)) k = fail[k - 1];
    if (p(i) == p(k)) ++k;
    fail[i] = k;
  }
  // Scanning the reversed text finds the rightmost match first. Example t = "abcabc", s = "bc":
  // the reversed pattern is "cb"; t[5] = 'c' gives k = 1, t[4] = 'b' gives k = 2 = m, so the
  // result is t + 4.
  for (std::size_t j = 0, k = 0; j < n; ++j) {
    const char c = fold(t[n - 1 - j]);
    while (k > 0 && c != p(k)) k = fail[k - 1];
    if (c == p(k)) ++k;
    // The match ends at reversed index j, and the reversed pattern ends with s[0], so t + (n - 1 -
    // j) is where s begins in the original text.
    if (k == m) return t + (n - 1 - j);
  }
  return nullptr;
}

// `s` without what `outside` accepts at its head and/or its tail.
template <class Pred>
std::string_view Strip(std::string_view s, Pred outside, bool head, bool tail) {
  std::size_t b = 0, e = s.size();
  if (head)
    while (b < e && outside(s[b])) ++b;
  if (tail)
    while (e > b && outside(s[e - 1])) --e;
  return s.substr(b, e - b);
}

template <class Pred>
void StripInPlace(std::string& s, Pred outside, bool head, bool tail) {
  // Work out the kept range before changing s, because `inner` points into s's buffer.
  const std::string_view inner = Strip(s, outside, head, tail);
  const auto b = static_cast<std::size_t>(inner.data() - s.data());
  // Cut the tail first, then erase the head, so that the offset b still refers to the right place.
  s.resize(b + inner.size());
  s.erase(0, b);
}

// Only the space character, unlike IsWhite, which also accepts tabs, newlines and the other C
// whitespace characters.
inline bool IsSpaceChar(char c) { return c == ' '; }

inline char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
inline char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

template <class Conv>
void CaseConvert(std::string& s, Conv conv) {
  for (char& c : s) c = conv(c);
}

// Start of the file-name part of spec (just after the last "/").
std::size_t NameStart(std::string_view spec) {
  // Only '/' separates directories; backslashes count only after RepairOsSlashes has turned them
  // into slashes.
  const std::size_t slash = spec.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Position of the extension dot of the file-name part, npos when it has none.
std::size_t ExtensionDot(std::string_view spec) {
  const std::size_t dot = spec.rfind('.');
  // A dot inside a directory part is not an extension: for "dir.d/file" the dot at 3 lies before
  // the name start 6, so there is none. For ".bashrc" the dot is the name start, so the extension
  // is "bashrc".
  return dot == std::string_view::npos || dot < NameStart(spec) ? std::string_view::npos : dot;
}

void RemoveQuotePairs(std::string& s, char q) {
  std::size_t b = 0, e = s.size();
  // Matching pairs are peeled from both ends together: "\"\"x\"\"" becomes "x", "\"\"" becomes "",
  // and a lone "\"" stays as it is because it is shorter than two.
  while (e - b >= 2 && s[b] == q && s[e - 1] == q) {
    ++b;
    --e;
  }
  s.resize(e);
  s.erase(0, b);
}

// strftime of the local time of `t` into out (at most 255 characters, "" on failure).
void FormatLocalTime(const char* format, std::time_t t, std::string& out) {
  out.clear();
  if (format == nullptr) return;
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return;
  char buf[256];
  // strftime returns 0 when the result does not fit in 256 bytes or is empty, so out stays "" in
  // both cases.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  out.assign(buf, n);
}

// The same for the current time.
void FormatNow(const char* format, std::string& out) {
  FormatLocalTime(format, static_cast<std::time_t>(ReadWallClock().Seconds), out);
}

}  // namespace

// ---- Search ----

int Pos(const char* text, const char* sub) {
  if (text == nullptr || sub == nullptr) return -1;
  // strstr gives a pointer, which ToPos turns into a position or -1.
  return ToPos(text, std::strstr(text, sub));
}

int iPos(const char* text, const char* sub) { return ToPos(text, stristr(text, sub)); }
int RPos(const char* text, const char* sub) { return ToPos(text, strrstr(text, sub)); }
int iRPos(const char* text, const char* sub) { return ToPos(text, strirstr(text, sub)); }

const char* strrstr(const char* text, const char* sub) {
  if (text == nullptr || sub == nullptr) return nullptr;
  // FoldNone compares bytes exactly; strirstr runs the same search with Lower for a case-blind
  // match.
  return LastOccurrence(text, std::strlen(text), sub, std::strlen(sub), FoldNone);
}

const char* stristr(const char* text, const char* sub) {
  if (text == nullptr || sub == nullptr) return nullptr;
  // strcasestr is a platform extension rather than standard C; the null checks come first because
  // it takes no null arguments.
  return strcasestr(text, sub);
}

const char* strirstr(const char* text, const char* sub) {
  if (text == nullptr || sub == nullptr) return nullptr;
  return LastOccurrence(text, std::strlen(text), sub, std::strlen(sub), Lower);
}

int FirstNotEqualPos(const char* text, char ch) {
  if (text == nullptr) return -1;
  const std::string_view s(text);
  return ToPos(s.find_first_not_of(ch));
}

int LastNotEqualPos(const char* text, char ch) {
  if (text == nullptr) return -1;
  const std::string_view s(text);
  return ToPos(s.find_last_not_of(ch));
}

int FirstNonWhiteSpacePos(const char* text) {
  if (text == nullptr) return -1;
  for (const char* p = text; *p != '\0'; ++p)
    if (!IsWhite(*p)) return ToPos(text, p);
  return -1;
}

int LastNonWhiteSpacePos(const char* text) {
  if (text == nullptr) return -1;
  for (std::size_t i = std::strlen(text); i-- > 0;)
    if (!IsWhite(text[i])) return ToPos(i);
  return -1;
}

int FirstWhiteSpacePos(const char* text) {
  if (text == nullptr) return -1;
  for (const char* p = text; *p != '\0'; ++p)
    if (IsWhite(*p)) return ToPos(text, p);
  return -1;
}

int LastWhiteSpacePos(const char* text) {
  if (text == nullptr) return -1;
  for (std::size_t i = std::strlen(text); i-- > 0;)
    if (IsWhite(text[i])) return ToPos(i);
  return -1;
}

int CountCharOccurances(const char* text, char ch) {
  // A NUL search character is refused, because strchr would find the terminator and the loop would
  // count it.
  if (text == nullptr || ch == '\0') return 0;
  int count = 0;
  // Stepping one past each hit resumes the search there, so adjacent occurrences are each counted.
  for (const char* p = text; (p = std::strchr(p, ch)) != nullptr; ++p) ++count;
  return count;
}

int CountNrOfLines(const char* text) {
  if (text == nullptr) return 0;
  // Lines are newlines plus one: "" gives 1, "a\nb" gives 2, and "a\n" also gives 2 because of the
  // empty last line.
  return CountCharOccurances(text, '\n') + 1;
}

bool IsSpaces(const char* text) {
  // Null and "" both count as all whitespace.
  if (text == nullptr) return true;
  for (const char* p = text; *p != '\0'; ++p)
    if (!IsWhite(*p)) return false;
  return true;
}

// ---- Case ----

void UpperCase(std::string_view src, std::string& dst) {
  dst.assign(src);
  CaseConvert(dst, Upper);
}

void LowerCase(std::string_view src, std::string& dst) {
  dst.assign(src);
  CaseConvert(dst, Lower);
}

void UpperCase(std::string& text) { CaseConvert(text, Upper); }
void LowerCase(std::string& text) { CaseConvert(text, Lower); }

namespace {
// A converted copy of src; none for a null source or when the copy cannot be made.
std::optional<std::string> ConvertedCopy(const char* src, void (*convert)(std::string&)) {
  // A null source gives no value, which callers can tell apart from the empty string produced by
  // "".
  if (src == nullptr) return std::nullopt;
  try {
    std::string s(src);
    convert(s);
    return s;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<std::string> ToUpperCase(const char* src) { return ConvertedCopy(src, UpperCase); }
std::optional<std::string> ToLowerCase(const char* src) { return ConvertedCopy(src, LowerCase); }

// ---- Trimming ----

void LTrim(std::string_view src, std::string& dst) { dst.assign(Strip(src, IsWhite, true, false)); }
void RTrim(std::string_view src, std::string& dst) { dst.assign(Strip(src, IsWhite, false, true)); }
void LRTrim(std::string_view src, std::string& dst) { dst.assign(Strip(src, IsWhite, true, true)); }

void LTrim(std::string& text) { StripInPlace(text, IsWhite, true, false); }
void RTrim(std::string& text) { StripInPlace(text, IsWhite, false, true); }
void LRTrim(std::string& text) { StripInPlace(text, IsWhite, true, true); }

// Only ' ' is removed here; the WhiteSpace variants below use the wider IsWhite set.
void RemoveHeadTailSpaces(std::string& text) { StripInPlace(text, IsSpaceChar, true, true); }
void RemoveHeadTailWhiteSpaces(std::string& text) { LRTrim(text); }
void RemoveTailSpaces(std::string& text) { StripInPlace(text, IsSpaceChar, false, true); }
void RemoveTailWhiteSpaces(std::string& text) { RTrim(text); }

// ---- Cleaning ----

void RemoveNewLineChars(std::string& text) { std::erase(text, '\n'); }
void RemoveCarriageReturnChars(std::string& text) { std::erase(text, '\r'); }
void RemoveCRNLChars(std::string& text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
}

void RemoveControlChars(std::string& text) { std::erase_if(text, IsCntrl); }

void RemoveControlCharsExceptTabLF(std::string& text) {
  // Tab and LF survive, while CR and every other control character are dropped.
  std::erase_if(text, [](char c) { return c != '\t' && c != '\n' && IsCntrl(c); });
}

void RemoveNonAsciiChars(std::string& text) {
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Keeps tab, LF, letters, digits, punctuation and blanks. CR and the other control characters go,
// and in the C locale so do all bytes from 0x80 up, because none of the classifications accepts
// them there.
void RemoveDangerousChars(std::string& text) {
  std::erase_if(text, [](char c) {
    if (c == '\t' || c == '\n') return false;
    if (c == '\r') return true;
    const auto u = static_cast<unsigned char>(c);
    return !(std::isupper(u) || std::islower(u) || std::isdigit(u) || std::ispunct(u) ||
             std::isblank(u));
  });
}

void SubstNewLineCharsBySpace(std::string& text) { std::replace(text.begin(), text.end(), '\n', ' '); }

void SubstCarriageReturnCharsBySpace(std::string& text) {
  std::replace(text.begin(), text.end(), '\r', ' ');
}

void SubstCRNLCharsBySpace(std::string& text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
}

void SubstControlCharsBySpace(std::string& text) {
  // Read as signed char, bytes 0x80 to 0xFF are negative and so below 32, which means they are
  // replaced by spaces along with the control characters.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return static_cast<signed char>(c) < 32; }, ' ');
}

std::optional<std::string> SubstCRNLCharsByBackSlash(const char* text) {
  if (text == nullptr) return std::nullopt;
  try {
    const std::string_view src(text);
    std::string out;
    // Each CR or LF grows by exactly one character, so the reserve is the source size plus their
    // count: "a\nb" becomes the four characters a, backslash, n, b.
    out.reserve(src.size() + static_cast<std::size_t>(std::count_if(
                                 src.begin(), src.end(), [](char c) { return c == '\n' || c == '\r'; })));
    for (const char c : src) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += c;
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Splits into words by control character: a run of unquoted spaces becomes one `ctrl`, while
// quotes are kept and spaces between them pass through. Example with ctrl '\t': `a  "b c"` gives
// `a\t"b c"`.
void SubstSpaceByControlChars(char ctrl, std::string_view src, std::string& dst) {
  dst.clear();
  dst.reserve(src.size());
  bool quoted = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '"') {
      quoted = !quoted;
      dst += c;
    } else if (c == ' ' && !quoted) {
      dst += ctrl;
      while (i + 1 < src.size() && src[i + 1] == ' ') ++i;
    } else {
      dst += c;
    }
  }
}

// ---- Quotes ----

void RemoveStringQuotes(std::string& text) { RemoveQuotePairs(text, '"'); }
void RemoveSingleStringQuotes(std::string& text) { RemoveQuotePairs(text, '\''); }

void AddStringQuotes(std::string& text) {
  text.insert(text.begin(), '"');
  text += '"';
}

void AddStringQuotesIfNeeded(std::string& text) {
  // Only a space or a tab triggers quoting; other characters, quotes included, are left as they
  // are.
  if (text.find_first_of(" \t") != std::string::npos) AddStringQuotes(text);
}

// Shell single-quote form: inside single quotes nothing is special except the quote itself, which
// closes the quote, adds an escaped quote and reopens. "it's" becomes 'it'\''s'.
void AppendShellWord(std::string_view text, std::string& out) {
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
}

// ---- File names ----

void ExtractFilePath(std::string_view spec, std::string& out) {
  const std::size_t slash = spec.rfind('/');
  // The trailing slash is not kept, and a name with no slash, or with only a leading one ("/x"),
  // gives "".
  out.assign(slash == std::string_view::npos ? std::string_view() : spec.substr(0, slash));
}

void ExtractFileName(std::string_view spec, std::string& out) {
  out.assign(spec.substr(NameStart(spec)));
}

void GetExtension(std::string_view spec, std::string& out) {
  const std::size_t dot = ExtensionDot(spec);
  out.assign(dot == std::string_view::npos ? std::string_view() : spec.substr(dot + 1));
}

void RemoveExtension(std::string_view spec, std::string& out) {
  const std::size_t dot = ExtensionDot(spec);
  out.assign(dot == std::string_view::npos ? spec : spec.substr(0, dot));
}

void ExtractProgName(std::string_view spec, std::string& out) { ExtractFileName(spec, out); }
void ExtractTruncedProgName(std::string_view spec, std::string& out) { ExtractFileName(spec, out); }

void AddFNameToDir(const char* dir, const char* name, std::string& out) {
  if (dir == nullptr || name == nullptr) {
    out.clear();
    return;
  }
  std::string joined;
  // An empty dir gives the name alone; a dir that already ends in '/' still gets another, so "a/"
  // and "b" give "a//b".
  if (*dir != '\0') {
    joined.reserve(std::strlen(dir) + 1 + std::strlen(name));
    joined.append(dir).append(1, '/');
  }
  joined.append(name);
  out.swap(joined);
}

bool AddPathToPath(std::string_view path, std::string_view extra, std::string& out,
                   OSError& err) {
  InitOSError(err);
  const bool both = !path.empty() && !extra.empty();
  // The colon is counted only when both parts are present, so that the length check matches what
  // is built.
  const std::size_t total = both ? extra.size() + 1 + path.size() : path.size() + extra.size();
  if (total > kMaxSearchPathLen) {
    out.clear();
    SetOSError(-1, "AddPathToPath", err);
    OverruleOSErrMess("Path too long", err);
    return false;
  }
  // Built aside and swapped in, so that either input may view `out`.
  std::string joined;
  joined.reserve(total);
  // `extra` goes in front: path "/usr/lib" with extra "/opt/lib" gives "/opt/lib:/usr/lib"; with
  // either one empty the other is taken with no colon.
  joined.append(extra);
  if (both) joined.append(1, ':');
  joined.append(path);
  out.swap(joined);
  return true;
}

void RepairOsSlashes(std::string& spec) { std::replace(spec.begin(), spec.end(), '\\', '/'); }

void RepairDirSpec(std::string& spec) {
  RepairOsSlashes(spec);
  // The root spec "/" keeps its slash; for longer specs one trailing slash is dropped, "a/b/"
  // giving "a/b".
  if (spec.size() > 1 && spec.back() == '/') spec.pop_back();
}

bool IsLegalFileName(std::string_view name) {
  // Explicit ASCII ranges rather than the locale's classes: only letters, digits, '_', '.' and
  // space, 1 to 256 bytes.
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == ' ';
  });
}

bool IsPlainFileName(std::string_view name) {
  // Rejects anything that could leave a directory or end a C string early: ".", "..", slashes and
  // embedded NUL bytes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string PrintableName(std::string_view name, std::size_t max) {
  std::string out;
  for (const char c : name.substr(0, max)) {
    const auto u = static_cast<unsigned char>(c);
    // Non-printable and non-ASCII bytes each show as '?': "ab\x01cd" with max 3 gives "ab?...".
    out.push_back(u >= 32 && u < 127 ? c : '?');
  }
  if (name.size() > max) out += "...";
  return out;
}

// ---- Comment lines ----

bool IsCommentLine(char ch, std::string_view line) {
  for (const char c : line)
    if (!IsWhite(c)) return c == ch;
  return false;
}

void StripCommentLine(char ch, std::string& line) {
  // Cuts at the first `ch` wherever it stands; quotes are not looked at.
  const std::size_t at = line.find(ch);
  if (at != std::string::npos) line.resize(at);
}

// ---- Column type descriptions ----

void GetKWDataTypeString(int type, int nullable, int length, int decimals, std::string& out) {
  // nullable 0 shows as 'n', 1 as 'y', any other value as '?'. Example: type 2, nullable 1, length
  // 40 gives "STRING(y,40)".
  const char n = nullable == 0 ? 'n' : nullable == 1 ? 'y' : '?';
  char buf[64];
  int len;
  switch (type) {
    case 1: len = std::snprintf(buf, sizeof buf, "BOOLEAN(%c)", n); break;
    case 2: len = std::snprintf(buf, sizeof buf, "STRING(%c,%d)", n, length); break;
    case 3: len = std::snprintf(buf, sizeof buf, "LONG(%c)", n); break;
    case 4: len = std::snprintf(buf, sizeof buf, "DOUBLE(%c,%d)", n, decimals); break;
    case 5: len = std::snprintf(buf, sizeof buf, "DATE(%c)", n); break;
    case 6: len = std::snprintf(buf, sizeof buf, "BIN(%c)", n); break;
    default: len = std::snprintf(buf, sizeof buf, "UNKNOWN(%c)", n); break;
  }
  // A negative snprintf result (an encoding error) gives "" instead of being used as a length.
  out.assign(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
}

// ---- Date and time strings ----

void GetTimeStr(std::string& out) { FormatNow("%H:%M:%S", out); }
void GetDateStr(std::string& out) { FormatNow("%Y-%m-%d", out); }
void GetDateStrYY(std::string& out) { FormatNow("%y-%m-%d", out); }
void GetUTCDateStr(std::string& out) { FormatNow("%Y-%m-%d %H:%M:%S", out); }
void GetDateStrForFileNames(std::string& out) {
  FormatNow("%Y%m%d%H%M%S", out);
}

void GetDateTimeStrForFileNames(std::string& out) {
  // The clock is read once, so that the seconds and milliseconds belong to the same instant.
  const SystemTime now = ReadWallClock();
  FormatLocalTime("%Y%m%d%H%M%S", static_cast<std::time_t>(now.Seconds), out);
  char ms[24];
  // Milliseconds are zero-padded to three digits, so 7 appends "007" and the name keeps a fixed
  // width after the 14-digit date.
  const int n = std::snprintf(ms, sizeof ms, "%03ld", now.Milliseconds);
  out.append(ms, static_cast<std::size_t>(n));
}

void GetDateTimeFmtStr(const char* format, std::string& out) {
  FormatNow(format, out);
}

void ConvertDateTimeFmtStr(const char* format, std::time_t seconds, std::string& out) {
  FormatLocalTime(format, seconds, out);
}

// ---- Literal replacement ----

bool ReplaceString(const char* search, const char* replace, const char* text, std::string& out) {
  try {
    // Built aside and swapped in, so that `text` may be the contents of `out`.
    std::string result;
    if (text != nullptr) {
      // A null or empty search text, or a null replacement, leaves the text unchanged; a null text
      // gives "".
      if (search == nullptr || *search == '\0' || replace == nullptr) {
        result.assign(text);
      } else {
        const std::size_t m = std::strlen(search);
        const std::size_t r = std::strlen(replace);
        const char* p = text;
        result.reserve(std::strlen(text));
        // Matches are non-overlapping, searched left to right from just after the last one:
        // replacing "aa" with "b" in "aaa" gives "ba".
        for (const char* hit; (hit = std::strstr(p, search)) != nullptr; p = hit + m) {
          result.append(p, static_cast<std::size_t>(hit - p));
          result.append(replace, r);
        }
        result.append(p);
      }
    }
    out.swap(result);
    return true;
  } catch (const std::bad_alloc&) {
    // On allocation failure out is emptied and its buffer released, and false is returned.
    std::string().swap(out);
    return false;
  }
}

void ReplaceCRLFbyLF(char* data, std::size_t& size) {
  if (data == nullptr) return;
  std::size_t w = 0;
  for (std::size_t r = 0; r < size; ++r) {
    // A CR is dropped only when an LF follows it; a lone CR stays. "a\r\nb\r" (size 5) becomes
    // "a\nb\r" (size 4).
    if (data[r] == '\r' && r + 1 < size && data[r + 1] == '\n') continue;
    // The write index never passes the read index, so compacting in the same buffer never
    // overwrites a byte not yet read.
    data[w++] = data[r];
  }
  size = w;
}

void ReplaceCRLFbyLF(std::string& data) {
  std::size_t size = data.size();
  ReplaceCRLFbyLF(data.data(), size);
  // The string shrinks to the compacted length, dropping the bytes left past it.
  data.resize(size);
}

// ---- JSON string literals ----

std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are refused as lead bytes because they could only start overlong two-byte forms; F5
  // and above would go past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second-byte range is narrowed to reject overlong three-byte forms (E0) and the UTF-16
    // surrogates D800 to DFFF (ED).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 below 90 would be an overlong four-byte form; F4 above 8F would exceed U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A truncated sequence is also invalid. Example "\xE2\x82\xAC" gives 3, while "\xE2\x82" alone
  // gives 0.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else {
      // Other bytes go through the UTF-8 check, which reports how many bytes it consumed and so
      // where the loop continues.
      i += AppendUtf8OrReplacement(out, text.substr(i));
    }
  }
  out.push_back('"');
}

std::size_t AppendUtf8OrReplacement(std::string& out, std::string_view text) {
  const std::size_t n = Utf8SequenceLength(text);
  if (n == 0) {
    // An ill-formed byte becomes U+FFFD and only that one byte is consumed, so "\xC3(" gives the
    // replacement followed by "(".
    out += "\xEF\xBF\xBD";
    return 1;
  }
  out.append(text.substr(0, n));
  return n;
}

}  // namespace tak
