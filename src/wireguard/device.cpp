/*
 * Runs a WireGuard device. Packets read from the tun in batches are routed by destination through
 * the allowed-IPs trie, sealed with the peer's current keypair and sent on the bind. Datagrams
 * from the bind are either handshake messages, handled one by one, or data messages, found by
 * receiver index, opened, checked and written to the tun. Sealing and opening are spread over
 * CryptoWorkers, while per-peer bookkeeping stays on the reading thread under the peer's mu. Locks
 * nest as state_mu_, then mu_ (shared on packet paths, unique for configuration), then a peer's
 * mu, with index_mu_, load_mu_ and replay_mu held only briefly.
 */
#include "wireguard/device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace wgbox::wireguard {
namespace {

// The most packets read, sealed or opened in one pass; batch buffers are sized to it.
constexpr std::size_t kBatch = 64;
// Space in front of the plaintext for the data header, so a packet is sealed in place without
// copying.
constexpr std::size_t kHeadroom = sizeof(MessageDataHeader);
// Space after the plaintext for the AEAD tag and for padding growth.
constexpr std::size_t kTailroom = kTagLen + kPaddingMultiple;
// More handshake messages than this in one second puts the device under load
// for a second: then initiators must prove their address with a cookie.
constexpr int kUnderLoadHandshakesPerSecond = 64;

std::uint32_t RandomSeed() {
  std::uint32_t seed = 0;
  (void)crypto::RandomBytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed);
  return seed;
}

// Adds up to kRekeyTimeoutJitterMax of random milliseconds to handshake deadlines, drawn from the
// peer's own generator.
std::chrono::nanoseconds Jitter(Peer& peer) {
  return std::chrono::milliseconds(peer.jitter_rng() % kRekeyTimeoutJitterMax.count());
}

// Usable for sending only while younger than kRejectAfterTime and with its counter below
// kRejectAfterMessages.
bool Sendable(const Keypair* kp, MonoTime now) {
  return kp && now - kp->birthdate < kRejectAfterTime &&
         kp->send_counter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

// Pads the plaintext at buf + kHeadroom, writes the header and seals in place.
std::size_t SealData(Keypair& kp, std::uint64_t counter, std::uint8_t* buf, std::size_t plain_len, std::size_t mtu) {
  // Rounds up to a multiple of kPaddingMultiple through a mask, which needs a power of two; with
  // 16, a 100-byte packet pads to 112.
  std::size_t padded = (plain_len + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  // Padding never pushes a packet past the MTU but never cuts it: with an MTU of 1420, 1410 bytes
  // would round to 1424, so 1420 is used.
  if (padded > mtu) padded = std::max(plain_len, mtu);
  std::memset(buf + kHeadroom + plain_len, 0, padded - plain_len);
  MessageDataHeader h{Le32(kMessageData), Le32(kp.remote_index), Le64(counter)};
  std::memcpy(buf, &h, sizeof h);
  // The counter is the nonce and the associated data is empty; the tag lands after the padded
  // text, inside the tailroom.
  crypto::AeadSeal(buf + kHeadroom, crypto::Bytes(buf + kHeadroom, padded), counter, {}, kp.send_key.data());
  return kHeadroom + padded + kTagLen;
}

// The destination (source when !dst) address of an IP packet; 0 when it is not one.
int PacketAddress(const std::uint8_t* p, std::size_t len, bool dst, const std::uint8_t** addr) {
  // The top nibble is the IP version; the addresses sit at the standard header offsets, 12 and 16
  // for IPv4, 8 and 24 for IPv6.
  if (len >= 20 && (p[0] >> 4) == 4) {
    *addr = p + (dst ? 16 : 12);
    return 4;
  }
  if (len >= 40 && (p[0] >> 4) == 6) {
    *addr = p + (dst ? 24 : 8);
    return 16;
  }
  return 0;
}

// The length an IP packet claims, or 0 when it claims more than len bytes.
std::size_t InnerLength(const std::uint8_t* p, std::size_t len) {
  std::size_t n = 0;
  // IPv4 carries its total length in bytes 2 and 3, while IPv6 carries only the payload length in
  // bytes 4 and 5, so its 40-byte header is added.
  if ((p[0] >> 4) == 4) n = (std::size_t(p[2]) << 8) | p[3];
  else n = 40 + ((std::size_t(p[4]) << 8) | p[5]);
  return n <= len ? n : 0;
}

// Workers per direction besides the thread that read the batch.
unsigned CryptoThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  // Leaves one core for the thread that reads the batch and caps workers at three; a single core
  // gives none.
  return cores > 1 ? std::min(cores - 1, 3u) : 0;
}

}  // namespace

// Crypto work for one packet of a batch, done by any worker.
struct CryptoJob {
  Keypair* keypair;
  std::uint64_t counter;
  Packet* packet;
  Peer* peer;
  // Each job is written by one worker only: sealed_len on the way out, opened on the way in.
  std::size_t sealed_len = 0;
  bool opened = false;
};

// One direction's batch: buffers and job lists sized once, reused for every batch.
struct Device::Buffers {
  std::vector<std::uint8_t> storage;
  std::vector<Packet> in;
  std::vector<Packet> out;
  std::vector<CryptoJob> jobs;
  // Holding these shared_ptrs until the next batch keeps the raw keypair pointers in jobs valid
  // while workers use them.
  std::vector<std::shared_ptr<Keypair>> keypairs;  // keeps the jobs' keypairs alive

