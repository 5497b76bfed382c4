// dbaccess: runs a script of SQL statements on a database of a stand-in server.
//
//   dbaccess [-e] <database|-> [<script>|-]
//
// The database is opened first ("-": none; the script may then use DATABASE or CREATE
// DATABASE). The script ("-" or none: standard input; a name without the file found gets
// ".sql" appended, as the server's own tool does) is cut into statements at ';' outside quotes
// and comments. Query results go to standard output as columns (or one "name value" line per
// column when a row is wider than 80 characters); messages and errors go to standard error
// ("  206: The specified table (t) is not in the database." followed by the line of the
// statement). After an error the next statement runs, unless DBACCNOIGN is 1; the exit status
// is 1 when any statement failed, else 0.
//
// Beyond the SQL the client runtime runs, dbaccess handles:
//   DATABASE name[@server] / CLOSE DATABASE
//   CREATE DATABASE name [IN dbspace] [WITH [BUFFERED] LOG [MODE ANSI]]   (locale: DB_LOCALE)
//   UNLOAD TO 'file' [DELIMITER 'c'] SELECT ...     (delimiter default DBDELIMITER or '|')
//   UPDATE STATISTICS ...                            (refreshes the optimiser's statistics)
// and keeps the systables rows of user tables in step after CREATE, DROP, ALTER and RENAME.
// DATE values are shown and unloaded in the DBDATE form (default MDY4/: 12/31/2024).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "StandIn.h"

namespace tak {
namespace {

constexpr const char* kStmt = "dbaccess_stmt";
constexpr const char* kCursor = "dbaccess_cursor";
constexpr const char* kDesc = "dbaccess_desc";
constexpr int32_t kDescMax = 32767;
constexpr std::size_t kRowWidth = 80;

// Errors only dbaccess raises (the runtime's table has no text for them).
constexpr int32_t kErrCreateDatabase = -330;
constexpr int32_t kErrUnloadFile = -806;

// ---- Script text ----

// One statement of the script: its text and where it ends (for error reports).
struct ScriptStatement {
  std::string Text;
  int EndLine = 1;    // 1-based line of its last character
  int EndColumn = 1;  // 1-based position of that character in its line
};

// Cuts a script at ';' outside quotes and comments ("--" to the end of the line, "{...}",
// "/*...*/"). Pieces holding nothing but blanks and comments are dropped; an unterminated
// quote or comment runs to the end of the text (the statement then fails as a syntax error).
void SplitScript(std::string_view text, std::vector<ScriptStatement>& out) {
  out.clear();
  std::size_t start = 0, i = 0;
  bool content = false;
  int line = 1, col = 0, lastLine = 1, lastCol = 1;
  auto advance = [&](std::size_t to) {
    for (; i < to && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
        if (!std::isspace(static_cast<unsigned char>(text[i]))) {
          lastLine = line;
          lastCol = col;
        }
      }
    }
  };
  auto finish = [&](std::size_t end) {
    if (content) {
      std::string_view piece = text.substr(start, end - start);
      std::size_t b = 0, e = piece.size();
      while (b < e && std::isspace(static_cast<unsigned char>(piece[b]))) ++b;
      while (e > b && std::isspace(static_cast<unsigned char>(piece[e - 1]))) --e;
      out.push_back({std::string(piece.substr(b, e - b)), lastLine, lastCol});
    }
    content = false;
  };
  while (i < text.size()) {
    char c = text[i];
    std::size_t end = i + 1;
    if (c == '\'' || c == '"') {
      content = true;
      while (end < text.size()) {
        if (text[end] == c) {
          if (end + 1 < text.size() && text[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      advance(end + 1);
      continue;
    }
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      std::size_t nl = text.find('\n', i);
      advance(nl == std::string_view::npos ? text.size() : nl);
      continue;
    }
    if (c == '{' || (c == '/' && i + 1 < text.size() && text[i + 1] == '*')) {
      std::size_t close = c == '{' ? text.find('}', i + 1) : text.find("*/", i + 2);
      advance(close == std::string_view::npos ? text.size() : close + (c == '{' ? 1 : 2));
      continue;
    }
    if (c == ';') {
      finish(i);
      advance(i + 1);
      start = i;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) content = true;
    advance(end);
  }
  finish(text.size());
}

// A token of the statements dbaccess parses itself.
struct Token {
  enum Kind { End, Word, String, Other } Type = End;
  std::string Text;  // Word: as written; String: the value without quotes; Other: the char
};

// Reads tokens, skipping blanks and comments.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}
  Token Next() {
    Skip();
    Token t;
    if (pos_ >= text_.size()) return t;
    char c = text_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t st = pos_;
      while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                     text_[pos_] == '_' || text_[pos_] == '$'))
        ++pos_;
      t.Type = Token::Word;
      t.Text.assign(text_.substr(st, pos_ - st));
      return t;
    }
    if (c == '\'' || c == '"') {
      std::size_t j = pos_ + 1;
      for (;;) {
        if (j >= text_.size()) {  // unterminated: not a string
          t.Type = Token::Other;
          t.Text.assign(1, c);
          pos_ = text_.size();
          return t;
        }
        if (text_[j] == c) {
          if (j + 1 < text_.size() && text_[j + 1] == c) {
            t.Text += c;
            j += 2;
            continue;
          }
          break;
        }
        t.Text += text_[j++];
      }
      pos_ = j + 1;
      t.Type = Token::String;
      return t;
    }
    t.Type = Token::Other;
    t.Text.assign(1, c);
    ++pos_;
    return t;
  }
  // The text from the current position on (blanks and comments before it skipped).
  std::string_view Rest() {
    Skip();
    return text_.substr(pos_);
  }

