// The text forms of the error record: log lines, the TAV error message (the payload of every
// GEN_NACK), the legacy Vimra NACK buffer, and the record of a failed CommLib call.
#include "manager/TAV_Errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "commlib/sysfunc.h"
#include "formats/ExtFiles.h"

namespace tak {

namespace {

constexpr char kFieldSeparator = '\x01';
// First byte of every buffer built by ConvertTAVErrorToVimraNackMess; WriteVimraNackMess skips it
// without checking its value.
constexpr unsigned char kVimraNackMark = 0xED;

std::string BuildOSLine(const OSError& os) { return BuildErrorLogLine("OS Error: ", os.Code, os.Mess, os.Info); }

// A DB code of "0" counts as no cause, the same as an empty one, so it yields neither a DB log
// line nor a DB NACK line.
bool HasDBCause(const TAVError& rec) { return !rec.DB.Code.empty() && rec.DB.Code != "0"; }

// The log lines of a record in their fixed order, handed one by one to `emit`.
template <typename Emit>
void ForEachLogLine(const TAVError& rec, Emit emit) {
  std::string line;
  // The reserve of 10 is exactly the length of "Function: ".
  line.reserve(10 + rec.Function.size());
  line.append("Function: ").append(rec.Function);
  emit(line);
  // The Function line is always first; each cause follows only when set: OS by a non-zero code, DB
  // through HasDBCause, APP by a non-empty code, TAV by a non-zero Number.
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
  // Only a field with no digits at all gives 0; text after the digits is ignored, so "12ab" gives
  // 12, and "5000000000" gives INT32_MAX where long is wider than 32 bits.
  if (end == text.c_str()) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

// Only the OS part is written; the DB, APP and TAV parts keep whatever they held.
void SetCommLibError(int code, TAVError& rec) {
  rec.OS.Code = code;
  rec.OS.Info = "CommLib";
  CheckErrMess(SysGetErrorMessage(code), rec.OS.Mess);
}

// ---- Log lines ----

void WriteTAVError(FILE* stream, const TAVError& rec) {
  ForEachLogLine(rec, [stream](const std::string& line) { __WriteLineToLog(stream, line.c_str()); });
}

// Same lines in the same order as WriteTAVError, but each is appended to the file at `path`
// instead of written to an open stream.
void AppendTAVError(const char* path, const TAVError& rec) {
  ForEachLogLine(rec, [path](const std::string& line) { __AppendLineToLog(path, line.c_str()); });
}

// ---- TAV error message ----

void ConvertTAVErrorIntoTAVErrorMess(char separator, const TAVError& rec, std::string& out) {
  const std::string osCode = std::to_string(rec.OS.Code);
  const std::string number = std::to_string(rec.Number);
  // The level is a single char; its field is a one-byte view of the local `level`, valid only
  // while this function runs.
  const char level = ConvertErrLevelToChar(rec.Level);
  const std::string_view fields[kTAVErrMessFields] = {
      rec.Function, osCode,      rec.OS.Info,  rec.OS.Mess,           rec.DB.Code,
      rec.DB.Info,  rec.DB.Mess, rec.APP.Code, rec.APP.Info,          rec.APP.Mess,
      {&level, 1},  number,      rec.Info,     rec.Mess};
  out.clear();
  out.reserve(kTAVErrMessMax);
  // Each field is cut to kTAVErrMessFieldMax and preceded by the separator unless it is first;
  // once out reaches kTAVErrMessMax no further field is added, and the resize below cuts the field
  // that crossed the limit.
  for (int i = 0; i < kTAVErrMessFields && out.size() < kTAVErrMessMax; ++i) {
    if (i > 0) out.push_back(separator);
    out.append(fields[i].substr(0, kTAVErrMessFieldMax));
  }
  if (out.size() > kTAVErrMessMax) out.resize(kTAVErrMessMax);
}

void ConvertTAVErrorMessIntoTAVError(std::string_view mess, TAVError& rec) {
  // Initialising first means fields absent from a short message keep their initial values.
  InitTAVError(rec);
  std::size_t start = 0;
  // Allowing start == size lets a trailing separator give a final empty field, and an empty
  // message gives one empty Function. Example: "f", 0x01, "12" sets Function "f" and OS.Code 12.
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
    // After the last field end equals the size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
}

// ---- Vimra NACK buffer ----

void BuildVimraIntErrLine(const char* cls, int number, const char* mess, std::string& out) {
  BuildVimraIntErrLineStr(cls, std::to_string(number).c_str(), mess, out);
}

void BuildVimraIntErrLineStr(const char* cls, const char* code, const char* mess,
                             std::string& out) {
  const std::string_view codeText = code ? code : "";
  const std::string_view clsText = cls ? cls : "";
  const std::string_view messText = mess ? mess : "";
  out.clear();
  // The extra six bytes are the three separators and "TAV". Example: cls "APP", code "E1", mess
  // "x" gives "E1", 0x01, "TAV", 0x01, "APP", 0x01, "x".
  out.reserve(codeText.size() + clsText.size() + messText.size() + 6);
  out.append(codeText).append(1, kFieldSeparator).append("TAV").append(1, kFieldSeparator);
  out.append(clsText).append(1, kFieldSeparator).append(messText);
}

std::size_t ConvertTAVErrorToVimraNackMess(const TAVError& rec, std::string& out) {
  // Byte 2 is the line count; it starts at zero and addLine raises it once per line appended.
  out.assign({static_cast<char>(kVimraNackMark), ConvertErrLevelToChar(rec.Level), '\0'});
  std::string line;
  auto addLine = [&out, &line] {
    out.append(line).push_back('\0');
    ++out[2];
  };
  // Lines go in the order TAV, APP, DB, OS, the reverse of the log-line order.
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
  // The length includes the three header bytes and the NUL after each line.
  return out.size();
}

void WriteVimraNackMess(FILE* stream, const char* buf, std::size_t len) {
  // Byte 1, the level, is printed alone on the first output line; byte 0 is never read.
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
    // Every field is counted but only the first four are kept, so a line with three or five fields
    // is reported as corrupted instead of printed.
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
    // The + 1 steps over the NUL; for a line without one, offset passes len and the loop ends even
    // when the count promises more lines.
    offset += lineLen + 1;
  }
}

// ---- The OS error record ----

void WriteOSError(FILE* stream, const OSError& rec) {
  // A zero code writes nothing, matching the OS line in ForEachLogLine.
  if (rec.Code != 0) __WriteLineToLog(stream, BuildOSLine(rec).c_str());
}

void AppendOSError(const char* path, const OSError& rec) {
  if (rec.Code != 0) __AppendLineToLog(path, BuildOSLine(rec).c_str());
}

}  // namespace tak
