#include "wireguard/workers.h"

#include <gtest/gtest.h>

#include <vector>

namespace wgbox::wireguard {
namespace {

// Every item runs exactly once, whatever the batch size, across many rounds
// (a late worker must never run an item of a later round).
TEST(CryptoWorkers, EachItemOnceEveryRound) {
  for (unsigned threads : {0u, 1u, 3u}) {
    CryptoWorkers workers(threads);
    for (int round = 0; round < 2000; ++round) {
      std::size_t n = static_cast<std::size_t>(round % 70);
      std::vector<std::atomic<int>> hits(n);
      auto f = [&](std::size_t i) { hits[i].fetch_add(1); };
      workers.ForEach(n, f);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "threads " << threads << " round " << round;
    }
  }
}

}  // namespace
}  // namespace wgbox::wireguard
