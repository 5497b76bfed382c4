// The database client runtime: connection, statements, cursors and descriptors on SQLite.
#include "esqlc/esqlc.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace tak {

namespace {

// ---- Records of the process-wide state ----

enum class StmtKind { Sql, SetRole };

// One described result column.
struct ColumnDesc {
  EsqlItemInfo Info;
};

// A prepared statement; owned by the statement table and by the cursors declared on it.
struct StmtRec {
  sqlite3_stmt* St = nullptr;
  StmtKind Kind = StmtKind::Sql;
  int32_t Type = ESQL_SQ_SELECT;  // statement type DESCRIBE reports
  bool IsSelect = false;
  std::vector<ColumnDesc> Columns;
  std::string Role;  // SET ROLE: the role; "" for NONE/NULL/DEFAULT
  ~StmtRec() {
    if (St) sqlite3_finalize(St);
  }
};
using StmtPtr = std::shared_ptr<StmtRec>;

struct CursorRec {
  StmtPtr Stmt;
  bool Open = false;
  bool Done = false;
};

// One item of a descriptor: what DESCRIBE put there and what the last FETCH left.
struct DescItem {
  EsqlItemInfo Info;
  int16_t Indicator = -1;
  int Storage = SQLITE_NULL;  // SQLite storage class of the fetched value
  std::string Data;           // text form (raw bytes for BYTE); capacity reused between rows
  int64_t IntValue = 0;
  double DoubleValue = 0;
  int32_t DateValue = 0;
  EsqlDatetime DtValue;
  EsqlInterval IvValue;
  int32_t ConvError = 0;  // error of converting the stored text for the item's type
};

struct Descriptor {
  int32_t Max = 0;
  int32_t Count = 0;
  std::vector<DescItem> Items;
};

// Process-wide state of the runtime: one connection, as the client library has.
struct EsqlState {
  Sqlca Ca;                                                    // status of the last statement
  sqlite3* Db = nullptr;                                       // the open database; null when none
  std::string Database;                                        // its name
  std::string Server;                                          // the server it belongs to
  std::string DataDir;                                         // that server's data directory
  std::string Locale;                                          // the database's own locale
  std::string Role;                                            // role set by SET ROLE; "" when none
  std::map<std::string, StmtPtr, std::less<>> Statements;      // prepared statements by name
  std::map<std::string, CursorRec, std::less<>> Cursors;       // declared cursors by name
  std::map<std::string, Descriptor, std::less<>> Descriptors;  // allocated descriptors
  std::set<std::string, std::less<>> Attached;  // other databases attached for db:table
};

EsqlState& State() {
  static EsqlState state;
  return state;
}

// Set by EsqlInterrupt, possibly from a signal handler, so it lives outside EsqlState as a
// lock-free flag. While it is set, the progress handler of the open database ends the
// statement running at that moment (and every later one) with -213.
volatile std::sig_atomic_t g_interrupted = 0;

// SQLite calls this every kProgressSteps virtual-machine steps of a running statement.
constexpr int kProgressSteps = 1000;
int InterruptProgress(void*) { return g_interrupted ? 1 : 0; }

const std::string kEmpty;
constexpr const char* kDefaultLocale = "en_us.819";

// ---- Status ----

void Begin() {
  Sqlca& ca = State().Ca;
  ca.sqlcode = 0;
  ca.sqlerrm.clear();
  for (int32_t& d : ca.sqlerrd) d = 0;
  std::memcpy(ca.sqlwarn, "        ", 9);
  std::memcpy(ca.sqlstate, "00000", 6);
}

int32_t Fail(int32_t code, std::string_view errm = {}, int32_t isam = 0) {
  Sqlca& ca = State().Ca;
  ca.sqlcode = code;
  ca.sqlerrm.assign(errm);
  ca.sqlerrd[1] = isam;
  std::memcpy(ca.sqlstate, EsqlSqlStateOf(code), 6);
  return code;
}

// ---- Text helpers ----

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(def ? def : "");
}

void CurrentUser(std::string& user) {
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res)
    user = res->pw_name;
  else
    user = EnvOr("USER", "");
}

// ---- SQLite helpers ----

struct StmtGuard {
  sqlite3_stmt* St = nullptr;
  ~StmtGuard() {
    if (St) sqlite3_finalize(St);
  }
};

// Runs a one-value query with text parameters; true with the first column of the first
// row (empty for NULL), false when there is no row or the query fails.
bool QueryText(sqlite3* db, const char* sql, std::initializer_list<std::string_view> params,
               std::string& out) {
  StmtGuard g;
  if (sqlite3_prepare_v2(db, sql, -1, &g.St, nullptr) != SQLITE_OK) return false;
  int n = 1;
  for (std::string_view p : params)
    sqlite3_bind_text(g.St, n++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(g.St) != SQLITE_ROW) return false;
  const unsigned char* t = sqlite3_column_text(g.St, 0);
  out.assign(t ? reinterpret_cast<const char*>(t) : "");
  return true;
}

// True when schema `schema` of db holds the catalog tables every database has.
bool HasCatalog(sqlite3* db, std::string_view schema) {
  std::string sql = "select count(*) from \"";
  sql.append(schema);  // an identifier checked by the caller
  sql += "\".sqlite_master where type in ('table','view') and name in ('systables','sysusers')";
  std::string n;
  return QueryText(db, sql.c_str(), {}, n) && n == "2";
}

// ---- Error mapping ----

