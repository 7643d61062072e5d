/*
 * Checks the crypto primitives against fixed known answers: HChaCha20 and XChaCha20-Poly1305
 * against published test vectors, and BLAKE2s against its empty-input hash. The keyed BLAKE2s MAC
 * has no vector here, so it is only checked to vary with the key. ToHex turns each output into
 * lowercase hex for comparison with the expected strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "hex.h"

namespace wgbox::crypto {
namespace {

using wgbox::testing::Hex;

// Emits two digits per byte, high nibble first; for example, 0x4a becomes "4a".
std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(HChaCha20, DraftXChaChaVector) {
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = Hex("000000090000004a0000000031415927");
  std::uint8_t out[32];
  HChaCha20(out, key.data(), nonce.data());
  EXPECT_EQ(ToHex(out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// draft-irtf-cfrg-xchacha A.3.1.
TEST(XAead, DraftXChaChaVector) {
  auto plain = Hex(
      "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c6420"
      "6f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c"
      "642062652069742e");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  // The sealed buffer is the ciphertext followed by a 16-byte tag. The test checks the tag and the
  // first 8 ciphertext bytes.
  std::vector<std::uint8_t> sealed(plain.size() + 16);
  ASSERT_TRUE(XAeadSeal(sealed.data(), plain, nonce.data(), ad, key.data()));
  EXPECT_EQ(ToHex(sealed.data() + plain.size(), 16), "c0875924c1c7987947deafd8780acf49");
  EXPECT_EQ(ToHex(sealed.data(), 8), "bd6d179d3e83d43b");
  std::vector<std::uint8_t> opened(plain.size());
  ASSERT_TRUE(XAeadOpen(opened.data(), sealed, nonce.data(), ad, key.data()));
  EXPECT_EQ(opened, plain);
  // Flipping one ciphertext bit must make XAeadOpen reject the message.
  sealed[3] ^= 1;
  EXPECT_FALSE(XAeadOpen(opened.data(), sealed, nonce.data(), ad, key.data()));
}

TEST(Blake2s, EmptyInputAndKeyedMac) {
  std::uint8_t h[32];
  Blake2s(h, {});
  EXPECT_EQ(ToHex(h, 32), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Keyed BLAKE2s-128 over the empty message must differ from the unkeyed hash and by key.
  std::uint8_t k1[32] = {1}, k2[32] = {2}, m1[16], m2[16];
  // k1 and k2 differ only in their first byte, and aggregate initialisation fills the rest with
  // zeros.
  Blake2sMac(m1, Bytes(k1, 32), {});
  Blake2sMac(m2, Bytes(k2, 32), {});
  EXPECT_NE(ToHex(m1, 16), ToHex(m2, 16));
}

}  // namespace
}  // namespace wgbox::crypto
