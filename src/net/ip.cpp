/*
 * Parses, converts and prints IPv4 and IPv6 addresses held in a 16-byte array with a length of 0,
 * 4 or 16, and builds prefix networks from them. To4 and To16 convert between the 4-byte form and
 * the IPv4-mapped form through kV4Prefix, which lets ToString and Contains treat both forms as
 * IPv4. ParseCIDR joins Parse and FromPrefix, keeping the written address beside its masked
 * network.
 */
#include "net/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/core.h>

namespace wgbox::net {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<IPAddr> ParseV4(std::string_view s) {
  IPAddr out;
  out.len = 4;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 4) v = v * 10 + unsigned(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out.bytes[part] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

}  // namespace

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr ip;
  ip.len = 4;
  ip.bytes = {a, b, c, d};
  return ip;
}

// Callers pass 4 or 16. n bytes are copied into the 16-byte array and n becomes len.
IPAddr IPAddr::FromBytes(const std::uint8_t* data, std::size_t n) {
  IPAddr ip;
  ip.len = static_cast<std::uint8_t>(n);
  std::memcpy(ip.bytes.data(), data, n);
  return ip;
}

IPAddr IPv4Any() { return IPAddr::V4(0, 0, 0, 0); }

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return ParseV4(text);
  // Zones and anything inet_pton would not take are refused; the text must be short enough.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('%') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a NUL-terminated string, and the length check above leaves room for the
  // terminator.
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr out;
  out.len = 16;
  if (inet_pton(AF_INET6, buf, out.bytes.data()) != 1) return std::nullopt;
  return out;
}

std::optional<IPAddr> IPAddr::To4() const {
  if (len == 4) return *this;
  if (len == 16 && std::memcmp(bytes.data(), kV4Prefix, 12) == 0) return FromBytes(bytes.data() + 12, 4);
  return std::nullopt;
}

IPAddr IPAddr::To16() const {
  if (len != 4) return *this;
  IPAddr out;
  out.len = 16;
  std::memcpy(out.bytes.data(), kV4Prefix, 12);
  std::memcpy(out.bytes.data() + 12, bytes.data(), 4);
  return out;
}

std::string IPAddr::ToString() const {
  if (len == 0) return "<nil>";
  // IPv4-mapped addresses are printed as dotted decimal too.
  if (auto v4 = To4()) return fmt::format("{}.{}.{}.{}", v4->bytes[0], v4->bytes[1], v4->bytes[2], v4->bytes[3]);
  if (len != 16) return "?";
  // RFC 5952: the longest run (first on a tie) of two or more zero groups becomes "::".
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Only a strictly longer run replaces the best one, which keeps the first of equal runs; a
    // single zero group is never compressed.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Example 2001:db8:0:0:1:0:0:1: the runs at groups 2-3 and 5-6 tie and the first wins, giving
    // 2001:db8::1:0:0:1. The jump skips the rest of the run, and the colon test below prevents a
    // third colon after "::".
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

IPNet IPNet::FromPrefix(const IPAddr& addr, int prefix_len) {
  IPNet n;
  int bits = addr.len * 8;
  // An invalid address or an out-of-range prefix leaves mask.len at 0. ip then keeps the address
  // unmasked, Contains answers false and PrefixLen returns 0.
  if (!addr.valid() || prefix_len < 0 || prefix_len > bits) {
    n.ip = addr;
    return n;
  }
  n.mask.len = addr.len;
  n.ip.len = addr.len;
  for (int i = 0; i < addr.len; ++i) {
    int ones = std::min(8, std::max(0, prefix_len - i * 8));
    // Shifting 0xff00 right by this byte's share of one bits leaves those bits in the low byte.
    // For /19 the shares are 8, 8, 3 and 0, giving 255.255.224.0.
    n.mask.bytes[i] = static_cast<std::uint8_t>(0xff00 >> ones);
    n.ip.bytes[i] = addr.bytes[i] & n.mask.bytes[i];
  }
  return n;
}

bool IPNet::Contains(const IPAddr& addr) const {
  if (!mask.valid()) return false;
  IPAddr a = addr;
  // An IPv4 network also matches an IPv4-mapped address. An IPv6 network never matches a 4-byte
  // address, because the lengths differ.
  if (auto v4 = addr.To4(); v4 && ip.len == 4) a = *v4;
  if (a.len != ip.len) return false;
  for (int i = 0; i < ip.len; ++i)
    if ((a.bytes[i] & mask.bytes[i]) != (ip.bytes[i] & mask.bytes[i])) return false;
  return true;
}

int IPNet::PrefixLen() const {
  int n = 0;
  bool ended = false;
  for (int i = 0; i < mask.len; ++i) {
    for (int b = 7; b >= 0; --b) {
      bool one = (mask.bytes[i] >> b) & 1;
      // A one bit after a zero bit means the mask is not contiguous, and that is reported as 0.
      if (one && ended) return 0;
      if (one) ++n;
      else ended = true;
    }
  }
  return n;
}

std::string IPNet::ToString() const { return fmt::format("{}/{}", ip.ToString(), PrefixLen()); }

Result<CIDR> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Error(fmt::format("invalid CIDR address: {}", text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = IPAddr::Parse(text.substr(0, slash));
  if (!ip) return fail();
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return fail();
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail();
    prefix = prefix * 10 + (c - '0');
  }
  if (digits.size() > 1 && digits[0] == '0') return fail();
  if (prefix > ip->len * 8) return fail();
  return CIDR{*ip, IPNet::FromPrefix(*ip, prefix)};
}

}  // namespace wgbox::net
