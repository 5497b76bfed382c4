// The manager's connection client without component servers: program states, the connection
// table, the commands to a server and the upstream orders they watch for, the generic client
// commands. The test plays the server and the upstream caller on raw socket-pair ends.
#include "manager/TAV_CommLib.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <string>

#include "commlib/ChannelTestSupport.h"
#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

class TAVCommLibTest : public test::ChannelFixture {
 protected:
  // Each reset comes before the directory setters, so every test starts with no connection
  // entries, no open output and fresh directories, whatever an earlier test left behind.
  void SetUp() override {
    InitTable(true);
    ResetConnectionClient();
    ResetTAVDirectories();
    ResetOutputStateForTest();
    // ASSERT in SetUp stops the test at once, rather than running it against unset work or top
    // directories.
    ASSERT_TRUE(SetTAVWorkDir(work_));
    ASSERT_TRUE(SetTAVTopDir(work_ + "/top"));
    // Creates the subdirectories the code under test writes into. Later tests count the entries in
    // Output and expect status files under Temp.
    for (const char* d : {"Locks", "Output", "Log", "Temp"})
      fs::create_directories(work_ + "/" + d);
  }
  void TearDown() override {
    // The same resets are repeated here, so an output or table entry left by a failing test does
    // not reach the next test. The base fixture's TearDown runs last.
    ResetConnectionClient();
    ResetOutputStateForTest();
    ResetTAVDirectories();
    test::ChannelFixture::TearDown();
  }

  // A server channel and an upstream channel, with raw ends for the test.
  void TwoChannels() {
    // ChannelWithRawPeer returns a client channel id and fills in the raw socket end. The test
    // reads and writes that end as the server would.
    server_ = ChannelWithRawPeer(serverRaw_);
    // Kept as int32_t because the calls under test take it by reference and set it to -1 once the
    // upstream channel is lost.
    int32_t up = static_cast<int32_t>(ChannelWithRawPeer(upstreamRaw_));
    upstream_ = up;
  }
  // Passes the fixture's upstream_, killed_ and rec_ by reference, so each test can check
  // afterwards what the wait changed. The reply limit is kTakReplyMax.
  int NonBlocking(int32_t command, unsigned long timeout, std::string& reply) {
    return ExecCmd_OnTakServerNonBlocking(0, timeout, server_, 0, command, nullptr, 0, kTakReplyMax,
                                          reply, upstream_, killed_, rec_);
  }

  // CloseConnection and ExecuteQuestion of profile "prof" both fail with `number`.
  void ExpectCloseAndAskFailWith(int number) {
    // Local upstream and killed values, so these calls leave the fixture's own fields untouched.
    int32_t upstream = -1;
    int killed = 0;
    EXPECT_FALSE(CloseConnection(0, 10, "prof", upstream, killed, rec_));
    EXPECT_EQ(rec_.Number, number);
    TStrings record;
    std::string data;
    // With a null extra argument the record has five fields; only the profile "prof" matters to
    // the failure being checked.
    BuildQuestionRecord(10, "1", "g", "q.xml", "prof", nullptr, record, data);
    EXPECT_FALSE(ExecuteQuestion(0, record, data.data(), static_cast<int32_t>(data.size()),
                                 upstream, killed, rec_));
    EXPECT_EQ(rec_.Number, number);
  }

  // Declared before work_, because members are built in declaration order and work_ reads
  // tmp_.path(); fs::canonical also needs the directory to exist already.
  const test::ScopedTempDir tmp_{"tavcomm"};
  const std::string work_ = fs::canonical(tmp_.path()).string();
  uint32_t server_ = 0;
  int serverRaw_ = -1;
  int upstreamRaw_ = -1;
  int32_t upstream_ = -1;
  int killed_ = 0;
  TAVError rec_;
};

