// Pattern search and replacement through the C library's regular-expression engines: POSIX
// (`regcomp`/`regexec`), BSD (`re_comp`/`re_exec`) and GNU (`re_compile_pattern`/`re_search`),
// plus plain substring search. Both operations return true (1) on success and false (0) on
// failure and fill the RegEx error record passed last, reset at entry. One compiled POSIX and
// one compiled GNU pattern (and the library's syntax options) are process-wide; the layer is
// used from one thread.
#pragma once

#include <cstdio>
#include <string>

#include "base/ErrorRecord.h"

namespace tak {

// ---- The RegEx error record ----
// Same layout as the OS error record: Code 0 = no error, -1 = compile or library failure, one
// of the codes below, or the POSIX library's own code. Info is the operation and the pattern,
// "Operation, {pattern}" (at most 2047 bytes; left empty when the two exceed 8191 characters),
// Mess the message (at most 8191 bytes).
using RegExError = OSError;

inline constexpr int kRegExNullPattern = 800;      // "null pattern"
inline constexpr int kRegExNullText = 801;         // "null text"
inline constexpr int kRegExUnknownMode = 802;      // "unknown regexmode"
inline constexpr int kRegExUnexpectedError = 803;  // "unexpected error"

// ---- Pattern modes ----
inline constexpr int kRegexModePosix = 0;      // regcomp flags = Flags, regexec
inline constexpr int kRegexModeBsd = 1;        // re_comp/re_exec, syntax options = Flags
inline constexpr int kRegexModeGnu = 2;        // re_compile_pattern/re_search, options = Flags
inline constexpr int kRegexModeSubstring = 3;  // plain substring, no regular expression

// ---- Search and replacement ----
// found := true when `pattern` occurs in `text`. A null pattern is error 800 and a null text
// 801 (Info "FindPattern"), an unknown mode 802; an empty pattern matches only an empty text. Compile failures carry
// Info "CompilePattern, {pattern}" and the library's message; mode 0 carries the library's
// code, modes 1 and 2 code -1.
bool FindPattern(int flags, int regexMode, const char* pattern, const char* text, bool& found,
                 RegExError& err);
// out := text with every match replaced by `replace` (literally, no back references). A null
// pattern, replace or text, or an empty text, copies the text (a null text gives "") and
// succeeds. Modes 0, 2 and 3 only (others: 802). Each search starts on the rest of the text
// as a string of its own, so an anchor "^" matches again after every replacement; an empty
// match at the start of the rest ends the replacement. On failure out is "".
bool ReplacePattern(int flags, int regexMode, const char* pattern, const char* replace,
                    const char* text, std::string& out, RegExError& err);

// ---- The error record ----
void InitRegExError(RegExError& err);
// "RegEx Error: <Code> -> <Mess> [<Info>]" as a time-stamped log line; nothing when Code is 0.
// Returns false only when the line could not be written.
bool WriteRegExError(FILE* log, const RegExError& err);
bool AppendRegExError(const char* logSpec, const RegExError& err);
// The table text of one of this record's codes ("unknown error" for any other code).
const char* GetRegExErrorText(int code);

// ---- Process-wide state ----
// Frees the compiled POSIX and GNU patterns and forgets the compiled BSD pattern (for tests).
void ResetRegExState();

}  // namespace tak