  explicit Buffers(std::size_t size) : storage(size * kBatch), in(kBatch), out() {
    out.reserve(kBatch);
    jobs.reserve(kBatch);
    keypairs.reserve(kBatch);
  }
  std::uint8_t* Slot(std::size_t i, std::size_t size) { return storage.data() + i * size; }
};

Device::Device(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      clock_(*options.clock),
      threads_(options.threads),
      buffer_size_(static_cast<std::size_t>(std::max(tun_->Mtu(), 1500)) + kHeadroom + kTailroom + 32),
      cookie_checker_(clock_),
      index_rng_(RandomSeed()),
      tun_buffers_(std::make_unique<Buffers>(buffer_size_)),
      bind_buffers_(std::make_unique<Buffers>(buffer_size_)),
      tun_workers_(std::make_unique<CryptoWorkers>(threads_ ? CryptoThreads() : 0)),
      bind_workers_(std::make_unique<CryptoWorkers>(threads_ ? CryptoThreads() : 0)) {
  // The bind thread is started later, by StartBind, once a socket exists.
  if (threads_) {
    tun_thread_ = std::thread([this] { TunLoop(); });
    timer_thread_ = std::thread([this] { TimerLoop(); });
  }
}

Device::~Device() { Close(); }

const std::string& Device::Name() const { return tun_->Name(); }

bool Device::IsUp() const { return running_.load(); }

std::uint16_t Device::ListenPort() const {
  std::shared_lock lock(mu_);
  return listen_port_;
}

// ---- Lifecycle ----

Status Device::StartBind() {
  // The bind returns the port actually opened, so a listen port of 0 is replaced by the one the
  // system chose.
  auto port = bind_->Open(listen_port_);
  if (!port) return std::move(port).error();
  {
    std::unique_lock lock(mu_);
    listen_port_ = *port;
    bound_port_ = *port;
  }
  if (fwmark_) {
    if (auto st = bind_->SetMark(fwmark_); !st) {
      // A failed mark closes the new socket again, so Up leaves the device down with nothing
      // bound.
      bind_->Close();
      return st;
    }
  }
  if (threads_) bind_thread_ = std::thread([this] { BindLoop(); });
  return {};
}

void Device::StopBind() {
  // The socket is closed before the join, because BindLoop only ends once Receive reports an error
  // or zero.
  bind_->Close();
  if (bind_thread_.joinable()) bind_thread_.join();
  std::unique_lock lock(mu_);
  bound_port_ = 0;
}

Status Device::Up() {
  std::lock_guard state(state_mu_);
  // A closed device cannot come up again.
  if (closed_) return Error("device closed", EBADF);
  if (up_) return {};
  if (auto st = StartBind(); !st) return st;
  up_ = true;
  // running_ becomes true only after the socket is bound, so the packet paths and timers never run
  // without one.
  running_ = true;
  log_.Verbosef("Interface state was Down, requested Up, now Up");
  std::shared_lock lock(mu_);
  for (auto& peer : peers_) {
    std::lock_guard pl(peer->mu);
    // Persistent keepalives go out at once; with no usable keypair, the flush starts a handshake
    // instead.
    if (peer->persistent_keepalive_interval) SendKeepaliveLocked(*peer);
  }
  return {};
}

Status Device::Down() {
  std::lock_guard state(state_mu_);
  if (!up_) return {};
  // Clearing running_ before the socket closes stops the packet paths and timers from sending
  // during the teardown.
  running_ = false;
  StopBind();
  up_ = false;
  std::shared_lock lock(mu_);
  for (auto& peer : peers_) {
    std::lock_guard pl(peer->mu);
    // Down forgets all session state and deadlines, so the next Up starts over with fresh
    // handshakes.
    ZeroKeysLocked(*peer);
    peer->staged.clear();
    peer->retransmit_handshake_at.reset();
    peer->send_keepalive_at.reset();
    peer->new_handshake_at.reset();
    peer->zero_key_material_at.reset();
    peer->persistent_keepalive_at.reset();
  }
  log_.Verbosef("Interface state was Up, requested Down, now Down");
  return {};
}

void Device::Close() {
  std::lock_guard state(state_mu_);
  if (closed_) return;
  closed_ = true;
  running_ = false;
  if (up_) StopBind();
  up_ = false;
  bind_->Close();
  // Closing the tun is what lets TunLoop's Read return a failure, so the join below can finish.
  tun_->Close();
  if (tun_thread_.joinable()) tun_thread_.join();
  {
    std::lock_guard tl(timer_mu_);
    // Set under timer_mu_ so TimerLoop cannot miss it between its check and its wait.
    timer_stop_ = true;
  }
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  std::unique_lock lock(mu_);
  while (!peers_.empty()) RemovePeerLocked(peers_.back().get());
  log_.Verbosef("Device closed");
}

// ---- Threads ----

void Device::TunLoop() {
  for (;;) {
    if (ProcessTun() < 0) return;
  }
}

void Device::BindLoop() {
  for (;;) {
    if (ProcessBind() < 0) return;
  }
}

void Device::TimerLoop() {
  std::unique_lock lock(timer_mu_);
  while (!timer_stop_) {
    timer_cv_.wait_for(lock, std::chrono::milliseconds(100));
    // timer_mu_ is released during the tick, so Close can set timer_stop_ and notify while timers
    // run.
    lock.unlock();
    ProcessTimers();
    lock.lock();
  }
}

int Device::ProcessTun() {
  Buffers& b = *tun_buffers_;
  for (std::size_t i = 0; i < kBatch; ++i) {
    // Plaintext starts after the headroom, so the header fits in front; cap leaves the tailroom
    // free for padding and tag.
    b.in[i].data = b.Slot(i, buffer_size_) + kHeadroom;
    b.in[i].cap = buffer_size_ - kHeadroom - kTailroom;
    b.in[i].len = 0;
  }
  int n = tun_->Read(b.in);
  // Interrupted or empty reads return 0 to be retried. Any other failure ends TunLoop in threaded
  // mode and is otherwise handed back to the caller.
  if (n == -EINTR || n == -EAGAIN) return 0;
  if (n <= 0) return threads_ ? -1 : n;
  std::shared_lock lock(mu_);
  RouteBatch(std::span(b.in.data(), static_cast<std::size_t>(n)));
  return n;
}

int Device::ProcessBind() {
  Buffers& b = *bind_buffers_;
  for (std::size_t i = 0; i < kBatch; ++i) {
    // Received datagrams fill the whole slot, header included; the ciphertext is opened in place
    // after the header.
    b.in[i].data = b.Slot(i, buffer_size_);
    b.in[i].cap = buffer_size_;
    b.in[i].len = 0;
  }
  int n = bind_->Receive(b.in);
  if (n == -EINTR || n == -EAGAIN) return 0;
  if (n <= 0) return threads_ ? -1 : n;
  std::shared_lock lock(mu_);
  ReceiveBatch(std::span(b.in.data(), static_cast<std::size_t>(n)));
  return n;
}

void Device::ProcessTimers() {
  if (!running_) return;
  std::shared_lock lock(mu_);
  MonoTime now = clock_.Now();
  for (auto& peer : peers_) {
    std::lock_guard pl(peer->mu);
    TimersTickLocked(*peer, now);
  }
}

// ---- Outgoing data ----

void Device::RouteBatch(std::span<Packet> batch) {
  if (!running_) return;
  Buffers& b = *tun_buffers_;
  b.out.clear();
  b.jobs.clear();
  b.keypairs.clear();
  MonoTime now = clock_.Now();
  std::size_t mtu = static_cast<std::size_t>(tun_->Mtu());
  for (Packet& p : batch) {
    const std::uint8_t* dst;
    int family = PacketAddress(p.data, p.len, true, &dst);
    // Packets that are not IP, or whose destination maps to no peer, are dropped.
    if (!family) continue;
    Peer* peer = allowed_ips_.Lookup(dst, family);
    if (!peer) continue;
    std::shared_ptr<Keypair> kp;
    std::uint64_t counter = 0;
    {
      std::lock_guard pl(peer->mu);
      if (Sendable(peer->current.get(), now) && peer->endpoint) {
        kp = peer->current;
        // The counter is taken under the peer's lock, so every packet on a keypair gets its own
        // nonce.
        counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
      }
      if (!kp || counter >= kRejectAfterMessages) {
        // Without a usable keypair or endpoint, the packet is queued, dropping the oldest once
        // kMaxStagedPackets are waiting, and a handshake is asked for.
        if (peer->staged.size() >= kMaxStagedPackets) peer->staged.pop_front();
        peer->staged.emplace_back(p.data, p.data + p.len);
        SendInitiationLocked(*peer, false);
        continue;
      }
      // The endpoint is copied into the packet because the peer's lock is released before sealing
      // and sending.
      p.endpoint = *peer->endpoint;
      TimersAnyAuthenticatedPacketTraversal(*peer);
      TimersAnyAuthenticatedPacketSent(*peer);
      TimersDataSent(*peer);
      // Keep the key fresh: rekey after enough messages, or, as initiator, after enough time.
      if (counter > kRekeyAfterMessages || (kp->initiator && now - kp->birthdate >= kRekeyAfterTime))
        SendInitiationLocked(*peer, false);
    }
    b.jobs.push_back(CryptoJob{kp.get(), counter, &p, peer});
    b.keypairs.push_back(std::move(kp));
  }
  auto seal = [&](std::size_t i) {
    CryptoJob& j = b.jobs[i];
    // The header is written at data - kHeadroom, the start of the packet's slot.
    j.sealed_len = SealData(*j.keypair, j.counter, j.packet->data - kHeadroom, j.packet->len, mtu);
  };
  tun_workers_->ForEach(b.jobs.size(), seal);
  for (CryptoJob& j : b.jobs) {
    j.peer->tx_bytes.fetch_add(j.sealed_len, std::memory_order_relaxed);
    b.out.push_back(Packet{j.packet->data - kHeadroom, j.sealed_len, j.sealed_len, j.packet->endpoint});
  }
  if (!b.out.empty()) bind_->Send(b.out);
}

void Device::SendToPeerLocked(Peer& peer, std::uint8_t* data, std::size_t len) {
  // Nothing is sent, or counted in tx_bytes, without an endpoint or while the device is down.
  if (!peer.endpoint || !running_) return;
  Packet p{data, len, len, *peer.endpoint};
  bind_->Send(std::span(&p, 1));
  peer.tx_bytes.fetch_add(len, std::memory_order_relaxed);
}

void Device::FlushStagedLocked(Peer& peer) {
  MonoTime now = clock_.Now();
  Keypair* kp = peer.current.get();
  // Without a usable keypair or endpoint, the queue is kept and a handshake is asked for; it is
  // flushed once a session is in use.
  if (!Sendable(kp, now) || !peer.endpoint) {
    SendInitiationLocked(peer, false);
    return;
  }
  std::vector<std::uint8_t> buf(buffer_size_);
  std::size_t mtu = static_cast<std::size_t>(tun_->Mtu());
  while (!peer.staged.empty()) {
    auto& plain = peer.staged.front();
    std::uint64_t counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    // If the counter runs out part way through, the remaining packets stay queued for the next
    // session.
    if (counter >= kRejectAfterMessages) {
      SendInitiationLocked(peer, false);
      return;
    }
    // Capping at the buffer's plaintext capacity keeps the copy inside the scratch buffer.
    std::size_t n = std::min(plain.size(), buffer_size_ - kHeadroom - kTailroom);
    std::memcpy(buf.data() + kHeadroom, plain.data(), n);
    std::size_t len = SealData(*kp, counter, buf.data(), n, mtu);
    TimersAnyAuthenticatedPacketTraversal(peer);
    TimersAnyAuthenticatedPacketSent(peer);
    // An empty entry is a keepalive: it is sealed with zero length and does not arm the data-sent
    // timer.
    if (n) TimersDataSent(peer);
    SendToPeerLocked(peer, buf.data(), len);
    peer.staged.pop_front();
  }
  if (kp->send_counter.load() > kRekeyAfterMessages || (kp->initiator && now - kp->birthdate >= kRekeyAfterTime))
    SendInitiationLocked(peer, false);
}

void Device::SendKeepaliveLocked(Peer& peer) {
  // An empty entry is added only when nothing is queued, since any queued packet already gives the
  // peer an authenticated message.
  if (peer.staged.empty()) peer.staged.emplace_back();
  FlushStagedLocked(peer);
}

void Device::SendInitiationLocked(Peer& peer, bool is_retry) {
  // A fresh request resets the attempt count, while retries from the timer keep counting.
  if (!is_retry) peer.handshake_attempts = 0;
  MonoTime now = clock_.Now();
  if (!running_ || !identity_.has_private) return;
  // At most one initiation per peer goes out every kRekeyTimeout.
  if (peer.last_sent_handshake && now - *peer.last_sent_handshake < kRekeyTimeout) return;
  peer.last_sent_handshake = now;
  // The previous handshake's index is dropped, so a late response to it no longer matches.
  if (peer.handshake.local_index) RemoveIndex(peer.handshake.local_index);
  // The index is registered with no keypair, which is how a response is told apart from data in
  // ReceiveHandshake.
  std::uint32_t index = NewIndex(&peer);
  MessageInitiation msg;
  if (!CreateInitiation(&msg, peer.handshake, identity_, index, clock_.WallNow())) {
    RemoveIndex(index);
    peer.handshake.Clear();
    return;
  }
  if (log_.level >= Logger::Level::kVerbose)
    log_.Verbosef("peer({}) - Sending handshake initiation", crypto::KeyToBase64(peer.public_key()));
  auto* bytes = reinterpret_cast<std::uint8_t*>(&msg);
  // The macs are added last because they cover the rest of the message.
  peer.cookie.AddMacs(bytes, sizeof msg, now);
  TimersAnyAuthenticatedPacketTraversal(peer);
  TimersAnyAuthenticatedPacketSent(peer);
  SendToPeerLocked(peer, bytes, sizeof msg);
  TimersHandshakeInitiated(peer);
}

// ---- Incoming ----

void Device::ReceiveBatch(std::span<Packet> batch) {
  if (!running_) return;
  Buffers& b = *bind_buffers_;
  b.out.clear();
  b.jobs.clear();
  b.keypairs.clear();
  MonoTime now = clock_.Now();
  for (Packet& p : batch) {
    std::uint32_t type = MessageTypeOf(p.data, p.len);
    if (type == kMessageData && p.len >= kDataMinSize) {
      MessageDataHeader h;
      std::memcpy(&h, p.data, sizeof h);
      IndexEntry entry = LookupIndex(Le32(h.receiver_index));
      Keypair* kp = entry.keypair.get();
      // Unknown indices and keypairs past kRejectAfterTime are dropped before any decryption work.
      if (!kp || now - kp->birthdate >= kRejectAfterTime) continue;
      b.jobs.push_back(CryptoJob{kp, Le64(h.counter), &p, kp->peer});
      b.keypairs.push_back(std::move(entry.keypair));
    } else if ((type == kMessageInitiation && p.len == sizeof(MessageInitiation)) ||
               (type == kMessageResponse && p.len == sizeof(MessageResponse)) ||
               (type == kMessageCookieReply && p.len == sizeof(MessageCookieReply))) {
      // Handshake messages are handled here on the reading thread, before the batch's data is
      // opened.
      ReceiveHandshake(p, type);
    }
  }
  auto open = [&](std::size_t i) {
    CryptoJob& j = b.jobs[i];
    std::uint8_t* sealed = j.packet->data + kHeadroom;
    j.opened = crypto::AeadOpen(sealed, crypto::Bytes(sealed, j.packet->len - kHeadroom), j.counter, {},
                                j.keypair->receive_key.data());
  };
  bind_workers_->ForEach(b.jobs.size(), open);
  for (std::size_t i = 0; i < b.jobs.size(); ++i) {
    CryptoJob& j = b.jobs[i];
    // Only packets that opened and passed every check reach the tun, in their batch order.
    if (j.opened && ConsumeData(*j.packet, b.keypairs[i], j.counter)) b.out.push_back(*j.packet);
  }
  if (!b.out.empty()) tun_->Write(b.out);
}

// An authenticated data message: replay check, session confirmation, roaming,
// timers, then the inner packet's own checks.
bool Device::ConsumeData(Packet& p, const std::shared_ptr<Keypair>& keypair, std::uint64_t counter) {
  Keypair* kp = keypair.get();
  {
    std::lock_guard rl(kp->replay_mu);
    // The replay window is checked only after the tag has been verified, so forged counters cannot
    // move it.
    if (!kp->replay.Validate(counter)) return false;
  }
  MonoTime now = clock_.Now();
  Peer& peer = *kp->peer;
  // The plaintext length excludes header and tag; zero marks a keepalive.
  std::size_t plain_len = p.len - kHeadroom - kTagLen;
  {
    std::lock_guard pl(peer.mu);
    // The first authenticated packet on the peer's next keypair promotes it to current.
    ReceivedWithKeypairLocked(peer, keypair);
    // The endpoint follows the source of the latest authenticated packet, so the peer may roam.
    peer.endpoint = p.endpoint;
    // Keep the key fresh: the initiator renews shortly before the receiving key expires.
    if (peer.current.get() == kp && kp->initiator && !peer.sent_lastminute_handshake &&
        now - kp->birthdate >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      peer.sent_lastminute_handshake = true;
      SendInitiationLocked(peer, false);
    }
    TimersAnyAuthenticatedPacketReceived(peer);
    TimersAnyAuthenticatedPacketTraversal(peer);
    // rx_bytes counts whole datagrams, keepalives included.
    peer.rx_bytes.fetch_add(p.len, std::memory_order_relaxed);
    if (plain_len == 0) return false;  // keepalive
    TimersDataReceived(peer);
  }
  const std::uint8_t* inner = p.data + kHeadroom;
  const std::uint8_t* src;
  int family = PacketAddress(inner, plain_len, false, &src);
  if (!family) return false;
  // The length the inner packet claims drops the padding; a claim larger than the plaintext
  // rejects the packet.
  std::size_t inner_len = InnerLength(inner, plain_len);
  // The inner source must map back to this same peer in the allowed-IPs trie.
  if (!inner_len || allowed_ips_.Lookup(src, family) != &peer) return false;
  p.data += kHeadroom;
  p.len = inner_len;
  return true;
}

// Counts handshake messages in one-second windows: from the 65th message in a window, the device
// stays under load until one second after the latest such message.
bool Device::UnderLoad(MonoTime now) {
  std::lock_guard lock(load_mu_);
  if (now - load_window_start_ >= std::chrono::seconds(1)) {
    load_window_start_ = now;
    load_window_count_ = 0;
  }
  if (++load_window_count_ > kUnderLoadHandshakesPerSecond) under_load_until_ = now + std::chrono::seconds(1);
  return now < under_load_until_;
}

void Device::ReceiveHandshake(Packet& p, std::uint32_t type) {
  MonoTime now = clock_.Now();
  if (type == kMessageCookieReply) {
    MessageCookieReply reply;
    std::memcpy(&reply, p.data, sizeof reply);
    IndexEntry entry = LookupIndex(Le32(reply.receiver_index));
    // A cookie reply for an unknown index is ignored.
    if (!entry.peer) return;
    std::lock_guard pl(entry.peer->mu);
    if (entry.peer->cookie.ConsumeReply(reply, now))
      log_.Verbosef("Received cookie reply");
    return;
  }
  // mac1 is checked before any other work on initiations and responses.
  if (!cookie_checker_.CheckMac1(p.data, p.len)) {
    log_.Verbosef("Received handshake message with invalid mac1 from {}", p.endpoint.ToString());
    return;
  }
  if (UnderLoad(now)) {
    // Under load, a message without a valid mac2 gets a cookie reply instead of processing; the
    // sender index at offset 4 becomes the reply's receiver index.
    if (!cookie_checker_.CheckMac2(p.data, p.len, p.endpoint)) {
      std::uint32_t sender;
      std::memcpy(&sender, p.data + 4, 4);
      MessageCookieReply reply;
      cookie_checker_.CreateReply(&reply, p.data, p.len, Le32(sender), p.endpoint);
      Packet out{reinterpret_cast<std::uint8_t*>(&reply), sizeof reply, sizeof reply, p.endpoint};
      bind_->Send(std::span(&out, 1));
      return;
    }
    // Even with a valid mac2, handshakes under load are rate-limited per source address.
    if (!rate_limiter_.Allow(p.endpoint.ip, now)) return;
  }

  if (type == kMessageInitiation) {
    MessageInitiation msg;
    std::memcpy(&msg, p.data, sizeof msg);
    ConsumedInitiation c;
    // The first stage recovers the initiator's static key without any peer lock, so the peer can
    // be found before locking it.
    if (!ConsumeInitiationStatic(msg, identity_, &c)) return;
    Peer* peer = FindPeer(c.remote_static);
    if (!peer) return;
    std::lock_guard pl(peer->mu);
    std::uint32_t stale_index = peer->handshake.local_index;
    if (!ConsumeInitiationPeer(msg, c, peer->handshake, now)) {
      log_.Verbosef("Invalid handshake initiation from {}", p.endpoint.ToString());
      return;
    }
    // An earlier handshake's index is removed only once the new initiation has been accepted.
    if (stale_index) RemoveIndex(stale_index);
    peer->endpoint = p.endpoint;
    peer->rx_bytes.fetch_add(p.len, std::memory_order_relaxed);
    TimersAnyAuthenticatedPacketReceived(*peer);
    TimersAnyAuthenticatedPacketTraversal(*peer);
    std::uint32_t index = NewIndex(peer);
    MessageResponse resp;
    SessionKeys keys;
    // Both the response and the session keys must succeed; otherwise the new index is freed and
    // the handshake state cleared.
    if (!CreateResponse(&resp, peer->handshake, identity_, index) || !BeginSession(peer->handshake, &keys)) {
      RemoveIndex(index);
      peer->handshake.Clear();
      return;
    }
    // As responder, the keypair goes to next and is not used for sending until data arrives on it.
    AddKeypairLocked(*peer, keys);
    TimersSessionDerived(*peer);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&resp);
    peer->cookie.AddMacs(bytes, sizeof resp, now);
    TimersAnyAuthenticatedPacketTraversal(*peer);
    TimersAnyAuthenticatedPacketSent(*peer);
    SendToPeerLocked(*peer, bytes, sizeof resp);
    return;
  }

  MessageResponse msg;
  std::memcpy(&msg, p.data, sizeof msg);
  IndexEntry entry = LookupIndex(Le32(msg.receiver_index));
  // Only an index still belonging to a pending handshake matches; a session keypair's index is
  // refused.
  if (!entry.peer || entry.keypair) return;
  Peer& peer = *entry.peer;
  std::lock_guard pl(peer.mu);
  SessionKeys keys;
  if (!ConsumeResponse(msg, peer.handshake, identity_) || !BeginSession(peer.handshake, &keys)) {
    log_.Verbosef("Invalid handshake response from {}", p.endpoint.ToString());
    return;
  }
  AddKeypairLocked(peer, keys);
  peer.endpoint = p.endpoint;
  peer.rx_bytes.fetch_add(p.len, std::memory_order_relaxed);
  TimersSessionDerived(peer);
  TimersHandshakeComplete(peer);
  TimersAnyAuthenticatedPacketReceived(peer);
  TimersAnyAuthenticatedPacketTraversal(peer);
  // Confirms the session at once: staged packets if any, else a keepalive.
  SendKeepaliveLocked(peer);
}

