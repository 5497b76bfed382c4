// Connections, the identification handshake, peer names, waiting, kill requests and
// broadcast sockets, over loopback TCP, socket pairs and a second process where the
// handshake needs one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <cstring>
#include <string>
#include <thread>

#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "ChannelTestSupport.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

using test::Frame;
using test::ReadExactly;
using test::WriteAll;

// Builds an identification payload: the pid text, a semicolon, then the library's identification
// bytes, with the second-to-last byte overwritten by `version`. For pid "4711" that is 4 + 1 + 8 =
// 13 bytes, and index 11 receives the version.
std::string IdentData(std::string_view pid, unsigned char version = kProtocolVersion) {
  int32_t len = 0;
  const unsigned char* id = GetIdentString(len);
  std::string s(pid);
  s.push_back(';');
  s.append(reinterpret_cast<const char*>(id), static_cast<std::size_t>(len));
  // The version always sits two bytes from the end, so cutting the string with substr shifts or
  // drops it. The "short ident" and "eight bytes" cases rely on that.
  s[s.size() - 2] = static_cast<char>(version);
  return s;
}

// Returns the port the kernel gave a listener bound to port 0. The address starts zeroed, so if
// getsockname fails the result is 0.
int ListenPort(uint32_t listener) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(GetSocket(listener), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Runs `child` in a forked process and returns its exit status.
template <typename F>
pid_t Fork(F child) {
  // The child runs `child` and leaves through _exit with its return value. This skips the exit
  // handlers and gtest's own teardown in the forked copy.
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  return pid;
}

// Gives the child's exit code, or -1 when it did not exit normally, for example when killed by a
// signal.
int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Connect : public test::ChannelFixture {
 protected:
  // Every test starts from a freshly set up channel table. The flag is false here; the look-up
  // tests show that true keeps the reverse name look-up from being used.
  void SetUp() override { InitTable(false); }
};

// ---- Identification ----

TEST_F(Connect, IdentificationString) {
  int32_t len = 0;
  const unsigned char* id = GetIdentString(len);
  // The identification must be exactly these eight bytes. Both the size and the content are
  // compared.
  ASSERT_EQ(len, 8);
  const unsigned char expect[8] = {0x01, 0x4A, 0x02, 0x4F, 0x03, 0x51, 0x06, 0xF6};
  EXPECT_EQ(std::memcmp(id, expect, 8), 0);
}

// Each row feeds CheckIdentString one command and payload, and gives the exact refusal text
// expected, or null for acceptance.
TEST_F(Connect, IdentificationChecks) {
  struct Case {
    const char* what;
    int32_t cmd;
    std::string data;
    const char* error;  // null: accepted
  } const cases[] = {
      {"valid", GEN_IDNT, IdentData("4711"), nullptr},
      {"valid reconnect", GEN_RECONN, IdentData("12"), nullptr},
      {"PID accepted unseen", GEN_PID, "zz", nullptr},
      {"version 5", GEN_IDNT, IdentData("4711", 5), "unexpected version in IDNT mesg"},
      {"eight bytes", GEN_IDNT, IdentData("4711").substr(5), "IDNT message has incorrect size"},
      {"empty", GEN_IDNT, "", "IDNT message has incorrect size"},
      {"no semicolon", GEN_IDNT, "123456789", "IDNT message has incorrect content"},
      {"letters in pid", GEN_IDNT, IdentData("47a1"), "IDNT message has incorrect format"},
      {"empty pid", GEN_IDNT, IdentData(""), "IDNT message has incorrect format"},
      {"pid overflow", GEN_IDNT, IdentData("99999999999"), "IDNT message has incorrect format"},
      {"short ident", GEN_IDNT, IdentData("4711").substr(0, 9), "unexpected version in IDNT mesg"},
      {"other command", GEN_DATA, IdentData("4711"), "expected IDNT mesg not received"},
  };
  // Every case runs even after one fails, because the EXPECT checks carry the case name.
  for (const Case& k : cases) {
    // An exactly sized heap copy: reading past it is caught by the address sanitizer.
    auto block = std::make_unique<char[]>(k.data.size() + 1);
    std::memcpy(block.get(), k.data.data(), k.data.size());
    uint32_t pid = 0;
    // The pid output is only checked for the valid payload after the loop.
    const char* why =
        CheckIdentString(k.cmd, static_cast<int32_t>(k.data.size()), block.get(), pid);
    if (k.error == nullptr) {
      EXPECT_EQ(why, nullptr) << k.what << ": " << why;
    } else {
      // This ASSERT stops the test if a bad payload is accepted, so EXPECT_STREQ never compares
      // against null.
      ASSERT_NE(why, nullptr) << k.what;
      EXPECT_STREQ(why, k.error) << k.what;
    }
  }
  // The pid is read from the decimal text before the semicolon: "4711" yields 4711 in a 13-byte
  // payload.
  uint32_t pid = 0;
  std::string d = IdentData("4711");
  EXPECT_EQ(d.size(), 13u);
  EXPECT_EQ(CheckIdentString(GEN_IDNT, 13, d.data(), pid), nullptr);
  EXPECT_EQ(pid, 4711u);
}

// With false SendIdentString frames the payload as GEN_IDNT; with true it frames it as GEN_RECONN.
// Both carry this process's pid.
TEST_F(Connect, IdentificationOnTheWire) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  ASSERT_EQ(SendIdentString(c, false), 0);
  std::string pid = std::to_string(getpid());
  std::string expect = Frame(GEN_IDNT, IdentData(pid));
  EXPECT_EQ(ReadExactly(raw, expect.size()), expect);
  ASSERT_EQ(SendIdentString(c, true), 0);
  expect = Frame(GEN_RECONN, IdentData(pid));
  EXPECT_EQ(ReadExactly(raw, expect.size()), expect);
}

