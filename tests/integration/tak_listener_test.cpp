// The component listener with real sockets on loopback and real component servers: the built
// tak_listener program on a free port, started in a directory of its own, with the stand-in
// installation, profiles and question group of the component server fixture. The test plays
// the manager through the communication library, from peer addresses it binds itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <pwd.h>
#include <grp.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "integration/TakServerFixture.h"
#include "os/ExtProcess.h"
#include "support/UserSupport.h"

namespace tak::test {
namespace {

const std::string kListenerBinary = TAK_BINARY_DIR "/bin/tak_listener";
const std::string kTavBinary = TAK_BINARY_DIR "/bin/tav";

// Descriptors a process holds (entries of /proc/PID/fd).
int CountDescriptors(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    (void)entry;
    ++count;
  }
  return ec ? -1 : count;
}

// Live (not yet reaped or running) children of a process, from the parent field of every
// /proc/N/stat.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

// True once the process has ended (a zombie that its parent has not collected yet counts as
// ended), at most `seconds`.
bool EndsWithin(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!__HasProcessTerminated(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The login name of a user id.
std::string UserNameOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "";
}

// The own host's address as the IP filter sees it.
std::string OwnAddress() {
  std::string own;
  GetServerIpAddress(own);
  return own;
}

// The first IPv4 address of an interface other than loopback; empty when there is none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A TCP connect to `address`:`port` from any local address: the socket, or -1 with errno.
int ConnectTo(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The "Name:\t..." line of /proc/PID/status, without the name.
std::string StatusLine(pid_t pid, const std::string& name) {
  std::istringstream in(ReadFileBytes("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

// How a listener is started for a test: ListenerRun().Configured("KEY=1\n").OnPort(p) ...
struct ListenerRun {
  std::vector<std::pair<std::string, std::string>> Env;  // set in its environment
  int Port = 0;                    // -P; 0 picks a free port
  std::string Config;              // lines added to the suite's configuration
  std::vector<std::string> Args;   // further options
  bool WithUser = true;            // -u the suite's user, when the tests run as root

  ListenerRun& Environment(std::vector<std::pair<std::string, std::string>> env) {
    Env = std::move(env);
    return *this;
  }
  ListenerRun& OnPort(int port) {
    Port = port;
    return *this;
  }
  ListenerRun& Configured(std::string lines) {
    Config = std::move(lines);
    return *this;
  }
  ListenerRun& Adding(std::vector<std::string> args) {
    Args = std::move(args);
    return *this;
  }
  ListenerRun& WithoutUser() {
    WithUser = false;
    return *this;
  }
};

class ListenerTest : public TakServerTest {
 protected:
  static void SetUpTestSuite() {
    TakServerTest::SetUpTestSuite();
    if (suite_ == nullptr || !suite_->Ok) return;
    // The installed interface is the built component server, as `tav setup` links it.
    std::string iface;
    BuildInterfaceFSpec("tak_informix", iface);
    fs::remove(iface);
    fs::create_symlink(kTakBinary, iface);
    // A question whose program ignores SIGTERM and sits in a process group of its own: only
    // an end of the whole process tree takes it away.
    ASSERT_TRUE(PutQuestion("os_stubborn.xml", 12, "informix_os_script", "stubborn.sh"));
    ASSERT_TRUE(PutScrambled(S().GroupDir + "/stubborn.sh",
                             "#!/bin/sh\ntrap '' TERM\necho $$ > stubborn.pid\nexec sleep 30\n"));
    // Started as root, the listener must be given a user to run as: one of the suite's own,
    // which owns the trees its component servers write into.
    if (RunningAsRoot()) {
      user_ = new ScopedTestUser("taklst");
      if (user_->Ok()) user_->Own(S().Root);
    }
  }
  static void TearDownTestSuite() {
    TakServerTest::TearDownTestSuite();
    delete user_;
    user_ = nullptr;
  }

  void SetUp() override {
    TakServerTest::SetUp();
    ASSERT_TRUE(!RunningAsRoot() || (user_ != nullptr && user_->Ok())) << "no user for the listener";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = S().Root + "/run_" + info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The filter admits the loopback network 127.0.0.0/24 for the component service; other
    // loopback networks (127.0.1.0/24) stay outside.
    WriteFileBytes(dir_ + "/enabled.txt", "Begin: TAK\n127.0.0.0 255.255.255.0\nEnd\n");
    if (user_ != nullptr) user_->Own(dir_);
  }

  void TearDown() override {
    for (uint32_t channel : channels_) RelChannel(channel);
    channels_.clear();
    for (int fd : raw_) ::close(fd);
    raw_.clear();
    if (listener_ > 0 && ProcessAlive(listener_)) {
      ::kill(listener_, SIGKILL);
      ::waitpid(listener_, nullptr, 0);
    }
    for (pid_t pid : servers_) {
      if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
    }
    TakServerTest::TearDown();
  }

  // The user the listener runs as: the suite's user as root, else this process's.
  uid_t ListenerUid() const { return user_ != nullptr ? user_->Uid() : ::geteuid(); }
  gid_t ListenerGid() const { return user_ != nullptr ? user_->Gid() : ::getegid(); }

  // Starts the listener without waiting for it: the suite's configuration with the run's
  // lines as dir_/config.txt.
  pid_t SpawnListener(const ListenerRun& run) {
    config_ = dir_ + "/config.txt";
    WriteFileBytes(config_, ReadFileBytes(S().Config) + run.Config);
    fs::remove(dir_ + "/listener.out");
    std::vector<std::string> args = {"-p", config_, "-P", std::to_string(run.Port)};
    if (run.WithUser && user_ != nullptr) args.insert(args.end(), {"-u", user_->Name()});
    args.insert(args.end(), run.Args.begin(), run.Args.end());
    return SpawnProgram(dir_, kListenerBinary, args, -1, dir_ + "/listener.out", dir_ + "/listener.err", run.Env);
  }

  // Starts the listener and waits for it to report where it listens (port_ is its port).
  void StartListener(const ListenerRun& run = {}) {
    listener_ = SpawnListener(run);
    ASSERT_GT(listener_, 0);
    const std::regex line("listening on port ([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string out = ReadFileBytes(dir_ + "/listener.out");
      if (std::regex_search(out, m, line)) {
        port_ = std::stoi(m[1]);
        return;
      }
      if (out.find("listening on socket") != std::string::npos) return;
      if (::waitpid(listener_, nullptr, WNOHANG) == listener_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "listener did not start: " << ReadFileBytes(dir_ + "/listener.err") << Trace();
  }

  std::string Trace() const { return ReadFileBytes(dir_ + "/tak_listener.log"); }

  // Waits until the listener's trace holds `text`.
  bool WaitForTrace(const std::string& text, double seconds = 20) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Trace().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until the listener has no live child.
  bool WaitForNoChildren(double seconds = 20) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ChildrenOf(listener_).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A TCP socket bound to `source` and connected to the listener; -1 on failure.
  int ConnectRaw(const std::string& source) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port_));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Takes a connected socket as a channel and answers the listener's identification: the
  // channel, or kNoChannel.
  uint32_t Identify(int fd) {
    uint32_t channel = 0;
    EXPECT_EQ(GetChannel('S', true, channel), 0);
    EXPECT_EQ(SetSocket(channel, fd), 0);
    channels_.push_back(channel);
    uint32_t pid = 0;
    EXPECT_EQ(CheckVersion(channel, nullptr, pid), 0) << "no identification from the listener";
    EXPECT_EQ(pid, static_cast<uint32_t>(listener_));
    EXPECT_EQ(SendPidMesg(channel), 0);
    return channel;
  }

  // Connects from `source` and answers the listener's identification: the channel, or
  // kNoChannel.
  uint32_t Connect(const std::string& source = "127.0.0.1") {
    const int fd = ConnectRaw(source);
    EXPECT_GE(fd, 0) << "connect from " << source;
    if (fd < 0) return kNoChannel;
    return Identify(fd);
  }

  // The same over the listener's Unix-domain socket, through the library's client connect.
  uint32_t ConnectUnix(const std::string& path) {
    uint32_t channel = kNoChannel;
    EXPECT_EQ(LocalClientSocket(path.c_str(), channel), 0) << path;
    if (channel != kNoChannel) channels_.push_back(channel);
    return channel;
  }

  // INTF_GET with (output, profile): 0 (ACK) or 16 (NACK, the listener's error in `err`).
  // The output directory belongs to the listener's user, as the manager running as that user
  // would make it.
  int IntfGet(uint32_t channel, const std::string& output, const std::string& profile, TAVError& err) {
    fs::create_directories(S().Work + "/Output/" + output);
    if (user_ != nullptr) user_->Own(S().Work + "/Output/" + output);
    return RequestRaw(channel, Fields({output, profile}), err);
  }
  int RequestRaw(uint32_t channel, const std::string& data, TAVError& err) {
    std::string reply;
    return ExecCmd_OnTakServer(0, channel, INTF_GET, data.data(), static_cast<int32_t>(data.size()), 8192, reply,
                               err);
  }
  int Stop(uint32_t channel, TAVError& err) {
    std::string reply;
    return ExecCmd_OnTakServer(0, channel, GEN_STOP, nullptr, 0, 8192, reply, err);
  }

  // The identification with the started component server; its process id.
  uint32_t Reconnect(uint32_t channel) {
    EXPECT_EQ(SendIdentString(channel, true), 0);
    uint32_t pid = 0;
    EXPECT_EQ(CheckVersion(channel, nullptr, pid), 0);
    if (pid != 0) servers_.push_back(static_cast<pid_t>(pid));
    return pid;
  }

  // After the connect: INTF_GET and the identification. The server's pid (0 on failure).
  uint32_t StartSession(uint32_t channel, const std::string& output, const std::string& profile) {
    if (channel == kNoChannel) return 0;
    TAVError err;
    const int rc = IntfGet(channel, output, profile, err);
    EXPECT_EQ(rc, 0) << err.Number << " " << err.Mess << " [" << err.Info << "]";
    if (rc != 0) return 0;
    return Reconnect(channel);
  }

  // A whole session start: connect, INTF_GET, identification. The server's pid (0 on failure).
  uint32_t OpenSession(const std::string& output, const std::string& profile, uint32_t& channel,
                       const std::string& source = "127.0.0.1") {
    channel = Connect(source);
    return StartSession(channel, output, profile);
  }

  // Ends a session with STS_TERM and waits for its server to be gone.
  void EndSession(uint32_t channel, uint32_t pid) {
    EXPECT_EQ(SendMesg(channel, STS_TERM, 0, nullptr), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ProcessAlive(static_cast<pid_t>(pid)) && std::chrono::steady_clock::now() < deadline) {
      // A zombie of the listener still answers kill(0); the listener's reaping ends it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(ProcessAlive(static_cast<pid_t>(pid)));
    Forget(channel);
  }

  // The component server of a session, for the fixture's command helpers.
  static TakChild Server(uint32_t pid, uint32_t channel) {
    TakChild child;
    child.Pid = static_cast<pid_t>(pid);
    child.Channel = channel;
    child.HasChannel = true;
    return child;
  }

  void Forget(uint32_t channel) {
    RelChannel(channel);
    channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
  }

  int WaitForListenerExit(double seconds = 20) {
    const int status = WaitForExit(listener_, seconds);
    listener_ = -1;
    return status;
  }

  // Runs the built tav with `args` and the listener's configuration and trees, as the
  // listener's user (the manager on a database machine runs as the user the listener runs
  // as), in dir_/tav. Standard output and error together in Out.
  ProgramResult RunTav(std::vector<std::string> args) const {
    args.insert(args.end(), {"--config", config_, "--top", S().Top, "--work", S().Work});
    const std::string dir = dir_ + "/tav";
    fs::create_directories(dir);
    if (user_ != nullptr) user_->Own(dir);
    std::vector<std::string> store = {kTavBinary};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0 || (user_ != nullptr && !user_->BecomeInChild())) ::_exit(126);
      const int out = ::open("tav.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ProgramResult result;
    result.ExitCode = WaitForExit(pid, 120);
    result.Out = ReadFileBytes(dir + "/tav.out");
    return result;
  }

  // The line of the listener's trace that gives its limits, as numbers by name.
  std::map<std::string, long> Limits() const {
    const std::regex line("handshakes: ([0-9]+) at a time, ([0-9]+) per peer, ([0-9]+) s");
    std::smatch m;
    const std::string trace = Trace();
    if (!std::regex_search(trace, m, line)) return {};
    return {{"pending", std::stol(m[1])}, {"pending per peer", std::stol(m[2])}, {"handshake", std::stol(m[3])}};
  }

  static inline ScopedTestUser* user_ = nullptr;
  std::string dir_;
  std::string config_;
  pid_t listener_ = -1;
  int port_ = 0;
  std::vector<uint32_t> channels_;
  std::vector<int> raw_;  // raw sockets closed at the end
  std::vector<pid_t> servers_;
};

// ---- A session through the listener ----

TEST_F(ListenerTest, StartsComponentServerWithTheConnection) {
  StartListener();
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_session", "prof", channel);
  ASSERT_NE(pid, 0u);
  // The server is the listener's child and owns the connection: the listener holds no
  // descriptor of it any more.
  const std::vector<pid_t> children = ChildrenOf(listener_);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0], static_cast<pid_t>(pid));
  // It is the installed interface, with the connection, the names and the listener's
  // configuration file and trace level.
  const std::vector<std::string> argv = Split(ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline"), '\0');
  std::string iface;
  BuildInterfaceFSpec("tak_informix", iface);
  ASSERT_GE(argv.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 11),
            (std::vector<std::string>{iface, "-s", argv[2], "-a", "o_session", "-b", "prof", "-p", config_, "-t",
                                      "0x6000"}));

  TAVError err;
  ASSERT_EQ(Command(Server(pid, channel), CON_OPEN, {"prof"}, err), 0) << err.Mess;
  ASSERT_EQ(Exec(Server(pid, channel), "1", "sql_empty.xml", "prof", err), 0) << err.Mess;
  const std::vector<std::string> results = Results(Server(pid, channel));
  ASSERT_GE(results.size(), 6u);
  EXPECT_TRUE(fs::exists(OutputFile("o_session", results[2]))) << results[2];
  ASSERT_EQ(Command(Server(pid, channel), CON_CLOSE, {"prof"}, err), 0) << err.Mess;
  EndSession(channel, pid);

  const std::string ended = "session 1 ended: pid " + std::to_string(pid) + ", peer 127.0.0.1, profile prof, exit status 0";
  EXPECT_TRUE(WaitForTrace(ended)) << Trace();
  EXPECT_NE(Trace().find("session 1: peer 127.0.0.1, output o_session, profile prof, interface tak_informix -> pid " +
                         std::to_string(pid)),
            std::string::npos)
      << Trace();
  // The server ran with the listener's configuration file.
  EXPECT_NE(ComponentLog(static_cast<pid_t>(pid)).find("Start TAK"), std::string::npos);
}

TEST_F(ListenerTest, StartedServerHoldsNoOtherDescriptorOfTheListener) {
  StartListener();
  // A second connection in its handshake while the session starts: the server must not
  // inherit it (nor the listening socket).
  const uint32_t waiting = Connect();
  ASSERT_NE(waiting, kNoChannel);
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_fds", "prof", channel);
  ASSERT_NE(pid, 0u);
  std::vector<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(entry.path(), lec).string();
    if (target.rfind("socket:", 0) == 0) sockets.push_back(target);
  }
  EXPECT_EQ(sockets.size(), 1u) << "the server holds more sockets than its own connection";
  EndSession(channel, pid);
}

// ---- Who may connect and who may stop it ----

TEST_F(ListenerTest, RefusesPeerOutsideTheFilter) {
  const std::string own = OwnAddress();
  if (own.rfind("127.0.1.", 0) == 0) GTEST_SKIP() << "own host address " << own << " puts 127.0.1.5 in the own network";
  StartListener();
  // A peer bound to 127.0.1.5: the kernel accepts, the listener closes without a word.
  const int refused = ConnectRaw("127.0.1.5");
  ASSERT_GE(refused, 0) << "cannot bind 127.0.1.5";
  char byte = 0;
  EXPECT_EQ(RetryOnEintr([&] { return ::recv(refused, &byte, 1, 0); }), 0) << "the refused peer received data";
  ::close(refused);
  EXPECT_TRUE(WaitForTrace("connection refused by the IP filter")) << Trace();
  // The same from 127.0.0.2, inside the filter, gets the identification.
  const uint32_t admitted = Connect("127.0.0.2");
  EXPECT_NE(admitted, kNoChannel);
  EXPECT_TRUE(ChildrenOf(listener_).empty());
}

TEST_F(ListenerTest, GenStopOverTcpIsRefusedByDefault) {
  StartListener();
  const uint32_t control = Connect("127.0.0.1");
  TAVError err;
  EXPECT_EQ(Stop(control, err), CL_NACK);
  EXPECT_EQ(err.Number, TAV_ERR_NOT_VALID_ADMINISTRATOR);
  EXPECT_EQ(err.Info, "GEN_STOP from 127.0.0.1: stopping over TCP is off (TAK_NetworkStop)");
  EXPECT_TRUE(WaitForTrace("request of 127.0.0.1 refused (GEN_STOP)")) << Trace();
  // Still serving.
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_tcp_stop", "prof", channel);
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
  EXPECT_TRUE(ProcessAlive(listener_));
}

TEST_F(ListenerTest, GenStopFromLocalPeerEndsListenerAndKeepsSessions) {
  StartListener(ListenerRun().Configured("TAK_NetworkStop=1\n"));
  uint32_t session = 0;
  const uint32_t pid = OpenSession("o_stop", "prof", session);
  ASSERT_NE(pid, 0u);

  const uint32_t control = Connect("127.0.0.1");
  TAVError err;
  std::string reply;
  EXPECT_EQ(Stop(control, err), 0) << err.Mess;
  EXPECT_EQ(WaitForListenerExit(), 0);
  EXPECT_NE(Trace().find("GEN_STOP from 127.0.0.1: the listener ends"), std::string::npos) << Trace();
  // The running session outlives the listener and still answers.
  ASSERT_TRUE(ProcessAlive(static_cast<pid_t>(pid)));
  EXPECT_EQ(Command(Server(pid, session), CON_OPEN, {"prof"}, err), 0) << err.Mess;
  EXPECT_EQ(SendMesg(session, STS_TERM, 0, nullptr), 0);
  // The server is now nobody's child here: wait for it to disappear.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ProcessAlive(static_cast<pid_t>(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(ListenerTest, GenStopFromRemotePeerIsRefused) {
  // Even with stopping over TCP switched on: 127.0.0.2 passes the filter but is not the
  // host's own address.
  StartListener(ListenerRun().Configured("TAK_NetworkStop=1\n"));
  const uint32_t control = Connect("127.0.0.2");
  TAVError err;
  EXPECT_EQ(Stop(control, err), CL_NACK);
  EXPECT_EQ(err.Number, TAV_ERR_NOT_VALID_ADMINISTRATOR);
  EXPECT_EQ(err.Info, "GEN_STOP from 127.0.0.2");
  // Still serving.
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_remote_stop", "prof", channel);
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
  EXPECT_TRUE(ProcessAlive(listener_));
}

TEST_F(ListenerTest, TermSignalEndsListenerAndARestartServesAgain) {
  for (const int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    StartListener(ListenerRun().OnPort(port_));
    uint32_t session = 0;
    const uint32_t pid = OpenSession("o_signal", "prof", session);
    ASSERT_NE(pid, 0u) << name;
    const uint32_t idle = Connect();  // a connection in its handshake is dropped
    ASSERT_NE(idle, kNoChannel);
    ASSERT_EQ(::kill(listener_, sig), 0);
    EXPECT_EQ(WaitForListenerExit(), 0) << name;
    EXPECT_NE(Trace().find(name + " received: the listener ends"), std::string::npos) << Trace();
    RecvMesgInfo msg;
    EXPECT_EQ(RecvMesg(idle, msg), CL_CONN_LOST) << name;
    Forget(idle);
    EXPECT_LT(ConnectRaw("127.0.0.1"), 0) << name << ": the port still accepts";
    // The running session keeps its connection; a listener started again on the same port
    // (a restart of the service) serves new sessions beside it.
    ASSERT_TRUE(ProcessAlive(static_cast<pid_t>(pid))) << name;
    StartListener(ListenerRun().OnPort(port_));
    uint32_t next = 0;
    const uint32_t nextPid = OpenSession("o_signal", "prof", next);
    ASSERT_NE(nextPid, 0u) << name;
    TAVError err;
    EXPECT_EQ(Command(Server(pid, session), CON_OPEN, {"prof"}, err), 0) << name << ": " << err.Mess;
    EndSession(next, nextPid);
    EXPECT_EQ(SendMesg(session, STS_TERM, 0, nullptr), 0);
    Forget(session);
    ASSERT_EQ(::kill(listener_, SIGTERM), 0);
    EXPECT_EQ(WaitForListenerExit(), 0);
  }
}

// ---- Refusals ----

// The limits from the environment and from the configuration: a peer past its own limit gets
// GEN_NACK while another peer is served, and past the total nobody is.
TEST_F(ListenerTest, SessionLimitsAnswerNack) {
  const std::vector<std::pair<std::string, ListenerRun>> runs = {
      {"environment",
       ListenerRun().Environment({{"TAK_LISTENER_INSTANCES", "2"}, {"TAK_LISTENER_PER_SOURCE", "1"}})},
      {"configuration", ListenerRun().Configured("MaxConnections=2\nTAK_MaxConnectionsPerSource=1\n")},
  };
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    StartListener(run);
    uint32_t first = 0;
    const uint32_t firstPid = OpenSession("o_limit1", "prof", first, "127.0.0.1");
    ASSERT_NE(firstPid, 0u);

    // A second session from the same peer is over the per-peer limit.
    TAVError err;
    uint32_t channel = Connect("127.0.0.1");
    EXPECT_EQ(IntfGet(channel, "o_limit2", "prof", err), CL_NACK);
    EXPECT_EQ(err.Number, TAV_ERR_CREATE_PROCESS);
    EXPECT_EQ(err.Info, "too many sessions from 127.0.0.1 (1 running)");

    uint32_t second = 0;
    const uint32_t secondPid = OpenSession("o_limit3", "prof", second, "127.0.0.2");
    ASSERT_NE(secondPid, 0u);
    // Two sessions run: a third peer is over the total limit.
    channel = Connect("127.0.0.3");
    EXPECT_EQ(IntfGet(channel, "o_limit4", "prof", err), CL_NACK);
    EXPECT_EQ(err.Number, TAV_ERR_CREATE_PROCESS);
    EXPECT_EQ(err.Info, "too many sessions (2 running)");
    EXPECT_EQ(ChildrenOf(listener_).size(), 2u);

    // Once a session has ended and was reaped, its peer may start another one.
    EndSession(first, firstPid);
    ASSERT_TRUE(WaitForTrace("session 1 ended")) << Trace();
    uint32_t again = 0;
    const uint32_t againPid = OpenSession("o_limit5", "prof", again, "127.0.0.1");
    ASSERT_NE(againPid, 0u);
    EndSession(again, againPid);
    EndSession(second, secondPid);
    ::kill(listener_, SIGTERM);
    EXPECT_EQ(WaitForListenerExit(), 0);
    fs::remove(dir_ + "/tak_listener.log");
  }
}

TEST_F(ListenerTest, IllegalNamesAreRefusedAndNothingStarts) {
  StartListener();
  struct Case {
    std::string Output;
    std::string Profile;
    int Number;
  };
  const std::vector<Case> cases = {
      {"../escape", "prof", TAV_ERR_ILLEGAL_OUTPUT_NAME},
      {"a/b", "prof", TAV_ERR_ILLEGAL_OUTPUT_NAME},
      {"..", "prof", TAV_ERR_ILLEGAL_OUTPUT_NAME},
      {"", "prof", TAV_ERR_ILLEGAL_OUTPUT_NAME},
      {"out;rm -rf x", "prof", TAV_ERR_ILLEGAL_OUTPUT_NAME},
      {"out\nline", "prof", TAV_ERR_ILLEGAL_OUTPUT_NAME},
      {std::string(257, 'o'), "prof", TAV_ERR_ILLEGAL_OUTPUT_NAME},
      {"o_names", "../Profiles/prof", TAV_ERR_ILLEGAL_FILE_NAME},
      {"o_names", "-x", TAV_ERR_ILLEGAL_FILE_NAME},
      {"o_names", ".", TAV_ERR_ILLEGAL_FILE_NAME},
      {"o_names", "$(reboot)", TAV_ERR_ILLEGAL_FILE_NAME},
      {"o_names", "", TAV_ERR_ILLEGAL_FILE_NAME},
      {"o_names", "no_such_profile", TAV_ERR_PROFILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    const uint32_t channel = Connect();
    ASSERT_NE(channel, kNoChannel);
    TAVError err;
    std::string reply;
    const std::string data = Fields({c.Output, c.Profile});
    EXPECT_EQ(RequestRaw(channel, data, err), CL_NACK) << c.Output << " / " << c.Profile;
    EXPECT_EQ(err.Number, c.Number) << c.Output << " / " << c.Profile << ": " << err.Mess;
    Forget(channel);
  }
  // A request with one field, and one with three.
  for (const std::vector<std::string>& fields :
       {std::vector<std::string>{"o_names"}, std::vector<std::string>{"o_names", "prof", "x"}}) {
    const uint32_t channel = Connect();
    TAVError err;
    EXPECT_EQ(RequestRaw(channel, Fields(fields), err), CL_NACK);
    EXPECT_EQ(err.Number, TAV_ERR_WRONG_ARGUMENT_COUNT);
    Forget(channel);
  }
  EXPECT_TRUE(ChildrenOf(listener_).empty());
  EXPECT_EQ(Trace().find("-> pid"), std::string::npos) << "a program was started:\n" << Trace();
  EXPECT_FALSE(fs::exists(S().Work + "/escape"));
  // The listener still serves.
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_names", "prof", channel);
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
}

TEST_F(ListenerTest, StartsOnlyAnInstalledInterfaceProgram) {
  StartListener();
  // Profiles whose interface part names a path outside TOP/Interfaces, or an interface that
  // is not installed there.
  std::string iProf, dProf;
  BuildProfileFSpec("prof", iProf, dProf);
  struct Case {
    std::string Profile;
    std::string Interface;
    int Number;
  };
  const std::vector<Case> cases = {
      {"evil_path", "../../../../bin/sh", TAV_ERR_PROFILE_INTERFACE_CORRUPT},
      {"evil_abs", "/bin/sh", TAV_ERR_PROFILE_INTERFACE_CORRUPT},
      {"not_installed", "tak_oracle", TAV_ERR_INTERFACE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    std::string i, d;
    BuildProfileFSpec(c.Profile, i, d);
    ASSERT_TRUE(PutScrambled(i, c.Interface + "\ninformix\ninformix\n"));
    fs::copy_file(dProf, d, fs::copy_options::overwrite_existing);
    const uint32_t channel = Connect();
    TAVError err;
    EXPECT_EQ(IntfGet(channel, "o_iface", c.Profile, err), CL_NACK) << c.Profile;
    EXPECT_EQ(err.Number, c.Number) << c.Profile << ": " << err.Mess << " [" << err.Info << "]";
    Forget(channel);
    fs::remove(i);
    fs::remove(d);
  }
  EXPECT_TRUE(ChildrenOf(listener_).empty());
  EXPECT_EQ(Trace().find("-> pid"), std::string::npos) << Trace();
}

TEST_F(ListenerTest, AcceptsRequestAsPlainNullTerminatedFields) {
  StartListener();
  const uint32_t channel = Connect();
  fs::create_directories(S().Work + "/Output/o_plain");
  TAVError err;
  ASSERT_EQ(RequestRaw(channel, std::string("o_plain\0prof\0", 13), err), 0) << err.Mess << " [" << err.Info << "]";
  const uint32_t pid = Reconnect(channel);
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
}

// A peer whose share of the handshake table is taken does not lose its new connection: its
// oldest one in the handshake makes room, so the newest (a client that has just come) is served.
TEST_F(ListenerTest, ANewConnectionOfAPeerReplacesItsOldestHandshake) {
  StartListener();
  const long share = Limits()["pending per peer"];
  ASSERT_GT(share, 0) << Trace();
  // The peer's whole share: connections that took the identification and say nothing.
  std::vector<int> idle;
  for (long i = 0; i < share; ++i) {
    const int fd = ConnectRaw("127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    raw_.push_back(fd);
    idle.push_back(fd);
  }
  // One more from the same peer is identified and served; the first one is closed.
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_slots", "prof", channel, "127.0.0.2");
  ASSERT_NE(pid, 0u);
  timeval limit{10, 0};
  ::setsockopt(idle.front(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  ssize_t n = 0;
  while ((n = RetryOnEintr([&] { return ::recv(idle.front(), buffer, sizeof buffer, 0); })) > 0) {
  }
  EXPECT_EQ(n, 0) << "the oldest connection of the peer is still open";
  EXPECT_NE(Trace().find("connection of 127.0.0.2 dropped: its share of " + std::to_string(share) +
                         " connections in their handshake is taken; its oldest connection in the handshake "
                         "makes room"),
            std::string::npos)
      << Trace();
  // The second oldest is still there, and another peer still gets in.
  EXPECT_GT(RetryOnEintr([&] { return ::recv(idle[1], buffer, sizeof buffer, MSG_DONTWAIT); }), 0)
      << "no identification on the second connection";
  uint32_t other = 0;
  const uint32_t otherPid = OpenSession("o_slots", "prof", other, "127.0.0.3");
  ASSERT_NE(otherPid, 0u);
  EndSession(other, otherPid);
  EndSession(channel, pid);
}

TEST_F(ListenerTest, SilentPeerIsDroppedAfterTheHandshakeTime) {
  StartListener(ListenerRun().Configured("TAK_HandshakeTime=2\n"));
  // A peer that takes the identification and then says nothing loses its connection; the
  // listener serves others meanwhile.
  const int fd = ConnectRaw("127.0.0.1");
  ASSERT_GE(fd, 0);
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_silent", "prof", channel);
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  ssize_t n = 0;
  while ((n = RetryOnEintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); })) > 0) {
  }
  EXPECT_EQ(n, 0) << "the silent connection was not closed";
  ::close(fd);
  EXPECT_NE(Trace().find("connection of 127.0.0.1 dropped: no request within 2 seconds"), std::string::npos)
      << Trace();
}

TEST_F(ListenerTest, HandshakeMustComeFirst) {
  StartListener();
  // A peer that sends INTF_GET without answering the identification is dropped.
  const int fd = ConnectRaw("127.0.0.1");
  ASSERT_GE(fd, 0);
  uint32_t channel = 0;
  ASSERT_EQ(GetChannel('S', true, channel), 0);
  ASSERT_EQ(SetSocket(channel, fd), 0);
  channels_.push_back(channel);
  RecvMesgInfo msg;
  ASSERT_EQ(RecvMesg(channel, msg), 0);
  EXPECT_EQ(msg.Cmd, GEN_IDNT);
  const std::string data = Fields({"o_hs", "prof"});
  ASSERT_EQ(SendMesg(channel, INTF_GET, static_cast<int32_t>(data.size()), data.data()), 0);
  ASSERT_EQ(RecvMesg(channel, msg), 0);
  EXPECT_EQ(msg.Cmd, STS_TERM);
  EXPECT_TRUE(ChildrenOf(listener_).empty());
}

// Bytes a peer sends: a GEN_PID frame, then `tail`.
std::string AfterPid(const std::string& tail) {
  std::string bytes = {0, static_cast<char>(GEN_PID), 0, 2, '1', '\0'};
  return bytes + tail;
}

std::string Header(int32_t cmd, uint16_t len) {
  return {static_cast<char>(cmd >> 8), static_cast<char>(cmd & 0xFF), static_cast<char>(len >> 8),
          static_cast<char>(len & 0xFF)};
}

TEST_F(ListenerTest, MalformedInputFromPeersLeavesListenerServing) {
  StartListener();
  std::vector<std::string> inputs = {
      Header(GEN_PID, 0x7FFF),                                        // frame longer than any buffer
      Header(GEN_PID, 0x8000),                                        // negative length
      std::string(2, '\0'),                                           // half a header
      AfterPid(Header(INTF_GET, 0)),                                  // no fields
      AfterPid(Header(INTF_GET, 2044) + std::string(2044, '\xFF')),   // no NUL anywhere
      AfterPid(Header(INTF_GET, 3) + std::string("\x02o_x", 3)),      // field without its NUL
      AfterPid(Header(INTF_GET, 20) + std::string(10, '\0')),         // frame cut short
      AfterPid(Header(0x7FFF, 0)),                                     // unknown command
      Header(INTF_GET, 0),                                            // request before GEN_PID
  };
  // And random bytes, the same every run.
  std::mt19937 random(4711);
  for (int i = 0; i < 40; ++i) {
    std::string bytes(1 + random() % 3000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    inputs.push_back(i % 2 == 0 ? bytes : AfterPid(bytes));
  }
  const int descriptors = CountDescriptors(listener_);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int fd = ConnectRaw("127.0.0.1");
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::send(fd, inputs[i].data(), inputs[i].size(), MSG_NOSIGNAL), static_cast<ssize_t>(inputs[i].size()))
        << "input " << i;
    ::shutdown(fd, SHUT_WR);
    // The listener answers (identification, NACK or STS_TERM) and closes; it never hangs.
    char buffer[4096];
    ssize_t n = 0;
    while ((n = RetryOnEintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); })) > 0) {
    }
    EXPECT_EQ(n, 0) << "input " << i << ": the connection was not closed";
    ::close(fd);
  }
  EXPECT_TRUE(ProcessAlive(listener_));
  EXPECT_TRUE(ChildrenOf(listener_).empty());
  EXPECT_EQ(Trace().find("-> pid"), std::string::npos) << Trace();
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_garbage", "prof", channel);
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
  EXPECT_TRUE(WaitForNoChildren());
  EXPECT_EQ(CountDescriptors(listener_), descriptors);
}

// ---- Where it listens ----

// By default the listener is on loopback only; -L or TAK_ListenAddress put it on another
// address of the host (-L wins), and then loopback is not served.
TEST_F(ListenerTest, ListensOnLoopbackUnlessAnAddressIsNamed) {
  const std::string other = NonLoopbackAddress();
  if (other.empty()) GTEST_SKIP() << "no address beside loopback";
  // The other address is the peer's own address as well: the filter must admit it.
  WriteFileBytes(dir_ + "/enabled.txt", "Begin: TAK\n127.0.0.0 255.255.255.0\n" + other + " 255.255.255.255\nEnd\n");
  StartListener();
  const int loopback = ConnectTo("127.0.0.1", port_);
  EXPECT_GE(loopback, 0);
  if (loopback >= 0) ::close(loopback);
  EXPECT_LT(ConnectTo(other, port_), 0) << "reachable on " << other << " by default";
  EXPECT_EQ(errno, ECONNREFUSED);
  ::kill(listener_, SIGTERM);
  ASSERT_EQ(WaitForListenerExit(), 0);

  const std::vector<std::pair<std::string, ListenerRun>> runs = {
      {"TAK_ListenAddress", ListenerRun().Configured("TAK_ListenAddress=" + other + "\n")},
      {"-L over TAK_ListenAddress", ListenerRun().Configured("TAK_ListenAddress=127.0.0.1\n").Adding({"-L", other})},
  };
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    StartListener(run);
    const int fd = ConnectTo(other, port_);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(Identify(fd) != kNoChannel, true);
    EXPECT_LT(ConnectTo("127.0.0.1", port_), 0) << "loopback still served";
    EXPECT_TRUE(WaitForTrace("listening on " + other + " port " + std::to_string(port_))) << Trace();
    ::kill(listener_, SIGTERM);
    EXPECT_EQ(WaitForListenerExit(), 0);
  }
}

