// A WireGuard device: peers, handshakes, timers and the data path between a
// Tun and a Bind. With threads on (the default) the device runs its own TUN
// reader, UDP receiver and timer threads; with threads off a caller drives it
// through ProcessTun, ProcessBind and ProcessTimers (tests, with a manual clock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "wireguard/allowedips.h"
#include "wireguard/config.h"
#include "wireguard/cookie.h"
#include "wireguard/logger.h"
#include "wireguard/peer.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/transport.h"
#include "wireguard/workers.h"

namespace wgbox::wireguard {


struct DeviceOptions {
  bool threads = true;
  const Clock* clock = &SystemClock::Instance();
};

class Device {
 public:
  // The device starts down. It shares the TUN device with whoever created it
  // (either may close it) and owns the bind; Close closes both.
  Device(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Binds the listen port and starts receiving. Idempotent.
  Status Up();
  Status Down();
  // Stops every thread and closes the bind and the TUN device. Idempotent.
  void Close();
  bool IsUp() const;
  const std::string& Name() const;

  // Applies a set request as one change; an error carries an errno code.
  Status Apply(const DeviceConfig& config);
  // The settings and live figures that a get request reports.
  DeviceConfig Snapshot() const;

  // Manual driving. Each call handles one batch from the source; returns the
  // number of packets handled.
  int ProcessTun();
  int ProcessBind();
  void ProcessTimers();

  // Whether the peer holds transport keys (for tests of expiry and zeroing).
  bool PeerHasKeypairs(const Key& public_key) const;
  std::uint16_t ListenPort() const;

 private:
  struct Buffers;
  struct IndexEntry {
    Peer* peer = nullptr;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };

  // Data path. Callers hold mu_ shared.
  void RouteBatch(std::span<Packet> batch);
  void ReceiveBatch(std::span<Packet> batch);
  bool ConsumeData(Packet& p, const std::shared_ptr<Keypair>& kp, std::uint64_t counter);
  void ReceiveHandshake(Packet& p, std::uint32_t type);
  bool UnderLoad(MonoTime now);

  // Per-peer steps; the caller holds peer.mu (and mu_ shared or exclusive).
  void SendInitiationLocked(Peer& peer, bool is_retry);
  void SendKeepaliveLocked(Peer& peer);
  void FlushStagedLocked(Peer& peer);
  void SendToPeerLocked(Peer& peer, std::uint8_t* data, std::size_t len);
  bool SealLocked(Peer& peer, std::uint8_t* buf, std::size_t plain_len, std::size_t* out_len);
  void AddKeypairLocked(Peer& peer, const SessionKeys& keys);
  void ReceivedWithKeypairLocked(Peer& peer, const std::shared_ptr<Keypair>& kp);
  void ZeroKeysLocked(Peer& peer);
  void ExpireCurrentKeypairLocked(Peer& peer);

  // Timer events, named as the kernel names them.
  void TimersDataSent(Peer& peer);
  void TimersDataReceived(Peer& peer);
  void TimersAnyAuthenticatedPacketSent(Peer& peer);
  void TimersAnyAuthenticatedPacketReceived(Peer& peer);
  void TimersAnyAuthenticatedPacketTraversal(Peer& peer);
  void TimersHandshakeInitiated(Peer& peer);
  void TimersHandshakeComplete(Peer& peer);
  void TimersSessionDerived(Peer& peer);
  void TimersTickLocked(Peer& peer, MonoTime now);

  // Index table.
  std::uint32_t NewIndex(Peer* peer);
  void RemoveIndex(std::uint32_t index);
  IndexEntry LookupIndex(std::uint32_t index) const;

  // Configuration; the caller holds mu_ exclusive.
  Peer* FindPeer(const Key& public_key) const;
  void RemovePeerLocked(Peer* peer);
  void SetPrivateKeyLocked(const Key& key);

  Status StartBind();  // holds state_mu_
  void StopBind();     // holds state_mu_
  void TunLoop();
  void BindLoop();
  void TimerLoop();

  std::shared_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  Logger log_;
  const Clock& clock_;
  const bool threads_;
  const std::size_t buffer_size_;

  std::mutex state_mu_;  // serialises Up, Down, Apply and Close; taken before mu_
  bool up_ = false;      // guarded by state_mu_
  bool closed_ = false;  // guarded by state_mu_
  std::atomic<bool> running_{false};  // the data path accepts packets

  mutable std::shared_mutex mu_;  // peers, allowed IPs, identity, settings
  StaticIdentity identity_;
  std::uint16_t listen_port_ = 0;
  std::uint16_t bound_port_ = 0;
  std::uint32_t fwmark_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;                // in the order they were added
  std::unordered_map<std::string, Peer*> peers_by_key_;     // public key bytes -> peer
  AllowedIPs allowed_ips_;
  CookieChecker cookie_checker_;
  RateLimiter rate_limiter_;

  mutable std::mutex index_mu_;
  std::unordered_map<std::uint32_t, IndexEntry> index_;  // guarded by index_mu_
  std::minstd_rand index_rng_;                           // guarded by index_mu_

  std::mutex load_mu_;
  MonoTime load_window_start_{};
  int load_window_count_ = 0;
  MonoTime under_load_until_{};

  std::unique_ptr<Buffers> tun_buffers_;
  std::unique_ptr<Buffers> bind_buffers_;
  std::unique_ptr<CryptoWorkers> tun_workers_;   // used by the TUN reader only
  std::unique_ptr<CryptoWorkers> bind_workers_;  // used by the UDP receiver only

  std::thread tun_thread_, bind_thread_, timer_thread_;
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool timer_stop_ = false;  // guarded by timer_mu_
};

}  // namespace wgbox::wireguard
