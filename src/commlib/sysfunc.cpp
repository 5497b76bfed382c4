// Result codes, their texts and the process-wide system services of the library.
#include "commlib/sysfunc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "commlib/showsccs.h"

namespace tak {

namespace {

// Texts of the result codes 0..31, indexed by code.
constexpr const char* kResultTexts[CL_LAST_CODE + 1] = {
    "no error",
    "possibly more client data present",
    "bad argument supplied",
    "duplicate key found",
    "function call not allowed",
    "failed to get memory",
    "requested key not found",
    "failure during open",
    "failure during parse",
    "error during send()",
    "error during recv()",
    "illegal size in received message",
    "blocking condition (EWOULDBLOCK)",
    "error returned by gethostbyname()",
    "fatal error on listen/broadcast socket",
    "error in C/S protocol",
    "NACK received",
    "failure during initialization",
    "unknown command received",
    "connection lost",
    "connection refused (listener absent)",
    "unacceptable state",
    "value out of range",
    "time-out occurred",
    "fatal internal error",
    "step in execution plan skipped",
    "incompatible communication library versions",
    "listener/broadcast address already in use",
    "temporary output file was removed",
    "incoming request refused",
    "host unreachable",
    "???",
};

// The buffer for texts built from a number ("error %d", "errno %d").
char g_messageBuffer[64];

// CR and LF count only at the end of a text. A leading CR or LF is kept, and so is everything
// after it.
bool IsTrimmedAway(char ch, bool trailing) {
  return ch == ' ' || ch == '\t' || (trailing && (ch == '\r' || ch == '\n'));
}

}  // namespace

TAK_IDENT(sysfunc, "@(#)sysfunc.cpp\t1.0 2024-06-01")

const char* SysGetErrorMessage(int code) {
  if (code >= 0 && code <= CL_LAST_CODE) return kResultTexts[code];
  // Covers both negative codes and 32..255, which have no table text and are no system numbers.
  if (code < CL_OS_BASE) {
    std::snprintf(g_messageBuffer, sizeof g_messageBuffer, "error %d", code);
    return g_messageBuffer;
  }
  const int errnum = code - CL_OS_BASE;
  // strerrordesc_np tells a known number from an unknown one, for which strerror would make
  // up an "Unknown error" text; the text itself is strerror's, as everywhere else.
  if (strerrordesc_np(errnum) != nullptr) return std::strerror(errnum);
  // An unknown system number gets "errno %d" with the unshifted number, e.g. code 9999 gives
  // "errno 9743". This text lives in the shared buffer.
  std::snprintf(g_messageBuffer, sizeof g_messageBuffer, "errno %d", errnum);
  return g_messageBuffer;
}

int SysMapErrorNumber(int errnum) {
  switch (errnum) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return CL_WOULD_BLOCK;
    case EPIPE:
    case ECONNRESET:
      return CL_CONN_LOST;
    case EADDRNOTAVAIL:
    case ECONNREFUSED:
      return CL_CONN_REFUSED;
    case EADDRINUSE:
      return CL_ADDR_IN_USE;
    default:
      return errnum + CL_OS_BASE;
  }
}

int SysGetErrorNumber() { return SysMapErrorNumber(errno); }

// Only the shifted ENETDOWN matches; the raw errno value does not.
bool wasNetDown(int code) { return code == ENETDOWN + CL_OS_BASE; }

int SysInit() {
  // The mask can only be read by setting it, hence umask(0) followed by the real value. For
  // example, 0022 stays 0022, and 0277 becomes 0077.
  const mode_t current = ::umask(0);
  ::umask(current & 077);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The first failing sigaction returns at once, leaving the later signals at their old handling.
  for (int sig : {SIGCHLD, SIGINT, SIGPIPE}) {
    if (::sigaction(sig, &ignore, nullptr) != 0) return SysGetErrorNumber();
  }
  return CL_OK;
}

int SysClose() { return CL_OK; }

unsigned long SysGetPid() { return static_cast<unsigned long>(::getpid()); }

// For example, "  ab \r\n" yields "ab". An all-blank text yields an empty view at its end.
std::string_view TrimBlanks(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && IsTrimmedAway(text[begin], false)) ++begin;
  std::size_t end = text.size();
  while (end > begin && IsTrimmedAway(text[end - 1], true)) --end;
  return text.substr(begin, end - begin);
}

char* Trim(char* text, std::size_t& length) {
  length = 0;
  if (text == nullptr) return nullptr;
  const std::string_view kept = TrimBlanks(text);
  // The view points into `text`, so its offset locates the first kept character inside the
  // caller's buffer.
  char* first = text + (kept.data() - text);
  // Writes into the caller's buffer, which must be writable. When nothing is trimmed at the end,
  // this rewrites the existing terminator.
  first[kept.size()] = '\0';
  length = kept.size();
  return first;
}

int StoreString(std::string& holder, std::string_view text, std::size_t size) {
  try {
    // The capacity covers text.size(), so assign needs no further allocation. Any failure comes
    // from reserve, before the contents change.
    holder.reserve(std::max<std::size_t>({256, size, text.size()}));
    holder.assign(text);
  } catch (const std::bad_alloc&) {
    return -1;
  } catch (const std::length_error&) {
    return -1;
  }
  return 0;
}

}  // namespace tak
