/*
 * Implements the Noise_IKpsk2 handshake as steps that fold each message token into a running
 * chaining key (through the KDF) and transcript hash (through BLAKE2s). The initiator calls
 * CreateInitiation, ConsumeResponse, then BeginSession. The responder calls
 * ConsumeInitiationStatic to learn the initiator's static key, finds that peer's Handshake, then
 * calls ConsumeInitiationPeer, CreateResponse and BeginSession. Each step checks the state left by
 * the step before and works on local copies of ck and h. It writes them back only when every token
 * succeeded.
 */
#include "wireguard/noise.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace wgbox::wireguard {
namespace {

using crypto::Bytes;

Bytes B(const std::uint8_t* p, std::size_t n) { return Bytes(p, n); }
template <std::size_t N>
Bytes B(const Secret<N>& s) {
  return Bytes(s.data(), N);
}

struct InitialState {
  Hash chaining_key;
  Hash hash;
  // Built once on first use as a function-local static: the chaining key is BLAKE2s(construction),
  // and the hash is BLAKE2s(chaining key || identifier).
  InitialState() {
    crypto::Blake2s(chaining_key.data(), {Bytes(reinterpret_cast<const std::uint8_t*>(kConstruction),
                                                sizeof kConstruction - 1)});
    crypto::Blake2s(hash.data(), {B(chaining_key), Bytes(reinterpret_cast<const std::uint8_t*>(kIdentifier),
                                                         sizeof kIdentifier - 1)});
  }
};

const InitialState& Initial() {
  static const InitialState s;
  return s;
}

void MixHash(Hash& h, Bytes data) { crypto::Blake2s(h.data(), {B(h), data}); }

// Keeps only the first KDF output: ck = KDF1(ck, input).
void MixKey(Hash& ck, Bytes input) { crypto::Kdf(ck.data(), nullptr, nullptr, B(ck), input); }

// (ck, key) = KDF2(ck, DH(priv, pub)); false for a low-order point.
bool MixDh(Hash& ck, Key* key, const Key& priv, const Key& pub) {
  auto shared = crypto::X25519(priv, pub);
  if (!shared) return false;
  // A null key keeps only the new chaining key, which is all the ee and se tokens need.
  crypto::Kdf(ck.data(), key ? key->data() : nullptr, nullptr, B(ck), B(*shared));
  return true;
}

bool MixPrecomputedDh(Hash& ck, Key* key, const Key& precomputed) {
  if (precomputed.IsZero()) return false;
  crypto::Kdf(ck.data(), key->data(), nullptr, B(ck), B(precomputed));
  return true;
}

void MixPsk(Hash& ck, Hash& h, Key& key, const Key& psk) {
  Hash tau;
  // KDF3 yields the new chaining key, tau (mixed into the hash) and the key for the final empty
  // AEAD.
  crypto::Kdf(ck.data(), tau.data(), key.data(), B(ck), B(psk));
  MixHash(h, B(tau));
}

// e: the ephemeral key enters both the chaining key and the hash.
void MessageEphemeral(Hash& ck, Hash& h, const std::uint8_t* ephemeral) {
  MixKey(ck, B(ephemeral, kKeyLen));
  MixHash(h, B(ephemeral, kKeyLen));
}

bool GenerateEphemeral(Key& priv, std::uint8_t* pub_out) {
  if (!crypto::RandomBytes(priv.data(), kKeyLen)) return false;
  crypto::Clamp(priv);
  auto pub = crypto::PublicKey(priv);
  if (!pub) return false;
  std::memcpy(pub_out, pub->data(), kKeyLen);
  return true;
}

bool SealAndHash(std::uint8_t* out, Bytes plain, const Key& key, Hash& h) {
  // Every handshake AEAD uses counter 0 with the transcript hash as associated data. Then the
  // ciphertext and its tag enter the hash; for the static key that is 32 + 16 = 48 bytes.
  if (!crypto::AeadSeal(out, plain, 0, B(h), key.data())) return false;
  MixHash(h, B(out, plain.size() + kTagLen));
  return true;
}

bool OpenAndHash(std::uint8_t* out, Bytes sealed, const Key& key, Hash& h) {
  if (!crypto::AeadOpen(out, sealed, 0, B(h), key.data())) return false;
  // The sealed bytes, not the plaintext, are hashed, so this side mixes the same bytes the
  // sender's SealAndHash did.
  MixHash(h, sealed);
  return true;
}

}  // namespace

