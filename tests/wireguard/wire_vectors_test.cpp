// Byte-exact messages from another implementation: they pin the little-endian
// wire fields and nonces whatever the byte order of the machine running the test.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "crypto/aead.h"
#include "crypto/keytext.h"
#include "crypto/x25519.h"
#include "hex.h"
#include "wireguard/cookie.h"
#include "wireguard/noise.h"

namespace wgbox::wireguard {
namespace {

using wgbox::testing::Hex;

// Unwraps the decoded key with value() unchecked, so a constant that fails to decode stops the
// test instead of being used.
crypto::Key KeyOf(const char* base64) { return crypto::KeyFromBase64(base64).value(); }

// The first handshake initiation wireguard-go (x86_64) sent for an interface with
// private key kInitiator to a peer with private key kResponder.
constexpr const char* kInitiator = "eKj5zhO4zJjixmdV9Hm/F341xI4FOefq0kSzMCdc+G4=";
constexpr const char* kResponder = "OEZRXSc493vTQ8L00VSI6xhSZbKxPBnjrDYTGNM2tUY=";
// ConsumeInitiationStatic must read this back from the message's sender field, so a wrong field
// byte order gives a different number.
constexpr std::uint32_t kSenderIndex = 1939823653;
constexpr std::string_view kInitiation =
    "01000000255c9f7354003fb146061409a01c643fe0b615b726a0dc7e9ef34ab7935134f8a7fb1203f61542415dbbba663b430d3f"
    "c21978ad6a6f6ad3bf8271fc92426f9b3c504cb1b5cfc851b4d80662a965a4d0ddc1ee3a852c59ce0129e4fbd305085e570382c2"
    "5826c2c192909bcefe49e8b824d7bedd501128866acc84883a1fda4700000000000000000000000000000000";

TEST(WireVectors, InitiationFromWireguardGo) {
  auto bytes = Hex(kInitiation);
  // The size check comes before the memcpy so the copy can neither over-read the buffer nor leave
  // fields of msg unset.
  ASSERT_EQ(bytes.size(), sizeof(MessageInitiation));
  EXPECT_EQ(MessageTypeOf(bytes.data(), bytes.size()), kMessageInitiation);
  MessageInitiation msg;
  std::memcpy(&msg, bytes.data(), sizeof msg);

  StaticIdentity responder{.private_key = KeyOf(kResponder), .has_private = true};
  responder.public_key = crypto::PublicKey(responder.private_key).value();
  // mac1 is keyed on the responder's public key, so Init must run before CheckMac1, which then
  // checks the MAC over the bytes exactly as sent.
  CookieChecker cookies(SystemClock::Instance());
  cookies.Init(responder.public_key);
  EXPECT_TRUE(cookies.CheckMac1(bytes.data(), bytes.size()));

  ConsumedInitiation consumed;
  // Without any peer state this recovers the initiator's static key and sender index, which the
  // two checks below compare.
  ASSERT_TRUE(ConsumeInitiationStatic(msg, responder, &consumed));
  crypto::Key initiator_public = crypto::PublicKey(KeyOf(kInitiator)).value();
  EXPECT_EQ(crypto::KeyToBase64(consumed.remote_static), crypto::KeyToBase64(initiator_public));
  EXPECT_EQ(consumed.sender_index, kSenderIndex);

  Handshake hs;
  hs.remote_static = initiator_public;
  // Precompute must run with the responder identity before ConsumeInitiationPeer, which fills
  // hs.latest_timestamp read below.
  hs.Precompute(responder);
  ASSERT_TRUE(ConsumeInitiationPeer(msg, consumed, hs, SystemClock::Instance().Now()));
  // TAI64N: big-endian seconds since 1970 plus 2^62 + 10; sent on 2026-12-16.
  std::uint64_t tai = 0;
  // Folds the first 8 bytes most significant first, so bytes 40 00 00 00 00 00 00 0a give
  // 0x400000000000000a.
  for (int i = 0; i < 8; ++i) tai = tai << 8 | hs.latest_timestamp[i];
  EXPECT_EQ(tai - 0x400000000000000aull, 1797434626u);
}

// Transport data is sealed under the nonce 0^32 || little-endian 64-bit counter.
TEST(WireVectors, DataNonceIsLittleEndianCounter) {
  std::uint8_t key[crypto::kAeadKeyLen];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string plain = "a packet";
  // Every byte of the counter differs, so any byte-order mistake changes the nonce and the output.
  const std::uint64_t counter = 0x0102030405060708ull;
  std::vector<std::uint8_t> ours(plain.size() + kTagLen);
  ASSERT_TRUE(crypto::AeadSeal(ours.data(), crypto::Bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                               counter, {}, key));

  // Four zero bytes, then the counter least significant byte first: 08 up to 01.
  const std::uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<std::uint8_t> want(plain.size() + kTagLen);
  // OpenSSL's ChaCha20-Poly1305 is the reference, with its default 12-byte nonce.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &n, reinterpret_cast<const std::uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, want.data() + n, &n), 1);
  // The tag goes right after the ciphertext, the layout AeadSeal's output must match for the
  // whole-buffer comparison.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, want.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(ours, want);
}

}  // namespace
}  // namespace wgbox::wireguard
