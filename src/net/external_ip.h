// The host's public address as a plain-HTTP service sees it.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "net/ip.h"

namespace wgbox::net {

// The service address: WG_IP_SERVICE when set, else the built-in default.
std::string ExternalIPService();

// GET / of the service; one deadline covers connecting, redirects and the body.
// The status code is not examined; the trimmed body must be an IP address.
Result<IPAddr> GetExternalIP(std::chrono::milliseconds timeout);
Result<IPAddr> GetExternalIPFrom(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace wgbox::net
