// The control client against real userspace devices (every kind in
// DeviceKinds), each in a throwaway network namespace; `wg show dump` checks
// what the device holds independently of our reading.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/x25519.h"
#include "netns/wg_devices.h"
#include "wgctl/client.h"
#include "wgctl/uapi.h"

namespace wgbox::wgctl {
namespace {

using testing::DeviceKind;

// Generates a private key as base64 text and decodes it into a Key; these helpers dereference
// results without checks, so they expect valid input.
Key NewKey() { return *crypto::KeyFromBase64(crypto::GeneratePrivateKey()); }
std::string B64(const Key& k) { return crypto::KeyToBase64(k); }
std::string PubB64(const Key& priv) { return B64(*crypto::PublicKey(priv)); }
// Keeps only the network part of the parsed CIDR.
net::IPNet Net(std::string_view text) { return net::ParseCIDR(text)->net; }
Endpoint Ep(std::string_view ip, std::uint16_t port) { return Endpoint{*net::IPAddr::Parse(ip), port}; }

// Turns networks into text so lists compare as strings, in the order the device returned them.
std::vector<std::string> Texts(const std::vector<net::IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.ToString());
  return out;
}

// Devices list peers in an order of their own.
const Peer& PeerOf(const Device& dev, const Key& key) {
  for (const Peer& p : dev.peers)
    if (p.public_key.Equals(key)) return p;
  // On a miss the failure is recorded and a static default peer is returned, so the test goes on
  // and its later checks fail on default values.
  static const Peer none;
  ADD_FAILURE() << "no peer " << B64(key);
  return none;
}
const testing::DumpPeer& DumpPeerOf(const testing::Dump& dump, const Key& key) {
  for (const auto& p : dump.peers)
    if (p.public_key == B64(key)) return p;
  static const testing::DumpPeer none;
  ADD_FAILURE() << "no peer " << B64(key) << " in wg show";
  return none;
}

class ClientOnDevice : public ::testing::TestWithParam<DeviceKind> {
 protected:
  // Entering a fresh network namespace comes first, so the device, given a unique wgc name, is
  // created inside it; dev_ holds the device for the test's lifetime.
  void SetUp() override {
    Status ns = testing::EnterThrowawayNetns();
    ASSERT_TRUE(ns.ok()) << ns.error().message;
    name_ = testing::UniqueIfname("wgc");
    auto dev = GetParam().start(name_);
    ASSERT_TRUE(dev.ok()) << dev.error().message;
    dev_ = std::move(*dev);
    auto client = Client::Open();
    ASSERT_TRUE(client.ok()) << client.error().message;
    // Held in an optional so the client is built only after Open has succeeded.
    client_.emplace(std::move(*client));
  }

