/*
 * Converts between Timestamp and RFC 3339 text with its own calendar arithmetic. Parse checks each
 * field, turns the local date and time into seconds and subtracts the offset; ToString adds the
 * offset back and rebuilds the date. FromWall takes the offset from the host zone. Parse then
 * ToString returns the input, except that "+00:00" comes back as "Z" and trailing fraction zeros
 * are dropped.
 */
#include "wg/timestamp.h"

#include <ctime>

#include <fmt/core.h>

#include "core/text.h"

namespace wgbox::wg {
namespace {

// Proleptic Gregorian calendar arithmetic (H. Hinnant's days_from_civil and civil_from_days).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Treats January and February as months of the previous year, so each year starts in March and a
  // leap day falls at its end.
  y -= m <= 2;
  // Floor division by 400 for negative years keeps yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

unsigned DaysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // month must be 1..12; Parse checks it before calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, where plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

Timestamp Timestamp::FromWall(WallTime t) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps nsec in 0..999999999 for instants before 1970.
  auto secs = floor<seconds>(t);
  Timestamp ts;
  ts.sec = secs.time_since_epoch().count();
  ts.nsec = static_cast<std::uint32_t>((t - secs).count());
  std::time_t tt = static_cast<std::time_t>(ts.sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  ts.offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return ts;
}

Result<Timestamp> Timestamp::Parse(std::string_view s) {
  auto fail = [&] { return Error(fmt::format("parsing time {} as RFC 3339: invalid time", text::Quote(s))); };
  bool ok = true;
  auto num = [&](std::string_view str, std::size_t pos, std::size_t len, unsigned lo, unsigned hi) {
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (i >= str.size() || str[i] < '0' || str[i] > '9') {
        ok = false;
        return 0u;
      }
      v = v * 10 + unsigned(str[i] - '0');
    }
    if (v < lo || v > hi) ok = false;
    return v;
  };
  // Twenty characters is the shortest form, "YYYY-MM-DDTHH:MM:SSZ".
  if (s.size() < 20) return fail();
  unsigned year = num(s, 0, 4, 0, 9999);
  unsigned month = num(s, 5, 2, 1, 12);
  // The month is checked before the day because DaysIn indexes its table by it.
  if (!ok) return fail();
  unsigned day = num(s, 8, 2, 1, DaysIn(month, year));
  unsigned hour = num(s, 11, 2, 0, 23);
  unsigned min = num(s, 14, 2, 0, 59);
  unsigned sec = num(s, 17, 2, 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return fail();
  std::string_view rest = s.substr(19);
  Timestamp ts;
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    std::size_t n = 1;
    std::uint32_t frac = 0;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n)
      if (n <= 9) frac = frac * 10 + std::uint32_t(rest[n] - '0');
    // Scales short fractions to nanoseconds: ".5" leaves n at 2, so eight multiplications give
    // 500000000; digits past the ninth were read but not added.
    for (std::size_t k = n; k <= 9; ++k) frac *= 10;
    ts.nsec = frac;
    rest.remove_prefix(n);
  }
  std::int32_t offset = 0;
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return fail();
    unsigned oh = num(rest, 1, 2, 0, 23), om = num(rest, 4, 2, 0, 59);
    if (!ok) return Error(fmt::format("parsing time {} as RFC 3339: invalid time zone", text::Quote(rest)));
    // "+05:30" gives (5*60+30)*60 = 19800 seconds; a minus sign negates it.
    offset = static_cast<std::int32_t>((oh * 60 + om) * 60) * (rest[0] == '-' ? -1 : 1);
  }
  ts.offset = offset;
  // Local seconds minus the offset give UTC: 00:00 at +05:30 is 18:30 UTC on the day before.
  ts.sec = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  return ts;
}

std::string Timestamp::ToString() const {
  std::int64_t local = sec + offset;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t tod = local - days * 86400;
  Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, tod / 3600,
                                tod / 60 % 60, tod % 60);
  if (nsec != 0) {
    // Nine digits with leading zeros, then trailing zeros trimmed: 500000000 becomes "5".
    std::string frac = fmt::format("{:09d}", nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // An offset of -19800 prints as "-05:30": 19800/3600 is 5 and 19800/60%60 is 30.
    std::int32_t off = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace wgbox::wg
