#include "engine/engine_extraction.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "engine/archive_entry_path.h"
#include "engine/engine_ready.h"
#include "engine/zip_name_bytes.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;

// Names of the temporary folder that are tried before giving up on a crowded folder.
constexpr int kTemporaryNameAttempts = 64;

auto fs_failure(const std::error_code& error) { return fail(platform::os_error_text(error.value())); }
auto last_failure() { return fail(platform::last_os_error_text()); }

std::string random_alphanumerics(std::size_t count) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 248 up are drawn again, so that every character is equally likely.
  constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabet.size();
  std::string text;
  while (text.size() < count) {
    std::uint8_t byte = 0;
    platform::fill_random({&byte, 1});
    if (byte < kUnbiasedLimit) text.push_back(kAlphabet[byte % kAlphabet.size()]);
  }
  return text;
}

Result<fs::path> make_temporary_dir(const fs::path& parent) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = parent / (".tmp" + random_alphanumerics(6));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST || attempt + 1 == kTemporaryNameAttempts) return last_failure();
  }
}

// Removes the temporary folder with what is still in it; a failure is ignored.
struct RemoveOnReturn {
  fs::path dir;
  ~RemoveOnReturn() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Creates (or truncates) the file and gives its descriptor. Nothing in the staging folder
// is a link, and a link in the last place is not followed all the same.
Result<platform::UniqueFd> create_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return last_failure();
  return fd;
}

// Flushed to disk before the folder becomes the engine: an engine that counts as
// installed is never changed again, so it must not be found half-written after a crash.
Result<void> finish_file(platform::UniqueFd fd) {
  if (::fdatasync(fd.get()) != 0 && errno != EINVAL) return last_failure();
  if (::close(fd.release()) != 0) return last_failure();
  return {};
}

struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

Result<ZipArchive> open_zip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

// Streams the entry's bytes into the file at `target`.
Result<void> extract_file(zip_file_t* entry, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return fs_failure(error);
  auto fd = create_file(target);
  if (!fd) return fail(std::move(fd).error());
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) return fail(zip_file_strerror(entry));
    if (got == 0) break;
    if (!write_all(fd->get(), buffer.data(), static_cast<std::size_t>(got))) return last_failure();
  }
  return finish_file(std::move(*fd));
}

// The one text the reader gives for an entry compressed by a method it cannot read.
std::string unsupported_method_text() {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_COMPNOTSUPP);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Only stored and deflated entries are read: the reader would inflate further methods
// (bzip2, xz and others, as it was built), which the engine's archive never uses.
bool supported_method(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_COMP_METHOD) == 0) return false;
  return stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE;
}

// Whether the reader's entries are those of the central directory found in the archive's
// own bytes, name for name (each NUL shown as the reader shows it).
bool reader_sees_the_stored_names(zip_t* archive, const std::vector<std::string>& stored) {
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(stored.size())) return false;
  for (std::size_t index = 0; index < stored.size(); ++index) {
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (name == nullptr || name != as_reader_shows(stored[index])) return false;
  }
  return true;
}

Result<void> extract_entries(zip_t* archive, std::string_view bytes, const fs::path& staging) {
  // The names are judged by their stored bytes, which only count when the reader reads
  // the same directory; an archive that can be read two ways is refused as a whole.
  const auto stored = stored_entry_names(bytes);
  if (!stored || !reader_sees_the_stored_names(archive, *stored)) return fail(std::string(kInvalidArchivePathMessage));
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto at = static_cast<zip_uint64_t>(index);
    ZipFile entry(zip_fopen_index(archive, at, 0));
    if (!entry) return fail(zip_strerror(archive));
    if (!supported_method(archive, at)) return fail(unsupported_method_text());
    const char* raw_name = zip_get_name(archive, at, 0);
    if (raw_name == nullptr) return fail(zip_strerror(archive));
    const std::string_view name(raw_name);
    if ((*stored)[at].find('\0') != std::string::npos) return fail(std::string(kInvalidArchivePathMessage));
    auto relative = archive_entry_path(name);
    if (!relative) return fail(std::string(kInvalidArchivePathMessage));
    const fs::path target = staging / *relative;
    if (is_folder_entry(name)) {
      std::error_code error;
      fs::create_directories(target, error);
      if (error) return fs_failure(error);
    } else if (auto written = extract_file(entry.get(), target); !written) {
      return written;
    }
  }
  return {};
}

Result<void> write_marker(const fs::path& path, const std::string& digest) {
  auto fd = create_file(path);
  if (!fd) return fail(std::move(fd).error());
  if (!write_all(fd->get(), digest.data(), digest.size())) return last_failure();
  return finish_file(std::move(*fd));
}

// The engine program runs on this system only when it may be executed: its owner gets
// the execute bit (no other file's attributes are touched).
Result<void> make_engine_program_executable(const fs::path& staging) {
  const fs::path program = staging / "Moonlight.exe";
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};  // the ready check reports it
  if (::chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) return last_failure();
  return {};
}

Result<void> sync_dir(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_failure();
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_failure();
  return {};
}

}  // namespace

Result<void> extract_engine_archive(fs::path engine_dir, std::string archive, std::string digest) {
  // The archive's bytes go when this returns, whatever the outcome.
  const std::string bytes = std::move(archive);
  const fs::path parent = engine_dir.parent_path();
  if (parent.empty()) return fail(std::string(kEngineDirUnavailableMessage));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fs_failure(error);

  auto temporary = make_temporary_dir(parent);
  if (!temporary) return fail(std::move(temporary).error());
  RemoveOnReturn cleanup{*temporary};
  const fs::path staging = *temporary / "contents";
  if (::mkdir(staging.c_str(), 0755) != 0) return last_failure();

  auto zip = open_zip(bytes);
  if (!zip) return fail(std::move(zip).error());
  if (auto extracted = extract_entries(zip->get(), bytes, staging); !extracted) return extracted;
  zip->reset();

  if (auto marked = write_marker(staging / ".verified-archive", digest); !marked) return marked;
  if (auto executable = make_engine_program_executable(staging); !executable) return executable;
  if (!check_engine_ready(staging)) return fail(std::string(kMissingEngineFilesMessage));

  // Never over an existing folder, even an empty one: what is in the way stays there.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, engine_dir.c_str(), RENAME_NOREPLACE) != 0)
    return last_failure();
  (void)sync_dir(parent);  // the engine is in place; a failed flush of its name changes nothing now
  return {};
}

}  // namespace tavrin::engine
