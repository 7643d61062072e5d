// Time as a parameter: protocol timers and anything else that waits reads a
// Clock, so tests move time by hand instead of sleeping.
#pragma once

#include <chrono>

#include "core/timefmt.h"

namespace wgbox {

using MonoTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;    // monotonic, for timers and intervals
  virtual WallTime WallNow() const = 0;  // wall clock, for timestamps shown or stored
};

class SystemClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& Instance() {
    static const SystemClock clock;
    return clock;
  }
};

}  // namespace wgbox
