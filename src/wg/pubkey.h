// Public key text of a client's private key text, as the device and the
// client list need it.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace wgbox::wg {

// crypto::PublicKeyText with a small process-wide cache: the client list
// derives every client's key once a second. The cache is keyed by a SHA-256
// digest of the text, so it holds no private keys; failures are not cached.
Result<std::string> publicKeyOf(std::string_view private_key_text);

}  // namespace wgbox::wg
