// Error numbers, SQLSTATE values and message texts of the database client runtime.
#include "esqlc/EsqlMessages.h"
#include "base/Handles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tak {

namespace {

// One row of the built-in table: the error number, its five-character SQLSTATE and the message
// text, which may hold a "%s" for the object of the error.
struct MessageRow {
  int32_t Code;
  const char* State;
  const char* Text;
};

// The built-in table; EsqlWriteMessageFile writes it in this order.
constexpr MessageRow kMessages[] = {
    {0, "00000", "Success."},
    {100, "02000", "No matching records found."},
    {-201, "42000", "A syntax error has occurred."},
    {-206, "42S02", "The specified table (%s) is not in the database."},
    {-213, "IX000", "Statement interrupted by user."},
    {-217, "42S22", "Column (%s) not found in any table in the query (or SLV is undefined)."},
    {-239, "23000", "Could not insert new row - duplicate value in a UNIQUE INDEX column."},
    {-240, "IX000", "Could not delete a row."},
    {-244, "IX000", "Could not do a physical-order read to fetch next row."},
    {-254, "07001", "Too many or too few host variables given."},
    {-268, "23000", "Unique constraint (%s) violated."},
    {-271, "IX000", "Could not insert new row into the table."},
    {-284, "21000", "A subquery has returned not exactly one row."},
    {-310, "42S01", "Table (%s) already exists in database."},
    {-316, "42S11", "Index (%s) already exists in database."},
    {-324, "IX000", "Ambiguous column (%s)."},
    {-329, "IX000", "Database not found or no system permission."},
    {-346, "IX000", "Could not update a row in the table."},
    {-349, "IX000", "Database not selected yet."},
    {-354, "IX000", "Incorrect database or cursor name format."},
    {-391, "23000", "Cannot insert a null into column (%s)."},
    {-400, "24000", "Fetch attempted on unopen cursor."},
    {-404, "IX000", "The cursor or statement is not available."},
    {-476, "IX000", "Invalid item number in system descriptor."},
    {-477, "IX000", "System descriptor not found."},
    {-478, "IX000", "System descriptor already allocated."},
    {-479, "IX000", "Too many columns for the system descriptor."},
    {-530, "23000", "Check constraint (%s) failed."},
    {-674, "IX000", "Routine (%s) can not be resolved."},
    {-691, "23000", "Missing key in referenced table for referential constraint (%s)."},
    {-908, "08004", "Attempt to connect to database server (%s) failed."},
    {-930, "08001", "Cannot connect to database server (%s)."},
    {-1204, "22008", "Invalid year in date."},
    {-1205, "22008", "Invalid month in date."},
    {-1206, "22008", "Invalid day in date."},
    {-1210, "22008", "Date could not be converted to month/day/year format."},
    {-1218, "22008", "String to date conversion error."},
    {-1227, "IX000", "Message file not found."},
    {-1228, "IX000", "Message number not found in message file."},
    {-1231, "IX000", "Cannot seek within message file."},
    {-1232, "IX000", "Message buffer too small."},
    {-1260, "IX000", "It is not possible to convert between the specified types."},
    {-1261, "22007", "Too many digits in the first field of datetime or interval."},
    {-1262, "22007", "Non-numeric character in datetime or interval."},
    {-1263, "22007", "A field in a datetime or interval value is out of range or incorrect."},
    {-1264, "22007", "Extra characters at the end of a datetime or interval."},
    {-1265, "22007", "Overflow occurred on a datetime or interval operation."},
    {-1266, "22007", "A datetime or interval value is incompatible with the operation."},
    {-1268, "22007", "Invalid datetime or interval qualifier."},
    {-19804, "28000", "Role does not exist."},
    {-19805, "28000", "No privilege to set to the role."},
    {-23101, "IX000", "Unable to load locale categories."},
    {-23197, "IX000", "Database locale information mismatch."},
    {-25560, "IX000", "Environment variable INFORMIXSERVER must be set."},
    {-25596, "08001",
     "The INFORMIXSERVER value is not listed in the sqlhosts file or the Registry."},
};

// Linear scan of the table in order, so the first row with the code wins; nullptr for a code the
// table lacks, which the callers turn into "IX000" or nullptr.
const MessageRow* FindRow(int32_t code) {
  for (const MessageRow& row : kMessages)
    if (row.Code == code) return &row;
  return nullptr;
}

// Parses "<signed decimal><TAB><text>"; false for lines of another shape.
bool ParseMessageLine(std::string_view line, int32_t& code, std::string_view& text) {
  // The number part must be 1 to 12 characters before the first TAB; a line starting with TAB, or
  // without one, is rejected.
  std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab == 0 || tab > 12) return false;
  std::string_view num = line.substr(0, tab);
  // A single leading '-' is allowed; "-" alone leaves the number part empty and fails below, and
  // '+' fails the digit test.
  bool neg = num[0] == '-';
  if (neg) num.remove_prefix(1);
  if (num.empty()) return false;
  int64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Example: "-206\tThe specified table (%s) is not in the database." gives tab 4, digits "206",
  // code -206 and the text after the TAB; the text is not trimmed.
  code = static_cast<int32_t>(neg ? -v : v);
  text = line.substr(tab + 1);
  return true;
}

}  // namespace

