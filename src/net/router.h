// A snapshot of the host's routes, interfaces and addresses, and the lookup of
// the route (interface, gateway, preferred source) that would carry a packet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/ip.h"

namespace wgbox::net {

// An interface as listed in the snapshot; flags and hardware_addr are kept as raw values.
struct NetIface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<std::uint8_t> hardware_addr;
  std::uint32_t flags = 0;
};

// One route; an optional that is empty means the route has no such field.
struct rtInfo {
  std::optional<IPNet> Src;
  std::optional<IPNet> Dst;
  std::optional<IPAddr> Gateway;
  std::optional<IPAddr> PrefSrc;
  std::uint32_t InputIface = 0;
  std::uint32_t OutputIface = 0;
  std::uint32_t Priority = 0;
};

struct routeSlice {
  std::vector<rtInfo> routes;
  std::size_t Len() const { return routes.size(); }
  // Entries order by Priority alone, so a smaller value comes first, and equal priorities count as
  // neither less.
  bool Less(std::size_t i, std::size_t j) const { return routes[i].Priority < routes[j].Priority; }
  void Swap(std::size_t i, std::size_t j) { std::swap(routes[i], routes[j]); }
  void Sort();
};

// Holds at most one address per family, and either may be missing.
struct ipAddrs {
  std::optional<IPAddr> v4;
  std::optional<IPAddr> v6;
};

// gateway and pref_src stay empty when the chosen route has none.
struct RouteAnswer {
  NetIface iface;
  std::optional<IPAddr> gateway;
  std::optional<IPAddr> pref_src;
};

class Router {
 public:
  Result<RouteAnswer> RouteWithSrc(const std::optional<std::vector<std::uint8_t>>& input,
                                   const std::optional<IPAddr>& src, const IPAddr& dst) const;

  // Interfaces and addresses are kept in maps keyed by int, and the routes are kept apart per
  // family.
  std::map<int, NetIface> ifaces;
  std::map<int, ipAddrs> addrs;
  routeSlice v4;
  routeSlice v6;
};

Result<Router> NewRouter();

}  // namespace wgbox::net
