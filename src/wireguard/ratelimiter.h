// Per-source token buckets for handshake messages while under load:
// kPacketsPerSecond with a burst of kBurst, IPv6 sources grouped by /64.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/clock.h"
#include "net/ip.h"

namespace wgbox::wireguard {

class RateLimiter {
 public:
  static constexpr int kPacketsPerSecond = 20;
  static constexpr int kBurst = 5;

  bool Allow(const net::IPAddr& ip, MonoTime now);

 private:
  struct Bucket {
    std::int64_t tokens;  // in nanoseconds of credit
    MonoTime last;
  };
  static constexpr std::int64_t kCost = 1000000000 / kPacketsPerSecond;
  static constexpr std::int64_t kMax = kCost * kBurst;

  std::mutex mu_;
  std::unordered_map<std::uint64_t, Bucket> buckets4_, buckets6_;
  MonoTime last_gc_{};
};

}  // namespace wgbox::wireguard
