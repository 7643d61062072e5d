// Two devices joined in memory (a fake TUN each, one fake UDP network) and a
// manual clock: the protocol's handshakes, timers and data path, step by step.
#include "wireguard/device.h"

#include <gtest/gtest.h>

#include "crypto/keytext.h"
#include "crypto/x25519.h"
#include "fakes/manual_clock.h"
#include "fakes/tun_pair.h"
#include "fakes/udp_pair.h"

namespace wgbox::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::FakeBind;
using testing::FakeNetwork;
using testing::FakeTun;
using testing::ManualClock;
using testing::TunEnd;

crypto::Key NewKey() {
  auto k = crypto::KeyFromBase64(crypto::GeneratePrivateKey());
  return *k;
}

std::vector<std::uint8_t> Ipv4(net::IPAddr src, net::IPAddr dst, std::size_t payload = 20, std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[9] = 17;
  std::copy(src.bytes.begin(), src.bytes.begin() + 4, p.begin() + 12);
  std::copy(dst.bytes.begin(), dst.bytes.begin() + 4, p.begin() + 16);
  return p;
}

struct Node {
  crypto::Key priv, pub;
  net::IPAddr tunnel_ip;
  std::shared_ptr<TunEnd> tun = std::make_shared<TunEnd>();
  FakeBind* bind = nullptr;
  std::unique_ptr<Device> dev;
};

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeNode(a, net::IPAddr::V4(192, 0, 2, 1), net::IPAddr::V4(10, 0, 0, 1));
    MakeNode(b, net::IPAddr::V4(192, 0, 2, 2), net::IPAddr::V4(10, 0, 0, 2));
    // a knows where b is; b learns a's endpoint from the handshake.
    Configure(a, b, true);
    Configure(b, a, false);
  }

  void MakeNode(Node& n, net::IPAddr udp_ip, net::IPAddr tunnel_ip) {
    n.priv = NewKey();
    n.pub = *crypto::PublicKey(n.priv);
    n.tunnel_ip = tunnel_ip;
    auto bind = std::make_unique<FakeBind>(net, udp_ip);
    n.bind = bind.get();
    n.dev = std::make_unique<Device>(std::make_unique<FakeTun>(n.tun, "wgtest"), std::move(bind),
                                     Logger{Logger::Level::kSilent, "[WireGuard] "},
                                     DeviceOptions{false, &clock});
    DeviceConfig c;
    c.private_key = n.priv;
    ASSERT_TRUE(n.dev->Apply(c).ok());
    ASSERT_TRUE(n.dev->Up().ok());
  }

  void Configure(Node& self, Node& other, bool with_endpoint) {
    DeviceConfig c;
    PeerConfig p;
    p.public_key = other.pub;
    p.preshared_key = psk;
    if (with_endpoint) p.endpoint = other.bind->self();
    p.allowed_ips.push_back(net::IPNet::FromPrefix(other.tunnel_ip, 32));
    c.peers.push_back(p);
    ASSERT_TRUE(self.dev->Apply(c).ok());
  }

  // Moves datagrams until the network is quiet.
  void Pump() {
    for (int i = 0; i < 100; ++i) {
      int n = a.dev->ProcessBind() + b.dev->ProcessBind();
      if (n == 0) return;
    }
    FAIL() << "network never went quiet";
  }

  void Send(Node& from, Node& to, std::size_t payload = 20) {
    from.tun->Inject(Ipv4(from.tunnel_ip, to.tunnel_ip, payload));
    from.dev->ProcessTun();
    Pump();
  }

  void Timers() {
    a.dev->ProcessTimers();
    b.dev->ProcessTimers();
    Pump();
  }

  ManualClock clock;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  crypto::Key psk = NewKey();
  Node a, b;
};

