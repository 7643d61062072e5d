#include "net/external_ip.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fakes/canned_http.h"

namespace wgbox::net {
namespace {

using testing::CannedServer;

std::string Reply(int status, const std::string& body) { return testing::HttpReply(status, body); }

TEST(ExternalIP, Answers) {
  struct Case {
    int status;
    std::string body;
    const char* want;  // nullptr: the invalid-address error
  } cases[] = {
      {200, "203.0.113.9\n", "203.0.113.9"}, {200, " 2001:db8::5 \r\n", "2001:db8::5"},
      {404, "198.51.100.1", "198.51.100.1"}, {500, "198.51.100.2", "198.51.100.2"},
      {200, "203.0.113.09", nullptr},        {200, "<html>hi</html>", nullptr},
      {200, "", nullptr},
  };
  for (const auto& c : cases) {
    CannedServer server(Reply(c.status, c.body));
    auto ip = GetExternalIPFrom(server.Url(), std::chrono::seconds(7));
    if (c.want) {
      ASSERT_TRUE(ip) << c.body << ": " << ip.error().message;
      EXPECT_EQ(ip->ToString(), c.want);
    } else {
      ASSERT_FALSE(ip) << c.body;
      EXPECT_EQ(ip.error().message, "[ERROR] 返回了无效的 IP： " + c.body + "\n");
    }
  }
}

TEST(ExternalIP, RequestCarriesUserAgentAndAsksForRoot) {
  CannedServer server(Reply(200, "192.0.2.1"));
  ASSERT_TRUE(GetExternalIPFrom(server.Url() + "ignored/path", std::chrono::seconds(7)));
  EXPECT_EQ(server.last_request().rfind("GET / HTTP/1.1\r\n", 0), 0u) << server.last_request();
  EXPECT_NE(server.last_request().find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                     "(KHTML, like Gecko) Chrome/117.0.0.0 Safari/537.36\r\n"),
            std::string::npos);
}

TEST(ExternalIP, FollowsRedirects) {
  CannedServer target(Reply(200, "192.0.2.44"));
  CannedServer redirect("HTTP/1.1 302 Found\r\nLocation: " + target.Url() + "\r\nContent-Length: 0\r\n\r\n");
  auto ip = GetExternalIPFrom(redirect.Url(), std::chrono::seconds(7));
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(ip->ToString(), "192.0.2.44");
}

TEST(ExternalIP, GivesUpAtTheDeadline) {
  CannedServer silent(std::nullopt);
  auto start = std::chrono::steady_clock::now();
  auto ip = GetExternalIPFrom(silent.Url(), std::chrono::milliseconds(500));
  EXPECT_FALSE(ip);
  // Generous bound: the point is that it returns at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ExternalIP, ConnectionRefused) {
  int port;
  {
    CannedServer s(Reply(200, "1.1.1.1"));
    port = s.port();
  }
  EXPECT_FALSE(GetExternalIPFrom("http://127.0.0.1:" + std::to_string(port) + "/", std::chrono::seconds(2)));
}

}  // namespace
}  // namespace wgbox::net
