// Frames, NACK details, text streams and the channel table, over real socket pairs.
#include "commlib/cs_comm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commlib/commands.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "ChannelTestSupport.h"

namespace tak {
namespace {

using test::Frame;
using test::ReadExactly;
using test::WriteAll;

// Builds a bare 4-byte frame header with the command and then the length, each high byte first;
// for example, cmd 0xFFFE with len 0 gives the bytes FF FE 00 00.
std::string Header(uint16_t cmd, uint16_t len) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(cmd >> 8);
  h[1] = static_cast<char>(cmd & 0xFF);
  h[2] = static_cast<char>(len >> 8);
  h[3] = static_cast<char>(len & 0xFF);
  return h;
}

// Does one poll for input with a timeout in milliseconds and is true only when poll reports
// exactly one ready descriptor. With ms 0 it does not wait, so the tests use it to prove that
// nothing more was sent. End of file also counts as readable.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

class CsComm : public test::ChannelFixture {
 protected:
  // Every test begins with InitTable(true), and the slot numbers checked later assume it: the
  // first GetChannel calls hand out 0, 1, 2 and so on.
  void SetUp() override { InitTable(true); }
};

// ---- Sending ----

// With per-frame traces on, frames are sent one by one; the bytes on the wire are the same.
TEST_F(CsComm, LongSendIsCutInto2044ByteFrames) {
  // Filling the data with i*7 makes each position distinct enough that a shifted or reordered
  // frame changes the bytes compared.
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // 5000 bytes split into at most 2044 per frame gives 2044 + 2044 + 912, and with three 4-byte
  // headers the wire carries 5012 bytes.
  const std::string expect = Frame(GEN_DATA, std::string_view(data).substr(0, 2044)) +
                             Frame(GEN_DATA, std::string_view(data).substr(2044, 2044)) +
                             Frame(GEN_DATA, std::string_view(data).substr(4088, 912));
  // The same send runs once with trace flags 0 and once with 0xF818, and both runs must put
  // identical bytes on the wire.
  for (unsigned flags : {0u, 0xF818u}) {
    TraceInit("/dev/null", "cs_comm_test", 'T', flags);
    int raw = -1;
    uint32_t c = ChannelWithRawPeer(raw);
    ASSERT_EQ(SendMesg(c, GEN_DATA, 5000, data.data()), 0) << flags;
    std::string wire = ReadExactly(raw, 5012);
    // Nothing may follow the 5012 expected bytes.
    EXPECT_FALSE(Readable(raw, 0)) << flags;
    EXPECT_EQ(wire, expect) << flags;
    EXPECT_EQ(GetChannelRecord(c)->LastCmd, GEN_DATA);
    RecvMesgInfo m;
    // The reply is a NACK whose data is a control byte, the number 4711, a blank and text;
    // RecvAckMesg reports it with 16 and parses the number into ErrNumber.
    WriteAll(raw, Frame(GEN_NACK, "\x01" "4711 text"));
    EXPECT_EQ(RecvAckMesg(c, m, GEN_DATA), 16) << flags;
    EXPECT_EQ(m.ErrNumber, 4711) << flags;
  }
  // Undoes the TraceInit calls made in the loop.
  TraceResetForTest();
}

TEST_F(CsComm, ZeroLengthSendIsTheHeaderAlone) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  // A zero length with null data is accepted and sends only the 4-byte header, with no payload
  // after it.
  ASSERT_EQ(SendMesg(c, GEN_STOP, 0, nullptr), 0);
  EXPECT_EQ(ReadExactly(raw, 4), Header(GEN_STOP, 0));
  EXPECT_FALSE(Readable(raw, 0));
}

