#include "core/result.h"

#include <cstring>

namespace wgbox {
namespace {
// strerror_r is the GNU flavour on glibc and the XSI one on musl.
[[maybe_unused]] const char* PickText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* PickText(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
}  // namespace

std::string ErrnoText(int errno_code) {
  char buf[128];
  std::string out(PickText(strerror_r(errno_code, buf, sizeof buf), buf));
  // Lower-case first letter, as the kernel's own texts read in Go-style messages.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && (out.size() < 2 || !(out[1] >= 'A' && out[1] <= 'Z')))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error Error::FromErrno(int errno_code) { return Error(ErrnoText(errno_code), errno_code); }

Error Error::FromErrno(int errno_code, std::string_view context) {
  return Error(std::string(context) + ": " + ErrnoText(errno_code), errno_code);
}

Error Error::Wrap(std::string_view context) const {
  return Error(std::string(context) + ": " + message, code);
}

}  // namespace wgbox
