// BLAKE2s as WireGuard uses it: the hash, the keyed 128-bit MAC, HMAC and the
// HKDF-style KDF built on it. All from OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace wgbox::crypto {

inline constexpr std::size_t kBlake2sLen = 32;
inline constexpr std::size_t kMacLen = 16;

using Bytes = std::span<const std::uint8_t>;

// BLAKE2s-256 of the concatenation of the parts.
void Blake2s(std::uint8_t out[kBlake2sLen], std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2 and cookies).
void Blake2sMac(std::uint8_t out[kMacLen], Bytes key, std::initializer_list<Bytes> parts);
// HMAC-BLAKE2s-256.
void HmacBlake2s(std::uint8_t out[kBlake2sLen], Bytes key, Bytes data);
// KDF_n(key, input) of the Noise framework: out1..out_n, each 32 bytes; unused outputs are null.
void Kdf(std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3, Bytes key, Bytes input);

}  // namespace wgbox::crypto
