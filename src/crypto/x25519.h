// X25519 through OpenSSL's libcrypto.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "crypto/keytext.h"

namespace wgbox::crypto {

// The public key of a private scalar (clamped as X25519 prescribes).
Result<Key> PublicKey(const Key& private_key);
// The shared secret of a private scalar and a peer's public key; an error for
// a low-order point (all-zero result), as WireGuard requires.
Result<Key> X25519(const Key& private_key, const Key& public_key);

// Key text of the public key that belongs to a private key text.
Result<std::string> PublicKeyText(std::string_view private_key_text);

}  // namespace wgbox::crypto
