// Allowed IPs: a longest-prefix-match binary trie per address family, mapping
// networks to peers. Routes outgoing packets to a peer and checks the inner
// source address of incoming ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "net/ip.h"

namespace wgbox::wireguard {

class Peer;

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // ip is 4 or 16 bytes; host bits past cidr are ignored. A network already
  // present moves to the new peer.
  void Insert(const std::uint8_t* ip, int family_len, int cidr, Peer* peer);
  void Insert(const net::IPNet& net, Peer* peer);
  // Longest match for an address of family_len bytes, or null.
  Peer* Lookup(const std::uint8_t* ip, int family_len) const;
  void RemoveByPeer(Peer* peer);
  void Clear();
  // The networks of one peer, IPv4 first, each family in trie order.
  std::vector<net::IPNet> EntriesForPeer(const Peer* peer) const;

  struct Node;

 private:
  std::unique_ptr<Node> root4_, root6_;
};

}  // namespace wgbox::wireguard
