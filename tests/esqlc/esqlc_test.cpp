// The client runtime against a sandbox server: a data directory of SQLite files, a sqlhosts
// file and the environment a client reads at connect time.
#include "esqlc/esqlc.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/SqliteSupport.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

// A variable's value for test::ScopedEnv: null leaves it unset.
std::optional<std::string> OrUnset(const char* value) {
  // ScopedEnv unsets the variable when given nullopt, so a null in the case tables means "variable
  // not set".
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

using test::RunSql;

// Every database file gets this catalog; a file without it, such as plain.db, is not taken as a
// database. In sysusers, informix has type D and auditor and secret type G; the role test relies
// on informix being refused as a role.
const char* kCatalog =
    "create table systables(tabname varchar(128), owner char(32));"
    "insert into systables values(' VERSION', '12.10.FC1');"
    "create table sysusers(username char(32), usertype char(1));"
    "insert into sysusers values('informix', 'D');"
    "insert into sysusers values('auditor', 'G');"
    "insert into sysusers values('secret', 'G');";

// Each test gets its own data directory with four SQLite files and its own sqlhosts file, and the
// client variables are pinned for the test's duration.
class EsqlcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called both here and in TearDown so that no test starts with the connection, statements or
    // descriptors another test left behind.
    EsqlResetForTests();
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    // sysmaster lists the databases and their locales: stores is 8859-1 (en_us.819) and unidb
    // UTF-8, the difference the locale test depends on.
    RunSql(data_ + "/sysmaster.db",
           std::string(kCatalog) +
               "create table sysdatabases(name varchar(128), owner char(32));"
               "insert into sysdatabases values('stores','informix'),('unidb','informix');"
               "create table sysdbslocale(dbs_dbsname varchar(128), dbs_collate char(32));"
               "insert into sysdbslocale values('sysmaster','en_us.819'),"
               "('stores','en_us.819'),('unidb','en_us.utf8');");
    // items has one column of each declared type, the DATETIME and INTERVAL types written in
    // double quotes. Row 1 fills every column; row 2 fills only the NOT NULL columns id and descr,
    // so the fetch test sees NULL in the rest. sysroleauth grants auditor to public only.
    RunSql(data_ + "/stores.db",
           std::string(kCatalog) +
               "create table items(id INTEGER NOT NULL, code CHAR(10), descr VARCHAR(20) NOT "
               "NULL, price DECIMAL(10,2), cost MONEY, qty SMALLINT, big INT8, ratio FLOAT, "
               "small SMALLFLOAT, serial SERIAL, added DATE, "
               "stamp \"DATETIME YEAR TO SECOND\", span \"INTERVAL DAY(3) TO SECOND\", "
               "age \"INTERVAL YEAR TO MONTH\", pic BYTE, notes TEXT, nm NCHAR(5), "
               "nv NVARCHAR(8));"
               "insert into items values(1, 'ab', '   ', 12.5, 3, 7, 9000000000, 1.5, 2.25, 1, "
               "'1999-12-31', '2001-02-03 04:05:06', '5 10:20:30', '2-03', x'0102', 'long text',"
               " 'n1', 'nv1');"
               "insert into items(id, descr) values(2, 'second');"
               "create table sysroleauth(rolename char(32), grantee char(32));"
               "insert into sysroleauth values('auditor', 'public');");
    // unidb has the catalog but no sysroleauth, which the role test uses to show every role may
    // then be set.
    RunSql(data_ + "/unidb.db", kCatalog);
    RunSql(data_ + "/plain.db", "create table t(a int);");  // no catalog: not a database
    // srv is the sandbox; tcpsrv uses another protocol, gone names a data directory that does not
    // exist, and short has only three fields. Each maps to its own connect error in the first
    // test.
    test::WriteFileBytes(hosts_, "# server protocol host service\n"
                                 "srv onsqlite localhost " + data_ + "  # the sandbox\n"
                                 "tcpsrv onsoctcp otherhost 9088\n"
                                 "gone onsqlite localhost " + root_ + "/missing\n"
                                 "short onsqlite localhost\n");
  }

  void TearDown() override { EsqlResetForTests(); }

  // Prepares, describes and opens `sql` as one cursor with descriptor "d".
  void OpenQuery(const std::string& sql) {
    // Each step asserts, so the test stops at the first failing call and the report names the SQL
    // and sqlerrm; the descriptor has 1024 items, enough for any query here.
    ASSERT_EQ(EsqlPrepare("q", sql), 0) << sql << ": " << SQLCODE() << " " << GetSqlca().sqlerrm;
    ASSERT_EQ(EsqlAllocateDescriptor("d", 1024), 0);
    ASSERT_EQ(EsqlDescribe("q", "d"), 0) << sql;
    ASSERT_EQ(EsqlDeclare("c", "q"), 0);
    ASSERT_EQ(EsqlOpen("c"), 0);
  }

  const test::ScopedTempDir tmp_{"esqlc"};
  // Declared after tmp_ so the temporary directory exists when root_, data_ and hosts_ are derived
  // from it in declaration order.
  const std::string root_ = tmp_.path();
  const std::string data_ = root_ + "/data";
  const std::string hosts_ = root_ + "/sqlhosts";
  // What a client reads at connect time: the sandbox server and nothing else, put back after.
  const test::ScopedEnv server_{"INFORMIXSERVER", "srv"};
  const test::ScopedEnv sqlhosts_{"INFORMIXSQLHOSTS", hosts_};
  // INFORMIXDIR unset, so the sqlhosts file is found only through INFORMIXSQLHOSTS unless a test
  // sets it.
  const test::ScopedEnv informixDir_{"INFORMIXDIR", std::nullopt};
  const test::ScopedEnv clientLocale_{"CLIENT_LOCALE", std::nullopt};
  const test::ScopedEnv dbLocale_{"DB_LOCALE", std::nullopt};
};