enum class OpKind { Prepare, Read, Insert, Update, Delete, Other };

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Turns the last SQLite error of db into the status record.
int32_t FailFromSqlite(sqlite3* db, OpKind kind) {
  std::string_view msg = sqlite3_errmsg(db);
  int ext = sqlite3_extended_errcode(db);
  if ((ext & 0xff) == SQLITE_INTERRUPT) return Fail(ESQL_E_INTERRUPTED);
  auto after = [&](std::string_view prefix) { return msg.substr(prefix.size()); };
  if (StartsWith(msg, "no such table: ")) {
    std::string_view t = after("no such table: ");
    if (StartsWith(t, "main.")) t.remove_prefix(5);
    return Fail(ESQL_E_NOTABLE, t);
  }
  if (StartsWith(msg, "no such column: ")) return Fail(ESQL_E_NOCOLUMN, after("no such column: "));
  if (StartsWith(msg, "ambiguous column name: "))
    return Fail(ESQL_E_AMBIGUOUS, after("ambiguous column name: "));
  if (StartsWith(msg, "no such function: "))
    return Fail(ESQL_E_NOROUTINE, after("no such function: "));
  if (StartsWith(msg, "wrong number of arguments to function ")) {
    std::string_view f = after("wrong number of arguments to function ");
    return Fail(ESQL_E_NOROUTINE, f.substr(0, f.find('(')));
  }
  if (StartsWith(msg, "unknown database "))
    return Fail(ESQL_E_NODATABASE, after("unknown database "));
  if (StartsWith(msg, "table ") && msg.find(" already exists") != std::string_view::npos) {
    std::string_view t = after("table ");
    return Fail(ESQL_E_TABLEEXISTS, t.substr(0, t.find(' ')));
  }
  if (StartsWith(msg, "index ") && msg.find(" already exists") != std::string_view::npos) {
    std::string_view t = after("index ");
    return Fail(ESQL_E_INDEXEXISTS, t.substr(0, t.find(' ')));
  }
  if (msg.find("syntax error") != std::string_view::npos || StartsWith(msg, "incomplete input") ||
      StartsWith(msg, "unrecognized token"))
    return Fail(ESQL_E_SYNTAX);
  auto object = [&]() {
    std::size_t colon = msg.find(": ");
    return colon == std::string_view::npos ? std::string_view{} : msg.substr(colon + 2);
  };
  switch (ext) {
    case SQLITE_CONSTRAINT_UNIQUE:
      return Fail(ESQL_E_UNIQUE, object());
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return Fail(ESQL_E_DUPINDEX, object());
    case SQLITE_CONSTRAINT_NOTNULL:
      return Fail(ESQL_E_NOTNULL, object());
    case SQLITE_CONSTRAINT_CHECK:
      return Fail(ESQL_E_CHECK, object());
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return Fail(ESQL_E_FOREIGNKEY, object());
    default:
      break;
  }
  int primary = ext & 0xff;
  int32_t isam = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? -107 : 0;
  int32_t code = ESQL_E_UPDATE;
  switch (kind) {
    case OpKind::Prepare:
      code = ESQL_E_SYNTAX;
      break;
    case OpKind::Read:
      code = ESQL_E_READ;
      break;
    case OpKind::Insert:
      code = ESQL_E_INSERT;
      break;
    case OpKind::Delete:
      code = ESQL_E_DELETE;
      break;
    default:
      break;
  }
  return Fail(code, msg, isam);
}

// ---- Connection ----

void CloseCurrent() {
  EsqlState& s = State();
  s.Cursors.clear();
  s.Statements.clear();
  s.Attached.clear();
  if (s.Db) sqlite3_close_v2(s.Db);
  s.Db = nullptr;
  s.Database.clear();
  s.Locale.clear();
  s.Role.clear();
}

// Locates the data directory of `server`; 0 or the connect error (status already set).
int32_t FindServerDir(const std::string& server, std::string& dir) {
  if (server.empty()) return Fail(ESQL_E_NOSERVERENV);
  std::string path = EnvOr("INFORMIXSQLHOSTS", "");
  if (path.empty()) {
    std::string ifxdir = EnvOr("INFORMIXDIR", "");
    if (ifxdir.empty()) return Fail(ESQL_E_NOTINSQLHOSTS, server);
    path = ifxdir + "/etc/sqlhosts";
  }
  std::vector<EsqlSqlhostsEntry> entries;
  OSError oserr;
  if (!EsqlReadSqlhosts(path, entries, oserr)) return Fail(ESQL_E_NOTINSQLHOSTS, server);
  const EsqlSqlhostsEntry* entry = nullptr;
  for (const EsqlSqlhostsEntry& e : entries)
    if (e.Server == server) {
      entry = &e;
      break;
    }
  if (!entry) return Fail(ESQL_E_NOTINSQLHOSTS, server);
  if (entry->Protocol != "onsqlite") return Fail(ESQL_E_CONNECTFAILED, server);
  dir = entry->Service;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir[0] != '/' || !DirExists(dir)) return Fail(ESQL_E_CANNOTCONNECT, server);
  if (::access((dir + "/offline").c_str(), F_OK) == 0) return Fail(ESQL_E_CONNECTFAILED, server);
  if (!FileExists(dir + "/sysmaster.db")) return Fail(ESQL_E_CANNOTCONNECT, server);
  return ESQL_OK;
}

