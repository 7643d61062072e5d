// The kernel transport's messages, built and walked back with our attribute
// parser. The kernel's WireGuard module is not needed: the messages are
// checked attribute by attribute, and split messages are replayed on a small
// model of how the kernel applies them.
#include <linux/genetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <cstring>
#include <map>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "emulation.h"
#include "wgctl/genl.h"

namespace wgbox::wgctl {
namespace {

using netlink::Attr;
using netlink::Bytes;

// Every message the offline tests build or hand-write carries this as its netlink type, and the
// first test checks that it comes back unchanged.
constexpr std::uint16_t kFamily = 0x1c;

// Builds a key whose bytes count up from fill and wrap modulo 256, so KeyOf(1) starts 1, 2, 3.
// Different fills give keys the tests can tell apart byte for byte.
Key KeyOf(std::uint8_t fill) {
  Key k;
  for (std::size_t i = 0; i < kKeyLen; ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// Dereferences the parse result without a check, so it is only given literal, well-formed CIDR
// text.
net::IPNet Net(std::string_view text) { return net::ParseCIDR(text)->net; }

// Copies n bytes into a vector so that gtest can compare key bytes and payloads with ==.
std::vector<std::uint8_t> Raw(const void* p, std::size_t n) {
  auto b = static_cast<const std::uint8_t*>(p);
  return {b, b + n};
}
std::vector<std::uint8_t> Raw(Bytes b) { return {b.begin(), b.end()}; }

// Attributes by type; every type may occur once.
std::map<std::uint16_t, Attr> ByType(Bytes data) {
  // A parse failure is recorded but does not stop the test; the loop below then dereferences the
  // result.
  auto attrs = netlink::ParseAttrs(data);
  EXPECT_TRUE(attrs.ok());
  std::map<std::uint16_t, Attr> out;
  // On a duplicate type the first attribute stays in the map and the test is marked failed.
  for (const Attr& a : *attrs) EXPECT_TRUE(out.emplace(a.type, a).second) << "attribute " << a.type << " twice";
  return out;
}

// One built message after the walk: type and flags from the netlink header, the generic netlink
// header, its top-level attributes, and its own copy of the payload.
struct Walked {
  std::uint16_t type, flags;
  genlmsghdr genl;
  std::vector<Attr> attrs;
  std::vector<std::uint8_t> bytes;  // keeps the attributes' payloads alive
};

// Finishes each builder, checks that the result fits in limit and holds exactly one netlink
// message, and returns them in builder order.
std::vector<Walked> Walk(std::vector<netlink::MessageBuilder>& built, std::size_t limit) {
  std::vector<Walked> out;
  for (auto& b : built) {
    Bytes bytes = b.Finish(7);
    EXPECT_LE(bytes.size(), limit);
    auto msgs = netlink::SplitMessages(bytes);
    EXPECT_TRUE(msgs.ok());
    EXPECT_EQ(msgs->size(), 1u);
    const netlink::Message& m = (*msgs)[0];
    out.push_back(Walked{m.type, m.flags, m.FamilyHeader<genlmsghdr>(), {}, m.payload});
  }
  // Parsed only now: the payload spans point into the kept bytes.
  for (auto& w : out) {
    // The payload starts with the generic netlink header, which is padded to netlink alignment;
    // the attributes follow it.
    auto attrs = netlink::ParseAttrs(Bytes(w.bytes).subspan(NLMSG_ALIGN(sizeof(genlmsghdr))));
    EXPECT_TRUE(attrs.ok());
    w.attrs = *attrs;
  }
  return out;
}

// The config mixes a fully specified peer, a removal and an update-only peer. Together they must
// fit in one message at the default limit.
TEST(GenlSetDevice, OneMessageCarriesEveryAttribute) {
  DeviceConfig cfg;
  cfg.private_key = KeyOf(1);
  cfg.listen_port = 51820;
  cfg.firewall_mark = 0;
  cfg.replace_peers = true;
  cfg.peers.push_back(PeerConfig{.public_key = KeyOf(2),
                                 .preshared_key = KeyOf(3),
                                 .endpoint = Endpoint{*net::IPAddr::Parse("192.0.2.7"), 4500},
                                 .persistent_keepalive_interval = std::chrono::seconds(25),
                                 .replace_allowed_ips = true,
                                 .allowed_ips = {Net("10.0.0.2/32"), Net("fd00:1::/64")}});
  cfg.peers.push_back(PeerConfig{.public_key = KeyOf(4), .remove = true});
  cfg.peers.push_back(PeerConfig{.public_key = KeyOf(5),
                                 .update_only = true,
                                 .endpoint = Endpoint{*net::IPAddr::Parse("2001:db8::9"), 443}});

  auto built = genl::SetDeviceMessages(kFamily, "wg7", cfg);
  ASSERT_TRUE(built.ok()) << built.error().message;
  // Walk also fails the test if this message is larger than genl::kMessageLimit.
  auto msgs = Walk(*built, genl::kMessageLimit);
  ASSERT_EQ(msgs.size(), 1u);
  const Walked& m = msgs[0];
  EXPECT_EQ(m.type, kFamily);
  EXPECT_EQ(m.flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(m.genl.cmd, WG_CMD_SET_DEVICE);
  EXPECT_EQ(m.genl.version, WG_GENL_VERSION);

  std::map<std::uint16_t, Attr> dev;
  for (const Attr& a : m.attrs) ASSERT_TRUE(dev.emplace(a.type, a).second);
  // The six expected attributes are ifname, private key, listen port, fwmark, flags and peers.
  ASSERT_EQ(dev.size(), 6u);
  EXPECT_EQ(dev.at(WGDEVICE_A_IFNAME).Str(), "wg7");
  EXPECT_EQ(Raw(dev.at(WGDEVICE_A_PRIVATE_KEY).payload), Raw(KeyOf(1).data(), kKeyLen));
  // The payload size is checked as well as the value, so a port widened to 4 bytes would fail
  // here.
  EXPECT_EQ(dev.at(WGDEVICE_A_LISTEN_PORT).payload.size(), 2u);
  EXPECT_EQ(dev.at(WGDEVICE_A_LISTEN_PORT).U16(), 51820);
  EXPECT_EQ(dev.at(WGDEVICE_A_FWMARK).payload.size(), 4u);
  // A firewall mark that is set to 0 is still sent, because the config sets it.
  EXPECT_EQ(dev.at(WGDEVICE_A_FWMARK).U32(), 0u);
  EXPECT_EQ(dev.at(WGDEVICE_A_FLAGS).U32(), WGDEVICE_F_REPLACE_PEERS);

  // WGDEVICE_A_PEERS nests one attribute per peer, in the order of cfg.peers.
  auto peers = netlink::ParseAttrs(dev.at(WGDEVICE_A_PEERS).payload);
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), 3u);

  auto p1 = ByType((*peers)[0].payload);
  // Public key, flags, preshared key, keepalive, endpoint and allowed IPs make six.
  ASSERT_EQ(p1.size(), 6u);
  EXPECT_EQ(Raw(p1.at(WGPEER_A_PUBLIC_KEY).payload), Raw(KeyOf(2).data(), kKeyLen));
  EXPECT_EQ(p1.at(WGPEER_A_FLAGS).U32(), WGPEER_F_REPLACE_ALLOWEDIPS);
  EXPECT_EQ(Raw(p1.at(WGPEER_A_PRESHARED_KEY).payload), Raw(KeyOf(3).data(), kKeyLen));
  EXPECT_EQ(p1.at(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL).payload.size(), 2u);
  EXPECT_EQ(p1.at(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL).U16(), 25);
  sockaddr_in sin{};
  ASSERT_EQ(p1.at(WGPEER_A_ENDPOINT).payload.size(), sizeof sin);
  std::memcpy(&sin, p1.at(WGPEER_A_ENDPOINT).payload.data(), sizeof sin);
  EXPECT_EQ(sin.sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin.sin_port), 4500);
  EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0xc0000207u);
  auto aips = netlink::ParseAttrs(p1.at(WGPEER_A_ALLOWEDIPS).payload);
  ASSERT_TRUE(aips.ok());
  ASSERT_EQ(aips->size(), 2u);
  auto a1 = ByType((*aips)[0].payload);
  EXPECT_EQ(a1.at(WGALLOWEDIP_A_FAMILY).U16(), AF_INET);
  // Allowed-IP addresses carry only the family's bytes: 4 for IPv4, not a 16-byte buffer.
  EXPECT_EQ(Raw(a1.at(WGALLOWEDIP_A_IPADDR).payload), (std::vector<std::uint8_t>{10, 0, 0, 2}));
  EXPECT_EQ(a1.at(WGALLOWEDIP_A_CIDR_MASK).payload.size(), 1u);
  EXPECT_EQ(a1.at(WGALLOWEDIP_A_CIDR_MASK).U8(), 32);
  auto a2 = ByType((*aips)[1].payload);
  EXPECT_EQ(a2.at(WGALLOWEDIP_A_FAMILY).U16(), AF_INET6);
  EXPECT_EQ(Raw(a2.at(WGALLOWEDIP_A_IPADDR).payload),
            (std::vector<std::uint8_t>{0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(a2.at(WGALLOWEDIP_A_CIDR_MASK).U8(), 64);

  auto p2 = ByType((*peers)[1].payload);
  // A peer removal carries only its key and the WGPEER_F_REMOVE_ME flag.
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(Raw(p2.at(WGPEER_A_PUBLIC_KEY).payload), Raw(KeyOf(4).data(), kKeyLen));
  EXPECT_EQ(p2.at(WGPEER_A_FLAGS).U32(), WGPEER_F_REMOVE_ME);

  auto p3 = ByType((*peers)[2].payload);
  // An update-only peer with an endpoint has key, flags and endpoint: three attributes.
  ASSERT_EQ(p3.size(), 3u);
  EXPECT_EQ(p3.at(WGPEER_A_FLAGS).U32(), WGPEER_F_UPDATE_ONLY);
  sockaddr_in6 sin6{};
  ASSERT_EQ(p3.at(WGPEER_A_ENDPOINT).payload.size(), sizeof sin6);
  std::memcpy(&sin6, p3.at(WGPEER_A_ENDPOINT).payload.data(), sizeof sin6);
  EXPECT_EQ(sin6.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(sin6.sin6_port), 443);
  EXPECT_EQ(net::IPAddr::FromBytes(sin6.sin6_addr.s6_addr, 16).ToString(), "2001:db8::9");
}

// With nothing set except replace_peers, only ifname and flags are sent, in that order. No peers
// attribute appears, and no empty one.
TEST(GenlSetDevice, DeviceSettingsAloneMakeOneMessageWithoutPeers) {
  DeviceConfig cfg;
  cfg.replace_peers = true;
  auto built = genl::SetDeviceMessages(kFamily, "wg7", cfg);
  ASSERT_TRUE(built.ok());
  auto msgs = Walk(*built, genl::kMessageLimit);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].attrs.size(), 2u);
  EXPECT_EQ(msgs[0].attrs[0].type, WGDEVICE_A_IFNAME);
  EXPECT_EQ(msgs[0].attrs[1].type, WGDEVICE_A_FLAGS);
}

// How the kernel applies a series of set messages, reduced to peers and
// their allowed networks.
struct Model {
  // Peers are keyed by their raw public-key bytes held in a string. Each maps to its networks as
  // text, in the order applied.
  std::map<std::string, std::vector<std::string>> peers;
  // The order in which each key first appeared, used to check that peers keep the config's order
  // across messages.
  std::vector<std::string> order;
  // Counts private-key and listen-port attributes over all messages, so a repeat in a later
  // message shows up as a count above 2.
  int device_settings = 0;

