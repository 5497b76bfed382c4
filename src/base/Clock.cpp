// The wall clock.
#include "base/Clock.h"

#include <sys/time.h>

namespace tak {

SystemTime ReadWallClock() noexcept {
  struct timeval tv {};
  if (gettimeofday(&tv, nullptr) != 0) return {};
  // Rounds microseconds to the nearest millisecond: 999,600 us gives 1000, which the clamp below
  // turns into 999.
  const long ms = (static_cast<long>(tv.tv_usec) + 500) / 1000;
  return {static_cast<long>(tv.tv_sec), ms > 999 ? 999 : ms};
}

}  // namespace tak
