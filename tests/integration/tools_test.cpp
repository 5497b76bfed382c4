// The stand-in installation utilities as built programs: mksandbox builds an installation with
// a running server in a temporary directory, then onstat, dbaccess and finderr run against it
// through the shell, their output and exit status checked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "manager/TAV_Errors.h"
#include "os/ExtProcess.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Both paths come from the TAK_BINARY_DIR and TAK_SOURCE_DIR macros set at build time. kBin ends
// in a slash, so a program name is appended directly: kBin + "onstat" names the built onstat.
const std::string kBin = TAK_BINARY_DIR "/bin/";
const std::string kSample = TAK_SOURCE_DIR "/share/sandbox/sample.sql";

// Reads the whole file in binary mode, so 0x01 delimiters and line endings come back byte for
// byte. A file that cannot be opened reads as an empty string, and the test's comparison then
// fails, not this helper.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the file or truncates it, then writes the text unchanged.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Wraps the value in single quotes so the shell passes blanks and double quotes through literally;
// Quote("/tmp/x/bad dir") becomes '/tmp/x/bad dir' on the command line.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The result of one program run.
struct ProgramRun {
  // The status starts at -1, a value that none of the checked exits (0, 1, 2, 255) uses.
  int Status = -1;
  std::string Out;
  std::string Err;
};

// A temporary directory removed with the object.
struct TempDir {
  std::string Path;
  // mkdtemp needs a writable template, hence the array rather than a literal. It replaces the X's
  // and creates the directory. On failure Path stays empty, which SetUp asserts on first.
  TempDir() {
    char tmpl[] = "/tmp/tak_tools_XXXXXX";
    if (char* p = ::mkdtemp(tmpl)) Path = p;
  }
  // The error_code overload keeps the destructor from throwing on a failed removal. An empty Path
  // is skipped, so a failed mkdtemp removes nothing.
  ~TempDir() {
    std::error_code ec;
    if (!Path.empty()) fs::remove_all(Path, ec);
  }
};

// Runs a shell command line with standard output and error captured in files of `dir`.
ProgramRun Shell(const std::string& dir, const std::string& command) {
  // Output and error go to fixed file names in `dir`, so each run overwrites the previous run's
  // capture.
  ProgramRun r;
  std::string out = dir + "/cmd.out", err = dir + "/cmd.err";
  // The old captures are removed first, so a command that writes nothing cannot leave an earlier
  // run's text to be read back.
  std::remove(out.c_str());
  std::remove(err.c_str());
  OSError oserr;
  // This is EXPECT, not ASSERT, so a command that could not be started is reported, but the run
  // still returns whatever the files hold.
  EXPECT_TRUE(__ExecuteSystemCommand(command.c_str(), out.c_str(), err.c_str(), r.Status, oserr))
      << command << ": " << oserr.Info << " " << oserr.Mess;
  r.Out = ReadFile(out);
  r.Err = ReadFile(err);
  return r;
}

// One value from a SQLite file ("" when the query gives no row).
std::string QueryOne(const std::string& path, const std::string& sql) {
  // The file is opened read-only, so checks cannot alter the sandbox. Only column 0 of the first
  // row is read, and a NULL value also gives "". sqlite3_finalize and sqlite3_close both accept
  // null handles, so every path cleans up.
  sqlite3* db = nullptr;
  std::string v;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

// A second script: a database of another locale, built after the sample database.
const char* kLegacyScript = R"SQL(
create database legacy;
create table notes (id integer not null primary key, body varchar(60), due date);
insert into notes values (1, 'first', '2023-12-31');
insert into notes values (2, null, null);
)SQL";

