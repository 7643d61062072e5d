#include "netns/wg_devices.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "wgctl/uapi.h"
#include "wireguard/device.h"
#include "wireguard/io/tun.h"
#include "wireguard/io/uapi.h"
#include "wireguard/io/userspace.h"

extern char** environ;

namespace wgbox::testing {
namespace {

// Debian's wireguard-go in the foreground, as a child of the test.
class WireguardGo final : public TestDevice {
 public:
  static Result<std::unique_ptr<TestDevice>> Start(const std::string& ifname) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.emplace_back("WG_PROCESS_FOREGROUND=1");
    env_store.emplace_back("LOG_LEVEL=error");
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = "wireguard-go", fg = "-f", name = ifname;
    char* argv[] = {prog.data(), fg.data(), name.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "wireguard-go", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Error::FromErrno(rc, "spawn wireguard-go");
    auto dev = std::unique_ptr<WireguardGo>(new WireguardGo(pid));
    // Ready once its UAPI socket answers.
    for (int i = 0; i < 500; ++i) {
      if (wgctl::uapi::Conn::Open(ifname)) return std::unique_ptr<TestDevice>(std::move(dev));
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        dev->pid_ = -1;
        return Error(fmt::format("wireguard-go {} exited with status {}", ifname, status));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error(fmt::format("wireguard-go {} did not open its socket", ifname));
  }

  ~WireguardGo() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  explicit WireguardGo(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Our own userspace device, run inside the test process as the product runs it.
class Ours final : public TestDevice {
 public:
  static Result<std::unique_ptr<TestDevice>> Start(const std::string& ifname) {
    auto tun = wireguard::TunDevice::Create(ifname, 1420);
    if (!tun) return std::move(tun).error();
    auto dev = std::unique_ptr<Ours>(new Ours());
    std::shared_ptr<wireguard::Tun> shared = std::move(*tun);
    dev->device_ = wireguard::NewDevice(shared, wireguard::Logger{wireguard::Logger::Level::kSilent, "[WireGuard] "});
    auto listener = wireguard::GetUAPI(ifname);
    if (!listener) return std::move(listener).error();
    dev->listener_ = std::move(*listener);
    dev->loop_ = std::thread([d = dev.get()] { wireguard::UapiAcceptLoop(*d->listener_, *d->device_); });
    if (Status st = dev->device_->Up(); !st) return std::move(st).error();
    return std::unique_ptr<TestDevice>(std::move(dev));
  }

  ~Ours() override {
    if (listener_) listener_->Close();
    if (loop_.joinable()) loop_.join();
    if (device_) device_->Close();
  }

 private:
  Ours() = default;
  std::unique_ptr<wireguard::Device> device_;
  std::unique_ptr<wireguard::UapiListener> listener_;
  std::thread loop_;
};

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string f; std::getline(ss, f, sep);) out.push_back(f);
  return out;
}

}  // namespace

Status EnterThrowawayNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return Error::FromErrno(errno, "unshare network namespace");
  auto r = Run("ip link set lo up");
  if (!r) return std::move(r).error();
  return {};
}

std::string UniqueIfname(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return fmt::format("{}{}x{}", prefix, ::getpid(), counter++);
}

Result<std::string> Run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return Error::FromErrno(errno, "popen " + command);
  std::string out;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  int status = ::pclose(p);
  if (status != 0) return Error(fmt::format("{}: exit status {}: {}", command, status, out));
  return out;
}

std::vector<DeviceKind> DeviceKinds() {
  return {
      {"wireguard_go", WireguardGo::Start},
      {"ours", Ours::Start},
  };
}

Result<Dump> ShowDump(const std::string& ifname) {
  auto out = Run("wg show " + ifname + " dump 2>&1");
  if (!out) return std::move(out).error();
  auto lines = Split(*out, '\n');
  if (lines.empty()) return Error("wg show: no output");
  auto head = Split(lines[0], '\t');
  if (head.size() != 4) return Error("wg show: bad first line: " + lines[0]);
  Dump d{head[0], head[1], head[2], head[3], {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    auto f = Split(lines[i], '\t');
    if (f.size() != 8) return Error("wg show: bad peer line: " + lines[i]);
    d.peers.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
  }
  return d;
}

}  // namespace wgbox::testing
