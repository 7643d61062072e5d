// api_serve: brings the WireGuard interface up from DIR/conf/config.json
// (the interface name from WG_NAME) and serves the API on it, for the
// over-the-wire tests. Meant to run inside a throwaway network namespace.
//   api_serve DIR PORT plain
//   api_serve DIR PORT tls CERT_AND_KEY.pem
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/file.h"
#include "crypto/keytext.h"
#include "web/api.h"
#include "web/assets.h"
#include "web/server.h"
#include "web/tls.h"
#include "wg/wg_iface.h"

using namespace wgbox;

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: api_serve DIR PORT plain|tls PEM");
  std::string dir = std::string(argv[1]) + "/";
  auto text = ReadFile(dir + "conf/config.json");
  if (!text) return Fail(text.error().message);
  auto cfg = config::Decode(*text);
  if (!cfg) return Fail(cfg.error().message);
  auto iface = wg::WgIface::New(*cfg);
  if (!iface) return Fail(iface.error().message);
  (*iface)->programDir = dir;
  if (auto st = (*iface)->Create(); !st) {
    (void)(*iface)->Close();
    return Fail(st.error().message);
  }

  static const web::AssetTree tree(web::WwwFiles());
  web::ServerOptions opts;
  opts.port = std::atoi(argv[2]);
  opts.session_key = crypto::GenerateKey();
  opts.assets = &tree;
  opts.register_api = [&](web::Router& r) { web::RegisterApi(r, *cfg, **iface); };
  if (std::string(argv[3]) == "tls" && argc == 5) {
    auto pem = ReadFile(argv[4]);
    if (!pem) return Fail(pem.error().message);
    auto ck = web::CertKey::FromPEM(*pem);
    if (!ck) return Fail(ck.error().message);
    opts.certs = std::make_shared<web::StaticCertSource>(*ck);
  }
  Error e = web::ServeWith(opts);
  (void)(*iface)->Close();
  return Fail("serve: " + e.message);
}
