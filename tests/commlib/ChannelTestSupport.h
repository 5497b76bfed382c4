// What the channel tests share: raw frames as they travel on the wire, whole writes and reads
// on raw descriptors, and a fixture with a fresh channel table whose channels can sit on one
// end of a socket pair while the test plays the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commlib/cs_comm.h"

namespace tak::test {

// ---- Raw bytes ----

// One frame: command and data length, both big-endian 16 bits, then the data.
inline std::string Frame(int32_t cmd, std::string_view data) {
  std::string f;
  f.push_back(static_cast<char>((cmd >> 8) & 0xFF));
  f.push_back(static_cast<char>(cmd & 0xFF));
  f.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
  f.push_back(static_cast<char>(data.size() & 0xFF));
  f.append(data);
  return f;
}

inline void WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Reads n bytes from a raw descriptor; fewer when the peer closes first.
inline std::string ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, out.data() + done, n - done);
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  out.resize(done);
  return out;
}

// ---- Channel table ----

// A table of 32 channels without a socket map, released with every raw descriptor after the
// test. Derived fixtures call InitTable from their SetUp.
class ChannelFixture : public ::testing::Test {
 protected:
  void InitTable(bool suppressNameLookUp) {
    uint32_t total = 0;
    ASSERT_EQ(InitChannels(0, 32, total, true, suppressNameLookUp), 0);
    ASSERT_EQ(total, 32u);
  }
  void TearDown() override {
    ResetChannels();
    for (int fd : raw_) close(fd);
  }

  // A channel on one end of a socket pair; the other end stays raw for the test.
  uint32_t ChannelWithRawPeer(int& raw, bool blocking = true) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uint32_t c = 0;
    EXPECT_EQ(GetChannel('S', blocking, c), 0);
    EXPECT_EQ(SetSocket(c, sv[0]), 0);
    raw = sv[1];
    raw_.push_back(raw);
    return c;
  }

  // Two blocking channels on the two ends of one socket pair.
  void ConnectedChannels(uint32_t& a, uint32_t& b) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(GetChannel('S', true, a), 0);
    ASSERT_EQ(GetChannel('S', true, b), 0);
    ASSERT_EQ(SetSocket(a, sv[0]), 0);
    ASSERT_EQ(SetSocket(b, sv[1]), 0);
  }

  std::vector<int> raw_;
};

}  // namespace tak::test
