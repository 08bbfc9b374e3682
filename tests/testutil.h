// Test helpers: a temporary fixture tree, running the built binary with exact
// capture of its output, and running code as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args.h"
#include "report_bytes.h"
#include "settings.h"
#include "tuning.h"

/// The pattern the entry point builds for term, with or without -i.
inline std::string patternOf(const std::string& term, bool insensitive) {
  return (insensitive ? "(?i)(" : "(") + term + ")";
}

/// Where got first differs from want, with the bytes around it and the NUL
/// bytes of each, for a failure's message: outputs here run to megabytes.
inline std::string whereTheyDiffer(const std::string& got,
                                   const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  auto around = [at](const std::string& s) {
    size_t from = at > 40 ? at - 40 : 0;
    std::string part = s.substr(from, 120);
    for (char& c : part) {
      if (c == '\0') c = '@';
      if (c == '\x1b') c = '^';
    }
    return part;
  };
  auto nul = [](const std::string& s) {
    return std::count(s.begin(), s.end(), '\0');
  };
  std::ostringstream m;
  m << "first difference at byte " << at << " (" << nul(got) << " NUL, want "
    << nul(want) << ")\n got  [" << around(got) << "]\n want [" << around(want)
    << "]";
  return m.str();
}

/// A unique directory under /tmp, removed with everything below it.
// Sets tuning for one test and puts it back after, with the settings, so
// that no later test runs with its sizes.
struct TuningFor : SettingsScope {
  explicit TuningFor(void (*set)(Tuning&)) { set(tuning); }
};

// TMPDIR set (or, for null, unset) for one scope, put back after.
struct TmpDirFor {
  explicit TmpDirFor(const char* dir) {
    if (const char* was = getenv("TMPDIR")) saved = was;
    if (dir) setenv("TMPDIR", dir, 1);
  }
  TmpDirFor(const TmpDirFor&) = delete;
  TmpDirFor& operator=(const TmpDirFor&) = delete;
  ~TmpDirFor() {
    if (saved) {
      setenv("TMPDIR", saved->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> saved;
};

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/wev-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    chmod(root_.c_str(), 0755);  // lets an unprivileged user in
  }
  ~TempTree() {
    // Restore permissions first so that removal can descend everywhere.
    nftw(
        root_.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) {
          if (type == FTW_D || type == FTW_DNR) chmod(p, 0755);
          (void)st;
          return 0;
        },
        64, FTW_PHYS);
    nftw(
        root_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
          return remove(p);
        },
        64, FTW_DEPTH | FTW_PHYS);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Path() const { return root_; }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  void Dir(const std::string& rel) {
    std::string p = root_;
    size_t pos = 0;
    while (pos != std::string::npos) {
      size_t slash = rel.find('/', pos);
      p = root_ + "/" + rel.substr(0, slash);
      mkdir(p.c_str(), 0755);
      pos = slash == std::string::npos ? slash : slash + 1;
    }
  }
  void File(const std::string& rel, const std::string& content) {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) Dir(rel.substr(0, slash));
    FILE* f = std::fopen(At(rel).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  void Link(const std::string& rel, const std::string& target) {
    symlink(target.c_str(), At(rel).c_str());
  }
  void Fifo(const std::string& rel) { mkfifo(At(rel).c_str(), 0644); }
  /// A bound UNIX socket; returns its descriptor, for the caller to close.
  int Socket(const std::string& rel) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", At(rel).c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      std::abort();
    return s;
  }
  void Mode(const std::string& rel, mode_t mode) {
    chmod(At(rel).c_str(), mode);
  }

 private:
  std::string root_;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
  long maxRssKb = 0;
  size_t outBytes = 0;     // all bytes written to stdout, kept or not
  uint64_t readBytes = 0;  // what the child's reads returned (rchar)
};

/// The bytes the process pid has had from its reads, from /proc (0 where it
/// can't be read): a zombie's count still stands.
inline uint64_t bytesRead(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
  if (!f) return 0;
  unsigned long long n = 0;
  if (std::fscanf(f, "rchar: %llu", &n) != 1) n = 0;
  std::fclose(f);
  return n;
}

