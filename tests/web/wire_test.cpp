// The service over real sockets: curl for HTTP/1.1 and HTTP/2, nghttp and
// h2load from nghttp2's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "core/file.h"
#include "core/text.h"
#include "http_client.h"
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

// The expected body for "/" is the page file in the www directory next to the test data.
std::string IndexHtml() { return ReadAll(std::string(WGBOX_TEST_DATA) + "/../www/index.html"); }

// Each test starts its own server process. Port "0" lets the system pick a free port, and "plain"
// means no TLS. The chosen port is then read back from the start line.
class PlainServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"0", "plain"}, dir_.path() + "/out");
    start_line_ = server_->WaitStartLine();
    port_ = PortOf(start_line_);
    ASSERT_GT(port_, 0) << start_line_;
  }
  // The URL is wrapped in single quotes because Curl's arguments pass through a shell. An IPv6
  // host must come already bracketed.
  std::string Url(std::string_view host, std::string_view path) const {
    return "'http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path) + "'";
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string start_line_;
  int port_ = 0;
};

TEST_F(PlainServer, StartLineAndDualStack) {
  // The server listens on [::], and both loopback families answer, which shows one dual-stack
  // socket.
  EXPECT_EQ(start_line_, "⇨ http server started on [::]:" + std::to_string(port_) + "\n");
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    HttpResult r = Curl(Url(host, "/"));
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.version, "1.1");
    EXPECT_EQ(Header(r, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, IndexHtml());
    EXPECT_FALSE(Header(r, "date").empty());
  }
}

TEST_F(PlainServer, RoutesAndReplies) {
  struct Case {
    std::string args;
    int status;
    std::string body;
    std::string header, value;
  };
  // HEAD is refused with 405 while OPTIONS gets 204, and both list only "OPTIONS, GET". In the
  // echo case the key "NAME" matches "name" anyway, and '<' comes back escaped. "bytes" is the
  // request body length: {"NAME":"a<b"} is 14 bytes. The ?pretty query turns on the indented
  // output.
  const Case cases[] = {
      {Url("127.0.0.1", "/index.html"), 301, "", "location", "./"},
      {Url("127.0.0.1", "/missing"), 404, "404 page not found\n", "x-content-type-options", "nosniff"},
      {"-X POST " + Url("127.0.0.1", "/missing"), 405, "{\"message\":\"Method Not Allowed\"}\n", "allow", "OPTIONS, GET"},
      {"-X OPTIONS " + Url("127.0.0.1", "/"), 204, "", "allow", "OPTIONS, GET"},
      {"-I " + Url("127.0.0.1", "/"), 405, "", "allow", "OPTIONS, GET"},
      {"-H 'Content-Type: application/json' -d '{\"NAME\":\"a<b\"}' " + Url("127.0.0.1", "/api/echo?pretty"), 200,
       "{\n  \"name\": \"a\\u003cb\",\n  \"bytes\": 14\n}\n", "content-type", "application/json; charset=UTF-8"},
      {"-H 'Content-Type: text/plain' -d 'x' " + Url("127.0.0.1", "/api/echo"), 415,
       "{\"message\":\"Unsupported Media Type\"}\n", "", ""},
      {Url("127.0.0.1", "/api/panic"), 500, "{\"message\":\"Internal Server Error\"}\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    HttpResult r = Curl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.header.empty()) {
      EXPECT_EQ(Header(r, c.header), c.value);
    }
  }
  std::string log = server_->Log();
  // The panic is recovered and logged, and the process keeps running.
  EXPECT_NE(log.find("\"message\":\"[PANIC RECOVER] handler fault "), std::string::npos) << log;
  EXPECT_TRUE(server_->Running());
}