// Every test gets a sandbox of its own: server ol_tools, version 11.70.FC8, the sample
// database "stores" (locale en_us.utf8), the database "legacy" (en_us.819) and a remote
// server ol_far; the settings mksandbox prints become the environment of the test.
class ToolsTest : public ::testing::Test {
 protected:
  // Each test builds a fresh sandbox under its own temporary directory, so tests that modify data
  // or create files cannot affect one another.
  void SetUp() override {
    // Stops the test at once if the temporary directory could not be made, since every path below
    // is built from it.
    ASSERT_FALSE(tmp_.Path.empty());
    // Checks that all four built programs exist before any shell run, so a missing build fails
    // here with a clear message.
    for (const char* p : {"mksandbox", "onstat", "dbaccess", "finderr"})
      ASSERT_TRUE(fs::exists(kBin + p)) << "build the program " << p << " first";
    // The legacy script is written into the temporary directory so mksandbox can read it by path,
    // like the sample script.
    WriteFile(tmp_.Path + "/legacy.sql", kLegacyScript);
    // Each --db-locale is placed before the --script it belongs to. The checks in the first test
    // expect stores to get en_us.utf8 and legacy to get en_us.819 from this order. The sandbox
    // goes to Sandbox(), the "sb" subdirectory.
    ProgramRun r =
        Shell(tmp_.Path, Quote(kBin + "mksandbox") +
                             " --server ol_tools --server-version 11.70.FC8 --db-locale en_us.utf8"
                             " --script " +
                             Quote(kSample) + " --db-locale en_us.819 --script " +
                             Quote(tmp_.Path + "/legacy.sql") +
                             " --remote ol_far@far.example.com " + Quote(Sandbox()));
    // mksandbox must succeed, and its standard output must consist only of NAME=VALUE lines,
    // parsed below.
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    std::istringstream lines(r.Out);
    std::string line;
    // Each line is split at its first '=', so a value may itself contain '='.
    // "INFORMIXSERVER=ol_tools" is stored under INFORMIXSERVER and exported with overwrite, so
    // every later shell command inherits it.
    while (std::getline(lines, line)) {
      std::size_t eq = line.find('=');
      // A line without '=' fails setup, which keeps unexpected output from mksandbox from passing
      // silently.
      ASSERT_NE(eq, std::string::npos) << line;
      settings_[line.substr(0, eq)] = line.substr(eq + 1);
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    // These variables are cleared after the settings are exported, so each tool starts from its
    // defaults. A test can then set one for a single command, such as "DBDATE=Y4MD- ", while
    // settings_ still holds any value mksandbox printed.
    for (const char* name : {"CLIENT_LOCALE", "DB_LOCALE", "DBDATE", "DBDELIMITER", "DBACCNOIGN"})
      ::unsetenv(name);
  }

  // operator[] inserts an empty entry for an unknown name, so a setting mksandbox did not print
  // reads as "".
  std::string Setting(const std::string& name) { return settings_[name]; }
  std::string Dir() const { return tmp_.Path; }
  std::string Sandbox() const { return tmp_.Path + "/sb"; }
  // Takes the installation directory from the setting named `dir` and quotes the result.
  // Tool("INFORMIXDIR", "onstat") gives the quoted Sandbox() + "/server/bin/onstat".
  std::string Tool(const char* dir, const char* name) {
    return Quote(Setting(dir) + "/bin/" + name);
  }
  // dbaccess of the sandbox on `database` with `script` as standard input.
  ProgramRun DbAccess(const std::string& database, const std::string& script,
                      const std::string& envPrefix = "") {
    // The script reaches dbaccess through a file and a redirection, and each call overwrites
    // script.sql. envPrefix needs a trailing blank, as in "DBDATE=Y4MD- ", and applies only to
    // this one command.
    WriteFile(Dir() + "/script.sql", script);
    return Shell(Dir(), envPrefix + Tool("INFORMIXDIR", "dbaccess") + " " + database + " - < " +
                            Quote(Dir() + "/script.sql"));
  }

  // Declared before settings_ and so destroyed after it. Removing the directory also removes the
  // sandbox inside it.
  TempDir tmp_;
  std::map<std::string, std::string> settings_;
};

TEST_F(ToolsTest, MksandboxBuildsServerClientAndData) {
  EXPECT_EQ(Setting("INFORMIXDIR"), Sandbox() + "/server");
  EXPECT_EQ(Setting("INFORMIXDIR_ICONNECT"), Sandbox() + "/client");
  EXPECT_EQ(Setting("INFORMIXSERVER"), "ol_tools");
  EXPECT_EQ(Setting("ONCONFIG"), "onconfig.ol_tools");
  EXPECT_EQ(Setting("INFORMIXSQLHOSTS"), Sandbox() + "/server/etc/sqlhosts");
  for (const char* path : {"/server/bin/onstat", "/server/bin/dbaccess", "/client/bin/finderr"})
    EXPECT_EQ(::access((Sandbox() + path).c_str(), X_OK), 0) << path;
  for (const char* path :
       {"/client/msg/errmess.txt", "/server/msg/errmess.txt", "/server/etc/onconfig.std",
        "/data/sysmaster.db", "/data/stores.db", "/data/legacy.db", "/sandbox.env"})
    EXPECT_TRUE(fs::is_regular_file(Sandbox() + path)) << path;
  std::string hosts = ReadFile(Setting("INFORMIXSQLHOSTS"));
  // sqlhosts fields are tab-separated. The local server uses protocol onsqlite with the data
  // directory as its last field, and the remote server uses onsoctcp with its host name.
  EXPECT_NE(hosts.find("ol_tools\tonsqlite\t"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("\t" + Sandbox() + "/data\n"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("ol_far\tonsoctcp\tfar.example.com\t"), std::string::npos) << hosts;
  std::string onconfig = ReadFile(Sandbox() + "/server/etc/onconfig.ol_tools");
  EXPECT_TRUE(std::regex_search(onconfig, std::regex("\nDBSERVERNAME +ol_tools\n"))) << onconfig;

  std::string master = Sandbox() + "/data/sysmaster.db";
  // Each case names a database file, a query returning one value, and the expected text.
  // group_concat over an ordered subquery turns a list into one comparable string.
  struct {
    std::string Db, Sql, Expected;
  } cases[] = {
      {master, "select group_concat(name, ',') from (select name from sysdatabases order by name)",
       "legacy,stores,sysmaster"},
      {master, "select dbs_collate from sysdbslocale where dbs_dbsname = 'stores'", "en_us.utf8"},
      {master, "select dbs_collate from sysdbslocale where dbs_dbsname = 'legacy'", "en_us.819"},
      {master, "select dbs_collate from sysdbslocale where dbs_dbsname = 'sysmaster'", "en_us.819"},
      {master, "select owner from systables where tabname = ' VERSION'", "11.70.FC8"},
      {Sandbox() + "/data/stores.db", "select owner from systables where tabname = ' VERSION'",
       "11.70.FC8"},
      {Sandbox() + "/data/stores.db",
       "select group_concat(username, ',') from (select username from sysusers"
       " where usertype = 'G' order by username)",
       "app_admin,app_clerk,app_reader"},
      {Sandbox() + "/data/stores.db", "select tabid from systables where tabname = 'customer'",
       "100"},
      {Sandbox() + "/data/legacy.db", "select count(*) from notes", "2"},
  };
  // Each result is read directly from the SQLite files, independent of dbaccess.
  for (const auto& c : cases) EXPECT_EQ(QueryOne(c.Db, c.Sql), c.Expected) << c.Sql;
}

TEST_F(ToolsTest, OnstatShowsOnLineBannerWithVersion) {
  // Covers three forms of the call: no argument, a lone "-", and interactive -i with empty input
  // so it ends at once. Each must print the same banner.
  for (const char* args : {"", " -", " -i < /dev/null"}) {
    ProgramRun r = Shell(Dir(), Tool("INFORMIXDIR", "onstat") + args);
    EXPECT_EQ(r.Status, 0) << args;
    // The banner follows a newline and shows the version, an uptime as hh:mm:ss and a memory size
    // in Kbytes, all matched by pattern since the values vary.
    EXPECT_TRUE(std::regex_search(
        r.Out, std::regex("\nInformix Dynamic Server Version 11\\.70\\.FC8 -- On-Line -- Up "
                          "[0-9]{2}:[0-9]{2}:[0-9]{2} -- [0-9]+ Kbytes\n")))
        << args << ": " << r.Out;
  }
}

TEST_F(ToolsTest, OnstatShowsConfigurationFile) {
  // -c prints the banner, then the path of the configuration file and its contents.
  ProgramRun r = Shell(Dir(), Tool("INFORMIXDIR", "onstat") + " -c");
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("-- On-Line -- Up"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Configuration File: " + Sandbox() + "/server/etc/onconfig.ol_tools\n"),
            std::string::npos)
      << r.Out;
  EXPECT_TRUE(std::regex_search(r.Out, std::regex("\nDBSERVERNAME +ol_tools\n"))) << r.Out;

  // -V prints only the version line, with no banner and no leading newline, so it is compared
  // exactly.
  r = Shell(Dir(), Tool("INFORMIXDIR", "onstat") + " -V");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "Informix Dynamic Server Version 11.70.FC8\n");
}

TEST_F(ToolsTest, OnstatReportsOffLineServers) {
  // Three ways the server counts as down: the offline marker file, a server whose sqlhosts
  // protocol is not local, and a name missing from sqlhosts. The Env prefix selects the server for
  // that run only.
  struct {
    const char* Name;
    std::string Env;
    bool Marker;
    const char* Server;
  } cases[] = {
      {"off-line marker", "", true, "ol_tools"},
      {"server of another protocol", "INFORMIXSERVER=ol_far ", false, "ol_far"},
      {"server not in sqlhosts", "INFORMIXSERVER=ol_none ", false, "ol_none"},
  };
  std::string marker = Sandbox() + "/data/offline";
  for (const auto& c : cases) {
    // Only the first case creates the marker. It is removed right after both runs, so later cases
    // and the final onstat see the server up.
    if (c.Marker) WriteFile(marker, "");
    ProgramRun r = Shell(Dir(), c.Env + Tool("INFORMIXDIR", "onstat") + " -i < /dev/null");
    // dbaccess runs under the same conditions, to show an off-line server also makes dbaccess fail
    // with status 1.
    ProgramRun db = DbAccess("sysmaster", "select count(*) from systables;", c.Env);
    std::remove(marker.c_str());
    // onstat reports an off-line server with exit status 255 and prints no banner.
    EXPECT_EQ(r.Status, 255) << c.Name;
    EXPECT_EQ(r.Out.find("On-Line"), std::string::npos) << c.Name << ": " << r.Out;
    EXPECT_NE(r.Out.find(std::string("shared memory not initialized for INFORMIXSERVER '") +
                         c.Server + "'"),
              std::string::npos)
        << c.Name << ": " << r.Out;
    EXPECT_EQ(db.Status, 1) << c.Name;
  }
  // The marker gone, the server is up again.
  ProgramRun r = Shell(Dir(), Tool("INFORMIXDIR", "onstat"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("-- On-Line -- Up"), std::string::npos) << r.Out;
}

TEST_F(ToolsTest, MksandboxOfflineBuildsServerThatIsDown) {
  // With --offline the sandbox is created with its offline marker already in place. No
  // --server-version is given, so the banner checked below shows 12.10.FC10.
  std::string down = Dir() + "/down";
  ProgramRun r =
      Shell(Dir(), Quote(kBin + "mksandbox") + " --offline --server ol_down " + Quote(down));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(fs::exists(down + "/data/offline"));
  // The environment is given inline to point onstat at the new sandbox. INFORMIXSQLHOSTS is set
  // empty, overriding the value SetUp exported.
  std::string env = "INFORMIXDIR=" + Quote(down + "/server") + " INFORMIXSERVER=ol_down" +
                    " INFORMIXSQLHOSTS= ONCONFIG=onconfig.ol_down ";
  r = Shell(Dir(), env + Quote(down + "/server/bin/onstat"));
  EXPECT_EQ(r.Status, 255);
  EXPECT_NE(r.Out.find("shared memory not initialized for INFORMIXSERVER 'ol_down'"),
            std::string::npos)
      << r.Out;
  // Deleting the marker is all it takes to bring the server up, as the second run shows.
  std::remove((down + "/data/offline").c_str());
  r = Shell(Dir(), env + Quote(down + "/server/bin/onstat"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("Version 12.10.FC10 -- On-Line -- Up"), std::string::npos) << r.Out;
}

TEST_F(ToolsTest, DbaccessPrintsQueryResultsAsColumns) {
  ProgramRun r = DbAccess("stores",
                          "select customer_num, lname, city, credit_limit, since from customer\n"
                          " where customer_num in (101, 104) order by customer_num;");
  EXPECT_EQ(r.Status, 0) << r.Err;
  // Numbers are right-aligned and money is shown as $5000.00. A NULL credit_limit prints as
  // blanks, and dates use the default MM/DD/YYYY because SetUp cleared DBDATE. Blank lines frame
  // the header and the rows.
  EXPECT_EQ(r.Out,
            "\ncustomer_num lname           city                  credit_limit since\n\n"
            "         101 Pauli           Sunnyvale                 $5000.00 03/12/2019\n"
            "         104 Higgins         Redwood City                       01/15/2021\n\n");
  EXPECT_NE(r.Err.find("Database selected."), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("2 row(s) retrieved."), std::string::npos) << r.Err;

  // A row wider than 80 characters is shown one "name value" line per column.
  r = DbAccess("stores",
               "select order_num, ship_instruct, entered from orders where order_num = 1002");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "\norder_num      1002\nship_instruct  PO on box; deliver back door only\n"
            "entered        2024-05-21 16:02:45\n\n");

  // When no row matches, standard output stays empty and the message goes to standard error.
  r = DbAccess("stores", "select * from customer where customer_num = 0");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("No rows found."), std::string::npos) << r.Err;
}

TEST_F(ToolsTest, DbaccessUnloadWritesDelimitedRows) {
  // The form the installation discovery uses: statement on standard input, 0x01 delimiter.
  std::string file = Dir() + "/databases.unl";
  ProgramRun r =
      DbAccess("sysmaster", "unload to '" + file +
                                "'\ndelimiter '\x01'\nselect name from sysdatabases order by name");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(file), "legacy\x01\nstores\x01\nsysmaster\x01\n");
  EXPECT_NE(r.Err.find("3 row(s) unloaded."), std::string::npos) << r.Err;

  file = Dir() + "/roles.unl";
  // Run from sysmaster, this reads stores:sysusers, a table qualified with its database name. The
  // clauses are on one line and end in a semicolon.
  r = DbAccess("sysmaster", "unload to '" + file +
                                "' delimiter '|' select username from stores:sysusers"
                                " where usertype='G' order by username;");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(file), "app_admin|\napp_clerk|\napp_reader|\n");

