// The Informix query layer against a sandbox server: a data directory of SQLite files, a
// sqlhosts file, a client directory with the message file, and the environment the client
// reads at connect time.
#include "server/ExtESQL.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "esqlc/EsqlMessages.h"
#include "esqlc/esqlc.h"
#include "formats/ExtCrypt.h"
#include "support/SqliteSupport.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

using test::ScopedEnv;
using test::ScopedTempDir;

using test::RunSql;

const char* const kCatalog =
    "create table systables(tabname varchar(128), owner char(32));"
    "insert into systables values(' VERSION', '12.10.FC1');"
    "create table sysusers(username char(32), usertype char(1));";

// A 45-character column name.
const char* const kLongName = "a_column_name_of_forty_five_characters_abcdef";

// Each test gets a fresh sandbox because the ESQL layer and the query layer keep process-wide
// state (connection, prepared statement, cursor, descriptor). SetUp clears both before building
// anything, and TearDown clears them again, so a test that stops midway leaves nothing for the
// next one.
class ExtESQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EsqlResetForTests();
    ResetInformixQueryStateForTests();
    // Neither directory may exist yet: mkdir returning anything but 0 stops SetUp, so every test
    // starts from an empty data and client directory.
    data_ = tmp_.Path("data");
    client_ = tmp_.Path("client");
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(client_.c_str(), 0755), 0);
    // The msg directory has to exist before EsqlWriteMessageFile runs, because the path
    // EsqlMessageFilePath derives from client_ lies inside it.
    ASSERT_EQ(mkdir((client_ + "/msg").c_str(), 0755), 0);
    std::string msgPath;
    EsqlMessageFilePath(client_, msgPath);
    OSError os;
    // SetESQLError looks up the text of a code in this message file. Tests that point INFORMIXDIR
    // elsewhere get a fixed fallback text instead.
    ASSERT_TRUE(EsqlWriteMessageFile(msgPath, os)) << os.Mess;
    // sysmaster.db gets an empty sysdatabases table and one sysdbslocale row that ties the stores
    // database to a locale name.
    RunSql(data_ + "/sysmaster.db",
           std::string(kCatalog) +
               "create table sysdatabases(name varchar(128), owner char(32));"
               "create table sysdbslocale(dbs_dbsname varchar(128), dbs_collate char(32));"
               "insert into sysdbslocale values('stores','en_us.819');");
    // Row 1 fills all 17 columns with a value chosen for one output rule: three blanks in descr,
    // two trailing blanks in notes, and 45 in the long-named column. Row 2 sets only id and descr,
    // so the other fifteen columns are NULL.
    RunSql(data_ + "/stores.db",
           std::string(kCatalog) +
               "create table items(id INTEGER NOT NULL PRIMARY KEY, code CHAR(10), "
               "descr VARCHAR(20) NOT NULL, price DECIMAL(10,2), cost MONEY, qty SMALLINT, "
               "big INT8, ratio FLOAT, small SMALLFLOAT, added DATE, "
               "stamp \"DATETIME YEAR TO SECOND\", span \"INTERVAL DAY(3) TO SECOND\", "
               "age \"INTERVAL YEAR TO MONTH\", pic BYTE, notes TEXT, ok BOOLEAN, " +
               std::string(kLongName) +
               " INTEGER);"
               "insert into items values(1, 'ab', '   ', 12.5, 3, 7, 9000000000, 1.5, 2.25, "
               "'1999-12-31', '2001-02-03 04:05:06', '5 10:20:30', '2-03', x'0102', "
               "'a note  ', 1, 45);"
               "insert into items(id, descr) values(2, 'second');");
    std::string hosts = tmp_.Path("sqlhosts");
    // The server name srv must match INFORMIXSERVER below. The protocol is onsqlite, and the data
    // directory is the last field.
    test::WriteFileBytes(hosts, "srv onsqlite localhost " + data_ + "\n");
    // Each ScopedEnv puts its variable's previous value back when env_ is destroyed with the
    // fixture. CLIENT_LOCALE and DB_LOCALE are unset for the test, so the connect sees neither of
    // them whatever the calling environment holds.
    env_.push_back(std::make_unique<ScopedEnv>("INFORMIXSERVER", "srv"));
    env_.push_back(std::make_unique<ScopedEnv>("INFORMIXSQLHOSTS", hosts));
    env_.push_back(std::make_unique<ScopedEnv>("INFORMIXDIR", client_));
    env_.push_back(std::make_unique<ScopedEnv>("CLIENT_LOCALE", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("DB_LOCALE", std::nullopt));
  }

  // These are the same two resets as SetUp, in reverse order, and they run before the members are
  // destroyed.
  void TearDown() override {
    ResetInformixQueryStateForTests();
    EsqlResetForTests();
  }

  // Connects to the stores database built in SetUp. On failure the message shows the ESQL code and
  // the message-file text.
  void Connect() {
    ESQLError err;
    ASSERT_TRUE(ConnectToInformix("stores", err)) << err.Code << " " << err.Mess;
  }

  // Parses and executes `sql`; on failure the ESQL error names the step.
  void Run(const std::string& sql) {
    ESQLError err;
    // Execution is reached only after a successful parse, because ASSERT_TRUE returns from this
    // helper on failure. The message shows the statement, the code and the step.
    ASSERT_TRUE(ParseInformixQuery(sql, err)) << sql << ": " << err.Code << " " << err.Info;
    ASSERT_TRUE(ExecInformixQuery(err)) << sql << ": " << err.Code << " " << err.Info;
  }

  // Every row of the open statement, fetched with `separator`.
  std::vector<std::string> FetchAll(char separator) {
    std::vector<std::string> rows;
    std::string row;
    bool fetched = true;
    OSError os;
    ESQLError err;
    // fetched starts true so the loop runs at least once. Each call sets it, and a row is kept
    // only when one was fetched, so the final call that finds no more rows adds nothing.
    while (fetched) {
      EXPECT_TRUE(GetInformixDataRow(separator, row, fetched, os, err)) << err.Code;
      if (fetched) rows.push_back(row);
    }
    // The last call fetched no row and must leave the row buffer empty rather than holding the
    // previous row.
    EXPECT_TRUE(row.empty());
    return rows;
  }

  // Releases what Run set up. Tests call it between statements because a second execute while the
  // descriptor is still allocated fails with -478 (see FailuresNameTheirStep).
  void Free() {
    ESQLError err;
    EXPECT_TRUE(FreeInformixResources(err)) << err.Code << " " << err.Info;
  }

  // Declared first, so it is destroyed after env_ and the path strings.
  ScopedTempDir tmp_{"extesql"};
  std::string data_, client_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// ---- Error record ----

