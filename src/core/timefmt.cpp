/*
 * Builds RFC 3339 text from a nanosecond time point. It splits the time into whole seconds for
 * localtime_r and a nanosecond remainder, then appends the local offset taken from tm_gmtoff.
 */
#include "core/timefmt.h"

#include <ctime>

#include <fmt/core.h>

namespace wgbox {
namespace {

std::string Format(WallTime t, bool with_fraction) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, keeps the nanosecond remainder non-negative for times before
  // the epoch.
  auto secs = floor<seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  localtime_r(&tt, &tm);

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (with_fraction && nanos != 0) {
    // 120000000 ns pads to nine digits and trims to ".12".
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -19800 s prints as "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(WallTime t) { return Format(t, false); }
std::string FormatRFC3339Nano(WallTime t) { return Format(t, true); }

}  // namespace wgbox