 private:
  void Skip() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '-') {
        std::size_t nl = text_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
      } else if (c == '{') {
        std::size_t close = text_.find('}', pos_);
        pos_ = close == std::string_view::npos ? text_.size() : close + 1;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        std::size_t close = text_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? text_.size() : close + 2;
      } else {
        break;
      }
    }
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool IsWord(const Token& t, std::string_view w) {
  if (t.Type != Token::Word || t.Text.size() != w.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(t.Text[i])) != w[i]) return false;
  return true;
}

// ---- Errors ----

// The error of one statement, as dbaccess reports it.
struct StmtError {
  int32_t Code = 0;
  std::string Object;  // replaces the "%s" of the message text
  int32_t Isam = 0;
};

StmtError FromSqlca() {
  const Sqlca& ca = GetSqlca();
  return {ca.sqlcode, ca.sqlerrm, ca.sqlerrd[1]};
}

// The message text of an error number: the installation's message file first (as the client
// reads it), the runtime's built-in table next, then the few texts of dbaccess's own errors.
std::string MessageText(int32_t code, std::string_view object) {
  std::string text;
  char buf[2048];
  int32_t len = 0;
  if (rgetlmsg(code, buf, sizeof buf, &len) == ESQL_OK) {
    text = buf;
  } else if (const char* builtin = EsqlBuiltinMessage(code)) {
    text = builtin;
  } else if (code == kErrCreateDatabase) {
    text = "Cannot create or rollforward database.";
  } else if (code == kErrUnloadFile) {
    text = "Cannot open file for unload.";
  } else if (code == -107) {
    text = "ISAM error:  record is locked.";
  } else {
    text = "Message number " + std::to_string(code) + " not found.";
  }
  std::size_t ps = text.find("%s");
  if (ps != std::string::npos) text.replace(ps, 2, object);
  return text;
}

void PrintError(const StmtError& e, const ScriptStatement* where) {
  auto number = [](int32_t code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%5ld",
                  static_cast<long>(code < 0 ? -static_cast<long>(code) : code));
    return std::string(buf);
  };
  std::cerr << "\n" << number(e.Code) << ": " << MessageText(e.Code, e.Object) << "\n";
  if (e.Isam != 0) std::cerr << number(e.Isam) << ": " << MessageText(e.Isam, "") << "\n";
  if (where)
    std::cerr << "Error in line " << where->EndLine << "\nNear character position "
              << where->EndColumn << "\n";
  std::cerr << "\n";
}

void Message(std::string_view text) { std::cerr << "\n" << text << "\n\n"; }

// ---- Values ----

// The DBDATE form of dates: field order, year digits and separator ("MDY4/" by default).
struct DateForm {
  char Order[3] = {'M', 'D', 'Y'};
  int YearDigits = 4;
  std::string Sep = "/";
};

