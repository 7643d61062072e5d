#include "net/ip.h"

#include <gtest/gtest.h>

namespace wgbox::net {
namespace {

TEST(IPAddr, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},       {"0.0.0.0", "0.0.0.0"},     {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", nullptr},        {"1.2.3.04", nullptr},      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},           {"1.2.3.4.5", nullptr},     {"1.2.3.4 ", nullptr},
      {"", nullptr},                {"<html>", nullptr},        {"::", "::"},
      {"::1", "::1"},               {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},         {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:1.2.3.4", "1.2.3.4"}, {"::1.2.3.4", "::102:304"}, {"fe80::1%eth0", nullptr},
      {"1::2::3", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->ToString(), c.out) << c.in;
  }
}

TEST(CIDR, ParseAndString) {
  auto c = ParseCIDR("198.18.0.1/16");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ip.ToString(), "198.18.0.1");
  EXPECT_EQ(c->net.ToString(), "198.18.0.0/16");
  EXPECT_TRUE(c->net.Contains(*IPAddr::Parse("198.18.255.1")));
  EXPECT_TRUE(c->net.Contains(IPAddr::V4(198, 18, 0, 0).To16()));
  EXPECT_FALSE(c->net.Contains(*IPAddr::Parse("198.19.0.1")));
  EXPECT_FALSE(c->net.Contains(*IPAddr::Parse("::1")));
  EXPECT_EQ(ParseCIDR("2001:db8::1/64")->net.ToString(), "2001:db8::/64");
  EXPECT_EQ(ParseCIDR("0.0.0.0/0")->net.PrefixLen(), 0);
  for (const char* bad : {"198.18.0.1", "198.18.0.1/33", "::/129", "abc/8", "1.2.3.4/", "1.2.3.4/-1", " 1.2.3.4/8"}) {
    auto r = ParseCIDR(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("invalid CIDR address: ") + bad);
  }
}

TEST(IPNet, MaskThatIsNotOneRunCountsAsZero) {
  IPNet n = IPNet::FromPrefix(IPAddr::V4(10, 0, 0, 0), 8);
  EXPECT_EQ(n.PrefixLen(), 8);
  n.mask.bytes[2] = 0xff;
  EXPECT_EQ(n.PrefixLen(), 0);
  EXPECT_FALSE(IPNet::FromPrefix(IPAddr::V4(1, 2, 3, 4), 40).Contains(IPAddr::V4(1, 2, 3, 4)));
}

}  // namespace
}  // namespace wgbox::net