  // Escaped delimiters, NULLs, an empty string, DBDATE dates, BYTE in hexadecimal.
  file = Dir() + "/orders.unl";
  // The script blanks one company, unloads, then restores the company. In the expected file, the
  // empty company is written as backslash-blank to tell it apart from NULL, which is written as
  // nothing. The ';' inside ship_instruct is escaped with a backslash, and paid_date follows
  // DBDATE=Y4MD- as 2024-06-03.
  r = DbAccess(
      "stores",
      "update customer set company = '' where customer_num = 105;\n"
      "unload to '" +
          file +
          "' delimiter ';'\n"
          "select o.order_num, o.ship_instruct, o.paid_date, c.company from orders o, customer c\n"
          " where o.customer_num = c.customer_num and o.order_num in (1002, 1003, 1005)\n"
          " union all select 1, company, null, null from customer where customer_num = 105\n"
          " order by 1;\n"
          "update customer set company = 'Los Altos Sports' where customer_num = 105;\n",
      "DBDATE=Y4MD- ");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(file),
            "1;\\ ;;;\n"
            "1002;PO on box\\; deliver back door only;2024-06-03;All Sports Supplies;\n"
            "1003;express;;Play Ball!;\n"
            "1005;;;Sports Spot;\n");
  file = Dir() + "/picture.unl";
  r = DbAccess("stores",
               "unload to '" + file +
                   "' select catalog_num, cat_picture from catalog where catalog_num = 10001");
  EXPECT_EQ(r.Status, 0) << r.Err;
  // BYTE data is unloaded as uppercase hexadecimal.
  EXPECT_EQ(ReadFile(file), "10001|89504E470D0A1A0A|\n");
}

