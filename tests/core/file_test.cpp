/*
 * Checks the file helpers in a per-process temporary directory. Reading a missing file reports
 * ENOENT with a lowercase message, ReplaceFile keeps an existing file's mode and leaves no
 * temporary behind, and WriteFile truncates an existing file.
 */
#include "core/file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace wgbox {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("wgbox-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::filesystem::path dir_;
};

TEST_F(FileTest, MissingFileIsEnoent) {
  auto r = ReadFile(Path("none"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_NE(r.error().message.find("no such file or directory"), std::string::npos);
}

TEST_F(FileTest, ReplaceKeepsModeAndLeavesNoTemporary) {
  std::string p = Path("peers.json");
  ASSERT_TRUE(ReplaceFile(p, "[]", 0600));
  EXPECT_EQ(Mode(p), 0600u);
  ::chmod(p.c_str(), 0640);
  // The mode passed is 0600, but the earlier chmod to 0640 survives, so the mode argument does not
  // override an existing file's mode.
  ASSERT_TRUE(ReplaceFile(p, "[1]", 0600));
  EXPECT_EQ(Mode(p), 0640u);
  EXPECT_EQ(*ReadFile(p), "[1]");
  // Exactly one entry remains in the directory, so no temporary file is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(FileTest, WriteTruncatesInPlace) {
  std::string p = Path("config.json");
  ASSERT_TRUE(WriteFile(p, "long content", 0600));
  ASSERT_TRUE(WriteFile(p, "x", 0600));
  EXPECT_EQ(*ReadFile(p), "x");
}

}  // namespace
}  // namespace wgbox
