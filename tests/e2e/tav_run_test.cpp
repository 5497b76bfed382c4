// `tav run` and `tav profile test` from end to end, the way the system is deployed: a stand-in
// Informix installation, a top/work tree set up by `tav setup` with the sample question group,
// the component listener on a free loopback port sharing the configuration, and `tav run`
// starting one component server per profile through it. The service document is validated
// with libxml2 against the DTD it carries and the packed Output.tar listed with GNU tar.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ProgramRun.h"
#include "support/NetSupport.h"
#include "support/TestSupport.h"
#include "support/UserSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// TAK_SOURCE_DIR comes from the build; share holds the sandbox SQL script and the question groups
// installed below.
const std::string kShare = TAK_SOURCE_DIR "/share";

// The value of "NAME: value" lines of the summary.
std::string SummaryValue(const std::string& out, const std::string& name) {
  // The name goes into the pattern unescaped; "archive" and "service document" have no regex
  // metacharacters. regex_match needs the whole line, and " *" drops the spaces after the colon,
  // so "archive: /w/Output.tar" gives "/w/Output.tar". When no line matches, an empty string is
  // returned.
  const std::regex line("^" + name + ": *(.*)$");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) return m[1];
  }
  return {};
}

// Component servers still running for output `output`.
int ServersOf(const std::string& output) {
  // Numeric entries under /proc are processes, and their cmdline holds arguments separated by
  // NULs, which become spaces here. The final NUL turns into a space too, so "-a NAME " also
  // matches when NAME is the last argument. The trailing space stops "slow" from matching "slowx".
  // Each candidate is confirmed with ProcessRunning before it counts.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::ReadFileBytes(entry.path().string() + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find("-a " + output + " ") != std::string::npos &&
        ProcessRunning(static_cast<pid_t>(std::stol(name))))
      ++n;
  }
  return n;
}

// GNU tar, the system's own.
ProgramRun Tar(const std::vector<std::string>& args) {
  // Each argument is quoted and joined into one command line for RunCommand.
  std::string command = "tar";
  for (const std::string& a : args) command += " " + Quote(a);
  return RunCommand(command);
}