// ---- Connection ----

TEST_F(EsqlcTest, ConnectFailuresGiveTheClientErrors) {
  struct Case {
    const char* what;
    const char* server;  // INFORMIXSERVER; null: unset
    const char* db;
    int32_t code;
    const char* errm;
  } cases[] = {
      {"no server variable", nullptr, "stores", -25560, ""},
      {"server not in sqlhosts", "nosuch", "stores", -25596, "nosuch"},
      {"another protocol", "tcpsrv", "stores", -908, "tcpsrv"},
      {"missing data directory", "gone", "stores", -930, "gone"},
      {"entry with three fields", "short", "stores", -25596, "short"},
      {"unknown database", "srv", "nosuchdb", -329, "nosuchdb"},
      {"file without catalog", "srv", "plain", -329, "plain"},
      {"name with a path", "srv", "../data/stores", -354, "../data/stores"},
      {"name with a quote", "srv", "stores'--", -354, "stores'--"},
  };
  for (const Case& c : cases) {
    // This ScopedEnv is destroyed at the end of each iteration, putting INFORMIXSERVER back to srv
    // before the next case sets its own.
    const test::ScopedEnv server("INFORMIXSERVER", OrUnset(c.server));
    EXPECT_EQ(EsqlDatabase(c.db), c.code) << c.what;
    EXPECT_EQ(SQLCODE(), c.code) << c.what;
    EXPECT_EQ(GetSqlca().sqlerrm, c.errm) << c.what;
    // A failed connect never leaves a connection; sqlerrm names the server or the database at
    // fault, and stays empty when no server is set.
    EXPECT_FALSE(EsqlIsConnected()) << c.what;
  }
}

// With neither INFORMIXSQLHOSTS nor INFORMIXDIR set there is no hosts file, which fails like an
// unknown server; once etc/sqlhosts exists under INFORMIXDIR the same connect succeeds.
TEST_F(EsqlcTest, SqlhostsDefaultsToInformixdirAndServerDownIsReported) {
  const test::ScopedEnv noSqlhosts("INFORMIXSQLHOSTS", std::nullopt);
  EXPECT_EQ(EsqlDatabase("stores"), -25596);  // no INFORMIXDIR either
  ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
  std::filesystem::copy_file(hosts_, root_ + "/etc/sqlhosts");
  const test::ScopedEnv informixDir("INFORMIXDIR", root_);
  ASSERT_EQ(EsqlDatabase("stores"), 0) << GetSqlca().sqlerrm;
  EXPECT_STREQ(SQLSTATE(), "00000");
  EXPECT_EQ(EsqlCurrentDatabase(), "stores");
  EXPECT_EQ(EsqlCurrentServer(), "srv");
  EXPECT_EQ(EsqlDatabaseLocale(), "en_us.819");
  ASSERT_EQ(EsqlCloseDatabase(), 0);
  // Closing a second time fails with -349, the code a prepare without a database also gives.
  EXPECT_EQ(EsqlCloseDatabase(), -349);
  // A file named offline in the data directory makes the server count as down: the connect fails
  // with -908 and SQLSTATE 08004, naming the server.
  test::WriteFileBytes(data_ + "/offline", "");
  EXPECT_EQ(EsqlDatabase("stores"), -908);
  EXPECT_EQ(GetSqlca().sqlerrm, "srv");
  EXPECT_STREQ(SQLSTATE(), "08004");
}

// The server after @ overrides INFORMIXSERVER, which names no entry here; an empty server part is
// refused as a bad name.
TEST_F(EsqlcTest, DatabaseAtServerUsesThatServer) {
  const test::ScopedEnv server("INFORMIXSERVER", "nosuch");
  EXPECT_EQ(EsqlDatabase("stores@srv"), 0) << GetSqlca().sqlerrm;
  EXPECT_EQ(EsqlCurrentServer(), "srv");
  EXPECT_EQ(EsqlDatabase("stores@"), -354);
}

