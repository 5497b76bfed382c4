// Installation discovery on sandboxes built by mksandbox: properties, databases and roles
// through the installation's onstat and dbaccess, candidate directories, library paths and ODBC
// data sources.
#include "manager/ExtSupportINFORMIX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ExtStrings.h"
#include "os/ExtProcess.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

const std::string kBin = TAK_BINARY_DIR "/bin/";
const std::string kSample = TAK_SOURCE_DIR "/share/sandbox/sample.sql";

// Copies a text record's entries into a vector so whole lists can be compared with EXPECT_EQ. The
// loop checks text before Count, so a null record gives an empty vector.
std::vector<std::string> Lines(const TTextRec* text) {
  std::vector<std::string> v;
  for (int32_t i = 0; text != nullptr && i < text->Count; ++i) v.push_back((*text)[i]);
  return v;
}

// Quotes one word for the shell with AppendShellWord, starting from an empty string so that the
// result holds only that word.
std::string ShellWord(const std::string& text) {
  std::string word;
  AppendShellWord(text, word);
  return word;
}

// Builds a sandbox at `dir` with mksandbox and the given extra options.
void MakeSandbox(const std::string& dir, const std::string& options) {
  // The log sits beside the sandbox directory, not inside it, and takes both standard output and
  // error. Its text is shown only when mksandbox exits with a status other than 0.
  const std::string log = dir + ".log";
  int status = -1;
  OSError err;
  // `options` goes in unquoted so that a caller can pass several options at once; only the program
  // and the directory are quoted as single words.
  const std::string command = ShellWord(kBin + "mksandbox") + " " + options + " " + ShellWord(dir);
  ASSERT_TRUE(__ExecuteSystemCommand(command.c_str(), log.c_str(), log.c_str(), status, err)) << err.Mess;
  ASSERT_EQ(status, 0) << test::ReadFileBytes(log);
}

// The names are sorted so that two listings of the same directory compare equal whatever order
// directory_iterator yields. The tests use this to show that a query left no files behind.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One running sandbox with a remote server entry, shared by the tests of this file; queries
// run in a working directory of their own so that leftovers would show.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Built once per suite. The sandbox serves ol_disc, loads the sample script and carries the
  // remote entry ol_far on far.example.com, which the property test expects back in the remote
  // lists.
  static void SetUpTestSuite() {
    root_ = new test::ScopedTempDir("discovery");
    fs::create_directories(Work());
    MakeSandbox(Sandbox(),
                "--server ol_disc --script " + ShellWord(kSample) + " --remote ol_far@far.example.com");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // Candidate directories and other discovery state set by a test live in the process, so they are
  // reset after each test.
  void TearDown() override { ResetInformixSupportState(); }

  static std::string Sandbox() { return root_->Path("sb"); }
  static std::string Server() { return Sandbox() + "/server"; }
  static std::string Client() { return Sandbox() + "/client"; }
  static std::string Sqlhosts() { return Server() + "/etc/sqlhosts"; }
  static std::string Work() { return root_->Path("work"); }

  static test::ScopedTempDir* root_;
  // Initialised for each test object, so Work() is the current directory while each test runs.
  const test::ScopedChdir cwd_{Work()};
};

test::ScopedTempDir* DiscoveryTest::root_ = nullptr;

TEST_F(DiscoveryTest, PropertiesDescribeLocalAndRemoteServers) {
  // The client tree is the only candidate, so IConnectDirs must list exactly that directory.
  SetInformixCandidateDirs({Client()});
  InformixProperties p;
  ASSERT_TRUE(InformixProperties__Create(p));
  OSError err;
  ASSERT_TRUE(GetInformixProperties(Server(), kInformixAllServers, p, err)) << err.Info << " " << err.Mess;
  EXPECT_EQ(p.Version, "12.10.FC10");
  EXPECT_EQ(Lines(p.IConnectDirs), std::vector<std::string>{Client()});
  EXPECT_EQ(Lines(p.LocalServers), std::vector<std::string>{"ol_disc"});
  EXPECT_EQ(Lines(p.LocalOnConfigs), std::vector<std::string>{"onconfig.ol_disc"});
  EXPECT_EQ(Lines(p.LocalSqlhosts), std::vector<std::string>{Sqlhosts()});
  EXPECT_EQ(Lines(p.LocalProtocols), std::vector<std::string>{"onsqlite"});
  EXPECT_EQ(Lines(p.LocalServices), std::vector<std::string>{Sandbox() + "/data"});
  EXPECT_EQ(p.RemoteSqlhosts, Sqlhosts());
  EXPECT_EQ(Lines(p.RemoteServers), std::vector<std::string>{"ol_far"});
  EXPECT_EQ(Lines(p.RemoteHosts), std::vector<std::string>{"far.example.com"});
  EXPECT_EQ(Lines(p.RemoteProtocols), std::vector<std::string>{"onsoctcp"});

  // The modes fill one side each.
  ASSERT_TRUE(GetInformixProperties(Server(), kInformixLocalServers, p, err));
  EXPECT_EQ(p.RemoteServers->Count, 0);
  EXPECT_EQ(p.LocalServers->Count, 1);
  // After this remote-only call, LocalServers and Version are empty again. So a call clears what
  // an earlier call put into the same `p`.
  ASSERT_TRUE(GetInformixProperties(Server(), kInformixRemoteServers, p, err));
  EXPECT_EQ(p.LocalServers->Count, 0);
  EXPECT_EQ(p.Version, "");
  EXPECT_EQ(Lines(p.RemoteServers), std::vector<std::string>{"ol_far"});

  // The client tree is no server installation, so the lookup fails, here with code 2.
  EXPECT_FALSE(GetInformixProperties(Client(), kInformixAllServers, p, err));
  EXPECT_EQ(err.Code, 2);
  InformixProperties__Destroy(p);
}

