/*
 * Turns private key text into public key text, memoised per SHA-256 of the input under one mutex;
 * if hashing fails, the key is derived on every call and never stored.
 */
#include "wg/pubkey.h"

#include <openssl/evp.h>

#include <array>
#include <map>
#include <mutex>

#include "crypto/x25519.h"

namespace wgbox::wg {
namespace {

// Well above the 253 clients a /24 holds; cleared whole when full.
constexpr std::size_t kCacheLimit = 1024;

using Digest = std::array<unsigned char, 32>;

std::mutex cache_mu;
std::map<Digest, std::string>& Cache() {
  static std::map<Digest, std::string> cache;
  return cache;
}

}  // namespace

Result<std::string> publicKeyOf(std::string_view private_key_text) {
  Digest d{};
  unsigned int len = 0;
  bool hashed = EVP_Digest(private_key_text.data(), private_key_text.size(), d.data(), &len, EVP_sha256(), nullptr) == 1;
  if (hashed) {
    std::lock_guard lock(cache_mu);
    // The lock is dropped before deriving, so two callers may derive the same key; emplace then
    // keeps the first entry.
    if (auto it = Cache().find(d); it != Cache().end()) return it->second;
  }
  auto pub = crypto::PublicKeyText(private_key_text);
  if (pub && hashed) {
    std::lock_guard lock(cache_mu);
    if (Cache().size() >= kCacheLimit) Cache().clear();
    Cache().emplace(d, *pub);
  }
  return pub;
}

}  // namespace wgbox::wg
