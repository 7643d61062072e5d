// The API over HTTP against a real interface: api_serve brings a userspace
// WireGuard device up in this test's own network namespace and serves the
// routes; curl and wg run in the same namespace.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "config/config.h"
#include "core/json_reader.h"
#include "crypto/keytext.h"
#include "http_client.h"
#include "netns/wg_devices.h"
#include "server_process.h"

namespace wgbox::web {
namespace {

using testing::Curl;
using testing::Header;
using testing::HttpResult;
using testing::PortOf;
using testing::ReadAll;
using testing::ServerProcess;
using testing::Sh;
using testing::TempDir;

// Exact body every client route returns when the cookie is absent or fails its signature check,
// trailing newline included.
const std::string kNotLoggedIn = "{\"error\":\"Not logged in\"}\n";

// Each test gets its own TempDir for conf/, its own interface name and its own server child. Start
// must run before Call or Login, because they read port_ and scheme_, which only Start sets.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the namespace is entered once per test process and every later test reuses it.
    static bool in_netns = false;
    if (!in_netns) {
      Status st = wgbox::testing::EnterThrowawayNetns();
      ASSERT_TRUE(st) << st.error().message;
      in_netns = true;
    }
    // A fresh name per test, passed to the server as WG_NAME, so one test's interface never
    // collides with another's.
    ifname_ = wgbox::testing::UniqueIfname("wa");
  }
  void TearDown() override {
    // The child is stopped first so the interface is gone before its socket file under
    // /var/run/wireguard is removed.
    server_.reset();
    std::filesystem::remove("/var/run/wireguard/" + ifname_ + ".sock");
  }

  // Writes the configuration and starts the service on it, over TLS with a
  // throwaway certificate when asked.
  void Start(const std::string& password, bool tls = false) {
    // Written only once per directory. A second Start in the same test reuses the stored config
    // and peers.json, so its password argument is then ignored.
    if (!std::filesystem::exists(dir_.path() + "/conf/config.json")) {
      config::Config c{.Version = "v3.1", .Host = "", .Port = 0, .AutoSSL = false, .Password = password,
                       .Lang = "cn", .LogLevel = "info", .WgPrivateKey = crypto::GeneratePrivateKey(),
                       .WgDevice = "eth9", .WgPort = 0, .WgMTU = 1420, .WgPersistentKeepalive = 0,
                       .WgAddress = "10.13.0.1/24", .WgDNS = "1.1.1.1", .WgAllowedIPs = "0.0.0.0/0, ::/0"};
      ASSERT_TRUE(config::SaveIn(dir_.path() + "/", c));
    }
    // Port "0" lets the server pick a free port. It reports that port in its start line, which
    // PortOf parses.
    std::vector<std::string> args = {dir_.path(), "0", "plain"};
    if (tls) {
      std::string pem = dir_.path() + "/cert.pem";
      // Self-signed P-256 certificate for localhost. The key is appended to the certificate file,
      // because api_serve's tls mode reads certificate and key from one PEM.
      auto gen = Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                    "-keyout " + pem + ".key -out " + pem + " 2>&1 && cat " + pem + ".key >> " + pem);
      ASSERT_EQ(gen.exit_code, 0) << gen.out;
      args = {dir_.path(), "0", "tls", pem};
    }
    // Stops any running server before the next starts on the same directory and interface name.
    server_.reset();
    // A log per start, so that the start line found is this run's.
    std::string log = dir_.path() + "/out" + std::to_string(++starts_);
    server_ = std::make_unique<ServerProcess>(args, log,
                                              std::vector<std::string>{"WG_NAME=" + ifname_});
    std::string line = server_->WaitStartLine();
    port_ = PortOf(line);
    // PortOf yields 0 or less when the line holds no port. The server's stderr log is printed to
    // show why.
    ASSERT_GT(port_, 0) << line << ReadAll(log + ".err");
    scheme_ = tls ? "https" : "http";
  }

  // curl with a method, optional cookie and body flags, against a path.
  HttpResult Call(const std::string& method, const std::string& path, const std::string& cookie = "",
                  const std::string& body_flags = "") {
    std::string args = "-X " + method + " ";
    // -k accepts the self-signed certificate; --http2 asks for HTTP/2 over TLS.
    if (scheme_ == "https") args += "-k --http2 ";
    if (!cookie.empty()) args += "-b '" + cookie + "' ";
    // The path goes in unescaped inside single quotes, so tests pass paths already
    // percent-encoded.
    args += body_flags + " '" + scheme_ + "://127.0.0.1:" + std::to_string(port_) + path + "'";
    return Curl(args);
  }
  static std::string Json(const std::string& body) {
    // The body sits inside shell single quotes, so it must not contain a single quote itself.
    return "-H 'Content-Type: application/json' --data-binary '" + body + "'";
  }

  // Logs in and returns the "name=value" part of the cookie.
  std::string Login(const std::string& password) {
    HttpResult r = Call("POST", "/api/session", "", Json("{\"password\":\"" + password + "\"}"));
    EXPECT_EQ(r.status, 204);
    std::string set = Header(r, "set-cookie");
    // Keeps what precedes the first ';', e.g. "connect.sid=abc; Path=/" gives "connect.sid=abc".
    // With no Set-Cookie header, find gives npos and the result is empty.
    return set.substr(0, set.find(';'));
  }

  std::string PeersFile() const { return ReadAll(dir_.path() + "/conf/peers.json"); }
  std::string Wg(const std::string& args) const { return Sh("wg show " + args).out; }

  TempDir dir_;
  std::string ifname_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
  // Counts starts so each run logs to out1, out2 and so on.
  int starts_ = 0;
  std::string scheme_ = "http";
};

