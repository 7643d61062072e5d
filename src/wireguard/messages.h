// Wire formats and protocol constants (the WireGuard paper, section 5).
// Every multi-byte field on the wire is little-endian.
#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace wgbox::wireguard {

using namespace std::chrono_literals;

// noise.cpp hashes both strings without their terminating NUL (sizeof minus one) to seed the
// initial chaining key and hash.
inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kCounterBitsTotal = 8192;
// 8192 - 64 = 8128.
inline constexpr std::uint64_t kCounterWindowSize = kCounterBitsTotal - 64;
// 2^64 - 1 - 8128 - 1, which is 2^64 - 8130.
inline constexpr std::uint64_t kRejectAfterMessages =
    std::numeric_limits<std::uint64_t>::max() - kCounterWindowSize - 1;

inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieSecretMaxAge = 120s;
inline constexpr auto kCookieSecretLatency = 5s;
inline constexpr auto kRekeyTimeoutJitterMax = 334ms;
// 90 s / 5 s = 18.
inline constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
// ConsumeInitiationPeer turns this into a minimum gap of 1,000,000,000 / 50 = 20,000,000 ns (20
// ms) between accepted initiations.
inline constexpr int kInitiationsPerSecond = 50;
inline constexpr std::size_t kMaxStagedPackets = 128;
// 1 << 20 = 1,048,576.
inline constexpr std::size_t kMaxPeers = 1u << 20;

enum MessageType : std::uint32_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageData = 4,
};

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kTimestampLen = 12;
inline constexpr std::size_t kCookieLen = 16;
inline constexpr std::size_t kCookieNonceLen = 24;
inline constexpr std::size_t kPaddingMultiple = 16;

struct MacPair {
  std::uint8_t mac1[16];
  std::uint8_t mac2[16];
};

struct MessageInitiation {
  std::uint32_t type;
  std::uint32_t sender_index;
  std::uint8_t unencrypted_ephemeral[kKeyLen];
  std::uint8_t encrypted_static[kKeyLen + kTagLen];
  std::uint8_t encrypted_timestamp[kTimestampLen + kTagLen];
  MacPair macs;
};

struct MessageResponse {
  std::uint32_t type;
  std::uint32_t sender_index;
  std::uint32_t receiver_index;
  std::uint8_t unencrypted_ephemeral[kKeyLen];
  std::uint8_t encrypted_nothing[kTagLen];
  MacPair macs;
};

struct MessageCookieReply {
  std::uint32_t type;
  std::uint32_t receiver_index;
  std::uint8_t nonce[kCookieNonceLen];
  std::uint8_t encrypted_cookie[kCookieLen + kTagLen];
};

struct MessageDataHeader {
  std::uint32_t type;
  std::uint32_t receiver_index;
  std::uint64_t counter;
};

// These pin each struct to its wire size with no padding, so its bytes can be copied to and from a
// datagram as they stand. Initiation: 4 + 4 + 32 + 48 + 28 + 32 = 148.
static_assert(sizeof(MessageInitiation) == 148);
static_assert(sizeof(MessageResponse) == 92);
static_assert(sizeof(MessageCookieReply) == 64);
static_assert(sizeof(MessageDataHeader) == 16);
// The 16-byte header plus the 16-byte tag of an empty payload: 32 bytes.
inline constexpr std::size_t kDataMinSize = sizeof(MessageDataHeader) + kTagLen;

// The swap is its own inverse, so one call both encodes a field for the wire and decodes one read
// from it. On little-endian hosts v is returned unchanged.
inline std::uint32_t Le32(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  return __builtin_bswap32(v);
}
inline std::uint64_t Le64(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  return __builtin_bswap64(v);
}

// The message type of a datagram, 0 when it is too short to carry one.
inline std::uint32_t MessageTypeOf(const std::uint8_t* data, std::size_t len) {
  if (len < 4) return 0;
  std::uint32_t t;
  // memcpy reads the type without assuming the buffer is aligned for uint32_t.
  std::memcpy(&t, data, 4);
  return Le32(t);
}

}  // namespace wgbox::wireguard
