// The manager's connection client against the component listener and real component servers:
// connections over loopback, questions with their results in a valid service document, time
// limits and upstream orders that stop whole process trees, failures recorded as events.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "integration/ConnectionFixture.h"

namespace tak::test {
namespace {

// Adds two helpers to the connection fixture: one ends a run's service document, and one measures
// elapsed wall time for the time-limit checks.
class ConnectionClientTest : public ConnectionTest {
 protected:
  // Closes the service document and returns its text after checking it against the DTD.
  std::string CloseAndCheckService() {
    // These are EXPECT checks, not ASSERT, so the text is still returned and the callers' event
    // counts still run when closing or validation fails. Validation comes after the close so it
    // sees the finished document.
    EXPECT_TRUE(CloseXMLOutput(rec_)) << rec_.Mess;
    std::string why;
    EXPECT_TRUE(ValidXmlDocument(service_, &why)) << service_ << ": " << why;
    return ReadFileBytes(service_);
  }
  // The steady clock is used so that a change to the system clock cannot stretch or shorten the
  // measured time, which is returned in seconds.
  double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(ConnectionClientTest, QuestionsOverTwoProfilesLandInAValidServiceDocument) {
  OpenRunOutput("cc_two");
  ASSERT_TRUE(Open("prof")) << rec_.Number << " " << rec_.Mess << " " << rec_.Info;
  ASSERT_TRUE(Open("prof819")) << rec_.Number << " " << rec_.Mess << " " << rec_.Info;
  // Both server pids are taken before any question, so after Close the test can wait for those
  // exact processes. Distinct pids show that each profile got its own server.
  const pid_t first = ServerPid("prof"), second = ServerPid("prof819");
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_NE(first, second);
  // Each database has its own tables.
  const struct {
    const char* profile;
    const char* question;
    const char* number;
  } asked[] = {{"prof", "sql_empty.xml", "1"}, {"prof819", "sql_pair.xml", "2"}};
  // Each profile gets its own question number and a 60 second limit. A zero status and a named
  // result file are expected from each.
  for (const auto& [profile, question, number] : asked) {
    ASSERT_TRUE(Ask(profile, question, number, 60))
        << profile << ": " << rec_.Mess << " " << rec_.Info;
    EXPECT_EQ(LastExecuteResults().Status, 0) << profile;
    EXPECT_FALSE(LastExecuteResults().OutXmlFile.empty()) << profile;
  }
  std::string status;
  ASSERT_TRUE(GetConnectionStatus(status, rec_));
  // Two open connections are expected to give two lines in the status file.
  EXPECT_EQ(Occurrences(ReadFileBytes(status), "\n"), 2);
  ASSERT_TRUE(Close("prof")) << rec_.Mess << " " << rec_.Info;
  ASSERT_TRUE(Close("prof819")) << rec_.Mess << " " << rec_.Info;
  // Each server must exit within 10 seconds of its Close, and after that no connection may remain
  // in the table.
  EXPECT_TRUE(WaitUntilGone(first, 10));
  EXPECT_TRUE(WaitUntilGone(second, 10));
  EXPECT_EQ(TAVConnectionTable().Count(), 0);
  const std::string doc = CloseAndCheckService();
  // Nothing failed in this run, so the service document must hold no event.
  EXPECT_EQ(Occurrences(doc, "<event "), 0) << doc;
}

TEST_F(ConnectionClientTest, QuestionOverItsTimeLimitEndsWith83AndItsProcessTreeGone) {
  OpenRunOutput("cc_timeout");
  ASSERT_TRUE(Open("prof")) << rec_.Mess << " " << rec_.Info;
  const pid_t server = ServerPid("prof");
  const auto start = std::chrono::steady_clock::now();
  // A 2 second limit is set against a sleeping program. The 20 second bound below checks that the
  // limit cut the wait short.
  EXPECT_FALSE(Ask("prof", "os_sleep.xml", "4", 2));
  EXPECT_EQ(rec_.Number, TAV_ERR_TIMEOUT_EXCEEDED);
  EXPECT_EQ(rec_.Info, "Timeout exceeded = 2 [sec]");
  EXPECT_LT(SecondsSince(start), 20);
  // The server and the question's program (it wrote its pid into the output) are gone.
  const std::string pidText = ReadFileBytes(S().Work + "/Output/cc_timeout/sleeper.pid");
  ASSERT_FALSE(pidText.empty());
  EXPECT_TRUE(WaitUntilGone(server, 10));
  EXPECT_TRUE(WaitUntilGone(static_cast<pid_t>(std::atol(pidText.c_str())), 10));
  // A pid of 0 means no server is recorded for the profile any more.
  EXPECT_EQ(ServerPid("prof"), 0);
  const std::string doc = CloseAndCheckService();
  // The timeout is the only event recorded.
  EXPECT_EQ(Occurrences(doc, "<event "), 1) << doc;
  EXPECT_NE(doc.find("The timeout value has been exceeded"), std::string::npos) << doc;
}

TEST_F(ConnectionClientTest, TavKillDuringAQuestionStopsItsServerAndSetsTheKillFlag) {
  OpenRunOutput("cc_kill");
  ASSERT_TRUE(Open("prof")) << rec_.Mess << " " << rec_.Info;
  const pid_t server = ServerPid("prof");
  // The kill arrives about one second into a question allowed 120 seconds, so the failure must
  // come from the order, not from the limit.
  SendUpstreamLater(TAV_KILL, 1.0);
  EXPECT_FALSE(Ask("prof", "os_sleep.xml", "4", 120));
  EXPECT_EQ(rec_.Number, TAV_ERR_TAV_KILL_RECEIVED);
  EXPECT_EQ(killed_, 1);
  EXPECT_GE(upstream_, 0);  // a kill does not end this process's own orders
  EXPECT_EQ(ServerPid("prof"), 0);
  EXPECT_TRUE(WaitUntilGone(server, 10));
  const std::string doc = CloseAndCheckService();
  EXPECT_NE(doc.find("The TAV_KILL command has been received"), std::string::npos) << doc;
}

TEST_F(ConnectionClientTest, TermOrderDuringAQuestionMakesEveryLaterWaitShort) {
  OpenRunOutput("cc_term");
  ASSERT_TRUE(Open("prof")) << rec_.Mess << " " << rec_.Info;
  ASSERT_TRUE(Open("prof819")) << rec_.Mess << " " << rec_.Info;
  const pid_t first = ServerPid("prof"), second = ServerPid("prof819");
  SendUpstreamLater(STS_TERM, 1.0);
  EXPECT_FALSE(Ask("prof", "os_sleep.xml", "4", 120));
  EXPECT_EQ(rec_.Number, TAV_ERR_TERMINATION_RECEIVED);
  // A termination order puts the program into its term state and sets upstream_ to -1, unlike the
  // kill order in the previous test.
  EXPECT_EQ(static_cast<int>(ProgState()), PROG_STATE_TERM_COMMAND);
  EXPECT_EQ(upstream_, -1);
  EXPECT_TRUE(WaitUntilGone(first, 10));
  // The process is ending: a question with a long limit is given 5 seconds.
  const auto start = std::chrono::steady_clock::now();
  // Although 120 seconds is asked, the limit becomes 5 seconds once termination is under way. The
  // 15 second bound confirms the shorter wait.
  EXPECT_FALSE(Ask("prof819", "os_sleep.xml", "4", 120));
  EXPECT_EQ(rec_.Number, TAV_ERR_TIMEOUT_EXCEEDED);
  EXPECT_EQ(rec_.Info, "Timeout exceeded = 5 [sec]");
  EXPECT_LT(SecondsSince(start), 15);
  EXPECT_TRUE(WaitUntilGone(second, 10));
  const std::string doc = CloseAndCheckService();
  // Two events are expected: the termination during the first question and the timeout of the
  // second.
  EXPECT_EQ(Occurrences(doc, "<event "), 2) << doc;
}

TEST_F(ConnectionClientTest, ProfileThatFailsToOpenIsAnEventAndTheOthersStillRun) {
  OpenRunOutput("cc_fail");
  EXPECT_FALSE(Open("nodb"));
  // The exact error for the refused profile is not fixed; any nonzero number is accepted.
  const int refused = rec_.Number;
  EXPECT_NE(refused, 0);
  EXPECT_EQ(ServerPid("nodb"), 0);
  // A profile that failed to open must not stop another profile from opening, answering and
  // closing.
  ASSERT_TRUE(Open("prof")) << rec_.Mess << " " << rec_.Info;
  ASSERT_TRUE(Ask("prof", "sql_empty.xml", "1", 60)) << rec_.Mess;
  ASSERT_TRUE(Close("prof"));
  const std::string doc = CloseAndCheckService();
  EXPECT_EQ(Occurrences(doc, "<event "), 1) << doc;
  // The single event must name the profile that failed.
  EXPECT_NE(doc.find("nodb"), std::string::npos);
  // No component server of this run is left.
  EXPECT_TRUE(ProcessesWith("-a cc_fail").empty());
}

TEST_F(ConnectionClientTest, ServerThatNeverIdentifiesIsStoppedAfterTheTimeout) {
  // A profile whose interface program takes the connection but never answers.
  ASSERT_TRUE(MakeProfile("hang", "informix", SandboxProfile("stores")));
  std::string ifaceSpec, hang;
  BuildProfileFSpec("hang", ifaceSpec, hang);
  ASSERT_TRUE(PutScrambled(ifaceSpec, "tak_hang\ninformix\ninformix\n"));
  BuildInterfaceFSpec("tak_hang", hang);
  WriteFileBytes(hang, "#!/bin/sh\nexec sleep 60\n");
  // Execute bits are added so the script can be started as the interface program.
  std::filesystem::permissions(hang, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  OpenRunOutput("cc_hang");
  // Only 2 seconds are allowed for the identification to arrive.
  EXPECT_FALSE(Open("hang", 2));
  EXPECT_EQ(rec_.Number, TAV_ERR_TIMEOUT_EXCEEDED);
  EXPECT_EQ(rec_.Info, "Timeout exceeded = 2 [sec]");
  // The started program was found through the connection and ended.
  EXPECT_TRUE(NoProcessWithin("-a cc_hang", 10));
  // A kill order while waiting for the identification stops the started program as well.
  SendUpstreamLater(TAV_KILL, 0.5);
  // The limit is 60 seconds here, so the failure can only come from the kill sent after half a
  // second.
  EXPECT_FALSE(Open("hang", 60));
  EXPECT_EQ(rec_.Number, TAV_ERR_TAV_KILL_RECEIVED);
  EXPECT_EQ(rec_.Info, "Kill command received");
  EXPECT_EQ(killed_, 1);
  EXPECT_TRUE(NoProcessWithin("-a cc_hang", 10));
  const std::string doc = CloseAndCheckService();
  EXPECT_EQ(Occurrences(doc, "<event "), 2) << doc;
}

TEST_F(ConnectionClientTest, TestProfileOpensAndClosesInAThrowAwayOutput) {
  // Counting the Output entries before and after shows that TestProfile leaves no run directory
  // behind, whether the profile opens or fails.
  const auto before = std::distance(std::filesystem::directory_iterator(S().Work + "/Output"),
                                    std::filesystem::directory_iterator());
  int killed = 0;
  EXPECT_TRUE(TestProfile(0, port_, "prof", upstream_, killed, rec_))
      << rec_.Mess << " " << rec_.Info;
  // The failing profile must report an error and, like the working one, leave nothing in Output.
  EXPECT_FALSE(TestProfile(0, port_, "nodb", upstream_, killed, rec_));
  EXPECT_NE(rec_.Number, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(S().Work + "/Output"),
                          std::filesystem::directory_iterator()),
            before);
  EXPECT_FALSE(OutputDirOpened());
}

TEST_F(ConnectionClientTest, ListenerThatIsNotThereFailsWith79) {
  OpenRunOutput("cc_noport");
  int killed = 0;
  // FreeLoopbackPort gives a port with nothing listening, so creating the client socket fails.
  // That failure is also recorded as one event in the document.
  EXPECT_FALSE(OpenConnection(0, 10, FreeLoopbackPort(), "prof", upstream_, killed, rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_OPENING_CONNECTION);
  EXPECT_EQ(rec_.Info, "CreateClientSocket");
  const std::string doc = CloseAndCheckService();
  EXPECT_EQ(Occurrences(doc, "<event "), 1) << doc;
}

}  // namespace
}  // namespace tak::test
