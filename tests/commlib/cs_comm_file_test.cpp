// File transfer over real channels on socket pairs: the frames SendFile puts on the wire, what
// RecvFile makes of every kind of stream (and that a failed receive leaves no file and keeps
// a file already at the target), local failures that must not pass as success, and suspended
// sends and receives on non-blocking channels.
#include "commlib/cs_comm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "commlib/commands.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

using test::Frame;
using test::ReadExactly;
using test::WriteAll;

// One frame read back from the raw end of a socket pair.
struct WireFrame {
  int32_t Cmd = -1;
  std::string Data;
};

// Reads frames from `fd` up to and including the first GEN_ACK.
std::vector<WireFrame> ReadFramesToAck(int fd) {
  std::vector<WireFrame> frames;
  for (;;) {
    const std::string h = ReadExactly(fd, 4);
    if (h.size() != 4) break;
    WireFrame f;
    f.Cmd = (static_cast<unsigned char>(h[0]) << 8) | static_cast<unsigned char>(h[1]);
    const std::size_t len =
        (static_cast<unsigned char>(h[2]) << 8) | static_cast<unsigned char>(h[3]);
    f.Data = ReadExactly(fd, len);
    frames.push_back(f);
    if (f.Cmd == GEN_ACK) break;
  }
  return frames;
}

// Bytes 0..255 repeated, so that a shifted or dropped piece shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// `full` frames of 2044 bytes and, when `tail` is not 0, one of `tail` bytes.
std::vector<std::size_t> Pieces(std::size_t full, std::size_t tail) {
  std::vector<std::size_t> p(full, 2044);
  if (tail != 0) p.push_back(tail);
  return p;
}

class FileTransfer : public test::ChannelFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(InitTable(true)); }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Names in the working directory: a failed or suspended receive must leave no stray file.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.path().c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  test::ScopedTempDir dir_{"cs_comm_file"};
};

// ---- Sending ----

TEST_F(FileTransfer, SendFileCutsTheFileIntoFramesOfAtMost2044Bytes) {
  struct Case {
    std::size_t size;
    bool binary;
    std::vector<std::size_t> pieces;  // data frame lengths
  } const cases[] = {
      {0, false, {}},
      {1, false, {1}},
      {2044, false, {2044}},
      {4088, false, {2044, 2044}},  // the third read gives 0 bytes and sends nothing
      {4089, false, {2044, 2044, 1}},
      {4089, true, {2044, 2044, 1}},
      {64 * 2044, false, Pieces(64, 0)},  // reads of many frames at once end on a frame
      {64 * 2044 + 1, true, Pieces(64, 1)},
  };
  for (const Case& c : cases) {
    const std::vector<std::size_t>& pieces = c.pieces;
    int raw = -1;
    const uint32_t ch = ChannelWithRawPeer(raw);
    const std::string content = Pattern(c.size);
    test::WriteFileBytes(Path("src"), content);
    std::vector<WireFrame> frames;
    std::thread reader([&] { frames = ReadFramesToAck(raw); });
    EXPECT_EQ(SendFile(ch, Path("src").c_str(), c.binary, GEN_DATA), 0) << c.size;
    EXPECT_EQ(SendMesg(ch, GEN_ACK, 0, nullptr), 0);
    reader.join();

    std::size_t at = 0;
    if (c.binary) {
      ASSERT_FALSE(frames.empty()) << c.size;
      EXPECT_EQ(frames[0].Cmd, GEN_FILETYPE) << c.size;
      EXPECT_EQ(frames[0].Data, std::string(1, '\x01')) << c.size;
      at = 1;
    }
    ASSERT_EQ(frames.size(), at + pieces.size() + 1) << c.size << (c.binary ? " binary" : "");
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(frames[at + i].Cmd, GEN_DATA) << c.size << " frame " << i;
      EXPECT_EQ(frames[at + i].Data.size(), pieces[i]) << c.size << " frame " << i;
      joined += frames[at + i].Data;
    }
    EXPECT_EQ(joined, content) << c.size;
    EXPECT_EQ(frames.back().Cmd, GEN_ACK) << c.size;
    RelChannel(ch);
  }
}

