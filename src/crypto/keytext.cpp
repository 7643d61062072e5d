/*
 * Converts 32-byte keys to and from Base64 and hex using branch-free digit arithmetic, and makes
 * random keys. The decoders collect failures in a flag instead of stopping at the first bad
 * character, so every input of the right length takes the same work.
 */
#include "crypto/keytext.h"

#include <fmt/core.h>

#include "crypto/random.h"

namespace wgbox::crypto {
namespace {

// Branch-free Base64 digit mapping, as wireguard-tools does it.
char EncodeDigit(unsigned v) {
  int x = static_cast<int>(v);
  // Each term adds its offset only once x passes a range boundary, because (25 - x) >> 8 is all
  // ones only when x > 25. So 26 becomes 26 + 65 + 6, which is 'a', and 62 becomes 62 + 65 + 6 -
  // 75 - 15, which is '+'.
  return static_cast<char>(x + 'A' + (((25 - x) >> 8) & 6) - (((51 - x) >> 8) & 75) -
                           (((61 - x) >> 8) & 15) + (((62 - x) >> 8) & 3));
}

// Returns the digit's value, or a negative number for a non-digit.
int DecodeDigit(char ch) {
  int c = static_cast<unsigned char>(ch);
  int ret = -1;
  // Each line adds its value only when c lies inside its range, where both differences are
  // negative. For 'A' (0x41) the first line adds 1, giving 0. Outside every range, ret stays -1.
  ret += (((0x40 - c) & (c - 0x5b)) >> 8) & (c - 64);
  ret += (((0x60 - c) & (c - 0x7b)) >> 8) & (c - 70);
  ret += (((0x2f - c) & (c - 0x3a)) >> 8) & (c + 5);
  ret += (((0x2a - c) & (c - 0x2c)) >> 8) & 63;
  ret += (((0x2e - c) & (c - 0x30)) >> 8) & 64;
  return ret;
}

int DecodeHexNibble(char ch) {
  int c = static_cast<unsigned char>(ch);
  int c_num = c ^ '0';
  int c_num0 = (c_num - 10) >> 8;
  int c_alpha = (c & ~32) - 55;
  int c_alpha0 = ((c_alpha - 10) ^ (c_alpha - 16)) >> 8;
  // Gives 0 to 15 for a hex digit of either case and -1 otherwise, so 'B' gives 11 and 'g' gives
  // -1.
  return (c_num0 & c_num) | (c_alpha0 & c_alpha) | ~(c_num0 | c_alpha0);
}

}  // namespace

std::string KeyToBase64(const Key& key) {
  // Prefilling with '=' leaves the padding at index 43. Ten 3-byte groups fill 40 digits, and the
  // last two bytes make three more.
  std::string out(44, '=');
  for (std::size_t i = 0; i < 30 / 3; ++i) {
    unsigned a = key[i * 3], b = key[i * 3 + 1], c = key[i * 3 + 2];
    out[i * 4 + 0] = EncodeDigit((a >> 2) & 63);
    out[i * 4 + 1] = EncodeDigit(((a << 4) | (b >> 4)) & 63);
    out[i * 4 + 2] = EncodeDigit(((b << 2) | (c >> 6)) & 63);
    out[i * 4 + 3] = EncodeDigit(c & 63);
  }
  unsigned a = key[30], b = key[31];
  out[40] = EncodeDigit((a >> 2) & 63);
  out[41] = EncodeDigit(((a << 4) | (b >> 4)) & 63);
  out[42] = EncodeDigit((b << 2) & 63);
  return out;
}

Result<Key> KeyFromBase64(std::string_view text) {
  if (text.size() != 44 || text[43] != '=')
    return Error(fmt::format("invalid key: expected 44 characters of Base64, got {}", text.size()));
  Key key;
  int bad = 0;
  for (std::size_t i = 0; i < 40 / 4; ++i) {
    int v = (DecodeDigit(text[i * 4]) << 18) | (DecodeDigit(text[i * 4 + 1]) << 12) |
            (DecodeDigit(text[i * 4 + 2]) << 6) | DecodeDigit(text[i * 4 + 3]);
    // A bad digit makes v negative, so v >> 31 sets bits in bad while decoding carries on to the
    // end.
    bad |= v >> 31;
    key[i * 3] = static_cast<uint8_t>((v >> 16) & 0xff);
    key[i * 3 + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
    key[i * 3 + 2] = static_cast<uint8_t>(v & 0xff);
  }
  int v = (DecodeDigit(text[40]) << 18) | (DecodeDigit(text[41]) << 12) | (DecodeDigit(text[42]) << 6);
  bad |= v >> 31;
  key[30] = static_cast<uint8_t>((v >> 16) & 0xff);
  key[31] = static_cast<uint8_t>((v >> 8) & 0xff);
  // The last digit's low two bits carry no data and must be zero (canonical form).
  bad |= (v & 0xff) != 0;
  if (bad) return Error("invalid key: not valid Base64");
  return key;
}

std::string KeyToHex(const Key& key) {
  std::string out(64, '0');
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    unsigned hi = key[i] >> 4, lo = key[i] & 0xf;
    // 87 = 'a' - 10; the mask picks it for nibbles above 9 without a branch.
    out[i * 2] = static_cast<char>(hi + 48 + (((9 - static_cast<int>(hi)) >> 8) & 39));
    out[i * 2 + 1] = static_cast<char>(lo + 48 + (((9 - static_cast<int>(lo)) >> 8) & 39));
  }
  return out;
}

Result<Key> KeyFromHex(std::string_view text) {
  if (text.size() != 64) return Error(fmt::format("invalid key: expected 64 hex digits, got {}", text.size()));
  Key key;
  int bad = 0;
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    int hi = DecodeHexNibble(text[i * 2]), lo = DecodeHexNibble(text[i * 2 + 1]);
    bad |= (hi | lo) >> 31;
    key[i] = static_cast<uint8_t>(((hi << 4) | lo) & 0xff);
  }
  if (bad) return Error("invalid key: not hexadecimal");
  return key;
}

void Clamp(Key& key) {
  key[0] &= 248;
  // Clears the low three bits of byte 0 and the top bit of byte 31, and sets bit 6 of byte 31.
  key[31] = static_cast<uint8_t>((key[31] & 127) | 64);
}

Result<Key> NewPrivateKey() {
  Key key;
  if (Status st = RandomBytes(key.data(), key.size()); !st) return std::move(st).error();
  Clamp(key);
  return key;
}

std::string GeneratePrivateKey() {
  auto key = NewPrivateKey();
  return key ? KeyToBase64(*key) : std::string();
}

std::string GenerateKey() {
  Key key;
  // Unlike GeneratePrivateKey, these bytes are not clamped.
  if (!RandomBytes(key.data(), key.size())) return {};
  return KeyToBase64(key);
}

}  // namespace wgbox::crypto
