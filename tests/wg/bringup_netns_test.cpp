// Create and Close with the userspace back end, each run in a throwaway
// namespace: the interface, forwarding and the firewall rules are the
// namespace's own, so the host is never touched.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/keytext.h"
#include "netns/netns.h"
#include "netns/wg_devices.h"
#include "wg/wg_iface.h"

namespace wgbox::wg {
namespace {

using testing::Netns;

// Each test gets its own temporary program directory and a unique interface name, passed through
// WG_NAME. WG_IPTAB is cleared, so a test has firewall rules only if it sets that variable itself.
class Bringup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wgbox-bringup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/conf");
    name_ = testing::UniqueIfname("wb");
    ::setenv("WG_NAME", name_.c_str(), 1);
    ::unsetenv("WG_IPTAB");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The admin port is 50121 and WgPort is 0. eth9 is the device the MASQUERADE rule sends traffic
  // out of. programDir needs its trailing slash.
  std::unique_ptr<WgIface> Make() {
    config::Config c{.Port = 50121, .WgPrivateKey = crypto::GeneratePrivateKey(), .WgDevice = "eth9",
                     .WgPort = 0, .WgMTU = 1380, .WgAddress = "198.18.0.1/16"};
    auto w = WgIface::New(c);
    EXPECT_TRUE(w);
    (*w)->programDir = dir_ + "/";
    return std::move(*w);
  }
  // The control socket lives under /var/run/wireguard, which the tests read outside any namespace.
  // A second namespace sees the same file, as SocketRules relies on.
  std::string Socket() const { return "/var/run/wireguard/" + name_ + ".sock"; }
  // Concatenates three listings: the IPv4 filter table, the nat POSTROUTING chain and the IPv6
  // INPUT chain.
  static std::string Rules(const Netns& ns) {
    return ns.ExecOut("iptables -S") + ns.ExecOut("iptables -t nat -S POSTROUTING") + ns.ExecOut("ip6tables -S INPUT");
  }