// Seconds from now until an HTTP date.
long SecondsUntil(const std::string& http_date) {
  std::tm tm{};
  // Parsed as a fixed GMT layout. timegm reads the fields as UTC. Returns -1 when the text does
  // not match.
  if (!::strptime(http_date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
  return static_cast<long>(::timegm(&tm) - std::time(nullptr));
}

TEST_F(Api, LoginCookieAndSessionState) {
  ASSERT_NO_FATAL_FAILURE(Start("s3cret"));
  EXPECT_EQ(Call("GET", "/api/version").body, "\"v3.1\"\n");
  HttpResult lang = Call("GET", "/api/lang");
  EXPECT_EQ(lang.body, "\"cn\"\n");
  EXPECT_EQ(Header(lang, "content-type"), "application/json; charset=UTF-8");
  // Without a cookie the session reports a password is required and nobody is logged in.
  EXPECT_EQ(Call("GET", "/api/session").body, "{\"requiresPassword\":true,\"authenticated\":false}\n");

  struct Refused {
    std::string flags;
    std::string error;
  };
  // Passwords compare exactly, with no case folding or trimming. A missing body counts as the
  // empty password. A non-string, truncated JSON or a text/plain body gives "Missing password"
  // instead.
  const Refused refused[] = {
      {Json("{\"password\":\"wrong\"}"), "Incorrect password"},
      {Json("{\"password\":\"S3CRET\"}"), "Incorrect password"},
      {Json("{\"password\":\"s3cret \"}"), "Incorrect password"},
      {"", "Incorrect password"},  // no body: the empty password
      {Json("{\"password\":42}"), "Missing password"},
      {Json("{\"password\":"), "Missing password"},
      {"-H 'Content-Type: text/plain' --data-binary 's3cret'", "Missing password"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.flags);
    HttpResult r = Call("POST", "/api/session", "", c.flags);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
    // A refused login sets no cookie at all.
    EXPECT_EQ(Header(r, "set-cookie"), "");
  }

  // The member name matches in any letter case; XML binds the field name.
  for (std::string flags : {Json("{\"PassWord\":\"s3cret\"}"),
                            std::string("-H 'Content-Type: application/xml' --data-binary "
                                        "'<login><Password>s3cret</Password></login>'")}) {
    SCOPED_TRACE(flags);
    HttpResult r = Call("POST", "/api/session", "", flags);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    std::smatch m;
    std::string set = Header(r, "set-cookie");
    ASSERT_TRUE(std::regex_match(
        set, m, std::regex(R"(connect\.sid=([^;]+); Path=/; Expires=([^;]+); Max-Age=86400; HttpOnly; SameSite=Strict)")))
        << set;
    // 30 seconds of slack for the time between the reply and this check.
    EXPECT_NEAR(SecondsUntil(m[2]), 86400, 30) << m[2];
    std::string cookie = "connect.sid=" + m[1].str();
    EXPECT_EQ(Call("GET", "/api/session", cookie).body, "{\"requiresPassword\":true,\"authenticated\":true}\n");
    EXPECT_EQ(Call("GET", "/api/wireguard/client", cookie).body, "[]\n");
  }
}

TEST_F(Api, TamperedStaleAndLoggedOutCookies) {
  ASSERT_NO_FATAL_FAILURE(Start("pw"));
  std::string cookie = Login("pw");
  ASSERT_FALSE(cookie.empty());

  // One changed character anywhere in the value breaks the signature.
  for (std::size_t at : {std::size_t{12}, cookie.size() / 2, cookie.size() - 3}) {
    std::string bad = cookie;
    // Swapping between 'A' and 'B' guarantees the character really changes.
    bad[at] = bad[at] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call("GET", "/api/session", bad).body, "{\"requiresPassword\":true,\"authenticated\":false}\n");
    EXPECT_EQ(Call("GET", "/api/wireguard/client", bad).body, kNotLoggedIn);
    // Logout with a bad cookie still answers 204, but sends no clearing cookie.
    HttpResult out = Call("DELETE", "/api/session", bad);
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(Header(out, "set-cookie"), "");
  }

  // Logout without a cookie, and with a valid one, tells the browser to drop it.
  for (std::string c : {std::string(), cookie}) {
    HttpResult out = Call("DELETE", "/api/session", c);
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(out.body, "");
    // Clearing is done with an expiry one second past the epoch and Max-Age=0.
    EXPECT_TRUE(std::regex_match(Header(out, "set-cookie"),
                                 std::regex(R"(connect\.sid=[^;]+; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0)")))
        << Header(out, "set-cookie");
  }
  // The server keeps no session list: a copy taken before logout still passes.
  EXPECT_EQ(Call("GET", "/api/wireguard/client", cookie).status, 200);

  // A restart signs with a new key: the old cookie counts as absent.
  ASSERT_NO_FATAL_FAILURE(Start("pw"));
  EXPECT_EQ(Call("GET", "/api/session", cookie).body, "{\"requiresPassword\":true,\"authenticated\":false}\n");
  EXPECT_EQ(Call("GET", "/api/wireguard/client", cookie).body, kNotLoggedIn);
  HttpResult out = Call("DELETE", "/api/session", cookie);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(Header(out, "set-cookie"), "");
  EXPECT_FALSE(Login("pw").empty());
}

TEST_F(Api, EmptyPasswordLogsInWithNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const std::string state = "{\"requiresPassword\":false,\"authenticated\":false}\n";
  EXPECT_EQ(Call("GET", "/api/session").body, state);
  for (std::string flags : {std::string(), Json("{}"), Json("{\"password\":\"\"}"), Json("{\"password\":null}")}) {
    SCOPED_TRACE(flags);
    HttpResult r = Call("POST", "/api/session", "", flags);
    EXPECT_EQ(r.status, 204);
    std::string set = Header(r, "set-cookie");
    ASSERT_FALSE(set.empty());
    std::string cookie = set.substr(0, set.find(';'));
    // With no password configured, "authenticated" stays false even for a holder of a fresh
    // cookie, yet client routes still answer.
    EXPECT_EQ(Call("GET", "/api/session", cookie).body, state);
    EXPECT_EQ(Call("GET", "/api/wireguard/client", cookie).body, "[]\n");
  }
  // Once logged in with no password, a non-empty password is still refused.
  EXPECT_EQ(Call("POST", "/api/session", "", Json("{\"password\":\"x\"}")).status, 401);
}

TEST_F(Api, EveryClientRouteRefusesWithoutLogin) {
  ASSERT_NO_FATAL_FAILURE(Start("pw"));
  std::string bad_cookie = Login("pw");
  // Flips the third character from the end, keeping the cookie's shape but breaking its signature.
  char& ch = bad_cookie[bad_cookie.size() - 3];
  ch = ch == 'x' ? 'y' : 'x';
  const std::string broken = "-H 'Content-Type: application/json' --data-binary '{\"name\":'";
  struct Case {
    std::string method, path, flags;
  };
  // Several cases carry bodies that would fail parsing. The expected 401 shows the session is
  // checked before the body is read.
  const Case cases[] = {
      {"GET", "/api/wireguard/client", ""},
      {"GET", "/api/wireguard/client/nope/qrcode.svg", ""},
      {"GET", "/api/wireguard/client/no%20such/configuration", ""},
      {"POST", "/api/wireguard/client", broken},
      {"POST", "/api/wireguard/client", Json("{\"name\":\"x\"}")},
      {"POST", "/api/wireguard/client", "-H 'Content-Type: text/plain' --data-binary 'x'"},
      {"DELETE", "/api/wireguard/client/unknown", ""},
      {"POST", "/api/wireguard/client/unknown/enable", ""},
      {"PUT", "/api/wireguard/client/unknown/name", broken},
      {"PUT", "/api/wireguard/client/unknown/address", Json("{\"address\":7}")},
  };
  for (const auto& cookie : {std::string(), bad_cookie}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + " " + c.flags + " " + cookie);
      HttpResult r = Call(c.method, c.path, cookie, c.flags);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, kNotLoggedIn);
      EXPECT_EQ(Header(r, "content-type"), "application/json; charset=UTF-8");
    }
  }
  // None of the refused calls created a client.
  EXPECT_EQ(PeersFile(), "[]");
}