TEST_F(FileTransfer, SendFileUsesTheCallersCommand) {
  int raw = -1;
  const uint32_t ch = ChannelWithRawPeer(raw);
  test::WriteFileBytes(Path("src"), "abc");
  ASSERT_EQ(SendFile(ch, Path("src").c_str(), false, CTL_DATA), 0);
  EXPECT_EQ(ReadExactly(raw, 7), Frame(CTL_DATA, "abc"));
}

TEST_F(FileTransfer, SendFileRefusals) {
  int raw = -1;
  const uint32_t ch = ChannelWithRawPeer(raw);
  EXPECT_EQ(SendFile(ch, nullptr, false, GEN_DATA), CL_BAD_ARGUMENT);
  EXPECT_EQ(SendFile(ch, "", false, GEN_DATA), CL_BAD_ARGUMENT);
  EXPECT_EQ(SendFile(31, Path("x").c_str(), false, GEN_DATA), CL_BAD_ARGUMENT);
  EXPECT_EQ(SendFile(1000, Path("x").c_str(), false, GEN_DATA), CL_BAD_ARGUMENT);
  // A missing file: the mapped open error, and nothing on the wire, not even the file type.
  EXPECT_EQ(SendFile(ch, Path("missing").c_str(), true, GEN_DATA), CL_OS_BASE + ENOENT);
  EXPECT_EQ(ResumeSendFile(ch), CL_BAD_STATE);
  ASSERT_EQ(SendMesg(ch, GEN_NODATA, 0, nullptr), 0);
  EXPECT_EQ(ReadExactly(raw, 4), Frame(GEN_NODATA, ""));
}

// ---- Receiving ----

// Every kind of stream, each received once into a fresh target and once onto an existing file
// that must survive any failure.
TEST_F(FileTransfer, RecvFileResultsForEveryKindOfStream) {
  const std::string ten(10, 't');
  struct Case {
    const char* what;
    std::string stream;
    int rc;
    std::string written;  // content of the file when rc is 0
    int32_t fileMode;
  } const cases[] = {
      {"data then ACK", Frame(GEN_DATA, "hello ") + Frame(GEN_DATA, "world") + Frame(GEN_ACK, ""),
       0, "hello world", 0},
      {"binary", Frame(GEN_FILETYPE, "\x01") + Frame(GEN_DATA, std::string("a\0b\r\n", 5)) +
                     Frame(GEN_ACK, ""),
       0, std::string("a\0b\r\n", 5), 1},
      {"text type given", Frame(GEN_FILETYPE, std::string(1, '\0')) + Frame(GEN_DATA, "x") +
                              Frame(GEN_ACK, ""),
       0, "x", 0},
      {"binary twice", Frame(GEN_FILETYPE, "\x01") + Frame(GEN_FILETYPE, "\x01") +
                           Frame(GEN_DATA, "y") + Frame(GEN_ACK, ""),
       0, "y", 1},
      {"empty file", Frame(GEN_ACK, ""), CL_TEMP_REMOVED, "", 0},
      {"NODATA first", Frame(GEN_NODATA, ""), CL_TEMP_REMOVED, "", 0},
      {"binary then NODATA", Frame(GEN_FILETYPE, "\x01") + Frame(GEN_NODATA, ""),
       CL_TEMP_REMOVED, "", 1},
      {"NODATA after 10 bytes", Frame(GEN_DATA, ten) + Frame(GEN_NODATA, ""), CL_PROTOCOL, "", 0},
      {"empty data frame first", Frame(GEN_DATA, ""), CL_TEMP_REMOVED, "", 0},
      {"empty data frame after data", Frame(GEN_DATA, "abc") + Frame(GEN_DATA, ""), CL_INTERNAL,
       "", 0},
      {"file type after data", Frame(GEN_DATA, "abc") + Frame(GEN_FILETYPE, "\x01"), CL_PROTOCOL,
       "", 0},
      {"file type without its byte", Frame(GEN_FILETYPE, ""), CL_PROTOCOL, "", 0},
      {"foreign command", Frame(GEN_DATA, "abc") + Frame(TAV_EXEC, "x"), CL_PROTOCOL, "", 0},
  };
  for (const bool existing : {false, true}) {
    for (const Case& c : cases) {
      const std::string label = std::string(c.what) + (existing ? " (onto a file)" : "");
      int raw = -1;
      const uint32_t ch = ChannelWithRawPeer(raw);
      const std::string target = Path("target");
      unlink(target.c_str());
      if (existing) test::WriteFileBytes(target, "the old file");
      WriteAll(raw, c.stream);
      RecvMesgInfo msg;
      msg.FileMode = 7;
      EXPECT_EQ(RecvFile(ch, target.c_str(), msg), c.rc) << label;
      EXPECT_EQ(msg.FileMode, c.fileMode) << label;
      if (c.rc == 0) {
        EXPECT_EQ(test::ReadFileBytes(target), c.written) << label;
      } else if (existing) {
        EXPECT_EQ(test::ReadFileBytes(target), "the old file") << label;
      } else {
        EXPECT_FALSE(Exists(target)) << label;
      }
      const bool fileThere = c.rc == 0 || existing;
      EXPECT_EQ(Entries(), fileThere ? std::vector<std::string>{"target"}
                                     : std::vector<std::string>{})
          << label;
      RelChannel(ch);
    }
  }
}