// Without a client name, the GEN_PID payload is the pid digits plus a terminating NUL.
TEST_F(Connect, PidMessageWithAndWithoutClientName) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  std::string pid = std::to_string(getpid());
  ASSERT_EQ(SendPidMesg(c), 0);
  std::string plain = Frame(GEN_PID, pid + std::string(1, '\0'));
  EXPECT_EQ(ReadExactly(raw, plain.size()), plain);
  // Once a client name is set, the payload gains a leading length byte and ";console". For a
  // 5-digit pid that first byte is 7.
  SetSupportedClient("console");
  ASSERT_EQ(SendPidMesg(c), 0);
  std::string named = Frame(GEN_PID, std::string(1, static_cast<char>(pid.size() + 2)) + pid + ";" +
                                         "console" + std::string(1, '\0'));
  EXPECT_EQ(ReadExactly(raw, named.size()), named);
}

// The listener side accepts and identifies; the connecting process (RemoteClientSocket mode
// 1) checks the identification and answers GEN_PID, which counts as the acknowledgement.
TEST_F(Connect, HandshakeBetweenTwoProcesses) {
  // A listener created here reports "<listen>" as its client and this process's pid as its peer
  // pid.
  uint32_t listener = 0;
  ASSERT_EQ(CreateListenSocket(0, true, listener, 8), 0);
  EXPECT_STREQ(GetSupportedClient(listener), "<listen>");
  EXPECT_EQ(GetChannelRecord(listener)->PeerPid, static_cast<uint32_t>(getpid()));
  int port = ListenPort(listener);
  pid_t parent = getpid();
  // The child inherits a copy of the channel table and captures the port and parent pid by value.
  pid_t child = Fork([port, parent] {
    uint32_t c = 0;
    SetSupportedClient("probe");
    int rc = RemoteClientSocket(port, 1, c, "127.0.0.1");
    // A connect failure is encoded as 10 plus its code, so the parent's exit-status check shows
    // which step failed.
    if (rc != 0) return 10 + rc;
    if (GetChannelRecord(c)->PeerPid != static_cast<uint32_t>(parent)) return 2;
    RecvMesgInfo m;
    rc = RecvMesg(c, m);  // the listener's ACK ends the exchange
    return rc == 0 && m.Cmd == GEN_ACK ? 0 : 3;
  });
  uint32_t conn = 0;
  // A free channel slot is reserved first; AcceptSocket then fills it with the accepted
  // connection.
  ASSERT_EQ(GetChannel('S', true, conn), 0);
  ASSERT_EQ(AcceptSocket(listener, conn, true), 0);
  RecvMesgInfo m;
  // The result is checked as GEN_ACK. The peer pid and the client name "probe" are taken from the
  // child's answer.
  ASSERT_EQ(RecvAckMesg(conn, m, GEN_IDNT), 0);
  EXPECT_EQ(m.Cmd, GEN_ACK);
  EXPECT_EQ(GetChannelRecord(conn)->PeerPid, static_cast<uint32_t>(child));
  EXPECT_STREQ(GetSupportedClient(conn), "probe");
  // The child blocks in RecvMesg until this ACK arrives, so Wait would hang without it.
  ASSERT_EQ(SendMesg(conn, GEN_ACK, 0, nullptr), 0);
  EXPECT_EQ(Wait(child), 0);
}

// A listener speaking another protocol version, or sending a short identification, is
// refused with 26 and told STS_TERM.
TEST_F(Connect, HandshakeRefusals) {
  // The listener writes the faulty identification by hand instead of its own, and the child must
  // refuse it.
  struct Case {
    const char* what;
    std::string ident;
  } const cases[] = {
      {"version 5", IdentData("4711", 5)},
      {"eight bytes", IdentData("4711").substr(5)},
  };
  for (const Case& k : cases) {
    uint32_t listener = 0;
    ASSERT_EQ(CreateListenSocket(0, true, listener, 0), 0) << k.what;
    int port = ListenPort(listener);
    pid_t child = Fork([port] {
      uint32_t c = 0;
      // A null host is passed here. The child's refused connection must leave no channel and free
      // its slot.
      int rc = RemoteClientSocket(port, 1, c, nullptr);
      // Slot 0 holds the inherited listener; the refused connection had slot 1.
      return rc == 26 && c == kNoChannel && GetChannelRecord(1) == nullptr ? 0 : 1;
    });
    uint32_t conn = 0;
    ASSERT_EQ(GetChannel('S', true, conn), 0);
    // The test sends the identification itself right after accepting, so the child sees the faulty
    // one.
    ASSERT_EQ(AcceptSocket(listener, conn, false), 0);
    ASSERT_EQ(SendMesg(conn, GEN_IDNT, static_cast<int32_t>(k.ident.size()), k.ident.data()), 0);
    RecvMesgInfo m;
    ASSERT_EQ(RecvMesg(conn, m), 0) << k.what;
    EXPECT_EQ(m.Cmd, STS_TERM) << k.what;
    EXPECT_EQ(Wait(child), 0) << k.what;
    // Releasing both channels frees slots 0 and 1 again, which the next case's child check depends
    // on.
    RelChannel(conn);
    RelChannel(listener);
  }
}