// A UTF-8 client is refused for an 8859-1 DB_LOCALE (-23197), while a UTF-8 database takes an
// 8859-1 client and different names of one code set match. A locale with no code set after the dot
// gives -23101. With DB_LOCALE unset, CLIENT_LOCALE stands in for it.
TEST_F(EsqlcTest, LocaleRuleDecidesTheConnect) {
  struct Case {
    const char* client;  // null: unset
    const char* dbloc;   // null: unset
    const char* db;
    int32_t code;
  } cases[] = {
      {nullptr, nullptr, "stores", 0},
      {"en_us.utf8", "en_us.utf8", "unidb", 0},       // same code set
      {"en_us.utf8", "en_us.819", "stores", -23197},  // UTF-8 client, 8859-1 database
      {"en_us.819", "en_us.819", "stores", 0},        // the fallback of the negotiation
      {"de_de.8859-1", "en_us.819", "stores", 0},     // alias of the same code set
      {"en_us.819", "en_us.utf8", "unidb", 0},        // a UTF-8 database takes any client
      {"en_us.utf8", nullptr, "stores", 0},           // DB_LOCALE defaults to CLIENT_LOCALE
      {"english", nullptr, "stores", -23101},
      {"en_us.819", "en_us.", "stores", -23101},
  };
  for (const Case& c : cases) {
    const test::ScopedEnv client("CLIENT_LOCALE", OrUnset(c.client));
    const test::ScopedEnv dbLocale("DB_LOCALE", OrUnset(c.dbloc));
    EXPECT_EQ(EsqlDatabase(c.db), c.code)
        << (c.client ? c.client : "-") << " / " << (c.dbloc ? c.dbloc : "-") << " " << c.db;
  }
  // DB_LOCALE other than the database's own locale: connected with a warning.
  const test::ScopedEnv client("CLIENT_LOCALE", "en_us.utf8");
  const test::ScopedEnv noDbLocale("DB_LOCALE", std::nullopt);
  // DB_LOCALE falls back to en_us.utf8 while stores is en_us.819: the connect still succeeds but
  // sets sqlwarn[0] and sqlwarn[7].
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  EXPECT_EQ(GetSqlca().sqlwarn[0], 'W');
  EXPECT_EQ(GetSqlca().sqlwarn[7], 'W');
}

// ---- Statements ----

TEST_F(EsqlcTest, StatementErrorsGiveTheServerErrors) {
  // Without a database even a valid prepare fails with -349.
  EXPECT_EQ(EsqlPrepare("s", "select 1"), -349);
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  struct Case {
    const char* sql;
    int32_t code;
    const char* errm;
  } cases[] = {
      {"selec * from items", -201, ""},
      {"select * from items where", -201, ""},
      {"select * from nosuch", -206, "nosuch"},
      {"select nosuchcol from items", -217, "nosuchcol"},
      {"select nosuchfn(1) from items", -674, "nosuchfn"},
      {"select 1; select 2", -201, ""},
      {"select 'open", -201, ""},
      {"select {open comment", -201, ""},
      {"select * from nosuchdb:items", -329, "nosuchdb"},
      {"select * from plain:t", -329, "plain"},
      {"select * from stores@othersrv:items", -908, "othersrv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EsqlPrepare("s", c.sql), c.code) << c.sql;
    EXPECT_EQ(GetSqlca().sqlerrm, c.errm) << c.sql;
  }
  // SQLSTATE reflects only the last call, the othersrv case, not the syntax errors before it.
  EXPECT_STREQ(SQLSTATE(), "08004");
  // Statement names must be identifiers, so one with a space is refused with -354 like a bad
  // database name.
  EXPECT_EQ(EsqlPrepare("bad name", "select 1"), -354);
  EXPECT_EQ(EsqlDescribe("never", "d"), -404);
  EXPECT_EQ(EsqlExecute("never"), -404);
}

// For a non-SELECT, EsqlDescribe returns a statement-type code instead of 0. Creating the table
// twice gives -310 naming it; a repeated key gives -239, a repeated unique value -268 naming
// table.column, too few parameters -254 and a missing NOT NULL value -391. sqlerrd[2] holds the
// rows the last insert touched.
TEST_F(EsqlcTest, ExecutionErrorsAndRowCounts) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  ASSERT_EQ(EsqlPrepare("s", "create table u(k integer primary key, v char(3) not null unique)"),
            0);
  ASSERT_EQ(EsqlAllocateDescriptor("d", 10), 0);
  EXPECT_EQ(EsqlDescribe("s", "d"), ESQL_SQ_CRETAB);
  EXPECT_EQ(EsqlExecute("s"), 0);
  EXPECT_EQ(EsqlExecute("s"), -310);
  EXPECT_EQ(GetSqlca().sqlerrm, "u");
  ASSERT_EQ(EsqlPrepare("i", "insert into u values(?, ?)"), 0);
  EXPECT_EQ(EsqlDescribe("i", "d"), ESQL_SQ_INSERT);
  // Parameters bind positionally to the ? markers; one has a single value for two markers.
  std::string_view row1[] = {"1", "a"}, dupKey[] = {"1", "b"}, dupVal[] = {"2", "a"}, one[] = {"3"};
  EXPECT_EQ(EsqlExecute("i", {}, row1), 0);
  EXPECT_EQ(GetSqlca().sqlerrd[2], 1);
  EXPECT_EQ(EsqlExecute("i", {}, dupKey), -239);
  EXPECT_EQ(EsqlExecute("i", {}, dupVal), -268);
  EXPECT_EQ(GetSqlca().sqlerrm, "u.v");
  EXPECT_EQ(EsqlExecute("i", {}, one), -254);
  ASSERT_EQ(EsqlPrepare("n", "insert into u(k) values(5)"), 0);
  EXPECT_EQ(EsqlExecute("n"), -391);
  // An UPDATE or DELETE without WHERE gets its own type code, and describing any non-SELECT leaves
  // the descriptor with zero items, which EsqlExecute accepts.
  struct Kind {
    const char* sql;
    int32_t type;
  } kinds[] = {{"update u set v = 'x'", ESQL_SQ_UPDALL},
               {"update u set v = 'y' where k = 1", ESQL_SQ_UPDATE},
               {"delete from u where k = 9", ESQL_SQ_DELETE},
               {"delete from u", ESQL_SQ_DELALL},
               {"drop table u", ESQL_SQ_DRPTAB}};
  for (const Kind& k : kinds) {
    ASSERT_EQ(EsqlPrepare("k", k.sql), 0) << k.sql;
    EXPECT_EQ(EsqlDescribe("k", "d"), k.type) << k.sql;
    int32_t count = -1;
    ASSERT_EQ(EsqlGetDescriptorCount("d", count), 0);
    EXPECT_EQ(count, 0) << k.sql;
    EXPECT_EQ(EsqlExecute("k", "d"), 0) << k.sql;
  }
}