// All fixture state is static and built once for the suite: one temporary tree, the sandbox
// installation, the profiles and groups, and one listener process. Every test shares them, which
// is why each test uses its own output name.
class TavRunTest : public ::testing::Test {
 protected:
  // The order is required. The sandbox settings feed the profiles, setup makes the trees that
  // profiles and groups are installed into, and the configuration must hold the port before the
  // listener starts.
  static void SetUpTestSuite() {
    dir_ = new test::ScopedTempDir("tav_run_e2e");
    // The listener never runs as root: as root, the suite runs as a user of its own, the
    // programs it starts (and so the listener and its component servers) with it.
    if (test::RunningAsRoot()) {
      user_ = new test::ScopedTestUser("takrun");
      ASSERT_TRUE(user_->Ok()) << "no user for the suite";
      // The temporary directory is given to the user before switching, so programs running as that
      // user can write there. BecomeKeepingRoot keeps the way back that TearDownTestSuite takes
      // with ReturnToRoot.
      user_->Own(dir_->path());
      ASSERT_TRUE(user_->BecomeKeepingRoot());
      // Commands capture their output through files in the working directory.
      cwd_ = new test::ScopedChdir(dir_->path());
    }
    // SandboxSettings parses what mksandbox prints into the settings that SandboxProfileVariables
    // turns into each profile's variables.
    const ProgramRun sandbox =
        RunProgram("mksandbox", {"--script", kShare + "/sandbox/sample.sql", Path("informix")});
    ASSERT_EQ(sandbox.Status, 0) << sandbox.Out << sandbox.Err;
    const std::map<std::string, std::string> settings = SandboxSettings(sandbox.Out);
    const ProgramRun setup = RunProgram("tav", Trees({"setup", "--share", kShare}));
    ASSERT_EQ(setup.Status, 0) << setup.Out << setup.Err;
    // Two profiles of the sandbox server, and one whose database the server does not know.
    for (const auto& [profile, database] : std::vector<std::pair<std::string, std::string>>{
             {"first", "stores"}, {"second", "stores"}, {"nodb", "nosuchdb"}}) {
      std::vector<std::string> create{"profile", "create", profile, "--template", "informix"};
      // nodb gets a database the sandbox server does not have, so later tests see its connection
      // fail while first and second open.
      for (const std::string& variable : SandboxProfileVariables(settings, database)) create.push_back(variable);
      const ProgramRun made = RunProgram("tav", Trees(create));
      ASSERT_EQ(made.Status, 0) << made.Out << made.Err;
    }
    const ProgramRun group =
        RunProgram("tav", Trees({"group", "install", kShare + "/groups/informix"}));
    ASSERT_EQ(group.Status, 0) << group.Out << group.Err;
    // A group with a question that runs far longer than any limit given here.
    const std::string slow = Path("slow");
    fs::create_directories(slow);
    // The script writes its shell's pid to sleeper.pid in the output directory and then execs
    // sleep. The recorded pid is therefore that of sleep itself, which tests check has been
    // stopped.
    ASSERT_TRUE(WriteScriptQuestion(kShare, slow, "sleeper", "9001", "#!/bin/sh\necho $$ > sleeper.pid\nexec sleep 60\n"));
    const ProgramRun slowGroup = RunProgram("tav", Trees({"group", "install", slow}));
    ASSERT_EQ(slowGroup.Status, 0) << slowGroup.Out << slowGroup.Err;

    // The listener, in its own directory with the shared configuration and the address filter.
    port_ = test::FreeLoopbackPort();
    fs::create_directories(Path("listener"));
    // The listener gets this file with -p and tav run gets it with --config, so both agree on the
    // trees and the port.
    test::WriteFileBytes(Path("config.txt"), "TAV_TopDir=" + Path("top") +
                                                 "\nTAV_WorkDir=" + Path("work") +
                                                 "\nTAK_PortNr=" + std::to_string(port_) + "\n");
    test::WriteFileBytes(Path("listener/enabled.txt"), "# this machine only\n");
    // Spawned from the listener directory, so its spawn.out, spawn.err and enabled.txt all live
    // there.
    listener_ = Spawn(Path("listener"), {kBin + "tak_listener", "-p", Path("config.txt")});
    ASSERT_TRUE(test::WaitForPort(port_, 10)) << "the listener did not start";
  }
  // The listener is stopped with SIGTERM and reaped first. ReturnToRoot runs before dir_ is
  // deleted, and user_ is deleted last.
  static void TearDownTestSuite() {
    if (listener_ > 0) {
      ::kill(listener_, SIGTERM);
      ::waitpid(listener_, nullptr, 0);
    }
    delete cwd_;
    cwd_ = nullptr;
    if (user_ != nullptr) {
      EXPECT_TRUE(user_->ReturnToRoot());
    }
    delete dir_;
    dir_ = nullptr;
    delete user_;
    user_ = nullptr;
  }

  static std::string Path(const std::string& name) { return dir_->Path(name); }
  static std::vector<std::string> Trees(std::vector<std::string> args) {
    args.insert(args.end(), {"--top", Path("top"), "--work", Path("work")});
    return args;
  }
  // Puts "run" in front and appends --config plus the tree options. For example, Run({"q"}) gives
  // run q --config CFG --top TOP --work WORK.
  static std::vector<std::string> Run(std::vector<std::string> args) {
    args.insert(args.begin(), "run");
    args.insert(args.end(), {"--config", Path("config.txt")});
    return Trees(args);
  }
  // Starts a program in `dir` with its output in files there.
  static pid_t Spawn(const std::string& dir, std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    FILE* out = std::freopen("spawn.out", "w", stdout);
    FILE* err = std::freopen("spawn.err", "w", stderr);
    if (!out || !err) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }

  static inline test::ScopedTempDir* dir_ = nullptr;
  static inline test::ScopedTestUser* user_ = nullptr;
  static inline test::ScopedChdir* cwd_ = nullptr;
  static inline int port_ = 0;
  // -1 means no listener was started; TearDownTestSuite only signals a positive pid.
  static inline pid_t listener_ = -1;
};

