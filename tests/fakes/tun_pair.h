// An in-memory TUN device: the test writes packets the device will read, and
// reads what the device wrote. Read never blocks, for devices driven by hand.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wireguard/transport.h"

namespace wgbox::testing {

struct TunEnd {
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> to_device;
  std::deque<std::vector<std::uint8_t>> from_device;

  void Inject(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mu);
    to_device.push_back(std::move(packet));
  }
  std::vector<std::vector<std::uint8_t>> Take() {
    std::lock_guard lock(mu);
    std::vector<std::vector<std::uint8_t>> out(from_device.begin(), from_device.end());
    from_device.clear();
    return out;
  }
};

class FakeTun final : public wireguard::Tun {
 public:
  FakeTun(std::shared_ptr<TunEnd> end, std::string name, int mtu = 1420)
      : end_(std::move(end)), name_(std::move(name)), mtu_(mtu) {}
  const std::string& Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  int Read(std::span<wireguard::Packet> batch) override {
    std::lock_guard lock(end_->mu);
    int n = 0;
    while (n < static_cast<int>(batch.size()) && !end_->to_device.empty()) {
      auto& p = end_->to_device.front();
      std::copy(p.begin(), p.end(), batch[n].data);
      batch[n].len = p.size();
      end_->to_device.pop_front();
      ++n;
    }
    return n;
  }
  void Write(std::span<const wireguard::Packet> batch) override {
    std::lock_guard lock(end_->mu);
    for (const auto& p : batch) end_->from_device.emplace_back(p.data, p.data + p.len);
  }
  void Close() override {}

 private:
  std::shared_ptr<TunEnd> end_;
  std::string name_;
  int mtu_;
};

}  // namespace wgbox::testing
