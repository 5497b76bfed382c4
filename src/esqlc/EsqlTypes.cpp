// Column types and date/time values of the database client runtime.
#include "esqlc/EsqlTypes.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "esqlc/EsqlMessages.h"

namespace tak {

namespace {

// ---- Small text helpers ----

bool IEquals(std::string_view a, std::string_view b) {
  // The comparison folds each byte with std::toupper, so it ignores case only for letters that the
  // current C locale maps. Views of different lengths fail at once, so "INT" never matches
  // "INTEGER".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void SkipBlanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
}

// The view may be empty when the next character after the blanks is not a letter, digit or
// underscore (such as '(' or the end). Even then, i has moved past the blanks.
std::string_view ReadWord(std::string_view s, std::size_t& i) {
  SkipBlanks(s, i);
  std::size_t start = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  return s.substr(start, i - start);
}

// Reads "(n)" or "(n,m)" when present; returns the count of numbers read (0 when no '('),
// -1 for a malformed list.
int ReadArgs(std::string_view s, std::size_t& i, int32_t args[2]) {
  // For example, "( 10 , 2 )" gives 2 with args {10, 2}, "(7)" gives 1, and "()" or "(1,2,3)"
  // gives -1. A missing '(' leaves args untouched.
  SkipBlanks(s, i);
  if (i >= s.size() || s[i] != '(') return 0;
  ++i;
  int n = 0;
  for (;;) {
    SkipBlanks(s, i);
    bool neg = false;
    // A '+' is consumed and leaves neg false.
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    std::size_t start = i;
    int64_t v = 0;
    // Each number takes at most 10 digits. An 11th digit stays unread, is neither ',' nor ')', and
    // makes the list malformed.
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 10)
      v = v * 10 + (s[i++] - '0');
    // This rejects an empty number and a third number.
    if (i == start || n == 2) return -1;
    args[n++] = static_cast<int32_t>(neg ? -v : v);
    SkipBlanks(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == ')') {
      ++i;
      return n;
    }
    return -1;
  }
}

// ---- Qualifiers ----

int UnitFromWord(std::string_view w) {
  if (IEquals(w, "YEAR")) return ESQL_TU_YEAR;
  if (IEquals(w, "MONTH")) return ESQL_TU_MONTH;
  if (IEquals(w, "DAY")) return ESQL_TU_DAY;
  if (IEquals(w, "HOUR")) return ESQL_TU_HOUR;
  if (IEquals(w, "MINUTE")) return ESQL_TU_MINUTE;
  if (IEquals(w, "SECOND")) return ESQL_TU_SECOND;
  if (IEquals(w, "FRACTION")) return ESQL_TU_F3;
  return -1;
}

// Any unit code above SECOND counts as a fraction, because F1..F5 take the codes 11..15.
bool IsFraction(int unit) { return unit >= ESQL_TU_F1; }

// Digits of the fields after the first one, up to and including `last`.
int RestDigits(int first, int last) {
  // Each standard unit after `first` up to `last` adds 2 digits, and a trailing fraction adds its
  // precision. YEAR to SECOND gives 10 here, so the whole qualifier has 4 + 10 = 14 digits and
  // encodes as (14 << 8) | 10 = 3594.
  int digits = 0;
  for (int u = ESQL_TU_MONTH; u <= ESQL_TU_SECOND; u += 2)
    if (u > first && u <= last) digits += 2;
  if (IsFraction(last) && !IsFraction(first)) digits += last - ESQL_TU_SECOND;
  return digits;
}

// Standard units have even codes, so an odd non-fraction endpoint cannot be a real unit.
bool QualValid(int16_t q) {
  int first = EsqlQualFirst(q), last = EsqlQualLast(q);
  if (first > last || last > ESQL_TU_F5) return false;
  if (!IsFraction(first) && (first & 1)) return false;
  if (!IsFraction(last) && (last & 1)) return false;
  return EsqlQualDigits(q) > 0;
}

// For DAY(3) TO FRACTION(5), the total is 14 digits and the rest is 6 + 5 = 11, which leaves 3
// digits for the first field.
int FirstDigits(int16_t q) {
  return EsqlQualDigits(q) - RestDigits(EsqlQualFirst(q), EsqlQualLast(q));
}

bool YearMonthClass(int16_t q) { return EsqlQualLast(q) <= ESQL_TU_MONTH; }

// ---- Calendar ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the previous year here.
  y -= m <= 2;
  // Years are grouped into 400-year eras. Subtracting 399 makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // This is the day of year counted from 1 March. The months March through January repeat in a
  // pattern of 153 days per 5 months.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset shifts the count to days since 1970-01-01. For 1970-01-01: y = 1969, era = 4, yoe =
  // 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Subtracting doe/1460, adding doe/36524 and subtracting doe/146096 removes the leap days within
  // the era, so dividing by 365 yields the year of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  // This undoes the March-based year for January and February.
  y += m <= 2;
}

