// Writing whole blocks to a descriptor. Tested through tests/e2e_test.cc.
#pragma once

#include <string_view>

/// Writes all of data to fd, retrying after EINTR and short writes. Other
/// failures are dropped: a closed pipe ends the process by SIGPIPE instead.
void writeAll(int fd, std::string_view data);
