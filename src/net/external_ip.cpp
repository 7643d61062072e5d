/*
 * Finds the host's public address by an HTTP GET to an address-echo service through Boost.Beast,
 * following redirects, and parses the trimmed reply body as an IP address. GetExternalIPFrom
 * parses the start URL and then loops. In each pass Fetch makes one request on a fresh connection,
 * driving an io_context that all passes share. A redirect response changes the URL and repeats the
 * loop; any other response ends it. One deadline, fixed before the first request, bounds all
 * requests together.
 */
#include "net/external_ip.h"

#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "core/text.h"

namespace wgbox::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kDefaultService = "http://api.ipify.org/";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/117.0.0.0 Safari/537.36";
// Ten redirects are followed; a redirect on the eleventh response ends the lookup with an error.
constexpr int kMaxRedirects = 10;

struct Url {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

Result<Url> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme)
    return Error(fmt::format("unsupported address {}: only http:// is spoken", text::Quote(url)));
  url.remove_prefix(kScheme.size());
  Url out;
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) out.target = std::string(url.substr(slash));
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("invalid address {}", text::Quote(url)));
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) return Error(fmt::format("invalid address {}", text::Quote(url)));
  return out;
}

// One GET on a fresh connection. Blocking calls on a socket that the deadline
// timer closes: any step still running when it fires fails.
Result<http::response<http::string_body>> Fetch(asio::io_context& io, const Url& url,
                                                asio::steady_timer::time_point deadline) {
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  tcp::socket sock(io);
  asio::steady_timer timer(io, deadline);
  http::response<http::string_body> res;
  boost::beast::flat_buffer buf;
  http::request<http::empty_body> req(http::verb::get, url.target, 11);
  // A host containing ':' is an IPv6 literal and needs brackets in the Host header. The port is
  // appended only when it is not 80.
  std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != "80") host_header += ":" + url.port;
  req.set(http::field::host, host_header);
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::connection, "close");

  bool timed_out = false;
  // If the request finishes first, timer.cancel() makes this handler run with operation_aborted,
  // and it does nothing. On expiry it cancels the resolver and closes the socket, so the pending
  // step completes with an error and io.run() can return.
  timer.async_wait([&](boost::system::error_code e) {
    if (e) return;
    timed_out = true;
    resolver.cancel();
    sock.close();
  });
  boost::system::error_code result;
  // Each completion handler starts the next step: resolve, connect, write, read. A failure records
  // its code, cancels the timer and stops the chain, which leaves io.run() with no work.
  resolver.async_resolve(url.host, url.port, [&](boost::system::error_code e, tcp::resolver::results_type eps) {
    if (e) return (void)(result = e, timer.cancel());
    asio::async_connect(sock, eps, [&](boost::system::error_code e2, const tcp::endpoint&) {
      if (e2) return (void)(result = e2, timer.cancel());
      boost::system::error_code opt;
      sock.set_option(asio::socket_base::keep_alive(true), opt);
      http::async_write(sock, req, [&](boost::system::error_code e3, std::size_t) {
        if (e3) return (void)(result = e3, timer.cancel());
        http::async_read(sock, buf, res, [&](boost::system::error_code e4, std::size_t) {
          result = e4;
          timer.cancel();
        });
      });
    });
  });
  // All handlers run here, on this thread, which is why they may capture locals by reference.
  // restart() is needed because a stopped io_context would otherwise return at once on the next
  // Fetch after a redirect.
  io.run();
  io.restart();
  sock.close(ec);
  // The deadline is reported before any recorded code, because closing the socket also gives the
  // pending operation an error.
  if (timed_out) return Error(fmt::format("Get \"http://{}:{}{}\": deadline exceeded", url.host, url.port, url.target));
  if (result) return Error(fmt::format("Get \"http://{}:{}{}\": {}", url.host, url.port, url.target, result.message()));
  return res;
}

}  // namespace

std::string ExternalIPService() {
  const char* v = std::getenv("WG_IP_SERVICE");
  // An empty WG_IP_SERVICE counts as unset.
  return v && *v ? v : kDefaultService;
}

Result<IPAddr> GetExternalIPFrom(const std::string& start_url, std::chrono::milliseconds timeout) {
  auto parsed = ParseUrl(start_url);
  if (!parsed) return std::move(parsed).error();
  // The request always asks for the service's root path.
  Url url = *parsed;
  // Only the start URL's target is reset; the target of a redirect is kept.
  url.target = "/";
  asio::io_context io;
  // The deadline is computed once, so time spent on earlier requests counts against later
  // redirects.
  auto deadline = asio::steady_timer::clock_type::now() + timeout;
  for (int redirects = 0;; ++redirects) {
    auto res = Fetch(io, url, deadline);
    if (!res) return std::move(res).error();
    unsigned status = res->result_int();
    // A redirect status without a Location header is not followed; its body is parsed like any
    // other reply.
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && res->count(http::field::location)) {
      if (redirects >= kMaxRedirects) return Error("stopped after 10 redirects");
      std::string loc(res->at(http::field::location));
      if (!loc.empty() && loc.front() == '/') {
        url.target = loc;
      } else {
        auto next = ParseUrl(loc);
        if (!next) return std::move(next).error();
        url = *next;
      }
      continue;
    }
    const std::string& body = res->body();
    // The body is trimmed before parsing, and either address family is accepted.
    if (auto ip = IPAddr::Parse(text::Trim(body))) return *ip;
    return Error(fmt::format("[ERROR] 返回了无效的 IP： {}\n", body));
  }
}

Result<IPAddr> GetExternalIP(std::chrono::milliseconds timeout) {
  return GetExternalIPFrom(ExternalIPService(), timeout);
}

}  // namespace wgbox::net