// Columns come back in declaration order; Nullable is 0 only for the NOT NULL columns id and
// descr, and cost, declared MONEY without arguments, reports 16,2 as 16 * 256 + 2.
TEST_F(EsqlcTest, DescribeGivesTypesOfDeclaredColumns) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  OpenQuery("select * from items");
  int32_t count = 0;
  ASSERT_EQ(EsqlGetDescriptorCount("d", count), 0);
  ASSERT_EQ(count, 18);
  struct Col {
    const char* name;
    int32_t type, length, precision, scale, nullable;
  } cols[] = {
      {"id", ESQL_INTEGER, 4, 0, 0, 0},
      {"code", ESQL_CHAR, 10, 0, 0, 1},
      {"descr", ESQL_VARCHAR, 20, 0, 0, 0},
      {"price", ESQL_DECIMAL, 10 * 256 + 2, 10, 2, 1},
      {"cost", ESQL_MONEY, 16 * 256 + 2, 16, 2, 1},
      {"qty", ESQL_SMALLINT, 2, 0, 0, 1},
      {"big", ESQL_INT8, 8, 0, 0, 1},
      {"ratio", ESQL_FLOAT, 8, 0, 0, 1},
      {"small", ESQL_SMALLFLOAT, 4, 0, 0, 1},
      {"serial", ESQL_SERIAL, 4, 0, 0, 1},
      {"added", ESQL_DATE, 4, 0, 0, 1},
      {"stamp", ESQL_DATETIME, 3594, 0, 0, 1},
      {"span", ESQL_INTERVAL, EsqlQualEncode(9, 4, 10), 0, 0, 1},
      {"age", ESQL_INTERVAL, EsqlQualEncode(6, 0, 2), 0, 0, 1},
      {"pic", ESQL_BYTE, 56, 0, 0, 1},
      {"notes", ESQL_TEXT, 56, 0, 0, 1},
      {"nm", ESQL_NCHAR, 5, 0, 0, 1},
      {"nv", ESQL_NVARCHAR, 8, 0, 0, 1},
  };
  EsqlItemInfo info;
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(EsqlGetDescriptorInfo("d", i + 1, info), 0);
    EXPECT_EQ(info.Name, cols[i].name);
    EXPECT_EQ(info.Type, cols[i].type) << cols[i].name;
    EXPECT_EQ(info.Length, cols[i].length) << cols[i].name;
    EXPECT_EQ(info.Precision, cols[i].precision) << cols[i].name;
    EXPECT_EQ(info.Scale, cols[i].scale) << cols[i].name;
    EXPECT_EQ(info.Nullable, cols[i].nullable) << cols[i].name;
  }
  // Item numbers run from 1 to the column count; 0 and 19 are both -476.
  EXPECT_EQ(EsqlGetDescriptorInfo("d", 19, info), -476);
  EXPECT_EQ(EsqlGetDescriptorInfo("d", 0, info), -476);
}