// The manager's reconnect: it sends GEN_RECONN over a taken-over connection; the component
// server's CheckVersion stores the manager's pid and answers with its own.
TEST_F(Connect, ReconnectThroughCheckVersion) {
  // Each process closes the other's end of the socket pair, so that a closed peer shows as end of
  // stream.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t parent = getpid();
  pid_t child = Fork([&] {
    close(sv[0]);
    uint32_t c = 0, pid = 0;
    // SetSocket attaches the inherited descriptor to a table channel. Passing null to CheckVersion
    // then makes it read the first message itself.
    if (GetChannel('S', true, c) != 0 || SetSocket(c, sv[1]) != 0) return 1;
    int rc = CheckVersion(c, nullptr, pid);
    if (rc != 0) return 10 + rc;
    return pid == static_cast<uint32_t>(parent) ? 0 : 2;
  });
  close(sv[1]);
  uint32_t c = 0, pid = 0;
  ASSERT_EQ(GetChannel('S', true, c), 0);
  ASSERT_EQ(SetSocket(c, sv[0]), 0);
  // The parent speaks first with GEN_RECONN. The child's CheckVersion stores the parent's pid and
  // answers with its own, which the parent's CheckVersion then reads.
  ASSERT_EQ(SendIdentString(c, true), 0);
  ASSERT_EQ(CheckVersion(c, nullptr, pid), 0);
  EXPECT_EQ(pid, static_cast<uint32_t>(child));
  EXPECT_EQ(Wait(child), 0);
}

// Every refusal releases the channel. Only the bad-version and wrong-command cases answer the peer
// with STS_TERM; an incoming STS_TERM is not echoed.
TEST_F(Connect, CheckVersionRefusals) {
  struct Case {
    const char* what;
    std::string frame;
    int rc;
    bool peerToldTerm;
  } const cases[] = {
      {"TERM", Frame(STS_TERM, ""), 19, false},
      {"bad version", Frame(GEN_IDNT, IdentData("9", 7)), 26, true},
      {"wrong command", Frame(TAV_EXEC, "x"), 26, true},
  };
  for (const Case& k : cases) {
    int raw = -1;
    uint32_t c = ChannelWithRawPeer(raw);
    WriteAll(raw, k.frame);
    uint32_t pid = 0;
    EXPECT_EQ(CheckVersion(c, nullptr, pid), k.rc) << k.what;
    EXPECT_EQ(GetChannelRecord(c), nullptr) << k.what;
    // A TERM frame is a bare 4-byte header. After the release, the raw end yields either that
    // frame or a short read at end of stream.
    std::string rest = ReadExactly(raw, 4);
    EXPECT_EQ(rest == Frame(STS_TERM, ""), k.peerToldTerm) << k.what;
  }
}

// A message that was already received is handed in, so CheckVersion reads nothing. It takes pid
// 321 from the message and answers with GEN_PID carrying this process's pid plus NUL.
TEST_F(Connect, GivenIdentificationIsAnsweredWithPid) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  std::string ident = IdentData("321");
  RecvMesgInfo m;
  m.Cmd = GEN_IDNT;
  m.Len = static_cast<int32_t>(ident.size());
  m.Data = ident.data();
  uint32_t pid = 0;
  ASSERT_EQ(CheckVersion(c, &m, pid), 0);
  EXPECT_EQ(pid, 321u);
  std::string expect = Frame(GEN_PID, std::to_string(getpid()) + std::string(1, '\0'));
  EXPECT_EQ(ReadExactly(raw, expect.size()), expect);
}

// ---- Connecting and listening ----

TEST_F(Connect, ConnectWithoutListenerIsRefused) {
  // The port is learned and its listener released at once, so the connection attempt finds nothing
  // listening and fails with 20.
  uint32_t listener = 0;
  ASSERT_EQ(CreateListenSocket(0, true, listener, 0), 0);
  int port = ListenPort(listener);
  RelChannel(listener);
  uint32_t c = 0;
  EXPECT_EQ(RemoteClientSocket(port, 1, c, "127.0.0.1"), 20);
  EXPECT_EQ(c, kNoChannel);
  // The slot taken for the failed connection is given back.
  EXPECT_EQ(GetChannelRecord(0), nullptr);
}

