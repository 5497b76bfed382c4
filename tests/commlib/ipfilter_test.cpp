// The IP address filter: reading "enabled.txt", admission by service, the default file,
// reloading after an edit, export and import, opening the TAV service, and a listener that
// refuses a real peer over loopback. Every test runs in a fresh working directory.
#include "commlib/ipfilter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "ChannelTestSupport.h"
#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

// The own address of the tests that fix it through InitFilterIP_Address (a documentation
// network, so it never meets a peer of the tables by chance).
constexpr const char* kOwn = "192.0.2.10";

// Parses a dotted quad into network byte order; a string inet_pton rejects fails the current test
// but still returns the zeroed address, so the caller goes on.
in_addr A(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a;
}

std::string Dotted(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The library reports operating-system failures as CL_OS_BASE plus errno; OsError(ENOENT) is what
// Adm_GetFilters and Adm_PutFilters return when fopen fails with "No such file or directory".
int OsError(int errnum) { return CL_OS_BASE + errnum; }

// A fresh working directory with the trace going to a file in it; the filter's state is
// reset before and after.
class IPFilter : public ::testing::Test {
 protected:
  // By the time SetUp runs, the members dir_ and cwd_ have already made the temporary directory
  // the working directory, so the relative filter file and the trace log both land there.
  void SetUp() override {
    // Clears the shared filter state first, so a table, own address or admission setting left over
    // from another test cannot decide this one.
    IPFilterResetForTest();
    TraceInit(dir_.Path("trace.log").c_str(), "ipfilter_test", 'T', 0);
  }
  // Both process-wide states are cleared so nothing carries into the next test; dir_ and cwd_ are
  // destroyed only after TearDown returns.
  void TearDown() override {
    IPFilterResetForTest();
    TraceResetForTest();
  }

  // The text is written byte for byte, so a test can compare Filters() with the same literal
  // afterwards, as AnExistingFileIsNeverReplacedByTheDefault does.
  static void WriteFilters(std::string_view text) { test::WriteFileBytes(kFilterFile, text); }
  static std::string Filters() { return test::ReadFileBytes(kFilterFile); }
  // Dates the file back a minute, as a file that was written long before it is read.
  static void Settle(const char* path = kFilterFile) {
    // Both access and modification time move to a minute before now, so a later write in the same
    // test carries a clearly different modification time; the reload cases set this against a
    // fresh file whose two writes may share a second.
    const timespec past{std::time(nullptr) - 60, 0};
    const timespec times[2] = {past, past};
    // AT_FDCWD resolves a relative path against the temporary working directory; the ASSERT only
    // leaves this helper, so a caller goes on after a failure.
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0) << path;
  }
  // The whole log is read each time, so a later search also sees lines traced earlier in the same
  // test.
  std::string Trace() const { return test::ReadFileBytes(dir_.Path("trace.log")); }

  // dir_ is declared before cwd_, so it is created first and destroyed last: the working directory
  // is restored before the temporary directory is removed.
  test::ScopedTempDir dir_{"ipfilter"};
  test::ScopedChdir cwd_{dir_.path()};
};

// ---- The default file ----

TEST_F(IPFilter, MissingFileGetsTheDefaultForTheOwnNetwork) {
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, "10.1.2.3", 0), 0);
  EXPECT_EQ(Filters(),
            "# Generated default IP address mask table (derived from 10.1.2.3)\n"
            "Begin: SRV, LDF, TAV, TAK\n"
            "10.1.2.0\t255.255.255.0\n"
            "End\n");
  for (int services : {SERVICE_SRV, SERVICE_LDF, SERVICE_TAV, SERVICE_TAK}) {
    EXPECT_EQ(FilterIP_Address(services, A("10.1.2.77")), 0) << services;
    EXPECT_EQ(FilterIP_Address(services, A("10.1.3.5")), CL_REQUEST_REFUSED) << services;
  }
}

TEST_F(IPFilter, NoDefaultFileWhenTheOwnAddressIsLoopback) {
  // A loopback own address writes no default file.
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, "127.0.0.1", 0), 0);
  EXPECT_FALSE(std::filesystem::exists(kFilterFile));
  // The own network is still open.
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("127.0.0.77")), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.3.5")), CL_REQUEST_REFUSED);
}

TEST_F(IPFilter, DefaultFileFollowsTheAddressOfThisHost) {
  std::string own;
  // A null own address makes the filter use this host's address, so the expected default is
  // computed from the same GetServerIpAddress result; a name that gives no dotted IPv4 address
  // skips the test.
  GetServerIpAddress(own);
  in_addr ownAddr{};
  if (inet_pton(AF_INET, own.c_str(), &ownAddr) != 1) GTEST_SKIP() << "own host name unresolvable";
  const uint32_t host = ntohl(ownAddr.s_addr);
  const std::string network = Dotted(host & 0xFFFFFF00u);
  // The inside peer is host 77 of the own /24, or 78 when this host itself ends in 77, so it never
  // equals the own address, which is admitted apart from any network rule.
  const std::string inside = Dotted((host & 0xFFFFFF00u) | ((host & 0xFF) == 77 ? 78 : 77));
  const std::string outside = Dotted(host ^ 0x100u);  // another third byte

  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, nullptr, 0), 0);
  // A loopback host writes no file, as in NoDefaultFileWhenTheOwnAddressIsLoopback; the two
  // admissions below are expected either way.
  if (own == "127.0.0.1") {
    EXPECT_FALSE(std::filesystem::exists(kFilterFile));
  } else {
    EXPECT_EQ(Filters(), "# Generated default IP address mask table (derived from " + own +
                             ")\nBegin: SRV, LDF, TAV, TAK\n" + network + "\t255.255.255.0\nEnd\n");
  }
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A(inside.c_str())), 0) << inside;
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A(outside.c_str())), CL_REQUEST_REFUSED) << outside;
}

