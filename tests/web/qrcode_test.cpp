// The QR image pieces against independent tools: qrencode draws the same
// symbol, zbarimg reads our image back, libpng reads its pixels.
#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "netns/netns.h"
#include "web/qrcode.h"

namespace wgbox::web {
namespace {

using wgbox::testing::Capture;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wgbox-qr-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// qrencode's symbol without quiet zone as rows of '#' and ' ', one per module.
std::vector<std::string> Qrencode(const std::string& text, const std::string& flags, const TempDir& dir) {
  WriteBytes(dir.path() + "/in", text);
  auto r = Capture("qrencode -l M -m 0 -t ASCII " + flags + " -r " + dir.path() + "/in -o -");
  std::vector<std::string> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::string row;
    for (std::size_t i = 0; i < line.size(); i += 2) row += line[i] == '#' ? '#' : ' ';
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> Rows(const QrSymbol& s) {
  std::vector<std::string> rows;
  for (int y = 0; y < s.size; ++y) {
    std::string row;
    for (int x = 0; x < s.size; ++x) row += s.Dark(x, y) ? '#' : ' ';
    rows.push_back(row);
  }
  return rows;
}

const char kConfig[] =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.13.0.2/24\n"
    "DNS = 1.1.1.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = \n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "PersistentKeepalive = 0\n"
    "Endpoint = 203.0.113.7:51820";

// qrencode rates masks a little differently from the standard's rules for
// some texts (short ones mostly), so there only the version is compared;
// where its mask agrees, the whole symbol must be the same module for module,
// which checks the bit stream, padding, error correction and placement too.
TEST(QrSymbol, AgreesWithQrencode) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string flags;  // qrencode's mode: -8 forces bytes; numeric and alphanumeric texts it finds itself
    int version;        // 0: whatever qrencode picks
    bool same_mask;
  };
  const Case cases[] = {
      {std::string(14, 'x'), "-8", 1, true},  // the last byte count version 1 holds at M
      {std::string(15, 'x'), "-8", 2, true},
      {kConfig, "-8", 0, true},
      {std::string(2331, 'b'), "-8", 40, true},  // byte capacity of version 40 at M
      {"01234567890123456789", "", 1, true},
      {"hello", "-8", 1, false},
      {"grüße, 你好", "-8", 0, false},
      {std::string(35, '7'), "", 2, false},  // numeric: 34 digits fill version 1
      {"HTTP://EXAMPLE.COM/$%*+-./:", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto s = EncodeQr(c.text);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->size, 4 * s->version + 17);
    if (c.version) {
      EXPECT_EQ(s->version, c.version);
    }
    auto theirs = Qrencode(c.text, c.flags, dir);
    EXPECT_EQ(static_cast<int>(theirs.size()), s->size);
    if (c.same_mask) {
      EXPECT_EQ(Rows(*s), theirs);
    }
  }
}

TEST(QrSymbol, NothingFitsNamesTheText) {
  const std::string too_long(2332, 'b');
  auto s = EncodeQr(too_long);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "No encoding found to encode \"" + too_long + "\"");
  auto png = QrCodePng(too_long);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message, s.error().message);
  // Digits pack denser: the same length fits as a numeric symbol.
  EXPECT_TRUE(EncodeQr(std::string(2332, '1')));
}

TEST(QrSymbol, EmptyTextIsTheSmallestSymbol) {
  auto s = EncodeQr("");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 1);
}

TEST(QrScale, LargestWholeFactorAtTheRoundedDownOffset) {
  struct Case {
    int size;
    int factor;
    int left;  // the right margin is what remains
  };
  const Case cases[] = {{21, 9, 5}, {25, 8, 0}, {57, 3, 14}, {97, 2, 3}, {101, 1, 49}, {177, 1, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    QrSymbol s{.version = 0, .mask = 0, .size = c.size, .dark = std::vector<bool>(c.size * c.size, false)};
    s.dark[0] = true;                                // top-left module
    s.dark[c.size * c.size - 1] = true;              // bottom-right module
    auto img = ScaleQr(s, 200);
    ASSERT_EQ(img.size(), 200u * 200u);
    int right = 200 - c.left - c.factor * c.size;
    std::vector<bool> want(200 * 200, false);
    for (int d = 0; d < c.factor; ++d)
      for (int e = 0; e < c.factor; ++e) {
        want[(c.left + d) * 200 + c.left + e] = true;
        want[(199 - right - d) * 200 + 199 - right - e] = true;
      }
    EXPECT_EQ(img, want);
    EXPECT_TRUE(right == c.left || right == c.left + 1);
  }
}

struct Gray {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;  // 8-bit view, enough to tell black from white
};

Gray ReadPng(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Gray g;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return g;
  image.format = PNG_FORMAT_GRAY;
  g.px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, g.px.data(), 0, nullptr)) return g;
  g.width = static_cast<int>(image.width);
  g.height = static_cast<int>(image.height);
  return g;
}

TEST(QrPng, SixteenBitGrayTwoHundredSquareThatDecodes) {
  TempDir dir;
  for (std::string text : {std::string(kConfig), std::string("hello"), std::string("HTTP://EXAMPLE.COM/$%*+-./:"),
                           std::string(35, '7'), std::string(1200, 'Q') + "end"}) {
    SCOPED_TRACE(text.substr(0, 20));
    auto png = QrCodePng(text);
    ASSERT_TRUE(png) << png.error().message;
    // IHDR: width, height, bit depth 16, colour type 0 (grayscale).
    ASSERT_GT(png->size(), 26u);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(png->substr(16, 10), std::string("\0\0\0\xc8\0\0\0\xc8\x10\0", 10));

    Gray g = ReadPng(*png);
    ASSERT_EQ(g.width, 200);
    ASSERT_EQ(g.height, 200);
    int left = 200, right = 200, top = 200, bottom = 200;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x) {
        std::uint8_t v = g.px[y * 200 + x];
        ASSERT_TRUE(v == 0 || v == 255);
        if (v) continue;
        left = std::min(left, x);
        right = std::min(right, 199 - x);
        top = std::min(top, y);
        bottom = std::min(bottom, 199 - y);
      }
    EXPECT_TRUE(right == left || right == left + 1) << left << " " << right;
    EXPECT_TRUE(bottom == top || bottom == top + 1) << top << " " << bottom;

    WriteBytes(dir.path() + "/qr.png", *png);
    auto decoded = Capture("zbarimg -q --raw -Sbinary " + dir.path() + "/qr.png");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out, text);
  }
}

}  // namespace
}  // namespace wgbox::web
