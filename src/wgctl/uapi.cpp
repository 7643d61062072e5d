/*
 * Speaks the text protocol of a userspace WireGuard device over its Unix stream socket. Conn::Open
 * connects to the socket named after the device. GetDevice and ConfigureDevice each send one
 * request through Exchange, which writes the request whole and reads up to the blank line that
 * ends the answer. They then hand that text to ParseGetReply or ParseSetReply. SetRequest turns a
 * DeviceConfig into request text, and the builder and parsers touch no socket, taking the device
 * name only for error messages.
 */
#include "wgctl/uapi.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "core/text.h"
#include "crypto/x25519.h"

namespace wgbox::wgctl::uapi {
namespace {

// SocketPath puts the name between this directory and ".sock": "wg0" gives
// "/var/run/wireguard/wg0.sock".
constexpr std::string_view kSocketDir = "/var/run/wireguard/";

// Every rejected answer fails with EPROTO and quotes the offending line, so the caller sees
// exactly what the device sent.
Error Malformed(std::string_view name, std::string_view line) {
  return Error(fmt::format("wireguard device {}: malformed answer line {}", name, text::Quote(line)), EPROTO);
}

template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Accepts only when from_chars uses the whole text: "12x" stops at 'x' and fails, "" fails, and
  // a value outside T fails too, such as "70000" for a uint16_t or "-1" for an unsigned type.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Endpoint> ParseEndpoint(std::string_view s) {
  // The last colon splits host from port so the colons of an IPv6 address stay in the host:
  // "[2001:db8::1]:51820" gives host "[2001:db8::1]" and port 51820.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  auto port = ParseNumber<std::uint16_t>(s.substr(colon + 1));
  if (!port) return std::nullopt;
  // Brackets are removed only when both are present; "[fe80::1%eth0]:51820" leaves "fe80::1" for
  // the address parser.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));  // the zone of a link-local address is not kept
  }
  auto ip = net::IPAddr::Parse(host);
  if (!ip) return std::nullopt;
  return Endpoint{*ip, *port};
}

// Keys that only a peer's section may hold.
bool IsPeerKey(std::string_view key) {
  // ParseGetReply rejects any of these that arrive before the first public_key line, since no peer
  // exists yet to hold them.
  static constexpr std::string_view kKeys[] = {
      "preshared_key", "endpoint", "last_handshake_time_sec", "last_handshake_time_nsec", "rx_bytes",
      "tx_bytes", "persistent_keepalive_interval", "allowed_ip", "protocol_version"};
  for (std::string_view k : kKeys)
    if (key == k) return true;
  return false;
}

// The code of an "errno=N" line; wireguard-go sends it negated.
Status ErrnoStatus(std::string_view name, std::string_view value) {
  auto n = ParseNumber<long long>(value);
  if (!n) return Malformed(name, value);
  // Zero is success; otherwise the sign is dropped, so "-2" and "2" both give an error with code
  // 2.
  if (*n == 0) return {};
  int code = static_cast<int>(std::llabs(*n));
  return Error::FromErrno(code, fmt::format("wireguard device {}", name));
}

}  // namespace

std::string SocketPath(std::string_view name) { return fmt::format("{}{}.sock", kSocketDir, name); }