// Members of a JSON object reply.
std::map<std::string, JsonValue> Members(const std::string& body) {
  std::map<std::string, JsonValue> out;
  auto doc = ParseJson(body);
  // An unparsable body gives an empty map, so lookups then yield default JsonValues.
  if (!doc) return out;
  for (auto& [k, v] : doc->members) out[k] = v;
  return out;
}

TEST_F(Api, ClientLifecycle) {
  ASSERT_NO_FATAL_FAILURE(Start("pw"));
  std::string cookie = Login("pw");

  // The member name matches regardless of case, and unknown members are ignored.
  HttpResult created = Call("POST", "/api/wireguard/client", cookie, Json("{\"Name\":\"alice\",\"other\":1}"));
  ASSERT_EQ(created.status, 200) << created.body;
  auto alice = Members(created.body);
  EXPECT_EQ(alice["name"].string, "alice");
  EXPECT_EQ(alice["address"].string, "10.13.0.2");
  EXPECT_EQ(alice["preSharedKey"].string, "");
  // 44 characters is the base64 text of a 32-byte WireGuard key.
  EXPECT_EQ(alice["privateKey"].string.size(), 44u);
  EXPECT_TRUE(alice["enabled"].boolean);
  const std::string id = alice["id"].string;
  // Lowercase version-4 UUID layout.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  // The body starts '{"id"', so "id" is the first member written.
  EXPECT_EQ(created.body.find("\"id\""), 1u);

  // Bodies that cannot be read are refused; an empty one is an empty name.
  for (std::string flags : {std::string("-H 'Content-Type: text/plain' --data-binary 'bob'"), Json("{\"name\":"),
                            Json("{\"name\":5}")}) {
    HttpResult r = Call("POST", "/api/wireguard/client", cookie, flags);
    EXPECT_EQ(r.status, 403) << flags;
    EXPECT_EQ(r.body, "{\"error\":\"Missing name\"}\n");
  }
  // A text/plain request with no body is read as an empty name and still creates a client, which
  // gets the next address, .3.
  HttpResult unnamed = Call("POST", "/api/wireguard/client", cookie, "-H 'Content-Type: text/plain'");
  ASSERT_EQ(unnamed.status, 200);
  EXPECT_EQ(Members(unnamed.body)["name"].string, "");
  EXPECT_EQ(Members(unnamed.body)["address"].string, "10.13.0.3");
  const std::string other_id = Members(unnamed.body)["id"].string;
  std::string device_peers = Wg(ifname_ + " peers");
  // wg show prints one peer per line, so two newlines means both clients are on the device.
  EXPECT_EQ(std::count(device_peers.begin(), device_peers.end(), '\n'), 2) << device_peers;

  // The configuration as a file named after the id without hyphens.
  HttpResult conf = Call("GET", "/api/wireguard/client/" + id + "/configuration", cookie);
  EXPECT_EQ(conf.status, 200);
  EXPECT_EQ(Header(conf, "content-type"), "text/plain");
  std::string hex = std::regex_replace(id, std::regex("-"), "");
  EXPECT_EQ(Header(conf, "content-disposition"), "attachment; filename=\"" + hex + ".conf\"");
  EXPECT_NE(conf.body.find("PrivateKey = " + alice["privateKey"].string), std::string::npos) << conf.body;
  // The configuration text ends without a trailing newline.
  EXPECT_NE(conf.body.back(), '\n');

  // The QR image holds the same text.
  HttpResult qr = Call("GET", "/api/wireguard/client/" + id + "/qrcode.svg", cookie);
  EXPECT_EQ(qr.status, 200);
  // The route ends in .svg but the reply is PNG.
  EXPECT_EQ(Header(qr, "content-type"), "image/png");
  ASSERT_GT(qr.body.size(), 26u);
  // Offsets 16 to 25 are the PNG IHDR fields for width, height, bit depth and colour type, right
  // after the signature, chunk length and tag.
  EXPECT_EQ(qr.body.substr(16, 10), std::string("\0\0\0\xc8\0\0\0\xc8\x10\0", 10));
  std::ofstream(dir_.path() + "/qr.png", std::ios::binary) << qr.body;
  // zbarimg's raw output must equal the configuration body byte for byte.
  EXPECT_EQ(Sh("zbarimg -q --raw -Sbinary " + dir_.path() + "/qr.png").out, conf.body);

  // Disabling takes the peer off the device; the list shows no live figures.
  HttpResult off = Call("POST", "/api/wireguard/client/" + id + "/disable", cookie);
  EXPECT_EQ(off.status, 204);
  EXPECT_EQ(off.body, "");
  EXPECT_EQ(Header(off, "content-type"), "");
  // The list keeps creation order, so item 0 is alice.
  auto list = ParseJson(Call("GET", "/api/wireguard/client", cookie).body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 2u);
  std::map<std::string, JsonValue> first;
  for (auto& [k, v] : list->items[0].members) first[k] = v;
  EXPECT_EQ(first["id"].string, id);
  EXPECT_FALSE(first["enabled"].boolean);
  EXPECT_EQ(first["latestHandshakeAt"].kind, JsonValue::Kind::Null);
  EXPECT_EQ(first["transferRx"].int_value, 0);
  EXPECT_EQ(first["transferTx"].int_value, 0);
  EXPECT_EQ(Wg(ifname_ + " peers").find(first["publicKey"].string), std::string::npos);

  // Rename, then a re-address the parser refuses leaves the client as it was.
  EXPECT_EQ(Call("PUT", "/api/wireguard/client/" + id + "/name", cookie, Json("{\"name\":\"carol\"}")).status, 204);
  EXPECT_NE(PeersFile().find("\"carol\""), std::string::npos);
  // A POST to the rename path is a state word nobody knows: the client stays as it was.
  EXPECT_EQ(Call("POST", "/api/wireguard/client/" + id + "/name", cookie, Json("{\"name\":\"dave\"}")).status, 204);
  EXPECT_NE(PeersFile().find("\"carol\""), std::string::npos);
  EXPECT_NE(Call("GET", "/api/wireguard/client", cookie).body.find("\"enabled\":false"), std::string::npos);
  std::string before = PeersFile();
  // The server appends /32 to the address before parsing, as the error text shows. The refusal
  // comes back as 500 and leaves the store unchanged.
  HttpResult readdr = Call("PUT", "/api/wireguard/client/" + id + "/address", cookie, Json("{\"address\":\"nonsense\"}"));
  EXPECT_EQ(readdr.status, 500);
  EXPECT_EQ(readdr.body, "{\"error\":\"invalid CIDR address: nonsense/32\"}\n");
  EXPECT_EQ(PeersFile(), before);
  for (std::string field : {"name", "address"}) {
    // A non-string value gives 403 with the field named in the error.
    HttpResult r = Call("PUT", "/api/wireguard/client/" + id + "/" + field, cookie, Json("{\"" + field + "\":[]}"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"Missing " + field + "\"}\n");
  }
  EXPECT_EQ(PeersFile(), before);
  EXPECT_EQ(Call("PUT", "/api/wireguard/client/" + other_id + "/address", cookie, Json("{\"address\":\"10.13.0.77\"}")).status, 204);
  // The new address reaches the device as a /32 allowed IP.
  EXPECT_NE(Wg(ifname_ + " allowed-ips").find("10.13.0.77/32"), std::string::npos);

  EXPECT_EQ(Call("DELETE", "/api/wireguard/client/" + other_id, cookie).status, 204);
  list = ParseJson(Call("GET", "/api/wireguard/client", cookie).body);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items.size(), 1u);
  // The one remaining client is disabled, so the device lists no peers.
  EXPECT_EQ(Wg(ifname_ + " peers"), "");
}

