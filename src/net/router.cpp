/*
 * Takes a snapshot of the kernel's routing state through three rtnetlink dumps, then answers which
 * route, output interface, gateway and source address a destination would use. NewRouter dumps the
 * routes and sorts each family by priority, then dumps links and addresses on the same socket.
 * Links must come before addresses, because an address is kept only for an interface index that
 * the link dump entered in addrs. RouteWithSrc then reads only the snapshot and does not query the
 * kernel again.
 */
#include "net/router.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include "net/netlink.h"

namespace wgbox::net {
namespace {

// A payload that is neither 4 nor 16 bytes gives a set optional holding a length-0 IPAddr rather
// than nullopt; DumpAddrs filters such values out with valid().
std::optional<IPAddr> AddrFrom(const netlink::Attr& a) {
  if (a.payload.size() != 4 && a.payload.size() != 16) return IPAddr{};
  return IPAddr::FromBytes(a.payload.data(), a.payload.size());
}

// A prefix whose address is neither 4 nor 16 bytes, or whose length does not
// fit, keeps an empty mask and contains nothing.
IPNet NetFrom(const netlink::Attr& a, int prefix_len) {
  if (a.payload.size() != 4 && a.payload.size() != 16) return IPNet{};
  return IPNet::FromPrefix(IPAddr::FromBytes(a.payload.data(), a.payload.size()), prefix_len);
}

// Every object of one kind, in all address families.
template <class T>
Result<std::vector<netlink::Message>> Dump(netlink::Socket& sock, std::uint16_t type, T header) {
  // Request reads every datagram of the dump until NLMSG_DONE, so the result holds the complete
  // list.
  netlink::MessageBuilder req(type, NLM_F_REQUEST | NLM_F_DUMP);
  req.Header(header);
  return sock.Request(req);
}

Status DumpRoutes(netlink::Socket& sock, Router& r) {
  auto msgs = Dump(sock, RTM_GETROUTE, rtmsg{.rtm_family = AF_UNSPEC});
  if (!msgs) return std::move(msgs).error();
  return netlink::EachMessage<rtmsg>(*msgs, RTM_NEWROUTE, [&](const rtmsg& hdr, const auto& attrs) -> Status {
    // Routes of any other family are skipped.
    if (hdr.rtm_family != AF_INET && hdr.rtm_family != AF_INET6) return {};
    rtInfo info;
    for (const auto& a : attrs) {
      switch (a.type) {
        // Prefix lengths come from the header, not from the attribute. A route without RTA_DST
        // leaves Dst empty, which is how a default route appears here.
        case RTA_DST: info.Dst = NetFrom(a, hdr.rtm_dst_len); break;
        case RTA_SRC: info.Src = NetFrom(a, hdr.rtm_src_len); break;
        case RTA_IIF: info.InputIface = a.U32(); break;
        case RTA_OIF: info.OutputIface = a.U32(); break;
        case RTA_GATEWAY: info.Gateway = AddrFrom(a); break;
        case RTA_PRIORITY: info.Priority = a.U32(); break;
        case RTA_PREFSRC: info.PrefSrc = AddrFrom(a); break;
        default: break;
      }
    }
    // A route with none of Dst, Src or Gateway is dropped; a default route is kept because of its
    // gateway.
    if (!info.Dst && !info.Src && !info.Gateway) return {};
    (hdr.rtm_family == AF_INET ? r.v4 : r.v6).routes.push_back(std::move(info));
    return {};
  });
}

Status DumpLinks(netlink::Socket& sock, Router& r) {
  auto msgs = Dump(sock, RTM_GETLINK, ifinfomsg{.ifi_family = AF_UNSPEC});
  if (!msgs) return std::move(msgs).error();
  return netlink::EachMessage<ifinfomsg>(*msgs, RTM_NEWLINK, [&](const ifinfomsg& hdr, const auto& attrs) -> Status {
    NetIface iface{.index = hdr.ifi_index, .flags = hdr.ifi_flags};
    for (const auto& a : attrs) {
      if (a.type == IFLA_IFNAME) iface.name = a.Str();
      else if (a.type == IFLA_MTU) iface.mtu = static_cast<int>(a.U32());
      else if (a.type == IFLA_ADDRESS) iface.hardware_addr.assign(a.payload.begin(), a.payload.end());
    }
    r.ifaces[iface.index] = std::move(iface);
    // Creates an empty address entry for every link, so DumpAddrs can tell known interfaces from
    // unknown ones.
    r.addrs[hdr.ifi_index];
    return {};
  });
}

Status DumpAddrs(netlink::Socket& sock, Router& r) {
  auto msgs = Dump(sock, RTM_GETADDR, ifaddrmsg{.ifa_family = AF_UNSPEC});
  if (!msgs) return std::move(msgs).error();
  return netlink::EachMessage<ifaddrmsg>(*msgs, RTM_NEWADDR, [&](const ifaddrmsg& hdr, const auto& attrs) -> Status {
    std::optional<IPAddr> addr;
    for (const auto& a : attrs) {
      // IPv4 point-to-point links carry the local end in IFA_LOCAL.
      if (a.type == IFA_LOCAL && hdr.ifa_family == AF_INET) addr = AddrFrom(a);
      else if (a.type == IFA_ADDRESS && !addr) addr = AddrFrom(a);
    }
    auto it = r.addrs.find(static_cast<int>(hdr.ifa_index));
    if (!addr || !addr->valid() || it == r.addrs.end()) return {};
    // Only the first usable address of each family is kept per interface, and later ones are
    // ignored.
    if (auto v4 = addr->To4()) {
      if (!it->second.v4) it->second.v4 = *v4;
    } else if (!it->second.v6) {
      it->second.v6 = *addr;
    }
    return {};
  });
}

}  // namespace

// Lower priority values sort first, so the route walk in RouteWithSrc tries them first.
void routeSlice::Sort() {
  std::sort(routes.begin(), routes.end(),
            [](const rtInfo& a, const rtInfo& b) { return a.Priority < b.Priority; });
}

Result<Router> NewRouter() {
  auto sock = netlink::Socket::Open(NETLINK_ROUTE);
  if (!sock) return std::move(sock).error();
  Router r;
  if (Status st = DumpRoutes(*sock, r); !st) return std::move(st).error();
  r.v4.Sort();
  r.v6.Sort();
  if (Status st = DumpLinks(*sock, r); !st) return std::move(st).error();
  if (Status st = DumpAddrs(*sock, r); !st) return std::move(st).error();
  return r;
}

Result<RouteAnswer> Router::RouteWithSrc(const std::optional<std::vector<std::uint8_t>>& input,
                                         const std::optional<IPAddr>& src, const IPAddr& dst) const {
  const routeSlice* list;
  // IPv4-mapped destinations use the IPv4 table.
  bool is_v4 = dst.To4().has_value();
  if (is_v4) list = &v4;
  else if (dst.len == 16) list = &v6;
  else return Error("IP不是有效的IPV4或IPV6地址");

  std::uint32_t input_index = 0;
  // The input interface is found by its hardware address. With no match, or no input given,
  // input_index stays 0, and every route bound to an input interface is skipped.
  if (input) {
    for (const auto& [index, iface] : ifaces)
      if (iface.hardware_addr == *input) {
        input_index = static_cast<std::uint32_t>(index);
        break;
      }
  }

  const rtInfo* answer = nullptr;
  const rtInfo* fallback = nullptr;
  for (const auto& rt : list->routes) {
    if (rt.InputIface != 0 && rt.InputIface != input_index) continue;
    if (!rt.Src && !rt.Dst) {
      fallback = &rt;  // the last one in sorted order stands
      continue;
    }
    // A source-restricted route needs a given src inside it. Routes without Src accept any src,
    // including none.
    if (rt.Src && (!src || !rt.Src->Contains(*src))) continue;
    // Here !rt.Dst means a route with a Src but no Dst, which matches every destination once its
    // source test has passed.
    if (!rt.Dst || rt.Dst->Contains(dst)) {
      answer = &rt;
      break;
    }
  }
  if (!answer) answer = fallback;
  if (!answer) return Error(fmt::format("没有找到route {}", dst.ToString()));

  RouteAnswer out;
  const ipAddrs* iface_addrs = nullptr;
  // An output index that is not among the dumped links leaves iface at its default and leaves no
  // interface address to fall back on.
  if (auto it = ifaces.find(static_cast<int>(answer->OutputIface)); it != ifaces.end()) {
    out.iface = it->second;
    if (auto a = addrs.find(it->first); a != addrs.end()) iface_addrs = &a->second;
  }
  out.gateway = answer->Gateway;
  // The route's preferred source comes first. Otherwise the interface's first address of the
  // destination's family is used, and that may be empty.
  if (answer->PrefSrc) out.pref_src = answer->PrefSrc;
  else if (iface_addrs) out.pref_src = is_v4 ? iface_addrs->v4 : iface_addrs->v6;
  return out;
}

}  // namespace wgbox::net