DateForm ReadDbDate() {
  DateForm f;
  std::string v = StandInEnv("DBDATE");
  DateForm g;
  std::size_t i = 0;
  int n = 0;
  bool seen[3] = {false, false, false};
  while (n < 3 && i < v.size()) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(v[i])));
    int slot = c == 'M' ? 0 : c == 'D' ? 1 : c == 'Y' ? 2 : -1;
    if (slot < 0 || seen[slot]) return f;
    seen[slot] = true;
    g.Order[n++] = c;
    ++i;
    if (c == 'Y') {
      if (i >= v.size() || (v[i] != '2' && v[i] != '4')) return f;
      g.YearDigits = v[i] - '0';
      ++i;
    }
  }
  if (n != 3) return f;
  if (i == v.size()) {
    g.Sep = "/";
  } else if (i + 1 == v.size()) {
    g.Sep = v[i] == '0' ? "" : std::string(1, v[i]);
  } else {
    return f;
  }
  return g;
}

// "YYYY-MM-DD" in the DBDATE form; other texts unchanged.
void FormatDate(std::string_view iso, const DateForm& f, std::string& out) {
  if (iso.size() != 10 || iso[4] != '-' || iso[7] != '-') {
    out.assign(iso);
    return;
  }
  out.clear();
  for (int k = 0; k < 3; ++k) {
    if (k > 0) out += f.Sep;
    switch (f.Order[k]) {
      case 'M':
        out.append(iso.substr(5, 2));
        break;
      case 'D':
        out.append(iso.substr(8, 2));
        break;
      default:
        out.append(f.YearDigits == 2 ? iso.substr(2, 2) : iso.substr(0, 4));
        break;
    }
  }
}

bool IsNumericType(int32_t type) {
  switch (type) {
    case ESQL_SMALLINT:
    case ESQL_INTEGER:
    case ESQL_FLOAT:
    case ESQL_SMALLFLOAT:
    case ESQL_DECIMAL:
    case ESQL_SERIAL:
    case ESQL_MONEY:
    case ESQL_INT8:
    case ESQL_SERIAL8:
    case ESQL_BIGINT:
    case ESQL_BIGSERIAL:
      return true;
    default:
      return false;
  }
}

bool IsCharType(int32_t type) {
  return type == ESQL_CHAR || type == ESQL_NCHAR || type == ESQL_VARCHAR || type == ESQL_NVARCHAR ||
         type == ESQL_LVARCHAR || type == ESQL_TEXT;
}

// The display width of a column: what its type can hold, at least its name.
std::size_t DisplayWidth(const EsqlItemInfo& info) {
  std::size_t w = 0;
  switch (info.Type) {
    case ESQL_CHAR:
    case ESQL_NCHAR:
    case ESQL_VARCHAR:
    case ESQL_NVARCHAR:
    case ESQL_LVARCHAR:
      w = info.Length > 0 ? static_cast<std::size_t>(info.Length) : 1;
      break;
    case ESQL_TEXT:
      w = kRowWidth;
      break;
    case ESQL_BYTE:
      w = 12;  // "<BYTE value>"
      break;
    case ESQL_SMALLINT:
      w = 6;
      break;
    case ESQL_INTEGER:
    case ESQL_SERIAL:
      w = 11;
      break;
    case ESQL_INT8:
    case ESQL_SERIAL8:
    case ESQL_BIGINT:
    case ESQL_BIGSERIAL:
      w = 20;
      break;
    case ESQL_FLOAT:
      w = 17;
      break;
    case ESQL_SMALLFLOAT:
      w = 14;
      break;
    case ESQL_DECIMAL:
      w = static_cast<std::size_t>(info.Precision) + (info.Scale == 255 ? 8 : 2);
      break;
    case ESQL_MONEY:
      w = static_cast<std::size_t>(info.Precision) + 3;
      break;
    case ESQL_DATE:
      w = 10;
      break;
    case ESQL_DATETIME: {
      EsqlDatetime dt;
      dt.Qual = static_cast<int16_t>(info.Length);
      std::string t;
      EsqlDatetimeToText(dt, t);
      w = t.size();
      break;
    }
    case ESQL_INTERVAL: {
      EsqlInterval iv;
      iv.Qual = static_cast<int16_t>(info.Length);
      std::string t;
      EsqlIntervalToText(iv, t);
      w = t.size() + 2;  // room for a sign and a wider first field
      break;
    }
    case ESQL_BOOLEAN:
      w = 1;
      break;
    default:
      w = 10;
      break;
  }
  return std::max(w, info.Name.size());
}