// ---- Keypairs ----

void Device::AddKeypairLocked(Peer& peer, const SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>();
  kp->send_key = keys.send;
  kp->receive_key = keys.receive;
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  kp->initiator = keys.initiator;
  kp->birthdate = clock_.Now();
  kp->peer = &peer;
  {
    std::lock_guard il(index_mu_);
    // The keypair is indexed before the slots rotate, so data using it can be matched at once.
    index_[kp->local_index] = IndexEntry{&peer, kp};
  }
  auto drop = [&](std::shared_ptr<Keypair>& slot) {
    if (slot) RemoveIndex(slot->local_index);
    slot.reset();
  };
  if (kp->initiator) {
    // A confirmed session replaces the unconfirmed next one, which becomes previous.
    if (peer.next) {
      // With previous A, current B and next C, A and B are dropped, C becomes previous and the new
      // keypair becomes current.
      drop(peer.previous);
      peer.previous = std::move(peer.next);
      drop(peer.current);
    } else {
      // Without a next keypair, previous is dropped and current moves down to previous.
      drop(peer.previous);
      peer.previous = std::move(peer.current);
    }
    peer.current = std::move(kp);
  } else {
    // The responder waits for the first data message before using the session.
    drop(peer.next);
    peer.next = std::move(kp);
    drop(peer.previous);
  }
}

