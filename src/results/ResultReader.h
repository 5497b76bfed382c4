// Reading the results of collection runs: the rows of data_out documents, the lines of
// data_log documents and the question results and events of service documents, each row
// tagged with where it comes from (run, host, profile, question, output, document).
//
// A SOURCE is a data_out or data_log document, an output directory (its documents and its
// service documents kw_service_*.xml), an output's Output.tar (members read straight from the
// archive, never extracted) or a run directory RUN/HOST/Output.tar (with the optional
// RUN/manifest.json and RUN/HOST/summary.json). Documents are read with libxml2's streaming
// reader, so memory does not grow with the number of rows; columns are named and typed from
// the document's header. Every failure is reported as one text that names the file (and for
// a broken document the line). Single-threaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tak {

// ---- Records ----

// What is read from a source.
enum class ResultKind { Data, Log, Results, Events };
// How a column's values are typed, from the column's format (LONG, DOUBLE, DATE, ...).
enum class ColumnType { Integer, Real, Text, Date };

struct ResultColumn {
  std::string Name;    // as the document names it ("" stays "", see ResultTable::ColumnKey)
  std::string Format;  // as the document states it, e.g. "STRING(y,128)", "" when unknown
  ColumnType Type = ColumnType::Text;
};

// Where the rows come from; fields the source does not know stay empty.
struct ResultTags {
  std::string Source;    // the SOURCE as given on the command line, made absolute
  std::string Run;       // the run directory's name (or manifest.json's run_id)
  std::string Host;      // the host directory's name (or the service document's host)
  std::string Profile;
  std::string Group;     // from summary.json
  std::string Question;  // definition file name in the group, from summary.json
  std::string Number;    // o_q_nr of the document
  std::string Version;   // o_version of the document
  std::string Output;    // the output's name
  std::string Document;  // the document's file name
};

// The tag columns, in the order every writer puts them before the document's columns.
inline constexpr const char* kTagColumns[] = {"tav_source",   "tav_run",      "tav_host",
                                              "tav_profile",  "tav_group",    "tav_question",
                                              "tav_q_nr",     "tav_q_version", "tav_output",
                                              "tav_document"};
inline constexpr std::size_t kTagCount = sizeof kTagColumns / sizeof kTagColumns[0];
// The values of `tags` in the order of kTagColumns.
std::vector<std::string_view> TagValues(const ResultTags& tags);

// One table of rows: the rows of one document (Data, Log) or of one service document.
struct ResultTable {
  ResultKind Kind = ResultKind::Data;
  ResultTags Tags;
  std::vector<ResultColumn> Columns;
  std::string File;  // the file (or "archive(member)") named in errors

  // The name of the question's table or file: group and question ("informix_version") when
  // known, else "q" and the question number; "_log" added for logs; "results" and "events"
  // for the service documents. Only [A-Za-z0-9_], never starting with a digit.
  std::string Name() const;
};

// An identifier made of [A-Za-z0-9_] from `text` (every other byte turned into "_"), "_"
// put before a leading digit, `fallback` for an empty text.
std::string SanitizedIdentifier(std::string_view text, std::string_view fallback);
// The type a column format stands for: LONG -> Integer, DOUBLE -> Real, DATE -> Date,
// anything else (STRING, BOOLEAN, BIN, unknown) -> Text.
ColumnType ColumnTypeOfFormat(std::string_view format);

// ---- Reading ----

// Receives the tables of a source in order: Begin, the rows, End. A false return stops the
// reading; the receiver's `error` is handed out as the reader's error.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual bool Begin(const ResultTable& table, std::string& error) = 0;
  // `fields` has exactly table.Columns.size() entries.
  virtual bool Row(const std::vector<std::string>& fields, std::string& error) = 0;
  virtual bool End(std::string& error) = 0;
};

// Reads the tables of `kind` from `source` into `sink`. A data document without a header
// gets columns "f1".."fN" from its first row; a row with more fields than the table has
// columns is an error. False with `error` naming the file on the first failure.
bool ReadResultSource(const std::string& source, ResultKind kind, ResultSink& sink, std::string& error);

}  // namespace tak
