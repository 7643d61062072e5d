/*
 * Maps networks to peers with one binary trie per address family, reading one address bit per
 * level from the most significant. Insert walks or creates the path for the prefix's first cidr
 * bits and sets the peer on its last node. Lookup walks an address and keeps the deepest node that
 * has a peer. Peers are raw pointers the trie does not own, and RemoveByPeer also prunes branches
 * left with no peers.
 */
#include "wireguard/allowedips.h"

namespace wgbox::wireguard {

// A plain one-bit-per-level trie: a router holds few peers, the depth is
// bounded by the longest prefix stored, and removal stays simple.
struct AllowedIPs::Node {
  std::unique_ptr<Node> child[2];
  Peer* peer = nullptr;
};

namespace {

// Bit i counts from the top of byte 0: i=9 reads the second-highest bit of byte 1.
inline int BitAt(const std::uint8_t* ip, int i) { return (ip[i >> 3] >> (7 - (i & 7))) & 1; }

// Drops the peer from the subtree; true when the subtree became empty.
bool Prune(std::unique_ptr<AllowedIPs::Node>& n, Peer* peer) {
  if (!n) return true;
  if (n->peer == peer) n->peer = nullptr;
  bool e0 = Prune(n->child[0], peer), e1 = Prune(n->child[1], peer);
  // A node survives while it maps another peer or still has a child; both children are pruned
  // before this test.
  if (e0 && e1 && !n->peer) {
    n.reset();
    return true;
  }
  return false;
}

void Collect(const AllowedIPs::Node* n, const Peer* peer, std::uint8_t* ip, int family_len, int depth,
             std::vector<net::IPNet>& out) {
  if (!n) return;
  if (n->peer == peer) out.push_back(net::IPNet::FromPrefix(net::IPAddr::FromBytes(ip, family_len), depth));
  if (depth == family_len * 8) return;
  for (int b = 0; b < 2; ++b) {
    if (!n->child[b]) continue;
    std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (depth & 7));
    if (b) ip[depth >> 3] |= mask; else ip[depth >> 3] &= static_cast<std::uint8_t>(~mask);
    Collect(n->child[b].get(), peer, ip, family_len, depth + 1, out);
  }
  ip[depth >> 3] &= static_cast<std::uint8_t>(~(0x80 >> (depth & 7)));
}

}  // namespace

AllowedIPs::AllowedIPs() = default;
AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Insert(const std::uint8_t* ip, int family_len, int cidr, Peer* peer) {
  auto& root = family_len == 4 ? root4_ : root6_;
  if (!root) root = std::make_unique<Node>();
  // A prefix longer than the family, such as /40 for IPv4, is cut to the full length.
  if (cidr > family_len * 8) cidr = family_len * 8;
  Node* n = root.get();
  for (int i = 0; i < cidr; ++i) {
    auto& c = n->child[BitAt(ip, i)];
    if (!c) c = std::make_unique<Node>();
    n = c.get();
  }
  n->peer = peer;
}

void AllowedIPs::Insert(const net::IPNet& net, Peer* peer) {
  Insert(net.ip.bytes.data(), net.ip.len, net.PrefixLen(), peer);
}

Peer* AllowedIPs::Lookup(const std::uint8_t* ip, int family_len) const {
  const Node* n = (family_len == 4 ? root4_ : root6_).get();
  Peer* best = nullptr;
  for (int i = 0; n; ++i) {
    if (n->peer) best = n->peer;
    if (i == family_len * 8) break;
    n = n->child[BitAt(ip, i)].get();
  }
  return best;
}

void AllowedIPs::RemoveByPeer(Peer* peer) {
  Prune(root4_, peer);
  Prune(root6_, peer);
}

void AllowedIPs::Clear() {
  root4_.reset();
  root6_.reset();
}

std::vector<net::IPNet> AllowedIPs::EntriesForPeer(const Peer* peer) const {
  std::vector<net::IPNet> out;
  std::uint8_t ip[16] = {};
  Collect(root4_.get(), peer, ip, 4, 0, out);
  std::uint8_t ip6[16] = {};
  Collect(root6_.get(), peer, ip6, 16, 0, out);
  return out;
}

}  // namespace wgbox::wireguard
