// The error record of the whole system and its text forms.
//
// Every operation that can fail fills one record passed as its last argument and returns
// 0 (false); lower layers use the smaller OSError, which the copy family lifts into the
// matching part of a TAVError. This module also writes the log lines of a record, builds and
// parses the TAV error message (the payload of every GEN_NACK) and builds the legacy Vimra NACK
// buffer. None of these operations fails. Single-threaded: the line builders share buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tak {

// ---- Limits of the record's text fields (bytes, without the terminator) ----
inline constexpr std::size_t kErrInfoMax = 2047;
inline constexpr std::size_t kErrMessMax = 8191;
inline constexpr std::size_t kTAVErrMessFieldMax = 256;  // per field of the TAV error message
inline constexpr std::size_t kTAVErrMessMax = 1024;      // whole TAV error message
inline constexpr int kTAVErrMessFields = 14;

// ---- Severity levels ----
inline constexpr int TAV_LEVEL_INFO = 0;
inline constexpr int TAV_LEVEL_WARNING = 1;
inline constexpr int TAV_LEVEL_CRITICAL = 2;
inline constexpr int TAV_LEVEL_FATAL = 3;

// ---- Records ----

// An operating-system error: errno (or a CommLib code), what the failing call worked on, and
// the error text. Code 0 means no error. The pattern-matching layer uses the same layout.
struct OSError {
  int32_t Code = 0;
  std::string Info;
  std::string Mess;
};

// The database, XML and application layers keep records of this layout (ESQL, XML, OCI, ...).
struct ExtError {
  int32_t Code = 0;
  std::string Info;
  std::string Mess;
};

// The ODBC layer's record carries a state string in place of a number.
struct ODBCError {
  std::string State;
  std::string Info;
  std::string Mess;
};

// One cause beneath a TAV error whose code is text (database and application causes).
struct TAVErrorCause {
  std::string Code;  // "" (or "0" for DB) = no such cause
  std::string Info;
  std::string Mess;
};

struct TAVError {
  std::string Function;  // operation on whose behalf the error was raised
  OSError OS;            // Code 0 = no OS cause
  TAVErrorCause DB;
  TAVErrorCause APP;
  int32_t Level = TAV_LEVEL_CRITICAL;
  int32_t Number = 0;  // TAV error number; 0 = none
  std::string Info;    // object of the TAV error, at most 2047 bytes, no control characters
  std::string Mess;    // message, at most 8191 bytes, no control characters
};

// ---- The TAV error record ----
void InitTAVError(TAVError& rec);
void CopyTAVError(const TAVError& src, TAVError& dst);
char ConvertErrLevelToChar(int level);
int ConvertCharToErrLevel(char ch);
// The table text of a TAV error number ("" for 0, "Unknown TAV Error Number" outside it).
const char* GetTAVErrorText(int number);
void SetTAVError(std::string_view function, int number, const char* info, TAVError& rec);
void OverruleTAVErrMess(const char* mess, TAVError& rec);
// OS part = CommLib result code, "CommLib" and the code's text.
void SetCommLibError(int code, TAVError& rec);

// ---- Copy family: one lower record into one part of the TAV record ----
void CopyOSErrorToTAVError(const OSError& src, TAVError& rec);
void CopyRegExErrorToTAVError(const OSError& src, TAVError& rec);
void CopyOCIErrorToTAVError(const ExtError& src, TAVError& rec);
void CopyDB2ErrorToTAVError(const ExtError& src, TAVError& rec);
void CopyESQLErrorToTAVError(const ExtError& src, TAVError& rec);
void CopyMYSQLErrorToTAVError(const ExtError& src, TAVError& rec);
void CopyMSSQLErrorToTAVError(const ExtError& src, TAVError& rec);
void CopyINGRESErrorToTAVError(const ExtError& src, TAVError& rec);
void CopyXMLErrorToTAVError(const ExtError& src, TAVError& rec);
void CopyODBCErrorToTAVError(const ODBCError& src, TAVError& rec);
void CopyVORNErrorToTAVError(const ExtError& src, TAVError& rec);
void CopyKelvoErrorToTAVError(const ExtError& src, TAVError& rec);

// ---- Log lines ----
// "<label><code> -> <mess> [<info>]", the form of every cause line of every error record
// ("OS Error: ", "DB Error: ", "XML Error: ", ...), built in one allocation.
std::string BuildErrorLogLine(std::string_view label, std::string_view code, std::string_view mess,
                              std::string_view info);
std::string BuildErrorLogLine(std::string_view label, long code, std::string_view mess,
                              std::string_view info);
void WriteTAVError(FILE* stream, const TAVError& rec);
void AppendTAVError(const char* path, const TAVError& rec);

// ---- TAV error message (14 fields) ----
// Builds the message into `out`: fields cut to 256 bytes, joined by `separator`, the whole
// cut to 1024 bytes.
void ConvertTAVErrorIntoTAVErrorMess(char separator, const TAVError& rec, std::string& out);
// Parses a message split at 0x01 into `rec` (initialised first); missing fields keep their
// initial values, surplus fields are ignored.
void ConvertTAVErrorMessIntoTAVError(std::string_view mess, TAVError& rec);

// ---- Vimra NACK buffer ----
void BuildVimraIntErrLine(const char* cls, int number, const char* mess, std::string& out);
void BuildVimraIntErrLineStr(const char* cls, const char* code, const char* mess, std::string& out);
// The buffer: 0xED, level character, line count, lines each ending in NUL. Returns its length.
std::size_t ConvertTAVErrorToVimraNackMess(const TAVError& rec, std::string& out);
void WriteVimraNackMess(FILE* stream, const char* buf, std::size_t len);

// ---- Field cleaning ----
// null gives ""; cut to 2047 (Info) or 8191 (Mess) bytes; control characters removed.
void CheckErrInfo(const char* src, std::string& dst);
void CheckErrMess(const char* src, std::string& dst);

// ---- The OS error record and the records of the same layout ----
void InitOSError(OSError& rec);
// Code 0, texts empty: the reset of the database, XML and application records.
void InitExtError(ExtError& rec);
// Code = errnum, Info cleaned, Mess = the system's text for errnum.
void SetOSError(int errnum, const char* info, OSError& rec);
void OverruleOSErrMess(const char* mess, OSError& rec);
void WriteOSError(FILE* stream, const OSError& rec);
void AppendOSError(const char* path, const OSError& rec);
// "" when Code is 0, else "OS Error: %d -> %s [%s]" cut to 512 bytes.
void GetOSErrorDetails(const OSError& rec, std::string& out);

}  // namespace tak
