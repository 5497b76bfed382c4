// Parsing of the shared configuration file: keys, defaults, hard and soft errors, messages.
#include "commlib/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "commlib/trace.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

using ::testing::HasSubstr;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceResetForTest();
  }
  void TearDown() override { TraceResetForTest(); }
  // Writes `text` as config.txt, parses it into params_ and keeps the messages in err_.
  int Parse(const std::string& text) {
    const std::string path = dir_.Path("config.txt");
    test::WriteFileBytes(path, text);
    ::testing::internal::CaptureStderr();
    const int rc = GetParams(path.c_str(), params_);
    err_ = ::testing::internal::GetCapturedStderr();
    return rc;
  }
  const test::ScopedTempDir dir_{"config"};
  ConfigParams params_;
  std::string err_;
};

TEST_F(ConfigTest, EmptyFileGivesDefaults) {
  params_.TraceLevel = 99;
  params_.TavTopDir = "stale";
  EXPECT_EQ(Parse(""), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(params_.TraceLevel, 0);
  EXPECT_EQ(params_.OldLogAge, 604800);
  EXPECT_EQ(params_.OldLogSize, 524288);
  EXPECT_EQ(params_.DebugMode, 0);
  EXPECT_EQ(params_.DebugLevel, 1);
  EXPECT_EQ(params_.SrvPort, -1);
  EXPECT_EQ(params_.LdfPort, -1);
  EXPECT_EQ(params_.TavPort, -1);
  EXPECT_EQ(params_.TakPort, -1);
  EXPECT_EQ(params_.MaxExecPlan, 1);
  EXPECT_EQ(params_.MaxConnections, 16);
  EXPECT_EQ(params_.TakDisconnectTime, 0);
  EXPECT_EQ(params_.VornSupport, 0);
  EXPECT_EQ(params_.TavTopDir, "");
  // The listener's keys: loopback, no Unix socket, nothing opened up, a quarter per peer.
  EXPECT_EQ(params_.TakListenAddress, "");
  EXPECT_EQ(params_.TakListenSocket, "");
  EXPECT_EQ(params_.TakAdmitOwnNetwork, 0);
  EXPECT_EQ(params_.TakNetworkStop, 0);
  EXPECT_EQ(params_.TakMaxPerSource, 4);
  EXPECT_EQ(params_.TakHandshakeTime, 5);
}

TEST_F(ConfigTest, ListenerKeysReachTheirFields) {
  EXPECT_EQ(Parse("MaxConnections=40\n"), 0) << err_;
  EXPECT_EQ(params_.TakMaxPerSource, 10);  // a quarter of the total when not given
  EXPECT_EQ(Parse("MaxConnections=3\n"), 0) << err_;
  EXPECT_EQ(params_.TakMaxPerSource, 1);   // at least one
  EXPECT_EQ(Parse("TAK_ListenAddress=192.0.2.7\n"
                  "TAK_ListenSocket=/run/tak/listener.sock\n"
                  "TAK_AdmitOwnNetwork=1\n"
                  "TAK_NetworkStop=1\n"
                  "TAK_MaxConnectionsPerSource=6\n"
                  "TAK_HandshakeTime=2\n"),
            0)
      << err_;
  EXPECT_EQ(params_.TakListenAddress, "192.0.2.7");
  EXPECT_EQ(params_.TakListenSocket, "/run/tak/listener.sock");
  EXPECT_EQ(params_.TakAdmitOwnNetwork, 1);
  EXPECT_EQ(params_.TakNetworkStop, 1);
  EXPECT_EQ(params_.TakMaxPerSource, 6);
  EXPECT_EQ(params_.TakHandshakeTime, 2);
  EXPECT_EQ(Parse("TAK_HandshakeTime=0\n"), 8);
  EXPECT_EQ(Parse("TAK_MaxConnectionsPerSource=2\nTAK_MaxConnectionsPerSource=3\n"), 8);
}

TEST_F(ConfigTest, EveryKeyReachesItsField) {
  const int rc = Parse(
      "# full configuration\n"
      "TraceLevel = 0x2000\n"
      "DebugMode=3\n"
      "AllowCaching=1\n"
      "SRV_PortNr=4001\n"
      "PortNr=4002\n"
      "TAV_PortNr=4003\n"
      "TAK_PortNr=4004\n"
      "VornSupport=2\n"
      "SuppressNameLookUp=1\n"
      "WaitForTAV=yes\n"
      "MasterServer=master:4000\n"
      "LDF_Command=/opt/ldf/run:7\n"
      "TAV_Command=/opt/tav/run\n"
      "MaxExecPlan=010\n"
      "MaxConnections=32 connections\n"
      "TAK_DisconnectTime=60\n"
      "FailureLimit=5\n"
      "TargetServer=target\n"
      "ReposFile=repository.txt\n"
      "ReposBuild=build 7\n"
      "WorkDir=/var/work\n"
      "LDF_TraceFile=ldf.log\n"
      "\tTAV_TopDir =  /srv/tav/top   # top of the tree\r\n"
      "TAV_WorkDir=/srv/tav/work\n"
      "TAV_ToutOpen=30\n"
      "TAV_ToutTerm=10\n");
  EXPECT_EQ(rc, 0) << err_;
  EXPECT_EQ(err_, "");
  EXPECT_EQ(params_.TraceLevel, 0x2000);
  EXPECT_EQ(params_.DebugMode, 3);
  EXPECT_EQ(params_.AllowCaching, 1);
  EXPECT_EQ(params_.SrvPort, 4001);
  EXPECT_EQ(params_.LdfPort, 4002);
  EXPECT_EQ(params_.TavPort, 4003);
  EXPECT_EQ(params_.TakPort, 4004);
  EXPECT_EQ(params_.VornSupport, 2);
  EXPECT_EQ(params_.SuppressNameLookUp, 1);
  EXPECT_EQ(params_.WaitForListener, "yes");
  EXPECT_EQ(params_.MasterServer, "master:4000");
  EXPECT_EQ(params_.LdfCommand, "/opt/ldf/run");
  EXPECT_EQ(params_.LdfCommandArg, "7");
  EXPECT_EQ(params_.TavCommand, "/opt/tav/run");
  EXPECT_EQ(params_.TavCommandArg, "");
  EXPECT_EQ(params_.MaxExecPlan, 8);  // leading 0: octal
  EXPECT_EQ(params_.MaxConnections, 32);
  EXPECT_EQ(params_.TakDisconnectTime, 60);
  EXPECT_EQ(params_.FailureLimit, 5);
  EXPECT_EQ(params_.TargetServer, "target");
  EXPECT_EQ(params_.ReposFile, "repository.txt");
  EXPECT_EQ(params_.ReposBuild, "build 7");
  EXPECT_EQ(params_.WorkDir, "/var/work");
  EXPECT_EQ(params_.LdfTraceFile, "ldf.log");
  EXPECT_EQ(params_.TavTopDir, "/srv/tav/top");
  EXPECT_EQ(params_.TavWorkDir, "/srv/tav/work");
  EXPECT_EQ(params_.TavToutOpen, "30");
  EXPECT_EQ(params_.TavToutTerm, "10");
}

TEST_F(ConfigTest, OldLogFilesValues) {
  const struct {
    const char* value;
    long age;
    long size;
    bool reported;
  } cases[] = {
      {"2", 172800, 524288, false},
      {"30m:2M", 1800, 2097152, false},
      {"3 d:100", 259200, 102400, false},
      {"1D:64K", 86400, 65536, false},
      {"5 M : 1 m", 300, 1048576, false},
      {"99999999:99999999", 24855 * 86400L, 2097151 * 1024L, false},  // capped
      {"99999999m:4096m", 35791394 * 60L, 2047 * 1048576L, false},    // capped
      {"0:100", 604800, 102400, true},                                 // age rejected
      {"2:-5", 172800, 524288, true},                                  // size rejected
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(std::string("OldLogFiles=") + c.value + "\n"), 0) << c.value;
    EXPECT_EQ(params_.OldLogAge, c.age) << c.value;
    EXPECT_EQ(params_.OldLogSize, c.size) << c.value;
    if (c.reported) {
      EXPECT_THAT(err_, HasSubstr("[incorrect value for OldLogFiles]")) << c.value;
    } else {
      EXPECT_EQ(err_, "") << c.value;
    }
  }
}