// Every value can be read as text: decimals carry their scale (12.5 gives "12.50", MONEY 3 gives
// "3.00"), VARCHAR keeps its blanks and BYTE gives the raw bytes.
TEST_F(EsqlcTest, FetchGivesValuesOfEveryTypeThenNoData) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  OpenQuery("select * from items order by id");
  ASSERT_EQ(EsqlFetch("c", "d"), 0);
  struct Val {
    int item;
    const char* text;
  } vals[] = {{1, "1"},           {2, "ab"},    {3, "   "},         {4, "12.50"},
              {5, "3.00"},        {6, "7"},     {7, "9000000000"},  {8, "1.5"},
              {9, "2.25"},        {10, "1"},    {11, "1999-12-31"}, {12, "2001-02-03 04:05:06"},
              {13, "5 10:20:30"}, {14, "2-03"}, {15, "\x01\x02"},   {16, "long text"},
              {17, "n1"},         {18, "nv1"}};
  std::string_view text;
  // Started at 5 so that ind == 0 proves each read writes the indicator.
  int16_t ind = 5;
  for (const Val& v : vals) {
    ASSERT_EQ(EsqlGetDescriptorText("d", v.item, text, ind), 0) << v.item;
    EXPECT_EQ(ind, 0) << v.item;
    EXPECT_EQ(text, v.text) << v.item;
  }
  int32_t day = 0;
  // A DATE comes back as a day number, which rjulmdy turns into month, day and year.
  ASSERT_EQ(EsqlGetDescriptorDate("d", 11, day, ind), 0);
  int16_t mdy[3];
  ASSERT_EQ(rjulmdy(day, mdy), 0);
  EXPECT_EQ(mdy[2], 1999);
  EXPECT_EQ(mdy[0], 12);
  EXPECT_EQ(mdy[1], 31);
  EsqlDatetime dt;
  ASSERT_EQ(EsqlGetDescriptorDatetime("d", 12, dt, ind), 0);
  char buf[64];
  ASSERT_EQ(dttofmtasc(&dt, buf, sizeof buf, "%Y-%m-%d %H:%M:%S"), 0);
  EXPECT_STREQ(buf, "2001-02-03 04:05:06");
  EsqlInterval iv;
  ASSERT_EQ(EsqlGetDescriptorInterval("d", 13, iv, ind), 0);
  EXPECT_EQ(intofmtasc(&iv, buf, sizeof buf, "%Y-%m"), ESQL_E_DTINCOMPATIBLE);
  ASSERT_EQ(intofmtasc(&iv, buf, sizeof buf, "%d %H:%M:%S"), 0);
  EXPECT_STREQ(buf, "05 10:20:30");
  ASSERT_EQ(EsqlGetDescriptorInterval("d", 14, iv, ind), 0);
  ASSERT_EQ(intofmtasc(&iv, buf, sizeof buf, "%Y-%m"), 0);
  EXPECT_STREQ(buf, "0002-03");
  // Reading a CHAR column as DATETIME fails with -1260 instead of converting.
  EXPECT_EQ(EsqlGetDescriptorDatetime("d", 2, dt, ind), -1260);
  int64_t big = 0;
  ASSERT_EQ(EsqlGetDescriptorInt("d", 7, big, ind), 0);
  EXPECT_EQ(big, 9000000000LL);
  char fixed[8];
  // The CHAR value is blank-padded to fill the buffer less its terminator, seven characters here,
  // not to the column's length of 10.
  ASSERT_EQ(EsqlGetDescriptorChar("d", 2, fixed, sizeof fixed, ind), 0);
  EXPECT_STREQ(fixed, "ab     ");
  // Second row: NULLs everywhere but the NOT NULL columns.
  ASSERT_EQ(EsqlFetch("c", "d"), 0);
  ASSERT_EQ(EsqlGetDescriptorText("d", 3, text, ind), 0);
  EXPECT_EQ(text, "second");
  // In row 2 every nullable column read gives indicator -1 and empty text.
  for (int item : {2, 4, 11, 12, 13, 15}) {
    ASSERT_EQ(EsqlGetDescriptorText("d", item, text, ind), 0) << item;
    EXPECT_EQ(ind, -1) << item;
    EXPECT_TRUE(text.empty()) << item;
  }
  // Past the last row the fetch gives 100 and SQLSTATE 02000, and keeps giving 100.
  EXPECT_EQ(EsqlFetch("c", "d"), 100);
  EXPECT_STREQ(SQLSTATE(), "02000");
  EXPECT_EQ(EsqlFetch("c", "d"), 100);
  // Close, reopen: the rows come again.
  ASSERT_EQ(EsqlClose("c"), 0);
  // A closed cursor refuses fetches with -400; reopening starts again from the first row.
  EXPECT_EQ(EsqlFetch("c", "d"), -400);
  ASSERT_EQ(EsqlOpen("c"), 0);
  EXPECT_EQ(EsqlFetch("c", "d"), 0);
}

// Preparing under the name m again replaces the earlier statement. Each row's text lands in the
// same buffer, so a string_view from one fetch points at the next row's data after the following
// fetch.
TEST_F(EsqlcTest, DataBuffersAreReusedBetweenRows) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  ASSERT_EQ(EsqlPrepare("m", "create table many(v varchar(20))"), 0);
  ASSERT_EQ(EsqlExecute("m"), 0);
  ASSERT_EQ(EsqlPrepare("m", "insert into many values('row ' || ?)"), 0);
  for (int i = 0; i < 50; ++i) {
    std::string n = std::to_string(i);
    std::string_view p[] = {n};
    ASSERT_EQ(EsqlExecute("m", {}, p), 0);
  }
  OpenQuery("select v from many");
  std::string_view text;
  int16_t ind;
  ASSERT_EQ(EsqlFetch("c", "d"), 0);
  ASSERT_EQ(EsqlGetDescriptorText("d", 1, text, ind), 0);
  const char* first = text.data();
  int rows = 1;
  while (EsqlFetch("c", "d") == 0) {
    ASSERT_EQ(EsqlGetDescriptorText("d", 1, text, ind), 0);
    EXPECT_EQ(text.data(), first) << "row " << rows;
    ++rows;
  }
  EXPECT_EQ(rows, 50);
}