TEST_F(CsComm, SendRefusesBadArguments) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  char byte = 'x';
  struct Case {
    const char* what;
    uint32_t cindex;
    int32_t len;
    const void* data;
  } const cases[] = {
      {"negative length", c, -1, &byte},
      {"null data", c, 1, nullptr},
      {"free slot", c + 1, 1, &byte},
      {"index beyond table", 32, 1, &byte},
      {"no channel", kNoChannel, 0, nullptr},
  };
  // Each case must be refused with 2 before anything is written. The free-slot case relies on c+1
  // not being handed out yet, and index 32 is one past the 32 slots that
  // TheThirtyThirdChannelIsRefused fills.
  for (const Case& k : cases) EXPECT_EQ(SendMesg(k.cindex, GEN_DATA, k.len, k.data), 2) << k.what;
  EXPECT_FALSE(Readable(raw, 0));
}

TEST_F(CsComm, SendToClosedPeerIsConnectionLost) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  close(raw);
  // raw_ is emptied because raw has just been closed by hand.
  raw_.clear();
  // Writing to a peer that has closed yields 19, the same code that the receive and line paths
  // return when the connection is lost.
  EXPECT_EQ(SendMesg(c, GEN_DATA, 3, "abc"), 19);
}

// ---- Receiving ----

TEST_F(CsComm, TwoFramesInOneSegmentNeedOneRead) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  WriteAll(raw, Frame(TAV_EXEC, "first") + Frame(GEN_ACK, ""));
  // The writer is gone before the second frame is asked for: it can only come from the buffer.
  ASSERT_TRUE(Readable(GetSocket(c), 1000));
  RecvMesgInfo m;
  // Both frames were written at once. The first RecvMesg returns the first frame and sets
  // MorePending to 1, showing that the second frame is already held in the channel buffer.
  ASSERT_EQ(RecvMesg(c, m), 0);
  shutdown(raw, SHUT_WR);
  EXPECT_EQ(m.Cmd, TAV_EXEC);
  EXPECT_EQ(m.Len, 5);
  EXPECT_EQ(std::string(m.Data, 5), "first");
  EXPECT_EQ(m.MorePending, 1);
  EXPECT_EQ(m.Cindex, c);
  ASSERT_EQ(RecvMesg(c, m), 0);
  EXPECT_EQ(m.Cmd, GEN_ACK);
  EXPECT_EQ(m.Len, 0);
  EXPECT_EQ(m.MorePending, 0);
  // The buffer is now empty and the writer has shut down, so the next receive reports the lost
  // connection.
  EXPECT_EQ(RecvMesg(c, m), 19);
}

TEST_F(CsComm, LargestFrameIsAccepted) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  std::string data(2044, 'z');
  // 2044 bytes is the largest payload a frame may carry, and the sender cuts at the same size.
  WriteAll(raw, Frame(GEN_DATA, data));
  RecvMesgInfo m;
  ASSERT_EQ(RecvMesg(c, m), 0);
  EXPECT_EQ(m.Len, 2044);
  EXPECT_EQ(std::string(m.Data, 2044), data);
}

TEST_F(CsComm, IllegalLengthFieldReleasesTheChannel) {
  // 0x8000 and 0xFFFF have the top bit set, 2045 is one past the largest payload, and 0x7FFF is a
  // large positive value. Each must give 11 and release the channel, leaving no record and socket
  // -1.
  for (uint16_t len : {0x8000, 0xFFFF, 2045, 0x7FFF}) {
    int raw = -1;
    uint32_t c = ChannelWithRawPeer(raw);
    WriteAll(raw, Header(GEN_DATA, len) + std::string(16, 'a'));
    RecvMesgInfo m;
    EXPECT_EQ(RecvMesg(c, m), 11) << len;
    EXPECT_EQ(GetChannelRecord(c), nullptr) << len;
    EXPECT_EQ(GetSocket(c), -1) << len;
  }
}

TEST_F(CsComm, NegativeCommandCodeIsSignExtended) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  // The 16-bit command 0xFFFE must come out as -2, not 65534.
  WriteAll(raw, Header(0xFFFE, 0));
  RecvMesgInfo m;
  ASSERT_EQ(RecvMesg(c, m), 0);
  EXPECT_EQ(m.Cmd, -2);
}

