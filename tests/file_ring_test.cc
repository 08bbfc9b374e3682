// The walk's bounded queue: items come out once each, in the order they went
// in, never more than its cells at once, with many threads taking.
#include "file/file_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Ring = file::FileRing<std::shared_ptr<size_t>>;

TEST(FileRingTest, HoldsItsCellsInOrder) {
  Ring ring(4);
  EXPECT_EQ(ring.capacity(), 4u);
  size_t place = 99, got = 99;
  auto takeOut = [&](std::shared_ptr<size_t>& p) { got = *p; };
  EXPECT_FALSE(ring.pop(takeOut, place));
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(ring.full());
    ring.push(std::make_shared<size_t>(i * 10));
  }
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring.letGoBefore(), 0u);
  ASSERT_TRUE(ring.pop(takeOut, place));
  EXPECT_EQ(place, 0u);
  EXPECT_EQ(got, 0u);
  // The cell taken is free again, for the fifth item.
  EXPECT_FALSE(ring.full());
  ring.push(std::make_shared<size_t>(40));
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(ring.letGoBefore(), 1u);
  for (size_t want = 1; want <= 4; ++want) {
    ASSERT_TRUE(ring.pop(takeOut, place));
    EXPECT_EQ(place, want);
    EXPECT_EQ(got, want * 10);
  }
  EXPECT_FALSE(ring.pop(takeOut, place));
  EXPECT_EQ(ring.size(), 0u);
}

// A cell lets go of its item only once the taker has it: an item still in
// the ring is held by it, one taken by its taker alone.
TEST(FileRingTest, LetsGoOfATakenItem) {
  Ring ring(2);
  auto item = std::make_shared<size_t>(7);
  ring.push(std::shared_ptr<size_t>(item));
  EXPECT_EQ(item.use_count(), 2);
  std::shared_ptr<size_t> taken;
  size_t place;
  ASSERT_TRUE(ring.pop(
      [&](std::shared_ptr<size_t>& p) { taken = std::move(p); }, place));
  EXPECT_EQ(item.use_count(), 2);  // here and in `taken`, not in the cell
}

// One producer, eight takers: every item comes out exactly once, at the
// place it went in, each taker seeing its places rise, and the ring never
// holds more than its cells.
TEST(FileRingTest, ManyTakersTakeEachItemOnce) {
  constexpr size_t kItems = 100000;
  constexpr size_t kTakers = 8;
  Ring ring(16);
  std::vector<std::atomic<int>> seen(kItems);
  std::atomic<size_t> taken{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> takers;
  for (size_t t = 0; t < kTakers; ++t) {
    takers.emplace_back([&] {
      size_t last = 0;
      bool first = true;
      while (taken.load() < kItems) {
        size_t place, value = 0;
        if (!ring.pop([&](std::shared_ptr<size_t>& p) { value = *p; }, place)) {
          std::this_thread::yield();
          continue;
        }
        if (value != place || (!first && place <= last)) wrong = true;
        first = false;
        last = place;
        seen[value].fetch_add(1);
        taken.fetch_add(1);
      }
    });
  }
  for (size_t i = 0; i < kItems; ++i) {
    while (ring.full()) std::this_thread::yield();
    if (ring.size() > ring.capacity()) wrong = true;
    ring.push(std::make_shared<size_t>(i));
  }
  for (std::thread& t : takers) t.join();
  EXPECT_FALSE(wrong);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(),
                          [](const std::atomic<int>& n) { return n == 1; }));
}

}  // namespace
