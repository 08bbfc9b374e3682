// The worker pool and the ordered output of directory mode.
#include "dir_search.h"

#include <gtest/gtest.h>

#include <thread>

#include "file/file.h"
#include "testutil.h"

namespace {

TEST(DirSearchTest, DisplayNames) {
  struct Case {
    const char* path;
    const char* shown;
  };
  const Case kCases[] = {
      {"./src/a.txt", "src/a.txt"}, {"././x", "x"},         {"./.env", ".env"},
      {"/etc/x", "/etc/x"},         {"../up/x", "../up/x"}, {".../x", ".../x"},
  };
  for (const Case& c : kCases) EXPECT_EQ(displayName(c.path), c.shown) << c.path;
}

TEST(DirSearchTest, OutputKeepsCandidateOrder) {
  // Workers finish in reverse order; the output still comes in list order.
  const size_t n = 8;
  std::string got = outputOf(1, [&] {
    OrderedOutput out(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&out, i, n] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (n - i)));
        std::string a = std::to_string(i) + "a ";
        emit(out, i, a);
        std::string b = std::to_string(i) + "b ";
        emit(out, i, b);
        finish(out, i);
      });
    }
    for (std::thread& t : threads) t.join();
  });
  EXPECT_EQ(got, "0a 0b 1a 1b 2a 2b 3a 3b 4a 4b 5a 5b 6a 6b 7a 7b ");
}

TEST(DirSearchTest, FileVanishedAfterListing) {
  TempTree t;
  t.File("a.txt", "x\n");
  t.File("b.txt", "x\n");
  t.File("c.txt", "x\n");
  std::vector<std::string> candidates = file::DirToArray(t.Path());
  ASSERT_EQ(candidates.size(), 3u);
  ASSERT_EQ(unlink(t.At("b.txt").c_str()), 0);
  std::string got = outputOf(1, [&] { searchFiles("(x)", candidates); });
  const std::string hit = num(1, ':') + hl("x") + "\n\n";
  EXPECT_EQ(got, name(t.At("a.txt")) + hit + name(t.At("c.txt")) + hit);
}

}  // namespace
