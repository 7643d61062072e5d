// The Noise_IKpsk2 handshake and the session keys it yields. Pure functions
// over a per-peer Handshake record; the caller holds the peer's lock.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "core/secret.h"
#include "crypto/keytext.h"
#include "wireguard/messages.h"

namespace wgbox::wireguard {

using Key = crypto::Key;
using Hash = Secret<32>;

struct StaticIdentity {
  Key private_key;
  Key public_key;
  bool has_private = false;
};

enum class HandshakeState { kZeroed, kCreatedInitiation, kConsumedInitiation, kCreatedResponse, kConsumedResponse };

struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  Key remote_static;
  Key preshared_key;
  Key precomputed_static_static;  // all zero when either side has no usable key
  // Per-attempt state, wiped by Clear().
  Key ephemeral_private;
  Key remote_ephemeral;
  Hash hash;
  Hash chaining_key;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  // Replay and flood protection for initiations; they outlive attempts.
  std::uint8_t latest_timestamp[kTimestampLen] = {};
  MonoTime last_initiation_consumption{};

  void Clear();
  // Recomputes the static-static secret after either static key changed.
  void Precompute(const StaticIdentity& local);
};

// The responder's view of an initiation before it knows the peer.
struct ConsumedInitiation {
  Key remote_static;
  Key remote_ephemeral;
  Hash hash;
  Hash chaining_key;
  std::uint32_t sender_index = 0;
};

struct SessionKeys {
  Key send;
  Key receive;
  bool initiator = false;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

// TAI64N with the nanoseconds rounded down, so the timestamp does not leak a fine clock.
void Tai64n(std::uint8_t out[kTimestampLen], WallTime now);

bool CreateInitiation(MessageInitiation* msg, Handshake& hs, const StaticIdentity& local, std::uint32_t local_index,
                      WallTime now);
// First half of consuming an initiation: decrypts the initiator's static key.
bool ConsumeInitiationStatic(const MessageInitiation& msg, const StaticIdentity& local, ConsumedInitiation* out);
// Second half, with the handshake of the peer that owns that static key.
bool ConsumeInitiationPeer(const MessageInitiation& msg, ConsumedInitiation& c, Handshake& hs, MonoTime now);
bool CreateResponse(MessageResponse* msg, Handshake& hs, const StaticIdentity& local, std::uint32_t local_index);
bool ConsumeResponse(const MessageResponse& msg, Handshake& hs, const StaticIdentity& local);
// Derives the transport keys and clears the handshake; false unless a handshake just completed.
bool BeginSession(Handshake& hs, SessionKeys* out);

}  // namespace wgbox::wireguard