// The locale of database `name` from the server's sysmaster.db.
void ReadDatabaseLocale(const std::string& dir, std::string_view name, std::string& locale) {
  locale = kDefaultLocale;
  sqlite3* master = nullptr;
  std::string path = dir + "/sysmaster.db";
  if (sqlite3_open_v2(path.c_str(), &master, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    std::string v;
    if (QueryText(master,
                  "select dbs_collate from sysdbslocale where rtrim(dbs_dbsname) = ?1 limit 1",
                  {name}, v)) {
      while (!v.empty() && v.back() == ' ') v.pop_back();
      if (!v.empty()) locale = v;
    }
  }
  sqlite3_close_v2(master);
}

// ---- Statement text ----

// What the pre-pass over a statement text found.
struct ParsedText {
  std::string Sql;         // the text for SQLite
  std::string FirstWord;   // lower case
  std::string SecondWord;  // lower case
  bool HasWhere = false;
  std::size_t AfterSecond = 0;  // offset in Sql after the second word
  struct DbRef {
    std::string Db;
    std::string Server;
  };
  std::vector<DbRef> Refs;
};

bool IsUnitWord(std::string_view w) {
  return IEq(w, "YEAR") || IEq(w, "MONTH") || IEq(w, "DAY") || IEq(w, "HOUR") || IEq(w, "MINUTE") ||
         IEq(w, "SECOND") || IEq(w, "FRACTION");
}

// Copies the text for SQLite: brace comments become blanks, "db:table" names become
// "db".table, and DATETIME/INTERVAL types in CREATE and ALTER statements are quoted.
// False for an unterminated comment, string or name.
bool PreParse(std::string_view in, std::string_view currentDb, ParsedText& out) {
  std::string& o = out.Sql;
  o.reserve(in.size() + 16);
  std::size_t i = 0;
  int words = 0;
  auto readWord = [&](std::size_t& j) {
    std::size_t st = j;
    while (j < in.size() && IsIdentChar(in[j])) ++j;
    return in.substr(st, j - st);
  };
  while (i < in.size()) {
    char c = in[i];
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        if (j >= in.size()) return false;
        if (in[j] == c) {
          if (j + 1 < in.size() && in[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      o.append(in.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    if (c == '-' && i + 1 < in.size() && in[i + 1] == '-') {
      std::size_t j = in.find('\n', i);
      if (j == std::string_view::npos) j = in.size();
      o.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      std::size_t j = in.find("*/", i + 2);
      if (j == std::string_view::npos) return false;
      o.append(in.substr(i, j + 2 - i));
      i = j + 2;
      continue;
    }
    if (c == '{') {
      std::size_t j = in.find('}', i + 1);
      if (j == std::string_view::npos) return false;
      o.append(j + 1 - i, ' ');
      i = j + 1;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < in.size() && (IsIdentChar(in[j]) || in[j] == '.')) ++j;
      o.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    if (!IsIdentStart(c)) {
      o += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    std::string_view word = readWord(j);
    ++words;
    if (words == 1) {
      for (char ch : word) out.FirstWord += Lower(ch);
    } else if (words == 2) {
      for (char ch : word) out.SecondWord += Lower(ch);
    }
    if (IEq(word, "WHERE")) out.HasWhere = true;
    // database[@server]:[owner.]table
    std::size_t k = j;
    std::string_view server;
    if (k < in.size() && in[k] == '@' && k + 1 < in.size() && IsIdentStart(in[k + 1])) {
      std::size_t m = k + 1;
      server = readWord(m);
      k = m;
    }
    if (k + 1 < in.size() && in[k] == ':' && in[k + 1] != ':' &&
        (IsIdentStart(in[k + 1]) || in[k + 1] == '"')) {
      std::size_t m = k + 1;
      std::string_view first, second;
      if (in[m] == '"') {
        std::size_t e = in.find('"', m + 1);
        if (e == std::string_view::npos) return false;
        first = in.substr(m, e + 1 - m);
        m = e + 1;
      } else {
        first = readWord(m);
      }
      if (m + 1 < in.size() && in[m] == '.' && IsIdentStart(in[m + 1])) {
        ++m;
        second = readWord(m);  // first was the owner
      }
      out.Refs.push_back({std::string(word), std::string(server)});
      o += '"';
      o.append(word == currentDb ? std::string_view("main") : word);
      o += "\".";
      o.append(second.empty() ? first : second);
      i = m;
      if (words <= 2) out.AfterSecond = o.size();
      continue;
    }
    // DATETIME <unit> ... TO <unit> and INTERVAL ... in type position.
    if ((IEq(word, "DATETIME") || IEq(word, "INTERVAL")) &&
        (out.FirstWord == "create" || out.FirstWord == "alter")) {
      std::size_t m = j;
      while (m < in.size() && std::isspace(static_cast<unsigned char>(in[m]))) ++m;
      std::size_t probe = m;
      if (IsUnitWord(readWord(probe))) {
        // The qualifier runs over unit words, "TO" and "(n)" groups.
        std::size_t end = m;
        for (;;) {
          std::size_t q = end;
          while (q < in.size() && std::isspace(static_cast<unsigned char>(in[q]))) ++q;
          std::size_t r = q;
          std::string_view w = readWord(r);
          if (!w.empty() && (IsUnitWord(w) || IEq(w, "TO"))) {
            end = r;
            continue;
          }
          if (q < in.size() && in[q] == '(') {
            std::size_t close = in.find(')', q);
            if (close == std::string_view::npos) return false;
            end = close + 1;
            continue;
          }
          break;
        }
        o += '"';
        o.append(word);
        o += ' ';
        o.append(in.substr(m, end - m));
        o += '"';
        i = end;
        continue;
      }
    }
    o.append(word);
    i = j;
    if (words == 2) out.AfterSecond = o.size();
  }
  return true;
}

int32_t StmtTypeOf(const ParsedText& p) {
  const std::string& w = p.FirstWord;
  const std::string& w2 = p.SecondWord;
  if (w == "insert" || w == "replace") return ESQL_SQ_INSERT;
  if (w == "update") return p.HasWhere ? ESQL_SQ_UPDATE : ESQL_SQ_UPDALL;
  if (w == "delete") return p.HasWhere ? ESQL_SQ_DELETE : ESQL_SQ_DELALL;
  if (w == "create") {
    if (w2 == "table" || w2 == "temp" || w2 == "temporary") return ESQL_SQ_CRETAB;
    if (w2 == "index" || w2 == "unique") return ESQL_SQ_CREIDX;
    if (w2 == "view") return ESQL_SQ_CREVIEW;
    if (w2 == "database") return ESQL_SQ_CREADB;
  }
  if (w == "drop") {
    if (w2 == "table") return ESQL_SQ_DRPTAB;
    if (w2 == "index") return ESQL_SQ_DRPIDX;
    if (w2 == "view") return ESQL_SQ_DROPVIEW;
    if (w2 == "database") return ESQL_SQ_DROPDB;
  }
  if (w == "alter") return ESQL_SQ_ALTER;
  if (w == "rename") return ESQL_SQ_RENTAB;
  if (w == "grant") return ESQL_SQ_GRANT;
  if (w == "revoke") return ESQL_SQ_REVOKE;
  if (w == "begin") return ESQL_SQ_BEGWORK;
  if (w == "commit" || w == "end") return ESQL_SQ_COMMIT;
  if (w == "rollback") return ESQL_SQ_ROLLBACK;
  if (w == "analyze") return ESQL_SQ_STATS;
  if (w == "database") return ESQL_SQ_DATABASE;
  if (w == "set" && w2 == "role") return ESQL_SQ_SETROLE;
  return ESQL_SQ_OTHER;
}

OpKind KindOf(const StmtRec& st) {
  if (st.IsSelect) return OpKind::Read;
  switch (st.Type) {
    case ESQL_SQ_INSERT:
      return OpKind::Insert;
    case ESQL_SQ_DELETE:
    case ESQL_SQ_DELALL:
      return OpKind::Delete;
    case ESQL_SQ_UPDATE:
    case ESQL_SQ_UPDALL:
      return OpKind::Update;
    default:
      return OpKind::Other;
  }
}

// Parses the operand of SET ROLE (text after the two words); false for a syntax error.
bool ParseRoleOperand(std::string_view rest, std::string& role) {
  while (!rest.empty() &&
         (std::isspace(static_cast<unsigned char>(rest.back())) || rest.back() == ';'))
    rest.remove_suffix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
    rest.remove_prefix(1);
  if (rest.empty()) return false;
  if (rest.front() == '\'' || rest.front() == '"') {
    if (rest.size() < 2 || rest.back() != rest.front()) return false;
    std::string_view inner = rest.substr(1, rest.size() - 2);
    if (!EsqlIsIdentifier(inner)) return false;
    role.assign(inner);  // quoted: case kept
    return true;
  }
  if (!EsqlIsIdentifier(rest)) return false;
  if (IEq(rest, "NONE") || IEq(rest, "NULL") || IEq(rest, "DEFAULT")) {
    role.clear();
    return true;
  }
  role.clear();
  for (char c : rest) role += Lower(c);  // unquoted names are folded to lower case
  return true;
}

// Attaches the databases a statement names as database:table.
int32_t AttachRefs(const ParsedText& p) {
  EsqlState& s = State();
  for (const ParsedText::DbRef& r : p.Refs) {
    if (!EsqlIsIdentifier(r.Db)) return Fail(ESQL_E_BADNAME, r.Db);
    if (!r.Server.empty() && r.Server != s.Server) return Fail(ESQL_E_CONNECTFAILED, r.Server);
    if (r.Db == s.Database || s.Attached.count(r.Db)) continue;
    std::string path = s.DataDir + "/" + r.Db + ".db";
    if (!FileExists(path)) return Fail(ESQL_E_NODATABASE, r.Db);
    std::string sql = "attach database ?1 as \"" + r.Db + "\"";
    StmtGuard g;
    if (sqlite3_prepare_v2(s.Db, sql.c_str(), -1, &g.St, nullptr) != SQLITE_OK)
      return FailFromSqlite(s.Db, OpKind::Other);
    sqlite3_bind_text(g.St, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(g.St) != SQLITE_DONE) return FailFromSqlite(s.Db, OpKind::Other);
    if (!HasCatalog(s.Db, r.Db)) {
      std::string detach = "detach database \"" + r.Db + "\"";
      sqlite3_exec(s.Db, detach.c_str(), nullptr, nullptr, nullptr);
      return Fail(ESQL_E_NODATABASE, r.Db);
    }
    s.Attached.insert(r.Db);
  }
  return ESQL_OK;
}

// Describes an expression column (no declared type) by the documented rule.
void DescribeExpression(std::string_view name, EsqlItemInfo& info) {
  std::string t;
  for (char c : name)
    if (!std::isspace(static_cast<unsigned char>(c))) t += Lower(c);
  info.Nullable = 1;
  info.Precision = info.Scale = 0;
  bool ident = EsqlIsIdentifier(name);
  auto set = [&](int32_t type, int32_t len, const char* nm) {
    info.Type = type;
    info.Length = len;
    if (!ident) info.Name = nm;
  };
  if (StartsWith(t, "count("))
    return set(ESQL_INTEGER, 4, t == "count(*)" ? "(count(*))" : "(count)");
  if (StartsWith(t, "sum(")) return set(ESQL_FLOAT, 8, "(sum)");
  if (StartsWith(t, "avg(")) return set(ESQL_FLOAT, 8, "(avg)");
  std::string_view num = t;
  if (!num.empty() && (num[0] == '-' || num[0] == '+')) num.remove_prefix(1);
  bool numeric = !num.empty();
  bool point = false;
  for (char c : num) {
    if (c == '.')
      point = true;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      numeric = false;
  }
  if (numeric && !ident) return set(point ? ESQL_FLOAT : ESQL_INTEGER, point ? 8 : 4, "(constant)");
  if (!ident && name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
    int32_t len = static_cast<int32_t>(name.size() - 2);
    return set(ESQL_CHAR, len > 0 ? len : 1, "(constant)");
  }
  const char* nm = "(expression)";
  if (StartsWith(t, "min("))
    nm = "(min)";
  else if (StartsWith(t, "max("))
    nm = "(max)";
  set(ESQL_CHAR, 32767, nm);
}

// Describes every result column of a prepared SQLite statement.
void DescribeColumns(sqlite3* db, sqlite3_stmt* st, std::vector<ColumnDesc>& cols) {
  int n = sqlite3_column_count(st);
  cols.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    EsqlItemInfo& info = cols[static_cast<std::size_t>(i)].Info;
    const char* name = sqlite3_column_name(st, i);
    info.Name = name ? name : "";
    const char* decl = sqlite3_column_decltype(st, i);
    if (!decl) {
      DescribeExpression(info.Name, info);
      continue;
    }
    EsqlColumnType ct;
    if (!EsqlParseDeclType(decl, ct)) {
      // A type of SQLite's own: described by its affinity.
      std::string d;
      for (const char* p = decl; *p; ++p)
        d += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
      ct = EsqlColumnType{};
      if (d.find("INT") != std::string::npos)
        ct = {ESQL_INT8, 8, 0, 0};
      else if (d.find("BLOB") != std::string::npos)
        ct = {ESQL_BYTE, 56, 0, 0};
      else if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos ||
               d.find("DOUB") != std::string::npos)
        ct = {ESQL_FLOAT, 8, 0, 0};
      else
        ct = {ESQL_CHAR, 32767, 0, 0};
    }
    info.Type = ct.Type;
    info.Length = ct.Length;
    info.Precision = ct.Precision;
    info.Scale = ct.Scale;
    info.Nullable = 1;
    const char* dbName = sqlite3_column_database_name(st, i);
    const char* table = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    int notNull = 0, pk = 0, autoinc = 0;
    if (table && origin &&
        sqlite3_table_column_metadata(db, dbName, table, origin, nullptr, nullptr, &notNull, &pk,
                                      &autoinc) == SQLITE_OK &&
        notNull)
      info.Nullable = 0;
  }
}

// ---- Look-ups ----

template <class Map>
auto Find(Map& m, std::string_view name) -> decltype(&m.begin()->second) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Binds text parameters; 0 or -254.
int32_t BindParams(sqlite3_stmt* st, std::span<const std::string_view> params) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (sqlite3_bind_parameter_count(st) != static_cast<int>(params.size()))
    return Fail(ESQL_E_HOSTVARS);
  int n = 1;
  for (std::string_view p : params)
    sqlite3_bind_text(st, n++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  return ESQL_OK;
}

// Stores the current row of st into the items of d.
void FillRow(sqlite3_stmt* st, Descriptor& d) {
  int n = sqlite3_column_count(st);
  int count = d.Count < n ? d.Count : n;
  char num[64];
  for (int i = 0; i < count; ++i) {
    DescItem& it = d.Items[static_cast<std::size_t>(i)];
    it.ConvError = 0;
    it.Storage = sqlite3_column_type(st, i);
    it.Data.clear();
    if (it.Storage == SQLITE_NULL) {
      it.Indicator = -1;
      continue;
    }
    it.Indicator = 0;
    // Numbers are read as numbers only when stored as such: converting text is wasted work.
    if (it.Storage == SQLITE_INTEGER) {
      it.IntValue = sqlite3_column_int64(st, i);
      it.DoubleValue = static_cast<double>(it.IntValue);
    } else if (it.Storage == SQLITE_FLOAT) {
      it.DoubleValue = sqlite3_column_double(st, i);
    }
    int32_t type = it.Info.Type;
    if (it.Storage == SQLITE_BLOB) {
      const void* b = sqlite3_column_blob(st, i);
      int len = sqlite3_column_bytes(st, i);
      if (b && len > 0) it.Data.assign(static_cast<const char*>(b), static_cast<std::size_t>(len));
    } else if (it.Storage == SQLITE_INTEGER && type != ESQL_DECIMAL && type != ESQL_MONEY) {
      auto res = std::to_chars(num, num + sizeof num, it.IntValue);
      it.Data.assign(num, res.ptr);
    } else if ((type == ESQL_DECIMAL || type == ESQL_MONEY) && it.Info.Scale != 255 &&
               it.Storage != SQLITE_TEXT) {
      // The "%.*f" text of the value, without the cost of printf on every row.
      auto res = std::to_chars(num, num + sizeof num, it.DoubleValue, std::chars_format::fixed,
                               static_cast<int>(it.Info.Scale));
      if (res.ec == std::errc())
        it.Data.assign(num, res.ptr);
      else
        it.Data.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    } else if (it.Storage == SQLITE_FLOAT) {
      // SQLite's own text form of a real, written into our buffer.
      sqlite3_snprintf(sizeof num, num, "%!.15g", it.DoubleValue);
      it.Data.assign(num);
    } else {
      const unsigned char* t = sqlite3_column_text(st, i);
      int len = sqlite3_column_bytes(st, i);
      if (t) it.Data.assign(reinterpret_cast<const char*>(t), static_cast<std::size_t>(len));
    }
    switch (type) {
      case ESQL_DATE:
        if (it.Storage == SQLITE_INTEGER)
          it.DateValue = static_cast<int32_t>(it.IntValue);
        else
          it.ConvError = EsqlDateFromText(it.Data, it.DateValue);
        break;
      case ESQL_DATETIME:
        it.ConvError =
            EsqlDatetimeFromText(it.Data, static_cast<int16_t>(it.Info.Length), it.DtValue);
        break;
      case ESQL_INTERVAL:
        it.ConvError =
            EsqlIntervalFromText(it.Data, static_cast<int16_t>(it.Info.Length), it.IvValue);
        break;
      default:
        break;
    }
  }
  for (int i = count; i < d.Count; ++i) {
    DescItem& it = d.Items[static_cast<std::size_t>(i)];
    it.Indicator = -1;
    it.Data.clear();
  }
}

// Finds an item after a FETCH; status set on failure.
DescItem* FindItem(std::string_view desc, int32_t item) {
  Begin();
  Descriptor* d = Find(State().Descriptors, desc);
  if (!d) {
    Fail(ESQL_E_DESCNOTFOUND, desc);
    return nullptr;
  }
  if (item < 1 || item > d->Count) {
    Fail(ESQL_E_DESCINDEX);
    return nullptr;
  }
  return &d->Items[static_cast<std::size_t>(item - 1)];
}

// The item a typed GET DESCRIPTOR converts: looked up and its indicator stored. Null when
// there is nothing to convert, with `rc` the result: the look-up's failure, or 0 for a NULL
// value (the target is then left as it was).
DescItem* ValueItem(std::string_view desc, int32_t item, int16_t& indicator, int32_t& rc) {
  DescItem* it = FindItem(desc, item);
  if (!it) {
    rc = State().Ca.sqlcode;
    return nullptr;
  }
  indicator = it->Indicator;
  rc = ESQL_OK;
  return it->Indicator < 0 ? nullptr : it;
}

// A number from an item's text form: leading blanks and one '+' are skipped, anything else
// that is not part of the number is -1260.
template <class T>
int32_t NumberFromText(const std::string& data, T& value) {
  const char* b = data.data();
  const char* e = b + data.size();
  while (b < e && *b == ' ') ++b;
  if (b < e && *b == '+') ++b;
  auto res = std::from_chars(b, e, value);
  if (res.ec != std::errc() || res.ptr != e) return Fail(ESQL_E_CONVERT);
  return ESQL_OK;
}

// A value that FETCH converted for items of one type only (DATETIME, INTERVAL): -1260 for an
// item of another type, the conversion's error when the stored text did not convert.
template <class T>
int32_t GetConvertedValue(std::string_view desc, int32_t item, int32_t type, T DescItem::*field,
                          T& value, int16_t& indicator) {
  int32_t rc;
  DescItem* it = ValueItem(desc, item, indicator, rc);
  if (!it) return rc;
  if (it->Info.Type != type) return Fail(ESQL_E_CONVERT);
  if (it->ConvError) return Fail(it->ConvError);
  value = it->*field;
  return ESQL_OK;
}

// The answer for a cursor or statement name that is not there: -404 unless `mode` tolerates it.
int32_t NotDeclared(std::string_view name, EsqlLookup mode) {
  return mode == ESQL_LOOKUP_TOLERANT ? ESQL_OK : Fail(ESQL_E_NOTAVAILABLE, name);
}

int32_t CheckName(std::string_view name) {
  return EsqlIsIdentifier(name) ? ESQL_OK : Fail(ESQL_E_BADNAME, name);
}

// SET ROLE: the role must be a role of sysusers and, when the database records grants of
// roles, granted to the user or to public.
int32_t RunSetRole(const StmtRec& st) {
  EsqlState& s = State();
  if (st.Role.empty()) {
    s.Role.clear();
    return ESQL_OK;
  }
  std::string v;
  if (!QueryText(s.Db,
                 "select count(*) from sysusers where rtrim(username) = ?1 and usertype = 'G'",
                 {st.Role}, v) ||
      v == "0")
    return Fail(ESQL_E_NOROLE, st.Role);
  if (QueryText(s.Db, "select count(*) from sqlite_master where name = 'sysroleauth'", {}, v) &&
      v != "0") {
    std::string user;
    CurrentUser(user);
    if (!QueryText(s.Db,
                   "select count(*) from sysroleauth where rtrim(rolename) = ?1 and "
                   "rtrim(grantee) in (?2, 'public')",
                   {st.Role, user}, v) ||
        v == "0")
      return Fail(ESQL_E_ROLENOTGRANTED, st.Role);
  }
  s.Role = st.Role;
  return ESQL_OK;
}

}  // namespace

// ---- Status ----

const Sqlca& GetSqlca() { return State().Ca; }

// ---- Facts shared with the utilities ----

bool EsqlIsIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128 || !IsIdentStart(text[0])) return false;
  for (char c : text)
    if (!IsIdentChar(c)) return false;
  return true;
}

bool EsqlReadSqlhosts(const std::string& path, std::vector<EsqlSqlhostsEntry>& entries,
                      OSError& err) {
  InitOSError(err);
  entries.clear();
  std::ifstream in(path);
  if (!in) {
    SetOSError(errno ? errno : ENOENT, path.c_str(), err);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::string_view rest = line;
    std::string_view fields[4];
    int n = 0;
    std::size_t i = 0;
    while (i < rest.size() && n < 4) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      std::size_t st = i;
      while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      if (i > st) fields[n++] = rest.substr(st, i - st);
    }
    if (n == 4)
      entries.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                         std::string(fields[3])});
  }
  if (in.bad()) {
    SetOSError(EIO, path.c_str(), err);
    return false;
  }
  return true;
}