// ---- Idle connections ----

// 200 connections from the client's own address that never send a byte do not keep a real
// client out: `tav run` through the listener gets its component server and its answer at once
// instead of failing, within the handshake time at most.
TEST_F(ListenerTest, IdleConnectionsDoNotDelayARealClient) {
  StartListener(ListenerRun().Configured("TAK_PortNr=1\n"));  // tav is given the port with --port
  const long handshake = Limits()["handshake"];
  ASSERT_GT(handshake, 0) << Trace();
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectRaw("127.0.0.1");
    ASSERT_GE(fd, 0) << i;
    raw_.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult run = RunTav({"run", "--profile", "prof", "--output", "o_idle", "--port", std::to_string(port_),
                                    "--time-limit", "60", "itest/sql_empty.xml"});
  EXPECT_EQ(run.ExitCode, 0) << run.Out << Trace();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, static_cast<double>(handshake) + 10) << "the run waited for the idle connections";
  EXPECT_NE(run.Out.find("answered"), std::string::npos) << run.Out;
  EXPECT_NE(Trace().find("session 1: peer 127.0.0.1, output o_idle"), std::string::npos) << Trace();
}

// ---- The Unix-domain socket ----

// A full session over the Unix-domain socket: the component server takes that connection as it
// takes a TCP one; the log names the peer by user and process.
TEST_F(ListenerTest, ServesSessionsOverTheUnixSocket) {
  const std::string path = dir_ + "/listener.sock";
  StartListener(ListenerRun().Configured("TAK_ListenSocket=" + path + "\n").Adding({"-L", "none"}));
  EXPECT_EQ(port_, 0) << "a TCP port with TAK_ListenAddress none";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, ListenerUid());
  EXPECT_EQ(st.st_gid, ListenerGid());

  const uint32_t channel = ConnectUnix(path);
  const uint32_t pid = StartSession(channel, "o_unix", "prof");
  ASSERT_NE(pid, 0u);
  TAVError err;
  ASSERT_EQ(Command(Server(pid, channel), CON_OPEN, {"prof"}, err), 0) << err.Mess;
  ASSERT_EQ(Exec(Server(pid, channel), "1", "sql_empty.xml", "prof", err), 0) << err.Mess;
  const std::vector<std::string> results = Results(Server(pid, channel));
  ASSERT_GE(results.size(), 6u);
  EXPECT_TRUE(fs::exists(OutputFile("o_unix", results[2]))) << results[2];
  ASSERT_EQ(Command(Server(pid, channel), CON_CLOSE, {"prof"}, err), 0) << err.Mess;
  EndSession(channel, pid);
  const std::string peer = "uid " + std::to_string(::geteuid()) + " (" + UserNameOf(::geteuid()) + "), pid " +
                           std::to_string(::getpid());
  EXPECT_TRUE(WaitForTrace("session 1 ended: pid " + std::to_string(pid) + ", peer " + peer)) << Trace();
  EXPECT_NE(Trace().find("session 1: peer " + peer + ", output o_unix"), std::string::npos) << Trace();
  // The socket file goes with the listener.
  ::kill(listener_, SIGTERM);
  EXPECT_EQ(WaitForListenerExit(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "socket file left behind";
}

// GEN_STOP over the Unix-domain socket: refused for another user (who may connect through the
// socket's group), honoured for root.
TEST_F(ListenerTest, GenStopOverTheUnixSocketOnlyFromRootOrTheListenersUser) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  const std::string path = dir_ + "/listener.sock";
  // Others may reach the socket file; its own permissions decide who connects.
  for (const std::string& dir : {S().Root, dir_}) {
    fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  StartListener(ListenerRun().Configured("TAK_ListenSocket=" + path + "\n"));
  // A child as uid 65534 with the listener's group: it may connect, but not stop.
  const uid_t nobody = 65534;
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t groups[1] = {ListenerGid()};
    if (::setgroups(1, groups) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    uint32_t channel = kNoChannel;
    if (LocalClientSocket(path.c_str(), channel) != 0) ::_exit(11);
    TAVError err;
    const int rc = Stop(channel, err);
    ::_exit(rc == CL_NACK && err.Number == TAV_ERR_NOT_VALID_ADMINISTRATOR ? 0 : 12);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitForExit(child, 30), 0) << "0: refused; 10: no switch; 11: no connect; 12: not refused\n" << Trace();
  EXPECT_TRUE(WaitForTrace("request of uid 65534")) << Trace();
  EXPECT_NE(Trace().find(", pid " + std::to_string(child) + " refused (GEN_STOP)"), std::string::npos) << Trace();
  EXPECT_TRUE(ProcessAlive(listener_));
  // Still serving, over both sockets.
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_unix_stop", "prof", channel);
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
  // Root may stop it.
  const uint32_t control = ConnectUnix(path);
  TAVError err;
  EXPECT_EQ(Stop(control, err), 0) << err.Mess << " [" << err.Info << "]";
  EXPECT_EQ(WaitForListenerExit(), 0);
  EXPECT_NE(Trace().find("GEN_STOP from uid 0 (root), pid " + std::to_string(::getpid()) + ": the listener ends"),
            std::string::npos)
      << Trace();
}

// Over the Unix-domain socket a peer is its user: the per-peer limit counts the user's sessions,
// whatever process asks, and a TCP peer is another peer.
TEST_F(ListenerTest, UnixSocketPeersCountByUser) {
  const std::string path = dir_ + "/listener.sock";
  StartListener(ListenerRun().Configured("TAK_ListenSocket=" + path + "\nTAK_MaxConnectionsPerSource=1\n"));
  const uint32_t first = ConnectUnix(path);
  const uint32_t firstPid = StartSession(first, "o_unix_limit", "prof");
  ASSERT_NE(firstPid, 0u);
  // The same user from another process.
  const pid_t child = ::fork();
  if (child == 0) {
    uint32_t channel = kNoChannel;
    if (LocalClientSocket(path.c_str(), channel) != 0) ::_exit(11);
    TAVError err;
    const int rc = IntfGet(channel, "o_unix_limit", "prof", err);
    ::_exit(rc == CL_NACK && err.Number == TAV_ERR_CREATE_PROCESS ? 0 : 12);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitForExit(child, 30), 0) << "0: refused; 11: no connect; 12: not refused\n" << Trace();
  const std::string user = "uid " + std::to_string(::geteuid()) + " (" + UserNameOf(::geteuid()) + ")";
  EXPECT_NE(Trace().find("too many sessions from " + user + ", pid " + std::to_string(child) + " (1 running)"),
            std::string::npos)
      << Trace();
  // A TCP peer is served meanwhile.
  uint32_t tcp = 0;
  const uint32_t tcpPid = OpenSession("o_unix_limit", "prof", tcp);
  ASSERT_NE(tcpPid, 0u);
  EndSession(tcp, tcpPid);
  EndSession(first, firstPid);
}

// tav reaches the listener over its Unix-domain socket: named by the configuration when no
// port is given, or by --socket (which also wins over the configuration's port).
TEST_F(ListenerTest, TavReachesTheListenerOverItsUnixSocket) {
  const std::string path = dir_ + "/listener.sock";
  StartListener(ListenerRun().Configured("TAK_ListenSocket=" + path + "\n").Adding({"-L", "none"}));
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"run, socket of the configuration",
       {"run", "--profile", "prof", "--output", "o_tav_unix", "--time-limit", "60", "itest/sql_empty.xml"},
       "1 question runs: 1 answered, 0 failed; 1 of 1 connections opened"},
      {"profile test, --socket", {"profile", "test", "prof", "--socket", path}, "profile prof: connection opened and closed"},
  };
  for (const Case& c : cases) {
    const ProgramResult run = RunTav(c.Args);
    EXPECT_EQ(run.ExitCode, 0) << c.Name << ": " << run.Out << Trace();
    EXPECT_NE(run.Out.find(c.Expected), std::string::npos) << c.Name << ": " << run.Out;
  }
  // Two sessions, both over the socket, by the listener's user.
  const std::string user = "uid " + std::to_string(ListenerUid()) + " (" + UserNameOf(ListenerUid()) + ")";
  EXPECT_TRUE(WaitForTrace("session 2 ended")) << Trace();
  EXPECT_NE(Trace().find("session 1: peer " + user + ", pid "), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("session 2: peer " + user + ", pid "), std::string::npos) << Trace();
  // --socket and --port exclude each other (a usage error).
  const ProgramResult both = RunTav({"profile", "test", "prof", "--socket", path, "--port", "1"});
  EXPECT_EQ(both.ExitCode, 1) << both.Out;
  EXPECT_NE(both.Out.find("--socket takes the path of the listener's socket, and excludes --port"), std::string::npos)
      << both.Out;
}

