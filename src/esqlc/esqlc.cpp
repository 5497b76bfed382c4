// The database client runtime on SQLite: the process-wide state, the status record, the
// connection and the hooks for tests. Statement text is pre-parsed in esqlc_text.cpp, names
// are looked up in esqlc_lookup.cpp, and statements and descriptors run in
// esqlc_statements.cpp.
#include "esqlc/esqlc.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esqlc/esqlc_internal.h"

namespace tak {

using namespace esqlc_detail;

// ---- Process-wide state ----
// The records are described in esqlc_internal.h.

namespace esqlc_detail {

EsqlState& State() {
  static EsqlState state;
  return state;
}

}  // namespace esqlc_detail

namespace {

// Set by EsqlInterrupt, possibly from a signal handler, so it lives outside EsqlState as a
// lock-free flag. While it is set, the progress handler of the open database ends the
// statement running at that moment (and every later one) with -213.
volatile std::sig_atomic_t g_interrupted = 0;

// SQLite calls this every kProgressSteps virtual-machine steps of a running statement.
constexpr int kProgressSteps = 1000;
int InterruptProgress(void*) { return g_interrupted ? 1 : 0; }

const std::string kEmpty;
constexpr const char* kDefaultLocale = "en_us.819";

}  // namespace

// ---- Status ----

namespace esqlc_detail {

// Starts every statement from a clean status: code 0, no message, all six sqlerrd zero, eight
// blanks in sqlwarn and "00000" in sqlstate. Each copy includes the terminating NUL, so 9 and 6
// bytes fill those arrays exactly.
void Begin() {
  Sqlca& ca = State().Ca;
  ca.sqlcode = 0;
  ca.sqlerrm.clear();
  for (int32_t& d : ca.sqlerrd) d = 0;
  std::memcpy(ca.sqlwarn, "        ", 9);
  std::memcpy(ca.sqlstate, "00000", 6);
}

// Sets only the code, the message, sqlerrd[1] and sqlstate. The other sqlerrd slots and sqlwarn
// keep what Begin left, so callers run Begin first. The six bytes copied from EsqlSqlStateOf fill
// sqlstate.
int32_t Fail(int32_t code, std::string_view errm, int32_t isam) {
  Sqlca& ca = State().Ca;
  ca.sqlcode = code;
  ca.sqlerrm.assign(errm);
  ca.sqlerrd[1] = isam;
  std::memcpy(ca.sqlstate, EsqlSqlStateOf(code), 6);
  return code;
}

}  // namespace esqlc_detail

const Sqlca& GetSqlca() { return State().Ca; }

// ---- Text helpers ----

namespace {

bool DirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty variable counts as unset, so INFORMIXSERVER="" behaves like a missing one. A null
// default gives "".
std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(def ? def : "");
}

}  // namespace

