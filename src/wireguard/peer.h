// A peer, its keypairs and its timer state. Every field after mu is guarded by
// mu unless it says otherwise; the device's lock is taken before a peer's.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "core/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/endpoint.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace wgbox::wireguard {

class Peer;

// Transport keys of one session. Shared between the peer's slots, the index
// table and packets in flight; immutable after creation except the counters.
struct Keypair {
  Key send_key;
  Key receive_key;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  MonoTime birthdate{};
  Peer* peer = nullptr;
  std::atomic<std::uint64_t> send_counter{0};
  std::mutex replay_mu;
  ReplayWindow replay;  // guarded by replay_mu
};

class Peer {
 public:
  explicit Peer(const Key& public_key) : public_key_(public_key) {}
  const Key& public_key() const { return public_key_; }

  std::mutex mu;
  Handshake handshake;
  CookieGenerator cookie;
  std::shared_ptr<Keypair> previous, current, next;
  std::optional<Endpoint> endpoint;
  std::uint16_t persistent_keepalive_interval = 0;
  std::deque<std::vector<std::uint8_t>> staged;

  // Timer deadlines; unset when not pending.
  std::optional<MonoTime> retransmit_handshake_at;
  std::optional<MonoTime> send_keepalive_at;
  std::optional<MonoTime> new_handshake_at;
  std::optional<MonoTime> zero_key_material_at;
  std::optional<MonoTime> persistent_keepalive_at;
  int handshake_attempts = 0;
  bool need_another_keepalive = false;
  bool sent_lastminute_handshake = false;
  std::optional<MonoTime> last_sent_handshake;
  WallTime last_handshake{};
  std::minstd_rand jitter_rng;

  std::atomic<std::uint64_t> tx_bytes{0};  // atomics: the data path adds without mu
  std::atomic<std::uint64_t> rx_bytes{0};

 private:
  const Key public_key_;
};

}  // namespace wgbox::wireguard
