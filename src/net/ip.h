// IP addresses and networks with the text forms the whole program uses:
// dotted decimal without leading zeros, RFC 5952 compressed IPv6, CIDR.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wgbox::net {

// 4 or 16 bytes, as stored; an IPv4-mapped 16-byte address is IPv4 too.
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t len = 0;  // 0: none

  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddr FromBytes(const std::uint8_t* data, std::size_t n);  // n must be 4 or 16
  static std::optional<IPAddr> Parse(std::string_view text);

  bool valid() const { return len == 4 || len == 16; }
  // The 4-byte form of an IPv4 address (4 bytes or IPv4-mapped), else nullopt.
  std::optional<IPAddr> To4() const;
  IPAddr To16() const;
  // Dotted decimal for IPv4 (also IPv4-mapped), compressed hex for IPv6.
  std::string ToString() const;
  bool operator==(const IPAddr&) const = default;
};

IPAddr IPv4Any();

struct IPNet {
  IPAddr ip;    // address with the host bits cleared
  IPAddr mask;  // same length as ip; len 0 when the prefix did not fit

  static IPNet FromPrefix(const IPAddr& addr, int prefix_len);
  bool Contains(const IPAddr& addr) const;
  // Leading one bits of the mask; 0 when the mask is not one unbroken run.
  int PrefixLen() const;
  std::string ToString() const;  // "198.18.0.0/16"
};

struct CIDR {
  IPAddr ip;   // as written, host bits kept
  IPNet net;
};
// "address/prefix"; on failure the error reads: invalid CIDR address: <text>
Result<CIDR> ParseCIDR(std::string_view text);

}  // namespace wgbox::net
