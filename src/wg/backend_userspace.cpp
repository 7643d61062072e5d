// The userspace back end: our own WireGuard device on a TUN interface, reached
// through its UAPI socket.
#include "core/log.h"
#include "wg/wg_iface.h"
#include "wireguard/io/tun.h"
#include "wireguard/io/uapi.h"
#include "wireguard/io/userspace.h"

namespace wgbox::wg {
namespace {

// The TUN device as the record holds it; the WireGuard device shares it.
class TunInterface final : public NetInterface {
 public:
  explicit TunInterface(std::shared_ptr<wireguard::Tun> tun) : tun_(std::move(tun)) {}
  Status Close() override {
    tun_->Close();
    return {};
  }

 private:
  std::shared_ptr<wireguard::Tun> tun_;
};

}  // namespace

Status WgIface::createWithUserspace() {
  auto created = wireguard::TunDevice::Create(Name, MTU);
  if (!created) return std::move(created).error();
  std::shared_ptr<wireguard::Tun> tun = std::move(*created);
  Interface = std::make_unique<TunInterface>(tun);
  tunDevice = wireguard::NewDevice(tun, wireguard::Logger{wireguard::Logger::Level::kSilent, "[WireGuard] "});
  if (Status st = assignAddr(); !st) return st;
  auto listener = wireguard::GetUAPI(Name);
  if (!listener) return std::move(listener).error();
  uapiListener = std::move(*listener);
  uapiLoop_ = std::thread([listener = uapiListener, device = tunDevice] {
    wireguard::UapiAcceptLoop(*listener, *device);
  });
  log::Debugf("UAPI listener started");
  // The control client finds the device through the socket that now listens.
  if (Status st = configure(); !st) return st;
  return tunDevice->Up();
}

}  // namespace wgbox::wg
