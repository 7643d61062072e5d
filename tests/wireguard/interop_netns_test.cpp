// Our device against Debian's wireguard-go, each in its own namespace joined by
// a veth pair, configured with Debian's wg through the UAPI sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "netns_util.h"

namespace wgbox::testing {
namespace {

// Path of our device's executable, taken from WG_HOST_BINARY; SetUp starts it with the interface
// name as its only argument.
const std::string kHost = WG_HOST_BINARY;
// Extra environment for the wireguard-go process only; Spawn adds each entry with putenv in the
// child before exec.
const std::vector<std::string> kGoEnv = {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"};

// Both devices create their UAPI socket here under their interface name. The test checks these
// paths from its own namespace, so they are visible across the network namespaces.
std::string Sock(const std::string& name) { return "/var/run/wireguard/" + name + ".sock"; }

// Each test gets two fresh network namespaces joined by a veth pair, with our device in A and
// wireguard-go in B. TearDown stops both processes and deletes the namespaces.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of tmpl in place. dir_ holds the logs, keys and config files,
    // and TearDown removes it.
    char tmpl[] = "/tmp/wgtestXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // UniqueName mixes the PID and a counter, so parallel runs and repeated tests never reuse a
    // namespace or interface name.
    ns_a_ = UniqueName("wga");
    ns_b_ = UniqueName("wgb");
    ours_ = UniqueName("wo");
    theirs_ = UniqueName("wg");
    std::string va = UniqueName("va"), vb = UniqueName("vb");
    ASSERT_TRUE(ShOk("ip netns add " + ns_a_));
    ASSERT_TRUE(ShOk("ip netns add " + ns_b_));
    // Each end of the veth pair is created directly inside its namespace, so neither end ever
    // appears in the test's own namespace.
    ASSERT_TRUE(ShOk("ip link add " + va + " netns " + ns_a_ + " type veth peer name " + vb + " netns " + ns_b_));
    ASSERT_TRUE(ShOk("ip -n " + ns_a_ + " addr add 10.200.0.1/24 dev " + va + " && ip -n " + ns_a_ +
                     " addr add fd20::1/64 dev " + va + " nodad && ip -n " + ns_a_ + " link set " + va +
                     " up && ip -n " + ns_a_ + " link set lo up"));
    ASSERT_TRUE(ShOk("ip -n " + ns_b_ + " addr add 10.200.0.2/24 dev " + vb + " && ip -n " + ns_b_ +
                     " addr add fd20::2/64 dev " + vb + " nodad && ip -n " + ns_b_ + " link set " + vb +
                     " up && ip -n " + ns_b_ + " link set lo up"));
    // Kept so that RoamingPeerKeepsTraffic can move B's outer address.
    vb_ = vb;

    // ip netns exec starts each device inside its namespace, so its TUN interface and UDP sockets
    // live there. The logs are printed by TearDown when a test fails.
    ours_pid_ = Spawn({"ip", "netns", "exec", ns_a_, kHost, ours_}, dir_ + "/ours.log");
    theirs_pid_ = Spawn({"ip", "netns", "exec", ns_b_, "wireguard-go", "-f", theirs_}, dir_ + "/theirs.log", kGoEnv);
    // A device is ready for wg once its socket file exists. WaitFor polls every 50 ms for up to 10
    // s.
    ASSERT_TRUE(WaitFor([&] { return Exists(Sock(ours_)) && Exists(Sock(theirs_)); }));

    key_a_ = dir_ + "/a.key";
    key_b_ = dir_ + "/b.key";
    // umask 077 makes the private key files owner-only. Both keys are generated before any device
    // is configured.
    ASSERT_TRUE(ShOk("umask 077; wg genkey > " + key_a_ + " && wg genkey > " + key_b_));
    // Trim drops wg's trailing newline so the public key can be spliced into the wg set commands.
    pub_a_ = Trim(Sh("wg pubkey < " + key_a_));
    pub_b_ = Trim(Sh("wg pubkey < " + key_b_));
  }

