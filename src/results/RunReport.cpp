// The page is built in one string: head with the style, the sections in order, the script
// last. Question tables are filled by a sink that keeps the first MaxRows rows of each data
// document and counts the rest, so memory stays bounded by the page, not by the documents.
#include "results/RunReport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/ExtStrings.h"
#include "results/ResultExport.h"
#include "results/ResultReader.h"

namespace tak {

namespace fs = std::filesystem;

std::string HtmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each character is handled by one of two paths: the five markup characters become fixed
  // references and advance one byte, and anything else goes to AppendUtf8OrReplacement. The loop
  // advances by the count that call returns, so each call has to consume at least one byte.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      default: break;
    }
    i += AppendUtf8OrReplacement(out, text.substr(i));
  }
  return out;
}

namespace {

// ---- What is read from a host's archive ----

struct CollectedTable {
  std::vector<std::string> Columns;
  std::vector<ColumnType> Types;
  // Stays at most maxRows_ long, while Count goes on rising with every row the reader sends.
  std::vector<std::vector<std::string>> Rows;  // the first MaxRows
  std::uint64_t Count = 0;                     // every row
};

// Keeps the tables of one host by document name (data) or one table of events.
class KeepSink : public ResultSink {
 public:
  explicit KeepSink(std::size_t maxRows) : maxRows_(maxRows) {}
  bool Begin(const ResultTable& table, std::string&) override {
    // operator[] makes the table the first time a document name is seen. A later Begin for the
    // same name keeps the first columns and goes on adding rows and counts to that table. The
    // pointer stays valid as the map grows, because std::map does not move its nodes.
    current_ = &tables_[table.Tags.Document];
    if (current_->Columns.empty()) {
      for (std::size_t i = 0; i < table.Columns.size(); ++i) {
        // An unnamed column is named by its 1-based position, so an unnamed third column becomes
        // "f3".
        current_->Columns.push_back(table.Columns[i].Name.empty() ? "f" + std::to_string(i + 1)
                                                                   : table.Columns[i].Name);
        current_->Types.push_back(table.Columns[i].Type);
      }
    }
    return true;
  }
  bool Row(const std::vector<std::string>& fields, std::string&) override {
    ++current_->Count;
    // Every row is counted, but only the first maxRows_ are kept. With maxRows_ 100 and 250 rows,
    // Count is 250 and Rows holds 100. Row relies on an earlier Begin having set current_.
    if (current_->Rows.size() < maxRows_) current_->Rows.push_back(fields);
    return true;
  }
  bool End(std::string&) override { return true; }
  std::map<std::string, CollectedTable>& Tables() { return tables_; }