// Start-up sets the host address before the table: setting up the table keeps it.
TEST_F(Connect, ConnectWithoutHostUsesTheHostAddress) {
  uint32_t listener = 0;
  ASSERT_EQ(CreateListenSocket(0, true, listener, 0), 0);
  int port = ListenPort(listener);
  // The host address is set before the table is set up again. InitTable(true) keeps it, and a
  // client with a null host then connects to 127.0.0.3.
  ASSERT_EQ(SetHostAddress("127.0.0.3"), 0);
  ASSERT_NO_FATAL_FAILURE(InitTable(true));
  // Listening again on the same port succeeds, so the earlier listener no longer holds it once the
  // table is set up again.
  ASSERT_EQ(CreateListenSocket(port, true, listener, 0), 0);
  uint32_t client = 0;
  ASSERT_EQ(RemoteClientSocket(port, 2, client, nullptr), 0);
  std::string addr;
  GetPeerIpAddress(client, addr);
  EXPECT_EQ(addr, "127.0.0.3");
  // A name that cannot be resolved is refused with 13.
  EXPECT_EQ(SetHostAddress("no such host name"), 13);
}

// A second listener on a busy port fails with 27. Its output is set to kNoChannel and the slot it
// took is freed.
TEST_F(Connect, ListenOnAPortInUse) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(CreateListenSocket(0, true, a, 0), 0);
  EXPECT_EQ(CreateListenSocket(ListenPort(a), true, b, 0), 27);
  EXPECT_EQ(b, kNoChannel);
  EXPECT_EQ(GetChannelRecord(1), nullptr);
}