// A value as the result display shows it.
void DisplayValue(const EsqlItemInfo& info, std::string_view text, int16_t ind, const DateForm& df,
                  std::string& out) {
  out.clear();
  if (ind < 0) return;
  switch (info.Type) {
    case ESQL_DATE:
      FormatDate(text, df, out);
      return;
    case ESQL_MONEY:
      if (!text.empty() && text[0] == '-') {
        out = "-$";
        out.append(text.substr(1));
      } else {
        out = "$";
        out.append(text);
      }
      return;
    case ESQL_BYTE:
      out = "<BYTE value>";
      return;
    case ESQL_CHAR:
    case ESQL_NCHAR:
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      out.assign(text);
      return;
    default:
      out.assign(text);
      return;
  }
}

// A value as UNLOAD writes it: NULL empty, an empty string "\ ", CHAR and TEXT without
// trailing blanks, BYTE in hexadecimal, and a backslash before the delimiter, a backslash or
// a newline in the data.
void UnloadValue(const EsqlItemInfo& info, std::string_view text, int16_t ind, char delim,
                 const DateForm& df, std::string& out) {
  out.clear();
  if (ind < 0) return;
  if (info.Type == ESQL_BYTE) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return;
  }
  if (info.Type == ESQL_DATE) {
    FormatDate(text, df, out);
    return;
  }
  if (info.Type == ESQL_CHAR || info.Type == ESQL_NCHAR || info.Type == ESQL_TEXT)
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (IsCharType(info.Type) && text.empty()) {
    out = "\\ ";
    return;
  }
  for (char c : text) {
    if (c == delim || c == '\\' || c == '\n') out += '\\';
    out += c;
  }
}

// ---- The session ----

struct Session {
  DateForm Dates = ReadDbDate();
  bool Echo = false;
  bool DescAllocated = false;
  std::vector<EsqlItemInfo> Columns;  // of the statement being run
};

bool EnsureDescriptor(Session& s, StmtError& err) {
  if (s.DescAllocated) return true;
  if (EsqlAllocateDescriptor(kDesc, kDescMax) != ESQL_OK) {
    err = FromSqlca();
    return false;
  }
  s.DescAllocated = true;
  return true;
}

// Prepares and describes `sql`; type gets 0 for a query, else the statement type.
bool PrepareAndDescribe(Session& s, std::string_view sql, int32_t& type, StmtError& err) {
  if (!EnsureDescriptor(s, err)) return false;
  if (EsqlPrepare(kStmt, sql) != ESQL_OK) {
    err = FromSqlca();
    return false;
  }
  type = EsqlDescribe(kStmt, kDesc);
  if (type < 0) {
    err = FromSqlca();
    EsqlFreeStatement(kStmt, ESQL_LOOKUP_TOLERANT);
    return false;
  }
  s.Columns.clear();
  int32_t count = 0;
  EsqlGetDescriptorCount(kDesc, count);
  for (int32_t i = 1; i <= count; ++i) {
    EsqlItemInfo info;
    EsqlGetDescriptorInfo(kDesc, i, info);
    s.Columns.push_back(std::move(info));
  }
  return true;
}

// Opens the cursor on the prepared query and hands every row to `row`; rows counts them.
template <typename RowFn>
bool RunQuery(RowFn&& row, long& rows, StmtError& err) {
  rows = 0;
  bool ok = EsqlDeclare(kCursor, kStmt) == ESQL_OK && EsqlOpen(kCursor) == ESQL_OK;
  while (ok) {
    int32_t rc = EsqlFetch(kCursor, kDesc);
    if (rc == ESQL_NOTFOUND) break;
    if (rc != ESQL_OK) {
      ok = false;
      break;
    }
    ++rows;
    row();
  }
  if (!ok) err = FromSqlca();
  EsqlClose(kCursor, ESQL_LOOKUP_TOLERANT);
  EsqlFreeCursor(kCursor, ESQL_LOOKUP_TOLERANT);
  return ok;
}

