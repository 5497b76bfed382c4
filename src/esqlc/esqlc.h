// The database client runtime: one connection to a database of a stand-in server whose
// databases are SQLite files, and the dynamic-SQL statements the query layer issues on it
// (DATABASE, CLOSE DATABASE, PREPARE, DESCRIBE, ALLOCATE/GET/DEALLOCATE DESCRIPTOR,
// DECLARE/OPEN/FETCH/CLOSE/FREE, EXECUTE, SET ROLE). Every statement operation returns its
// SQLCODE (0 success, 100 no data, a positive statement type from DESCRIBE, a negative error
// number of EsqlMessages.h) and leaves the same status in the process-wide `sqlca` record.
// Single-threaded; one connection per process.
//
// Finding the server (read at every DATABASE): INFORMIXSERVER names the server (unset or
// empty: -25560); the sqlhosts file is INFORMIXSQLHOSTS, or $INFORMIXDIR/etc/sqlhosts when
// that is unset or empty. sqlhosts lines: '#' starts a comment, fields are separated by
// white space, entries have at least four fields (server protocol host service). The server
// must have an entry (else -25596); an entry with the protocol "onsqlite" is served here and
// its service field is the absolute path of the server's data directory; any other protocol
// gives -908. A database name "db@server" uses that server instead of INFORMIXSERVER.
//
// Data directory: <dir>/offline present = server down (-908). <dir>/sysmaster.db must exist
// (else -930); it holds sysdatabases, sysdbslocale (dbs_dbsname, dbs_collate) and systables.
// Database <name> is the file <dir>/<name>.db; a name must be an identifier (letters, digits,
// '_', '$', first not a digit, at most 128 bytes; else -354), so it never leaves the
// directory. A database file must hold the tables systables and sysusers (else -329, as for
// a missing file). Nothing else is required: plain SQLite tools can create one.
//
// Locales: a database's locale is its sysdbslocale row in sysmaster.db ("en_us.819" when it
// has none). CLIENT_LOCALE defaults to "en_us.819"; DB_LOCALE defaults to CLIENT_LOCALE.
// Both must read language_territory.codeset[@modifier] (else -23101). Code sets are compared
// case-insensitively after mapping the aliases 819 = 8859-1, 57372 = utf8 = utf-8,
// 1252 = cp1252, 912 = 8859-2. The rule: CLIENT_LOCALE is accepted for DB_LOCALE when both
// have the same code set, or when DB_LOCALE's code set is utf8 (every code set converts into
// Unicode); otherwise the connect fails with -23197 (a UTF-8 client is refused by an
// 8859-1 database, whose code set cannot hold every character it may send). So a database
// whose locale is en_us.utf8 accepts the UTF-8 client locale, one whose locale is en_us.819
// accepts only a client of code set 819. When DB_LOCALE's code set differs from the
// database's own locale the connect succeeds with sqlwarn[0] and sqlwarn[7] set to 'W'.
//
// Types: result columns are described from their declared types (EsqlTypes.h). In a
// CREATE TABLE, DATETIME and INTERVAL types must be quoted for SQLite ("DATETIME YEAR TO
// SECOND"); the runtime quotes them itself in statements it prepares. Expression columns
// (no declared type) are described by this rule, on the column's text: count(...) INTEGER;
// sum(...) and avg(...) FLOAT; an integer literal INTEGER; a numeric literal with a point
// FLOAT; a quoted literal CHAR of its length; everything else CHAR(32767). All expression
// columns are nullable. Their NAME: an alias as written; else "(count(*))" for count(*),
// "(count)", "(sum)", "(avg)", "(min)", "(max)" for those aggregates, "(constant)" for a
// literal and "(expression)" for the rest.
//
// Statements: ordinary SQL goes to SQLite. The runtime handles SET ROLE name|'name'|NONE|
// NULL|DEFAULT (the role must be an identifier, else -201, and a row of sysusers with
// usertype 'G'; when the database has a table sysroleauth(rolename, grantee) the role must
// be granted there to the current user or to public), Informix comments in braces, and
// names "db:table", "db:owner.table" and "db@server:table" (the other database is attached
// under its own name; its server must be the current one). DESCRIBE reports the statement
// type of a non-SELECT in SQLCODE (EsqlStmtType).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "esqlc/EsqlMessages.h"
#include "esqlc/EsqlTypes.h"
#include "base/ErrorRecord.h"

