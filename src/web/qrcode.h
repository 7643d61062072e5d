// The client configuration as a QR code image: a QR symbol at level M, drawn
// into a fixed square and written as a 16-bit grayscale PNG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace wgbox::web {

inline constexpr int kQrImageSide = 200;

struct QrSymbol {
  int version = 0;
  int mask = 0;
  int size = 0;            // modules per side, no quiet zone
  std::vector<bool> dark;  // row-major, size * size

  bool Dark(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// Level M, one segment whose mode is chosen from the whole text (numeric,
// else alphanumeric, else bytes without ECI), the smallest version that
// holds it, the lowest-penalty mask (the lower number on a tie).
Result<QrSymbol> EncodeQr(std::string_view text);

// The symbol in a side × side image, row-major, true for black: each module
// a square of the largest whole factor that fits, placed at the rounded-down
// offset, white elsewhere.
std::vector<bool> ScaleQr(const QrSymbol& s, int side);

// A grayscale PNG of 16 bits per pixel (black 0, white 65535) with the
// default compression.
Result<std::string> EncodePngGray16(const std::vector<bool>& black, int width, int height);

// EncodeQr, ScaleQr into kQrImageSide and EncodePngGray16.
Result<std::string> QrCodePng(std::string_view text);

}  // namespace wgbox::web