void Device::ReceivedWithKeypairLocked(Peer& peer, const std::shared_ptr<Keypair>& kp) {
  // Only the first packet on next rotates the slots; later ones return here.
  if (kp != peer.next) return;
  if (peer.previous) RemoveIndex(peer.previous->local_index);
  peer.previous = std::move(peer.current);
  peer.current = std::move(peer.next);
  TimersHandshakeComplete(peer);
  // Staged packets go out with the newly confirmed keypair.
  FlushStagedLocked(peer);
}

void Device::ZeroKeysLocked(Peer& peer) {
  for (auto* slot : {&peer.previous, &peer.current, &peer.next}) {
    if (*slot) RemoveIndex((*slot)->local_index);
    slot->reset();
  }
  // The pending handshake's index is dropped along with the three keypairs.
  if (peer.handshake.local_index) RemoveIndex(peer.handshake.local_index);
  peer.handshake.Clear();
}

void Device::ExpireCurrentKeypairLocked(Peer& peer) {
  // Exhausting the send counters makes Sendable fail, so the next send asks for a handshake, while
  // receiving on these keypairs continues until they age out.
  if (peer.current) peer.current->send_counter.store(kRejectAfterMessages);
  if (peer.next) peer.next->send_counter.store(kRejectAfterMessages);
}

