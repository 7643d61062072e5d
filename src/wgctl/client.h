// The WireGuard control client: one facade over the two transports, chosen per
// device name as wireguard-tools does: a live UAPI socket first (userspace
// devices), else the kernel over generic netlink. A device found by neither
// gives an error with code ENOENT.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.h"
#include "wgctl/genl.h"
#include "wgctl/types.h"

namespace wgbox::wgctl {

// One connection for one operation; not shared between threads.
class Client {
 public:
  // Succeeds without a kernel WireGuard: then only userspace devices are reachable.
  static Result<Client> Open();

  Result<Device> GetDevice(std::string_view name);
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg);
  Status Close();

 private:
  explicit Client(std::optional<genl::Conn> kernel) : kernel_(std::move(kernel)) {}
  std::optional<genl::Conn> kernel_;
};

}  // namespace wgbox::wgctl
