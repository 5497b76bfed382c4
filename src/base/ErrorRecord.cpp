// The error record of the whole system: the message table, the setters, the copy family
// that lifts a lower record into a TAV error, and the field cleaning every text goes through.
#include "base/ErrorRecord.h"

#include <array>
#include <charconv>
#include <cstring>

#include "base/ExtStrings.h"

namespace tak {

namespace {

// GetTAVErrorText returns this for any number outside 0..kTAVErrorNumberMax, and for any number in
// that range that has no row in kTAVErrorTexts.
constexpr const char* kUnknownTAVError = "Unknown TAV Error Number";
// The highest number the look-up table has a slot for. The table holds kTAVErrorNumberMax + 1
// entries, so 0 and 500 are both valid indexes.
constexpr int kTAVErrorNumberMax = 500;
// GetOSErrorDetails cuts its finished line to this many bytes.
constexpr std::size_t kOSErrorDetailsMax = 512;

// One row of the message table, pairing a TAV error number with its fixed English text.
struct TAVErrorText {
  int Number;
  const char* Text;
};

// The fixed message table. Numbers not listed (up to 500) have no message of their own.
constexpr TAVErrorText kTAVErrorTexts[] = {
    {TAV_ERR_CREATE_OUTPUT_DIRECTORY, "Unable to create output directory"},
    {TAV_ERR_CREATE_UNIQUE_OUTPUT_DIRECTORY, "Unable to create unique output directory"},
    {TAV_ERR_DELETE_OUTPUT_DIRECTORY, "Unable to delete output directory"},
    {TAV_ERR_OPEN_OUTPUT_DIRECTORY, "Unable to open output directory"},
    {TAV_ERR_CLOSE_OUTPUT_DIRECTORY, "Unable to close output directory"},
    {TAV_ERR_OUTPUT_DIRECTORY_ALREADY_OPENED, "Output directory already opened"},
    {TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED, "Output directory not opened"},
    {TAV_ERR_LOCK_OUTPUT_DIRECTORY, "Unable to lock output directory"},
    {TAV_ERR_UNLOCK_OUTPUT_DIRECTORY, "Unable to unlock output directory"},
    {TAV_ERR_ILLEGAL_OUTPUT_NAME, "Illegal output name"},
    {TAV_ERR_NAME_NOT_CURRENT_OUTPUT_NAME, "Name not equal to current output name"},
    {TAV_ERR_OUTPUT_NOT_LOCKED, "Output not locked"},
    {TAV_ERR_ILLEGAL_FILE_NAME, "Illegal file name"},
    {TAV_ERR_ILLEGAL_DIRECTORY_NAME, "Illegal directory name"},
    {TAV_ERR_DTD_CHECK, "DTD check error"},
    {TAV_ERR_TAR_FILES, "Unable to tar files"},
    {TAV_ERR_MOVE_FILE, "Unable to move file"},
    {TAV_ERR_EXTRACT_TAR_FILE, "Unable to extract tar file"},
    {TAV_ERR_CHANGE_DIRECTORY, "Unable to change directory"},
    {TAV_ERR_CREATE_DIRECTORY, "Unable to create directory"},
    {TAV_ERR_DELETE_DIRECTORY, "Unable to delete directory"},
    {TAV_ERR_UNEXPECTED_PROGRAM_TYPE, "Unexpected programtype"},
    {TAV_ERR_SET_FILE_PERMISSIONS, "Unable to set file permissions"},
    {TAV_ERR_COPY_FILE, "Unable to copy file"},
    {TAV_ERR_XML_WHERE, "Error in xml where"},
    {TAV_ERR_XML_SELECT, "Error in xml select"},
    {TAV_ERR_OUT_OF_MEMORY, "Out of memory"},
    {TAV_ERR_GET_CURRENT_DIRECTORY, "Unable to get current directory"},
    {TAV_ERR_DIRECTORY_NOT_FOUND, "Directory not found"},
    {TAV_ERR_PATH_NOT_FOUND, "Path not found"},
    {TAV_ERR_MANDATORY_FIELD_NOT_FILLED, "Mandatory field has not been filled"},
    {TAV_ERR_FIELD_MUST_BE_EMPTY, "Field must be empty"},
    {TAV_ERR_SET_ROLE, "Unable to set role"},
    {TAV_ERR_NOT_VALID_ADMINISTRATOR, "User is not a valid administrator"},
    {TAV_ERR_INVALID_OPTION, "Invalid option"},
    {TAV_ERR_GENERATE_FILE_LIST, "Unable to generate filelist"},
    {TAV_ERR_GENERATE_DIR_LIST, "Unable to generate dirlist"},
    {TAV_ERR_OPEN_FILE, "Unable to open file"},
    {TAV_ERR_CLOSE_FILE, "Unable to close file"},
    {TAV_ERR_DELETE_FILE, "Unable to delete file"},
    {TAV_ERR_APPEND_FILE, "Unable to append file"},
    {TAV_ERR_TOUCH_FILE, "Unable to touch file"},
    {TAV_ERR_NO_FILES_FOUND, "No files found"},
    {TAV_ERR_GET_FILE_SIZE, "Unable to get file size"},
    {TAV_ERR_GET_FILE_STATUS, "Unable to get file status"},
    {TAV_ERR_FILE_NOT_FOUND, "File not found"},
    {TAV_ERR_FILE_ALREADY_EXISTS, "File already exists"},
    {TAV_ERR_INTERFACE_NOT_FOUND, "Interface not found"},
    {TAV_ERR_DELETE_TEMPLATE, "Unable to delete template"},
    {TAV_ERR_LOAD_FILE, "Unable to load file"},
    {TAV_ERR_SAVE_FILE, "Unable to save file"},
    {TAV_ERR_TEMPLATE_NOT_FOUND, "Template not found"},
    {TAV_ERR_DELETE_PROFILE, "Unable to delete profile"},
    {TAV_ERR_CONNECTION_NOT_OPEN, "Connection not open"},
    {TAV_ERR_CONNECTION_ALREADY_OPEN, "Connection already open"},
    {TAV_ERR_CREATE_PROCESS, "Unable to create process"},
    {TAV_ERR_TERMINATE_PROCESS, "Unable to terminate process"},
    {TAV_ERR_EXECUTING_QUESTION, "Error executing question"},
    {TAV_ERR_EXIT_CODE_NOT_ZERO, "Exit code of process unequal zero"},
    {TAV_ERR_INFO_HEADER_FILE, "Error in info header file"},
    {TAV_ERR_PROFILE_NAME_NOT_CURRENT, "Profile name unequal current profile name"},
    {TAV_ERR_FREE_RESOURCES, "Unable to free resources"},
    {TAV_ERR_WRITE_TO_FILE, "Unable to write to file"},
    {TAV_ERR_READ_FROM_FILE, "Unable to read from file"},
    {TAV_ERR_OPENING_CONNECTION, "Error opening connection"},
    {TAV_ERR_CLOSING_CONNECTION, "Error closing connection"},
    {TAV_ERR_MOVE_FILE_POINTER, "Unable to move file pointer"},
    {TAV_ERR_COMPONENT_CANNOT_ANSWER, "The question cannot be answered by the component"},
    {TAV_ERR_TIMEOUT_EXCEEDED, "The timeout value has been exceeded"},
    {TAV_ERR_TAV_KILL_RECEIVED, "The TAV_KILL command has been received"},
    {TAV_ERR_PROFILE_NOT_FOUND, "Profile not found"},
    {TAV_ERR_TYPE_NOT_SUPPORTED_BY_TEMPLATE, "Type not supported by template"},
    {TAV_ERR_TYPE_NOT_SUPPORTED_BY_COMPONENT, "Type not supported by component"},
    {TAV_ERR_TEMPLATE_NOT_SUPPORTED_BY_COMPONENT, "Template not supported by component"},
    {TAV_ERR_TEMPLATE_NOT_IN_RELATIONS_FILE, "Template not found in relations file"},
    {TAV_ERR_PROFILE_INTERFACE_CORRUPT, "Profile interface data is corrupt"},
    {TAV_ERR_CONVERTING_TO_XML_FILE, "Error converting to XML file"},
    {TAV_ERR_OPENING_XML_OUTPUT, "Error opening XML output"},
    {TAV_ERR_CLOSING_XML_OUTPUT, "Error closing XML output"},
    {TAV_ERR_EXECUTE_RESULTS_CORRUPT, "Execute results are corrupt"},
    {TAV_ERR_WRITING_TO_XML_FILE, "Error writing to XML file"},
    {TAV_ERR_TEMPLATE_CORRUPT, "Template contents is corrupt"},
    {TAV_ERR_PROFILE_CORRUPT, "Profile contents is corrupt"},
    {TAV_ERR_GET_COMPUTER_NAME, "Unable to get computer name"},
    {TAV_ERR_NO_LATEST_XML_SERVICE_FILE, "No latest XML service file name available"},
    {TAV_ERR_TERMINATION_RECEIVED, "A termination command has been received"},
    {TAV_ERR_BREAK_RECEIVED, "A break signal has been received"},
    {TAV_ERR_PROG_TYPE_NOT_SUPPORTED_BY_INTERFACE, "Program type not supported by interface"},
    {TAV_ERR_CREATE_TEMPLATE, "Unable to create template"},
    {TAV_ERR_CREATE_PROFILE, "Unable to create profile"},
    {TAV_ERR_NO_PROG_TYPES_SUPPORTED_BY_INTERFACE, "No program types are supported by interface"},
    {TAV_ERR_INVALID_DIRECTORY_SPEC, "Invalid directory specification"},
    {TAV_ERR_VERSION_NOT_SUPPORTED, "Version not supported"},
    {TAV_ERR_INVALID_INPUT, "Invalid input"},
    {TAV_ERR_FATAL_EXECUTING_QUESTION, "Fatal error executing question (reconnect needed)"},
    {TAV_ERR_CONVERTING_TO_UNICODE_FILE, "Error converting to unicode file"},
    {TAV_ERR_CONVERTING_TO_UTF8_FILE, "Error converting to utf8 file"},
    {TAV_ERR_SET_ENCODING_METHOD, "Error setting encoding method"},
    {TAV_ERR_PROCESS_PROGRAM_ARGUMENTS, "Unable to process program arguments"},
    {TAV_ERR_SET_ENVIRONMENT_VARIABLE, "Unable to set environment variable"},
    {TAV_ERR_EXECUTE_SYSTEM_COMMAND, "Unable to execute system command"},
    {TAV_ERR_UNKNOWN_COMMAND, "Unknown command"},
    {TAV_ERR_WRONG_ARGUMENT_COUNT, "Wrong number of arguments for command"},
    {TAV_ERR_VERSION_CHECK_FAILED, "Version check failed"},
    {TAV_ERR_STS_TERM_RECEIVED, "The STS_TERM command has been received"},
    {TAV_ERR_PARSE_QUERY, "Unable to parse query"},
    {TAV_ERR_EXEC_QUERY, "Unable to exec query"},
    {TAV_ERR_FETCH_QUERY, "Unable to fetch query"},
    {TAV_ERR_COMPILE_SOURCE_FILE, "Unable to compile source file"},
    {TAV_ERR_GET_ENCODING, "Unable to get encoding"},
    {TAV_ERR_GET_VERSION, "Unable to get version"},
    {TAV_ERR_GET_ODBC_INFORMATION, "Unable to get odbc information"},
    {TAV_ERR_GET_DATABASE_TYPE, "Unable to get database type"},
    {TAV_ERR_UNEXPECTED_DATABASE_TYPE, "Unexpected database type"},
    {TAV_ERR_UNEXPECTED_VORN_TOOLS_VERSION, "Unexpected Vorn tools version"},
    {TAV_ERR_UNEXPECTED_DATABASE_VERSION, "Unexpected database version"},
    {TAV_ERR_UNEXPECTED_DATABASE_NAME, "Unexpected database name"},
    {TAV_ERR_GET_DATABASE_NAME, "Unable to get database name"},
    {TAV_ERR_CLEAR_LIBRARY_PATH, "Unable to clear library path"},
    {TAV_ERR_EXTEND_LIBRARY_PATH, "Unable to extend library path"},
    {TAV_ERR_COMMLIB_FUNCTION, "Error in CommLib function"},
    {TAV_ERR_LOADING_SHARED_LIBRARIES, "Error loading shared libraries"},
    {TAV_ERR_GET_SYSTEM_INFORMATION, "Error getting system information"},
};

// Direct look-up table indexed by number, built once at compile time.
constexpr std::array<const char*, kTAVErrorNumberMax + 1> BuildTAVErrorTable() {
  // The slots start as null pointers and are all filled below, so no look-up ever returns null.
  std::array<const char*, kTAVErrorNumberMax + 1> table{};
  // Every number starts as unknown; only the numbers listed in kTAVErrorTexts get their own text
  // below.
  for (auto& entry : table) entry = kUnknownTAVError;
  // Number 0 means no error, so its text is empty. SetTAVError with number 0 therefore leaves Mess
  // empty instead of reporting an unknown error.
  table[0] = "";
  // Rows are written in table order, so if a number is listed twice, the later text wins.
  for (const auto& entry : kTAVErrorTexts) table[entry.Number] = entry.Text;
  return table;
}
// The table is built during compilation, so a look-up is a single index with no set-up at run time
// and no initialisation order to respect.
constexpr auto kTAVErrorTable = BuildTAVErrorTable();

// Cuts `src` to `limit` bytes and removes every control character.
void CleanErrText(const char* src, std::size_t limit, std::string& dst) {
  // A null source empties the field rather than leaving the text of an earlier error in place.
  if (src == nullptr) {
    dst.clear();
    return;
  }
  // strnlen reads at most limit bytes, so the source only needs a terminator within the limit.
  // With limit 3, "abcdef" becomes "abc". The cut happens before control characters are removed,
  // so the result can be shorter than limit.
  dst.assign(src, strnlen(src, limit));
  RemoveControlChars(dst);
}

// Formats a long as decimal text, for example -42 as "-42". Twenty-four bytes hold any 64-bit long
// (19 digits and a sign), so the conversion cannot run out of room and its error code is ignored.
std::string DecimalText(long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, end);
}

// External causes keep their code as text, so the numeric code is converted: 1017 becomes "1017".
// Info and Mess are copied as they are, without another cleaning pass.
void CopyExtError(const ExtError& src, TAVErrorCause& dst) {
  dst.Code = DecimalText(src.Code);
  dst.Info = src.Info;
  dst.Mess = src.Mess;
}

// Overwrites only the OS part of the TAV record. Function, Number, Level and the DB and APP causes
// keep their current values.
void CopyOSLayout(const OSError& src, TAVError& rec) {
  rec.OS.Code = src.Code;
  rec.OS.Info = src.Info;
  rec.OS.Mess = src.Mess;
}

}  // namespace