TEST_F(Api, UnknownIdsAndAFullStore) {
  ASSERT_NO_FATAL_FAILURE(Start("pw"));
  std::string cookie = Login("pw");
  for (std::string path : {"/api/wireguard/client/no-such-id/enable", "/api/wireguard/client/no-such-id/whatever"}) {
    // Unknown ids and unknown state words both answer 204 without changing the store.
    EXPECT_EQ(Call("POST", path, cookie).status, 204) << path;
  }
  EXPECT_EQ(Call("DELETE", "/api/wireguard/client/no-such-id", cookie).status, 204);
  EXPECT_EQ(Call("PUT", "/api/wireguard/client/no-such-id/name", cookie, Json("{\"name\":\"z\"}")).status, 204);
  EXPECT_EQ(PeersFile(), "[]");

  HttpResult conf = Call("GET", "/api/wireguard/client/a-b%22c;d/configuration", cookie);
  EXPECT_EQ(conf.status, 200);
  EXPECT_EQ(conf.body, "");
  // The id arrives decoded as a-b"c;d. The hyphen, quote and semicolon are dropped from the file
  // name.
  EXPECT_EQ(Header(conf, "content-disposition"), "attachment; filename=\"abcd.conf\"");
  HttpResult qr = Call("GET", "/api/wireguard/client/no-such-id/qrcode.svg", cookie);
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(Header(qr, "content-type"), "image/png");
  // Even the empty configuration of an unknown id yields a PNG with the same IHDR width and
  // height.
  EXPECT_EQ(qr.body.substr(16, 8), std::string("\0\0\0\xc8\0\0\0\xc8", 8));

  // Every host number taken, disabled clients included.
  std::string peers = "[";
  // Hosts 2 to 254 make 253 peers, filling every client address in the /24.
  for (int host = 2; host <= 254; ++host)
    peers += (host > 2 ? "," : "") + std::string("{\"id\":\"p") + std::to_string(host) + "\",\"address\":\"10.13.0." +
             std::to_string(host) + "\",\"enabled\":false}";
  peers += "]";
  // The file is rewritten under the running server, and the next request sees it.
  std::ofstream(dir_.path() + "/conf/peers.json") << peers;
  HttpResult full = Call("POST", "/api/wireguard/client", cookie, Json("{\"name\":\"one too many\"}"));
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body, "{\"error\":\"Maximum number of clients reached\"}\n");

  // A store that cannot be read fails every client route with its error.
  std::ofstream(dir_.path() + "/conf/peers.json") << "{broken";
  HttpResult list = Call("GET", "/api/wireguard/client", cookie);
  EXPECT_EQ(list.status, 500);
  // rfind at position 0 tests only that the body starts with the JSON error prefix.
  EXPECT_EQ(list.body.rfind("{\"error\":\"", 0), 0u) << list.body;
}

