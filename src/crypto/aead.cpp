/*
 * Seals and opens ChaCha20-Poly1305 through libcrypto, using the WireGuard counter nonce built
 * here. The XChaCha20 variant first derives a subkey with a local HChaCha20. Each public call
 * builds a 12-byte nonce and passes it with a key to Seal12 or Open12. Those reuse a per-thread
 * context bound to a cipher that is fetched once per process. The 16-byte tag always travels as
 * the last bytes of sealed data.
 */
#include "crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace wgbox::crypto {
namespace {

const EVP_CIPHER* Cipher() {
  // The cipher is fetched on first use through the static local's one-time initialisation and is
  // never freed.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// One sealing and one opening context per thread, each bound to the cipher
// once: the data path seals and opens on several threads at once, and neither
// a context nor a cipher look-up per packet is affordable.
EVP_CIPHER_CTX* ThreadCtx(bool seal) {
  thread_local struct Holder {
    EVP_CIPHER_CTX* ctx[2] = {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
    Holder() {
      EVP_CipherInit_ex2(ctx[0], Cipher(), nullptr, nullptr, 0, nullptr);
      EVP_CipherInit_ex2(ctx[1], Cipher(), nullptr, nullptr, 1, nullptr);
    }
    ~Holder() {
      EVP_CIPHER_CTX_free(ctx[0]);
      EVP_CIPHER_CTX_free(ctx[1]);
    }
  } holder;
  // Index 1 holds the context set up for encryption and index 0 the one for decryption.
  return holder.ctx[seal ? 1 : 0];
}

bool Seal12(std::uint8_t* out, Bytes plain, const std::uint8_t nonce[12], Bytes ad, const std::uint8_t* key) {
  EVP_CIPHER_CTX* ctx = ThreadCtx(true);
  int len = 0;
  // Passing a null cipher keeps the cipher bound earlier and loads only this call's key and nonce.
  if (EVP_CipherInit_ex2(ctx, nullptr, key, nonce, 1, nullptr) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (!plain.empty() && EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1)
    return false;
  // The tag is read after finalisation and written directly after the ciphertext, so out must hold
  // plain.size() + 16 bytes.
  if (EVP_EncryptFinal_ex(ctx, out + plain.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, out + plain.size()) == 1;
}

bool Open12(std::uint8_t* out, Bytes sealed, const std::uint8_t nonce[12], Bytes ad, const std::uint8_t* key) {
  if (sealed.size() < kAeadTagLen) return false;
  std::size_t n = sealed.size() - kAeadTagLen;
  EVP_CIPHER_CTX* ctx = ThreadCtx(false);
  int len = 0;
  std::uint8_t tag[kAeadTagLen];
  // The tag is copied out before any plaintext is written, so it is still intact for the check
  // even if out overlaps sealed.
  std::memcpy(tag, sealed.data() + n, kAeadTagLen);
  if (EVP_CipherInit_ex2(ctx, nullptr, key, nonce, 0, nullptr) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (n && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag) != 1) return false;
  // Final fails when the tag does not match; any plaintext bytes already written to out stay where
  // they are.
  return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

void CounterNonce(std::uint8_t nonce[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  // Counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00: four zero bytes, then the counter with
  // its least significant byte first.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// This is only called with shifts from 7 to 16, so neither shift reaches 32.
inline std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The ChaCha quarter round, which updates four state words in place.
#define WGBOX_QR(a, b, c, d) \
  a += b; d ^= a; d = Rotl(d, 16); \
  c += d; b ^= c; b = Rotl(b, 12); \
  a += b; d ^= a; d = Rotl(d, 8);  \
  c += d; b ^= c; b = Rotl(b, 7)

}  // namespace

bool AeadSeal(std::uint8_t* out, Bytes plain, std::uint64_t counter, Bytes ad, const std::uint8_t key[kAeadKeyLen]) {
  std::uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return Seal12(out, plain, nonce, ad, key);
}

bool AeadOpen(std::uint8_t* out, Bytes sealed, std::uint64_t counter, Bytes ad, const std::uint8_t key[kAeadKeyLen]) {
  std::uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return Open12(out, sealed, nonce, ad, key);
}

void HChaCha20(std::uint8_t out[32], const std::uint8_t key[32], const std::uint8_t nonce[16]) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce + 4 * i);
  // Ten passes of four column and four diagonal quarter rounds make up the twenty ChaCha rounds.
  for (int i = 0; i < 10; ++i) {
    WGBOX_QR(x[0], x[4], x[8], x[12]);
    WGBOX_QR(x[1], x[5], x[9], x[13]);
    WGBOX_QR(x[2], x[6], x[10], x[14]);
    WGBOX_QR(x[3], x[7], x[11], x[15]);
    WGBOX_QR(x[0], x[5], x[10], x[15]);
    WGBOX_QR(x[1], x[6], x[11], x[12]);
    WGBOX_QR(x[2], x[7], x[8], x[13]);
    WGBOX_QR(x[3], x[4], x[9], x[14]);
  }
  // The output is state words 0 to 3 and 12 to 15, without adding the input state back as a ChaCha
  // block would.
  for (int i = 0; i < 4; ++i) Store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out + 16 + 4 * i, x[12 + i]);
  OPENSSL_cleanse(x, sizeof x);
}

#undef WGBOX_QR

namespace {

// XChaCha20-Poly1305 is ChaCha20-Poly1305 under a subkey: HChaCha20 of the first 16
// nonce bytes, the last 8 as the ChaCha nonce. op(nonce12, subkey) does the work.
template <class Op>
bool UnderSubkey(const std::uint8_t key[kAeadKeyLen], const std::uint8_t nonce[kXNonceLen], Op op) {
  std::uint8_t subkey[32], n12[12] = {};
  HChaCha20(subkey, key, nonce);
  // The 12-byte nonce keeps four zero bytes in front, which is the same layout CounterNonce
  // produces.
  std::memcpy(n12 + 4, nonce + 16, 8);
  bool ok = op(n12, subkey);
  // The subkey is wiped whether op succeeds or fails.
  OPENSSL_cleanse(subkey, sizeof subkey);
  return ok;
}

}  // namespace

bool XAeadSeal(std::uint8_t* out, Bytes plain, const std::uint8_t nonce[kXNonceLen], Bytes ad,
               const std::uint8_t key[kAeadKeyLen]) {
  return UnderSubkey(key, nonce, [&](const std::uint8_t* n12, const std::uint8_t* subkey) {
    return Seal12(out, plain, n12, ad, subkey);
  });
}

bool XAeadOpen(std::uint8_t* out, Bytes sealed, const std::uint8_t nonce[kXNonceLen], Bytes ad,
               const std::uint8_t key[kAeadKeyLen]) {
  return UnderSubkey(key, nonce, [&](const std::uint8_t* n12, const std::uint8_t* subkey) {
    return Open12(out, sealed, n12, ad, subkey);
  });
}

}  // namespace wgbox::crypto