Result<Conn> Conn::Open(std::string_view name) {
  std::string path = SocketPath(name);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A name that cannot be a socket of that directory names no device.
  if (name.empty() || name.find('/') != std::string_view::npos || path.size() >= sizeof sa.sun_path)
    return Error(fmt::format("no socket for {}", name), ENOENT);
  // The length check above leaves room for the terminating NUL, which is copied along with the
  // path.
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "uapi socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    // A file left behind by a process that is gone is no live device.
    if (err == ECONNREFUSED) err = ENOENT;
    return Error::FromErrno(err, "connect " + path);
  }
  // From here the Conn owns fd; the move constructor leaves -1 behind, so only one object closes
  // it.
  return Conn(fd, std::string(name));
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> Conn::Exchange(std::string_view request) {
  while (!request.empty()) {
    // A stream send may take only part of the request, so the rest goes out in further rounds.
    // MSG_NOSIGNAL turns a closed socket into an EPIPE error instead of a SIGPIPE, and EINTR only
    // retries.
    ssize_t n = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "uapi write " + name_);
    }
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char buf[4096];
  // The answer ends with an empty line; the first line is never empty.
  while (!(reply.size() >= 2 && reply.ends_with("\n\n"))) {
    // The end test looks at the whole accumulated reply, so a terminator split across two reads is
    // still found.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "uapi read " + name_);
    }
    if (n == 0) return Error(fmt::format("wireguard device {}: connection closed mid-answer", name_), EPROTO);
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Drops one of the two final newlines, so "errno=0" followed by two newlines comes back with
  // just one.
  reply.pop_back();
  return reply;
}

Result<Device> Conn::GetDevice() {
  auto reply = Exchange("get=1\n\n");
  if (!reply) return std::move(reply).error();
  return ParseGetReply(name_, *reply);
}

Status Conn::ConfigureDevice(const DeviceConfig& cfg) {
  auto reply = Exchange(SetRequest(cfg));
  if (!reply) return std::move(reply).error();
  return ParseSetReply(name_, *reply);
}

// Device settings come first. Each peer follows as a block opened by its public_key line, which
// ties the lines after it to that peer; a peer with only remove set yields "public_key=<hex>" and
// "remove=true".
std::string SetRequest(const DeviceConfig& cfg) {
  std::string out = "set=1\n";
  auto line = [&](std::string_view key, std::string_view value) { out += fmt::format("{}={}\n", key, value); };
  if (cfg.private_key) line("private_key", crypto::KeyToHex(*cfg.private_key));
  // These test whether the optional is present, not its value, so a present 0 is sent as
  // listen_port=0 or fwmark=0.
  if (cfg.listen_port) line("listen_port", std::to_string(*cfg.listen_port));
  if (cfg.firewall_mark) line("fwmark", std::to_string(*cfg.firewall_mark));
  if (cfg.replace_peers) line("replace_peers", "true");
  for (const PeerConfig& p : cfg.peers) {
    line("public_key", crypto::KeyToHex(p.public_key));
    if (p.remove) line("remove", "true");
    if (p.update_only) line("update_only", "true");
    if (p.preshared_key) line("preshared_key", crypto::KeyToHex(*p.preshared_key));
    if (p.endpoint) line("endpoint", p.endpoint->ToString());
    // The interval is written in whole seconds: 25 s gives "persistent_keepalive_interval=25".
    if (p.persistent_keepalive_interval)
      line("persistent_keepalive_interval", std::to_string(p.persistent_keepalive_interval->count()));
    if (p.replace_allowed_ips) line("replace_allowed_ips", "true");
    for (const net::IPNet& n : p.allowed_ips) line("allowed_ip", n.ToString());
  }
  out += '\n';
  return out;
}