bool Device::PeerHasKeypairs(const Key& public_key) const {
  std::shared_lock lock(mu_);
  Peer* peer = FindPeer(public_key);
  if (!peer) return false;
  std::lock_guard pl(peer->mu);
  return peer->previous || peer->current || peer->next;
}

// ---- Timers ----

void Device::TimersDataSent(Peer& peer) {
  // Armed only if not already pending, and cancelled by any authenticated packet received.
  if (!peer.new_handshake_at)
    peer.new_handshake_at = clock_.Now() + kKeepaliveTimeout + kRekeyTimeout + Jitter(peer);
}

void Device::TimersDataReceived(Peer& peer) {
  // A keepalive goes out kKeepaliveTimeout after data arrives unless something is sent first; data
  // arriving while one is pending asks for another.
  if (!peer.send_keepalive_at) peer.send_keepalive_at = clock_.Now() + kKeepaliveTimeout;
  else peer.need_another_keepalive = true;
}

void Device::TimersAnyAuthenticatedPacketSent(Peer& peer) { peer.send_keepalive_at.reset(); }

void Device::TimersAnyAuthenticatedPacketReceived(Peer& peer) { peer.new_handshake_at.reset(); }

void Device::TimersAnyAuthenticatedPacketTraversal(Peer& peer) {
  // Every authenticated packet, in either direction, pushes the persistent keepalive back by a
  // full interval.
  if (peer.persistent_keepalive_interval)
    peer.persistent_keepalive_at = clock_.Now() + std::chrono::seconds(peer.persistent_keepalive_interval);
}