TEST_F(IPFilter, AnExistingFileIsNeverReplacedByTheDefault) {
  WriteFilters("Begin: SRV\n10.9.0.0 255.255.0.0\nEnd\n");
  // Even with an own address that would yield a default, the existing file keeps its bytes.
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, "10.1.2.3", 0), 0);
  EXPECT_EQ(Filters(), "Begin: SRV\n10.9.0.0 255.255.0.0\nEnd\n");
}

// ---- Own-network admission ----

// Both settings of the automatic own-network admission, on a host at 10.1.2.3: the default
// file, the load, the admission after the file was looked at again, and the export. The peers
// the filter always admits (127.0.0.1 and the own address) stay admitted either way.
TEST_F(IPFilter, OwnNetworkAdmissionFollowsItsSetting) {
  // The whole sequence runs once per setting; the reset and the removal at the top give each round
  // a clean filter and no file.
  for (const bool admit : {true, false}) {
    SCOPED_TRACE(admit ? "own network admitted" : "own network not admitted");
    IPFilterResetForTest();
    std::filesystem::remove(kFilterFile);
    EXPECT_TRUE(GetAdmitOwnNetwork()) << "the reset turns it on again";
    SetAdmitOwnNetwork(admit);
    EXPECT_EQ(GetAdmitOwnNetwork(), admit);

    // No file: generated with the own network only while admission is on.
    ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, "10.1.2.3", 0), 0);
    EXPECT_EQ(std::filesystem::exists(kFilterFile), admit);
    const int ownNetwork = admit ? 0 : CL_REQUEST_REFUSED;
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.2.77")), ownNetwork);
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.2.3")), 0);
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("127.0.0.1")), 0);
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("127.0.0.2")), CL_REQUEST_REFUSED);

    // A file that names another network: loaded, and looked at again after its removal.
    WriteFilters("Begin: TAK\n10.9.0.0 255.255.0.0\nEnd\n");
    ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, nullptr, 0), 0);
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.9.4.4")), 0);
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.2.77")), ownNetwork);
    // After the file is gone the next check looks for it again and keeps the loaded table; no
    // default is written, whatever the setting.
    std::filesystem::remove(kFilterFile);
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.2.78")), ownNetwork);
    EXPECT_FALSE(std::filesystem::exists(kFilterFile)) << "an admission never writes the file";

    // The export names the own network only while it is admitted.
    WriteFilters("Begin: TAK\n10.9.0.0 255.255.0.0\nEnd\n");
    // The export lists the file's entries as service;address;mask and then, only while admitted,
    // the own network with all four services.
    ASSERT_EQ(Adm_GetFilters("export.txt", 0), 0);
    EXPECT_EQ(test::ReadFileBytes("export.txt"),
              std::string("TAK;10.9.0.0;255.255.0.0\n") +
                  (admit ? "SRV, LDF, TAV, TAK;10.1.2.0;255.255.255.0\n" : ""));
    std::filesystem::remove(kFilterFile);
    // Nor does an export generate the missing file when admission is off.
    EXPECT_EQ(Adm_GetFilters("export.txt", 0), admit ? 0 : -1);
    EXPECT_EQ(std::filesystem::exists(kFilterFile), admit);
  }
}

// ---- Sections and services ----