// ---- The TAV error record ----

void InitTAVError(TAVError& rec) {
  // Clears every field but sets Level back to critical rather than to zero, so a freshly reset
  // record reads as a critical error with number 0.
  rec.Function.clear();
  InitOSError(rec.OS);
  // The DB and APP causes have the same layout, so one loop clears both.
  for (TAVErrorCause* cause : {&rec.DB, &rec.APP}) {
    cause->Code.clear();
    cause->Info.clear();
    cause->Mess.clear();
  }
  rec.Level = TAV_LEVEL_CRITICAL;
  rec.Number = 0;
  rec.Info.clear();
  rec.Mess.clear();
}

// Assigns the whole record, including the OS, DB and APP parts.
void CopyTAVError(const TAVError& src, TAVError& dst) { dst = src; }

// Any level other than info, warning or fatal is written as 'c'. With ConvertCharToErrLevel, an
// unknown level therefore comes back as TAV_LEVEL_CRITICAL.
char ConvertErrLevelToChar(int level) {
  switch (level) {
    case TAV_LEVEL_INFO: return 'i';
    case TAV_LEVEL_WARNING: return 'w';
    case TAV_LEVEL_FATAL: return 'f';
    default: return 'c';
  }
}

// Mirror of ConvertErrLevelToChar: any character other than 'i', 'w' or 'f', including an
// upper-case letter, reads as critical.
int ConvertCharToErrLevel(char ch) {
  switch (ch) {
    case 'i': return TAV_LEVEL_INFO;
    case 'w': return TAV_LEVEL_WARNING;
    case 'f': return TAV_LEVEL_FATAL;
    default: return TAV_LEVEL_CRITICAL;
  }
}

