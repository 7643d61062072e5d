// An App wired like the service: the static handler over a small page tree
// and the API routes answered by stubs that name themselves and their parameters.
#pragma once

#include <string>
#include <string_view>

#include "web/app.h"
#include "web/assets.h"

namespace wgbox::web::testing {

inline std::span<const EmbeddedFile> PageFiles() {
  using namespace std::string_view_literals;
  static const EmbeddedFile kFiles[] = {
      {"index.html", "<!DOCTYPE html><title>page</title>\n"sv},
      {"manifest.json", "{\"name\":\"WireGuard\"}"sv},
      {"css/app.css", "body{}"sv},
      {"img/favicon.ico", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv},
      {"js/api.js", "api();"sv},
      {"js/app.js", "0123456789"sv},
      {"js/i18n.js", "i18n();"sv},
      {"js/vendor/vue.min.js", "vue();"sv},
  };
  return kFiles;
}

inline Status Stub(Context& c, std::string_view name) {
  c.JSON(200, [&](JsonWriter& w) {
    w.BeginObject().Key("route").String(name);
    for (const auto& [k, v] : c.params()) w.Key(k).String(v);
    w.EndObject();
  });
  return Status();
}

inline void AddApiStubs(Router& r) {
  auto stub = [](std::string name) { return [name](Context& c) { return Stub(c, name); }; };
  r.Add("GET", "/api/version", stub("version"));
  r.Add("GET", "/api/lang", stub("lang"));
  r.Add("GET", "/api/session", stub("session"));
  r.Add("POST", "/api/session", stub("login"));
  r.Add("DELETE", "/api/session", stub("logout"));
  r.Add("GET", "/api/wireguard/client", stub("list"));
  r.Add("GET", "/api/wireguard/client/:clientId/qrcode.svg", stub("qrcode"));
  r.Add("GET", "/api/wireguard/client/:clientId/configuration", stub("configuration"));
  r.Add("POST", "/api/wireguard/client", stub("create"));
  r.Add("DELETE", "/api/wireguard/client/:clientId", stub("delete"), Exec::Blocking);
  r.Add("POST", "/api/wireguard/client/:clientId/:enabled", stub("state"));
  r.Add("PUT", "/api/wireguard/client/:clientId/name", stub("rename"));
  r.Add("PUT", "/api/wireguard/client/:clientId/address", stub("address"));
}

inline Request MakeRequest(std::string_view method, std::string_view target) {
  Request req;
  req.method = std::string(method);
  req.SetTarget(target);
  return req;
}

}  // namespace wgbox::web::testing