// A stale socket file of an earlier listener is replaced; a file that is not a socket, or a
// socket somebody listens on, is left alone and the start fails.
TEST_F(ListenerTest, SocketPathIsTakenOnlyFromAStaleSocket) {
  const std::string path = dir_ + "/listener.sock";
  // Stale: bound, then closed without removal.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  StartListener(ListenerRun().Configured("TAK_ListenSocket=" + path + "\n"));
  EXPECT_NE(ConnectUnix(path), kNoChannel);
  // A second listener on the same path while the first listens there.
  const pid_t second = SpawnListener(ListenerRun().Configured("TAK_ListenSocket=" + path + "\n"));
  EXPECT_EQ(WaitForExit(second, 20), 1);
  EXPECT_NE(ReadFileBytes(dir_ + "/listener.err").find("cannot listen on socket " + path), std::string::npos);
  EXPECT_TRUE(ProcessAlive(listener_));
  ::kill(listener_, SIGTERM);
  EXPECT_EQ(WaitForListenerExit(), 0);
  // A plain file is never removed.
  WriteFileBytes(path, "data");
  const pid_t third = SpawnListener(ListenerRun().Configured("TAK_ListenSocket=" + path + "\n"));
  EXPECT_EQ(WaitForExit(third, 20), 1);
  EXPECT_EQ(ReadFileBytes(path), "data");
  EXPECT_NE(Trace().find(path + " exists and is not a socket"), std::string::npos) << Trace();
}