TEST_F(ToolsTest, DbaccessReportsErrorsWithCodeAndStatus) {
  struct {
    const char* Name;
    std::string Database, Script, Env, ErrText;
  } cases[] = {
      {"syntax error", "stores", "select from where;", "",
       "\n  201: A syntax error has occurred.\nError in line 1\n"},
      {"unknown table", "stores", "\n\nselect * from nosuch;", "",
       "\n  206: The specified table (nosuch) is not in the database.\nError in line 3\n"},
      {"unknown database", "nosuchdb", "select 1 from systables;", "",
       "\n  329: Database not found or no system permission.\n"},
      {"database exists", "-", "create database stores;", "",
       "\n  330: Cannot create or rollforward database.\n"},
      {"unload file", "stores", "unload to '/nonexistent/dir/x.unl' select * from customer;", "",
       "\n  806: Cannot open file for unload.\n"},
      {"role not granted", "stores", "set role app_admin;", "",
       "\n19805: No privilege to set to the role.\n"},
  };
  for (const auto& c : cases) {
    ProgramRun r = DbAccess(c.Database, c.Script, c.Env);
    // Every failing script ends dbaccess with status 1, whatever the error.
    EXPECT_EQ(r.Status, 1) << c.Name;
    EXPECT_NE(r.Err.find(c.ErrText), std::string::npos) << c.Name << ": " << r.Err;
  }
  // After an error the script goes on, unless DBACCNOIGN is 1.
  std::string script = "select * from nosuch;\nselect count(*) from customer;\n";
  // By default the count still runs after the error, yet the exit status stays 1.
  ProgramRun r = DbAccess("stores", script);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("1 row(s) retrieved."), std::string::npos) << r.Err;
  // DBACCNOIGN=1 stops at the first error, so the count is never run.
  r = DbAccess("stores", script, "DBACCNOIGN=1 ");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err.find("row(s) retrieved."), std::string::npos) << r.Err;
}