// Day number of 31 December 1899 counted from 1 January 1970.
constexpr int64_t kDay0 = -25568;

// 1900 is not a leap year, but 2000 is.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12 because kDays is indexed by m - 1. Every caller in this file checks the month
  // first.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// ---- Bounded output ----

class Out {
 public:
  // A zero or negative length gives capacity 0, so every Put only records overflow.
  Out(char* buf, int32_t len) : buf_(buf), cap_(len > 0 ? static_cast<std::size_t>(len) : 0) {}
  void Put(char c) {
    // One byte is always kept free for the terminator. pos_ still advances on overflow, so Finish
    // can tell that the text was cut.
    if (pos_ + 1 < cap_)
      buf_[pos_] = c;
    else
      overflow_ = true;
    ++pos_;
  }
  void Puts(const char* s) {
    while (*s) Put(*s++);
  }
  void Num(int64_t v, int width, char pad = '0') {
    char tmp[32];
    // The value is zero-padded to width, and wider values print in full. For example, Num(7, 2)
    // writes "07".
    int n = std::snprintf(tmp, sizeof tmp, "%0*lld", width, static_cast<long long>(v));
    if (pad != '0')
      for (int k = 0; k < n && tmp[k] == '0' && k + 1 < n; ++k) tmp[k] = pad;
    Puts(tmp);
  }
  // Terminates; false when the text did not fit (the buffer then holds "").
  bool Finish() {
    // A zero-capacity buffer is never written, not even with a terminator.
    if (cap_ == 0) return false;
    if (overflow_) {
      buf_[0] = '\0';
      return false;
    }
    // Without overflow, every Put stored its byte at a position below cap_ - 1, so pos_ is still
    // inside the buffer.
    buf_[pos_] = '\0';
    return true;
  }

 private:
  char* buf_;
  std::size_t cap_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

const char* const kMonthNames[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};
// Index 0 is Sunday, which the weekday arithmetic in dttofmtasc relies on.
const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

// Reads an unsigned number of 1..maxDigits digits.
bool ReadNumber(std::string_view s, std::size_t& i, int maxDigits, int64_t& v, int& digits) {
  v = 0;
  digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // More digits than allowed returns false with digits equal to maxDigits. ReadFields uses this
    // to tell a too-long field from a missing one.
    if (digits == maxDigits) return false;
    v = v * 10 + (s[i++] - '0');
    ++digits;
  }
  return digits > 0;
}

// The default case covers the fraction units, which always follow a '.'.
char SeparatorBefore(int unit, bool interval) {
  switch (unit) {
    case ESQL_TU_MONTH:
    case ESQL_TU_DAY:
      return unit == ESQL_TU_DAY && interval ? '\0' : '-';
    case ESQL_TU_HOUR:
      return ' ';
    case ESQL_TU_MINUTE:
    case ESQL_TU_SECOND:
      return ':';
    default:
      return '.';
  }
}

// The unit after u in a qualifier ending at `last`; the fraction counts once, as `last`.
int NextUnit(int u, int last) {
  // Fraction units are never stepped one by one. After SECOND the loop jumps straight to `last`,
  // and any other unit past SECOND yields F5 + 1, which ends the caller's loop. For last = F3:
  // SECOND, then 13, then 16.
  if (u < ESQL_TU_SECOND) return u + 2;
  if (u == ESQL_TU_SECOND && IsFraction(last)) return last;
  return ESQL_TU_F5 + 1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Shared field reader of DATETIME and INTERVAL texts: fills vals[unit/2] for the standard
// units and fraction (scaled to 5 digits) for a fractional last unit.
int32_t ReadFields(std::string_view s, std::size_t& i, int16_t qual, bool interval, int64_t vals[6],
                   int64_t& fraction) {
  int first = EsqlQualFirst(qual), last = EsqlQualLast(qual);
  bool firstField = true;
  for (int u = first; u <= last; u = NextUnit(u, last)) {
    if (!firstField) {
      char sep = SeparatorBefore(IsFraction(u) ? ESQL_TU_F1 : u, interval);
      // A DATETIME also accepts the ISO 'T' between date and time.
      bool ok = i < s.size() && (s[i] == sep || (sep == ' ' && s[i] == 'T' && !interval));
      // A wrong character gives the non-numeric error, while text that ends too early is reported
      // as out of range.
      if (!ok) return i < s.size() ? ESQL_E_DTNONNUMERIC : ESQL_E_DTRANGE;
      ++i;
    }
    int64_t v = 0;
    int digits = 0;
    // A fraction is always the last field read, so the loop breaks after it.
    if (IsFraction(u) || (IsFraction(first) && firstField)) {
      if (!ReadNumber(s, i, 5, v, digits)) return ESQL_E_DTNONNUMERIC;
      // Fewer digits are scaled to 10^-5 seconds: ".12" gives 12000.
      for (int k = digits; k < 5; ++k) v *= 10;
      fraction = v;
      break;
    }
    // An interval's first field may have as many digits as the qualifier gives it. A DATETIME year
    // allows 4 digits, and every other field allows 2. Fewer digits are accepted, so "5:07" is a
    // valid HOUR TO MINUTE.
    int maxDigits = firstField ? (interval ? FirstDigits(qual) : (u == ESQL_TU_YEAR ? 4 : 2)) : 2;
    if (maxDigits <= 0) maxDigits = 2;
    // For an interval DAY(3), "1234" stops at the fourth digit with 3 read and reports too many
    // digits.
    if (!ReadNumber(s, i, maxDigits, v, digits))
      return digits == maxDigits ? ESQL_E_DTDIGITS : ESQL_E_DTNONNUMERIC;
    vals[u / 2] = v;
    firstField = false;
  }
  return ESQL_OK;
}

}  // namespace

