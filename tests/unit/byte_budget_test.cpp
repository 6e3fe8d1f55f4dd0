// The quota's byte budget: what the relays draw from as they move bytes.
#include "relay/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brisel::relay {
namespace {

TEST(ByteBudget, GrantsUpToItsAllowanceAndTellsOnceWhenSpent) {
  ByteBudget b;
  int told = 0;
  b.on_spent([&told] { ++told; });
  EXPECT_FALSE(b.limited());
  EXPECT_EQ(b.take(1 << 20), 1U << 20) << "no allowance set: no limit";
  EXPECT_EQ(told, 0);

  // Counted from what was taken when it was set.
  b.set_left(100);
  EXPECT_EQ(b.left(), 100);
  EXPECT_EQ(b.take(60), 60U);
  EXPECT_EQ(b.take(60), 40U) << "the rest, no more";
  EXPECT_TRUE(b.spent());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(b.take(10), 0U);
  EXPECT_EQ(told, 1) << "told once until rearmed";

  // Bytes not moved after all come back and can be taken again.
  b.give_back(15);
  EXPECT_FALSE(b.spent());
  EXPECT_EQ(b.take(20), 15U);
  b.rearm();
  EXPECT_EQ(b.take(1), 0U);
  EXPECT_EQ(told, 2);

  // A new allowance below nothing is nothing; lifting it grants all again.
  b.set_left(-5);
  EXPECT_TRUE(b.spent());
  b.set_unlimited();
  EXPECT_FALSE(b.spent());
  EXPECT_EQ(b.take(7), 7U);
  b.on_spent(nullptr);
}

// Relays on several threads at once never get more than the allowance, and
// everything it held is granted.
TEST(ByteBudget, ThreadsTakingAtOnceShareExactlyTheAllowance) {
  ByteBudget b;
  std::atomic<int> told{0};
  b.on_spent([&told] { ++told; });
  constexpr std::int64_t kAllowance = 10'000'000;
  b.set_left(kAllowance);
  std::atomic<std::int64_t> moved{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&b, &moved, i] {
      for (;;) {
        const std::size_t want = 1000 + static_cast<std::size_t>(i) * 333;
        const std::size_t got = b.take(want);
        // Now and then a read comes short: the rest goes back.
        const std::size_t used = got / 2 + (got % 7);
        const std::size_t kept = std::min(got, used + got / 2);
        b.give_back(got - kept);
        moved += static_cast<std::int64_t>(kept);
        if (got == 0) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(moved.load(), kAllowance);
  EXPECT_EQ(b.left(), 0);
  EXPECT_GE(told.load(), 1);
  b.on_spent(nullptr);
}

}  // namespace
}  // namespace brisel::relay