// The range check keeps the index inside the table. Number 0 yields an empty text, and an in-range
// number without its own row yields the unknown text.
const char* GetTAVErrorText(int number) {
  if (number < 0 || number > kTAVErrorNumberMax) return kUnknownTAVError;
  return kTAVErrorTable[static_cast<std::size_t>(number)];
}

// Sets only Function, Number, Info and Mess. Level and the OS, DB and APP parts stay as they are,
// so a lower-level cause should be copied in before or after without clearing.
void SetTAVError(std::string_view function, int number, const char* info, TAVError& rec) {
  rec.Function.assign(function);
  rec.Number = number;
  // The caller's info is cut to kErrInfoMax and cleaned; a null info empties the field.
  CheckErrInfo(info, rec.Info);
  CheckErrMess(GetTAVErrorText(number), rec.Mess);
}

// Replaces the table message with the caller's own text. It must come after SetTAVError, which
// rewrites Mess from the table.
void OverruleTAVErrMess(const char* mess, TAVError& rec) { CheckErrMess(mess, rec.Mess); }

// ---- Copy family ----

void CopyOSErrorToTAVError(const OSError& src, TAVError& rec) { CopyOSLayout(src, rec); }
// Regular-expression errors use the OS record layout, so they land in the OS part as well.
void CopyRegExErrorToTAVError(const OSError& src, TAVError& rec) { CopyOSLayout(src, rec); }
// Every database library's error goes into the DB cause. Each call replaces what an earlier call
// put there.
void CopyOCIErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyDB2ErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyESQLErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyMYSQLErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyMSSQLErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyINGRESErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyXMLErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
// The ODBC state is already text, so it is copied directly with no decimal conversion.
void CopyODBCErrorToTAVError(const ODBCError& src, TAVError& rec) {
  rec.DB.Code = src.State;
  rec.DB.Info = src.Info;
  rec.DB.Mess = src.Mess;
}
// Errors of the Vorn and Kelvo layers go into the APP cause instead of the DB cause.
void CopyVORNErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.APP); }
void CopyKelvoErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.APP); }

