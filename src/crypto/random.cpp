/*
 * Draws random bytes from the kernel through getrandom and turns 16 of them into a version-4 UUID
 * string. NewUUID hands on a RandomBytes error unchanged.
 */
#include "crypto/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include <fmt/core.h>

namespace wgbox::crypto {

Status RandomBytes(std::uint8_t* buf, std::size_t len) {
  // getrandom may fill less than asked, so each pass moves buf past the bytes it got and shrinks
  // len. An EINTR repeats the same call.
  while (len > 0) {
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "getrandom");
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> NewUUID() {
  std::array<std::uint8_t, 16> b{};
  if (Status st = RandomBytes(b.data(), b.size()); !st) return std::move(st).error();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping: 32 hex digits plus 4
    // dashes make 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace wgbox::crypto
