/*
 * Checks the AllowedIPs trie against a slow list model and against hand-picked prefixes. The
 * random test runs the same inserts, peer removals and lookups on both for IPv4 and IPv6 and
 * requires equal answers. The second test covers longest-prefix choice, separate address families,
 * listing a peer's networks and removing a peer. Peers are plain integer tags cast to pointers.
 */
#include "wireguard/allowedips.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace wgbox::wireguard {
namespace {

// The tests only compare these pointers, so P(1) to P(16) serve as distinct peer tags.
Peer* P(std::uintptr_t n) { return reinterpret_cast<Peer*>(n); }

// A list of (network, peer) with "last insert of a network wins" and longest match.
struct Naive {
  // ip holds len bytes (4 or 16), and cidr is the prefix length in bits.
  struct Entry {
    std::array<std::uint8_t, 16> ip;
    int len, cidr;
    Peer* peer;
  };
  std::vector<Entry> entries;
  // Compares the first cidr bits, most significant bit first. With cidr 12, only the first byte
  // and the high nibble of the second byte count.
  static bool Match(const Entry& e, const std::uint8_t* ip, int len) {
    if (e.len != len) return false;
    for (int i = 0; i < e.cidr; ++i)
      if (((e.ip[i / 8] ^ ip[i / 8]) >> (7 - i % 8)) & 1) return false;
    return true;
  }
  void Insert(const std::uint8_t* ip, int len, int cidr, Peer* peer) {
    Entry e{{}, len, cidr, peer};
    std::copy(ip, ip + len, e.ip.begin());
    // Removes any entry with the same family, prefix length and network bits. This gives the rule
    // that the last insert of a network wins.
    std::erase_if(entries, [&](const Entry& o) { return o.len == len && o.cidr == cidr && Match(o, e.ip.data(), len); });
    entries.push_back(e);
  }
  Peer* Lookup(const std::uint8_t* ip, int len) const {
    const Entry* best = nullptr;
    for (auto& e : entries)
      if (Match(e, ip, len) && (!best || e.cidr > best->cidr)) best = &e;
    return best ? best->peer : nullptr;
  }
  void Remove(Peer* p) { std::erase_if(entries, [&](const Entry& e) { return e.peer == p; }); }
};

TEST(AllowedIPs, MatchesNaiveModelOnRandomInput) {
  std::mt19937 rng(1234);
  for (int family : {4, 16}) {
    AllowedIPs trie;
    Naive naive;
    auto random_ip = [&](std::uint8_t* ip) {
      // Few distinct leading bytes, so prefixes overlap often.
      for (int i = 0; i < family; ++i) ip[i] = static_cast<std::uint8_t>(i < 2 ? rng() % 4 : rng());
    };
    for (int i = 0; i < 2000; ++i) {
      std::uint8_t ip[16];
      random_ip(ip);
      // Prefix lengths run from 0 to the full length inclusive, so /0 catch-all routes also occur.
      int cidr = static_cast<int>(rng() % (family * 8 + 1));
      Peer* peer = P(1 + rng() % 16);
      trie.Insert(ip, family, cidr, peer);
      naive.Insert(ip, family, cidr, peer);
      // Every 400 inserts, one random peer's networks are dropped: five removals in 2000 inserts.
      if (i % 400 == 399) {
        Peer* gone = P(1 + rng() % 16);
        trie.RemoveByPeer(gone);
        naive.Remove(gone);
      }
    }
    for (int i = 0; i < 5000; ++i) {
      std::uint8_t ip[16];
      random_ip(ip);
      ASSERT_EQ(trie.Lookup(ip, family), naive.Lookup(ip, family)) << "family " << family;
    }
  }
}

TEST(AllowedIPs, EntriesAndFamilies) {
  AllowedIPs t;
  auto add = [&](const char* cidr, Peer* p) { t.Insert(net::ParseCIDR(cidr)->net, p); };
  add("10.0.0.0/8", P(1));
  add("10.1.0.0/16", P(2));
  add("10.1.2.3/32", P(1));
  add("fd00::/64", P(1));
  add("0.0.0.0/0", P(3));
  auto v4 = [](int a, int b, int c, int d) { return net::IPAddr::V4(a, b, c, d); };
  EXPECT_EQ(t.Lookup(v4(10, 1, 2, 3).bytes.data(), 4), P(1));
  EXPECT_EQ(t.Lookup(v4(10, 1, 2, 4).bytes.data(), 4), P(2));
  EXPECT_EQ(t.Lookup(v4(10, 2, 0, 1).bytes.data(), 4), P(1));
  EXPECT_EQ(t.Lookup(v4(192, 0, 2, 1).bytes.data(), 4), P(3));
  EXPECT_EQ(t.Lookup(net::IPAddr::Parse("fd00::1")->bytes.data(), 16), P(1));
  // No IPv6 route covers fd01::1, and the IPv4 /0 does not apply across families.
  EXPECT_EQ(t.Lookup(net::IPAddr::Parse("fd01::1")->bytes.data(), 16), nullptr);
  std::vector<std::string> got;
  for (auto& n : t.EntriesForPeer(P(1))) got.push_back(n.ToString());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "10.1.2.3/32", "fd00::/64"}));
  t.RemoveByPeer(P(1));
  EXPECT_EQ(t.Lookup(v4(10, 1, 2, 3).bytes.data(), 4), P(2));
  EXPECT_TRUE(t.EntriesForPeer(P(1)).empty());
}

}  // namespace
}  // namespace wgbox::wireguard
