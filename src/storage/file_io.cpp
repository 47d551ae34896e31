#include "storage/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "platform/os_error.h"
#include "platform/place_mode.h"
#include "platform/unique_fd.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

std::error_code last_error() { return {errno, std::system_category()}; }

// Folders made for the program's data are the user's alone, as the XDG base-directory
// rules ask: under umask 000 another local user could otherwise rename a folder inside
// them (the streaming engine's among others) and plant one of their own.
constexpr mode_t kPrivateFolderMode = 0700;

// Closes now and reports the result: on some file systems a failed write only shows here.
std::error_code close_checked(UniqueFd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return last_error();
  return {};
}

// The pid in a sibling name "<stem>.<pid>-<n>.next" (or ".old"), or 0 when the name has
// another shape.
pid_t sibling_pid(std::string_view name, std::string_view stem) {
  const std::string_view suffix = name.ends_with(kNewSiblingSuffix) ? kNewSiblingSuffix : kOldSiblingSuffix;
  if (name.size() <= stem.size() + 1 + suffix.size() || !name.starts_with(stem) || name[stem.size()] != '.' ||
      !name.ends_with(suffix)) {
    return 0;
  }
  std::string_view middle = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size());
  const std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return 0;
  auto all_digits = [](std::string_view digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid_text = middle.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(middle.substr(dash + 1))) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || pid <= 0) return 0;
  return pid;
}

}  // namespace

std::string file_error_text(const std::error_code& error) { return platform::os_error_text(error.value()); }

fs::path sibling_path(const fs::path& target, std::string_view suffix) {
  static std::atomic<unsigned long long> counter{0};
  std::string name = target.stem().string();
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  name += suffix;
  return target.parent_path() / name;
}

std::error_code sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  // File systems that cannot flush a directory say EINVAL; there is nothing more to do there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_error();
  return {};
}

NewFileMode creation_mode(FileAccess access) {
  if (access == FileAccess::owner_only) return {0600, true};
  return {0666, false};
}

