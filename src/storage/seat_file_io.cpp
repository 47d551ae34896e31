#include "storage/seat_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os_error.h"
#include "storage/file_io.h"

namespace tavrin::storage {
namespace {

constexpr const char* too_large_or_irregular = "This seat file is too large or is not a regular file.";
// The system calls end a name at its first NUL byte: a path holding one would name another
// file than the one whose extension was checked.
constexpr const char* nul_in_name = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The last name of a path, as a path library names it: empty components and "." are skipped.
std::string_view file_name(std::string_view path) {
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    return last;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool has_seat_file_extension(std::string_view path) {
  std::string_view name = file_name(path);
  if (name == ".." || name == ".") return false;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "tavrin-seat";
}

Result<std::string> read_seat_file(const std::string& path) {
  if (has_nul(path)) return fail(nul_in_name);
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return fail(platform::last_os_error_text());
  if (!S_ISREG(named.st_mode) || named.st_size > static_cast<off_t>(seat_file_size_limit)) {
    return fail(too_large_or_irregular);
  }
  // The name may lead elsewhere by now: what is opened is checked again.
  auto bytes = read_regular_file(path, seat_file_size_limit);
  if (!bytes) {
    if (bytes.error().kind == FileReadRefusal::Kind::system) return fail(file_error_text(bytes.error().error));
    return fail(too_large_or_irregular);
  }
  return std::move(bytes).value();
}

std::string seat_export_error(int error) {
  if (error == EEXIST) return "That seat file already exists. Choose a new file name.";
  return platform::os_error_text(error);
}

Result<void> create_seat_file(const std::string& path, std::string_view bytes) {
  if (has_nul(path)) return fail(nul_in_name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(seat_export_error(errno));

  int error = write_all(fd, bytes).value();
  struct stat created {};
  const bool know_created = ::fstat(fd, &created) == 0;
  if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
  if (error == 0) return {};

  // Remove the partial file, but only while the name still leads to the file made here.
  struct stat now {};
  if (know_created && ::lstat(path.c_str(), &now) == 0 && same_file(now, created)) {
    ::unlink(path.c_str());
  }
  return fail(platform::os_error_text(error));
}

}  // namespace tavrin::storage