TEST_F(IPFilter, SectionsDecideWhichListenersAPeerReaches) {
  const std::string pad255 = "10.1.2.0 255.255.255.0" + std::string(255 - 22, ' ');
  // One load and one check: the file text (empty means no file is written), the services passed to
  // both InitFilterIP_Address and FilterIP_Address, the peer and the expected result.
  struct Case {
    const char* what;
    std::string file;
    int services;
    const char* peer;
    int expect;
  };
  // Service names match in any case, separated by commas or blanks; an unknown name, an empty
  // name, a trailing comma or an empty list invalidates the whole Begin line. An LDF listener also
  // accepts TAV entries, not the reverse. End closes a section in lower case or with a remark, a
  // missing End leaves it open to the end of the file, and a second Begin replaces the open one.
  // Faulty lines are skipped without closing the section, and host bits in an address are masked
  // off.
  const Case cases[] = {
      {"srv section, srv listener", "Begin: srv\n10.1.2.0 255.255.255.0\nEnd\n", SERVICE_SRV,
       "10.1.2.77", 0},
      {"srv section, tak listener", "Begin: srv\n10.1.2.0 255.255.255.0\nEnd\n", SERVICE_TAK,
       "10.1.2.77", CL_REQUEST_REFUSED},
      {"ldf and an unknown name", "Begin: ldf, foo\n10.1.2.0 255.255.255.0\nEnd\n", SERVICE_LDF,
       "10.1.2.77", CL_REQUEST_REFUSED},
      {"ldf listener admits tav entries", "Begin: TAV\n10.1.2.0\t255.255.255.0\nEnd\n", SERVICE_LDF,
       "10.1.2.77", 0},
      {"tav listener does not admit ldf entries", "Begin: LDF\n10.1.2.0 255.255.255.0\nEnd\n",
       SERVICE_TAV, "10.1.2.77", CL_REQUEST_REFUSED},
      {"names in any case, blanks and commas", "Begin: Srv,TaK  tav\n10.1.2.0 255.255.255.0\nEnd\n",
       SERVICE_TAK, "10.1.2.77", 0},
      {"empty name between commas", "Begin: srv,,tak\n10.1.2.0 255.255.255.0\nEnd\n", SERVICE_TAK,
       "10.1.2.77", CL_REQUEST_REFUSED},
      {"comma at the end", "Begin: tak,\n10.1.2.0 255.255.255.0\nEnd\n", SERVICE_TAK, "10.1.2.77",
       CL_REQUEST_REFUSED},
      {"empty list", "Begin:\n10.1.2.0 255.255.255.0\nEnd\n", SERVICE_TAK, "10.1.2.77",
       CL_REQUEST_REFUSED},
      {"line after End is outside", "Begin: TAK\nEnd\n10.1.2.0 255.255.255.0\n", SERVICE_TAK,
       "10.1.2.77", CL_REQUEST_REFUSED},
      {"End with a remark closes", "Begin: TAK\nEnd # tak\n10.1.2.0 255.255.255.0\n", SERVICE_TAK,
       "10.1.2.77", CL_REQUEST_REFUSED},
      {"lower-case end closes", "Begin: TAK\nend\n10.1.2.0 255.255.255.0\n", SERVICE_TAK,
       "10.1.2.77", CL_REQUEST_REFUSED},
      {"section without End", "Begin: TAK\n10.1.2.0 255.255.255.0\n", SERVICE_TAK, "10.1.2.77", 0},
      {"Begin inside a section starts a new one",
       "Begin: SRV, TAK\nBegin: SRV\n10.1.2.0 255.255.255.0\nEnd\n", SERVICE_TAK, "10.1.2.77",
       CL_REQUEST_REFUSED},
      {"comments and blank lines",
       "  # c\nBegin: TAK\n\n\t# x\n\t10.1.2.0\t255.255.255.0  \r\nEnd\n", SERVICE_TAK, "10.1.2.77",
       0},
      {"bad lines skipped, section goes on",
       "Begin: TAK\n10.1.2.300 255.255.255.0\n10.1.2 255.255.255.0\n10.1.2.0 255.255.255.0 x\n"
       "10.1.2.0\n10.1.2.0 255.255.255.0\nEnd\n",
       SERVICE_TAK, "10.1.2.77", 0},
      {"only bad lines",
       "Begin: TAK\n10.1.2.300 255.255.255.0\n10.1.2.0 255.255.255.0 x\n10.1.2.0\nEnd\n",
       SERVICE_TAK, "10.1.2.77", CL_REQUEST_REFUSED},
      {"host bits in the address", "Begin: TAK\n10.1.2.3 255.255.255.0\nEnd\n", SERVICE_TAK,
       "10.1.2.77", 0},
      {"one host, another peer", "Begin: TAK\n10.1.2.3 255.255.255.255\nEnd\n", SERVICE_TAK,
       "10.1.2.77", CL_REQUEST_REFUSED},
      {"one host, that peer", "Begin: TAK\n10.1.2.3 255.255.255.255\nEnd\n", SERVICE_TAK,
       "10.1.2.3", 0},
      {"a line of 255 characters", "Begin: TAK\n" + pad255 + "\nEnd\n", SERVICE_TAK, "10.1.2.77",
       0},
      {"a line of 255 characters and CR LF", "Begin: TAK\n" + pad255 + "\r\nEnd\n", SERVICE_TAK,
       "10.1.2.77", 0},
      {"a line of 256 characters", "Begin: TAK\n" + pad255 + " \nEnd\n", SERVICE_TAK, "10.1.2.77",
       CL_REQUEST_REFUSED},
      {"the tail of a long line is no line",
       "Begin: TAK\n" + std::string(255, ' ') +
           "10.7.7.0 255.255.255.0\n10.1.2.0 255.255.255.0\nEnd\n",
       SERVICE_TAK, "10.7.7.7", CL_REQUEST_REFUSED},
      {"the line after a long line keeps its meaning",
       "Begin: TAK\n" + std::string(255, ' ') +
           "10.7.7.0 255.255.255.0\n10.1.2.0 255.255.255.0\nEnd\n",
       SERVICE_TAK, "10.1.2.77", 0},
      {"a long Begin line opens no section",
       "Begin: TAK" + std::string(300, ' ') + "\n10.1.2.0 255.255.255.0\nEnd\n", SERVICE_TAK,
       "10.1.2.77", CL_REQUEST_REFUSED},
      {"services 0 filters nothing", "", 0, "10.1.3.5", 0},
      {"loopback peer", "", SERVICE_TAK, "127.0.0.1", 0},
      {"own address", "", SERVICE_TAK, kOwn, 0},
      {"own network", "", SERVICE_TAK, "192.0.2.99", 0},
      {"no file, stranger", "", SERVICE_TAK, "10.1.2.77", CL_REQUEST_REFUSED},
  };
  for (const Case& c : cases) {
    IPFilterResetForTest();
    // Each case starts from a reset filter and no file, since an earlier case may have written one
    // or had the default generated.
    std::filesystem::remove(kFilterFile);
    if (!c.file.empty()) WriteFilters(c.file);
    ASSERT_EQ(InitFilterIP_Address(c.services, kOwn, 0), 0) << c.what;
    EXPECT_EQ(FilterIP_Address(c.services, A(c.peer)), c.expect) << c.what;
  }
}

