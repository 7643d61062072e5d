/*
 * Turns text into a QR code PNG in three steps. EncodeQr builds the symbol with qrcodegen, ScaleQr
 * maps its modules onto a square pixel grid, and EncodePngGray16 writes that grid through libpng
 * into a string as a 16-bit grayscale image. QrCodePng chains the three steps at kQrImageSide
 * pixels a side.
 */
#include "web/qrcode.h"

#include <png.h>
#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <csetjmp>

#include <fmt/core.h>

namespace wgbox::web {
namespace {

// libpng's write callback appends each chunk it produces to the string registered as the io
// pointer.
void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// The output is an in-memory string, so there is nothing to flush.
void FlushPng(png_structp) {}

// libpng reports errors by longjmp: nothing with a destructor may live in
// this frame between setjmp and the end of writing.
bool WriteRows(png_structp png, png_infop info, png_bytepp rows, int width, int height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

// The segment maker picks the mode, and a mask of -1 leaves the mask choice to the library. Text
// that does not fit even the largest version at level M becomes an Error instead of an exception.
Result<QrSymbol> EncodeQr(std::string_view text) {
  std::string z(text);  // the generator reads a C string
  try {
    // No boosting of the level: it stays M even where a higher one would fit.
    auto qr = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(z.c_str()),
                                                qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
                                                qrcodegen::QrCode::MAX_VERSION, -1, false);
    QrSymbol s{.version = qr.getVersion(), .mask = qr.getMask(), .size = qr.getSize(), .dark = {}};
    // Modules are stored row by row, at index y * size + x.
    s.dark.resize(static_cast<std::size_t>(s.size) * s.size);
    for (int y = 0; y < s.size; ++y)
      for (int x = 0; x < s.size; ++x) s.dark[static_cast<std::size_t>(y) * s.size + x] = qr.getModule(x, y);
    return s;
  } catch (const qrcodegen::data_too_long&) {
    return Error(fmt::format("No encoding found to encode \"{}\"", text));
  }
}

// Each module becomes an f by f block with f = side / size (at least 1), and the symbol is centred
// with a white margin. With side 300 and size 29, f is 10 and the offset is (300 - 290) / 2 = 5.
std::vector<bool> ScaleQr(const QrSymbol& s, int side) {
  std::vector<bool> black(static_cast<std::size_t>(side) * side, false);
  int f = std::max(1, side / s.size);
  int offset = (side - f * s.size) / 2;
  for (int y = 0; y < side; ++y) {
    int my = y - offset;
    if (my < 0 || my >= f * s.size) continue;
    for (int x = 0; x < side; ++x) {
      int mx = x - offset;
      if (mx < 0 || mx >= f * s.size) continue;
      black[static_cast<std::size_t>(y) * side + x] = s.Dark(mx / f, my / f);
    }
  }
  return black;
}

// Each pixel takes two bytes, 0x0000 for black and 0xFFFF for white, and each row pointer steps
// width * 2 bytes into one buffer. black must therefore hold width * height entries.
Result<std::string> EncodePngGray16(const std::vector<bool>& black, int width, int height) {
  std::vector<png_byte> pixels(black.size() * 2);
  for (std::size_t i = 0; i < black.size(); ++i) {
    png_byte v = black[i] ? 0x00 : 0xff;  // big-endian samples, both bytes alike
    pixels[2 * i] = v;
    pixels[2 * i + 1] = v;
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) rows[static_cast<std::size_t>(y)] = pixels.data() + static_cast<std::size_t>(y) * width * 2;

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Error("cannot create PNG writer");
  png_infop info = png_create_info_struct(png);
  bool ok = info != nullptr;
  if (ok) {
    png_set_write_fn(png, &out, AppendPng, FlushPng);
    ok = WriteRows(png, info, rows.data(), width, height);
  }
  // Runs on both success and failure, and passes info only when it was created.
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) return Error("cannot write PNG image");
  return out;
}

// An encoding error passes through unchanged, and no image is written.
Result<std::string> QrCodePng(std::string_view text) {
  auto symbol = EncodeQr(text);
  if (!symbol) return symbol.error();
  return EncodePngGray16(ScaleQr(*symbol, kQrImageSide), kQrImageSide, kQrImageSide);
}

}  // namespace wgbox::web
