// wev: search a directory tree, or standard input, for a regular expression.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "args.h"
#include "dir_search.h"
#include "matcher.h"
#include "output.h"
#include "parallel.h"
#include "process_setup.h"
#include "settings.h"
#include "stdin_search.h"
#include "tuning.h"
#include "write_out.h"

namespace {

// Compiles the term and searches what the mode says: the run's status.
int search(const CommandLine& cl) {
  std::string pattern = buildPattern(cl.term);
  Matcher matcher;
  std::string error;
  if (!compileMatcher(pattern, &matcher, &error)) {
    writeAll(STDERR_FILENO, error + "\n");
    return 2;  // a term that is no regular expression stops the run at once
  }

  // A terminal or /dev/null means the user wants the tree searched; so does a
  // closed descriptor 0, which has no stream to search.
  struct stat st;
  const bool directory = fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode);
  tuneProcess(directory);
  if (directory) {
    fileSystemSearch(pattern, cl.dir);
  } else {
    stdInSearch(matcher);
  }
  return lossNoted() ? 2 : 0;  // what was searched was cut short
}

}  // namespace

int main(int argc, char** argv) {
  // An inherited "ignore" or mask survives exec; a closed pipe must end us
  // quietly.
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
  // Past a file-size limit a write fails with EFBIG instead of killing us, so
  // the held report falls back to memory and a failed output is reported.
  signal(SIGXFSZ, SIG_IGN);
  holdStandardDescriptors();
  std::set_new_handler(outOfMemory);

  CommandLine cl = readCommandLine(std::vector<std::string>(argv, argv + argc));
  if (cl.status >= 0) {
    for (const std::string& piece : cl.out) writeAll(STDOUT_FILENO, piece);
    writeAll(STDERR_FILENO, cl.err);
    return cl.status;  // usage, help or a missing term: nothing to search
  }

  // Under a stack limit smaller than wev's own thread stacks (prlimit
  // --stack), on a thread with one of those: the limit must not cut the
  // term's compilation or the search short. Elsewhere on this thread, whose
  // allocator pool is the process's own (on a thread, directory searches
  // took 104 ms instead of 77).
  struct rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      stack.rlim_cur < tuning.threadStack) {
    int status = 0;
    runThreads(1, [&] { status = search(cl); });
    return status;
  }
  return search(cl);
}
