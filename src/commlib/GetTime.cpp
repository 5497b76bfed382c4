// Clock readings and time-stamp texts.
#include "commlib/GetTime.h"

#include <cstdio>
#include <ctime>

#include "base/Clock.h"
#include "commlib/showsccs.h"

namespace tak {

namespace {

// The broken-down local time of the last second converted; trace lines come in bursts
// within one second, so this saves most of the time-zone conversions.
struct TimeCache {
  time_t seconds = -1;  // the second `local` belongs to; -1 = empty
  struct tm local {};   // its local broken-down time
};

TimeCache& Cache() {
  static TimeCache cache;
  return cache;
}

const struct tm& LocalTime(long seconds) {
  TimeCache& cache = Cache();
  const time_t t = static_cast<time_t>(seconds);
  if (cache.seconds != t) {
    if (localtime_r(&t, &cache.local) == nullptr) cache.local = tm{};
    cache.seconds = t;
  }
  return cache.local;
}

}  // namespace

TAK_IDENT(GetTime, "@(#)GetTime.cpp\t1.0 2024-06-01")

void GetTime(long& seconds, long& milliseconds) {
  const SystemTime now = ReadWallClock();
  seconds = now.Seconds;
  milliseconds = now.Milliseconds;
}

std::size_t TimeStamp(char* out, std::size_t size, long seconds, long milliseconds) {
  const struct tm& t = LocalTime(seconds);
  const int n = std::snprintf(out, size, "%4d-%02d-%02d;%02d:%02d:%02d.%03ld", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                              milliseconds);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void TimeStamp(std::string& out, long seconds, long milliseconds) {
  char buf[64];
  const std::size_t n = TimeStamp(buf, sizeof buf, seconds, milliseconds);
  out.assign(buf, n < sizeof buf ? n : sizeof buf - 1);
}

void MakeTimeStamp(std::string& out, int form) {
  long seconds = 0;
  long ms = 0;
  GetTime(seconds, ms);
  const struct tm& t = LocalTime(seconds);
  const unsigned long ums = static_cast<unsigned long>(ms);
  const int year = t.tm_year + 1900;
  const int mon = t.tm_mon + 1;
  char buf[96];
  int n;
  if (form == 1) {
    n = std::snprintf(buf, sizeof buf, "%4d-%02d-%02d;%02d:%02d:%02d.%03lu", year, mon,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ums);
  } else if (form == 2) {
    n = std::snprintf(buf, sizeof buf, "%4d%02d%02d.%02d%02d%02d.%03lu", year, mon, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec, ums);
  } else if (form >= 0) {
    n = std::snprintf(buf, sizeof buf, " [%4d-%02d-%02d %02d:%02d:%02d.%03lu]", year, mon,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ums);
  } else {
    // -form as a long so the most negative int negates without overflow.
    n = std::snprintf(buf, sizeof buf, "%4d%02d%02d.%02d%02d%02d.%03lu.%05ld", year, mon,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ums, -static_cast<long>(form));
  }
  out.assign(buf, n < 0 ? 0 : (static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1));
}

}  // namespace tak
