// Real WireGuard devices for tests, run in a throwaway network namespace.
// Every device kind runs the same suites: a kind is a name and a way to start
// a device under a given interface name in the current namespace.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace wgbox::testing {

// Moves this process into a new network namespace of its own (gone when the
// process and its children end) with loopback up. Needs root.
Status EnterThrowawayNetns();

// An interface name no other test process uses at the same time: the UAPI
// socket directory is shared by every namespace.
std::string UniqueIfname(std::string_view prefix);

// Runs a shell command, returns its standard output; fails on a non-zero status.
Result<std::string> Run(const std::string& command);

// A running device; destroying it stops the device and removes its socket.
class TestDevice {
 public:
  virtual ~TestDevice() = default;
};

struct DeviceKind {
  std::string name;  // a test-name fragment: letters, digits, underscores
  std::function<Result<std::unique_ptr<TestDevice>>(const std::string& ifname)> start;
};

// Test names and failure lines show the kind by its name.
inline void PrintTo(const DeviceKind& kind, std::ostream* os) { *os << kind.name; }

// Every kind linked into the tests: Debian's wireguard-go and, once it is
// added here, our own userspace device.
std::vector<DeviceKind> DeviceKinds();

// "wg show NAME dump", read back as records.
struct DumpPeer {
  std::string public_key, preshared_key, endpoint, allowed_ips, latest_handshake, transfer_rx, transfer_tx,
      persistent_keepalive;
};
struct Dump {
  std::string private_key, public_key, listen_port, fwmark;
  std::vector<DumpPeer> peers;
};
Result<Dump> ShowDump(const std::string& ifname);

}  // namespace wgbox::testing
