/*
 * Formats and parses UDP endpoints as host:port text, bracketing any host that is not four bytes.
 * Parse splits at the last colon, requires brackets exactly when the host contains a colon, checks
 * the port digit by digit, then hands the host to the address parser and narrows an IPv4-mapped
 * result to four bytes.
 */
#include "wireguard/endpoint.h"

#include <fmt/core.h>

namespace wgbox::wireguard {

std::string Endpoint::ToString() const {
  if (ip.len == 4) return fmt::format("{}:{}", ip.ToString(), port);
  return fmt::format("[{}]:{}", ip.ToString(), port);
}

std::optional<Endpoint> Endpoint::Parse(std::string_view text) {
  // The last colon is used so that a bracketed IPv6 host keeps its own colons.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // Five digits cannot overflow the accumulator; "99999" passes here and is rejected by the range
  // check below.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  auto ip = net::IPAddr::Parse(host);
  if (!ip) return std::nullopt;
  if (auto v4 = ip->To4()) ip = v4;
  return Endpoint{*ip, static_cast<std::uint16_t>(port)};
}

}  // namespace wgbox::wireguard