TEST_F(IPFilter, NegativeServicesLoadEverySection) {
  WriteFilters("Begin: SRV\n10.1.0.0 255.255.0.0\nEnd\nBegin: TAK\n10.2.0.0 255.255.0.0\nEnd\n");
  Settle();
  ASSERT_EQ(InitFilterIP_Address(-1, kOwn, TRACE_VERBOSE), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_SRV, A("10.1.9.9")), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.2.9.9")), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.9.9")), CL_REQUEST_REFUSED);
  // With verbose tracing on, no "skipped" line appears, so no section was left out for belonging
  // to another service.
  EXPECT_EQ(Trace().find("skipped"), std::string::npos) << Trace();
}

TEST_F(IPFilter, ListenersOfSeveralServicesShareOneTable) {
  WriteFilters("Begin: TAK\n10.1.2.0 255.255.255.0\nEnd\nBegin: SRV\n10.3.0.0 255.255.0.0\nEnd\n");
  // Each call adds its own service's sections to one shared table, and the third call, with
  // services 0, must not drop what the first two loaded.
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, 0), 0);
  ASSERT_EQ(InitFilterIP_Address(SERVICE_SRV, nullptr, 0), 0);
  ASSERT_EQ(InitFilterIP_Address(0, nullptr, 0), 0);  // a broadcast socket
  // Without the file a section lost by a later load could not come back.
  std::filesystem::remove(kFilterFile);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.2.77")), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_SRV, A("10.3.1.1")), 0);
  // Entries keep their service: the SRV network is refused for a TAK listener.
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.3.1.1")), CL_REQUEST_REFUSED);
}

// ---- Trace lines ----

TEST_F(IPFilter, ReaderTracesEverySkippedLine) {
  // 300 characters exceed the 255-character line limit shown in
  // SectionsDecideWhichListenersAPeerReaches.
  const std::string tooLong(300, 'x');
  WriteFilters("# comment\n"             // 1
               "10.0.0.0 255.0.0.0\n"    // 2 outside a section
               "Begin: srv\n"            // 3 other service
               "10.1.0.0 255.255.0.0\n"  // 4
               "End\n"                   // 5
               "Begin: ldf, foo\n"       // 6 invalid
               "10.2.0.0 255.255.0.0\n"  // 7
               "End\n"                   // 8
               "Begin: TAK\n"            // 9
               "300.1.1.1 255.0.0.0\n" + // 10 bad address
               tooLong + "\n"            // 11 too long
               "End\n");                 // 12
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, TRACE_VERBOSE), 0);
  // The TAK section holds no valid entry, so this peer is refused and both the check and the
  // refusal are traced.
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.2.77")), CL_REQUEST_REFUSED);
  const std::string trace = Trace();
  for (const char* line : {
           "line 2 in file enabled.txt skipped",
           "line 3 skipped [listener 8 <-> 1]",
           "line 4 skipped [listener 8 <-> 1]",
           "line 6 in file enabled.txt skipped",
           "line 7 in file enabled.txt skipped",
           "line 10 in file enabled.txt skipped",
           "line 11 in file enabled.txt skipped",
           "local server IP address 192.0.2.10 added",
           "IP-address filtering for 10.1.2.77",
           "IP-address filter for 10.1.2.77 [incoming request refused]",
       }) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
  for (const char* line : {"line 1 ", "line 9 ", "line 12 "})
    EXPECT_EQ(trace.find(line), std::string::npos) << line << "\n" << trace;
}

TEST_F(IPFilter, DetailLinesNeedTheVerboseFlagButARefusalIsAlwaysTraced) {
  // No Begin line, so the only entry lies outside any section and is skipped.
  WriteFilters("10.0.0.0 255.0.0.0\n");
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, 0), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.2.77")), CL_REQUEST_REFUSED);
  const std::string trace = Trace();
  // Without TRACE_VERBOSE neither the skipped line nor the per-check "filtering for" line is
  // traced, but the refusal is.
  EXPECT_EQ(trace.find("skipped"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("IP-address filtering for"), std::string::npos) << trace;
  EXPECT_NE(trace.find("IP-address filter for 10.1.2.77 [incoming request refused]"),
            std::string::npos)
      << trace;
}

