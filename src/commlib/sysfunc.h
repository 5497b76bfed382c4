// Result codes of the communication library, their texts, and the small process-wide system
// services every program of the system starts with.
//
// CommLib operations return one of the result codes below (0 = success); an operating-system
// error number n travels as n + 256 and SysGetErrorMessage gives its system text. The module
// also holds the start-up/shut-down calls (SysInit, SysClose) and two text helpers shared by
// the library's parsers (Trim, StoreString). Single-threaded: message texts for codes outside
// the table are built in one static buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tak {

// ---- CommLib result codes (the texts are those of SysGetErrorMessage) ----
inline constexpr int CL_OK = 0;                 // "no error"
inline constexpr int CL_MORE_DATA = 1;          // "possibly more client data present"
inline constexpr int CL_BAD_ARGUMENT = 2;       // "bad argument supplied"
inline constexpr int CL_DUPLICATE_KEY = 3;      // "duplicate key found"
inline constexpr int CL_NOT_ALLOWED = 4;        // "function call not allowed"
inline constexpr int CL_NO_MEMORY = 5;          // "failed to get memory"
inline constexpr int CL_KEY_NOT_FOUND = 6;      // "requested key not found"
inline constexpr int CL_OPEN_FAILED = 7;        // "failure during open"
inline constexpr int CL_PARSE_FAILED = 8;       // "failure during parse"
inline constexpr int CL_SEND_FAILED = 9;        // "error during send()"
inline constexpr int CL_RECV_FAILED = 10;       // "error during recv()"
inline constexpr int CL_BAD_SIZE = 11;          // "illegal size in received message"
inline constexpr int CL_WOULD_BLOCK = 12;       // "blocking condition (EWOULDBLOCK)"
inline constexpr int CL_HOST_LOOKUP = 13;       // "error returned by gethostbyname()"
inline constexpr int CL_LISTEN_FATAL = 14;      // "fatal error on listen/broadcast socket"
inline constexpr int CL_PROTOCOL = 15;          // "error in C/S protocol"
inline constexpr int CL_NACK = 16;              // "NACK received"
inline constexpr int CL_INIT_FAILED = 17;       // "failure during initialization"
inline constexpr int CL_UNKNOWN_COMMAND = 18;   // "unknown command received"
inline constexpr int CL_CONN_LOST = 19;         // "connection lost"
inline constexpr int CL_CONN_REFUSED = 20;      // "connection refused (listener absent)"
inline constexpr int CL_BAD_STATE = 21;         // "unacceptable state"
inline constexpr int CL_OUT_OF_RANGE = 22;      // "value out of range"
inline constexpr int CL_TIMEOUT = 23;           // "time-out occurred"
inline constexpr int CL_INTERNAL = 24;          // "fatal internal error"
inline constexpr int CL_STEP_SKIPPED = 25;      // "step in execution plan skipped"
inline constexpr int CL_VERSION_MISMATCH = 26;  // "incompatible communication library versions"
inline constexpr int CL_ADDR_IN_USE = 27;       // "listener/broadcast address already in use"
inline constexpr int CL_TEMP_REMOVED = 28;      // "temporary output file was removed"
inline constexpr int CL_REQUEST_REFUSED = 29;   // "incoming request refused"
inline constexpr int CL_HOST_UNREACHABLE = 30;  // "host unreachable"
inline constexpr int CL_UNKNOWN = 31;           // "???"
inline constexpr int CL_LAST_CODE = 31;
// An operating-system error number n is carried as CL_OS_BASE + n.
inline constexpr int CL_OS_BASE = 256;

// ---- Result texts and error mapping ----
// Never null. 0..31: the table text; 32..255: "error %d"; 256 and above: the system's text
// for code - 256, or "errno %d" when the system has none. Negative codes give "error %d".
// Texts built from the number live in one static buffer, valid until the next call.
const char* SysGetErrorMessage(int code);
// Maps an operating-system error number onto a result code: EAGAIN/EWOULDBLOCK and
// EINPROGRESS give 12, EPIPE and ECONNRESET 19, EADDRNOTAVAIL and ECONNREFUSED 20,
// EADDRINUSE 27, any other n gives n + 256.
int SysMapErrorNumber(int errnum);
// SysMapErrorNumber of the current errno.
int SysGetErrorNumber();
// True when a result code stands for ENETDOWN.
bool wasNetDown(int code);

// ---- Process start-up and shut-down ----
// Sets the file-creation mask to (current mask AND 077), so the owner's bits are never
// masked, and ignores SIGCHLD, SIGINT and SIGPIPE. Returns 0 or the mapped error of the
// first failing call.
int SysInit();
// Nothing to release on this platform; returns 0.
int SysClose();
unsigned long SysGetPid();

// ---- Text helpers ----
// Skips leading blanks and tabs and cuts trailing blanks, tabs, CR and LF in place (writes a
// NUL after the last kept character). Returns the first kept character and hands out the
// remaining length. A null text gives null and length 0.
char* Trim(char* text, std::size_t& length);
// The same trimming as a view, for callers that do not own a writable buffer.
std::string_view TrimBlanks(std::string_view text);
// Copies `text` into `holder`, first growing its capacity to at least 256 bytes or `size`,
// whichever is larger. Returns 0, or -1 when memory fails (holder unchanged then).
int StoreString(std::string& holder, std::string_view text, std::size_t size);

}  // namespace tak
