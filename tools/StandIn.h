// What the stand-in installation utilities share about a stand-in server: how a server name
// leads to its data directory (sqlhosts), how onconfig parameters are read, and how a
// database file with the catalog tables is created and registered in sysmaster.db. The
// client runtime (esqlc) reads the same files; it only reads them, so creating databases
// lives here, used by `dbaccess` (CREATE DATABASE) and `mksandbox` (sysmaster). Operations
// return true on success and fill the OSError passed last (errno, or -1 with the SQLite
// message). Header-only: every utility is one program.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "esqlc/esqlc.h"
#include "formats/ExtFiles.h"
#include "manager/TAV_Errors.h"
#include "os/ExtUtils.h"

namespace tak {

// ---- Small helpers ----

// The value of an environment variable; "" when unset.
inline std::string StandInEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The login name of the effective user ("informix" when the system knows none).
inline std::string StandInUserName() {
  UserProperties user;
  OSError err;
  if (__GetUserProperties(user, err) && !user.EffUserName.empty()) return user.EffUserName;
  return "informix";
}

// ---- Finding a server ----

// How looking a server up in sqlhosts ended; each failure carries the error number a client
// gets for it.
enum StandInLookup : int32_t {
  STANDIN_FOUND = 0,
  STANDIN_NO_SERVER_NAME = ESQL_E_NOSERVERENV,    // INFORMIXSERVER unset or empty
  STANDIN_NOT_LISTED = ESQL_E_NOTINSQLHOSTS,      // no sqlhosts file, or no entry for the server
  STANDIN_OTHER_PROTOCOL = ESQL_E_CONNECTFAILED,  // entry of a protocol served elsewhere
  STANDIN_NO_DATA_DIR = ESQL_E_CANNOTCONNECT,     // service field not an existing directory
};

// The sqlhosts file: INFORMIXSQLHOSTS, or $INFORMIXDIR/etc/sqlhosts when that is unset or
// empty; "" when neither is set.
inline std::string StandInSqlhostsPath() {
  std::string path = StandInEnv("INFORMIXSQLHOSTS");
  if (!path.empty()) return path;
  std::string dir = StandInEnv("INFORMIXDIR");
  if (dir.empty()) return std::string();
  return dir + "/etc/sqlhosts";
}

// The data directory of `server` from its sqlhosts entry (protocol "onsqlite", service the
// absolute path of the directory, trailing '/' removed). The directory is not checked for
// the off-line marker: that is the caller's business.
inline StandInLookup StandInFindDataDir(const std::string& server, std::string& dir) {
  dir.clear();
  if (server.empty()) return STANDIN_NO_SERVER_NAME;
  std::string path = StandInSqlhostsPath();
  if (path.empty()) return STANDIN_NOT_LISTED;
  std::vector<EsqlSqlhostsEntry> entries;
  OSError err;
  if (!EsqlReadSqlhosts(path, entries, err)) return STANDIN_NOT_LISTED;
  for (const EsqlSqlhostsEntry& e : entries) {
    if (e.Server != server) continue;
    if (e.Protocol != "onsqlite") return STANDIN_OTHER_PROTOCOL;
    dir = e.Service;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir[0] != '/' || !__DirExists(dir.c_str())) return STANDIN_NO_DATA_DIR;
    return STANDIN_FOUND;
  }
  return STANDIN_NOT_LISTED;
}

// True when the server whose data directory is `dir` is down (the off-line marker exists).
inline bool StandInIsOffline(const std::string& dir) {
  return ::access((dir + "/offline").c_str(), F_OK) == 0;
}

// ---- onconfig files ----

// The value of parameter `key` in an onconfig file: the first line whose first field is the
// key (lines starting with '#' and the rest of a line from '#' are comments); the value is
// the second field, "" when the line has none. False when the file cannot be read or has no
// such line.
inline bool StandInOnconfigValue(const std::string& path, std::string_view key,
                                 std::string& value) {
  value.clear();
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::size_t i = 0;
    auto field = [&]() {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t st = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      return std::string_view(line).substr(st, i - st);
    };
    if (field() != key) continue;
    value.assign(field());
    return true;
  }
  return false;
}

