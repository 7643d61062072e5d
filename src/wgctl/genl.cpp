/*
 * Speaks the kernel's WireGuard generic netlink family; Conn::Open resolves the family id once and
 * keeps it with the socket. GetDevice sends a dump request, and ParseDeviceDump folds the reply
 * messages into one Device through PeerFrom and AllowedIPFrom. ConfigureDevice has
 * SetDeviceMessages split a DeviceConfig into messages under a size limit and sends them in order.
 */
#include "wgctl/genl.h"

#include <linux/genetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace wgbox::wgctl::genl {
namespace {

using netlink::Attr;
using netlink::MessageBuilder;

Error NotFound(std::string_view name) {
  return Error(fmt::format("wireguard device {} does not exist", name), ENOENT);
}

// ENODEV: no such link; EOPNOTSUPP: a link that is not WireGuard.
Error DeviceError(std::string_view name, const Error& e) {
  // Mapping both to ENOENT lets callers test a single code for not found; other errors keep their
  // code, prefixed with the device name.
  if (e.code == ENODEV || e.code == EOPNOTSUPP) return NotFound(name);
  return e.Wrap(fmt::format("wireguard device {}", name));
}

MessageBuilder Start(std::uint16_t family, std::uint8_t cmd, std::uint16_t flags) {
  MessageBuilder b(family, flags);
  genlmsghdr g{};
  g.cmd = cmd;
  // Every message carries a genl header with the command and the family's version.
  g.version = WG_GENL_VERSION;
  b.Header(g);
  return b;
}

bool KeyFrom(const Attr& a, Key& out) {
  // A wrong length leaves out untouched and returns false: a public key of the wrong size makes
  // PeerFrom fail, while a preshared key simply stays as it was.
  if (a.payload.size() != kKeyLen) return false;
  std::memcpy(out.data(), a.payload.data(), kKeyLen);
  return true;
}

std::optional<Endpoint> EndpointFrom(const Attr& a) {
  sa_family_t fam = 0;
  if (a.payload.size() < sizeof fam) return std::nullopt;
  std::memcpy(&fam, a.payload.data(), sizeof fam);
  // The family field chooses the struct; a payload too short for it, or another family, gives no
  // endpoint.
  if (fam == AF_INET && a.payload.size() >= sizeof(sockaddr_in)) {
    sockaddr_in sa;
    std::memcpy(&sa, a.payload.data(), sizeof sa);
    return Endpoint{net::IPAddr::FromBytes(reinterpret_cast<const std::uint8_t*>(&sa.sin_addr), 4),
                    ntohs(sa.sin_port)};
  }
  if (fam == AF_INET6 && a.payload.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sa;
    std::memcpy(&sa, a.payload.data(), sizeof sa);
    return Endpoint{net::IPAddr::FromBytes(sa.sin6_addr.s6_addr, 16), ntohs(sa.sin6_port)};
  }
  return std::nullopt;
}

Result<net::IPNet> AllowedIPFrom(netlink::Bytes nest) {
  auto attrs = netlink::ParseAttrs(nest);
  if (!attrs) return std::move(attrs).error();
  std::uint16_t family = 0;
  // -1 marks a missing mask, so an answer without one is rejected below.
  int cidr = -1;
  netlink::Bytes addr;
  for (const Attr& a : *attrs) {
    if (a.type == WGALLOWEDIP_A_FAMILY) family = a.U16();
    if (a.type == WGALLOWEDIP_A_IPADDR) addr = a.payload;
    if (a.type == WGALLOWEDIP_A_CIDR_MASK && !a.payload.empty()) cidr = a.U8();
  }
  std::size_t len = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  // For AF_INET len is 4, so an address shorter than 4 bytes or a mask above 32 is EPROTO; a
  // family other than the two gives len 0 and fails too.
  if (len == 0 || addr.size() < len || cidr < 0 || cidr > int(len * 8))
    return Error("netlink: malformed allowed IP", EPROTO);
  return net::IPNet::FromPrefix(net::IPAddr::FromBytes(addr.data(), len), cidr);
}

Result<Peer> PeerFrom(netlink::Bytes nest) {
  auto attrs = netlink::ParseAttrs(nest);
  if (!attrs) return std::move(attrs).error();
  Peer p;
  bool has_key = false;
  for (const Attr& a : *attrs) {
    switch (a.type) {
      case WGPEER_A_PUBLIC_KEY:
        has_key = KeyFrom(a, p.public_key);
        break;
      case WGPEER_A_PRESHARED_KEY:
        KeyFrom(a, p.preshared_key);
        break;
      case WGPEER_A_ENDPOINT:
        p.endpoint = EndpointFrom(a);
        break;
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
        p.persistent_keepalive_interval = std::chrono::seconds(a.U16());
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME: {
        __kernel_timespec ts{};
        if (a.payload.size() != sizeof ts) return Error("netlink: malformed handshake time", EPROTO);
        std::memcpy(&ts, a.payload.data(), sizeof ts);
        // An all-zero time means no handshake yet, so last_handshake stays empty.
        if (ts.tv_sec != 0 || ts.tv_nsec != 0)
          p.last_handshake = WallTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
        break;
      }
      case WGPEER_A_RX_BYTES:
        p.receive_bytes = a.U64();
        break;
      case WGPEER_A_TX_BYTES:
        p.transmit_bytes = a.U64();
        break;
      case WGPEER_A_PROTOCOL_VERSION:
        p.protocol_version = static_cast<int>(a.U32());
        break;
      case WGPEER_A_ALLOWEDIPS: {
        auto list = netlink::ParseAttrs(a.payload);
        if (!list) return std::move(list).error();
        // Each item is one nested allowed IP; the first bad one fails the whole peer.
        for (const Attr& item : *list) {
          auto n = AllowedIPFrom(item.payload);
          if (!n) return std::move(n).error();
          p.allowed_ips.push_back(*n);
        }
        break;
      }
      default:
        break;
    }
  }
  // Only the public key is required; every other field keeps its default when absent.
  if (!has_key) return Error("netlink: peer without public key", EPROTO);
  return p;
}

// Peer attributes that come once per peer, in the first message that names it.
void PutPeerSettings(MessageBuilder& b, const PeerConfig& p) {
  if (p.preshared_key) b.Put(WGPEER_A_PRESHARED_KEY, p.preshared_key->data(), kKeyLen);
  if (p.endpoint) {
    // An address To4 accepts is sent as sockaddr_in, any other as the 16 bytes of a sockaddr_in6.
    if (auto v4 = p.endpoint->ip.To4()) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(p.endpoint->port);
      std::memcpy(&sa.sin_addr, v4->bytes.data(), 4);
      b.Put(WGPEER_A_ENDPOINT, &sa, sizeof sa);
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(p.endpoint->port);
      std::memcpy(sa.sin6_addr.s6_addr, p.endpoint->ip.bytes.data(), 16);
      b.Put(WGPEER_A_ENDPOINT, &sa, sizeof sa);
    }
  }
  // Client::ConfigureDevice rejects intervals outside 0..65535 before this cast.
  if (p.persistent_keepalive_interval)
    b.PutU16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, static_cast<std::uint16_t>(p.persistent_keepalive_interval->count()));
}

