#pragma once
// Copies what is left to read of one open file into another.
#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace nr::platform::detail {

// Reads `in` to its end and writes every byte to `out`; errno on failure.
inline int copyBytes(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buffer + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      off += w;
    }
  }
}

}  // namespace nr::platform::detail
