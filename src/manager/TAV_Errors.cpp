// The error record of the whole system: message table, copy family, log lines, the TAV error
// message and the Vimra NACK buffer.
#include "manager/TAV_Errors.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "commlib/sysfunc.h"
#include "formats/ExtFiles.h"
#include "formats/ExtStrings.h"

namespace tak {

namespace {

constexpr const char* kUnknownTAVError = "Unknown TAV Error Number";
constexpr int kTAVErrorNumberMax = 500;
constexpr char kFieldSeparator = '\x01';
constexpr unsigned char kVimraNackMark = 0xED;
constexpr std::size_t kOSErrorDetailsMax = 512;

struct TAVErrorText {
  int Number;
  const char* Text;
};

// The fixed message table. Numbers not listed (up to 500) have no message of their own.
constexpr TAVErrorText kTAVErrorTexts[] = {
    {10, "Unable to create output directory"},
    {11, "Unable to create unique output directory"},
    {12, "Unable to delete output directory"},
    {13, "Unable to open output directory"},
    {14, "Unable to close output directory"},
    {15, "Output directory already opened"},
    {16, "Output directory not opened"},
    {17, "Unable to lock output directory"},
    {18, "Unable to unlock output directory"},
    {19, "Illegal output name"},
    {20, "Name not equal to current output name"},
    {21, "Output not locked"},
    {22, "Illegal file name"},
    {23, "Illegal directory name"},
    {24, "DTD check error"},
    {25, "Unable to tar files"},
    {26, "Unable to move file"},
    {27, "Unable to extract tar file"},
    {28, "Unable to change directory"},
    {29, "Unable to create directory"},
    {30, "Unable to delete directory"},
    {31, "Unexpected programtype"},
    {32, "Unable to set file permissions"},
    {33, "Unable to copy file"},
    {34, "Error in xml where"},
    {35, "Error in xml select"},
    {36, "Out of memory"},
    {37, "Unable to get current directory"},
    {38, "Directory not found"},
    {39, "Path not found"},
    {40, "Mandatory field has not been filled"},
    {41, "Field must be empty"},
    {42, "Unable to set role"},
    {43, "User is not a valid administrator"},
    {44, "Invalid option"},
    {50, "Unable to generate filelist"},
    {51, "Unable to generate dirlist"},
    {52, "Unable to open file"},
    {53, "Unable to close file"},
    {54, "Unable to delete file"},
    {55, "Unable to append file"},
    {56, "Unable to touch file"},
    {57, "No files found"},
    {58, "Unable to get file size"},
    {59, "Unable to get file status"},
    {60, "File not found"},
    {61, "File already exists"},
    {62, "Interface not found"},
    {63, "Unable to delete template"},
    {64, "Unable to load file"},
    {65, "Unable to save file"},
    {66, "Template not found"},
    {67, "Unable to delete profile"},
    {68, "Connection not open"},
    {69, "Connection already open"},
    {70, "Unable to create process"},
    {71, "Unable to terminate process"},
    {72, "Error executing question"},
    {73, "Exit code of process unequal zero"},
    {74, "Error in info header file"},
    {75, "Profile name unequal current profile name"},
    {76, "Unable to free resources"},
    {77, "Unable to write to file"},
    {78, "Unable to read from file"},
    {79, "Error opening connection"},
    {80, "Error closing connection"},
    {81, "Unable to move file pointer"},
    {82, "The question cannot be answered by the component"},
    {83, "The timeout value has been exceeded"},
    {84, "The TAV_KILL command has been received"},
    {85, "Profile not found"},
    {86, "Type not supported by template"},
    {87, "Type not supported by component"},
    {88, "Template not supported by component"},
    {89, "Template not found in relations file"},
    {90, "Profile interface data is corrupt"},
    {91, "Error converting to XML file"},
    {92, "Error opening XML output"},
    {93, "Error closing XML output"},
    {94, "Execute results are corrupt"},
    {95, "Error writing to XML file"},
    {96, "Template contents is corrupt"},
    {97, "Profile contents is corrupt"},
    {98, "Unable to get computer name"},
    {99, "No latest XML service file name available"},
    {100, "A termination command has been received"},
    {101, "A break signal has been received"},
    {102, "Program type not supported by interface"},
    {103, "Unable to create template"},
    {104, "Unable to create profile"},
    {105, "No program types are supported by interface"},
    {106, "Invalid directory specification"},
    {107, "Version not supported"},
    {108, "Invalid input"},
    {109, "Fatal error executing question (reconnect needed)"},
    {110, "Error converting to unicode file"},
    {111, "Error converting to utf8 file"},
    {112, "Error setting encoding method"},
    {200, "Unable to process program arguments"},
    {201, "Unable to set environment variable"},
    {202, "Unable to execute system command"},
    {220, "Unknown command"},
    {221, "Wrong number of arguments for command"},
    {222, "Version check failed"},
    {223, "The STS_TERM command has been received"},
    {250, "Unable to parse query"},
    {251, "Unable to exec query"},
    {252, "Unable to fetch query"},
    {253, "Unable to compile source file"},
    {254, "Unable to get encoding"},
    {255, "Unable to get version"},
    {256, "Unable to get odbc information"},
    {257, "Unable to get database type"},
    {258, "Unexpected database type"},
    {259, "Unexpected Vorn tools version"},
    {260, "Unexpected database version"},
    {261, "Unexpected database name"},
    {262, "Unable to get database name"},
    {263, "Unable to clear library path"},
    {264, "Unable to extend library path"},
    {400, "Error in CommLib function"},
    {405, "Error loading shared libraries"},
    {500, "Error getting system information"},
};

// Direct look-up table indexed by number, built once at compile time.
constexpr std::array<const char*, kTAVErrorNumberMax + 1> BuildTAVErrorTable() {
  std::array<const char*, kTAVErrorNumberMax + 1> table{};
  for (auto& entry : table) entry = kUnknownTAVError;
  table[0] = "";
  for (const auto& entry : kTAVErrorTexts) table[entry.Number] = entry.Text;
  return table;
}
constexpr auto kTAVErrorTable = BuildTAVErrorTable();

// Cuts `src` to `limit` bytes and removes every control character.
void CleanErrText(const char* src, std::size_t limit, std::string& dst) {
  if (src == nullptr) {
    dst.clear();
    return;
  }
  dst.assign(src, strnlen(src, limit));
  RemoveControlChars(dst);
}

std::string DecimalText(long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, end);
}

std::string BuildOSLine(const OSError& os) { return BuildErrorLogLine("OS Error: ", os.Code, os.Mess, os.Info); }

bool HasDBCause(const TAVError& rec) { return !rec.DB.Code.empty() && rec.DB.Code != "0"; }

// The log lines of a record in their fixed order, handed one by one to `emit`.
template <typename Emit>
void ForEachLogLine(const TAVError& rec, Emit emit) {
  std::string line;
  line.reserve(10 + rec.Function.size());
  line.append("Function: ").append(rec.Function);
  emit(line);
  if (rec.OS.Code != 0) emit(BuildOSLine(rec.OS));
  if (HasDBCause(rec)) emit(BuildErrorLogLine("DB Error: ", rec.DB.Code, rec.DB.Mess, rec.DB.Info));
  if (!rec.APP.Code.empty())
    emit(BuildErrorLogLine("APP Error: ", rec.APP.Code, rec.APP.Mess, rec.APP.Info));
  if (rec.Number != 0)
    emit(BuildErrorLogLine("TAV Error: ", rec.Number, rec.Mess, rec.Info));
}

// A decimal integer at the start of `field` (leading blanks and a sign allowed); anything
// that is not a number gives 0, values beyond 32 bits are clamped.
int32_t ParseDecimalField(std::string_view field) {
  std::string text(field);
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void CopyExtError(const ExtError& src, TAVErrorCause& dst) {
  dst.Code = DecimalText(src.Code);
  dst.Info = src.Info;
  dst.Mess = src.Mess;
}

void CopyOSLayout(const OSError& src, TAVError& rec) {
  rec.OS.Code = src.Code;
  rec.OS.Info = src.Info;
  rec.OS.Mess = src.Mess;
}

}  // namespace

// ---- The TAV error record ----

void InitTAVError(TAVError& rec) {
  rec.Function.clear();
  InitOSError(rec.OS);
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

void CopyTAVError(const TAVError& src, TAVError& dst) { dst = src; }

char ConvertErrLevelToChar(int level) {
  switch (level) {
    case TAV_LEVEL_INFO: return 'i';
    case TAV_LEVEL_WARNING: return 'w';
    case TAV_LEVEL_FATAL: return 'f';
    default: return 'c';
  }
}

int ConvertCharToErrLevel(char ch) {
  switch (ch) {
    case 'i': return TAV_LEVEL_INFO;
    case 'w': return TAV_LEVEL_WARNING;
    case 'f': return TAV_LEVEL_FATAL;
    default: return TAV_LEVEL_CRITICAL;
  }
}

const char* GetTAVErrorText(int number) {
  if (number < 0 || number > kTAVErrorNumberMax) return kUnknownTAVError;
  return kTAVErrorTable[static_cast<std::size_t>(number)];
}

void SetTAVError(std::string_view function, int number, const char* info, TAVError& rec) {
  rec.Function.assign(function);
  rec.Number = number;
  CheckErrInfo(info, rec.Info);
  CheckErrMess(GetTAVErrorText(number), rec.Mess);
}

void OverruleTAVErrMess(const char* mess, TAVError& rec) { CheckErrMess(mess, rec.Mess); }

void SetCommLibError(int code, TAVError& rec) {
  rec.OS.Code = code;
  rec.OS.Info = "CommLib";
  CheckErrMess(SysGetErrorMessage(code), rec.OS.Mess);
}

// ---- Copy family ----

void CopyOSErrorToTAVError(const OSError& src, TAVError& rec) { CopyOSLayout(src, rec); }
void CopyRegExErrorToTAVError(const OSError& src, TAVError& rec) { CopyOSLayout(src, rec); }
void CopyOCIErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyDB2ErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyESQLErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyMYSQLErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyMSSQLErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyINGRESErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyXMLErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.DB); }
void CopyODBCErrorToTAVError(const ODBCError& src, TAVError& rec) {
  rec.DB.Code = src.State;
  rec.DB.Info = src.Info;
  rec.DB.Mess = src.Mess;
}
void CopyVORNErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.APP); }
void CopyKelvoErrorToTAVError(const ExtError& src, TAVError& rec) { CopyExtError(src, rec.APP); }

