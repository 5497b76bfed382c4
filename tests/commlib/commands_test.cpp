#include "commlib/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace tak {
namespace {

TEST(DecodeCmd, NamesOneCodeOfEveryFamily) {
  struct Case {
    int32_t code;
    const char* name;
  } const cases[] = {
      {1, "GEN_ACK"},        {2, "GEN_NACK"},         {13, "GEN_TRANSP"},   {15, "GEN_RCMD"},
      {18, "STS_TERM"},      {20, "STS_BROADCAST"},   {32, "PLN_OPEN"},     {44, "PORT_ENABLE"},
      {54, "PLN_EXISTING"},  {56, "CON_OPEN"},        {68, "REP_BUILDTAV"}, {94, "PRF_RENAME"},
      {105, "TPL_UPDATE"},   {98, "TAV_EXEC"},        {102, "TAV_RESULTS"}, {124, "OUT_XMLSTART"},
      {129, "MSC_UNINSTALL"}, {137, "TYP_EXISTING"},  {164, "DTD_PUT"},     {167, "GRP_EXISTING"},
      {172, "PRG_PUT"},      {177, "QST_PUT"},        {179, "REL_PUT"},     {181, "IPT_PUT"},
      {197, "TSK_CTL"},      {209, "SYS_GET2"},       {258, "CTL_REPLY"},   {259, "Cmd_IDNT"},
      {274, "Cmd_DIR_INTRN"}, {288, "INTF_GET"},      {512, "USR_CREATE"},  {522, "USR_RESET"},
  };
  for (const Case& c : cases) EXPECT_STREQ(DecodeCmd(c.code), c.name) << c.code;
}

TEST(DecodeCmd, CodesWithoutNameArePrintedInDecimal) {
  for (int32_t code : {0, 11, 12, 21, 31, 45, 103, 261, 275, 289, 511, 523, 600, -1, 32767})
    EXPECT_EQ(std::string(DecodeCmd(code)), std::to_string(code)) << code;
}

// Exactly the documented codes carry names: every other code up to the highest is printed as
// its number, and the named ones are all distinct.
TEST(DecodeCmd, ExactlyTheDocumentedCodesAreNamed) {
  auto unnamed = [](int c) {
    const int ranges[][2] = {{0, 0},     {11, 12},   {21, 31},   {45, 47},   {49, 49},
                             {55, 55},   {59, 64},   {69, 79},   {95, 95},   {103, 103},
                             {106, 111}, {125, 127}, {130, 135}, {138, 159}, {182, 191},
                             {198, 207}, {210, 255}, {261, 261}, {275, 287}, {289, 511}};
    for (const auto& r : ranges)
      if (c >= r[0] && c <= r[1]) return true;
    return false;
  };
  std::set<std::string> names;
  for (int32_t code = 0; code <= kMaxNamedCmd; ++code) {
    std::string text = DecodeCmd(code);
    if (unnamed(code)) {
      EXPECT_EQ(text, std::to_string(code)) << code;
    } else {
      EXPECT_NE(text, std::to_string(code)) << code;
      names.insert(text);
    }
  }
  EXPECT_EQ(names.size(), 145u);
}

TEST(DecodeCmd, UnnamedTextLivesInOneSharedBuffer) {
  const char* first = DecodeCmd(700);
  EXPECT_STREQ(first, "700");
  const char* second = DecodeCmd(701);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "701");
  EXPECT_STREQ(DecodeCmd(GEN_ACK), "GEN_ACK");
  EXPECT_STREQ(first, "701");  // a named code leaves the buffer alone
}

}  // namespace
}  // namespace tak
