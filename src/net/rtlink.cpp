/*
 * Wraps rtnetlink requests on links and their addresses. Each function builds one message with
 * MessageBuilder and sends it through Ask on a NETLINK_ROUTE socket opened for that call alone. It
 * then keeps only the outcome, or walks the RTM_NEWLINK or RTM_NEWADDR replies with EachMessage.
 * Functions that take a name first resolve it to an index through LinkByName, so a missing link
 * fails with that lookup's error before any change is sent.
 */
#include "net/rtlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include "net/netlink.h"

namespace wgbox::net {
namespace {

// Opens a new socket for every request and drops it on return, so no state lives between calls; an
// open failure is returned as the error.
Result<std::vector<netlink::Message>> Ask(netlink::MessageBuilder& req) {
  auto sock = netlink::Socket::Open(NETLINK_ROUTE);
  if (!sock) return std::move(sock).error();
  return sock->Request(req);
}

// Discards the reply messages and keeps only success or the error, for requests whose answer
// carries nothing to read.
Status AskStatus(netlink::MessageBuilder& req) {
  auto r = Ask(req);
  if (!r) return std::move(r).error();
  return {};
}

// Costs a full RTM_GETLINK exchange, so each name-based change makes two round trips to the
// kernel.
Result<int> IndexOf(const std::string& name) {
  auto link = LinkByName(name);
  if (!link) return std::move(link).error();
  return link->index;
}

}  // namespace

std::string LinkAddr::ToString() const { return fmt::format("{}/{}", ip.ToString(), prefix_len); }

// Asks for one link by IFLA_IFNAME rather than a dump; only the first RTM_NEWLINK in the reply is
// used, and later ones are skipped by the found check.
Result<LinkInfo> LinkByName(const std::string& name) {
  netlink::MessageBuilder req(RTM_GETLINK, NLM_F_REQUEST);
  req.Header(ifinfomsg{.ifi_family = AF_UNSPEC});
  req.PutStr(IFLA_IFNAME, name);
  auto msgs = Ask(req);
  if (!msgs) return std::move(msgs).error();
  std::optional<LinkInfo> found;
  Status st = netlink::EachMessage<ifinfomsg>(*msgs, RTM_NEWLINK, [&](const ifinfomsg& hdr, const auto& attrs) -> Status {
    if (found) return {};
    LinkInfo info{.index = hdr.ifi_index, .flags = hdr.ifi_flags};
    for (const auto& a : attrs) {
      if (a.type == IFLA_IFNAME) {
        info.name = a.Str();
      } else if (a.type == IFLA_MTU) {
        info.mtu = a.U32();
      } else if (a.type == IFLA_LINKINFO) {
        // IFLA_LINKINFO nests its own attributes; only IFLA_INFO_KIND is read from them, and a
        // nest that fails to parse aborts the whole lookup.
        auto nested = netlink::ParseAttrs(a.payload);
        if (!nested) return std::move(nested).error();
        for (const auto& n : *nested)
          if (n.type == IFLA_INFO_KIND) info.kind = n.Str();
      }
    }
    found = std::move(info);
    return {};
  });
  if (!st) return std::move(st).error();
  if (found) return std::move(*found);
  // A reply without any RTM_NEWLINK is reported as ENODEV naming the link.
  return Error::FromErrno(ENODEV, "link " + name);
}

Status LinkDel(const std::string& name) {
  netlink::MessageBuilder req(RTM_DELLINK, NLM_F_REQUEST);
  req.Header(ifinfomsg{.ifi_family = AF_UNSPEC});
  req.PutStr(IFLA_IFNAME, name);
  return AskStatus(req);
}

Status LinkAdd(const std::string& name, const std::string& kind, std::optional<std::uint32_t> mtu) {
  netlink::MessageBuilder req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL);
  req.Header(ifinfomsg{.ifi_family = AF_UNSPEC});
  req.PutStr(IFLA_IFNAME, name);
  if (mtu) req.PutU32(IFLA_MTU, *mtu);
  // The value BeginNested returns is handed back to EndNested, which closes the IFLA_LINKINFO nest
  // around the kind attribute.
  std::size_t info = req.BeginNested(IFLA_LINKINFO);
  req.PutStr(IFLA_INFO_KIND, kind);
  req.EndNested(info);
  return AskStatus(req);
}

