// Parser of the shared configuration file.
#include "commlib/config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "commlib/showsccs.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "base/Handles.h"

namespace tak {

namespace {

// Longest piece of a line read at once; the rest of a longer line is read as a new line.
constexpr int kLineRead = 255;

enum class Kind {
  Count,         // integer >= 0, errors reported only
  DebugMode,     // integer >= 0, errors are hard
  Positive,      // integer > 0, at most once, errors are hard
  OldLogFiles,   // age[:size]
  Text,          // text, at most once (soft)
  MasterServer,  // text with ":", a later line replaces an earlier one
  Command,       // text split at its last ":" into command and argument
};

struct KeyRule {
  std::string_view key;
  Kind kind;
  long ConfigParams::*number;        // integer keys
  std::string ConfigParams::*text;   // text keys; the command of command keys
  std::string ConfigParams::*arg;    // the argument of command keys
};

constexpr KeyRule Num(std::string_view key, Kind kind, long ConfigParams::*field) {
  return {key, kind, field, nullptr, nullptr};
}
constexpr KeyRule Txt(std::string_view key, Kind kind, std::string ConfigParams::*field,
                      std::string ConfigParams::*arg = nullptr) {
  return {key, kind, nullptr, field, arg};
}

// Aliases point at the same field, so two of them in one file behave like one key given twice.
// OldLogFiles has no field pointer because ParseOldLogFiles writes OldLogAge and OldLogSize
// itself.
constexpr KeyRule kRules[] = {
    Num("TraceLevel", Kind::Count, &ConfigParams::TraceLevel),
    Num("OldLogFiles", Kind::OldLogFiles, nullptr),
    Num("DebugMode", Kind::DebugMode, &ConfigParams::DebugMode),
    Num("AllowCaching", Kind::Count, &ConfigParams::AllowCaching),
    Num("SRV_PortNr", Kind::Positive, &ConfigParams::SrvPort),
    Num("LS_PortNr", Kind::Positive, &ConfigParams::SrvPort),
    Num("LDF_PortNr", Kind::Positive, &ConfigParams::LdfPort),
    Num("PortNr", Kind::Positive, &ConfigParams::LdfPort),
    Num("TAV_PortNr", Kind::Positive, &ConfigParams::TavPort),
    Num("TAK_PortNr", Kind::Positive, &ConfigParams::TakPort),
    Num("VornSupport", Kind::Count, &ConfigParams::VornSupport),
    Num("SuppressNameLookUp", Kind::Count, &ConfigParams::SuppressNameLookUp),
    Txt("WaitForListener", Kind::Text, &ConfigParams::WaitForListener),
    Txt("WaitForTAV", Kind::Text, &ConfigParams::WaitForListener),
    Txt("MasterServer", Kind::MasterServer, &ConfigParams::MasterServer),
    Txt("LDF_Command", Kind::Command, &ConfigParams::LdfCommand, &ConfigParams::LdfCommandArg),
    Txt("TAV_Command", Kind::Command, &ConfigParams::TavCommand, &ConfigParams::TavCommandArg),
    Txt("TAK_Command", Kind::Command, &ConfigParams::TakCommand, &ConfigParams::TakCommandArg),
    Num("MaxExecPlan", Kind::Positive, &ConfigParams::MaxExecPlan),
    Num("MaxConnections", Kind::Positive, &ConfigParams::MaxConnections),
    Num("TAK_DisconnectTime", Kind::Count, &ConfigParams::TakDisconnectTime),
    Num("FailureLimit", Kind::Count, &ConfigParams::FailureLimit),
    Txt("TargetServer", Kind::Text, &ConfigParams::TargetServer),
    Txt("ReposFile", Kind::Text, &ConfigParams::ReposFile),
    Txt("ReposBuild", Kind::Text, &ConfigParams::ReposBuild),
    Txt("WorkDir", Kind::Text, &ConfigParams::WorkDir),
    Txt("LDF_TraceFile", Kind::Text, &ConfigParams::LdfTraceFile),
    Txt("TAV_TopDir", Kind::Text, &ConfigParams::TavTopDir),
    Txt("TAV_WorkDir", Kind::Text, &ConfigParams::TavWorkDir),
    Txt("TAV_ToutOpen", Kind::Text, &ConfigParams::TavToutOpen),
    Txt("TAV_ToutTerm", Kind::Text, &ConfigParams::TavToutTerm),
    Txt("TAK_ListenAddress", Kind::Text, &ConfigParams::TakListenAddress),
    Txt("TAK_ListenSocket", Kind::Text, &ConfigParams::TakListenSocket),
    Num("TAK_AdmitOwnNetwork", Kind::Count, &ConfigParams::TakAdmitOwnNetwork),
    Num("TAK_NetworkStop", Kind::Count, &ConfigParams::TakNetworkStop),
    Num("TAK_MaxConnectionsPerSource", Kind::Positive, &ConfigParams::TakMaxPerSource),
    Num("TAK_HandshakeTime", Kind::Positive, &ConfigParams::TakHandshakeTime),
};

// Matching is an exact, case-sensitive linear search over the table.
const KeyRule* FindRule(std::string_view key) {
  for (const KeyRule& rule : kRules) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// The messages of faulty lines: program name, line number, keyword.
constexpr const char* kDuplicate = "%s: error in line %d [duplicate keyword %.*s]\n";
constexpr const char* kIncorrectValue = "%s: error in line %d [incorrect value for %.*s]\n";
constexpr const char* kNoPort = "%s: error in line %d [keyword %.*s has no port definition]\n";
constexpr const char* kMemoryError = "%s: error in line %d [memory error on keyword %.*s]\n";
constexpr const char* kNotKnown = "%s: error in line %d [keyword %.*s not known]\n";
constexpr const char* kValueMissing = "%s: error in line %d [value for %.*s missing]\n";

// Reads a number with base detection from `text` (at most 255 bytes, no terminator needed);
// text after the digits is ignored, text without digits gives 0.
long ReadNumber(std::string_view text) {
  // The value is copied into a buffer of its own because a string_view is not NUL-terminated. Base
  // 0 lets strtol accept "0x1F" as 31 and "017" as 15.
  char buf[kLineRead + 1];
  const std::size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return std::strtol(buf, nullptr, 0);
}

// One run of the parser: the record, the error state and the message prefix.
class Parser {
 public:
  explicit Parser(ConfigParams& params)
      : params_(params), prefix_(IsProgramNameSet() ? ProgramName() : "???.GetParams") {}

  void ParseLine(int lineNo, char* line);
  void ApplyDefaults();
  const char* Prefix() const { return prefix_; }
  bool HardError() const { return hard_; }
  bool SoftError() const { return soft_; }

 private:
  // `format` is one of the messages below: prefix, line number, then the keyword.
  void Report(int lineNo, const char* format, std::string_view key) {
    std::fprintf(stderr, format, prefix_, lineNo, static_cast<int>(key.size()), key.data());
  }
  void ReportValue(int lineNo, std::string_view key, bool hard) {
    Report(lineNo, kIncorrectValue, key);
    if (hard) hard_ = true;
  }
  void Soft(int lineNo, const char* what, std::string_view key) {
    Report(lineNo, what, key);
    soft_ = true;
  }
  bool Store(int lineNo, std::string_view key, std::string& field, std::string_view value) {
    // The size passed in counts the value plus one byte for a terminator. A failure is a hard
    // error.
    if (StoreString(field, value, value.size() + 1) != 0) {
      Report(lineNo, kMemoryError, key);
      hard_ = true;
      return false;
    }
    return true;
  }
  void ParseOldLogFiles(int lineNo, std::string_view key, std::string_view value);
  void ParseCommand(int lineNo, const KeyRule& rule, std::string_view value);

  ConfigParams& params_;
  const char* prefix_;
  bool hard_ = false;
  bool soft_ = false;
};

// Lines come from fgets, so one read is at most 255 bytes and still holds its newline. Only a '#'
// in the first column makes a whole-line comment; a '#' after the '=' cuts off the rest of the
// value.
void Parser::ParseLine(int lineNo, char* line) {
  if (line[0] == '#') return;
  const std::string_view whole(line);
  const std::size_t eq = whole.find('=');
  std::string_view keyPart;
  if (eq == std::string_view::npos) {
    // A line without '=' takes its key up to the line end, so a line holding only a keyword is a
    // hard "value missing" error, not an unknown keyword.
    keyPart = whole.substr(0, whole.find_first_of("\r\n"));
  } else {
    keyPart = whole.substr(0, eq);
  }
  const std::string_view key = TrimBlanks(keyPart);
  // Blank lines, or lines with nothing before the '=', are skipped without any message.
  if (key.empty()) return;

  std::string_view value;
  if (eq != std::string_view::npos) {
    std::string_view rest = whole.substr(eq + 1);
    rest = rest.substr(0, rest.find('#'));
    value = TrimBlanks(rest);
  }
  // An empty value is always a hard error, whatever the keyword. This is why every stored text
  // field in the record is either empty (key absent) or non-empty.
  if (value.empty()) {
    Report(lineNo, kValueMissing, key);
    hard_ = true;
    return;
  }

  const KeyRule* rule = FindRule(key);
  if (rule == nullptr) {
    // Unknown keywords that contain "PortNr" are ignored silently. Any other unknown keyword is
    // only a soft error.
    if (key.find("PortNr") != std::string_view::npos) return;
    Soft(lineNo, kNotKnown, key);
    return;
  }

  switch (rule->kind) {
    // Count and DebugMode share one path and differ only in whether a negative value is hard. A
    // negative Count is printed but sets neither flag, so it never changes the result of
    // GetParams.
    case Kind::Count:
    case Kind::DebugMode: {
      const long number = ReadNumber(value);
      if (number < 0) {
        ReportValue(lineNo, key, rule->kind == Kind::DebugMode);
      } else {
        params_.*(rule->number) = number;
      }
      break;
    }
    case Kind::Positive: {
      long& field = params_.*(rule->number);
      // Each Positive field starts as kNotGiven: ports from the record's defaults, the rest from
      // GetParams. So any earlier line for the same field is a hard duplicate, aliases included;
      // "PortNr=1" then "LDF_PortNr=2" is rejected. The duplicate check runs before the value is
      // read.
      if (field != kNotGiven) {
        Report(lineNo, kDuplicate, key);
        hard_ = true;
        break;
      }
      const long number = ReadNumber(value);
      if (number <= 0) {
        ReportValue(lineNo, key, true);
      } else {
        field = number;
      }
      break;
    }
    case Kind::OldLogFiles:
      ParseOldLogFiles(lineNo, key, value);
      break;
    case Kind::Text: {
      std::string& field = params_.*(rule->text);
      // A non-empty field means an earlier line, or an alias such as WaitForTAV, already set it.
      // The first value is kept and the repeat is only a soft error.
      if (!field.empty()) {
        Soft(lineNo, kDuplicate, key);
        break;
      }
      Store(lineNo, key, field, value);
      break;
    }
    case Kind::MasterServer:
      // MasterServer has no duplicate check, so the last valid line wins. A value without ':' is
      // dropped with a soft error and leaves any earlier value in place.
      if (value.find(':') == std::string_view::npos) {
        Soft(lineNo, kNoPort, key);
        break;
      }
      Store(lineNo, key, params_.*(rule->text), value);
      break;
    case Kind::Command:
      ParseCommand(lineNo, *rule, value);
      break;
  }
}

void Parser::ParseCommand(int lineNo, const KeyRule& rule, std::string_view value) {
  // A command already stored is kept, and the repeat is only a soft error.
  std::string& command = params_.*(rule.text);
  if (!command.empty()) {
    Soft(lineNo, kDuplicate, rule.key);
    return;
  }
  std::string_view cmd = value;
  std::string_view arg;
  const std::size_t colon = value.rfind(':');
  // A single character before the colon is a drive letter, not a separator.
  if (colon != std::string_view::npos && colon != 1) {
    cmd = value.substr(0, colon);
    arg = value.substr(colon + 1);
  }
  // The argument is stored only when the command was, so a memory error never leaves an argument
  // without its command.
  if (!Store(lineNo, rule.key, command, cmd)) return;
  if (!arg.empty()) Store(lineNo, rule.key, params_.*(rule.arg), arg);
}

// age[d|m][:size[k|m]]; each part is checked on its own and a rejected part keeps its value.
void Parser::ParseOldLogFiles(int lineNo, std::string_view key, std::string_view value) {
  const std::size_t colon = value.find(':');
  const std::string_view agePart = value.substr(0, colon);
  {
    // Only the first unit letter counts. Digits are read up to it, and with no letter the whole
    // part is read, so "7x" still gives 7 days.
    const std::size_t unitPos = agePart.find_first_of("dDmM");
    long unit = 86400;
    if (unitPos != std::string_view::npos && (agePart[unitPos] == 'm' || agePart[unitPos] == 'M')) {
      unit = 60;
    }
    long number = ReadNumber(agePart.substr(0, unitPos));
    // The age is capped so that number * unit fits an int. In days that is INT_MAX / 86400 = 24855
    // days.
    if (number > INT_MAX / unit) number = INT_MAX / unit;
    // Zero or negative is reported as soft and sets no flag. The default age stays, and the size
    // part is still parsed.
    if (number <= 0) {
      ReportValue(lineNo, key, false);
    } else {
      params_.OldLogAge = number * unit;
    }
  }
  if (colon == std::string_view::npos) return;
  const std::string_view sizePart = value.substr(colon + 1);
  const std::size_t unitPos = sizePart.find_first_of("kKmM");
  long unitKb = 1;
  if (unitPos != std::string_view::npos && (sizePart[unitPos] == 'm' || sizePart[unitPos] == 'M')) {
    // Sizes are counted in kilobytes: "10m" gives 10 * 1024 KB * 1024 = 10485760 bytes. The cap
    // 2097151 / 1024 = 2047 for megabytes keeps the byte count within 2^31.
    unitKb = 1024;
  }
  long number = ReadNumber(sizePart.substr(0, unitPos));
  if (number > 2097151 / unitKb) number = 2097151 / unitKb;
  if (number <= 0) {
    ReportValue(lineNo, key, false);
  } else {
    params_.OldLogSize = number * unitKb * 1024;
  }
}

void Parser::ApplyDefaults() {
  // This runs even after hard errors, so no field is left at kNotGiven when GetParams returns.
  if (params_.MaxExecPlan == kNotGiven) params_.MaxExecPlan = kDefaultMaxExecPlan;
  if (params_.MaxConnections == kNotGiven) params_.MaxConnections = kDefaultMaxConnections;
  if (params_.TakHandshakeTime == kNotGiven) params_.TakHandshakeTime = kDefaultHandshakeTime;
  if (params_.TakMaxPerSource == kNotGiven) {
    // This uses MaxConnections after its own default is applied: 16 gives 4, and anything below 4
    // gives 1.
    params_.TakMaxPerSource = params_.MaxConnections / 4 > 0 ? params_.MaxConnections / 4 : 1;
  }
  // With bit 0x8000 set, DebugMode also carries a level. For example, 0x8305 gives DebugLevel
  // (0x83 & 0x7F) = 3 and DebugMode 0x05.
  if (params_.DebugMode & 0x8000) {
    params_.DebugLevel = (params_.DebugMode >> 8) & 0x7F;
    params_.DebugMode &= 0x7F;
  }
}

}  // namespace

TAK_IDENT(config, "@(#)config.cpp\t1.0 2024-06-01")

int GetParams(const char* path, ConfigParams& params) {
  // The record is reset before the open, so a failed open returns the plain defaults.
  params = ConfigParams{};
  Parser parser(params);
  if (path == nullptr) path = kDefaultConfigFile;
  // The "e" mode flag opens the file close-on-exec (a glibc extension).
  UniqueFile file(std::fopen(path, "re"));
  if (!file) {
    std::fprintf(stderr, "%s: failed to open configuraton file %s [%s]\n", parser.Prefix(), path,
                 std::strerror(errno));
    return CL_OPEN_FAILED;
  }
  // Keys read at most once are marked "not given" while the file is read.
  params.MaxExecPlan = kNotGiven;
  params.MaxConnections = kNotGiven;
  params.TakHandshakeTime = kNotGiven;
  params.TakMaxPerSource = kNotGiven;
  char line[kLineRead + 1];
  int lineNo = 0;
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    ++lineNo;
    parser.ParseLine(lineNo, line);
  }
  parser.ApplyDefaults();
  if (parser.HardError()) return CL_PARSE_FAILED;
  // Soft errors fail the call only when the file's own TraceLevel, as parsed, has the
  // TRACE_VERBOSE flag.
  if (parser.SoftError() && (params.TraceLevel & TRACE_VERBOSE)) return CL_PARSE_FAILED;
  return CL_OK;
}

}  // namespace tak