TEST_F(ExtESQLTest, ErrorRecordTakesTheMessageFileText) {
  ESQLError err;
  // Code and Info come from the arguments. Mess comes from the message file entry for the code,
  // which must equal the built-in text the file was written from.
  SetESQLError(-206, "ParseInformixQuery", err);
  EXPECT_EQ(err.Code, -206);
  EXPECT_EQ(err.Info, "ParseInformixQuery");
  EXPECT_EQ(err.Mess, EsqlBuiltinMessage(-206));

  // -4711 has no entry in the message file, so Mess gets the not-found text while Code and Info
  // are still set.
  SetESQLError(-4711, "ExecInformixQuery", err);
  EXPECT_EQ(err.Mess, "Message number not found in message file");

  // With INFORMIXDIR pointing at a directory that does not exist, no message file is found.
  // noClient restores the fixture's value at the end of the test.
  ScopedEnv noClient("INFORMIXDIR", tmp_.Path("nowhere"));
  // The literal is split after \x01 so that the c of control is not read as a further hex digit.
  // The newline and the 0x01 byte are dropped from Info, giving Stepwithcontrol.
  SetESQLError(-206, "Step\nwith\x01" "control", err);
  EXPECT_EQ(err.Mess, "Message file not found");
  EXPECT_EQ(err.Info, "Stepwithcontrol");

  // A 3000-character step text is cut to 2047 characters.
  SetESQLError(-1, std::string(3000, 'i').c_str(), err);
  EXPECT_EQ(err.Info.size(), 2047u);

  // The cleared record is what the log functions in the next test treat as no error.
  InitESQLError(err);
  EXPECT_EQ(err.Code, 0);
  EXPECT_TRUE(err.Info.empty());
  EXPECT_TRUE(err.Mess.empty());
}