TEST_F(FileTransfer, NackInTheMiddleGivesItsDetailsAndNoFile) {
  int raw = -1;
  const uint32_t ch = ChannelWithRawPeer(raw);
  ASSERT_EQ(SendMesg(ch, PLN_GET, 0, nullptr), 0);  // the request the stream answers
  ASSERT_EQ(ReadExactly(raw, 4).size(), 4u);
  WriteAll(raw, Frame(GEN_DATA, std::string(2044, 'd')) + Frame(GEN_DATA, "tail") +
                    Frame(GEN_NACK, std::string("\x01" "4711 disk full", 15)));
  RecvMesgInfo msg;
  ASSERT_EQ(RecvFile(ch, Path("out").c_str(), msg), CL_NACK);
  EXPECT_EQ(msg.Cmd, GEN_NACK);
  EXPECT_EQ(msg.ErrNumber, 4711);
  ASSERT_NE(msg.ErrDetails, nullptr);
  EXPECT_EQ(std::string(msg.ErrDetails, static_cast<std::size_t>(msg.ErrDetailsLen)), "disk full");
  EXPECT_TRUE(Entries().empty());
}

// The stream that follows a failing local file is still read to its end: the frame behind it
// is the next message. The result is the local error, never success.
TEST_F(FileTransfer, LocalFailureReadsTheStreamAndIsNotSuccess) {
  struct Case {
    const char* what;
    std::string stream;
    int rc;
  } const cases[] = {
      {"complete stream", Frame(GEN_DATA, "abc") + Frame(GEN_DATA, "def") + Frame(GEN_ACK, ""),
       CL_OS_BASE + ENOENT},
      {"binary stream", Frame(GEN_FILETYPE, "\x01") + Frame(GEN_DATA, "abc") + Frame(GEN_ACK, ""),
       CL_OS_BASE + ENOENT},
      {"NACK wins", Frame(GEN_DATA, "abc") + Frame(GEN_NACK, "12 no"), CL_NACK},
      {"no data wins", Frame(GEN_NODATA, ""), CL_TEMP_REMOVED},
  };
  for (const Case& c : cases) {
    int raw = -1;
    const uint32_t ch = ChannelWithRawPeer(raw);
    WriteAll(raw, c.stream + Frame(GEN_STOP, "next"));
    RecvMesgInfo msg;
    EXPECT_EQ(RecvFile(ch, Path("no/such/dir/out").c_str(), msg), c.rc) << c.what;
    ASSERT_EQ(RecvMesg(ch, msg), 0) << c.what;
    EXPECT_EQ(msg.Cmd, GEN_STOP) << c.what;
    EXPECT_EQ(std::string(msg.Data, static_cast<std::size_t>(msg.Len)), "next") << c.what;
    RelChannel(ch);
  }
}

TEST_F(FileTransfer, RecvFileRefusals) {
  RecvMesgInfo msg;
  EXPECT_EQ(RecvFile(31, Path("x").c_str(), msg), CL_BAD_ARGUMENT);
  int raw = -1;
  const uint32_t ch = ChannelWithRawPeer(raw);
  EXPECT_EQ(RecvFile(ch, nullptr, msg), CL_BAD_ARGUMENT);
  EXPECT_EQ(RecvFile(ch, "", msg), CL_BAD_ARGUMENT);
  close(raw);  // the peer goes away before the stream ends
  raw_.clear();
  EXPECT_EQ(RecvFile(ch, Path("x").c_str(), msg), CL_CONN_LOST);
  EXPECT_TRUE(Entries().empty());
}