const char* EsqlSqlStateOf(int32_t code) {
  const MessageRow* row = FindRow(code);
  return row ? row->State : "IX000";
}

const char* EsqlBuiltinMessage(int32_t code) {
  const MessageRow* row = FindRow(code);
  return row ? row->Text : nullptr;
}

void EsqlMessageFilePath(std::string_view informixdir, std::string& path) {
  path.assign(informixdir);
  // A slash is added only when missing: "/opt/ifx" and "/opt/ifx/" both give
  // "/opt/ifx/msg/errmess.txt"; an empty directory gives the relative "msg/errmess.txt".
  if (!path.empty() && path.back() != '/') path += '/';
  path += "msg/errmess.txt";
}

bool EsqlWriteMessageFile(const std::string& path, OSError& err) {
  InitOSError(err);
  UniqueFile f(std::fopen(path.c_str(), "w"));
  if (!f) {
    SetOSError(errno, path.c_str(), err);
    return false;
  }
  // Writes a '#' header line, which the reader skips, then one "number<TAB>text" line per row;
  // after the first failed write the remaining rows are not attempted.
  bool ok =
      std::fputs("# Message texts of the database client runtime: number<TAB>text\n", f.get()) >= 0;
  for (const MessageRow& row : kMessages)
    if (ok) ok = std::fprintf(f.get(), "%d\t%s\n", row.Code, row.Text) > 0;
  // errno is saved before Close, which may change it; a close error replaces it only when every
  // write succeeded, and EIO stands in when errno was 0.
  int saved = errno;
  if (const int e = f.Close(); e != 0 && ok) {
    ok = false;
    saved = e;
  }
  if (!ok) {
    SetOSError(saved ? saved : EIO, path.c_str(), err);
    // The partly written file is removed, so a later lookup sees either no file (-1227) or a
    // complete one.
    std::remove(path.c_str());
    return false;
  }
  return true;
}

int32_t EsqlLookupMessage(const std::string& path, int32_t msgnum, std::string& text) {
  text.clear();
  UniqueFile f(std::fopen(path.c_str(), "r"));
  if (!f) return ESQL_E_MSGFILE;
  std::string line;
  // fgets reads at most 1023 characters at a time, so a longer line arrives in pieces that are
  // joined in `line` until its newline comes.
  char chunk[1024];
  bool haveLine = false;
  while (std::fgets(chunk, sizeof chunk, f.get())) {
    line.append(chunk);
    haveLine = true;
    if (line.back() != '\n') continue;  // a long line: keep reading it
    line.pop_back();
    // A CR before the newline is dropped, so a file with CRLF line ends gives the same texts.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int32_t code = 0;
    std::string_view body;
    // Blank lines and '#' lines are skipped; the first line whose number matches ends the search,
    // so later duplicates are never read.
    if (!line.empty() && line[0] != '#' && ParseMessageLine(line, code, body) && code == msgnum) {
      text.assign(body);
      return ESQL_OK;
    }
    line.clear();
    haveLine = false;
  }
  // A read error takes precedence over a final unterminated line, which is then not examined.
  if (std::ferror(f.get())) return ESQL_E_MSGSEEK;
  // A last line without a newline never passes the newline test above, so it is checked here; it
  // is never empty because fgets returned at least one character.
  if (haveLine) {  // last line without a newline
    int32_t code = 0;
    std::string_view body;
    if (line[0] != '#' && ParseMessageLine(line, code, body) && code == msgnum) {
      text.assign(body);
      return ESQL_OK;
    }
  }
  return ESQL_E_MSGNUMBER;
}

int32_t rgetlmsg(int32_t msgnum, char* msgstr, int32_t lenmsgstr, int32_t* msglen) {
  // The outputs are cleared first, so every failure leaves an empty msgstr and a length of 0,
  // except -1232, which reports the needed length.
  if (msglen) *msglen = 0;
  if (msgstr && lenmsgstr > 0) msgstr[0] = '\0';
  const char* dir = std::getenv("INFORMIXDIR");
  if (!dir || !*dir) return ESQL_E_MSGFILE;
  std::string path;
  EsqlMessageFilePath(dir, path);
  std::string text;
  int32_t rc = EsqlLookupMessage(path, msgnum, text);
  if (rc != ESQL_OK) return rc;
  if (msglen) *msglen = static_cast<int32_t>(text.size());
  // The buffer must hold the text and its terminator: a 10-character text needs lenmsgstr of at
  // least 11; with 10, -1232 is returned and *msglen is 10.
  if (!msgstr || lenmsgstr <= 0 || text.size() + 1 > static_cast<std::size_t>(lenmsgstr))
    return ESQL_E_MSGBUFFER;
  std::memcpy(msgstr, text.data(), text.size());
  msgstr[text.size()] = '\0';
  return ESQL_OK;
}

}  // namespace tak
