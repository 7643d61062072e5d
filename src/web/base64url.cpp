/*
 * Encodes bytes as URL-safe base64 without padding and decodes that text back. Each group of three
 * input bytes becomes four characters, and decoding runs the characters through a six-bit
 * accumulator.
 */
#include "web/base64url.h"

namespace wgbox::web {
namespace {

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64Url(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64Url[(v >> s) & 63];
  }
  // A leftover of one byte gives two characters and two bytes give three, with zero bits filling
  // the last character; "ab" gives 16 bits spread over three six-bit groups.
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    if (rest == 2) out += kB64Url[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> FromBase64Url(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::char_traits<char>::find(kB64Url, 64, c);
    if (!p) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(p - kB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six or more leftover bits mean a length of 4k+1 characters, which no encoding produces, so it
  // is refused; two or four leftover bits are the encoder's zero fill and are dropped.
  if (bits >= 6) return std::nullopt;
  return out;
}

}  // namespace wgbox::web