 private:
  std::size_t maxRows_;
  std::map<std::string, CollectedTable> tables_;
  CollectedTable* current_ = nullptr;
};

// ---- Statuses ----

// How bad a status is, for the one colour of a cell with several profiles.
int Severity(const std::string& status) {
  // The statuses run from least to most severe, and the index is the rank. not_run ranks below
  // failed, so a cell with one profile answered and one timed_out takes timed_out (rank 4).
  static const char* const kOrder[] = {"answered", "not_run", "failed", "error",
                                       "timed_out", "connection_failed", "unreachable"};
  for (int i = 0; i < 7; ++i) {
    if (status == kOrder[i]) return i;
  }
  // A status outside the list gets the rank of "error" (3).
  return 3;  // an unknown word counts as an error
}

// Gives the st- class that the kStyle rules colour by. kStyle also has a rule for st-unknown.
std::string StatusClass(const std::string& status) { return "st-" + SanitizedIdentifier(status, "unknown"); }

std::string QuestionLabel(const ManifestRecord& r) {
  // The label is the key of a matrix column, so records with equal labels share a column. Group
  // "net" with question "ports" gives "net/ports". A record with no question name and number 7
  // gives "q7".
  if (!r.Question.empty()) return r.Group.empty() ? r.Question : r.Group + "/" + r.Question;
  return "q" + r.QuestionNumber;
}

std::string Seconds(double s) {
  char buf[32];
  // Always three decimals, so 1.5 becomes "1.500".
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1em; margin-bottom: .3em; }
table { border-collapse: collapse; margin: .4em 0 1em; }
th, td { border: 1px solid #bbb; padding: 2px 6px; text-align: left; vertical-align: top; }
th { background: #eee; }
table.sortable th { cursor: pointer; user-select: none; }
table.sortable th[aria-sort=ascending]::after { content: " \25B2"; }
table.sortable th[aria-sort=descending]::after { content: " \25BC"; }
td.cell { text-align: center; min-width: 5em; }
.badge { display: inline-block; padding: 0 4px; margin: 1px; border-radius: 3px; font-size: .85em; }
.st-answered { background: #b7e4b0; } .st-failed { background: #ffd59e; }
.st-timed_out { background: #d7b5f0; } .st-error { background: #f5a3a3; }
.st-connection_failed { background: #e57373; } .st-unreachable { background: #9e9e9e; color: #fff; }
.st-not_run { background: #e6e6e6; } .st-unknown { background: #f5a3a3; }
.note { color: #555; } .problem { color: #a00; }
pre { margin: 0; white-space: pre-wrap; }
)";

// Sorting by a click on a column head: numbers as numbers when both values are numbers,
// else text; a second click reverses. The tables say that the script ran (data-sort-ready).
const char* kScript = R"(
(function () {
  function value(row, i) { var c = row.cells[i]; return c ? c.textContent : ''; }
  function compare(a, b) {
    var x = Number(a), y = Number(b);
    if (a !== '' && b !== '' && !isNaN(x) && !isNaN(y)) return x - y;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  document.querySelectorAll('table.sortable').forEach(function (table) {
    var heads = table.tHead.rows[0].cells;
    Array.prototype.forEach.call(heads, function (th, i) {
      th.addEventListener('click', function () {
        var up = th.getAttribute('aria-sort') !== 'ascending';
        Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });
        th.setAttribute('aria-sort', up ? 'ascending' : 'descending');
        var body = table.tBodies[0];
        var rows = Array.prototype.slice.call(body.rows);
        rows.sort(function (r, s) { var d = compare(value(r, i), value(s, i)); return up ? d : -d; });
        rows.forEach(function (r) { body.appendChild(r); });
      });
    });
    table.setAttribute('data-sort-ready', 'yes');
  });
})();
)";

void AppendTable(std::string& page, const CollectedTable& t, const std::string& id, const std::string& kind) {
  // The kind is written without escaping, and the callers pass only the literals "rows" and
  // "events". data-rows carries the full count, not the number of rows shown.
  page += "<table class=\"sortable\" id=\"" + HtmlEscaped(id) + "\" data-kind=\"" + kind + "\" data-rows=\"" +
          std::to_string(t.Count) + "\"><thead><tr>";
  for (std::size_t i = 0; i < t.Columns.size(); ++i) {
    page += "<th data-type=\"";
    // Types runs parallel to Columns. Integer and Real columns are marked "number", and every
    // other type is marked "text".
    page += t.Types[i] == ColumnType::Integer || t.Types[i] == ColumnType::Real ? "number" : "text";
    page += "\">" + HtmlEscaped(t.Columns[i]) + "</th>";
  }
  page += "</tr></thead><tbody>\n";
  for (const auto& row : t.Rows) {
    page += "<tr>";
    // Each stored field becomes one cell, whatever the number of columns.
    for (const std::string& f : row) page += "<td>" + HtmlEscaped(f) + "</td>";
    page += "</tr>\n";
  }
  page += "</tbody></table>\n";
}

}  // namespace

bool BuildRunReport(const std::string& runDir, const RunManifest& m, const RunReportOptions& options,
                    std::string& page, std::string& error) {
  error.clear();
  page.clear();
  // Hosts: the manifest's list, then any host only its records name.
  std::vector<std::string> hosts;
  std::map<std::string, const ManifestHost*> hostInfo;
  for (const ManifestHost& h : m.Hosts) {
    // The first entry of a host wins. Hosts that appear only in records are added after all
    // manifest hosts, with a null pointer that is later read as reachable.
    if (hostInfo.emplace(h.Host, &h).second) hosts.push_back(h.Host);
  }
  for (const ManifestRecord& r : m.Records) {
    if (hostInfo.emplace(r.Host, nullptr).second) hosts.push_back(r.Host);
  }
  // Questions, by group and question name.
  std::set<std::string> questionSet;
  // The std::set removes duplicate labels and sorts them byte by byte. That sorted order is the
  // column order of the matrix and of the results.
  for (const ManifestRecord& r : m.Records) questionSet.insert(QuestionLabel(r));
  const std::vector<std::string> questions(questionSet.begin(), questionSet.end());
  std::map<std::pair<std::string, std::string>, std::vector<const ManifestRecord*>> cells;
  // Several profiles of one host and question end up in the same vector, in record order.
  for (const ManifestRecord& r : m.Records) cells[{r.Host, QuestionLabel(r)}].push_back(&r);

  // When the manifest has no run id, the title uses the last path component of runDir.
  const std::string title = "Run " + (m.RunId.empty() ? fs::path(runDir).filename().string() : m.RunId);
  page += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" + HtmlEscaped(title) +
          "</title>\n<style>" + kStyle + "</style></head>\n<body>\n<h1>" + HtmlEscaped(title) + "</h1>\n";
  page += "<p class=\"note\">Run directory " + HtmlEscaped(fs::absolute(runDir).string()) + "; manifest updated " +
          HtmlEscaped(m.Updated) + "; " + std::to_string(hosts.size()) + " hosts, " +
          std::to_string(questions.size()) + " questions, " + std::to_string(m.Records.size()) + " records.</p>\n";

  // Counts.
  page += "<h2 id=\"counts\">Counts</h2>\n<table id=\"counts-table\"><tr>";
  // The header follows kManifestStatuses, so column i lines up with Count(i) in the row below.
  for (const char* s : kManifestStatuses) page += std::string("<th class=\"st-") + s + "\">" + s + "</th>";
  page += "</tr><tr>";
  for (int i = 0; i < kManifestStatusCount; ++i) {
    const std::string c = std::to_string(m.Count(i));
    page += "<td data-count=\"" + c + "\">" + c + "</td>";
  }
  page += "</tr></table>\n";

  // The matrix: one cell per host and question; several profiles of a host share the cell,
  // coloured by the worst of their statuses, each profile a badge of its own.
  page += "<h2 id=\"matrix\">Hosts and questions</h2>\n<table id=\"matrix-table\"><thead><tr><th>host</th>";
  for (const std::string& q : questions) page += "<th>" + HtmlEscaped(q) + "</th>";
  page += "</tr></thead><tbody>\n";
  for (const std::string& host : hosts) {
    // Every host is already a key, so operator[] does not insert anything here.
    const ManifestHost* info = hostInfo[host];
    // A null pointer marks a host known only from its records, and such a host is shown as
    // reachable.
    const bool reachable = info == nullptr || info->Reachable;
    page += "<tr><th>" + HtmlEscaped(host) + (reachable ? "" : " (unreachable)") + "</th>";
    for (const std::string& q : questions) {
      const auto it = cells.find({host, q});
      // This is the status of a cell that has no record: not_run for a reachable host, unreachable
      // otherwise.
      std::string status = reachable ? "not_run" : "unreachable";
      std::string tip, badges;
      if (it == cells.end()) {
        // info cannot be null on the unreachable branch, because a null info counts as reachable.
        // For example, the tip reads "h1 net/ports: not_run (no record)".
        tip = host + " " + q + ": " + status + (reachable ? " (no record)" : (info->Error.empty() ? "" : ": " + info->Error));
      } else {
        // Starting at -1 lets the first record always set the status. Between records of equal
        // rank, the earlier one keeps the cell.
        int worst = -1;
        for (const ManifestRecord* r : it->second) {
          if (Severity(r->Status) > worst) {
            worst = Severity(r->Status);
            status = r->Status;
          }
          std::string line = r->Profile + ": " + r->Status;
          // The error part is added when there is either a number or a text. A record with only a
          // text shows number 0.
          if (r->ErrorNumber != 0 || !r->ErrorText.empty())
            line += ", error " + std::to_string(r->ErrorNumber) + " " + r->ErrorText;
          if (!r->Start.empty()) line += ", " + r->Start + " to " + r->End;
          line += ", " + Seconds(r->Seconds) + " s";
          // The first attempt is left out of the tip, and only later attempts are named.
          if (r->Attempt > 1) line += ", attempt " + std::to_string(r->Attempt);
          tip += (tip.empty() ? "" : "\n") + line;
          badges += "<span class=\"badge " + StatusClass(r->Status) + "\">" + HtmlEscaped(r->Profile) + "</span>";
        }
      }
      // The cell carries its host, question and status as attributes, all escaped. The tooltip
      // lists one line per profile.
      page += "<td class=\"cell " + StatusClass(status) + "\" data-cell=\"" + HtmlEscaped(host + "|" + q) +
              "\" data-status=\"" + HtmlEscaped(status) + "\" title=\"" + HtmlEscaped(tip) + "\">" +
              HtmlEscaped(status) + (badges.empty() ? "" : "<br>" + badges) + "</td>";
    }
    page += "</tr>\n";
  }
  page += "</tbody></table>\n";

  // Time limits hit.
  page += "<h2 id=\"time-limits\">Time limits hit</h2>\n";
  std::string limits;
  for (const ManifestRecord& r : m.Records) {
    // Only timed_out records are listed, in manifest record order, with the seconds and error from
    // each record.
    if (r.Status != "timed_out") continue;
    limits += "<tr data-timed-out=\"" + HtmlEscaped(r.Host + "|" + QuestionLabel(r)) + "\"><td>" +
              HtmlEscaped(r.Host) + "</td><td>" + HtmlEscaped(r.Profile) + "</td><td>" +
              HtmlEscaped(QuestionLabel(r)) + "</td><td>" + Seconds(r.Seconds) + "</td><td>" +
              std::to_string(r.ErrorNumber) + " " + HtmlEscaped(r.ErrorText) + "</td></tr>\n";
  }
  page += limits.empty() ? std::string("<p class=\"note\">None.</p>\n")
                         : "<table><tr><th>host</th><th>profile</th><th>question</th><th>seconds</th><th>error</th></tr>\n" +
                               limits + "</table>\n";

  // Hosts never reached.
  page += "<h2 id=\"unreachable\">Unreachable hosts</h2>\n";
  std::string lost;
  // Only manifest hosts can appear here. Hosts known only from records have no ManifestHost entry.
  for (const ManifestHost& h : m.Hosts) {
    if (h.Reachable) continue;
    lost += "<tr data-unreachable=\"" + HtmlEscaped(h.Host) + "\"><td>" + HtmlEscaped(h.Host) + "</td><td>" +
            HtmlEscaped(h.Error) + "</td><td>" + HtmlEscaped(h.Time) + "</td><td>" + std::to_string(h.Attempts) +
            "</td></tr>\n";
  }
  page += lost.empty() ? std::string("<p class=\"note\">None.</p>\n")
                       : "<table><tr><th>host</th><th>error</th><th>time</th><th>attempts</th></tr>\n" + lost +
                             "</table>\n";

  // Each host's archive once for the data and once for the events.
  std::map<std::string, std::map<std::string, CollectedTable>> data, events;
  std::map<std::string, std::string> problems;
  for (const std::string& host : hosts) {
    // Names that are empty, contain '/', or are "." or ".." are skipped, so hostDir is always a
    // direct child of runDir.
    if (host.empty() || host.find('/') != std::string::npos || host == "." || host == "..") continue;
    const fs::path hostDir = fs::path(runDir) / host;
    std::error_code ec;
    // A host without Output.tar gets no data, no events and no problem entry. The error_code keeps
    // a failing status check from throwing.
    if (!fs::is_regular_file(hostDir / "Output.tar", ec)) continue;
    // The event tables may hold ten times as many rows as a question table.
    KeepSink rows(options.MaxRows), happenings(options.MaxRows * 10);
    std::string why;
    // The events are read only when the data read succeeded. Either failure drops both sets of
    // tables for the host and records the one reason in why.
    if (!ReadResultSource(hostDir.string(), ResultKind::Data, rows, why) ||
        !ReadResultSource(hostDir.string(), ResultKind::Events, happenings, why)) {
      problems[host] = why;
      continue;
    }
    // The tables are moved out, since the sinks end with this iteration.
    data[host] = std::move(rows.Tables());
    events[host] = std::move(happenings.Tables());
  }
  if (!problems.empty()) {
    page += "<h2 id=\"problems\">Archives that could not be read</h2>\n<ul>\n";
    for (const auto& [host, why] : problems)
      page += "<li class=\"problem\">" + HtmlEscaped(host) + ": " + HtmlEscaped(why) + "</li>\n";
    page += "</ul>\n";
  }

  // The rows of every answered question.
  page += "<h2 id=\"results\">Results</h2>\n";
  // The numbering is shared by the results and events sections, so every table id is unique. With
  // three result tables, the first events table is events-4.
  int tableNumber = 0;
  for (const std::string& host : hosts) {
    for (const std::string& q : questions) {
      const auto it = cells.find({host, q});
      if (it == cells.end()) continue;
      for (const ManifestRecord* r : it->second) {
        // Only answered records get a table. Other profiles in the same cell are skipped.
        if (r->Status != "answered") continue;
        page += "<h3>" + HtmlEscaped(host + " / " + r->Profile + " / " + q) + "</h3>\n";
        // The table is looked up by the last path component of DataOut, since KeepSink keys tables
        // by document name.
        const std::string document = fs::path(r->DataOut).filename().string();
        // operator[] gives an empty map for a host whose archive was missing or unreadable, so
        // such records get the "No data document" note.
        const auto& tables = data[host];
        const auto t = document.empty() ? tables.end() : tables.find(document);
        if (t == tables.end()) {
          page += "<p class=\"note\">No data document" +
                  (document.empty() ? std::string() : " (" + HtmlEscaped(document) + " is not in the archive)") +
                  ".</p>\n";
          continue;
        }
        const CollectedTable& ct = t->second;
        // Shows the full count and how many rows are shown. With 250 rows and MaxRows 100, it
        // reads "250 rows, the first 100 shown".
        page += "<p class=\"note\">" + std::to_string(ct.Count) + (ct.Count == 1 ? " row" : " rows") +
                (ct.Count > ct.Rows.size() ? ", the first " + std::to_string(ct.Rows.size()) + " shown" : "") +
                "; " + HtmlEscaped(document) + ".</p>\n";
        AppendTable(page, ct, "rows-" + std::to_string(++tableNumber), "rows");
      }
    }
  }

  // Events per host.
  page += "<h2 id=\"events\">Events</h2>\n";
  for (const std::string& host : hosts) {
    const auto it = events.find(host);
    if (it == events.end()) continue;
    std::uint64_t count = 0;
    // The header count adds up every event document, including empty ones, which get no table of
    // their own.
    for (const auto& [doc, t] : it->second) count += t.Count;
    page += "<h3 data-events-host=\"" + HtmlEscaped(host) + "\">" + HtmlEscaped(host) + ": " + std::to_string(count) +
            (count == 1 ? " event" : " events") + "</h3>\n";
    for (const auto& [doc, t] : it->second) {
      if (t.Count == 0) continue;
      page += "<p class=\"note\">" + HtmlEscaped(doc) + "</p>\n";
      AppendTable(page, t, "events-" + std::to_string(++tableNumber), "events");
    }
  }
  // The script goes at the end of the body, so every sortable table already exists when it runs.
  page += "<script>" + std::string(kScript) + "</script>\n</body></html>\n";
  // No step above reports a failure. Archives that could not be read only add a section to the
  // page.
  return true;
}

bool WriteRunReport(const std::string& runDir, const std::string& htmlFile, const RunReportOptions& options,
                    std::string& error) {
  RunManifest manifest;
  // Any failure in reading, building or writing returns at once, with error filled by the step
  // that failed.
  if (!ReadRunManifest(runDir, manifest, error)) return false;
  std::string page;
  if (!BuildRunReport(runDir, manifest, options, page, error)) return false;
  return WriteWholeFile(htmlFile, page, error);
}

}  // namespace tak