TEST_F(DevicePair, HandshakeThenDataBothWays) {
  Send(a, b, 100);
  EXPECT_EQ(net->Count(kMessageInitiation), 1);
  EXPECT_EQ(net->Count(kMessageResponse), 1);
  auto got = b.tun->Take();
  ASSERT_EQ(got.size(), 1u);  // the staged packet went out once the session existed
  EXPECT_EQ(got[0], Ipv4(a.tunnel_ip, b.tunnel_ip, 100));

  Send(b, a, 33);
  got = a.tun->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Ipv4(b.tunnel_ip, a.tunnel_ip, 33));

  auto sa = a.dev->Snapshot(), sb = b.dev->Snapshot();
  ASSERT_EQ(sa.peers.size(), 1u);
  EXPECT_GT(sa.peers[0].last_handshake_time_sec, 0);
  EXPECT_GT(sa.peers[0].tx_bytes, 0u);
  EXPECT_EQ(sa.peers[0].tx_bytes, sb.peers[0].rx_bytes);
  EXPECT_EQ(sa.peers[0].rx_bytes, sb.peers[0].tx_bytes);
  EXPECT_EQ(sb.peers[0].endpoint, a.bind->self());
  // Every data message is padded to 16 and carries a 16-byte header and tag.
  for (auto& d : net->log) {
    if (d.type() == kMessageData) {
      EXPECT_EQ((d.bytes.size() - 32) % 16, 0u);
    }
  }
}

TEST_F(DevicePair, InnerSourceOutsideAllowedIPsIsDropped) {
  Send(a, b);
  b.tun->Take();
  a.tun->Inject(Ipv4(net::IPAddr::V4(10, 9, 9, 9), b.tunnel_ip));
  a.dev->ProcessTun();
  Pump();
  EXPECT_TRUE(b.tun->Take().empty());
}

TEST_F(DevicePair, RekeyAfterRekeyAfterTime) {
  Send(a, b);
  Send(b, a);
  clock.Advance(kRekeyAfterTime + 1s);
  Send(a, b);
  EXPECT_EQ(net->Count(kMessageInitiation), 2);
  EXPECT_EQ(net->Count(kMessageResponse), 2);
  b.tun->Take();
  a.tun->Take();
  // The new session carries traffic both ways.
  Send(a, b);
  Send(b, a);
  EXPECT_EQ(b.tun->Take().size(), 1u);
  EXPECT_EQ(a.tun->Take().size(), 1u);
}

TEST_F(DevicePair, KeepaliveAfterOneWayTraffic) {
  Send(a, b);
  Send(b, a);
  Send(a, b);  // b receives data and has nothing to send back
  int before = net->Count(kMessageData);
  clock.Advance(kKeepaliveTimeout - 1s);
  Timers();
  EXPECT_EQ(net->Count(kMessageData), before);
  clock.Advance(2s);
  Timers();
  ASSERT_EQ(net->Count(kMessageData), before + 1);
  EXPECT_EQ(net->log.back().bytes.size(), 32u);  // empty payload: a keepalive
  EXPECT_EQ(net->log.back().from, b.bind->self());
}

TEST_F(DevicePair, PersistentKeepalive) {
  Send(a, b);
  Send(b, a);
  DeviceConfig c;
  PeerConfig p;
  p.public_key = b.pub;
  p.persistent_keepalive_interval = 25;
  c.peers.push_back(p);
  ASSERT_TRUE(a.dev->Apply(c).ok());  // turning it on sends one at once
  Pump();
  auto keepalives = [&] {
    int n = 0;
    for (auto& d : net->log) n += d.type() == kMessageData && d.bytes.size() == 32 && d.from == a.bind->self();
    return n;
  };
  EXPECT_EQ(keepalives(), 1);
  clock.Advance(24s);
  a.dev->ProcessTimers();
  EXPECT_EQ(keepalives(), 1);
  clock.Advance(2s);
  a.dev->ProcessTimers();
  EXPECT_EQ(keepalives(), 2);
  clock.Advance(26s);
  a.dev->ProcessTimers();
  EXPECT_EQ(keepalives(), 3);
}

