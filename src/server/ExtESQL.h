// The Informix query layer of the component server: connects and disconnects, loads a
// question's SQL text from its (scrambled) file, prepares and runs one dynamic statement at a
// time, describes its result columns and turns every fetched row into one line of text. Every
// runtime failure lands in an ESQLError naming the failed step. The connection code and the
// question runner are its callers.
//
// The layer holds exactly one statement at a time under fixed names: the prepared statement
// "ifx_query_id", the cursor "ifx_cursor" and the SQL descriptor "ifx_descriptor". Calling
// order for one statement: ParseInformixQuery -> ExecInformixQuery -> for a SELECT
// GetInformixColNames, GetInformixColFormats and GetInformixDataRow until nothing is fetched
// -> FreeInformixResources (also after a failed ExecInformixQuery or fetch). Operations return
// true (1) on success and false (0) on failure and reset the error record(s) they take at
// entry. Output texts go into strings the caller owns and reuses from call to call, so their
// capacity carries over and the fetch loop allocates nothing once it has warmed up.
// Single-threaded: the statement state is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "manager/TAV_Errors.h"

namespace tak {

// ---- Records ----

// The error record of this layer: Code is the SQLCODE of the failed step (0 = no error), Info
// the step's name (at most 2047 bytes), Mess the message text of the code from the client's
// message file (at most 8191 bytes); both texts are free of control characters.
using ESQLError = ExtError;

// Fixed names of the one statement the layer holds.
inline constexpr const char* kInformixQueryId = "ifx_query_id";
inline constexpr const char* kInformixCursor = "ifx_cursor";
inline constexpr const char* kInformixDescriptor = "ifx_descriptor";

// Limits.
inline constexpr int32_t kInformixMaxColumns = 1024;      // descriptor MAX and column table
inline constexpr std::size_t kInformixColNameMax = 39;    // characters of a column name kept
inline constexpr std::size_t kInformixQueryBufSize = 16384;  // statement text incl. terminator
inline constexpr std::size_t kInformixValueBufSize = 8192;   // one value's text incl. terminator

// Format classes of a column, derived from its Informix type code.
inline constexpr int32_t kFormatClassOther = 0;   // every code not listed below
inline constexpr int32_t kFormatClassString = 2;  // CHAR, TEXT, VARCHAR, NCHAR, NVARCHAR
inline constexpr int32_t kFormatClassInteger = 3; // SMALLINT, INTEGER, SERIAL, INT8
inline constexpr int32_t kFormatClassFloat = 4;   // FLOAT, SMALLFLOAT, DECIMAL, MONEY
inline constexpr int32_t kFormatClassDate = 5;    // DATE, DATETIME, INTERVAL
inline constexpr int32_t kFormatClassBinary = 6;  // BYTE

// One described result column (descriptor items of DESCRIBE).
struct ColumnInfo {
  int32_t Type = 0;       // Informix SQL type code (TYPE)
  int32_t Length = 0;     // LENGTH
  std::string Name;       // NAME, first 39 characters, trailing blanks removed
  int32_t Precision = 0;  // PRECISION for DECIMAL and MONEY, else 0
  int32_t Scale = 0;      // SCALE for DECIMAL and MONEY, else 0
  int32_t Nullable = 0;   // NULLABLE (1 nullable, 0 NOT NULL)
  int32_t FormatClass = kFormatClassOther;
};

// ---- Error record ----
void InitESQLError(ESQLError& err);
// Code = code, Info = step, Mess = the text of code from the client's message file; when the
// look-up fails: "Message file not found" (-1227), "Message number not found in message file"
// (-1228), "Cannot seek within message file" (-1231), "Message buffer too small" (-1232), or
// "Unknown error: <r>" for any other look-up result r.
void SetESQLError(int32_t code, const char* step, ESQLError& err);
// The log line "ESQL Error: <Code> -> <Mess> [<Info>]", written only when Code is not 0.
void WriteESQLError(FILE* stream, const ESQLError& err);
void AppendESQLError(const char* path, const ESQLError& err);
// (CopyESQLErrorToTAVError, which lifts the record into the DB cause of a TAV error, lives with
// the TAV error record in manager/TAV_Errors.h.)

// ---- Connection ----
// The client reads the process environment itself, so every entry is accepted and nothing
// else happens.
bool PutInformixEnvVar(const char* entry, ESQLError& err);
// DATABASE name (step "ConnectToInformix"). The runtime refuses names that are not identifiers.
bool ConnectToInformix(std::string_view database, ESQLError& err);
// CLOSE DATABASE, then ends the connection to the server (step "DisconnectFromInformix"). A
// failed CLOSE DATABASE leaves the connection as it was.
bool DisconnectFromInformix(ESQLError& err);

// ---- Statement text ----
// Loads the statement of a question file: lines read through the B-cipher loader (encrypted)
// or as plain text; every line whose first non-blank character is '#' is dropped, the others
// are joined each followed by "\n"; the text is cut at its last ';' (that character and all
// after it go; a text without ';' stays whole). A text of 16384 bytes or more (terminator
// counted) fails with E2BIG and the path rather than being cut. Failures of the loader carry
// its OS error; `text` is then empty.
bool LoadInformixQueryFromFile(const char* path, bool encrypted, std::string& text, OSError& err);

// ---- Running one statement ----
// PREPARE "ifx_query_id" FROM text (step "ParseInformixQuery"); replaces a statement of that
// name that was not yet released.
bool ParseInformixQuery(std::string_view text, ESQLError& err);
// ALLOCATE DESCRIPTOR (step "AllocateInformixDescriptor"), DESCRIBE into it and read the
// column table (step "DescribeInformixColumns"); a statement that is not a SELECT (DESCRIBE
// reports its statement type as a positive SQLCODE) is then executed (step
// "ExecInformixQuery"), a SELECT gets its cursor declared ("DeclareInformixCursor") and opened
// ("OpenInformixCursor"). A negative SQLCODE of DESCRIBE is an error of
// "DescribeInformixColumns". After a failure the caller still calls FreeInformixResources.
bool ExecInformixQuery(ESQLError& err);
// 1 after ExecInformixQuery described a SELECT, else 0.
bool IsInformixSelectStatement();
// The described columns: count -1 before a describe; index 0 .. count-1.
int32_t GetInformixColumnCount();
const ColumnInfo& GetInformixColumn(int32_t index);

// ---- Result texts ----
// The column names in order joined by `separator`; with ';' each name is quoted first. Memory
// exhaustion gives ENOMEM with the operation's name.
bool GetInformixColNames(char separator, std::string& names, OSError& err);
// Per column, joined by `separator` (each item quoted when it is ';'):
//   formats: "type<k><Type><p>length<k><Length><p>precision<k><Precision><p>scale<k><Scale>
//             <p>nullable<k><Nullable>" with k = keySeparator, p = pairSeparator;
//   types:   the column type text: STRING(y,20), LONG(n), DOUBLE(n,2), DATE(y), BIN(n),
//            UNKNOWN(?): 'y' for NOT NULL, 'n' for nullable, '?' for any other NULLABLE value.
bool GetInformixColFormats(char separator, char pairSeparator, char keySeparator,
                           std::string& formats, std::string& types, OSError& err);
// FETCH the next row and write it into `row`: one text per column joined by `separator`
// (quoted when it is ';'). true with fetched = false and an empty row when there are no more
// rows; false with the ESQL error (step "GetInformixDataRow") when the fetch fails. Values:
// SQL NULL, BYTE and types of no format class give an empty field; character types their first
// LENGTH characters (TEXT, whose LENGTH is that of its locator, up to 8191) without trailing
// blanks; numbers the runtime's text up to the first blank; DATE "YYYY-MM-DD 00:00:00";
// DATETIME "%Y-%m-%d %H:%M:%S"; INTERVAL "<%Y-%m>-00 00:00:00" or "0000-00-<%d %H:%M:%S>"; a
// date/time value that cannot be converted gives "0000-00-00 00:00:00".
bool GetInformixDataRow(char separator, std::string& row, bool& fetched, OSError& osErr,
                        ESQLError& err);
// CLOSE the cursor (tolerant: a cursor never declared or already closed is fine; step
// "CloseInformixCursor"), FREE the statement ("FreeInformixQueryId"), FREE the cursor
// (tolerant; "FreeInformixCursor"), DEALLOCATE the descriptor ("DeallocateInformixDescriptor"),
// stopping at the first failure. Afterwards the layer is idle (select flag 0, count -1).
bool FreeInformixResources(ESQLError& err);

// ---- Tests ----
// Forgets the statement state (select flag, column table) without touching the runtime.
void ResetInformixQueryStateForTests();

}  // namespace tak
