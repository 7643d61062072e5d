// WireGuard key text: 32-byte keys as standard Base64 with padding (44
// characters), and as lower-case hex for the UAPI. Encoding and decoding run
// in constant time: key text passes through them and must not leak by timing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"

namespace wgbox::crypto {

inline constexpr std::size_t kKeyLen = 32;
using Key = Secret<kKeyLen>;

std::string KeyToBase64(const Key& key);
Result<Key> KeyFromBase64(std::string_view text);
std::string KeyToHex(const Key& key);
Result<Key> KeyFromHex(std::string_view text);

// Curve25519 clamping of a private scalar.
void Clamp(Key& key);

// A clamped private key from the CSPRNG; the random source's error when it fails.
Result<Key> NewPrivateKey();
// A clamped private key from the CSPRNG, as key text; empty text when the random source fails.
std::string GeneratePrivateKey();
// 32 random bytes as key text; empty text when the random source fails.
std::string GenerateKey();

}  // namespace wgbox::crypto