TEST_F(ExtESQLTest, LogLineOnlyForAnError) {
  ESQLError err;
  SetESQLError(-201, "ParseInformixQuery", err);
  // Only the end of the line is compared: it must end with the code, the message text and the step
  // in brackets. ASSERT_GE first makes sure the line is long enough to hold that tail.
  std::string line = test::CaptureStream([&](FILE* f) { WriteESQLError(f, err); });
  std::string expected = std::string("ESQL Error: -201 -> ") + EsqlBuiltinMessage(-201) +
                         " [ParseInformixQuery]\n";
  ASSERT_GE(line.size(), expected.size());
  EXPECT_EQ(line.substr(line.size() - expected.size()), expected);

  std::string log = tmp_.Path("component.log");
  // Two appends to one file must leave both lines: the file grows by exactly one WriteESQLError
  // line each time rather than being replaced.
  AppendESQLError(log.c_str(), err);
  AppendESQLError(log.c_str(), err);
  std::string text = test::ReadFileBytes(log);
  EXPECT_EQ(text.size(), 2 * line.size()) << text;

  // With Code 0, neither the stream writer nor the file appender writes anything.
  InitESQLError(err);
  EXPECT_EQ(test::CaptureStream([&](FILE* f) { WriteESQLError(f, err); }), "");
  std::string none = tmp_.Path("none.log");
  AppendESQLError(none.c_str(), err);
  EXPECT_EQ(test::ReadFileBytes(none), "");

  TAVError rec;
  SetESQLError(-201, "ParseInformixQuery", err);
  // The numeric code becomes its decimal text in rec.DB.Code, and the step moves to rec.DB.Info.
  CopyESQLErrorToTAVError(err, rec);
  EXPECT_EQ(rec.DB.Code, "-201");
  EXPECT_EQ(rec.DB.Info, "ParseInformixQuery");
}

// ---- Statement text ----

TEST_F(ExtESQLTest, QueryFileDropsCommentsAndCutsAtTheLastSemicolon) {
  // Each case pairs file bytes with the expected statement. Lines whose first non-blank character
  // is # are dropped, while a # later in a line is kept. The last semicolon and everything after
  // it are cut. A file without a semicolon is kept whole. A file of only comments, or of no bytes,
  // gives an empty text.
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"# note\nselect * from t;\n", "select * from t"},
      {"select 1;\nselect 2;\n", "select 1;\nselect 2"},
      {"select a\nfrom t\n", "select a\nfrom t\n"},
      {"  \t# indented comment\nselect a # not a comment line\nfrom t ; trailing\n",
       "select a # not a comment line\nfrom t "},
      {"# only a comment\n", ""},
      {"", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string plain = tmp_.Path("q" + std::to_string(n) + ".sql");
    // n is incremented only here, so the plain and the scrambled file of one case carry the same
    // number.
    std::string scrambled = tmp_.Path("s" + std::to_string(n++) + ".sql");
    test::WriteFileBytes(plain, c.file);
    OSError os;
    // The same bytes are written through the crypt writer. Loading with the flag set to true must
    // decrypt them to the same statement text.
    ASSERT_TRUE(__SaveDataToBCryptedFile(scrambled.c_str(), c.file, std::strlen(c.file), os));
    // Preset to a non-empty value so each case shows that the text is replaced, also when the
    // result is empty.
    std::string text = "old";
    ASSERT_TRUE(LoadInformixQueryFromFile(plain.c_str(), false, text, os)) << c.file;
    EXPECT_EQ(text, c.text) << "plain: " << c.file;
    text = "old";
    ASSERT_TRUE(LoadInformixQueryFromFile(scrambled.c_str(), true, text, os)) << c.file;
    EXPECT_EQ(text, c.text) << "scrambled: " << c.file;
  }
}