Expected<fs::path, std::error_code> write_sibling(const fs::path& target, std::string_view suffix,
                                                  std::string_view bytes, NewFileMode mode) {
  fs::path sibling;
  UniqueFd fd;
  for (int attempt = 0; attempt < 64 && !fd; ++attempt) {
    sibling = sibling_path(target, suffix);
    fd.reset(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.bits));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Unexpected(last_error());

  auto give_up = [&](std::error_code error) -> Expected<fs::path, std::error_code> {
    fd.reset();
    ::unlink(sibling.c_str());
    return Unexpected(error);
  };
  if (mode.whatever_the_umask && ::fchmod(fd.get(), mode.bits) != 0) return give_up(last_error());
  if (auto error = write_all(fd.get(), bytes)) return give_up(error);
  if (::fsync(fd.get()) != 0) return give_up(last_error());
  if (auto error = close_checked(fd)) return give_up(error);
  return sibling;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<std::string, std::error_code> read_at_most(int fd, std::size_t limit) {
  std::string bytes;
  char chunk[8192];
  while (bytes.size() < limit) {
    std::size_t want = std::min(sizeof chunk, limit - bytes.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(last_error());
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

Expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(last_error());
  return read_at_most(fd.get(), std::numeric_limits<std::size_t>::max());
}

Expected<std::string, FileReadRefusal> read_regular_file(const fs::path& path, std::size_t limit) {
  using Kind = FileReadRefusal::Kind;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Unexpected(FileReadRefusal{Kind::system, last_error()});
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Unexpected(FileReadRefusal{Kind::system, last_error()});
  if (!S_ISREG(opened.st_mode)) return Unexpected(FileReadRefusal{Kind::not_regular, {}, S_ISDIR(opened.st_mode)});
  if (opened.st_size < 0 || static_cast<std::uintmax_t>(opened.st_size) > limit) {
    return Unexpected(FileReadRefusal{Kind::too_large});
  }
  auto bytes = read_at_most(fd.get(), limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1);
  if (!bytes) return Unexpected(FileReadRefusal{Kind::system, bytes.error()});
  if (bytes->size() > limit) return Unexpected(FileReadRefusal{Kind::too_large});
  return std::move(bytes).value();
}

std::string refusal_text(const FileReadRefusal& refusal, std::string_view unusable) {
  switch (refusal.kind) {
    case FileReadRefusal::Kind::system:
      return file_error_text(refusal.error);
    case FileReadRefusal::Kind::not_regular:
      if (refusal.directory) return file_error_text(std::make_error_code(std::errc::is_a_directory));
      break;
    case FileReadRefusal::Kind::too_large:
      break;
  }
  return std::string(unusable);
}

Result<std::optional<std::string>> read_store_file(const fs::path& path, std::size_t limit,
                                                   std::string_view unusable) {
  auto bytes = read_regular_file(path, limit);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  const FileReadRefusal& refusal = bytes.error();
  if (refusal.kind == FileReadRefusal::Kind::system && refusal.error == std::errc::no_such_file_or_directory) {
    return std::optional<std::string>();
  }
  return fail(refusal_text(refusal, unusable));
}

void remove_stale_siblings(const fs::path& target) {
  const fs::path parent = target.parent_path();
  UniqueFd dir_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  // The listing gets its own descriptor: closedir closes it, the removals use the other.
  const int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (!dir) {
    ::close(listing_fd);
    return;
  }
  const std::string stem = target.stem().string();
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = sibling_pid(entry->d_name, stem);
    if (pid == 0 || pid == self) continue;
    // ESRCH: no process has this id. EPERM means one does (another user's), so it stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
  ::closedir(dir);
}

Result<void> create_directory_tree(const fs::path& dir) {
  // The missing folders, the innermost first; the walk up stops at the first that exists.
  std::vector<fs::path> missing;
  fs::path existing;
  for (fs::path folder = dir; !folder.empty();) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(file_error_text(std::make_error_code(std::errc::not_a_directory)));
      existing = folder;
      break;
    }
    if (errno != ENOENT) return fail(file_error_text(last_error()));
    missing.push_back(folder);
    fs::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = std::move(parent);
  }
  if (missing.empty()) return {};
  // Each folder is made in the one before through its descriptor, and its mode changed
  // through its own, opened without following a link: in a parent that others can write,
  // a link put in its place after it was made is refused, never followed to what it names.
  UniqueFd parent(::open(existing.empty() ? "." : existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail(file_error_text(last_error()));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string name = it->filename().native();
    if (name.empty()) continue;  // a trailing separator names the folder before it again
    UniqueFd made;
    if (::mkdirat(parent.get(), name.c_str(), kPrivateFolderMode) == 0) {
      // Opened as a place only: a umask that takes the owner's own bits (0477, 0777) leaves
      // the new folder unreadable, or closed, to its owner until its mode is set, and
      // reading it would be refused. A link at its name is "not a directory" here.
      made.reset(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made) {
        if (errno == ELOOP) return fail(file_error_text(std::make_error_code(std::errc::not_a_directory)));
        return fail(file_error_text(last_error()));
      }
      // Exactly the user's own, whatever the umask.
      if (!platform::set_mode_of_place(made.get(), kPrivateFolderMode)) return fail(file_error_text(last_error()));
    } else {
      if (errno != EEXIST) return fail(file_error_text(last_error()));
      // Made by someone else meanwhile: left as it is, when it is a folder.
      made.reset(::openat(parent.get(), name.c_str(), O_PATH | O_CLOEXEC));
      struct stat info {};
      if (!made || ::fstat(made.get(), &info) != 0) return fail(file_error_text(last_error()));
      if (!S_ISDIR(info.st_mode)) return fail(file_error_text(std::make_error_code(std::errc::not_a_directory)));
    }
    parent = std::move(made);
  }
  return {};
}

Result<void> replace_file_durably(const fs::path& target, std::string_view bytes,
                                  FileAccess access) {
  auto sibling = write_sibling(target, kNewSiblingSuffix, bytes, creation_mode(access));
  if (!sibling) return fail(file_error_text(sibling.error()));
  if (::rename(sibling->c_str(), target.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(sibling->c_str());
    return fail(file_error_text(error));
  }
  // The new content is in place; it counts once the directory entry is on disk as well.
  if (auto error = sync_directory(target.parent_path())) return fail(file_error_text(error));
  return {};
}

}  // namespace tavrin::storage