// ---- Declared types ----

bool EsqlParseQualifier(std::string_view text, bool isInterval, int16_t& qual) {
  // For "DAY(3) TO FRACTION(5)": first = DAY, firstDigits = 3, last = F5, digits = 3 + 6 + 5 = 14,
  // and the encoding is (14 << 8) | (4 << 4) | 15 = 3663.
  std::size_t i = 0;
  std::string_view w = ReadWord(text, i);
  int first = UnitFromWord(w);
  if (first < 0) return false;
  int32_t args[2] = {0, 0};
  int n = ReadArgs(text, i, args);
  if (n < 0 || n > 1) return false;
  int firstDigits;
  // A qualifier that starts with FRACTION becomes the fraction unit of its precision, and that
  // precision is its whole digit count.
  if (first == ESQL_TU_F3) {
    int f = n == 1 ? args[0] : 3;
    if (f < 1 || f > 5) return false;
    first = ESQL_TU_SECOND + f;
    firstDigits = f;
  } else {
    // A precision on a non-fraction first field is only allowed for intervals, so "DATETIME
    // YEAR(4) TO DAY" fails.
    if (n == 1 && !isInterval) return false;
    firstDigits = n == 1 ? args[0] : (first == ESQL_TU_YEAR ? 4 : 2);
    if (firstDigits < 1 || firstDigits > 9) return false;
  }
  int last = first;
  // If the next word is not TO, the position is rewound. The end check then rejects any stray
  // word.
  std::size_t save = i;
  std::string_view to = ReadWord(text, i);
  if (IEquals(to, "TO")) {
    last = UnitFromWord(ReadWord(text, i));
    if (last < 0) return false;
    n = ReadArgs(text, i, args);
    if (n < 0 || n > 1) return false;
    if (last == ESQL_TU_F3) {
      int f = n == 1 ? args[0] : 3;
      if (f < 1 || f > 5) return false;
      last = ESQL_TU_SECOND + f;
    } else if (n != 0) {
      return false;
    }
  } else {
    i = save;
  }
  SkipBlanks(text, i);
  if (i != text.size() || first > last) return false;
  if (IsFraction(first) && last != first) last = first > last ? first : last;
  // An interval may not span both the year-month and the day-time classes. "YEAR TO DAY" fails
  // here but is valid for DATETIME.
  if (isInterval && first <= ESQL_TU_MONTH && last > ESQL_TU_MONTH) return false;
  int digits = IsFraction(first) ? firstDigits : firstDigits + RestDigits(first, last);
  qual = EsqlQualEncode(digits, first, last);
  return true;
}