// ---- Both ends ----

TEST_F(FileTransfer, RoundTripKeepsEveryByte) {
  struct Case {
    std::size_t size;
    bool binary;
    int rc;
  } const cases[] = {
      {1, false, 0},         {2044, true, 0},       {4088, false, 0}, {4089, true, 0},
      {300000, true, 0},     {0, true, CL_TEMP_REMOVED},
  };
  for (const Case& c : cases) {
    uint32_t a = 0, b = 0;
    ConnectedChannels(a, b);
    const std::string content = Pattern(c.size);
    test::WriteFileBytes(Path("src"), content);
    int sent = -1;
    std::thread sender([&] {
      sent = SendFile(a, Path("src").c_str(), c.binary, GEN_DATA);
      SendMesg(a, GEN_ACK, 0, nullptr);
    });
    RecvMesgInfo msg;
    EXPECT_EQ(RecvFile(b, Path("dst").c_str(), msg), c.rc) << c.size;
    sender.join();
    EXPECT_EQ(sent, 0) << c.size;
    EXPECT_EQ(msg.FileMode, c.binary ? 1 : 0) << c.size;
    if (c.rc == 0) {
      EXPECT_EQ(test::ReadFileBytes(Path("dst")), content) << c.size;
    } else {
      EXPECT_FALSE(Exists(Path("dst"))) << c.size;
    }
    unlink(Path("dst").c_str());
    RelChannel(a);
    RelChannel(b);
  }
}

// Non-blocking channels on both ends of one socket pair, driven by one thread: the send
// stops when the socket buffer is full, the receive when it is empty, and each goes on where
// it stopped until the stream is through.
TEST_F(FileTransfer, SuspendedSendAndReceiveCompleteWithIdenticalBytes) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(GetChannel('S', false, a), 0);
  ASSERT_EQ(GetChannel('S', false, b), 0);
  ASSERT_EQ(SetSocket(a, sv[0]), 0);
  ASSERT_EQ(SetSocket(b, sv[1]), 0);
  const std::string content = Pattern(3 * 1024 * 1024 + 17);
  test::WriteFileBytes(Path("src"), content);

  int sendRc = SendFile(a, Path("src").c_str(), true, GEN_DATA);
  ASSERT_EQ(sendRc, CL_WOULD_BLOCK) << "the socket buffer holds less than the file";
  EXPECT_NE(GetChannelRecord(a)->Mode & CHN_SEND_SUSPENDED, 0u);
  EXPECT_EQ(SendFile(a, Path("src").c_str(), true, GEN_DATA), CL_NOT_ALLOWED);

  RecvMesgInfo msg;
  int recvRc = RecvFile(b, Path("dst").c_str(), msg);
  ASSERT_EQ(recvRc, CL_WOULD_BLOCK);
  EXPECT_NE(GetChannelRecord(b)->Mode & CHN_RECV_SUSPENDED, 0u);
  EXPECT_FALSE(Exists(Path("dst"))) << "half a file under the final name";

  int sendStops = 1, recvStops = 1;
  bool acked = false;
  for (int round = 0; round < 100000 && recvRc == CL_WOULD_BLOCK; ++round) {
    if (sendRc == CL_WOULD_BLOCK) {
      sendRc = ResumeSendFile(a);
      if (sendRc == CL_WOULD_BLOCK) ++sendStops;
    }
    if (sendRc == CL_OK && !acked) {
      ASSERT_EQ(SendMesg(a, GEN_ACK, 0, nullptr), 0);
      acked = true;
    }
    recvRc = RecvFile(b, nullptr, msg);
    if (recvRc == CL_WOULD_BLOCK) {
      ++recvStops;
      EXPECT_FALSE(Exists(Path("dst")));
    }
  }
  EXPECT_EQ(sendRc, CL_OK);
  ASSERT_EQ(recvRc, CL_OK);
  EXPECT_GT(sendStops, 1);
  EXPECT_GT(recvStops, 1);
  EXPECT_EQ(msg.FileMode, 1);
  EXPECT_EQ(GetChannelRecord(a)->Mode & CHN_SEND_SUSPENDED, 0u);
  EXPECT_EQ(GetChannelRecord(b)->Mode & CHN_RECV_SUSPENDED, 0u);
  EXPECT_EQ(test::ReadFileBytes(Path("dst")) == content, true);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"dst", "src"}));
}

