// When a held report goes out: the rule alone, and a big file's report held
// and let out through an ordered output, with and without a temporary file.
#include "release.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ordered_output.h"
#include "sink.h"
#include "testutil.h"
#include "write_out.h"

namespace {

TEST(ReleaseTest, LetsOutOnlyWhatWouldHoldUpTheRestOrFillMemory) {
  struct Case {
    bool itsTurn, crowded, inFile, noFile, pastMemory, letOut;
  };
  const Case cases[] = {
      // Not its turn: held, whatever else holds.
      {false, true, true, false, false, false},
      {false, false, false, true, true, false},
      {false, true, true, true, true, false},
      // Its turn, all in memory within its bound: nothing to gain.
      {true, false, false, false, false, false},
      {true, true, false, false, false, false},
      // Its turn, in its file: out only while the output behind is crowded.
      {true, false, true, false, false, false},
      {true, true, true, false, false, true},
      // Its turn, no file to go on into: out once memory is past its bound.
      {true, false, false, true, false, false},
      {true, false, false, true, true, true},
      {true, true, false, true, true, true},
      // Past memory with a file: the file takes it.
      {true, false, false, false, true, false},
      // A file that failed after part went in: either reason counts.
      {true, false, true, true, true, true},
      {true, true, true, true, false, true},
      {true, false, true, true, false, false},
  };
  for (const Case& c : cases) {
    ReleaseFacts f;
    f.itsTurn = c.itsTurn;
    f.crowded = c.crowded;
    f.inFile = c.inFile;
    f.noFile = c.noFile;
    f.pastMemory = c.pastMemory;
    EXPECT_EQ(shouldLetOut(f), c.letOut)
        << "turn " << c.itsTurn << " crowded " << c.crowded << " file "
        << c.inFile << " no file " << c.noFile << " past memory "
        << c.pastMemory;
  }
}

// A big file's report, as directory mode builds it: item `index` of out.
struct FileReport {
  FileReport(OrderedOutput& out, size_t index)
      : item(out, index),
        block("f", {[this](std::string& text) { emit(item, text); },
                    [this](std::string& head, HeldReport& held) {
                      emitHeld(item, head, held);
                    }}),
        report(block, item, "f") {}
  ItemOutput item;
  Block block;
  Release report;
};

std::string lineOf(int n) {
  return num(n, ':') + std::string(90, 'a' + n % 26) + "\n";
}

// Its turn with no temporary file: the report stays in memory up to its
// bound, then, once asked and the rest found text, each text goes out as it
// is handed over, so memory stays within the bound whatever the report's
// size. The same report with a temporary file stays held (nothing crowds
// it), then goes out whole at its end.
TEST(ReleaseTest, ItsTurnWithoutATemporaryFileGoesOutAsItIsBuilt) {
  TuningFor small([](Tuning& t) { t.fileHeld = 1000; });
  for (const char* tmp : {"/nonexistent/wev", "/tmp"}) {
    SCOPED_TRACE(tmp);
    TmpDirFor dir(tmp);
    const bool noFile = tmp[1] == 'n';
    std::string got, want = name("f");
    OrderedOutput out;
    out.writeTo = [&](std::string_view data) { got.append(data); };
    {
      FileReport f(out, 0);
      int asked = 0;
      for (int n = 1; n <= 100; ++n) {
        std::string line = lineOf(n);
        want += line;
        f.block.noteReported();
        f.report.hold(line);
        f.report.betweenChunks([&] { return ++asked > 0; });
        // Out at once past the first thousand bytes, or held to the end.
        if (noFile && want.size() > 2000) {
          ASSERT_EQ(got, want) << n;
        } else if (!noFile) {
          ASSERT_EQ(got, "") << n;
        }
      }
      EXPECT_EQ(asked, noFile ? 1 : 0);
      f.report.end({});
    }
    EXPECT_EQ(got, want + "\n");
  }
}

// Not its turn: never asked. With a temporary file it is held however large
// it grows, and goes out whole at its end once the one before it ends.
// Without, its worker waits for its turn once memory's part is full (the
// test waits for that wait), and the report goes out as it is built then.
TEST(ReleaseTest, NotItsTurnIsHeldOrWaits) {
  TuningFor small([](Tuning& t) { t.fileHeld = 1000; });
  for (const char* tmp : {"/tmp", "/nonexistent/wev"}) {
    SCOPED_TRACE(tmp);
    TmpDirFor dir(tmp);
    const bool noFile = tmp[1] == 'n';
    const int kLines = 100;
    std::string got, want = name("f");
    for (int n = 1; n <= kLines; ++n) want += lineOf(n);
    OrderedOutput out;
    out.writeTo = [&](std::string_view data) { got.append(data); };
    std::optional<ItemOutput> first(std::in_place, out, 0);
    std::atomic<int> held{0};
    std::atomic<bool> asked{false};
    std::thread worker([&] {
      FileReport f(out, 1);
      for (int n = 1; n <= kLines; ++n) {
        std::string line = lineOf(n);
        f.block.noteReported();
        f.report.hold(line);
        held = n;
        f.report.betweenChunks([&] { return asked = true; });
      }
      f.report.end({});
    });
    for (;;) {
      {
        std::lock_guard<std::mutex> l(out.mu);
        if (out.turnWaiters > 0) break;
      }
      if (held == kLines) break;
      std::this_thread::yield();
    }
    // Waiting in the hold of the line past the bound, or not at all.
    const size_t lineBytes = lineOf(1).size();
    EXPECT_EQ(held.load(), noFile ? int(1000 / lineBytes) : kLines);
    EXPECT_FALSE(asked.load());
    EXPECT_EQ(got, "");
    first.reset();
    worker.join();
    EXPECT_EQ(asked.load(), noFile);
    EXPECT_EQ(got, want + "\n");
  }
}

// A report that went out as it was built, and whose file then changed: what
// is out stands, the error follows, and the run has lost output (in a child:
// the loss is the process's). Held, the same change prints nothing.
TEST(ReleaseTest, AReportOutBeforeAChangeIsCutAndReported) {
  auto run = [](bool letOut) {
    TuningFor small([](Tuning& t) { t.fileHeld = 100; });
    TmpDirFor dir("/nonexistent/wev");
    std::string got;
    OrderedOutput out;
    out.writeTo = [&](std::string_view data) { got.append(data); };
    std::string want = name("f");
    {
      FileReport f(out, 0);
      for (int n = 1; n <= 6; ++n) {
        std::string line = lineOf(n);
        want += line;
        f.block.noteReported();
        f.report.hold(line);
        f.report.betweenChunks([&] { return letOut; });
      }
      Outcome changed;
      changed.binary = true;  // a line that was text is not any more
      f.report.end(changed);
    }
    want += "read f: file changed while being read\n";
    return (letOut ? got == want && lossNoted() : got.empty() && !lossNoted())
               ? 0
               : 1;
  };
  EXPECT_EXIT(std::exit(run(true)), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(run(false)), testing::ExitedWithCode(0), "");
}

}  // namespace