// Every way of cutting a stream of three frames into two writes gives the same messages.
TEST_F(CsComm, FramesSplitAtEveryByteOnANonBlockingChannel) {
  // The stream is 104 + 4 + 7 = 115 bytes, so cut runs through 116 splits, including an empty
  // first write and a complete one.
  const std::string stream =
      Frame(TAV_EXEC, std::string(100, 'q')) + Frame(GEN_ACK, "") + Frame(GEN_NACK, "7 x");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    int raw = -1;
    // The false argument makes the channel non-blocking, so RecvMesg returns 12 instead of waiting
    // when no whole frame is buffered yet.
    uint32_t c = ChannelWithRawPeer(raw, false);
    WriteAll(raw, stream.substr(0, cut));
    std::vector<std::pair<int32_t, std::string>> got;
    RecvMesgInfo m;
    int rc;
    while ((rc = RecvMesg(c, m)) == 0)
      got.emplace_back(m.Cmd, std::string(m.Data ? m.Data : "", m.Len));
    ASSERT_EQ(rc, 12) << cut;
    WriteAll(raw, stream.substr(cut));
    // The loop stops after three messages, so it never waits on the now-empty channel for a
    // fourth.
    while (got.size() < 3 && (rc = RecvMesg(c, m)) == 0)
      got.emplace_back(m.Cmd, std::string(m.Data ? m.Data : "", m.Len));
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[0], std::make_pair(TAV_EXEC, std::string(100, 'q'))) << cut;
    EXPECT_EQ(got[1].first, GEN_ACK) << cut;
    EXPECT_EQ(got[2], std::make_pair(GEN_NACK, std::string("7 x"))) << cut;
    // Releasing the slot on each pass is needed: 116 passes would otherwise use up the 32-slot
    // table.
    RelChannel(c);
  }
}

// A blocking reader fed one byte at a time still assembles whole frames.
TEST_F(CsComm, FramesTrickledByteByByteOnABlockingChannel) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  const std::string stream = Frame(GEN_DATA, std::string(300, 'd')) + Frame(GEN_STOP, "");
  // The 308 bytes go out one write at a time with short pauses, so the blocking RecvMesg must
  // gather each frame across many reads. The ASSERT inside the thread only ends the lambda.
  std::thread feeder([raw, &stream] {
    for (char ch : stream) {
      ASSERT_EQ(write(raw, &ch, 1), 1);
      usleep(50);
    }
  });
  RecvMesgInfo m;
  ASSERT_EQ(RecvMesg(c, m), 0);
  EXPECT_EQ(m.Cmd, GEN_DATA);
  EXPECT_EQ(std::string(m.Data, m.Len), std::string(300, 'd'));
  ASSERT_EQ(RecvMesg(c, m), 0);
  EXPECT_EQ(m.Cmd, GEN_STOP);
  feeder.join();
}

TEST_F(CsComm, MessagesRoundTripBetweenTwoChannels) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectedChannels(a, b));
  std::string big(70000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 2044, so a dropped or repeated
  // frame changes the compared content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  // Sending runs on its own thread so the main thread can drain frames while a large send is still
  // writing.
  std::thread sender([&] {
    EXPECT_EQ(SendMesg(a, GEN_DATA, static_cast<int32_t>(big.size()), big.data()), 0);
  });
  std::string got;
  RecvMesgInfo m;
  // 70000 bytes arrive as 34 full frames of 2044 plus one of 504.
  while (got.size() < big.size()) {
    ASSERT_EQ(RecvMesg(b, m), 0);
    ASSERT_EQ(m.Cmd, GEN_DATA);
    ASSERT_LE(m.Len, 2044);
    got.append(m.Data, static_cast<std::size_t>(m.Len));
  }
  sender.join();
  EXPECT_EQ(got, big);
}

