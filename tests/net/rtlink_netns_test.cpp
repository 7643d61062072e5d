// Link and address operations on a veth link (any link kind behaves the same).
#include "net/rtlink.h"

#include <gtest/gtest.h>

#include "netns/netns.h"

namespace wgbox::net {
namespace {

using testing::Netns;

TEST(RtLink, LinkLifecycle) {
  Netns ns("rtlink");
  ASSERT_EQ(ns.Exec("ip link add vx0 type veth peer name vx1"), 0);
  ns.Run([&] {
    auto link = LinkByName("vx0");
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ(link->kind, "veth");
    EXPECT_EQ(LinkByName("nosuch").error().code, ENODEV);

    ASSERT_TRUE(LinkSetMTU("vx0", 1280));
    EXPECT_EQ(LinkByName("vx0")->mtu, 1280u);
    EXPECT_EQ(LinkSetMTU("vx0", 10).error().code, EINVAL);
    ASSERT_TRUE(LinkSetUp("vx0"));
    EXPECT_TRUE(LinkByName("vx0")->flags & 1);  // IFF_UP

    auto dup = LinkAdd("vx0", "veth", std::nullopt);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, EEXIST);
    EXPECT_EQ(LinkAdd("wgx", "wireguard", std::nullopt).error().code, EOPNOTSUPP);

    ASSERT_TRUE(LinkDel("vx0"));
    EXPECT_EQ(LinkByName("vx1").error().code, ENODEV);  // the peer goes with it
  });
}

TEST(RtLink, AddressesOfAllFamiliesAreListedAndReplaced) {
  Netns ns("rtaddr");
  ASSERT_EQ(ns.Exec("ip link add va0 type veth peer name va1"), 0);
  ASSERT_EQ(ns.Exec("ip addr add 10.7.0.1/24 dev va0"), 0);
  ASSERT_EQ(ns.Exec("ip addr add 10.8.0.1/16 dev va0"), 0);
  ASSERT_EQ(ns.Exec("ip -6 addr add 2001:db8::7/64 dev va0 nodad"), 0);
  ns.Run([&] {
    auto addrs = AddrList("va0");
    ASSERT_TRUE(addrs) << addrs.error().message;
    std::vector<std::string> texts;
    for (const auto& a : *addrs) texts.push_back(a.ToString());
    EXPECT_EQ(texts, (std::vector<std::string>{"10.7.0.1/24", "10.8.0.1/16", "2001:db8::7/64"}));
    for (const auto& a : *addrs) ASSERT_TRUE(AddrDel(a)) << a.ToString();
    EXPECT_TRUE(AddrList("va0")->empty());

    ASSERT_TRUE(AddrAdd("va0", *IPAddr::Parse("198.18.0.1"), 16));
    EXPECT_EQ(AddrAdd("va0", *IPAddr::Parse("198.18.0.1"), 16).error().code, EEXIST);
  });
  EXPECT_NE(ns.ExecOut("ip -o addr show dev va0").find("inet 198.18.0.1/16"), std::string::npos);
}

}  // namespace
}  // namespace wgbox::net
