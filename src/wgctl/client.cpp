/*
 * Routes each device request through the UAPI socket of that name first, and turns to the kernel
 * connection only when that socket does not exist.
 */
#include "wgctl/client.h"

#include <cerrno>

#include <fmt/core.h>

#include "wgctl/uapi.h"

namespace wgbox::wgctl {
namespace {

Error NotFound(std::string_view name) {
  return Error(fmt::format("wireguard device {} does not exist", name), ENOENT);
}

}  // namespace

Result<Client> Client::Open() {
  auto kernel = genl::Conn::Open();
  if (kernel) return Client(std::move(*kernel));
  // ENOENT here means the kernel lacks the WireGuard family, so the client opens without a kernel
  // connection.
  if (kernel.error().code == ENOENT) return Client(std::nullopt);
  return std::move(kernel).error();
}

Result<Device> Client::GetDevice(std::string_view name) {
  auto conn = uapi::Conn::Open(name);
  if (conn) return conn->GetDevice();
  // Any other failure to reach the socket ends the call without asking the kernel.
  if (conn.error().code != ENOENT) return std::move(conn).error();
  if (!kernel_) return NotFound(name);
  return kernel_->GetDevice(name);
}

Status Client::ConfigureDevice(std::string_view name, const DeviceConfig& cfg) {
  // Ranges are checked before a transport is chosen, as the kernel side casts both values to 16
  // bits.
  if (cfg.listen_port && (*cfg.listen_port < 0 || *cfg.listen_port > 65535))
    return Error(fmt::format("invalid listen port {}", *cfg.listen_port), EINVAL);
  for (const PeerConfig& p : cfg.peers)
    if (p.persistent_keepalive_interval &&
        (p.persistent_keepalive_interval->count() < 0 || p.persistent_keepalive_interval->count() > 65535))
      return Error(fmt::format("invalid persistent keepalive interval {}s", p.persistent_keepalive_interval->count()),
                   EINVAL);
  auto conn = uapi::Conn::Open(name);
  if (conn) return conn->ConfigureDevice(cfg);
  if (conn.error().code != ENOENT) return std::move(conn).error();
  if (!kernel_) return NotFound(name);
  return kernel_->ConfigureDevice(name, cfg);
}

Status Client::Close() {
  // After Close, kernel devices report not found while UAPI devices stay reachable.
  kernel_.reset();
  return {};
}

}  // namespace wgbox::wgctl
