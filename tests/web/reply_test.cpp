/*
 * Runs handlers in process through a one-route App to check the reply helpers, error mapping,
 * panic recovery, the web log format and request binding. Reply gives each case a new App and
 * session store with a single GET /x route, so no state carries over. The handler writes its reply
 * through Context. App.Handle turns the returned Status or a thrown exception into the final
 * Response. Bind is checked on a Context built by hand, with the route parameter passed in
 * directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app_fixture.h"
#include "web/weblog.h"
#include "web/xml.h"

namespace wgbox::web {
namespace {

using testing::MakeRequest;

// The route matches on the path alone, so a target may carry a query string such as "/x?pretty"
// and still reach h.
Response Reply(std::string_view target, const Handler& h) {
  App app(SessionStore("k"));
  app.router().Add("GET", "/x", h);
  return app.Handle(MakeRequest("GET", target));
}

TEST(JsonReply, EscapesNewlineAndPretty) {
  auto obj = [](Context& c) {
    c.JSON(201, [](JsonWriter& w) {
      w.BeginObject().Key("s").String("<a href=\"x\">&</a>").Key("n").Int(1).Key("l").BeginArray().EndArray().EndObject();
    });
    return Status();
  };
  Response plain = Reply("/x", obj);
  EXPECT_EQ(plain.status, 201);
  EXPECT_EQ(plain.headers.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(plain.body, "{\"s\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"n\":1,\"l\":[]}\n");

  // A bare "pretty" parameter turns on two-space indentation even when it follows other
  // parameters. An empty array stays on one line as [].
  Response pretty = Reply("/x?a=1&pretty", obj);
  EXPECT_EQ(pretty.body,
            "{\n  \"s\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n  \"n\": 1,\n  \"l\": []\n}\n");

  // A string has nothing to indent.
  Response str = Reply("/x?pretty=0", [](Context& c) {
    c.JSON(200, [](JsonWriter& w) { w.String("v3.1"); });
    return Status();
  });
  EXPECT_EQ(str.body, "\"v3.1\"\n");
}

// JSON sets the JSON content type only when the handler has not set one already.
TEST(JsonReply, KeepsAContentTypeAlreadySet) {
  Response res = Reply("/x", [](Context& c) {
    c.response().headers.Set("Content-Type", "application/vnd.test");
    c.JSON(200, [](JsonWriter& w) { w.Null(); });
    return Status();
  });
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/vnd.test");
}

TEST(Replies, EmptyBlobAndErrors) {
  Response empty = Reply("/x", [](Context& c) {
    c.NoContent(204);
    return Status();
  });
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  // NoContent sends no body and sets no Content-Type.
  EXPECT_FALSE(empty.headers.Has("Content-Type"));

  Response blob = Reply("/x", [](Context& c) {
    // The string is built with an explicit length of 7, so the trailing NUL stays in the body and
    // shows that Blob keeps all the bytes.
    c.Blob(200, "image/svg+xml", std::string("<svg/>\0", 7));
    return Status();
  });
  EXPECT_EQ(blob.headers.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(blob.body, std::string("<svg/>\0", 7));

  Response http_err = Reply("/x", [](Context&) -> Status { return HttpError(400, "bad id"); });
  EXPECT_EQ(http_err.status, 400);
  // An HttpError keeps its status, and its message goes out as a JSON "message" field.
  EXPECT_EQ(http_err.body, "{\"message\":\"bad id\"}\n");

  Response other = Reply("/x", [](Context&) -> Status { return Error("disk on fire", EIO); });
  // Any other error becomes a 500 with a generic message, so "disk on fire" never reaches the
  // client.
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "{\"message\":\"Internal Server Error\"}\n");

  // An error after the reply began changes nothing.
  Response late = Reply("/x", [](Context& c) -> Status {
    c.NoContent(204);
    return Error("late");
  });
  EXPECT_EQ(late.status, 204);
}

TEST(Recovery, FaultIsLoggedAndAnswered500) {
  std::string logged;
  // The sink captures the local string by reference, so it is reset right after the two requests
  // rather than left installed for later tests.
  weblog::SetSinkForTest([&](std::string_view line) { logged += line; });
  Response res = Reply("/x", [](Context&) -> Status { throw std::runtime_error("boom"); });
  Response begun = Reply("/x", [](Context& c) -> Status {
    c.NoContent(204);
    throw std::runtime_error("after");
  });
  weblog::SetSinkForTest(nullptr);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"message\":\"Internal Server Error\"}\n");
  // A throw after NoContent keeps the 204 that has already been written, but the throw is still
  // logged.
  EXPECT_EQ(begun.status, 204);
  // Recovered panics are logged with level "-" and the basename of the source file.
  EXPECT_NE(logged.find("\"level\":\"-\",\"prefix\":\"web\",\"file\":\"app.cpp\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"message\":\"[PANIC RECOVER] boom "), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"message\":\"[PANIC RECOVER] after "), std::string::npos) << logged;
  // Each entry ends in one newline, so two throws give exactly two lines.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);
}

TEST(WebLog, EntryLayoutAndThreshold) {
  // The time is 1700000000.12 seconds. The expected text uses FormatRFC3339Nano so the test does
  // not fix the time layout itself.
  WallTime t{std::chrono::seconds(1700000000) + std::chrono::nanoseconds(120000000)};
  // The entry keeps only the basename of the path, writes the line number as a string and escapes
  // the quotes in the message.
  std::string line = weblog::FormatEntry(weblog::Level::Error, "x \"y\"", t, "/src/web/server.cpp", 42);
  std::string want_time = FormatRFC3339Nano(t);
  EXPECT_EQ(line, "{\"time\":\"" + want_time +
                      "\",\"level\":\"ERROR\",\"prefix\":\"web\",\"file\":\"server.cpp\",\"line\":\"42\","
                      "\"message\":\"x \\\"y\\\"\"}\n");
  std::string logged;
  weblog::SetSinkForTest([&](std::string_view l) { logged += l; });
  // Warn and Info fall below the threshold and are not written; Error is.
  weblog::Write(weblog::Level::Warn, "dropped");
  weblog::Write(weblog::Level::Info, "dropped");
  weblog::Write(weblog::Level::Error, "kept");
  weblog::PlainLine("http: TLS handshake error from 127.0.0.1:1: EOF");
  weblog::SetSinkForTest(nullptr);
  EXPECT_EQ(logged.find("dropped"), std::string::npos);
  EXPECT_NE(logged.find("\"level\":\"ERROR\""), std::string::npos);
  // PlainLine writes outside the JSON layout with a "web: " prefix. The leading \n in the search
  // proves it starts on a line of its own.
  EXPECT_NE(logged.find("\nweb: http: TLS handshake error from 127.0.0.1:1: EOF\n"), std::string::npos);
}

struct Input {
  std::string id;
  std::string name;
  bool enabled = false;
  std::int64_t port = 0;
};

// An empty content_type adds no Content-Type header. The route parameter clientId is always "abc",
// whatever the body holds.
Result<Input> BindInput(std::string_view content_type, std::string body) {
  Request req = MakeRequest("PUT", "/api/wireguard/client/abc/name");
  if (!content_type.empty()) req.headers.Add("Content-Type", std::string(content_type));
  req.body = std::move(body);
  Response res;
  SessionStore store("k");
  Context c(req, res, store, {{"clientId", "abc"}});
  Input in;
  // Each field names its sources: a route parameter, a JSON key or an XML element. The type of
  // target decides how the value is parsed (string, bool or int64).
  const BindField fields[] = {
      {.param = "clientId", .target = &in.id},
      {.json = "name", .xml = "Name", .target = &in.name},
      {.json = "enabled", .xml = "Enabled", .target = &in.enabled},
      {.json = "port", .xml = "Port", .target = &in.port},
  };
  if (auto st = c.Bind(fields); !st) return st.error();
  return in;
}

TEST(Bind, Table) {
  struct Case {
    const char* ctype;
    const char* body;
    bool ok;
    const char* name;
    bool enabled;
    std::int64_t port;
  };
  // JSON keys match in any letter case, and of "NAME" and "nAmE" the last one wins. JSON null
  // leaves the defaults. A wrong value type, a non-object or a truncated body fails. XML names
  // must match exactly, CDATA and entities are decoded and " 9 " is trimmed. Form and multipart
  // bodies pass but bind nothing. text/plain, or a body with no content type, fails.
  const Case cases[] = {
      {"", "", true, "", false, 0},
      {"application/json", "", true, "", false, 0},
      {"application/json", "{\"name\":\"phone\",\"enabled\":true,\"port\":7}", true, "phone", true, 7},
      {"application/json; charset=utf-8", "{\"NAME\":\"a\",\"nAmE\":\"b\",\"other\":[1]}", true, "b", false, 0},
      {"application/json", "{\"name\":null}", true, "", false, 0},
      {"application/json", "null", true, "", false, 0},
      {"application/json", "{\"name\":5}", false, "", false, 0},
      {"application/json", "{\"enabled\":\"yes\"}", false, "", false, 0},
      {"application/json", "[1]", false, "", false, 0},
      {"application/json", "{\"name\":", false, "", false, 0},
      {"application/xml", "<?xml version=\"1.0\"?><r><Name>a &amp; b</Name><Enabled>true</Enabled><Port> 9 </Port></r>",
       true, "a & b", true, 9},
      {"text/xml", "<r><name>ignored</name><Name><![CDATA[<x>]]></Name></r>", true, "<x>", false, 0},
      {"text/xml", "<r><Name>a</r>", false, "", false, 0},
      {"application/xml", "<r><Port>x</Port></r>", false, "", false, 0},
      {"application/x-www-form-urlencoded", "name=phone", true, "", false, 0},
      {"multipart/form-data; boundary=x", "--x--", true, "", false, 0},
      {"text/plain", "name", false, "", false, 0},
      {"", "{\"name\":\"x\"}", false, "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ctype) + " " + c.body);
    auto in = BindInput(c.ctype, c.body);
    ASSERT_EQ(in.ok(), c.ok) << (in.ok() ? "" : in.error().message);
    if (!c.ok) {
      // Every bind failure must be an HTTP error, so it is answered with its own status and not a
      // 500.
      EXPECT_TRUE(IsHttpError(in.error()));
      continue;
    }
    // The id comes from the route parameter in every passing case, including ones with an empty or
    // unbound body.
    EXPECT_EQ(in->id, "abc");
    EXPECT_EQ(in->name, c.name);
    EXPECT_EQ(in->enabled, c.enabled);
    EXPECT_EQ(in->port, c.port);
  }
}

}  // namespace
}  // namespace wgbox::web