void Handshake::Clear() {
  // Resets only the per-attempt fields. Static and preshared keys, the precomputed secret, and the
  // replay and flood records are kept.
  state = HandshakeState::kZeroed;
  ephemeral_private.Wipe();
  remote_ephemeral.Wipe();
  hash.Wipe();
  chaining_key.Wipe();
  local_index = 0;
  remote_index = 0;
}

void Handshake::Precompute(const StaticIdentity& local) {
  // Wiped first, so a missing private key or a failed X25519 leaves the secret wiped;
  // MixPrecomputedDh then fails the ss token.
  precomputed_static_static.Wipe();
  if (!local.has_private) return;
  if (auto ss = crypto::X25519(local.private_key, remote_static)) precomputed_static_static = *ss;
}

void Tai64n(std::uint8_t out[kTimestampLen], WallTime now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The seconds go into the 8-byte part with the constant added; both parts are then written most
  // significant byte first.
  std::uint64_t secs = 0x400000000000000aull + static_cast<std::uint64_t>(ns / 1000000000);
  // Rounded down to a power of two below a second / kInitiationsPerSecond.
  std::uint32_t nanos = static_cast<std::uint32_t>(ns % 1000000000) & ~((1u << 24) - 1);
  // Clearing the low 24 bits leaves multiples of 16,777,216 ns (about 16.8 ms): 123,456,789
  // becomes 117,440,512. Big-endian order makes memcmp of two timestamps follow time order.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
}

bool CreateInitiation(MessageInitiation* msg, Handshake& hs, const StaticIdentity& local, std::uint32_t local_index,
                      WallTime now) {
  if (!local.has_private) return false;
  Hash ck = Initial().chaining_key, h = Initial().hash;
  Key key;
  // The hash starts with the responder's static public key. The responder mixes its own public key
  // at the same point, so both transcripts match.
  MixHash(h, B(hs.remote_static));
  msg->type = Le32(kMessageInitiation);
  msg->sender_index = Le32(local_index);
  /* e */
  if (!GenerateEphemeral(hs.ephemeral_private, msg->unencrypted_ephemeral)) return false;
  MessageEphemeral(ck, h, msg->unencrypted_ephemeral);
  /* es */
  if (!MixDh(ck, &key, hs.ephemeral_private, hs.remote_static)) return false;
  /* s */
  if (!SealAndHash(msg->encrypted_static, B(local.public_key), key, h)) return false;
  /* ss */
  if (!MixPrecomputedDh(ck, &key, hs.precomputed_static_static)) return false;
  /* {t} */
  std::uint8_t ts[kTimestampLen];
  Tai64n(ts, now);
  if (!SealAndHash(msg->encrypted_timestamp, B(ts, sizeof ts), key, h)) return false;
  // The transcript is stored only after every token succeeded. ephemeral_private is written
  // directly, so a failure may already have changed it.
  hs.hash = h;
  hs.chaining_key = ck;
  hs.local_index = local_index;
  hs.state = HandshakeState::kCreatedInitiation;
  return true;
}

// Needs only the local identity. The decrypted remote_static tells the caller which peer's
// Handshake to pass to ConsumeInitiationPeer.
bool ConsumeInitiationStatic(const MessageInitiation& msg, const StaticIdentity& local, ConsumedInitiation* out) {
  if (!local.has_private) return false;
  Hash ck = Initial().chaining_key, h = Initial().hash;
  Key key;
  MixHash(h, B(local.public_key));
  /* e */
  MessageEphemeral(ck, h, msg.unencrypted_ephemeral);
  /* es */
  Key e;
  std::memcpy(e.data(), msg.unencrypted_ephemeral, kKeyLen);
  // es on this side uses the local static private key with the initiator's ephemeral. That is the
  // same secret the initiator derived from its ephemeral and our public key.
  if (!MixDh(ck, &key, local.private_key, e)) return false;
  /* s */
  if (!OpenAndHash(out->remote_static.data(), B(msg.encrypted_static, sizeof msg.encrypted_static), key, h))
    return false;
  out->remote_ephemeral = e;
  out->hash = h;
  out->chaining_key = ck;
  out->sender_index = Le32(msg.sender_index);
  return true;
}