struct RunOptions {
  std::optional<std::string> input;  // stdin data; nullopt means /dev/null
  // Or stdin from a pipe that this writes into (from a thread of its own).
  std::function<void(int fd)> feed;
  std::vector<std::string> env;  // "NAME=VALUE" set in the child
  std::string inputFile;         // or stdin opened from this file
  int inputFd = -1;              // or stdin shared with this descriptor
  bool stdinClosed = false;      // or no descriptor 0 at all
  std::string cwd;
  bool unprivileged = false;  // run as nobody (uid and gid 65534)
  uid_t uid = 65534;          // ... or as this user
  bool stdoutClosed = false;  // start with descriptor 1 closed
  size_t keepOut =
      SIZE_MAX;  // keep at most this much of stdout, count the rest
  size_t closeOutAfter = SIZE_MAX;  // stop reading stdout after this much
  std::string stdoutFile;  // or stdout opened for writing from this file
  rlim_t fileSizeLimit = RLIM_INFINITY;    // RLIMIT_FSIZE of the child
  rlim_t descriptorLimit = RLIM_INFINITY;  // RLIMIT_NOFILE of the child
  rlim_t stackLimit = RLIM_INFINITY;       // RLIMIT_STACK of the child
  rlim_t addressLimit = RLIM_INFINITY;     // RLIMIT_AS of the child
  // RLIMIT_NPROC of the child: it counts the user's threads, so it refuses
  // threads only to an unprivileged child.
  rlim_t processLimit = RLIM_INFINITY;
  std::vector<int>
      inherited;  // descriptors the child starts with, on /dev/null
};

/// Takes every regular file below dir out of the page cache (written back
/// first) and, where this process may (root), the kernel's unused names and
/// inodes out of its caches, so that the next search of dir waits for the
/// disk at each name and each read.
inline void dropFromCaches(const std::string& dir) {
  nftw(
      dir.c_str(),
      [](const char* path, const struct stat* st, int kind, FTW*) {
        if (kind != FTW_F || !S_ISREG(st->st_mode)) return 0;
        int fd = open(path, O_RDONLY);
        if (fd < 0) return 0;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
        return 0;
      },
      16, FTW_PHYS);
  sync();
  if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    std::fputs("2\n", f);
    std::fclose(f);
  }
}

/// Whether this process can switch to an unprivileged user (it is root).
inline bool canDropPrivileges() { return geteuid() == 0; }

inline void dropPrivileges(uid_t uid = 65534) {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    _exit(127);
  }
}