TEST_F(ToolsTest, DbaccessCreatesDatabasesAndKeepsSystablesInStep) {
  // Starting with no database, create database selects the new one for the following statements.
  // DB_LOCALE is set for this run only and is recorded as the database's collation.
  ProgramRun r = DbAccess("-",
                          "create database scratch with buffered log;\n"
                          "create table t1 (a integer, b char(4));\n"
                          "insert into t1 values (7, 'x');\n"
                          "select tabname, tabid, ncols from systables where tabid >= 100;\n"
                          "drop table t1;\n"
                          "select count(*) from systables where tabid >= 100;\n",
                          "DB_LOCALE=en_us.8859-1 ");
  EXPECT_EQ(r.Status, 0) << r.Err;
  // The one-row result appears in the vertical layout. User tables start at tabid 100, the same
  // value the first test found for customer.
  EXPECT_NE(r.Out.find("\ntabname  t1\ntabid    100\nncols    2\n"), std::string::npos) << r.Out;
  // After the drop, the count of user tables is 0, right-aligned beneath its unnamed column.
  EXPECT_NE(r.Out.find("\n          0\n"), std::string::npos) << r.Out;
  std::string master = Sandbox() + "/data/sysmaster.db";
  EXPECT_EQ(QueryOne(master, "select dbs_collate from sysdbslocale where dbs_dbsname = 'scratch'"),
            "en_us.8859-1");
  // The two flags are concatenated, so "11" means the database is logged and the log is buffered.
  EXPECT_EQ(QueryOne(master,
                     "select is_logging || is_buff_log from sysdatabases"
                     " where name = 'scratch'"),
            "11");
}

