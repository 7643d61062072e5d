/*
 * Checks the command line in two ways. The usage text must equal a golden file after the program
 * directory is substituted. A table of argument lists fixes Scan's resulting action and the
 * WG_NAME and WG_IPTAB environment values it leaves behind. Both variables are unset before each
 * case, so every case starts from an empty environment.
 */
#include "cli.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace wgbox::cli {
namespace {

std::string Golden(const std::string& dir) {
  std::ifstream in(std::string(WGBOX_TEST_DATA) + "/cli/usage.golden", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Only the first "@DIR@" in the golden text is replaced.
  text.replace(text.find("@DIR@"), 5, dir);
  return text;
}

TEST(Usage, MatchesTheTableByteForByte) {
  EXPECT_EQ(UsageText("/opt/wg"), Golden("/opt/wg"));
  EXPECT_EQ(UsageText("."), Golden("."));
}

struct ScanCase {
  std::vector<std::string> args;
  Action want;
  const char* name;   // expected WG_NAME, nullptr: left as it was (unset)
  const char* iptab;  // expected WG_IPTAB, nullptr: unset
};

TEST(Scan, Cases) {
  // By these cases the first of -h or -v decides the action. -a takes the next argument as the
  // name even when it looks like a flag, and at the end it sets nothing. -i sets WG_IPTAB to "1".
  // Arguments after -v are not applied.
  const ScanCase cases[] = {
      {{}, Action::Run, nullptr, nullptr},
      {{"-h"}, Action::Usage, nullptr, nullptr},
      {{"-help"}, Action::Usage, nullptr, nullptr},
      {{"--help"}, Action::Usage, nullptr, nullptr},
      {{"-v", "-h"}, Action::Version, nullptr, nullptr},
      {{"-h", "-v"}, Action::Usage, nullptr, nullptr},
      {{"-V"}, Action::Version, nullptr, nullptr},
      {{"-version"}, Action::Version, nullptr, nullptr},
      {{"-a"}, Action::Run, nullptr, nullptr},
      {{"-a", "-h"}, Action::Usage, "-h", nullptr},
      {{"-a", "wg7", "-i"}, Action::Run, "wg7", "1"},
      {{"-a", ""}, Action::Run, "", nullptr},
      {{"-i", "-v", "-a", "late"}, Action::Version, nullptr, "1"},
      {{"--version", "-H", "-ai", "stray"}, Action::Run, nullptr, nullptr},
      {{"-a", "-a", "x"}, Action::Run, "x", nullptr},
  };
  for (const auto& c : cases) {
    ::unsetenv("WG_NAME");
    ::unsetenv("WG_IPTAB");
    EXPECT_EQ(Scan(c.args), c.want);
    const char* name = std::getenv("WG_NAME");
    const char* iptab = std::getenv("WG_IPTAB");
    // Failures are labelled by the first argument, which tells the cases apart.
    std::string label = c.args.empty() ? "(none)" : c.args[0] + "...";
    if (c.name) {
      ASSERT_NE(name, nullptr) << label;
      EXPECT_STREQ(name, c.name) << label;
    } else {
      EXPECT_EQ(name, nullptr) << label;
    }
    if (c.iptab) {
      ASSERT_NE(iptab, nullptr) << label;
      EXPECT_STREQ(iptab, c.iptab);
    } else {
      EXPECT_EQ(iptab, nullptr) << label;
    }
  }
}

}  // namespace
}  // namespace wgbox::cli