// ---- Session lifetime ----

// A session that is still there at TAK_DisconnectTime is ended with its whole process tree:
// here the component server runs a question whose program ignores SIGTERM in a process group
// of its own, and the manager has gone silent.
TEST_F(ListenerTest, SessionPastItsLifetimeIsEndedWithItsProcessTree) {
  StartListener(ListenerRun().Configured("TAK_DisconnectTime=3\n"));
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_lifetime", "prof", channel);
  ASSERT_NE(pid, 0u);
  TAVError err;
  ASSERT_EQ(Command(Server(pid, channel), CON_OPEN, {"prof"}, err), 0) << err.Mess;
  // The question runs `sleep 30`; no reply is read any more.
  const std::string data = Fields({"60", "12", kGroup, "os_stubborn.xml", "prof"});
  ASSERT_EQ(SendMesg(channel, TAV_EXEC, static_cast<int32_t>(data.size()), data.data()), 0);
  const std::string pidFile = S().Work + "/Output/o_lifetime/stubborn.pid";
  for (int i = 0; i < 200 && ReadFileBytes(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t sleeper = static_cast<pid_t>(std::atol(ReadFileBytes(pidFile).c_str()));
  ASSERT_GT(sleeper, 0) << "the question's program did not start";
  EXPECT_TRUE(ProcessAlive(sleeper));
  EXPECT_NE(::getpgid(sleeper), static_cast<pid_t>(pid)) << "the program is in the server's process group";
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid)) << "the server leads no session";

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForTrace("session 1: process tree ended", 30)) << Trace();
  EXPECT_NE(Trace().find("session 1: lifetime of 3 seconds over (pid " + std::to_string(pid) +
                         ", peer 127.0.0.1, profile prof): its process tree is ended"),
            std::string::npos)
      << Trace();
  EXPECT_TRUE(WaitForTrace("session 1 ended: pid " + std::to_string(pid))) << Trace();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20);
  EXPECT_FALSE(ProcessAlive(static_cast<pid_t>(pid)));
  // The program, no longer the server's child, may wait a moment for its new parent.
  EXPECT_TRUE(EndsWithin(sleeper, 5)) << "the question's program outlived the session: "
                                      << ReadFileBytes("/proc/" + std::to_string(sleeper) + "/stat");
  EXPECT_TRUE(WaitForNoChildren());
  // The listener serves on.
  Forget(channel);
  uint32_t next = 0;
  const uint32_t nextPid = OpenSession("o_lifetime", "prof", next);
  ASSERT_NE(nextPid, 0u);
  EndSession(next, nextPid);
}