TEST_F(IPFilter, AnEmptyTableIsTraced) {
  // Services -1, a loopback own address and no file leave the table empty.
  ASSERT_EQ(InitFilterIP_Address(-1, "127.0.0.1", TRACE_VERBOSE), 0);
  EXPECT_NE(Trace().find("no IP-address filters determined"), std::string::npos) << Trace();
}

// ---- Reloading ----

TEST_F(IPFilter, EditingTheFileAdmitsARefusedPeerWithoutRestart) {
  // edit is a plain function pointer; the captureless lambdas below convert to it.
  struct Case {
    const char* what;
    bool settled;  // the file was written long before it was loaded
    void (*edit)();
  };
  const Case cases[] = {
      {"same size, settled file", true,
       [] { WriteFilters("Begin: TAK\n10.5.5.0 255.255.255.0\nEnd\n"); }},
      {"same size, fresh file", false,
       [] { WriteFilters("Begin: TAK\n10.5.5.0 255.255.255.0\nEnd\n"); }},
      {"section appended", true,
       [] {
         std::string text = Filters() + "Begin: TAK, SRV\n10.5.0.0 255.255.0.0\nEnd\n";
         WriteFilters(text);
       }},
      {"file replaced by rename", true,
       [] {
         test::WriteFileBytes("new.txt", "Begin: TAK\n10.5.5.0 255.255.255.0\nEnd\n");
         Settle("new.txt");
         std::filesystem::rename("new.txt", kFilterFile);
       }},
  };
  for (const Case& c : cases) {
    // Reset per case, so each load starts from an empty table; the file is rewritten before the
    // load.
    IPFilterResetForTest();
    WriteFilters("Begin: TAK\n10.6.6.0 255.255.255.0\nEnd\n");
    if (c.settled) Settle();
    ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, TRACE_VERBOSE), 0) << c.what;
    // Refused before the edit, then admitted by the next check with no new InitFilterIP_Address
    // call: the check itself notices the edited file.
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.5.5.77")), CL_REQUEST_REFUSED) << c.what;
    c.edit();
    EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.5.5.77")), 0) << c.what;
  }
  // The trace builds up over all four cases; only the appended case leaves two entries in the
  // file.
  EXPECT_NE(Trace().find("IP-address filters reinitialized from enabled.txt [2 filters now]"),
            std::string::npos)
      << Trace();
}

TEST_F(IPFilter, UnchangedOrMissingFileKeepsTheTable) {
  WriteFilters("Begin: TAK\n10.1.2.0 255.255.255.0\nEnd\n");
  // With the file dated back, the check below finds it unchanged and traces so.
  Settle();
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, TRACE_VERBOSE), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.9.9.9")), CL_REQUEST_REFUSED);
  EXPECT_NE(Trace().find("IP-address filter file unchanged"), std::string::npos) << Trace();

  // A missing file also keeps the table; the trace carries the errno text.
  std::filesystem::remove(kFilterFile);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.9.9.9")), CL_REQUEST_REFUSED);
  EXPECT_NE(Trace().find("IP-address filters unchanged [No such file or directory]"),
            std::string::npos)
      << Trace();
  // The file's network and the own network are both still admitted after the removal.
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.1.2.77")), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("192.0.2.99")), 0);
}

// ---- Export and import ----

constexpr const char* kSections =
    "Begin: TAK\n10.1.2.0 255.255.255.0\nEnd\n"
    "Begin: ldf, srv\n10.3.0.0 255.255.0.0\nEnd\n"
    "Begin: TAV\n10.4.4.4\t255.255.255.255\nEnd\n";

constexpr const char* kExport =
    "TAK;10.1.2.0;255.255.255.0\n"
    "SRV, LDF;10.3.0.0;255.255.0.0\n"
    "TAV;10.4.4.4;255.255.255.255\n"
    "SRV, LDF, TAV, TAK;192.0.2.0;255.255.255.0\n";

TEST_F(IPFilter, ExportWritesEveryEntryAndTheOwnNetwork) {
  WriteFilters(kSections);
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, 0), 0);
  ASSERT_EQ(Adm_GetFilters("export.txt", TRACE_VERBOSE), 0);
  EXPECT_EQ(test::ReadFileBytes("export.txt"), kExport);
  // With TRACE_VERBOSE the export also traces the own address it adds.
  EXPECT_NE(Trace().find("IP address local server 192.0.2.10 added"), std::string::npos);
}

TEST_F(IPFilter, ExportOfTheGeneratedDefault) {
  // Own address known, but no file generated yet (the first load saw 127.0.0.1).
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, "127.0.0.1", 0), 0);
  // The second load, with a routable own address, still leaves the file missing; only the export
  // below writes the default and lists it.
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, "10.1.2.3", 0), 0);
  ASSERT_FALSE(std::filesystem::exists(kFilterFile));
  ASSERT_EQ(Adm_GetFilters("export.txt", 0), 0);
  EXPECT_TRUE(std::filesystem::exists(kFilterFile));
  EXPECT_EQ(test::ReadFileBytes("export.txt"), "SRV, LDF, TAV, TAK;10.1.2.0;255.255.255.0\n");
}

