/*
 * Checks the key text helpers and X25519. Keys round-trip through base64, compared against
 * OpenSSL's encoder, and through hex, and bad text is rejected. Generated private keys must be
 * clamped, and X25519 and PublicKey are checked against fixed vectors.
 */
#include "crypto/keytext.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "crypto/x25519.h"

namespace wgbox::crypto {
namespace {

Key Hex(const char* h) { return *KeyFromHex(h); }

TEST(KeyText, Base64RoundTripAgainstOpenSSL) {
  for (int i = 0; i < 200; ++i) {
    Key k = *KeyFromBase64(GenerateKey());
    std::string text = KeyToBase64(k);
    unsigned char ref[64];
    // 32 bytes encode to 44 base64 characters, the last a pad sign; EVP_EncodeBlock returns that
    // length.
    ASSERT_EQ(EVP_EncodeBlock(ref, k.data(), 32), 44);
    EXPECT_EQ(text, std::string(reinterpret_cast<char*>(ref), 44));
    EXPECT_TRUE(KeyFromBase64(text)->Equals(k));
    EXPECT_EQ(KeyToHex(*KeyFromHex(KeyToHex(k))), KeyToHex(k));
  }
}

TEST(KeyText, RejectsBadText) {
  const char* good = "YAnB4kDzrKh3RbYR9XjXPl0hOUTyHOqV4G4Dx4ixplA=";
  ASSERT_TRUE(KeyFromBase64(good));
  for (std::string bad : {"", "YAnB4kDzrKh3RbYR9XjXPl0hOUTyHOqV4G4Dx4ixplA", "YAnB4kDzrKh3RbYR9XjXPl0hOUTyHOqV4G4Dx4ixplA==",
                          "YAnB4kDzrKh3RbYR9XjXPl0hOUTyHOqV4G4Dx4ixp!A=", " AnB4kDzrKh3RbYR9XjXPl0hOUTyHOqV4G4Dx4ixplA=",
                          "YAnB4kDzrKh3RbYR9XjXPl0hOUTyHOqV4G4Dx4ixplB="}) {
    // The rejected texts are an empty string, missing or extra padding, a character outside the
    // alphabet and a leading space. The last one differs from the good key only in its final data
    // character, which sets one of the two bits beyond the 256 key bits (43 characters carry 258).
    EXPECT_FALSE(KeyFromBase64(bad)) << bad;
  }
  EXPECT_FALSE(KeyFromHex(std::string(63, 'a')));
  EXPECT_FALSE(KeyFromHex(std::string(63, 'a') + "g"));
  // Hex needs exactly 64 hex digits, and upper case is accepted.
  EXPECT_TRUE(KeyFromHex(std::string(64, 'F')));
}

TEST(KeyText, GeneratePrivateKeyIsClamped) {
  for (int i = 0; i < 100; ++i) {
    std::string text = GeneratePrivateKey();
    ASSERT_EQ(text.size(), 44u);
    Key k = *KeyFromBase64(text);
    // Clamping clears the low three bits of the first byte, clears the top bit of the last byte
    // and sets the bit below it.
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 0xC0, 0x40);
  }
  // Two generated keys are expected to differ.
  EXPECT_NE(GenerateKey(), GenerateKey());
}

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519, Rfc7748Vectors) {
  Key a = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key b = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(KeyToHex(*PublicKey(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(KeyToHex(*PublicKey(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(KeyToHex(*X25519(a, *PublicKey(b))), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(KeyToHex(*X25519(Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                             Hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // A low-order point gives the all-zero secret, which must be refused.
  EXPECT_FALSE(X25519(a, Key()));
}

TEST(X25519, PublicKeyText) {
  Key a = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // PublicKeyText takes a base64 private key and returns the base64 public key; text that is not a
  // key gives an error.
  EXPECT_EQ(*PublicKeyText(KeyToBase64(a)), KeyToBase64(*PublicKey(a)));
  EXPECT_FALSE(PublicKeyText("abc"));
}

}  // namespace
}  // namespace wgbox::crypto
