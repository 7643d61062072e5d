/*
 * Tests ReplayWindow::Validate, which accepts each counter once if it is newer than the highest
 * seen or within the window behind it. Counters from kRejectAfterMessages upward are always
 * refused. The shared vectors run in order on one window, so each case depends on the ones before
 * it. The bulk tests fill a whole window in rising and falling order and probe its oldest edge.
 */
#include "wireguard/replay.h"

#include <gtest/gtest.h>

namespace wgbox::wireguard {
namespace {

// The counter vectors the kernel's selftest and wireguard-go share.
TEST(ReplayWindow, SharedVectors) {
  // L - 1 equals the window size. After L*4 is seen, L*4-(L-1) lies exactly a window behind and is
  // accepted, while L*4-L lies one further back and is refused.
  constexpr std::uint64_t L = kCounterWindowSize + 1;
  // R itself is refused and R-1 is accepted once, so the last usable counter is R-1.
  constexpr std::uint64_t R = kRejectAfterMessages;
  struct Case {
    std::uint64_t n;
    bool ok;
  } cases[] = {
      {0, true},          {1, true},          {1, false},         {9, true},          {8, true},
      {7, true},          {7, false},         {L, true},          {L - 1, true},      {L - 1, false},
      {L - 2, true},      {2, true},          {2, false},         {L + 16, true},     {3, false},
      {L + 16, false},    {L * 4, true},      {L * 4 - (L - 1), true},                {10, false},
      {L * 4 - L, false}, {L * 4 - (L + 1), false},               {L * 4 - (L - 2), true},
      {L * 4 + 1 - L, false},                 {0, false},         {R, false},         {R - 1, true},
      {R, false},         {R - 1, false},     {R - 2, true},      {R + 1, false},     {R + 2, false},
      {R - 2, false},     {R - 3, true},      {0, false},
  };
  // Guards the vector count against accidental edits.
  static_assert(std::size(cases) == 34);
  ReplayWindow w;
  int i = 0;
  for (auto c : cases) EXPECT_EQ(w.Validate(c.n), c.ok) << "vector " << ++i << " counter " << c.n;
}

TEST(ReplayWindow, BulkWindows) {
  constexpr std::uint64_t W = kCounterWindowSize;
  {
    ReplayWindow w;
    // With W as the highest counter, 0 lies exactly W behind, so it is still inside the window,
    // but only the first time.
    for (std::uint64_t i = 1; i <= W; ++i) ASSERT_TRUE(w.Validate(i));
    EXPECT_TRUE(w.Validate(0));
    EXPECT_FALSE(w.Validate(0));
  }
  {
    ReplayWindow w;
    // The highest counter is W+1, so 1 is W behind and accepted, while 0 is W+1 behind and
    // refused.
    for (std::uint64_t i = 2; i <= W + 1; ++i) ASSERT_TRUE(w.Validate(i));
    EXPECT_TRUE(w.Validate(1));
    EXPECT_FALSE(w.Validate(0));
  }
  {
    ReplayWindow w;
    // Descending from W to 0: W is taken first, and every later counter is at most W behind it.
    for (std::uint64_t i = W + 1; i-- > 0;) ASSERT_TRUE(w.Validate(i));
  }
  {
    ReplayWindow w;
    for (std::uint64_t i = W + 2; i-- > 1;) ASSERT_TRUE(w.Validate(i));
    EXPECT_FALSE(w.Validate(0));
  }
  {
    ReplayWindow w;
    // A new highest counter W+1 pushes 0 to W+1 behind, out of the window.
    for (std::uint64_t i = W + 1; i-- > 1;) ASSERT_TRUE(w.Validate(i));
    EXPECT_TRUE(w.Validate(W + 1));
    EXPECT_FALSE(w.Validate(0));
  }
  {
    ReplayWindow w;
    for (std::uint64_t i = W + 1; i-- > 1;) ASSERT_TRUE(w.Validate(i));
    EXPECT_TRUE(w.Validate(0));
    // 0 was accepted before W+1 arrived, so the later jump does not affect it.
    EXPECT_TRUE(w.Validate(W + 1));
  }
}

}  // namespace
}  // namespace wgbox::wireguard
