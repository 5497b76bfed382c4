// Clock readings and time-stamp forms.
#include "commlib/GetTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace tak {
namespace {

// Fixed time zone for the whole test program, set before any time is converted.
const bool kUtc = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

TEST(GetTime, ReadsTheClockWithMillisecondsInRange) {
  ASSERT_TRUE(kUtc);
  long seconds = -1;
  long ms = -1;
  GetTime(seconds, ms);
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 999);
  EXPECT_LE(std::labs(seconds - static_cast<long>(std::time(nullptr))), 2);
}

TEST(TimeStamp, FormatsGivenTime) {
  const struct {
    long seconds;
    long ms;
    const char* text;
  } cases[] = {{0, 5, "1970-01-01;00:00:00.005"},
               {1700000000, 999, "2023-11-14;22:13:20.999"},
               {951782400, 0, "2000-02-29;00:00:00.000"}};
  for (const auto& c : cases) {
    std::string out;
    TimeStamp(out, c.seconds, c.ms);
    EXPECT_EQ(out, c.text) << c.seconds;
    char buf[8];
    EXPECT_EQ(TimeStamp(buf, sizeof buf, c.seconds, c.ms), out.size()) << c.seconds;
    EXPECT_STREQ(buf, out.substr(0, 7).c_str()) << c.seconds;
  }
}

TEST(MakeTimeStamp, Forms) {
  const struct {
    int form;
    const char* pattern;
  } cases[] = {
      {1, R"(\d{4}-\d{2}-\d{2};\d{2}:\d{2}:\d{2}\.\d{3})"},
      {2, R"(\d{8}\.\d{6}\.\d{3})"},
      {0, R"( \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])"},
      {17, R"( \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])"},
      {-42, R"(\d{8}\.\d{6}\.\d{3}\.00042)"},
      {-1, R"(\d{8}\.\d{6}\.\d{3}\.00001)"},
      {-123456, R"(\d{8}\.\d{6}\.\d{3}\.123456)"},
  };
  for (const auto& c : cases) {
    std::string out;
    MakeTimeStamp(out, c.form);
    EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern))) << c.form << ": " << out;
  }
  std::string out;
  MakeTimeStamp(out, -42);
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out.substr(out.size() - 6), ".00042");
}

}  // namespace
}  // namespace tak
