// Signed-cookie sessions. The server keeps no session state: a session's
// values travel in the cookie, signed with HMAC-SHA-256 under a key made at
// each start, so a restart logs everybody out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace wgbox::web {

enum class SameSite { Unset, Lax, Strict, None };

struct CookieOptions {
  std::string path = "/";
  std::string domain;
  int max_age = 2592000;  // seconds; 0 leaves Max-Age out, negative deletes the cookie
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::Unset;
};

struct Session {
  std::string name;
  std::map<std::string, JsonValue> values;
  CookieOptions options;
  bool is_new = true;  // no valid cookie came with the request
};

class SessionStore {
 public:
  static constexpr std::int64_t kMaxAgeSeconds = 2592000;
  static constexpr std::size_t kMaxValueBytes = 4096;

  // `key` is the key text used as HMAC key; empty makes every encode and decode fail.
  explicit SessionStore(std::string key, const Clock& clock = SystemClock::Instance());

  // A new, empty session with the store's default options.
  Session New(std::string_view name) const;
  // The session carried by `cookie_value` (nullopt: no cookie). On a decoding
  // error the session starts empty and new, and the error comes back beside it.
  std::pair<Session, Status> Load(std::string_view name, const std::optional<std::string>& cookie_value) const;

  // Signed value of the session's values, issued now.
  Result<std::string> Encode(std::string_view name, const std::map<std::string, JsonValue>& values) const;
  Result<std::map<std::string, JsonValue>> Decode(std::string_view name, std::string_view value) const;
  // The Set-Cookie field value that writes the session.
  Result<std::string> SetCookieValue(const Session& s) const;

 private:
  std::string Mac(std::string_view name, std::string_view issued, std::string_view payload) const;

  std::string key_;
  const Clock& clock_;
};

}  // namespace wgbox::web
