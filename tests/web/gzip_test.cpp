/*
 * Tests Gunzip on whole, truncated-output and damaged gzip members built with the fixture's Gzip,
 * and AcceptsGzip on Accept-Encoding headers.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "web/gzip.h"

namespace wgbox::web {
namespace {

TEST(Gunzip, DecodesWholeOrHead) {
  std::string text(100000, 'x');
  // Every seventh byte varies, so the text is not one trivial run.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string gz = testing::Gzip(text);
  EXPECT_EQ(Gunzip(gz).value(), text);
  // The limit returns only the first 512 decoded bytes.
  EXPECT_EQ(Gunzip(gz, 512).value(), text.substr(0, 512));
  EXPECT_EQ(Gunzip(testing::Gzip("")).value(), "");
}

TEST(Gunzip, RejectsDamagedMembers) {
  std::string gz = testing::Gzip("some page text, some page text");
  std::string flipped = gz;
  // The gzip trailer is CRC32 then size, four bytes each, so size-6 falls inside the CRC.
  flipped[gz.size() - 6] ^= 0x55;  // the CRC
  for (const std::string& bad : {gz.substr(0, gz.size() - 3), flipped, std::string("plain text")}) {
    EXPECT_FALSE(Gunzip(bad).ok());
  }
}

TEST(AcceptsGzip, Qualities) {
  // Matching ignores case, accepts x-gzip and *, and gives an explicit gzip;q=0 priority over * in
  // either order.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5, br", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"*, gzip;q=0", false},
      {"identity", false},
      {"gzipped", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(AcceptsGzip(header), want) << header;
}

}  // namespace
}  // namespace wgbox::web
