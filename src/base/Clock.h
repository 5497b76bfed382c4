// The one reading of the wall clock that every layer shares: the trace log's time stamps,
// the OS layer's system time and the date strings of the string helpers all come from here,
// so they agree to the millisecond. Never fails: an unreadable clock reads as 0 and 0.
#pragma once

namespace tak {

// A moment of the wall clock.
struct SystemTime {
  long Seconds = 0;       // since the epoch
  long Milliseconds = 0;  // 0..999
};

// Seconds since the epoch and milliseconds rounded from microseconds ((us + 500) / 1000, at
// most 999).
SystemTime ReadWallClock() noexcept;

}  // namespace tak
