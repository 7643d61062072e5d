/*
 * Registers the JSON API on a router. The session routes read version and language from the
 * config, and log in or out by setting or expiring an "authenticated" flag in the session cookie.
 * The client routes wrap the interface's peer operations, and each of them is registered with
 * Exec::Blocking. Every client route goes through Guarded, which runs verify before the handler.
 * Handlers write their own error replies and then return an empty Status. The config and the
 * interface are captured by reference, so both must outlive the router.
 */
#include "web/api.h"

#include <openssl/crypto.h>

#include <fmt/core.h>

#include "web/qrcode.h"
#include "wg/wg_iface.h"

namespace wgbox::web {
namespace {

constexpr std::string_view kSessionCookie = "connect.sid";

void ErrorReply(Context& c, int status, std::string_view text) {
  c.JSON(status, [&](JsonWriter& w) { w.BeginObject().Key("error").String(text).EndObject(); });
}

// Equal length and equal bytes, without an early exit on the first difference.
bool PasswordEquals(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so timing can reveal the length but not where the bytes
  // differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only [0-9A-Za-z_.] of the id reach the header, so nothing in it can break
// the quoting or name a path.
std::string ConfigFileName(std::string_view id) {
  // Example: the id "a/../b c" keeps "a..bc" and gives "a..bc.conf". An id with no allowed
  // characters gives ".conf".
  std::string name;
  for (char ch : id)
    if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_' || ch == '.')
      name += ch;
  return name + ".conf";
}

// Reads one text member of the body; false when the body cannot be read.
bool BindText(Context& c, std::string_view json, std::string_view xml, std::string& out) {
  // One field with an empty param; Bind decides where out comes from. Its result converts to false
  // when the body cannot be read.
  const BindField fields[] = {{.json = json, .xml = xml, .param = {}, .target = &out}};
  return static_cast<bool>(c.Bind(fields));
}

// The access check: a session that this run signed and that a login marked.
bool verify(Context& c) {
  auto [session, st] = c.GetSession(kSessionCookie);
  // A failed status from GetSession denies access before any value is looked at.
  if (!st) return false;
  auto it = session->values.find("authenticated");
  // The flag must be a JSON boolean set to true; a string or number "true" does not count.
  return it != session->values.end() && it->second.kind == JsonValue::Kind::Bool && it->second.boolean;
}

// The client routes answer 401 before they look at anything else.
Handler Guarded(std::function<void(Context&)> handle) {
  // The handler is moved into the closure, so the returned Handler owns it.
  return [handle = std::move(handle)](Context& c) -> Status {
    if (!verify(c)) {
      ErrorReply(c, 401, "Not logged in");
      // The 401 is already written. An empty Status keeps App::Run from replacing it with a
      // message reply.
      return Status();
    }
    handle(c);
    return Status();
  };
}

void RegisterSessionRoutes(Router& r, const config::Config& cfg) {
  r.Add("GET", "/api/version", [&cfg](Context& c) -> Status {
    c.JSON(200, [&](JsonWriter& w) { w.String(cfg.Version); });
    return Status();
  });
  r.Add("GET", "/api/lang", [&cfg](Context& c) -> Status {
    c.JSON(200, [&](JsonWriter& w) { w.String(cfg.Lang); });
    return Status();
  });
  r.Add("GET", "/api/session", [&cfg](Context& c) -> Status {
    // With no password configured, authenticated is reported false even when a valid session
    // exists.
    bool requires_password = !cfg.Password.empty();
    bool authenticated = requires_password && verify(c);
    c.JSON(200, [&](JsonWriter& w) {
      w.BeginObject().Key("requiresPassword").Bool(requires_password).Key("authenticated").Bool(authenticated).EndObject();
    });
    return Status();
  });
  r.Add("POST", "/api/session", [&cfg](Context& c) -> Status {
    std::string password;
    // A body that cannot be read answers 401, the same status as a wrong password.
    if (!BindText(c, "password", "Password", password)) {
      ErrorReply(c, 401, "Missing password");
      return Status();
    }
    if (!PasswordEquals(password, cfg.Password)) {
      ErrorReply(c, 401, "Incorrect password");
      return Status();
    }
    // A stale or tampered cookie is replaced by the fresh session that came with it.
    auto [session, ignored] = c.GetSession(kSessionCookie);
    (void)ignored;
    // SameSite keeps other sites from posting to the API with this cookie.
    session->options = CookieOptions{.path = "/", .domain = {}, .max_age = 86400, .secure = c.request().tls,
                                     .http_only = true, .same_site = SameSite::Strict};
    // This is the only value set, and it is the one verify checks.
    session->values["authenticated"] = JsonValue{.kind = JsonValue::Kind::Bool, .boolean = true};
    (void)c.SaveSession(*session);  // without a cookie the browser simply stays logged out
    c.NoContent(204);
    return Status();
  });
  r.Add("DELETE", "/api/session", [](Context& c) -> Status {
    auto [session, st] = c.GetSession(kSessionCookie);
    // A cookie this run cannot read is left alone.
    if (st) {
      // A max_age of -1 marks the cookie to expire when it is saved.
      session->options.max_age = -1;
      (void)c.SaveSession(*session);
    }
    // Answers 204 whether or not a readable session was found, so repeating a logout changes
    // nothing.
    c.NoContent(204);
    return Status();
  });
}

void RegisterClientRoutes(Router& r, wg::WgIface& iface) {
  r.Add("GET", "/api/wireguard/client", Guarded([&iface](Context& c) {
          auto peers = iface.GetPeers();
          // ErrorReply returns void, so the early return type-checks inside these void lambdas.
          if (!peers) return ErrorReply(c, 500, peers.error().message);
          c.JSON(200, [&](JsonWriter& w) { wg::writePeerStatuses(w, *peers); });
        }), Exec::Blocking);
  r.Add("GET", "/api/wireguard/client/:clientId/qrcode.svg", Guarded([&iface](Context& c) {
          // The peer's configuration text is the content that gets encoded into the image.
          auto text = iface.GetPeerConfig(c.Param("clientId"));
          if (!text) return ErrorReply(c, 500, text.error().message);
          // The interface lock is released: encoding holds nobody up.
          auto png = QrCodePng(*text);
          if (!png) return ErrorReply(c, 500, png.error().message);
          c.Blob(200, "image/png", std::move(*png));
        }), Exec::Blocking);
  r.Add("GET", "/api/wireguard/client/:clientId/configuration", Guarded([&iface](Context& c) {
          auto text = iface.GetPeerConfig(c.Param("clientId"));
          if (!text) return ErrorReply(c, 500, text.error().message);
          // The file name comes from the filtered id, so the header's quotes cannot be broken. The
          // configuration text itself is sent unchanged.
          c.response().headers.Set("Content-Disposition",
                                   fmt::format("attachment; filename=\"{}\"", ConfigFileName(c.Param("clientId"))));
          c.Blob(200, "text/plain", std::move(*text));
        }), Exec::Blocking);
  r.Add("POST", "/api/wireguard/client", Guarded([&iface](Context& c) {
          std::string name;
          // A missing name answers 403 here, while a missing password answers 401.
          if (!BindText(c, "name", "Name", name)) return ErrorReply(c, 403, "Missing name");
          auto peer = iface.AddPeer(name);
          if (!peer) return ErrorReply(c, 500, peer.error().message);
          c.JSON(200, [&](JsonWriter& w) { wg::writePeer(w, *peer); });
        }), Exec::Blocking);
  r.Add("DELETE", "/api/wireguard/client/:clientId", Guarded([&iface](Context& c) {
          if (auto st = iface.DelPeer(c.Param("clientId")); !st) return ErrorReply(c, 500, st.error().message);
          c.NoContent(204);
        }), Exec::Blocking);
  r.Add("POST", "/api/wireguard/client/:clientId/:enabled", Guarded([&iface](Context& c) {
          // The raw path segment goes in as the enabled value. Each SetPeer route passes only its
          // own field and empty strings for the other two.
          auto st = iface.SetPeer(c.Param("clientId"), c.Param("enabled"), "", "");
          if (!st) return ErrorReply(c, 500, st.error().message);
          c.NoContent(204);
        }), Exec::Blocking);
  r.Add("PUT", "/api/wireguard/client/:clientId/name", Guarded([&iface](Context& c) {
          std::string name;
          if (!BindText(c, "name", "Name", name)) return ErrorReply(c, 403, "Missing name");
          if (auto st = iface.SetPeer(c.Param("clientId"), "", name, ""); !st)
            return ErrorReply(c, 500, st.error().message);
          c.NoContent(204);
        }), Exec::Blocking);
  r.Add("PUT", "/api/wireguard/client/:clientId/address", Guarded([&iface](Context& c) {
          std::string address;
          if (!BindText(c, "address", "Address", address)) return ErrorReply(c, 403, "Missing address");
          if (auto st = iface.SetPeer(c.Param("clientId"), "", "", address); !st)
            return ErrorReply(c, 500, st.error().message);
          c.NoContent(204);
        }), Exec::Blocking);
}

}  // namespace

void RegisterApi(Router& r, const config::Config& cfg, wg::WgIface& iface) {
  // Session routes are added first, then client routes.
  RegisterSessionRoutes(r, cfg);
  RegisterClientRoutes(r, iface);
}

}  // namespace wgbox::web
