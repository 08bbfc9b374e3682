// The diagnostic log.
#include "log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "output.h"

void logLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min, t.tm_sec);
  // On the stack where it fits: the line saying memory ran out must not
  // need any.
  char buf[1024];
  if (static_cast<size_t>(n) + message.size() + 1 <= sizeof buf) {
    std::memcpy(buf, stamp, static_cast<size_t>(n));
    std::memcpy(buf + n, message.data(), message.size());
    buf[n + message.size()] = '\n';
    writeAll(STDERR_FILENO, std::string_view(buf, n + message.size() + 1));
    return;
  }
  std::string line(stamp, static_cast<size_t>(n));
  line.append(message);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}