// ---- Log lines ----

std::string BuildErrorLogLine(std::string_view label, std::string_view code, std::string_view mess,
                              std::string_view info) {
  // The line has the form label, code, " -> ", message, " [", info, "]", for example "OS Error: 2
  // -> No such file or directory [/tmp/x]".
  constexpr std::string_view kArrow = " -> ";
  constexpr std::string_view kOpen = " [";
  constexpr std::string_view kClose = "]";
  std::string line;
  // Reserves the exact final length, so the appends below need a single allocation.
  line.reserve(label.size() + code.size() + kArrow.size() + mess.size() + kOpen.size() + info.size() +
               kClose.size());
  line.append(label).append(code).append(kArrow).append(mess).append(kOpen).append(info).append(kClose);
  return line;
}

// Numeric codes go through DecimalText and then use the text overload, so both forms produce the
// same layout.
std::string BuildErrorLogLine(std::string_view label, long code, std::string_view mess, std::string_view info) {
  return BuildErrorLogLine(label, DecimalText(code), mess, info);
}

// ---- Field cleaning ----

void CheckErrInfo(const char* src, std::string& dst) { CleanErrText(src, kErrInfoMax, dst); }
// Messages are cut to kErrMessMax and cleaned the same way as info text.
void CheckErrMess(const char* src, std::string& dst) { CleanErrText(src, kErrMessMax, dst); }