// Request limits: a body over 64 KiB is refused before it is read, headers over 16 KiB too.
TEST_F(PlainServer, Limits) {
  // The wrapper {"name":""} is 11 bytes, so this file is exactly at the limit and over.json, with
  // one more 'x', is 65537 bytes.
  std::string name_at_limit(65536 - 11, 'x');  // {"name":"…"} of exactly 65536 bytes
  (void)WriteFile(dir_.path() + "/at_limit.json", "{\"name\":\"" + name_at_limit + "\"}", 0644);
  (void)WriteFile(dir_.path() + "/over.json", "{\"name\":\"" + name_at_limit + "x\"}", 0644);
  // 17 KiB is over the 16 KiB header limit, so the expected status is 431.
  std::string big_header(17 * 1024, 'h');
  std::string json = "-H 'Content-Type: application/json' --data-binary @" + dir_.path();
  struct Case {
    std::string args;
    int status;
  };
  // With chunked transfer no length is announced up front. That case checks that the limit still
  // holds when the size only shows while the body is read.
  const Case cases[] = {
      {json + "/at_limit.json " + Url("127.0.0.1", "/api/echo"), 200},
      {json + "/over.json " + Url("127.0.0.1", "/api/echo"), 413},
      {json + "/over.json -H 'Transfer-Encoding: chunked' " + Url("127.0.0.1", "/api/echo"), 413},
      {"-H 'X-Big: " + big_header + "' " + Url("127.0.0.1", "/"), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 120));
    HttpResult r = Curl(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(r.body, "{\"message\":\"Request Entity Too Large\"}\n");
    }
  }
  EXPECT_TRUE(server_->Running());
}

TEST_F(PlainServer, MalformedRequestGets400) {
  // Bash's /dev/tcp sends a raw line that is not HTTP, so no client can correct it. timeout 5
  // bounds the read in case the server leaves the connection open.
  auto r = Sh("bash -c \"exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) +
              " && printf 'GARBAGE\\r\\n\\r\\n' >&3 && timeout 5 cat <&3\"");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r.out;
  EXPECT_NE(r.out.find("{\"message\":\"Bad Request\"}"), std::string::npos) << r.out;
}

// The curl jar saves the cookie with -c and sends it back with -b, so the visit counter goes from
// 1 to 2 within one run.
TEST_F(PlainServer, SessionCookieRoundTripAndRestart) {
  std::string jar = dir_.path() + "/jar";
  HttpResult first = Curl("-c " + jar + " " + Url("127.0.0.1", "/api/visits"));
  EXPECT_EQ(first.body, "1\n");
  std::string set_cookie = Header(first, "set-cookie");
  EXPECT_TRUE(set_cookie.starts_with("connect.sid=")) << set_cookie;
  EXPECT_NE(set_cookie.find("; Path=/; Expires="), std::string::npos) << set_cookie;
  EXPECT_TRUE(set_cookie.ends_with("; Max-Age=2592000")) << set_cookie;
  EXPECT_EQ(Curl("-b " + jar + " -c " + jar + " " + Url("127.0.0.1", "/api/visits")).body, "2\n");

  // A new run signs with a new key: the old cookie counts as absent.
  server_->Stop();
  // Passing port_ again brings the new server up on the same port, so the jar's cookie is sent to
  // it. Because the new run's key differs, the count restarts at 1.
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{std::to_string(port_), "plain"},
                                            dir_.path() + "/out2");
  ASSERT_FALSE(server_->WaitStartLine().empty());
  EXPECT_EQ(Curl("-b " + jar + " " + Url("127.0.0.1", "/api/visits")).body, "1\n");
}

// A handler that blocks runs on the pool; the loop keeps answering.
TEST_F(PlainServer, BlockingHandlerDoesNotStallOthers) {
  std::string out = dir_.path() + "/slow";
  // The slow request runs in the background and writes its status and time to a file. The 300 ms
  // sleep lets it reach its handler before the fast request is sent.
  Sh("(curl -s -o /dev/null -w '%{http_code} %{time_total}' " + Url("127.0.0.1", "/api/slow") + " > " + out + ") &");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto fast = Sh("curl -s -o /dev/null -w '%{http_code} %{time_total}' " + Url("127.0.0.1", "/"));
  // This wait lets the slow request finish, so its 204 is in the file before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::string slow = ReadAll(out);
  ASSERT_TRUE(slow.starts_with("204 ")) << slow;
  ASSERT_TRUE(fast.out.starts_with("200 ")) << fast.out;
  // substr(4) skips "200 " and leaves curl's time_total in seconds.
  EXPECT_LT(std::stod(fast.out.substr(4)), 1.0) << "GET / waited for the blocking handler";
}