bool EsqlLocaleCodeSet(std::string_view locale, std::string& codeset) {
  codeset.clear();
  std::size_t us = locale.find('_');
  std::size_t dot = locale.find('.');
  if (us < 2 || us > 3 || dot != us + 3 || dot + 1 >= locale.size()) return false;
  for (std::size_t k = 0; k < dot; ++k)
    if (k != us && !std::isalpha(static_cast<unsigned char>(locale[k]))) return false;
  std::string_view cs = locale.substr(dot + 1);
  std::size_t at = cs.find('@');
  if (at != std::string_view::npos) {
    if (at + 1 >= cs.size()) return false;
    cs = cs.substr(0, at);
  }
  if (cs.empty()) return false;
  for (char c : cs) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    codeset += Lower(c);
  }
  static const struct {
    const char* Alias;
    const char* Name;
  } kAliases[] = {{"8859-1", "819"},
                  {"57372", "utf8"},
                  {"utf-8", "utf8"},
                  {"cp1252", "1252"},
                  {"8859-2", "912"}};
  for (const auto& a : kAliases)
    if (codeset == a.Alias) codeset = a.Name;
  return true;
}

int32_t EsqlCheckLocales(std::string_view clientLocale, std::string_view dbLocale) {
  std::string client, db;
  if (!EsqlLocaleCodeSet(clientLocale, client) || !EsqlLocaleCodeSet(dbLocale, db))
    return ESQL_E_LOCALELOAD;
  if (client == db || db == "utf8") return ESQL_OK;
  return ESQL_E_LOCALEMISMATCH;
}

