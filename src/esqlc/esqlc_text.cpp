// Statement text: the pre-pass that turns a statement into SQLite's dialect, the statement's
// type, the databases it names, SET ROLE's operand and the description of result columns.
#include "esqlc/esqlc.h"

#include <sqlite3.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "esqlc/esqlc_internal.h"

namespace tak {

using namespace esqlc_detail;

// ---- Statement text ----

namespace {

bool IsUnitWord(std::string_view w) {
  return IEq(w, "YEAR") || IEq(w, "MONTH") || IEq(w, "DAY") || IEq(w, "HOUR") || IEq(w, "MINUTE") ||
         IEq(w, "SECOND") || IEq(w, "FRACTION");
}

// How a rewriting step of the pre-pass went: it does not apply here, it wrote its text, or
// the text is malformed (a name or qualifier without its end).
enum class Rewrite { NotHere, Written, Malformed };

// The identifier characters from `j` on; `j` is left behind them.
std::string_view ReadWord(std::string_view in, std::size_t& j) {
  std::size_t st = j;
  while (j < in.size() && IsIdentChar(in[j])) ++j;
  return in.substr(st, j - st);
}

// The first position from `j` on that is not white space.
std::size_t SkipSpaces(std::string_view in, std::size_t j) {
  while (j < in.size() && std::isspace(static_cast<unsigned char>(in[j]))) ++j;
  return j;
}

// Copies the string or delimited name at `i` whole, doubled quotes included; false when it is
// not terminated.
bool CopyQuoted(std::string_view in, std::size_t& i, std::string& o) {
  const char c = in[i];
  std::size_t j = i + 1;
  for (;;) {
    if (j >= in.size()) return false;
    if (in[j] == c) {
      if (j + 1 < in.size() && in[j + 1] == c) {
        j += 2;
        continue;
      }
      break;
    }
    ++j;
  }
  o.append(in.substr(i, j + 1 - i));
  i = j + 1;
  return true;
}

// Copies the "--" comment at `i` up to the end of its line.
void CopyLineComment(std::string_view in, std::size_t& i, std::string& o) {
  std::size_t j = in.find('\n', i);
  if (j == std::string_view::npos) j = in.size();
  o.append(in.substr(i, j - i));
  i = j;
}

// Copies the "/* */" comment at `i`; false when it is not terminated.
bool CopyBlockComment(std::string_view in, std::size_t& i, std::string& o) {
  std::size_t j = in.find("*/", i + 2);
  if (j == std::string_view::npos) return false;
  o.append(in.substr(i, j + 2 - i));
  i = j + 2;
  return true;
}

// Writes the brace comment at `i`, which SQLite does not know, as as many blanks; false when
// it is not terminated.
bool BlankBraceComment(std::string_view in, std::size_t& i, std::string& o) {
  std::size_t j = in.find('}', i + 1);
  if (j == std::string_view::npos) return false;
  o.append(j + 1 - i, ' ');
  i = j + 1;
  return true;
}

// Copies the number at `i` with the letters, digits and points that follow it.
void CopyNumber(std::string_view in, std::size_t& i, std::string& o) {
  std::size_t j = i;
  while (j < in.size() && (IsIdentChar(in[j]) || in[j] == '.')) ++j;
  o.append(in.substr(i, j - i));
  i = j;
}

// Copies what starts at `i` when it is not a word: a string or delimited name, a comment, a
// number or one other character. False when a string, name or comment is not terminated.
bool CopyNonWord(std::string_view in, std::size_t& i, std::string& o) {
  const char c = in[i];
  const char next = i + 1 < in.size() ? in[i + 1] : '\0';
  if (c == '\'' || c == '"') return CopyQuoted(in, i, o);
  if (c == '-' && next == '-') {
    CopyLineComment(in, i, o);
    return true;
  }
  if (c == '/' && next == '*') return CopyBlockComment(in, i, o);
  if (c == '{') return BlankBraceComment(in, i, o);
  if (std::isdigit(static_cast<unsigned char>(c))) {
    CopyNumber(in, i, o);
    return true;
  }
  o += c;
  ++i;
  return true;
}

// Notes what the statement type needs of the `number`th word of the text: the first two
// words in lower case, and whether a WHERE occurs.
void NoteWord(std::string_view word, int number, ParsedText& out) {
  if (number == 1) {
    for (char ch : word) out.FirstWord += Lower(ch);
  } else if (number == 2) {
    for (char ch : word) out.SecondWord += Lower(ch);
  }
  if (IEq(word, "WHERE")) out.HasWhere = true;
}

// database[@server]:[owner.]table, the database name `word` standing at `i`: written as
// "database".table ("main" for the current database), the reference recorded, and `i` left
// behind the table name.
Rewrite RewriteDbRef(std::string_view in, std::string_view word, std::string_view currentDb,
                     std::size_t& i, ParsedText& out) {
  std::size_t k = i + word.size();
  std::string_view server;
  if (k < in.size() && in[k] == '@' && k + 1 < in.size() && IsIdentStart(in[k + 1])) {
    std::size_t m = k + 1;
    server = ReadWord(in, m);
    k = m;
  }
  if (!(k + 1 < in.size() && in[k] == ':' && in[k + 1] != ':' &&
        (IsIdentStart(in[k + 1]) || in[k + 1] == '"')))
    return Rewrite::NotHere;
  std::size_t m = k + 1;
  std::string_view first, second;
  if (in[m] == '"') {
    std::size_t e = in.find('"', m + 1);
    if (e == std::string_view::npos) return Rewrite::Malformed;
    first = in.substr(m, e + 1 - m);
    m = e + 1;
  } else {
    first = ReadWord(in, m);
  }
  if (m + 1 < in.size() && in[m] == '.' && IsIdentStart(in[m + 1])) {
    ++m;
    second = ReadWord(in, m);  // first was the owner
  }
  out.Refs.push_back({std::string(word), std::string(server)});
  std::string& o = out.Sql;
  o += '"';
  o.append(word == currentDb ? std::string_view("main") : word);
  o += "\".";
  o.append(second.empty() ? first : second);
  i = m;
  return Rewrite::Written;
}

// DATETIME <unit> ... TO <unit> and INTERVAL ... in type position.
bool IsQualifiedTypeWord(std::string_view word, const ParsedText& out) {
  return (IEq(word, "DATETIME") || IEq(word, "INTERVAL")) &&
         (out.FirstWord == "create" || out.FirstWord == "alter");
}

// Where the qualifier starting at `m` ends: it runs over unit words, "TO" and "(n)" groups.
// False for a group without its ")".
bool FindQualifierEnd(std::string_view in, std::size_t m, std::size_t& end) {
  end = m;
  for (;;) {
    std::size_t q = SkipSpaces(in, end);
    std::size_t r = q;
    std::string_view w = ReadWord(in, r);
    if (!w.empty() && (IsUnitWord(w) || IEq(w, "TO"))) {
      end = r;
      continue;
    }
    if (q < in.size() && in[q] == '(') {
      std::size_t close = in.find(')', q);
      if (close == std::string_view::npos) return false;
      end = close + 1;
      continue;
    }
    return true;
  }
}

// The type word `word` standing at `i` with the qualifier after it, written as one quoted
// name ("DATETIME YEAR TO SECOND"), `i` left behind the qualifier. Does not apply when no
// unit word follows.
Rewrite QuoteQualifiedType(std::string_view in, std::string_view word, std::size_t& i,
                           std::string& o) {
  const std::size_t m = SkipSpaces(in, i + word.size());
  std::size_t probe = m;
  if (!IsUnitWord(ReadWord(in, probe))) return Rewrite::NotHere;
  std::size_t end = m;
  if (!FindQualifierEnd(in, m, end)) return Rewrite::Malformed;
  o += '"';
  o.append(word);
  o += ' ';
  o.append(in.substr(m, end - m));
  o += '"';
  i = end;
  return Rewrite::Written;
}

// Copies the word at `i`, the `number`th of the text, with its rewrites: a database:table
// name and a qualified DATETIME or INTERVAL type. False when either is malformed.
bool CopyWord(std::string_view in, std::string_view currentDb, int number, std::size_t& i,
              ParsedText& out) {
  std::size_t j = i;
  const std::string_view word = ReadWord(in, j);
  NoteWord(word, number, out);
  switch (RewriteDbRef(in, word, currentDb, i, out)) {
    case Rewrite::Written:
      if (number <= 2) out.AfterSecond = out.Sql.size();
      return true;
    case Rewrite::Malformed:
      return false;
    case Rewrite::NotHere:
      break;
  }
  if (IsQualifiedTypeWord(word, out)) {
    const Rewrite quoted = QuoteQualifiedType(in, word, i, out.Sql);
    if (quoted != Rewrite::NotHere) return quoted == Rewrite::Written;
  }
  out.Sql.append(word);
  i = j;
  if (number == 2) out.AfterSecond = out.Sql.size();
  return true;
}

}  // namespace

namespace esqlc_detail {

bool PreParse(std::string_view in, std::string_view currentDb, ParsedText& out) {
  out.Sql.reserve(in.size() + 16);
  std::size_t i = 0;
  int words = 0;
  while (i < in.size()) {
    const bool copied = IsIdentStart(in[i]) ? CopyWord(in, currentDb, ++words, i, out)
                                            : CopyNonWord(in, i, out.Sql);
    if (!copied) return false;
  }
  return true;
}

int32_t StmtTypeOf(const ParsedText& p) {
  const std::string& w = p.FirstWord;
  const std::string& w2 = p.SecondWord;
  if (w == "insert" || w == "replace") return ESQL_SQ_INSERT;
  if (w == "update") return p.HasWhere ? ESQL_SQ_UPDATE : ESQL_SQ_UPDALL;
  if (w == "delete") return p.HasWhere ? ESQL_SQ_DELETE : ESQL_SQ_DELALL;
  if (w == "create") {
    if (w2 == "table" || w2 == "temp" || w2 == "temporary") return ESQL_SQ_CRETAB;
    if (w2 == "index" || w2 == "unique") return ESQL_SQ_CREIDX;
    if (w2 == "view") return ESQL_SQ_CREVIEW;
    if (w2 == "database") return ESQL_SQ_CREADB;
  }
  if (w == "drop") {
    if (w2 == "table") return ESQL_SQ_DRPTAB;
    if (w2 == "index") return ESQL_SQ_DRPIDX;
    if (w2 == "view") return ESQL_SQ_DROPVIEW;
    if (w2 == "database") return ESQL_SQ_DROPDB;
  }
  if (w == "alter") return ESQL_SQ_ALTER;
  if (w == "rename") return ESQL_SQ_RENTAB;
  if (w == "grant") return ESQL_SQ_GRANT;
  if (w == "revoke") return ESQL_SQ_REVOKE;
  if (w == "begin") return ESQL_SQ_BEGWORK;
  if (w == "commit" || w == "end") return ESQL_SQ_COMMIT;
  if (w == "rollback") return ESQL_SQ_ROLLBACK;
  if (w == "analyze") return ESQL_SQ_STATS;
  if (w == "database") return ESQL_SQ_DATABASE;
  if (w == "set" && w2 == "role") return ESQL_SQ_SETROLE;
  return ESQL_SQ_OTHER;
}

OpKind KindOf(const StmtRec& st) {
  if (st.IsSelect) return OpKind::Read;
  switch (st.Type) {
    case ESQL_SQ_INSERT:
      return OpKind::Insert;
    case ESQL_SQ_DELETE:
    case ESQL_SQ_DELALL:
      return OpKind::Delete;
    case ESQL_SQ_UPDATE:
    case ESQL_SQ_UPDALL:
      return OpKind::Update;
    default:
      return OpKind::Other;
  }
}

bool ParseRoleOperand(std::string_view rest, std::string& role) {
  while (!rest.empty() &&
         (std::isspace(static_cast<unsigned char>(rest.back())) || rest.back() == ';'))
    rest.remove_suffix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
    rest.remove_prefix(1);
  if (rest.empty()) return false;
  if (rest.front() == '\'' || rest.front() == '"') {
    if (rest.size() < 2 || rest.back() != rest.front()) return false;
    std::string_view inner = rest.substr(1, rest.size() - 2);
    if (!EsqlIsIdentifier(inner)) return false;
    role.assign(inner);  // quoted: case kept
    return true;
  }
  if (!EsqlIsIdentifier(rest)) return false;
  if (IEq(rest, "NONE") || IEq(rest, "NULL") || IEq(rest, "DEFAULT")) {
    role.clear();
    return true;
  }
  role.clear();
  for (char c : rest) role += Lower(c);  // unquoted names are folded to lower case
  return true;
}

int32_t AttachRefs(const ParsedText& p) {
  EsqlState& s = State();
  for (const ParsedText::DbRef& r : p.Refs) {
    if (!EsqlIsIdentifier(r.Db)) return Fail(ESQL_E_BADNAME, r.Db);
    if (!r.Server.empty() && r.Server != s.Server) return Fail(ESQL_E_CONNECTFAILED, r.Server);
    if (r.Db == s.Database || s.Attached.count(r.Db)) continue;
    std::string path = s.DataDir + "/" + r.Db + ".db";
    if (!FileExists(path)) return Fail(ESQL_E_NODATABASE, r.Db);
    std::string sql = "attach database ?1 as \"" + r.Db + "\"";
    StmtGuard g;
    if (sqlite3_prepare_v2(s.Db, sql.c_str(), -1, &g.St, nullptr) != SQLITE_OK)
      return FailFromSqlite(s.Db, OpKind::Other);
    sqlite3_bind_text(g.St, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(g.St) != SQLITE_DONE) return FailFromSqlite(s.Db, OpKind::Other);
    if (!HasCatalog(s.Db, r.Db)) {
      std::string detach = "detach database \"" + r.Db + "\"";
      sqlite3_exec(s.Db, detach.c_str(), nullptr, nullptr, nullptr);
      return Fail(ESQL_E_NODATABASE, r.Db);
    }
    s.Attached.insert(r.Db);
  }
  return ESQL_OK;
}

}  // namespace esqlc_detail

namespace {

// Describes an expression column (no declared type) by the documented rule.
void DescribeExpression(std::string_view name, EsqlItemInfo& info) {
  std::string t;
  for (char c : name)
    if (!std::isspace(static_cast<unsigned char>(c))) t += Lower(c);
  info.Nullable = 1;
  info.Precision = info.Scale = 0;
  bool ident = EsqlIsIdentifier(name);
  auto set = [&](int32_t type, int32_t len, const char* nm) {
    info.Type = type;
    info.Length = len;
    if (!ident) info.Name = nm;
  };
  if (StartsWith(t, "count("))
    return set(ESQL_INTEGER, 4, t == "count(*)" ? "(count(*))" : "(count)");
  if (StartsWith(t, "sum(")) return set(ESQL_FLOAT, 8, "(sum)");
  if (StartsWith(t, "avg(")) return set(ESQL_FLOAT, 8, "(avg)");
  std::string_view num = t;
  if (!num.empty() && (num[0] == '-' || num[0] == '+')) num.remove_prefix(1);
  bool numeric = !num.empty();
  bool point = false;
  for (char c : num) {
    if (c == '.')
      point = true;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      numeric = false;
  }
  if (numeric && !ident) return set(point ? ESQL_FLOAT : ESQL_INTEGER, point ? 8 : 4, "(constant)");
  if (!ident && name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
    int32_t len = static_cast<int32_t>(name.size() - 2);
    return set(ESQL_CHAR, len > 0 ? len : 1, "(constant)");
  }
  const char* nm = "(expression)";
  if (StartsWith(t, "min("))
    nm = "(min)";
  else if (StartsWith(t, "max("))
    nm = "(max)";
  set(ESQL_CHAR, 32767, nm);
}

}  // namespace

namespace esqlc_detail {

void DescribeColumns(sqlite3* db, sqlite3_stmt* st, std::vector<ColumnDesc>& cols) {
  int n = sqlite3_column_count(st);
  cols.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    EsqlItemInfo& info = cols[static_cast<std::size_t>(i)].Info;
    const char* name = sqlite3_column_name(st, i);
    info.Name = name ? name : "";
    const char* decl = sqlite3_column_decltype(st, i);
    if (!decl) {
      DescribeExpression(info.Name, info);
      continue;
    }
    EsqlColumnType ct;
    if (!EsqlParseDeclType(decl, ct)) {
      // A type of SQLite's own: described by its affinity.
      std::string d;
      for (const char* p = decl; *p; ++p)
        d += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
      ct = EsqlColumnType{};
      if (d.find("INT") != std::string::npos)
        ct = {ESQL_INT8, 8, 0, 0};
      else if (d.find("BLOB") != std::string::npos)
        ct = {ESQL_BYTE, 56, 0, 0};
      else if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos ||
               d.find("DOUB") != std::string::npos)
        ct = {ESQL_FLOAT, 8, 0, 0};
      else
        ct = {ESQL_CHAR, 32767, 0, 0};
    }
    info.Type = ct.Type;
    info.Length = ct.Length;
    info.Precision = ct.Precision;
    info.Scale = ct.Scale;
    info.Nullable = 1;
    const char* dbName = sqlite3_column_database_name(st, i);
    const char* table = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    int notNull = 0, pk = 0, autoinc = 0;
    if (table && origin &&
        sqlite3_table_column_metadata(db, dbName, table, origin, nullptr, nullptr, &notNull, &pk,
                                      &autoinc) == SQLITE_OK &&
        notNull)
      info.Nullable = 0;
  }
}

}  // namespace esqlc_detail

}  // namespace tak
