/*
 * Runs the management web service in a single-threaded event loop on one listening socket.
 * AcceptLoop spawns a Connection coroutine for each socket. With a certificate source, the
 * ClientHello callback installs a certificate and ALPN chooses between ServeH2 and ServeHttp1,
 * both of which pass each request to RunHandler. Blocking handlers run on the Service's thread
 * pool while the connection waits. ServeWith returns the error that ends accepting.
 */
#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "core/progdir.h"
#include "core/text.h"
#include "crypto/keytext.h"
#include "web/acme.h"
#include "web/app.h"
#include "web/assets.h"
#include "web/h2.h"
#include "web/tls.h"
#include "web/weblog.h"

namespace wgbox::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Awaited operations return their error code in a tuple instead of throwing, so each failure is
// checked where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kKeepAliveSeconds = 180;
constexpr std::string_view kAcmeProto = "acme-tls/1";
// A handshake waits for a certificate for at most 480 × 250 ms, which is two minutes.
constexpr auto kCertWaitStep = std::chrono::milliseconds(250);
constexpr int kCertWaitSteps = 480;

// State shared by every connection. tls stays null for plain HTTP, and certs is also handed as a
// raw pointer to the TLS callback.
struct Service {
  explicit Service(const ServerOptions& o)
      : app(SessionStore(o.session_key)), pool(static_cast<std::size_t>(o.blocking_threads)), certs(o.certs) {}
  App app;
  asio::thread_pool pool;
  std::shared_ptr<CertSource> certs;
  std::unique_ptr<asio::ssl::context> tls;
};

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

void SetKeepAlive(tcp::socket& sock) {
  // 180 s serves both as the idle time before the first probe and as the interval between probes;
  // the probe count stays at the system default.
  int fd = sock.native_handle(), on = 1, period = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

void Finish(Response& res) {
  if (!res.headers.Has("Date")) res.headers.Set("Date", HttpDateNow());
}

// The message reply for a request refused before it reached the router.
Response Refusal(const Service& s, int status, const Request& req) {
  Response res;
  // Going through MessageReply gives refusals the same body as errors returned by handlers.
  Context c(req, res, s.app.sessions());
  MessageReply(c, HttpError(status));
  Finish(res);
  return res;
}

awaitable<void> RunHandler(Service& s, const Request& req, Response& res) {
  Router::Match m = s.app.Route(req);
  // Awaiting co_spawn suspends this coroutine until the pool has run the handler, so the
  // references captured by the lambda stay valid.
  if (m.exec == Exec::Blocking) {
    co_await asio::co_spawn(
        s.pool, [&]() -> awaitable<void> {
          s.app.Run(m, req, res);
          co_return;
        },
        asio::use_awaitable);
  } else {
    s.app.Run(m, req, res);
  }
  Finish(res);
}

template <class Stream>
awaitable<void> WriteResponse(Stream& stream, Response res, unsigned version, bool keep, boost::system::error_code& ec) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& f : res.headers) out.insert(f.name, f.value);
  out.body() = std::move(res.body);
  // keep_alive sets the Connection header as the HTTP version needs it. prepare_payload adds
  // Content-Length, which is then removed for 1xx, 204 and 304 replies.
  out.keep_alive(keep);
  out.prepare_payload();
  if (res.status == 204 || res.status == 304 || res.status < 200) out.erase(http::field::content_length);
  auto [wec, n] = co_await http::async_write(stream, out, kTuple);
  ec = wec;
}

// After refusing a request whose body is still coming, stop sending and read
// what the client still sends for a moment: closing with unread data would
// reset the connection and could destroy the reply before the client reads it.
template <class Stream>
awaitable<void> LingeringClose(Stream& stream) {
  // The lowest layer is used even under TLS: the client's leftover bytes are drained and
  // discarded, never decrypted.
  auto& tcp = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
  // The one-second expiry covers every read below. Draining stops after that second, on end of
  // stream or error, or once at least 1 MiB has been read.
  tcp.expires_after(std::chrono::seconds(1));
  std::array<char, 16384> buf;
  for (std::size_t total = 0; total < (1u << 20);) {
    auto [rec, n] = co_await tcp.async_read_some(asio::buffer(buf), kTuple);
    if (rec) break;
    total += n;
  }
}