void Device::TimersHandshakeInitiated(Peer& peer) {
  peer.retransmit_handshake_at = clock_.Now() + kRekeyTimeout + Jitter(peer);
}

void Device::TimersHandshakeComplete(Peer& peer) {
  peer.retransmit_handshake_at.reset();
  peer.handshake_attempts = 0;
  peer.sent_lastminute_handshake = false;
  // last_handshake is wall-clock time, for reporting; the deadlines use the monotonic clock.
  peer.last_handshake = clock_.WallNow();
}

void Device::TimersSessionDerived(Peer& peer) {
  // Key material is zeroed three times kRejectAfterTime after the latest session was derived.
  peer.zero_key_material_at = clock_.Now() + kRejectAfterTime * 3;
}

void Device::TimersTickLocked(Peer& peer, MonoTime now) {
  // A due deadline fires once and is cleared before its action runs.
  auto due = [&](std::optional<MonoTime>& t) {
    if (!t || now < *t) return false;
    t.reset();
    return true;
  };
  if (due(peer.retransmit_handshake_at)) {
    // After kMaxTimerHandshakes retries, the peer stops retrying, drops its queue and schedules
    // its keys to be zeroed if nothing else has.
    if (peer.handshake_attempts > kMaxTimerHandshakes) {
      log_.Verbosef("Handshake did not complete after {} attempts, giving up", kMaxTimerHandshakes + 2);
      peer.staged.clear();
      if (!peer.zero_key_material_at) peer.zero_key_material_at = now + kRejectAfterTime * 3;
    } else {
      ++peer.handshake_attempts;
      log_.Verbosef("Handshake did not complete after {} seconds, retrying (try {})",
                    kRekeyTimeout.count(), peer.handshake_attempts + 1);
      SendInitiationLocked(peer, true);
    }
  }
  if (due(peer.send_keepalive_at)) {
    SendKeepaliveLocked(peer);
    // If more data came in while this keepalive was pending, one more is scheduled.
    if (peer.need_another_keepalive) {
      peer.need_another_keepalive = false;
      peer.send_keepalive_at = now + kKeepaliveTimeout;
    }
  }
  if (due(peer.new_handshake_at)) {
    log_.Verbosef("Retrying handshake because we stopped hearing back after {} seconds",
                  (kKeepaliveTimeout + kRekeyTimeout).count());
    SendInitiationLocked(peer, false);
  }
  if (due(peer.zero_key_material_at)) ZeroKeysLocked(peer);
  // The interval is checked again because Apply may have turned it off since the deadline was set.
  if (due(peer.persistent_keepalive_at) && peer.persistent_keepalive_interval) SendKeepaliveLocked(peer);
}

