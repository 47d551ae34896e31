#include "gateway/gateway_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::gateway {
namespace {

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

std::filesystem::path gateway_lock_path(const std::filesystem::path& folder, std::uint16_t port) {
  return folder / ("gateway-" + std::to_string(port) + ".lock");
}

std::string GatewayRunning::message() const {
  std::string text = "Another gateway for port " + std::to_string(port) + " is running already";
  if (pid > 0) text += " (process " + std::to_string(pid) + ")";
  return text + ".";
}

Expected<platform::UniqueFd, GatewayRunning> lock_gateway_port(const std::filesystem::path& folder,
                                                                std::uint16_t port) {
  const auto path = gateway_lock_path(folder, port);
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return platform::UniqueFd();
  // A record lock (not flock) because the system tells who holds it. Tried twice: the
  // holder may end between the refused lock and the question.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_SETLK, &lock) == 0) return fd;
    if (errno != EAGAIN && errno != EACCES) return platform::UniqueFd();
    struct flock holder = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
      return Unexpected(GatewayRunning{static_cast<long>(holder.l_pid), port});
    }
  }
  return Unexpected(GatewayRunning{0, port});
}

}  // namespace tavrin::gateway
