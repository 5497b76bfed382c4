// The export writers. Rows stream from the reader into a buffer that is written out in large
// pieces; CSV and JSON lines files are written beside their final name and renamed when the
// whole export succeeded, a database is built beside its name or changed in one transaction.
#include "results/ResultExport.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "base/Handles.h"

namespace tak {

// ---- Pieces ----

void AppendCsvField(std::string& out, std::string_view field) {
  // Quoting is only needed for a comma, quote, CR or LF; inside quotes each quote is doubled, so
  // a"b becomes "a""b".
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Checks the JSON number grammar on the whole text: an optional minus, then 0 or digits not
// starting with 0, an optional fraction and an optional exponent. "-0.5e+3" passes; "01", "1.",
// ".5", "+1" and "" fail.
bool IsJsonNumber(std::string_view t) {
  std::size_t i = 0;
  const auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // t[i] is in range here because digit(i) has just held.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

namespace {

// ---- Files that appear whole ----

// A file written beside its final name ("NAME.part-XXXXXX") and renamed into place by
// Commit; removed when dropped uncommitted. Standard output when the name is empty.
class PendingFile {
 public:
  PendingFile() = default;
  // A file that was never committed is removed, since Commit clears part_.
  ~PendingFile() {
    if (!part_.empty()) ::unlink(part_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool Open(const std::string& final, std::string& error) {
    final_ = final;
    if (final.empty()) return true;
    std::string tmpl = final + ".part-XXXXXX";
    // mkstemp rewrites the X's in place and creates the file exclusively, so two exports to the
    // same name get different part files.
    fd_ = UniqueFd(::mkstemp(tmpl.data()));
    if (!fd_.valid()) {
      error = final + ": cannot create " + tmpl + ": " + std::strerror(errno);
      return false;
    }
    part_ = tmpl;
    ::fchmod(fd_.get(), 0644);
    return true;
  }
  std::string& Buffer() { return buffer_; }
  // Writes the buffer out once it is large.
  bool Flush(std::string& error, bool always = false) {
    // Below 64 KiB (1 << 16) nothing is written unless always is set.
    if (!always && buffer_.size() < (1u << 16)) return true;
    const int fd = final_.empty() ? STDOUT_FILENO : fd_.get();
    if (!WriteAll(fd, buffer_.data(), buffer_.size())) {
      error = (final_.empty() ? std::string("standard output") : part_) + ": " + std::strerror(errno);
      return false;
    }
    buffer_.clear();
    return true;
  }
  bool Commit(std::string& error) {
    if (!Flush(error, true)) return false;
    if (final_.empty()) return true;
    // fsync comes before rename so the final name never points at unflushed data; on any failure
    // part_ stays set and the destructor removes the part file.
    if (::fsync(fd_.get()) != 0 || fd_.Close() != 0 || ::rename(part_.c_str(), final_.c_str()) != 0) {
      error = final_ + ": " + std::strerror(errno);
      return false;
    }
    part_.clear();
    return true;
  }

 private:
  std::string final_;
  std::string part_;
  UniqueFd fd_;
  std::string buffer_;
};

// The keys of a table's columns: the document's names, "f<n>" for an empty one, "_<n>"
// added to a repeated one, so that every key of a row is distinct.
std::vector<std::string> ColumnKeys(const ResultTable& table, bool identifiers) {
  // seen starts with the tag column names, so a data column can never take one of them.
  std::vector<std::string> keys;
  std::set<std::string> seen(std::begin(kTagColumns), std::end(kTagColumns));
  for (std::size_t i = 0; i < table.Columns.size(); ++i) {
    const std::string fallback = "f" + std::to_string(i + 1);
    std::string key = table.Columns[i].Name.empty() ? fallback : table.Columns[i].Name;
    // With identifiers set, the name goes through SanitizedIdentifier with the "f<n>" name as
    // fallback before duplicates are checked.
    if (identifiers) key = SanitizedIdentifier(key, fallback);
    while (!seen.insert(key).second) key += "_" + std::to_string(i + 1);
    keys.push_back(key);
  }
  return keys;
}

// ---- CSV ----

class CsvSink : public ResultSink {
 public:
  // An empty directory means standard output, which can only hold one question.
  explicit CsvSink(std::string dir) : dir_(std::move(dir)) {}
  bool Begin(const ResultTable& table, std::string& error) override {
    const std::string name = table.Name();
    // On standard output files_ can only ever hold one name, so its first entry is the question
    // already being written.
    if (dir_.empty() && !files_.empty() && files_.begin()->first != name) {
      error = table.File + ": the sources hold more than one question (" + files_.begin()->first + ", " + name +
              "); give --out DIRECTORY";
      return false;
    }
    std::string header;
    for (const char* tag : kTagColumns) {
      AppendCsvField(header, tag);
      header.push_back(',');
    }
    for (const std::string& key : ColumnKeys(table, false)) {
      AppendCsvField(header, key);
      header.push_back(',');
    }
    // The trailing comma becomes CR, then LF is added, so the header ends in CRLF like every row.
    header.back() = '\r';
    header.push_back('\n');
    // One file per question name; a later document of the same question appends to it only if its
    // header is identical.
    auto& entry = files_[name];
    if (entry.File == nullptr) {
      entry.File = std::make_unique<PendingFile>();
      if (!entry.File->Open(dir_.empty() ? "" : dir_ + "/" + name + ".csv", error)) return false;
      entry.Header = header;
      entry.File->Buffer() += header;
    } else if (entry.Header != header) {
      error = table.File + ": its columns differ from those of an earlier document of " + name;
      return false;
    }
    // PendingFile lives in a unique_ptr, so this pointer survives later insertions into files_.
    current_ = entry.File.get();
    prefix_.clear();
    // The escaped tag values are built once per document and put in front of each of its rows.
    for (std::string_view v : TagValues(table.Tags)) {
      AppendCsvField(prefix_, v);
      prefix_.push_back(',');
    }
    return true;
  }
  bool Row(const std::vector<std::string>& fields, std::string& error) override {
    std::string& out = current_->Buffer();
    out += prefix_;
    for (const std::string& f : fields) {
      AppendCsvField(out, f);
      out.push_back(',');
    }
    out.back() = '\r';
    out.push_back('\n');
    // Writes the buffer only once it reaches 64 KiB; the rest goes out at Commit.
    return current_->Flush(error);
  }
  bool End(std::string&) override { return true; }
  bool Commit(std::string& error) {
    // Files are committed in name order; if one fails, those before it are already renamed and the
    // rest are removed when the sink is destroyed.
    for (auto& [name, entry] : files_) {
      if (!entry.File->Commit(error)) return false;
    }
    return true;
  }

 private:
  struct Entry {
    std::unique_ptr<PendingFile> File;
    std::string Header;
  };
  std::string dir_;
  std::map<std::string, Entry> files_;
  PendingFile* current_ = nullptr;
  std::string prefix_;
};

// ---- JSON lines ----

class JsonlSink : public ResultSink {
 public:
  bool Open(const std::string& out, std::string& error) { return file_.Open(out, error); }
  bool Begin(const ResultTable& table, std::string& error) override {
    (void)error;
    // Each row's object starts with tav_table and the tag values; the keys are pre-escaped with
    // their leading comma, so Row only appends.
    prefix_ = "{\"tav_table\":";
    AppendJsonString(prefix_, table.Name());
    const std::vector<std::string_view> tags = TagValues(table.Tags);
    for (std::size_t i = 0; i < kTagCount; ++i) {
      prefix_.push_back(',');
      AppendJsonString(prefix_, kTagColumns[i]);
      prefix_.push_back(':');
      AppendJsonString(prefix_, tags[i]);
    }
    keys_.clear();
    numeric_.clear();
    for (const std::string& key : ColumnKeys(table, false)) {
      std::string k = ",";
      AppendJsonString(k, key);
      k.push_back(':');
      keys_.push_back(k);
    }
    for (const ResultColumn& c : table.Columns)
      numeric_.push_back(c.Type == ColumnType::Integer || c.Type == ColumnType::Real);
    return true;
  }
  bool Row(const std::vector<std::string>& fields, std::string& error) override {
    std::string& out = file_.Buffer();
    out += prefix_;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out += keys_[i];
      // An Integer or Real column is written bare only when its text is a valid JSON number;
      // values such as "007", "NaN" or "" become strings.
      if (numeric_[i] && IsJsonNumber(fields[i])) {
        out += fields[i];
      } else {
        AppendJsonString(out, fields[i]);
      }
    }
    out += "}\n";
    return file_.Flush(error);
  }
  bool End(std::string&) override { return true; }
  bool Commit(std::string& error) { return file_.Commit(error); }

 private:
  PendingFile file_;
  std::string prefix_;
  std::vector<std::string> keys_;
  std::vector<bool> numeric_;
};

// ---- SQLite ----

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Wraps the name in double quotes and doubles any quote inside, so a"b becomes "a""b".
std::string QuotedIdentifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

class SqliteSink : public ResultSink {
 public:
  // Closing without COMMIT drops the open transaction, and a database that was never renamed into
  // place is removed.
  ~SqliteSink() override {
    if (db_ != nullptr) sqlite3_close(db_);
    if (!part_.empty()) ::unlink(part_.c_str());
  }

  // A new database is built at "NAME.part-XXXXXX" and renamed by Commit; an existing one is
  // changed inside one transaction.
  bool Open(const std::string& final, std::string& error) {
    final_ = final;
    struct stat st {};
    std::string path = final;
    // An existing file is changed in place; otherwise a new database is built under a unique part
    // name.
    const bool existing = ::stat(final.c_str(), &st) == 0;
    if (!existing) {
      std::string tmpl = final + ".part-XXXXXX";
      // mkstemp leaves an empty file, which SQLite opens as a new, empty database.
      UniqueFd fd(::mkstemp(tmpl.data()));
      if (!fd.valid()) {
        error = final + ": cannot create " + tmpl + ": " + std::strerror(errno);
        return false;
      }
      part_ = path = tmpl;
    }
    // Without SQLITE_OPEN_CREATE the file must already exist, which holds in both cases.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 can fill db_ even when it fails, so its message is used when there is one.
      error = final + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
      return false;
    }
    // Only a new part file gets journaling and syncing turned off; a failed build leaves only that
    // file, which is removed, and Commit fsyncs it before the rename.
    if (!existing && !Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", error)) return false;
    // BEGIN IMMEDIATE takes the write lock at once, and everything up to COMMIT is one
    // transaction, so a failed export leaves an existing database unchanged.
    return Exec("BEGIN IMMEDIATE", error);
  }

  // Removes the rows an earlier load of `source` left in any table.
  bool ForgetSource(const std::string& source, std::string& error) {
    std::vector<std::string> tables;
    {
      sqlite3_stmt* st = nullptr;
      // Every table with a tav_source column is a candidate, whichever question made it.
      if (!Prepare("SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS "
                   "(SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'tav_source')",
                   st, error))
        return false;
      Statement owner(st, sqlite3_finalize);
      while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    for (const std::string& t : tables) {
      sqlite3_stmt* st = nullptr;
      // Every row whose tav_source equals source is deleted, so loading the same source again
      // replaces its rows instead of adding copies.
      if (!Prepare("DELETE FROM " + QuotedIdentifier(t) + " WHERE tav_source = ?1", st, error)) return false;
      Statement owner(st, sqlite3_finalize);
      sqlite3_bind_text(st, 1, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) return Fail(error);
    }
    return true;
  }

  bool Begin(const ResultTable& table, std::string& error) override {
    const std::string name = QuotedIdentifier(table.Name());
    const std::vector<std::string> keys = ColumnKeys(table, true);
    // Tag columns are TEXT; data columns take the SQL type of their column type and the keys from
    // ColumnKeys.
    std::string create = "CREATE TABLE IF NOT EXISTS " + name + " (";
    for (const char* tag : kTagColumns) create += std::string(tag) + " TEXT, ";
    for (std::size_t i = 0; i < keys.size(); ++i) create += QuotedIdentifier(keys[i]) + " " + SqlType(table.Columns[i].Type) + ", ";
    // Removes the trailing ", " left by the loops.
    create.resize(create.size() - 2);
    create += "); CREATE INDEX IF NOT EXISTS " + QuotedIdentifier(table.Name() + "_tags") + " ON " + name +
              " (tav_source, tav_run, tav_host, tav_profile, tav_q_nr)";
    // sqlite3_exec runs both the CREATE TABLE and the CREATE INDEX statements.
    if (!Exec(create, error)) return false;
    // A table made by another version of the question gets the columns it lacks.
    std::set<std::string> have;
    {
      sqlite3_stmt* st = nullptr;
      // The unquoted table name is bound, so names that need quoting in SQL work here too.
      if (!Prepare("SELECT name FROM pragma_table_info(?1)", st, error)) return false;
      Statement owner(st, sqlite3_finalize);
      const std::string plain = table.Name();
      sqlite3_bind_text(st, 1, plain.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) have.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Missing columns are added; columns that already exist keep their declared type even when
      // this document's differs.
      if (have.count(keys[i]) == 0 &&
          !Exec("ALTER TABLE " + name + " ADD COLUMN " + QuotedIdentifier(keys[i]) + " " + SqlType(table.Columns[i].Type), error))
        return false;
    }
    std::string insert = "INSERT INTO " + name + " (";
    std::string values;
    for (const char* tag : kTagColumns) {
      insert += std::string(tag) + ", ";
      values += "?, ";
    }
    for (const std::string& k : keys) {
      insert += QuotedIdentifier(k) + ", ";
      values += "?, ";
    }
    insert.resize(insert.size() - 2);
    values.resize(values.size() - 2);
    insert += ") VALUES (" + values + ")";
    sqlite3_stmt* st = nullptr;
    if (!Prepare(insert, st, error)) return false;
    // Resetting finalizes the statement of the previous document.
    insert_.reset(st);
    tags_.clear();
    // tags_ owns copies of the tag values, so binding them with SQLITE_STATIC in Row is valid
    // until the step.
    for (std::string_view v : TagValues(table.Tags)) tags_.emplace_back(v);
    types_.clear();
    for (const ResultColumn& c : table.Columns) types_.push_back(c.Type);
    file_ = table.File;
    return true;
  }

  bool Row(const std::vector<std::string>& fields, std::string& error) override {
    sqlite3_stmt* st = insert_.get();
    // sqlite3_reset lets the statement be reused for each row; every parameter is bound again
    // below.
    sqlite3_reset(st);
    int n = 1;
    for (const std::string& t : tags_) sqlite3_bind_text(st, n++, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    for (std::size_t i = 0; i < fields.size(); ++i, ++n) {
      const std::string& f = fields[i];
      char* end = nullptr;
      // Typed columns keep a value of their type; any other text stays text, unchanged.
      if (types_[i] == ColumnType::Integer && !f.empty()) {
        errno = 0;
        const long long v = std::strtoll(f.c_str(), &end, 10);
        if (errno == 0 && *end == '\0') {
          sqlite3_bind_int64(st, n, v);
          continue;
        }
      } else if (types_[i] == ColumnType::Real && !f.empty()) {
        // A Real must both parse fully and be a JSON number, so "inf", "nan", ".5" and "0x1p3" are
        // kept as text.
        const double v = std::strtod(f.c_str(), &end);
        if (*end == '\0' && IsJsonNumber(f)) {
          sqlite3_bind_double(st, n, v);
          continue;
        }
      }
      sqlite3_bind_text(st, n, f.data(), static_cast<int>(f.size()), SQLITE_STATIC);
    }
    if (sqlite3_step(st) != SQLITE_DONE) {
      error = file_ + ": " + final_ + ": " + sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }
  // Finalizing here means Commit does not close the database with a statement still open.
  bool End(std::string&) override {
    insert_.reset();
    return true;
  }

  bool Commit(std::string& error) {
    // sqlite3_close fails while a prepared statement is still open, so it is finalized first.
    insert_.reset();
    if (!Exec("COMMIT", error)) return false;
    if (sqlite3_close(db_) != SQLITE_OK) return Fail(error);
    db_ = nullptr;
    if (!part_.empty()) {
      // A new database is synced and renamed only after it has been closed; the 0644 change undoes
      // mkstemp's 0600.
      UniqueFd fd(OpenFd(part_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || ::fsync(fd.get()) != 0 || ::rename(part_.c_str(), final_.c_str()) != 0) {
        error = final_ + ": " + std::strerror(errno);
        return false;
      }
      ::chmod(final_.c_str(), 0644);
      part_.clear();
    }
    return true;
  }

 private:
  static const char* SqlType(ColumnType t) {
    return t == ColumnType::Integer ? "INTEGER" : t == ColumnType::Real ? "REAL" : "TEXT";
  }
  bool Fail(std::string& error) {
    error = final_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  bool Exec(const std::string& sql, std::string& error) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK || Fail(error);
  }
  bool Prepare(const std::string& sql, sqlite3_stmt*& st, std::string& error) {
    return sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK || Fail(error);
  }

  sqlite3* db_ = nullptr;
  std::string final_;
  std::string part_;
  std::string file_;
  Statement insert_{nullptr, sqlite3_finalize};
  std::vector<std::string> tags_;
  std::vector<ColumnType> types_;
};

template <class Sink>
bool ReadAll(const std::vector<std::string>& sources, ResultKind what, Sink& sink, std::string& error) {
  for (const std::string& s : sources) {
    if (!ReadResultSource(s, what, sink, error)) return false;
  }
  return sink.Commit(error);
}

}  // namespace

bool ExportResults(const std::vector<std::string>& sources, const ExportOptions& options, std::string& error) {
  error.clear();
  switch (options.Format) {
    case ExportFormat::Csv: {
      if (!options.Out.empty()) {
        struct stat st {};
        // mkdir is only tried when stat fails; an existing path is used as the directory.
        if (::stat(options.Out.c_str(), &st) != 0 && ::mkdir(options.Out.c_str(), 0755) != 0) {
          error = options.Out + ": cannot create the directory: " + std::strerror(errno);
          return false;
        }
      }
      CsvSink sink(options.Out);
      return ReadAll(sources, options.What, sink, error);
    }
    case ExportFormat::Jsonl: {
      JsonlSink sink;
      // An empty Out writes the JSON lines to standard output.
      return sink.Open(options.Out, error) && ReadAll(sources, options.What, sink, error);
    }
    case ExportFormat::Sqlite: {
      if (options.Out.empty()) {
        error = "sqlite export needs --out FILE";
        return false;
      }
      SqliteSink sink;
      if (!sink.Open(options.Out, error)) return false;
      for (const std::string& s : sources) {
        std::error_code ec;
        // The absolute path is the key ForgetSource removes rows by, so earlier loads of the same
        // source are replaced even when it is named by a different relative path.
        const std::string key = std::filesystem::absolute(s, ec).string();
        if (!sink.ForgetSource(key, error) || !ReadResultSource(s, options.What, sink, error)) return false;
      }
      return sink.Commit(error);
    }
  }
  // Reached only for a format value outside the three cases above.
  return false;
}

bool WriteWholeFile(const std::string& path, std::string_view data, std::string& error) {
  PendingFile file;
  // Unlike PendingFile, an empty path is rejected instead of meaning standard output.
  if (path.empty()) {
    error = "no file name given";
    return false;
  }
  if (!file.Open(path, error)) return false;
  file.Buffer().append(data);
  // The data reaches the final name only through Commit's fsync and rename.
  return file.Commit(error);
}

}  // namespace tak