// ---- The OS error record ----

void InitOSError(OSError& rec) {
  // Same reset as for ExtError: code 0 with empty texts, which GetOSErrorDetails treats as no
  // error.
  rec.Code = 0;
  rec.Info.clear();
  rec.Mess.clear();
}

void InitExtError(ExtError& rec) {
  rec.Code = 0;
  rec.Info.clear();
  rec.Mess.clear();
}

// The message is the C library's text for errnum, cleaned and cut like any other message. The info
// text is taken from the caller.
void SetOSError(int errnum, const char* info, OSError& rec) {
  rec.Code = errnum;
  CheckErrInfo(info, rec.Info);
  CheckErrMess(std::strerror(errnum), rec.Mess);
}

// Must follow SetOSError, which would otherwise overwrite this message with the strerror text.
void OverruleOSErrMess(const char* mess, OSError& rec) { CheckErrMess(mess, rec.Mess); }

void GetOSErrorDetails(const OSError& rec, std::string& out) {
  // Code 0 stands for no error, so the details come out empty even when Info or Mess hold text.
  if (rec.Code == 0) {
    out.clear();
    return;
  }
  out = BuildErrorLogLine("OS Error: ", rec.Code, rec.Mess, rec.Info);
  // The cut counts bytes, so a long info can lose its end and the closing bracket.
  if (out.size() > kOSErrorDetailsMax) out.resize(kOSErrorDetailsMax);
}

// Copies the OS cause first and then sets the TAV fields. It always returns false, so a failing
// function can end with return FailWithOSError(...).
bool FailWithOSError(const OSError& os, std::string_view function, int number, const char* info,
                     TAVError& rec) {
  CopyOSErrorToTAVError(os, rec);
  SetTAVError(function, number, info, rec);
  return false;
}

// The same info text goes into both the OS record and the TAV record. Like FailWithOSError, it
// always returns false.
bool FailWithErrno(int errnum, std::string_view function, int number, const char* info, TAVError& rec) {
  SetOSError(errnum, info, rec.OS);
  SetTAVError(function, number, info, rec);
  return false;
}

}  // namespace tak
