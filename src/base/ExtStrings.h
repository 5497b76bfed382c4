// The string toolbox of the system: searching, trimming, case conversion, cleaning of control
// characters, quoting, date and time strings, file-name handling, comment lines, the type
// descriptions of result columns and literal replacement. Pattern matching lives in ExtRegEx.
//
// Positions are counted from 0 and -1 means "not found". White space is what the character
// classification calls space (space, tab, line feed, vertical tab, form feed, carriage return).
// Inputs where an absent (null) text has its own meaning are `const char*`; the others are
// `std::string_view` and must not be built from a null pointer. In-place operations work on a
// `std::string&` and never allocate. Only `AddPathToPath` reports errors; the rest cannot fail
// (allocating forms report memory exhaustion through their result). Single-threaded use.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/ErrorRecord.h"

namespace tak {

// ---- Search ----
// Position of the first / last occurrence of `sub` in `text`, with or without case. -1 when
// absent, when either argument is null, or when the position does not fit an int. An empty
// `sub` occurs first at 0 and last at the end of the text (position = length).
int Pos(const char* text, const char* sub);
int iPos(const char* text, const char* sub);
int RPos(const char* text, const char* sub);
int iRPos(const char* text, const char* sub);
// Pointer forms: last occurrence; first occurrence ignoring case; last occurrence ignoring
// case. Null when absent or when either argument is null.
const char* strrstr(const char* text, const char* sub);
const char* stristr(const char* text, const char* sub);
const char* strirstr(const char* text, const char* sub);
// First / last position holding a character other than `ch`; -1 when none.
int FirstNotEqualPos(const char* text, char ch);
int LastNotEqualPos(const char* text, char ch);
int FirstNonWhiteSpacePos(const char* text);
int LastNonWhiteSpacePos(const char* text);
int FirstWhiteSpacePos(const char* text);
int LastWhiteSpacePos(const char* text);
// Number of bytes equal to `ch` (0 for a null text).
int CountCharOccurances(const char* text, char ch);
// Occurrences of "\n" plus 1; 0 for a null text.
int CountNrOfLines(const char* text);
// True when the text holds no character other than white space (a null or empty text too).
bool IsSpaces(const char* text);

// ---- Case ----
// dst := src converted; `src` may view `dst` itself.
void UpperCase(std::string_view src, std::string& dst);
void LowerCase(std::string_view src, std::string& dst);
void UpperCase(std::string& text);
void LowerCase(std::string& text);
// A new converted string; nullopt for a null `src` (or when memory runs out).
std::optional<std::string> ToUpperCase(const char* src);
std::optional<std::string> ToLowerCase(const char* src);

// ---- Trimming ----
// dst := src without leading / trailing / both kinds of white space; `src` may view `dst`.
void LTrim(std::string_view src, std::string& dst);
void RTrim(std::string_view src, std::string& dst);
void LRTrim(std::string_view src, std::string& dst);
void LTrim(std::string& text);
void RTrim(std::string& text);
void LRTrim(std::string& text);
// Leading and trailing spaces (' ' only) / all white space; a text of nothing else becomes "".
void RemoveHeadTailSpaces(std::string& text);
void RemoveHeadTailWhiteSpaces(std::string& text);
void RemoveTailSpaces(std::string& text);
void RemoveTailWhiteSpaces(std::string& text);

// ---- Cleaning (in place) ----
void RemoveNewLineChars(std::string& text);         // every line feed
void RemoveCarriageReturnChars(std::string& text);  // every carriage return
void RemoveCRNLChars(std::string& text);            // both
void RemoveControlChars(std::string& text);         // every character classed as control
void RemoveControlCharsExceptTabLF(std::string& text);
void RemoveNonAsciiChars(std::string& text);  // every byte of 0x80 and above
// Keeps tab, line feed, letters, digits, punctuation and blanks; carriage return always goes.
void RemoveDangerousChars(std::string& text);
void SubstNewLineCharsBySpace(std::string& text);
void SubstCarriageReturnCharsBySpace(std::string& text);
void SubstCRNLCharsBySpace(std::string& text);
// Every byte below 32 read as a signed byte becomes a space: control characters and every
// byte of 0x80 and above.
void SubstControlCharsBySpace(std::string& text);
// A new string with each line feed written as "\n" and each carriage return as "\r" (two
// characters each); nullopt for a null text (or when memory runs out).
std::optional<std::string> SubstCRNLCharsByBackSlash(const char* text);
// dst := src with every run of spaces outside double quotes replaced by the one byte `ctrl`;
// quotes toggle the quoted state and are copied. `dst` must not be the storage `src` views.
void SubstSpaceByControlChars(char ctrl, std::string_view src, std::string& dst);

// ---- Quotes ----
// While the text has at least 2 characters and begins and ends with a double (single) quote,
// remove that pair.
void RemoveStringQuotes(std::string& text);
void RemoveSingleStringQuotes(std::string& text);
void AddStringQuotes(std::string& text);
// Quotes only a text holding a space or a tab.
void AddStringQuotesIfNeeded(std::string& text);
// Appends `text` as one word of a shell command line: enclosed in single quotes, every single
// quote inside written as '\'', so no character of it is expanded or splits the word.
void AppendShellWord(std::string_view text, std::string& out);

// ---- File names (separator "/") ----
// Everything before the last "/" ("" when none).
void ExtractFilePath(std::string_view spec, std::string& out);
// Everything after the last "/" (the whole spec when none).
void ExtractFileName(std::string_view spec, std::string& out);
// Everything after the last "." of the file-name part ("" when it has none).
void GetExtension(std::string_view spec, std::string& out);
// Spec without the last "." of the file-name part and what follows (the whole spec when none).
void RemoveExtension(std::string_view spec, std::string& out);
// The file-name part of spec, extension included.
void ExtractProgName(std::string_view spec, std::string& out);
void ExtractTruncedProgName(std::string_view spec, std::string& out);
// dir + "/" + name; name alone when dir is empty; "" when either is null.
void AddFNameToDir(const char* dir, const char* name, std::string& out);
// A search path: extra + ":" + path when both are non-empty, else whichever is non-empty. The
// result must stay below 1023 characters, else OS error -1 "Path too long" and out is "".
inline constexpr std::size_t kMaxSearchPathLen = 1022;
bool AddPathToPath(std::string_view path, std::string_view extra, std::string& out,
                   OSError& err);
// Every backslash becomes "/".
void RepairOsSlashes(std::string& spec);
// Slashes repaired and one trailing "/" removed unless the path is just "/".
void RepairDirSpec(std::string& spec);
// 1 to 256 characters of A-Z, a-z, 0-9, "_", "." and space.
bool IsLegalFileName(std::string_view name);
// A name that stays inside the directory it is joined to: not empty, no "/", no NUL, and
// neither "." nor "..".
bool IsPlainFileName(std::string_view name);
// A refused name as an error record or a log line may show it: every byte outside printable
// ASCII (control bytes, line breaks, bytes of other encodings) becomes '?', and a name longer
// than `max` is cut there with "..." added.
std::string PrintableName(std::string_view name, std::size_t max = 256);

// ---- Comment lines ----
// True when the first character that is not white space is `ch`.
bool IsCommentLine(char ch, std::string_view line);
// Cuts the line at its first `ch`.
void StripCommentLine(char ch, std::string& line);

// ---- Column type descriptions ----
// "BOOLEAN(n)", "STRING(y,30)", "LONG(?)", "DOUBLE(n,2)", "DATE(n)", "BIN(n)", "UNKNOWN(n)";
// nullable 0 gives "n", 1 "y", anything else "?". `length` is used by type 2, `decimals` by 4.
void GetKWDataTypeString(int type, int nullable, int length, int decimals, std::string& out);

// ---- Date and time strings (local time) ----
void GetTimeStr(std::string& out);                  // "%H:%M:%S"
void GetDateStr(std::string& out);                  // "%Y-%m-%d"
void GetDateStrYY(std::string& out);                // "%y-%m-%d"
void GetUTCDateStr(std::string& out);               // "%Y-%m-%d %H:%M:%S", local time too
void GetDateStrForFileNames(std::string& out);      // "%Y%m%d%H%M%S"
void GetDateTimeStrForFileNames(std::string& out);  // "%Y%m%d%H%M%S" + milliseconds "%03d"
// Any strftime format for the current time / for `seconds`; at most 255 characters, "" when
// formatting fails (or gives nothing).
void GetDateTimeFmtStr(const char* format, std::string& out);
void ConvertDateTimeFmtStr(const char* format, std::time_t seconds, std::string& out);

// ---- Literal replacement ----
// out := text with every occurrence of `search`, left to right and without overlap, replaced
// by `replace`. A null or empty `search`, a null `replace` or a null text copies the text
// ("" for a null text). False (out "") only when memory runs out.
bool ReplaceString(const char* search, const char* replace, const char* text, std::string& out);
// Removes the carriage return of every CR LF pair of data[0..size); size becomes the new length.
void ReplaceCRLFbyLF(char* data, std::size_t& size);
void ReplaceCRLFbyLF(std::string& data);

// ---- JSON string literals ----
// Appends `text` as a JSON string literal that is valid UTF-8: quote and backslash escaped,
// control bytes and DEL as \u00XX, and every byte that is not part of a well-formed UTF-8
// sequence as U+FFFD. The one escaper of the system's JSON writers.
void AppendJsonString(std::string& out, std::string_view text);
// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), 0 when there is
// none (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
std::size_t Utf8SequenceLength(std::string_view text);
// Appends the well-formed UTF-8 sequence at the start of `text`, or U+FFFD for its first byte
// when there is none; returns how many bytes of `text` were consumed (at least 1; `text` must
// not be empty).
std::size_t AppendUtf8OrReplacement(std::string& out, std::string_view text);

}  // namespace tak
