// Times as the peer file holds them: an instant with nanoseconds and the zone
// offset it was written in, so that a rewrite gives back the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/timefmt.h"

namespace wgbox::wg {

struct Timestamp {
  // 0001-01-01T00:00:00Z, the zero time: what a missing member leaves.
  static constexpr std::int64_t kZeroSec = -62135596800;

  std::int64_t sec = kZeroSec;  // since 1970-01-01T00:00:00Z
  std::uint32_t nsec = 0;
  std::int32_t offset = 0;  // seconds east of UTC

  // The instant in the host's local zone.
  static Timestamp FromWall(WallTime t);
  // RFC 3339: "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)", years 0000 to
  // 9999; digits of the fraction past the ninth are dropped.
  static Result<Timestamp> Parse(std::string_view text);
  // RFC 3339 with up to nine fraction digits (trailing zeros dropped, none at
  // all when zero), "Z" for a zero offset.
  std::string ToString() const;
  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  bool operator==(const Timestamp&) const = default;
};

}  // namespace wgbox::wg
