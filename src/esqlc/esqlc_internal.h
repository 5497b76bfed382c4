// What the files of the database client runtime share: the records of the process-wide state
// and its accessor, the status record's helpers, and the helpers that more than one file
// calls. Internal to the runtime; its users include esqlc.h.
#pragma once

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "esqlc/esqlc.h"

namespace tak::esqlc_detail {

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

// The one state record of the process (defined in esqlc.cpp).
EsqlState& State();

// ---- Status ----

// Clears the status record at the start of a statement.
void Begin();
// Sets the status record to the error `code` (with its message text and ISAM error) and
// returns the code.
int32_t Fail(int32_t code, std::string_view errm = {}, int32_t isam = 0);

// ---- Text helpers ----

inline char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

inline bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

inline bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
inline bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

inline bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

bool FileExists(const std::string& path);

// The user this process runs as (USER when the password database does not know it).
void CurrentUser(std::string& user);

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
               std::string& out);

// True when schema `schema` of db holds the catalog tables every database has.
bool HasCatalog(sqlite3* db, std::string_view schema);

// ---- Error mapping ----

enum class OpKind { Prepare, Read, Insert, Update, Delete, Other };

// Turns the last SQLite error of db into the status record.
int32_t FailFromSqlite(sqlite3* db, OpKind kind);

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

// Copies the text for SQLite: brace comments become blanks, "db:table" names become
// "db".table, and DATETIME/INTERVAL types in CREATE and ALTER statements are quoted.
// False for an unterminated comment, string or name.
bool PreParse(std::string_view in, std::string_view currentDb, ParsedText& out);

// The statement type DESCRIBE reports for a pre-parsed text.
int32_t StmtTypeOf(const ParsedText& p);

// What kind of operation a statement is, for the error a failure maps to.
OpKind KindOf(const StmtRec& st);

// Parses the operand of SET ROLE (text after the two words); false for a syntax error.
bool ParseRoleOperand(std::string_view rest, std::string& role);

// Attaches the databases a statement names as database:table.
int32_t AttachRefs(const ParsedText& p);

// Describes every result column of a prepared SQLite statement.
void DescribeColumns(sqlite3* db, sqlite3_stmt* st, std::vector<ColumnDesc>& cols);

// ---- Look-ups ----

template <class Map>
auto Find(Map& m, std::string_view name) -> decltype(&m.begin()->second) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Binds text parameters; 0 or -254.
int32_t BindParams(sqlite3_stmt* st, std::span<const std::string_view> params);

// Stores the current row of st into the items of d.
void FillRow(sqlite3_stmt* st, Descriptor& d);

// Finds an item after a FETCH; status set on failure.
DescItem* FindItem(std::string_view desc, int32_t item);

// The item a typed GET DESCRIPTOR converts: looked up and its indicator stored. Null when
// there is nothing to convert, with `rc` the result: the look-up's failure, or 0 for a NULL
// value (the target is then left as it was).
DescItem* ValueItem(std::string_view desc, int32_t item, int16_t& indicator, int32_t& rc);

// The answer for a cursor or statement name that is not there: -404 unless `mode` tolerates it.
int32_t NotDeclared(std::string_view name, EsqlLookup mode);

// Checks a statement, cursor or descriptor name: 0, or -354 for one that is not an identifier.
int32_t CheckName(std::string_view name);

// SET ROLE: the role must be a role of sysusers and, when the database records grants of
// roles, granted to the user or to public.
int32_t RunSetRole(const StmtRec& st);

}  // namespace tak::esqlc_detail
