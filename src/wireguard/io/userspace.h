// What the userspace back end creates: a device on a TUN device with the
// default UDP transport and the given logger. It starts down.
#pragma once

#include <memory>

#include "wireguard/device.h"
#include "wireguard/io/udp_bind.h"

namespace wgbox::wireguard {

inline std::unique_ptr<Device> NewDevice(std::shared_ptr<Tun> tun, Logger logger) {
  return std::make_unique<Device>(std::move(tun), std::make_unique<UdpBind>(), std::move(logger));
}

}  // namespace wgbox::wireguard
