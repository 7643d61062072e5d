/*
 * Keeps session values in the cookie itself. Encode writes them as a JSON object,
 * base64url-encodes it and signs the cookie name, issue time and payload with HMAC-SHA256. Decode
 * checks size, encoding, MAC and age before parsing the JSON back. Load gives a new session for a
 * missing cookie, and a new session plus the error for a bad one; SetCookieValue builds the
 * Set-Cookie value.
 */
#include "web/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <ctime>

#include <fmt/core.h>

#include "core/json_writer.h"
#include "web/base64url.h"

namespace wgbox::web {
namespace {

// Recursive, so nested arrays and objects are written in full; members come out in the container's
// order.
void WriteValue(JsonWriter& w, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: w.Null(); break;
    case JsonValue::Kind::Bool: w.Bool(v.boolean); break;
    case JsonValue::Kind::Int: w.Int(v.int_value); break;
    case JsonValue::Kind::Uint: w.Uint(v.uint_value); break;
    case JsonValue::Kind::Double: w.Double(v.double_value); break;
    case JsonValue::Kind::String: w.String(v.string); break;
    case JsonValue::Kind::Array:
      w.BeginArray();
      for (const auto& item : v.items) WriteValue(w, item);
      w.EndArray();
      break;
    case JsonValue::Kind::Object:
      w.BeginObject();
      for (const auto& [k, m] : v.members) {
        w.Key(k);
        WriteValue(w, m);
      }
      w.EndObject();
      break;
  }
}

std::string CookieDate(std::time_t t) {
  std::tm tm{};
  // gmtime_r avoids gmtime's shared buffer, since handlers may also run on pool threads.
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

SessionStore::SessionStore(std::string key, const Clock& clock) : key_(std::move(key)), clock_(clock) {}

Session SessionStore::New(std::string_view name) const {
  Session s;
  s.name = std::string(name);
  return s;
}

std::pair<Session, Status> SessionStore::Load(std::string_view name,
                                              const std::optional<std::string>& cookie_value) const {
  Session s = New(name);
  // A missing cookie is no error; a cookie that fails to decode still gives a fresh session, with
  // the error beside it.
  if (!cookie_value) return {std::move(s), Status()};
  auto values = Decode(name, *cookie_value);
  if (!values) return {std::move(s), values.error()};
  s.values = std::move(*values);
  s.is_new = false;
  return {std::move(s), Status()};
}

std::string SessionStore::Mac(std::string_view name, std::string_view issued, std::string_view payload) const {
  // Including the name means a value copied under another cookie name fails the check.
  std::string msg = fmt::format("{}|{}|{}", name, issued, payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  // The MAC is raw bytes (32 for SHA-256) and may contain '|'; Decode copes because it takes
  // everything after the second bar as the MAC.
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Layout: base64url("<issued>|<base64url(values JSON)>|<mac>"), the mac
// covering the cookie name, the issue time and the encoded values.
Result<std::string> SessionStore::Encode(std::string_view name,
                                         const std::map<std::string, JsonValue>& values) const {
  if (key_.empty()) return Error("securecookie: hash key is not set");
  JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : values) {
    w.Key(k);
    WriteValue(w, v);
  }
  w.EndObject();
  std::string payload = Base64Url(w.str());
  auto issued = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   clock_.WallNow().time_since_epoch()).count());
  std::string out = Base64Url(fmt::format("{}|{}|{}", issued, payload, Mac(name, issued, payload)));
  if (out.size() > kMaxValueBytes) return Error("securecookie: the value is too long");
  return out;
}

Result<std::map<std::string, JsonValue>> SessionStore::Decode(std::string_view name,
                                                              std::string_view value) const {
  if (key_.empty()) return Error("securecookie: hash key is not set");
  // Checking the length first bounds the work spent on oversized input.
  if (value.size() > kMaxValueBytes) return Error("securecookie: the value is too long");
  auto raw = FromBase64Url(value);
  if (!raw) return Error("securecookie: the value is not valid");
  std::string_view text = *raw;
  auto bar1 = text.find('|');
  // issued is decimal digits and payload is base64url, so neither contains '|' and the first two
  // bars split the fields.
  auto bar2 = bar1 == std::string_view::npos ? bar1 : text.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return Error("securecookie: the value is not valid");
  std::string_view issued = text.substr(0, bar1);
  std::string_view payload = text.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string_view mac = text.substr(bar2 + 1);
  std::string want = Mac(name, issued, payload);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0)
    return Error("securecookie: the value is not valid");
  std::int64_t t = 0;
  // The timestamp is parsed only after the MAC has passed; trailing characters and values outside
  // int64 are rejected.
  auto [end, ec] = std::from_chars(issued.data(), issued.data() + issued.size(), t);
  if (ec != std::errc() || end != issued.data() + issued.size())
    return Error("securecookie: invalid timestamp");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  // A cookie issued exactly kMaxAgeSeconds ago is still accepted, and a timestamp in the future is
  // not refused here.
  if (t < now - kMaxAgeSeconds) return Error("securecookie: expired timestamp");
  auto json = FromBase64Url(payload);
  if (!json) return Error("securecookie: the value is not valid");
  auto doc = ParseJson(*json);
  if (!doc || doc->kind != JsonValue::Kind::Object) return Error("securecookie: the value could not be decoded");
  std::map<std::string, JsonValue> out;
  // If the parsed members repeat a key, the later one overwrites the earlier.
  for (auto& [k, v] : doc->members) out[k] = std::move(v);
  return out;
}

Result<std::string> SessionStore::SetCookieValue(const Session& s) const {
  // Even a deleting cookie is encoded, so the key must be set for it too.
  auto value = Encode(s.name, s.values);
  if (!value) return value.error();
  const CookieOptions& o = s.options;
  std::string out = fmt::format("{}={}", s.name, *value);
  if (!o.path.empty()) out += "; Path=" + o.path;
  if (!o.domain.empty()) out += "; Domain=" + o.domain;
  std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_.WallNow()));
  // max_age > 0 sets both Expires and Max-Age, so 3600 gives Expires one hour from now. Below 0,
  // the cookie is deleted with Expires one second after the epoch and Max-Age=0. At 0 neither is
  // added, which leaves a browser-session cookie.
  if (o.max_age > 0) {
    out += "; Expires=" + CookieDate(now + o.max_age);
    out += fmt::format("; Max-Age={}", o.max_age);
  } else if (o.max_age < 0) {
    out += "; Expires=" + CookieDate(1);
    out += "; Max-Age=0";
  }
  if (o.http_only) out += "; HttpOnly";
  if (o.secure) out += "; Secure";
  switch (o.same_site) {
    case SameSite::Unset: break;
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
  }
  return out;
}

}  // namespace wgbox::web