/// Runs the built wev with args, capturing stdout and stderr exactly.
inline RunResult runWev(const std::vector<std::string>& args,
                        const RunOptions& opt = {}) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
  const bool piped = opt.input || opt.feed;
  if (piped && pipe(inPipe) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    int in = piped                    ? inPipe[0]
             : opt.inputFd >= 0       ? opt.inputFd
             : !opt.inputFile.empty() ? open(opt.inputFile.c_str(), O_RDONLY)
                                      : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (opt.stdinClosed) close(0);
    dup2(outPipe[1], 1);
    if (opt.stdoutClosed) close(1);
    if (!opt.stdoutFile.empty()) {
      int out =
          open(opt.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) _exit(127);
      dup2(out, 1);
      close(out);
    }
    if (opt.fileSizeLimit != RLIM_INFINITY) {
      struct rlimit lim = {opt.fileSizeLimit, opt.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
    }
    dup2(errPipe[1], 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (int fd : opt.inherited) {
      int null = open("/dev/null", O_RDONLY);
      if (null != fd && (dup2(null, fd) != fd || close(null) != 0)) _exit(127);
    }
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
    for (auto [resource, value] :
         {std::pair{RLIMIT_NOFILE, opt.descriptorLimit},
          std::pair{RLIMIT_NPROC, opt.processLimit},
          std::pair{RLIMIT_STACK, opt.stackLimit},
          std::pair{RLIMIT_AS, opt.addressLimit}}) {
      struct rlimit lim = {value, value};
      if (value != RLIM_INFINITY && setrlimit(resource, &lim) != 0) _exit(127);
    }
    if (opt.unprivileged) dropPrivileges(opt.uid);
    for (const std::string& e : opt.env) putenv(const_cast<char*>(e.c_str()));
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("wev"));
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(WEV_BINARY, argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  std::thread writer;
  if (opt.feed) {
    close(inPipe[0]);
    writer = std::thread([fd = inPipe[1], feed = opt.feed] {
      signal(SIGPIPE, SIG_IGN);
      feed(fd);
      close(fd);
    });
  } else if (opt.input) {
    close(inPipe[0]);
    writer = std::thread([fd = inPipe[1], data = *opt.input] {
      signal(SIGPIPE, SIG_IGN);
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  RunResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    poll(fds, 2, -1);
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        if (k == 0) r.outBytes += static_cast<size_t>(n);
        if (k == 1 || r.out.size() < opt.keepOut) {
          sinks[k]->append(buf, static_cast<size_t>(n));
        }
        if (k == 1 || r.outBytes < opt.closeOutAfter) continue;
      }
      close(fds[k].fd);
      fds[k].fd = -1;
      --open;
    }
  }
  if (writer.joinable()) writer.join();
  int ws = 0;
  struct rusage ru {};
  // Ended but not yet reaped, its counts are still there to read.
  siginfo_t info;
  if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0) {
    r.readBytes = bytesRead(pid);
  }
  wait4(pid, &ws, 0, &ru);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.maxRssKb = ru.ru_maxrss;
  return r;
}

/// Runs fn in a child process as nobody and returns what it returned.
inline std::string runAsNobody(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dropPrivileges();
    std::string s = fn();
    ssize_t n = write(p[1], s.data(), s.size());
    _exit(n == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  close(p[1]);
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) s.append(buf, n);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return s;
}

/// Captures what is written to descriptor fd (1 or 2) while fn runs.
template <typename F>
std::string outputOf(int fd, F fn) {
  std::fflush(fd == 1 ? stdout : stderr);
  int saved = dup(fd);
  char path[] = "/tmp/wev-capture-XXXXXX";
  int tmp = mkstemp(path);
  dup2(tmp, fd);
  fn();
  dup2(saved, fd);
  close(saved);
  std::string s;
  char buf[4096];
  lseek(tmp, 0, SEEK_SET);
  for (ssize_t n; (n = read(tmp, buf, sizeof buf)) > 0;) s.append(buf, n);
  close(tmp);
  unlink(path);
  return s;
}

/// What fn writes to descriptor fd, through a pipe (which a regular file's
/// capture is not: wev treats its own output file apart), drained as it
/// comes.
template <typename F>
std::string pipedOutputOf(int fd, F fn) {
  std::fflush(fd == 1 ? stdout : stderr);
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  std::string s;
  std::thread drain([&] {
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) s.append(buf, n);
  });
  int saved = dup(fd);
  dup2(p[1], fd);
  close(p[1]);
  fn();
  dup2(saved, fd);  // the pipe's last writer is gone: the drain ends
  close(saved);
  drain.join();
  close(p[0]);
  return s;
}

/// The usage text as wev prints it when started as `program`: its flag
/// table's (tests/flags_test.cc pins the layout).
inline std::string wevUsage(const std::string& program) {
  return usageText(flagTable(), program);
}

/// Replaces the time stamp at the start of each line with "<time>", after
/// checking it has the form YYYY/MM/DD HH:MM:SS.
inline std::string maskStamps(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string line =
        log.substr(pos, nl == std::string::npos ? nl : nl - pos + 1);
    bool stamped = line.size() >= 20;
    const char* shape = "dddd/dd/dd dd:dd:dd ";
    for (size_t k = 0; stamped && k < 20; ++k) {
      stamped = shape[k] == 'd' ? (line[k] >= '0' && line[k] <= '9')
                                : line[k] == shape[k];
    }
    out += stamped ? "<time> " + line.substr(20) : line;
    pos = nl == std::string::npos ? log.size() : nl + 1;
  }
  return out;
}