// ---- Start-up, exit status and the user it runs as ----

// Started as root without -u it refuses to run; with -u it runs as that user, with that user's
// groups only, and the trace log it opened as root is the user's.
TEST_F(ListenerTest, RunsAsRootOnlyUntilItHasBound) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root";
  const pid_t refused = SpawnListener(ListenerRun().WithoutUser());
  EXPECT_EQ(WaitForExit(refused, 20), 1);
  EXPECT_NE(ReadFileBytes(dir_ + "/listener.err").find("started as root: give the user to run as with -u USER"),
            std::string::npos)
      << ReadFileBytes(dir_ + "/listener.err");

  StartListener();
  const std::string uid = std::to_string(ListenerUid());
  const std::string gid = std::to_string(ListenerGid());
  EXPECT_EQ(StatusLine(listener_, "Uid"), "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(StatusLine(listener_, "Gid"), "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(StatusLine(listener_, "Groups"), "\t" + gid + " ");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/tak_listener.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ListenerUid());
  EXPECT_TRUE(WaitForTrace("running as user " + user_->Name())) << Trace();
  // Its sessions run as that user too.
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_user", "prof", channel);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(StatusLine(static_cast<pid_t>(pid), "Uid"), "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EndSession(channel, pid);
}

// Every fatal error ends the listener with a non-zero status: a port that is taken at start,
// and a listening socket that fails while it serves.
TEST_F(ListenerTest, FatalErrorsEndWithANonZeroStatus) {
  StartListener();
  const pid_t second = SpawnListener(ListenerRun().OnPort(port_));
  EXPECT_EQ(WaitForExit(second, 20), 1);
  EXPECT_NE(ReadFileBytes(dir_ + "/listener.err").find("cannot listen on 127.0.0.1 port " + std::to_string(port_)),
            std::string::npos)
      << ReadFileBytes(dir_ + "/listener.err");
  EXPECT_TRUE(ProcessAlive(listener_));

  // The listening socket of the running listener, taken from it and shut down.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, listener_, 0));
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  int listening = -1;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(listener_) + "/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (copy < 0) continue;
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting != 0) {
      listening = copy;
      break;
    }
    ::close(copy);
  }
  ::close(pidfd);
  ASSERT_GE(listening, 0) << "no listening socket found";
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0) << std::strerror(errno);
  ::close(listening);
  EXPECT_EQ(WaitForListenerExit(), 2) << Trace();
  EXPECT_NE(Trace().find("error status on a listening socket"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("after a fatal error"), std::string::npos) << Trace();
}

