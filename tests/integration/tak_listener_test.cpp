// The component listener with real sockets on loopback and real component servers: the built
// tak_listener program on a free port, started in a directory of its own, with the stand-in
// installation, profiles and question group of the component server fixture. The test plays
// the manager through the communication library, from peer addresses it binds itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "integration/TakServerFixture.h"

namespace tak::test {
namespace {

const std::string kListenerBinary = TAK_BINARY_DIR "/bin/tak_listener";
// Connections one peer may have in their handshake (the listener's setting).
constexpr uint32_t kMaxPendingPerPeer = 4;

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

// The own host's address as the IP filter sees it.
std::string OwnAddress() {
  std::string own;
  GetServerIpAddress(own);
  return own;
}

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
  }

  void SetUp() override {
    TakServerTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = S().Root + "/run_" + info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The filter admits the loopback network 127.0.0.0/24 for the component service; other
    // loopback networks (127.0.1.0/24) stay outside.
    WriteFileBytes(dir_ + "/enabled.txt", "Begin: TAK\n127.0.0.0 255.255.255.0\nEnd\n");
  }

  void TearDown() override {
    for (uint32_t channel : channels_) RelChannel(channel);
    channels_.clear();
    if (listener_ > 0 && ProcessAlive(listener_)) {
      ::kill(listener_, SIGKILL);
      ::waitpid(listener_, nullptr, 0);
    }
    for (pid_t pid : servers_) {
      if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
    }
    TakServerTest::TearDown();
  }

  // Starts the listener on a free port and waits for it to report the port.
  // `port` 0 lets it pick a free one.
  void StartListener(const std::vector<std::pair<std::string, std::string>>& env = {}, int port = 0) {
    fs::remove(dir_ + "/listener.out");
    listener_ = SpawnProgram(dir_, kListenerBinary, {"-p", S().Config, "-P", std::to_string(port)}, -1,
                             dir_ + "/listener.out", dir_ + "/listener.err", env);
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

  // Connects from `source` and answers the listener's identification: the channel, or
  // kNoChannel.
  uint32_t Connect(const std::string& source = "127.0.0.1") {
    const int fd = ConnectRaw(source);
    EXPECT_GE(fd, 0) << "connect from " << source;
    if (fd < 0) return kNoChannel;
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

  // INTF_GET with (output, profile): 0 (ACK) or 16 (NACK, the listener's error in `err`).
  int IntfGet(uint32_t channel, const std::string& output, const std::string& profile, TAVError& err) {
    fs::create_directories(S().Work + "/Output/" + output);
    return RequestRaw(channel, Fields({output, profile}), err);
  }
  int RequestRaw(uint32_t channel, const std::string& data, TAVError& err) {
    std::string reply;
    return ExecCmd_OnTakServer(0, channel, INTF_GET, data.data(), static_cast<int32_t>(data.size()), 8192, reply,
                               err);
  }

  // The identification with the started component server; its process id.
  uint32_t Reconnect(uint32_t channel) {
    EXPECT_EQ(SendIdentString(channel, true), 0);
    uint32_t pid = 0;
    EXPECT_EQ(CheckVersion(channel, nullptr, pid), 0);
    if (pid != 0) servers_.push_back(static_cast<pid_t>(pid));
    return pid;
  }

  // A whole session start: connect, INTF_GET, identification. The server's pid (0 on failure).
  uint32_t OpenSession(const std::string& output, const std::string& profile, uint32_t& channel,
                       const std::string& source = "127.0.0.1") {
    channel = Connect(source);
    if (channel == kNoChannel) return 0;
    TAVError err;
    const int rc = IntfGet(channel, output, profile, err);
    EXPECT_EQ(rc, 0) << err.Number << " " << err.Mess << " [" << err.Info << "]";
    if (rc != 0) return 0;
    return Reconnect(channel);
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

  std::string dir_;
  pid_t listener_ = -1;
  int port_ = 0;
  std::vector<uint32_t> channels_;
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

TEST_F(ListenerTest, GenStopFromLocalPeerEndsListenerAndKeepsSessions) {
  StartListener();
  uint32_t session = 0;
  const uint32_t pid = OpenSession("o_stop", "prof", session);
  ASSERT_NE(pid, 0u);

  const uint32_t control = Connect("127.0.0.1");
  TAVError err;
  std::string reply;
  EXPECT_EQ(ExecCmd_OnTakServer(0, control, GEN_STOP, nullptr, 0, 8192, reply, err), 0) << err.Mess;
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
  StartListener();
  // 127.0.0.2 passes the filter but is not the host's own address.
  const uint32_t control = Connect("127.0.0.2");
  TAVError err;
  std::string reply;
  EXPECT_EQ(ExecCmd_OnTakServer(0, control, GEN_STOP, nullptr, 0, 8192, reply, err), CL_NACK);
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
    StartListener({}, port_);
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
    StartListener({}, port_);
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

TEST_F(ListenerTest, SessionLimitsAnswerNack) {
  StartListener({{"TAK_LISTENER_INSTANCES", "2"}, {"TAK_LISTENER_PER_SOURCE", "1"}});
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

TEST_F(ListenerTest, OnePeerCannotHoldEveryHandshakeSlot) {
  StartListener();
  std::vector<uint32_t> idle;
  for (uint32_t i = 0; i < kMaxPendingPerPeer; ++i) idle.push_back(Connect("127.0.0.2"));
  // One more from the same peer is closed before its identification.
  const int extra = ConnectRaw("127.0.0.2");
  ASSERT_GE(extra, 0);
  char byte = 0;
  EXPECT_EQ(RetryOnEintr([&] { return ::recv(extra, &byte, 1, 0); }), 0);
  ::close(extra);
  // Another peer still gets in and starts a session.
  uint32_t channel = 0;
  const uint32_t pid = OpenSession("o_slots", "prof", channel, "127.0.0.3");
  ASSERT_NE(pid, 0u);
  EndSession(channel, pid);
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