bool ConsumeInitiationPeer(const MessageInitiation& msg, ConsumedInitiation& c, Handshake& hs, MonoTime now) {
  Key key;
  /* ss */
  if (!MixPrecomputedDh(c.chaining_key, &key, hs.precomputed_static_static)) return false;
  /* {t} */
  std::uint8_t ts[kTimestampLen];
  if (!OpenAndHash(ts, B(msg.encrypted_timestamp, sizeof msg.encrypted_timestamp), key, c.hash)) return false;
  // An equal or older timestamp counts as a replay.
  bool replay = std::memcmp(ts, hs.latest_timestamp, kTimestampLen) <= 0;
  // A zero MonoTime means no initiation has been accepted yet. Otherwise one arriving within 20 ms
  // of the last accepted one is dropped.
  bool flood = hs.last_initiation_consumption != MonoTime{} &&
               now - hs.last_initiation_consumption < std::chrono::nanoseconds(1000000000 / kInitiationsPerSecond);
  if (replay || flood) return false;
  // The old attempt is wiped only after both checks pass, so a replayed or flooding initiation
  // leaves a handshake in progress untouched.
  hs.Clear();
  std::memcpy(hs.latest_timestamp, ts, kTimestampLen);
  hs.last_initiation_consumption = now;
  hs.remote_ephemeral = c.remote_ephemeral;
  hs.hash = c.hash;
  hs.chaining_key = c.chaining_key;
  hs.remote_index = c.sender_index;
  hs.state = HandshakeState::kConsumedInitiation;
  return true;
}

bool CreateResponse(MessageResponse* msg, Handshake& hs, const StaticIdentity& local, std::uint32_t local_index) {
  if (hs.state != HandshakeState::kConsumedInitiation || !local.has_private) return false;
  Hash ck = hs.chaining_key, h = hs.hash;
  // ee and se update only the chaining key. The preshared key comes last and supplies the key for
  // the empty AEAD, whose output is just the 16-byte tag.
  Key key;
  msg->type = Le32(kMessageResponse);
  msg->sender_index = Le32(local_index);
  msg->receiver_index = Le32(hs.remote_index);
  /* e */
  if (!GenerateEphemeral(hs.ephemeral_private, msg->unencrypted_ephemeral)) return false;
  MessageEphemeral(ck, h, msg->unencrypted_ephemeral);
  /* ee */
  if (!MixDh(ck, nullptr, hs.ephemeral_private, hs.remote_ephemeral)) return false;
  /* se */
  if (!MixDh(ck, nullptr, hs.ephemeral_private, hs.remote_static)) return false;
  /* psk */
  MixPsk(ck, h, key, hs.preshared_key);
  /* {} */
  if (!SealAndHash(msg->encrypted_nothing, Bytes(), key, h)) return false;
  hs.hash = h;
  hs.chaining_key = ck;
  hs.local_index = local_index;
  hs.state = HandshakeState::kCreatedResponse;
  return true;
}

bool ConsumeResponse(const MessageResponse& msg, Handshake& hs, const StaticIdentity& local) {
  if (hs.state != HandshakeState::kCreatedInitiation || !local.has_private) return false;
  Hash ck = hs.chaining_key, h = hs.hash;
  // se here uses the local static private key with the responder's ephemeral. This matches the
  // responder's ephemeral private key combined with our static public key.
  Key key, e;
  std::memcpy(e.data(), msg.unencrypted_ephemeral, kKeyLen);
  /* e */
  MessageEphemeral(ck, h, msg.unencrypted_ephemeral);
  /* ee */
  if (!MixDh(ck, nullptr, hs.ephemeral_private, e)) return false;
  /* se */
  if (!MixDh(ck, nullptr, local.private_key, e)) return false;
  /* psk */
  MixPsk(ck, h, key, hs.preshared_key);
  /* {} */
  std::uint8_t nothing[1];
  // Opening the tag-only ciphertext checks the whole transcript and yields no plaintext bytes.
  if (!OpenAndHash(nothing, B(msg.encrypted_nothing, sizeof msg.encrypted_nothing), key, h)) return false;
  hs.remote_ephemeral = e;
  hs.hash = h;
  hs.chaining_key = ck;
  hs.remote_index = Le32(msg.sender_index);
  hs.state = HandshakeState::kConsumedResponse;
  return true;
}

bool BeginSession(Handshake& hs, SessionKeys* out) {
  // Both sides split the final chaining key with the same KDF. The initiator sends with the first
  // output and the responder receives with it, so each side's send key is the other's receive key.
  if (hs.state == HandshakeState::kConsumedResponse) {
    out->initiator = true;
    crypto::Kdf(out->send.data(), out->receive.data(), nullptr, B(hs.chaining_key), Bytes());
  } else if (hs.state == HandshakeState::kCreatedResponse) {
    out->initiator = false;
    crypto::Kdf(out->receive.data(), out->send.data(), nullptr, B(hs.chaining_key), Bytes());
  } else {
    return false;
  }
  out->local_index = hs.local_index;
  out->remote_index = hs.remote_index;
  // After Clear the state is kZeroed, so a second call for the same handshake returns false.
  hs.Clear();
  return true;
}

}  // namespace wgbox::wireguard
