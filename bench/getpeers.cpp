// Time of the client list with a full /24 of clients (253) on a Debian
// wireguard-go device, against references measured in the same run:
// `wg show NAME dump` (the same device read by wireguard-tools) and our
// control client's bare device read. Runs in a throwaway namespace; needs root.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/core.h>

#include "crypto/keytext.h"
#include "crypto/x25519.h"
#include "netns/wg_devices.h"
#include "wg/wg_iface.h"
#include "wgctl/client.h"

namespace {

using namespace wgbox;
using Clock = std::chrono::steady_clock;

// Times each of the `runs` calls on the steady clock and sorts the samples. It returns the sample
// at index size/2, so an even count yields the upper of the two middle values.
double MedianMs(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Prints "what: message" to stderr and ends the process with status 1. Being noreturn, it can
// stand in any branch, including inside the timed lambdas.
[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The repetition count comes from the first argument and defaults to 21. The median of 21 sorted
  // samples is the 11th smallest, at index 10.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  // The device and its addresses live in a throwaway network namespace, so nothing touches the
  // host's interfaces.
  if (Status st = testing::EnterThrowawayNetns(); !st) Die("namespace", st.error());

  // mkdtemp fills the XXXXXX in place. The trailing "/" added next is needed because SaveIn and
  // the interface append "conf" and peer files directly onto the directory text.
  char tmpl[] = "/tmp/wgbox-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp", Error::FromErrno(errno));
  const std::string dir = std::string(tmpl) + "/";
  config::Config cfg;
  cfg.Version = config::kVersion;
  cfg.Host = "127.0.0.1";
  cfg.Password = "bench";
  cfg.WgPrivateKey = crypto::GeneratePrivateKey();
  cfg.WgPort = 41821;
  cfg.WgMTU = 1280;
  cfg.WgPersistentKeepalive = 25;
  // A /24 server address leaves room for the 253 clients added below.
  cfg.WgAddress = "10.8.0.1/24";
  if (Status st = config::SaveIn(dir, cfg); !st) Die("config", st.error());

  const std::string name = testing::UniqueIfname("wgb");
  auto dev = testing::DeviceKinds().front().start(name);
  if (!dev) Die("wireguard-go", dev.error());
  ::setenv("WG_NAME", name.c_str(), 1);
  // programDir must be set before configure and before any peer is added, so peers are stored
  // under the temporary directory where loadPeers(dir) later finds them.
  auto iface = wg::WgIface::New(cfg);
  if (!iface) Die("New", iface.error());
  (*iface)->programDir = dir;
  if (Status st = (*iface)->configure(); !st) Die("configure", st.error());

  auto t0 = Clock::now();
  for (int i = 0; i < 253; ++i)
    if (auto p = (*iface)->AddPeer(fmt::format("client {}", i)); !p) Die("AddPeer", p.error());
  // The per-peer mean covers the whole loop. For example, 506 ms in total gives 2.00 ms.
  double add_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 253;

  // This untimed first list also checks that every one of the 253 added clients is listed before
  // any timing starts.
  auto first = (*iface)->GetPeers();
  if (!first || first->size() != 253) Die("GetPeers", first ? Error("wrong length") : first.error());
  // What the key cache saves each list: deriving every client's public key.
  auto stored = wg::loadPeers(dir);
  if (!stored) Die("loadPeers", stored.error());
  double derive_ms = MedianMs(runs, [&] {
    for (const wg::Peer& p : *stored)
      if (auto k = crypto::PublicKeyText(p.PrivateKey); !k) Die("derive", k.error());
  });

  double getpeers = MedianMs(runs, [&] {
    if (auto l = (*iface)->GetPeers(); !l) Die("GetPeers", l.error());
  });
  double wg_show = MedianMs(runs, [&] {
    if (auto r = testing::Run("wg show " + name + " dump"); !r) Die("wg show", r.error());
  });
  double getdevice = MedianMs(runs, [&] {
    // Each timed run opens and closes its own control client, so this reference includes
    // connection setup as well as the read.
    auto c = wgctl::Client::Open();
    if (!c) Die("open", c.error());
    if (auto d = c->GetDevice(name); !d) Die("GetDevice", d.error());
    (void)c->Close();
  });

  fmt::print("GetPeers, 253 clients, median of {}: {:.2f} ms\n", runs, getpeers);
  // A ratio above 1 means GetPeers took longer than the reference. For example, 4.00 ms against
  // 2.00 ms prints 2.00.
  fmt::print("reference wg show dump, same device:  {:.2f} ms  ratio GetPeers/wg-show {:.2f}\n", wg_show,
             getpeers / wg_show);
  fmt::print("reference bare device read (control client): {:.2f} ms  ratio GetPeers/read {:.2f}\n", getdevice,
             getpeers / getdevice);
  fmt::print("deriving the 253 public keys without the cache: {:.2f} ms\n", derive_ms);
  fmt::print("AddPeer, mean over 253: {:.2f} ms\n", add_ms);

  // The device is stopped before its directory is removed.
  dev->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