TEST_F(ToolsTest, FinderrPrintsMessageTexts) {
  struct {
    std::string Args;
    int Status;
    std::string Out;
  } cases[] = {
      {"201", 0, "-201\tA syntax error has occurred.\n"},
      {"-23197", 0, "-23197\tDatabase locale information mismatch.\n"},
      {"+100", 0, "100\tNo matching records found.\n"},
      {"329 1227", 0,
       "-329\tDatabase not found or no system permission.\n-1227\tMessage file not found.\n"},
      {"99999", 1, "Message number -99999 not found.\n"},
      {"abc", 2, ""},
  };
  for (const auto& c : cases) {
    // finderr reads the message file under INFORMIXDIR, so that variable is pointed at the client
    // directory for this command.
    ProgramRun r = Shell(Dir(), "INFORMIXDIR=" + Quote(Setting("INFORMIXDIR_ICONNECT")) + " " +
                                    Tool("INFORMIXDIR_ICONNECT", "finderr") + " " + c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Args;
    EXPECT_EQ(r.Out, c.Out) << c.Args;
  }
  // Without a message file.
  ProgramRun r = Shell(Dir(), "INFORMIXDIR=" + Quote(Dir() + "/nowhere") + " " +
                                  Tool("INFORMIXDIR_ICONNECT", "finderr") + " 201");
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("cannot read the message file"), std::string::npos) << r.Err;
}

