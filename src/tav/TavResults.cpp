/*
 * Provides the `tav export` and `tav diff` commands, which turn command-line options into the
 * results library's option structures and then call ExportResults or DiffResults. Format and kind
 * words are mapped to enumerators, and unknown words are refused before any source is read. Export
 * returns kExitOk or kExitFailed. Diff passes on the status of DiffResults and reports every local
 * problem as kDiffError.
 */
#include "tav/TavResults.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Handles.h"
#include "results/ResultDiff.h"
#include "results/ResultExport.h"
#include "tav/TavCli.h"

namespace tak {

namespace {

// Empty pieces are dropped: "a,,b," gives {"a", "b"} and "" gives nothing.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Always returns false. Callers ignore that and return the status of their own command.
bool Usage(const std::string& message) {
  PrintFailure(message + " (see: tav help)");
  return false;
}

}  // namespace

int TavExport(int argc, char** argv, int first) {
  // Every option takes a value, and no bare flag is accepted.
  const CliSpec spec{{"format", "out", "what"}, {}};
  CliArgs args;
  // A bad command line is reported with kExitFailed, the same status as a failed export.
  if (!ParseOrComplain(argc, argv, first, spec, args)) return kExitFailed;
  ExportOptions options;
  // The defaults are csv and data when the options are absent.
  const std::string format = args.Value("format", "csv");
  const std::string what = args.Value("what", "data");
  if (format == "csv") {
    options.Format = ExportFormat::Csv;
  } else if (format == "jsonl") {
    options.Format = ExportFormat::Jsonl;
  } else if (format == "sqlite") {
    options.Format = ExportFormat::Sqlite;
  } else {
    Usage("export: unknown format '" + format + "'");
    return kExitFailed;
  }
  if (what == "data") {
    options.What = ResultKind::Data;
  } else if (what == "log") {
    options.What = ResultKind::Log;
  } else if (what == "events") {
    options.What = ResultKind::Events;
  } else if (what == "results") {
    options.What = ResultKind::Results;
  } else {
    Usage("export: unknown --what '" + what + "'");
    return kExitFailed;
  }
  options.Out = args.Value("out");
  // Sources are checked after format and --what, so a bad option word is reported first.
  if (args.Positional.empty()) {
    Usage("export: no SOURCE given");
    return kExitFailed;
  }
  std::string error;
  // Every positional argument is passed as a source.
  if (!ExportResults(args.Positional, options, error)) {
    PrintFailure("export: " + error);
    return kExitFailed;
  }
  return kExitOk;
}

// Every problem found here returns kDiffError, so it cannot be confused with the other statuses of
// DiffResults, which become the exit status.
int TavDiff(int argc, char** argv, int first) {
  const CliSpec spec{{"key", "ignore", "format", "top"}, {}};
  CliArgs args;
  if (!ParseOrComplain(argc, argv, first, spec, args)) return kDiffError;
  DiffOptions options;
  // --key may be repeated and may hold commas: "--key a,b --key c" gives a, b, c in that order.
  // --ignore is collected the same way.
  for (const std::string& k : args.ValuesOf("key")) {
    for (std::string& c : SplitList(k)) options.Key.push_back(std::move(c));
  }
  for (const std::string& k : args.ValuesOf("ignore")) {
    for (std::string& c : SplitList(k)) options.Ignore.push_back(std::move(c));
  }
  options.Top = args.Value("top");
  const std::string format = args.Value("format", "text");
  if (format == "text") {
    options.Format = DiffFormat::Text;
  } else if (format == "csv") {
    options.Format = DiffFormat::Csv;
  } else if (format == "jsonl") {
    options.Format = DiffFormat::Jsonl;
  } else {
    Usage("diff: unknown format '" + format + "'");
    return kDiffError;
  }
  if (args.Positional.size() != 2) {
    Usage("diff: give exactly two sources, OLD and NEW");
    return kDiffError;
  }
  std::string report, error;
  // DiffResults fills report and error. Any status other than kDiffError goes on to print the
  // report.
  const int status = DiffResults(args.Positional[0], args.Positional[1], options, report, error);
  if (status == kDiffError) {
    PrintFailure("diff: " + error);
    return kDiffError;
  }
  // The report is written straight to file descriptor 1. If the write fails, the result becomes
  // kDiffError even though the comparison itself succeeded.
  if (!WriteAll(STDOUT_FILENO, report.data(), report.size())) {
    PrintFailure("diff: cannot write the report to standard output");
    return kDiffError;
  }
  return status;
}

}  // namespace tak
