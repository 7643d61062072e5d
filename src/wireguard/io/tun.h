// A kernel TUN interface (IFF_TUN | IFF_NO_PI) as the device's Tun.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "wireguard/transport.h"

namespace wgbox::wireguard {

class TunDevice final : public Tun {
 public:
  // Creates (or attaches to) the TUN interface and sets its MTU. A name of 16
  // bytes or more fails with "invalid argument".
  static Result<std::unique_ptr<TunDevice>> Create(std::string_view name, int mtu);
  ~TunDevice() override;

  const std::string& Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  int Read(std::span<Packet> batch) override;
  void Write(std::span<const Packet> batch) override;
  void Close() override;

 private:
  TunDevice(int fd, int wake_fd, std::string name, int mtu);

  std::shared_mutex mu_;  // Read and Write hold it shared; Close exclusive before closing fd_
  int fd_;
  int wake_fd_;
  bool closed_ = false;  // guarded by mu_
  // Set before Close waits for mu_, so a busy reader lets go instead of starving it.
  std::atomic<bool> closing_{false};
  std::string name_;
  int mtu_;
};

}  // namespace wgbox::wireguard
