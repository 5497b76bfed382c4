// A component listener for the connection-client tests: the built tak_listener program on a
// free loopback port with the suite's configuration, serving the suite's top tree, where the
// interface tak_informix is the built component server. The manager side runs in the test
// process with an upstream channel whose other end the test holds, so that it can send the
// orders a calling process would send (TAV_KILL, STS_TERM). Run as root, the listener runs as
// a user of the suite's own, which owns the suite's trees, and the test process acts as that
// user while a test runs, so that the outputs it makes are writable by the servers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commlib/ChannelTestSupport.h"
#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "manager/TAV_CommLib.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_Service.h"
#include "os/ExtProcess.h"
#include "integration/TakServerFixture.h"
#include "support/NetSupport.h"
#include "support/UserSupport.h"

namespace tak::test {

inline const std::string kListenerBinary = TAK_BINARY_DIR "/bin/tak_listener";

// The ids of every process whose command line contains `needle` (other than this one).
inline std::vector<pid_t> ProcessesWith(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFileBytes(entry.path().string() + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid() && cmdline.find(needle) != std::string::npos &&
        !__HasProcessTerminated(pid))
      found.push_back(pid);
  }
  return found;
}

// True once no process's command line contains `needle` (at most `seconds`).
inline bool NoProcessWithin(const std::string& needle, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ProcessesWith(needle).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// True once the process has ended (at most `seconds`).
inline bool WaitUntilGone(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!__HasProcessTerminated(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ConnectionTest : public TakServerTest {
 public:
  static void SetUpTestSuite() {
    TakServerTest::SetUpTestSuite();
    if (!suite_ || !suite_->Ok) return;
    // The listener starts TOP/Interfaces/<interface>: there it must be the component server.
    std::string iface;
    BuildInterfaceFSpec("tak_informix", iface);
    std::filesystem::remove(iface);
    std::filesystem::copy_file(kTakBinary, iface);
    std::filesystem::permissions(iface, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    // The address filter admits nobody beyond the peers it always admits (127.0.0.1).
    WriteFileBytes(S().Root + "/enabled.txt", "# only this machine\n");
    port_ = FreeLoopbackPort();
    WriteFileBytes(S().Config, "TAV_TopDir=" + S().Top + "\nTAV_WorkDir=" + S().Work +
                                   "\nTraceLevel=0x6000\nTAK_PortNr=" + std::to_string(port_) +
                                   "\n");
    std::vector<std::string> args = {"-p", S().Config};
    if (RunningAsRoot()) {
      user_ = new ScopedTestUser("takcon");
      if (!user_->Ok()) return;
      user_->Own(S().Root);
      args.insert(args.end(), {"-u", user_->Name()});
    }
    listener_ = SpawnProgram(S().Root, kListenerBinary, args, -1, S().Root + "/listener.out",
                             S().Root + "/listener.err");
    listenerUp_ = WaitForPort(port_, 10);
  }
  static void TearDownTestSuite() {
    if (listener_ > 0) {
      ::kill(listener_, SIGTERM);
      WaitForExit(listener_, 10);
    }
    listener_ = -1;
    TakServerTest::TearDownTestSuite();
    delete user_;
    user_ = nullptr;
  }

 protected:
  void SetUp() override {
    TakServerTest::SetUp();
    ASSERT_TRUE(listenerUp_) << "the listener did not start: "
                             << ReadFileBytes(S().Root + "/listener.err");
    if (user_ != nullptr) {
      // The user's working directory: the process list is read through files made there.
      cwd_.emplace(S().Root);
      ASSERT_TRUE(user_->ActAsUser());
    }
    ResetConnectionClient();
    InitXML();
    // The upstream channel: the test writes raw frames on its other end.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    uint32_t channel = 0;
    ASSERT_EQ(GetChannel('S', true, channel), 0);
    ASSERT_EQ(SetSocket(channel, sv[0]), 0);
    upstream_ = static_cast<int32_t>(channel);
    upstreamRaw_ = sv[1];
  }
  void TearDown() override {
    int killed = 0;
    if (OutputDirOpened()) ShutdownAllConnections(0, upstream_, killed);
    TAVError ignored;
    if (!CurrentServiceFSpec().empty()) CloseXMLOutput(ignored);
    UnLockCurrentOutput();
    ResetOutputStateForTest();
    ResetConnectionClient();
    if (upstreamRaw_ >= 0) ::close(upstreamRaw_);
    for (pid_t pid : helpers_) WaitForExit(pid, 30);
    if (user_ != nullptr) {
      EXPECT_TRUE(user_->ActAsRoot());
      cwd_.reset();
    }
    TakServerTest::TearDown();
  }

  // Creates output `name` and opens its service document.
  void OpenRunOutput(const std::string& name) {
    ASSERT_TRUE(CreateOutput(name, rec_)) << rec_.Mess;
    ASSERT_TRUE(OpenXMLOutput(name, rec_)) << rec_.Mess;
    service_ = CurrentServiceFSpec();
  }
  bool Open(const std::string& profile, unsigned long timeout = 60) {
    return OpenConnection(0x4000, timeout, port_, profile, upstream_, killed_, rec_);
  }
  bool Ask(const std::string& profile, const std::string& question, const std::string& number,
           unsigned long timeLimit) {
    TStrings record;
    std::string data;
    BuildQuestionRecord(timeLimit, number, kGroup, question, profile, nullptr, record, data);
    return ExecuteQuestion(0x4000, record, data.data(), static_cast<int32_t>(data.size()),
                           upstream_, killed_, rec_);
  }
  bool Close(const std::string& profile) {
    return CloseConnection(0x4000, 60, profile, upstream_, killed_, rec_);
  }
  // Writes `frame` on the upstream channel after `seconds`, from a helper process, while the
  // test process waits inside the connection client.
  void SendUpstreamLater(int32_t cmd, double seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const std::string f = Frame(cmd, "");
      [[maybe_unused]] const ssize_t n = ::write(upstreamRaw_, f.data(), f.size());
      ::_exit(0);
    }
    helpers_.push_back(pid);
  }
  // The pid of the server serving `profile` (0 when it has no connection).
  static pid_t ServerPid(const std::string& profile) {
    uint32_t channel = 0, pid = 0;
    long index = -1;
    int32_t position = -1;
    GetConnectionEntry(profile, channel, pid, index, position);
    return static_cast<pid_t>(pid);
  }

  static inline ScopedTestUser* user_ = nullptr;
  static inline pid_t listener_ = -1;
  static inline int port_ = 0;
  static inline bool listenerUp_ = false;
  std::optional<ScopedChdir> cwd_;
  int32_t upstream_ = -1;
  int upstreamRaw_ = -1;
  int killed_ = 0;
  std::string service_;
  std::vector<pid_t> helpers_;
  TAVError rec_;
};

}  // namespace tak::test