// ---- Connection ----

int32_t EsqlDatabase(std::string_view name) {
  Begin();
  EsqlState& s = State();
  std::string_view dbName = name, serverPart;
  std::size_t at = name.find('@');
  if (at != std::string_view::npos) {
    dbName = name.substr(0, at);
    serverPart = name.substr(at + 1);
  }
  if (!EsqlIsIdentifier(dbName) || (at != std::string_view::npos && serverPart.empty()))
    return Fail(ESQL_E_BADNAME, name);
  CloseCurrent();
  std::string server = serverPart.empty() ? EnvOr("INFORMIXSERVER", "") : std::string(serverPart);
  std::string dir;
  if (int32_t rc = FindServerDir(server, dir); rc != ESQL_OK) return rc;
  std::string path = dir + "/" + std::string(dbName) + ".db";
  if (!FileExists(path)) return Fail(ESQL_E_NODATABASE, dbName);
  std::string clientLocale = EnvOr("CLIENT_LOCALE", kDefaultLocale);
  std::string dbLocaleEnv = EnvOr("DB_LOCALE", clientLocale.c_str());
  if (int32_t rc = EsqlCheckLocales(clientLocale, dbLocaleEnv); rc != ESQL_OK)
    return Fail(rc, rc == ESQL_E_LOCALELOAD ? std::string_view(clientLocale) : dbName);
  std::string locale;
  ReadDatabaseLocale(dir, dbName, locale);
  sqlite3* db = nullptr;
  // The runtime is single-threaded: the connection needs no mutex, which every column read
  // of a fetch would otherwise take and release.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    db = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (rc != SQLITE_OK || !HasCatalog(db, "main")) {
    sqlite3_close_v2(db);
    return Fail(ESQL_E_NODATABASE, dbName);
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_progress_handler(db, kProgressSteps, InterruptProgress, nullptr);
  s.Db = db;
  s.Database.assign(dbName);
  s.Server = server;
  s.DataDir = dir;
  s.Locale = locale;
  std::string envCs, dbCs;
  if (EsqlLocaleCodeSet(dbLocaleEnv, envCs) && EsqlLocaleCodeSet(locale, dbCs) && envCs != dbCs) {
    s.Ca.sqlwarn[0] = 'W';
    s.Ca.sqlwarn[7] = 'W';
  }
  return ESQL_OK;
}

