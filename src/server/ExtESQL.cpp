// The Informix query layer on the client runtime of src/esqlc.
#include "server/ExtESQL.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "esqlc/EsqlMessages.h"
#include "esqlc/EsqlTypes.h"
#include "esqlc/esqlc.h"
#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "formats/ExtCrypt.h"

namespace tak {

namespace {

// Process-wide state of the one statement the layer holds.
struct ESQLState {
  bool SelectFlag = false;   // true after ExecInformixQuery described a SELECT
  int32_t ColumnCount = -1;  // described columns; -1 before a describe
  std::array<ColumnInfo, kInformixMaxColumns> Columns;  // the column table, [0, ColumnCount)
  char ValueBuf[kInformixValueBufSize];  // formatting buffer of DATETIME and INTERVAL values
};

// One function-local static holds the single statement that every function below reads and
// changes. Only one statement can be in progress at a time.
ESQLState& State() {
  static ESQLState state;
  return state;
}

// This is the column handed out for an index outside [0, ColumnCount).
const ColumnInfo kNoColumn;

// 19 characters plus the terminator fill the 20-byte date buffer exactly. The same text stands in
// for a date value that could not be converted.
constexpr const char* kZeroDateTime = "0000-00-00 00:00:00";
constexpr std::size_t kValueTextMax = kInformixValueBufSize - 1;

// Records the failure of `step` with the status the runtime left; always false.
bool FailStep(const char* step, ESQLError& err) {
  // Reads SQLCODE, so it must run right after the runtime call that failed, before any other call
  // can change the status.
  SetESQLError(SQLCODE(), step, err);
  return false;
}

// Types not listed fall to kFormatClassOther, and ValueText gives empty text for that class as
// well as for binary.
int32_t FormatClassOf(int32_t type) {
  switch (type) {
    case ESQL_CHAR:
    case ESQL_TEXT:
    case ESQL_VARCHAR:
    case ESQL_NCHAR:
    case ESQL_NVARCHAR:
      return kFormatClassString;
    case ESQL_SMALLINT:
    case ESQL_INTEGER:
    case ESQL_SERIAL:
    case ESQL_INT8:
      return kFormatClassInteger;
    case ESQL_FLOAT:
    case ESQL_SMALLFLOAT:
    case ESQL_DECIMAL:
    case ESQL_MONEY:
      return kFormatClassFloat;
    case ESQL_DATE:
    case ESQL_DATETIME:
    case ESQL_INTERVAL:
      return kFormatClassDate;
    case ESQL_BYTE:
      return kFormatClassBinary;
    default:
      return kFormatClassOther;
  }
}

// ---- Text building (appends only: the caller's string keeps its capacity) ----

// Appends one item of a joined list: the separator before every item but the first, and the
// item in double quotes when the separator is ';'.
void AppendItem(std::string& out, bool first, char separator, std::string_view item) {
  // With ';', items a and b become "a";"b". With ',', they become a,b, with no quotes.
  if (!first) out += separator;
  if (separator == ';') {
    out += '"';
    out.append(item);
    out += '"';
  } else {
    out.append(item);
  }
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  // 24 bytes hold any int64 in decimal with its sign, so the conversion cannot run out of room.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Writes value as exactly `width` decimal digits (value must fit) ending before `end`.
void PutDigits(char* end, int width, unsigned value) {
  // Digits are written right to left, starting just before end. Width 2 and value 7 give "07".
  // Digits beyond width are dropped.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "%04d-%02d-%02d 00:00:00" of a day number; all zeros when it cannot be split.
void FormatDate(int32_t jdate, char (&out)[20]) {
  // The buffer starts as the zero text, and the year, month and day digits overwrite their fields.
  // rjulmdy fills month, day and year in that order, so mdy[2] is the year.
  std::memcpy(out, kZeroDateTime, 20);
  int16_t mdy[3];
  // A failed split leaves all zeros in place.
  if (rjulmdy(jdate, mdy) != 0) return;
  PutDigits(out + 4, 4, static_cast<unsigned>(mdy[2]));
  PutDigits(out + 7, 2, static_cast<unsigned>(mdy[0]));
  PutDigits(out + 10, 2, static_cast<unsigned>(mdy[1]));
}

// The first `limit` characters of a blank-padded value, trailing blanks removed.
std::string_view CharacterText(std::string_view data, std::size_t limit) {
  // The cut to limit comes first, and trailing blanks are removed after it. "ab  " gives "ab", and
  // a limit of 0 gives "".
  std::string_view v = data.substr(0, limit);
  std::size_t end = v.size();
  while (end > 0 && v[end - 1] == ' ') --end;
  return v.substr(0, end);
}

// A number's text: leading blanks skipped, up to the next blank.
std::string_view NumberText(std::string_view data) {
  // Reading is capped at kValueTextMax. "  42  " gives "42", and text that is all blanks gives "".
  std::string_view v = data.substr(0, kValueTextMax);
  std::size_t b = 0;
  while (b < v.size() && v[b] == ' ') ++b;
  std::size_t e = b;
  while (e < v.size() && v[e] != ' ') ++e;
  return v.substr(b, e - b);
}

// The text of column n (1-based) of the fetched row; empty for SQL NULL and for types that
// have no text. The view points into the runtime's descriptor, into `date` or into the
// state's value buffer, and is valid until the next call.
std::string_view ValueText(const ColumnInfo& col, int32_t n, ESQLState& s, char (&date)[20]) {
  // These classes never touch the descriptor, so NULL and non-NULL values both come out empty.
  if (col.FormatClass == kFormatClassBinary || col.FormatClass == kFormatClassOther) return {};
  // A negative indicator means SQL NULL. The -1 start makes the value read as NULL if a getter
  // does not set the indicator.
  int16_t ind = -1;
  switch (col.Type) {
    case ESQL_DATE: {
      int32_t jdate = 0;
      int32_t rc = EsqlGetDescriptorDate(kInformixDescriptor, n, jdate, ind);
      if (ind < 0) return {};
      // A non-NULL date that could not be read gives the zero text rather than empty text.
      if (rc != 0) return kZeroDateTime;
      FormatDate(jdate, date);
      return std::string_view(date, 19);
    }
    case ESQL_DATETIME: {
      EsqlDatetime dt;
      int32_t rc = EsqlGetDescriptorDatetime(kInformixDescriptor, n, dt, ind);
      if (ind < 0) return {};
      // On success, the formatted text in ValueBuf is what the view points to.
      if (rc != 0 || dttofmtasc(&dt, s.ValueBuf, static_cast<int32_t>(sizeof s.ValueBuf),
                                "%Y-%m-%d %H:%M:%S") != 0)
        return kZeroDateTime;
      return s.ValueBuf;
    }
    case ESQL_INTERVAL: {
      EsqlInterval iv;
      int32_t rc = EsqlGetDescriptorInterval(kInformixDescriptor, n, iv, ind);
      if (ind < 0) return {};
      if (rc != 0) return kZeroDateTime;
      // A year-month interval fills the date part, a day-time interval the day and the time.
      char text[kInformixValueBufSize];
      int len = -1;
      // The year-month format is tried first, and its text is followed by "-00 00:00:00". If that
      // fails, the day-time text is preceded by "0000-00-". If both fail, len stays -1.
      if (intofmtasc(&iv, text, static_cast<int32_t>(sizeof text), "%Y-%m") == 0)
        len = std::snprintf(s.ValueBuf, sizeof s.ValueBuf, "%s-%02d %02d:%02d:%02d", text, 0, 0,
                            0, 0);
      else if (intofmtasc(&iv, text, static_cast<int32_t>(sizeof text), "%d %H:%M:%S") == 0)
        len = std::snprintf(s.ValueBuf, sizeof s.ValueBuf, "%04d-%02d-%s", 0, 0, text);
      if (len < 0) return kZeroDateTime;
      return s.ValueBuf;
    }
    default:
      break;
  }
  std::string_view data;
  // The return value is not checked. Only the indicator decides between NULL and text.
  EsqlGetDescriptorText(kInformixDescriptor, n, data, ind);
  if (ind < 0) return {};
  switch (col.Type) {
    case ESQL_CHAR:
    case ESQL_VARCHAR:
    case ESQL_NCHAR:
    case ESQL_NVARCHAR:
      // A non-positive length gives empty text. A longer one is capped at kValueTextMax.
      return CharacterText(data, col.Length > 0 ? std::min(static_cast<std::size_t>(col.Length),
                                                           kValueTextMax)
                                                : 0);
    case ESQL_TEXT:
      // LENGTH of a TEXT column is the size of its locator, not of the value.
      return CharacterText(data, kValueTextMax);
    case ESQL_SMALLINT:
    case ESQL_INTEGER:
    case ESQL_FLOAT:
    case ESQL_SMALLFLOAT:
    case ESQL_DECIMAL:
    case ESQL_SERIAL:
    case ESQL_MONEY:
    case ESQL_INT8:
      return NumberText(data);
    default:
      return {};
  }
}

}  // namespace

// ---- Error record ----

void InitESQLError(ESQLError& err) { InitExtError(err); }

// Keeps the code and the step, then asks the runtime for the message text. A failure of that
// lookup puts a fixed description in place of the message.
void SetESQLError(int32_t code, const char* step, ESQLError& err) {
  err.Code = code;
  CheckErrInfo(step, err.Info);
  char text[kErrMessMax + 1];
  text[0] = '\0';
  int32_t len = 0;
  int32_t rc = rgetlmsg(code, text, static_cast<int32_t>(sizeof text), &len);
  switch (rc) {
    case 0:
      break;
    case ESQL_E_MSGFILE:
      std::strcpy(text, "Message file not found");
      break;
    case ESQL_E_MSGNUMBER:
      std::strcpy(text, "Message number not found in message file");
      break;
    case ESQL_E_MSGSEEK:
      std::strcpy(text, "Cannot seek within message file");
      break;
    case ESQL_E_MSGBUFFER:
      std::strcpy(text, "Message buffer too small");
      break;
    default:
      std::snprintf(text, sizeof text, "Unknown error: %d", static_cast<int>(rc));
      break;
  }
  CheckErrMess(text, err.Mess);
}

namespace {
std::string ESQLErrorLine(const ESQLError& err) {
  return BuildErrorLogLine("ESQL Error: ", err.Code, err.Mess, err.Info);
}
}  // namespace

void WriteESQLError(FILE* stream, const ESQLError& err) {
  // A record with code 0 writes nothing.
  if (err.Code != 0) __WriteLineToLog(stream, ESQLErrorLine(err).c_str());
}

void AppendESQLError(const char* path, const ESQLError& err) {
  if (err.Code != 0) __AppendLineToLog(path, ESQLErrorLine(err).c_str());
}

// ---- Connection ----

bool PutInformixEnvVar(const char* /*entry*/, ESQLError& err) {
  // The entry is not used. The call only clears err.
  InitESQLError(err);
  return true;
}

bool ConnectToInformix(std::string_view database, ESQLError& err) {
  InitESQLError(err);
  if (EsqlDatabase(database) != 0) return FailStep("ConnectToInformix", err);
  return true;
}

bool DisconnectFromInformix(ESQLError& err) {
  InitESQLError(err);
  if (EsqlCloseDatabase() != 0) return FailStep("DisconnectFromInformix", err);
  // sqlexit runs only after the database closed without error.
  sqlexit();
  return true;
}

// ---- Statement text ----

bool LoadInformixQueryFromFile(const char* path, bool encrypted, std::string& text, OSError& err) {
  InitOSError(err);
  text.clear();
  TStrings lines;
  bool ok = encrypted ? TStrings__LoadFromBCryptedFile(lines, path, err)
                      : TStrings__LoadFromFile(lines, path, err);
  if (!ok) return false;
  for (const std::string& line : lines) {
    // Lines that IsCommentLine accepts with '#' are dropped. Every other line is joined with a
    // newline after it.
    if (IsCommentLine('#', line)) continue;
    text.append(line).append(1, '\n');
  }
  std::size_t semi = text.rfind(';');
  // Everything from the last ';' onward is removed, so "select 1;\n" becomes "select 1". Text
  // without ';' is kept whole.
  if (semi != std::string::npos) text.resize(semi);
  // The statement has to stay shorter than kInformixQueryBufSize. Otherwise the text is emptied
  // and E2BIG is reported.
  if (text.size() >= kInformixQueryBufSize) {
    // Cutting would run a different statement than the file holds.
    text.clear();
    SetOSError(E2BIG, path, err);
    return false;
  }
  return true;
}

// ---- Running one statement ----

bool ParseInformixQuery(std::string_view text, ESQLError& err) {
  InitESQLError(err);
  // The statement is prepared under kInformixQueryId, which ExecInformixQuery describes and runs.
  if (EsqlPrepare(kInformixQueryId, text) != 0) return FailStep("ParseInformixQuery", err);
  return true;
}

bool ExecInformixQuery(ESQLError& err) {
  InitESQLError(err);
  ESQLState& s = State();
  if (EsqlAllocateDescriptor(kInformixDescriptor, kInformixMaxColumns) != 0)
    return FailStep("AllocateInformixDescriptor", err);

  // Resetting the count before describing means a failure below leaves ColumnCount at -1, not the
  // count from an earlier statement.
  s.SelectFlag = true;
  s.ColumnCount = -1;
  // DESCRIBE reports the type of a statement without result columns as a positive status;
  // only a negative one is a failure.
  int32_t described = EsqlDescribe(kInformixQueryId, kInformixDescriptor);
  if (described < 0) {
    s.SelectFlag = false;
    return FailStep("DescribeInformixColumns", err);
  }
  // A positive status marks a statement that is not a SELECT. Its columns are still read, and it
  // is then executed directly.
  if (described != 0) s.SelectFlag = false;
  int32_t count = 0;
  if (EsqlGetDescriptorCount(kInformixDescriptor, count) != 0)
    return FailStep("DescribeInformixColumns", err);
  // Columns past kInformixMaxColumns are not described and never appear in names or rows.
  if (count > kInformixMaxColumns) count = kInformixMaxColumns;
  EsqlItemInfo info;
  for (int32_t n = 1; n <= count; ++n) {
    ColumnInfo& col = s.Columns[static_cast<std::size_t>(n - 1)];
    // Each item starts from a fresh record, so no value from the column before carries over.
    info = EsqlItemInfo{};
    EsqlGetDescriptorInfo(kInformixDescriptor, n, info);
    col.Type = info.Type;
    col.Length = info.Length;
    // The name is cut to kInformixColNameMax characters and then stripped of trailing blanks.
    std::string_view name = std::string_view(info.Name).substr(0, kInformixColNameMax);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    col.Name.assign(name);
    // Precision and scale are kept only for DECIMAL and MONEY. Every other type gets 0.
    const bool decimal = info.Type == ESQL_DECIMAL || info.Type == ESQL_MONEY;
    col.Precision = decimal ? info.Precision : 0;
    col.Scale = decimal ? info.Scale : 0;
    col.Nullable = info.Nullable;
    col.FormatClass = FormatClassOf(info.Type);
  }
  s.ColumnCount = count;

  if (!s.SelectFlag) {
    // Only a negative status counts as a failure here.
    if (EsqlExecute(kInformixQueryId, kInformixDescriptor) < 0)
      return FailStep("ExecInformixQuery", err);
    return true;
  }
  // A SELECT is declared and opened as a cursor, and GetInformixDataRow then reads its rows.
  if (EsqlDeclare(kInformixCursor, kInformixQueryId) != 0)
    return FailStep("DeclareInformixCursor", err);
  if (EsqlOpen(kInformixCursor) != 0) return FailStep("OpenInformixCursor", err);
  return true;
}

bool IsInformixSelectStatement() { return State().SelectFlag; }

int32_t GetInformixColumnCount() { return State().ColumnCount; }

// Indexes are 0-based here, while descriptor items are 1-based, so index i matches item i+1.
const ColumnInfo& GetInformixColumn(int32_t index) {
  const ESQLState& s = State();
  if (index < 0 || index >= s.ColumnCount) return kNoColumn;
  return s.Columns[static_cast<std::size_t>(index)];
}

// ---- Result texts ----

bool GetInformixColNames(char separator, std::string& names, OSError& err) {
  InitOSError(err);
  const ESQLState& s = State();
  // Running out of memory while joining leaves names empty and reports ENOMEM.
  try {
    names.clear();
    for (int32_t i = 0; i < s.ColumnCount; ++i)
      AppendItem(names, i == 0, separator, s.Columns[static_cast<std::size_t>(i)].Name);
  } catch (const std::bad_alloc&) {
    names.clear();
    SetOSError(ENOMEM, "GetInformixColNames", err);
    return false;
  }
  return true;
}

bool GetInformixColFormats(char separator, char pairSeparator, char keySeparator,
                           std::string& formats, std::string& types, OSError& err) {
  InitOSError(err);
  const ESQLState& s = State();
  try {
    formats.clear();
    types.clear();
    std::string format;
    std::string type;
    for (int32_t i = 0; i < s.ColumnCount; ++i) {
      const ColumnInfo& col = s.Columns[static_cast<std::size_t>(i)];
      format.clear();
      // With ',' between pairs and '=' after keys, a column gives
      // type=T,length=L,precision=P,scale=S,nullable=N.
      const std::pair<const char*, int32_t> pairs[] = {{"type", col.Type},
                                                       {"length", col.Length},
                                                       {"precision", col.Precision},
                                                       {"scale", col.Scale},
                                                       {"nullable", col.Nullable}};
      bool first = true;
      for (const auto& [key, value] : pairs) {
        if (!first) format += pairSeparator;
        first = false;
        format.append(key);
        format += keySeparator;
        AppendInt(format, value);
      }
      // Nullable 0 becomes mode 1, Nullable 1 becomes mode 0, and any other value becomes mode 2.
      const int mode = col.Nullable == 0 ? 1 : col.Nullable == 1 ? 0 : 2;
      GetKWDataTypeString(col.FormatClass, mode, col.Length, col.Scale, type);
      AppendItem(formats, i == 0, separator, format);
      AppendItem(types, i == 0, separator, type);
    }
  } catch (const std::bad_alloc&) {
    formats.clear();
    types.clear();
    SetOSError(ENOMEM, "GetInformixColFormats", err);
    return false;
  }
  return true;
}

bool GetInformixDataRow(char separator, std::string& row, bool& fetched, OSError& osErr,
                        ESQLError& err) {
  InitOSError(osErr);
  InitESQLError(err);
  fetched = false;
  row.clear();
  int32_t rc = EsqlFetch(kInformixCursor, kInformixDescriptor);
  // SQLSTATE class "02" means no more rows. This is checked before rc, so the end of the cursor
  // returns true with fetched still false.
  if (std::strncmp(SQLSTATE(), "02", 2) == 0) return true;
  if (rc != 0) return FailStep("GetInformixDataRow", err);
  fetched = true;
  ESQLState& s = State();
  // Each view from ValueText is appended before the next call can overwrite date or ValueBuf, so
  // one buffer can serve every column of the row.
  char date[20];
  try {
    for (int32_t i = 0; i < s.ColumnCount; ++i) {
      const ColumnInfo& col = s.Columns[static_cast<std::size_t>(i)];
      AppendItem(row, i == 0, separator, ValueText(col, i + 1, s, date));
    }
  } catch (const std::bad_alloc&) {
    row.clear();
    SetOSError(ENOMEM, "GetInformixDataRow", osErr);
    return false;
  }
  return true;
}

bool FreeInformixResources(ESQLError& err) {
  InitESQLError(err);
  ESQLState& s = State();
  // The state is cleared before any step can fail. The steps then run in order, and the first
  // failure stops the ones after it.
  s.SelectFlag = false;
  s.ColumnCount = -1;
  if (EsqlClose(kInformixCursor, ESQL_LOOKUP_TOLERANT) != 0)
    return FailStep("CloseInformixCursor", err);
  if (EsqlFreeStatement(kInformixQueryId) != 0) return FailStep("FreeInformixQueryId", err);
  if (EsqlFreeCursor(kInformixCursor, ESQL_LOOKUP_TOLERANT) != 0)
    return FailStep("FreeInformixCursor", err);
  if (EsqlDeallocateDescriptor(kInformixDescriptor) != 0)
    return FailStep("DeallocateInformixDescriptor", err);
  return true;
}

// ---- Tests ----

void ResetInformixQueryStateForTests() {
  // Only the flag and the count are reset. The column table and the runtime's statement are left
  // as they were.
  ESQLState& s = State();
  s.SelectFlag = false;
  s.ColumnCount = -1;
}

}  // namespace tak
