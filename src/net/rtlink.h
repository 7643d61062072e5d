// rtnetlink operations on links and their addresses, by interface name.
// Errors keep the kernel's errno: ENODEV for a missing link, EEXIST for
// "exists", EINVAL for a refused value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/ip.h"

namespace wgbox::net {

struct LinkInfo {
  int index = 0;
  std::string name;
  std::string kind;  // IFLA_INFO_KIND, empty when the link has none
  std::uint32_t mtu = 0;
  std::uint32_t flags = 0;
};

struct LinkAddr {
  int index = 0;
  IPAddr ip;
  int prefix_len = 0;
  std::string ToString() const;  // "198.18.0.1/16"
};

Result<LinkInfo> LinkByName(const std::string& name);
Status LinkDel(const std::string& name);
// RTM_NEWLINK with create|excl; mtu is sent only when given.
Status LinkAdd(const std::string& name, const std::string& kind, std::optional<std::uint32_t> mtu);
Status LinkSetMTU(const std::string& name, std::uint32_t mtu);
Status LinkSetUp(const std::string& name);

// Every address of the link, of all families, in the kernel's order.
Result<std::vector<LinkAddr>> AddrList(const std::string& name);
Status AddrDel(const LinkAddr& addr);
// RTM_NEWADDR with create|excl.
Status AddrAdd(const std::string& name, const IPAddr& ip, int prefix_len);

}  // namespace wgbox::net
