// Wall-clock time in seconds and milliseconds and the time-stamp texts of the trace log and
// of file names.
//
// None of these operations fails: an unreadable clock gives 0 seconds and 0 milliseconds.
// Time stamps are in local time. Single-threaded (the broken-down time of the last second is
// cached).
#pragma once

#include <cstddef>
#include <string>

namespace tak {

// ---- Clock ----
// Seconds since the epoch and milliseconds rounded from microseconds ((us + 500) / 1000, at
// most 999); both 0 when the clock cannot be read.
void GetTime(long& seconds, long& milliseconds);

// ---- Time stamps ----
// "%4d-%02d-%02d;%02d:%02d:%02d.%03ld" (date;time.ms) of the given time.
void TimeStamp(std::string& out, long seconds, long milliseconds);
// The same into a caller's buffer (cut to `size`, always terminated); returns the length of
// the full text. 32 bytes always suffice.
std::size_t TimeStamp(char* out, std::size_t size, long seconds, long milliseconds);
// The current time in one of the forms:
//   1            "%4d-%02d-%02d;%02d:%02d:%02d.%03lu"
//   2            "%4d%02d%02d.%02d%02d%02d.%03lu"            (for file names)
//   other >= 0   " [%4d-%02d-%02d %02d:%02d:%02d.%03lu]"
//   negative     "%4d%02d%02d.%02d%02d%02d.%03lu.%05d" with -form as the last number
void MakeTimeStamp(std::string& out, int form);

}  // namespace tak
