/*
 * Formats an endpoint as address:port, bracketing any address that To4 does not accept.
 */
#include "wgctl/types.h"

#include <fmt/core.h>

namespace wgbox::wgctl {

std::string Endpoint::ToString() const {
  if (ip.To4()) return fmt::format("{}:{}", ip.ToString(), port);
  return fmt::format("[{}]:{}", ip.ToString(), port);
}

}  // namespace wgbox::wgctl