// ---- Index table ----

std::uint32_t Device::NewIndex(Peer* peer) {
  std::lock_guard lock(index_mu_);
  for (;;) {
    std::uint32_t index = static_cast<std::uint32_t>(index_rng_()) ^ (static_cast<std::uint32_t>(index_rng_()) << 16);
    // Zero is skipped because elsewhere it stands for "no index", as the truthiness tests on
    // handshake.local_index show.
    if (index == 0 || index_.count(index)) continue;
    index_.emplace(index, IndexEntry{peer, nullptr});
    return index;
  }
}

void Device::RemoveIndex(std::uint32_t index) {
  std::lock_guard lock(index_mu_);
  index_.erase(index);
}

Device::IndexEntry Device::LookupIndex(std::uint32_t index) const {
  std::lock_guard lock(index_mu_);
  auto it = index_.find(index);
  // A missing index yields an entry with a null peer and a null keypair.
  return it == index_.end() ? IndexEntry{} : it->second;
}

// ---- Configuration ----

namespace {
// Public keys are not secret: a plain map look-up is fine.
std::string KeyBytes(const Key& key) { return std::string(reinterpret_cast<const char*>(key.data()), key.size()); }
}  // namespace

Peer* Device::FindPeer(const Key& public_key) const {
  // The key's raw bytes are the map key.
  auto it = peers_by_key_.find(KeyBytes(public_key));
  return it == peers_by_key_.end() ? nullptr : it->second;
}

void Device::RemovePeerLocked(Peer* peer) {
  {
    std::lock_guard pl(peer->mu);
    ZeroKeysLocked(*peer);
  }
  // The peer leaves the trie and the key map before it is freed, since both hold raw pointers to
  // it.
  allowed_ips_.RemoveByPeer(peer);
  peers_by_key_.erase(KeyBytes(peer->public_key()));
  std::erase_if(peers_, [&](const auto& p) { return p.get() == peer; });
}

void Device::SetPrivateKeyLocked(const Key& key) {
  // Setting the same key again changes nothing and keeps the running sessions.
  if (identity_.has_private && identity_.private_key.Equals(key)) return;
  Key pub;
  // A zero key, or one whose public key cannot be derived, leaves the device without a private key
  // and with a zero public key.
  identity_.has_private = !key.IsZero();
  if (identity_.has_private) {
    auto derived = crypto::PublicKey(key);
    identity_.has_private = derived.ok();
    if (derived) pub = *derived;
  }
  identity_.private_key = key;
  identity_.public_key = pub;
  // The cookie checker is rekeyed to the new public key, which is zero when the device has none.
  cookie_checker_.Init(pub);
  // A peer with our own public key cannot exist.
  if (identity_.has_private)
    if (Peer* self = FindPeer(pub)) RemovePeerLocked(self);
  for (auto& peer : peers_) {
    std::lock_guard pl(peer->mu);
    // Precomputed handshake state depends on the device's identity; current sessions are expired
    // so that new handshakes use the new key.
    peer->handshake.Precompute(identity_);
    ExpireCurrentKeypairLocked(*peer);
  }
}

