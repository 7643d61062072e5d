#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "web/assets.h"

namespace wgbox::web {
namespace {

// The compiled-in tree holds the www files byte for byte.
TEST(WwwTree, MatchesSourceFiles) {
  AssetTree tree(WwwFiles());
  const EmbeddedFile* index = tree.File("index.html");
  ASSERT_NE(index, nullptr);
  std::ifstream in(std::string(WGBOX_TEST_DATA) + "/../www/index.html", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(index->data, want.str());
  EXPECT_FALSE(want.str().empty());
}

}  // namespace
}  // namespace wgbox::web