// ---- Log lines ----

std::string BuildErrorLogLine(std::string_view label, std::string_view code, std::string_view mess,
                              std::string_view info) {
  constexpr std::string_view kArrow = " -> ";
  constexpr std::string_view kOpen = " [";
  constexpr std::string_view kClose = "]";
  std::string line;
  line.reserve(label.size() + code.size() + kArrow.size() + mess.size() + kOpen.size() + info.size() +
               kClose.size());
  line.append(label).append(code).append(kArrow).append(mess).append(kOpen).append(info).append(kClose);
  return line;
}

std::string BuildErrorLogLine(std::string_view label, long code, std::string_view mess, std::string_view info) {
  return BuildErrorLogLine(label, DecimalText(code), mess, info);
}

void WriteTAVError(FILE* stream, const TAVError& rec) {
  ForEachLogLine(rec, [stream](const std::string& line) { __WriteLineToLog(stream, line.c_str()); });
}

void AppendTAVError(const char* path, const TAVError& rec) {
  ForEachLogLine(rec, [path](const std::string& line) { __AppendLineToLog(path, line.c_str()); });
}

// ---- TAV error message ----

void ConvertTAVErrorIntoTAVErrorMess(char separator, const TAVError& rec, std::string& out) {
  const std::string osCode = DecimalText(rec.OS.Code);
  const std::string number = DecimalText(rec.Number);
  const char level = ConvertErrLevelToChar(rec.Level);
  const std::string_view fields[kTAVErrMessFields] = {
      rec.Function, osCode,      rec.OS.Info,  rec.OS.Mess,           rec.DB.Code,
      rec.DB.Info,  rec.DB.Mess, rec.APP.Code, rec.APP.Info,          rec.APP.Mess,
      {&level, 1},  number,      rec.Info,     rec.Mess};
  out.clear();
  out.reserve(kTAVErrMessMax);
  for (int i = 0; i < kTAVErrMessFields && out.size() < kTAVErrMessMax; ++i) {
    if (i > 0) out.push_back(separator);
    out.append(fields[i].substr(0, kTAVErrMessFieldMax));
  }
  if (out.size() > kTAVErrMessMax) out.resize(kTAVErrMessMax);
}

