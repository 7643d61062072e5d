// The server's WireGuard interface: one WgIface for the life of the process,
// built by New from the configuration and shared by start-up and the web
// service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/result.h"
#include "net/ip.h"
#include "wg/peer_status.h"
#include "wg/peers.h"
#include "wgctl/types.h"

namespace wgbox::wireguard {
class Device;
class UapiListener;
}  // namespace wgbox::wireguard

namespace wgbox::wg {

class RuleHandle;

// The server's own tunnel address and the tunnel network.
struct WgAddress {
  net::IPAddr IP;       // as configured, host bits kept
  net::IPNet Network;   // host bits cleared, mask of the configured prefix

  // "%s/%d": the address and the prefix length of Network's mask.
  std::string String() const;
};

// Fails with the address parser's error ("invalid CIDR address: <text>").
Result<WgAddress> parseAddress(std::string_view text);

// What a back end created on the host: the kernel link or the TUN device.
class NetInterface {
 public:
  virtual ~NetInterface() = default;
  virtual Status Close() = 0;
};

class WgIface {
 public:
  // Touches nothing on the host. Name comes from WG_NAME ("wg0" when unset or
  // empty); nothing but the address is checked.
  static Result<std::unique_ptr<WgIface>> New(const config::Config& c);

  WgIface(const WgIface&) = delete;
  WgIface& operator=(const WgIface&) = delete;
  ~WgIface();

  // Brings the interface up on the host: the kernel back end where the kernel
  // has WireGuard, else the userspace one; then forwarding and the firewall.
  // On failure what was made stays for Close.
  Status Create();
  // Undoes what Create made, every step whatever the earlier ones gave. Safe
  // in any state and more than once.
  Status Close();

  // Client operations. Each holds mu for its whole run, reads the store (and,
  // where it needs its values, the configuration file) afresh, and changes
  // the device before it writes the store, so that a client is a peer of the
  // device exactly while it is stored as enabled.

  // A new enabled client under the next free host number of the configured
  // address prefix (2..254), with a fresh key and id.
  Result<Peer> AddPeer(std::string_view name);
  // Takes every client with this id off the device and out of the store; an
  // unknown id is no error.
  Status DelPeer(std::string_view id);
  // Renames, re-addresses, or enables/disables ("enable", "disable") the first
  // client with this id, in that order of precedence; every request that finds
  // the client moves its UpdatedAt. An unknown id is no error.
  Status SetPeer(std::string_view id, std::string_view state, std::string_view name, std::string_view address);
  // Every stored client in store order, with its peer's live figures.
  Result<std::vector<PeerStatus>> GetPeers();
  // The client's WireGuard configuration text; empty for an unknown id.
  Result<std::string> GetPeerConfig(std::string_view id);

  // Sets the whole device from the store: server key, listen port, firewall
  // mark 0, and exactly the enabled clients as peers. Everything is parsed
  // before the device is touched. Called by the back ends during Create.
  Status configure();
  // One peer added or changed: its allowed networks are replaced by the
  // comma-separated `allowed_ips`, its keepalive set (0 turns it off).
  Status updatePeer(std::string_view private_key, std::string_view allowed_ips, std::chrono::seconds keepalive);
  // One peer removed; a peer the device does not have is no error.
  Status removePeer(std::string_view private_key);
  // One control-client connection: look the device up, apply, close.
  Status configureDevice(const wgctl::DeviceConfig& settings);

  // Set once by New, read anywhere without the lock.
  std::string Name;
  std::string Device;
  std::int32_t AdminPort = 0;
  std::int32_t Port = 0;
  std::int32_t MTU = 0;
  WgAddress Address;
  // What the back end created; set by Create and emptied by Close, under mu.
  std::unique_ptr<NetInterface> Interface;
  std::string privateKey;  // key text, parsed only when the device is configured
  // Serialises Create, Close and every peer operation.
  std::mutex mu;
  // Back-end handles: set by Create and emptied by Close, under mu. Shared,
  // so that the UAPI accept loop keeps the device it was started with.
  std::shared_ptr<wireguard::Device> tunDevice;
  std::shared_ptr<wireguard::UapiListener> uapiListener;
  std::shared_ptr<RuleHandle> iptables;
  std::shared_ptr<RuleHandle> ip6tables;

  // Directory that holds conf/peers.json and conf/config.json: the program
  // directory, set by New; tests point it elsewhere.
  std::string programDir;

 private:
  WgIface() = default;

  Status createWithKernel();
  Status createWithUserspace();
  Status assignAddr();

  std::thread uapiLoop_;  // the accept loop of the userspace back end; joined by Close
};

// Switches IPv4 forwarding on; "off" writes nothing: forwarding is never
// switched off again.
Status setIPForwarding(bool on);

}  // namespace wgbox::wg
