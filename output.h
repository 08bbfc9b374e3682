// Writing whole blocks to a descriptor. Tested by tests/output_test.cc.
#pragma once

#include <string_view>

/// Writes all of data to fd, retrying after EINTR and short writes, and
/// waiting where a non-blocking fd is full. Returns false, with errno set,
/// when a write fails.
bool writeAll(int fd, std::string_view data);
