/*
 * Checks the WireGuard-side code that needs no device: parsing and printing CIDR addresses, how
 * WgIface::New fills its fields from a configuration and the WG_NAME variable, RFC 3339 timestamps
 * and their local-zone output, the layout and reading rules of conf/peers.json, and public-key
 * derivation. Environment changes go through small guard classes that unset WG_NAME or TZ when the
 * scope ends, so one case does not carry into the next. Each peer-file test gets a fresh program
 * directory under /tmp with a conf directory inside, which TearDown removes.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/file.h"
#include "wg/peers.h"
#include "wg/pubkey.h"
#include "wg/timestamp.h"
#include "wg/wg_iface.h"

namespace wgbox::wg {
namespace {

// Each case gives the input, the host IP, the masked network, the text written back and the mask
// length in bytes: 4 for IPv4 and 16 for IPv6, whatever the prefix.
TEST(WgAddress, ParseAndString) {
  struct Case {
    const char* text;
    const char* ip;
    const char* network;
    const char* string;
    int mask_len;
  } cases[] = {
      {"198.18.0.1/16", "198.18.0.1", "198.18.0.0/16", "198.18.0.1/16", 4},
      {"198.18.0.0/16", "198.18.0.0", "198.18.0.0/16", "198.18.0.0/16", 4},
      {"10.0.0.7/32", "10.0.0.7", "10.0.0.7/32", "10.0.0.7/32", 4},
      {"10.1.2.3/0", "10.1.2.3", "0.0.0.0/0", "10.1.2.3/0", 4},
      {"fd00::1/64", "fd00::1", "fd00::/64", "fd00::1/64", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseAddress(c.text);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->IP.ToString(), c.ip);
    EXPECT_EQ(a->Network.ToString(), c.network);
    EXPECT_EQ(a->Network.mask.len, c.mask_len);
    EXPECT_EQ(a->String(), c.string);
  }
  // A missing prefix, a prefix above 32 or 128, empty text, a non-IP, surrounding spaces and a
  // negative prefix all fail, and the message is the fixed prefix followed by the input unchanged.
  for (const char* bad : {"198.18.0.1", "198.18.0.1/33", "fd00::1/129", "", "abc/8", " 198.18.0.1/16",
                          "198.18.0.1/16 ", "198.18.0.1/-1"}) {
    auto a = parseAddress(bad);
    ASSERT_FALSE(a.ok()) << bad;
    EXPECT_EQ(a.error().message, std::string("invalid CIDR address: ") + bad);
  }
  // A mask that is not one run of leading ones counts as prefix 0.
  WgAddress odd{net::IPAddr::V4(10, 0, 0, 1), {net::IPAddr::V4(10, 0, 0, 0), net::IPAddr::V4(255, 0, 255, 0)}};
  EXPECT_EQ(odd.String(), "10.0.0.1/0");
}

// Sets or unsets WG_NAME for one scope; the destructor always unsets it, so any value present
// before the test is not restored.
class EnvName {
 public:
  explicit EnvName(const char* value) {
    if (value) ::setenv("WG_NAME", value, 1);
    else ::unsetenv("WG_NAME");
  }
  ~EnvName() { ::unsetenv("WG_NAME"); }
};

// The name comes from WG_NAME, falls back to wg0 when it is unset or empty, and is kept at any
// length; the other checked fields are copied from the configuration.
TEST(WgIface, New) {
  config::Config c;
  c.Port = 5000;
  c.WgDevice = "eth1";
  c.WgPort = 51820;
  c.WgMTU = 1280;
  c.WgPrivateKey = "not a key";
  c.WgAddress = "198.18.0.1/16";
  struct Case {
    const char* env;
    const char* name;
  } cases[] = {{nullptr, "wg0"}, {"", "wg0"}, {"wg1", "wg1"}, {"a-rather-long-interface-name", "a-rather-long-interface-name"}};
  for (const Case& k : cases) {
    EnvName env(k.env);
    auto w = WgIface::New(c);
    ASSERT_TRUE(w.ok()) << w.error().message;
    EXPECT_EQ((*w)->Name, k.name);
    EXPECT_EQ((*w)->Device, "eth1");
    EXPECT_EQ((*w)->AdminPort, 5000);
    EXPECT_EQ((*w)->Port, 51820);
    EXPECT_EQ((*w)->MTU, 1280);
    EXPECT_EQ((*w)->privateKey, "not a key");
    EXPECT_EQ((*w)->Address.String(), "198.18.0.1/16");
    EXPECT_EQ((*w)->Address.Network.ToString(), "198.18.0.0/16");
    // After New no interface, TUN device or UAPI listener exists yet; New only builds the object.
    EXPECT_FALSE((*w)->Interface);
    EXPECT_FALSE((*w)->tunDevice);
    EXPECT_FALSE((*w)->uapiListener);
  }
  config::Config zero;
  zero.WgAddress = "10.0.0.1/24";
  EXPECT_TRUE(WgIface::New(zero).ok()) << "empty key, port 0 and MTU 0 are not checked";
  // Only the address is validated, and it fails with the same message parseAddress gives.
  for (const char* bad : {"198.18.0.1", "198.18.0.1/33"}) {
    c.WgAddress = bad;
    auto w = WgIface::New(c);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, std::string("invalid CIDR address: ") + bad);
  }
}

// Sets TZ and calls tzset so the C library rereads the zone; the destructor unsets TZ and calls
// tzset again, leaving the system default zone.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// sec counts from 1970-01-01T00:00:00Z with the offset taken out, so 1970-01-01T08:00:00+08:00 is
// sec 0. Output keeps the given offset but writes +00:00 as Z, drops trailing fraction zeros
// (.120000000 becomes .12, .000 vanishes) and keeps at most nine fraction digits, cutting longer
// ones.
TEST(Timestamp, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // the text written back
    std::int64_t sec;
    std::uint32_t nsec;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01T08:00:00+08:00", "1970-01-01T08:00:00+08:00", 0, 0},
      {"1969-12-31T18:30:00.5-05:30", "1969-12-31T18:30:00.5-05:30", 0, 500000000},
      {"2024-03-01T12:34:56.123456789+08:00", "2024-03-01T12:34:56.123456789+08:00", 1709267696, 123456789},
      {"2024-03-01T12:34:56.120000000Z", "2024-03-01T12:34:56.12Z", 1709296496, 120000000},
      {"2024-03-01T12:34:56.000Z", "2024-03-01T12:34:56Z", 1709296496, 0},
      {"2024-03-01T12:34:56.1234567891234Z", "2024-03-01T12:34:56.123456789Z", 1709296496, 123456789},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z", 1709164800, 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Timestamp::kZeroSec, 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Timestamp::Parse(c.in);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(t->sec, c.sec);
    EXPECT_EQ(t->nsec, c.nsec);
    EXPECT_EQ(t->ToString(), c.out);
  }
  // A default Timestamp is the zero value and prints as year 1, the same text that Parse maps to
  // kZeroSec.
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(Timestamp{}.ToString(), "0001-01-01T00:00:00Z");
  // Rejected: a day the year lacks, month 13, hour 24, minute or second 60, a lowercase t or z, a
  // missing zone, a 24-hour offset, an offset without a colon, a one-digit month, a dot without
  // digits, a space for T, and empty text.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01t00:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01T00:00:00z", "2024-01-01T00:00:00+24:00",
                          "2024-01-01T00:00:00+0800", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00.Z",
                          "2024-01-01 00:00:00Z", ""}) {
    EXPECT_FALSE(Timestamp::Parse(bad).ok()) << bad;
  }
}

// 1709296496 s plus 5000 ns prints as 12:34:56Z under UTC0 and as 20:34:56+08:00 under CST-8,
// where POSIX writes eight hours east as -8; the 5000 ns become .000005. Each result must also
// equal FormatRFC3339Nano of the same time.
TEST(Timestamp, FromWallUsesTheLocalZone) {
  WallTime t{std::chrono::seconds(1709296496) + std::chrono::nanoseconds(5000)};
  {
    LocalZone utc("UTC0");
    EXPECT_EQ(Timestamp::FromWall(t).ToString(), "2024-03-01T12:34:56.000005Z");
    EXPECT_EQ(Timestamp::FromWall(t).ToString(), FormatRFC3339Nano(t));
  }
  {
    LocalZone east("CST-8");
    EXPECT_EQ(Timestamp::FromWall(t).ToString(), "2024-03-01T20:34:56.000005+08:00");
    EXPECT_EQ(Timestamp::FromWall(t).ToString(), FormatRFC3339Nano(t));
  }
}

// A program directory of our own with its conf directory.
class PeerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wgbox-peers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(::mkdir((dir_ + "conf").c_str(), 0700), 0);
    path_ = dir_ + "conf/peers.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Content() { return ReadFile(path_).value(); }
  // Masks st_mode with 07777 so the file-type bits stay out of the comparison.
  mode_t Mode() {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> ConfFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "conf")) out.push_back(e.path().filename());
    return out;
  }

  std::string dir_, path_;
};

// Matches kSampleText member for member; its empty PreSharedKey is still written out as an empty
// string.
Peer Sample() {
  Peer p;
  p.Id = "0b8f6a53-3f1e-4c39-9d55-6f0c9d5c2a11";
  p.Name = "laptop";
  p.Address = "198.18.0.2";
  p.PrivateKey = "aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=";
  p.CreatedAt = *Timestamp::Parse("2024-03-01T12:34:56.123456789+08:00");
  p.UpdatedAt = *Timestamp::Parse("2024-03-02T00:00:00Z");
  p.Enabled = true;
  return p;
}

// The exact saved layout: one space before each object, two before each member, a space after each
// colon and no newline after the closing bracket.
constexpr const char* kSampleText =
    "[\n"
    " {\n"
    "  \"id\": \"0b8f6a53-3f1e-4c39-9d55-6f0c9d5c2a11\",\n"
    "  \"name\": \"laptop\",\n"
    "  \"address\": \"198.18.0.2\",\n"
    "  \"privateKey\": \"aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\",\n"
    "  \"preSharedKey\": \"\",\n"
    "  \"createdAt\": \"2024-03-01T12:34:56.123456789+08:00\",\n"
    "  \"updatedAt\": \"2024-03-02T00:00:00Z\",\n"
    "  \"enabled\": true\n"
    " }\n"
    "]";

// Loading with no peers.json gives an empty list and also creates the file holding [] with mode
// 0600.
TEST_F(PeerFile, MissingFileIsCreatedEmpty) {
  auto peers = loadPeers(dir_);
  ASSERT_TRUE(peers.ok()) << peers.error().message;
  EXPECT_TRUE(peers->empty());
  EXPECT_EQ(Content(), "[]");
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(PeerFile, Layout) {
  ASSERT_TRUE(savePeers(dir_, {}).ok());
  EXPECT_EQ(Content(), "[]");
  EXPECT_EQ(Mode(), 0600u);

  ASSERT_TRUE(savePeers(dir_, {Sample()}).ok());
  EXPECT_EQ(Content(), kSampleText);

  Peer second = Sample();
  second.Name = "a<b&c>";
  second.Enabled = false;
  second.PreSharedKey = "kept";
  ASSERT_TRUE(savePeers(dir_, {Sample(), second}).ok());
  std::string text = Content();
  EXPECT_NE(text.find("  \"name\": \"a\\u003cb\\u0026c\\u003e\",\n"), std::string::npos) << text;
  // Objects are separated by a comma at the end of one object's line, with the next object
  // starting on its own line.
  EXPECT_NE(text.find("\n },\n {\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"enabled\": false\n }\n]"), std::string::npos) << text;
  auto back = loadPeers(dir_);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], Sample());
  EXPECT_EQ((*back)[1], second);
  EXPECT_EQ(ConfFiles(), std::vector<std::string>{"peers.json"}) << "no temporary file left behind";
}

// Member names match in any letter case, unknown members are skipped, the last of duplicate names
// wins, null or missing members take zero values, and a top-level null reads as an empty list.
// Each case loads raw text, then saves and compares with the canonical layout.
TEST_F(PeerFile, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t count;
    const char* rewritten;  // the file after a load and a save; null: as the sample
  } cases[] = {
      {"empty list", "[]", 0, "[]"},
      {"null", "null", 0, "[]"},
      {"blank around", " \n[\n]\n", 0, "[]"},
      {"sample", kSampleText, 1, nullptr},
      {"any letter case, extra member dropped",
       "[{\"ID\":\"0b8f6a53-3f1e-4c39-9d55-6f0c9d5c2a11\",\"Name\":\"laptop\",\"ADDRESS\":\"198.18.0.2\","
       "\"privatekey\":\"aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\",\"extra\":{\"x\":[1,2]},"
       "\"createdat\":\"2024-03-01T12:34:56.123456789+08:00\",\"updatedAt\":\"2024-03-02T00:00:00Z\","
       "\"Enabled\":true}]",
       1, nullptr},
      {"last occurrence wins", "[{\"name\":\"x\",\"NAME\":\"y\",\"enabled\":true,\"enabled\":false}]", 1,
       "[\n {\n  \"id\": \"\",\n  \"name\": \"y\",\n  \"address\": \"\",\n  \"privateKey\": \"\",\n"
       "  \"preSharedKey\": \"\",\n  \"createdAt\": \"0001-01-01T00:00:00Z\",\n"
       "  \"updatedAt\": \"0001-01-01T00:00:00Z\",\n  \"enabled\": false\n }\n]"},
      {"missing members and nulls", "[{\"id\":null,\"preSharedKey\":\"psk\",\"createdAt\":null}]", 1,
       "[\n {\n  \"id\": \"\",\n  \"name\": \"\",\n  \"address\": \"\",\n  \"privateKey\": \"\",\n"
       "  \"preSharedKey\": \"psk\",\n  \"createdAt\": \"0001-01-01T00:00:00Z\",\n"
       "  \"updatedAt\": \"0001-01-01T00:00:00Z\",\n  \"enabled\": false\n }\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path_, c.text, 0600).ok());
    auto peers = loadPeers(dir_);
    ASSERT_TRUE(peers.ok()) << peers.error().message;
    EXPECT_EQ(peers->size(), c.count);
    EXPECT_EQ(Content(), c.text) << "reading never writes";
    ASSERT_TRUE(savePeers(dir_, *peers).ok());
    EXPECT_EQ(Content(), c.rewritten ? c.rewritten : kSampleText);
  }
}

// Each bad text must fail with a non-empty message and stay on disk byte for byte: truncated text,
// an object instead of a list, a non-object element, wrong member types, an unparsable or numeric
// time, a second value after the list, and an empty file.
TEST_F(PeerFile, BadFilesAreReportedAndLeftAlone) {
  const char* cases[] = {
      "[{\"id\":\"x\"",
      "{\"id\":\"x\"}",
      "[1]",
      "[{\"enabled\":\"yes\"}]",
      "[{\"name\":5}]",
      "[{\"createdAt\":\"yesterday\"}]",
      "[{\"createdAt\":12}]",
      "[] []",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFile(path_, text, 0600).ok());
    auto peers = loadPeers(dir_);
    ASSERT_FALSE(peers.ok());
    EXPECT_FALSE(peers.error().message.empty());
    EXPECT_EQ(Content(), text);
  }
  // Unreadable: a directory where the file should be.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  auto peers = loadPeers(dir_);
  ASSERT_FALSE(peers.ok());
  // Read errors carry the system error code, here EISDIR.
  EXPECT_EQ(peers.error().code, EISDIR);
}

// An existing file's mode, here 0640, survives a save instead of being reset to 0600.
TEST_F(PeerFile, RewriteKeepsTheFileMode) {
  ASSERT_TRUE(WriteFile(path_, "[]", 0600).ok());
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(savePeers(dir_, {Sample()}).ok());
  EXPECT_EQ(Mode(), 0640u);
  EXPECT_EQ(Content(), kSampleText);
  // No conf directory: the functions here never create directories.
  std::filesystem::remove_all(dir_ + "conf");
  // Without conf, loadPeers fails rather than creating the file as it does when only the file is
  // missing.
  EXPECT_FALSE(savePeers(dir_, {}).ok());
  EXPECT_FALSE(loadPeers(dir_).ok());
}

TEST(PublicKey, DerivedAndCached) {
  // RFC 7748 section 6.1: Alice's key pair.
  const char* priv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  const char* pub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  // The second pass checks that a repeated lookup gives the same result as the first.
  for (int i = 0; i < 2; ++i) {
    auto k = publicKeyOf(priv);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, pub);
  }
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(publicKeyOf("not a key").ok()) << "failures are never cached";
}

}  // namespace
}  // namespace wgbox::wg