// ---- Replies and NACK details ----

TEST_F(CsComm, ReplyClassification) {
  struct Case {
    const char* what;
    std::string reply;
    int32_t sent;
    int rc;
    int32_t cmd;
    bool stillOpen;
  } const cases[] = {
      {"ACK", Frame(GEN_ACK, "data"), TAV_EXEC, 0, GEN_ACK, true},
      {"TERM", Frame(STS_TERM, ""), TAV_EXEC, 0, STS_TERM, true},
      {"PID after IDNT", Frame(GEN_PID, std::string("4711\0", 5)), GEN_IDNT, 0, GEN_ACK, true},
      {"RECONN after RECONN", Frame(GEN_RECONN, "99"), GEN_RECONN, 0, GEN_ACK, true},
      {"NACK", Frame(GEN_NACK, "12 bad"), CON_OPEN, 16, GEN_NACK, true},
      {"PID after EXEC", Frame(GEN_PID, "1"), TAV_EXEC, 15, GEN_PID, false},
      {"DATA after OPEN", Frame(GEN_DATA, "x"), CON_OPEN, 15, GEN_DATA, false},
  };
  for (const Case& k : cases) {
    int raw = -1;
    uint32_t c = ChannelWithRawPeer(raw);
    WriteAll(raw, k.reply);
    RecvMesgInfo m;
    EXPECT_EQ(RecvAckMesg(c, m, k.sent), k.rc) << k.what;
    EXPECT_EQ(m.Cmd, k.cmd) << k.what;
    EXPECT_EQ(GetChannelRecord(c) != nullptr, k.stillOpen) << k.what;
    // Only channels that survived are released here, since the failed ones are already gone.
    if (GetChannelRecord(c) != nullptr) RelChannel(c);
  }
}