TEST_F(TavRunTest, SampleGroupOverTwoProfilesIsPackedWithAValidServiceDocument) {
  const ProgramRun run =
      RunProgram("tav", Run({"--profile", "first", "--profile", "second", "--output", "sample",
                             "--group", "informix", "--time-limit", "60", "--pack"}));
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  // One line per question and profile: 6 questions of the sample group, 2 profiles.
  EXPECT_EQ(test::Occurrences(run.Out, "  answered  "), 12) << run.Out;
  EXPECT_NE(run.Out.find("12 question runs: 12 answered, 0 failed; 2 of 2 connections opened"),
            std::string::npos)
      << run.Out;
  // The summary names the archive on an "archive:" line.
  const std::string archive = SummaryValue(run.Out, "archive");
  ASSERT_EQ(archive, Path("work") + "/Output/sample/Output.tar");
  const ProgramRun listing = Tar({"-tf", archive});
  ASSERT_EQ(listing.Status, 0) << listing.Err;
  // Each question run adds one *_out.xml member, and the archive carries exactly one service
  // document.
  EXPECT_EQ(test::Occurrences(listing.Out, "_out.xml\n"), 12) << listing.Out;
  ASSERT_EQ(test::Occurrences(listing.Out, "kw_service_"), 1) << listing.Out;
  // The service document, taken out of the archive, is valid and records both connections.
  const std::string unpacked = Path("unpacked");
  fs::create_directories(unpacked);
  const ProgramRun extract = Tar({"-xf", archive, "-C", unpacked});
  ASSERT_EQ(extract.Status, 0) << extract.Err;
  // Only the file name of the summary's service document path is used, because the document is
  // read from the extracted copy.
  const std::string service =
      fs::path(SummaryValue(run.Out, "service document")).filename().string();
  const std::string spec = unpacked + "/" + service;
  EXPECT_TRUE(test::ValidXmlDocument(spec)) << spec;
  const std::string doc = test::ReadFileBytes(spec);
  EXPECT_NE(doc.find("<c_profile_name>first</c_profile_name>"), std::string::npos);
  EXPECT_NE(doc.find("<c_profile_name>second</c_profile_name>"), std::string::npos);
  // No event is recorded when every connection opened and every question was answered.
  EXPECT_EQ(test::Occurrences(doc, "<event "), 0);
  EXPECT_EQ(ServersOf("sample"), 0);
}