void ConvertTAVErrorMessIntoTAVError(std::string_view mess, TAVError& rec) {
  InitTAVError(rec);
  std::size_t start = 0;
  for (int index = 0; index < kTAVErrMessFields && start <= mess.size(); ++index) {
    std::size_t end = mess.find(kFieldSeparator, start);
    if (end == std::string_view::npos) end = mess.size();
    const std::string_view field = mess.substr(start, end - start);
    switch (index) {
      case 0: rec.Function.assign(field); break;
      case 1: rec.OS.Code = ParseDecimalField(field); break;
      case 2: rec.OS.Info.assign(field); break;
      case 3: rec.OS.Mess.assign(field); break;
      case 4: rec.DB.Code.assign(field); break;
      case 5: rec.DB.Info.assign(field); break;
      case 6: rec.DB.Mess.assign(field); break;
      case 7: rec.APP.Code.assign(field); break;
      case 8: rec.APP.Info.assign(field); break;
      case 9: rec.APP.Mess.assign(field); break;
      case 10: rec.Level = ConvertCharToErrLevel(field.empty() ? '\0' : field[0]); break;
      case 11: rec.Number = ParseDecimalField(field); break;
      case 12: rec.Info.assign(field); break;
      case 13: rec.Mess.assign(field); break;
    }
    start = end + 1;
  }
}

// ---- Vimra NACK buffer ----