template <class Stream>
awaitable<void> Refuse(Service& s, Stream& stream, int status, const Request& req, unsigned version) {
  boost::system::error_code wec;
  // A refusal always asks to close the connection, and lingering is skipped when the reply could
  // not be written.
  co_await WriteResponse(stream, Refusal(s, status, req), version, false, wec);
  if (!wec) co_await LingeringClose(stream);
}

template <class Stream>
awaitable<void> ServeHttp1(Service& s, Stream& stream, beast::flat_buffer& buf, const std::string& remote, bool tls) {
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    Request req;
    req.remote = remote;
    req.tls = tls;
    boost::system::error_code wec;
    // Reading the header alone first lets the limits and Expect be handled before any body is
    // read; refusals at this point use HTTP/1.1.
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
    if (ec == http::error::header_limit) {
      co_await Refuse(s, stream, 431, req, 11);
      co_return;
    }
    // The parser checks a declared Content-Length against the limit as it reads the header.
    if (ec == http::error::body_limit) {
      co_await Refuse(s, stream, 413, req, 11);
      co_return;
    }
    // A malformed request gets a 400 before the connection closes; a client that
    // simply went away gets nothing.
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await Refuse(s, stream, 400, req, 11);
      co_return;
    }
    if (ec) co_return;
    const auto& head = parser.get();
    req.method = std::string(head.method_string());
    for (const auto& f : head) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (!parser.is_done()) {
      if (text::EqualFold(head[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        if (cec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
      if (bec == http::error::body_limit) {
        co_await Refuse(s, stream, 413, req, head.version());
        co_return;
      }
      if (bec) co_return;
    }
    req.body = std::move(parser.get().body());
    // Beast decides from the version and the Connection header: HTTP/1.1 stays open unless told to
    // close, HTTP/1.0 only when asked to keep alive.
    bool keep = parser.get().keep_alive();
    Response res;
    // A target that SetTarget rejects gets a 400, but unlike the refusals above, the connection
    // may stay open.
    if (!req.SetTarget(parser.get().target()))
      res = Refusal(s, 400, req);
    else
      co_await RunHandler(s, req, res);
    co_await WriteResponse(stream, std::move(res), parser.get().version(), keep, wec);
    if (wec || !keep) co_return;
  }
}

template <class Stream>
awaitable<void> ServeH2(Service& s, Stream& stream, const std::string& remote) {
  H2Session h2(remote, true);
  std::string out;
  std::array<std::uint8_t, 16384> in;
  // Each pass first sends what the session has queued, which on the first pass is whatever it
  // queues before any input. It then reads up to 16 KiB and feeds it in.
  while (true) {
    out.clear();
    if (!h2.Drain(out)) co_return;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
      if (ec) co_return;
    }
    if (h2.Done()) co_return;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(in), kTuple);
    if (ec) co_return;
    Status received = h2.Receive(in.data(), n);
    // Requests completed by this read are answered one after another, and their replies go out at
    // the next Drain.
    for (auto& incoming : h2.TakeRequests()) {
      Response res;
      if (incoming.refused)
        res = Refusal(s, incoming.refused, incoming.request);
      else
        co_await RunHandler(s, incoming.request, res);
      h2.Respond(incoming.stream_id, std::move(res));
    }
    // When the input was rejected, whatever the session queued in response is flushed once before
    // closing.
    if (!received) {
      out.clear();
      if (h2.Drain(out) && !out.empty()) co_await asio::async_write(stream, asio::buffer(out), kTuple);
      co_return;
    }
  }
}

// Why the certificate callback refused a handshake, for the error line.
struct HandshakeNote {
  std::string reason;
  bool pending = false;  // the certificate is on its way; resume the handshake later
};

