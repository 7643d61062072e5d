// A UDP endpoint: address and port. IPv4 addresses are kept as 4 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ip.h"

namespace wgbox::wireguard {

struct Endpoint {
  net::IPAddr ip;
  std::uint16_t port = 0;

  bool valid() const { return ip.valid(); }
  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string ToString() const;
  // The same forms; an IPv4-mapped IPv6 address becomes IPv4.
  static std::optional<Endpoint> Parse(std::string_view text);
  bool operator==(const Endpoint&) const = default;
};

}  // namespace wgbox::wireguard
