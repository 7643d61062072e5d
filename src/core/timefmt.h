// RFC 3339 text of wall-clock times in the host's local zone.
#pragma once

#include <chrono>
#include <string>

namespace wgbox {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" when the local offset is zero.
std::string FormatRFC3339(WallTime t);
// As above with the fraction of a second in up to nine digits, trailing zeros
// dropped and no fraction at all when it is zero.
std::string FormatRFC3339Nano(WallTime t);

}  // namespace wgbox
