// Writing whole blocks to a descriptor. Tested through tests/e2e_test.cc.
#pragma once

#include <cstddef>
#include <string_view>

/// The number of CPUs this process may run on (its affinity, as taskset or
/// a container sets it), at least 1.
size_t usableCores();

/// Writes all of data to fd, retrying after EINTR and short writes. Other
/// failures are dropped: a closed pipe ends the process by SIGPIPE instead.
void writeAll(int fd, std::string_view data);
