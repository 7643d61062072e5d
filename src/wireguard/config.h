// Device and peer settings as plain records with "has" flags (optionals): what
// a UAPI set request asks for, and what a get request reports.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/keytext.h"
#include "net/ip.h"
#include "wireguard/endpoint.h"

namespace wgbox::wireguard {

struct PeerConfig {
  crypto::Key public_key;
  bool remove = false;
  bool update_only = false;
  std::optional<crypto::Key> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> persistent_keepalive_interval;
  bool replace_allowed_ips = false;
  std::vector<net::IPNet> allowed_ips;
  // Reported by get only.
  std::int64_t last_handshake_time_sec = 0;
  std::int64_t last_handshake_time_nsec = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
};

struct DeviceConfig {
  std::optional<crypto::Key> private_key;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
};

}  // namespace wgbox::wireguard