// Aggregates are named after the function, count(*) keeping its star; sum gives FLOAT and max of a
// CHAR gives CHAR 32767. Constants are typed from the literal, 'abc' as CHAR(3); the expression
// and the aliased count(*) get CHAR 32767, and every expression column is nullable. count(*) over
// the two rows reads "2".
TEST_F(EsqlcTest, ExpressionColumnsFollowTheRule) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  OpenQuery(
      "select count(*), count(id), sum(qty), max(code), 42, 1.5, 'abc', id + 1, "
      "count(*) as n from items");
  struct Col {
    const char* name;
    int32_t type, length;
  } cols[] = {{"(count(*))", ESQL_INTEGER, 4}, {"(count)", ESQL_INTEGER, 4},
              {"(sum)", ESQL_FLOAT, 8},        {"(max)", ESQL_CHAR, 32767},
              {"(constant)", ESQL_INTEGER, 4}, {"(constant)", ESQL_FLOAT, 8},
              {"(constant)", ESQL_CHAR, 3},    {"(expression)", ESQL_CHAR, 32767},
              {"n", ESQL_CHAR, 32767}};
  EsqlItemInfo info;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(EsqlGetDescriptorInfo("d", i + 1, info), 0);
    EXPECT_EQ(info.Name, cols[i].name) << i;
    EXPECT_EQ(info.Type, cols[i].type) << i;
    EXPECT_EQ(info.Length, cols[i].length) << i;
    EXPECT_EQ(info.Nullable, 1) << i;
  }
  ASSERT_EQ(EsqlFetch("c", "d"), 0);
  std::string_view text;
  int16_t ind;
  ASSERT_EQ(EsqlGetDescriptorText("d", 1, text, ind), 0);
  EXPECT_EQ(text, "2");
}

// ESQL_LOOKUP_TOLERANT turns an unknown cursor into success for close and free only; without it,
// and for open, fetch and free of statements, an unknown name is -404.
TEST_F(EsqlcTest, CursorAndDescriptorLookups) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  // Tolerant look-up: never declared, or already freed, is not an error.
  EXPECT_EQ(EsqlClose("nocursor", ESQL_LOOKUP_TOLERANT), 0);
  EXPECT_EQ(EsqlFreeCursor("nocursor", ESQL_LOOKUP_TOLERANT), 0);
  EXPECT_EQ(EsqlClose("nocursor"), -404);
  EXPECT_EQ(EsqlFreeCursor("nocursor"), -404);
  EXPECT_EQ(EsqlFreeStatement("nostmt"), -404);
  EXPECT_EQ(EsqlOpen("nocursor"), -404);
  EXPECT_EQ(EsqlFetch("nocursor", "d"), -404);
  // A non-SELECT has no cursor.
  ASSERT_EQ(EsqlPrepare("u", "update items set qty = 8 where id = 1"), 0);
  // Declaring a cursor on a non-SELECT fails with the same -404 as an unknown statement.
  EXPECT_EQ(EsqlDeclare("c", "u"), -404);
  // Descriptors.
  EXPECT_EQ(EsqlDescribe("u", "nodesc"), -477);
  ASSERT_EQ(EsqlAllocateDescriptor("d", 2), 0);
  EXPECT_EQ(EsqlAllocateDescriptor("d", 2), -478);
  EXPECT_EQ(EsqlAllocateDescriptor("e", 0), -476);
  ASSERT_EQ(EsqlPrepare("q", "select id, code, descr from items"), 0);
  EXPECT_EQ(EsqlDescribe("q", "d"), -479);
  ASSERT_EQ(EsqlDeallocateDescriptor("d"), 0);
  EXPECT_EQ(EsqlDeallocateDescriptor("d"), -477);
  int32_t n;
  EXPECT_EQ(EsqlGetDescriptorCount("d", n), -477);
  // The cursor keeps its statement when the statement is freed.
  ASSERT_EQ(EsqlAllocateDescriptor("d", 5), 0);
  ASSERT_EQ(EsqlDescribe("q", "d"), 0);
  ASSERT_EQ(EsqlDeclare("c", "q"), 0);
  // The cursor keeps what it needs from q: freeing the statement does not stop it opening and
  // fetching.
  ASSERT_EQ(EsqlFreeStatement("q"), 0);
  ASSERT_EQ(EsqlOpen("c"), 0);
  EXPECT_EQ(EsqlFetch("c", "d"), 0);
  ASSERT_EQ(EsqlClose("c"), 0);
  // Closing a closed cursor succeeds, but a freed cursor counts as unknown, so freeing it again
  // needs the tolerant flag.
  ASSERT_EQ(EsqlClose("c"), 0);  // closing a closed cursor
  ASSERT_EQ(EsqlFreeCursor("c"), 0);
  EXPECT_EQ(EsqlFreeCursor("c", ESQL_LOOKUP_TOLERANT), 0);
}