TEST_F(ExtESQLTest, QueryFileFailures) {
  OSError os;
  std::string text = "old";
  std::string missing = tmp_.Path("missing.sql");
  // A missing file fails with ENOENT, names the file in Info and clears the text.
  EXPECT_FALSE(LoadInformixQueryFromFile(missing.c_str(), true, text, os));
  EXPECT_EQ(os.Code, ENOENT);
  EXPECT_NE(os.Info.find("missing.sql"), std::string::npos) << os.Info;
  EXPECT_TRUE(text.empty());

  // 16383 bytes of statement fit the statement buffer; one more does not and is refused
  // rather than cut.
  std::string lines;
  for (int i = 0; i < 163; ++i) lines += std::string(99, 'x') + "\n";  // 16300 bytes
  std::string fits = tmp_.Path("fits.sql");
  // 163 lines of 99 x plus a newline make 16300 bytes. With 83 y the statement before the last
  // semicolon is 16383 bytes, and the trailing ";\n" is cut off.
  test::WriteFileBytes(fits, lines + std::string(83, 'y') + ";\n");
  EXPECT_TRUE(LoadInformixQueryFromFile(fits.c_str(), false, text, os)) << os.Mess;
  EXPECT_EQ(text.size(), 16383u);
  std::string big = tmp_.Path("big.sql");
  // With 84 y the statement is 16384 bytes. The load fails with E2BIG and clears the text instead
  // of returning a shortened statement.
  test::WriteFileBytes(big, lines + std::string(84, 'y') + ";\n");
  EXPECT_FALSE(LoadInformixQueryFromFile(big.c_str(), false, text, os));
  EXPECT_EQ(os.Code, E2BIG);
  EXPECT_TRUE(text.empty());
}

// ---- Connection ----

TEST_F(ExtESQLTest, ConnectAndDisconnect) {
  ESQLError err;
  EXPECT_TRUE(PutInformixEnvVar("ANY=thing", err));
  // An unknown database fails with -329, the step name and its message-file text, and leaves no
  // connection.
  EXPECT_FALSE(ConnectToInformix("nosuchdb", err));
  EXPECT_EQ(err.Code, -329);
  EXPECT_EQ(err.Info, "ConnectToInformix");
  EXPECT_EQ(err.Mess, EsqlBuiltinMessage(-329));
  EXPECT_FALSE(EsqlIsConnected());

  // Disconnecting without a connection fails with -349.
  EXPECT_FALSE(DisconnectFromInformix(err));
  EXPECT_EQ(err.Code, -349);
  EXPECT_EQ(err.Info, "DisconnectFromInformix");

  // A successful connect resets Code to 0 after the earlier failures.
  ASSERT_TRUE(ConnectToInformix("stores", err));
  EXPECT_EQ(err.Code, 0);
  EXPECT_EQ(EsqlCurrentDatabase(), "stores");
  ASSERT_TRUE(DisconnectFromInformix(err));
  EXPECT_FALSE(EsqlIsConnected());
}

// ---- Describing and fetching ----

TEST_F(ExtESQLTest, SelectGivesEveryValueRule) {
  Connect();
  // Selects every item column but the long-named one, sixteen in all, in the order of the expected
  // fields below.
  Run("select id, code, descr, price, cost, qty, big, ratio, small, added, stamp, span, age, "
      "pic, notes, ok from items order by id");
  EXPECT_TRUE(IsInformixSelectStatement());
  ASSERT_EQ(GetInformixColumnCount(), 16);
  std::vector<std::string> rows = FetchAll('\x02');
  ASSERT_EQ(rows.size(), 2u);
  // Date, datetime and interval values all come out in the same 19-character year-month-day
  // hour:minute:second layout. An interval fills only the positions of its own fields, so '5
  // 10:20:30' puts 5 in the day position.
  std::vector<std::string> first = {
      "1",                    // INTEGER
      "ab",                   // CHAR(10) "ab": trailing blanks go
      "",                     // VARCHAR of blanks only
      "12.50",                // DECIMAL(10,2)
      "3.00",                 // MONEY
      "7",                    // SMALLINT
      "9000000000",           // INT8
      "1.5",                  // FLOAT
      "2.25",                 // SMALLFLOAT
      "1999-12-31 00:00:00",  // DATE
      "2001-02-03 04:05:06",  // DATETIME YEAR TO SECOND
      "0000-00-05 10:20:30",  // INTERVAL DAY TO SECOND
      "0002-03-00 00:00:00",  // INTERVAL YEAR TO MONTH
      "",                     // BYTE: never read
      "a note",               // TEXT
      "",                     // BOOLEAN: no format class
  };
  std::string expected;
  // Fields are joined with no separator before the first or after the last. Sixteen fields
  // therefore need fifteen separators, and in row 2 the thirteen columns after descr each add just
  // a separator.
  for (std::size_t i = 0; i < first.size(); ++i) expected += (i ? "\x02" : "") + first[i];
  EXPECT_EQ(rows[0], expected);
  // Second row: NULL in every column but id and descr.
  EXPECT_EQ(rows[1], "2\x02\x02second" + std::string(13, '\x02'));
  // After the release the statement is gone: the column count is -1, unlike the 0 of an executed
  // statement that is not a select.
  Free();
  EXPECT_FALSE(IsInformixSelectStatement());
  EXPECT_EQ(GetInformixColumnCount(), -1);
}

