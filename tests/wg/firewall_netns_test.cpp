// Rule commands against the real iptables, inside throwaway namespaces whose
// rule sets are their own.
#include "wg/firewall.h"

#include <gtest/gtest.h>

#include "netns/netns.h"
#include "wg/module.h"

namespace wgbox::wg {
namespace {

using testing::Netns;

TEST(Firewall, InsertsAtTheHeadAndDeletesOneCopy) {
  Netns ns("fw");
  ns.Run([&] {
    auto v4 = RuleHandle::New("iptables");
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_TRUE(v4->waits());  // Debian 12 ships 1.8.9
    for (const auto& rule : TunnelRules("wgt0", "eth9", "198.18.0.0/16", 50120)) ASSERT_TRUE(v4->Insert(rule));
    ASSERT_TRUE(v4->Insert(AdminRule(50121)));
  });
  EXPECT_EQ(ns.ExecOut("iptables -S"),
            "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"
            "-A INPUT -p tcp -m tcp --dport 50121 -j ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 50120 -j ACCEPT\n"
            "-A FORWARD -o wgt0 -j ACCEPT\n"
            "-A FORWARD -i wgt0 -j ACCEPT\n");
  EXPECT_EQ(ns.ExecOut("iptables -t nat -S POSTROUTING"),
            "-P POSTROUTING ACCEPT\n-A POSTROUTING -s 198.18.0.0/16 -o eth9 -j MASQUERADE\n");
  ns.Run([&] {
    auto v4 = RuleHandle::New("iptables");
    for (const auto& rule : TunnelRules("wgt0", "eth9", "198.18.0.0/16", 50120)) ASSERT_TRUE(v4->Delete(rule));
    ASSERT_TRUE(v4->Delete(AdminRule(50121)));
  });
  EXPECT_EQ(ns.ExecOut("iptables -S"), "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
  EXPECT_EQ(ns.ExecOut("iptables -t nat -S POSTROUTING"), "-P POSTROUTING ACCEPT\n");
}

TEST(Firewall, FailureTextNamesTheWholeCommand) {
  Netns ns("fwfail");
  ns.Run([&] {
    auto v6 = RuleHandle::New("ip6tables");
    ASSERT_TRUE(v6);
    auto st = v6->Delete(AdminRule(50121));
    ASSERT_FALSE(st);
    std::string want = "running [" + v6->path() + " -t filter -D INPUT -p tcp --dport 50121 -j ACCEPT --wait]: exit status 1: ";
    EXPECT_EQ(st.error().message.substr(0, want.size()), want);
    EXPECT_GT(st.error().message.size(), want.size());  // the command's own complaint follows
  });
}

TEST(Firewall, MissingCommand) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto h = RuleHandle::New("iptables");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(h);
  // The error has to say the program could not be found on PATH, not some later failure from
  // running it.
  EXPECT_NE(h.error().message.find("executable file not found"), std::string::npos);
}

// Whatever the probe creates must be gone afterwards, so the namespace is checked for a link named
// mustnotexist once the probe has returned.
TEST(ModuleProbe, ThisKernelHasNoWireguard) {
  Netns ns("probe");
  bool probe = true;
  ns.Run([&] { probe = canCreateFakeWireguardInterface(); });
  EXPECT_FALSE(probe);
  EXPECT_EQ(ns.ExecOut("ip -o link show mustnotexist 2>/dev/null"), "");
}

}  // namespace
}  // namespace wgbox::wg
