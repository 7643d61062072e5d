// The management web service: one port, plain HTTP/1.1, or HTTPS with
// HTTP/2 and HTTP/1.1 when certificates come from a CertSource.
//
// Routes other than the static files are registered by the caller:
//
//   web::Serve(cfg, [&](web::Router& r) {
//     r.Add("GET", "/api/session", SessionState);                       // on the loop
//     r.Add("POST", "/api/wireguard/client", CreateClient, web::Exec::Blocking);  // on the pool
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/result.h"
#include "web/router.h"

namespace wgbox::web {

class AssetTree;
class CertSource;

using RegisterRoutes = std::function<void(Router&)>;

struct ServerOptions {
  int port = 0;                         // 0: the kernel picks one; the start line shows it
  std::shared_ptr<CertSource> certs;    // null: plain HTTP
  std::string session_key;              // HMAC key of the session store
  const AssetTree* assets = nullptr;    // the static file tree; must outlive the server
  RegisterRoutes register_api;          // adds the API routes after the static handler
  int blocking_threads = 2;             // pool for Exec::Blocking handlers
};

// Builds the service from the configuration (Port, AutoSSL, Host) and runs it
// in the calling thread. Returns only when the listener cannot be opened or
// accepting fails, never without an error.
Error Serve(const config::Config& cfg, const RegisterRoutes& register_api);
Error ServeWith(const ServerOptions& opts);

}  // namespace wgbox::web
