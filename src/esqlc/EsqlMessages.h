// Error numbers, SQLSTATE values and message texts of the database client runtime.
//
// The runtime reports the numbers a client of the real server reports for the same
// failures (table below); `rgetlmsg` reads their texts from the message file of the client
// installation, which `EsqlWriteMessageFile` writes from the built-in table (the sandbox
// builder and `finderr` use it). Single-threaded.
//
// Message file: $INFORMIXDIR/msg/errmess.txt, UTF-8 text, one message per line written as
// the signed decimal number, one TAB and the text ("-206<TAB>The specified table (%s) is not
// in the database."). Blank lines and lines starting with '#' are skipped; the first line
// for a number wins; texts keep their "%s" where the object of the error (sqlca.sqlerrm)
// belongs.
//
// Error table (code, SQLSTATE, when):
//      0 00000  success
//    100 02000  FETCH past the last row; EXECUTE of a SELECT without rows
//   -201 42000  syntax error (also a SET ROLE whose role is not an identifier)
//   -206 42S02  unknown table (sqlerrm: the table)
//   -213 IX000  statement interrupted (EsqlInterrupt)
//   -217 42S22  unknown column (sqlerrm: the column)
//   -239 23000  duplicate value in a unique index (primary key)
//   -240 IX000  a DELETE failed otherwise
//   -244 IX000  a read failed (sqlerrd[1] = -107 when the database was locked)
//   -254 07001  wrong number of parameter values for the statement's placeholders
//   -268 23000  unique constraint violated
//   -271 IX000  an INSERT failed otherwise
//   -284 21000  EXECUTE of a SELECT that returned more than one row
//   -310 42S01  table already exists;  -316 index already exists
//   -324 IX000  ambiguous column
//   -329 IX000  database not found (missing file, or a file without systables/sysusers)
//   -346 IX000  an UPDATE (or any other statement) failed otherwise
//   -349 IX000  no current database (PREPARE, CLOSE DATABASE without DATABASE)
//   -354 IX000  database, statement, cursor or descriptor name not a valid identifier
//   -391 23000  NULL into a NOT NULL column
//   -400 24000  FETCH on a cursor that is not open
//   -404 IX000  unknown cursor or statement name (strict look-up)
//   -530 23000  check constraint failed;  -691 foreign key missing
//   -674 IX000  unknown function
//   -908 08004  server down (data directory has the `offline` marker) or a sqlhosts entry
//               whose protocol this runtime does not serve
//   -930 08001  the server's data directory (sqlhosts service field) or its sysmaster.db
//               is missing or unreadable
//  -1204 22008  invalid year;  -1205 invalid month;  -1206 invalid day (rmdyjul)
//  -1210 22008  day number outside the years 1..9999 (rjulmdy)
//  -1218 22008  stored DATE text not YYYY-MM-DD
//  -1227 ...    message file not found;  -1228 number not in the file;  -1231 read error;
//  -1232        buffer too small (rgetlmsg)
//  -1260 IX000  value cannot be converted to the requested host type
//  -1262..-1268 22007  DATETIME/INTERVAL text or qualifier errors (see EsqlTypes.h)
// -19804 28000  SET ROLE: no role of that name in sysusers (usertype 'G')
// -19805 28000  SET ROLE: role not granted to the user (sysroleauth, when present)
// -23101 IX000  CLIENT_LOCALE or DB_LOCALE not of the form language_territory.codeset
// -23197 IX000  CLIENT_LOCALE not accepted for DB_LOCALE (locale rule in esqlc.h)
// -25560 IX000  INFORMIXSERVER not set
// -25596 08001  INFORMIXSERVER not listed in the sqlhosts file (or the file is unreadable)
//   -476 IX000  descriptor item number outside 1..COUNT (or outside 1..MAX)
//   -477 IX000  descriptor not allocated
//   -478 IX000  descriptor already allocated
//   -479 IX000  DESCRIBE: more columns than the descriptor's MAX
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ErrorRecord.h"

