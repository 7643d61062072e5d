#include <gtest/gtest.h>

#include "app_fixture.h"

namespace wgbox::web {
namespace {

using testing::MakeRequest;

class RouterTest : public ::testing::Test {
 protected:
  // The constructor body runs after both members are built, so AssetHandler gets a finished tree_.
  RouterTest() : app_(SessionStore("k")), tree_(testing::PageFiles()) {
    app_.router().Add("GET", "/*", AssetHandler(tree_));
    testing::AddApiStubs(app_.router());
  }
  App app_;
  AssetTree tree_;
};

struct Case {
  const char* method;
  const char* target;
  int status;
  // A nullptr body skips the body check, as for the binary favicon.
  const char* body;  // exact body
  // allow and location are always compared, so "" requires that the header be absent or empty.
  const char* allow = "";
  const char* location = "";
  // Unlike allow and location, an empty content_type means the header is not checked at all.
  const char* content_type = "";
};

TEST_F(RouterTest, Outcomes) {
  // The Allow header lists OPTIONS first and then the matched route's methods in alphabetical
  // order. HEAD is answered 405 rather than served as GET. Redirects use relative Locations and
  // keep the query, and a file with a trailing slash goes to "../app.js". Path cleaning keeps
  // "/../../etc/passwd" inside the tree, so it gives a 404, and "%6A" decodes to "j".
  const Case cases[] = {
      // API routes, literal over parameter over catch-all.
      {"GET", "/api/version", 200, "{\"route\":\"version\"}\n"},
      {"GET", "/api/session", 200, "{\"route\":\"session\"}\n"},
      {"DELETE", "/api/session", 200, "{\"route\":\"logout\"}\n"},
      {"GET", "/api/wireguard/client", 200, "{\"route\":\"list\"}\n"},
      {"GET", "/api/wireguard/client/abc/qrcode.svg", 200, "{\"route\":\"qrcode\",\"clientId\":\"abc\"}\n"},
      {"GET", "/api/wireguard/client/abc/configuration", 200, "{\"route\":\"configuration\",\"clientId\":\"abc\"}\n"},
      {"PUT", "/api/wireguard/client/abc/name", 200, "{\"route\":\"rename\",\"clientId\":\"abc\"}\n"},
      {"PUT", "/api/wireguard/client/abc/address", 200, "{\"route\":\"address\",\"clientId\":\"abc\"}\n"},
      {"POST", "/api/wireguard/client/abc/enable", 200,
       "{\"route\":\"state\",\"clientId\":\"abc\",\"enabled\":\"enable\"}\n"},
      // A POST to the rename path falls through to the state route.
      {"POST", "/api/wireguard/client/abc/name", 200,
       "{\"route\":\"state\",\"clientId\":\"abc\",\"enabled\":\"name\"}\n"},
      // A parameter that ends a route takes the rest of the path.
      {"DELETE", "/api/wireguard/client/a/b/c", 200, "{\"route\":\"delete\",\"clientId\":\"a/b/c\"}\n"},
      // GET on a path no API route takes for GET reaches the static files.
      {"GET", "/api/wireguard/client/abc", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"GET", "/api/nothing", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      // Methods the best match lacks.
      {"PUT", "/api/session", 405, "{\"message\":\"Method Not Allowed\"}\n", "OPTIONS, DELETE, GET, POST"},
      {"POST", "/nothing/here", 405, "{\"message\":\"Method Not Allowed\"}\n", "OPTIONS, GET"},
      {"PATCH", "/api/wireguard/client/abc/name", 405, "{\"message\":\"Method Not Allowed\"}\n", "OPTIONS, PUT"},
      {"OPTIONS", "/api/session", 204, "", "OPTIONS, DELETE, GET, POST"},
      {"OPTIONS", "/js/app.js", 204, "", "OPTIONS, GET"},
      {"HEAD", "/", 405, "", "OPTIONS, GET"},
      {"HEAD", "/api/version", 405, "", "OPTIONS, GET"},
      // Static files.
      {"GET", "/", 200, "<!DOCTYPE html><title>page</title>\n", "", "", "text/html; charset=utf-8"},
      {"GET", "/index.html", 301, "", "", "./"},
      {"GET", "/js/index.html?x=1", 301, "", "", "./?x=1"},
      {"GET", "/js", 301, "", "", "js/"},
      {"GET", "/js/vendor", 301, "", "", "vendor/"},
      {"GET", "/js/app.js/", 301, "", "", "../app.js"},
      {"GET", "/js/", 200,
       "<pre>\n<a href=\"api.js\">api.js</a>\n<a href=\"app.js\">app.js</a>\n<a href=\"i18n.js\">i18n.js</a>\n"
       "<a href=\"vendor/\">vendor/</a>\n</pre>\n",
       "", "", "text/html; charset=utf-8"},
      {"GET", "/js/app.js", 200, "0123456789", "", "", "text/javascript; charset=utf-8"},
      {"GET", "//js/../js/./app.js", 200, "0123456789", "", "", "text/javascript; charset=utf-8"},
      {"GET", "/../../etc/passwd", 404, "404 page not found\n"},
      {"GET", "/%6As/app.js", 200, "0123456789"},
      {"GET", "/css/app.css", 200, "body{}", "", "", "text/css; charset=utf-8"},
      {"GET", "/manifest.json", 200, "{\"name\":\"WireGuard\"}", "", "", "application/json"},
      {"GET", "/img/favicon.ico", 200, nullptr, "", "", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // All cases share one App, so a case must not depend on state left by another.
    Response res = app_.Handle(MakeRequest(c.method, c.target));
    EXPECT_EQ(res.status, c.status);
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.headers.Get("Allow"), c.allow);
    EXPECT_EQ(res.headers.Get("Location"), c.location);
    if (*c.content_type) {
      EXPECT_EQ(res.headers.Get("Content-Type"), c.content_type);
    }
    // Every 404 must carry nosniff, whether it comes from the file tree or from an unmatched path.
    if (c.status == 404) {
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    }
    // A 200 for a target with a dot outside /api counts as a static file: it must advertise byte
    // ranges and carry no Last-Modified.
    if (c.status == 200 && std::string_view(c.target).find(".") != std::string_view::npos &&
        !std::string_view(c.target).starts_with("/api")) {
      EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
      EXPECT_FALSE(res.headers.Has("Last-Modified"));
    }
  }
}

TEST_F(RouterTest, Ranges) {
  struct RangeCase {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  const RangeCase cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", "bytes */10"},
      {"items=0-1", 416, "invalid range\n", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Request req = MakeRequest("GET", "/js/app.js");
    req.headers.Add("Range", c.range);
    Response res = app_.Handle(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range);
  }
}

// A gzipped file goes out encoded only whole and only to a client that takes gzip.
TEST_F(RouterTest, GzippedFiles) {
  struct GzipCase {
    const char* accept_encoding;
    const char* range;
    int status;
    bool encoded;
  };
  // "*" accepts gzip and "gzip;q=0" refuses it. With a Range the reply is a 206 in plain bytes,
  // since only the whole file goes out encoded.
  const GzipCase cases[] = {
      {"gzip, deflate, br", "", 200, true},
      {"*", "", 200, true},
      {"deflate", "", 200, false},
      {"gzip;q=0", "", 200, false},
      {"gzip", "bytes=0-3", 206, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.accept_encoding) + " " + c.range);
    Request req = MakeRequest("GET", "/js/app.js");
    req.headers.Add("Accept-Encoding", c.accept_encoding);
    if (*c.range) req.headers.Add("Range", c.range);
    Response res = app_.Handle(req);
    EXPECT_EQ(res.status, c.status);
    // Vary is set even on unencoded replies because the choice depends on Accept-Encoding.
    EXPECT_EQ(res.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
    if (c.encoded) {
      EXPECT_EQ(res.headers.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(res.body, testing::Gzip("0123456789"));
    } else {
      EXPECT_FALSE(res.headers.Has("Content-Encoding"));
      EXPECT_EQ(res.body, c.status == 206 ? "0123" : "0123456789");
    }
  }
}

// Routes are added catch-all first and literal last, yet Find still prefers the literal, then a
// parameter, then the catch-all.
TEST(RouterRanking, RegistrationOrderDoesNotDecide) {
  Router r;
  auto h = [](Context&) { return Status(); };
  r.Add("GET", "/*", h);
  r.Add("GET", "/a/:x", h);
  r.Add("GET", "/a/b", h);
  r.Add("GET", "/a/:x/c", h);
  EXPECT_TRUE(r.Find("GET", "/a/b").params.empty());
  EXPECT_EQ(r.Find("GET", "/a/z").params, (Params{{"x", "z"}}));
  EXPECT_EQ(r.Find("GET", "/a/z/c").params, (Params{{"x", "z"}}));
  // No route matches "/a/z/d" exactly, so the trailing parameter :x of "/a/:x" takes the rest of
  // the path, "z/d".
  EXPECT_EQ(r.Find("GET", "/a/z/d").params, (Params{{"x", "z/d"}}));
  // The catch-all's parameter is named "*" and holds the path without its leading slash.
  EXPECT_EQ(r.Find("GET", "/b").params, (Params{{"*", "b"}}));
}

// Repeated slashes collapse, "." and ".." resolve, ".." never climbs above the root, and a
// trailing slash is dropped except on "/".
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../..", "/"}, {"/a/..", "/"}, {"/.", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(SniffType, Table) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x89PNG\r\n\x1a\nrest"sv, "image/png"},
      {"  <!DOCTYPE html><p>"sv, "text/html; charset=utf-8"},
      {"plain words"sv, "text/plain; charset=utf-8"},
      {"\0\0\1\0icon"sv, "image/x-icon"},
      {"\x01\x02\x03"sv, "application/octet-stream"},
  };
  // The type comes from the leading bytes. Leading spaces are skipped before an HTML doctype,
  // printable text is text/plain, and anything unrecognised is application/octet-stream.
  for (auto [data, want] : cases) EXPECT_EQ(SniffType(data), want);
}

}  // namespace
}  // namespace wgbox::web