// ---- The interface program ----

// An interface program that someone else than root and the listener's user could change is
// never started: the file itself, and the directory it lies in (after its link is followed).
TEST_F(ListenerTest, RefusesAnInterfaceProgramOthersCanChange) {
  StartListener();
  std::string iProf, dProf;
  BuildProfileFSpec("prof", iProf, dProf);
  struct Case {
    std::string Name;
    mode_t FileMode;
    uid_t FileOwner;  // -1: root
    gid_t FileGroup;  // -1: root
    mode_t DirMode;
    std::string Info;
  };
  const uid_t none = static_cast<uid_t>(-1);
  const std::vector<Case> cases = {
      {"world_writable", 0757, none, none, 0755, "interface program {P} is writable by every user"},
      {"other_owner", 0755, 65534, none, 0755, "interface program {P} is owned by uid 65534"},
      {"group_writable", 0775, none, 65534, 0755, "interface program {P} is writable by group 65534"},
      {"open_directory", 0755, none, none, 0777, "directory {D} of the interface program is writable by every user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!RunningAsRoot() && (c.FileOwner != none || c.FileGroup != none)) continue;
    const std::string dir = dir_ + "/iface_" + c.Name;
    const std::string program = dir + "/tak_informix";
    fs::create_directories(dir);
    fs::copy_file(kTakBinary, program, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(program.c_str(), c.FileOwner, c.FileGroup), 0);
    ASSERT_EQ(::chmod(program.c_str(), c.FileMode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.DirMode), 0);
    // The profile's interface is linked to it from TOP/Interfaces.
    std::string link;
    BuildInterfaceFSpec("iface_" + c.Name, link);
    fs::remove(link);
    fs::create_symlink(program, link);
    const std::string profile = "p_" + c.Name;
    std::string i, d;
    BuildProfileFSpec(profile, i, d);
    ASSERT_TRUE(PutScrambled(i, "iface_" + c.Name + "\ninformix\ninformix\n"));
    fs::copy_file(dProf, d, fs::copy_options::overwrite_existing);

    const uint32_t channel = Connect();
    TAVError err;
    EXPECT_EQ(IntfGet(channel, "o_iface", profile, err), CL_NACK);
    EXPECT_EQ(err.Number, TAV_ERR_CREATE_PROCESS) << err.Mess;
    std::string info = std::regex_replace(c.Info, std::regex("\\{P\\}"), program);
    info = std::regex_replace(info, std::regex("\\{D\\}"), dir);
    EXPECT_EQ(err.Info, info);
    EXPECT_NE(Trace().find("refused (interface program): 70"), std::string::npos) << Trace();
    Forget(channel);
    fs::remove(link);
    fs::remove(i);
    fs::remove(d);
  }
  EXPECT_TRUE(ChildrenOf(listener_).empty());
  EXPECT_EQ(Trace().find("-> pid"), std::string::npos) << Trace();
}

// ---- Many sessions ----

TEST_F(ListenerTest, ThousandSessionsLeaveNothingBehind) {
  StartListener();
  // One session first, so that everything the listener sets up once is in place.
  uint32_t channel = 0;
  uint32_t pid = OpenSession("o_many", "prof", channel);
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
  ASSERT_TRUE(WaitForNoChildren());
  ASSERT_TRUE(WaitForTrace("session 1 ended"));
  const int descriptors = CountDescriptors(listener_);
  ASSERT_GT(descriptors, 0);

  constexpr int kSessions = 1000;
  for (int i = 0; i < kSessions; ++i) {
    pid = OpenSession("o_many", "prof", channel);
    ASSERT_NE(pid, 0u) << "session " << i;
    EndSession(channel, pid);
    servers_.clear();
  }
  EXPECT_TRUE(WaitForNoChildren()) << ChildrenOf(listener_).size() << " children left";
  EXPECT_TRUE(WaitForTrace("session " + std::to_string(kSessions + 1) + " ended"));
  EXPECT_EQ(CountDescriptors(listener_), descriptors);
  EXPECT_TRUE(ChildrenOf(listener_).empty());
}

}  // namespace
}  // namespace tak::test