namespace tak {

// ---- Error numbers ----
enum EsqlErrorCode : int32_t {
  ESQL_OK = 0,
  ESQL_NOTFOUND = 100,
  ESQL_E_SYNTAX = -201,
  ESQL_E_NOTABLE = -206,
  ESQL_E_INTERRUPTED = -213,
  ESQL_E_NOCOLUMN = -217,
  ESQL_E_DUPINDEX = -239,
  ESQL_E_DELETE = -240,
  ESQL_E_READ = -244,
  ESQL_E_HOSTVARS = -254,
  ESQL_E_UNIQUE = -268,
  ESQL_E_INSERT = -271,
  ESQL_E_NOTONEROW = -284,
  ESQL_E_TABLEEXISTS = -310,
  ESQL_E_INDEXEXISTS = -316,
  ESQL_E_AMBIGUOUS = -324,
  ESQL_E_NODATABASE = -329,
  ESQL_E_UPDATE = -346,
  ESQL_E_NODBSELECTED = -349,
  ESQL_E_BADNAME = -354,
  ESQL_E_NOTNULL = -391,
  ESQL_E_CURSORNOTOPEN = -400,
  ESQL_E_NOTAVAILABLE = -404,
  ESQL_E_DESCINDEX = -476,
  ESQL_E_DESCNOTFOUND = -477,
  ESQL_E_DESCEXISTS = -478,
  ESQL_E_DESCTOOSMALL = -479,
  ESQL_E_CHECK = -530,
  ESQL_E_NOROUTINE = -674,
  ESQL_E_FOREIGNKEY = -691,
  ESQL_E_CONNECTFAILED = -908,
  ESQL_E_CANNOTCONNECT = -930,
  ESQL_E_BADYEAR = -1204,
  ESQL_E_BADMONTH = -1205,
  ESQL_E_BADDAY = -1206,
  ESQL_E_JULRANGE = -1210,
  ESQL_E_DATECONV = -1218,
  ESQL_E_MSGFILE = -1227,
  ESQL_E_MSGNUMBER = -1228,
  ESQL_E_MSGSEEK = -1231,
  ESQL_E_MSGBUFFER = -1232,
  ESQL_E_CONVERT = -1260,
  ESQL_E_DTDIGITS = -1261,
  ESQL_E_DTNONNUMERIC = -1262,
  ESQL_E_DTRANGE = -1263,
  ESQL_E_DTEXTRA = -1264,
  ESQL_E_DTOVERFLOW = -1265,
  ESQL_E_DTINCOMPATIBLE = -1266,
  ESQL_E_DTQUALIFIER = -1268,
  ESQL_E_NOROLE = -19804,
  ESQL_E_ROLENOTGRANTED = -19805,
  ESQL_E_LOCALELOAD = -23101,
  ESQL_E_LOCALEMISMATCH = -23197,
  ESQL_E_NOSERVERENV = -25560,
  ESQL_E_NOTINSQLHOSTS = -25596,
};

// ---- Built-in table ----
// The SQLSTATE of a code ("00000" for 0, "02000" for 100, "IX000" for codes not in the table).
const char* EsqlSqlStateOf(int32_t code);
// The built-in message text of a code, or nullptr when the table has none.
const char* EsqlBuiltinMessage(int32_t code);

// ---- Message file ----
// Path of the message file below a client installation directory.
void EsqlMessageFilePath(std::string_view informixdir, std::string& path);
// Writes the built-in table as a message file (creating its msg/ directory's last level
// only is the caller's business: the directory must exist). False with the OS error when the
// file cannot be written; a partly written file is removed.
bool EsqlWriteMessageFile(const std::string& path, OSError& err);
// Looks a number up in the message file at `path`: 0 with the text, -1227 when the file cannot
// be opened, -1228 when the number is not in it, -1231 on a read error.
int32_t EsqlLookupMessage(const std::string& path, int32_t msgnum, std::string& text);

// rgetlmsg: the text of msgnum from $INFORMIXDIR/msg/errmess.txt (INFORMIXDIR read now) into
// msgstr (lenmsgstr bytes including the terminator); *msglen gets the text's length (may be
// null). Returns 0, -1227 (no INFORMIXDIR or no file), -1228 (unknown number), -1231 (read
// error) or -1232 (msgstr too small: msgstr is then empty, *msglen the needed length).
int32_t rgetlmsg(int32_t msgnum, char* msgstr, int32_t lenmsgstr, int32_t* msglen);

}  // namespace tak