Status LinkSetMTU(const std::string& name, std::uint32_t mtu) {
  auto index = IndexOf(name);
  if (!index) return std::move(index).error();
  netlink::MessageBuilder req(RTM_SETLINK, NLM_F_REQUEST);
  // The link is addressed by index in the header alone; no name attribute is sent.
  req.Header(ifinfomsg{.ifi_family = AF_UNSPEC, .ifi_index = *index});
  req.PutU32(IFLA_MTU, mtu);
  return AskStatus(req);
}

Status LinkSetUp(const std::string& name) {
  auto index = IndexOf(name);
  if (!index) return std::move(index).error();
  netlink::MessageBuilder req(RTM_NEWLINK, NLM_F_REQUEST);
  // ifi_change limits the change to the IFF_UP bit, so the link's other flags keep their values.
  req.Header(ifinfomsg{.ifi_family = AF_UNSPEC, .ifi_index = *index, .ifi_flags = IFF_UP, .ifi_change = IFF_UP});
  return AskStatus(req);
}

Result<std::vector<LinkAddr>> AddrList(const std::string& name) {
  auto index = IndexOf(name);
  if (!index) return std::move(index).error();
  // The dump answers with the addresses of every link; the callback skips those whose index
  // differs from the looked-up one.
  netlink::MessageBuilder req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  req.Header(ifaddrmsg{.ifa_family = AF_UNSPEC});
  auto msgs = Ask(req);
  if (!msgs) return std::move(msgs).error();
  std::vector<LinkAddr> out;
  Status st = netlink::EachMessage<ifaddrmsg>(*msgs, RTM_NEWADDR, [&](const ifaddrmsg& hdr, const auto& attrs) -> Status {
    if (static_cast<int>(hdr.ifa_index) != *index) return {};
    LinkAddr addr{.index = *index, .prefix_len = hdr.ifa_prefixlen};
    for (const auto& a : attrs) {
      bool fits = a.payload.size() == 4 || a.payload.size() == 16;
      // IFA_LOCAL is the address itself; IFA_ADDRESS is the peer on point-to-point links.
      if (fits && (a.type == IFA_LOCAL || (a.type == IFA_ADDRESS && !addr.ip.valid())))
        addr.ip = IPAddr::FromBytes(a.payload.data(), a.payload.size());
    }
    // A message with neither usable attribute adds no entry.
    if (addr.ip.valid()) out.push_back(addr);
    return {};
  });
  if (!st) return std::move(st).error();
  return out;
}

namespace {

// Sends the same bytes as IFA_LOCAL and IFA_ADDRESS; the family follows ip.len, where 4 means
// AF_INET and any other length AF_INET6.
netlink::MessageBuilder AddrMessage(std::uint16_t type, std::uint16_t flags, int index, const IPAddr& ip,
                                    int prefix_len) {
  netlink::MessageBuilder req(type, flags);
  req.Header(ifaddrmsg{.ifa_family = static_cast<std::uint8_t>(ip.len == 4 ? AF_INET : AF_INET6),
                       .ifa_prefixlen = static_cast<std::uint8_t>(prefix_len),
                       .ifa_index = static_cast<std::uint32_t>(index)});
  req.Put(IFA_LOCAL, ip.bytes.data(), ip.len);
  req.Put(IFA_ADDRESS, ip.bytes.data(), ip.len);
  return req;
}

}  // namespace

// Uses the index stored in addr, so no name lookup is made.
Status AddrDel(const LinkAddr& addr) {
  auto req = AddrMessage(RTM_DELADDR, NLM_F_REQUEST, addr.index, addr.ip, addr.prefix_len);
  return AskStatus(req);
}

Status AddrAdd(const std::string& name, const IPAddr& ip, int prefix_len) {
  auto index = IndexOf(name);
  if (!index) return std::move(index).error();
  // When To4 yields a value, that form is sent instead, so the family that AddrMessage picks from
  // the length follows it.
  IPAddr wire = ip.To4() ? *ip.To4() : ip;
  auto req = AddrMessage(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, *index, wire, prefix_len);
  return AskStatus(req);
}

}  // namespace wgbox::net
