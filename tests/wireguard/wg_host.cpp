// Runs one userspace device on a TUN interface, served over its UAPI socket,
// until SIGINT or SIGTERM: the way the product's userspace back end runs it.
//   wg_host NAME [MTU]     WG_HOST_VERBOSE=1 logs the device's verbose lines.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.h"
#include "wireguard/device.h"
#include "wireguard/io/tun.h"
#include "wireguard/io/uapi.h"
#include "wireguard/io/userspace.h"

using namespace wgbox;
using namespace wgbox::wireguard;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s NAME [MTU]\n", argv[0]);
    return 2;
  }
  std::string name = argv[1];
  int mtu = argc > 2 ? std::atoi(argv[2]) : 1420;
  bool verbose = std::getenv("WG_HOST_VERBOSE") != nullptr;
  log::SetLevel(verbose ? log::Level::Trace : log::Level::Info);

  // Signals are taken by sigwait below, so every thread must start with them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto tun = TunDevice::Create(name, mtu);
  if (!tun) {
    std::fprintf(stderr, "create tun: %s\n", tun.error().message.c_str());
    return 1;
  }
  std::shared_ptr<TunDevice> tun_device = std::move(*tun);
  auto device_ptr = NewDevice(tun_device, Logger{verbose ? Logger::Level::kVerbose : Logger::Level::kSilent,
                                                 "[WireGuard] "});
  Device& device = *device_ptr;
  auto listener = GetUAPI(name);
  if (!listener) {
    std::fprintf(stderr, "uapi: %s\n", listener.error().message.c_str());
    device.Close();
    return 1;
  }
  std::thread accept([&] { UapiAcceptLoop(**listener, device); });
  if (auto st = device.Up(); !st) {
    std::fprintf(stderr, "up: %s\n", st.error().message.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*listener)->Close();
  accept.join();
  device.Close();
  return 0;
}