TEST_F(ExtESQLTest, DecimalAndTextValues) {
  Connect();
  // CREATE and INSERT run through the same parse and execute path as SELECT, so each one is
  // released before the next statement.
  Run("create table amounts(n INTEGER, d2 DECIMAL(10,2), d3 DECIMAL(8,3), doc TEXT)");
  Free();
  std::string longText(100, 't');
  // The TEXT values cover three cases. The two blanks after the 100 t are cut. NULL and an empty
  // string both give an empty field. ' x ' keeps its leading blank and loses the trailing one.
  Run("insert into amounts values(1, 2.675, 0.0005, '" + longText + "  '), (2, -1.5, 7, NULL), "
      "(3, 12345678.9, -0.0625, ''), (4, 0.125, 1e-9, ' x ')");
  Free();
  Run("select d2, d3, doc from amounts order by n");
  std::vector<std::string> rows = FetchAll('\x02');
  // Fixed decimals as "%.*f" writes them (the binary value rounded); a TEXT value is not cut
  // at the column's LENGTH, which is the size of its locator.
  std::vector<std::string> expected = {"2.67\x02" "0.001\x02" + longText,
                                       "-1.50\x02" "7.000\x02",
                                       "12345678.90\x02-0.062\x02",
                                       "0.12\x02" "0.000\x02 x"};
  // Worked values: 12345678.9 with scale 2 gives 12345678.90, 7 with scale 3 gives 7.000, and 1e-9
  // with scale 3 gives 0.000.
  EXPECT_EQ(rows, expected);
  Free();
}

TEST_F(ExtESQLTest, UnconvertibleDateTimeValuesGiveZeros) {
  // Written straight into the SQLite file rather than through the query layer, so the columns can
  // hold texts and numbers that are not valid for their declared types.
  RunSql(data_ + "/stores.db",
         "create table odd(n INTEGER, d DATE, t \"DATETIME YEAR TO SECOND\", "
         "i \"INTERVAL DAY TO SECOND\");"
         "insert into odd values(1, 'not a date', 'not a time', 'nonsense'),"
         "(2, 99999999, '2001-02-03 04:05:06', '-3 01:02:03');");
  Connect();
  Run("select d, t, i from odd order by n");
  // The text given for any date, datetime or interval value that cannot be converted.
  const std::string zero = "0000-00-00 00:00:00";
  // Day number 99999999 lies beyond the year 9999: the split fails.
  std::vector<std::string> expected = {
      zero + "\x02" + zero + "\x02" + zero,
      zero + "\x02" "2001-02-03 04:05:06\x02" "0000-00--03 01:02:03"};
  // In row 2 the negative interval keeps its sign in the day position, giving 0000-00--03.
  EXPECT_EQ(FetchAll('\x02'), expected);
  Free();
}

TEST_F(ExtESQLTest, SemicolonSeparatorQuotesEveryField) {
  Connect();
  Run("select id, code, price from items order by id");
  // With ';' every field is wrapped in double quotes, including the empty fields of row 2's NULL
  // code and price.
  std::vector<std::string> rows = FetchAll(';');
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "\"1\";\"ab\";\"12.50\"");
  EXPECT_EQ(rows[1], "\"2\";\"\";\"\"");
  OSError os;
  std::string names;
  ASSERT_TRUE(GetInformixColNames(';', names, os));
  EXPECT_EQ(names, "\"id\";\"code\";\"price\"");
  std::string formats, types;
  // ',' separates the items of a column's format text and '=' joins each key to its value. The
  // type list marks NOT NULL columns with y (id, whose format has nullable=0) and the others with
  // n.
  ASSERT_TRUE(GetInformixColFormats(';', ',', '=', formats, types, os));
  EXPECT_EQ(types, "\"LONG(y)\";\"STRING(n,10)\";\"DOUBLE(n,2)\"");
  // The first 51 characters hold the full quoted format of id, the ';' and the start of code's
  // quoted entry.
  EXPECT_EQ(formats.substr(0, 51), "\"type=2,length=4,precision=0,scale=0,nullable=0\";\"t");
  Free();
}

