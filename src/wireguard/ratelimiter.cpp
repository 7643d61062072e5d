/*
 * Token-bucket admission per source address: IPv4 keys on its four bytes, IPv6 on its first eight
 * (its /64), and buckets idle for over a second are dropped, with that sweep run at most once a
 * second.
 */
#include "wireguard/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace wgbox::wireguard {

bool RateLimiter::Allow(const net::IPAddr& ip, MonoTime now) {
  std::uint64_t key = 0;
  auto v4 = ip.To4();
  if (v4) {
    std::uint32_t a;
    std::memcpy(&a, v4->bytes.data(), 4);
    key = a;
  } else {
    std::memcpy(&key, ip.bytes.data(), 8);
  }
  std::lock_guard lock(mu_);
  if (now - last_gc_ > std::chrono::seconds(1)) {
    auto stale = [&](const auto& kv) { return now - kv.second.last > std::chrono::seconds(1); };
    std::erase_if(buckets4_, stale);
    std::erase_if(buckets6_, stale);
    last_gc_ = now;
  }
  // A new source is admitted at once and starts one packet below a full burst, so with kBurst 5 it
  // may send four more straight away.
  auto [it, fresh] = (v4 ? buckets4_ : buckets6_).try_emplace(key, Bucket{kMax - kCost, now});
  if (fresh) return true;
  Bucket& b = it->second;
  b.tokens = std::min(kMax, b.tokens + std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count());
  b.last = now;
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

}  // namespace wgbox::wireguard
