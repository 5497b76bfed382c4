// Writing the tables that ResultReader reads: CSV files (RFC 4180), JSON lines and SQLite
// databases. Nothing appears half written under a final name: files are written beside their
// name and renamed into place only when every source was read; a new database is built
// beside its name the same way, and an existing one is changed in one transaction. Loading
// a source into a database again replaces that source's rows. Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "base/ExtStrings.h"  // AppendJsonString, which the writers share with tav
#include "results/ResultReader.h"

namespace tak {

enum class ExportFormat { Csv, Jsonl, Sqlite };

struct ExportOptions {
  ExportFormat Format = ExportFormat::Csv;
  ResultKind What = ResultKind::Data;
  // csv: the directory of the per-question files ("" for standard output, allowed when the
  // sources hold exactly one question); jsonl: the file ("" for standard output); sqlite: the
  // database file (required).
  std::string Out;
};

// Exports the tables of `sources`. False with `error` naming the file on the first failure;
// then no output file has appeared or changed.
bool ExportResults(const std::vector<std::string>& sources, const ExportOptions& options, std::string& error);

// ---- Pieces the writers share ----

// Appends `field` as an RFC 4180 field: quoted (quotes doubled) when it holds a comma, a
// quote, CR or LF.
void AppendCsvField(std::string& out, std::string_view field);
// Writes `data` as the file `path`: beside its name first ("PATH.part-XXXXXX", mode 0644),
// synced and renamed into place, so a reader sees the old file or the whole new one. False
// with `error` naming the file; then nothing is left beside it.
bool WriteWholeFile(const std::string& path, std::string_view data, std::string& error);
// True when `text` is a JSON number (RFC 8259 grammar).
bool IsJsonNumber(std::string_view text);

}  // namespace tak