int32_t EsqlCloseDatabase() {
  Begin();
  if (!State().Db) return Fail(ESQL_E_NODBSELECTED);
  CloseCurrent();
  return ESQL_OK;
}

void sqlexit() {
  Begin();
  CloseCurrent();
  State().Server.clear();
  State().DataDir.clear();
}

bool EsqlIsConnected() { return State().Db != nullptr; }
const std::string& EsqlCurrentDatabase() { return State().Database; }
const std::string& EsqlCurrentServer() { return State().Db ? State().Server : kEmpty; }
const std::string& EsqlDatabaseLocale() { return State().Locale; }
const std::string& EsqlCurrentRole() { return State().Role; }

// ---- Statements ----

int32_t EsqlPrepare(std::string_view stmt, std::string_view text) {
  Begin();
  EsqlState& s = State();
  if (int32_t rc = CheckName(stmt); rc != ESQL_OK) return rc;
  if (!s.Db) return Fail(ESQL_E_NODBSELECTED);
  ParsedText p;
  if (!PreParse(text, s.Database, p)) return Fail(ESQL_E_SYNTAX);
  auto rec = std::make_shared<StmtRec>();
  rec->Type = StmtTypeOf(p);
  if (p.FirstWord == "set" && p.SecondWord == "role") {
    if (!ParseRoleOperand(std::string_view(p.Sql).substr(p.AfterSecond), rec->Role))
      return Fail(ESQL_E_SYNTAX);
    rec->Kind = StmtKind::SetRole;
  } else {
    if (int32_t rc = AttachRefs(p); rc != ESQL_OK) return rc;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(s.Db, p.Sql.c_str(), static_cast<int>(p.Sql.size()), 0, &rec->St,
                           &tail) != SQLITE_OK)
      return FailFromSqlite(s.Db, OpKind::Prepare);
    if (!rec->St) return Fail(ESQL_E_SYNTAX);  // nothing but blanks and comments
    // Only blanks, comments and semicolons may follow the statement.
    sqlite3_stmt* extra = nullptr;
    if (tail && *tail) {
      if (sqlite3_prepare_v2(s.Db, tail, -1, &extra, nullptr) != SQLITE_OK || extra) {
        sqlite3_finalize(extra);
        return Fail(ESQL_E_SYNTAX);
      }
    }
    if (sqlite3_column_count(rec->St) > 0) {
      rec->IsSelect = true;
      rec->Type = ESQL_SQ_SELECT;
      DescribeColumns(s.Db, rec->St, rec->Columns);
    }
  }
  auto it = s.Statements.find(stmt);
  if (it != s.Statements.end())
    it->second = std::move(rec);
  else
    s.Statements.emplace(std::string(stmt), std::move(rec));
  return ESQL_OK;
}

