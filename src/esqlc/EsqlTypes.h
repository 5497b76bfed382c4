// Column types and date/time values of the database client runtime.
//
// Result columns are described from their declared SQL types; this module turns a declared
// type text into a type code, length, precision and scale, and converts the stored texts of
// DATE, DATETIME and INTERVAL values into the runtime's value records and back into text
// (`rjulmdy`, `rmdyjul`, `dttofmtasc`, `intofmtasc`). Functions returning int32_t return 0
// on success or a negative error code of the error table in EsqlMessages.h. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tak {

// ---- Type codes (descriptor item TYPE) ----
enum EsqlTypeCode : int32_t {
  ESQL_CHAR = 0,
  ESQL_SMALLINT = 1,
  ESQL_INTEGER = 2,
  ESQL_FLOAT = 3,
  ESQL_SMALLFLOAT = 4,
  ESQL_DECIMAL = 5,
  ESQL_SERIAL = 6,
  ESQL_DATE = 7,
  ESQL_MONEY = 8,
  ESQL_NULL = 9,
  ESQL_DATETIME = 10,
  ESQL_BYTE = 11,
  ESQL_TEXT = 12,
  ESQL_VARCHAR = 13,
  ESQL_INTERVAL = 14,
  ESQL_NCHAR = 15,
  ESQL_NVARCHAR = 16,
  ESQL_INT8 = 17,
  ESQL_SERIAL8 = 18,
  ESQL_LVARCHAR = 43,
  ESQL_BOOLEAN = 45,
  ESQL_BIGINT = 52,
  ESQL_BIGSERIAL = 53,
};

// ---- Date/time qualifiers ----
// A qualifier is encoded as (digits << 8) | (first << 4) | last, where first and last are the
// time units below and digits is the number of digits of the whole value (the first field
// counting its own precision: YEAR 4 by default, the others 2). A DATETIME or INTERVAL
// column's descriptor LENGTH is this encoded qualifier (DATETIME YEAR TO SECOND = 3594).
enum EsqlTimeUnit : int16_t {
  ESQL_TU_YEAR = 0,
  ESQL_TU_MONTH = 2,
  ESQL_TU_DAY = 4,
  ESQL_TU_HOUR = 6,
  ESQL_TU_MINUTE = 8,
  ESQL_TU_SECOND = 10,
  ESQL_TU_F1 = 11,  // FRACTION(1) .. FRACTION(5); FRACTION alone is FRACTION(3)
  ESQL_TU_F2 = 12,
  ESQL_TU_F3 = 13,
  ESQL_TU_F4 = 14,
  ESQL_TU_F5 = 15,
};
constexpr int16_t EsqlQualEncode(int digits, int first, int last) {
  return static_cast<int16_t>((digits << 8) | (first << 4) | last);
}
constexpr int EsqlQualDigits(int16_t q) { return (q >> 8) & 0xff; }
constexpr int EsqlQualFirst(int16_t q) { return (q >> 4) & 0xf; }
constexpr int EsqlQualLast(int16_t q) { return q & 0xf; }

// ---- Value records ----
// A DATETIME value: the fields from the qualifier's first to its last unit are meaningful,
// the others are 0. Fraction is in units of 10^-5 seconds whatever the qualifier's precision.
struct EsqlDatetime {
  int16_t Qual = 0;
  int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Fraction = 0;
};

// An INTERVAL value: either a year-month interval (Year, Month) or a day-time interval (Day ..
// Fraction); the first field of the qualifier holds the whole amount of its unit (an interval
// DAY TO HOUR of 3 days 4 hours has Day 3, Hour 4; an interval HOUR TO MINUTE of 27 hours has
// Hour 27). Negative applies to the whole value.
struct EsqlInterval {
  int16_t Qual = 0;
  bool Negative = false;
  int64_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Fraction = 0;
};

// ---- Declared column types ----
// What a declared SQL type says about a column. Length follows the descriptor conventions:
// character types their (maximum) length, numeric types their byte size, DECIMAL and MONEY
// precision * 256 + scale (scale 255 for a floating DECIMAL(p)), DATETIME and INTERVAL their
// encoded qualifier, BYTE and TEXT 56.
struct EsqlColumnType {
  int32_t Type = ESQL_CHAR;
  int32_t Length = 0;
  int32_t Precision = 0;  // DECIMAL and MONEY only
  int32_t Scale = 0;      // DECIMAL and MONEY only
};

