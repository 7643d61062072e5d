/*
 * Implements the UAPI text exchange. ParseSet turns a set body into a DeviceConfig: lines before
 * the first public_key set device fields, and each public_key opens a new peer that the following
 * lines fill in. FormatGet renders a device snapshot as get lines. UapiSession rebuilds lines from
 * arbitrarily split input and runs a three-state machine: an operation line, then either one blank
 * line for get or body lines up to a blank line for set. Each finished request appends its reply,
 * ending in an errno line, to the caller's buffer.
 */
#include "wireguard/uapi.h"

#include <fmt/core.h>

#include <charconv>

#include "wireguard/device.h"

namespace wgbox::wireguard {
namespace {

// Bound on what one session buffers: the unfinished line plus the collected set body, 1 MiB.
constexpr std::size_t kMaxRequest = 1 << 20;

Error Invalid(std::string_view what, std::string_view value) {
  return Error(fmt::format("invalid UAPI {}: {}", what, value), EINVAL);
}

template <class T>
bool ParseNumber(std::string_view text, T* out) {
  if (text.empty()) return false;
  // The end check rejects trailing text, such as "12x". Out-of-range input such as "70000" for a
  // uint16_t fails with an error code, so it is rejected as well.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<DeviceConfig> ParseSet(std::string_view body) {
  DeviceConfig config;
  PeerConfig* peer = nullptr;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // A final line without a newline is still parsed. Empty lines never reach the key checks,
    // because the '=' test rejects them.
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    auto eq = line.find('=');
    // Splitting at the first '=' leaves any later '=' inside the value.
    if (eq == std::string_view::npos) return Error(fmt::format("failed to parse line {:?}", line), EPROTO);
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = crypto::KeyFromHex(value);
      if (!k) return Invalid("public_key", value);
      config.peers.emplace_back();
      peer = &config.peers.back();
      peer->public_key = *k;
      continue;
    }
    // Until a public_key appears, only device keys are accepted. After one appears, a device key
    // such as private_key is rejected as an unknown peer key.
    if (!peer) {
      if (key == "private_key") {
        auto k = crypto::KeyFromHex(value);
        if (!k) return Invalid("private_key", value);
        config.private_key = *k;
      } else if (key == "listen_port") {
        std::uint16_t port;
        if (!ParseNumber(value, &port)) return Invalid("listen_port", value);
        config.listen_port = port;
      } else if (key == "fwmark") {
        std::uint32_t mark;
        if (!ParseNumber(value, &mark)) return Invalid("fwmark", value);
        config.fwmark = mark;
      } else if (key == "replace_peers") {
        if (value != "true") return Invalid("replace_peers", value);
        config.replace_peers = true;
      } else {
        return Invalid("device key", key);
      }
      continue;
    }
    if (key == "update_only") {
      if (value != "true") return Invalid("update_only", value);
      peer->update_only = true;
    } else if (key == "remove") {
      if (value != "true") return Invalid("remove", value);
      peer->remove = true;
    } else if (key == "preshared_key") {
      auto k = crypto::KeyFromHex(value);
      if (!k) return Invalid("preshared_key", value);
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ep = Endpoint::Parse(value);
      if (!ep) return Invalid("endpoint", value);
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t secs;
      if (!ParseNumber(value, &secs)) return Invalid("persistent_keepalive_interval", value);
      peer->persistent_keepalive_interval = secs;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Invalid("replace_allowed_ips", value);
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      auto cidr = net::ParseCIDR(value);
      if (!cidr) return Invalid("allowed_ip", value);
      // Only the network part of the parsed CIDR is kept.
      peer->allowed_ips.push_back(cidr->net);
    } else if (key == "protocol_version") {
      // Any value other than "1" is rejected, and "1" itself changes nothing.
      if (value != "1") return Invalid("protocol_version", value);
    } else {
      return Invalid("peer key", key);
    }
  }
  return config;
}

std::string FormatGet(const DeviceConfig& c) {
  std::string out;
  auto line = [&](std::string_view key, const auto& value) { out += fmt::format("{}={}\n", key, value); };
  if (c.private_key) line("private_key", crypto::KeyToHex(*c.private_key));
  // A port or mark of zero is left out, just like an unset one.
  if (c.listen_port && *c.listen_port) line("listen_port", *c.listen_port);
  if (c.fwmark && *c.fwmark) line("fwmark", *c.fwmark);
  for (const auto& p : c.peers) {
    line("public_key", crypto::KeyToHex(p.public_key));
    // Every peer gets a preshared_key line, with a default-constructed Key when none is set.
    line("preshared_key", crypto::KeyToHex(p.preshared_key ? *p.preshared_key : crypto::Key()));
    line("protocol_version", 1);
    if (p.endpoint) line("endpoint", p.endpoint->ToString());
    line("last_handshake_time_sec", p.last_handshake_time_sec);
    line("last_handshake_time_nsec", p.last_handshake_time_nsec);
    line("tx_bytes", p.tx_bytes);
    line("rx_bytes", p.rx_bytes);
    line("persistent_keepalive_interval", p.persistent_keepalive_interval.value_or(0));
    for (const auto& net : p.allowed_ips) line("allowed_ip", net.ToString());
  }
  return out;
}

bool UapiSession::Feed(std::string_view bytes, std::string* out) {
  for (;;) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      // A partial line is kept for the next call. The connection is refused only once it, together
      // with the body, passes the limit.
      return pending_.size() + body_.size() <= kMaxRequest;
    }
    pending_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    // The moved-from string is cleared explicitly, because its contents after the move are not
    // guaranteed.
    std::string line = std::move(pending_);
    pending_.clear();
    if (!Line(line, out)) return false;
  }
}

bool UapiSession::Line(std::string_view line, std::string* out) {
  switch (state_) {
    case State::kOperation:
      if (line == "get=1") {
        state_ = State::kGetBlank;
        return true;
      }
      if (line == "set=1") {
        state_ = State::kSetBody;
        body_.clear();
        return true;
      }
      // Any other line, including a blank one, closes the connection.
      return false;
    case State::kGetBlank:
      state_ = State::kOperation;
      // A non-blank line after get=1 gets -EINVAL and is consumed. The session then waits for a
      // new operation.
      if (!line.empty()) {
        *out += fmt::format("errno={}\n\n", -EINVAL);
        return true;
      }
      *out += FormatGet(device_.Snapshot());
      *out += "errno=0\n\n";
      return true;
    case State::kSetBody: {
      if (!line.empty()) {
        body_.append(line);
        body_.push_back('\n');
        // The body is checked again here, because Feed only checks it while a line is incomplete.
        return body_.size() <= kMaxRequest;
      }
      state_ = State::kOperation;
      auto config = ParseSet(body_);
      body_.clear();
      int code = 0;
      if (!config) {
        code = config.error().code;
      } else if (auto st = device_.Apply(*config); !st) {
        // An Apply error that carries no code is reported as EIO. For example, EIO 5 is written as
        // "errno=-5".
        code = st.error().code ? st.error().code : EIO;
      }
      *out += fmt::format("errno={}\n\n", -code);
      return true;
    }
  }
  // Reached only for a state_ value outside the three handled above.
  return false;
}

}  // namespace wgbox::wireguard
