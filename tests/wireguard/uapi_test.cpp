/*
 * Tests the UAPI text protocol on two levels. ParseSet turns the body of a set request into a
 * DeviceConfig or an error code. UapiSession consumes a byte stream of set and get operations
 * against a Device and appends the replies. Sessions run on a Device built from a fake TUN, a fake
 * UDP bind and a manual clock.
 */
#include "wireguard/uapi.h"

#include <gtest/gtest.h>

#include "crypto/keytext.h"
#include "crypto/x25519.h"
#include "fakes/manual_clock.h"
#include "fakes/tun_pair.h"
#include "fakes/udp_pair.h"
#include "wireguard/device.h"

namespace wgbox::wireguard {
namespace {

// Hex-encoded keys. kPsk also serves as a second peer's public key in some tests.
const std::string kPriv = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
const std::string kPub = "b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33";
const std::string kPsk = "188515093e952f5f22e865cef3012e72f8b5f0b598ac0309d5dacce3b70fcf52";

// Bad values, unknown keys and peer keys that appear before any public_key give EINVAL. A line
// with no '=' gives EPROTO, even inside a peer section.
TEST(UapiParse, Errors) {
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"private_key=zz\n", EINVAL},
      {"private_key=" + kPriv.substr(2) + "\n", EINVAL},
      {"listen_port=65536\n", EINVAL},
      {"listen_port=-1\n", EINVAL},
      {"fwmark=x\n", EINVAL},
      {"replace_peers=yes\n", EINVAL},
      {"bogus=1\n", EINVAL},
      {"allowed_ip=10.0.0.0/8\n", EINVAL},  // a peer key before any public_key
      {"no equals sign\n", EPROTO},
      {"public_key=" + kPub + "\nendpoint=1.2.3.4\n", EINVAL},
      {"public_key=" + kPub + "\nendpoint=[::1:51820\n", EINVAL},
      {"public_key=" + kPub + "\nallowed_ip=10.0.0.0/33\n", EINVAL},
      {"public_key=" + kPub + "\npersistent_keepalive_interval=70000\n", EINVAL},
      {"public_key=" + kPub + "\nprotocol_version=2\n", EINVAL},
      {"public_key=" + kPub + "\nremove=false\n", EINVAL},
      {"public_key=" + kPub + "\nlisten_port=1\n", EINVAL},
      {"public_key=" + kPub + "\nupdate_only\n", EPROTO},
  };
  for (const auto& c : cases) {
    // ParseSet takes only the key=value lines, without the set=1 line or the closing blank line.
    auto r = ParseSet(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
  }
}

TEST(UapiParse, EveryKey) {
  // The second public_key line starts a new peer, so remove and the second endpoint apply to that
  // peer.
  auto r = ParseSet("private_key=" + kPriv + "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n" +
                    "public_key=" + kPub + "\nupdate_only=true\nprotocol_version=1\npreshared_key=" + kPsk +
                    "\nendpoint=[2001:db8::1]:123\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                    "allowed_ip=10.0.0.1/32\nallowed_ip=fd00::/64\n"
                    "public_key=" + kPsk + "\nremove=true\nendpoint=192.0.2.1:9\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const DeviceConfig& c = *r;
  EXPECT_EQ(crypto::KeyToHex(*c.private_key), kPriv);
  EXPECT_EQ(c.listen_port, 51820);
  EXPECT_EQ(c.fwmark, 7u);
  EXPECT_TRUE(c.replace_peers);
  ASSERT_EQ(c.peers.size(), 2u);
  const PeerConfig& p = c.peers[0];
  EXPECT_TRUE(p.update_only);
  EXPECT_FALSE(p.remove);
  EXPECT_EQ(crypto::KeyToHex(*p.preshared_key), kPsk);
  EXPECT_EQ(p.endpoint->ToString(), "[2001:db8::1]:123");
  EXPECT_EQ(p.persistent_keepalive_interval, 25);
  EXPECT_TRUE(p.replace_allowed_ips);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  // Allowed IPs keep the order in which they were given.
  EXPECT_EQ(p.allowed_ips[1].ToString(), "fd00::/64");
  EXPECT_TRUE(c.peers[1].remove);
  EXPECT_EQ(c.peers[1].endpoint->ToString(), "192.0.2.1:9");
}

class UapiSessionTest : public ::testing::Test {
 protected:
  // Each call builds a device with no configuration; the fixture's clock and fake network are
  // shared.
  std::unique_ptr<Device> NewDevice() {
    return std::make_unique<Device>(std::make_unique<testing::FakeTun>(std::make_shared<testing::TunEnd>(), "wgt"),
                                    std::make_unique<testing::FakeBind>(net, net::IPAddr::V4(192, 0, 2, 1)),
                                    Logger{Logger::Level::kSilent, ""}, DeviceOptions{false, &clock});
  }
  testing::ManualClock clock;
  std::shared_ptr<testing::FakeNetwork> net = std::make_shared<testing::FakeNetwork>();
};

// A set then a get, split at every byte: the replies never depend on how bytes arrive.
TEST_F(UapiSessionTest, SplitAtEveryByte) {
  const std::string request = "set=1\nprivate_key=" + kPriv + "\nlisten_port=4242\npublic_key=" + kPub +
                              "\npreshared_key=" + kPsk +
                              "\nendpoint=192.0.2.9:51820\npersistent_keepalive_interval=0\n"
                              "allowed_ip=10.1.0.0/16\nallowed_ip=10.0.0.2/32\n\nget=1\n\n";
  const std::string expected =
      "errno=0\n\nprivate_key=" + kPriv + "\nlisten_port=4242\npublic_key=" + kPub + "\npreshared_key=" + kPsk +
      "\nprotocol_version=1\nendpoint=192.0.2.9:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
      "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=10.0.0.2/32\nallowed_ip=10.1.0.0/16\n"
      "errno=0\n\n";
  // Splits run from 0 to the full length, so an empty first or second chunk is covered. A fresh
  // device each time keeps earlier runs from affecting the reply.
  for (std::size_t split = 0; split <= request.size(); ++split) {
    auto dev = NewDevice();
    UapiSession s(*dev);
    std::string out;
    // Feed appends replies to out and returns true while the connection stays open.
    ASSERT_TRUE(s.Feed(std::string_view(request).substr(0, split), &out));
    ASSERT_TRUE(s.Feed(std::string_view(request).substr(split), &out));
    ASSERT_EQ(out, expected) << "split at " << split;
  }
}

TEST_F(UapiSessionTest, ErrnoRepliesAndPeerOperations) {
  auto dev = NewDevice();
  UapiSession s(*dev);
  // Steps share one session and device, in order. Errors come back as negative errno values: -22
  // for EINVAL and -71 for EPROTO. A get followed by a non-empty line gives -22.
  struct Step {
    std::string request, reply;
  } steps[] = {
      {"set=1\nbogus=1\n\n", "errno=-22\n\n"},
      {"set=1\nnonsense\n\n", "errno=-71\n\n"},
      {"get=1\nx\n", "errno=-22\n\n"},
      {"set=1\npublic_key=" + kPub + "\nallowed_ip=10.0.0.0/24\n\n", "errno=0\n\n"},
      // update_only leaves an unknown peer out; replace_allowed_ips swaps the list.
      {"set=1\npublic_key=" + kPsk + "\nupdate_only=true\n\n", "errno=0\n\n"},
      {"set=1\npublic_key=" + kPub + "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n\n", "errno=0\n\n"},
      {"get=1\n\n", "public_key=" + kPub + "\npreshared_key=" + std::string(64, '0') +
                        "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                        "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=10.9.0.0/16\n"
                        "errno=0\n\n"},
      {"set=1\npublic_key=" + kPub + "\nremove=true\n\nget=1\n\n", "errno=0\n\nerrno=0\n\n"},
      {"set=1\nreplace_peers=true\npublic_key=" + kPub + "\n\nset=1\nreplace_peers=true\n\nget=1\n\n",
       "errno=0\n\nerrno=0\n\nerrno=0\n\n"},
  };
  for (const auto& st : steps) {
    std::string out;
    ASSERT_TRUE(s.Feed(st.request, &out)) << st.request;
    EXPECT_EQ(out, st.reply) << st.request;
  }
  std::string out;
  // A line naming no known operation ends the session, so Feed returns false.
  EXPECT_FALSE(s.Feed("hello=1\n", &out));  // not an operation: the connection closes
}

}  // namespace
}  // namespace wgbox::wireguard