// States 1 to 6 each have their own text. Both 0 and 7 lie outside that range and give "unknown".
TEST_F(TAVCommLibTest, ProgramStatesHaveTheirTexts) {
  const struct {
    int state;
    const char* text;
  } cases[] = {{1, "normal"},
               {2, "caused by break signal"},
               {3, "caused by term command"},
               {4, "normal termination"},
               {5, "caused by lost connection"},
               {6, "caused by protocol error"},
               {0, "unknown"},
               {7, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(GetProgState(c.state), c.text) << c.state;
}

// Only BREAK and TERM_COMMAND change the timeout, and they replace it rather than cap it: 240
// becomes 5, and 0 also becomes 5. Every other state returns the given value, so LOST keeps 3 and
// NORMAL keeps 0.
TEST_F(TAVCommLibTest, WaitsLastAtMostFiveSecondsWhileTheProcessEnds) {
  const struct {
    int state;
    unsigned long given, active;
  } cases[] = {{PROG_STATE_NORMAL, 240, 240},  {PROG_STATE_NORMAL, 0, 0},
               {PROG_STATE_BREAK, 240, 5},     {PROG_STATE_TERM_COMMAND, 0, 5},
               {PROG_STATE_LOST, 3, 3},        {PROG_STATE_NORMAL_END, 240, 240},
               {PROG_STATE_PROTOCOL, 240, 240}};
  for (const auto& c : cases) {
    // ProgState() returns a reference to the process-wide state, so assigning to it sets the state
    // the next call sees.
    ProgState() = c.state;
    EXPECT_EQ(GetActiveTimeout(c.given), c.active) << c.state << " " << c.given;
  }
}

TEST_F(TAVCommLibTest, TableEntriesAreFoundByTheirProfileOnly) {
  TStringList& table = TAVConnectionTable();
  // A table row is profile, channel, pid and index, joined by \x01.
  TStringList__Add(table, std::string("prof\x01") + "3\x01" + "4242\x01" + "0");
  TStringList__Add(table, std::string("prof2\x01") + "5\x01" + "77\x01" + "-1");
  uint32_t channel = 9, pid = 9;
  long index = 9;
  int32_t position = 9;
  // The outputs start at 9, so the test can see that every one of them is overwritten.
  ASSERT_TRUE(GetConnectionEntry("prof", channel, pid, index, position));
  EXPECT_EQ(channel, 3u);
  EXPECT_EQ(pid, 4242u);
  EXPECT_EQ(index, 0);
  // The first row added comes back with position 0.
  EXPECT_EQ(position, 0);
  ASSERT_TRUE(GetConnectionEntry("prof2", channel, pid, index, position));
  EXPECT_EQ(pid, 77u);
  EXPECT_EQ(index, -1);
  // A prefix of a profile name is not that profile.
  for (const char* absent : {"pro", "prof3", ""}) {
    // A miss still resets every output: channel and pid become 0, and index and position become
    // -1.
    EXPECT_FALSE(GetConnectionEntry(absent, channel, pid, index, position)) << absent;
    EXPECT_EQ(channel, 0u);
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(position, -1);
  }
}

// The record holds the fields as strings. The payload is one count byte followed by each field
// ended by NUL, for example 6 fields with the extra argument and 5 without it.
TEST_F(TAVCommLibTest, QuestionRecordAndPayloadCarryTheFieldsInOrder) {
  TStrings record;
  std::string data;
  const std::string extra = "-v";
  ASSERT_TRUE(BuildQuestionRecord(60, "12", "grp", "q.xml", "prof", &extra, record, data));
  ASSERT_EQ(record.Count(), 6);
  EXPECT_EQ(record[0], "60");
  EXPECT_EQ(record[5], "-v");
  std::string expected(1, '\x06');
  for (const char* field : {"60", "12", "grp", "q.xml", "prof", "-v"}) {
    expected += field;
    expected.push_back('\0');
  }
  EXPECT_EQ(data, expected);
  // The same record and data are reused here, so a count of 5 and a first byte of 5 show that a
  // second build replaces the earlier content instead of adding to it.
  ASSERT_TRUE(BuildQuestionRecord(60, "12", "grp", "q.xml", "prof", nullptr, record, data));
  EXPECT_EQ(record.Count(), 5);
  EXPECT_EQ(data[0], '\x05');
}

TEST_F(TAVCommLibTest, BlockingReplyOverTheLimitFailsWith5And400) {
  server_ = ChannelWithRawPeer(serverRaw_);
  // The reply is queued before the command: it is what the server will answer. One frame
  // holds at most 2044 bytes, so the limit is lowered below it.
  test::WriteAll(serverRaw_, test::Frame(GEN_ACK, std::string(2000, 'x')));
  std::string reply;
  // A limit of 1000 against a 2000-byte answer gives CL_NO_MEMORY with TAV_ERR_COMMLIB_FUNCTION,
  // and the reply is left empty.
  ASSERT_EQ(ExecCmd_OnTakServer(0, server_, CON_OPEN, nullptr, 0, 1000, reply, rec_), CL_NO_MEMORY);
  EXPECT_EQ(rec_.Number, TAV_ERR_COMMLIB_FUNCTION);
  EXPECT_TRUE(reply.empty());
}

TEST_F(TAVCommLibTest, BlockingNackCarriesTheServersRecord) {
  server_ = ChannelWithRawPeer(serverRaw_);
  TAVError sent;
  // The server's refusal is a serialized TAVError: its fields are joined by the \x01 separator and
  // then ended by NUL. The client unpacks Number, Function and Info into rec_.
  SetTAVError("OpenInformixConnection", 85, "nosuch", sent);
  std::string mess;
  ConvertTAVErrorIntoTAVErrorMess('\x01', sent, mess);
  mess.push_back('\0');
  test::WriteAll(serverRaw_, test::Frame(GEN_NACK, mess));
  std::string reply;
  ASSERT_EQ(ExecCmd_OnTakServer(0, server_, CON_OPEN, nullptr, 0, kTakReplyMax, reply, rec_),
            CL_NACK);
  EXPECT_EQ(rec_.Number, 85);
  EXPECT_EQ(rec_.Function, "OpenInformixConnection");
  EXPECT_EQ(rec_.Info, "nosuch");
}

TEST_F(TAVCommLibTest, NonBlockingReplyAndRefusalLeaveTheServerConnected) {
  TwoChannels();
  // The answer is queued on the socket before the client sends its command, and the client reads
  // it after the send.
  test::WriteAll(serverRaw_, test::Frame(GEN_ACK, std::string("done\0", 5)));
  std::string reply;
  ASSERT_EQ(NonBlocking(TAV_RESULTS, 10, reply), 0);
  EXPECT_EQ(reply, std::string("done\0", 5));
  // These four bytes are the command frame the client sent; an empty frame is four bytes long.
  EXPECT_EQ(test::ReadExactly(serverRaw_, 4), test::Frame(TAV_RESULTS, ""));

  std::string refusal = "\x01" "12\x01" "x";  // a NACK: control byte, number, details
  refusal.push_back('\0');
  test::WriteAll(serverRaw_, test::Frame(GEN_NACK, refusal));
  EXPECT_EQ(NonBlocking(TAV_EXEC, 10, reply), CL_NACK);
  // A refusal leaves the server channel registered, killed_ untouched and the upstream channel
  // open.
  EXPECT_NE(GetChannelRecord(server_), nullptr);
  EXPECT_EQ(killed_, 0);
  EXPECT_EQ(upstream_ >= 0, true);
}

// Any frame that arrives on the upstream channel during the wait ends it with CL_CONN_LOST.
// TAV_KILL sets killed and keeps upstream. STS_TERM and GEN_STOP drop upstream and move the state
// to TERM_COMMAND. An unexpected PLN_OPEN is a COMMLIB_FUNCTION error that keeps upstream.
TEST_F(TAVCommLibTest, UpstreamOrdersEndTheWaitAndTheServerConnection) {
  const struct {
    int32_t order;
    int number;
    int killed;
    bool upstreamKept;
    int state;
  } cases[] = {
      {TAV_KILL, TAV_ERR_TAV_KILL_RECEIVED, 1, true, PROG_STATE_NORMAL},
      {STS_TERM, TAV_ERR_TERMINATION_RECEIVED, 0, false, PROG_STATE_TERM_COMMAND},
      {GEN_STOP, TAV_ERR_TERMINATION_RECEIVED, 0, false, PROG_STATE_TERM_COMMAND},
      {PLN_OPEN, TAV_ERR_COMMLIB_FUNCTION, 0, true, PROG_STATE_NORMAL},
  };
  for (const auto& c : cases) {
    ProgState() = PROG_STATE_NORMAL;
    // Fresh channels for each case, because the previous server channel has been released.
    TwoChannels();
    test::WriteAll(upstreamRaw_, test::Frame(c.order, ""));
    std::string reply;
    EXPECT_EQ(NonBlocking(TAV_EXEC, 100, reply), CL_CONN_LOST) << c.order;
    EXPECT_EQ(rec_.Number, c.number) << c.order;
    EXPECT_EQ(killed_, c.killed) << c.order;
    EXPECT_EQ(upstream_ >= 0, c.upstreamKept) << c.order;
    EXPECT_EQ(static_cast<int>(ProgState()), c.state) << c.order;
    // The server was told to end, and its channel is gone.
    EXPECT_EQ(test::ReadExactly(serverRaw_, 8),
              test::Frame(TAV_EXEC, "") + test::Frame(STS_TERM, ""))
        << c.order;
    EXPECT_EQ(GetChannelRecord(server_), nullptr) << c.order;
    if (c.order == PLN_OPEN) {
      EXPECT_NE(rec_.Info.find("RecvMesg, unexpected command (PLN_OPEN"), std::string::npos)
          << rec_.Info;
    }
    if (c.order == TAV_KILL) {
      EXPECT_EQ(rec_.Info, "TAV_KILL");
    }
    // Released only when the call left it open; otherwise it is already -1.
    if (upstream_ >= 0) RelChannel(static_cast<uint32_t>(upstream_));
  }
  // After a termination order every wait is short.
  ProgState() = PROG_STATE_TERM_COMMAND;
  // After a termination order, the default timeout gives way to kEndingTimeout.
  EXPECT_EQ(GetActiveTimeout(kDefaultConnectionTimeout), kEndingTimeout);
}

// A child that sleeps until killed, ignoring SIGTERM; with `dropPeer` it first closes its copy
// of the server channel's other end, so that it does not hold the connection.
// Returns once the child is set up.
pid_t SleepingChild(int peer, bool dropPeer) {
  // The pipe makes the parent wait until the child has closed the peer (when asked) and has
  // ignored SIGTERM. Without it, the test could act on the child before that setup is done.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // Closing the peer here means the child no longer holds the server connection, so it can only
    // claim to hold it.
    if (dropPeer) ::close(peer);
    ::signal(SIGTERM, SIG_IGN);
    [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  // This read blocks until the child writes its byte, that is, until its setup has finished.
  [[maybe_unused]] const ssize_t n = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

// The process id a server claims is acted on only when that process holds the other end of
// the connection: an impostor is never killed (a failure naming why), the holder is.
TEST_F(TAVCommLibTest, TerminatingKillsOnlyTheProcessThatHoldsTheConnection) {
  // The first pass uses an impostor and the second the real holder; each pass builds its own
  // channels and child.
  for (const bool holder : {false, true}) {
    SCOPED_TRACE(holder ? "holder" : "impostor");
    TwoChannels();
    // dropPeer is the opposite of holder: the impostor drops its copy of the server end.
    const pid_t child = SleepingChild(serverRaw_, !holder);
    ASSERT_GT(child, 0);
    ::close(serverRaw_);  // the child's copy (when it kept one) is the only one
    OSError cause;
    // The child's pid is passed as the process id the server claims.
    const bool ended = TerminateTakProcess(server_, static_cast<uint32_t>(child), cause);
    // The channel is released whether or not the kill happened.
    EXPECT_EQ(GetChannelRecord(server_), nullptr) << "the channel is released";
    int status = 0;
    if (holder) {
      EXPECT_TRUE(ended) << cause.Mess << " [" << cause.Info << "]";
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      // waitpid reaps the holder, and WIFSIGNALED shows that a signal ended it.
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      EXPECT_FALSE(ended);
      EXPECT_EQ(cause.Code, EPERM);
      EXPECT_NE(cause.Info.find("not verified as the holder of the connection, so not killed"),
                std::string::npos)
          << cause.Info;
      // WNOHANG returns 0 while the child is still running, which shows the impostor was left
      // alive.
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the impostor was killed";
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    // Released on each pass, because the next pass makes a new upstream channel.
    RelChannel(static_cast<uint32_t>(upstream_));
  }
}

// Shutting down the upstream raw end in both directions makes the client see a lost upstream. The
// call fails with CL_CONN_LOST and Info "WaitForWorkSeconds", sets upstream_ to -1 and moves the
// state to LOST.
TEST_F(TAVCommLibTest, LostUpstreamChannelEndsTheProcessState) {
  TwoChannels();
  ::shutdown(upstreamRaw_, SHUT_RDWR);
  std::string reply;
  EXPECT_EQ(NonBlocking(CON_CLOSE, 100, reply), CL_CONN_LOST);
  EXPECT_EQ(rec_.Number, TAV_ERR_COMMLIB_FUNCTION);
  EXPECT_EQ(rec_.Info, "WaitForWorkSeconds");
  EXPECT_EQ(upstream_, -1);
  EXPECT_EQ(static_cast<int>(ProgState()), PROG_STATE_LOST);
}

TEST_F(TAVCommLibTest, LostServerConnectionIsResult19WithTheChannelGone) {
  TwoChannels();
  ::shutdown(serverRaw_, SHUT_WR);
  std::string reply;
  // Closing only the server's write side gives the client end-of-stream on the server channel.
  // That channel is released, while upstream stays open.
  EXPECT_EQ(NonBlocking(TAV_EXEC, 100, reply), CL_CONN_LOST);
  EXPECT_EQ(rec_.Number, TAV_ERR_COMMLIB_FUNCTION);
  EXPECT_EQ(GetChannelRecord(server_), nullptr);
  EXPECT_EQ(upstream_ >= 0, true);
}

TEST_F(TAVCommLibTest, ConnectionOperationsNeedAnOpenOutput) {
  int32_t upstream = -1;
  int killed = 0;
  // With no CreateOutput call, opening, closing and asking all fail with
  // OUTPUT_DIRECTORY_NOT_OPENED.
  EXPECT_FALSE(OpenConnection(0, 10, 1, "prof", upstream, killed, rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED);
  ExpectCloseAndAskFailWith(TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED);
}

TEST_F(TAVCommLibTest, OpeningAnOpenProfileFailsWith69WithoutTouchingTheNetwork) {
  ASSERT_TRUE(CreateOutput("run", rec_));
  // A listener that would see any connection attempt.
  uint32_t listener = 0;
  // Port 0 gets a free port from the system, and getsockname then reads back the port that was
  // chosen.
  ASSERT_EQ(CreateListenSocket(0, true, listener, 0), 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(GetSocket(listener), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TStringList__Add(TAVConnectionTable(), std::string("prof\x01") + "7\x01" + "0\x01" + "-1");
  int32_t upstream = -1;
  int killed = 0;
  // The table already has "prof", so the open is refused before it connects. CL_TIMEOUT on the
  // listener shows that no connection attempt arrived.
  EXPECT_FALSE(OpenConnection(0, 10, ntohs(addr.sin_port), "prof", upstream, killed, rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_CONNECTION_ALREADY_OPEN);
  std::array<int32_t, 3> ready{};
  EXPECT_EQ(WaitForWork(100, listener, kNoChannel, ready), CL_TIMEOUT);
  CloseOutput("run", rec_);
}

TEST_F(TAVCommLibTest, ClosingOrAskingAProfileWithoutConnectionFailsWith68) {
  ASSERT_TRUE(CreateOutput("run", rec_));
  // The output is open but the table is empty, so the failure is about the missing connection
  // alone.
  ExpectCloseAndAskFailWith(TAV_ERR_CONNECTION_NOT_OPEN);
  CloseOutput("run", rec_);
}

TEST_F(TAVCommLibTest, TestProfileWhileAnOutputIsOpenFailsWith15AndOpensNothing) {
  ASSERT_TRUE(CreateOutput("run", rec_));
  // Counts the entries in Output, so the test can show that the refused TestProfile created no new
  // output.
  const auto before =
      std::distance(fs::directory_iterator(work_ + "/Output"), fs::directory_iterator());
  int32_t upstream = -1;
  int killed = 0;
  EXPECT_FALSE(TestProfile(0, 1, "prof", upstream, killed, rec_));
  EXPECT_EQ(rec_.Number, TAV_ERR_OUTPUT_DIRECTORY_ALREADY_OPENED);
  EXPECT_EQ(std::distance(fs::directory_iterator(work_ + "/Output"), fs::directory_iterator()),
            before);
  std::string name;
  // The output that was open before the refused call is still the current one.
  ASSERT_TRUE(GetCurrentOutputName(name));
  EXPECT_EQ(name, "run");
  CloseOutput("run", rec_);
}

TEST_F(TAVCommLibTest, ShutdownThatCannotRemoveAnEntryStopsInsteadOfLooping) {
  // No output is open: the close fails before it could remove the entry.
  TStringList__Add(TAVConnectionTable(), std::string("prof\x01") + "7\x01" + "0\x01" + "-1");
  int32_t upstream = -1;
  int killed = 0;
  // The shutdown returns false, the entry stays in the table, and no kill is reported.
  EXPECT_FALSE(ShutdownAllConnections(0, upstream, killed));
  EXPECT_EQ(TAVConnectionTable().Count(), 1);
  EXPECT_EQ(killed, 0);
}

TEST_F(TAVCommLibTest, ConnectionStatusListsTheTable) {
  // "b" is added before "a", yet the file lists "a" first, each row ended by a newline.
  TStringList__Add(TAVConnectionTable(), std::string("b\x01") + "2\x01" + "20\x01" + "1");
  TStringList__Add(TAVConnectionTable(), std::string("a\x01") + "1\x01" + "10\x01" + "0");
  std::string path;
  ASSERT_TRUE(GetConnectionStatus(path, rec_)) << rec_.Mess;
  // rfind from position 0 is a prefix test: the file lies under work_/Temp/.
  EXPECT_EQ(path.rfind(work_ + "/Temp/", 0), 0u) << path;
  EXPECT_EQ(test::ReadFileBytes(path), std::string("a\x01"
                                                   "1\x01"
                                                   "10\x01"
                                                   "0\nb\x01"
                                                   "2\x01"
                                                   "20\x01"
                                                   "1\n"));
}

// ---- Generic client commands ----

TEST_F(TAVCommLibTest, GenericCommandReportsItsOwnFailureAsOneComLine) {
  server_ = ChannelWithRawPeer(serverRaw_);
  // A GEN_DATA answer to a generic command is a protocol error.
  test::WriteAll(serverRaw_, test::Frame(GEN_DATA, "unexpected"));
  std::string errors;
  const int rc = ExecCmd_OnServer(0, server_, PRF_GET, nullptr, 0, errors);
  EXPECT_EQ(rc, CL_PROTOCOL);
  TStrings lines;
  // errors is a list of NUL-ended lines; here it holds one line that the client built itself.
  ASSERT_TRUE(SeparateNullTermFields(errors.data(), errors.size(), lines));
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines[0].rfind("15\x01TAV\x01"
                           "COM\x01RecvAckMesg (",
                           0),
            0u)
      << lines[0];
}

TEST_F(TAVCommLibTest, GenericCommandReturnsTheServersNackDataUnchanged) {
  server_ = ChannelWithRawPeer(serverRaw_);
  // An error-line list of the server's making: one line, ended by its NUL.
  std::string nack = "\x01" "85\x01TAV\x01TAV\x01no profile";
  nack.push_back('\0');
  test::WriteAll(serverRaw_, test::Frame(GEN_NACK, nack));
  std::string errors;
  // The server's refusal is returned byte for byte, including its closing NUL.
  EXPECT_EQ(ExecCmd_OnServer(0, server_, PRF_GET, nullptr, 0, errors), CL_NACK);
  EXPECT_EQ(errors, nack);
}

TEST_F(TAVCommLibTest, GenericCommandSucceedsWithTheEmptyErrorList) {
  server_ = ChannelWithRawPeer(serverRaw_);
  test::WriteAll(serverRaw_, test::Frame(GEN_ACK, ""));
  std::string errors = "old";
  EXPECT_EQ(ExecCmd_OnServer(0, server_, PRF_GET, nullptr, 0, errors), 0);
  // "old" is replaced, not added to; a lone NUL is the empty list.
  EXPECT_EQ(errors, std::string(1, '\0'));
}

TEST_F(TAVCommLibTest, ReceivingAFileTheServerDoesNotHaveLeavesNoLocalFile) {
  server_ = ChannelWithRawPeer(serverRaw_);
  const std::string local = work_ + "/Temp/fetched.txt";
  test::WriteFileBytes(local, "stale");
  // A GEN_NODATA answer returns 0 and removes the stale local file.
  test::WriteAll(serverRaw_, test::Frame(GEN_NODATA, ""));
  std::string errors;
  EXPECT_EQ(ExecCmd_ReceiveFileFromServer(0, server_, PLN_GET, nullptr, 0, local.c_str(), errors),
            0);
  EXPECT_FALSE(fs::exists(local));
}

TEST_F(TAVCommLibTest, StreamedMessageBeyondTheLimitIsReadToItsEndAndFailsWith5) {
  server_ = ChannelWithRawPeer(serverRaw_);
  test::WriteAll(serverRaw_, test::Frame(GEN_DATA, "12345") + test::Frame(GEN_DATA, "67890") +
                                 test::Frame(GEN_ACK, "") + test::Frame(GEN_ACK, "next"));
  std::string reply, errors;
  // The limit is 8: the first 5-byte chunk fits, but the second would make 10. The call returns
  // CL_NO_MEMORY with "12345" as the reply, yet it still reads the remaining chunk and the closing
  // GEN_ACK.
  EXPECT_EQ(
      ExecCmd_ReceiveMessageFromServer(0, server_, PLN_LOGFILE, nullptr, 0, true, 8, reply, errors),
      CL_NO_MEMORY);
  EXPECT_EQ(reply, "12345");
  // The stream was consumed: the next reply is the next frame.
  EXPECT_EQ(ExecCmd_ReceiveMessageFromServer(0, server_, PLN_LOGFILE, nullptr, 0, false, 8, reply,
                                             errors),
            0);
  EXPECT_EQ(reply, "next");
}

TEST_F(TAVCommLibTest, StreamedMessageEndsWithNackOrProtocolError) {
  const struct {
    int32_t frame;
    int result;
  } cases[] = {{GEN_NACK, CL_NACK}, {PLN_OPEN, CL_PROTOCOL}};
  for (const auto& c : cases) {
    server_ = ChannelWithRawPeer(serverRaw_);
    // After one data chunk, a GEN_NACK gives CL_NACK, while an unrelated command such as PLN_OPEN
    // gives CL_PROTOCOL.
    test::WriteAll(serverRaw_, test::Frame(GEN_DATA, "ab") + test::Frame(c.frame, ""));
    std::string reply, errors;
    EXPECT_EQ(ExecCmd_ReceiveMessageFromServer(0, server_, PLN_LOGFILE, nullptr, 0, true, 100,
                                               reply, errors),
              c.result)
        << c.frame;
  }
}

TEST_F(TAVCommLibTest, SendingAMessageSendsItAfterTheAcknowledgement) {
  server_ = ChannelWithRawPeer(serverRaw_);
  test::WriteAll(serverRaw_, test::Frame(GEN_ACK, ""));
  std::string errors;
  EXPECT_EQ(ExecCmd_SendMessageToServer(0, server_, PRF_PUT, nullptr, 0, "hello", errors), 0);
  // 4 + 4 + 5 + 4 = 17 bytes: the command, then the message as GEN_DATA after the server's ACK,
  // then the client's own GEN_ACK.
  EXPECT_EQ(test::ReadExactly(serverRaw_, 4 + 4 + 5 + 4),
            test::Frame(PRF_PUT, "") + test::Frame(GEN_DATA, "hello") + test::Frame(GEN_ACK, ""));
}

TEST_F(TAVCommLibTest, SendingAMissingFileTellsTheServerWhy) {
  server_ = ChannelWithRawPeer(serverRaw_);
  test::WriteAll(serverRaw_, test::Frame(GEN_ACK, ""));
  std::string errors;
  const std::string missing = work_ + "/Temp/none.txt";
  // A file that cannot be opened gives a nonzero result and one error line naming SendFile, the
  // path and the command.
  EXPECT_NE(ExecCmd_SendFileToServer(0, server_, PRF_PUT, nullptr, 0, missing.c_str(), 1, errors),
            0);
  TStrings lines;
  ASSERT_TRUE(SeparateNullTermFields(errors.data(), errors.size(), lines));
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_NE(lines[0].find("during SendFile() [" + missing + ", PRF_PUT]"), std::string::npos)
      << lines[0];
  const std::string sent = test::ReadExactly(serverRaw_, 4);
  EXPECT_EQ(sent, test::Frame(PRF_PUT, ""));
  // Only the first two bytes of the NACK frame are read, so only its header is checked.
  const std::string nackHeader = test::ReadExactly(serverRaw_, 2);
  EXPECT_EQ(nackHeader, test::Frame(GEN_NACK, "").substr(0, 2));
}

}  // namespace
}  // namespace tak
