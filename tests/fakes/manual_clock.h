// A clock that moves only when the test says so.
#pragma once

#include "core/clock.h"

namespace wgbox::testing {

class ManualClock final : public Clock {
 public:
  MonoTime Now() const override { return mono_; }
  WallTime WallNow() const override { return wall_; }
  void Advance(std::chrono::nanoseconds d) {
    mono_ += d;
    wall_ += d;
  }
  void SetWall(WallTime t) { wall_ = t; }

 private:
  MonoTime mono_{std::chrono::hours(1)};
  WallTime wall_{std::chrono::seconds(1700000000)};
};

}  // namespace wgbox::testing