TEST_F(ToolsTest, MksandboxRefusesUsedDirectoriesAndCleansUpAfterFailures) {
  // A directory that is not empty is left alone.
  ProgramRun r = Shell(Dir(), Quote(kBin + "mksandbox") + " " + Quote(Sandbox()));
  EXPECT_EQ(r.Status, 2);
  EXPECT_TRUE(fs::exists(Sandbox() + "/data/stores.db"));

  // A failing script: the error is shown and nothing is left behind.
  WriteFile(Dir() + "/broken.sql", "create database broken;\ncreate tabel x (a int);\n");
  std::string target = Dir() + "/failed";
  r = Shell(Dir(), Quote(kBin + "mksandbox") + " --script " + Quote(Dir() + "/broken.sql") + " " +
                       Quote(target));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("201: A syntax error has occurred."), std::string::npos) << r.Err;
  // After the failure the target directory is removed completely, not left half built.
  EXPECT_FALSE(fs::exists(target));

  struct {
    const char* Name;
    std::string Args;
    std::string Target;
  } bad[] = {
      {"bad server name", "--server 'a b'", "bad"},
      {"bad locale", "--db-locale english", "bad"},
      {"missing script", "--script " + Quote(Dir() + "/none.sql"), "bad"},
      {"bad remote", "--remote nohost", "bad"},
      {"unknown option", "--frobnicate 1", "bad"},
      {"blank in the path", "", "bad dir"},
      {"quote in the path", "", "bad\"dir"},
  };
  for (const auto& c : bad) {
    r = Shell(Dir(),
              Quote(kBin + "mksandbox") + " " + c.Args + " " + Quote(Dir() + "/" + c.Target));
    EXPECT_EQ(r.Status, 2) << c.Name;
    EXPECT_FALSE(fs::exists(Dir() + "/" + c.Target)) << c.Name;
  }
}

}  // namespace
}  // namespace tak
