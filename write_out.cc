// Standard output of a search.
#include "write_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "errors.h"
#include "log.h"
#include "output.h"
#include "tuning.h"

namespace {
std::atomic<bool> lost{false};
}  // namespace

void noteLoss() { lost = true; }

void widenPipe(int fd) { fcntl(fd, F_SETPIPE_SZ, tuning.pipeBytes); }

bool lossNoted() { return lost; }

namespace {

[[noreturn]] void endRun(std::string_view line) {
  static std::atomic<bool> reported{false};
  // Another thread is reporting and about to exit: wait for it, so that
  // exactly one line is written and the status is its.
  if (reported.exchange(true)) {
    for (;;) pause();
  }
  logLine(line);
  _exit(2);  // nothing the search finds from here on could be written
}

}  // namespace

[[noreturn]] void failedOutput(int err, std::string_view what) {
  endRun(std::string(what) + ": " + errnoText(err));
}

[[noreturn]] void outOfMemory() { endRun("out of memory"); }

void failedTempRead(int err) {
  failedOutput(err, std::string("read temporary file in ") + tempDir());
}

void writeHeld(HeldReport& r) {
  if (int err = takeHeld(r, [](std::string& part) { writeOut(part); })) {
    failedTempRead(err);
  }
}

void writeOut(std::string_view data) {
  // EPIPE comes back only where SIGPIPE was kept from ending us: stay quiet.
  if (!writeAll(STDOUT_FILENO, data) && errno != EPIPE) failedOutput(errno);
}

void holdStandardDescriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held >= 0 && held != fd) {
      dup3(held, fd, O_CLOEXEC);
      close(held);
    }
  }
}