int32_t EsqlDescribe(std::string_view stmt, std::string_view desc) {
  Begin();
  EsqlState& s = State();
  StmtPtr* st = Find(s.Statements, stmt);
  if (!st) return Fail(ESQL_E_NOTAVAILABLE, stmt);
  Descriptor* d = Find(s.Descriptors, desc);
  if (!d) return Fail(ESQL_E_DESCNOTFOUND, desc);
  const StmtRec& rec = **st;
  int32_t n = static_cast<int32_t>(rec.Columns.size());
  if (n > d->Max) return Fail(ESQL_E_DESCTOOSMALL, desc);
  d->Count = n;
  if (d->Items.size() < static_cast<std::size_t>(n)) d->Items.resize(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    DescItem& it = d->Items[static_cast<std::size_t>(i)];
    it.Info = rec.Columns[static_cast<std::size_t>(i)].Info;
    it.Indicator = -1;
    it.Data.clear();
    it.Data.reserve(64);
  }
  if (!rec.IsSelect) {
    s.Ca.sqlcode = rec.Type;  // the statement type, not an error
    return rec.Type;
  }
  return ESQL_OK;
}

int32_t EsqlExecute(std::string_view stmt, std::string_view desc,
                    std::span<const std::string_view> params) {
  Begin();
  EsqlState& s = State();
  StmtPtr* stp = Find(s.Statements, stmt);
  if (!stp) return Fail(ESQL_E_NOTAVAILABLE, stmt);
  StmtPtr rec = *stp;  // keeps the statement while it runs
  if (!s.Db) return Fail(ESQL_E_NODBSELECTED);
  if (rec->Kind == StmtKind::SetRole) return RunSetRole(*rec);
  Descriptor* d = nullptr;
  if (!desc.empty()) {
    d = Find(s.Descriptors, desc);
    if (!d) return Fail(ESQL_E_DESCNOTFOUND, desc);
  }
  if (int32_t rc = BindParams(rec->St, params); rc != ESQL_OK) return rc;
  int rc = sqlite3_step(rec->St);
  int32_t result = ESQL_OK;
  if (rec->IsSelect) {
    if (rc == SQLITE_ROW) {
      if (d) FillRow(rec->St, *d);
      rc = sqlite3_step(rec->St);
      if (rc == SQLITE_ROW)
        result = Fail(ESQL_E_NOTONEROW);
      else if (rc != SQLITE_DONE)
        result = FailFromSqlite(s.Db, OpKind::Read);
      else
        s.Ca.sqlerrd[2] = 1;
    } else if (rc == SQLITE_DONE) {
      result = Fail(ESQL_NOTFOUND);
    } else {
      result = FailFromSqlite(s.Db, OpKind::Read);
    }
  } else {
    while (rc == SQLITE_ROW) rc = sqlite3_step(rec->St);
    if (rc != SQLITE_DONE)
      result = FailFromSqlite(s.Db, KindOf(*rec));
    else
      s.Ca.sqlerrd[2] = static_cast<int32_t>(sqlite3_changes(s.Db));
  }
  sqlite3_reset(rec->St);
  sqlite3_clear_bindings(rec->St);
  return result;
}

int32_t EsqlDeclare(std::string_view cursor, std::string_view stmt) {
  Begin();
  EsqlState& s = State();
  if (int32_t rc = CheckName(cursor); rc != ESQL_OK) return rc;
  StmtPtr* st = Find(s.Statements, stmt);
  if (!st || !(*st)->IsSelect) return Fail(ESQL_E_NOTAVAILABLE, stmt);
  CursorRec* old = Find(s.Cursors, cursor);
  if (old) {
    if (old->Open && old->Stmt->St) sqlite3_reset(old->Stmt->St);
    *old = CursorRec{*st, false, false};
  } else {
    s.Cursors.emplace(std::string(cursor), CursorRec{*st, false, false});
  }
  return ESQL_OK;
}

int32_t EsqlOpen(std::string_view cursor, std::span<const std::string_view> params) {
  Begin();
  CursorRec* c = Find(State().Cursors, cursor);
  if (!c) return Fail(ESQL_E_NOTAVAILABLE, cursor);
  if (int32_t rc = BindParams(c->Stmt->St, params); rc != ESQL_OK) return rc;
  c->Open = true;
  c->Done = false;
  return ESQL_OK;
}

int32_t EsqlFetch(std::string_view cursor, std::string_view desc) {
  Begin();
  EsqlState& s = State();
  CursorRec* c = Find(s.Cursors, cursor);
  if (!c) return Fail(ESQL_E_NOTAVAILABLE, cursor);
  if (!c->Open) return Fail(ESQL_E_CURSORNOTOPEN, cursor);
  Descriptor* d = Find(s.Descriptors, desc);
  if (!d) return Fail(ESQL_E_DESCNOTFOUND, desc);
  if (c->Done) return Fail(ESQL_NOTFOUND);
  int rc = sqlite3_step(c->Stmt->St);
  if (rc == SQLITE_ROW) {
    FillRow(c->Stmt->St, *d);
    s.Ca.sqlerrd[2] = 1;
    return ESQL_OK;
  }
  c->Done = true;
  if (rc == SQLITE_DONE) return Fail(ESQL_NOTFOUND);
  return FailFromSqlite(s.Db, OpKind::Read);
}