  // Both ends configured; an end that does not know the other's endpoint learns it.
  void Connect(bool ours_knows_endpoint, bool theirs_knows_endpoint, bool ipv6_outside = false,
               bool preshared_key = false) {
    // Ours listens on 51820 and wireguard-go on 51821. IPv6 endpoints need brackets around the
    // address before the port.
    std::string ep_b = ipv6_outside ? "[fd20::2]:51821" : "10.200.0.2:51821";
    std::string ep_a = ipv6_outside ? "[fd20::1]:51820" : "10.200.0.1:51820";
    std::string psk;
    if (preshared_key) {
      // One file serves both ends, so the preshared keys always match.
      ASSERT_TRUE(ShOk("umask 077; wg genpsk > " + dir_ + "/psk"));
      psk = " preshared-key " + dir_ + "/psk";
    }
    // Each side's allowed IPs are exactly the other side's tunnel addresses. Without an endpoint,
    // a side can only answer; it learns the address from the first authenticated packet it
    // receives.
    ASSERT_TRUE(ShOk(InA("wg set " + ours_ + " private-key " + key_a_ + " listen-port 51820 peer " + pub_b_ + psk +
                         " allowed-ips 10.99.0.2/32,fd99::2/128" + (ours_knows_endpoint ? " endpoint " + ep_b : ""))));
    ASSERT_TRUE(ShOk(InB("wg set " + theirs_ + " private-key " + key_b_ + " listen-port 51821 peer " + pub_a_ + psk +
                         " allowed-ips 10.99.0.1/32,fd99::1/128" +
                         (theirs_knows_endpoint ? " endpoint " + ep_a : ""))));
    // Tunnel addresses 10.99.0.x/24 and fd99::x/64 put a route to the peer through the WireGuard
    // interface, so the pings below enter the tunnel.
    ASSERT_TRUE(ShOk("ip -n " + ns_a_ + " addr add 10.99.0.1/24 dev " + ours_ + " && ip -n " + ns_a_ +
                     " addr add fd99::1/64 dev " + ours_ + " nodad && ip -n " + ns_a_ + " link set " + ours_ + " up"));
    ASSERT_TRUE(ShOk("ip -n " + ns_b_ + " addr add 10.99.0.2/24 dev " + theirs_ + " && ip -n " + ns_b_ +
                     " addr add fd99::2/64 dev " + theirs_ + " nodad && ip -n " + ns_b_ + " link set " + theirs_ +
                     " up"));
  }

  // The processes are stopped before their namespaces go away. The logs are printed before the
  // directory holding them is removed.
  void TearDown() override {
    Stop(ours_pid_);
    Stop(theirs_pid_);
    // Deleting a namespace destroys its veth end, and with it the peer end in the other namespace.
    Sh("ip netns del " + ns_a_);
    Sh("ip netns del " + ns_b_);
    if (HasFailure()) {
      std::printf("--- our device:\n%s--- wireguard-go:\n%s", Sh("cat " + dir_ + "/ours.log").c_str(),
                  Sh("cat " + dir_ + "/theirs.log").c_str());
    }
    Sh("rm -rf " + dir_);
  }

  // Only trailing newlines and spaces are removed; leading whitespace stays.
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string InA(const std::string& cmd) const { return "ip netns exec " + ns_a_ + " " + cmd; }
  std::string InB(const std::string& cmd) const { return "ip netns exec " + ns_b_ + " " + cmd; }
  // -W 2 waits at most 2 s per reply and -i 0.2 sends every 200 ms. ShOk turns ping's exit status
  // into the result.
  bool PingFromA(const std::string& dst, int count = 2) const {
    return ShOk(InA("ping -c " + std::to_string(count) + " -W 2 -i 0.2 " + dst));
  }
  bool PingFromB(const std::string& dst, int count = 2) const {
    return ShOk(InB("ping -c " + std::to_string(count) + " -W 2 -i 0.2 " + dst));
  }