// With --json stdout is one JSON document; the result lines go to standard error.
TEST_F(TavRunTest, JsonSummaryAndAProfileThatCannotBeOpened) {
  const ProgramRun run =
      RunProgram("tav", Run({"--profile", "nodb", "--profile", "first", "--output", "withfail",
                             "--json", "informix/version.xml"}));
  // Here status 4 comes with one profile that could not be connected while the other answered its
  // question.
  EXPECT_EQ(run.Status, 4) << run.Out << run.Err;
  EXPECT_NE(run.Err.find("cannot open the connection of profile nodb"), std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("first  informix/version.xml  answered  "), std::string::npos) << run.Err;
  // Prefix of a Python call that fullmatches a UTC timestamp with milliseconds and a trailing Z.
  // Each check below appends the field and the closing parenthesis. The checks are Python
  // expressions over the parsed document d, and an empty result from JsonChecks means all of them
  // held.
  const char* iso = "__import__('re').fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z', ";
  EXPECT_EQ(
      JsonChecks(run.Out,
                 {"d['format'] == 'tav-run/1' and d['complete'] and not d['interrupted']",
                  "d['exit_status'] == 4",
                  "(d['questions'], d['answered'], d['failed'], d['timed_out'], d['not_run']) == "
                  "(1, 1, 0, 0, 0)",
                  "(d['profiles'], d['connections_opened']) == (2, 1)",
                  "[(c['profile'], c['opened']) for c in d['connections']] == "
                  "[('nodb', False), ('first', True)]",
                  "d['connections'][0]['error_number'] > 0 and d['connections'][0]['error_text']",
                  "(d['connections'][1]['error_number'], d['connections'][1]['error_text']) == (0, '')",
                  "len(d['results']) == 1",
                  "[(r['profile'], r['group'], r['question'], r['question_number'], r['status'], "
                  "r['exit_status'], r['error_number']) for r in d['results']] == "
                  "[('first', 'informix', 'version.xml', '1001', 'answered', 0, 0)]",
                  std::string(iso) + "d['results'][0]['start'])",
                  std::string(iso) + "d['results'][0]['end'])",
                  "d['results'][0]['start'] <= d['results'][0]['end'] and "
                  "d['results'][0]['seconds'] >= 0",
                  "d['results'][0]['data_out'].endswith('.xml') and "
                  "d['results'][0]['data_log'].endswith('.xml')",
                  "d['output'].endswith('/Output/withfail') and d['archive'] == ''"}),
      "");
  // The path is cut from the raw JSON text, so a path containing an escaped quote would not be
  // found.
  const std::regex serviceField("\"service_document\": \"([^\"]+)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.Out, m, serviceField)) << run.Out;
  const std::string spec = m[1];
  EXPECT_TRUE(test::ValidXmlDocument(spec)) << spec;
  const std::string doc = test::ReadFileBytes(spec);
  // The single event belongs to the profile whose connection failed.
  EXPECT_EQ(test::Occurrences(doc, "<event "), 1) << doc;
  EXPECT_NE(doc.find("e_c_profile_name=\"nodb\""), std::string::npos) << doc;
  EXPECT_EQ(ServersOf("withfail"), 0);
}

// Every way a run can end leaves exactly one JSON document on stdout that says how.
TEST_F(TavRunTest, JsonDocumentInEveryExitPath) {
  // A port reported free that nothing binds, so connecting to it finds no listener.
  const int closedPort = test::FreeLoopbackPort();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> checks;
  } cases[] = {
      {"answered",
       {"--profile", "first", "--output", "json_ok", "--pack", "informix/version.xml",
        "informix/databases.xml"},
       0,
       {"d['exit_status'] == 0", "[r['status'] for r in d['results']] == ['answered'] * 2",
        "d['archive'].endswith('/Output.tar')"}},
      {"timed out",
       {"--profile", "first", "--output", "json_slow", "--time-limit", "2", "slow/sleeper.xml",
        "informix/version.xml"},
       2,
       {"d['exit_status'] == 2", "(d['failed'], d['timed_out'], d['not_run']) == (2, 1, 1)",
        "[r['status'] for r in d['results']] == ['timed_out', 'not_run']",
        "d['results'][0]['error_number'] == 83",
        "'Timeout exceeded = 2 [sec]' in d['results'][0]['error_text']",
        "d['results'][1]['error_text'] == 'the connection is gone'",
        "d['results'][1]['start'] == '' and d['results'][1]['exit_status'] == -1"}},
      {"no listener",
       {"--profile", "first", "--output", "json_nolistener", "--port",
        std::to_string(closedPort), "informix/version.xml"},
       4,
       {"d['exit_status'] == 4 and d['connections_opened'] == 0 and d['results'] == []",
        "[(c['opened'], c['error_number']) for c in d['connections']] == [(False, 79)]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // --json is added to every case, so each exit path is checked through its JSON document.
    args.push_back("--json");
    const ProgramRun run = RunProgram("tav", Run(args));
    EXPECT_EQ(run.Status, c.status) << run.Out << run.Err;
    EXPECT_EQ(JsonChecks(run.Out, c.checks), "") << run.Err;
  }
}

TEST_F(TavRunTest, QuestionOverItsTimeLimitFailsTheRunWithStatus2) {
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run =
      RunProgram("tav", Run({"--profile", "first", "--output", "slow", "--time-limit", "2",
                             "slow/sleeper.xml", "informix/version.xml"}));
  EXPECT_EQ(run.Status, 2) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("first  slow/sleeper.xml  error 83: The timeout value has been exceeded"),
            std::string::npos)
      << run.Out;
  // The connection is gone with its server: the next question is not run.
  EXPECT_NE(run.Out.find("first  informix/version.xml  not run: the connection is gone"),
            std::string::npos)
      << run.Out;
  // Well under the 60 s sleep, showing that the 2 s limit cut the question off.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30);
  EXPECT_EQ(ServersOf("slow"), 0);
  // The question ran in the output directory, so its pid file is there. The pid is that of sleep
  // itself, so the check shows the question's own program was stopped, not just its shell.
  const std::string pid = test::ReadFileBytes(Path("work") + "/Output/slow/sleeper.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(ProcessRunning(static_cast<pid_t>(std::atol(pid.c_str()))))
      << "the question's program is still running";
}

TEST_F(TavRunTest, TermSignalStopsTheRunningServersAndClosesTheServiceDocument) {
  // Spawned rather than run to completion, because SIGTERM must arrive mid-run; its output lands
  // in spawn.out of the suite directory.
  const pid_t tav = Spawn(
      Path("."), {kBin + "tav", "run", "--profile", "first", "--profile", "second", "--output",
                  "stopped", "--time-limit", "120", "--config", Path("config.txt"), "--top",
                  Path("top"), "--work", Path("work"), "slow/sleeper.xml"});
  // Wait until the question runs, then stop the run as a service manager would.
  for (int i = 0; i < 100 && !fs::exists(Path("work") + "/Output/stopped/sleeper.sh"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The wait above polls for up to 10 s, in 100 ms steps, for the question's script to appear. The
  // extra 300 ms lets it start running before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(tav, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(tav, &status, 0), tav);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string out = test::ReadFileBytes(Path("spawn.out"));
  EXPECT_NE(out.find("error 100: A termination command has been received"), std::string::npos)
      << out;
  // The run stopped during first's question, so second's is reported as not run.
  EXPECT_NE(out.find("second  slow/sleeper.xml  not run: the run was interrupted"),
            std::string::npos)
      << out;
  const std::string spec = SummaryValue(out, "service document");
  EXPECT_TRUE(test::ValidXmlDocument(spec)) << spec;
  // At least one event records the interruption.
  EXPECT_GE(test::Occurrences(test::ReadFileBytes(spec), "<event "), 1);
  EXPECT_EQ(ServersOf("stopped"), 0);
}

// A peer that takes the connection and never identifies itself: nothing bounds that wait
// but the user, whose Ctrl-C must end it.
TEST_F(TavRunTest, SigintDuringAConnectThatHangsEndsTheRunWith130) {
  // Binding to port 0 on loopback gets a free port, which getsockname reads back. tav is pointed
  // at it with --port, and no --config is given.
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(peer, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const pid_t tav =
      Spawn(Path("."), {kBin + "tav", "run", "--profile", "first", "--output", "hanging", "--port",
                        std::to_string(ntohs(addr.sin_port)), "--json", "--top", Path("top"),
                        "--work", Path("work"), "informix/version.xml"});
  // Once the connection is taken, tav waits for the identification that never comes.
  pollfd ready{peer, POLLIN, 0};
  // Waits up to 20 s for tav to connect. The connection is accepted but never written to, so tav
  // stays waiting.
  ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "tav did not connect";
  const int taken = ::accept4(peer, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(taken, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(tav, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(tav, &status, 0), tav);
  // taken is closed only after waitpid, so it is the signal, not the peer closing, that must end
  // the wait.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
  ::close(taken);
  ::close(peer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // complete still holds because no question had started. The one connection is reported as not
  // opened, with an error number.
  EXPECT_EQ(JsonChecks(test::ReadFileBytes(Path("spawn.out")),
                       {"d['exit_status'] == 130 and d['interrupted'] and d['complete']",
                        "[c['opened'] for c in d['connections']] == [False]",
                        "d['connections'][0]['error_number'] > 0",
                        "[r['status'] for r in d['results']] == []"}),
            "")
      << test::ReadFileBytes(Path("spawn.err"));
}

// The first Ctrl-C stops the running server (STS_TERM, then 3 s before its tree is killed); a
// second one during that wait ends tav at once, and the server it had started still goes.
TEST_F(TavRunTest, SecondSigintEndsTheRunAtOnce) {
  const pid_t tav = Spawn(Path("."), {kBin + "tav", "run", "--profile", "first", "--output",
                                      "twice", "--time-limit", "120", "--json", "--config",
                                      Path("config.txt"), "--top", Path("top"), "--work",
                                      Path("work"), "slow/sleeper.xml"});
  // Waits up to 10 s for the pid file to have content, which shows the sleeper has started.
  const std::string pidFile = Path("work") + "/Output/twice/sleeper.pid";
  for (int i = 0; i < 100 && test::ReadFileBytes(pidFile).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string sleeper = test::ReadFileBytes(pidFile);
  ASSERT_FALSE(sleeper.empty()) << "the question did not start";
  ASSERT_EQ(::kill(tav, SIGINT), 0);
  // The second signal comes 1 s after the first, inside the 3 s wait the comment above describes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(tav, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(tav, &status, 0), tav);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // Unlike the single-signal case, complete is false here.
  EXPECT_EQ(JsonChecks(test::ReadFileBytes(Path("spawn.out")),
                       {"d['exit_status'] == 130 and d['interrupted'] and not d['complete']"}),
            "");
  bool gone = false;
  // The server and the sleep process may outlive tav, so this polls for up to 10 s until both are
  // gone.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ServersOf("twice") == 0 && !ProcessRunning(static_cast<pid_t>(std::atol(sleeper.c_str())));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the component server or its question was left running\n" << RunCommand("ps -eo pid,ppid,pgid,stat,args").Out;
}

TEST_F(TavRunTest, ProfileTestOpensAndClosesAConnection) {
  const ProgramRun ok =
      RunProgram("tav", Trees({"profile", "test", "first", "--config", Path("config.txt")}));
  EXPECT_EQ(ok.Status, 0) << ok.Out << ok.Err;
  // A profile whose database exists opens and closes its connection.
  EXPECT_NE(ok.Out.find("profile first: connection opened and closed"), std::string::npos);
  const ProgramRun bad =
      RunProgram("tav", Trees({"profile", "test", "nodb", "--config", Path("config.txt")}));
  // nodb's database is unknown to the server, so its test fails with status 1.
  EXPECT_EQ(bad.Status, 1) << bad.Out << bad.Err;
  EXPECT_NE(bad.Err.find("profile nodb cannot be connected"), std::string::npos) << bad.Err;
}

// Each case is missing a required option, gives two selections, or passes an invalid value, name,
// path or profile. Every one must fail with status 1 and the given message on standard error.
TEST_F(TavRunTest, UsageErrorsExitWith1) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--output", "x", "informix/version.xml"}, "usage: tav run"},
      {{"--profile", "first", "informix/version.xml"}, "usage: tav run"},
      {{"--profile", "first", "--output", "x"}, "usage: tav run"},
      {{"--profile", "first", "--output", "x", "--group", "informix", "informix/version.xml"},
       "usage: tav run"},
      {{"--profile", "first", "--output", "../x", "informix/version.xml"},
       "not a legal output name"},
      {{"--profile", "first", "--output", "x", "--time-limit", "soon", "informix/version.xml"},
       "--time-limit"},
      {{"--profile", "first", "--output", "x", "--port", "70000", "informix/version.xml"},
       "--port"},
      {{"--profile", "first", "--output", "x", "../etc/passwd"}, "GROUP/QUESTION.xml"},
      {{"--profile", "nosuch", "--output", "x", "informix/version.xml"}, "profile nosuch"},
      {{"--profile", "first", "--output", "x", "informix/missing.xml"}, "cannot be read"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram("tav", Run(c.args));
    EXPECT_EQ(run.Status, 1) << c.message << "\n" << run.Err;
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
  }
  // Without --time-limit the connection time-out is the limit; 0 there gives none.
  const test::ScopedEnv noTimeout("CONNECTION_TIMEOUT", "0");
  const ProgramRun run = RunProgram("tav", Run({"--profile", "first", "--output", "x", "informix/version.xml"}));
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_NE(run.Err.find("CONNECTION_TIMEOUT"), std::string::npos) << run.Err;
}

// A run directory made of real `tav run --json --pack` documents: host alpha's first attempt
// could not open profile nodb, its second (into the same output) asked again what was not
// answered; `tav runs` merges the attempts and `tav export` still reads the directory.
TEST_F(TavRunTest, RunDirectoryOfRealAttemptsIsMergedIntoAManifest) {
  const std::string runs = Path("runs/r1");
  fs::create_directories(runs + "/alpha");
  const ProgramRun first =
      RunProgram("tav", Run({"--profile", "first", "--profile", "nodb", "--output", "fleet_r1", "--json", "--pack",
                             "informix/version.xml"}));
  // The first attempt cannot open nodb and ends with 4, as in the JSON test above. The second asks
  // only first, into the same output, and ends with 0.
  ASSERT_EQ(first.Status, 4) << first.Err;
  test::WriteFileBytes(runs + "/alpha/summary.1.json", first.Out);
  const ProgramRun second = RunProgram(
      "tav", Run({"--profile", "first", "--output", "fleet_r1", "--json", "--pack", "informix/version.xml"}));
  ASSERT_EQ(second.Status, 0) << second.Err;
  test::WriteFileBytes(runs + "/alpha/summary.json", second.Out);
  // The run directory takes its name, r1, as the run id, and each subdirectory as a host. alpha
  // holds both attempts' summaries and the archive; beta holds only an unreachable document.
  fs::copy_file(Path("work") + "/Output/fleet_r1/Output.tar", runs + "/alpha/Output.tar");
  fs::create_directories(runs + "/beta");
  test::WriteFileBytes(runs + "/beta/unreachable.json",
                       "{\"host\": \"beta\", \"error\": \"UNREACHABLE\", \"time\": \"2026-01-01T00:00:00Z\"}");
  const ProgramRun merge = RunProgram("tav", {"runs", "merge", runs});
  ASSERT_EQ(merge.Status, 0) << merge.Err;
  // Records list alpha's profiles and then beta with "*" placeholders. nodb stays
  // connection_failed because the second attempt did not ask it.
  EXPECT_EQ(JsonChecks(test::ReadFileBytes(runs + "/manifest.json"),
                       {"d['run_id'] == 'r1'",
                        "[(r['host'], r['profile'], r['question'], r['status'], r['attempt']) for r in d['records']] == "
                        "[('alpha', 'first', 'version.xml', 'answered', 1), "
                        "('alpha', 'nodb', 'version.xml', 'connection_failed', 1), "
                        "('beta', '*', '*', 'unreachable', 0)]",
                        "d['records'][0]['output'] == 'fleet_r1' and d['records'][0]['question_number'] == '1001'",
                        "d['records'][0]['data_out'].endswith('_out.xml')",
                        "d['records'][1]['error_number'] > 0",
                        "[(h['host'], h['reachable'], h['attempts']) for h in d['hosts']] == "
                        "[('alpha', True, 2), ('beta', False, 0)]"}),
            "");
  // Status 2 from runs status and pending reflects the question nodb has still not answered;
  // pending prints it as profile and group/question.
  EXPECT_EQ(RunProgram("tav", {"runs", "status", runs}).Status, 2);
  const ProgramRun pending = RunProgram("tav", {"runs", "pending", runs, "--host", "alpha"});
  EXPECT_EQ(pending.Status, 2);
  EXPECT_EQ(pending.Out, "nodb informix/version.xml\n");
  // The jsonl export tags each record with the run id, host and profile taken from the directory.
  const ProgramRun exported = RunProgram("tav", {"export", "--format", "jsonl", runs});
  ASSERT_EQ(exported.Status, 0) << exported.Err;
  EXPECT_NE(exported.Out.find("\"tav_run\":\"r1\",\"tav_host\":\"alpha\",\"tav_profile\":\"first\""),
            std::string::npos)
      << exported.Out.substr(0, 400);
}

}  // namespace
}  // namespace tak