// The onconfig file of a server installation: $INFORMIXDIR/etc/$ONCONFIG, ONCONFIG defaulting
// to "onconfig"; "" when INFORMIXDIR is not set. ONCONFIG names a file in etc/, so a value
// holding '/' is refused ("").
inline std::string StandInOnconfigPath() {
  std::string dir = StandInEnv("INFORMIXDIR");
  std::string name = StandInEnv("ONCONFIG");
  if (name.empty()) name = "onconfig";
  if (dir.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::string();
  return dir + "/etc/" + name;
}

// ---- Catalog databases ----

// An open SQLite handle, closed with the object.
struct StandInDb {
  sqlite3* Db = nullptr;
  StandInDb() = default;
  StandInDb(const StandInDb&) = delete;
  StandInDb& operator=(const StandInDb&) = delete;
  ~StandInDb() {
    if (Db) sqlite3_close_v2(Db);
  }
};

inline bool StandInSqliteFail(sqlite3* db, const std::string& path, OSError& err) {
  SetOSError(-1, path.c_str(), err);
  OverruleOSErrMess(db ? sqlite3_errmsg(db) : "cannot open database file", err);
  return false;
}

// Opens an existing database file for reading and writing.
inline bool StandInOpen(const std::string& path, StandInDb& db, OSError& err) {
  InitOSError(err);
  if (sqlite3_open_v2(path.c_str(), &db.Db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return StandInSqliteFail(db.Db, path, err);
  sqlite3_busy_timeout(db.Db, 5000);
  return true;
}

// Runs statements with text parameters ?1, ?2, ... bound to `params` (each statement of
// `sql` gets the same parameters).
inline bool StandInExec(sqlite3* db, std::string_view sql, const std::vector<std::string>& params,
                        const std::string& path, OSError& err) {
  std::string text(sql);
  const char* rest = text.c_str();
  while (rest && *rest) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &st, &tail) != SQLITE_OK)
      return StandInSqliteFail(db, path, err);
    rest = tail;
    if (!st) continue;  // blanks after the last statement
    int n = sqlite3_bind_parameter_count(st);
    for (int k = 1; k <= n && static_cast<std::size_t>(k) <= params.size(); ++k)
      sqlite3_bind_text(st, k, params[static_cast<std::size_t>(k - 1)].c_str(), -1,
                        SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return StandInSqliteFail(db, path, err);
  }
  return true;
}

// The catalog every database holds. systables keeps the server version as the owner of the
// row ' VERSION' (tabid 99, as the server keeps it); user tables get tabids from 100 on.
// sysusers gets the creator as DBA ('D') and public with connect privilege ('C').
inline constexpr const char* kStandInCatalogSql = R"SQL(
create table systables (
  tabname varchar(128) not null,
  owner char(32) not null,
  partnum integer,
  tabid integer primary key,
  rowsize smallint,
  ncols smallint,
  nindexes smallint,
  nrows float,
  created date,
  tabtype char(1),
  locklevel char(1)
);
create unique index systables_name on systables (tabname, owner);
create table sysusers (
  username char(32) not null primary key,
  usertype char(1) not null,
  priority smallint,
  password char(16),
  defrole char(32)
);
insert into systables values
  ('systables', 'informix', 1048578, 1, 500, 11, 2, 0, date('now'), 'T', 'R');
insert into systables values
  ('sysusers', 'informix', 1048579, 2, 113, 5, 1, 0, date('now'), 'T', 'R');
insert into systables values
  (' VERSION', ?1, 0, 99, 0, 0, 0, 0, date('now'), 'T', 'R');
insert into sysusers values (?2, 'D', 9, null, null);
insert or ignore into sysusers values ('public', 'C', 5, null, null);
)SQL";

