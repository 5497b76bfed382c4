// The error record of the whole system and its setters.
//
// Every operation that can fail fills one record passed as its last argument and returns
// 0 (false); lower layers use the smaller OSError, which the copy family lifts into the
// matching part of a TAVError. Every text that enters a record is cleaned (cut to its limit,
// control characters removed). The text forms of a record (log lines, the TAV error message,
// the Vimra NACK buffer) are written by the manager library's TAV_Errors. None of these
// operations fails.
#pragma once

#include <cstdint>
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

// ---- TAV error numbers (their texts: the message table in TAV_Errors.cpp) ----
inline constexpr int TAV_ERR_CREATE_OUTPUT_DIRECTORY = 10;
inline constexpr int TAV_ERR_CREATE_UNIQUE_OUTPUT_DIRECTORY = 11;
inline constexpr int TAV_ERR_DELETE_OUTPUT_DIRECTORY = 12;
inline constexpr int TAV_ERR_OPEN_OUTPUT_DIRECTORY = 13;
inline constexpr int TAV_ERR_CLOSE_OUTPUT_DIRECTORY = 14;
inline constexpr int TAV_ERR_OUTPUT_DIRECTORY_ALREADY_OPENED = 15;
inline constexpr int TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED = 16;
inline constexpr int TAV_ERR_LOCK_OUTPUT_DIRECTORY = 17;
inline constexpr int TAV_ERR_UNLOCK_OUTPUT_DIRECTORY = 18;
inline constexpr int TAV_ERR_ILLEGAL_OUTPUT_NAME = 19;
inline constexpr int TAV_ERR_NAME_NOT_CURRENT_OUTPUT_NAME = 20;
inline constexpr int TAV_ERR_OUTPUT_NOT_LOCKED = 21;
inline constexpr int TAV_ERR_ILLEGAL_FILE_NAME = 22;
inline constexpr int TAV_ERR_ILLEGAL_DIRECTORY_NAME = 23;
inline constexpr int TAV_ERR_DTD_CHECK = 24;
inline constexpr int TAV_ERR_TAR_FILES = 25;
inline constexpr int TAV_ERR_MOVE_FILE = 26;
inline constexpr int TAV_ERR_EXTRACT_TAR_FILE = 27;
inline constexpr int TAV_ERR_CHANGE_DIRECTORY = 28;
inline constexpr int TAV_ERR_CREATE_DIRECTORY = 29;
inline constexpr int TAV_ERR_DELETE_DIRECTORY = 30;
inline constexpr int TAV_ERR_UNEXPECTED_PROGRAM_TYPE = 31;
inline constexpr int TAV_ERR_SET_FILE_PERMISSIONS = 32;
inline constexpr int TAV_ERR_COPY_FILE = 33;
inline constexpr int TAV_ERR_XML_WHERE = 34;
inline constexpr int TAV_ERR_XML_SELECT = 35;
inline constexpr int TAV_ERR_OUT_OF_MEMORY = 36;
inline constexpr int TAV_ERR_GET_CURRENT_DIRECTORY = 37;
inline constexpr int TAV_ERR_DIRECTORY_NOT_FOUND = 38;
inline constexpr int TAV_ERR_PATH_NOT_FOUND = 39;
inline constexpr int TAV_ERR_MANDATORY_FIELD_NOT_FILLED = 40;
inline constexpr int TAV_ERR_FIELD_MUST_BE_EMPTY = 41;
inline constexpr int TAV_ERR_SET_ROLE = 42;
inline constexpr int TAV_ERR_NOT_VALID_ADMINISTRATOR = 43;
inline constexpr int TAV_ERR_INVALID_OPTION = 44;
inline constexpr int TAV_ERR_GENERATE_FILE_LIST = 50;
inline constexpr int TAV_ERR_GENERATE_DIR_LIST = 51;
inline constexpr int TAV_ERR_OPEN_FILE = 52;
inline constexpr int TAV_ERR_CLOSE_FILE = 53;
inline constexpr int TAV_ERR_DELETE_FILE = 54;
inline constexpr int TAV_ERR_APPEND_FILE = 55;
inline constexpr int TAV_ERR_TOUCH_FILE = 56;
inline constexpr int TAV_ERR_NO_FILES_FOUND = 57;
inline constexpr int TAV_ERR_GET_FILE_SIZE = 58;
inline constexpr int TAV_ERR_GET_FILE_STATUS = 59;
inline constexpr int TAV_ERR_FILE_NOT_FOUND = 60;
inline constexpr int TAV_ERR_FILE_ALREADY_EXISTS = 61;
inline constexpr int TAV_ERR_INTERFACE_NOT_FOUND = 62;
inline constexpr int TAV_ERR_DELETE_TEMPLATE = 63;
inline constexpr int TAV_ERR_LOAD_FILE = 64;
inline constexpr int TAV_ERR_SAVE_FILE = 65;
inline constexpr int TAV_ERR_TEMPLATE_NOT_FOUND = 66;
inline constexpr int TAV_ERR_DELETE_PROFILE = 67;
inline constexpr int TAV_ERR_CONNECTION_NOT_OPEN = 68;
inline constexpr int TAV_ERR_CONNECTION_ALREADY_OPEN = 69;
inline constexpr int TAV_ERR_CREATE_PROCESS = 70;
inline constexpr int TAV_ERR_TERMINATE_PROCESS = 71;
inline constexpr int TAV_ERR_EXECUTING_QUESTION = 72;
inline constexpr int TAV_ERR_EXIT_CODE_NOT_ZERO = 73;
inline constexpr int TAV_ERR_INFO_HEADER_FILE = 74;
inline constexpr int TAV_ERR_PROFILE_NAME_NOT_CURRENT = 75;
inline constexpr int TAV_ERR_FREE_RESOURCES = 76;
inline constexpr int TAV_ERR_WRITE_TO_FILE = 77;
inline constexpr int TAV_ERR_READ_FROM_FILE = 78;
inline constexpr int TAV_ERR_OPENING_CONNECTION = 79;
inline constexpr int TAV_ERR_CLOSING_CONNECTION = 80;
inline constexpr int TAV_ERR_MOVE_FILE_POINTER = 81;
inline constexpr int TAV_ERR_COMPONENT_CANNOT_ANSWER = 82;
inline constexpr int TAV_ERR_TIMEOUT_EXCEEDED = 83;
inline constexpr int TAV_ERR_TAV_KILL_RECEIVED = 84;
inline constexpr int TAV_ERR_PROFILE_NOT_FOUND = 85;
inline constexpr int TAV_ERR_TYPE_NOT_SUPPORTED_BY_TEMPLATE = 86;
inline constexpr int TAV_ERR_TYPE_NOT_SUPPORTED_BY_COMPONENT = 87;
inline constexpr int TAV_ERR_TEMPLATE_NOT_SUPPORTED_BY_COMPONENT = 88;
inline constexpr int TAV_ERR_TEMPLATE_NOT_IN_RELATIONS_FILE = 89;
inline constexpr int TAV_ERR_PROFILE_INTERFACE_CORRUPT = 90;
inline constexpr int TAV_ERR_CONVERTING_TO_XML_FILE = 91;
inline constexpr int TAV_ERR_OPENING_XML_OUTPUT = 92;
inline constexpr int TAV_ERR_CLOSING_XML_OUTPUT = 93;
inline constexpr int TAV_ERR_EXECUTE_RESULTS_CORRUPT = 94;
inline constexpr int TAV_ERR_WRITING_TO_XML_FILE = 95;
inline constexpr int TAV_ERR_TEMPLATE_CORRUPT = 96;
inline constexpr int TAV_ERR_PROFILE_CORRUPT = 97;
inline constexpr int TAV_ERR_GET_COMPUTER_NAME = 98;
inline constexpr int TAV_ERR_NO_LATEST_XML_SERVICE_FILE = 99;
inline constexpr int TAV_ERR_TERMINATION_RECEIVED = 100;
inline constexpr int TAV_ERR_BREAK_RECEIVED = 101;
inline constexpr int TAV_ERR_PROG_TYPE_NOT_SUPPORTED_BY_INTERFACE = 102;
inline constexpr int TAV_ERR_CREATE_TEMPLATE = 103;
inline constexpr int TAV_ERR_CREATE_PROFILE = 104;
inline constexpr int TAV_ERR_NO_PROG_TYPES_SUPPORTED_BY_INTERFACE = 105;
inline constexpr int TAV_ERR_INVALID_DIRECTORY_SPEC = 106;
inline constexpr int TAV_ERR_VERSION_NOT_SUPPORTED = 107;
inline constexpr int TAV_ERR_INVALID_INPUT = 108;
inline constexpr int TAV_ERR_FATAL_EXECUTING_QUESTION = 109;
inline constexpr int TAV_ERR_CONVERTING_TO_UNICODE_FILE = 110;
inline constexpr int TAV_ERR_CONVERTING_TO_UTF8_FILE = 111;
inline constexpr int TAV_ERR_SET_ENCODING_METHOD = 112;
inline constexpr int TAV_ERR_PROCESS_PROGRAM_ARGUMENTS = 200;
inline constexpr int TAV_ERR_SET_ENVIRONMENT_VARIABLE = 201;
inline constexpr int TAV_ERR_EXECUTE_SYSTEM_COMMAND = 202;
inline constexpr int TAV_ERR_UNKNOWN_COMMAND = 220;
inline constexpr int TAV_ERR_WRONG_ARGUMENT_COUNT = 221;
inline constexpr int TAV_ERR_VERSION_CHECK_FAILED = 222;
inline constexpr int TAV_ERR_STS_TERM_RECEIVED = 223;
inline constexpr int TAV_ERR_PARSE_QUERY = 250;
inline constexpr int TAV_ERR_EXEC_QUERY = 251;
inline constexpr int TAV_ERR_FETCH_QUERY = 252;
inline constexpr int TAV_ERR_COMPILE_SOURCE_FILE = 253;
inline constexpr int TAV_ERR_GET_ENCODING = 254;
inline constexpr int TAV_ERR_GET_VERSION = 255;
inline constexpr int TAV_ERR_GET_ODBC_INFORMATION = 256;
inline constexpr int TAV_ERR_GET_DATABASE_TYPE = 257;
inline constexpr int TAV_ERR_UNEXPECTED_DATABASE_TYPE = 258;
inline constexpr int TAV_ERR_UNEXPECTED_VORN_TOOLS_VERSION = 259;
inline constexpr int TAV_ERR_UNEXPECTED_DATABASE_VERSION = 260;
inline constexpr int TAV_ERR_UNEXPECTED_DATABASE_NAME = 261;
inline constexpr int TAV_ERR_GET_DATABASE_NAME = 262;
inline constexpr int TAV_ERR_CLEAR_LIBRARY_PATH = 263;
inline constexpr int TAV_ERR_EXTEND_LIBRARY_PATH = 264;
inline constexpr int TAV_ERR_COMMLIB_FUNCTION = 400;
inline constexpr int TAV_ERR_LOADING_SHARED_LIBRARIES = 405;
inline constexpr int TAV_ERR_GET_SYSTEM_INFORMATION = 500;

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

// ---- Ending a failure ----
// The tail of every failing operation in one call: the lower cause goes into the record, the
// TAV error number and its object are set, and false comes back for the caller to return.
// FailWithOSError copies an OS record; FailWithErrno builds the OS cause from an errno value
// with `info` as its object.
bool FailWithOSError(const OSError& os, std::string_view function, int number, const char* info,
                     TAVError& rec);
bool FailWithErrno(int errnum, std::string_view function, int number, const char* info, TAVError& rec);

// ---- Log lines ----
// "<label><code> -> <mess> [<info>]", the form of every cause line of every error record
// ("OS Error: ", "DB Error: ", "XML Error: ", ...), built in one allocation.
std::string BuildErrorLogLine(std::string_view label, std::string_view code, std::string_view mess,
                              std::string_view info);
std::string BuildErrorLogLine(std::string_view label, long code, std::string_view mess,
                              std::string_view info);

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
// "" when Code is 0, else "OS Error: %d -> %s [%s]" cut to 512 bytes.
void GetOSErrorDetails(const OSError& rec, std::string& out);

}  // namespace tak