// Executing a SELECT into a descriptor takes exactly one row: more than one gives -284 and none
// gives 100.
TEST_F(EsqlcTest, ExecuteSelectIntoDescriptor) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  ASSERT_EQ(EsqlAllocateDescriptor("d", 4), 0);
  ASSERT_EQ(EsqlPrepare("v", "select owner from systables where tabname = ' VERSION'"), 0);
  ASSERT_EQ(EsqlDescribe("v", "d"), 0);
  ASSERT_EQ(EsqlExecute("v", "d"), 0);
  std::string_view text;
  int16_t ind;
  ASSERT_EQ(EsqlGetDescriptorText("d", 1, text, ind), 0);
  EXPECT_EQ(text, "12.10.FC1");
  ASSERT_EQ(EsqlPrepare("v", "select id from items"), 0);
  EXPECT_EQ(EsqlExecute("v", "d"), -284);
  ASSERT_EQ(EsqlPrepare("v", "select id from items where id = ?"), 0);
  std::string_view p[] = {"42"};
  EXPECT_EQ(EsqlExecute("v", "d", p), 100);
}

// A database:table prefix reads another database on the same connection; an owner prefix and an
// @server part are accepted, and colons inside string literals, quoted names or brace comments are
// not taken as prefixes.
TEST_F(EsqlcTest, DatabaseColonTableReadsAnotherDatabase) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  OpenQuery("select dbs_collate from sysmaster:sysdbslocale where dbs_dbsname = 'unidb'");
  ASSERT_EQ(EsqlFetch("c", "d"), 0);
  std::string_view text;
  int16_t ind;
  ASSERT_EQ(EsqlGetDescriptorText("d", 1, text, ind), 0);
  EXPECT_EQ(text, "en_us.utf8");
  // Owner names, the server part, the current database and strings that look alike.
  const char* ok[] = {"select count(*) from sysmaster:informix.sysdatabases",
                      "select count(*) from sysmaster@srv:sysdatabases",
                      "select count(*) from stores:items",
                      "select 'a:b', \"x:y\" from items {brace: comment}"};
  for (const char* sql : ok)
    EXPECT_EQ(EsqlPrepare("x", sql), 0) << sql << " " << GetSqlca().sqlerrm;
}

TEST_F(EsqlcTest, SetRoleIsCheckedAgainstSysusers) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  struct Case {
    const char* sql;
    int32_t prepare, execute;
    const char* role;
  } cases[] = {
      {"set role auditor", 0, 0, "auditor"},
      {"SET ROLE 'auditor';", 0, 0, "auditor"},
      {"set role none", 0, 0, ""},
      {"set role nobody", 0, -19804, ""},
      {"set role informix", 0, -19804, ""},  // a user, not a role
      {"set role secret", 0, -19805, ""},    // not granted in sysroleauth
      {"set role auditor; drop table items", -201, 0, ""},
      {"set role 'a b'", -201, 0, ""},
      {"set role", -201, 0, ""},
  };
  // Each case first resets the role to none, so a failed SET ROLE is seen to leave the role empty
  // rather than what the case before set.
  for (const Case& c : cases) {
    ASSERT_EQ(EsqlPrepare("r", "set role none"), 0);
    ASSERT_EQ(EsqlExecute("r"), 0);
    // Prepare refuses with -201 anything but a single role name: a second statement, a quoted name
    // with a space or no name. Execute gives -19804 for an unknown name or a user and -19805 for a
    // role not granted in sysroleauth.
    int32_t rc = EsqlPrepare("r", c.sql);
    EXPECT_EQ(rc, c.prepare) << c.sql;
    if (rc != 0) continue;
    EXPECT_EQ(EsqlExecute("r"), c.execute) << c.sql;
    EXPECT_EQ(EsqlCurrentRole(), c.role) << c.sql;
  }
  ASSERT_EQ(EsqlAllocateDescriptor("d", 1), 0);
  ASSERT_EQ(EsqlPrepare("r", "set role auditor"), 0);
  EXPECT_EQ(EsqlDescribe("r", "d"), ESQL_SQ_SETROLE);
  // The table survived the attempt above.
  EXPECT_EQ(EsqlPrepare("x", "select * from items"), 0);
  // Without sysroleauth every role of sysusers may be set.
  ASSERT_EQ(EsqlDatabase("unidb"), 0);
  // unidb has no sysroleauth, so secret, refused in stores, may be set here.
  ASSERT_EQ(EsqlPrepare("r", "set role secret"), 0);
  EXPECT_EQ(EsqlExecute("r"), 0);
}

