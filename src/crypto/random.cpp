#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>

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

}  // namespace wgbox::crypto