namespace tak {

// ---- Status of the last statement ----
struct Sqlca {
  int32_t sqlcode = 0;
  std::string sqlerrm;           // object of the error (table, column, server, database, ...)
  int32_t sqlerrd[6] = {};       // [1] secondary (ISAM) error, [2] rows processed
  char sqlwarn[9] = "        ";  // [0] any warning, [7] DB_LOCALE differs from the database
  char sqlstate[6] = "00000";
};
const Sqlca& GetSqlca();
inline int32_t SQLCODE() { return GetSqlca().sqlcode; }
inline const char* SQLSTATE() { return GetSqlca().sqlstate; }

// ---- Statement types reported by DESCRIBE for non-SELECT statements ----
enum EsqlStmtType : int32_t {
  ESQL_SQ_SELECT = 0,  // DESCRIBE of a SELECT leaves SQLCODE 0
  ESQL_SQ_DATABASE = 1,
  ESQL_SQ_UPDATE = 4,
  ESQL_SQ_DELETE = 5,
  ESQL_SQ_INSERT = 6,
  ESQL_SQ_CREADB = 12,
  ESQL_SQ_DROPDB = 13,
  ESQL_SQ_CRETAB = 14,
  ESQL_SQ_DRPTAB = 15,
  ESQL_SQ_CREIDX = 16,
  ESQL_SQ_DRPIDX = 17,
  ESQL_SQ_GRANT = 18,
  ESQL_SQ_REVOKE = 19,
  ESQL_SQ_RENTAB = 20,
  ESQL_SQ_ALTER = 29,
  ESQL_SQ_STATS = 30,
  ESQL_SQ_CLSDB = 31,
  ESQL_SQ_DELALL = 32,  // DELETE without WHERE
  ESQL_SQ_UPDALL = 33,  // UPDATE without WHERE
  ESQL_SQ_BEGWORK = 34,
  ESQL_SQ_COMMIT = 35,
  ESQL_SQ_ROLLBACK = 36,
  ESQL_SQ_CREVIEW = 40,
  ESQL_SQ_DROPVIEW = 41,
  ESQL_SQ_SETROLE = 79,  // this runtime's value
  ESQL_SQ_OTHER = 99,    // any other statement without result columns
};

// ---- Connection ----
// DATABASE name: closes the current database (and its statements and cursors), then opens
// `name` (or "name@server") on the server found from the environment as described above.
// A failed DATABASE leaves no database open.
int32_t EsqlDatabase(std::string_view name);
// CLOSE DATABASE: frees every statement and cursor and closes the database; -349 when none.
int32_t EsqlCloseDatabase();
// Ends the connection to the server (closing an open database first). Never fails.
void sqlexit();
// Facts of the connection ("" when none).
bool EsqlIsConnected();
const std::string& EsqlCurrentDatabase();
const std::string& EsqlCurrentServer();
const std::string& EsqlDatabaseLocale();  // the open database's own locale
const std::string& EsqlCurrentRole();     // "" when none is set

// ---- Statements and cursors ----
// Names of statements, cursors and descriptors are identifiers (else -354).
// PREPARE: prepares `text` under `stmt`, replacing a statement of that name. A statement
// text may end in ';'; a second statement after it is a syntax error (-201).
int32_t EsqlPrepare(std::string_view stmt, std::string_view text);
// DESCRIBE stmt USING SQL DESCRIPTOR desc: fills COUNT and the items of the descriptor.
// Returns 0 for a SELECT, else the statement type (COUNT then 0).
int32_t EsqlDescribe(std::string_view stmt, std::string_view desc);
// EXECUTE stmt [INTO SQL DESCRIPTOR desc]: runs a statement; sqlerrd[2] gets the rows
// changed. params bind the statement's '?' placeholders as text, in order (their count must
// match, else -254). A SELECT puts its only row into `desc` (100 without rows, -284 with
// more than one; `desc` empty: the row is discarded). For a non-SELECT `desc` supplies no values (a
// described non-SELECT has COUNT 0), so EXECUTE ... USING SQL DESCRIPTOR works as the query
// layer issues it. A statement runs on one SQLite statement: EXECUTE of a statement restarts a
// cursor open on it, and two cursors declared on one statement share its position.
int32_t EsqlExecute(std::string_view stmt, std::string_view desc = {},
                    std::span<const std::string_view> params = {});
// DECLARE cursor FOR stmt (a statement with result columns; else -404). Redeclaring a
// cursor name closes and replaces the old cursor. The cursor keeps the statement alive
// even when `stmt` is freed or prepared anew.
int32_t EsqlDeclare(std::string_view cursor, std::string_view stmt);
// OPEN cursor [USING params]: (re)starts the query; -404 for an undeclared cursor.
int32_t EsqlOpen(std::string_view cursor, std::span<const std::string_view> params = {});
// FETCH cursor USING SQL DESCRIPTOR desc: the next row into the items' DATA and INDICATOR
// (100 and SQLSTATE "02000" after the last row; -400 when the cursor is not open). The
// descriptor must have been described for the cursor's statement (COUNT items are filled).
int32_t EsqlFetch(std::string_view cursor, std::string_view desc);
// Look-up mode for CLOSE and FREE: strict gives -404 for an unknown name; tolerant treats
// an unknown (never declared or already freed) name as done and returns 0.
enum EsqlLookup { ESQL_LOOKUP_STRICT = 0, ESQL_LOOKUP_TOLERANT = 1 };
int32_t EsqlClose(std::string_view cursor, EsqlLookup mode = ESQL_LOOKUP_STRICT);
int32_t EsqlFreeCursor(std::string_view cursor, EsqlLookup mode = ESQL_LOOKUP_STRICT);
int32_t EsqlFreeStatement(std::string_view stmt, EsqlLookup mode = ESQL_LOOKUP_STRICT);

// ---- SQL descriptors ----
// ALLOCATE DESCRIPTOR desc WITH MAX max (max 1..32767; else -476); -478 when allocated.
int32_t EsqlAllocateDescriptor(std::string_view desc, int32_t max);
int32_t EsqlDeallocateDescriptor(std::string_view desc);
// GET DESCRIPTOR desc COUNT.
int32_t EsqlGetDescriptorCount(std::string_view desc, int32_t& count);
// GET DESCRIPTOR desc VALUE item (1-based) TYPE, LENGTH, NAME, PRECISION, SCALE, NULLABLE.
struct EsqlItemInfo {
  int32_t Type = 0;
  int32_t Length = 0;
  std::string Name;
  int32_t Precision = 0;
  int32_t Scale = 0;
  int32_t Nullable = 1;  // 1 nullable, 0 NOT NULL
};
int32_t EsqlGetDescriptorInfo(std::string_view desc, int32_t item, EsqlItemInfo& out);
// GET DESCRIPTOR desc VALUE item DATA, INDICATOR after a FETCH, into a host value of the
// getter's kind. indicator is -1 for SQL NULL (the value is then untouched or empty) and 0
// otherwise. Text forms: character values as stored (CHAR values are not padded), numbers in
// SQLite's text form (DECIMAL and MONEY with a fixed scale written with that many decimals),
// DATE "YYYY-MM-DD", DATETIME and INTERVAL their stored text; BYTE gives its raw bytes.
// EsqlGetDescriptorText: a view of the item's DATA buffer, valid until the next FETCH into
// or DEALLOCATE of the descriptor (no copy).
int32_t EsqlGetDescriptorText(std::string_view desc, int32_t item, std::string_view& text,
                              int16_t& indicator);
// EsqlGetDescriptorChar: like a fixed char host variable of `size` bytes: the text cut to
// size-1 bytes, blank-padded to size-1 and terminated. size 0 is -1260.
int32_t EsqlGetDescriptorChar(std::string_view desc, int32_t item, char* buf, std::size_t size,
                              int16_t& indicator);
// Typed getters; a value that cannot be converted gives -1260 (-1218 for a DATE text).
int32_t EsqlGetDescriptorDate(std::string_view desc, int32_t item, int32_t& jdate,
                              int16_t& indicator);
int32_t EsqlGetDescriptorDatetime(std::string_view desc, int32_t item, EsqlDatetime& value,
                                  int16_t& indicator);
int32_t EsqlGetDescriptorInterval(std::string_view desc, int32_t item, EsqlInterval& value,
                                  int16_t& indicator);
int32_t EsqlGetDescriptorInt(std::string_view desc, int32_t item, int64_t& value,
                             int16_t& indicator);
int32_t EsqlGetDescriptorDouble(std::string_view desc, int32_t item, double& value,
                                int16_t& indicator);

// ---- Interrupting a statement ----
// Asks the statement running now, and every later one, to stop: its SQLite work ends within a
// few thousand steps and the operation fails with -213 (SQLSTATE IX000). Async-signal-safe
// (it only sets a flag), for a termination-signal handler. Closing and ending the connection
// still work while the request stands. EsqlClearInterrupt withdraws it.
void EsqlInterrupt();
void EsqlClearInterrupt();

// ---- Server facts shared with the installation utilities ----
struct EsqlSqlhostsEntry {
  std::string Server;
  std::string Protocol;
  std::string Host;
  std::string Service;
};
// Reads every entry of a sqlhosts file (rules above). False with the OS error when the file
// cannot be read.
bool EsqlReadSqlhosts(const std::string& path, std::vector<EsqlSqlhostsEntry>& entries,
                      OSError& err);
// The code-set part of a locale after alias mapping ("en_us.8859-1" gives "819"); false when
// the text is not a locale.
bool EsqlLocaleCodeSet(std::string_view locale, std::string& codeset);
// The locale rule: 0 when clientLocale is accepted for dbLocale, -23101 or -23197.
int32_t EsqlCheckLocales(std::string_view clientLocale, std::string_view dbLocale);
// True when text is an identifier in the sense above (database, role and object names).
bool EsqlIsIdentifier(std::string_view text);

// ---- Tests ----
// Closes everything and clears the status record and every statement, cursor and descriptor.
void EsqlResetForTests();

}  // namespace tak
