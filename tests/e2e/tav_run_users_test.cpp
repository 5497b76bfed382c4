// `tav run` in the deployment's two-user layout: the component listener runs as one user (the
// service user), `tav run` as another (the operator), and both share the top/work tree through
// a group they belong to. The tree is laid out as a package lays it out: owned by the service
// user and the shared group, directories group-writable and setgid (so what either user
// creates stays in the group), files group-readable and -writable. A question over its time
// limit must end with everything it started although the operator may not signal the service
// user's processes. Needs root (users are created and removed); skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ProgramRun.h"
#include "support/NetSupport.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

const std::string kShare = TAK_SOURCE_DIR "/share";
constexpr const char* kGroup = "takrun";
constexpr const char* kServiceUser = "takrun_svc";
constexpr const char* kOperator = "takrun_op";

// Processes whose command line holds `text`.
std::vector<pid_t> ProcessesWith(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::ReadFileBytes(entry.path().string() + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (cmdline.find(text) != std::string::npos && ProcessRunning(pid)) found.push_back(pid);
  }
  return found;
}

// The command prefix that runs a program as `user` with the shared group.
std::string AsUser(const std::string& user) {
  return std::string("setpriv --reuid=") + user + " --regid=" + kGroup + " --init-groups ";
}

ProgramRun Sh(const std::string& command) { return RunCommand(command); }

class TavRunUsersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    RemoveUsers();
    ready_ = Sh(std::string("groupadd ") + kGroup).Status == 0 &&
             Sh(std::string("useradd -M -N -g ") + kGroup + " -s /usr/sbin/nologin " +
                kServiceUser)
                     .Status == 0 &&
             Sh(std::string("useradd -M -N -g ") + kGroup + " -s /usr/sbin/nologin " + kOperator)
                     .Status == 0;
    ASSERT_TRUE(ready_) << "cannot create the users";
    dir_ = new test::ScopedTempDir("tav_run_users");
    BuildTree();
  }
  static void TearDownTestSuite() {
    if (listener_ > 0) {
      ::kill(listener_, SIGTERM);
      ::waitpid(listener_, nullptr, 0);
      listener_ = -1;
    }
    delete dir_;
    dir_ = nullptr;
    if (::geteuid() == 0) RemoveUsers();
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create users";
    ASSERT_TRUE(ready_ && listener_ > 0) << "the suite could not be set up";
  }

  static void RemoveUsers() {
    Sh(std::string("userdel ") + kServiceUser + " 2>/dev/null");
    Sh(std::string("userdel ") + kOperator + " 2>/dev/null");
    Sh(std::string("groupdel ") + kGroup + " 2>/dev/null");
  }

  static std::string Path(const std::string& name) { return dir_->Path(name); }
  static std::string Trees() {
    return " --top " + Quote(Path("top")) + " --work " + Quote(Path("work"));
  }
  static ProgramRun Tav(const std::string& args, const std::string& user = "") {
    return Sh((user.empty() ? "" : AsUser(user)) + Quote(kBin + "tav") + " " + args + Trees());
  }

  // The sandbox, the tree with the sample group and a group whose question starts a child
  // and sleeps, set up by root and then handed to the service user and the shared group.
  static void BuildTree() {
    const ProgramRun sandbox =
        Sh(Quote(kBin + "mksandbox") + " --script " + Quote(kShare + "/sandbox/sample.sql") +
           " " + Quote(Path("informix")));
    ASSERT_EQ(sandbox.Status, 0) << sandbox.Out << sandbox.Err;
    const std::map<std::string, std::string> settings = SandboxSettings(sandbox.Out);
    ProgramRun step = Tav("setup --share " + Quote(kShare));
    ASSERT_EQ(step.Status, 0) << step.Out << step.Err;
    std::string create = "profile create first --template informix";
    for (const std::string& variable : SandboxProfileVariables(settings, "stores")) create += " " + Quote(variable);
    step = Tav(create);
    ASSERT_EQ(step.Status, 0) << step.Out << step.Err;
    step = Tav("group install " + Quote(kShare + "/groups/informix"));
    ASSERT_EQ(step.Status, 0) << step.Out << step.Err;
    const std::string slow = Path("slow");
    fs::create_directories(slow);
    ASSERT_TRUE(WriteScriptQuestion(kShare, slow, "tree", "9002",
                                    "#!/bin/sh\nsleep 600 &\necho $$ $! > tree.pid\nsleep 600\nwait\n"));
    step = Tav("group install " + Quote(slow));
    ASSERT_EQ(step.Status, 0) << step.Out << step.Err;

    port_ = test::FreeLoopbackPort();
    fs::create_directories(Path("listener"));
    test::WriteFileBytes(Path("config.txt"), "TAV_TopDir=" + Path("top") +
                                                 "\nTAV_WorkDir=" + Path("work") +
                                                 "\nTAK_PortNr=" + std::to_string(port_) + "\n");
    test::WriteFileBytes(Path("listener/enabled.txt"), "# this machine only\n");
    // The layout the package makes: the service user's, shared with the group.
    const std::string root = Quote(dir_->path());
    step = Sh(std::string("chown -R ") + kServiceUser + ":" + kGroup + " " + root +
              " && chmod -R g+rwX " + root + " && find " + root +
              " -type d -exec chmod g+s {} +");
    ASSERT_EQ(step.Status, 0) << step.Err;

    listener_ = ::fork();
    if (listener_ == 0) {
      if (::chdir(Path("listener").c_str()) != 0) ::_exit(126);
      if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
        ::_exit(126);
      const std::string gid = std::string("--regid=") + kGroup;
      const std::string uid = std::string("--reuid=") + kServiceUser;
      const std::string listener = kBin + "tak_listener";
      const std::string config = Path("config.txt");
      ::execlp("setpriv", "setpriv", uid.c_str(), gid.c_str(), "--init-groups", listener.c_str(),
               "-p", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(test::WaitForPort(port_, 10)) << "the listener did not start";
  }

  static inline test::ScopedTempDir* dir_ = nullptr;
  static inline bool ready_ = false;
  static inline int port_ = 0;
  static inline pid_t listener_ = -1;
};

// The operator's run is answered through the service user's component server; a question over
// its limit fails the run with 83, and nothing of it is left a few seconds later although the
// operator could not have killed it.
TEST_F(TavRunUsersTest, QuestionOverItsLimitEndsWithItsProcessTreeAcrossUsers) {
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run =
      Tav("run --profile first --output shared --time-limit 2 --json --config " +
              Quote(Path("config.txt")) + " informix/version.xml slow/tree.xml",
          kOperator);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.Status, 2) << run.Out << run.Err;
  EXPECT_LT(seconds, 2 + 3 + 2 + 5) << "tav ran on long past the question's limit";
  EXPECT_EQ(JsonChecks(run.Out,
                       {"[r['status'] for r in d['results']] == ['answered', 'timed_out']",
                        "d['results'][1]['error_number'] == 83",
                        "'not ended' not in d['results'][1]['error_text']"}),
            "")
      << run.Err;
  // The question ran as the service user, in the output the operator's run opened.
  const std::string pidFile = Path("work") + "/Output/shared/tree.pid";
  struct stat st {};
  ASSERT_EQ(::stat(pidFile.c_str(), &st), 0) << "the question did not start";
  const passwd* service = ::getpwnam(kServiceUser);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(st.st_uid, service->pw_uid);
  std::istringstream ids(test::ReadFileBytes(pidFile));
  std::vector<pid_t> tree;
  for (long id = 0; ids >> id;) tree.push_back(static_cast<pid_t>(id));
  ASSERT_EQ(tree.size(), 2u) << "the question did not start";
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ProcessesWith("-a shared ").empty();
    for (pid_t pid : tree) gone = gone && !ProcessRunning(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "something of the question is still running\n"
                    << RunCommand("ps -eo pid,ppid,pgid,user,stat,args").Out;
  // Every file of the output can be packed by the operator.
  const ProgramRun pack = Tav("output pack shared", kOperator);
  EXPECT_EQ(pack.Status, 0) << pack.Out << pack.Err;
}

}  // namespace
}  // namespace tak