TEST_F(ExtESQLTest, ColumnNamesAndFormats) {
  Connect();
  // The alias gives a sixth column carrying the 45-character name.
  Run(std::string("select descr, price, added, pic, ok, id as ") + kLongName + " from items");
  OSError os;
  std::string names = "old";
  // Names are cut to 39 characters, both in the joined list and in the column record.
  ASSERT_TRUE(GetInformixColNames('\x01', names, os));
  EXPECT_EQ(names, std::string("descr\x01price\x01" "added\x01pic\x01ok\x01") +
                       std::string(kLongName).substr(0, 39));
  EXPECT_EQ(GetInformixColumn(5).Name.size(), 39u);

  std::string formats, types;
  ASSERT_TRUE(GetInformixColFormats('\x01', '\x02', '\x03', formats, types, os));
  // Each column gets one label. descr VARCHAR(20) NOT NULL gives STRING(y,20) and DECIMAL(10,2)
  // gives DOUBLE(n,2). BYTE gives BIN(n), and BOOLEAN, which has no format class, gives
  // UNKNOWN(n).
  EXPECT_EQ(types, "STRING(y,20)\x01" "DOUBLE(n,2)\x01" "DATE(n)\x01" "BIN(n)\x01"
                   "UNKNOWN(n)\x01" "LONG(y)");
  // For DECIMAL(10,2) the length is precision times 256 plus scale, 10*256+2 = 2562. Each literal
  // is split after a \x escape so the digit that follows is not taken into it.
  std::string decimal = "type\x03" "5\x02length\x03" + std::to_string(10 * 256 + 2) +
                        "\x02precision\x03" "10\x02scale\x03" "2\x02nullable\x03" "1";
  std::string varchar = "type\x03" "13\x02length\x03" "20\x02precision\x03" "0\x02scale\x03"
                        "0\x02nullable\x03" "0";
  // Only the formats of the first two columns, descr and price, are compared.
  EXPECT_EQ(formats.substr(0, varchar.size() + 1 + decimal.size() + 1),
            varchar + "\x01" + decimal + "\x01");
  // Precision and scale are kept for DECIMAL and MONEY only.
  const ColumnInfo& date = GetInformixColumn(2);
  EXPECT_EQ(date.Type, 7);
  EXPECT_EQ(date.Precision, 0);
  EXPECT_EQ(date.Scale, 0);
  EXPECT_EQ(date.FormatClass, 5);
  Free();
}

TEST_F(ExtESQLTest, UpdateRunsWithoutCursor) {
  Connect();
  Run("update items set code = 'zz' where id = 2");
  // A statement that is not a select has column count 0 and an empty name list, which replaces the
  // preset value.
  EXPECT_FALSE(IsInformixSelectStatement());
  EXPECT_EQ(GetInformixColumnCount(), 0);
  OSError os;
  std::string names = "old";
  ASSERT_TRUE(GetInformixColNames('\x01', names, os));
  EXPECT_EQ(names, "");
  Free();

  // A fresh select confirms the update took effect.
  Run("select code from items where id = 2");
  EXPECT_EQ(FetchAll('\x02'), std::vector<std::string>{"zz"});
  Free();
}

TEST_F(ExtESQLTest, SecondStatementAfterRelease) {
  Connect();
  Run("select id from items where id = 1");
  EXPECT_EQ(FetchAll('\x02'), std::vector<std::string>{"1"});
  Free();
  // After Free, a second statement runs on the same connection.
  Run("select descr from items where id = 2");
  EXPECT_EQ(FetchAll('\x02'), std::vector<std::string>{"second"});
  Free();
}

// ---- Failures ----