void PutAllowedIP(MessageBuilder& b, const net::IPNet& n) {
  // List items are nested with type 0; the family comes from the address length, 4 bytes meaning
  // AF_INET.
  auto item = b.BeginNested(0);
  b.PutU16(WGALLOWEDIP_A_FAMILY, n.ip.len == 4 ? AF_INET : AF_INET6);
  b.Put(WGALLOWEDIP_A_IPADDR, n.ip.bytes.data(), n.ip.len);
  b.PutU8(WGALLOWEDIP_A_CIDR_MASK, static_cast<std::uint8_t>(n.PrefixLen()));
  b.EndNested(item);
}

}  // namespace

MessageBuilder GetDeviceRequest(std::uint16_t family, std::string_view name) {
  // NLM_F_DUMP lets the kernel answer in several messages when the peers do not fit one.
  MessageBuilder b = Start(family, WG_CMD_GET_DEVICE, NLM_F_REQUEST | NLM_F_DUMP);
  b.PutStr(WGDEVICE_A_IFNAME, name);
  return b;
}

Result<std::vector<MessageBuilder>> SetDeviceMessages(std::uint16_t family, std::string_view name,
                                                     const DeviceConfig& cfg, std::size_t limit) {
  std::vector<MessageBuilder> out;
  std::size_t peer = 0;  // next peer to send
  std::size_t aip = 0;   // next allowed IP of that peer; > 0: the peer goes on from an earlier message
  // A do-while, so a config with no peers still yields one message carrying the device settings.
  do {
    MessageBuilder b = Start(family, WG_CMD_SET_DEVICE, NLM_F_REQUEST | NLM_F_ACK);
    b.PutStr(WGDEVICE_A_IFNAME, name);
    if (out.empty()) {
      if (cfg.private_key) b.Put(WGDEVICE_A_PRIVATE_KEY, cfg.private_key->data(), kKeyLen);
      if (cfg.listen_port) b.PutU16(WGDEVICE_A_LISTEN_PORT, static_cast<std::uint16_t>(*cfg.listen_port));
      if (cfg.firewall_mark) b.PutU32(WGDEVICE_A_FWMARK, *cfg.firewall_mark);
      // Device fields and the replace-peers flag go only in the first message, so a later part
      // never clears peers sent earlier.
      if (cfg.replace_peers) b.PutU32(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
    }
    // Where this message started, to tell below whether it made any progress.
    const std::size_t start_peer = peer, start_aip = aip;
    if (peer < cfg.peers.size()) {
      auto peers = b.BeginNested(WGDEVICE_A_PEERS);
      // Moving to the next peer resets aip, since only a peer that spilled over resumes mid-list.
      for (; peer < cfg.peers.size(); ++peer, aip = 0) {
        const PeerConfig& p = cfg.peers[peer];
        // Size before this peer, so a peer that cannot begin here is cut out whole and starts the
        // next message.
        const std::size_t peer_mark = b.size();
        auto nest = b.BeginNested(0);
        b.Put(WGPEER_A_PUBLIC_KEY, p.public_key.data(), kKeyLen);
        std::uint32_t flags = 0;
        if (p.remove) flags |= WGPEER_F_REMOVE_ME;
        // Remove and update-only are repeated in each part; the replace flag and the settings go
        // only with the first part, where aip is 0.
        if (p.update_only) flags |= WGPEER_F_UPDATE_ONLY;
        if (aip == 0) {
          if (p.replace_allowed_ips) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
          PutPeerSettings(b, p);
        }
        if (flags) b.PutU32(WGPEER_A_FLAGS, flags);
        if (!p.allowed_ips.empty()) {
          auto list = b.BeginNested(WGPEER_A_ALLOWEDIPS);
          // Not even the list header fits: the peer is dropped from this message and carried, from
          // aip as it stands, into the next.
          if (b.size() > limit) {
            b.Truncate(peer_mark);
            break;
          }
          for (; aip < p.allowed_ips.size(); ++aip) {
            const std::size_t mark = b.size();
            PutAllowedIP(b, p.allowed_ips[aip]);
            // The allowed IP that overflowed is cut off and aip stays on it: with 300 allowed IPs
            // of which 200 fit, the next message resumes at index 200.
            if (b.size() > limit) {
              b.Truncate(mark);
              break;
            }
          }
          b.EndNested(list);
          // Allowed IPs are left over: close this peer and end the message, so the next one names
          // the same peer again.
          if (aip < p.allowed_ips.size()) {
            b.EndNested(nest);
            break;
          }
        } else if (b.size() > limit) {
          b.Truncate(peer_mark);
          break;
        }
        b.EndNested(nest);
      }
      b.EndNested(peers);
    }
    // A message that carries nothing new would repeat for ever.
    if (!out.empty() && peer == start_peer && aip == start_aip)
      return Error(fmt::format("netlink: peer settings do not fit a message of {} bytes", limit), EMSGSIZE);
    // The first message is kept even when no peer fit, since it holds the device settings; a peer
    // that fits no message then trips the progress check on the next round.
    out.push_back(std::move(b));
  } while (peer < cfg.peers.size());
  return out;
}

Result<Device> ParseDeviceDump(std::string_view name, const std::vector<netlink::Message>& msgs) {
  Device dev;
  dev.name = std::string(name);
  // The name defaults to the one asked for until the dump names the device.
  dev.type = DeviceType::Kernel;
  for (const netlink::Message& m : msgs) {
    // Any interrupted part fails the whole dump, so GetDevice can read it afresh.
    if (m.flags & NLM_F_DUMP_INTR) return Error(fmt::format("wireguard device {}: dump interrupted", name), EINTR);
    auto attrs = m.Attrs<genlmsghdr>();
    if (!attrs) return std::move(attrs).error();
    for (const Attr& a : *attrs) {
      switch (a.type) {
        case WGDEVICE_A_IFNAME:
          dev.name = a.Str();
          break;
        case WGDEVICE_A_PRIVATE_KEY: {
          Key k;
          if (KeyFrom(a, k) && !k.IsZero()) dev.private_key = k;
          break;
        }
        case WGDEVICE_A_PUBLIC_KEY: {
          Key k;
          if (KeyFrom(a, k) && !k.IsZero()) dev.public_key = k;
          break;
        }
        case WGDEVICE_A_LISTEN_PORT:
          dev.listen_port = a.U16();
          break;
        case WGDEVICE_A_FWMARK:
          dev.firewall_mark = a.U32();
          break;
        case WGDEVICE_A_PEERS: {
          auto list = netlink::ParseAttrs(a.payload);
          if (!list) return std::move(list).error();
          for (const Attr& item : *list) {
            auto p = PeerFrom(item.payload);
            if (!p) return std::move(p).error();
            // Only the last peer is compared: consecutive entries under the same key merge into
            // one peer, their allowed IPs appended in order.
            if (!dev.peers.empty() && dev.peers.back().public_key.Equals(p->public_key)) {
              auto& ips = dev.peers.back().allowed_ips;
              ips.insert(ips.end(), p->allowed_ips.begin(), p->allowed_ips.end());
            } else {
              dev.peers.push_back(std::move(*p));
            }
          }
          break;
        }
        default:
          break;
      }
    }
  }
  return dev;
}

Result<std::uint16_t> ResolveFamily(netlink::Socket& sock, std::string_view name) {
  // Asked of the generic netlink controller, whose header version here is 1.
  MessageBuilder b(GENL_ID_CTRL, NLM_F_REQUEST);
  genlmsghdr g{};
  g.cmd = CTRL_CMD_GETFAMILY;
  g.version = 1;
  b.Header(g);
  b.PutStr(CTRL_ATTR_FAMILY_NAME, name);
  auto msgs = sock.Request(b);
  if (!msgs) {
    // ENOENT keeps its code, which Client::Open reads as a kernel without WireGuard.
    if (msgs.error().code == ENOENT) return Error(fmt::format("the kernel has no {} netlink family", name), ENOENT);
    return std::move(msgs).error().Wrap(fmt::format("resolve netlink family {}", name));
  }
  for (const netlink::Message& m : *msgs) {
    auto attrs = m.Attrs<genlmsghdr>();
    if (!attrs) return std::move(attrs).error();
    for (const Attr& a : *attrs)
      if (a.type == CTRL_ATTR_FAMILY_ID) return a.U16();
  }
  return Error(fmt::format("resolve netlink family {}: no family id in the answer", name), EPROTO);
}

Result<Conn> Conn::Open() {
  auto sock = netlink::Socket::Open(NETLINK_GENERIC);
  if (!sock) return std::move(sock).error();
  auto family = ResolveFamily(*sock, WG_GENL_NAME);
  if (!family) return std::move(family).error();
  // The family id is fixed for the Conn and put in every later message.
  return Conn(std::move(*sock), *family);
}

Result<Device> Conn::GetDevice(std::string_view name) {
  // A dump that peers changed under is read again from the start, as wireguard-tools does.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    MessageBuilder b = GetDeviceRequest(family_, name);
    auto msgs = sock_.Request(b);
    if (!msgs) return DeviceError(name, msgs.error());
    // An empty dump means the kernel knows no such device.
    if (msgs->empty()) return NotFound(name);
    auto dev = ParseDeviceDump(name, *msgs);
    // Only an interrupted dump is retried; after eight interrupted reads, that EINTR error is
    // returned.
    if (dev || dev.error().code != EINTR || attempt == kAttempts) return dev;
  }
}

Status Conn::ConfigureDevice(std::string_view name, const DeviceConfig& cfg) {
  auto msgs = SetDeviceMessages(family_, name, cfg);
  if (!msgs) return std::move(msgs).error();
  // Messages go one at a time in order; the first failure stops the rest, and parts already sent
  // are not undone.
  for (MessageBuilder& b : *msgs) {
    auto r = sock_.Request(b);
    if (!r) return DeviceError(name, r.error());
  }
  return {};
}

}  // namespace wgbox::wgctl::genl
