#include "crypto/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include <fmt/core.h>

namespace wgbox::crypto {

Status RandomBytes(std::uint8_t* buf, std::size_t len) {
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
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace wgbox::crypto
