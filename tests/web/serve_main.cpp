// web_serve: runs the web service for the over-the-wire tests and the
// benchmark, with a few extra routes that exercise the pipeline.
//   web_serve PORT plain
//   web_serve PORT tls CERT_AND_KEY.pem
//   web_serve PORT acme HOST CACHE_DIR
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/file.h"
#include "crypto/keytext.h"
#include "web/acme.h"
#include "web/assets.h"
#include "web/server.h"
#include "web/tls.h"

using namespace wgbox;
using namespace wgbox::web;

namespace {

void AddTestRoutes(Router& r) {
  // Echoes the bound name back as JSON.
  r.Add("POST", "/api/echo", [](Context& c) -> Status {
    std::string name;
    const BindField fields[] = {{.json = "name", .xml = "Name", .target = &name}};
    if (auto st = c.Bind(fields); !st) return st;
    c.JSON(200, [&](JsonWriter& w) { w.BeginObject().Key("name").String(name).Key("bytes").Uint(c.request().body.size()).EndObject(); });
    return Status();
  });
  // Blocks its worker for a while; the loop must keep answering others.
  r.Add("GET", "/api/slow", [](Context& c) -> Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.NoContent(204);
    return Status();
  }, Exec::Blocking);
  // A megabyte of varied bytes: several HTTP/2 flow-control windows.
  r.Add("GET", "/api/big", [](Context& c) -> Status {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    c.Blob(200, "application/octet-stream", std::move(bytes));
    return Status();
  });
  r.Add("GET", "/api/panic", [](Context&) -> Status { throw std::runtime_error("handler fault"); });
  // Counts visits in the session cookie.
  r.Add("GET", "/api/visits", [](Context& c) -> Status {
    auto [s, st] = c.GetSession("connect.sid");
    JsonValue& v = s->values["visits"];
    v.kind = JsonValue::Kind::Int;
    v.int_value += 1;
    if (auto saved = c.SaveSession(*s); !saved) return saved;
    c.JSON(200, [&](JsonWriter& w) { w.Int(v.int_value); });
    return Status();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: web_serve PORT plain|tls PEM|acme HOST CACHE_DIR\n");
    return 2;
  }
  static const AssetTree tree(WwwFiles());
  ServerOptions opts;
  opts.port = std::atoi(argv[1]);
  opts.session_key = crypto::GenerateKey();
  opts.assets = &tree;
  opts.register_api = AddTestRoutes;
  std::string mode = argv[2];
  if (mode == "tls" && argc == 4) {
    auto pem = ReadFile(argv[3]);
    if (!pem) return std::fprintf(stderr, "%s\n", pem.error().message.c_str()), 1;
    auto ck = CertKey::FromPEM(*pem);
    if (!ck) return std::fprintf(stderr, "%s\n", ck.error().message.c_str()), 1;
    opts.certs = std::make_shared<StaticCertSource>(*ck);
  } else if (mode == "acme" && argc == 5) {
    auto m = AcmeManager::Start(AcmeSettings::FromEnv(argv[3], argv[4]));
    if (!m) return std::fprintf(stderr, "%s\n", m.error().message.c_str()), 1;
    opts.certs = *m;
  } else if (mode != "plain") {
    std::fprintf(stderr, "bad mode\n");
    return 2;
  }
  Error e = ServeWith(opts);
  std::fprintf(stderr, "serve: %s\n", e.message.c_str());
  return 1;
}