  std::string dir_, ns_a_, ns_b_, ours_, theirs_, vb_, key_a_, key_b_, pub_a_, pub_b_;
  // Zero means not running; Stop ignores zero and resets the PID to zero after reaping.
  pid_t ours_pid_ = 0, theirs_pid_ = 0;
};

TEST_F(Interop, HandshakeStartedByOurs) {
  Connect(true, true);
  EXPECT_TRUE(PingFromA("10.99.0.2"));
  EXPECT_TRUE(PingFromB("10.99.0.1"));
  EXPECT_TRUE(PingFromA("fd99::2"));
  // Each line reads "<key>\t<seconds>\n", and 0 means no handshake yet. The absence of "\t0\n"
  // therefore shows a handshake completed.
  auto dump = Sh(InA("wg show " + ours_ + " latest-handshakes"));
  EXPECT_EQ(dump.find("\t0\n"), std::string::npos) << dump;
}

TEST_F(Interop, OverIPv6) {
  // Only ours knows the endpoint, on the IPv6 outer addresses. wireguard-go must learn
  // [fd20::1]:51820 from our packets.
  Connect(true, false, true);
  EXPECT_TRUE(PingFromA("10.99.0.2"));
  EXPECT_TRUE(PingFromB("fd99::1"));
  EXPECT_NE(Sh(InB("wg show " + theirs_ + " endpoints")).find("[fd20::1]:51820"), std::string::npos);
}

TEST_F(Interop, HandshakeStartedByWireguardGo) {
  // Only wireguard-go can start: we learn its endpoint from its initiation. With a preshared key.
  Connect(false, true, false, true);
  EXPECT_TRUE(PingFromB("10.99.0.1"));
  EXPECT_TRUE(PingFromA("10.99.0.2"));
  EXPECT_TRUE(PingFromB("fd99::1"));
  // Our device had no endpoint configured, so this address can only come from wireguard-go's
  // initiation.
  EXPECT_NE(Sh(InA("wg show " + ours_ + " endpoints")).find("10.200.0.2:51821"), std::string::npos);
}

TEST_F(Interop, IperfBothDirections) {
  Connect(true, true);
  // One ping first, so the handshake is done before iperf3 starts timing.
  ASSERT_TRUE(PingFromA("10.99.0.2", 1));
  // -s -1 serves a single client and then exits, so a new server is started for the reverse run.
  // The 500 ms sleep gives it time to bind before the client connects.
  pid_t server = Spawn({"ip", "netns", "exec", ns_b_, "iperf3", "-s", "-1"}, dir_ + "/iperf-s.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int st = -1;
  // -J makes the output JSON, which is shown on failure. st receives iperf3's exit status.
  auto out = Sh(InA("iperf3 -c 10.99.0.2 -t 2 -J"), &st);
  EXPECT_EQ(st, 0) << out;
  Stop(server);
  server = Spawn({"ip", "netns", "exec", ns_b_, "iperf3", "-s", "-1"}, dir_ + "/iperf-s.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // -R reverses the direction, so wireguard-go's side sends and our device receives.
  out = Sh(InA("iperf3 -c 10.99.0.2 -t 2 -R -J"), &st);
  EXPECT_EQ(st, 0) << out;
  Stop(server);
}

TEST_F(Interop, RoamingPeerKeepsTraffic) {
  Connect(true, true);
  ASSERT_TRUE(PingFromA("10.99.0.2"));
  // wireguard-go moves to another address and port (the new port makes it drop its
  // cached source address); its next packet tells us where it went.
  ASSERT_TRUE(ShOk("ip -n " + ns_b_ + " addr del 10.200.0.2/24 dev " + vb_ + " && ip -n " + ns_b_ +
                   " addr add 10.200.0.3/24 dev " + vb_));
  ASSERT_TRUE(ShOk(InB("wg set " + theirs_ + " listen-port 51822")));
  // Traffic from B is the only way ours can see the new address, so B pings before A does.
  EXPECT_TRUE(PingFromB("10.99.0.1"));
  EXPECT_NE(Sh(InA("wg show " + ours_ + " endpoints")).find("10.200.0.3:51822"), std::string::npos);
  EXPECT_TRUE(PingFromA("10.99.0.2"));
}

TEST_F(Interop, RemovedPeerStopsTraffic) {
  Connect(true, true);
  ASSERT_TRUE(PingFromA("10.99.0.2"));
  // The peer is removed only on our side; wireguard-go still has its peer for us.
  ASSERT_TRUE(ShOk(InA("wg set " + ours_ + " peer " + pub_b_ + " remove")));
  // A count of 1 keeps each expected failure short, at about the 2 s reply timeout.
  EXPECT_FALSE(PingFromA("10.99.0.2", 1));
  EXPECT_FALSE(PingFromB("10.99.0.1", 1));
  // Empty after trimming means no peer is left at all.
  EXPECT_EQ(Trim(Sh(InA("wg show " + ours_ + " peers"))), "");
}

// The same configuration on both devices reads back the same through wg.
TEST_F(Interop, WgToolSeesTheSameAsOnWireguardGo) {
  // k1 and k2 are public keys of throwaway private keys. These peers are never contacted, because
  // their endpoints lie in documentation address ranges.
  std::string psk = Trim(Sh("wg genpsk"));
  std::string k1 = Trim(Sh("wg genkey | wg pubkey")), k2 = Trim(Sh("wg genkey | wg pubkey"));
  std::string conf = dir_ + "/same.conf";
  // The key file already ends in wg genkey's newline, so no "\n" follows it. Both devices get the
  // identical file, private key included.
  std::ofstream(conf) << "[Interface]\nPrivateKey = " << Sh("cat " + key_a_) << "ListenPort = 41000\nFwMark = 0x2a\n"
                      << "[Peer]\nPublicKey = " << k1 << "\nPresharedKey = " << psk
                      << "\nAllowedIPs = 10.1.0.0/16, 10.2.3.4/32, fd00:1::/64\nEndpoint = 192.0.2.1:51820\n"
                      << "[Peer]\nPublicKey = " << k2 << "\nAllowedIPs = 0.0.0.0/0, ::/0\n"
                      << "Endpoint = [2001:db8::7]:1234\n";
  ASSERT_TRUE(ShOk(InA("wg setconf " + ours_ + " " + conf)));
  ASSERT_TRUE(ShOk(InB("wg setconf " + theirs_ + " " + conf)));
  // wireguard-go lists peers in no fixed order: compare the blocks (showconf) and lines (dump) sorted.
  auto sorted = [](const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    for (std::size_t pos = 0; pos < text.size();) {
      auto end = text.find(sep, pos);
      if (end == std::string::npos) end = text.size();
      parts.push_back(text.substr(pos, end - pos));
      pos = end + sep.size();
    }
    std::sort(parts.begin(), parts.end());
    return parts;
  };
  auto compare = [&](const std::string& what) {
    // "show" reads the tab-separated dump, compared line by line; showconf is compared by the
    // sections between blank lines.
    bool dump = what == "show";
    // Trimmed, so that the last block's line feed does not follow whichever peer comes last.
    std::string a = Trim(Sh(InA("wg " + what + " " + ours_ + (dump ? " dump" : ""))));
    std::string b = Trim(Sh(InB("wg " + what + " " + theirs_ + (dump ? " dump" : ""))));
    EXPECT_EQ(sorted(a, dump ? "\n" : "\n\n"), sorted(b, dump ? "\n" : "\n\n")) << what << "\n" << a << b;
  };
  compare("showconf");
  compare("show");
  // Changes through wg set: a peer removed, allowed IPs replaced, keepalive, fwmark off, new port.
  std::string change = " listen-port 41001 fwmark 0 peer " + k1 + " remove peer " + k2 +
                       " allowed-ips 10.7.0.0/24 persistent-keepalive 25";
  ASSERT_TRUE(ShOk(InA("wg set " + ours_ + change)));
  ASSERT_TRUE(ShOk(InB("wg set " + theirs_ + change)));
  compare("showconf");
  // Figures that move with traffic (keepalive handshakes) are compared in showconf only.
  std::string a = Sh(InA("wg show " + ours_ + " allowed-ips")), b = Sh(InB("wg show " + theirs_ + " allowed-ips"));
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace wgbox::testing
