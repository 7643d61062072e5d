// The UAPI text protocol on its own; the same code meets real devices in the
// namespace tests.
#include <gtest/gtest.h>

#include "wgctl/uapi.h"

namespace wgbox::wgctl {
namespace {

// Same helper as in the genl tests: bytes counting up from fill, wrapping modulo 256.
Key KeyOf(std::uint8_t fill) {
  Key k;
  for (std::size_t i = 0; i < kKeyLen; ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

TEST(UapiSet, RequestText) {
  DeviceConfig cfg;
  cfg.private_key = KeyOf(1);
  cfg.listen_port = 51820;
  cfg.firewall_mark = 0;
  cfg.replace_peers = true;
  cfg.peers.push_back(PeerConfig{.public_key = KeyOf(2),
                                 .preshared_key = KeyOf(3),
                                 .endpoint = Endpoint{*net::IPAddr::Parse("2001:db8::1"), 4500},
                                 .persistent_keepalive_interval = std::chrono::seconds(0),
                                 .replace_allowed_ips = true,
                                 .allowed_ips = {net::ParseCIDR("10.0.0.2/32")->net, net::ParseCIDR("10.1.0.9/24")->net}});
  cfg.peers.push_back(PeerConfig{.public_key = KeyOf(4), .remove = true});
  std::string want = "set=1\n"
                     "private_key=" + crypto::KeyToHex(KeyOf(1)) + "\n"
                     "listen_port=51820\n"
                     "fwmark=0\n"
                     "replace_peers=true\n"
                     "public_key=" + crypto::KeyToHex(KeyOf(2)) + "\n"
                     "preshared_key=" + crypto::KeyToHex(KeyOf(3)) + "\n"
                     "endpoint=[2001:db8::1]:4500\n"
                     "persistent_keepalive_interval=0\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=10.0.0.2/32\n"
                     "allowed_ip=10.1.0.0/24\n"
                     "public_key=" + crypto::KeyToHex(KeyOf(4)) + "\n"
                     "remove=true\n"
                     "\n";
  EXPECT_EQ(uapi::SetRequest(cfg), want);
  // An empty config still gives the set=1 header and the blank line that ends the request.
  EXPECT_EQ(uapi::SetRequest(DeviceConfig{}), "set=1\n\n");
}

// The reply includes a scoped IPv6 endpoint, a second peer with a zero handshake time, and an
// unknown key the parser must skip. It ends with errno=0.
std::string FullReply() {
  return "private_key=" + crypto::KeyToHex(KeyOf(1)) + "\n"
                      "listen_port=51820\n"
                      "fwmark=7\n"
                      "public_key=" + crypto::KeyToHex(KeyOf(2)) + "\n"
                      "preshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
                      "protocol_version=1\n"
                      "endpoint=[fe80::1%eth0]:4500\n"
                      "last_handshake_time_sec=1700000000\n"
                      "last_handshake_time_nsec=250\n"
                      "tx_bytes=10\n"
                      "rx_bytes=20\n"
                      "persistent_keepalive_interval=25\n"
                      "allowed_ip=10.0.0.2/32\n"
                      "allowed_ip=fd00::/64\n"
                      "public_key=" + crypto::KeyToHex(KeyOf(3)) + "\n"
                      "endpoint=192.0.2.1:1\n"
                      "last_handshake_time_sec=0\n"
                      "last_handshake_time_nsec=0\n"
                      "some_future_key=1\n"
                      "errno=0\n";
}

TEST(UapiGet, ReplyWithPeers) {
  auto dev = uapi::ParseGetReply("wg3", FullReply());
  ASSERT_TRUE(dev.ok()) << dev.error().message;
  EXPECT_EQ(dev->name, "wg3");
  EXPECT_EQ(dev->type, DeviceType::Userspace);
  ASSERT_TRUE(dev->private_key && dev->public_key);
  EXPECT_TRUE(dev->private_key->Equals(KeyOf(1)));
  EXPECT_EQ(dev->listen_port, 51820);
  EXPECT_EQ(dev->firewall_mark, 7u);
  ASSERT_EQ(dev->peers.size(), 2u);
  const Peer& a = dev->peers[0];
  EXPECT_TRUE(a.public_key.Equals(KeyOf(2)));
  EXPECT_TRUE(a.preshared_key.IsZero());
  EXPECT_EQ(a.protocol_version, 1);
  // The scope is not kept in the endpoint's text form.
  EXPECT_EQ(a.endpoint->ToString(), "[fe80::1]:4500");
  ASSERT_TRUE(a.last_handshake);
  EXPECT_EQ(a.last_handshake->time_since_epoch(), std::chrono::seconds(1700000000) + std::chrono::nanoseconds(250));
  EXPECT_EQ(a.transmit_bytes, 10u);
  EXPECT_EQ(a.receive_bytes, 20u);
  EXPECT_EQ(a.persistent_keepalive_interval, std::chrono::seconds(25));
  ASSERT_EQ(a.allowed_ips.size(), 2u);
  EXPECT_EQ(a.allowed_ips[1].ToString(), "fd00::/64");
  const Peer& b = dev->peers[1];
  EXPECT_EQ(b.endpoint->ToString(), "192.0.2.1:1");
  // Zero seconds and zero nanoseconds mean no handshake has happened.
  EXPECT_FALSE(b.last_handshake);
}

// Every cut of a good answer is refused (no errno line yet) or, once the
// errno line is whole, read like the full answer.
TEST(UapiGet, CutAnswers) {
  const std::string full = FullReply();
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto dev = uapi::ParseGetReply("wg3", full.substr(0, n));
    // The last cut drops only the final newline. "errno=0" without it still counts as complete, so
    // that cut must parse.
    bool whole = n >= full.size() - 1;
    EXPECT_EQ(dev.ok(), whole) << n;
  }
}

TEST(UapiGet, BadReplies) {
  struct Case {
    const char* name;
    std::string reply;
    int code;
  } cases[] = {
      {"negative errno", "errno=-22\n", EINVAL},
      {"positive errno", "errno=5\n", EIO},
      // The numbers are the device's own errno values (EADDRINUSE differs across architectures).
      {"errno after device lines", "listen_port=1\nerrno=-" + std::to_string(EADDRINUSE) + "\n", EADDRINUSE},
      {"no errno", "listen_port=1\n", EPROTO},
      {"peer key before any peer", "allowed_ip=10.0.0.1/32\nerrno=0\n", EPROTO},
      {"bad hex key", "private_key=zz\nerrno=0\n", EPROTO},
      {"bad number", "listen_port=70000\nerrno=0\n", EPROTO},
      {"line without =", "garbage\nerrno=0\n", EPROTO},
      {"bad endpoint", "public_key=" + crypto::KeyToHex(KeyOf(2)) + "\nendpoint=1.2.3.4\nerrno=0\n", EPROTO},
  };
  for (const Case& c : cases) {
    auto dev = uapi::ParseGetReply("wg3", c.reply);
    ASSERT_FALSE(dev.ok()) << c.name;
    EXPECT_EQ(dev.error().code, c.code) << c.name << ": " << dev.error().message;
  }
  // A set reply has only an errno line. The error message names the device and the errno text.
  auto st = uapi::ParseSetReply("wg3", "errno=-22\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, EINVAL);
  EXPECT_EQ(st.error().message, "wireguard device wg3: " + ErrnoText(EINVAL));
  EXPECT_TRUE(uapi::ParseSetReply("wg3", "errno=0\n").ok());
}

}  // namespace
}  // namespace wgbox::wgctl
