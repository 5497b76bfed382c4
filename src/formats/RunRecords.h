// The records of one question run, and the execute-results message that carries the report
// of the last run from the component server to the manager.
//
// The component server builds the interface record at start-up and the execute info for each
// run, and the document writer reads both; the manager's side decodes the message. Keeping
// them here, below both, lets every side share one definition of the records and one codec.
// Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ErrorRecord.h"
#include "base/TStrings.h"

namespace tak {

// ---- Records of one question run ----

// The process-wide interface record, built once at start-up from the profile.
struct InterfaceInfo {
  std::string StartDir;       // current directory at start-up
  std::string OutputDir;      // directory of the output; working directory of every question
  std::string LibraryPath;    // value given to LD_LIBRARY_PATH
  std::string Path;           // base value of PATH
  std::string Template;       // template of the profile
  std::string Type;           // type of the profile
  std::string InterfaceName;  // interface of the profile
  std::string OsEncoding;     // value of the KW_ENCODING entry of the OS encodings
  std::string OsEncodings;    // all OS encoding entries, each NAME 0x03 value, joined by 0x02
  TStrings ProfileVars;       // the profile's variables, NAME=value
  TStrings EnvTypes;          // one export type per variable
  std::string Key1, Key2, Key3, Key4;  // the keys of the template and type
};

// The settled names and settings of one question run.
struct ComponentExecuteInfo {
  std::string QuestionNumber;
  std::string Version;
  std::string ProgType;
  int32_t OutConversion = 0;  // conversion method of the data document
  int32_t LogConversion = 0;  // conversion method of the log document
  int32_t ResultSet = -1;
  std::string ProgName;
  std::string SubProgNames;
  std::string ProgFile;
  int32_t OutMode = 0, LogMode = 0, CodMode = 0;
  std::string HdrFile;     // data header file
  std::string OutFile;     // data file
  std::string BinRefFile;  // binary-output reference file, or ""
  std::string LogFile;     // log file
  std::string CodFile;     // exit-code file, or ""
  std::string OutVar, LogVar, CodVar;
  std::string ProgArgs;
  std::string QuestArg;
};

// The report of the last run. A fresh record has every text empty and Status -1.
struct ExecuteResults {
  std::string StartTime;
  std::string EndTime;
  std::string ConvCodePage;  // code page the data document was converted from; never sent
  std::string OutXmlFile;
  std::string BinRefFile;
  std::string LogXmlFile;
  int32_t Status = -1;
};

// Separator of the execute-results message.
inline constexpr char kExecResultsSep = '\x01';

// ---- Execute results ----

// Every text empty, Status -1.
void InitExecuteResults(ExecuteResults& results);
// `out` := StartTime, EndTime, OutXmlFile, BinRefFile, LogXmlFile, Status ("%d") joined by
// 0x01, no separator after the last. The message on the wire is `out` plus its NUL
// (out.c_str(), out.size() + 1 bytes). Cannot fail; the record is reset and true returned.
bool ConvertExecuteResultsIntoMessage(const ExecuteResults& results, std::string& out, TAVError& err);
// Splits at 0x01 (the message ends at its first NUL or at its end); exactly six fields, else
// false with `results` initialised. Status with atoi.
bool ConvertMessageIntoExecuteResults(std::string_view message, ExecuteResults& results);

}  // namespace tak
