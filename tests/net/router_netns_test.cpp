// Route lookups against real routing tables built in throwaway namespaces.
#include <gtest/gtest.h>

#include "net/router.h"
#include "netns/netns.h"

namespace wgbox::net {
namespace {

using testing::Netns;

// Two veth pairs, each with both ends in the namespace: up0 (10.1.0.1/24, peer
// 10.1.0.2) and up1 (10.2.0.1/24, peer 10.2.0.2), so gateways are reachable.
class RouterNetns : public ::testing::Test {
 protected:
  RouterNetns() : ns_("route") {
    for (int i : {0, 1}) {
      std::string up = "up" + std::to_string(i), peer = "pe" + std::to_string(i);
      std::string net = "10." + std::to_string(i + 1) + ".0.";
      Must("ip link add " + up + " type veth peer name " + peer);
      Must("ip addr add " + net + "1/24 dev " + up);
      Must("ip addr add " + net + "2/24 dev " + peer);
      Must("ip link set " + up + " up");
      Must("ip link set " + peer + " up");
    }
  }
  void Must(const std::string& cmd) { ASSERT_EQ(ns_.Exec(cmd), 0) << cmd; }

  Result<RouteAnswer> LookupAny() {
    std::optional<Result<RouteAnswer>> out;
    ns_.Run([&] {
      auto r = NewRouter();
      if (!r) {
        out.emplace(std::move(r).error());
        return;
      }
      out.emplace(r->RouteWithSrc(std::nullopt, std::nullopt, IPv4Any()));
    });
    return std::move(*out);
  }

  Netns ns_;
};

TEST_F(RouterNetns, HigherMetricDefaultWinsAmongDefaults) {
  Must("ip route add default via 10.1.0.2 dev up0 metric 10");
  Must("ip route add default via 10.2.0.2 dev up1 metric 20");
  auto r = LookupAny();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->iface.name, "up1");
  EXPECT_EQ(r->gateway->ToString(), "10.2.0.2");
  EXPECT_EQ(r->pref_src->ToString(), "10.2.0.1");
}

TEST_F(RouterNetns, CoveringPrefixBeatsEveryDefault) {
  Must("ip route add default via 10.1.0.2 dev up0 metric 10");
  Must("ip route add default via 10.2.0.2 dev up1 metric 20");
  Must("ip route add 0.0.0.0/1 dev pe0 metric 500");
  auto r = LookupAny();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->iface.name, "pe0");
  EXPECT_FALSE(r->gateway);
}

TEST_F(RouterNetns, GatewaylessDefaultIsDropped) {
  Must("ip route add default dev up0");
  auto r = LookupAny();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "没有找到route 0.0.0.0");
}

TEST_F(RouterNetns, UnreachableRouteGivesEmptyName) {
  Must("ip route add default via 10.1.0.2 dev up0");
  Must("ip route add unreachable 0.0.0.0/8");
  auto r = LookupAny();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->iface.name, "");
}

TEST_F(RouterNetns, PolicyTableCounts) {
  Must("ip route add default via 10.2.0.2 dev up1 table 100");
  auto r = LookupAny();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->iface.name, "up1");
}

TEST_F(RouterNetns, IPv6AndBadDestination) {
  Must("ip -6 addr add 2001:db8:1::1/64 dev up0 nodad");
  Must("ip -6 route add default via 2001:db8:1::2 dev up0");
  std::optional<Result<RouteAnswer>> v6, bad;
  ns_.Run([&] {
    auto router = NewRouter();
    ASSERT_TRUE(router);
    v6.emplace(router->RouteWithSrc(std::nullopt, std::nullopt, *IPAddr::Parse("2001:db8:9::1")));
    bad.emplace(router->RouteWithSrc(std::nullopt, std::nullopt, IPAddr{}));
  });
  ASSERT_TRUE(*v6) << v6->error().message;
  EXPECT_EQ((*v6)->iface.name, "up0");
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().message, "IP不是有效的IPV4或IPV6地址");
}

}  // namespace
}  // namespace wgbox::net