void RightTrim(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

// Shows the rows of the prepared query.
bool ShowQuery(Session& s, StmtError& err) {
  const std::vector<EsqlItemInfo>& cols = s.Columns;
  std::vector<std::size_t> widths;
  std::size_t total = 0, label = 0;
  for (const EsqlItemInfo& c : cols) {
    widths.push_back(DisplayWidth(c));
    total += widths.back() + (total ? 1 : 0);
    label = std::max(label, c.Name.size());
  }
  bool vertical = total > kRowWidth;
  auto pad = [](std::string& line, std::string_view v, std::size_t w, bool right) {
    if (right && v.size() < w) line.append(w - v.size(), ' ');
    line.append(v);
    if (!right && v.size() < w) line.append(w - v.size(), ' ');
  };
  std::string line, value;
  bool first = true;
  auto row = [&]() {
    if (first && !vertical) {
      line.clear();
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) line += ' ';
        pad(line, cols[i].Name, widths[i], IsNumericType(cols[i].Type));
      }
      RightTrim(line);
      std::cout << "\n" << line << "\n\n";
    }
    first = false;
    if (vertical) std::cout << "\n";
    line.clear();
    for (std::size_t i = 0; i < cols.size(); ++i) {
      std::string_view text;
      int16_t ind = -1;
      EsqlGetDescriptorText(kDesc, static_cast<int32_t>(i + 1), text, ind);
      DisplayValue(cols[i], text, ind, s.Dates, value);
      if (vertical) {
        line.clear();
        pad(line, cols[i].Name, label + 2, false);
        line += value;
        RightTrim(line);
        std::cout << line << "\n";
      } else {
        if (i) line += ' ';
        pad(line, value, widths[i], IsNumericType(cols[i].Type));
      }
    }
    if (!vertical) {
      RightTrim(line);
      std::cout << line << "\n";
    }
  };
  long rows = 0;
  bool ok = RunQuery(row, rows, err);
  if (rows > 0) std::cout << "\n";
  std::cout.flush();
  if (!ok) return false;
  if (rows == 0)
    Message("No rows found.");
  else
    Message(std::to_string(rows) + " row(s) retrieved.");
  return true;
}

// Keeps the systables rows of user tables and views (tabid 100 on) in step with the tables
// of the database. A failure here leaves the statement's own result standing.
void SyncSystables() {
  static const char* const kSync[] = {
      "delete from systables where tabid >= 100 and tabname not in"
      " (select name from sqlite_master where type in ('table', 'view'))",
      "insert into systables (tabname, owner, partnum, tabid, rowsize, ncols, nindexes, nrows,"
      " created, tabtype, locklevel)"
      " select m.name, ?, 0, null, 0, 0, 0, 0, date('now'),"
      " case m.type when 'view' then 'V' else 'T' end, 'P'"
      " from sqlite_master m where m.type in ('table', 'view')"
      " and m.name not like 'sqlite\\_%' escape '\\'"
      " and m.name not in (select tabname from systables)",
      "update systables set ncols = (select count(*) from pragma_table_info(systables.tabname)),"
      " nindexes = (select count(*) from sqlite_master i where i.type = 'index'"
      " and i.tbl_name = systables.tabname) where tabid >= 100",
  };
  std::string user = StandInUserName();
  for (const char* sql : kSync) {
    if (EsqlPrepare(kStmt, sql) != ESQL_OK) continue;
    std::string_view params[1] = {user};
    bool hasParam = std::strchr(sql, '?') != nullptr;
    EsqlExecute(
        kStmt, {},
        hasParam ? std::span<const std::string_view>(params) : std::span<const std::string_view>());
  }
  EsqlFreeStatement(kStmt, ESQL_LOOKUP_TOLERANT);
}