bool EsqlParseDeclType(std::string_view decl, EsqlColumnType& out) {
  // Resetting first means every early false return leaves the default CHAR with length 0.
  out = EsqlColumnType{};
  std::size_t i = 0;
  std::string_view w = ReadWord(decl, i);
  if (w.empty()) return false;
  if (IEquals(w, "DATETIME") || IEquals(w, "INTERVAL")) {
    bool iv = IEquals(w, "INTERVAL");
    int16_t q = 0;
    // The qualifier is parsed from the rest of the text, so its own end check rejects trailing
    // words.
    if (!EsqlParseQualifier(decl.substr(i), iv, q)) return false;
    out.Type = iv ? ESQL_INTERVAL : ESQL_DATETIME;
    out.Length = q;
    return true;
  }
  // Two-word names.
  std::size_t save = i;
  // The second word is read only to recognise the two-word names. Otherwise the position is
  // rewound, so "INT FOO" fails at the end check.
  std::string_view w2 = ReadWord(decl, i);
  bool varying = false, doublePrecision = false;
  if (IEquals(w, "CHARACTER") && IEquals(w2, "VARYING"))
    varying = true;
  else if (IEquals(w, "DOUBLE") && IEquals(w2, "PRECISION"))
    doublePrecision = true;
  else
    i = save;
  int32_t args[2] = {0, 0};
  int n = ReadArgs(decl, i, args);
  if (n < 0) return false;
  SkipBlanks(decl, i);
  if (i != decl.size()) return false;
  // A second argument, as in VARCHAR(n,r), is accepted and ignored. A missing length takes the
  // default, so "VARCHAR" gives 1 and "LVARCHAR" gives 2048.
  auto sized = [&](int32_t type, int32_t def) {
    out.Type = type;
    out.Length = n >= 1 ? args[0] : def;
    return out.Length > 0 && out.Length <= 32767;
  };
  // Any arguments are ignored, so the size comes only from the type.
  auto fixed = [&](int32_t type, int32_t len) {
    out.Type = type;
    out.Length = len;
    return true;
  };
  if (varying || IEquals(w, "VARCHAR")) return sized(ESQL_VARCHAR, 1);
  // These names are tested before the argument check below, so "FLOAT(10)" is accepted and keeps 8
  // bytes.
  if (doublePrecision || IEquals(w, "DOUBLE") || IEquals(w, "FLOAT")) return fixed(ESQL_FLOAT, 8);
  if (IEquals(w, "CHAR") || IEquals(w, "CHARACTER")) return sized(ESQL_CHAR, 1);
  if (IEquals(w, "NCHAR")) return sized(ESQL_NCHAR, 1);
  if (IEquals(w, "NVARCHAR")) return sized(ESQL_NVARCHAR, 1);
  if (IEquals(w, "LVARCHAR")) return sized(ESQL_LVARCHAR, 2048);
  // Apart from the character and float names above, only the decimal family and the serial types
  // may carry arguments. SERIAL(n) then ignores them.
  if (n > 0 && !(IEquals(w, "DECIMAL") || IEquals(w, "DEC") || IEquals(w, "NUMERIC") ||
                 IEquals(w, "MONEY") || IEquals(w, "SERIAL") || IEquals(w, "SERIAL8") ||
                 IEquals(w, "BIGSERIAL")))
    return false;
  if (IEquals(w, "TEXT")) return fixed(ESQL_TEXT, 56);
  if (IEquals(w, "BYTE")) return fixed(ESQL_BYTE, 56);
  if (IEquals(w, "SMALLINT")) return fixed(ESQL_SMALLINT, 2);
  if (IEquals(w, "INT") || IEquals(w, "INTEGER")) return fixed(ESQL_INTEGER, 4);
  if (IEquals(w, "INT8")) return fixed(ESQL_INT8, 8);
  if (IEquals(w, "BIGINT")) return fixed(ESQL_BIGINT, 8);
  if (IEquals(w, "SERIAL")) return fixed(ESQL_SERIAL, 4);
  if (IEquals(w, "SERIAL8")) return fixed(ESQL_SERIAL8, 8);
  if (IEquals(w, "BIGSERIAL")) return fixed(ESQL_BIGSERIAL, 8);
  if (IEquals(w, "REAL") || IEquals(w, "SMALLFLOAT")) return fixed(ESQL_SMALLFLOAT, 4);
  if (IEquals(w, "DATE")) return fixed(ESQL_DATE, 4);
  if (IEquals(w, "BOOLEAN")) return fixed(ESQL_BOOLEAN, 1);
  bool money = IEquals(w, "MONEY");
  // "DECIMAL(10,2)" gives precision 10, scale 2 and length 2562. "DECIMAL(8)" gives scale 255 and
  // length 2303. Bare "MONEY" gives 16,2 and length 4098.
  if (money || IEquals(w, "DECIMAL") || IEquals(w, "DEC") || IEquals(w, "NUMERIC")) {
    out.Type = money ? ESQL_MONEY : ESQL_DECIMAL;
    out.Precision = n >= 1 ? args[0] : 16;
    if (n == 2)
      out.Scale = args[1];
    else if (money)
      out.Scale = 2;
    else if (IEquals(w, "NUMERIC"))
      out.Scale = 0;
    else
      out.Scale = 255;  // floating decimal
    if (out.Precision < 1 || out.Precision > 32) return false;
    // The floating marker 255 skips the scale bounds.
    if (out.Scale != 255 && (out.Scale < 0 || out.Scale > out.Precision)) return false;
    out.Length = out.Precision * 256 + out.Scale;
    return true;
  }
  // This clears the record again, because an unknown word may have set nothing but callers expect
  // the documented default.
  out = EsqlColumnType{};
  return false;
}