// A receive suspended in the middle of a frame goes on from the bytes it already holds; a
// channel released while its receive is suspended takes the temporary file with it.
TEST_F(FileTransfer, SuspendedReceiveInsideAFrameAndReleaseWhileSuspended) {
  for (const bool finish : {true, false}) {
    int raw = -1;
    const uint32_t ch = ChannelWithRawPeer(raw, false);
    test::WriteFileBytes(Path("target"), "old");
    const std::string stream = Frame(GEN_DATA, std::string(1000, 'a')) +
                               Frame(GEN_DATA, std::string(1500, 'b')) + Frame(GEN_ACK, "");
    WriteAll(raw, stream.substr(0, 1100));
    RecvMesgInfo msg;
    ASSERT_EQ(RecvFile(ch, Path("target").c_str(), msg), CL_WOULD_BLOCK);
    EXPECT_EQ(test::ReadFileBytes(Path("target")), "old");
    EXPECT_EQ(Entries().size(), 2u) << "the temporary file beside the target";
    if (finish) {
      WriteAll(raw, stream.substr(1100));
      ASSERT_EQ(RecvFile(ch, nullptr, msg), 0);
      EXPECT_EQ(test::ReadFileBytes(Path("target")),
                std::string(1000, 'a') + std::string(1500, 'b'));
    } else {
      ASSERT_EQ(RelChannel(ch), 0);
      EXPECT_EQ(test::ReadFileBytes(Path("target")), "old");
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"target"}) << "finish=" << finish;
    if (finish) RelChannel(ch);
  }
}

// ---- Trace lines ----

// With the protocol and channel traces on, a transfer traces its start, every write, the file
// type change, a suspension and its continuation, and the local and stream failures.
TEST_F(FileTransfer, TraceLines) {
  const std::string traceFile = Path("trace.log");
  TraceInit(traceFile.c_str(), "cs_comm_file_test", 'T', TRACE_PROTOCOL | TRACE_VERBOSE);
  const std::string src = Path("src"), dst = Path("dst");
  test::WriteFileBytes(src, "abc");
  int raw = -1;
  const uint32_t ch = ChannelWithRawPeer(raw, false);
  const std::string mode = std::to_string(GetChannelRecord(ch)->Mode);
  ASSERT_EQ(SendFile(ch, src.c_str(), true, GEN_DATA), 0);
  EXPECT_EQ(ReadExactly(raw, 12), Frame(GEN_FILETYPE, "\x01") + Frame(GEN_DATA, "abc"));

  RecvMesgInfo msg;
  const std::string stream = Frame(GEN_FILETYPE, "\x01") + Frame(GEN_DATA, "xyz") +
                             Frame(GEN_DATA, "12") + Frame(GEN_ACK, "");
  WriteAll(raw, stream.substr(0, 12));
  ASSERT_EQ(RecvFile(ch, dst.c_str(), msg), CL_WOULD_BLOCK);
  WriteAll(raw, stream.substr(12));
  ASSERT_EQ(RecvFile(ch, nullptr, msg), 0);
  WriteAll(raw, Frame(GEN_NODATA, ""));
  EXPECT_EQ(RecvFile(ch, dst.c_str(), msg), CL_TEMP_REMOVED);
  WriteAll(raw, Frame(GEN_DATA, "abc") + Frame(GEN_ACK, ""));
  const std::string missing = Path("none/out");
  EXPECT_EQ(RecvFile(ch, missing.c_str(), msg), CL_OS_BASE + ENOENT);
  TraceResetForTest();

  const std::string trace = test::ReadFileBytes(traceFile);
  const std::string lines[] = {
      "SendFile started " + src + "; m = " + mode + "; e = 1; fm = rb",
      "start RecvFile " + dst + "; m = ",
      "RecvFile started " + dst + "; m = ",
      "; e = 1; fm = wb",
      dst + ": write 3 bytes",
      "RecvFile(" + dst + ", 0x",
      ") would block",
      "?restart?: write 2 bytes",
      "RecvFile(" + dst + ") gives NODATA",
      "failed to create file " + missing + " [No such file or directory]",
      "RecvFile(" + missing + ") skip writing 3 bytes",
  };
  for (const std::string& line : lines) EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace tak