TEST_F(PlainServer, FiveHundredConnections) {
  // Sends 1000 HTTP/1.1 requests over 500 concurrent connections on 2 client threads, and every
  // one must succeed.
  auto r = Sh("h2load --h1 -n 1000 -c 500 -t 2 " + Url("127.0.0.1", "/") + " 2>&1");
  EXPECT_NE(r.out.find("1000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
  EXPECT_TRUE(server_->Running());
}

// Generates a throwaway self-signed P-256 certificate for localhost. Key and certificate are
// joined into one PEM file, which is passed to the server as its third argument.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key = dir_.path() + "/key.pem", cert = dir_.path() + "/cert.pem", pem = dir_.path() + "/both.pem";
    auto gen = Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                  "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " 2>&1 && cat " + key +
                  " " + cert + " > " + pem);
    ASSERT_EQ(gen.exit_code, 0) << gen.out;
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"0", "tls", pem}, dir_.path() + "/out");
    start_line_ = server_->WaitStartLine();
    port_ = PortOf(start_line_);
    ASSERT_GT(port_, 0) << start_line_;
  }
  // The host is localhost because the certificate names it. The -k flag is still needed because
  // the certificate is self-signed.
  std::string Url(std::string_view path) const {
    return "'https://localhost:" + std::to_string(port_) + std::string(path) + "'";
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string start_line_;
  int port_ = 0;
};

// HTTP/2 gives byte-identical bodies, the same statuses and the same fields as HTTP/1.1.
TEST_F(TlsServer, Http2MatchesHttp1) {
  EXPECT_EQ(start_line_, "⇨ https server started on [::]:" + std::to_string(port_) + "\n");
  const std::string requests[] = {
      Url("/"),
      Url("/index.html"),
      Url("/missing"),
      "-X POST " + Url("/missing"),
      "-X OPTIONS " + Url("/api/echo"),
      "-H 'Content-Type: application/json' -d '{\"name\":\"n\"}' " + Url("/api/echo"),
      "-H 'Range: bytes=2-5' " + Url("/"),
      "--compressed " + Url("/"),
      Url("/api/panic"),
      Url("/api/big"),
  };
  for (const auto& args : requests) {
    SCOPED_TRACE(args);
    HttpResult h1 = Curl("-k --http1.1 " + args);
    HttpResult h2 = Curl("-k --http2 " + args);
    EXPECT_EQ(h1.version, "1.1");
    EXPECT_EQ(h2.version, "2");
    EXPECT_EQ(h1.status, h2.status);
    EXPECT_EQ(h1.body, h2.body);
    // Date may tick between the two requests, and connection and keep-alive are HTTP/1.1
    // connection fields that HTTP/2 does not carry. Every other field must match.
    auto strip = [](std::multimap<std::string, std::string> m) {
      for (const char* n : {"date", "connection", "keep-alive"}) m.erase(n);
      return m;
    };
    EXPECT_EQ(strip(h1.headers), strip(h2.headers));
  }
  // The page files travel gzipped to a client that takes it.
  HttpResult gz = Curl("-k --compressed " + Url("/"));
  EXPECT_EQ(gz.body, IndexHtml());
  auto encoding = gz.headers.find("content-encoding");
  ASSERT_NE(encoding, gz.headers.end());
  EXPECT_EQ(encoding->second, "gzip");
}

TEST_F(TlsServer, NghttpAndLimitsOverHttp2) {
  auto body = Sh("nghttp " + Url("/"));
  EXPECT_EQ(body.out, IndexHtml());
  auto verbose = Sh("nghttp -v " + Url("/js/none"));
  EXPECT_NE(verbose.out.find(":status: 404"), std::string::npos) << verbose.out;

  // A 65536-byte name plus the 11-byte wrapper puts the file over the limit.
  std::string name(65536, 'x');
  (void)WriteFile(dir_.path() + "/over.json", "{\"name\":\"" + name + "\"}", 0644);
  HttpResult r = Curl("-k --http2 -H 'Content-Type: application/json' --data-binary @" + dir_.path() + "/over.json " +
                      Url("/api/echo"));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"message\":\"Request Entity Too Large\"}\n");
  HttpResult big = Curl("-k --http2 -H 'X-Big: " + std::string(17 * 1024, 'h') + "' " + Url("/"));
  EXPECT_EQ(big.status, 431);
  EXPECT_TRUE(server_->Running());
}

TEST_F(TlsServer, FiveHundredHttp2Connections) {
  // -m 4 allows four concurrent streams per connection. The output must also show that ALPN chose
  // h2.
  auto r = Sh("h2load -n 2000 -c 500 -m 4 -t 2 " + Url("/") + " 2>&1");
  EXPECT_NE(r.out.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Application protocol: h2"), std::string::npos) << r.out;
  EXPECT_TRUE(server_->Running());
  // A fresh request after the load run is still answered.
  EXPECT_EQ(Curl("-k --http2 " + Url("/")).status, 200);
}

}  // namespace
}  // namespace wgbox::web