void BuildVimraIntErrLine(const char* cls, int number, const char* mess, std::string& out) {
  BuildVimraIntErrLineStr(cls, DecimalText(number).c_str(), mess, out);
}

void BuildVimraIntErrLineStr(const char* cls, const char* code, const char* mess,
                             std::string& out) {
  const std::string_view codeText = code ? code : "";
  const std::string_view clsText = cls ? cls : "";
  const std::string_view messText = mess ? mess : "";
  out.clear();
  out.reserve(codeText.size() + clsText.size() + messText.size() + 6);
  out.append(codeText).append(1, kFieldSeparator).append("TAV").append(1, kFieldSeparator);
  out.append(clsText).append(1, kFieldSeparator).append(messText);
}

std::size_t ConvertTAVErrorToVimraNackMess(const TAVError& rec, std::string& out) {
  out.assign({static_cast<char>(kVimraNackMark), ConvertErrLevelToChar(rec.Level), '\0'});
  std::string line;
  auto addLine = [&out, &line] {
    out.append(line).push_back('\0');
    ++out[2];
  };
  if (rec.Number != 0) {
    BuildVimraIntErrLine("TAV", rec.Number, rec.Mess.c_str(), line);
    addLine();
  }
  if (!rec.APP.Code.empty()) {
    BuildVimraIntErrLineStr("APP", rec.APP.Code.c_str(), rec.APP.Mess.c_str(), line);
    addLine();
  }
  if (HasDBCause(rec)) {
    BuildVimraIntErrLineStr("DB", rec.DB.Code.c_str(), rec.DB.Mess.c_str(), line);
    addLine();
  }
  if (rec.OS.Code != 0) {
    BuildVimraIntErrLine("OS", rec.OS.Code, rec.OS.Mess.c_str(), line);
    addLine();
  }
  return out.size();
}

void WriteVimraNackMess(FILE* stream, const char* buf, std::size_t len) {
  if (stream == nullptr || buf == nullptr || len < 2) return;
  std::fprintf(stream, "%c\n", buf[1]);
  if (len < 3) return;
  const int count = static_cast<unsigned char>(buf[2]);
  std::size_t offset = 3;
  for (int n = 0; n < count && offset < len; ++n) {
    // A line ends at its NUL or, in a buffer that lacks one, at the buffer's end.
    const char* lineStart = buf + offset;
    const void* nul = std::memchr(lineStart, '\0', len - offset);
    const std::size_t lineLen =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - lineStart) : len - offset;
    const std::string_view line(lineStart, lineLen);
    std::string_view fields[4];
    std::size_t fieldCount = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = line.find(kFieldSeparator, start);
      const std::string_view field =
          line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (fieldCount < 4) fields[fieldCount] = field;
      ++fieldCount;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (fieldCount == 4) {
      std::fprintf(stream, "%.*s, %.*s, %.*s, %.*s\n", static_cast<int>(fields[0].size()),
                   fields[0].data(), static_cast<int>(fields[1].size()), fields[1].data(),
                   static_cast<int>(fields[2].size()), fields[2].data(),
                   static_cast<int>(fields[3].size()), fields[3].data());
    } else {
      std::fputs("Nack message corrupted\n", stream);
    }
    offset += lineLen + 1;
  }
}

// ---- Field cleaning ----

void CheckErrInfo(const char* src, std::string& dst) { CleanErrText(src, kErrInfoMax, dst); }
void CheckErrMess(const char* src, std::string& dst) { CleanErrText(src, kErrMessMax, dst); }

// ---- The OS error record ----

void InitOSError(OSError& rec) {
  rec.Code = 0;
  rec.Info.clear();
  rec.Mess.clear();
}

void InitExtError(ExtError& rec) {
  rec.Code = 0;
  rec.Info.clear();
  rec.Mess.clear();
}

void SetOSError(int errnum, const char* info, OSError& rec) {
  rec.Code = errnum;
  CheckErrInfo(info, rec.Info);
  CheckErrMess(std::strerror(errnum), rec.Mess);
}

void OverruleOSErrMess(const char* mess, OSError& rec) { CheckErrMess(mess, rec.Mess); }

void WriteOSError(FILE* stream, const OSError& rec) {
  if (rec.Code != 0) __WriteLineToLog(stream, BuildOSLine(rec).c_str());
}

void AppendOSError(const char* path, const OSError& rec) {
  if (rec.Code != 0) __AppendLineToLog(path, BuildOSLine(rec).c_str());
}

void GetOSErrorDetails(const OSError& rec, std::string& out) {
  if (rec.Code == 0) {
    out.clear();
    return;
  }
  out = BuildOSLine(rec);
  if (out.size() > kOSErrorDetailsMax) out.resize(kOSErrorDetailsMax);
}

}  // namespace tak