TEST_F(Api, OverHttp2) {
  ASSERT_NO_FATAL_FAILURE(Start("pw", true));
  HttpResult login = Call("POST", "/api/session", "", Json("{\"password\":\"pw\"}"));
  // curl reports "2" when HTTP/2 was negotiated.
  EXPECT_EQ(login.version, "2");
  EXPECT_EQ(login.status, 204);
  // Over HTTPS the login cookie is Secure as well.
  std::string set = Header(login, "set-cookie");
  EXPECT_NE(set.find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos) << set;
  std::string cookie = set.substr(0, set.find(';'));

  EXPECT_EQ(Call("GET", "/api/wireguard/client").body, kNotLoggedIn);
  HttpResult created = Call("POST", "/api/wireguard/client", cookie, Json("{\"name\":\"h2\"}"));
  EXPECT_EQ(created.version, "2");
  ASSERT_EQ(created.status, 200);
  std::string id = Members(created.body)["id"].string;
  HttpResult qr = Call("GET", "/api/wireguard/client/" + id + "/qrcode.svg", cookie);
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(Header(qr, "content-type"), "image/png");
  std::ofstream(dir_.path() + "/qr.png", std::ios::binary) << qr.body;
  HttpResult conf = Call("GET", "/api/wireguard/client/" + id + "/configuration", cookie);
  EXPECT_EQ(Sh("zbarimg -q --raw -Sbinary " + dir_.path() + "/qr.png").out, conf.body);
  EXPECT_EQ(Call("POST", "/api/wireguard/client/" + id + "/disable", cookie).status, 204);
  EXPECT_NE(Call("GET", "/api/wireguard/client", cookie).body.find("\"enabled\":false"), std::string::npos);
}

}  // namespace
}  // namespace wgbox::web