// ---- DATE ----

int32_t rjulmdy(int32_t jdate, int16_t mdy[3]) {
  int64_t y;
  unsigned m, d;
  // Day 0 is 31 December 1899, so jdate 1 becomes day -25567 from 1970, which is 1 January 1900.
  CivilFromDays(static_cast<int64_t>(jdate) + kDay0, y, m, d);
  if (y < 1 || y > 9999) return ESQL_E_JULRANGE;
  mdy[0] = static_cast<int16_t>(m);
  mdy[1] = static_cast<int16_t>(d);
  mdy[2] = static_cast<int16_t>(y);
  return ESQL_OK;
}

int32_t rmdyjul(const int16_t mdy[3], int32_t* jdate) {
  // The array order is month, day, year.
  int y = mdy[2], m = mdy[0], d = mdy[1];
  if (y < 1 || y > 9999) return ESQL_E_BADYEAR;
  if (m < 1 || m > 12) return ESQL_E_BADMONTH;
  if (d < 1 || d > DaysInMonth(y, m)) return ESQL_E_BADDAY;
  *jdate = static_cast<int32_t>(DaysFromCivil(y, m, d) - kDay0);
  return ESQL_OK;
}

int32_t EsqlDateFromText(std::string_view text, int32_t& jdate) {
  text = Trim(text);
  // Only the exact 10-character form is accepted after trimming, so "2023-1-05" fails.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return ESQL_E_DATECONV;
  int v[3] = {0, 0, 0};
  const int pos[3] = {0, 5, 8}, len[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < len[k]; ++j) {
      char c = text[pos[k] + j];
      if (c < '0' || c > '9') return ESQL_E_DATECONV;
      v[k] = v[k] * 10 + (c - '0');
    }
  int16_t mdy[3] = {static_cast<int16_t>(v[1]), static_cast<int16_t>(v[2]),
                    static_cast<int16_t>(v[0])};
  // Every rmdyjul error collapses into one conversion error, so "2023-02-29" fails here without
  // saying why.
  return rmdyjul(mdy, &jdate) == ESQL_OK ? ESQL_OK : ESQL_E_DATECONV;
}

// ---- DATETIME and INTERVAL texts ----

int32_t EsqlDatetimeFromText(std::string_view text, int16_t qual, EsqlDatetime& out) {
  // A failure leaves a zeroed record, including Qual.
  out = EsqlDatetime{};
  if (!QualValid(qual)) return ESQL_E_DTQUALIFIER;
  out.Qual = qual;
  text = Trim(text);
  std::size_t i = 0;
  int64_t vals[6] = {0, 0, 0, 0, 0, 0};
  int64_t fraction = 0;
  int32_t rc = ReadFields(text, i, qual, false, vals, fraction);
  if (rc != ESQL_OK) return rc;
  if (i != text.size()) return ESQL_E_DTEXTRA;
  int first = EsqlQualFirst(qual), last = EsqlQualLast(qual);
  auto has = [&](int u) { return first <= u && u <= last; };
  // Fields outside the qualifier stay 0 and are not checked.
  if (has(ESQL_TU_YEAR) && (vals[0] < 1 || vals[0] > 9999)) return ESQL_E_DTRANGE;
  if (has(ESQL_TU_MONTH) && (vals[1] < 1 || vals[1] > 12)) return ESQL_E_DTRANGE;
  if (has(ESQL_TU_DAY)) {
    // Without a year, the leap year 2000 is used, so "02-29" is valid for MONTH TO DAY.
    int64_t y = has(ESQL_TU_YEAR) ? vals[0] : 2000;  // without a year, 29 Feb is valid
    // Without a month, any day up to 31 is accepted.
    int maxDay = has(ESQL_TU_MONTH) ? DaysInMonth(y, static_cast<int>(vals[1])) : 31;
    if (vals[2] < 1 || vals[2] > maxDay) return ESQL_E_DTRANGE;
  }
  // Only upper bounds are needed here, because the fields were read as unsigned digit runs.
  if (has(ESQL_TU_HOUR) && vals[3] > 23) return ESQL_E_DTRANGE;
  if (has(ESQL_TU_MINUTE) && vals[4] > 59) return ESQL_E_DTRANGE;
  if (has(ESQL_TU_SECOND) && vals[5] > 59) return ESQL_E_DTRANGE;
  out.Year = static_cast<int32_t>(vals[0]);
  out.Month = static_cast<int32_t>(vals[1]);
  out.Day = static_cast<int32_t>(vals[2]);
  out.Hour = static_cast<int32_t>(vals[3]);
  out.Minute = static_cast<int32_t>(vals[4]);
  out.Second = static_cast<int32_t>(vals[5]);
  out.Fraction = static_cast<int32_t>(fraction);
  return ESQL_OK;
}