// Runs a statement the runtime understands.
bool RunGeneral(Session& s, std::string_view sql, StmtError& err) {
  int32_t type = 0;
  if (!PrepareAndDescribe(s, sql, type, err)) return false;
  bool ok = true;
  if (type == ESQL_SQ_SELECT) {
    ok = ShowQuery(s, err);
  } else if (EsqlExecute(kStmt) != ESQL_OK) {
    err = FromSqlca();
    ok = false;
  } else {
    std::string rows = std::to_string(GetSqlca().sqlerrd[2]);
    bool ddl = false;
    switch (type) {
      case ESQL_SQ_INSERT:
        Message(rows + " row(s) inserted.");
        break;
      case ESQL_SQ_UPDATE:
      case ESQL_SQ_UPDALL:
        Message(rows + " row(s) updated.");
        break;
      case ESQL_SQ_DELETE:
      case ESQL_SQ_DELALL:
        Message(rows + " row(s) deleted.");
        break;
      case ESQL_SQ_CRETAB:
        Message("Table created.");
        ddl = true;
        break;
      case ESQL_SQ_CREIDX:
        Message("Index created.");
        ddl = true;
        break;
      case ESQL_SQ_CREVIEW:
        Message("View created.");
        ddl = true;
        break;
      case ESQL_SQ_DRPTAB:
        Message("Table dropped.");
        ddl = true;
        break;
      case ESQL_SQ_DRPIDX:
        Message("Index dropped.");
        ddl = true;
        break;
      case ESQL_SQ_DROPVIEW:
        Message("View dropped.");
        ddl = true;
        break;
      case ESQL_SQ_ALTER:
        Message("Table altered.");
        ddl = true;
        break;
      case ESQL_SQ_RENTAB:
        Message("Table renamed.");
        ddl = true;
        break;
      case ESQL_SQ_BEGWORK:
        Message("Started transaction.");
        break;
      case ESQL_SQ_COMMIT:
        Message("Data committed.");
        break;
      case ESQL_SQ_ROLLBACK:
        Message("Transaction rolled back.");
        break;
      case ESQL_SQ_STATS:
        Message("Statistics updated.");
        break;
      case ESQL_SQ_SETROLE:
        Message("Role set.");
        break;
      default:
        Message("Statement executed.");
        break;
    }
    EsqlFreeStatement(kStmt, ESQL_LOOKUP_TOLERANT);
    if (ddl) SyncSystables();
    return true;
  }
  EsqlFreeStatement(kStmt, ESQL_LOOKUP_TOLERANT);
  return ok;
}

// DATABASE name[@server] [EXCLUSIVE]
bool RunDatabase(Lexer& lx, StmtError& err) {
  Token name = lx.Next();
  if (name.Type != Token::Word && name.Type != Token::String) {
    err.Code = ESQL_E_SYNTAX;
    return false;
  }
  std::string target = name.Text;
  Token t = lx.Next();
  if (t.Type == Token::Other && t.Text == "@") {
    Token server = lx.Next();
    if (server.Type != Token::Word) {
      err.Code = ESQL_E_SYNTAX;
      return false;
    }
    target += "@" + server.Text;
    t = lx.Next();
  }
  if (IsWord(t, "exclusive")) t = lx.Next();
  if (t.Type != Token::End && !(t.Type == Token::Other && t.Text == ";")) {
    err.Code = ESQL_E_SYNTAX;
    return false;
  }
  if (EsqlDatabase(target) != ESQL_OK) {
    err = FromSqlca();
    return false;
  }
  Message("Database selected.");
  return true;
}