TEST_F(ExtESQLTest, FailuresNameTheirStep) {
  Connect();
  ESQLError err;
  struct Case {
    const char* sql;
    int32_t code;
    const char* step;
  } parseCases[] = {
      {"selct * from items", -201, "ParseInformixQuery"},
      {"select * from nosuch", -206, "ParseInformixQuery"},
      {"select nosuch from items", -217, "ParseInformixQuery"},
  };
  // Syntax errors (-201), unknown tables (-206) and unknown columns (-217) are all caught by the
  // parse step, each with a message text.
  for (const Case& c : parseCases) {
    EXPECT_FALSE(ParseInformixQuery(c.sql, err)) << c.sql;
    EXPECT_EQ(err.Code, c.code) << c.sql;
    EXPECT_EQ(err.Info, c.step) << c.sql;
    EXPECT_FALSE(err.Mess.empty()) << c.sql;
  }

  // A statement that fails when it runs; the release still succeeds afterwards.
  ASSERT_TRUE(ParseInformixQuery("update items set descr = null where id = 1", err));
  // descr is NOT NULL, so setting it to NULL parses but fails when executed, with -391.
  EXPECT_FALSE(ExecInformixQuery(err));
  EXPECT_EQ(err.Code, -391);
  EXPECT_EQ(err.Info, "ExecInformixQuery");
  Free();
  // Row 1 already exists, so the duplicate primary key is found only on execute. The code is only
  // checked to be negative.
  ASSERT_TRUE(ParseInformixQuery("insert into items(id, descr) values(1, 'dup')", err));
  EXPECT_FALSE(ExecInformixQuery(err));
  EXPECT_EQ(err.Info, "ExecInformixQuery");
  EXPECT_LT(err.Code, 0);
  Free();

  // Executing twice without releasing: the descriptor is still allocated.
  Run("select id from items");
  // Run has already executed once and allocated the descriptor, so a second execute without Free
  // stops at the descriptor allocation.
  EXPECT_FALSE(ExecInformixQuery(err));
  EXPECT_EQ(err.Code, -478);
  EXPECT_EQ(err.Info, "AllocateInformixDescriptor");
  Free();

  // Nothing prepared: the describe fails.
  EXPECT_FALSE(ExecInformixQuery(err));
  // With nothing prepared, execute gets past the descriptor allocation and fails at the describe,
  // so allocation comes first.
  EXPECT_EQ(err.Code, -404);
  EXPECT_EQ(err.Info, "DescribeInformixColumns");
  EXPECT_FALSE(IsInformixSelectStatement());
  // The release stops at the statement that is not there.
  EXPECT_FALSE(FreeInformixResources(err));
  // The release fails at the missing statement and does not go on to the descriptor.
  EXPECT_EQ(err.Code, -404);
  EXPECT_EQ(err.Info, "FreeInformixQueryId");
  // The descriptor the failed execute allocated is released by hand, leaving nothing behind for
  // the fetch that follows.
  EsqlDeallocateDescriptor(kInformixDescriptor);

  // Fetching after the release: the cursor is gone.
  std::string row = "old";
  bool fetched = true;
  OSError os;
  EXPECT_FALSE(GetInformixDataRow('\x02', row, fetched, os, err));
  EXPECT_FALSE(fetched);
  EXPECT_TRUE(row.empty());
  EXPECT_EQ(err.Code, -404);
  EXPECT_EQ(err.Info, "GetInformixDataRow");
  // os.Code stays 0 because the failure comes from the ESQL side, not from the operating system.
  EXPECT_EQ(os.Code, 0);
}

TEST_F(ExtESQLTest, FetchFailsWhenTheConnectionIsGone) {
  Connect();
  Run("select id from items");
  ESQLError err;
  // Disconnects while the cursor of the select is still open.
  ASSERT_TRUE(DisconnectFromInformix(err));
  std::string row;
  bool fetched = true;
  OSError os;
  // The fetch fails with a negative code from the fetch step and sets fetched to false.
  EXPECT_FALSE(GetInformixDataRow('\x02', row, fetched, os, err));
  EXPECT_FALSE(fetched);
  EXPECT_LT(err.Code, 0);
  EXPECT_EQ(err.Info, "GetInformixDataRow");
  // Statement and cursor went with the database; the descriptor is released.
  EXPECT_FALSE(FreeInformixResources(err));
  EXPECT_EQ(err.Info, "FreeInformixQueryId");
}

}  // namespace
}  // namespace tak
