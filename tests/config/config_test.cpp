/*
 * Checks reading, writing and first-run creation of the JSON configuration. Encode is compared
 * byte for byte against a one-space indented layout, and Decode is checked for key case,
 * duplicates, nulls and type errors. The FirstRun fixture points LoadOrCreateIn at a temporary
 * program directory and replaces device and host discovery with fixed answers, so each test
 * controls what detection returns and can count how often it runs. SetUp clears the environment
 * variables read on a first run so they cannot leak between tests.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/file.h"

namespace wgbox::config {
namespace {

// The values exercise escaping: '<' and '&' in Host, a line separator in Password, and an invalid
// byte in WgPrivateKey that comes out as U+FFFD.
Config Sample() {
  return Config{.Version = "v3.1", .Host = "a<b&c", .Port = 50121, .AutoSSL = true, .Password = "p\xe2\x80\xa8w",
                .Lang = "cn", .LogLevel = "error", .WgPrivateKey = "k\xff", .WgDevice = "eth0", .WgPort = 50120,
                .WgMTU = 1280, .WgPersistentKeepalive = 25, .WgAddress = "198.18.0.1/16", .WgDNS = "223.5.5.5",
                .WgAllowedIPs = "0.0.0.0/0, ::/0"};
}

TEST(ConfigFile, EncodeIsByteExact) {
  // Keys are written in a fixed order with one space of indent, and nothing follows the closing
  // brace.
  EXPECT_EQ(Encode(Sample()),
            "{\n"
            " \"version\": \"v3.1\",\n"
            " \"host\": \"a\\u003cb\\u0026c\",\n"
            " \"port\": 50121,\n"
            " \"auto_ssl\": true,\n"
            " \"password\": \"p\\u2028w\",\n"
            " \"lang\": \"cn\",\n"
            " \"log_level\": \"error\",\n"
            " \"wg_private_key\": \"k\\ufffd\",\n"
            " \"wg_device\": \"eth0\",\n"
            " \"wg_port\": 50120,\n"
            " \"wg_mtu\": 1280,\n"
            " \"wg_persistent_keepalive\": 25,\n"
            " \"wg_address\": \"198.18.0.1/16\",\n"
            " \"wg_dns\": \"223.5.5.5\",\n"
            " \"wg_allowed_ips\": \"0.0.0.0/0, ::/0\"\n"
            "}");
}

TEST(ConfigFile, DecodeRoundTripsAndIgnoresLayout) {
  Config c = Sample();
  // The password and key are replaced because encoding changes the Sample values, so they would
  // not read back equal.
  c.Password = "pw";
  c.WgPrivateKey = "k";
  EXPECT_EQ(*Decode(Encode(c)), c);
  // Keys match without regard to case, and unknown keys are skipped whatever their value's shape.
  // A null leaves its field at the zero value, and absent keys stay empty.
  auto other = Decode(R"({"WG_PORT":1,"Version":"x","unknown":[1,{"a":2}],"HOST":"h","port":null})");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->WgPort, 1);
  EXPECT_EQ(other->Version, "x");
  EXPECT_EQ(other->Host, "h");
  EXPECT_EQ(other->Port, 0);
  EXPECT_EQ(other->LogLevel, "");
}

TEST(ConfigFile, LastOccurrenceWinsAcrossCase) {
  EXPECT_EQ(Decode(R"({"port":1,"PORT":2})")->Port, 2);
  // A null does not override an earlier value: the last non-null value, 3, is kept.
  EXPECT_EQ(Decode(R"({"Port":1,"port":3,"pOrt":null})")->Port, 3);
  EXPECT_EQ(Decode(R"({"lang":"en","LANG":"cn","Lang":"fr"})")->Lang, "fr");
}

TEST(ConfigFile, ReadErrors) {
  // Decode fails on wrong types, including a quoted number and a number with a fraction or
  // exponent. It also fails on values outside int32 and on input that is empty, unfinished,
  // followed by extra text or not an object.
  for (std::string bad : {R"({"port":"50121"})", R"({"port":1.5})", R"({"port":1e2})", R"({"port":2147483648})",
                          R"({"wg_mtu":-2147483649})", R"({"auto_ssl":"true"})", R"({"host":1})", R"({"lang":[]})",
                          "", "  ", "{", R"({"port":1} x)", "[]", R"("text")"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
  // The lower int32 bound itself is accepted.
  EXPECT_EQ(Decode(R"({"port":-2147483648})")->Port, INT32_MIN);
}

TEST(FirstRunEnv, Port) {
  struct Case {
    const char* in;
    // Unset, empty, non-numeric, space-led or overflowing input gives the default 50121. A leading
    // plus is accepted, and values outside the port range such as -1 or 70000 are returned
    // unchanged.
    std::int32_t want;
  } cases[] = {{nullptr, 50121}, {"", 50121},     {"8080", 8080},        {"+8080", 8080},       {"-1", -1},
               {"80a", 50121},   {" 80", 50121},  {"0", 0},              {"70000", 70000},      {"+", 50121},
               {"2147483647", 2147483647},        {"2147483648", 50121}, {"-2147483648", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(PortFromEnv(c.in), c.want) << (c.in ? c.in : "(unset)");
}

TEST(FirstRunEnv, AutoSSL) {
  struct Case {
    const char* in;
    // Only the word true, in any letter case, enables it; surrounding spaces and other spellings
    // such as 1 or yes do not.
    bool want;
  } cases[] = {{nullptr, false}, {"true", true}, {"TRUE", true}, {"True", true},
               {"1", false},     {"yes", false}, {" true", false}, {"true ", false}};
  for (const auto& c : cases) EXPECT_EQ(AutoSSLFromEnv(c.in), c.want) << (c.in ? c.in : "(unset)");
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the pid so concurrent test processes do not share it, and any
    // leftover from an earlier run is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("wgbox-config-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    prog_ = dir_.string() + "/";
    for (const char* v : {"WG_DEVICE", "WG_PASSWORD", "WG_PORT", "WG_AUTO_SSL"}) ::unsetenv(v);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The device lambda counts its calls in device_calls_ so a test can check that detection ran.
  Discovery Fixed(std::string device, std::string host) {
    return {.device = [this, device] { ++device_calls_; return device; },
            .host = [host] { return host; }};
  }
  std::filesystem::path dir_;
  std::string prog_;
  int device_calls_ = 0;
};

TEST_F(FirstRun, WritesDefaultsOnceWithModes) {
  ::umask(022);
  testing::internal::CaptureStdout();
  auto c = LoadOrCreateIn(prog_, Fixed("ens3", "203.0.113.7"));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c) << c.error().message;
  std::string path = prog_ + "conf/config.json";
  EXPECT_EQ(out, "首次运行,生成配置文件：" + path + "\n");
  EXPECT_EQ(c->Port, 50121);
  EXPECT_FALSE(c->AutoSSL);
  // 44 characters is the base64 length of 32 bytes, ending in one pad sign.
  EXPECT_EQ(c->Password.size(), 44u);
  EXPECT_EQ(c->WgPrivateKey.size(), 44u);
  EXPECT_EQ(c->WgDevice, "ens3");
  EXPECT_EQ(c->Host, "203.0.113.7");
  EXPECT_EQ(c->Version, "v3.1");
  EXPECT_EQ(c->LogLevel, "error");
  EXPECT_EQ(*ReadFile(path), Encode(*c));

  struct stat st {};
  ::stat((prog_ + "conf").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0751u & ~022u);
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start reads the file back and never rewrites it, whatever the environment says.
  ::setenv("WG_PORT", "1", 1);
  testing::internal::CaptureStdout();
  auto again = LoadOrCreateIn(prog_, Fixed("other", ""));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(*ReadFile(path), Encode(*c));
}

TEST_F(FirstRun, EnvironmentWinsButDetectionStillRuns) {
  ::setenv("WG_DEVICE", "wan9", 1);
  ::setenv("WG_PASSWORD", "secret", 1);
  ::setenv("WG_PORT", "+8080", 1);
  ::setenv("WG_AUTO_SSL", "True", 1);
  testing::internal::CaptureStdout();
  auto c = LoadOrCreateIn(prog_, Fixed("ens3", ""));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c);
  // Device detection runs once even though WG_DEVICE supplies the value that is used.
  EXPECT_EQ(device_calls_, 1);
  EXPECT_EQ(c->WgDevice, "wan9");
  EXPECT_EQ(c->Password, "secret");
  // +8080 reads as 8080 and True as true, following PortFromEnv and AutoSSLFromEnv above.
  EXPECT_EQ(c->Port, 8080);
  EXPECT_TRUE(c->AutoSSL);
  EXPECT_EQ(c->Host, "");
}

TEST_F(FirstRun, UnreadableOrMalformedFileIsAnErrorAndKept) {
  std::filesystem::create_directories(dir_ / "conf");
  std::string path = prog_ + "conf/config.json";
  ASSERT_TRUE(WriteFile(path, "{\"port\": \"1\"}", 0600));
  // A file that parses but holds a wrong type is an error and is left byte for byte as it was.
  EXPECT_FALSE(LoadOrCreateIn(prog_, Fixed("x", "")));
  EXPECT_EQ(*ReadFile(path), "{\"port\": \"1\"}");

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // reading a directory fails with something other than ENOENT
  auto r = LoadOrCreateIn(prog_, Fixed("x", ""));
  ASSERT_FALSE(r);
  // The directory standing in the file's place is kept, not replaced.
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(FirstRun, MissingDirectoryThatCannotBeCreatedFails) {
  std::string prog = prog_ + "no/such/";
  testing::internal::CaptureStdout();
  auto r = LoadOrCreateIn(prog, Fixed("x", ""));
  // The first-run message is not printed when creation fails.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace wgbox::config
