// Instants counted from 1970 turned into the nanosecond clock's time points.
// A nanosecond clock holds only the years 1678 to 2261; every conversion of
// a count of seconds read from outside goes through here.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace vorlan::base {

using TimePoint = std::chrono::system_clock::time_point;

// The instant secs seconds and nsec nanoseconds (0 to 999,999,999) after
// 1970-01-01 UTC. TimeFromUnix refuses an instant the clock cannot hold,
// ClampedTimeFromUnix gives its nearest end instead.
Result<TimePoint> TimeFromUnix(int64_t secs, int64_t nsec = 0);
TimePoint ClampedTimeFromUnix(int64_t secs, int64_t nsec = 0);
// t moved by secs seconds, held at the clock's end when it would pass it
// (a lifetime read from outside may be any number).
TimePoint AddSecondsClamped(TimePoint t, int64_t secs);

}  // namespace vorlan::base
