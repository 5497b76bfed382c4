// Pattern search and replacement over the C library's POSIX, BSD and GNU regular-expression
// interfaces. See ExtRegEx.h for the contracts.

// The BSD interface (re_comp/re_exec) is only declared on request; it must come before the
// first inclusion of <regex.h>.
#ifndef _REGEX_RE_COMP
#define _REGEX_RE_COMP 1
#endif
#include <regex.h>

#include "formats/ExtRegEx.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"

namespace tak {

namespace {

// ---- Process-wide state: the compiled patterns ----
// A pattern is compiled again only when its text or options change; every new compile frees
// the previous pattern of its kind. The BSD pattern itself is kept inside the C library.
struct RegExState {
  regex_t Posix{};                 // compiled POSIX pattern; valid while PosixValid
  bool PosixValid = false;         //
  std::string PosixPattern;        // text and compile flags of Posix
  int PosixFlags = 0;              //
  re_pattern_buffer Gnu{};         // compiled GNU pattern; buffer and fastmap owned by the library
  re_registers GnuRegs{};          // match registers, allocated by re_search, freed with Gnu
  bool GnuValid = false;           //
  std::string GnuPattern;          // text and syntax options of Gnu
  int GnuFlags = 0;                //
  bool BsdValid = false;           // whether the library holds our last re_comp pattern
  std::string BsdPattern;          // text and syntax options of that pattern
  int BsdFlags = 0;                //