// CreateListenSocketOn binds only the given address, which getsockname confirms is the loopback
// address.
TEST_F(Connect, ListenerBoundToOneAddress) {
  uint32_t listener = 0;
  ASSERT_EQ(CreateListenSocketOn("127.0.0.1", 0, true, listener, 0, 64), 0);
  const int port = ListenPort(listener);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(GetSocket(listener), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  uint32_t client = 0;
  EXPECT_EQ(RemoteClientSocket(port, 2, client, "127.0.0.1"), 0);
  // Another loopback address of the host is not served by it.
  EXPECT_EQ(RemoteClientSocket(port, 2, client, "127.0.0.2"), 20);
  // Addresses that are not dotted IPv4, or that no interface has.
  struct Case {
    const char* Address;
    int Result;
  };
  // Host names and IPv6 text give 13. An address from the range reserved for documentation, which
  // no interface here has, gives CL_CONN_REFUSED. In each case no channel is returned.
  for (const Case& c : {Case{"localhost", 13}, Case{"::1", 13}, Case{"198.51.100.254", CL_CONN_REFUSED}}) {
    uint32_t l = 0;
    EXPECT_EQ(CreateListenSocketOn(c.Address, 0, true, l, 0, 5), c.Result) << c.Address;
    EXPECT_EQ(l, kNoChannel) << c.Address;
  }
}

// The Unix-domain listener and client: the same handshake as over TCP, the peer's credentials
// from the kernel, the socket file made with the permissions asked for, a stale file replaced
// and a live one or any other file left alone.
TEST_F(Connect, UnixDomainListenerAndClient) {
  test::ScopedTempDir dir("unix_listener");
  const std::string path = dir.Path("l.sock");
  uint32_t listener = 0;
  // The socket file must be created with exactly the requested permission bits; 0777 masks out the
  // file type.
  ASSERT_EQ(CreateUnixListenSocket(path.c_str(), 0640, true, 5, listener), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const pid_t parent = getpid();
  const pid_t child = Fork([path, parent] {
    uint32_t c = 0;
    // LocalClientSocket runs the same identification handshake as the TCP client and marks the
    // channel UnixDomain.
    if (const int rc = LocalClientSocket(path.c_str(), c); rc != 0) return 10 + rc;
    if (GetChannelRecord(c)->PeerPid != static_cast<uint32_t>(parent) || !GetChannelRecord(c)->UnixDomain) return 2;
    RecvMesgInfo m;
    return RecvMesg(c, m) == 0 && m.Cmd == GEN_ACK ? 0 : 3;
  });
  uint32_t conn = 0;
  ASSERT_EQ(GetChannel('S', true, conn), 0);
  ASSERT_EQ(AcceptSocket(listener, conn, true), 0);
  RecvMesgInfo m;
  ASSERT_EQ(RecvAckMesg(conn, m, GEN_IDNT), 0);
  EXPECT_EQ(GetChannelRecord(conn)->PeerPid, static_cast<uint32_t>(child));
  EXPECT_TRUE(GetChannelRecord(conn)->UnixDomain);
  // The outputs start from values that differ from the expected ones, so a call that leaves them
  // untouched is caught.
  pid_t pid = 0;
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_EQ(GetPeerCredentials(conn, pid, uid, gid), 0);
  EXPECT_EQ(pid, child);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(gid, getegid());
  ASSERT_EQ(SendMesg(conn, GEN_ACK, 0, nullptr), 0);
  EXPECT_EQ(Wait(child), 0);

  // A second listener on the path while the first listens; the first one gone, its file is
  // stale and taken over.
  uint32_t other = 0;
  // While the first listener lives, a second one on its path fails with 27.
  EXPECT_EQ(CreateUnixListenSocket(path.c_str(), 0600, true, 5, other), 27);
  RelChannel(listener);
  // Releasing the listener leaves its socket file behind. The next listener finds nobody on it and
  // replaces it.
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  ASSERT_EQ(CreateUnixListenSocket(path.c_str(), 0600, true, 5, other), 0);
  RelChannel(other);
  // A plain file is never removed; nothing listening is "listener absent".
  const std::string plain = dir.Path("plain");
  test::WriteFileBytes(plain, "x");
  // A regular file at the path is refused with 27, and its content stays "x".
  EXPECT_EQ(CreateUnixListenSocket(plain.c_str(), 0600, true, 5, other), 27);
  EXPECT_EQ(test::ReadFileBytes(plain), "x");
  uint32_t c = 0;
  // A path with no listener behind it gives 20 and no channel.
  EXPECT_EQ(LocalClientSocket(dir.Path("none.sock").c_str(), c), 20);
  EXPECT_EQ(c, kNoChannel);
  // A TCP channel has no credentials; a path too long for a socket address is refused.
  uint32_t tcp = 0;
  ASSERT_EQ(CreateListenSocket(0, true, tcp, 0), 0);
  EXPECT_EQ(GetPeerCredentials(tcp, pid, uid, gid), CL_INTERNAL);
  // 200 characters exceed the sun_path field of a Unix socket address, so the path is refused
  // before any connect.
  EXPECT_EQ(LocalClientSocket(std::string(200, 'x').c_str(), c), CL_BAD_ARGUMENT);
}

// An accept with false marks the channel both CHN_NO_SHUTDOWN and CHN_CONNECTED.
TEST_F(Connect, AcceptForHandOverIsNeverShutDown) {
  uint32_t listener = 0;
  ASSERT_EQ(CreateListenSocket(0, true, listener, 0), 0);
  uint32_t client = 0;
  ASSERT_EQ(RemoteClientSocket(ListenPort(listener), 2, client, nullptr), 0);
  uint32_t conn = 0;
  ASSERT_EQ(GetChannel('S', true, conn), 0);
  ASSERT_EQ(AcceptSocket(listener, conn, false), 0);
  const Channel* ch = GetChannelRecord(conn);
  EXPECT_NE(ch->Mode & CHN_NO_SHUTDOWN, 0u);
  EXPECT_NE(ch->Mode & CHN_CONNECTED, 0u);
  std::size_t n = 0;
  EXPECT_STREQ(ch->PeerName, GetNameOfServer(n));  // a loopback peer is named after this host
  std::string addr;
  GetPeerIpAddress(conn, addr);
  EXPECT_EQ(addr, "127.0.0.1");
  // Channel 31 is out of range here; GetPeerIpAddress then writes the text "out of range" instead
  // of an address.
  GetPeerIpAddress(31, addr);
  EXPECT_EQ(addr, "out of range");
}

// ---- Close-on-exec ----

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// An inherited socket arrives without close-on-exec; taken over, it gets it.
TEST_F(Connect, TakenOverSocketIsCloseOnExec) {
  // The descriptors from socketpair start without FD_CLOEXEC. The other end goes into raw_ for the
  // fixture.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  raw_.push_back(sv[1]);
  ASSERT_FALSE(CloseOnExec(sv[0]));
  uint32_t c = 0;
  ASSERT_EQ(GetChannel('S', true, c), 0);
  ASSERT_EQ(SetSocket(c, sv[0]), 0);
  EXPECT_TRUE(CloseOnExec(GetSocket(c)));
}

// Accepted sockets are close-on-exec through either kind of listener; only a connection of a
// listener that keeps them inheritable can be made inheritable, on request.
TEST_F(Connect, AcceptedSocketsAreCloseOnExecUntilHandedOver) {
  // Only a connection accepted through the blocking listener may be made inheritable; the
  // non-blocking one gets CL_NOT_ALLOWED.
  struct Case {
    bool blockingListener;
    int inheritable;  // result of SetSocketInheritable
  } const cases[] = {{true, CL_OK}, {false, CL_NOT_ALLOWED}};
  for (const Case& k : cases) {
    uint32_t listener = 0;
    ASSERT_EQ(CreateListenSocket(0, k.blockingListener, listener, 0), 0);
    uint32_t client = 0;
    ASSERT_EQ(RemoteClientSocket(ListenPort(listener), 2, client, nullptr), 0);
    uint32_t conn = 0;
    ASSERT_EQ(GetChannel('S', true, conn), 0);
    int rc = CL_WOULD_BLOCK;
    // A non-blocking listener may report CL_WOULD_BLOCK until the connection is queued. Up to 1000
    // tries 5 ms apart allow about five seconds.
    for (int i = 0; i < 1000 && rc == CL_WOULD_BLOCK; ++i) {
      rc = AcceptSocket(listener, conn, false);
      if (rc == CL_WOULD_BLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rc, 0) << k.blockingListener;
    EXPECT_TRUE(CloseOnExec(GetSocket(conn))) << k.blockingListener;
    EXPECT_EQ(SetSocketInheritable(conn), k.inheritable) << k.blockingListener;
    // FD_CLOEXEC is cleared only when SetSocketInheritable succeeded.
    EXPECT_EQ(CloseOnExec(GetSocket(conn)), k.inheritable != CL_OK) << k.blockingListener;
    RelChannel(conn);
    RelChannel(client);
    RelChannel(listener);
  }
  EXPECT_EQ(SetSocketInheritable(31), CL_BAD_ARGUMENT);
}

// A pipe end is not a socket. SetSocket reports 256 plus ENOTSOCK, and ValidateSocket rejects it
// too.
TEST_F(Connect, SetSocketOfANonSocketFails) {
  uint32_t c = 0;
  ASSERT_EQ(GetChannel('S', true, c), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(SetSocket(c, fds[0]), 256 + ENOTSOCK);
  EXPECT_NE(ValidateSocket(fds[0]), 0);
  close(fds[0]);
  close(fds[1]);
}

// ---- Peer names and the reverse look-up guard ----

class PeerNames : public Connect {
 protected:
  // Connects from 127.0.0.2 (a non-loopback-named peer) and accepts; returns the channel.
  uint32_t AcceptFrom127_0_0_2() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(ListenPort(listener_)));
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The raw client descriptor goes to raw_ so it stays open past the accept.
    raw_.push_back(s);
    uint32_t c = 0;
    EXPECT_EQ(GetChannel('S', true, c), 0);
    // The accept with false is the point where the peer's name is looked up.
    EXPECT_EQ(AcceptSocket(listener_, c, false), 0);
    return c;
  }
  // The look-up and inform lambdas capture nothing, so they count through these statics. Each test
  // resets them first.
  void SetUp() override {
    Connect::SetUp();
    calls = 0;
    informed = 0;
    ASSERT_EQ(CreateListenSocket(0, true, listener_, 0), 0);
    SetInformAboutDisable([] { ++informed; });
  }
  uint32_t listener_ = 0;
  static inline int calls = 0;
  static inline int informed = 0;
};

// The answered name is cut to 31 characters: "a-very-long-host-name.of.some.e". A quick answer
// leaves look-up on and informs no one.
TEST_F(PeerNames, FastAnswerNamesThePeer) {
  SetReverseLookUp([](in_addr, std::string& name) {
    ++calls;
    name = "a-very-long-host-name.of.some.example.domain";
    return 0;
  });
  uint32_t c = AcceptFrom127_0_0_2();
  EXPECT_STREQ(GetSupportedClient(c), "a-very-long-host-name.of.some.e");
  EXPECT_TRUE(IsNameLookUpEnabled());
  EXPECT_EQ(informed, 0);
}

// An answer 2.6 s late is still used, but look-up is switched off and the inform callback runs
// once.
TEST_F(PeerNames, SlowAnswerNamesThePeerButSwitchesLookUpOff) {
  SetReverseLookUp([](in_addr, std::string& name) {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    name = "slow.example";
    return 0;
  });
  uint32_t c = AcceptFrom127_0_0_2();
  EXPECT_STREQ(GetSupportedClient(c), "slow.example");
  EXPECT_FALSE(IsNameLookUpEnabled());
  EXPECT_EQ(informed, 1);
  // Later peers get their dotted address without asking, so `calls` stays at 1.
  uint32_t d = AcceptFrom127_0_0_2();
  EXPECT_STREQ(GetSupportedClient(d), "127.0.0.2");
  EXPECT_EQ(calls, 1);
}

// HOST_NOT_FOUND leaves look-up on, while TRY_AGAIN and NO_RECOVERY turn it off. In every case the
// peer is named by its address.
TEST_F(PeerNames, QuickNotFoundKeepsLookUpButOtherFailuresStopIt) {
  struct Case {
    int status;
    bool stillOn;
  } const cases[] = {{HOST_NOT_FOUND, true}, {TRY_AGAIN, false}, {NO_RECOVERY, false}};
  for (const Case& k : cases) {
    // Each case starts from a fresh table with a new listener.
    ASSERT_NO_FATAL_FAILURE(InitTable(false));
    ASSERT_EQ(CreateListenSocket(0, true, listener_, 0), 0);
    // The captureless look-up lambda can only read the case's status through this static.
    static int status;
    status = k.status;
    SetReverseLookUp([](in_addr, std::string&) { return status; });
    uint32_t c = AcceptFrom127_0_0_2();
    EXPECT_STREQ(GetSupportedClient(c), "127.0.0.2") << k.status;
    EXPECT_EQ(IsNameLookUpEnabled(), k.stillOn) << k.status;
  }
}

// After InitTable(true) the look-up function is never called, and the peer keeps its dotted
// address.
TEST_F(PeerNames, SuppressedLookUpIsNeverAsked) {
  ASSERT_NO_FATAL_FAILURE(InitTable(true));
  ASSERT_EQ(CreateListenSocket(0, true, listener_, 0), 0);
  SetReverseLookUp([](in_addr, std::string&) {
    ++calls;
    return 0;
  });
  uint32_t c = AcceptFrom127_0_0_2();
  EXPECT_STREQ(GetSupportedClient(c), "127.0.0.2");
  EXPECT_EQ(calls, 0);
}

// ---- Waiting ----

TEST_F(Connect, WaitReportsTheReadyChannel) {
  int rawA = -1, rawB = -1;
  uint32_t a = ChannelWithRawPeer(rawA);
  uint32_t b = ChannelWithRawPeer(rawB);
  std::array<int32_t, 3> ready{};
  // With nothing to read for 30 ms the wait returns 23.
  EXPECT_EQ(WaitForWork(30, a, b, ready), 23);
  WriteAll(rawB, Frame(GEN_ACK, ""));
  ASSERT_EQ(WaitForWork(1000, a, b, ready), 0);
  // The ready array holds -1 for each slot that is not ready. The channel given second appears at
  // index 1.
  EXPECT_EQ(ready, (std::array<int32_t, 3>{-1, static_cast<int32_t>(b), -1}));
  // kNoChannel may fill a slot that should not be watched.
  ASSERT_EQ(WaitForWorkSeconds(1, kNoChannel, b, ready), 0);
  EXPECT_EQ(ready[1], static_cast<int32_t>(b));
  // An out-of-range channel makes the wait fail with 2.
  EXPECT_EQ(WaitForWork(10, 31, b, ready), 2);
}

TEST_F(Connect, BufferedBytesMakeAChannelReadyAtOnce) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  // Both frames arrive together, so the first RecvMesg takes them both into the channel's buffer
  // and reports one more pending.
  WriteAll(raw, Frame(GEN_ACK, "") + Frame(GEN_ACK, ""));
  // The ready array is a throwaway output here; only the result matters.
  ASSERT_EQ(WaitForWork(1000, c, kNoChannel, *std::make_unique<std::array<int32_t, 3>>()), 0);
  RecvMesgInfo m;
  ASSERT_EQ(RecvMesg(c, m), 0);
  ASSERT_EQ(m.MorePending, 1);
  // The socket itself holds nothing more: only the buffered frame can make it ready.
  std::array<int32_t, 3> ready{};
  ASSERT_EQ(WaitForWork(100, c, kNoChannel, ready), 0);
  EXPECT_EQ(ready[0], static_cast<int32_t>(c));
  ASSERT_EQ(RecvMesg(c, m), 0);
  // Once the buffered frame is consumed, nothing is left and the wait runs out with 23.
  EXPECT_EQ(WaitForWork(20, c, kNoChannel, ready), 23);
}

TEST_F(Connect, SleepWaitsAtLeastTheTime) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(msleep(30), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  // A zero sleep is refused with 2.
  EXPECT_EQ(msleep(0), 2);
}

TEST_F(Connect, ListenerWaitSeesConnection) {
  uint32_t listener = 0;
  ASSERT_EQ(CreateListenSocket(0, true, listener, 0), 0);
  std::array<int32_t, 3> ready{};
  // A listener counts as ready once a connection is waiting to be accepted; before that the wait
  // runs out with 23.
  EXPECT_EQ(WaitForWork(20, listener, kNoChannel, ready), 23);
  uint32_t client = 0;
  ASSERT_EQ(RemoteClientSocket(ListenPort(listener), 2, client, nullptr), 0);
  ASSERT_EQ(WaitForWork(1000, listener, kNoChannel, ready), 0);
  EXPECT_EQ(ready[0], static_cast<int32_t>(listener));
}

// ---- Waiting with kill ----

class Kill : public Connect {
 protected:
  void SetUp() override {
    Connect::SetUp();
    // Both sides of AcceptKill get a raw peer: the server side stands for the worker, the client
    // side for the requester.
    server_ = ChannelWithRawPeer(rawServer_);
    client_ = ChannelWithRawPeer(rawClient_);
  }
  // The server side: waits for TAV_KILL, then writes `answer`.
  std::thread AnswerKill(std::string answer) {
    // The thread reads one 4-byte header. It writes `answer` only if that header is a bare
    // TAV_KILL, and otherwise leaves the server side silent.
    return std::thread([fd = rawServer_, answer] {
      std::string got = ReadExactly(fd, 4);
      if (got == Frame(TAV_KILL, "")) WriteAll(fd, answer);
    });
  }
  uint32_t server_ = 0, client_ = 0;
  int rawServer_ = -1, rawClient_ = -1;
};

// Reads one message from the client and asks for a kill only when it is TAV_KILL.
int ReadAndAskKill(uint32_t client, RecvMesgInfo& buffer, int32_t, int32_t& kill) {
  int rc = RecvMesg(client, buffer);
  kill = rc == 0 && buffer.Cmd == TAV_KILL ? 1 : 0;
  return rc;
}

// Drains one client message and returns 15, which AcceptKill must pass through.
int GiveUp(uint32_t client, RecvMesgInfo& buffer, int32_t, int32_t&) {
  RecvMesg(client, buffer);
  return 15;
}

TEST_F(Kill, ReplyBeforeAnyKill) {
  WriteAll(rawServer_, Frame(GEN_ACK, "done"));
  RecvMesgInfo m;
  // A server reply before any kill gives -2, with the reply left in m.
  EXPECT_EQ(AcceptKill(5, server_, client_, m, TAV_EXEC, ReadAndAskKill), -2);
  EXPECT_EQ(m.Cmd, GEN_ACK);
  EXPECT_EQ(std::string(m.Data, m.Len), "done");
}

TEST_F(Kill, TimeOutSendsKill) {
  std::thread t = AnswerKill(Frame(TAV_KILLREPLY, ""));
  RecvMesgInfo m;
  // After 1 second without a reply AcceptKill sends TAV_KILL. The TAV_KILLREPLY that follows gives
  // -1.
  EXPECT_EQ(AcceptKill(1, server_, client_, m, TAV_EXEC, ReadAndAskKill), -1);
  t.join();
}

TEST_F(Kill, ClientKillCrossingTheReply) {
  std::thread t = AnswerKill(Frame(GEN_ACK, "late") + Frame(TAV_KILLREPLY, ""));
  WriteAll(rawClient_, Frame(TAV_KILL, ""));
  RecvMesgInfo m;
  // A client kill whose reply crosses the server's late answer gives -3. m keeps the "late" reply,
  // and the TAV_KILLREPLY after it is consumed too.
  EXPECT_EQ(AcceptKill(5, server_, client_, m, TAV_EXEC, ReadAndAskKill), -3);
  t.join();
  EXPECT_EQ(m.Cmd, GEN_ACK);
  EXPECT_EQ(std::string(m.Data, m.Len), "late");
}

TEST_F(Kill, HandlerGivingUpTerminatesTheServer) {
  WriteAll(rawClient_, Frame(GEN_STOP, ""));
  RecvMesgInfo m;
  EXPECT_EQ(AcceptKill(5, server_, client_, m, TAV_EXEC, GiveUp), 15);
  // The server is sent TAV_KILL and then STS_TERM, two bare headers making 8 bytes.
  EXPECT_EQ(ReadExactly(rawServer_, 8), Frame(TAV_KILL, "") + Frame(STS_TERM, ""));
  // Channel 31 as client is refused with 2.
  EXPECT_EQ(AcceptKill(5, server_, 31, m, TAV_EXEC, GiveUp), 2);
}

// ---- Broadcast ----

TEST_F(Connect, BroadcastDatagramsCarryOneSmallFrameEach) {
  uint32_t rx = 0, tx = 0;
  ASSERT_EQ(CreateBroadcastSocket(0, 1, rx), 0);
  ASSERT_EQ(CreateBroadcastSocket(0, 2, tx), 0);
  sockaddr_in to{};
  socklen_t len = sizeof to;
  // The receiving socket's bound address serves as the destination of the send.
  getsockname(GetSocket(rx), reinterpret_cast<sockaddr*>(&to), &len);
  std::string data(40, 'b');
  // The 40 data bytes leave as two datagrams, carrying 28 and then 12 bytes, each one framed
  // STS_BROADCAST.
  ASSERT_EQ(SendBroadcast(tx, 40, data.data(), 0, &to, STS_BROADCAST), 0);
  char buf[64];
  std::string sender;
  sockaddr_in from{};
  int32_t n = 0;
  ASSERT_EQ(RecvBroadcast(rx, sizeof buf, buf, sender, from, n), 0);
  EXPECT_EQ(std::string(buf, n), Frame(STS_BROADCAST, data.substr(0, 28)));
  EXPECT_EQ(sender, "127.0.0.1");
  ASSERT_EQ(RecvBroadcast(rx, sizeof buf, buf, sender, from, n), 0);
  EXPECT_EQ(std::string(buf, n), Frame(STS_BROADCAST, data.substr(28)));
  int raw = -1;
  uint32_t stream = ChannelWithRawPeer(raw);
  // A stream channel is refused with 24 for both sending and receiving a broadcast.
  EXPECT_EQ(SendBroadcast(stream, 1, "x", 9, nullptr, STS_BROADCAST), 24);
  EXPECT_EQ(RecvBroadcast(stream, sizeof buf, buf, sender, from, n), 24);
}

// ---- Names ----

TEST_F(Connect, HostAddressesAndNames) {
  std::size_t len = 0;
  const char* name = GetNameOfServer(len);
  EXPECT_EQ(std::strlen(name), len);
  EXPECT_LE(len, 63u);
  // The server name must contain no upper-case letters; its length matches the returned count and
  // is at most 63.
  for (const char* p = name; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z') << name;
  sockaddr_in a{};
  EXPECT_EQ(GetInetAddress("127.0.0.9", a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, inet_addr("127.0.0.9"));
  // A null host address is accepted with 0.
  EXPECT_EQ(SetHostAddress(nullptr), 0);
}

}  // namespace
}  // namespace tak
