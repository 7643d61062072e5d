// ChaCha20-Poly1305 with WireGuard's nonce layout (32 zero bits, then a 64-bit
// little-endian counter), XChaCha20-Poly1305 for cookie replies, and HChaCha20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wgbox::crypto {

inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kXNonceLen = 24;

using Bytes = std::span<const std::uint8_t>;

// Seals plain into out (plain.size() + 16 bytes); out may equal plain.data().
bool AeadSeal(std::uint8_t* out, Bytes plain, std::uint64_t counter, Bytes ad, const std::uint8_t key[kAeadKeyLen]);
// Opens sealed (>= 16 bytes) into out (sealed.size() - 16 bytes); false when the tag fails.
bool AeadOpen(std::uint8_t* out, Bytes sealed, std::uint64_t counter, Bytes ad, const std::uint8_t key[kAeadKeyLen]);

bool XAeadSeal(std::uint8_t* out, Bytes plain, const std::uint8_t nonce[kXNonceLen], Bytes ad,
               const std::uint8_t key[kAeadKeyLen]);
bool XAeadOpen(std::uint8_t* out, Bytes sealed, const std::uint8_t nonce[kXNonceLen], Bytes ad,
               const std::uint8_t key[kAeadKeyLen]);

// HChaCha20 (draft-irtf-cfrg-xchacha): a 32-byte subkey from a key and a 16-byte nonce.
void HChaCha20(std::uint8_t out[32], const std::uint8_t key[32], const std::uint8_t nonce[16]);

}  // namespace wgbox::crypto