  std::string dir_;
  std::string name_;
};

// Only the default policies are left from the three listings in Rules. That is three filter
// chains, then POSTROUTING, then the IPv6 INPUT chain.
const char kEmptyRules[] =
    "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n-P INPUT ACCEPT\n";

TEST_F(Bringup, UpAndDownWithAdminPort) {
  Netns ns("bring");
  // Forwarding is switched off first, so turning it on must come from Create. Close leaves it on.
  ASSERT_EQ(ns.Exec("sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'"), 0);
  // A leftover TUN interface with addresses of both families: only the tunnel address may remain.
  ASSERT_EQ(ns.Exec("ip tuntap add " + name_ + " mode tun"), 0);
  ASSERT_EQ(ns.Exec("ip addr add 10.66.0.1/24 dev " + name_), 0);
  ASSERT_EQ(ns.Exec("ip -6 addr add 2001:db8::66/64 dev " + name_ + " nodad"), 0);
  ::setenv("WG_IPTAB", "1", 1);
  auto w = Make();
  ns.Run([&] { ASSERT_TRUE(w->Create()); });

  std::string addrs = ns.ExecOut("ip -o addr show dev " + name_);
  EXPECT_NE(addrs.find("inet 198.18.0.1/16"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("10.66.0.1"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("2001:db8::66"), std::string::npos) << addrs;
  EXPECT_NE(ns.ExecOut("ip -o link show " + name_).find("mtu 1380"), std::string::npos);
  EXPECT_EQ(ns.ExecOut("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
  // The control socket answers: the server key and an empty peer list.
  std::string dump = ns.ExecOut("wg show " + name_ + " dump");
  // The first field of the interface line is the 44-character base64 private key. A single newline
  // means there are no peer lines.
  EXPECT_EQ(dump.substr(0, 44), w->privateKey) << dump;
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1);
  // The admin TCP port is opened in both IPv4 and IPv6 INPUT. The UDP rule carries WgPort 0, and
  // the /16 tunnel subnet is masqueraded out of eth9.
  EXPECT_EQ(Rules(ns),
            "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"
            "-A INPUT -p tcp -m tcp --dport 50121 -j ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 0 -j ACCEPT\n"
            "-A FORWARD -o " + name_ + " -j ACCEPT\n"
            "-A FORWARD -i " + name_ + " -j ACCEPT\n"
            "-P POSTROUTING ACCEPT\n-A POSTROUTING -s 198.18.0.0/16 -o eth9 -j MASQUERADE\n"
            "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 50121 -j ACCEPT\n");

  ns.Run([&] { EXPECT_TRUE(w->Close()); });
  EXPECT_EQ(Rules(ns), kEmptyRules);
  EXPECT_FALSE(std::filesystem::exists(Socket()));
  EXPECT_EQ(ns.ExecOut("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
  // A second Close finds nothing left to do.
  ns.Run([&] { EXPECT_TRUE(w->Close()); });
  EXPECT_EQ(Rules(ns), kEmptyRules);
}

// With WG_IPTAB set to "yes" instead of "1", no tcp rule appears; only the tunnel's forwarding and
// UDP rules do.
TEST_F(Bringup, WithoutAdminPortOnlyTunnelRules) {
  Netns ns("bringnoadm");
  ::setenv("WG_IPTAB", "yes", 1);
  auto w = Make();
  ns.Run([&] { ASSERT_TRUE(w->Create()); });
  std::string rules = Rules(ns);
  EXPECT_EQ(rules.find("tcp"), std::string::npos) << rules;
  EXPECT_NE(rules.find("-A FORWARD -i " + name_ + " -j ACCEPT"), std::string::npos) << rules;
  ns.Run([&] { (void)w->Close(); });
  EXPECT_EQ(Rules(ns), kEmptyRules);
  // A TUN interface that the device made itself goes away with it.
  EXPECT_EQ(ns.ExecOut("ip -o link show " + name_ + " 2>/dev/null"), "");
}

// PATH holds only iptables, so the ip6tables step fails after the IPv4 rules are in place. PATH is
// set and restored inside the namespace run, around Create alone.
TEST_F(Bringup, MissingIp6tablesFailsAfterTheIPv4RulesAndCloseRemovesThem) {
  Netns ns("bringno6");
  std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink("/usr/sbin/iptables", bin + "/iptables");
  std::string saved = std::getenv("PATH");
  auto w = Make();
  Status created;
  ns.Run([&] {
    ::setenv("PATH", bin.c_str(), 1);
    created = w->Create();
    ::setenv("PATH", saved.c_str(), 1);
  });
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message.find("ip6tables"), std::string::npos) << created.error().message;
  EXPECT_NE(Rules(ns).find("MASQUERADE"), std::string::npos);
  ns.Run([&] { (void)w->Close(); });
  EXPECT_EQ(Rules(ns), kEmptyRules);
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(Bringup, SocketRules) {
  Netns ns("bringsock");
  // A socket file left by a crashed run is replaced.
  std::filesystem::create_directories("/var/run/wireguard");
  // Python binds a Unix socket and exits without unlinking it, which leaves a socket file that
  // nothing answers on.
  ASSERT_EQ(testing::Sh("python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.bind(\"" + Socket() + "\")'"), 0);
  auto first = Make();
  ns.Run([&] { ASSERT_TRUE(first->Create()); });
  // A second instance with the same name finds the socket answering.
  Netns other("bringsock2");
  auto second = Make();
  Status st;
  other.Run([&] { st = second->Create(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "unix socket in use");
  other.Run([&] { (void)second->Close(); });
  ns.Run([&] { (void)first->Close(); });
}

TEST_F(Bringup, LongNameIsRefused) {
  Netns ns("bringlong");
  ::setenv("WG_NAME", "sixteen-bytes-xx", 1);
  auto w = Make();
  Status st;
  ns.Run([&] { st = w->Create(); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("invalid argument"), std::string::npos) << st.error().message;
  ns.Run([&] { (void)w->Close(); });
}

}  // namespace
}  // namespace wgbox::wg