  // On failure records it and returns an empty Device, so the caller's checks fail on empty values
  // instead of the test stopping here.
  Device Get(const std::string& name) {
    auto dev = client_->GetDevice(name);
    EXPECT_TRUE(dev.ok()) << dev.error().message;
    return dev.ok() ? *dev : Device{};
  }
  // ASSERT in a helper returns only from the helper; the calling test keeps running after a failed
  // Apply.
  void Apply(const std::string& name, const DeviceConfig& cfg) {
    Status st = client_->ConfigureDevice(name, cfg);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  std::string name_;
  std::unique_ptr<testing::TestDevice> dev_;
  std::optional<Client> client_;
};

// Settings are read back twice, through the client and through wg show dump, which checks the
// device without our parsing.
TEST_P(ClientOnDevice, SettingsRoundTrip) {
  Key priv = NewKey(), p1 = NewKey(), p2 = NewKey(), p3 = NewKey(), psk = NewKey();
  DeviceConfig cfg;
  cfg.private_key = priv;
  cfg.listen_port = 41820;
  cfg.firewall_mark = 0x1234;
  cfg.peers.push_back(PeerConfig{.public_key = p1,
                                 .preshared_key = psk,
                                 .endpoint = Ep("192.0.2.1", 4500),
                                 .persistent_keepalive_interval = std::chrono::seconds(25),
                                 .allowed_ips = {Net("10.0.0.2/32"), Net("fd00::/64")}});
  cfg.peers.push_back(PeerConfig{.public_key = p2,
                                 .endpoint = Ep("2001:db8::1", 51820),
                                 .allowed_ips = {Net("10.1.0.0/24")}});
  // The first peer has every setting; the second has only a key, an IPv6 endpoint and one network,
  // so its preshared key must read back as zero and its keepalive as 0.
  Apply(name_, cfg);

  Device dev = Get(name_);
  EXPECT_EQ(dev.name, name_);
  ASSERT_TRUE(dev.private_key && dev.public_key);
  EXPECT_TRUE(dev.private_key->Equals(priv));
  EXPECT_EQ(B64(*dev.public_key), PubB64(priv));
  EXPECT_EQ(dev.listen_port, 41820);
  EXPECT_EQ(dev.firewall_mark, 0x1234u);
  ASSERT_EQ(dev.peers.size(), 2u);
  const Peer& d1 = PeerOf(dev, p1);
  EXPECT_TRUE(d1.preshared_key.Equals(psk));
  ASSERT_TRUE(d1.endpoint);
  EXPECT_EQ(d1.endpoint->ToString(), "192.0.2.1:4500");
  EXPECT_EQ(d1.persistent_keepalive_interval, std::chrono::seconds(25));
  EXPECT_FALSE(d1.last_handshake);
  EXPECT_EQ(Texts(d1.allowed_ips), (std::vector<std::string>{"10.0.0.2/32", "fd00::/64"}));
  const Peer& d2 = PeerOf(dev, p2);
  EXPECT_TRUE(d2.preshared_key.IsZero());
  ASSERT_TRUE(d2.endpoint);
  // IPv6 endpoints print with brackets around the address, here and in the dump.
  EXPECT_EQ(d2.endpoint->ToString(), "[2001:db8::1]:51820");
  EXPECT_EQ(d2.persistent_keepalive_interval, std::chrono::seconds(0));
  EXPECT_EQ(Texts(d2.allowed_ips), (std::vector<std::string>{"10.1.0.0/24"}));

  auto dump = testing::ShowDump(name_);
  ASSERT_TRUE(dump.ok()) << dump.error().message;
  EXPECT_EQ(dump->private_key, B64(priv));
  EXPECT_EQ(dump->listen_port, "41820");
  // The dump writes the mark in hex, so 0x1234 comes back as "0x1234"; a mark of 0 shows as "off"
  // further down.
  EXPECT_EQ(dump->fwmark, "0x1234");
  ASSERT_EQ(dump->peers.size(), 2u);
  const auto& w1 = DumpPeerOf(*dump, p1);
  EXPECT_EQ(w1.preshared_key, B64(psk));
  EXPECT_EQ(w1.endpoint, "192.0.2.1:4500");
  EXPECT_EQ(w1.allowed_ips, "10.0.0.2/32,fd00::/64");
  EXPECT_EQ(w1.persistent_keepalive, "25");
  EXPECT_EQ(DumpPeerOf(*dump, p2).endpoint, "[2001:db8::1]:51820");

  // Replace the peers with one; then change only its allowed networks.
  DeviceConfig replace;
  // replace_peers drops p1 and p2 before p3 is added; firewall_mark 0 clears the mark, while key
  // and port, not given, stay as they were.
  replace.replace_peers = true;
  replace.firewall_mark = 0;
  replace.peers.push_back(PeerConfig{.public_key = p3, .allowed_ips = {Net("10.2.0.0/16")}});
  Apply(name_, replace);
  DeviceConfig update;
  update.peers.push_back(PeerConfig{.public_key = p3,
                                    .persistent_keepalive_interval = std::chrono::seconds(5),
                                    .replace_allowed_ips = true,
                                    .allowed_ips = {Net("10.3.0.1/32"), Net("10.4.0.0/24")}});
  Apply(name_, update);
  dump = testing::ShowDump(name_);
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(dump->fwmark, "off");
  EXPECT_EQ(dump->private_key, B64(priv)) << "settings not given stay";
  EXPECT_EQ(dump->listen_port, "41820");
  ASSERT_EQ(dump->peers.size(), 1u);
  EXPECT_EQ(dump->peers[0].public_key, B64(p3));
  EXPECT_EQ(dump->peers[0].allowed_ips, "10.3.0.1/32,10.4.0.0/24");
  EXPECT_EQ(dump->peers[0].persistent_keepalive, "5");

  // Removal, also of a peer the device never had.
  DeviceConfig remove;
  // p1 was already dropped by the replace above; removing it must still succeed.
  remove.peers.push_back(PeerConfig{.public_key = p3, .remove = true});
  remove.peers.push_back(PeerConfig{.public_key = p1, .remove = true});
  Apply(name_, remove);
  EXPECT_TRUE(Get(name_).peers.empty());
}

// Two devices of the same kind in one namespace talk over loopback: the first knows the second's
// endpoint, the second knows none and must learn it from the handshake.
TEST_P(ClientOnDevice, LiveFiguresAfterAHandshake) {
  std::string other = testing::UniqueIfname("wgc");
  auto second = GetParam().start(other);
  ASSERT_TRUE(second.ok()) << second.error().message;
  Key ka = NewKey(), kb = NewKey();
  DeviceConfig a{.private_key = ka, .listen_port = 41001};
  a.peers.push_back(PeerConfig{.public_key = *crypto::PublicKey(kb),
                               .endpoint = Ep("127.0.0.1", 41002),
                               .allowed_ips = {Net("10.9.0.2/32")}});
  DeviceConfig b{.private_key = kb, .listen_port = 41002};
  b.peers.push_back(PeerConfig{.public_key = *crypto::PublicKey(ka), .allowed_ips = {Net("10.9.0.1/32")}});
  Apply(name_, a);
  Apply(other, b);
  ASSERT_TRUE(testing::Run("ip addr add 10.9.0.1/24 dev " + name_ + " && ip link set " + name_ +
                           " up && ip link set " + other + " up")
                  .ok());

  // Traffic into the tunnel makes the first device start a handshake with the second.
  Device da, db;
  // Pings up to 50 times, each waiting at most 0.2 s, until both devices report a handshake and
  // the second has received more than 148 bytes, which the assertion below ties to a data packet.
  for (int i = 0; i < 50; ++i) {
    (void)testing::Run("ping -c 1 -W 0.2 10.9.0.2 >/dev/null 2>&1 || true");
    da = Get(name_);
    db = Get(other);
    if (!da.peers.empty() && da.peers[0].last_handshake && !db.peers.empty() && db.peers[0].last_handshake &&
        db.peers[0].receive_bytes > 148)
      break;
  }
  ASSERT_EQ(da.peers.size(), 1u);
  ASSERT_EQ(db.peers.size(), 1u);
  ASSERT_TRUE(da.peers[0].last_handshake) << "no handshake";
  ASSERT_TRUE(db.peers[0].last_handshake);
  auto age = std::chrono::system_clock::now() - *da.peers[0].last_handshake;
  // The bounds accept a handshake up to 30 s old and a reported time up to 5 s ahead of now.
  EXPECT_LT(age, std::chrono::seconds(30));
  EXPECT_GT(age, -std::chrono::seconds(5));
  EXPECT_GT(da.peers[0].transmit_bytes, 0u);
  EXPECT_GT(da.peers[0].receive_bytes, 0u);
  EXPECT_GT(db.peers[0].receive_bytes, 148u) << "a data packet after the handshake";
  ASSERT_TRUE(db.peers[0].endpoint) << "the second device learns where the first one is";
  EXPECT_EQ(db.peers[0].endpoint->ToString(), "127.0.0.1:41001");
  EXPECT_EQ(da.peers[0].protocol_version, 1);

  auto dump = testing::ShowDump(other);
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->peers.size(), 1u);
  EXPECT_NE(dump->peers[0].latest_handshake, "0");
  // The dump is taken after the client reading, so its receive counter may be equal or larger but
  // not smaller.
  EXPECT_EQ(std::stoull(dump->peers[0].transfer_rx) >= db.peers[0].receive_bytes, true);
}

// One suite instance per device kind, named after the kind.
INSTANTIATE_TEST_SUITE_P(Kinds, ClientOnDevice, ::testing::ValuesIn(testing::DeviceKinds()),
                         [](const ::testing::TestParamInfo<DeviceKind>& info) { return info.param.name; });

// A name that no device has, also behind a socket file left by a process
// that is gone, is "not found" for both operations.
TEST(ClientNotFound, UnknownAndStaleNames) {
  Status ns = testing::EnterThrowawayNetns();
  ASSERT_TRUE(ns.ok()) << ns.error().message;
  auto client = Client::Open();
  ASSERT_TRUE(client.ok()) << client.error().message;

  std::string stale = testing::UniqueIfname("wgs");
  ::mkdir("/var/run/wireguard", 0755);
  // /var/run/wireguard is created just above with its result ignored, since it may already exist.
  std::string path = uapi::SocketPath(stale);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);  // bound, never listened, closed: connecting is refused

  for (const std::string& name : {testing::UniqueIfname("wgn"), stale}) {
    SCOPED_TRACE(name);
    auto dev = client->GetDevice(name);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().code, ENOENT) << dev.error().message;
    Status st = client->ConfigureDevice(name, DeviceConfig{.listen_port = 1});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, ENOENT) << st.error().message;
  }
  ::unlink(path.c_str());
  EXPECT_TRUE(client->Close().ok());
}

}  // namespace
}  // namespace wgbox::wgctl
