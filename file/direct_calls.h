// The calls a search makes for every file, made straight to the kernel: the
// C library's wrappers of open, read and close are cancellation points, and
// each wraps the call in two atomic updates of the thread's cancellation
// state, about 1.5 % of a warm search on two cores. No thread of wev is ever
// cancelled. Errors come back as from the wrappers: -1 and errno.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// The sanitizers follow descriptors and buffers through the wrappers (a
// descriptor closed by one thread and opened again by another is theirs to
// see): built with one, the calls go through the wrappers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WEV_WRAPPED_CALLS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WEV_WRAPPED_CALLS 1
#endif
#endif

namespace file {

#ifndef WEV_WRAPPED_CALLS

inline int OpenIn(int dirFd, const char* name, int flags) {
  return static_cast<int>(syscall(SYS_openat, dirFd, name, flags, 0));
}

inline ssize_t ReadAtOffset(int fd, void* to, size_t n, off_t at) {
  return syscall(SYS_pread64, fd, to, n, at);
}

/// preadv2 of one buffer with flags; at -1 reads at the file's offset.
inline ssize_t ReadWithFlags(int fd, void* to, size_t n, off_t at, int flags) {
  iovec v{to, n};
  // The offset goes as its low and high halves, as the kernel takes it.
  auto bits = static_cast<uint64_t>(at);
  return syscall(SYS_preadv2, fd, &v, 1, static_cast<long>(bits),
                 static_cast<long>(bits >> 32), flags);
}

inline int CloseDescriptor(int fd) {
  return static_cast<int>(syscall(SYS_close, fd));
}

#else

inline int OpenIn(int dirFd, const char* name, int flags) {
  return openat(dirFd, name, flags);
}
inline ssize_t ReadAtOffset(int fd, void* to, size_t n, off_t at) {
  return pread(fd, to, n, at);
}
inline ssize_t ReadWithFlags(int fd, void* to, size_t n, off_t at, int flags) {
  iovec v{to, n};
  return preadv2(fd, &v, 1, at, flags);
}
inline int CloseDescriptor(int fd) { return close(fd); }

#endif

}  // namespace file