TEST_F(DevicePair, RetryAfterRekeyTimeoutThenGiveUpAndZeroKeys) {
  Send(a, b);
  ASSERT_TRUE(a.dev->PeerHasKeypairs(b.pub));
  net->drop = true;
  clock.Advance(kRejectAfterTime + 1s);
  Send(a, b);  // the session expired: a new handshake, answered by no one
  auto from_a = [&] { return net->Count(kMessageInitiation, a.bind->self()); };
  int initiations = from_a();
  EXPECT_EQ(initiations, 2);
  clock.Advance(kRekeyTimeout - 1s);
  Timers();
  EXPECT_EQ(from_a(), initiations);
  clock.Advance(2s);  // past REKEY_TIMEOUT and its jitter
  Timers();
  EXPECT_EQ(from_a(), initiations + 1);
  for (int i = 0; i < 40; ++i) {
    clock.Advance(kRekeyTimeout + 1s);
    Timers();
  }
  // 90 s of attempts: the first try plus kMaxTimerHandshakes + 1 retries, then no more.
  EXPECT_EQ(from_a(), initiations + kMaxTimerHandshakes + 1);
  EXPECT_TRUE(a.dev->PeerHasKeypairs(b.pub));
  clock.Advance(kRejectAfterTime * 3);
  Timers();
  EXPECT_FALSE(a.dev->PeerHasKeypairs(b.pub));
}

TEST_F(DevicePair, ReplayedInitiationIsRejected) {
  Send(a, b);
  testing::Datagram initiation;
  for (auto& d : net->log)
    if (d.type() == kMessageInitiation) initiation = d;
  int responses = net->Count(kMessageResponse);
  clock.Advance(1s);
  net->Deliver(initiation);
  Pump();
  EXPECT_EQ(net->Count(kMessageResponse), responses);
}

TEST_F(DevicePair, CookieReplyUnderLoad) {
  Send(a, b);
  testing::Datagram initiation;
  for (auto& d : net->log)
    if (d.type() == kMessageInitiation) initiation = d;
  clock.Advance(kRejectAfterTime + 1s);
  // A flood of initiations puts b under load: those without mac2 get cookie replies.
  for (int i = 0; i < 70; ++i) net->Deliver(initiation);
  Pump();
  EXPECT_GT(net->Count(kMessageCookieReply), 0);
  int responses = net->Count(kMessageResponse);
  // a took the cookie in: its fresh initiation carries mac2 and is answered under load.
  b.tun->Take();
  Send(a, b);
  EXPECT_EQ(net->Count(kMessageResponse), responses + 1);
  EXPECT_EQ(b.tun->Take().size(), 1u);
}

TEST_F(DevicePair, RoamingPeerKeepsTalking) {
  Send(a, b);
  Send(b, a);
  a.tun->Take();
  b.tun->Take();
  a.bind->MoveTo(net::IPAddr::V4(198, 51, 100, 7));
  Send(a, b);  // b learns a's new address from an authenticated packet
  EXPECT_EQ(b.tun->Take().size(), 1u);
  Send(b, a);
  EXPECT_EQ(a.tun->Take().size(), 1u);
  EXPECT_EQ(b.dev->Snapshot().peers[0].endpoint, a.bind->self());
}

TEST_F(DevicePair, RemovedPeerStopsTraffic) {
  Send(a, b);
  b.tun->Take();
  DeviceConfig c;
  PeerConfig p;
  p.public_key = a.pub;
  p.remove = true;
  c.peers.push_back(p);
  ASSERT_TRUE(b.dev->Apply(c).ok());
  Send(a, b);
  EXPECT_TRUE(b.tun->Take().empty());
  EXPECT_TRUE(b.dev->Snapshot().peers.empty());
}

}  // namespace
}  // namespace wgbox::wireguard
