// Declared types, day numbers and DATETIME/INTERVAL texts of the client runtime.
#include "esqlc/EsqlTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "esqlc/EsqlMessages.h"

namespace tak {
namespace {

// DECIMAL and MONEY pack precision and scale into Length as precision * 256 + scale, so
// DECIMAL(10,2) gives 2562. A DECIMAL without scale gets scale 255 while NUMERIC(6) gets 0, MONEY
// defaults to 16,2, VARCHAR(20,5) keeps only the maximum 20, and SERIAL(100) keeps length 4
// whatever its start value.
TEST(EsqlTypes, DeclaredTypesGiveCodeLengthPrecisionScale) {
  struct Case {
    const char* decl;
    int32_t type, length, precision, scale;
  } cases[] = {
      {"CHAR(10)", ESQL_CHAR, 10, 0, 0},
      {"char", ESQL_CHAR, 1, 0, 0},
      {"VARCHAR(20,5)", ESQL_VARCHAR, 20, 0, 0},
      {"CHARACTER VARYING(30)", ESQL_VARCHAR, 30, 0, 0},
      {"NCHAR(4)", ESQL_NCHAR, 4, 0, 0},
      {"NVARCHAR(40)", ESQL_NVARCHAR, 40, 0, 0},
      {"SMALLINT", ESQL_SMALLINT, 2, 0, 0},
      {"INTEGER", ESQL_INTEGER, 4, 0, 0},
      {"int", ESQL_INTEGER, 4, 0, 0},
      {"INT8", ESQL_INT8, 8, 0, 0},
      {"SERIAL", ESQL_SERIAL, 4, 0, 0},
      {"SERIAL(100)", ESQL_SERIAL, 4, 0, 0},
      {"FLOAT", ESQL_FLOAT, 8, 0, 0},
      {"DOUBLE PRECISION", ESQL_FLOAT, 8, 0, 0},
      {"SMALLFLOAT", ESQL_SMALLFLOAT, 4, 0, 0},
      {"REAL", ESQL_SMALLFLOAT, 4, 0, 0},
      {"DECIMAL(10,2)", ESQL_DECIMAL, 10 * 256 + 2, 10, 2},
      {"DECIMAL(8)", ESQL_DECIMAL, 8 * 256 + 255, 8, 255},
      {"DECIMAL", ESQL_DECIMAL, 16 * 256 + 255, 16, 255},
      {"NUMERIC(6)", ESQL_DECIMAL, 6 * 256, 6, 0},
      {"MONEY", ESQL_MONEY, 16 * 256 + 2, 16, 2},
      {"MONEY(8,3)", ESQL_MONEY, 8 * 256 + 3, 8, 3},
      {"DATE", ESQL_DATE, 4, 0, 0},
      {"DATETIME YEAR TO SECOND", ESQL_DATETIME, 3594, 0, 0},
      {"DATETIME YEAR TO FRACTION(3)", ESQL_DATETIME, EsqlQualEncode(17, 0, 13), 0, 0},
      {"datetime hour to minute", ESQL_DATETIME, EsqlQualEncode(4, 6, 8), 0, 0},
      {"INTERVAL DAY(3) TO SECOND", ESQL_INTERVAL, EsqlQualEncode(9, 4, 10), 0, 0},
      {"INTERVAL YEAR TO MONTH", ESQL_INTERVAL, EsqlQualEncode(6, 0, 2), 0, 0},
      {"BYTE", ESQL_BYTE, 56, 0, 0},
      {"TEXT", ESQL_TEXT, 56, 0, 0},
  };
  for (const Case& c : cases) {
    EsqlColumnType t;
    // ASSERT ends the test at the first declaration that does not parse, so the field checks never
    // read an unfilled t.
    ASSERT_TRUE(EsqlParseDeclType(c.decl, t)) << c.decl;
    EXPECT_EQ(t.Type, c.type) << c.decl;
    EXPECT_EQ(t.Length, c.length) << c.decl;
    EXPECT_EQ(t.Precision, c.precision) << c.decl;
    EXPECT_EQ(t.Scale, c.scale) << c.decl;
  }
}

// Refused: an unknown type, precision 40 (16 is accepted), scale above precision, a length on
// INTEGER, a leading precision on DATETIME (INTERVAL DAY(3) is accepted), an INTERVAL running from
// the year-month fields into days, reversed field order, an unclosed parenthesis and more than
// five fraction digits.
TEST(EsqlTypes, BadDeclaredTypesAreRefused) {
  const char* bad[] = {"",
                       "BLOB",
                       "DECIMAL(40,2)",
                       "DECIMAL(5,6)",
                       "INTEGER(4)",
                       "DATETIME DAY(3) TO SECOND",
                       "INTERVAL YEAR TO DAY",
                       "DATETIME SECOND TO YEAR",
                       "CHAR(10",
                       "DATETIME YEAR TO FRACTION(6)"};
  for (const char* d : bad) {
    EsqlColumnType t;
    EXPECT_FALSE(EsqlParseDeclType(d, t)) << d;
  }
}

// Day 0 is 31 December 1899 and the mdy array is ordered month, day, year; each day number must
// come back unchanged through rmdyjul. -693594, 1 January of year 1, is the lowest day accepted.
TEST(EsqlTypes, DayNumbersRoundTrip) {
  struct Case {
    int32_t jdate;
    int16_t m, d, y;
  } cases[] = {{0, 12, 31, 1899}, {1, 1, 1, 1900}, {36524, 12, 31, 1999}, {-693594, 1, 1, 1}};
  for (const Case& c : cases) {
    int16_t mdy[3] = {0, 0, 0};
    ASSERT_EQ(rjulmdy(c.jdate, mdy), 0) << c.jdate;
    EXPECT_EQ(mdy[0], c.m) << c.jdate;
    EXPECT_EQ(mdy[1], c.d) << c.jdate;
    EXPECT_EQ(mdy[2], c.y) << c.jdate;
    int32_t back = -1;
    ASSERT_EQ(rmdyjul(mdy, &back), 0) << c.jdate;
    EXPECT_EQ(back, c.jdate);
  }
  int16_t mdy[3];
  // Both ends are checked one past the range: one day before year 1 and the first day of year
  // 10000 give ESQL_E_JULRANGE.
  EXPECT_EQ(rjulmdy(-693595, mdy), ESQL_E_JULRANGE);
  EXPECT_EQ(rjulmdy(2958465, mdy), ESQL_E_JULRANGE);  // 1 January 10000
}

// 1900 is divisible by 100 but not by 400, so it has no 29 February; each kind of bad field has
// its own code from rmdyjul.
TEST(EsqlTypes, BadDatesAreRefused) {
  struct Case {
    int16_t m, d, y;
    int32_t rc;
  } cases[] = {{2, 29, 1900, ESQL_E_BADDAY},
               {13, 1, 2000, ESQL_E_BADMONTH},
               {1, 1, 0, ESQL_E_BADYEAR},
               {4, 31, 2001, ESQL_E_BADDAY}};
  for (const Case& c : cases) {
    int16_t mdy[3] = {c.m, c.d, c.y};
    int32_t j = 0;
    EXPECT_EQ(rmdyjul(mdy, &j), c.rc) << c.m << "/" << c.d << "/" << c.y;
  }
  int32_t j = 0;
  // The text form is strictly yyyy-mm-dd with two-digit month and day, and every failure, whatever
  // the cause, gives ESQL_E_DATECONV; 2001 is not a leap year, so 2001-02-29 fails.
  EXPECT_EQ(EsqlDateFromText("1999-12-31", j), 0);
  EXPECT_EQ(j, 36524);
  for (const char* t : {"1999-13-01", "31.12.1999", "1999-12-3", "", "2001-02-29"})
    EXPECT_EQ(EsqlDateFromText(t, j), ESQL_E_DATECONV) << t;
}

// A stored DATETIME or INTERVAL text, read under a qualifier and, where it converts, written
// back.
struct TextCase {
  // Qualifier text such as "DAY(3) TO SECOND", parsed as DATETIME or INTERVAL depending on the
  // flag passed to CheckTexts.
  const char* qual;
  const char* text;
  // The code expected from the text reader; 0 when the text converts.
  int32_t rc;
  const char* back;  // stored text written back; null when rc != 0
};

// Shared by the DATETIME and INTERVAL tables: Value and the two converters are chosen by the
// caller, and the written-back text is compared only for cases that carry one, so failing cases
// check only their code.
template <class Value, std::size_t N>
void CheckTexts(bool interval, const TextCase (&cases)[N],
                int32_t (*fromText)(std::string_view, int16_t, Value&),
                void (*toText)(const Value&, std::string&)) {
  for (const TextCase& c : cases) {
    int16_t q = 0;
    ASSERT_TRUE(EsqlParseQualifier(c.qual, interval, q)) << c.qual;
    Value value;
    EXPECT_EQ(fromText(c.text, q, value), c.rc) << c.text;
    if (c.back) {
      std::string t;
      toText(value, t);
      EXPECT_EQ(t, c.back) << c.text;
    }
  }
}

// Fractions are padded to the qualifier's digit count, so .5 read under FRACTION(3) comes back as
// .500. 2023 has no 29 February, hour 25 is out of range, and any text past the qualifier's last
// field, even a valid time after YEAR TO DAY, is ESQL_E_DTEXTRA.
TEST(EsqlTypes, DatetimeTextsFollowTheQualifier) {
  const TextCase cases[] = {
      {"YEAR TO SECOND", "2024-02-29 13:45:06", 0, "2024-02-29 13:45:06"},
      {"YEAR TO FRACTION(5)", "2024-01-02 03:04:05.12345", 0, "2024-01-02 03:04:05.12345"},
      {"YEAR TO FRACTION(3)", "2024-01-02 03:04:05.5", 0, "2024-01-02 03:04:05.500"},
      {"HOUR TO MINUTE", "10:20", 0, "10:20"},
      {"YEAR TO DAY", "2023-02-29", ESQL_E_DTRANGE, nullptr},
      {"YEAR TO SECOND", "2024-01-02 25:00:00", ESQL_E_DTRANGE, nullptr},
      {"YEAR TO SECOND", "2024-01-02 10:00:00 x", ESQL_E_DTEXTRA, nullptr},
      {"YEAR TO SECOND", "2024-01-0x 10:00:00", ESQL_E_DTNONNUMERIC, nullptr},
      {"YEAR TO DAY", "2024-01-02 10:00", ESQL_E_DTEXTRA, nullptr},
  };
  CheckTexts(false, cases, EsqlDatetimeFromText, EsqlDatetimeToText);
}

// The leading field may pass its usual range (27 hours, -123 days) but must fit its digit count:
// DAY(3) takes 123 while plain DAY refuses it with ESQL_E_DTDIGITS. Later fields keep their
// ranges, so 12 months is refused.
TEST(EsqlTypes, IntervalTextsFollowTheQualifier) {
  const TextCase cases[] = {
      {"DAY(3) TO SECOND", "5 10:20:30", 0, "5 10:20:30"},
      {"DAY(3) TO SECOND", "-123 00:00:01", 0, "-123 00:00:01"},
      {"YEAR TO MONTH", "2-03", 0, "2-03"},
      {"HOUR TO MINUTE", "27:05", 0, "27:05"},
      {"DAY TO SECOND", "123 10:20:30", ESQL_E_DTDIGITS, nullptr},
      {"YEAR TO MONTH", "2-12", ESQL_E_DTRANGE, nullptr},
      {"DAY TO HOUR", "1 2 3", ESQL_E_DTEXTRA, nullptr},
  };
  CheckTexts(true, cases, EsqlIntervalFromText, EsqlIntervalToText);
}

TEST(EsqlTypes, DttofmtascFormatsAndExtends) {
  int16_t q = 0;
  ASSERT_TRUE(EsqlParseQualifier("YEAR TO FRACTION(5)", false, q));
  EsqlDatetime dt;
  ASSERT_EQ(EsqlDatetimeFromText("1999-12-31 23:59:58.12345", q, dt), 0);
  char buf[128];
  struct Case {
    const char* fmt;
    const char* out;
  } cases[] = {{"%Y-%m-%d %H:%M:%S", "1999-12-31 23:59:58"},
               {"%d.%m.%y %I%p", "31.12.99 11PM"},
               {"%b %B %a %A %j", "Dec December Fri Friday 365"},
               {"%F %F2 %%", "123 12 %"}};
  for (const Case& c : cases) {
    ASSERT_EQ(dttofmtasc(&dt, buf, sizeof buf, c.fmt), 0) << c.fmt;
    EXPECT_STREQ(buf, c.out) << c.fmt;
  }
  // Narrower qualifier: trailing fields are zero.
  ASSERT_TRUE(EsqlParseQualifier("YEAR TO DAY", false, q));
  ASSERT_EQ(EsqlDatetimeFromText("2001-02-03", q, dt), 0);
  ASSERT_EQ(dttofmtasc(&dt, buf, sizeof buf, "%Y-%m-%d %H:%M:%S"), 0);
  EXPECT_STREQ(buf, "2001-02-03 00:00:00");
  // Too small a buffer.
  EXPECT_EQ(dttofmtasc(&dt, buf, 5, "%Y-%m-%d"), ESQL_E_DTOVERFLOW);
  EXPECT_STREQ(buf, "");
  EsqlDatetime bad;
  // A qualifier built directly instead of through EsqlParseQualifier is refused before any
  // formatting.
  bad.Qual = EsqlQualEncode(4, 10, 0);
  EXPECT_EQ(dttofmtasc(&bad, buf, sizeof buf, "%Y"), ESQL_E_DTQUALIFIER);
}

// A year-month interval formats only with %Y and %m, a day-time interval only with %d, %H, %M and
// %S; mixing the two gives ESQL_E_DTINCOMPATIBLE and an empty buffer. Missing leading fields
// absorb the value: 27:05 under %d %H:%M:%S becomes 01 03:05:00 (27 hours is one day and 3 hours),
// and 2-03 under %m alone becomes 27 months (2 * 12 + 3).
TEST(EsqlTypes, IntofmtascKeepsIntervalClasses) {
  int16_t ym = 0, dts = 0, hm = 0;
  ASSERT_TRUE(EsqlParseQualifier("YEAR TO MONTH", true, ym));
  ASSERT_TRUE(EsqlParseQualifier("DAY(3) TO SECOND", true, dts));
  ASSERT_TRUE(EsqlParseQualifier("HOUR TO MINUTE", true, hm));
  EsqlInterval a, b, c;
  ASSERT_EQ(EsqlIntervalFromText("2-03", ym, a), 0);
  ASSERT_EQ(EsqlIntervalFromText("-5 10:20:30", dts, b), 0);
  ASSERT_EQ(EsqlIntervalFromText("27:05", hm, c), 0);
  char buf[64];
  struct Case {
    const EsqlInterval* iv;
    const char* fmt;
    int32_t rc;
    const char* out;
  } cases[] = {
      {&a, "%Y-%m", 0, "0002-03"},
      {&a, "%d %H:%M:%S", ESQL_E_DTINCOMPATIBLE, ""},
      {&b, "%Y-%m", ESQL_E_DTINCOMPATIBLE, ""},
      {&b, "%d %H:%M:%S", 0, "-05 10:20:30"},
      {&c, "%d %H:%M:%S", 0, "01 03:05:00"},
      {&c, "%H:%M", 0, "27:05"},
      {&a, "%m months", 0, "27 months"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(intofmtasc(k.iv, buf, sizeof buf, k.fmt), k.rc) << k.fmt;
    EXPECT_STREQ(buf, k.out) << k.fmt;
  }
}

}  // namespace
}  // namespace tak