int32_t EsqlIntervalFromText(std::string_view text, int16_t qual, EsqlInterval& out) {
  out = EsqlInterval{};
  // An interval may not mix the year-month and day-time classes.
  if (!QualValid(qual) ||
      (EsqlQualFirst(qual) <= ESQL_TU_MONTH && EsqlQualLast(qual) > ESQL_TU_MONTH))
    return ESQL_E_DTQUALIFIER;
  out.Qual = qual;
  text = Trim(text);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    out.Negative = text[i] == '-';
    ++i;
  }
  int64_t vals[6] = {0, 0, 0, 0, 0, 0};
  int64_t fraction = 0;
  int32_t rc = ReadFields(text, i, qual, true, vals, fraction);
  if (rc != ESQL_OK) return rc;
  if (i != text.size()) return ESQL_E_DTEXTRA;
  int first = EsqlQualFirst(qual);
  // Fields after the first are bounded by the next larger unit.
  const int64_t limit[6] = {0, 12, 0, 24, 60, 60};
  int last = EsqlQualLast(qual);
  // Only fields after the first are bounded: MONTH below 12, HOUR below 24, MINUTE and SECOND
  // below 60. The first field holds the whole amount, so HOUR TO MINUTE "27:30" passes, while DAY
  // TO HOUR "3 24" fails.
  for (int u = ESQL_TU_MONTH; u <= ESQL_TU_SECOND; u += 2)
    if (u > first && u <= last && limit[u / 2] > 0 && vals[u / 2] >= limit[u / 2])
      return ESQL_E_DTRANGE;
  out.Year = vals[0];
  out.Month = vals[1];
  out.Day = vals[2];
  out.Hour = vals[3];
  out.Minute = vals[4];
  out.Second = vals[5];
  out.Fraction = fraction;
  // A negative zero such as "-0 00:00" is stored as positive, so zero has one form and prints
  // without a sign.
  if (out.Negative && out.Year == 0 && out.Month == 0 && out.Day == 0 && out.Hour == 0 &&
      out.Minute == 0 && out.Second == 0 && out.Fraction == 0)
    out.Negative = false;
  return ESQL_OK;
}

namespace {

// Writes the fields of a qualifier in literal form; shared by both value kinds.
void FieldsToText(int16_t qual, bool interval, const int64_t vals[6], int64_t fraction,
                  std::string& out) {
  int first = EsqlQualFirst(qual), last = EsqlQualLast(qual);
  char tmp[32];
  bool firstField = true;
  for (int u = first; u <= last; u = NextUnit(u, last)) {
    // The fraction prints with the qualifier's precision, cut from the 5-digit value: fraction
    // 12345 under F3 prints "123".
    if (IsFraction(u) || IsFraction(first)) {
      int digits = (IsFraction(last) ? last : u) - ESQL_TU_SECOND;
      int64_t f = fraction;
      for (int k = digits; k < 5; ++k) f /= 10;
      // No '.' is written when the fraction is the only field.
      if (!firstField) out += '.';
      std::snprintf(tmp, sizeof tmp, "%0*lld", digits, static_cast<long long>(f));
      out += tmp;
      break;
    }
    if (!firstField) out += SeparatorBefore(u, interval);
    // An interval's first field is printed unpadded, while a DATETIME year uses 4 digits. An
    // interval DAY TO SECOND of 3 days 4:05:06 prints "3 04:05:06".
    int width = firstField ? (interval ? 1 : (u == ESQL_TU_YEAR ? 4 : 2)) : 2;
    std::snprintf(tmp, sizeof tmp, "%0*lld", width, static_cast<long long>(vals[u / 2]));
    out += tmp;
    firstField = false;
  }
}

}  // namespace

void EsqlDatetimeToText(const EsqlDatetime& v, std::string& out) {
  out.clear();
  const int64_t vals[6] = {v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second};
  FieldsToText(v.Qual, false, vals, v.Fraction, out);
}

void EsqlIntervalToText(const EsqlInterval& v, std::string& out) {
  out.clear();
  if (v.Negative) out += '-';
  const int64_t vals[6] = {v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second};
  FieldsToText(v.Qual, true, vals, v.Fraction, out);
}