TEST_F(CsComm, PidReplyStoresPeerPidAndClientName) {
  struct Case {
    const char* what;
    std::string data;
    uint32_t pid;
    const char* name;
  } const cases[] = {
      {"plain", std::string("4711\0", 5), 4711, "???"},
      {"client name", std::string("\x06" "4711;client\0", 13), 4711, "client"},
      {"hex pid", std::string("0x10\0", 5), 16, "???"},
      {"offset past data", std::string("\x1f" "12", 3), 12, "???"},
      {"offset zero", std::string("\x00" "34", 3), 34, "???"},
      {"name without NUL", std::string("\x04" "77;abc", 7), 77, "abc"},
      {"long name", std::string("\x03" "5;") + std::string(40, 'n'), 5,
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
  };
  for (const Case& k : cases) {
    int raw = -1;
    uint32_t c = ChannelWithRawPeer(raw);
    Channel* ch = GetChannelRecord(c);
    std::strcpy(ch->PeerName, "???");
    WriteAll(raw, Frame(GEN_PID, k.data));
    RecvMesgInfo m;
    ASSERT_EQ(RecvAckMesg(c, m, GEN_IDNT), 0) << k.what;
    EXPECT_EQ(ch->PeerPid, k.pid) << k.what;
    EXPECT_STREQ(GetSupportedClient(c), k.name) << k.what;
    RelChannel(c);
  }
}

TEST_F(CsComm, NackDetailsAreParsedInsideTheData) {
  struct Case {
    const char* what;
    std::string data;
    int32_t number;
    const char* details;  // null: none
  } const cases[] = {
      {"control, number, blank", std::string("\x01" "4711 text"), 4711, "text"},
      {"letters only", "abc", -1, "abc"},
      {"with NUL", std::string("\x01" "4711 text\0", 11), 4711, "text"},
      {"event prefix", std::string("\xED" "E" "\x01" "12 x"), 12, "x"},
      {"event prefix, no number", std::string("\xED" "Ewhy"), -1, "why"},
      {"hex number, 0x01 separator", std::string("0x1F\x01rest"), 31, "rest"},
      {"number only", "42", 42, nullptr},
      {"number then letter", "42abc", 42, nullptr},
      {"number then NUL", std::string("42\0", 3), 42, nullptr},
      {"negative", "-5 neg", -5, "neg"},
      {"single control byte", "\x01", -1, "\x01"},
  };
  for (const Case& k : cases) {
    // An exactly sized heap block: a read past the data is caught by the address sanitizer.
    auto block = std::make_unique<char[]>(k.data.size());
    std::memcpy(block.get(), k.data.data(), k.data.size());
    RecvMesgInfo m;
    m.Cmd = GEN_NACK;
    m.Len = static_cast<int32_t>(k.data.size());
    m.Data = block.get();
    ExtractErrorDetails(m, 0, CON_OPEN);
    EXPECT_EQ(m.ErrNumber, k.number) << k.what;
    if (k.details == nullptr) {
      EXPECT_EQ(m.ErrDetails, nullptr) << k.what;
      EXPECT_EQ(m.ErrDetailsLen, 0) << k.what;
    } else {
      ASSERT_NE(m.ErrDetails, nullptr) << k.what;
      EXPECT_EQ(std::string(m.ErrDetails, m.ErrDetailsLen), k.details) << k.what;
      // The details must point into the received block and end within it, because they are a view
      // of the message data, not a copy.
      EXPECT_GE(m.ErrDetails, block.get()) << k.what;
      EXPECT_LE(m.ErrDetails + m.ErrDetailsLen, block.get() + k.data.size()) << k.what;
    }
  }
  // With Len 0 there is nothing to parse, so the number is -1 and there are no details.
  RecvMesgInfo none;
  none.Len = 0;
  ExtractErrorDetails(none, 0, CON_OPEN);
  EXPECT_EQ(none.ErrNumber, -1);
  EXPECT_EQ(none.ErrDetails, nullptr);
}

TEST_F(CsComm, NackTravelsWithAndWithoutData) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectedChannels(a, b));
  const char details[] = "\x01" "4711 text";
  // sizeof includes the string's final NUL, so 11 bytes are sent, which lets STREQ read the
  // details below.
  ASSERT_EQ(SendNackMesg(a, sizeof details, details), 0);
  ASSERT_EQ(SendNackMesg(a, 0, details), 0);
  // A length of 5 with null data is still sent with 0 as an empty NACK, and like the zero-length
  // one it arrives with Len 0.
  ASSERT_EQ(SendNackMesg(a, 5, nullptr), 0);
  RecvMesgInfo m;
  ASSERT_EQ(RecvAckMesg(b, m, CON_OPEN), 16);
  EXPECT_EQ(m.ErrNumber, 4711);
  EXPECT_STREQ(m.ErrDetails, "text");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RecvAckMesg(b, m, CON_OPEN), 16) << i;
    EXPECT_EQ(m.Len, 0) << i;
    EXPECT_EQ(m.ErrNumber, -1) << i;
    EXPECT_EQ(m.ErrDetails, nullptr) << i;
  }
  // Slot 31 is free here, so the NACK is refused with 2.
  EXPECT_EQ(SendNackMesg(31, 0, nullptr), 2);
}

// ---- Raw bytes ----