// DATETIME and INTERVAL declarations in CREATE TABLE keep their full qualifiers, as describe
// shows. Fraction holds five digits, so .250 under FRACTION(3) is stored as 25000.
TEST_F(EsqlcTest, CreateTableQuotesInformixTimeTypes) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  ASSERT_EQ(EsqlPrepare("s",
                        "create table ev(at datetime year to fraction(3), "
                        "len interval day(4) to minute, n integer)"),
            0)
      << GetSqlca().sqlerrm;
  ASSERT_EQ(EsqlExecute("s"), 0);
  ASSERT_EQ(EsqlPrepare("s", "insert into ev values('2020-01-01 10:00:00.250', '1234 01:02', 1)"),
            0);
  ASSERT_EQ(EsqlExecute("s"), 0);
  OpenQuery("select at, len from ev");
  EsqlItemInfo info;
  ASSERT_EQ(EsqlGetDescriptorInfo("d", 1, info), 0);
  EXPECT_EQ(info.Type, ESQL_DATETIME);
  EXPECT_EQ(info.Length, EsqlQualEncode(17, 0, 13));
  ASSERT_EQ(EsqlGetDescriptorInfo("d", 2, info), 0);
  EXPECT_EQ(info.Type, ESQL_INTERVAL);
  EXPECT_EQ(info.Length, EsqlQualEncode(8, 4, 8));
  ASSERT_EQ(EsqlFetch("c", "d"), 0);
  EsqlDatetime dt;
  int16_t ind;
  ASSERT_EQ(EsqlGetDescriptorDatetime("d", 1, dt, ind), 0);
  EXPECT_EQ(dt.Fraction, 25000);
}

// Opening another database drops the statements of the old one, so q is unknown (-404), and items,
// which sysmaster lacks, fails with -206. sqlexit also clears the current server.
TEST_F(EsqlcTest, DatabaseReplacesTheCurrentOneAndSqlexitEndsAll) {
  ASSERT_EQ(EsqlDatabase("stores"), 0);
  ASSERT_EQ(EsqlPrepare("q", "select * from items"), 0);
  ASSERT_EQ(EsqlDatabase("sysmaster"), 0);
  EXPECT_EQ(EsqlCurrentDatabase(), "sysmaster");
  EXPECT_EQ(EsqlDescribe("q", "d"), -404);  // statements went with the old database
  EXPECT_EQ(EsqlPrepare("q", "select * from items"), -206);
  sqlexit();
  EXPECT_FALSE(EsqlIsConnected());
  EXPECT_EQ(EsqlCurrentServer(), "");
}

// Lines with fewer than four fields are dropped, fields split on blanks or tabs, a # starts a
// comment, and a fifth field is ignored, so line c yields service z. Once the file is gone the
// reader fails with ENOENT.
TEST(EsqlcFacts, SqlhostsReaderSkipsCommentsAndShortLines) {
  char tmpl[] = "/tmp/esqlhostsXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const char text[] = "  # full comment\na onsqlite h /d # tail\nb onsoctcp\n\tc\tx\ty\tz extra\n";
  // sizeof text counts the terminating zero, which is not written to the file.
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  std::vector<EsqlSqlhostsEntry> e;
  OSError err;
  ASSERT_TRUE(EsqlReadSqlhosts(tmpl, e, err));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Server, "a");
  EXPECT_EQ(e[0].Service, "/d");
  EXPECT_EQ(e[1].Server, "c");
  EXPECT_EQ(e[1].Service, "z");
  unlink(tmpl);
  EXPECT_FALSE(EsqlReadSqlhosts(tmpl, e, err));
  EXPECT_EQ(err.Code, ENOENT);
}

// An identifier starts with a letter or underscore and goes on with letters, digits, _ or $; 129
// characters is too long. The code set is the part after the dot, lowercased and cut at @, with
// 8859-1 and 819 both giving 819 and 57372 giving utf8; a locale with no dot has none.
TEST(EsqlcFacts, IdentifiersAndLocaleCodeSets) {
  for (const char* ok : {"stores", "_x", "a$b", "db1"}) EXPECT_TRUE(EsqlIsIdentifier(ok)) << ok;
  for (const char* bad : {"", "1db", "a b", "a;b", "a'b", "../x", "a-b"})
    EXPECT_FALSE(EsqlIsIdentifier(bad)) << bad;
  EXPECT_FALSE(EsqlIsIdentifier(std::string(129, 'a')));
  std::string cs;
  struct Case {
    const char* locale;
    const char* cs;
  } cases[] = {{"en_us.8859-1", "819"}, {"en_us.819", "819"},     {"EN_US.UTF8", "utf8"},
               {"en_us.57372", "utf8"}, {"de_de.cp1252", "1252"}, {"ja_jp.sjis-s@x", "sjis-s"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(EsqlLocaleCodeSet(c.locale, cs)) << c.locale;
    EXPECT_EQ(cs, c.cs) << c.locale;
  }
  EXPECT_FALSE(EsqlLocaleCodeSet("C", cs));
  EXPECT_FALSE(EsqlLocaleCodeSet("en_us", cs));
}

}  // namespace
}  // namespace tak