// Parses a declared type (case-insensitive; as SQLite reports it, without quotes):
// CHAR[(n)], CHARACTER[(n)], NCHAR[(n)], VARCHAR(n[,r]), CHARACTER VARYING(n),
// NVARCHAR(n[,r]), LVARCHAR[(n)], TEXT, BYTE, SMALLINT, INT, INTEGER, INT8, BIGINT, SERIAL,
// SERIAL8, BIGSERIAL, FLOAT, DOUBLE PRECISION, REAL, SMALLFLOAT, DECIMAL/DEC/NUMERIC[(p[,s])],
// MONEY[(p[,s])], DATE, DATETIME <first> TO <last>, INTERVAL <first>[(n)] TO <last>,
// BOOLEAN. Returns false for anything else (out is then CHAR with length 0).
bool EsqlParseDeclType(std::string_view decl, EsqlColumnType& out);

// Parses a qualifier text such as "YEAR TO SECOND", "DAY(3) TO FRACTION(5)" or "HOUR". A
// precision on the first field is allowed for intervals only (isInterval). Returns false
// for an invalid qualifier.
bool EsqlParseQualifier(std::string_view text, bool isInterval, int16_t& qual);

// ---- DATE ----
// Day numbers count days from 31 December 1899 (day 0); 1 January 1900 is day 1.
// rjulmdy: day number to month (mdy[0]), day (mdy[1]) and year (mdy[2]); -1210 when the
// date lies outside the years 1 to 9999.
int32_t rjulmdy(int32_t jdate, int16_t mdy[3]);
// rmdyjul: the reverse; -1204 bad year, -1205 bad month, -1206 bad day.
int32_t rmdyjul(const int16_t mdy[3], int32_t* jdate);
// Parses a stored DATE text "YYYY-MM-DD" into a day number; -1218 when it is not one.
int32_t EsqlDateFromText(std::string_view text, int32_t& jdate);

// ---- DATETIME and INTERVAL ----
// Stored texts: a DATETIME is "YYYY-MM-DD hh:mm:ss.fffff" cut to its qualifier's fields
// (HOUR TO MINUTE: "hh:mm"; YEAR TO DAY: "YYYY-MM-DD"); fraction digits may be fewer than the
// qualifier's. An INTERVAL is written like an interval literal: "[-]Y-MM" for year-month
// intervals, "[-]D hh:mm:ss.fffff" cut to the qualifier for day-time ones; the first field may
// have any number of digits. Errors: -1262 a non-digit where a digit belongs, -1263 a field
// out of range, -1264 extra characters, -1268 an invalid qualifier.
int32_t EsqlDatetimeFromText(std::string_view text, int16_t qual, EsqlDatetime& out);
int32_t EsqlIntervalFromText(std::string_view text, int16_t qual, EsqlInterval& out);
// The stored (literal) text of a value, the inverse of the two parsers.
void EsqlDatetimeToText(const EsqlDatetime& value, std::string& out);
void EsqlIntervalToText(const EsqlInterval& value, std::string& out);

// dttofmtasc: formats a DATETIME into outbuf (buflen bytes including the terminator) with
// the directives %Y (4-digit year) %y %m %d %e %H %I %p %M %S %F[1-5] %b %B %a %A %j %%; other
// characters are copied. Fields the qualifier lacks: leading ones come from the current
// local date and time, trailing ones are 0 (as extending the value would give). A null fmt
// gives the stored text. Returns 0, -1268 for a bad qualifier, -1265 when outbuf is too
// small (outbuf then holds an empty string).
int32_t dttofmtasc(const EsqlDatetime* dt, char* outbuf, int32_t buflen, const char* fmt);
// intofmtasc: formats an INTERVAL with %Y %m (year-month intervals) or %d %H %M %S %F[1-5]
// (day-time intervals); the value is re-expressed in the largest unit the format names (27
// hours formatted "%d %H" give "01 03"). The first field has at least 4 digits for %Y and 2
// for the others, and carries the sign. A directive of the other class gives -1266; a null
// fmt gives the stored text; -1265 when outbuf is too small.
int32_t intofmtasc(const EsqlInterval* iv, char* outbuf, int32_t buflen, const char* fmt);

}  // namespace tak
