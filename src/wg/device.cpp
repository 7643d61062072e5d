// Device configuration: the only road by which the program changes its
// WireGuard device. Every call opens and closes its own control-client
// connection; the callers hold WgIface::mu (Create during bring-up, the peer
// operations afterwards).
#include <fmt/core.h>

#include "core/log.h"
#include "crypto/keytext.h"
#include "wg/peers.h"
#include "wg/pubkey.h"
#include "wg/wg_iface.h"
#include "wgctl/client.h"

namespace wgbox::wg {
namespace {

// The text form is for log messages, the decoded key for the device configuration.
struct PeerKey {
  std::string text;
  crypto::Key key;
};

Result<PeerKey> publicKeyFromPrivate(std::string_view private_key) {
  auto text = publicKeyOf(private_key);
  if (!text) return std::move(text).error();
  auto key = crypto::KeyFromBase64(*text);
  if (!key) return std::move(key).error();
  return PeerKey{std::move(*text), *key};
}

// Keeps the error code and replaces only the message.
Error wrapped(const Error& e, std::string message) { return Error(std::move(message), e.code); }

}  // namespace

// Opens a control client, checks that the device named Name exists, and applies the settings. The
// client is closed on every path once it has been opened.
Status WgIface::configureDevice(const wgctl::DeviceConfig& settings) {
  auto client = wgctl::Client::Open();
  if (!client) return std::move(client).error();
  if (auto dev = client->GetDevice(Name); !dev) {
    (void)client->Close();
    return std::move(dev).error();
  }
  log::Debugf("got Wireguard device {}", Name);
  Status st = client->ConfigureDevice(Name, settings);
  (void)client->Close();
  return st;
}

// Rebuilds the whole peer list from the stored peers. replace_peers drops any peer on the device
// that is not listed here, so disabled peers are removed.
Status WgIface::configure() {
  auto server_key = crypto::KeyFromBase64(privateKey);
  if (!server_key) return std::move(server_key).error();
  auto peers = loadPeers(programDir);
  if (!peers) return std::move(peers).error();

  wgctl::DeviceConfig settings;
  for (const Peer& p : *peers) {
    if (!p.Enabled) continue;
    auto net = net::ParseCIDR(p.Address + "/32");
    if (!net) return std::move(net).error();
    // Peers are stored by private key; the public key the device needs is derived from it.
    auto pub = publicKeyFromPrivate(p.PrivateKey);
    if (!pub) return std::move(pub).error();
    settings.peers.push_back(wgctl::PeerConfig{.public_key = pub->key, .allowed_ips = {net->net}});
  }
  settings.private_key = *server_key;
  settings.listen_port = Port;
  settings.firewall_mark = 0;
  settings.replace_peers = true;

  if (Status st = configureDevice(settings); !st)
    return wrapped(st.error(), fmt::format("received error \"{}\" while configuring interface {} with port {}",
                                           st.error().message, Name, Port));
  return {};
}

// Changes one peer, found by the public key derived from private_key, and leaves the other peers
// alone. replace_allowed_ips makes the listed networks its whole allowed set.
Status WgIface::updatePeer(std::string_view private_key, std::string_view allowed_ips,
                           std::chrono::seconds keepalive) {
  std::vector<net::IPNet> nets;
  for (std::size_t start = 0;;) {
    std::size_t comma = allowed_ips.find(',', start);
    auto net = net::ParseCIDR(allowed_ips.substr(start, comma - start));
    if (!net) return std::move(net).error();
    nets.push_back(net->net);
    // On the last piece comma is npos, so substr takes the rest of the text.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto pub = publicKeyFromPrivate(private_key);
  if (!pub) return std::move(pub).error();
  log::Debugf("updating peer {} on interface {} with allowed ips {}", pub->text, Name, allowed_ips);

  wgctl::DeviceConfig settings;
  settings.peers.push_back(wgctl::PeerConfig{.public_key = pub->key,
                                             .persistent_keepalive_interval = keepalive,
                                             .replace_allowed_ips = true,
                                             .allowed_ips = std::move(nets)});
  if (Status st = configureDevice(settings); !st)
    return wrapped(st.error(),
                   fmt::format("received error \"{}\" while updating peer on interface {} with settings: allowed ips {}",
                               st.error().message, Name, allowed_ips));
  return {};
}

// Removes only the peer whose public key derives from private_key; the other peers stay.
Status WgIface::removePeer(std::string_view private_key) {
  auto pub = publicKeyFromPrivate(private_key);
  if (!pub) return std::move(pub).error();
  log::Debugf("Removing peer {} from interface {} ", pub->text, Name);

  wgctl::DeviceConfig settings;
  settings.peers.push_back(wgctl::PeerConfig{.public_key = pub->key, .remove = true});
  if (Status st = configureDevice(settings); !st)
    return wrapped(st.error(), fmt::format("received error \"{}\" while removing peer {} from interface {}",
                                           st.error().message, pub->text, Name));
  return {};
}

}  // namespace wgbox::wg