Status Device::Apply(const DeviceConfig& config) {
  std::lock_guard state(state_mu_);
  if (closed_) return Error("device closed", EBADF);
  bool rebind = false, remark = false;
  std::vector<Key> keepalive_now;  // keys, not pointers: a later entry may remove the peer
  {
    std::unique_lock lock(mu_);
    if (config.private_key) SetPrivateKeyLocked(*config.private_key);
    // A new port is bound now only when the device is up; otherwise Up binds it later.
    if (config.listen_port && *config.listen_port != listen_port_) {
      listen_port_ = *config.listen_port;
      rebind = up_;
    }
    if (config.fwmark && *config.fwmark != fwmark_) {
      fwmark_ = *config.fwmark;
      remark = up_;
    }
    // replace_peers removes every peer before the listed ones are applied.
    if (config.replace_peers)
      while (!peers_.empty()) RemovePeerLocked(peers_.back().get());
    for (const PeerConfig& pc : config.peers) {
      Peer* peer = FindPeer(pc.public_key);
      if (pc.remove) {
        if (peer) RemovePeerLocked(peer);
        continue;
      }
      if (!peer) {
        // update_only never creates a peer, and a peer with the device's own public key is
        // skipped.
        if (pc.update_only) continue;
        if (identity_.has_private && identity_.public_key.Equals(pc.public_key)) continue;
        // Hitting the peer limit returns at once, leaving the earlier entries of this request
        // applied.
        if (peers_.size() >= kMaxPeers) return Error("too many peers", ENOSPC);
        auto fresh = std::make_unique<Peer>(pc.public_key);
        fresh->handshake.remote_static = pc.public_key;
        fresh->handshake.Precompute(identity_);
        fresh->cookie.Init(pc.public_key);
        fresh->jitter_rng.seed(RandomSeed());
        peer = fresh.get();
        peers_by_key_.emplace(KeyBytes(pc.public_key), peer);
        peers_.push_back(std::move(fresh));
      }
      std::lock_guard pl(peer->mu);
      if (pc.preshared_key) peer->handshake.preshared_key = *pc.preshared_key;
      if (pc.endpoint) peer->endpoint = *pc.endpoint;
      if (pc.persistent_keepalive_interval) {
        bool was_off = peer->persistent_keepalive_interval == 0;
        peer->persistent_keepalive_interval = *pc.persistent_keepalive_interval;
        // A keepalive is sent after the locks are released, and only when the interval goes from
        // off to on.
        if (was_off && peer->persistent_keepalive_interval) keepalive_now.push_back(pc.public_key);
        if (!peer->persistent_keepalive_interval) peer->persistent_keepalive_at.reset();
      }
      // Without replace_allowed_ips, the listed networks are added to those the peer already has.
      if (pc.replace_allowed_ips) allowed_ips_.RemoveByPeer(peer);
      for (const auto& net : pc.allowed_ips) allowed_ips_.Insert(net, peer);
    }
  }
  if (remark) {
    // The mark is set after mu_ is released, on the socket that is already open.
    if (auto st = bind_->SetMark(fwmark_); !st) return st;
  }
  if (rebind) {
    // The socket is replaced with running_ cleared; if binding fails, the device is left down.
    running_ = false;
    StopBind();
    if (auto st = StartBind(); !st) {
      up_ = false;
      return st;
    }
    running_ = true;
  }
  if (up_ && !keepalive_now.empty()) {
    std::shared_lock lock(mu_);
    for (const Key& key : keepalive_now) {
      // Peers are found again by key because a later entry in the request may have removed one.
      Peer* peer = FindPeer(key);
      if (!peer) continue;
      std::lock_guard pl(peer->mu);
      SendKeepaliveLocked(*peer);
    }
  }
  return {};
}

DeviceConfig Device::Snapshot() const {
  std::shared_lock lock(mu_);
  DeviceConfig c;
  // A missing private key, a zero port and a zero mark are left out of the snapshot.
  if (identity_.has_private) c.private_key = identity_.private_key;
  if (listen_port_) c.listen_port = listen_port_;
  if (fwmark_) c.fwmark = fwmark_;
  for (const auto& peer : peers_) {
    PeerConfig pc;
    pc.public_key = peer->public_key();
    {
      std::lock_guard pl(peer->mu);
      pc.preshared_key = peer->handshake.preshared_key;
      pc.endpoint = peer->endpoint;
      pc.persistent_keepalive_interval = peer->persistent_keepalive_interval;
      // A default WallTime means no handshake and is reported as 0 and 0; 5.25 s after the epoch
      // splits into sec 5 and nsec 250000000.
      if (peer->last_handshake != WallTime{}) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(peer->last_handshake.time_since_epoch()).count();
        pc.last_handshake_time_sec = ns / 1000000000;
        pc.last_handshake_time_nsec = ns % 1000000000;
      }
    }
    // The byte counters are atomic, so they are read outside the peer's lock.
    pc.tx_bytes = peer->tx_bytes.load();
    pc.rx_bytes = peer->rx_bytes.load();
    pc.allowed_ips = allowed_ips_.EntriesForPeer(peer.get());
    c.peers.push_back(std::move(pc));
  }
  return c;
}

}  // namespace wgbox::wireguard