Result<Device> ParseGetReply(std::string_view name, std::string_view reply) {
  Device dev;
  dev.name = std::string(name);
  dev.type = DeviceType::Userspace;
  // Points at the peer whose block is being read; it stays null until the first public_key line.
  Peer* peer = nullptr;
  std::int64_t hs_sec = 0, hs_nsec = 0;
  // The handshake time comes in two lines; it is settled when the peer ends.
  auto settle = [&] {
    // sec and nsec both zero mean no handshake, which leaves last_handshake empty; sec=5 with
    // nsec=250000000 gives 5.25 s after the epoch.
    if (peer && (hs_sec != 0 || hs_nsec != 0))
      peer->last_handshake = WallTime(std::chrono::seconds(hs_sec) + std::chrono::nanoseconds(hs_nsec));
    hs_sec = hs_nsec = 0;
  };
  // Set by the errno line, which must be the last line; any non-empty line after it is rejected
  // below.
  bool ended = false;
  while (!reply.empty()) {
    auto nl = reply.find('\n');
    std::string_view l = reply.substr(0, nl);
    reply.remove_prefix(nl == std::string_view::npos ? reply.size() : nl + 1);
    if (l.empty()) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos || ended) return Malformed(name, l);
    std::string_view key = l.substr(0, eq), value = l.substr(eq + 1);
    auto key_of = [&](std::optional<Key>& dst) -> Status {
      auto k = crypto::KeyFromHex(value);
      if (!k) return Malformed(name, l);
      dst = *k;
      return {};
    };
    // Parses into the destination's own type, so that type's range applies: uint32_t for
    // firewall_mark, uint64_t for the byte counters, int64_t for the handshake parts.
    auto number = [&](auto& dst) -> Status {
      auto n = ParseNumber<std::remove_reference_t<decltype(dst)>>(value);
      if (!n) return Malformed(name, l);
      dst = *n;
      return {};
    };
    Status st;
    if (key == "errno") {
      settle();
      // A non-zero errno fails the whole answer and discards everything parsed so far.
      if (Status e = ErrnoStatus(name, value); !e) return std::move(e).error();
      ended = true;
    } else if (key == "private_key") {
      st = key_of(dev.private_key);
      // An all-zero private key means the device has none.
      if (st && dev.private_key->IsZero()) dev.private_key.reset();
    } else if (key == "listen_port") {
      // Parsed as uint16_t, so a port above 65535 is malformed even though listen_port is an int.
      std::uint16_t port = 0;
      st = number(port);
      dev.listen_port = port;
    } else if (key == "fwmark") {
      st = number(dev.firewall_mark);
    } else if (key == "public_key") {
      // The previous peer's handshake time is settled before push_back, which may move the
      // vector's elements; peer is then taken afresh from back().
      settle();
      std::optional<Key> k;
      st = key_of(k);
      if (st) {
        dev.peers.push_back(Peer{.public_key = *k});
        peer = &dev.peers.back();
      }
    } else if (IsPeerKey(key) && peer == nullptr) {
      return Malformed(name, l);
    } else if (key == "preshared_key") {
      std::optional<Key> k;
      st = key_of(k);
      if (st) peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ep = ParseEndpoint(value);
      if (!ep) return Malformed(name, l);
      peer->endpoint = *ep;
    } else if (key == "last_handshake_time_sec") {
      st = number(hs_sec);
    } else if (key == "last_handshake_time_nsec") {
      st = number(hs_nsec);
    } else if (key == "rx_bytes") {
      st = number(peer->receive_bytes);
    } else if (key == "tx_bytes") {
      st = number(peer->transmit_bytes);
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t secs = 0;
      st = number(secs);
      peer->persistent_keepalive_interval = std::chrono::seconds(secs);
    } else if (key == "allowed_ip") {
      auto c = net::ParseCIDR(value);
      if (!c) return Malformed(name, l);
      peer->allowed_ips.push_back(c->net);
    } else if (key == "protocol_version") {
      st = number(peer->protocol_version);
    }
    // Keys this client does not know are skipped, as wireguard-tools does.
    if (!st) return std::move(st).error();
  }
  if (!ended) return Error(fmt::format("wireguard device {}: answer without errno", name), EPROTO);
  if (dev.private_key) {
    // The device's public key is not read from the answer but derived from its private key; if
    // derivation fails, it stays empty.
    if (auto pub = crypto::PublicKey(*dev.private_key)) dev.public_key = *pub;
  }
  return dev;
}

Status ParseSetReply(std::string_view name, std::string_view reply) {
  while (!reply.empty() && reply.back() == '\n') reply.remove_suffix(1);
  // Once trailing newlines are removed, the answer must be exactly one line of the form "errno=N".
  if (!reply.starts_with("errno=") || reply.find('\n') != std::string_view::npos)
    return Malformed(name, reply);
  // Skips the six characters of "errno=": "errno=-22" becomes an error with code 22, and "errno=0"
  // becomes success.
  return ErrnoStatus(name, reply.substr(6));
}

}  // namespace wgbox::wgctl::uapi
