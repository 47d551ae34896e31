#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrin::platform {

void fill_random(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Only ENOSYS or a bad pointer get here; there is no random source to fall back on.
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

std::uint32_t random_u32() {
  std::uint8_t bytes[4];
  fill_random(bytes);
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace tavrin::platform
