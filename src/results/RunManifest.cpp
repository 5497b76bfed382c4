// Each JSON file is loaded whole (a manifest holds one record per host and question, small
// beside the documents) and picked apart with json_extract/json_each in an in-memory SQLite
// database.
#include "results/RunManifest.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/Handles.h"

namespace tak {

namespace {

namespace fs = std::filesystem;

// One query over one JSON text bound as ?1; Each calls `row` per result row.
class JsonQuery {
 public:
  JsonQuery(const std::string& file, const std::string& text) : file_(file), text_(text) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~JsonQuery() { sqlite3_close(db_); }
  JsonQuery(const JsonQuery&) = delete;
  JsonQuery& operator=(const JsonQuery&) = delete;

  bool Each(const char* sql, const std::function<void(sqlite3_stmt*)>& row, std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      error = file_ + ": cannot read: " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no memory");
      return false;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(st, sqlite3_finalize);
    sqlite3_bind_text(st, 1, text_.data(), static_cast<int>(text_.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    if (rc != SQLITE_DONE) {
      error = file_ + ": not a valid JSON document: " + sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }

 private:
  std::string file_;
  const std::string& text_;
  sqlite3* db_ = nullptr;
};

std::string Text(sqlite3_stmt* st, int i) {
  const unsigned char* v = sqlite3_column_text(st, i);
  return v != nullptr ? std::string(reinterpret_cast<const char*>(v)) : std::string();
}

bool LoadFile(const std::string& spec, std::string& text, std::string& error) {
  UniqueFd fd(OpenFd(spec.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || !ReadAll(fd.get(), text)) {
    error = spec + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool ReadRunManifest(const std::string& runDir, RunManifest& m, std::string& error) {
  m = RunManifest();
  error.clear();
  const std::string spec = (fs::path(runDir) / "manifest.json").string();
  std::string text;
  if (!LoadFile(spec, text, error)) return false;
  JsonQuery q(spec, text);
  bool valid = false;
  if (!q.Each("SELECT json_valid(?1)", [&](sqlite3_stmt* st) { valid = sqlite3_column_int(st, 0) == 1; }, error))
    return false;
  if (!valid) {
    error = spec + ": not a valid JSON document";
    return false;
  }
  if (!q.Each("SELECT json_extract(?1, '$.format'), json_extract(?1, '$.run_id'), json_extract(?1, '$.updated')",
              [&](sqlite3_stmt* st) {
                m.Format = Text(st, 0);
                m.RunId = Text(st, 1);
                m.Updated = Text(st, 2);
              },
              error))
    return false;
  if (m.Format != kRunManifestFormat) {
    error = spec + ": not a run manifest (format \"" + m.Format + "\", expected \"" + kRunManifestFormat + "\")";
    return false;
  }
  if (!q.Each("SELECT json_extract(value, '$.host'), json_extract(value, '$.reachable'), "
              "json_extract(value, '$.error'), json_extract(value, '$.attempts') FROM json_each(?1, '$.hosts')",
              [&](sqlite3_stmt* st) {
                RunManifestHost h;
                h.Host = Text(st, 0);
                h.Reachable = sqlite3_column_type(st, 1) == SQLITE_NULL || sqlite3_column_int(st, 1) != 0;
                h.Error = Text(st, 2);
                h.Attempts = static_cast<long>(sqlite3_column_int64(st, 3));
                m.Hosts.push_back(std::move(h));
              },
              error))
    return false;
  if (!q.Each("SELECT json_extract(value, '$.host'), json_extract(value, '$.profile'), "
              "json_extract(value, '$.group'), json_extract(value, '$.question'), "
              "json_extract(value, '$.question_number'), json_extract(value, '$.status'), "
              "json_extract(value, '$.error_number'), json_extract(value, '$.error_text'), "
              "json_extract(value, '$.start'), json_extract(value, '$.end'), json_extract(value, '$.seconds'), "
              "json_extract(value, '$.data_out'), json_extract(value, '$.data_log'), "
              "json_extract(value, '$.output'), json_extract(value, '$.attempt') FROM json_each(?1, '$.records')",
              [&](sqlite3_stmt* st) {
                RunManifestRecord r;
                r.Host = Text(st, 0);
                r.Profile = Text(st, 1);
                r.Group = Text(st, 2);
                r.Question = Text(st, 3);
                r.QuestionNumber = Text(st, 4);
                r.Status = Text(st, 5);
                r.ErrorNumber = static_cast<long>(sqlite3_column_int64(st, 6));
                r.ErrorText = Text(st, 7);
                r.Start = Text(st, 8);
                r.End = Text(st, 9);
                r.Seconds = sqlite3_column_double(st, 10);
                r.DataOut = Text(st, 11);
                r.DataLog = Text(st, 12);
                r.Output = Text(st, 13);
                r.Attempt = static_cast<long>(sqlite3_column_int64(st, 14));
                m.Records.push_back(std::move(r));
              },
              error))
    return false;
  for (std::size_t i = 0; i < sizeof kRunStatuses / sizeof kRunStatuses[0]; ++i) {
    const std::string sql = std::string("SELECT json_extract(?1, '$.counts.") + kRunStatuses[i] + "')";
    if (!q.Each(sql.c_str(), [&](sqlite3_stmt* st) { m.Counts[i] = static_cast<long>(sqlite3_column_int64(st, 0)); },
                error))
      return false;
  }
  // The time a host was given up on is only in its unreachable.json.
  for (RunManifestHost& h : m.Hosts) {
    if (h.Host.empty() || h.Host.find('/') != std::string::npos || h.Host == "." || h.Host == "..") continue;
    const std::string file = (fs::path(runDir) / h.Host / "unreachable.json").string();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    std::string body;
    if (!LoadFile(file, body, error)) return false;
    JsonQuery u(file, body);
    if (!u.Each("SELECT json_extract(?1, '$.time'), json_extract(?1, '$.error')",
                [&](sqlite3_stmt* st) {
                  h.Time = Text(st, 0);
                  const std::string why = Text(st, 1);
                  if (!why.empty() && why != h.Error) h.Error = h.Error.empty() ? why : h.Error + ": " + why;
                },
                error))
      return false;
  }
  return true;
}

}  // namespace tak