// ---- Formatting ----

int32_t dttofmtasc(const EsqlDatetime* dt, char* outbuf, int32_t buflen, const char* fmt) {
  // Without a usable buffer nothing can be written, so this reports overflow.
  if (!dt || !outbuf || buflen <= 0) return ESQL_E_DTOVERFLOW;
  outbuf[0] = '\0';
  if (!QualValid(dt->Qual)) return ESQL_E_DTQUALIFIER;
  int first = EsqlQualFirst(dt->Qual);
  if (!fmt) {
    std::string text;
    EsqlDatetimeToText(*dt, text);
    // The stored text must fit together with its terminator. Otherwise outbuf keeps the empty
    // string set above.
    if (text.size() + 1 > static_cast<std::size_t>(buflen)) return ESQL_E_DTOVERFLOW;
    std::memcpy(outbuf, text.c_str(), text.size() + 1);
    return ESQL_OK;
  }
  // Extend the value to YEAR TO FRACTION(5): leading fields from now, trailing ones zero.
  int64_t f[6] = {dt->Year, dt->Month, dt->Day, dt->Hour, dt->Minute, dt->Second};
  int64_t fraction = dt->Fraction;
  int last = EsqlQualLast(dt->Qual);
  // Missing leading fields are taken from the local clock, so an HOUR TO MINUTE value formats with
  // today's year, month and day.
  if (first > ESQL_TU_YEAR) {
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&now, &tmv);
    const int64_t cur[6] = {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                            tmv.tm_hour,        tmv.tm_min,     tmv.tm_sec};
    for (int u = ESQL_TU_YEAR; u < first && u <= ESQL_TU_SECOND; u += 2) f[u / 2] = cur[u / 2];
  }
  // Missing trailing month and day become 1, and missing time fields become 0, which keeps %b, %a
  // and %j meaningful.
  for (int u = ESQL_TU_MONTH; u <= ESQL_TU_SECOND; u += 2)
    if (u > last) f[u / 2] = (u == ESQL_TU_MONTH || u == ESQL_TU_DAY) ? 1 : 0;
  if (!IsFraction(last)) fraction = 0;
  Out o(outbuf, buflen);
  for (const char* p = fmt; *p; ++p) {
    // A '%' at the very end is copied as a literal.
    if (*p != '%' || !p[1]) {
      o.Put(*p);
      continue;
    }
    char c = *++p;
    switch (c) {
      case 'Y':
        o.Num(f[0], 4);
        break;
      case 'y':
        o.Num(f[0] % 100, 2);
        break;
      case 'm':
        o.Num(f[1], 2);
        break;
      case 'd':
        o.Num(f[2], 2);
        break;
      case 'e':
        o.Num(f[2], 2, ' ');
        break;
      case 'H':
        o.Num(f[3], 2);
        break;
      case 'I':
        // On the 12-hour clock, hour 0 prints 12, 13 prints 01, and 12 prints 12.
        o.Num(f[3] % 12 == 0 ? 12 : f[3] % 12, 2);
        break;
      case 'p':
        o.Puts(f[3] < 12 ? "AM" : "PM");
        break;
      case 'M':
        o.Num(f[4], 2);
        break;
      case 'S':
        o.Num(f[5], 2);
        break;
      case 'F': {
        int digits = 3;
        // An optional digit after %F sets the precision and is consumed with it. Without the
        // digit, 3 digits are used.
        if (p[1] >= '1' && p[1] <= '5') digits = *++p - '0';
        int64_t v = fraction;
        for (int k = digits; k < 5; ++k) v /= 10;
        o.Num(v, digits);
        break;
      }
      case 'b':
      case 'B': {
        const char* name = (f[1] >= 1 && f[1] <= 12) ? kMonthNames[f[1] - 1] : "";
        if (c == 'b') {
          char abbr[4] = {0, 0, 0, 0};
          // At most 3 characters are copied, so abbr[3] stays the terminator.
          std::strncpy(abbr, name, 3);
          o.Puts(abbr);
        } else {
          o.Puts(name);
        }
        break;
      }
      case 'a':
      case 'A':
      case 'j': {
        bool valid = f[1] >= 1 && f[1] <= 12 && f[2] >= 1;
        int64_t days =
            valid ? DaysFromCivil(f[0], static_cast<unsigned>(f[1]), static_cast<unsigned>(f[2]))
                  : 0;
        if (c == 'j') {
          // The day of the year counts from 1 January as 1, so 1 February prints 032.
          o.Num(days - DaysFromCivil(f[0], 1, 1) + 1, 3);
        } else {
          // The +7 keeps the remainder non-negative for days before 1970. Day 0 gives (0 + 7 + 4)
          // % 7 = 4, which is Thursday.
          int wd = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
          if (c == 'A') {
            o.Puts(kDayNames[wd]);
          } else {
            char abbr[4] = {0, 0, 0, 0};
            std::strncpy(abbr, kDayNames[wd], 3);
            o.Puts(abbr);
          }
        }
        break;
      }
      case '%':
        o.Put('%');
        break;
      default:
        // An unknown directive is copied with its '%'.
        o.Put('%');
        o.Put(c);
        break;
    }
  }
  return o.Finish() ? ESQL_OK : ESQL_E_DTOVERFLOW;
}