TEST_F(CsComm, RawReceiveHandsBufferedBytesFirst) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  // The peer writes a frame followed by plain bytes; after RecvMesg takes the frame, "rawtail"
  // stays in the channel buffer.
  WriteAll(raw, Frame(GEN_ACK, "") + "rawtail");
  ASSERT_TRUE(Readable(GetSocket(c), 1000));
  RecvMesgInfo m;
  ASSERT_EQ(RecvMesg(c, m), 0);
  char buf[16] = {};
  // RecvFunc hands out buffered bytes first. The second call asks for 16 bytes but gets only the 4
  // still buffered.
  EXPECT_EQ(RecvFunc(c, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "raw");
  EXPECT_EQ(RecvFunc(c, buf, 16), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // SendFunc writes the bytes as given, with no frame header.
  ASSERT_EQ(SendFunc(c, "plain", 5), 0);
  EXPECT_EQ(ReadExactly(raw, 5), "plain");
  // Slot 30 is free, so RecvFunc fails with -1. Once the peer shuts down writing and the buffer is
  // empty, it returns 0.
  EXPECT_EQ(RecvFunc(30, buf, 16), -1);
  shutdown(raw, SHUT_WR);
  EXPECT_EQ(RecvFunc(c, buf, 16), 0);
}

// ---- Text streams ----

TEST_F(CsComm, TextLinesAreCutAtTheSeparator) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  WriteAll(raw, "GET /x\r\nHost: y\r\n\r\nBODY");
  RecvMesgInfo m;
  // RecvNext cuts at the separator, ends the line with a NUL in place of the separator, and
  // switches the channel to CHN_LINE_MODE.
  ASSERT_EQ(RecvNext(c, m, "\r\n"), 0);
  EXPECT_EQ(std::string(m.Data, m.Len), "GET /x");
  EXPECT_EQ(m.Data[m.Len], '\0');
  EXPECT_NE(GetChannelRecord(c)->Mode & CHN_LINE_MODE, 0u);
  ASSERT_EQ(RecvNext(c, m, "\r\n"), 0);
  EXPECT_STREQ(m.Data, "Host: y");
  // The empty line hands back what follows it at the buffer start.
  ASSERT_EQ(RecvNext(c, m, "\r\n"), 0);
  EXPECT_EQ(m.Len, 0);
  ASSERT_EQ(m.MorePending, 4);
  EXPECT_EQ(std::string(m.Data, 4), "BODY");
  // The caller puts them back and reads them as a chunk, keeping the rest buffered.
  ASSERT_EQ(UndoRecvNext(c, m.MorePending), 0);
  EXPECT_EQ(UndoRecvNext(c, 2), 24);
  // ReadChunk returns at most the requested size from the buffer: 3 bytes give "BOD", and only "Y"
  // is left for the next call.
  ASSERT_EQ(ReadChunk(c, m, "\r\n", 3), 0);
  EXPECT_EQ(std::string(m.Data, m.Len), "BOD");
  ASSERT_EQ(ReadChunk(c, m, "\r\n", 3), 0);
  EXPECT_EQ(std::string(m.Data, m.Len), "Y");
  WriteAll(raw, "more");
  // With the buffer empty, the chunk comes from a new read of the socket.
  ASSERT_EQ(ReadChunk(c, m, "\r\n", 100), 0);
  EXPECT_EQ(std::string(m.Data, m.Len), "more");
}

TEST_F(CsComm, ReadChunkWithNegativeSizeRestoresAndReadsALine) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  WriteAll(raw, "\r\nab\r\ncd");
  RecvMesgInfo m;
  ASSERT_EQ(RecvNext(c, m, "\r\n"), 0);
  // The empty first line leaves "ab\r\ncd", that is 6 bytes, pending.
  ASSERT_EQ(m.MorePending, 6);
  // A negative size puts those 6 bytes back and reads one line instead of a chunk.
  ASSERT_EQ(ReadChunk(c, m, "\r\n", -m.MorePending), 0);
  EXPECT_STREQ(m.Data, "ab");
}

TEST_F(CsComm, BinaryStartIsHandedBackWhole) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  WriteAll(raw, "\x01\x02" "abc");
  ASSERT_TRUE(Readable(GetSocket(c), 1000));
  RecvMesgInfo m;
  // Input that begins with the bytes 0x01 0x02 is returned whole with code 25 instead of being cut
  // into lines.
  EXPECT_EQ(RecvNext(c, m, "\r\n"), 25);
  EXPECT_EQ(std::string(m.Data, m.Len), "\x01\x02" "abc");
}

