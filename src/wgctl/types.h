// What the control client reads from a WireGuard device and what it applies to
// one. Plain records: on the applying side an empty optional or a false flag
// leaves the device's value as it is, as WireGuard's configuration interface
// does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "crypto/keytext.h"
#include "net/ip.h"

namespace wgbox::wgctl {

using crypto::Key;
using crypto::kKeyLen;

struct Endpoint {
  net::IPAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  std::string ToString() const;
  bool operator==(const Endpoint&) const = default;
};

enum class DeviceType { Kernel, Userspace };

// One peer as the device reports it, with its live figures.
struct Peer {
  Key public_key;
  Key preshared_key;  // all zero: none
  std::optional<Endpoint> endpoint;
  std::chrono::seconds persistent_keepalive_interval{0};  // 0: off
  std::optional<WallTime> last_handshake;                 // empty: never
  std::uint64_t receive_bytes = 0;
  std::uint64_t transmit_bytes = 0;
  std::vector<net::IPNet> allowed_ips;
  int protocol_version = 0;
};

struct Device {
  std::string name;
  DeviceType type = DeviceType::Userspace;
  std::optional<Key> private_key;  // empty when the device has none
  std::optional<Key> public_key;
  int listen_port = 0;
  std::uint32_t firewall_mark = 0;
  std::vector<Peer> peers;
};

struct PeerConfig {
  Key public_key;
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key;  // all zero clears it
  std::optional<Endpoint> endpoint;
  std::optional<std::chrono::seconds> persistent_keepalive_interval;  // 0 turns it off
  bool replace_allowed_ips = false;
  std::vector<net::IPNet> allowed_ips;
};

struct DeviceConfig {
  std::optional<Key> private_key;
  std::optional<int> listen_port;  // 0..65535; 0 lets the device choose
  std::optional<std::uint32_t> firewall_mark;  // 0 clears it
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
};

}  // namespace wgbox::wgctl