// CREATE DATABASE name [IN dbspace] [WITH [BUFFERED] LOG [MODE ANSI]]: a new database on the
// server of INFORMIXSERVER, with the locale DB_LOCALE (default en_us.819); it becomes the
// current database.
bool RunCreateDatabase(Lexer& lx, StmtError& err) {
  Token name = lx.Next();
  if (name.Type != Token::Word) {
    err.Code = ESQL_E_SYNTAX;
    return false;
  }
  int logging = 0;
  Token t = lx.Next();
  if (IsWord(t, "in")) {
    if (lx.Next().Type != Token::Word) {
      err.Code = ESQL_E_SYNTAX;
      return false;
    }
    t = lx.Next();
  }
  if (IsWord(t, "with")) {
    t = lx.Next();
    logging = 2;
    if (IsWord(t, "buffered")) {
      logging = 1;
      t = lx.Next();
    }
    if (!IsWord(t, "log")) {
      err.Code = ESQL_E_SYNTAX;
      return false;
    }
    t = lx.Next();
    if (IsWord(t, "mode")) {
      if (logging != 2 || !IsWord(lx.Next(), "ansi")) {
        err.Code = ESQL_E_SYNTAX;
        return false;
      }
      logging = 3;
      t = lx.Next();
    }
  }
  if (t.Type != Token::End) {
    err.Code = ESQL_E_SYNTAX;
    return false;
  }
  if (!EsqlIsIdentifier(name.Text)) {
    err = {ESQL_E_BADNAME, name.Text, 0};
    return false;
  }
  if (EsqlIsConnected()) EsqlCloseDatabase();
  std::string server = StandInEnv("INFORMIXSERVER"), dir;
  if (StandInLookup rc = StandInFindDataDir(server, dir); rc != STANDIN_FOUND) {
    err = {rc, server, 0};
    return false;
  }
  if (StandInIsOffline(dir)) {
    err = {ESQL_E_CONNECTFAILED, server, 0};
    return false;
  }
  std::string version;
  if (!StandInReadVersion(dir, version)) {
    err = {ESQL_E_CANNOTCONNECT, server, 0};
    return false;
  }
  std::string locale = StandInEnv("DB_LOCALE"), codeset;
  if (locale.empty()) locale = "en_us.819";
  if (!EsqlLocaleCodeSet(locale, codeset)) {
    err = {ESQL_E_LOCALELOAD, locale, 0};
    return false;
  }
  std::string path = dir + "/" + name.Text + ".db";
  std::string owner = StandInUserName();
  OSError oserr;
  if (StandInIsRegistered(dir, name.Text) ||
      !StandInCreateDatabaseFile(path, false, owner, version, oserr)) {
    err = {kErrCreateDatabase, name.Text, 0};
    return false;
  }
  if (!StandInRegisterDatabase(dir, name.Text, owner, locale, logging, oserr)) {
    ::unlink(path.c_str());
    err = {kErrCreateDatabase, name.Text, 0};
    return false;
  }
  if (EsqlDatabase(name.Text) != ESQL_OK) {
    err = FromSqlca();
    return false;
  }
  Message("Database created.");
  return true;
}

// UNLOAD TO 'file' [DELIMITER 'c'] SELECT ...
bool RunUnload(Session& s, Lexer& lx, StmtError& err) {
  Token file = lx.Next();
  if (file.Type != Token::String || file.Text.empty()) {
    err.Code = ESQL_E_SYNTAX;
    return false;
  }
  std::string delimEnv = StandInEnv("DBDELIMITER");
  char delim = delimEnv.size() == 1 ? delimEnv[0] : '|';
  std::string_view query = lx.Rest();
  Lexer probe(query);
  Token t = probe.Next();
  if (IsWord(t, "delimiter")) {
    Token d = probe.Next();
    if (d.Type != Token::String || d.Text.size() != 1) {
      err.Code = ESQL_E_SYNTAX;
      return false;
    }
    delim = d.Text[0];
    query = probe.Rest();
  }
  // A delimiter the reader of the file could not tell from data is refused.
  if (delim == '\n' || delim == '\\' || std::isxdigit(static_cast<unsigned char>(delim))) {
    err.Code = ESQL_E_SYNTAX;
    return false;
  }
  int32_t type = 0;
  if (!PrepareAndDescribe(s, query, type, err)) return false;
  if (type != ESQL_SQ_SELECT) {
    EsqlFreeStatement(kStmt, ESQL_LOOKUP_TOLERANT);
    err.Code = ESQL_E_SYNTAX;
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.Text.c_str(), "w"), &std::fclose);
  if (!out) {
    EsqlFreeStatement(kStmt, ESQL_LOOKUP_TOLERANT);
    err = {kErrUnloadFile, file.Text, 0};
    return false;
  }
  std::string line, value;
  bool writeOk = true;
  auto row = [&]() {
    line.clear();
    for (std::size_t i = 0; i < s.Columns.size(); ++i) {
      std::string_view text;
      int16_t ind = -1;
      EsqlGetDescriptorText(kDesc, static_cast<int32_t>(i + 1), text, ind);
      UnloadValue(s.Columns[i], text, ind, delim, s.Dates, value);
      line += value;
      line += delim;
    }
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), out.get()) != line.size()) writeOk = false;
  };
  long rows = 0;
  bool ok = RunQuery(row, rows, err);
  EsqlFreeStatement(kStmt, ESQL_LOOKUP_TOLERANT);
  if (std::fclose(out.release()) != 0) writeOk = false;
  if (ok && !writeOk) {
    err = {kErrUnloadFile, file.Text, 0};
    ok = false;
  }
  if (!ok) return false;
  Message(std::to_string(rows) + " row(s) unloaded.");
  return true;
}