int32_t intofmtasc(const EsqlInterval* iv, char* outbuf, int32_t buflen, const char* fmt) {
  if (!iv || !outbuf || buflen <= 0) return ESQL_E_DTOVERFLOW;
  outbuf[0] = '\0';
  if (!QualValid(iv->Qual)) return ESQL_E_DTQUALIFIER;
  if (!fmt) {
    std::string text;
    EsqlIntervalToText(*iv, text);
    if (text.size() + 1 > static_cast<std::size_t>(buflen)) return ESQL_E_DTOVERFLOW;
    std::memcpy(outbuf, text.c_str(), text.size() + 1);
    return ESQL_OK;
  }
  bool ym = YearMonthClass(iv->Qual);
  // Which directives the format names, and the largest of them.
  bool present[7] = {false, false, false, false, false, false, false};  // Y m d H M S F
  const char* kDirs = "YmdHMSF";
  // The first pass only checks the directives and notes which ones appear. The digit after %F is
  // skipped so it is not read as text.
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%' || !p[1]) continue;
    char c = *++p;
    if (c == '%') continue;
    const char* hit = std::strchr(kDirs, c);
    if (!hit) continue;
    int idx = static_cast<int>(hit - kDirs);
    // Indexes 0 and 1 are %Y and %m. Using one of them with a day-time interval, or another
    // directive with a year-month interval, is refused before anything is written.
    if (ym != (idx <= 1)) return ESQL_E_DTINCOMPATIBLE;
    present[idx] = true;
    if (c == 'F' && p[1] >= '1' && p[1] <= '5') ++p;
  }
  // Re-express the value in the units the format names.
  int64_t vals[7] = {0, 0, 0, 0, 0, 0, 0};
  if (ym) {
    // The value becomes total months. With only %m present, 2 years 3 months prints 27, and with
    // %Y and %m it prints 2 and 3.
    int64_t total = iv->Year * 12 + iv->Month;
    if (present[0]) {
      vals[0] = total / 12;
      total %= 12;
    }
    vals[1] = total;
  } else {
    const int64_t unit[5] = {86400LL * 100000, 3600LL * 100000, 60LL * 100000, 100000, 1};
    int64_t total =
        (((iv->Day * 24 + iv->Hour) * 60 + iv->Minute) * 60 + iv->Second) * 100000 + iv->Fraction;
    for (int k = 0; k < 5; ++k) {
      if (!present[2 + k]) continue;
      vals[2 + k] = total / unit[k];
      total %= unit[k];
    }
  }
  int largest = -1;
  // The largest unit is the first present index, because the indexes run from the largest unit to
  // the smallest.
  for (int k = 0; k < 7; ++k)
    if (present[k]) {
      largest = k;
      break;
    }
  Out o(outbuf, buflen);
  bool signDone = false;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%' || !p[1]) {
      o.Put(*p);
      continue;
    }
    char c = *++p;
    if (c == '%') {
      o.Put('%');
      continue;
    }
    const char* hit = std::strchr(kDirs, c);
    if (!hit) {
      o.Put('%');
      o.Put(c);
      continue;
    }
    int idx = static_cast<int>(hit - kDirs);
    // The sign is written once, before the first directive, so literal text before it stays
    // unsigned.
    if (iv->Negative && !signDone) {
      o.Put('-');
      signDone = true;
    }
    if (idx == 6) {
      int digits = 3;
      if (p[1] >= '1' && p[1] <= '5') digits = *++p - '0';
      int64_t v = vals[6];
      for (int k = digits; k < 5; ++k) v /= 10;
      o.Num(v, digits);
      continue;
    }
    // Only %Y as the largest unit is padded to 4 digits, and everything else to 2. Larger values
    // print in full.
    int width = idx == largest && idx == 0 ? 4 : 2;
    o.Num(vals[idx], width);
  }
  // As in dttofmtasc, text that does not fit leaves an empty string and reports overflow.
  return o.Finish() ? ESQL_OK : ESQL_E_DTOVERFLOW;
}

}  // namespace tak