TEST_F(IPFilter, ExportFailures) {
  struct Case {
    const char* what;
    const char* own;
    const char* path;
    int expect;
    const char* trace;
  };
  const Case cases[] = {
      {"no filters", "127.0.0.1", "export.txt", -1, "Adm_GetFilters: no filters defined"},
      {"unwritable path", kOwn, "no/such/dir/export.txt", OsError(ENOENT),
       "Adm_GetFilters: fopen (no/such/dir/export.txt, write) fails [No such file or directory]"},
  };
  for (const Case& c : cases) {
    IPFilterResetForTest();
    ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, c.own, 0), 0) << c.what;
    EXPECT_EQ(Adm_GetFilters(c.path, 0), c.expect) << c.what;
    // No export file is left behind in either case.
    EXPECT_FALSE(std::filesystem::exists(c.path)) << c.what;
    EXPECT_NE(Trace().find(c.trace), std::string::npos) << c.what << "\n" << Trace();
  }
}

TEST_F(IPFilter, ImportOfAnExportReplacesTheFileAtomically) {
  WriteFilters(kSections);
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, 0), 0);
  ASSERT_EQ(Adm_GetFilters("export.txt", 0), 0);
  // A second name for the same inode: had the import rewritten the file in place, old.txt would
  // show the new text.
  ASSERT_EQ(link(kFilterFile, "old.txt"), 0);
  struct stat before{};
  ASSERT_EQ(stat(kFilterFile, &before), 0);

  // Each export line becomes its own tab-separated section here, because neighbouring lines name
  // different services; sections are separated by a blank line.
  ASSERT_EQ(Adm_PutFilters("export.txt", 0), 0);
  EXPECT_EQ(Filters(),
            "Begin: TAK\n10.1.2.0\t255.255.255.0\nEnd\n\n"
            "Begin: SRV, LDF\n10.3.0.0\t255.255.0.0\nEnd\n\n"
            "Begin: TAV\n10.4.4.4\t255.255.255.255\nEnd\n\n"
            "Begin: SRV, LDF, TAV, TAK\n192.0.2.0\t255.255.255.0\nEnd\n");
  // Renamed over, not rewritten in place: the old file lives on under its other name.
  struct stat after{};
  ASSERT_EQ(stat(kFilterFile, &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(test::ReadFileBytes("old.txt"), kSections);
  // The temporary file, named from the process id, is gone after a successful import.
  const std::string temp = std::to_string(getpid()) + "-enabled.txt";
  EXPECT_FALSE(std::filesystem::exists(temp));

  // Exporting the new file gives the same lines.
  ASSERT_EQ(Adm_GetFilters("again.txt", 0), 0);
  EXPECT_EQ(test::ReadFileBytes("again.txt"), kExport);
}

TEST_F(IPFilter, ReadersNeverSeeTheFileMissingOrHalfWrittenDuringImports) {
  test::WriteFileBytes("a.txt", "TAK;10.1.0.0;255.255.0.0\n");
  test::WriteFileBytes("b.txt", "SRV;10.2.0.0;255.255.0.0\nTAV;10.3.0.0;255.255.0.0\n");
  ASSERT_EQ(Adm_PutFilters("a.txt", 0), 0);
  // a and b hold the file as each import writes it, the only texts a read may find.
  const std::string a = Filters();
  ASSERT_EQ(Adm_PutFilters("b.txt", 0), 0);
  const std::string b = Filters();

  // Imports take turns while a second thread reads the file all the while: every read finds
  // one whole file or the other.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> faults{0};
  // A failed open counts as a fault (the file was missing), as does any text other than a or b (a
  // partly written file).
  std::thread reader([&] {
    while (!done) {
      const int fd = open(kFilterFile, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++faults;
        continue;
      }
      std::string text;
      char buf[256];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      close(fd);
      if (text != a && text != b) ++faults;
      ++reads;
    }
  });
  int failed = 0;
  // 200 imports alternate between a.txt and b.txt while the reader loops.
  for (int i = 0; i < 200; ++i)
    if (Adm_PutFilters(i % 2 == 0 ? "a.txt" : "b.txt", 0) != 0) ++failed;
  // The flag is set only after the last import, and join waits for the reader before its counters
  // are read.
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(faults.load(), 0) << "of " << reads.load() << " reads";
  // At least one read must have happened, or the zero-fault check would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(IPFilter, ImportSkipsFaultyLines) {
  const std::string blanks600(600, ' ');
  const std::string blanks511(511, ' ');
  // In turn: a valid TAK entry; too few fields; no separators; an unknown service name; "*" as the
  // list; an empty list; an address byte of 300; a field after the mask; two lines over the length
  // limit; a valid entry ending in CR LF; a blank line; an entry with blanks around every field
  // and name; TAK again after another list.
  test::WriteFileBytes("import.txt",
                       "TAK;10.1.0.0;255.255.0.0\n"                   // 1
                       "TAK;10.1.2.0\n"                               // 2 one ';'
                       "no separators\n"                              // 3
                       "TAK, FOO;10.2.0.0;255.255.0.0\n"              // 4 unknown name
                       "*;10.3.0.0;255.255.0.0\n"                     // 5 no service
                       ";10.3.0.0;255.255.0.0\n"                      // 6 empty list
                       "SRV;10.300.0.0;255.255.0.0\n"                 // 7 bad address
                       "SRV;10.4.0.0;255.255.0.0;x\n"                 // 8 bad mask
                       "SRV;10.5.0.0;255.255.0.0" + blanks600 + "\n"  // 9 too long
                           + blanks511 + "TAV;10.6.0.0;255.255.0.0\n"  // 10 too long
                           "TAK;10.7.0.0;255.255.0.0\r\n"              // 11 same run
                           "\n"                                        // 12
                           " srv , ldf ; 10.8.0.0 ; 255.255.0.0 \n"    // 13
                           "TAK;10.9.0.0;255.255.0.0\n");              // 14 new run
  ASSERT_EQ(Adm_PutFilters("import.txt", TRACE_VERBOSE), 0);
  EXPECT_EQ(Filters(),
            "Begin: TAK\n10.1.0.0\t255.255.0.0\n10.7.0.0\t255.255.0.0\nEnd\n\n"
            "Begin: SRV, LDF\n10.8.0.0\t255.255.0.0\nEnd\n\n"
            "Begin: TAK\n10.9.0.0\t255.255.0.0\nEnd\n");
  const std::string trace = Trace();
  for (int n : {2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    const std::string line = "line " + std::to_string(n) + " in file import.txt skipped";
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
  for (int n : {1, 11, 12, 13, 14}) {
    const std::string line = "line " + std::to_string(n) + " in file";
    EXPECT_EQ(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
}

TEST_F(IPFilter, ImportWithoutEntriesRemovesTheFile) {
  WriteFilters(kSections);
  test::WriteFileBytes("import.txt", "# nothing to import\nTAK;10.1.2.0\n");
  // With no valid entry the import removes the file instead of writing an empty one, and still
  // returns 0.
  ASSERT_EQ(Adm_PutFilters("import.txt", 0), 0);
  EXPECT_FALSE(std::filesystem::exists(kFilterFile));
}

TEST_F(IPFilter, ImportFailuresLeaveTheFileAsItWas) {
  // The temporary name the import writes before renaming it over the filter file.
  const std::string temp = std::to_string(getpid()) + "-enabled.txt";
  struct Case {
    const char* what;
    const char* import;
    bool blockTemp;  // a directory sits where the new file would be written
    int expect;
    std::string trace;
  };
  // A missing source fails at its read fopen; a directory at the temporary name makes the write
  // fopen fail with EEXIST rather than EISDIR, so the temporary file is only created where nothing
  // exists yet.
  const Case cases[] = {
      {"missing import file", "nope.txt", false, OsError(ENOENT),
       "Adm_PutFilters: fopen (nope.txt, read) fails [No such file or directory]"},
      {"new file cannot be written", "import.txt", true, OsError(EEXIST),
       "Adm_PutFilters: fopen (" + temp + ", write) fails [File exists]"},
  };
  for (const Case& c : cases) {
    WriteFilters(kSections);
    test::WriteFileBytes("import.txt", "TAK;10.1.0.0;255.255.0.0\n");
    if (c.blockTemp) std::filesystem::create_directory(temp);
    EXPECT_EQ(Adm_PutFilters(c.import, 0), c.expect) << c.what;
    // Either failure leaves the filter file with its old bytes.
    EXPECT_EQ(Filters(), kSections) << c.what;
    EXPECT_NE(Trace().find(c.trace), std::string::npos) << c.what << "\n" << Trace();
    // Clears the blocking directory so the next case starts without it; remove returns false when
    // nothing is there.
    std::filesystem::remove(temp);
  }
}

// ---- Opening the TAV service ----

TEST_F(IPFilter, EnableTavPortAppendsASectionForANewServerOnly) {
  const std::string base =
      "Begin: TAK\n10.1.2.0 255.255.255.0\nEnd\nBegin: TAV\n10.4.0.0 255.255.0.0\nEnd\n";
  WriteFilters(base);
  Settle();
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, TRACE_VERBOSE), 0);

  struct Case {
    const char* host;
    int expect;
  };
  // None of these adds a line: loopback, the own address and network, a TAV entry, and a
  // host that cannot be resolved.
  for (const Case& c : {Case{"127.0.0.1", 0}, Case{kOwn, 0}, Case{"192.0.2.99", 0},
                        Case{"10.4.1.1", 0}, Case{"no-such-host.invalid", CL_HOST_LOOKUP}}) {
    EXPECT_EQ(EnableTavPort(c.host), c.expect) << c.host;
    EXPECT_EQ(Filters(), base) << c.host;
  }

  // A new server gets a blank line, a comment and a single-host TAV section appended to the file.
  ASSERT_EQ(EnableTavPort("10.20.30.40"), 0);
  const std::string added = base +
                            "\n# Automatically generated IP address mask for remote server "
                            "10.20.30.40\nBegin: TAV\n10.20.30.40\t255.255.255.255\nEnd\n";
  EXPECT_EQ(Filters(), added);
  EXPECT_NE(Trace().find("check if TAV port enabled for 10.20.30.40"), std::string::npos);
  // The entry opens the TAV service only, from the next reload on.
  EXPECT_EQ(FilterIP_Address(SERVICE_TAV, A("10.20.30.40")), 0);
  EXPECT_EQ(FilterIP_Address(SERVICE_TAK, A("10.20.30.40")), CL_REQUEST_REFUSED);
  // Once admitted it is not added again.
  ASSERT_EQ(EnableTavPort("10.20.30.40"), 0);
  EXPECT_EQ(Filters(), added);
}

TEST_F(IPFilter, EnableTavPortReportsAFileItCannotWrite) {
  // With a directory at the filter file's path the load still succeeds, but appending fails and
  // the errno comes back offset by CL_OS_BASE.
  std::filesystem::create_directory(kFilterFile);
  ASSERT_EQ(InitFilterIP_Address(SERVICE_TAK, kOwn, 0), 0);
  EXPECT_EQ(EnableTavPort("10.20.30.40"), OsError(EISDIR));
  EXPECT_NE(Trace().find("failed to add mask for server 10.20.30.40 to file enabled.txt [Is a "
                         "directory]"),
            std::string::npos)
      << Trace();
}

// ---- A listener refusing a real peer ----

class FilteredListener : public test::ChannelFixture {
 protected:
  void SetUp() override {
    // The filter is reset before InitTable and the trace, so the listener created in the test
    // starts from an empty table.
    IPFilterResetForTest();
    InitTable(true);
    TraceInit(dir_.Path("trace.log").c_str(), "ipfilter_test", 'T', 0);
  }
  void TearDown() override {
    // The base fixture tears down first; the filter and trace states are cleared after it.
    test::ChannelFixture::TearDown();
    IPFilterResetForTest();
    TraceResetForTest();
  }

  // A client socket bound to `from`, connected to the listener.
  int ConnectFrom(const char* from, int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    // raw_ keeps the descriptor in the fixture.
    raw_.push_back(s);
    // Keeps a broken test from hanging on a read; no timing is measured.
    timeval limit{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = A(from);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // The kernel completes the connection into the listen backlog, so connect returns before
    // AcceptSocket is called.
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << from;
    return s;
  }
  std::string Trace() const { return test::ReadFileBytes(dir_.Path("trace.log")); }

  test::ScopedTempDir dir_{"ipfilter"};
  test::ScopedChdir cwd_{dir_.path()};
};

TEST_F(FilteredListener, RefusesAPeerTheFileDoesNotAdmit) {
  test::WriteFileBytes(kFilterFile, "Begin: TAK\n127.0.0.1\t255.255.255.255\nEnd\n");
  // Loopback is 127.0.0.0/8, so a client bound to another 127 address is another peer. The
  // own address and its network are always admitted; pick a peer outside them.
  std::string own;
  GetServerIpAddress(own);
  in_addr ownAddr{};
  const bool ownKnown = inet_pton(AF_INET, own.c_str(), &ownAddr) == 1;
  const char* stranger = "127.0.1.5";
  if (ownKnown && (ntohl(ownAddr.s_addr) & 0xFFFFFF00u) == 0x7F000100u) stranger = "127.0.2.5";

  uint32_t listener = 0;
  // Port 0 lets the kernel choose; getsockname reads back the chosen port.
  ASSERT_EQ(CreateListenSocket(0, true, listener, SERVICE_TAK), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(GetSocket(listener), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const int port = ntohs(bound.sin_port);

  // Admitted: accepted and greeted with the identification.
  int friendly = ConnectFrom("127.0.0.1", port);
  uint32_t c = 0;
  // Each accept needs a channel of its own.
  ASSERT_EQ(GetChannel('S', true, c), 0);
  ASSERT_EQ(AcceptSocket(listener, c, true), 0);
  // The accepted peer is sent a message whose first two bytes, read big-endian, equal GEN_IDNT.
  const std::string header = test::ReadExactly(friendly, 4);
  ASSERT_EQ(header.size(), 4u);
  EXPECT_EQ(((static_cast<unsigned char>(header[0]) << 8) | static_cast<unsigned char>(header[1])),
            GEN_IDNT);

  // Refused: 29, the socket closed, the channel left without a socket.
  int refused = ConnectFrom(stranger, port);
  uint32_t d = 0;
  ASSERT_EQ(GetChannel('S', true, d), 0);
  // The stranger is refused and the channel is left without a socket.
  EXPECT_EQ(AcceptSocket(listener, d, true), CL_REQUEST_REFUSED);
  EXPECT_EQ(GetSocket(d), -1);
  char byte = 0;
  const ssize_t got = read(refused, &byte, 1);
  // The listener closed the connection, so the client sees either end of file or a reset.
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
  EXPECT_NE(Trace().find(std::string("IP-address filter for ") + stranger +
                         " [incoming request refused]"),
            std::string::npos)
      << Trace();
}

}  // namespace
}  // namespace tak