TEST_F(DiscoveryTest, DatabasesAndRolesComeThroughTheUtilitiesAndLeaveNothingBehind) {
  // The listing is taken before the queries and compared with the one taken after them.
  const std::vector<std::string> before = FilesIn(Work());
  // INFORMIXSERVER holds another server's name and ONCONFIG is unset, so the queries cannot rely
  // on the caller's environment for either value.
  const test::ScopedEnv server("INFORMIXSERVER", "before");
  const test::ScopedEnv onconfig("ONCONFIG", std::nullopt);
  TText list;
  OSError err;
  ASSERT_TRUE(GetInformixDatabases(Server(), "ol_disc", Sqlhosts(), "onconfig.ol_disc", list, err))
      << err.Mess;
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"stores", "sysmaster"}));
  ASSERT_TRUE(GetInformixRoles(Server(), "ol_disc", Sqlhosts(), "onconfig.ol_disc", "stores", list, err))
      << err.Mess;
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"app_admin", "app_clerk", "app_reader"}));
  EXPECT_EQ(FilesIn(Work()), before);
  // The environment is put back; an unset variable comes back empty.
  EXPECT_STREQ(std::getenv("INFORMIXSERVER"), "before");
  ASSERT_NE(std::getenv("ONCONFIG"), nullptr);
  EXPECT_STREQ(std::getenv("ONCONFIG"), "");
}

TEST_F(DiscoveryTest, RoleQueriesRefuseDatabaseNamesThatAreNoIdentifiers) {
  // Each name fails the identifier check. One carries a colon and SQL text, one a space, one is
  // empty, one starts with a digit and one ends in a quote. Each must be refused with EINVAL and
  // the name in Info.
  for (const char* name : {"stores:sysusers where 1=1 --", "st ores", "", "1stores", "stores'"}) {
    TText list;
    OSError err;
    EXPECT_FALSE(GetInformixRoles(Server(), "ol_disc", Sqlhosts(), "onconfig.ol_disc", name, list, err))
        << name;
    EXPECT_EQ(err.Code, EINVAL) << name;
    EXPECT_EQ(err.Info, name);
  }
}

TEST_F(DiscoveryTest, ServerThatIsDownGivesTheOnstatTextAndNoTemporaryFile) {
  const std::string down = root_->Path("down");
  // This second sandbox is built offline with its own server name, so onstat reports shared memory
  // as not initialised.
  MakeSandbox(down, "--offline --server ol_down");
  const std::vector<std::string> before = FilesIn(Work());
  TText list;
  OSError err;
  EXPECT_FALSE(GetInformixDatabases(down + "/server", "ol_down", down + "/server/etc/sqlhosts",
                                    "onconfig.ol_down", list, err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_NE(err.Mess.find("shared memory not initialized for INFORMIXSERVER 'ol_down'"), std::string::npos)
      << err.Mess;
  EXPECT_EQ(FilesIn(Work()), before);
  // The list must be empty even though the query failed.
  EXPECT_EQ(list->Count, 0);
}

TEST_F(DiscoveryTest, PathsWithQuotesAndDollarsReachTheShellAsTheyAre) {
  // The same installation under a name the shell would otherwise expand or split.
  const std::string odd = root_->Path("it's $HOME `x`; y");
  fs::create_directory_symlink(Sandbox(), odd);
  TText list;
  OSError err;
  // Only INFORMIXDIR goes through the odd path; sqlhosts keeps its plain path.
  ASSERT_TRUE(GetInformixDatabases(odd + "/server", "ol_disc", Sqlhosts(), "onconfig.ol_disc", list, err))
      << err.Mess;
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"stores", "sysmaster"}));
}

