// Create and Close: back-end choice, IPv4 forwarding and the firewall rules.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/file.h"
#include "core/log.h"
#include "wg/firewall.h"
#include "wg/module.h"
#include "wg/wg_iface.h"
#include "wireguard/device.h"
#include "wireguard/io/uapi.h"

namespace wgbox::wg {
namespace {

constexpr const char* kForwardSwitch = "/proc/sys/net/ipv4/ip_forward";

// Read anew each time: the admin-port rules follow WG_IPTAB as it is now.
bool AdminPortOpen() {
  const char* v = std::getenv("WG_IPTAB");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

// Reads the switch first. It writes "1" only when on is true and the file does not already start
// with '1'. With on false it returns after the read, and a read failure is returned in both cases.
Status setIPForwarding(bool on) {
  auto current = ReadFile(kForwardSwitch);
  if (!current) return std::move(current).error();
  if (!on || (!current->empty() && (*current)[0] == '1')) return {};
  return WriteFile(kForwardSwitch, "1", 0644);
}

// Closes the listener before joining the thread that accepts on it.
WgIface::~WgIface() {
  if (uapiLoop_.joinable()) {
    if (uapiListener) uapiListener->Close();
    uapiLoop_.join();
  }
}

// Kernel WireGuard is used when its module is loaded, otherwise the userspace device on TUN.
// Forwarding and firewall rules follow only after the device is up and configured.
Status WgIface::Create() {
  std::lock_guard lock(mu);
  if (WireguardModuleIsLoaded()) {
    log::Infof("使用内核态 WireGuard");
    if (Status st = createWithKernel(); !st) return st;
  } else if (!tunModuleIsLoaded()) {
    return Error("无法检查或加载 tun 模块");
  } else {
    log::Infof("使用用户态 WireGuard");
    if (Status st = createWithUserspace(); !st) return st;
  }
  if (Status st = setIPForwarding(true); !st) return st;

  auto v4 = RuleHandle::New("iptables");
  if (!v4) return std::move(v4).error();
  iptables = std::make_shared<RuleHandle>(std::move(*v4));
  // Each rule is inserted at position 1, so the last one listed ends up at the top of its chain.
  for (const auto& rule : TunnelRules(Name, Device, Address.Network.ToString(), Port))
    if (Status st = iptables->Insert(rule); !st) return st;
  // The IPv4 admin rule's result is not checked, while the IPv6 one's is returned.
  if (AdminPortOpen()) (void)iptables->Insert(AdminRule(AdminPort));

  auto v6 = RuleHandle::New("ip6tables");
  if (!v6) return std::move(v6).error();
  ip6tables = std::make_shared<RuleHandle>(std::move(*v6));
  if (AdminPortOpen()) return ip6tables->Insert(AdminRule(AdminPort));
  return {};
}

Status WgIface::Close() {
  std::lock_guard lock(mu);
  // Stays empty on the userspace path; only the kernel path records the link's close status.
  Status released;
  if (tunDevice) {
    // Closing the device closes its TUN device too; Interface keeps the
    // handle, and closing it again later does nothing.
    tunDevice->Close();
    tunDevice.reset();
  } else if (Interface) {
    released = Interface->Close();
    Interface.reset();
    if (!released) log::Debugf("关闭界面失败： {}", released.error().message);
  }

  std::string socket = std::string(wireguard::kSocketDirectory) + "/" + Name + ".sock";
  struct stat st {};
  if (::stat(socket.c_str(), &st) == 0) ::unlink(socket.c_str());

  bool had_listener = uapiListener != nullptr;
  if (uapiListener) {
    uapiListener->Close();
    uapiListener.reset();
  }
  if (uapiLoop_.joinable()) uapiLoop_.join();

  (void)setIPForwarding(false);

  if (iptables) {
    // The same TunnelRules arguments as in Create let each -D match the rule inserted then.
    // AdminPortOpen is read again, so the admin rule follows WG_IPTAB as it is at close time.
    for (const auto& rule : TunnelRules(Name, Device, Address.Network.ToString(), Port)) (void)iptables->Delete(rule);
    if (AdminPortOpen()) (void)iptables->Delete(AdminRule(AdminPort));
    iptables.reset();
  }
  if (ip6tables) {
    if (AdminPortOpen()) (void)ip6tables->Delete(AdminRule(AdminPort));
    ip6tables.reset();
  }
  // With a listener, as on the userspace path, the result is success; otherwise it is the kernel
  // link's close status.
  return had_listener ? Status() : released;
}

}  // namespace wgbox::wg
