// Look-ups by name (statements, cursors, descriptors and their items), binding parameters,
// filling a descriptor with a fetched row and running SET ROLE; and the facts the
// installation utilities share with the runtime (identifiers, sqlhosts files, locales).
#include "esqlc/esqlc.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "esqlc/esqlc_internal.h"

namespace tak {

using namespace esqlc_detail;

// ---- Look-ups ----

namespace esqlc_detail {

// Resets the statement and drops its old bindings first, so it can be rebound even if a previous
// run left it partway through. The number of values must equal the statement's parameter count
// exactly; zero values suit a statement with no parameters. Each value is bound as text to
// positions 1, 2, … with SQLITE_TRANSIENT, so SQLite copies the bytes and the caller's views need
// not outlive the call.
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

void FillRow(sqlite3_stmt* st, Descriptor& d) {
  int n = sqlite3_column_count(st);
  // Only the columns that both the row and the descriptor have are filled; the rest are set to
  // NULL by the loop at the end.
  int count = d.Count < n ? d.Count : n;
  char num[64];
  for (int i = 0; i < count; ++i) {
    DescItem& it = d.Items[static_cast<std::size_t>(i)];
    // Cleared on every row so that one row's failed conversion does not carry over to the next.
    it.ConvError = 0;
    it.Storage = sqlite3_column_type(st, i);
    it.Data.clear();
    // A NULL leaves IntValue and DoubleValue as the last row set them; the getters never reach
    // them because ValueItem stops at a negative indicator.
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
    // A zero-length blob leaves Data empty, since the blob pointer may then be null.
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
      // Fixed notation fails only when the digits overflow the buffer; for example 1e70 at scale 2
      // needs more than 64 characters, and SQLite's own text is used instead. An integer stored
      // for a DECIMAL goes through here too: 5 at scale 2 becomes "5.00".
      if (res.ec == std::errc())
        it.Data.assign(num, res.ptr);
      else
        it.Data.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    } else if (it.Storage == SQLITE_FLOAT) {
      // SQLite's own text form of a real, written into our buffer.
      sqlite3_snprintf(sizeof num, num, "%!.15g", it.DoubleValue);
      it.Data.assign(num);
    } else {
      // Text is read before its byte count, so the count matches the converted text. This branch
      // takes TEXT storage, and also integers of a DECIMAL or MONEY item with scale 255.
      const unsigned char* t = sqlite3_column_text(st, i);
      int len = sqlite3_column_bytes(st, i);
      if (t) it.Data.assign(reinterpret_cast<const char*>(t), static_cast<std::size_t>(len));
    }
    // The typed values are built from Data after it is filled. A DATE stored as an integer is
    // taken as the day number without parsing.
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
  // Items beyond the row's width are marked NULL, so a longer earlier row's text is not read as
  // this row's.
  for (int i = count; i < d.Count; ++i) {
    DescItem& it = d.Items[static_cast<std::size_t>(i)];
    it.Indicator = -1;
    it.Data.clear();
  }
}

// Item numbers are 1-based: item 1 is Items[0]. On failure Fail records the error, and callers
// return State().Ca.sqlcode.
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

// A null result means one of two things: rc holds an error, or rc is ESQL_OK and indicator is
// negative for a NULL value. Callers return rc in both cases and leave their output untouched.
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

// In tolerant mode a name that was never declared counts as success.
int32_t NotDeclared(std::string_view name, EsqlLookup mode) {
  return mode == ESQL_LOOKUP_TOLERANT ? ESQL_OK : Fail(ESQL_E_NOTAVAILABLE, name);
}

int32_t CheckName(std::string_view name) {
  return EsqlIsIdentifier(name) ? ESQL_OK : Fail(ESQL_E_BADNAME, name);
}

// An empty role clears the current role. Otherwise the role must be a group ('G') in sysusers,
// compared with rtrim so padded names match.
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
  // Grants are checked only when a sysroleauth table exists and the check query succeeds; a grant
  // to the user or to 'public' is enough.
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

}  // namespace esqlc_detail

// ---- Facts shared with the utilities ----

bool EsqlIsIdentifier(std::string_view text) {
  // Identifiers are 1 to 128 characters, with a start character first.
  if (text.empty() || text.size() > 128 || !IsIdentStart(text[0])) return false;
  for (char c : text)
    if (!IsIdentChar(c)) return false;
  return true;
}

// Each line loses its '#' comment and is split on white space. Lines with fewer than four fields
// are skipped; any fields past the fourth are ignored, so "a b c d e" gives a, b, c, d.
bool EsqlReadSqlhosts(const std::string& path, std::vector<EsqlSqlhostsEntry>& entries,
                      OSError& err) {
  InitOSError(err);
  entries.clear();
  std::ifstream in(path);
  if (!in) {
    // errno can be zero after a failed open, so ENOENT is reported then.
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
  // bad() tells a read error apart from the normal end of the file.
  if (in.bad()) {
    SetOSError(EIO, path.c_str(), err);
    return false;
  }
  return true;
}

// Accepts ll_TT.codeset or lll_TT.codeset with an optional @modifier. "en_US.UTF-8" gives us=2,
// dot=5 and codeset "utf-8", which the alias table turns into "utf8". A missing '_' or '.' fails
// the position test.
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
    // An '@' with nothing after it is rejected.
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
  // Spellings listed as aliases are replaced by their name, so the two compare equal in
  // EsqlCheckLocales.
  for (const auto& a : kAliases)
    if (codeset == a.Alias) codeset = a.Name;
  return true;
}

int32_t EsqlCheckLocales(std::string_view clientLocale, std::string_view dbLocale) {
  std::string client, db;
  if (!EsqlLocaleCodeSet(clientLocale, client) || !EsqlLocaleCodeSet(dbLocale, db))
    return ESQL_E_LOCALELOAD;
  // Equal code sets match, and any client code set matches a utf8 database. "en_US.8859-1" against
  // "de_DE.819" gives 819 on both sides, so the check succeeds.
  if (client == db || db == "utf8") return ESQL_OK;
  return ESQL_E_LOCALEMISMATCH;
}

}  // namespace tak