TEST_F(ConfigTest, IntegerRangeErrorsAreHardOnlyForSomeKeys) {
  const struct {
    const char* line;
    int rc;
    const char* key;
  } cases[] = {
      {"MaxConnections=0", 8, "MaxConnections"},   {"MaxExecPlan=-2", 8, "MaxExecPlan"},
      {"TAK_PortNr=0", 8, "TAK_PortNr"},           {"LS_PortNr=-1", 8, "LS_PortNr"},
      {"DebugMode=-1", 8, "DebugMode"},            {"TraceLevel=-1", 0, "TraceLevel"},
      {"AllowCaching=-3", 0, "AllowCaching"},      {"FailureLimit=-1", 0, "FailureLimit"},
      {"TAK_DisconnectTime=-9", 0, "TAK_DisconnectTime"},
      {"SuppressNameLookUp=-1", 0, "SuppressNameLookUp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(std::string(c.line) + "\n"), c.rc) << c.line;
    EXPECT_EQ(err_, std::string("???.GetParams: error in line 1 [incorrect value for ") + c.key +
                        "]\n")
        << c.line;
  }
}

TEST_F(ConfigTest, RejectedValueKeepsTheDefault) {
  EXPECT_EQ(Parse("TraceLevel=-1\nTAK_DisconnectTime=-9\nMaxConnections=0\n"), 8);
  EXPECT_EQ(params_.TraceLevel, 0);
  EXPECT_EQ(params_.TakDisconnectTime, 0);
  EXPECT_EQ(params_.MaxConnections, 16);
}

TEST_F(ConfigTest, FaultyPortLineFollowedByGoodLinesStillFails) {
  EXPECT_EQ(Parse("PortNr=0\nTAK_PortNr=4004\nTraceLevel=1\n"), 8);
  EXPECT_EQ(err_, "???.GetParams: error in line 1 [incorrect value for PortNr]\n");
  EXPECT_EQ(params_.TakPort, 4004);
  EXPECT_EQ(params_.TraceLevel, 1);
}

TEST_F(ConfigTest, SecondKeyOfOnePortFieldIsHardDuplicate) {
  EXPECT_EQ(Parse("PortNr=4002\nLDF_PortNr=4005\n"), 8);
  EXPECT_EQ(err_, "???.GetParams: error in line 2 [duplicate keyword LDF_PortNr]\n");
  EXPECT_EQ(params_.LdfPort, 4002);
  EXPECT_EQ(Parse("MaxConnections=4\nMaxConnections=5\n"), 8);
  EXPECT_EQ(params_.MaxConnections, 4);
}

TEST_F(ConfigTest, CommandKeysSplitAtLastColonExceptDriveLetter) {
  const struct {
    const char* value;
    const char* command;
    const char* arg;
  } cases[] = {{"C:prog", "C:prog", ""},
               {"/opt/x/run:5", "/opt/x/run", "5"},
               {"C:\\tak\\run.exe:3", "C:\\tak\\run.exe", "3"},
               {"host:a:b", "host:a", "b"},
               {"/opt/x/run", "/opt/x/run", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(std::string("TAK_Command=") + c.value + "\n"), 0) << c.value;
    EXPECT_EQ(params_.TakCommand, c.command) << c.value;
    EXPECT_EQ(params_.TakCommandArg, c.arg) << c.value;
  }
}

TEST_F(ConfigTest, TextDuplicatesAreSoftAndKeepTheFirstValue) {
  EXPECT_EQ(Parse("WaitForListener=first\nWaitForTAV=second\nTAK_Command=/a:1\nTAK_Command=/b:2\n"),
            0);
  EXPECT_EQ(params_.WaitForListener, "first");
  EXPECT_EQ(params_.TakCommand, "/a");
  EXPECT_EQ(params_.TakCommandArg, "1");
  EXPECT_EQ(err_,
            "???.GetParams: error in line 2 [duplicate keyword WaitForTAV]\n"
            "???.GetParams: error in line 4 [duplicate keyword TAK_Command]\n");
}

TEST_F(ConfigTest, MasterServerNeedsPortAndLaterLineReplaces) {
  EXPECT_EQ(Parse("MasterServer=one:1\nMasterServer=two:2\nMasterServer=three\n"), 0);
  EXPECT_EQ(params_.MasterServer, "two:2");
  EXPECT_EQ(err_, "???.GetParams: error in line 3 [keyword MasterServer has no port definition]\n");
}

TEST_F(ConfigTest, UnknownKeywordIsSoftUnlessTraceLevelIsVerbose) {
  EXPECT_EQ(Parse("Unknown=1\n"), 0);
  EXPECT_EQ(err_, "???.GetParams: error in line 1 [keyword Unknown not known]\n");
  EXPECT_EQ(Parse("Unknown=1\nTraceLevel=0x8000\n"), 8);
  EXPECT_EQ(Parse("TraceLevel=0x8000\nTAV_TopDir=a\nTAV_TopDir=b\n"), 8);
  EXPECT_EQ(Parse("TraceLevel=0x8000\nTAK_PortNr=4004\n"), 0);
}

TEST_F(ConfigTest, OtherPortNrKeywordsAreIgnoredSilently) {
  EXPECT_EQ(Parse("XYZ_PortNr=5\nTraceLevel=0x8000\n"), 0);
  EXPECT_EQ(err_, "");
}

TEST_F(ConfigTest, CommentsBlankLinesAndMissingValues) {
  const struct {
    const char* text;
    int rc;
    const char* err;
  } cases[] = {
      {"# comment\n\n   \n=5\n", 0, ""},
      {"Abc=1 # trailing comment\n", 0, "???.GetParams: error in line 1 [keyword Abc not known]\n"},
      {"   # indented comment\n", 8,
       "???.GetParams: error in line 1 [value for # indented comment missing]\n"},
      {"TraceLevel=\n", 8, "???.GetParams: error in line 1 [value for TraceLevel missing]\n"},
      {"TraceLevel= # nothing\n", 8,
       "???.GetParams: error in line 1 [value for TraceLevel missing]\n"},
      {"TraceLevel\n", 8, "???.GetParams: error in line 1 [value for TraceLevel missing]\n"},
      {"tracelevel=1\n", 0, "???.GetParams: error in line 1 [keyword tracelevel not known]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text), c.rc) << c.text;
    EXPECT_EQ(err_, c.err) << c.text;
  }
}

TEST_F(ConfigTest, EveryFaultyLineIsReportedWithItsNumber) {
  EXPECT_EQ(Parse("Foo=1\nTraceLevel=1\nMaxExecPlan=0\nBar=2\n"), 8);
  EXPECT_EQ(err_,
            "???.GetParams: error in line 1 [keyword Foo not known]\n"
            "???.GetParams: error in line 3 [incorrect value for MaxExecPlan]\n"
            "???.GetParams: error in line 4 [keyword Bar not known]\n");
}

TEST_F(ConfigTest, LongLineContinuesAsNewLine) {
  // 255 bytes are read at once: the rest of the line is read as line 2, a keyword without
  // value (hard error).
  const std::string value(260, 'v');
  EXPECT_EQ(Parse("ReposBuild=" + value + "\nTraceLevel=1\n"), 8);
  EXPECT_EQ(params_.ReposBuild, value.substr(0, 255 - 11));
  EXPECT_EQ(err_, "???.GetParams: error in line 2 [value for " + std::string(16, 'v') +
                      " missing]\n");
  EXPECT_EQ(params_.TraceLevel, 1);
}

TEST_F(ConfigTest, DebugModeWithBit8000IsSplit) {
  EXPECT_EQ(Parse("DebugMode=0x8523\n"), 0);
  EXPECT_EQ(params_.DebugMode, 0x23);
  EXPECT_EQ(params_.DebugLevel, 0x05);
  EXPECT_EQ(Parse("DebugMode=0x0523\n"), 0);
  EXPECT_EQ(params_.DebugMode, 0x523);
  EXPECT_EQ(params_.DebugLevel, 1);
}

TEST_F(ConfigTest, MissingFileGivesSevenAndDefaults) {
  const std::string path = dir_.Path("absent.txt");
  TraceInit(nullptr, "TAK_INFORMIX", 'S', 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetParams(path.c_str(), params_), 7);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "TAK_INFORMIX: failed to open configuraton file " + path +
                     " [No such file or directory]\n");
  EXPECT_EQ(params_.MaxConnections, 16);
  EXPECT_EQ(params_.OldLogAge, 604800);
}

TEST_F(ConfigTest, MessagesCarryTheProgramNameOnceSet) {
  TraceInit(nullptr, "TAK_INFORMIX", 'S', 0);
  EXPECT_EQ(Parse("Foo=1\n"), 0);
  EXPECT_EQ(err_, "TAK_INFORMIX: error in line 1 [keyword Foo not known]\n");
}

}  // namespace
}  // namespace tak
