/*
 * Computes and checks the two macs that close each handshake message, for both the receiving and
 * the sending side. Both sides hash a label with the responder's public key to get a mac1 key and
 * a cookie-encryption key. CookieChecker keys a hash of the sender's address and port with a
 * secret it renews by age. CookieGenerator adds mac2 from a received cookie while that cookie is
 * fresh.
 */
#include "wireguard/cookie.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/random.h"

namespace wgbox::wireguard {
namespace {

using crypto::Bytes;

void DeriveKeys(Secret<32>& mac1_key, Secret<32>& cookie_key, const crypto::Key& pub) {
  crypto::Blake2s(mac1_key.data(), {Bytes(reinterpret_cast<const std::uint8_t*>(kLabelMac1), 8),
                                    Bytes(pub.data(), kKeyLen)});
  crypto::Blake2s(cookie_key.data(), {Bytes(reinterpret_cast<const std::uint8_t*>(kLabelCookie), 8),
                                      Bytes(pub.data(), kKeyLen)});
}

constexpr std::size_t kMacsLen = sizeof(MacPair);

}  // namespace

void CookieChecker::Init(const crypto::Key& device_public) {
  std::lock_guard lock(mu_);
  DeriveKeys(mac1_key_, cookie_key_, device_public);
}

bool CookieChecker::CheckMac1(const std::uint8_t* msg, std::size_t len) const {
  std::uint8_t mac[16];
  {
    std::lock_guard lock(mu_);
    crypto::Blake2sMac(mac, Bytes(mac1_key_.data(), 32), {Bytes(msg, len - kMacsLen)});
  }
  // mac1 covers every byte before the mac pair and is compared in constant time; the lock only
  // guards reading the key, which Init may replace.
  return CRYPTO_memcmp(mac, msg + len - kMacsLen, 16) == 0;
}

void CookieChecker::MakeCookie(std::uint8_t out[kCookieLen], const Endpoint& src) {
  // Callers hold mu_.
  MonoTime now = clock_.Now();
  // The secret is renewed lazily, on the first cookie made after it has aged out.
  if (!secret_set_ || now - secret_birth_ >= kCookieSecretMaxAge) {
    (void)crypto::RandomBytes(secret_.data(), secret_.size());
    secret_birth_ = now;
    secret_set_ = true;
  }
  // Port in big-endian order: 51820 gives 0xCA, 0x6C.
  std::uint8_t port[2] = {static_cast<std::uint8_t>(src.port >> 8), static_cast<std::uint8_t>(src.port)};
  crypto::Blake2sMac(out, Bytes(secret_.data(), 32), {Bytes(src.ip.bytes.data(), src.ip.len), Bytes(port, 2)});
}

bool CookieChecker::CheckMac2(const std::uint8_t* msg, std::size_t len, const Endpoint& src) {
  std::uint8_t cookie[kCookieLen], mac[16];
  {
    std::lock_guard lock(mu_);
    // With no secret or an expired one, no cookie the sender holds can match, so this fails
    // without creating a new secret.
    if (!secret_set_ || clock_.Now() - secret_birth_ >= kCookieSecretMaxAge) return false;
    MakeCookie(cookie, src);
  }
  crypto::Blake2sMac(mac, Bytes(cookie, kCookieLen), {Bytes(msg, len - 16)});
  OPENSSL_cleanse(cookie, sizeof cookie);
  return CRYPTO_memcmp(mac, msg + len - 16, 16) == 0;
}

void CookieChecker::CreateReply(MessageCookieReply* out, const std::uint8_t* msg, std::size_t len,
                                std::uint32_t receiver_index, const Endpoint& src) {
  out->type = Le32(kMessageCookieReply);
  out->receiver_index = Le32(receiver_index);
  (void)crypto::RandomBytes(out->nonce, sizeof out->nonce);
  std::uint8_t cookie[kCookieLen];
  std::lock_guard lock(mu_);
  MakeCookie(cookie, src);
  // The message's mac1 serves as associated data, tying the reply to that one message.
  crypto::XAeadSeal(out->encrypted_cookie, Bytes(cookie, kCookieLen), out->nonce,
                    Bytes(msg + len - kMacsLen, 16), cookie_key_.data());
  OPENSSL_cleanse(cookie, sizeof cookie);
}

void CookieGenerator::Init(const crypto::Key& remote_public) {
  DeriveKeys(mac1_key_, cookie_key_, remote_public);
  have_cookie_ = false;
  have_sent_mac1_ = false;
}

void CookieGenerator::AddMacs(std::uint8_t* msg, std::size_t len, MonoTime now) {
  std::uint8_t* macs = msg + len - kMacsLen;
  crypto::Blake2sMac(macs, Bytes(mac1_key_.data(), 32), {Bytes(msg, len - kMacsLen)});
  std::memcpy(last_mac1_, macs, 16);
  have_sent_mac1_ = true;
  // A cookie is used only while younger than kCookieSecretMaxAge minus kCookieSecretLatency;
  // otherwise mac2 is zero.
  if (have_cookie_ && now - cookie_birth_ < kCookieSecretMaxAge - kCookieSecretLatency) {
    crypto::Blake2sMac(macs + 16, Bytes(cookie_.data(), kCookieLen), {Bytes(msg, len - 16)});
  } else {
    std::memset(macs + 16, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply, MonoTime now) {
  if (!have_sent_mac1_) return false;
  Secret<kCookieLen> cookie;
  if (!crypto::XAeadOpen(cookie.data(), Bytes(reply.encrypted_cookie, sizeof reply.encrypted_cookie), reply.nonce,
                         Bytes(last_mac1_, 16), cookie_key_.data()))
    return false;
  // The cookie is opened into a temporary, so a failed open leaves the held cookie unchanged; each
  // sent mac1 answers at most one reply.
  cookie_ = cookie;
  cookie_birth_ = now;
  have_cookie_ = true;
  have_sent_mac1_ = false;
  return true;
}

}  // namespace wgbox::wireguard
