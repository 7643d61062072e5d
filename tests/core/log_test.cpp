/*
 * Checks the log line formats and level parsing. FormatPlainLine produces key=value lines with a
 * local-time timestamp, and FormatTerminalLine a coloured, padded line with the seconds since
 * start. QuoteValue decides when a value needs quoting.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace wgbox::log {
namespace {

TEST(Log, QuoteValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain-1.2_a/b@c^d+e", "plain-1.2_a/b@c^d+e"},
      {"", ""},
      {"two words", "\"two words\""},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"\xe6\x94\xb6\xe5\x88\xb0", "\"\xe6\x94\xb6\xe5\x88\xb0\""},
      {"a\x01" "b\xff", R"("a\x01b\xff")"},
      {"x:y", "\"x:y\""},
  };
  // Values made only of letters, digits and the symbols in the first case stay bare, as does the
  // empty string. Spaces, quotes, colons and non-ASCII text are quoted, and control or invalid
  // bytes become \x escapes.
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.want) << c.in;
}

TEST(Log, PlainLine) {
  // TZ is set and tzset called so the timestamp's zone is fixed: UTC prints a Z suffix and CST-8
  // an offset of +08:00. TZ is unset at the end.
  setenv("TZ", "UTC", 1);
  tzset();
  WallTime t{std::chrono::seconds(1700000000)};
  EXPECT_EQ(FormatPlainLine(Level::Info, "hello", t), "time=\"2023-11-14T22:13:20Z\" level=info msg=hello\n");
  // Warn is spelled warning in plain lines.
  EXPECT_EQ(FormatPlainLine(Level::Warn, "a b", t), "time=\"2023-11-14T22:13:20Z\" level=warning msg=\"a b\"\n");
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(FormatPlainLine(Level::Fatal, "x", t), "time=\"2023-11-15T06:13:20+08:00\" level=fatal msg=x\n");
  unsetenv("TZ");
  tzset();
}

TEST(Log, TerminalLine) {
  EXPECT_EQ(FormatTerminalLine(Level::Info, "hello", 7),
            "\x1b[36mINFO\x1b[0m[0007] hello" + std::string(39, ' ') + " \n");
  EXPECT_EQ(FormatTerminalLine(Level::Warn, "w", 0).substr(0, 21), "\x1b[33mWARN\x1b[0m[0000] w");
  EXPECT_EQ(FormatTerminalLine(Level::Error, "e", 0).substr(0, 13), "\x1b[31mERRO\x1b[0m");
  EXPECT_EQ(FormatTerminalLine(Level::Debug, "d", 0).substr(0, 13), "\x1b[37mDEBU\x1b[0m");
  // Padding counts characters, not bytes.
  std::string cn = "\xe6\x94\xb6\xe5\x88\xb0";
  // Two characters plus 42 spaces again make 44.
  EXPECT_EQ(FormatTerminalLine(Level::Info, cn, 0), "\x1b[36mINFO\x1b[0m[0000] " + cn + std::string(42, ' ') + " \n");
  std::string long_msg(50, 'x');
  // A 50-character message is longer than the pad width, so it gets no padding, and 12345 takes
  // five digits.
  EXPECT_EQ(FormatTerminalLine(Level::Info, long_msg, 12345), "\x1b[36mINFO\x1b[0m[12345] " + long_msg + " \n");
}

TEST(Log, ParseLevel) {
  struct Case {
    const char* in;
    int want;  // -1: error
  } cases[] = {{"panic", 0}, {"FATAL", 1}, {"error", 2}, {"warn", 3}, {"WARNING", 3}, {"Info", 4},
               {"Debug", 5}, {"trace", 6}, {"", -1},     {"verbose", -1}, {" info", -1}};
  // Names match without regard to case and map to 0 for panic up to 6 for trace, with warning also
  // giving 3. On failure the message quotes the input.
  for (const auto& c : cases) {
    auto r = ParseLevel(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_NE(r.error().message.find(std::string("\"") + c.in + "\""), std::string::npos);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(static_cast<int>(*r), c.want);
    }
  }
}

}  // namespace
}  // namespace wgbox::log
