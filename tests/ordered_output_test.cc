// The ordered output: each item's output in item order whatever order the
// items finish in, through memory and spills, with items that hand over
// nothing finished without the lock.
#include "ordered_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spill_file.h"
#include "testutil.h"

namespace {

// Items 0 to count - 1 taken in turn by eight threads, each with its handle;
// the first waits `firstDelay` before it hands anything over, so that the
// rest wait behind it.
void runItems(OrderedOutput& out, size_t count,
              std::chrono::milliseconds firstDelay,
              const std::function<void(ItemOutput&)>& body) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) {
        ItemOutput item(out, i);
        if (i == 0) std::this_thread::sleep_for(firstDelay);
        body(item);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(OrderedOutputTest, OutputKeepsItemOrder) {
  // Workers finish in reverse order, each once the one after it has; the
  // output still comes in list order.
  const size_t n = 8;
  std::string got = outputOf(1, [&] {
    OrderedOutput out;
    std::atomic<size_t> finished{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&out, &finished, i, n] {
        while (finished.load() != n - 1 - i) std::this_thread::yield();
        ItemOutput item(out, i);
        std::string a = std::to_string(i) + "a ";
        emit(item, a);
        std::string b = std::to_string(i) + "b ";
        emit(item, b);
        finished.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
  });
  EXPECT_EQ(got, "0a 0b 1a 1b 2a 2b 3a 3b 4a 4b 5a 5b 6a 6b 7a 7b ");
}

// Most items of a tree have no output and are finished without the lock;
// the few with output still come in order, also once the items waiting
// behind a slow first one outnumber the marks kept for them.
TEST(OrderedOutputTest, ItemsWithoutOutputKeepTheOrder) {
  TuningFor small([](Tuning& s) { s.doneRing = 64; });  // wraps many times
  const size_t kItems = tuning.doneRing + 5000;
  std::string want;
  for (size_t i = 0; i < kItems; i += 97) want += std::to_string(i) + " ";
  std::string got = outputOf(1, [&] {
    OrderedOutput out;
    runItems(out, kItems, std::chrono::milliseconds(200), [](ItemOutput& item) {
      if (item.index % 97 != 0) return;
      std::string text = std::to_string(item.index) + " ";
      emit(item, text);
    });
  });
  EXPECT_EQ(got, want);
  // The last to finish is the first, with no output of its own: it writes
  // what waited behind it.
  got = outputOf(1, [&] {
    OrderedOutput out;
    std::string text = "2 ";
    std::thread([&] {
      ItemOutput item(out, 2);
      emit(item, text);
    }).join();
    for (size_t i : {size_t{1}, size_t{0}}) {
      std::thread([&out, i] { ItemOutput item(out, i); }).join();
    }
  });
  EXPECT_EQ(got, "2 ");
}

// Output waiting behind a slow first item goes past a memory bound of a few
// bytes into spills, and comes out whole and in order; the spills are closed
// with the output.
TEST(OrderedOutputTest, SpilledOutputComesOutWholeInOrder) {
  TuningFor small([](Tuning& t) { t.parkedBytes = 256; });
  const size_t kItems = 3000;
  auto textOf = [](size_t i, int part) {
    return std::string(1 + (i * 37 + part * 11) % 900, 'a' + i % 26) +
           std::to_string(i) + "." + std::to_string(part) + "\n";
  };
  std::string want;
  for (size_t i = 0; i < kItems; ++i) {
    if (i % 5 == 3) continue;  // no output
    for (int part = 0; part < 3; ++part) want += textOf(i, part);
  }
  const int fdsBefore = dup(0);
  close(fdsBefore);
  std::string got;
  {
    OrderedOutput out;
    out.writeTo = [&](std::string_view data) { got.append(data); };
    runItems(out, kItems, std::chrono::milliseconds(100),
             [&](ItemOutput& item) {
               if (item.index % 5 == 3) return;
               for (int part = 0; part < 3; ++part) {
                 std::string text = textOf(item.index, part);
                 emit(item, text);
               }
             });
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  const int fdsAfter = dup(0);
  close(fdsAfter);
  EXPECT_EQ(fdsAfter, fdsBefore);  // every spill closed
}

// One worker writes item after item into the same temporary file while the
// writer, four to eight items behind, writes out the earlier ones from it:
// the file never empties, so it must be retired and given back once the
// rest of it is out, or the space counted against the bound fills with
// bytes nothing waits for and every worker waits for its turn. Where that
// space reaches half the bound the writer stops keeping behind, so that the
// old way ends too.
TEST(OrderedOutputTest, SpaceWrittenOutOfABusySpillIsGivenBack) {
  static constexpr size_t kRetire = 1 << 20;
  TuningFor small([](Tuning& t) {
    t.parkedBytes = 0;
    t.waitingBytes = 16 * kRetire;
    t.spillRetireBytes = kRetire;
  });
  const size_t kItems = 256, kItemBytes = kRetire / 4, kBehind = 4;
  std::string want;
  for (size_t i = 0; i < kItems; ++i) {
    want += std::string(kItemBytes - 1, 'a' + i % 26) + "\n";
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t emitted = 0;    // items the worker has finished
  bool ungated = false;  // the writer went on: the worker may write itself
  uint64_t mostUnused = 0;
  std::string got;
  OrderedOutput out;
  out.writeTo = [&](std::string_view data) {
    {
      std::lock_guard<std::mutex> l(out.mu);  // not held while writing
      uint64_t unused = out.spillBytes - out.spillPending;
      mostUnused = std::max(mostUnused, unused);
      if (unused >= tuning.waitingBytes / 2) ungated = true;
    }
    size_t item = got.size() / kItemBytes;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] {
      return ungated || emitted >= item + kBehind || emitted == kItems;
    });
    got.append(data);
    cv.notify_all();
  };
  std::thread worker;
  {
    ItemOutput first(out, 0);
    worker = std::thread([&] {
      for (size_t i = 1; i <= kItems; ++i) {
        {
          std::unique_lock<std::mutex> l(mu);
          cv.wait(l, [&] {
            return ungated || got.size() / kItemBytes + 2 * kBehind >= i;
          });
        }
        {
          ItemOutput item(out, i);
          std::string text = want.substr((i - 1) * kItemBytes, kItemBytes);
          emit(item, text);
        }
        std::lock_guard<std::mutex> l(mu);
        emitted = i;
        cv.notify_all();
      }
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return emitted >= kBehind; });
  }  // item 0 ends: this thread writes the rest out, behind the worker
  worker.join();
  EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
  // The retired file and the one taken after it, each written out up to
  // the mark and past it by what was written meanwhile.
  EXPECT_LE(mostUnused, 2 * (kRetire + (kBehind + 2) * kItemBytes));
}

}  // namespace
