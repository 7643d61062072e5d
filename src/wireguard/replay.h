// The sliding window of received counters (RFC 6479 style, as the kernel keeps
// it): a counter is accepted once, and only while it lies within the window
// behind the highest one seen.
#pragma once

#include <cstdint>

#include "wireguard/messages.h"

namespace wgbox::wireguard {

class ReplayWindow {
 public:
  // Not thread-safe: the owning keypair serialises callers.
  bool Validate(std::uint64_t their_counter) {
    if (counter_ >= kRejectAfterMessages + 1 || their_counter >= kRejectAfterMessages) return false;
    ++their_counter;
    if (kCounterWindowSize + their_counter < counter_) return false;
    std::uint64_t index = their_counter >> 6;
    if (their_counter > counter_) {
      std::uint64_t index_current = counter_ >> 6;
      std::uint64_t top = index - index_current;
      if (top > kWords) top = kWords;
      for (std::uint64_t i = 1; i <= top; ++i) bits_[(i + index_current) & (kWords - 1)] = 0;
      counter_ = their_counter;
    }
    index &= kWords - 1;
    std::uint64_t bit = 1ull << (their_counter & 63);
    bool fresh = !(bits_[index] & bit);
    bits_[index] |= bit;
    return fresh;
  }

 private:
  static constexpr std::uint64_t kWords = kCounterBitsTotal / 64;
  std::uint64_t counter_ = 0;
  std::uint64_t bits_[kWords] = {};
};

}  // namespace wgbox::wireguard