// Runs one statement of the script; false with the error.
bool RunStatement(Session& s, std::string_view sql, StmtError& err) {
  Lexer lx(sql);
  Token first = lx.Next();
  Lexer look = lx;
  Token second = look.Next();
  if (IsWord(first, "database")) return RunDatabase(lx, err);
  if (IsWord(first, "close") && IsWord(second, "database")) {
    if (EsqlCloseDatabase() != ESQL_OK) {
      err = FromSqlca();
      return false;
    }
    Message("Database closed.");
    return true;
  }
  if (IsWord(first, "create") && IsWord(second, "database")) {
    lx = look;
    return RunCreateDatabase(lx, err);
  }
  if (IsWord(first, "unload") && IsWord(second, "to")) {
    lx = look;
    return RunUnload(s, lx, err);
  }
  if (IsWord(first, "update") && IsWord(second, "statistics")) return RunGeneral(s, "analyze", err);
  // BEGIN WORK, COMMIT WORK, ROLLBACK WORK: the database engine knows the bare words only.
  if ((IsWord(first, "begin") || IsWord(first, "commit") || IsWord(first, "rollback")) &&
      IsWord(second, "work") && look.Next().Type == Token::End)
    return RunGeneral(s, first.Text, err);
  return RunGeneral(s, sql, err);
}

void PrintUsage(std::ostream& out) {
  out << "usage: dbaccess [-e] <database|-> [<script>|-]\n"
         "  database  the database to open first ('-': none); name or name@server\n"
         "  script    file of SQL statements separated by ';' ('-' or none: standard input;\n"
         "            '.sql' is appended when the file is not found without it)\n"
         "  -e        echo every statement before running it\n"
         "Environment: INFORMIXSERVER, INFORMIXDIR, INFORMIXSQLHOSTS, CLIENT_LOCALE, DB_LOCALE,\n"
         "DBDATE, DBDELIMITER, DBACCNOIGN (1: stop at the first error).\n";
}

bool ReadScript(const std::string& name, std::string& text) {
  std::ostringstream buf;
  if (name == "-") {
    buf << std::cin.rdbuf();
    text = buf.str();
    return !std::cin.bad();
  }
  std::ifstream in(name, std::ios::binary);
  if (!in && (name.size() < 4 || name.compare(name.size() - 4, 4, ".sql") != 0))
    in.open(name + ".sql", std::ios::binary);
  if (!in) return false;
  buf << in.rdbuf();
  text = buf.str();
  return !in.bad();
}

int Main(int argc, char** argv) {
  Session s;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      PrintUsage(std::cout);
      return 0;
    }
    if (a == "-e") {
      s.Echo = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "dbaccess: unknown option " << a << "\n";
      PrintUsage(std::cerr);
      return 2;
    } else {
      args.emplace_back(a);
    }
  }
  if (args.empty() || args.size() > 2) {
    PrintUsage(std::cerr);
    return 2;
  }
  std::string scriptName = args.size() == 2 ? args[1] : "-";
  std::string script;
  if (!ReadScript(scriptName, script)) {
    std::cerr << "dbaccess: cannot read the script " << scriptName << ": " << std::strerror(errno)
              << "\n";
    return 2;
  }
  bool failed = false;
  if (args[0] != "-") {
    if (EsqlDatabase(args[0]) != ESQL_OK) {
      PrintError(FromSqlca(), nullptr);
      return 1;
    }
    Message("Database selected.");
  }
  bool stopOnError = StandInEnv("DBACCNOIGN") == "1";
  std::vector<ScriptStatement> statements;
  SplitScript(script, statements);
  for (const ScriptStatement& st : statements) {
    if (s.Echo) std::cout << st.Text << "\n" << std::flush;
    StmtError err;
    if (!RunStatement(s, st.Text, err)) {
      std::cout.flush();
      PrintError(err, &st);
      failed = true;
      if (stopOnError) break;
    }
  }
  if (s.DescAllocated) EsqlDeallocateDescriptor(kDesc);
  if (EsqlIsConnected()) Message("\nDatabase closed.");
  sqlexit();
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace tak

int main(int argc, char** argv) { return tak::Main(argc, argv); }
