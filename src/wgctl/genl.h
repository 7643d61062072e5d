// The kernel transport: generic netlink family "wireguard" over our netlink layer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/netlink.h"
#include "wgctl/types.h"

namespace wgbox::wgctl::genl {

// Largest message we send, as wireguard-tools sizes its buffer (one page).
inline constexpr std::size_t kMessageLimit = 4096;

class Conn {
 public:
  // Opens a generic netlink socket and resolves the family id; ENOENT when
  // the kernel has no WireGuard.
  static Result<Conn> Open();

  // A device the kernel does not have (or a link of another kind) gives ENOENT.
  Result<Device> GetDevice(std::string_view name);
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg);

 private:
  Conn(netlink::Socket sock, std::uint16_t family) : sock_(std::move(sock)), family_(family) {}
  netlink::Socket sock_;
  std::uint16_t family_;
};

// The id of a generic netlink family, asked of the kernel's controller; ENOENT
// when the kernel has no such family.
Result<std::uint16_t> ResolveFamily(netlink::Socket& sock, std::string_view name);

// The messages on their own, for the transport and its tests.
netlink::MessageBuilder GetDeviceRequest(std::uint16_t family, std::string_view name);
// WG_CMD_SET_DEVICE as one message or, when that would pass `limit` bytes,
// several: device settings only in the first; a peer whose allowed IPs spill
// over is named again in the next message, with the rest of its allowed IPs
// and without the replace flag, so the kernel adds them to the first part.
Result<std::vector<netlink::MessageBuilder>> SetDeviceMessages(std::uint16_t family, std::string_view name,
                                                              const DeviceConfig& cfg,
                                                              std::size_t limit = kMessageLimit);
// Joins the messages of a WG_CMD_GET_DEVICE dump: a peer whose allowed IPs
// did not fit one message goes on, under the same public key, in the next.
// A dump the kernel marks as interrupted (peers changed meanwhile) fails with EINTR.
Result<Device> ParseDeviceDump(std::string_view name, const std::vector<netlink::Message>& msgs);

}  // namespace wgbox::wgctl::genl
