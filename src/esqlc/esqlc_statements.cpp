// Statements, cursors and descriptors: PREPARE, DESCRIBE, EXECUTE, DECLARE, OPEN, FETCH,
// CLOSE and FREE, and ALLOCATE, GET and DEALLOCATE DESCRIPTOR.
#include "esqlc/esqlc.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "esqlc/esqlc_internal.h"

namespace tak {

using namespace esqlc_detail;

// ---- Statements ----

int32_t EsqlPrepare(std::string_view stmt, std::string_view text) {
  Begin();
  EsqlState& s = State();
  // The statement name is checked before the database or the text.
  if (int32_t rc = CheckName(stmt); rc != ESQL_OK) return rc;
  if (!s.Db) return Fail(ESQL_E_NODBSELECTED);
  ParsedText p;
  if (!PreParse(text, s.Database, p)) return Fail(ESQL_E_SYNTAX);
  auto rec = std::make_shared<StmtRec>();
  rec->Type = StmtTypeOf(p);
  // SET ROLE is never prepared with SQLite; its operand is parsed from the rewritten text after
  // the second word and applied at EXECUTE.
  if (p.FirstWord == "set" && p.SecondWord == "role") {
    if (!ParseRoleOperand(std::string_view(p.Sql).substr(p.AfterSecond), rec->Role))
      return Fail(ESQL_E_SYNTAX);
    rec->Kind = StmtKind::SetRole;
  } else {
    // Databases named as db:table are attached before preparing, because SQLite needs their
    // schemas to compile the statement.
    if (int32_t rc = AttachRefs(p); rc != ESQL_OK) return rc;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(s.Db, p.Sql.c_str(), static_cast<int>(p.Sql.size()), 0, &rec->St,
                           &tail) != SQLITE_OK)
      return FailFromSqlite(s.Db, OpKind::Prepare);
    if (!rec->St) return Fail(ESQL_E_SYNTAX);  // nothing but blanks and comments
    // Only blanks, comments and semicolons may follow the statement.
    sqlite3_stmt* extra = nullptr;
    // The rest is prepared only to see whether it holds a statement. "select 1; -- c" passes, but
    // "select 1; select 2" is rejected.
    if (tail && *tail) {
      if (sqlite3_prepare_v2(s.Db, tail, -1, &extra, nullptr) != SQLITE_OK || extra) {
        sqlite3_finalize(extra);
        return Fail(ESQL_E_SYNTAX);
      }
    }
    // Any statement that returns columns counts as a SELECT, whatever its first word set as the
    // type.
    if (sqlite3_column_count(rec->St) > 0) {
      rec->IsSelect = true;
      rec->Type = ESQL_SQ_SELECT;
      DescribeColumns(s.Db, rec->St, rec->Columns);
    }
  }
  // Preparing under a name already in use replaces its record. Cursors already declared on that
  // name keep the StmtPtr they copied.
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
  // Max is fixed at ALLOCATE. Items can grow but never shrink, and Count limits what is read.
  if (n > d->Max) return Fail(ESQL_E_DESCTOOSMALL, desc);
  d->Count = n;
  if (d->Items.size() < static_cast<std::size_t>(n)) d->Items.resize(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    DescItem& it = d->Items[static_cast<std::size_t>(i)];
    it.Info = rec.Columns[static_cast<std::size_t>(i)].Info;
    // Every item reads as NULL until a row is fetched into it.
    it.Indicator = -1;
    it.Data.clear();
    it.Data.reserve(64);
  }
  // For a non-SELECT the call returns the statement type in place of ESQL_OK.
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
  // SET ROLE ignores the descriptor and any parameters.
  if (rec->Kind == StmtKind::SetRole) return RunSetRole(*rec);
  Descriptor* d = nullptr;
  // With an empty descriptor name a singleton SELECT still runs, but its row is not kept.
  if (!desc.empty()) {
    d = Find(s.Descriptors, desc);
    if (!d) return Fail(ESQL_E_DESCNOTFOUND, desc);
  }
  if (int32_t rc = BindParams(rec->St, params); rc != ESQL_OK) return rc;
  int rc = sqlite3_step(rec->St);
  int32_t result = ESQL_OK;
  if (rec->IsSelect) {
    // A second row fails with NOTONEROW even though the first row is already in the descriptor. No
    // row at all gives NOTFOUND.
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
  // Resetting leaves the statement inactive between calls and ready for the next EXECUTE or OPEN.
  sqlite3_reset(rec->St);
  sqlite3_clear_bindings(rec->St);
  return result;
}

int32_t EsqlDeclare(std::string_view cursor, std::string_view stmt) {
  Begin();
  EsqlState& s = State();
  if (int32_t rc = CheckName(cursor); rc != ESQL_OK) return rc;
  StmtPtr* st = Find(s.Statements, stmt);
  // Only a prepared SELECT can be declared as a cursor.
  if (!st || !(*st)->IsSelect) return Fail(ESQL_E_NOTAVAILABLE, stmt);
  CursorRec* old = Find(s.Cursors, cursor);
  if (old) {
    // Redeclaring a cursor stops its open statement and leaves the new cursor closed.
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
  // Binding resets the statement, so opening an open cursor starts again from the first row.
  // Cursors declared on one statement share its sqlite3_stmt, so this also resets the others.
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
  // Done prevents stepping past the end. Once a FETCH reaches the end or fails, later FETCHes
  // report NOTFOUND until the cursor is opened again.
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
  // Closing a cursor that is not open succeeds and touches nothing.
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
  // Only the cursor goes away; its statement stays prepared under its name.
  if (it->second.Open) sqlite3_reset(it->second.Stmt->St);
  s.Cursors.erase(it);
  return ESQL_OK;
}

int32_t EsqlFreeStatement(std::string_view stmt, EsqlLookup mode) {
  Begin();
  EsqlState& s = State();
  auto it = s.Statements.find(stmt);
  if (it == s.Statements.end()) return NotDeclared(stmt, mode);
  // Cursors declared on this statement keep their own StmtPtr copy, so they can still be used.
  s.Statements.erase(it);
  return ESQL_OK;
}

// ---- Descriptors ----

namespace {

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
  // When the conversion FETCH did for this row failed, its error code is returned now.
  if (it->ConvError) return Fail(it->ConvError);
  value = it->*field;
  return ESQL_OK;
}

}  // namespace

int32_t EsqlAllocateDescriptor(std::string_view desc, int32_t max) {
  Begin();
  EsqlState& s = State();
  if (int32_t rc = CheckName(desc); rc != ESQL_OK) return rc;
  // Items are created only by DESCRIBE; here only the upper bound Max is set.
  if (max < 1 || max > 32767) return Fail(ESQL_E_DESCINDEX, desc);
  // A name can be allocated only once until it is deallocated.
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
  // This is the column count of the last DESCRIBE.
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
  // The view points into the item's Data, which the next FETCH or DESCRIBE into this descriptor,
  // or DEALLOCATE, overwrites.
  text = it->Data;
  return ESQL_OK;
}

int32_t EsqlGetDescriptorChar(std::string_view desc, int32_t item, char* buf, std::size_t size,
                              int16_t& indicator) {
  DescItem* it = FindItem(desc, item);
  if (!it) return State().Ca.sqlcode;
  if (!buf || size == 0) return Fail(ESQL_E_CONVERT);
  indicator = it->Indicator;
  // The text is cut or blank-padded to size-1 characters and then terminated. With size 5,
  // "abcdefg" becomes "abcd" and "ab" becomes "ab  ". A NULL item gives all blanks.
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
  // A DATE item uses the value FETCH converted. Any other item takes an integer as the day number,
  // or parses its text now.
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
  // A real stored in an item is parsed from its text, so "3.5" gives -1260 here.
  return NumberFromText(it->Data, value);
}

int32_t EsqlGetDescriptorDouble(std::string_view desc, int32_t item, double& value,
                                int16_t& indicator) {
  int32_t rc;
  DescItem* it = ValueItem(desc, item, indicator, rc);
  if (!it) return rc;
  // Both numeric storages are returned without going through text.
  if (it->Storage == SQLITE_INTEGER || it->Storage == SQLITE_FLOAT) {
    value = it->Storage == SQLITE_INTEGER ? static_cast<double>(it->IntValue) : it->DoubleValue;
    return ESQL_OK;
  }
  return NumberFromText(it->Data, value);
}

}  // namespace tak