namespace esqlc_detail {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses the reentrant password lookup with a 4096-byte buffer. Any failure, or no entry for the
// effective uid, falls back to USER (empty when unset).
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

bool QueryText(sqlite3* db, const char* sql, std::initializer_list<std::string_view> params,
               std::string& out) {
  // The guard finalizes the statement on every return path, including a failed prepare that leaves
  // St null.
  StmtGuard g;
  if (sqlite3_prepare_v2(db, sql, -1, &g.St, nullptr) != SQLITE_OK) return false;
  // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes SQLite copy each text, since the
  // views need not outlive this call.
  int n = 1;
  for (std::string_view p : params)
    sqlite3_bind_text(g.St, n++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  // Only the first row is read. Both "no row" and an error give false.
  if (sqlite3_step(g.St) != SQLITE_ROW) return false;
  const unsigned char* t = sqlite3_column_text(g.St, 0);
  out.assign(t ? reinterpret_cast<const char*>(t) : "");
  return true;
}

// The schema name is spliced into the SQL inside double quotes, so the caller must have checked it
// is an identifier. The result is true only when both tables exist: a file holding only systables
// counts "1" and fails.
bool HasCatalog(sqlite3* db, std::string_view schema) {
  std::string sql = "select count(*) from \"";
  sql.append(schema);  // an identifier checked by the caller
  sql += "\".sqlite_master where type in ('table','view') and name in ('systables','sysusers')";
  std::string n;
  return QueryText(db, sql.c_str(), {}, n) && n == "2";
}

// ---- Error mapping ----

int32_t FailFromSqlite(sqlite3* db, OpKind kind) {
  // The order of checks decides the code. Interrupt comes first, then known message prefixes, then
  // extended constraint codes, then a fallback chosen by the kind of operation.
  std::string_view msg = sqlite3_errmsg(db);
  int ext = sqlite3_extended_errcode(db);
  // The low byte of an extended code is its primary code, so every interrupt variant maps to
  // ESQL_E_INTERRUPTED.
  if ((ext & 0xff) == SQLITE_INTERRUPT) return Fail(ESQL_E_INTERRUPTED);
  auto after = [&](std::string_view prefix) { return msg.substr(prefix.size()); };
  if (StartsWith(msg, "no such table: ")) {
    std::string_view t = after("no such table: ");
    // For example, "no such table: main.orders" reports "orders".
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
    // For example, "wrong number of arguments to function substr()" reports "substr".
    return Fail(ESQL_E_NOROUTINE, f.substr(0, f.find('(')));
  }
  if (StartsWith(msg, "unknown database "))
    return Fail(ESQL_E_NODATABASE, after("unknown database "));
  if (StartsWith(msg, "table ") && msg.find(" already exists") != std::string_view::npos) {
    std::string_view t = after("table ");
    // For example, "table orders already exists" reports "orders", the text up to the next blank.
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
    // The object is the text after the first ": ". "UNIQUE constraint failed: t.c" gives "t.c"; a
    // message without ": " gives an empty object.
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
  // A busy or locked database also records -107 as the ISAM error in sqlerrd[1]. Every other
  // failure records 0.
  int32_t isam = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? -107 : 0;
  // Update, Other and any unlisted kind keep ESQL_E_UPDATE.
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

}  // namespace esqlc_detail

// ---- Connection ----

namespace {

// Both maps are cleared before the close, so each StmtRec still finalizes its SQLite statement on
// an open connection. Server, DataDir and the descriptors survive; only sqlexit and the test reset
// clear those.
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
  // With duplicate server names, the first entry in the file wins.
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
  // The offline marker is checked before sysmaster.db, so a server marked down gives CONNECTFAILED
  // even when its files are incomplete.
  if (::access((dir + "/offline").c_str(), F_OK) == 0) return Fail(ESQL_E_CONNECTFAILED, server);
  if (!FileExists(dir + "/sysmaster.db")) return Fail(ESQL_E_CANNOTCONNECT, server);
  return ESQL_OK;
}

// The locale of database `name` from the server's sysmaster.db.
void ReadDatabaseLocale(const std::string& dir, std::string_view name, std::string& locale) {
  // The default is set first, so a missing sysmaster.db, a failed query or a blank value all leave
  // "en_us.819".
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
  // Closing runs even after a failed open, because sqlite3_open_v2 can hand back a handle on
  // failure; closing null does nothing.
  sqlite3_close_v2(master);
}

}  // namespace

// "sales@srv1" splits into database "sales" and server "srv1". "sales@" and a non-identifier name
// fail with BADNAME before the current database is closed.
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
  // DB_LOCALE falls back to the client locale's value, so with neither set both are "en_us.819".
  std::string dbLocaleEnv = EnvOr("DB_LOCALE", clientLocale.c_str());
  if (int32_t rc = EsqlCheckLocales(clientLocale, dbLocaleEnv); rc != ESQL_OK)
    return Fail(rc, rc == ESQL_E_LOCALELOAD ? std::string_view(clientLocale) : dbName);
  std::string locale;
  ReadDatabaseLocale(dir, dbName, locale);
  sqlite3* db = nullptr;
  // The runtime is single-threaded: the connection needs no mutex, which every column read
  // of a fetch would otherwise take and release.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // If read-write opening fails, the file is retried read-only. The handle from the failed attempt
  // is closed first, because SQLite may allocate one even on failure.
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    db = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  // The catalog check also rejects a file that SQLite opens but that holds no systables and
  // sysusers; both cases look like a missing database.
  if (rc != SQLITE_OK || !HasCatalog(db, "main")) {
    sqlite3_close_v2(db);
    return Fail(ESQL_E_NODATABASE, dbName);
  }
  // A locked file is retried for up to 2000 ms before SQLITE_BUSY reaches FailFromSqlite.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_progress_handler(db, kProgressSteps, InterruptProgress, nullptr);
  s.Db = db;
  s.Database.assign(dbName);
  s.Server = server;
  s.DataDir = dir;
  s.Locale = locale;
  std::string envCs, dbCs;
  // The warning is set only when both code sets parse and differ. For example, DB_LOCALE
  // en_us.utf8 against a database locale en_us.819 compares two different mapped code sets, so
  // sqlwarn[0] and sqlwarn[7] become 'W'.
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

// Unlike CloseCurrent, this also forgets the server and data directory. Begin leaves a clean
// status, since this never fails.
void sqlexit() {
  Begin();
  CloseCurrent();
  State().Server.clear();
  State().DataDir.clear();
}

bool EsqlIsConnected() { return State().Db != nullptr; }
const std::string& EsqlCurrentDatabase() { return State().Database; }
// The server is reported only while a database is open; kEmpty supplies a lasting reference
// otherwise.
const std::string& EsqlCurrentServer() { return State().Db ? State().Server : kEmpty; }
const std::string& EsqlDatabaseLocale() { return State().Locale; }
const std::string& EsqlCurrentRole() { return State().Role; }

// ---- Tests ----

void EsqlInterrupt() { g_interrupted = 1; }

void EsqlClearInterrupt() { g_interrupted = 0; }

// Descriptors are cleared here because sqlexit keeps them. Begin runs last so the status record is
// clean afterwards.
void EsqlResetForTests() {
  g_interrupted = 0;
  sqlexit();
  EsqlState& s = State();
  s.Descriptors.clear();
  Begin();
}

}  // namespace tak
