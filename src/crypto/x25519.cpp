/*
 * Computes X25519 public keys and shared secrets through OpenSSL's EVP interface, and turns a
 * private key's text into its public key's text. Keys and derive contexts are held in unique_ptrs
 * with the matching OpenSSL free function, so every early return releases them.
 */
#include "crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

namespace wgbox::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

}  // namespace

Result<Key> PublicKey(const Key& private_key) {
  // OpenSSL takes the raw kKeyLen-byte scalar and applies the X25519 clamping itself; a null
  // result means the bytes could not be loaded as a key.
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeyLen));
  if (!pkey) return Error("x25519: cannot load private key");
  Key pub;
  size_t len = kKeyLen;
  // len goes in as the buffer size and comes back as the number of bytes written, so anything but
  // kKeyLen counts as failure.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != kKeyLen)
    return Error("x25519: cannot derive public key");
  return pub;
}

Result<Key> X25519(const Key& private_key, const Key& public_key) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeyLen));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), kKeyLen));
  if (!priv || !peer) return Error("x25519: cannot load key");
  // The context is bound to the private key. The peer is attached by derive_set_peer, and OpenSSL
  // requires init, set_peer and derive in that order.
  CtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key shared;
  size_t len = kKeyLen;
  // OpenSSL refuses an all-zero result itself, which covers the low-order points.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kKeyLen)
    return Error("x25519: key agreement failed");
  return shared;
}

Result<std::string> PublicKeyText(std::string_view private_key_text) {
  // A text that does not decode, or a key OpenSSL will not load, returns that step's error
  // unchanged.
  auto priv = KeyFromBase64(private_key_text);
  if (!priv) return std::move(priv).error();
  auto pub = PublicKey(*priv);
  if (!pub) return std::move(pub).error();
  return KeyToBase64(*pub);
}

}  // namespace wgbox::crypto