TEST_F(CsComm, FullLineBufferWithoutSeparatorIsHandedBack) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  WriteAll(raw, std::string(3000, 'L'));
  RecvMesgInfo m;
  // With no separator in 3000 bytes, the line buffer fills at 2047 bytes and is handed back with
  // code 1.
  EXPECT_EQ(RecvNext(c, m, "\r\n"), 1);
  EXPECT_EQ(m.Len, 2047);
  WriteAll(raw, "\r\n");
  ASSERT_EQ(RecvNext(c, m, "\r\n"), 0);
  // The remaining 3000 - 2047 = 953 bytes form the line once the separator arrives.
  EXPECT_EQ(m.Len, 3000 - 2047);
}

TEST_F(CsComm, LineReadOfClosedPeerIsConnectionLost) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  WriteAll(raw, "partial");
  shutdown(raw, SHUT_WR);
  RecvMesgInfo m;
  // A line left unfinished when the peer shuts down is reported as 19, and the same code is kept
  // as the channel's last error.
  EXPECT_EQ(RecvNext(c, m, "\r\n"), 19);
  EXPECT_EQ(GetLastErrorCode(c), 19u);
}

// ---- Channel table ----

TEST_F(CsComm, TheThirtyThirdChannelIsRefused) {
  std::vector<uint32_t> taken;
  for (int i = 0; i < 32; ++i) {
    uint32_t c = 0;
    // Slots are handed out lowest first, 0 through 31.
    ASSERT_EQ(GetChannel('S', true, c), 0) << i;
    EXPECT_EQ(c, static_cast<uint32_t>(i));
    taken.push_back(c);
  }
  uint32_t c = 99;
  // When the table is full, GetChannel returns 22 and leaves c at its previous value 99.
  EXPECT_EQ(GetChannel('S', true, c), 22);
  EXPECT_EQ(c, 99u);
  ASSERT_EQ(RelChannel(7), 0);
  // The slot just freed, 7, is the one handed out next.
  ASSERT_EQ(GetChannel('L', false, c), 0);
  EXPECT_EQ(c, 7u);
}

TEST_F(CsComm, NewChannelRecord) {
  struct Case {
    char type;
    bool blocking;
    uint32_t half;
    uint32_t mode;
  } const cases[] = {
      {'S', true, 2048, CHN_TYPE_STREAM | CHN_BLOCKING | CHN_INHERIT},
      {'s', false, 2048, CHN_TYPE_STREAM | CHN_INHERIT},
      {'L', true, 32, CHN_TYPE_LISTENER | CHN_BLOCKING | CHN_INHERIT},
      {'B', true, 32, CHN_BROADCAST | CHN_BLOCKING | CHN_INHERIT},
      {'C', false, 2048, CHN_TYPE_OTHER | CHN_INHERIT},
  };
  for (const Case& k : cases) {
    uint32_t c = 0;
    ASSERT_EQ(GetChannel(k.type, k.blocking, c), 0) << k.type;
    const Channel* ch = GetChannelRecord(c);
    EXPECT_EQ(ch->HalfSize, k.half) << k.type;
    EXPECT_EQ(ch->Mode, k.mode) << k.type;
    EXPECT_EQ(ch->Socket, -1) << k.type;
    EXPECT_EQ(ch->Partner, -1) << k.type;
    // Before any use a new record has no socket or partner, error 17 and the placeholder name.
    EXPECT_EQ(ch->LastError, 17u) << k.type;
    EXPECT_STREQ(ch->PeerName, "???") << k.type;
    EXPECT_EQ(ChnType(c), k.type);
    ASSERT_EQ(RelChannel(c), 0);
    // A released slot reports type 'D', and an index outside the table reports '?'.
    EXPECT_EQ(ChnType(c), 'D');
  }
  EXPECT_EQ(ChnType(40), '?');
}