  void ReleasePosix() {
    if (PosixValid) regfree(&Posix);
    Posix = regex_t{};
    PosixValid = false;
    PosixPattern.clear();
  }
  void ReleaseGnu() {
    // regfree also frees the fastmap and the translate table; the registers are ours to free.
    regfree(&Gnu);
    std::free(GnuRegs.start);
    std::free(GnuRegs.end);
    Gnu = re_pattern_buffer{};
    GnuRegs = re_registers{};
    GnuValid = false;
    GnuPattern.clear();
  }
  void ForgetBsd() {
    BsdValid = false;
    BsdPattern.clear();
  }
  ~RegExState() {
    ReleasePosix();
    ReleaseGnu();
  }
};

RegExState& State() {
  static RegExState state;
  return state;
}

constexpr std::size_t kInfoSourceMax = 8191;  // operation + pattern beyond this: Info left empty

// Fills the record: Info "Operation, {pattern}", cut to the record's limits; argument errors
// pass no pattern and name the operation alone.
void SetRegExError(int code, const char* operation, const char* pattern, const char* mess,
                   RegExError& err) {
  err.Code = code;
  err.Info.clear();
  const std::size_t opLen = std::strlen(operation);
  if (pattern == nullptr) {
    err.Info.assign(operation, std::min(opLen, kErrInfoMax));
  } else if (opLen + std::strlen(pattern) <= kInfoSourceMax) {
    err.Info.append(operation).append(", {").append(pattern).append("}");
    if (err.Info.size() > kErrInfoMax) err.Info.resize(kErrInfoMax);
  }
  const std::string_view m(mess != nullptr ? mess : "");
  err.Mess.assign(m.substr(0, kErrMessMax));
}

void SetPosixError(int rc, const char* operation, const char* pattern, RegExError& err) {
  char buf[512];
  regerror(rc, &State().Posix, buf, sizeof buf);
  SetRegExError(rc, operation, pattern, buf, err);
}

// Compiles `pattern` for mode 0, 1 or 2 with the given flags or syntax options, reusing the
// current compiled pattern when nothing changed.
bool CompilePattern(int mode, int flags, const char* pattern, RegExError& err) {
  RegExState& st = State();
  static constexpr const char* kOp = "CompilePattern";
  switch (mode) {
    case kRegexModePosix: {
      if (st.PosixValid && st.PosixFlags == flags && st.PosixPattern == pattern) return true;
      st.ReleasePosix();
      const int rc = regcomp(&st.Posix, pattern, flags);
      if (rc != 0) {
        // regcomp has released what it allocated; the buffer still serves regerror.
        SetPosixError(rc, kOp, pattern, err);
        st.Posix = regex_t{};
        return false;
      }
      st.PosixValid = true;
      st.PosixFlags = flags;
      st.PosixPattern = pattern;
      return true;
    }
    case kRegexModeBsd: {
      re_set_syntax(static_cast<reg_syntax_t>(static_cast<unsigned int>(flags)));
      if (st.BsdValid && st.BsdFlags == flags && st.BsdPattern == pattern) return true;
      st.ForgetBsd();
      if (const char* msg = re_comp(pattern); msg != nullptr) {
        SetRegExError(-1, kOp, pattern, msg, err);
        return false;
      }
      st.BsdValid = true;
      st.BsdFlags = flags;
      st.BsdPattern = pattern;
      return true;
    }
    case kRegexModeGnu: {
      re_set_syntax(static_cast<reg_syntax_t>(static_cast<unsigned int>(flags)));
      if (st.GnuValid && st.GnuFlags == flags && st.GnuPattern == pattern) return true;
      st.ReleaseGnu();
      // The library frees the fastmap in regfree, so it must come from malloc.
      st.Gnu.fastmap = static_cast<char*>(std::malloc(256));
      if (st.Gnu.fastmap == nullptr) {
        SetOSError(ENOMEM, kOp, err);
        return false;
      }
      const char* msg = re_compile_pattern(pattern, std::strlen(pattern), &st.Gnu);
      if (msg != nullptr) {
        SetRegExError(-1, kOp, pattern, msg, err);
        st.ReleaseGnu();
        return false;
      }
      st.GnuValid = true;
      st.GnuFlags = flags;
      st.GnuPattern = pattern;
      return true;
    }
    default:
      return false;
  }
}

// One search of the compiled pattern of `mode` (0 or 2) in rest[0..len), which is terminated.
// Returns 1 with the match as [begin, end), 0 for no match, -1 with err filled.
int SearchCompiled(int mode, const char* operation, const char* pattern, const char* rest,
                   std::size_t len, std::size_t& begin, std::size_t& end, RegExError& err) {
  RegExState& st = State();
  if (mode == kRegexModePosix) {
    // The length is passed in (REG_STARTEND) rather than measured by the library on every
    // call, which would make a replacement loop quadratic.
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(len);
    const int rc = regexec(&st.Posix, rest, 1, m, REG_STARTEND);
    if (rc == REG_NOMATCH) return 0;
    if (rc != 0) {
      SetPosixError(rc, operation, pattern, err);
      return -1;
    }
    begin = static_cast<std::size_t>(m[0].rm_so);
    end = static_cast<std::size_t>(m[0].rm_eo);
    return 1;
  }
  const auto n = static_cast<regoff_t>(len);
  const regoff_t r = re_search(&st.Gnu, rest, n, 0, n, &st.GnuRegs);
  if (r == -1) return 0;
  if (r < 0 || st.GnuRegs.num_regs < 1) {
    SetRegExError(-1, operation, pattern, "Internal GNU error", err);
    return -1;
  }
  begin = static_cast<std::size_t>(r);
  end = static_cast<std::size_t>(st.GnuRegs.end[0]);
  return 1;
}

// The searches take the text length as a regoff_t (an int here).
bool FitsRegOff(std::size_t len) { return len <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// ---- Search and replacement ----

bool FindPattern(int flags, int regexMode, const char* pattern, const char* text, bool& found,
                 RegExError& err) {
  static constexpr const char* kOp = "FindPattern";
  InitRegExError(err);
  found = false;
  try {
    if (pattern == nullptr) {
      SetRegExError(kRegExNullPattern, kOp, nullptr, GetRegExErrorText(kRegExNullPattern), err);
      return false;
    }
    if (text == nullptr) {
      SetRegExError(kRegExNullText, kOp, nullptr, GetRegExErrorText(kRegExNullText), err);
      return false;
    }
    if (*pattern == '\0') {
      found = *text == '\0';
      return true;
    }
    switch (regexMode) {
      case kRegexModeSubstring:
        found = std::strstr(text, pattern) != nullptr;
        return true;
      case kRegexModePosix: {
        if (!CompilePattern(regexMode, flags, pattern, err)) return false;
        const int rc = regexec(&State().Posix, text, 0, nullptr, 0);
        if (rc == 0) {
          found = true;
        } else if (rc != REG_NOMATCH) {
          SetPosixError(rc, kOp, pattern, err);
          return false;
        }
        return true;
      }
      case kRegexModeBsd:
        if (!CompilePattern(regexMode, flags, pattern, err)) return false;
        found = re_exec(text) > 0;
        return true;
      case kRegexModeGnu: {
        const std::size_t len = std::strlen(text);
        if (!FitsRegOff(len)) {
          SetRegExError(kRegExUnexpectedError, kOp, pattern,
                        GetRegExErrorText(kRegExUnexpectedError), err);
          return false;
        }
        if (!CompilePattern(regexMode, flags, pattern, err)) return false;
        // Every start position, the end of the text included: a pattern such as "$" matches
        // there and nowhere else.
        const auto n = static_cast<regoff_t>(len);
        const regoff_t r = re_search(&State().Gnu, text, n, 0, n, nullptr);
        if (r >= 0) {
          found = true;
        } else if (r != -1) {
          SetRegExError(-1, kOp, pattern, "Internal GNU error", err);
          return false;
        }
        return true;
      }
      default:
        SetRegExError(kRegExUnknownMode, kOp, pattern, GetRegExErrorText(kRegExUnknownMode), err);
        return false;
    }
  } catch (const std::bad_alloc&) {
    found = false;
    SetOSError(ENOMEM, kOp, err);
    return false;
  }
}

bool ReplacePattern(int flags, int regexMode, const char* pattern, const char* replace,
                    const char* text, std::string& out, RegExError& err) {
  static constexpr const char* kOp = "ReplacePattern";
  InitRegExError(err);
  try {
    if (pattern == nullptr || replace == nullptr || text == nullptr || *text == '\0') {
      out.assign(text != nullptr ? text : "");
      return true;
    }
    if (regexMode == kRegexModeSubstring) {
      if (!ReplaceString(pattern, replace, text, out)) {
        SetOSError(ENOMEM, kOp, err);
        return false;
      }
      return true;
    }
    if (regexMode != kRegexModePosix && regexMode != kRegexModeGnu) {
      out.clear();
      SetRegExError(kRegExUnknownMode, kOp, pattern, GetRegExErrorText(kRegExUnknownMode), err);
      return false;
    }
    const std::size_t len = std::strlen(text);
    if (!FitsRegOff(len)) {
      out.clear();
      SetRegExError(kRegExUnexpectedError, kOp, pattern,
                    GetRegExErrorText(kRegExUnexpectedError), err);
      return false;
    }
    // Replacing needs the match positions, which a pattern compiled without subexpression
    // reporting does not give.
    const int compileFlags =
        regexMode == kRegexModePosix ? (flags & ~REG_NOSUB)
                                     : static_cast<int>(static_cast<unsigned int>(flags) &
                                                        ~static_cast<unsigned int>(RE_NO_SUB));
    if (!CompilePattern(regexMode, compileFlags, pattern, err)) {
      out.clear();
      return false;
    }
    // Built aside and swapped in, so that `text` may be the contents of `out`.
    const std::size_t replaceLen = std::strlen(replace);
    std::string result;
    result.reserve(len);
    std::size_t offset = 0;
    for (;;) {
      const char* rest = text + offset;
      const std::size_t restLen = len - offset;
      std::size_t begin = 0, end = 0;
      const int hit = SearchCompiled(regexMode, kOp, pattern, rest, restLen, begin, end, err);
      if (hit < 0) {
        out.clear();
        return false;
      }
      // No match, or an empty match at the start of the rest: nothing more can be replaced.
      if (hit == 0 || end == 0) {
        result.append(rest, restLen);
        break;
      }
      result.append(rest, begin);
      result.append(replace, replaceLen);
      offset += end;
    }
    out.swap(result);
    return true;
  } catch (const std::bad_alloc&) {
    std::string().swap(out);
    SetOSError(ENOMEM, kOp, err);
    return false;
  }
}

// ---- The error record ----

void InitRegExError(RegExError& err) { InitOSError(err); }

const char* GetRegExErrorText(int code) {
  switch (code) {
    case kRegExNullPattern: return "null pattern";
    case kRegExNullText: return "null text";
    case kRegExUnknownMode: return "unknown regexmode";
    case kRegExUnexpectedError: return "unexpected error";
    default: return "unknown error";
  }
}

namespace {
std::string RegExErrorLine(const RegExError& err) {
  return BuildErrorLogLine("RegEx Error: ", err.Code, err.Mess, err.Info);
}
}  // namespace

bool WriteRegExError(FILE* log, const RegExError& err) {
  if (err.Code == 0) return true;
  try {
    return __WriteLineToLog(log, RegExErrorLine(err).c_str());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool AppendRegExError(const char* logSpec, const RegExError& err) {
  if (err.Code == 0) return true;
  try {
    return __AppendLineToLog(logSpec, RegExErrorLine(err).c_str());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---- Process-wide state ----

void ResetRegExState() {
  RegExState& st = State();
  st.ReleasePosix();
  st.ReleaseGnu();
  st.ForgetBsd();
}

}  // namespace tak
