// Message file and rgetlmsg of the client runtime.
#include "esqlc/EsqlMessages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/TestSupport.h"

namespace tak {
namespace {

// Each test gets a fresh temporary directory as INFORMIXDIR with an empty msg subdirectory, so
// rgetlmsg can only find a message file the test itself puts there.
class EsqlMessagesTest : public ::testing::Test {
 protected:
  // SetUp runs after the members are built, so dir_ already names the created directory; mkdir
  // failing here ends the test before any lookup.
  void SetUp() override { ASSERT_EQ(mkdir((dir_ + "/msg").c_str(), 0755), 0); }

  // A client installation directory of its own, named by INFORMIXDIR.
  const test::ScopedTempDir tmp_{"esqlmsg"};
  // Declared after tmp_ on purpose: members are initialised in declaration order, so tmp_ exists
  // before its path is read here and before informixDir_ uses it.
  const std::string dir_ = tmp_.path();
  const test::ScopedEnv informixDir_{"INFORMIXDIR", dir_};
};

// EsqlMessageFilePath places the file under dir_/msg/errmess.txt, the same place rgetlmsg reads
// while INFORMIXDIR names dir_, so the written file answers every lookup below.
TEST_F(EsqlMessagesTest, WrittenFileAnswersEveryBuiltinNumber) {
  std::string path;
  EsqlMessageFilePath(dir_, path);
  EXPECT_EQ(path, dir_ + "/msg/errmess.txt");
  OSError err;
  ASSERT_TRUE(EsqlWriteMessageFile(path, err)) << err.Mess;
  char buf[512];
  int32_t len = -1;
  // Error numbers from several areas plus the positive 100; each must be in the written file with
  // exactly its built-in text.
  for (int32_t code : {-201, -206, -329, -908, -23197, -25596, 100}) {
    ASSERT_EQ(rgetlmsg(code, buf, sizeof buf, &len), 0) << code;
    EXPECT_STREQ(buf, EsqlBuiltinMessage(code)) << code;
    EXPECT_EQ(len, static_cast<int32_t>(std::string(buf).size())) << code;
  }
}

TEST_F(EsqlMessagesTest, LookupFailuresHaveTheirCodes) {
  char buf[64];
  int32_t len = 0;
  // No file yet.
  EXPECT_EQ(rgetlmsg(-201, buf, sizeof buf, &len), ESQL_E_MSGFILE);
  // A hand-written file: comments, a long line, a last line without newline.
  std::string path = dir_ + "/msg/errmess.txt";
  // -1 appears twice and the first line wins; the 3000-character text of -7 cannot fit the 64-byte
  // buffer; -9 sits on a last line with no newline and must still be read.
  test::WriteFileBytes(path, "# comment\n-1\tfirst\n-1\tsecond\n-7\t" + std::string(3000, 'x') +
                                 "\n-9\tlast");
  EXPECT_EQ(rgetlmsg(-1, buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "first");
  EXPECT_EQ(rgetlmsg(-9, buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(rgetlmsg(-2, buf, sizeof buf, &len), ESQL_E_MSGNUMBER);
  // A text too long for the buffer gives ESQL_E_MSGBUFFER, sets len to the length it would need
  // and leaves buf empty.
  EXPECT_EQ(rgetlmsg(-7, buf, sizeof buf, &len), ESQL_E_MSGBUFFER);
  EXPECT_EQ(len, 3000);
  EXPECT_STREQ(buf, "");
  // With INFORMIXDIR unset the existing file is no longer found, so even a number it holds fails
  // with ESQL_E_MSGFILE.
  const test::ScopedEnv noInformixDir("INFORMIXDIR", std::nullopt);
  EXPECT_EQ(rgetlmsg(-1, buf, sizeof buf, &len), ESQL_E_MSGFILE);
}

// A number outside the built-in table, such as -12345, still gets the generic state IX000 but no
// built-in message.
TEST(EsqlMessages, SqlStatesOfCodes) {
  EXPECT_STREQ(EsqlSqlStateOf(0), "00000");
  EXPECT_STREQ(EsqlSqlStateOf(100), "02000");
  EXPECT_STREQ(EsqlSqlStateOf(-201), "42000");
  EXPECT_STREQ(EsqlSqlStateOf(-12345), "IX000");
  EXPECT_EQ(EsqlBuiltinMessage(-12345), nullptr);
}

}  // namespace
}  // namespace tak
