// An App wired like the service: the static handler over a small page tree
// and the API routes answered by stubs that name themselves and their parameters.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "web/app.h"
#include "web/assets.h"

namespace wgbox::web::testing {

// One gzip member holding `data`, as the build stores the page files.
inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::span<const EmbeddedFile> PageFiles() {
  using namespace std::string_view_literals;
  // Two files are stored gzipped, as the real tree stores all of them.
  static const std::string kIcon = Gzip("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv);
  static const std::string kApp = Gzip("0123456789");
  static const EmbeddedFile kFiles[] = {
      {"index.html", "<!DOCTYPE html><title>page</title>\n"sv},
      {"manifest.json", "{\"name\":\"WireGuard\"}"sv},
      {"css/app.css", "body{}"sv},
      {"img/favicon.ico", kIcon, true},
      {"js/api.js", "api();"sv},
      {"js/app.js", kApp, true},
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
