// Running one question (TAV_EXEC) on the open Informix connection.
#include "server/TAK_Question.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "commlib/showsccs.h"
#include "esqlc/esqlc.h"
#include "formats/TAV_Convert.h"
#include "formats/ExtFiles.h"
#include "formats/TAV_XML.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ReposFunc.h"
#include "os/ExtProcess.h"
#include "server/ExtESQL.h"
#include "server/TAK_Connection.h"
#include "server/TAK_Process.h"
#include "base/Handles.h"

TAK_IDENT(tak_question, "@(#)TAK_Question.cpp\t1.0 2026-12-12");

namespace tak {

namespace {

constexpr const char* kQuestionFn = "ExecuteInformixQuestion";

// Set by InterruptInformixQuestion, possibly from a signal handler.
volatile std::sig_atomic_t g_interrupted = 0;

// The three result files of an SQL run, open for writing.
struct SqlResultFiles {
  UniqueFile Log;
  UniqueFile Data;
  UniqueFile Header;
};

std::string Now() {
  std::string text;
  GetQuestionDateTimeStr(text);
  return text;
}

// The tail of a failed step of the run: the record filled from the OS error, which also goes
// into the run's log file when one is open.
bool FailAndLog(const OSError& os, int number, const std::string& info, FILE* log, TAVError& err) {
  if (log) WriteOSError(log, os);
  return FailWithOSError(os, kQuestionFn, number, info.c_str(), err);
}

// Closes a file whose contents must reach the disk; a failed close is the run's error.
bool CloseChecked(UniqueFile& file, const std::string& path, FILE* log, TAVError& err) {
  const int e = file.Close();
  if (e == 0) return true;
  OSError os;
  SetOSError(e, path.c_str(), os);
  return FailAndLog(os, TAV_ERR_CLOSE_FILE, path, log, err);
}

// The log file, and with `dataFiles` the data and header files.
bool OpenResultFiles(const ComponentExecuteInfo& x, bool dataFiles, SqlResultFiles& files, TAVError& err) {
  const struct {
    const std::string* Path;
    UniqueFile* File;
  } order[] = {{&x.LogFile, &files.Log}, {&x.OutFile, &files.Data}, {&x.HdrFile, &files.Header}};
  for (const auto& entry : order) {
    if (!dataFiles && entry.File != &files.Log) break;
    entry.File->reset(std::fopen(entry.Path->c_str(), "w"));
    if (*entry.File) continue;
    OSError os;
    SetOSError(errno, entry.Path->c_str(), os);
    FailAndLog(os, TAV_ERR_OPEN_FILE, *entry.Path, files.Log.get(), err);
    files = SqlResultFiles{};
    return false;
  }
  return true;
}

void FreeQuietly() {
  ESQLError ignored;
  FreeInformixResources(ignored);
}

// Where the result of a SELECT goes. Unless the raw files are to be kept, its rows go
// straight into the data_out document as they are fetched; otherwise into the header and
// data files, from which the document is written once the run has ended. Both give the same
// document.
struct SelectSink {
  DataOutStream* Stream = nullptr;  // null: the header and data files
  const XmlOutputSettings* Settings = nullptr;
  const InterfaceInfo* Iface = nullptr;
  ExecuteResults* Results = nullptr;
};

// Header and rows of a SELECT; the statement stays for the caller to release. A document that
// fails while rows are streamed into it stops the fetch; its error is reported when the
// document is finished.
bool WriteSelectResult(const QuestionInfo& q, const ComponentExecuteInfo& x, SqlResultFiles& files,
                       const SelectSink& sink, TAVError& err) {
  FILE* log = files.Log.get();
  OSError os;
  ESQLError esql;
  std::string names, formats, types;
  if (!GetInformixColNames('\x01', names, os) ||
      !GetInformixColFormats('\x01', '\x02', '\x03', formats, types, os)) {
    return FailAndLog(os, TAV_ERR_OUT_OF_MEMORY, q.QuestionNumber, log, err);
  }
  std::string encoding;
  SetConversionMethod(InformixEncoding(), encoding);
  if (sink.Stream != nullptr) {
    std::string text;
    BuildTAKDataHeader(encoding, names, "", "", formats, types, text);
    TStrings header;
    if (!TStrings__LoadFromText(header, text, os)) {
      return FailAndLog(os, TAV_ERR_OUT_OF_MEMORY, q.QuestionNumber, log, err);
    }
    sink.Stream->Begin(*sink.Settings, *sink.Iface, x, header, *sink.Results);
  } else if (!WriteTAKDataHeader(files.Header.get(), encoding, names, "", "", formats, types, os)) {
    return FailAndLog(os, TAV_ERR_WRITE_TO_FILE, q.QuestionNumber, log, err);
  }
  LogStep("GetInformixDataRows");
  std::string row;
  for (;;) {
    bool fetched = false;
    if (g_interrupted) {
      SetTAVError(kQuestionFn, TAV_ERR_BREAK_RECEIVED, q.QuestionNumber.c_str(), err);
      return false;
    }
    if (sink.Stream != nullptr && sink.Stream->Failed()) return true;
    if (!GetInformixDataRow('\x02', row, fetched, os, esql)) {
      SetTAVError(kQuestionFn, TAV_ERR_FETCH_QUERY, q.QuestionNumber.c_str(), err);
      CopyOSErrorToTAVError(os, err);
      CopyESQLErrorToTAVError(esql, err);
      WriteOSError(log, os);
      WriteESQLError(log, esql);
      return false;
    }
    if (!fetched) return true;
    // The whole row, bytes the document cannot carry included: the writer drops those, and
    // the fields after them stay.
    row.push_back(kDataRecordEnd);
    if (sink.Stream != nullptr) {
      sink.Stream->Feed(row);
    } else if (!__WriteDataToFile(files.Data.get(), row.data(), row.size(), os)) {
      return FailWithOSError(os, kQuestionFn, TAV_ERR_WRITE_TO_FILE, x.OutFile.c_str(), err);
    }
  }
}

// Steps 5 to 9 of an SQL question: true with exit status 0 when everything was written.
bool RunSqlQuestion(const QuestionInfo& q, const ComponentExecuteInfo& x, const SelectSink& sink, TAVError& err) {
  SqlResultFiles files;
  if (!OpenResultFiles(x, sink.Stream == nullptr, files, err)) return false;
  FILE* log = files.Log.get();
  OSError os;
  ESQLError esql;

  LogStep("LoadInformixQueryFromFile");
  std::string text;
  if (!LoadInformixQueryFromFile(x.ProgFile.c_str(), true, text, os)) {
    return FailAndLog(os, TAV_ERR_LOAD_FILE, x.ProgFile, log, err);
  }
  LogStep("ParseInformixQuery");
  if (!ParseInformixQuery(text, esql)) {
    SetTAVError(kQuestionFn, TAV_ERR_PARSE_QUERY, q.QuestionNumber.c_str(), err);
    CopyESQLErrorToTAVError(esql, err);
    WriteESQLError(log, esql);
    FreeQuietly();
    return false;
  }
  LogStep("ExecInformixQuery");
  if (!ExecInformixQuery(esql)) {
    SetTAVError(kQuestionFn, TAV_ERR_EXEC_QUERY, q.QuestionNumber.c_str(), err);
    CopyESQLErrorToTAVError(esql, err);
    WriteESQLError(log, esql);
    FreeQuietly();
    return false;
  }
  if (IsInformixSelectStatement() && !WriteSelectResult(q, x, files, sink, err)) {
    FreeQuietly();
    return false;
  }
  LogStep("FreeInformixResources");
  if (!FreeInformixResources(esql)) {
    SetTAVError(kQuestionFn, TAV_ERR_FREE_RESOURCES, q.QuestionNumber.c_str(), err);
    CopyESQLErrorToTAVError(esql, err);
    WriteESQLError(log, esql);
    return false;
  }
  if (files.Header && !CloseChecked(files.Header, x.HdrFile, log, err)) return false;
  if (files.Data && !CloseChecked(files.Data, x.OutFile, log, err)) return false;
  files.Log.reset();
  return true;
}

}  // namespace

// Each call below only sets a flag or sends a signal, so this is safe in a signal handler.
void InterruptInformixQuestion() {
  g_interrupted = 1;
  EsqlInterrupt();        // a running SQL statement ends with -213
  __TerminateCommands();  // a running OS question's process group gets SIGTERM
}

bool IsInformixQuestionInterrupted() { return g_interrupted != 0; }

bool ExecuteInformixQuestion(const QuestionInfo& question, ExecuteResults& results, TAVError& err) {
  TakProcess& p = Tak();
  const InterfaceInfo& iface = Tak().Interface;
  LogStep("ExecuteInformixQuestion");
  InitTAVError(err);
  InitExecuteResults(results);
  results.StartTime = Now();
  results.EndTime = results.StartTime;

  enum class Outcome { Converted, FailedAfterBuild, FailedBeforeBuild };
  Outcome outcome = Outcome::FailedBeforeBuild;
  int exitStatus = -1;
  ComponentExecuteInfo x;
  XmlOutputSettings xmlSettings;
  GetXmlOutputSettings(xmlSettings);
  std::optional<DataOutStream> stream;  // made only for an SQL question whose rows stream
  DataOutStream* streamed = nullptr;

  if (p.ConnectionOpened != 1) {
    SetTAVError(kQuestionFn, TAV_ERR_CONNECTION_NOT_OPEN, "", err);
  } else if (question.Profile != p.ProfileName) {
    SetTAVError(kQuestionFn, TAV_ERR_PROFILE_NAME_NOT_CURRENT,
                (p.ProfileName + " <> " + question.Profile).c_str(), err);
  } else {
    LogStep("BuildComponentExecuteInfo");
    const bool streamSqlRows = !xmlSettings.KeepAsciiFiles;
    if (BuildComponentExecuteInfo(iface, iface.OutputDir, question, x, err, streamSqlRows)) {
      if (x.ProgType == kProgTypeSql) {
        if (streamSqlRows) streamed = &stream.emplace();
        const SelectSink sink{streamed, &xmlSettings, &iface, &results};
        outcome = RunSqlQuestion(question, x, sink, err) ? Outcome::Converted : Outcome::FailedAfterBuild;
        if (outcome == Outcome::Converted) exitStatus = 0;
      } else if (x.ProgType == kProgTypeOsBin || x.ProgType == kProgTypeOsScript) {
        int exitCode = -1;
        const bool ran = GenericExecuteOsQuestion(iface, question, x, nullptr, exitCode, err);
        outcome = ran ? Outcome::Converted : Outcome::FailedAfterBuild;
        if (ran) exitStatus = exitCode;
      } else {
        SetTAVError(kQuestionFn, TAV_ERR_PROG_TYPE_NOT_SUPPORTED_BY_INTERFACE, x.ProgType.c_str(), err);
      }
    }
  }

  // A run that failed before its program ran leaves none of the files made for it.
  if (outcome == Outcome::FailedBeforeBuild && !xmlSettings.KeepAsciiFiles) RemoveCreatedResultFiles(x);
  if (outcome == Outcome::Converted) {
    LogStep("ConvertTAKOutputIntoXMLOutput");
    if (ConvertTAKOutputIntoXMLOutput(xmlSettings, iface, x, results, err, streamed)) {
      results.EndTime = Now();
      results.Status = exitStatus;
      LogStep("ExecuteInformixQuestion:TRUE");
      return true;
    }
  } else if (outcome == Outcome::FailedAfterBuild) {
    // Whatever the run left, its log in particular, still reaches the manager as documents;
    // the run's own error stays the one reported.
    TAVError scratch;
    ConvertTAKOutputIntoXMLOutput(xmlSettings, iface, x, results, scratch, streamed);
  }
  results.Status = 1;
  LogStep("ExecuteInformixQuestion:FALSE");
  return false;
}

}  // namespace tak
