// The component server as a process: the built TAK_INFORMIX started on a socket pair with a
// sandbox installation, a top/work tree, profiles and a question group, driven by a manager
// played through the communication library. Each test checks the replies, the TAV errors of
// the NACKs, the component log and the exit code: the command line, the command loop and its
// protocol violations, the ways the process ends (termination command, lost manager,
// SIGTERM during a running question), the connection open with both locale branches and its
// failures, and questions that succeed or fail.
#include "integration/TakServerFixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Handles.h"
#include "os/ExtProcess.h"

namespace tak {
namespace {

using test::ReadFileBytes;
using test::RunProgram;
using test::TakChild;
using test::WaitForExit;
namespace fs = std::filesystem;

// The results message of a record nobody has filled: five empty texts and status -1.
const std::vector<std::string> kInitialResults = {"", "", "", "", "", "-1"};

class TakInformixTest : public test::TakServerTest {
 protected:
  // Opens the profile's connection; a failed open fails the test.
  void Open(const TakChild& child, const std::string& profile) {
    TAVError err;
    ASSERT_EQ(Command(child, CON_OPEN, {profile}, err), 0)
        << profile << ": " << err.Number << " " << err.Mess << " [" << err.Info << "] " << err.OS.Mess;
  }
  // Waits until `path` exists (at most `seconds`).
  static bool WaitForFile(const std::string& path, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(path) && fs::file_size(path) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the component log of `pid` holds `text`.
  static bool WaitForLog(pid_t pid, const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ComponentLog(pid).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// ---- Command line ----

TEST_F(TakInformixTest, CommandLineUsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* stdoutHas;  // "" = nothing required
    const char* stderrHas;
  } cases[] = {
      {{}, 1, "", "<-s Socket> <-a OutputName> <-b ProfileName>"},
      {{"-?"}, 1, "", "-s : Socket number (internal usage)"},
      {{"-s", "7", "-a", "out"}, 1, "", "usage:"},
      // -V ends the parsing: the -b after it (and its missing argument) is never read.
      {{"-s", "7", "-a", "out", "-V", "-b"}, 0, "TAK_INFORMIX", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    const test::ProgramResult r = RunProgram(S().Root, test::kTakBinary, c.args);
    EXPECT_EQ(r.ExitCode, c.exitCode) << label << r.Err;
    EXPECT_NE(r.Out.find(c.stdoutHas), std::string::npos) << label << r.Out;
    EXPECT_NE(r.Err.find(c.stderrHas), std::string::npos) << label << r.Err;
    if (c.exitCode == 0) {
      EXPECT_EQ(r.Err, "") << label;
    } else {
      EXPECT_EQ(r.Out, "") << label;
    }
  }
}

// ---- Command loop ----

TEST_F(TakInformixTest, ResultsBeforeAnyQuestionReportTheInitialRecord) {
  TakChild child = Start("prof", "results_first");
  EXPECT_EQ(Results(child), kInitialResults);
  EXPECT_EQ(Results(child), kInitialResults) << "the results may be read any number of times";
  EXPECT_EQ(Terminate(child), 0);
  const std::string log = ComponentLog(child.Pid);
  EXPECT_NE(log.find("Start TAK"), std::string::npos) << log;
  EXPECT_NE(log.find("TAV_RESULTS()"), std::string::npos) << log;
  EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
}

TEST_F(TakInformixTest, ProtocolViolationsEndTheProcessWithCode2AndNoReply) {
  struct Case {
    int32_t cmd;
    std::vector<std::string> fields;
    int number;
    const char* logged;  // the command line written before the check
  } cases[] = {
      {CON_OPEN, {"prof", "x"}, 221, "CON_OPEN(prof,x)"},
      {TAV_EXEC, {"60", "1", "itest", "sql_empty.xml"}, 221, "TAV_EXEC(60,1,itest,sql_empty.xml)"},
      {TAV_EXEC, {"60", "1", "itest", "sql_empty.xml", "prof", "a", "b"}, 221, "TAV_EXEC(60,1,itest,sql_empty.xml,prof,a,b)"},
      {TAV_RESULTS, {"x"}, 221, "TAV_RESULTS(x)"},
      {PRF_GET, {"prof"}, 220, "PRF_GET(prof)"},
  };
  for (const Case& c : cases) {
    TakChild child = Start("prof", "violation");
    const std::string data = test::Fields(c.fields);
    ASSERT_EQ(SendMesg(child.Channel, c.cmd, static_cast<int32_t>(data.size()), data.data()), 0) << c.logged;
    EXPECT_EQ(WaitForExit(child.Pid, 30), 2) << c.logged;
    RecvMesgInfo msg;
    EXPECT_EQ(RecvMesg(child.Channel, msg), CL_CONN_LOST) << c.logged << ": no reply, only the closed socket";
    const std::string log = ComponentLog(child.Pid);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged << "\n" << log;
    const std::string line = "TAV Error: " + std::to_string(c.number) + " -> ";
    EXPECT_NE(log.find(line), std::string::npos) << c.logged << "\n" << log;
    EXPECT_NE(log.find(std::string("[") + DecodeCmd(c.cmd) + "]"), std::string::npos) << c.logged << "\n" << log;
    EXPECT_EQ(log.find("End TAK"), std::string::npos) << c.logged << ": no shutdown routine";
  }
}

// ---- Ending the process ----

TEST_F(TakInformixTest, TermCommandEndsWithExitCode0WithAndWithoutConnection) {
  for (const bool open : {false, true}) {
    TakChild child = Start("prof", open ? "term_open" : "term_closed");
    if (open) Open(child, "prof");
    EXPECT_EQ(Terminate(child), 0) << "open=" << open;
    const std::string log = ComponentLog(child.Pid);
    EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
    // The shutdown closes an open connection, and only then.
    EXPECT_EQ(log.find("CloseInformixConnection:TRUE") != std::string::npos, open) << log;
    EXPECT_EQ(log.find("TAV Error: 101"), std::string::npos) << log;
  }
}

TEST_F(TakInformixTest, GenStopEndsLikeTermCommand) {
  TakChild child = Start("prof", "gen_stop");
  ASSERT_EQ(SendMesg(child.Channel, GEN_STOP, 0, nullptr), 0);
  EXPECT_EQ(WaitForExit(child.Pid, 30), 0);
  EXPECT_NE(ComponentLog(child.Pid).find("End TAK"), std::string::npos);
}

TEST_F(TakInformixTest, LostManagerEndsWithExitCode0) {
  TakChild child = Start("prof", "lost");
  Open(child, "prof");
  ASSERT_EQ(RelChannel(child.Channel), 0);
  children_.back().HasChannel = false;
  EXPECT_EQ(WaitForExit(child.Pid, 30), 0);
  const std::string log = ComponentLog(child.Pid);
  EXPECT_NE(log.find("CloseInformixConnection:TRUE"), std::string::npos) << log;
  EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
}

TEST_F(TakInformixTest, SigtermWhileWaitingForACommand) {
  TakChild child = Start("prof", "sigterm_idle");
  Open(child, "prof");
  ASSERT_EQ(::kill(child.Pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(child.Pid, 30), 0);
  const std::string log = ComponentLog(child.Pid);
  EXPECT_NE(log.find("TAV Error: 101 -> A break signal has been received"), std::string::npos) << log;
  EXPECT_NE(log.find("CloseInformixConnection:TRUE"), std::string::npos) << log;
  EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
}

// The manager never identifies itself: the break signal ends the wait for its identification
// at once and the process shuts down as it does from the command loop, without an answer.
TEST_F(TakInformixTest, SigtermWhileWaitingForTheIdentification) {
  TakChild child = Launch("prof", "sigterm_handshake");
  // "Start TAK" is written after the signal handler is in place.
  ASSERT_TRUE(WaitForLog(child.Pid, "Start TAK", 20)) << ReadFileBytes(child.Stderr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(child.Pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(child.Pid, 15), 0);
  const std::string log = ComponentLog(child.Pid);
  EXPECT_NE(log.find("TAV Error: 101 -> A break signal has been received"), std::string::npos) << log;
  EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
  RecvMesgInfo msg;
  EXPECT_EQ(RecvMesg(child.Channel, msg), CL_CONN_LOST) << "the server answered " << DecodeCmd(msg.Cmd);
}

// A question that would run for 30 s: the break signal ends its program and the process
// shuts down at once (the limit below is far under the program's own time).
TEST_F(TakInformixTest, SigtermDuringARunningOsQuestionEndsPromptly) {
  TakChild child = Start("prof", "sigterm_os");
  Open(child, "prof");
  const std::string data = test::Fields({"60", "4", test::kGroup, "os_sleep.xml", "prof"});
  ASSERT_EQ(SendMesg(child.Channel, TAV_EXEC, static_cast<int32_t>(data.size()), data.data()), 0);
  const std::string pidFile = S().Work + "/Output/sigterm_os/sleeper.pid";
  ASSERT_TRUE(WaitForFile(pidFile, 20)) << ComponentLog(child.Pid);
  const pid_t sleeper = static_cast<pid_t>(std::stol(ReadFileBytes(pidFile)));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child.Pid, SIGTERM), 0);
  const int code = WaitForExit(child.Pid, 15);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(code, 0) << "ended after " << seconds << " s";
  const std::string log = ComponentLog(child.Pid);
  EXPECT_NE(log.find("TAV Error: 101 -> A break signal has been received"), std::string::npos) << log;
  EXPECT_NE(log.find("CloseInformixConnection:TRUE"), std::string::npos) << log;
  EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
  EXPECT_TRUE(__WaitForProcessToTerminate(sleeper, 5000)) << "the question's program was left running";
  // The question itself failed: its command was ended by the signal.
  EXPECT_NE(log.find("TAV Error: 202 -> "), std::string::npos) << log;
  EXPECT_NE(log.find("ExecuteInformixQuestion:FALSE"), std::string::npos) << log;
}

TEST_F(TakInformixTest, SigtermDuringALongSqlStatementEndsPromptly) {
  TakChild child = Start("prof", "sigterm_sql");
  Open(child, "prof");
  const std::string data = test::Fields({"60", "9", test::kGroup, "sql_long.xml", "prof"});
  ASSERT_EQ(SendMesg(child.Channel, TAV_EXEC, static_cast<int32_t>(data.size()), data.data()), 0);
  ASSERT_TRUE(WaitForLog(child.Pid, "ExecInformixQuery", 20)) << ComponentLog(child.Pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(child.Pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(child.Pid, 15), 0);
  const std::string log = ComponentLog(child.Pid);
  // The statement was interrupted inside the database layer, not run to its end.
  EXPECT_NE(log.find("DB Error: -213 -> Statement interrupted by user."), std::string::npos) << log;
  EXPECT_NE(log.find("TAV Error: 252 -> "), std::string::npos) << log;
  EXPECT_NE(log.find("ExecuteInformixQuestion:FALSE"), std::string::npos) << log;
  EXPECT_NE(log.find("TAV Error: 101 -> A break signal has been received"), std::string::npos) << log;
  EXPECT_NE(log.find("CloseInformixConnection:TRUE"), std::string::npos) << log;
  EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
}

// ---- Limits the process enforces itself ----

// The ids written by a question's script into its output directory.
std::vector<pid_t> PidsOf(const std::string& file) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFileBytes(file));
  for (long id = 0; in >> id;) pids.push_back(static_cast<pid_t>(id));
  return pids;
}

// Nobody stops the question: one second past its limit of 2 s the process stops it itself,
// with everything it started (also what ignores SIGTERM), answers the command with error 83
// and shuts down.
TEST_F(TakInformixTest, QuestionPastItsTimeLimitIsEndedByTheServerItself) {
  const struct {
    const char* number;
    const char* question;
    const char* output;
    const char* pidFile;  // ids the question's programs wrote, "" for an SQL question
    const char* cause;    // the cause the stopped run left in the log
  } cases[] = {
      {"9", "sql_long.xml", "limit_sql", "", "DB Error: -213 -> Statement interrupted by user."},
      {"12", "os_tree.xml", "limit_os", "tree.pid", "OS Error: 10 -> No child processes [tree.sh]"},
      {"13", "os_stubborn.xml", "limit_stubborn", "stubborn.pid", "OS Error: 10 -> No child processes [stubborn.sh]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    TakChild child = Start("prof", c.output);
    Open(child, "prof");
    const auto start = std::chrono::steady_clock::now();
    TAVError err;
    EXPECT_EQ(Command(child, TAV_EXEC, {"2", c.number, test::kGroup, c.question, "prof"}, err), CL_NACK);
    EXPECT_EQ(err.Number, TAV_ERR_TIMEOUT_EXCEEDED) << err.Mess << " [" << err.Info << "]";
    EXPECT_EQ(err.Info, "Timeout exceeded = 2 [sec]");
    EXPECT_EQ(WaitForExit(child.Pid, 10), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 2.5) << "stopped before its limit";
    EXPECT_LT(seconds, 8) << "ran on long past its limit";
    const std::string log = ComponentLog(child.Pid);
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    EXPECT_NE(log.find("TAV Error: 83 -> The timeout value has been exceeded"), std::string::npos) << log;
    EXPECT_NE(log.find("CloseInformixConnection:TRUE"), std::string::npos) << log;
    EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
    if (*c.pidFile == '\0') continue;
    const std::vector<pid_t> pids = PidsOf(S().Work + "/Output/" + c.output + "/" + c.pidFile);
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) EXPECT_TRUE(__WaitForProcessToTerminate(pid, 2000)) << "process " << pid << " left running";
  }
}

// A manager that keeps its connection and sends nothing: the process ends the session after
// the connection time-out, before and after the identification.
TEST_F(TakInformixTest, SilentManagerIsDroppedAfterTheConnectionTimeout) {
  const std::vector<std::pair<std::string, std::string>> env = {{"CONNECTION_TIMEOUT", "2"}};
  for (const bool identified : {false, true}) {
    SCOPED_TRACE(identified ? "after the identification" : "before the identification");
    TakChild child = identified ? Start("prof", "idle_open", env) : Launch("prof", "idle_handshake", env);
    if (identified) Open(child, "prof");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForExit(child.Pid, 15), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
    const std::string log = ComponentLog(child.Pid);
    EXPECT_NE(log.find("No command from the manager for 2 s (CONNECTION_TIMEOUT): the session is ended"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("End TAK"), std::string::npos) << log;
    if (identified) {
      EXPECT_NE(log.find("CloseInformixConnection:TRUE"), std::string::npos) << log;
    }
  }
}

// ---- Opening the connection ----

TEST_F(TakInformixTest, OpenNegotiatesTheClientLocaleWithTheDatabase) {
  struct Case {
    const char* profile;
    const char* dbLocale;
    const char* encoding;
    const char* clientLocale;  // what a question program sees
    const char* sqlNumber;     // a SELECT of the profile's database
    const char* sqlQuestion;
  } cases[] = {
      {"prof", "en_us.utf8", "KW_UTF8", "en_us.utf8", "1", "sql_empty.xml"},
      {"prof819", "en_us.819", "819", "en_us.819", "2", "sql_pair.xml"},
  };
  for (const Case& c : cases) {
    const std::string output = std::string("locale_") + c.profile;
    TakChild child = Start(c.profile, output);
    Open(child, c.profile);
    const std::string log = ComponentLog(child.Pid);
    EXPECT_NE(log.find(std::string("DB_LOCALE=") + c.dbLocale), std::string::npos) << c.profile << "\n" << log;
    EXPECT_NE(log.find(std::string("Encoding=") + c.encoding), std::string::npos) << c.profile << "\n" << log;
    EXPECT_NE(log.find("InformixVersion=12.10.FC10"), std::string::npos) << c.profile;
    EXPECT_NE(log.find("OpenInformixConnection:TRUE"), std::string::npos) << c.profile;

    TAVError err;
    EXPECT_EQ(Exec(child, "6", "os_env.xml", c.profile, err), 0) << c.profile << ": " << err.Mess;
    std::vector<std::string> results = Results(child);
    ASSERT_EQ(results.size(), 6u) << c.profile;
    EXPECT_EQ(results[5], "0") << c.profile;
    const std::string env = ReadFileBytes(OutputFile(output, results[2]));
    EXPECT_NE(env.find(std::string("CS=NO V=12.10.FC10 CL=") + c.clientLocale), std::string::npos)
        << c.profile << "\n" << env;

    // A SELECT carries the connection's encoding into the data_out document.
    ASSERT_EQ(Exec(child, c.sqlNumber, c.sqlQuestion, c.profile, err), 0) << c.profile << ": " << err.Mess;
    results = Results(child);
    ASSERT_EQ(results.size(), 6u);
    const std::string doc = ReadFileBytes(OutputFile(output, results[2]));
    EXPECT_NE(doc.find(std::string("<o_enc_value o_enc_name=\"KW_ENCODING\"><![CDATA[") + c.encoding + "]]>"),
              std::string::npos) << c.profile << "\n" << doc;
    EXPECT_EQ(Terminate(child), 0) << c.profile;
  }
}

TEST_F(TakInformixTest, OpenFailuresAreNackedAndLeaveNothingOpen) {
  struct Case {
    const char* profile;
    int number;
    const char* function;
    const char* info;
    const char* osMess;  // "" = not checked
  } cases[] = {
      {"remote_onconfig", 41, "OpenInformixConnection", "ONCONFIG=", ""},
      {"unknown_server", 108, "OpenInformixConnection", "nosuchserver", "INFORMIXSERVER not found"},
      {"v14", 260, "CheckUsingRegEx", "^14\\.;12.10.FC10", ""},
      {"nodb", 254, "ConnectAndGetInformixEncoding", "nodb", ""},
  };
  for (const Case& c : cases) {
    TakChild child = Start(c.profile, std::string("openfail_") + c.profile);
    TAVError err;
    EXPECT_EQ(Command(child, CON_OPEN, {c.profile}, err), CL_NACK) << c.profile;
    EXPECT_EQ(err.Number, c.number) << c.profile << ": " << err.Mess;
    EXPECT_EQ(err.Function, c.function) << c.profile;
    EXPECT_EQ(err.Info, c.info) << c.profile;
    if (*c.osMess) {
      EXPECT_EQ(err.OS.Mess, c.osMess) << c.profile;
    }
    const std::string log = ComponentLog(child.Pid);
    EXPECT_NE(log.find("OpenInformixConnection:FALSE"), std::string::npos) << c.profile;
    EXPECT_NE(log.find("TAV Error: " + std::to_string(c.number) + " -> "), std::string::npos) << c.profile;

    // Nothing stays open: a question is refused and a second open is not "already open".
    EXPECT_EQ(Exec(child, "1", "sql_empty.xml", c.profile, err), CL_NACK) << c.profile;
    EXPECT_EQ(err.Number, 68) << c.profile;
    EXPECT_EQ(Command(child, CON_OPEN, {c.profile}, err), CL_NACK) << c.profile;
    EXPECT_EQ(err.Number, c.number) << c.profile;
    EXPECT_EQ(Terminate(child), 0) << c.profile;
    EXPECT_EQ(ComponentLog(child.Pid).find("CloseInformixConnection:TRUE"), std::string::npos) << c.profile;
  }
}

TEST_F(TakInformixTest, RemoteServerWithoutOnconfigOpensAsClientServer) {
  TakChild child = Start("remote", "remote_open");
  Open(child, "remote");
  TAVError err;
  ASSERT_EQ(Exec(child, "6", "os_env.xml", "remote", err), 0) << err.Mess;
  const std::vector<std::string> results = Results(child);
  ASSERT_EQ(results.size(), 6u);
  const std::string env = ReadFileBytes(OutputFile("remote_open", results[2]));
  EXPECT_NE(env.find("CS=YES"), std::string::npos) << env;
  EXPECT_EQ(Terminate(child), 0);
}

TEST_F(TakInformixTest, ConnectionCommandsRefusedByState) {
  TakChild child = Start("prof", "conn_state");
  TAVError err;
  EXPECT_EQ(Command(child, CON_CLOSE, {"prof"}, err), CL_NACK);
  EXPECT_EQ(err.Number, 68);
  EXPECT_EQ(Command(child, CON_OPEN, {"other"}, err), CL_NACK);
  EXPECT_EQ(err.Number, 75);
  EXPECT_EQ(err.Info, "prof <> other");
  Open(child, "prof");
  EXPECT_EQ(Command(child, CON_OPEN, {"prof"}, err), CL_NACK);
  EXPECT_EQ(err.Number, 69);
  EXPECT_EQ(Command(child, CON_CLOSE, {"other"}, err), CL_NACK);
  EXPECT_EQ(err.Number, 75);
  EXPECT_EQ(Command(child, CON_CLOSE, {"prof"}, err), 0) << "the connection stayed open after the refused close";
  EXPECT_EQ(Terminate(child), 0);
}

// ---- Questions ----

TEST_F(TakInformixTest, QuestionBeforeOpenIsRefusedWithoutFiles) {
  TakChild child = Start("prof", "exec_closed");
  TAVError err;
  EXPECT_EQ(Exec(child, "1", "sql_empty.xml", "prof", err), CL_NACK);
  EXPECT_EQ(err.Number, 68);
  const std::vector<std::string> results = Results(child);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_FALSE(results[0].empty());
  EXPECT_FALSE(results[1].empty());
  EXPECT_EQ(results[2], "");
  EXPECT_EQ(results[3], "");
  EXPECT_EQ(results[4], "");
  EXPECT_EQ(results[5], "1");
  EXPECT_TRUE(fs::is_empty(S().Work + "/Output/exec_closed"));
  EXPECT_EQ(Terminate(child), 0);
}

TEST_F(TakInformixTest, EmptySelectGivesStatus0AndNoRows) {
  TakChild child = Start("prof", "empty_select", {{"KEEP_ASCII_FILES", "1"}});
  Open(child, "prof");
  TAVError err;
  ASSERT_EQ(Exec(child, "1", "sql_empty.xml", "prof", err), 0) << err.Mess << " " << err.Info;
  const std::vector<std::string> results = Results(child);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[5], "0");
  const std::string doc = ReadFileBytes(OutputFile("empty_select", results[2]));
  EXPECT_NE(doc.find("<o_records>"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("<o_r>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("customer_num"), std::string::npos) << doc;
  // The kept ASCII files: an empty data file and one header group per column.
  std::string header, dataFile;
  for (const auto& entry : fs::directory_iterator(S().Work + "/Output/empty_select")) {
    if (entry.path().extension() == ".hdr") header = ReadFileBytes(entry.path().string());
    if (entry.path().extension() == ".out") dataFile = entry.path().string();
  }
  EXPECT_EQ(header.rfind("ENCODING=KW_ENCODING\x03KW_UTF8\n", 0), 0u) << header;
  for (const char* line : {"COL_NAME_1=customer_num\n", "COL_NAME_2=fname\n", "COL_FORMAT_2=", "COL_FORMAT_ORG_2="}) {
    EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
  }
  ASSERT_FALSE(dataFile.empty());
  EXPECT_EQ(fs::file_size(dataFile), 0u);
  EXPECT_EQ(Terminate(child), 0);
}

TEST_F(TakInformixTest, SelectRowsAreWrittenWithTheirSeparators) {
  TakChild child = Start("prof819", "pair_select", {{"KEEP_ASCII_FILES", "1"}});
  Open(child, "prof819");
  TAVError err;
  ASSERT_EQ(Exec(child, "2", "sql_pair.xml", "prof819", err), 0) << err.Mess << " " << err.Info;
  const std::vector<std::string> results = Results(child);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[5], "0");
  std::string rows = "<none>";
  for (const auto& entry : fs::directory_iterator(S().Work + "/Output/pair_select")) {
    if (entry.path().extension() == ".out") rows = ReadFileBytes(entry.path().string());
  }
  EXPECT_EQ(rows, "a1\x02" "b1\x01" "a2\x02" "b2\x01");
  EXPECT_EQ(Terminate(child), 0);
}

// Rows of an SQL question go straight into the data document unless the raw files are kept;
// both ways give the same documents, byte for byte, whether the database's text is converted
// (819) or not, for rows, no rows, a statement without rows and a failing statement.
TEST_F(TakInformixTest, StreamedDocumentsEqualThoseWrittenFromTheKeptFiles) {
  const struct {
    const char* Profile;
    const char* Number;
    const char* Question;
    const char* Status;
  } kCases[] = {
      {"prof", "10", "sql_mixed.xml", "0"},  {"prof819", "10", "sql_mixed.xml", "0"},
      {"prof819", "2", "sql_pair.xml", "0"}, {"prof", "1", "sql_empty.xml", "0"},
      {"prof", "11", "sql_update.xml", "0"}, {"prof", "3", "sql_syntax.xml", "1"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> docs[2];
    for (const bool keep : {false, true}) {
      const std::string output = std::string("flows_") + (keep ? "kept_" : "streamed_") + c.Profile;
      std::vector<std::pair<std::string, std::string>> env;
      if (keep) env.emplace_back("KEEP_ASCII_FILES", "1");
      TakChild child = Start(c.Profile, output, env);
      Open(child, c.Profile);
      TAVError err;
      Exec(child, c.Number, c.Question, c.Profile, err);
      const std::vector<std::string> results = Results(child);
      ASSERT_EQ(results.size(), 6u) << c.Question;
      EXPECT_EQ(results[5], c.Status) << c.Profile << " " << c.Question << ": " << err.Mess << " " << err.Info;
      ASSERT_FALSE(results[2].empty()) << c.Profile << " " << c.Question;
      ASSERT_FALSE(results[4].empty()) << c.Profile << " " << c.Question;
      docs[keep].push_back(ReadFileBytes(OutputFile(output, results[2])));
      // The log's lines carry the time of the run, which may differ by a second between the two.
      docs[keep].push_back(std::regex_replace(ReadFileBytes(OutputFile(output, results[4])),
                                              std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} : "), "T : "));
      EXPECT_EQ(Terminate(child), 0);
      fs::remove_all(S().Work + "/Output/" + output);
    }
    EXPECT_EQ(docs[0], docs[1]) << c.Profile << " " << c.Question;
    if (std::string(c.Question) == "sql_mixed.xml") {
      const std::string& doc = docs[0][0];
      EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n') > 20000 * 9, true);
      EXPECT_NE(doc.find("<o_f><![CDATA[row 7 ]]]]><![CDATA[> end]]></o_f>"), std::string::npos);
      EXPECT_NE(doc.find("<o_f><![CDATA[cr\nlf]]></o_f>"), std::string::npos);
      EXPECT_NE(doc.find("<o_f><![CDATA[nulafter]]></o_f>"), std::string::npos) << "a NUL must not cut the row";
      // 0xE9 of the 819 database arrives as U+00E9; the text's own UTF-8 é passes in both.
      const std::string e9 = std::string(c.Profile) == "prof819" ? "\xc3\xa9t\xc3\x83\xc2\xa9" : "\xe9t\xc3\xa9";
      EXPECT_NE(doc.find("<o_f><![CDATA[" + e9 + "]]></o_f>"), std::string::npos) << c.Profile;
    }
  }
}

// The program of an OS question lists the descriptors it was started with: the manager's
// connection, inherited by the component server, is not among them.
TEST_F(TakInformixTest, OsQuestionInheritsNoSocket) {
  ASSERT_TRUE(PutQuestion("os_fds.xml", 10, "informix_os_script", "fds.sh"));
  ASSERT_TRUE(PutScrambled(S().GroupDir + "/fds.sh", "#!/bin/sh\nls -l /proc/$$/fd\n"));
  TakChild child = Start("prof", "os_fds", {{"KEEP_ASCII_FILES", "1"}});
  Open(child, "prof");
  TAVError err;
  ASSERT_EQ(Exec(child, "10", "os_fds.xml", "prof", err), 0) << err.Mess << " " << err.Info;
  std::string listing;
  for (const auto& entry : fs::directory_iterator(S().Work + "/Output/os_fds")) {
    if (entry.path().extension() == ".out") listing = ReadFileBytes(entry.path().string());
  }
  // The listing itself is there (standard output is the data file) ...
  EXPECT_NE(listing.find(" 1 -> "), std::string::npos) << listing;
  // ... and holds no socket.
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  EXPECT_EQ(Terminate(child), 0);
}

TEST_F(TakInformixTest, FailingQuestionsAreNackedWithStatus1AndTheServerGoesOn) {
  TakChild child = Start("prof", "failing");
  Open(child, "prof");
  struct Case {
    const char* number;
    const char* question;
    int error;
    const char* function;
    const char* info;          // "" = not checked
    const char* mess;          // "" = not checked
    const char* outHas;        // in the data_out document; "" = no document expected
    const char* logHas;        // in the data_log document
  } cases[] = {
      {"3", "sql_syntax.xml", 250, "ExecuteInformixQuestion", "3", "", "", "ESQL Error: -201 -> "},
      {"5", "os_exit2.xml", 73, "", "exit2.sh", "Exit code of process unequal zero (2)", "to-stdout",
       "to-stderr"},
      {"7", "bad_type.xml", 102, "ExecuteInformixQuestion", "os_script", "", "", ""},
      {"8", "foreign_type.xml", 102, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    TAVError err;
    EXPECT_EQ(Exec(child, c.number, c.question, "prof", err), CL_NACK) << c.question;
    EXPECT_EQ(err.Number, c.error) << c.question << ": " << err.Mess << " [" << err.Info << "]";
    if (*c.function) {
      EXPECT_EQ(err.Function, c.function) << c.question;
    }
    if (*c.info) {
      EXPECT_EQ(err.Info, c.info) << c.question;
    }
    if (*c.mess) {
      EXPECT_EQ(err.Mess, c.mess) << c.question;
    }
    const std::vector<std::string> results = Results(child);
    ASSERT_EQ(results.size(), 6u) << c.question;
    EXPECT_EQ(results[5], "1") << c.question;
    if (*c.outHas) {
      EXPECT_NE(ReadFileBytes(OutputFile("failing", results[2])).find(c.outHas), std::string::npos) << c.question;
    }
    if (*c.logHas) {
      const std::string log = ReadFileBytes(OutputFile("failing", results[4]));
      EXPECT_NE(log.find(c.logHas), std::string::npos) << c.question << "\n" << log;
    }
  }
  // The server still serves: a good question after the failures.
  TAVError err;
  EXPECT_EQ(Exec(child, "1", "sql_empty.xml", "prof", err), 0) << err.Mess;
  EXPECT_EQ(Terminate(child), 0);
}

// The names in a directory, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TakInformixTest, FullFileSystemFailsAQuestionCleanlyAndTheNextRunsOnceThereIsRoom) {
  const std::string output = "fullfs";
  const std::string dir = S().Work + "/Output/" + output;
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string Dir;
    ~Unmount() { ::umount2(Dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  // Everything is taken before the question runs.
  const std::string filler = dir + "/filler";
  {
    const UniqueFd fd(OpenFd(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(4096, 'f');
    while (WriteAll(fd.get(), block.data(), block.size())) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }

  TakChild child = Start("prof", output);
  Open(child, "prof");
  TAVError err;
  EXPECT_EQ(Exec(child, "1", "sql_empty.xml", "prof", err), CL_NACK);
  EXPECT_EQ(err.OS.Code, ENOSPC) << err.Number << " " << err.Mess << " [" << err.Info << "] " << err.OS.Mess;
  // Nothing of the failed run is left, and no broken document is named.
  EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"filler"});
  std::vector<std::string> results = Results(child);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[2], "");
  EXPECT_EQ(results[4], "");
  EXPECT_EQ(results[5], "1");

  // With room again, a question whose rows fill the file system while they are written
  // fails the same way and leaves nothing; then the next question runs normally.
  fs::remove(filler);
  EXPECT_EQ(Exec(child, "10", "sql_mixed.xml", "prof", err), CL_NACK);
  EXPECT_EQ(err.OS.Code, ENOSPC) << err.Number << " " << err.Mess << " [" << err.Info << "] " << err.OS.Mess;
  results = Results(child);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[2], "");
  EXPECT_EQ(results[5], "1");
  // The log of the run still arrives: the broken data document made room for it.
  ASSERT_FALSE(results[4].empty());
  EXPECT_EQ(NamesIn(dir), std::vector<std::string>{fs::path(results[4]).filename().string()});
  fs::remove(OutputFile(output, results[4]));
  ASSERT_EQ(Exec(child, "1", "sql_empty.xml", "prof", err), 0) << err.Number << " " << err.Mess << " " << err.OS.Mess;
  results = Results(child);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[5], "0");
  EXPECT_TRUE(fs::exists(OutputFile(output, results[2]))) << results[2];
  EXPECT_TRUE(fs::exists(OutputFile(output, results[4]))) << results[4];
  EXPECT_EQ(Terminate(child), 0);
}

}  // namespace
}  // namespace tak
