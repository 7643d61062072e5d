// Client operations behind the management API and the client configuration
// text. Each runs under WgIface::mu from its first step to its last, so that
// client requests run one at a time: a read-change-write of the peer file is
// never interleaved with another, and never meets a teardown half-way.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "config/config.h"
#include "core/clock.h"
#include "core/log.h"
#include "crypto/keytext.h"
#include "crypto/random.h"
#include "wg/pubkey.h"
#include "wg/wg_iface.h"
#include "wgctl/client.h"

namespace wgbox::wg {
namespace {

constexpr int kFirstHost = 2;
constexpr int kLastHost = 254;

// Read afresh by every operation that needs its values: hand edits of the file
// take effect with the next request.
Result<config::Config> loadConfig(const std::string& program_dir) {
  return config::LoadOrCreateIn(program_dir, config::HostDiscovery());
}

std::chrono::seconds keepaliveOf(const config::Config& c) { return std::chrono::seconds(c.WgPersistentKeepalive); }

std::string hostRoute(std::string_view address) { return std::string(address) + "/32"; }

Timestamp now() { return Timestamp::FromWall(SystemClock::Instance().WallNow()); }

// The first host number of the prefix that no stored client holds, byte for
// byte, enabled or not. The server's own address is not consulted.
Result<std::string> allocateAddress(const std::string& wg_address, const std::vector<Peer>& peers) {
  std::size_t dot = wg_address.rfind('.');
  std::string prefix = dot == std::string::npos ? std::string() : wg_address.substr(0, dot + 1);
  std::unordered_set<std::string_view> taken;
  for (const Peer& p : peers) taken.insert(p.Address);
  for (int host = kFirstHost; host <= kLastHost; ++host) {
    std::string candidate = prefix + std::to_string(host);
    if (!taken.contains(candidate)) return candidate;
  }
  return Error("Maximum number of clients reached");
}

}  // namespace

Result<Peer> WgIface::AddPeer(std::string_view name) {
  std::lock_guard lock(mu);
  auto peers = loadPeers(programDir);
  if (!peers) return std::move(peers).error();
  auto cfg = loadConfig(programDir);
  if (!cfg) return std::move(cfg).error();

  auto address = allocateAddress(cfg->WgAddress, *peers);
  if (!address) return std::move(address).error();
  auto key = crypto::NewPrivateKey();
  if (!key) return std::move(key).error();
  auto id = crypto::NewUUID();
  if (!id) return std::move(id).error();

  Peer p;
  p.Id = std::move(*id);
  p.Name = std::string(name);
  p.Address = std::move(*address);
  p.PrivateKey = crypto::KeyToBase64(*key);
  p.CreatedAt = p.UpdatedAt = now();
  p.Enabled = true;

  if (Status st = updatePeer(p.PrivateKey, hostRoute(p.Address), keepaliveOf(*cfg)); !st)
    return std::move(st).error();
  // A failed write leaves the device ahead of the store until the next
  // bring-up, whose full configuration drops the peer again.
  peers->push_back(p);
  if (Status st = savePeers(programDir, *peers); !st) return std::move(st).error();
  return p;
}

Status WgIface::DelPeer(std::string_view id) {
  std::lock_guard lock(mu);
  auto peers = loadPeers(programDir);
  if (!peers) return std::move(peers).error();
  std::vector<Peer> kept;
  kept.reserve(peers->size());
  for (Peer& p : *peers) {
    if (p.Id != id) {
      kept.push_back(std::move(p));
      continue;
    }
    // Disabled clients too: removing a peer the device lacks succeeds.
    if (Status st = removePeer(p.PrivateKey); !st) return st;
  }
  return savePeers(programDir, kept);
}

Status WgIface::SetPeer(std::string_view id, std::string_view state, std::string_view name,
                        std::string_view address) {
  std::lock_guard lock(mu);
  auto peers = loadPeers(programDir);
  if (!peers) return std::move(peers).error();
  auto it = std::find_if(peers->begin(), peers->end(), [&](const Peer& p) { return p.Id == id; });
  if (it == peers->end()) return savePeers(programDir, *peers);

  Peer& p = *it;
  p.UpdatedAt = now();
  if (!name.empty()) {
    p.Name = std::string(name);
  } else if (!address.empty()) {
    p.Address = std::string(address);
    auto cfg = loadConfig(programDir);
    if (!cfg) return std::move(cfg).error();
    if (auto net = net::ParseCIDR(hostRoute(p.Address)); !net) return std::move(net).error();
    // A disabled client's address reaches the device when it is enabled.
    if (p.Enabled) {
      if (Status st = updatePeer(p.PrivateKey, hostRoute(p.Address), keepaliveOf(*cfg)); !st) return st;
    }
  } else if (state == "enable") {
    p.Enabled = true;
    auto cfg = loadConfig(programDir);
    if (!cfg) return std::move(cfg).error();
    if (Status st = updatePeer(p.PrivateKey, hostRoute(p.Address), keepaliveOf(*cfg)); !st) return st;
  } else if (state == "disable") {
    p.Enabled = false;
    if (Status st = removePeer(p.PrivateKey); !st) return st;
  }
  return savePeers(programDir, *peers);
}

Result<std::vector<PeerStatus>> WgIface::GetPeers() {
  std::lock_guard lock(mu);
  auto client = wgctl::Client::Open();
  if (!client) return std::move(client).error();
  // Closed on every way out, before mu is released (the guard above outlives it).
  struct Closer {
    wgctl::Client& c;
    ~Closer() {
      if (Status st = c.Close(); !st) log::Errorf("got error while closing wgctl: {}", st.error().message);
    }
  } closer{*client};

  auto dev = client->GetDevice(Name);
  if (!dev) return std::move(dev).error();
  auto peers = loadPeers(programDir);
  if (!peers) return std::move(peers).error();

  // Device peers by key text; the first of equal keys wins, as a search in the
  // device's order would find it.
  std::unordered_map<std::string, const wgctl::Peer*> live;
  live.reserve(dev->peers.size());
  for (const wgctl::Peer& dp : dev->peers) live.emplace(crypto::KeyToBase64(dp.public_key), &dp);

  std::vector<PeerStatus> out;
  out.reserve(peers->size());
  for (const Peer& p : *peers) {
    auto pub = publicKeyOf(p.PrivateKey);
    if (!pub) return std::move(pub).error();
    PeerStatus s{.Id = p.Id,
                 .Name = p.Name,
                 .Address = p.Address,
                 .PublicKey = std::move(*pub),
                 .CreatedAt = p.CreatedAt,
                 .UpdatedAt = p.UpdatedAt,
                 .Enabled = p.Enabled};
    if (auto found = live.find(s.PublicKey); found != live.end()) {
      const wgctl::Peer& dp = *found->second;
      s.PersistentKeepalive = std::chrono::nanoseconds(dp.persistent_keepalive_interval).count();
      if (dp.last_handshake) s.LatestHandshakeAt = Timestamp::FromWall(*dp.last_handshake);
      s.TransferRx = static_cast<std::int64_t>(dp.receive_bytes);
      s.TransferTx = static_cast<std::int64_t>(dp.transmit_bytes);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> WgIface::GetPeerConfig(std::string_view id) {
  std::lock_guard lock(mu);
  auto peers = loadPeers(programDir);
  if (!peers) return std::move(peers).error();
  auto cfg = loadConfig(programDir);
  if (!cfg) return std::move(cfg).error();
  auto it = std::find_if(peers->begin(), peers->end(), [&](const Peer& p) { return p.Id == id; });
  if (it == peers->end()) return std::string();
  // The file's key and port as they are now, even before a restart applies them.
  auto server_pub = publicKeyOf(cfg->WgPrivateKey);
  if (!server_pub) return std::move(server_pub).error();
  // Always /16, and no preshared key line, whatever the store holds.
  return fmt::format(
      "[Interface]\n"
      "PrivateKey = {}\n"
      "Address = {}/16\n"
      "DNS = {}\n"
      "MTU = {}\n"
      "\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "AllowedIPs = {}\n"
      "PersistentKeepalive = {}\n"
      "Endpoint = {}:{}",
      it->PrivateKey, it->Address, cfg->WgDNS, cfg->WgMTU, *server_pub, cfg->WgAllowedIPs,
      cfg->WgPersistentKeepalive, cfg->Host, cfg->WgPort);
}

}  // namespace wgbox::wg
