/*
 * Tests SessionStore, which encodes a cookie's session values under a run key and on decode checks
 * the cookie name, key, size and age, together with Context's per-request session lookup and save.
 * The store tests use a ManualClock, so expiry can be stepped to the exact second. The last test
 * runs a login request through Context and takes the Set-Cookie value it writes. It sends that
 * value back as the Cookie header of a second request, then replays it against a store built with
 * a different key.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "fakes/manual_clock.h"

namespace wgbox::web {
namespace {

using namespace std::chrono_literals;

// Setting kind as well as boolean is what makes the value read as a Bool.
JsonValue True() {
  JsonValue v;
  v.kind = JsonValue::Kind::Bool;
  v.boolean = true;
  return v;
}

// Takes the text between the first '=' and the first ';'. For "connect.sid=abc; Path=/", eq is 11
// and ';' is at 15, so the result is substr(12, 3), which is "abc". Without a ';', find returns
// npos, the unsigned length wraps to a huge count, and substr takes the rest of the string.
std::string CookieValue(const std::string& set_cookie) {
  auto eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

TEST(SessionStore, SignVerifyTamperExpire) {
  wgbox::testing::ManualClock clock;
  SessionStore store("key-of-this-run", clock);
  std::map<std::string, JsonValue> values{{"authenticated", True()}};
  auto v = store.Encode("connect.sid", values);
  ASSERT_TRUE(v.ok()) << v.error().message;

  auto back = store.Decode("connect.sid", *v);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(back->at("authenticated").boolean);

  std::string tampered = *v;
  // Swaps the middle character for 'B' if it was 'A' and for 'A' otherwise, so the value always
  // changes, whatever sits there.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    const SessionStore* store;
  };
  SessionStore other_run("another-key", clock);
  SessionStore no_key("", clock);
  // Each case changes one thing against the valid pair from Encode, and every one must fail to
  // decode. The oversize value is one byte past 4096.
  const Case bad[] = {
      {"tampered", "connect.sid", tampered, &store},
      {"other cookie name", "other", *v, &store},
      {"key of an earlier run", "connect.sid", *v, &other_run},
      {"no key", "connect.sid", *v, &no_key},
      {"not base64", "connect.sid", "!!!", &store},
      {"oversize", "connect.sid", std::string(4097, 'A'), &store},
  };
  for (const auto& c : bad) EXPECT_FALSE(c.store->Decode(c.name, c.value).ok()) << c.what;

  // Advancing by exactly kMaxAgeSeconds still decodes and one second more does not, so the age
  // limit is inclusive.
  clock.Advance(std::chrono::seconds(SessionStore::kMaxAgeSeconds));
  EXPECT_TRUE(store.Decode("connect.sid", *v).ok()) << "valid up to the last second";
  clock.Advance(1s);
  EXPECT_FALSE(store.Decode("connect.sid", *v).ok()) << "expired";
}

// The encoded size limit lies somewhere between a 2000-byte and a 3000-byte value. An empty key
// refuses to encode even an empty map.
TEST(SessionStore, RefusesOversizeOnWrite) {
  SessionStore store("k");
  JsonValue big;
  big.kind = JsonValue::Kind::String;
  big.string = std::string(3000, 'x');
  EXPECT_FALSE(store.Encode("connect.sid", {{"v", big}}).ok());
  big.string = std::string(2000, 'x');
  EXPECT_TRUE(store.Encode("connect.sid", {{"v", big}}).ok());
  EXPECT_FALSE(SessionStore("").Encode("connect.sid", {}).ok());
}

TEST(SessionStore, SetCookieAttributes) {
  wgbox::testing::ManualClock clock;  // 2023-11-14T22:13:20Z
  SessionStore store("k", clock);
  Session s = store.New("connect.sid");
  EXPECT_EQ(s.options.path, "/");
  // 2592000 seconds is 30 days, which matches the Expires checked below: 30 days after the clock's
  // start.
  EXPECT_EQ(s.options.max_age, 2592000);
  EXPECT_TRUE(s.is_new);

  auto positive = store.SetCookieValue(s);
  ASSERT_TRUE(positive.ok());
  EXPECT_TRUE(positive->starts_with("connect.sid="));
  EXPECT_TRUE(positive->ends_with("; Path=/; Expires=Thu, 14 Dec 2023 22:13:20 GMT; Max-Age=2592000")) << *positive;

  // A negative max_age is written as Max-Age=0 with Expires one second after the Unix epoch. The
  // optional flags then follow in the order HttpOnly, Secure, SameSite.
  s.options.max_age = -1;
  s.options.http_only = true;
  s.options.secure = true;
  s.options.same_site = SameSite::Strict;
  auto negative = store.SetCookieValue(s);
  ASSERT_TRUE(negative.ok());
  EXPECT_TRUE(negative->ends_with(
      "; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; SameSite=Strict"))
      << *negative;
}

TEST(SessionLayer, DecodesOncePerRequestAndRoundTrips) {
  SessionStore store("k");
  // Login: a new session, written back as a cookie.
  Request first = testing::MakeRequest("POST", "/api/session");
  Response res1;
  std::string set_cookie;
  {
    Context c(first, res1, store);
    auto [s, st] = c.GetSession("connect.sid");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(s->is_new);
    s->values["authenticated"] = True();
    ASSERT_TRUE(c.SaveSession(*s).ok());
    // The second lookup returns the same pointer, so Context keeps the decoded session for the
    // rest of the request instead of decoding again.
    EXPECT_EQ(c.GetSession("connect.sid").first, s) << "same session on a second lookup";
    set_cookie = std::string(res1.headers.Get("Set-Cookie"));
  }
  // The next request carries it back among other cookies.
  Request second = testing::MakeRequest("GET", "/api/session");
  // The session cookie is placed between other cookies, so the parser has to pick it out by name.
  second.headers.Add("Cookie", "a=b; connect.sid=" + CookieValue(set_cookie) + "; c=d");
  Response res2;
  Context c2(second, res2, store);
  auto [s2, st2] = c2.GetSession("connect.sid");
  ASSERT_TRUE(st2.ok()) << st2.error().message;
  EXPECT_FALSE(s2->is_new);
  EXPECT_TRUE(s2->values.at("authenticated").boolean);

  // A cookie from an earlier run: an empty, new session and the same error every time.
  Request stale = testing::MakeRequest("GET", "/api/session");
  stale.headers.Add("Cookie", "connect.sid=" + CookieValue(set_cookie));
  Response res3;
  // A store with another key stands in for a restarted server. GetSession still hands back a
  // fresh, empty session along with the failed status.
  SessionStore restarted("k2");
  Context c3(stale, res3, restarted);
  auto [s3, st3] = c3.GetSession("connect.sid");
  EXPECT_FALSE(st3.ok());
  EXPECT_TRUE(s3->is_new);
  EXPECT_TRUE(s3->values.empty());
  // A repeated lookup yields the same session and the same error message, so the failed decode is
  // kept for the request rather than retried.
  auto [s3b, st3b] = c3.GetSession("connect.sid");
  EXPECT_EQ(s3b, s3);
  EXPECT_EQ(st3b.error().message, st3.error().message);
}

}  // namespace
}  // namespace wgbox::web