int NoteIndex() {
  // One ex_data slot for the whole process, allocated on first use; Connection stores a pointer to
  // its HandshakeNote there.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string ClientServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  // The raw server_name extension holds a 2-byte list length, then entries of a 1-byte type, a
  // 2-byte length and the name. With a list length of 13, type 0 and length 10, the 10 name bytes
  // are returned. Absent or short data gives an empty name.
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) || len < 2) return {};
  std::size_t list = (std::size_t{p[0]} << 8) | p[1];
  std::size_t i = 2, end = std::min(len, list + 2);
  while (i + 3 <= end) {
    unsigned type = p[i];
    std::size_t n = (std::size_t{p[i + 1]} << 8) | p[i + 2];
    i += 3;
    if (i + n > end) break;
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p + i), n);
    i += n;
  }
  return {};
}

std::vector<std::string_view> ClientProtocols(const unsigned char* p, std::size_t len) {
  // ALPN wire format is a series of length-prefixed strings: "\x02h2\x08http/1.1" gives h2 and
  // http/1.1. A truncated last entry is dropped, and the views point into p.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < len;) {
    std::size_t n = p[i++];
    if (i + n > len) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i), n);
    i += n;
  }
  return out;
}

int OnClientHello(SSL* ssl, int* alert, void* arg) {
  auto* certs = static_cast<CertSource*>(arg);
  auto* note = static_cast<HandshakeNote*>(SSL_get_ex_data(ssl, NoteIndex()));
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  std::vector<std::string_view> protos;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) && len >= 2)
    protos = ClientProtocols(p + 2, len - 2);
  // A certificate for validation is requested only when acme-tls/1 is the only protocol offered.
  bool validation = protos.size() == 1 && protos.front() == kAcmeProto;
  auto picked = certs->Pick(ClientServerName(ssl), validation);
  // EAGAIN means the certificate is still being obtained. The retry result suspends the handshake,
  // which shows up as a handshake error that Connection recognizes by pending. Without a note, it
  // fails like any other error.
  if (!picked && picked.error().code == EAGAIN && note) {
    note->pending = true;
    return SSL_CLIENT_HELLO_RETRY;
  }
  if (!picked) {
    if (note) note->reason = picked.error().message;
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const CertKey& ck = **picked;
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Entry 0 is the leaf and the rest form the chain; only the temporary stack is freed below, not
  // the certificates.
  for (std::size_t i = 1; i < ck.chain().size(); ++i) sk_X509_push(chain, ck.chain()[i]);
  int ok = SSL_use_cert_and_key(ssl, ck.leaf(), ck.key(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) {
    if (note) note->reason = "the certificate could not be installed";
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Server preference: "acme-tls/1", then "h2", then "http/1.1".
int OnSelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  auto offered = ClientProtocols(in, inlen);
  for (std::string_view want : {kAcmeProto, std::string_view("h2"), std::string_view("http/1.1")}) {
    for (auto p : offered) {
      if (p != want) continue;
      *out = reinterpret_cast<const unsigned char*>(p.data());
      *outlen = static_cast<unsigned char>(p.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // out points into in, the client's buffer. With no match, NOACK lets the handshake continue
  // without a protocol, and Connection then serves it as HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

std::unique_ptr<asio::ssl::context> MakeTlsContext(CertSource* certs) {
  // No certificate is set on the context, because OnClientHello installs one per connection; TLS
  // below 1.2 and renegotiation are refused.
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_client_hello_cb(c, OnClientHello, certs);
  SSL_CTX_set_alpn_select_cb(c, OnSelectAlpn, nullptr);
  return ctx;
}

std::string HandshakeErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

awaitable<void> Connection(Service& s, tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  std::string remote = EndpointText(peer);
  SetKeepAlive(sock);
  beast::flat_buffer buf;
  beast::tcp_stream conn(std::move(sock));
  if (!s.tls) {
    co_await ServeHttp1(s, conn, buf, remote, false);
    conn.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  asio::ssl::stream<beast::tcp_stream> stream(std::move(conn), *s.tls);
  HandshakeNote note;
  // The callback finds this note through the ex_data slot and records a reason or a pending
  // certificate in it.
  SSL_set_ex_data(stream.native_handle(), NoteIndex(), &note);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  // While the first certificate is obtained the handshake is parked, as a
  // browser would rather wait than fail; OpenSSL resumes it where it stopped.
  for (int i = 0; hec && note.pending && i < kCertWaitSteps; ++i) {
    // pending is cleared before each retry, so only a fresh EAGAIN from the callback keeps the
    // loop going.
    note.pending = false;
    asio::steady_timer t(co_await asio::this_coro::executor, kCertWaitStep);
    co_await t.async_wait(kTuple);
    std::tie(hec) = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  }
  if (hec && note.pending) note.reason = "no certificate obtained in time";
  if (hec) {
    weblog::PlainLine(fmt::format("http: TLS handshake error from {}: {}", remote,
                                  note.reason.empty() ? HandshakeErrorText(hec) : note.reason));
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  std::string_view alpn(reinterpret_cast<const char*>(proto), proto_len);
  if (alpn == kAcmeProto) co_return;  // a validation needs the handshake alone
  if (alpn == "h2")
    co_await ServeH2(s, stream, remote);
  else
    co_await ServeHttp1(s, stream, buf, remote, true);
}

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO: case EPERM:
      // These errno values count as temporary only when they come from the system category; the
      // same number from another category is fatal.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

awaitable<Error> AcceptLoop(Service& s, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  while (true) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (!TemporaryAcceptError(ec))
        co_return Error(fmt::format("accept tcp {}: {}", EndpointText(acceptor.local_endpoint()), ErrnoText(ec.value())),
                        ec.value());
      // Out of descriptors or memory: wait and try again, as the kernel may free some.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      weblog::PlainLine(fmt::format("http: Accept error: {}; retrying in {}ms", ErrnoText(ec.value()), backoff.count()));
      asio::steady_timer t(ex, backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    // A successful accept resets the delay. Repeated errors wait 5, 10, 20 … 640 ms, then 1000 ms
    // each.
    backoff = std::chrono::milliseconds(0);
    asio::co_spawn(ex, Connection(s, std::move(sock)), asio::detached);
  }
}

// One dual-stack socket on the IPv6 wildcard; IPv4 alone where the host has no IPv6.
Status Listen(tcp::acceptor& acceptor, int port) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor.open(tcp::v4(), ec);
  }
  auto fail = [&](std::string_view op) {
    return Error(fmt::format("listen tcp 0.0.0.0:{}: {}: {}", port, op, ErrnoText(ec.value())), ec.value());
  };
  if (ec) return fail("socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return Status();
}

}  // namespace

Error ServeWith(const ServerOptions& opts) {
  asio::io_context ioc(1);
  Service s(opts);
  s.app.router().Add("GET", "/*", AssetHandler(*opts.assets));
  if (opts.register_api) opts.register_api(s.app.router());
  if (s.certs) s.tls = MakeTlsContext(s.certs.get());

  tcp::acceptor acceptor(ioc);
  if (auto st = Listen(acceptor, opts.port); !st) return st.error();
  std::string addr = EndpointText(acceptor.local_endpoint());
  if (::isatty(STDOUT_FILENO)) addr = "\033[32m" + addr + "\033[0m";
  std::printf("⇨ %s server started on %s\n", s.tls ? "https" : "http", addr.c_str());
  std::fflush(stdout);

  // The completion handler replaces this with the loop's Error, or with a fixed message if the
  // coroutine threw, then stops the loop so that run returns.
  Error result("server stopped");
  asio::co_spawn(ioc, AcceptLoop(s, acceptor), [&](std::exception_ptr e, Error err) {
    result = e ? Error("server stopped by a fault") : std::move(err);
    ioc.stop();
  });
  ioc.run();
  return result;
}

Error Serve(const config::Config& cfg, const RegisterRoutes& register_api) {
  static const AssetTree tree(WwwFiles());
  ServerOptions opts;
  opts.port = cfg.Port;
  // A new key on every start, so cookies signed before a restart fail the MAC check.
  opts.session_key = crypto::GenerateKey();
  opts.assets = &tree;
  opts.register_api = register_api;
  if (cfg.AutoSSL) {
    // Certificates are kept under the program directory, and a manager that fails to start ends
    // Serve before anything listens.
    auto manager = AcmeManager::Start(AcmeSettings::FromEnv(cfg.Host, ProgramDir() + "cert"));
    if (!manager) return manager.error();
    opts.certs = *manager;
  }
  return ServeWith(opts);
}

}  // namespace wgbox::web