int32_t EsqlClose(std::string_view cursor, EsqlLookup mode) {
  Begin();
  CursorRec* c = Find(State().Cursors, cursor);
  if (!c) return NotDeclared(cursor, mode);
  if (c->Open) {
    sqlite3_reset(c->Stmt->St);
    sqlite3_clear_bindings(c->Stmt->St);
  }
  c->Open = false;
  c->Done = false;
  return ESQL_OK;
}

int32_t EsqlFreeCursor(std::string_view cursor, EsqlLookup mode) {
  Begin();
  EsqlState& s = State();
  auto it = s.Cursors.find(cursor);
  if (it == s.Cursors.end()) return NotDeclared(cursor, mode);
  if (it->second.Open) sqlite3_reset(it->second.Stmt->St);
  s.Cursors.erase(it);
  return ESQL_OK;
}

int32_t EsqlFreeStatement(std::string_view stmt, EsqlLookup mode) {
  Begin();
  EsqlState& s = State();
  auto it = s.Statements.find(stmt);
  if (it == s.Statements.end()) return NotDeclared(stmt, mode);
  s.Statements.erase(it);
  return ESQL_OK;
}

// ---- Descriptors ----

int32_t EsqlAllocateDescriptor(std::string_view desc, int32_t max) {
  Begin();
  EsqlState& s = State();
  if (int32_t rc = CheckName(desc); rc != ESQL_OK) return rc;
  if (max < 1 || max > 32767) return Fail(ESQL_E_DESCINDEX, desc);
  if (Find(s.Descriptors, desc)) return Fail(ESQL_E_DESCEXISTS, desc);
  Descriptor d;
  d.Max = max;
  s.Descriptors.emplace(std::string(desc), std::move(d));
  return ESQL_OK;
}

int32_t EsqlDeallocateDescriptor(std::string_view desc) {
  Begin();
  EsqlState& s = State();
  auto it = s.Descriptors.find(desc);
  if (it == s.Descriptors.end()) return Fail(ESQL_E_DESCNOTFOUND, desc);
  s.Descriptors.erase(it);
  return ESQL_OK;
}

int32_t EsqlGetDescriptorCount(std::string_view desc, int32_t& count) {
  Begin();
  Descriptor* d = Find(State().Descriptors, desc);
  if (!d) return Fail(ESQL_E_DESCNOTFOUND, desc);
  count = d->Count;
  return ESQL_OK;
}

int32_t EsqlGetDescriptorInfo(std::string_view desc, int32_t item, EsqlItemInfo& out) {
  DescItem* it = FindItem(desc, item);
  if (!it) return State().Ca.sqlcode;
  out.Type = it->Info.Type;
  out.Length = it->Info.Length;
  out.Name.assign(it->Info.Name);
  out.Precision = it->Info.Precision;
  out.Scale = it->Info.Scale;
  out.Nullable = it->Info.Nullable;
  return ESQL_OK;
}

int32_t EsqlGetDescriptorText(std::string_view desc, int32_t item, std::string_view& text,
                              int16_t& indicator) {
  DescItem* it = FindItem(desc, item);
  if (!it) return State().Ca.sqlcode;
  indicator = it->Indicator;
  text = it->Data;
  return ESQL_OK;
}

int32_t EsqlGetDescriptorChar(std::string_view desc, int32_t item, char* buf, std::size_t size,
                              int16_t& indicator) {
  DescItem* it = FindItem(desc, item);
  if (!it) return State().Ca.sqlcode;
  if (!buf || size == 0) return Fail(ESQL_E_CONVERT);
  indicator = it->Indicator;
  std::size_t n = it->Data.size() < size - 1 ? it->Data.size() : size - 1;
  std::memcpy(buf, it->Data.data(), n);
  std::memset(buf + n, ' ', size - 1 - n);
  buf[size - 1] = '\0';
  return ESQL_OK;
}

int32_t EsqlGetDescriptorDate(std::string_view desc, int32_t item, int32_t& jdate,
                              int16_t& indicator) {
  int32_t rc;
  DescItem* it = ValueItem(desc, item, indicator, rc);
  if (!it) return rc;
  if (it->Info.Type == ESQL_DATE) {
    if (it->ConvError) return Fail(it->ConvError);
    jdate = it->DateValue;
    return ESQL_OK;
  }
  if (it->Storage == SQLITE_INTEGER) {
    jdate = static_cast<int32_t>(it->IntValue);
    return ESQL_OK;
  }
  rc = EsqlDateFromText(it->Data, jdate);
  return rc == ESQL_OK ? ESQL_OK : Fail(rc);
}

int32_t EsqlGetDescriptorDatetime(std::string_view desc, int32_t item, EsqlDatetime& value,
                                  int16_t& indicator) {
  return GetConvertedValue(desc, item, ESQL_DATETIME, &DescItem::DtValue, value, indicator);
}

int32_t EsqlGetDescriptorInterval(std::string_view desc, int32_t item, EsqlInterval& value,
                                  int16_t& indicator) {
  return GetConvertedValue(desc, item, ESQL_INTERVAL, &DescItem::IvValue, value, indicator);
}

int32_t EsqlGetDescriptorInt(std::string_view desc, int32_t item, int64_t& value,
                             int16_t& indicator) {
  int32_t rc;
  DescItem* it = ValueItem(desc, item, indicator, rc);
  if (!it) return rc;
  if (it->Storage == SQLITE_INTEGER) {
    value = it->IntValue;
    return ESQL_OK;
  }
  return NumberFromText(it->Data, value);
}

int32_t EsqlGetDescriptorDouble(std::string_view desc, int32_t item, double& value,
                                int16_t& indicator) {
  int32_t rc;
  DescItem* it = ValueItem(desc, item, indicator, rc);
  if (!it) return rc;
  if (it->Storage == SQLITE_INTEGER || it->Storage == SQLITE_FLOAT) {
    value = it->Storage == SQLITE_INTEGER ? static_cast<double>(it->IntValue) : it->DoubleValue;
    return ESQL_OK;
  }
  return NumberFromText(it->Data, value);
}

// ---- Tests ----

void EsqlInterrupt() { g_interrupted = 1; }

void EsqlClearInterrupt() { g_interrupted = 0; }

void EsqlResetForTests() {
  g_interrupted = 0;
  sqlexit();
  EsqlState& s = State();
  s.Descriptors.clear();
  Begin();
}

}  // namespace tak