// What sysmaster adds: the list of databases and their locales.
inline constexpr const char* kStandInMasterSql = R"SQL(
create table sysdatabases (
  name varchar(128) not null primary key,
  partnum integer,
  owner char(32),
  created date,
  is_logging integer,
  is_buff_log integer,
  is_ansi integer,
  is_nls integer,
  flags smallint
);
create table sysdbslocale (
  dbs_dbsname varchar(128) not null primary key,
  dbs_collate char(32)
);
insert into systables values
  ('sysdatabases', 'informix', 1048580, 3, 300, 9, 1, 0, date('now'), 'T', 'R');
insert into systables values
  ('sysdbslocale', 'informix', 1048581, 4, 160, 2, 1, 0, date('now'), 'T', 'R');
)SQL";

// Creates the new database file `path` with the catalog tables (and, for sysmaster, the
// database list), the version `version` and `owner` as its DBA. The file must not exist
// (EEXIST otherwise); a failure removes what was created.
inline bool StandInCreateDatabaseFile(const std::string& path, bool isMaster,
                                      const std::string& owner, const std::string& version,
                                      OSError& err) {
  InitOSError(err);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) {
    SetOSError(errno, path.c_str(), err);
    return false;
  }
  ::close(fd);  // SQLite takes an empty file for a new database
  bool ok = false;
  {
    StandInDb db;
    if (StandInOpen(path, db, err)) {
      std::string sql = "begin;";
      sql += kStandInCatalogSql;
      if (isMaster) sql += kStandInMasterSql;
      sql += "commit;";
      ok = StandInExec(db.Db, sql, {version, owner}, path, err);
    }
  }
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// Registers database `name` in the sysmaster.db of `dataDir` with its owner, locale and
// logging mode (0 none, 1 buffered, 2 unbuffered, 3 ANSI). A name already listed is EEXIST.
inline bool StandInRegisterDatabase(const std::string& dataDir, const std::string& name,
                                    const std::string& owner, const std::string& locale,
                                    int logging, OSError& err) {
  std::string path = dataDir + "/sysmaster.db";
  StandInDb db;
  if (!StandInOpen(path, db, err)) return false;
  std::string sql =
      "begin immediate;"
      "insert into sysdatabases (name, partnum, owner, created, is_logging, is_buff_log, is_ansi,"
      " is_nls, flags) values (?1, 1048576 + (select count(*) from sysdatabases), ?2,"
      " date('now'), ?3 <> '0', ?3 = '1', ?3 = '3', 1, 0);"
      "insert into sysdbslocale (dbs_dbsname, dbs_collate) values (?1, ?4);"
      "commit;";
  if (!StandInExec(db.Db, sql, {name, owner, std::to_string(logging), locale}, path, err)) {
    bool duplicate = sqlite3_extended_errcode(db.Db) == SQLITE_CONSTRAINT_PRIMARYKEY;
    sqlite3_exec(db.Db, "rollback", nullptr, nullptr, nullptr);
    if (duplicate) SetOSError(EEXIST, name.c_str(), err);
    return false;
  }
  return true;
}

// True when `name` is listed in sysdatabases of the data directory.
inline bool StandInIsRegistered(const std::string& dataDir, const std::string& name) {
  StandInDb db;
  std::string path = dataDir + "/sysmaster.db";
  if (sqlite3_open_v2(path.c_str(), &db.Db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return false;
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db.Db, "select 1 from sysdatabases where rtrim(name) = ?1", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return found;
}

// The server version: the owner of the systables row ' VERSION' in sysmaster.db (blanks at
// the end removed). False when the file or the row cannot be read.
inline bool StandInReadVersion(const std::string& dataDir, std::string& version) {
  version.clear();
  StandInDb db;
  std::string path = dataDir + "/sysmaster.db";
  if (sqlite3_open_v2(path.c_str(), &db.Db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return false;
  sqlite3_busy_timeout(db.Db, 2000);
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db.Db, "select owner from systables where tabname = ' VERSION'", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    if (t) version = reinterpret_cast<const char*>(t);
    while (!version.empty() && version.back() == ' ') version.pop_back();
    found = !version.empty();
  }
  sqlite3_finalize(st);
  return found;
}

}  // namespace tak