TEST_F(CsComm, ReleaseOfBadOrFreeSlot) {
  // An index past the table gives 2. A free slot gives 6 and records 2 as that slot's last error.
  EXPECT_EQ(RelChannel(32), 2);
  EXPECT_EQ(RelChannel(3), 6);
  EXPECT_EQ(GetLastErrorCode(3), 2u);
  // An index outside the table reports 1 for ASCII mode.
  EXPECT_EQ(isTalkingAscii(500), 1);
  CloseChannel(3);    // harmless
  CloseChannel(500);  // harmless
}

// A socket is shut down on release only when data went out on it and it is not handed over;
// a duplicate descriptor shows the difference: without shutdown the peer sees no end.
TEST_F(CsComm, ReleaseShutsDownOnlyAfterSending) {
  struct Case {
    const char* what;
    bool send;
    bool handOver;
    bool peerSeesEnd;
  } const cases[] = {
      {"never sent", false, false, false},
      {"sent", true, false, true},
      {"sent, handed over", true, true, false},
  };
  for (const Case& k : cases) {
    int raw = -1;
    uint32_t c = ChannelWithRawPeer(raw);
    if (k.send) {
      ASSERT_EQ(SendMesg(c, GEN_ACK, 0, nullptr), 0);
    }
    if (k.handOver) GetChannelRecord(c)->Mode |= CHN_NO_SHUTDOWN;
    // The duplicate keeps the socket open after release, so the peer can see end of file only if
    // release did a shutdown.
    int keep = dup(GetSocket(c));
    ASSERT_EQ(RelChannel(c), 0);
    // The 4-byte ACK is read first so that the read below can only see end of file or nothing.
    if (k.send) ReadExactly(raw, 4);
    char b;
    // Readable alone would also be true when data is waiting; a read of 0 bytes confirms end of
    // file.
    bool end = Readable(raw, 50) && read(raw, &b, 1) == 0;
    EXPECT_EQ(end, k.peerSeesEnd) << k.what;
    close(keep);
  }
}

TEST_F(CsComm, CloseChannelTerminatesThePartner) {
  int rawA = -1, rawB = -1;
  uint32_t a = ChannelWithRawPeer(rawA);
  uint32_t b = ChannelWithRawPeer(rawB);
  // Once b is set as a's partner, closing a also releases b and sends b's peer a header-only
  // STS_TERM frame.
  ASSERT_EQ(SetPartner(a, b), 0);
  CloseChannel(a);
  EXPECT_EQ(GetChannelRecord(a), nullptr);
  EXPECT_EQ(GetChannelRecord(b), nullptr);
  EXPECT_EQ(ReadExactly(rawB, 4), Header(STS_TERM, 0));
}

TEST_F(CsComm, OnReleaseIsCalledWithTheIndex) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  // The callback is a captureless lambda passed as a plain function pointer, so it records through
  // statics. Presetting seen to 999 makes a missing call fail.
  static uint32_t seen;
  static void* seenArg;
  seen = 999;
  int token = 0;
  SetOnRelease(
      c, [](uint32_t i, void* a) { seen = i; seenArg = a; }, &token);
  ASSERT_EQ(RelChannel(c), 0);
  EXPECT_EQ(seen, c);
  EXPECT_EQ(seenArg, &token);
}

TEST_F(CsComm, AsciiFlag) {
  int raw = -1;
  uint32_t c = ChannelWithRawPeer(raw);
  // A new channel starts in ASCII mode, and SetAsciiMode on the free slot 31 is refused with 2.
  EXPECT_EQ(isTalkingAscii(c), 1);
  ASSERT_EQ(SetAsciiMode(c, false), 0);
  EXPECT_EQ(isTalkingAscii(c), 0);
  ASSERT_EQ(SetAsciiMode(c, true), 0);
  EXPECT_EQ(isTalkingAscii(c), 1);
  EXPECT_EQ(SetAsciiMode(31, true), 2);
}

}  // namespace
}  // namespace tak
