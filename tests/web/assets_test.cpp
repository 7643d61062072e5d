#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "web/assets.h"
#include "web/gzip.h"

namespace wgbox::web {
namespace {

// The compiled-in tree holds the www files byte for byte, gzipped.
TEST(WwwTree, MatchesSourceFiles) {
  AssetTree tree(WwwFiles());
  const EmbeddedFile* index = tree.File("index.html");
  ASSERT_NE(index, nullptr);
  std::ifstream in(std::string(WGBOX_TEST_DATA) + "/../www/index.html", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_TRUE(index->gzipped);
  EXPECT_EQ(Gunzip(index->data).value(), want.str());
  EXPECT_FALSE(want.str().empty());
}

}  // namespace
}  // namespace wgbox::web
