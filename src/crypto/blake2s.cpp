/*
 * Wraps libcrypto's BLAKE2s digest, keyed MAC and HMAC, and builds the Noise KDF from chained HMAC
 * calls. The digest and MAC algorithms are each fetched once and kept for the life of the process.
 * Hashing reuses one context per thread, while each MAC call creates and frees its own context.
 */
#include "crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>

namespace wgbox::crypto {
namespace {

const EVP_MD* Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) std::abort();  // a libcrypto without BLAKE2s cannot run WireGuard at all
  return md;
}

EVP_MAC* Mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (!mac) std::abort();
  return mac;
}

}  // namespace

void Blake2s(std::uint8_t out[kBlake2sLen], std::initializer_list<Bytes> parts) {
  thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Reinitialising on every call discards any state the previous call left in the shared
  // per-thread context.
  EVP_DigestInit_ex2(ctx, Md(), nullptr);
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = kBlake2sLen;
  EVP_DigestFinal_ex(ctx, out, &len);
}

void Blake2sMac(std::uint8_t out[kMacLen], Bytes key, std::initializer_list<Bytes> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Mac());
  std::size_t size = kMacLen;
  // Requesting a 16-byte output size is what makes the MAC produce kMacLen bytes instead of the
  // full digest length.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  for (Bytes p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  std::size_t len = 0;
  EVP_MAC_final(ctx, out, &len, kMacLen);
  EVP_MAC_CTX_free(ctx);
}

void HmacBlake2s(std::uint8_t out[kBlake2sLen], Bytes key, Bytes data) {
  unsigned int len = kBlake2sLen;
  HMAC(Md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
}

void Kdf(std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3, Bytes key, Bytes input) {
  std::uint8_t prk[kBlake2sLen];
  std::uint8_t t[kBlake2sLen + 1];
  HmacBlake2s(prk, key, input);
  // t holds the previous output in its first 32 bytes and the round number after them. The first
  // round hashes the single byte 1, and later rounds hash the previous output followed by 2 or 3.
  t[0] = 1;
  HmacBlake2s(t, prk, Bytes(t, 1));
  if (out1) std::copy(t, t + kBlake2sLen, out1);
  if (out2) {
    t[kBlake2sLen] = 2;
    HmacBlake2s(t, prk, Bytes(t, kBlake2sLen + 1));
    std::copy(t, t + kBlake2sLen, out2);
  }
  if (out3) {
    t[kBlake2sLen] = 3;
    HmacBlake2s(t, prk, Bytes(t, kBlake2sLen + 1));
    std::copy(t, t + kBlake2sLen, out3);
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
}

}  // namespace wgbox::crypto