TEST_F(DiscoveryTest, ClientDirectoriesAreTheGivenOneOrTheValidCandidates) {
  // The candidates are a server tree, the client tree and a directory that does not exist. Every
  // case expects only the client tree, whether the given directory is the client, the server or
  // the missing one.
  SetInformixCandidateDirs({Server(), Client(), root_->Path("missing")});
  struct Case {
    std::string dir;
    std::vector<std::string> expected;
  } cases[] = {
      {Client(), {Client()}},
      {Server(), {Client()}},
      {root_->Path("missing"), {Client()}},
  };
  for (const Case& c : cases) {
    TText list;
    GetInformixDirs_IConnect(c.dir, list);
    EXPECT_EQ(Lines(list), c.expected) << c.dir;
  }
  TText servers;
  // The server list must begin with the sandbox's server tree.
  GetInformixDirs_DBServer(servers);
  ASSERT_GE(servers->Count, 1);
  EXPECT_EQ((*servers)[0], Server());
}

TEST_F(DiscoveryTest, LibraryPathsListTheClientLibraries) {
  std::string path;
  // For a client tree the path is lib/esql, lib/cli, then lib, joined by colons; a server tree
  // gives an empty string.
  GetInformixLibraryPath(Client(), path);
  EXPECT_EQ(path, Client() + "/lib/esql:" + Client() + "/lib/cli:" + Client() + "/lib");
  GetInformixLibraryPath(Server(), path);
  EXPECT_EQ(path, "");

  SetInformixCandidateDirs({Server(), Client()});
  // With the extra search directories and INFORMIXDIR unset, the two candidates alone decide the
  // paths. The client's libraries must come first in the combined path.
  const test::ScopedEnv noExtra(kInformixSearchDirsKey, std::nullopt);
  const test::ScopedEnv noDir("INFORMIXDIR", std::nullopt);
  OSError err;
  ASSERT_TRUE(GetAllInformixLibraryPaths(path, err)) << err.Mess;
  EXPECT_EQ(path.find(Client() + "/lib/esql:" + Client() + "/lib/cli:" + Client() + "/lib"), 0u) << path;
}

TEST_F(DiscoveryTest, DataSourcesAreFoundByServerWhateverTheKeysCase) {
  const std::string driver = root_->Path("libifcli.so");
  test::WriteFileBytes(driver, "");
  const std::string ini = root_->Path("odbc.ini");
  // Three data sources. "upper" names OL_DISC under an upper-case key, "lower" names another
  // server under a lower-case key, and "other" names ol_disc but is listed with the SQLite driver.
  test::WriteFileBytes(ini,
                       "[ODBC Data Sources]\n"
                       "upper = IBM INFORMIX ODBC DRIVER\n"
                       "lower = Informix driver\n"
                       "other = SQLite\n"
                       "[upper]\nDriver=" +
                           driver +
                           "\nSERVERNAME=OL_DISC\n"
                           "[lower]\nDriver=" +
                           driver +
                           "\nservername=ol_elsewhere\n"
                           "[other]\nDriver=" +
                           driver + "\nServerName=ol_disc\n");
  const test::ScopedEnv odbcini("ODBCINI", ini);
  TText names, drivers;
  // Only "upper" is expected, with its driver text from the sources section. The server name
  // matches despite the different case of key and value, while "other" is left out.
  GetInformixDSNs("ol_disc", names, drivers);
  EXPECT_EQ(Lines(names), std::vector<std::string>{"upper"});
  EXPECT_EQ(Lines(drivers), std::vector<std::string>{"IBM INFORMIX ODBC DRIVER"});
  GetDSNs("SQLite", "informix driver", nullptr, names, drivers);
  EXPECT_EQ(Lines(names), (std::vector<std::string>{"other"}));

  std::string server;
  OSError err;
  ASSERT_TRUE(GetInformixServerFromDSN("upper", server, err));
  EXPECT_EQ(server, "OL_DISC");
  // The file is rewritten with a source that has no server name key, so the lookup must fail with
  // code -1 and the message "servername not found".
  test::WriteFileBytes(ini, "[ODBC Data Sources]\nnone = Informix\n[none]\nDriver=" + driver + "\n");
  EXPECT_FALSE(GetInformixServerFromDSN("none", server, err));
  EXPECT_EQ(err.Code, -1);
  EXPECT_EQ(err.Info, "GetInformixServerFromDSN");
  EXPECT_EQ(err.Mess, "servername not found");
}

}  // namespace
}  // namespace tak