  void Apply(const Walked& m) {
    for (const Attr& a : m.attrs) {
      if (a.type == WGDEVICE_A_PRIVATE_KEY || a.type == WGDEVICE_A_LISTEN_PORT) ++device_settings;
      // REPLACE_PEERS clears the model's peers and their order; the comma operator does both in
      // one statement.
      if (a.type == WGDEVICE_A_FLAGS && (a.U32() & WGDEVICE_F_REPLACE_PEERS)) peers.clear(), order.clear();
      if (a.type != WGDEVICE_A_PEERS) continue;
      auto list = netlink::ParseAttrs(a.payload);
      ASSERT_TRUE(list.ok());
      for (const Attr& p : *list) {
        auto attrs = ByType(p.payload);
        std::string key(attrs.at(WGPEER_A_PUBLIC_KEY).payload.begin(), attrs.at(WGPEER_A_PUBLIC_KEY).payload.end());
        std::uint32_t flags = attrs.count(WGPEER_A_FLAGS) ? attrs.at(WGPEER_A_FLAGS).U32() : 0;
        // Only a key's first appearance fixes its position; a later message that names the same
        // key goes on with that peer.
        if (!peers.count(key)) order.push_back(key);
        auto& ips = peers[key];
        // If a continuation message repeated this flag, the networks from earlier messages would
        // be lost, and the per-peer comparison at the end would fail.
        if (flags & WGPEER_F_REPLACE_ALLOWEDIPS) ips.clear();
        if (!attrs.count(WGPEER_A_ALLOWEDIPS)) continue;
        auto items = netlink::ParseAttrs(attrs.at(WGPEER_A_ALLOWEDIPS).payload);
        ASSERT_TRUE(items.ok());
        for (const Attr& item : *items) {
          auto f = ByType(item.payload);
          auto ip = net::IPAddr::FromBytes(f.at(WGALLOWEDIP_A_IPADDR).payload.data(),
                                           f.at(WGALLOWEDIP_A_FAMILY).U16() == AF_INET ? 4 : 16);
          ips.push_back(net::IPNet::FromPrefix(ip, f.at(WGALLOWEDIP_A_CIDR_MASK).U8()).ToString());
        }
      }
    }
  }
};

// Forty peers with 0 to 6 networks each, plus one peer with 600, must come out of the split
// messages exactly as configured.
TEST(GenlSetDevice, TooLargeSettingsSplitAndReassemble) {
  DeviceConfig cfg;
  cfg.private_key = KeyOf(1);
  cfg.listen_port = 1000;
  cfg.replace_peers = true;
  for (int i = 0; i < 40; ++i) {
    PeerConfig p{.public_key = KeyOf(static_cast<std::uint8_t>(10 + i)), .replace_allowed_ips = true};
    // Peer 3 gets 600 networks. The others get i % 7, so peers 0 and 7 get none.
    int count = i == 3 ? 600 : i % 7;  // one peer needs several messages on its own
    for (int j = 0; j < count; ++j) {
      std::string text = j % 2 ? fmt::format("fd00:{:x}::{:x}/128", i, j) : fmt::format("10.{}.{}.{}/32", i, j / 256, j % 256);
      p.allowed_ips.push_back(Net(text));
    }
    cfg.peers.push_back(p);
  }
  // 300 bytes forces a split after only a few networks. The larger limits split mainly around peer
  // 3.
  for (std::size_t limit : {std::size_t(4096), std::size_t(8192), std::size_t(300)}) {
    SCOPED_TRACE(limit);
    auto built = genl::SetDeviceMessages(kFamily, "wg7", cfg, limit);
    ASSERT_TRUE(built.ok()) << built.error().message;
    auto msgs = Walk(*built, limit);
    EXPECT_GT(msgs.size(), 2u);
    // A peer left over from before must not survive: seed the model with one.
    Model model;
    // Only a REPLACE_PEERS in the messages can remove "stale". The size check on order below fails
    // if it survives.
    model.peers["stale"] = {"192.0.2.1/32"};
    model.order = {"stale"};
    for (const Walked& m : msgs) {
      // Every message, continuations included, must name the device first.
      EXPECT_EQ(m.attrs.at(0).type, WGDEVICE_A_IFNAME);
      model.Apply(m);
    }
    // Private key and listen port count as two, so each was applied exactly once.
    EXPECT_EQ(model.device_settings, 2) << "device settings belong to the first message only";
    ASSERT_EQ(model.order.size(), cfg.peers.size());
    for (std::size_t i = 0; i < cfg.peers.size(); ++i) {
      // The key string is built the same way as in Model::Apply, so the two can be compared
      // directly.
      std::string key(cfg.peers[i].public_key.data(), cfg.peers[i].public_key.data() + kKeyLen);
      EXPECT_EQ(model.order[i], key);
      std::vector<std::string> want;
      for (const auto& n : cfg.peers[i].allowed_ips) want.push_back(n.ToString());
      EXPECT_EQ(model.peers[key], want) << "peer " << i;
    }
  }
}

TEST(GenlSetDevice, LimitTooSmallForOnePeerFails) {
  DeviceConfig cfg;
  cfg.peers.push_back(PeerConfig{.public_key = KeyOf(2), .allowed_ips = {Net("10.0.0.2/32")}});
  // 40 bytes cannot hold even one peer with its key. The builder must refuse with EMSGSIZE rather
  // than produce an oversized message.
  auto built = genl::SetDeviceMessages(kFamily, "wg7", cfg, 40);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().code, EMSGSIZE);
}

// A dump as the kernel sends it: the second message goes on with the first
// message's last peer, named by its public key alone.
TEST(GenlGetDevice, DumpJoinsPeersSpreadOverMessages) {
  // Builds one multipart GET_DEVICE message whose attributes are written by fill, and hands back
  // its parsed form.
  auto message = [](auto fill) {
    netlink::MessageBuilder b(kFamily, NLM_F_MULTI);
    genlmsghdr g{.cmd = WG_CMD_GET_DEVICE, .version = WG_GENL_VERSION};
    b.Header(g);
    fill(b);
    auto bytes = b.Finish(1);
    auto msgs = netlink::SplitMessages(bytes);
    return (*msgs)[0];
  };
  // Writes one nested allowed-IP entry. The family comes from the address length, and the prefix
  // length is sent as one byte.
  auto aip = [](netlink::MessageBuilder& b, std::string_view text) {
    auto n = Net(text);
    auto item = b.BeginNested(0);
    b.PutU16(WGALLOWEDIP_A_FAMILY, n.ip.len == 4 ? AF_INET : AF_INET6);
    b.Put(WGALLOWEDIP_A_IPADDR, n.ip.bytes.data(), n.ip.len);
    b.PutU8(WGALLOWEDIP_A_CIDR_MASK, static_cast<std::uint8_t>(n.PrefixLen()));
    b.EndNested(item);
  };
  std::vector<netlink::Message> dump;
  // The first message has all the device fields and a complete peer for KeyOf(2).
  dump.push_back(message([&](netlink::MessageBuilder& b) {
    b.PutU32(WGDEVICE_A_IFINDEX, 5);
    b.PutStr(WGDEVICE_A_IFNAME, "wg7");
    b.Put(WGDEVICE_A_PRIVATE_KEY, KeyOf(1).data(), kKeyLen);
    b.Put(WGDEVICE_A_PUBLIC_KEY, KeyOf(9).data(), kKeyLen);
    b.PutU16(WGDEVICE_A_LISTEN_PORT, 51820);
    b.PutU32(WGDEVICE_A_FWMARK, 0x42);
    auto peers = b.BeginNested(WGDEVICE_A_PEERS);
    auto p = b.BeginNested(0);
    b.Put(WGPEER_A_PUBLIC_KEY, KeyOf(2).data(), kKeyLen);
    Key zero;
    b.Put(WGPEER_A_PRESHARED_KEY, zero.data(), kKeyLen);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(4500);
    std::memcpy(sa.sin6_addr.s6_addr, net::IPAddr::Parse("2001:db8::1")->bytes.data(), 16);
    b.Put(WGPEER_A_ENDPOINT, &sa, sizeof sa);
    b.PutU16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
    // The handshake time is a kernel timespec. The test below expects seconds and nanoseconds
    // added into one time point.
    __kernel_timespec ts{.tv_sec = 1700000000, .tv_nsec = 5};
    b.Put(WGPEER_A_LAST_HANDSHAKE_TIME, &ts, sizeof ts);
    b.PutU64(WGPEER_A_RX_BYTES, 1234);
    b.PutU64(WGPEER_A_TX_BYTES, 5678);
    b.PutU32(WGPEER_A_PROTOCOL_VERSION, 1);
    auto list = b.BeginNested(WGPEER_A_ALLOWEDIPS);
    aip(b, "10.0.0.2/32");
    aip(b, "fd00::/64");
    b.EndNested(list);
    b.EndNested(p);
    b.EndNested(peers);
  }));
  // The second message names KeyOf(2) again with only its key and one more network, then starts
  // KeyOf(3). The parser must append to the first peer rather than make a new one.
  dump.push_back(message([&](netlink::MessageBuilder& b) {
    b.PutStr(WGDEVICE_A_IFNAME, "wg7");
    auto peers = b.BeginNested(WGDEVICE_A_PEERS);
    auto p = b.BeginNested(0);
    b.Put(WGPEER_A_PUBLIC_KEY, KeyOf(2).data(), kKeyLen);
    auto list = b.BeginNested(WGPEER_A_ALLOWEDIPS);
    aip(b, "10.1.0.0/24");
    b.EndNested(list);
    b.EndNested(p);
    auto q = b.BeginNested(0);
    b.Put(WGPEER_A_PUBLIC_KEY, KeyOf(3).data(), kKeyLen);
    // A zeroed timespec is read as no handshake; see the check on b.last_handshake below.
    __kernel_timespec never{};
    b.Put(WGPEER_A_LAST_HANDSHAKE_TIME, &never, sizeof never);
    b.EndNested(q);
    b.EndNested(peers);
  }));

  auto dev = genl::ParseDeviceDump("wg7", dump);
  ASSERT_TRUE(dev.ok()) << dev.error().message;
  EXPECT_EQ(dev->name, "wg7");
  EXPECT_EQ(dev->type, DeviceType::Kernel);
  ASSERT_TRUE(dev->private_key && dev->public_key);
  EXPECT_TRUE(dev->private_key->Equals(KeyOf(1)));
  EXPECT_TRUE(dev->public_key->Equals(KeyOf(9)));
  EXPECT_EQ(dev->listen_port, 51820);
  EXPECT_EQ(dev->firewall_mark, 0x42u);
  ASSERT_EQ(dev->peers.size(), 2u);
  const Peer& a = dev->peers[0];
  EXPECT_TRUE(a.public_key.Equals(KeyOf(2)));
  EXPECT_TRUE(a.preshared_key.IsZero());
  ASSERT_TRUE(a.endpoint);
  EXPECT_EQ(a.endpoint->ToString(), "[2001:db8::1]:4500");
  EXPECT_EQ(a.persistent_keepalive_interval, std::chrono::seconds(25));
  ASSERT_TRUE(a.last_handshake);
  EXPECT_EQ(a.last_handshake->time_since_epoch(), std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  EXPECT_EQ(a.receive_bytes, 1234u);
  EXPECT_EQ(a.transmit_bytes, 5678u);
  EXPECT_EQ(a.protocol_version, 1);
  std::vector<std::string> ips;
  for (const auto& n : a.allowed_ips) ips.push_back(n.ToString());
  // The networks from both messages are joined in arrival order.
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.2/32", "fd00::/64", "10.1.0.0/24"}));
  const Peer& b = dev->peers[1];
  EXPECT_TRUE(b.public_key.Equals(KeyOf(3)));
  EXPECT_FALSE(b.last_handshake);
  EXPECT_FALSE(b.endpoint);
  EXPECT_TRUE(b.allowed_ips.empty());

  // Cut anywhere, the dump is read without running past its bytes.
  for (std::size_t which = 0; which < dump.size(); ++which) {
    for (std::size_t n = 0; n < dump[which].payload.size(); ++n) {
      // The whole dump is copied each time, so only one message is cut per run.
      auto cut = dump;
      cut[which].payload.resize(n);
      auto r = genl::ParseDeviceDump("wg7", cut);
      if (r) {
        EXPECT_LE(r->peers.size(), 2u);
      }
    }
  }
}

TEST(GenlGetDevice, BadDumps) {
  // Like the dump helper above, but it takes the netlink flags, so one case can set
  // NLM_F_DUMP_INTR.
  auto message = [](std::uint16_t flags, auto fill) {
    netlink::MessageBuilder b(kFamily, flags);
    genlmsghdr g{.cmd = WG_CMD_GET_DEVICE, .version = WG_GENL_VERSION};
    b.Header(g);
    fill(b);
    auto bytes = b.Finish(1);
    return (*netlink::SplitMessages(bytes))[0];
  };
  auto peer_without_key = [](netlink::MessageBuilder& b) {
    auto peers = b.BeginNested(WGDEVICE_A_PEERS);
    auto p = b.BeginNested(0);
    b.PutU64(WGPEER_A_RX_BYTES, 1);
    b.EndNested(p);
    b.EndNested(peers);
  };
  auto short_handshake = [](netlink::MessageBuilder& b) {
    auto peers = b.BeginNested(WGDEVICE_A_PEERS);
    auto p = b.BeginNested(0);
    b.Put(WGPEER_A_PUBLIC_KEY, KeyOf(2).data(), kKeyLen);
    // A bare 8-byte value where a timespec is expected must be refused as a protocol error.
    b.PutU64(WGPEER_A_LAST_HANDSHAKE_TIME, 1);
    b.EndNested(p);
    b.EndNested(peers);
  };
  auto bad_allowed_ip = [](netlink::MessageBuilder& b) {
    auto peers = b.BeginNested(WGDEVICE_A_PEERS);
    auto p = b.BeginNested(0);
    b.Put(WGPEER_A_PUBLIC_KEY, KeyOf(2).data(), kKeyLen);
    auto list = b.BeginNested(WGPEER_A_ALLOWEDIPS);
    auto item = b.BeginNested(0);
    b.PutU16(WGALLOWEDIP_A_FAMILY, AF_INET);
    b.Put(WGALLOWEDIP_A_IPADDR, "\x0a\0\0\x01", 4);
    // 33 is longer than an IPv4 prefix can be; the address itself is well formed.
    b.PutU8(WGALLOWEDIP_A_CIDR_MASK, 33);
    b.EndNested(item);
    b.EndNested(list);
    b.EndNested(p);
    b.EndNested(peers);
  };
  auto name_only = [](netlink::MessageBuilder& b) { b.PutStr(WGDEVICE_A_IFNAME, "wg7"); };
  struct Case {
    const char* name;
    netlink::Message msg;
    int code;
  } cases[] = {
      {"interrupted", message(NLM_F_MULTI | NLM_F_DUMP_INTR, name_only), EINTR},
      {"peer without key", message(NLM_F_MULTI, peer_without_key), EPROTO},
      {"short handshake time", message(NLM_F_MULTI, short_handshake), EPROTO},
      {"prefix too long", message(NLM_F_MULTI, bad_allowed_ip), EPROTO},
  };
  // Each bad message is parsed alone as a whole dump.
  for (const Case& c : cases) {
    auto dev = genl::ParseDeviceDump("wg7", {c.msg});
    ASSERT_FALSE(dev.ok()) << c.name;
    EXPECT_EQ(dev.error().code, c.code) << c.name << ": " << dev.error().message;
  }
}

// The controller is real: this part of the transport meets the running kernel.
TEST(GenlFamily, ResolvedByTheKernelsController) {
  // Needs a real generic netlink socket, so the test is skipped under emulation.
  if (wgbox::testing::Emulated()) GTEST_SKIP() << "qemu-user opens no generic netlink sockets";
  auto sock = netlink::Socket::Open(NETLINK_GENERIC);
  ASSERT_TRUE(sock.ok()) << sock.error().message;
  auto ctrl = genl::ResolveFamily(*sock, "nlctrl");
  ASSERT_TRUE(ctrl.ok()) << ctrl.error().message;
  // The controller family is looked up by the name "nlctrl" and must come back as its fixed id.
  EXPECT_EQ(*ctrl, GENL_ID_CTRL);
  auto none = genl::ResolveFamily(*sock, "no-such-family");
  ASSERT_FALSE(none.ok());
  // An unknown name must fail with ENOENT, which callers can tell apart from other socket errors.
  EXPECT_EQ(none.error().code, ENOENT);
  // Without a WireGuard module the transport is simply absent.
  auto wg = genl::ResolveFamily(*sock, WG_GENL_NAME);
  // Either result is accepted, but a found WireGuard family must have an id above the
  // controller's.
  if (wg) {
    EXPECT_GT(*wg, GENL_ID_CTRL);
  } else {
    EXPECT_EQ(wg.error().code, ENOENT) << wg.error().message;
  }
}

TEST(GenlGetDevice, RequestIsADumpNamingTheDevice) {
  // A get request is a dump without NLM_F_ACK, and its only attribute is the device name.
  auto b = genl::GetDeviceRequest(kFamily, "wg7");
  auto msgs = netlink::SplitMessages(b.Finish(3));
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ((*msgs)[0].FamilyHeader<genlmsghdr>().cmd, WG_CMD_GET_DEVICE);
  auto attrs = (*msgs)[0].Attrs<genlmsghdr>();
  ASSERT_TRUE(attrs.ok());
  ASSERT_EQ(attrs->size(), 1u);
  EXPECT_EQ((*attrs)[0].type, WGDEVICE_A_IFNAME);
  EXPECT_EQ((*attrs)[0].Str(), "wg7");
}

}  // namespace
}  // namespace wgbox::wgctl
