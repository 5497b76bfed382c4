// Result texts, error mapping, start-up of the system layer and the text helpers.
#include "commlib/sysfunc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace tak {
namespace {

TEST(SysGetErrorMessage, TableCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{0, "no error"},
               {1, "possibly more client data present"},
               {7, "failure during open"},
               {8, "failure during parse"},
               {12, "blocking condition (EWOULDBLOCK)"},
               {19, "connection lost"},
               {20, "connection refused (listener absent)"},
               {26, "incompatible communication library versions"},
               {30, "host unreachable"},
               {31, "???"}};
  for (const auto& c : cases) EXPECT_STREQ(SysGetErrorMessage(c.code), c.text) << c.code;
}

// Numbers outside the table, negative ones included, print as "error N". Codes from CL_OS_BASE up
// carry an errno: known values get strerror's text, and an unknown one such as 99999 prints as
// "errno N".
TEST(SysGetErrorMessage, NumbersOutsideTheTable) {
  EXPECT_STREQ(SysGetErrorMessage(40), "error 40");
  EXPECT_STREQ(SysGetErrorMessage(32), "error 32");
  EXPECT_STREQ(SysGetErrorMessage(255), "error 255");
  EXPECT_STREQ(SysGetErrorMessage(-1), "error -1");
  EXPECT_STREQ(SysGetErrorMessage(CL_OS_BASE + EPIPE), std::strerror(EPIPE));
  EXPECT_STREQ(SysGetErrorMessage(CL_OS_BASE + ENOENT), std::strerror(ENOENT));
  EXPECT_STREQ(SysGetErrorMessage(CL_OS_BASE + 99999), "errno 99999");
}

// Blocking errnos map to 12, lost connections to 19, refused or unavailable addresses to 20 and
// EADDRINUSE to 27. Any other errno becomes 256 plus the errno.
TEST(SysMapErrorNumber, NetworkErrorsMapOntoCodes) {
  const struct {
    int errnum;
    int code;
  } cases[] = {{EAGAIN, 12},         {EWOULDBLOCK, 12},  {EINPROGRESS, 12},
               {EPIPE, 19},          {ECONNRESET, 19},   {EADDRNOTAVAIL, 20},
               {ECONNREFUSED, 20},   {EADDRINUSE, 27},   {ENOENT, 256 + ENOENT},
               {ETIMEDOUT, 256 + ETIMEDOUT}};
  for (const auto& c : cases) EXPECT_EQ(SysMapErrorNumber(c.errnum), c.code) << c.errnum;
  // SysGetErrorNumber maps the current errno the same way, so ECONNRESET gives CL_CONN_LOST, the
  // code 19 above.
  errno = ECONNRESET;
  EXPECT_EQ(SysGetErrorNumber(), CL_CONN_LOST);
}

// Only the offset code CL_OS_BASE + ENETDOWN counts: the raw errno ENETDOWN and the neighbouring
// ENETUNREACH both give false.
TEST(WasNetDown, OnlyForENETDOWN) {
  EXPECT_TRUE(wasNetDown(CL_OS_BASE + ENETDOWN));
  EXPECT_FALSE(wasNetDown(ENETDOWN));
  EXPECT_FALSE(wasNetDown(CL_OS_BASE + ENETUNREACH));
}

TEST(SysInit, KeepsOwnerBitsUnmaskedAndIgnoresSignals) {
  const struct {
    mode_t before;
    mode_t after;
  } cases[] = {{0022, 0022}, {0777, 0077}, {0700, 0000}, {0027, 0027}};
  for (const auto& c : cases) {
    ::umask(c.before);
    ASSERT_EQ(SysInit(), 0);
    // umask has no read-only form, so the mask is read by setting 0 and keeping the returned old
    // value.
    const mode_t now = ::umask(0);
    EXPECT_EQ(now, c.after) << std::oct << c.before;
  }
  // SysInit also sets SIGCHLD, SIGINT and SIGPIPE to be ignored.
  for (int sig : {SIGCHLD, SIGINT, SIGPIPE}) {
    struct sigaction act {};
    ASSERT_EQ(::sigaction(sig, nullptr, &act), 0);
    EXPECT_EQ(act.sa_handler, SIG_IGN) << sig;
  }
  EXPECT_EQ(SysClose(), 0);
  EXPECT_EQ(SysGetPid(), static_cast<unsigned long>(::getpid()));
}

// Trim works in place on the buffer. It skips blanks and tabs in front, strips blanks, tabs, CR
// and LF behind, returns the first kept character and sets len to the kept length. TrimBlanks must
// give the same text as a std::string.
TEST(Trim, CutsBlanksAndTabsInFrontAndLineEndsBehind) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"  \tkey = 1 \t\r\n", "key = 1"},
               {"plain", "plain"},
               {"", ""},
               {" \t \r\n", ""},
               {"\r\nlead", "\r\nlead"},  // CR and LF are cut only at the end
               {"a b", "a b"}};
  for (const auto& c : cases) {
    std::string buf = c.in;
    // The value 99 shows that Trim overwrites len even when nothing is left.
    std::size_t len = 99;
    const char* kept = Trim(buf.data(), len);
    EXPECT_STREQ(kept, c.out) << '"' << c.in << '"';
    EXPECT_EQ(len, std::strlen(c.out)) << '"' << c.in << '"';
    EXPECT_EQ(TrimBlanks(c.in), c.out) << '"' << c.in << '"';
  }
  // A null buffer returns null and resets len to 0.
  std::size_t len = 5;
  EXPECT_EQ(Trim(nullptr, len), nullptr);
  EXPECT_EQ(len, 0u);
}

// StoreString copies the text and reserves at least 256 characters, or the requested size if
// larger. A size of SIZE_MAX fails with -1 and leaves the stored text unchanged.
TEST(StoreString, CopiesAndGrowsHolder) {
  std::string holder;
  EXPECT_EQ(StoreString(holder, "value", 0), 0);
  EXPECT_EQ(holder, "value");
  EXPECT_GE(holder.capacity(), 256u);
  EXPECT_EQ(StoreString(holder, "other", 1000), 0);
  EXPECT_EQ(holder, "other");
  EXPECT_GE(holder.capacity(), 1000u);
  EXPECT_EQ(StoreString(holder, "x", static_cast<std::size_t>(-1)), -1);
  EXPECT_EQ(holder, "other");
}

}  // namespace
}  // namespace tak
