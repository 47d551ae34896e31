#include "engine/extraction_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/folder_removal.h"
#include "platform/os_error.h"
#include "platform/random.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNamePrefix = ".tmp";
constexpr std::size_t kRandomCharacters = 6;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names that are tried before giving up on a crowded folder.
constexpr int kNameAttempts = 64;

std::string random_alphanumerics(std::size_t count) {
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

bool is_extraction_folder_name(std::string_view name) {
  return name.size() == kNamePrefix.size() + kRandomCharacters && name.starts_with(kNamePrefix) &&
         name.substr(kNamePrefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

// The folder at `path` (not a link to one), locked without waiting; nothing when another
// holds it or it is no folder.
platform::UniqueFd lock_folder(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

}  // namespace

Result<ExtractionFolder> ExtractionFolder::create(const fs::path& parent) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = parent / (std::string(kNamePrefix) + random_alphanumerics(kRandomCharacters));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      platform::UniqueFd lock = lock_folder(candidate);
      if (!lock) {  // a sweep of another process took it in this instant
        std::string text = platform::last_os_error_text();
        ::rmdir(candidate.c_str());
        return fail(std::move(text));
      }
      return ExtractionFolder(std::move(candidate), std::move(lock));
    }
    if (errno != EEXIST || attempt + 1 == kNameAttempts) return fail(platform::last_os_error_text());
  }
}

ExtractionFolder::ExtractionFolder(fs::path path, platform::UniqueFd lock)
    : path_(std::move(path)), lock_(std::move(lock)) {}

ExtractionFolder::ExtractionFolder(ExtractionFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

ExtractionFolder::~ExtractionFolder() { (void)remove(); }

Result<void> ExtractionFolder::remove() {
  if (path_.empty()) return {};
  // Still locked: no sweep of another process takes it meanwhile. Whatever its depth, the
  // removal holds a few descriptors only, so a low open-file limit cannot leave it behind.
  auto removed = remove_folder_tree(std::exchange(path_, {}));
  lock_.reset();
  return removed;
}

void remove_abandoned_extraction_folders(const fs::path& parent) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (is_extraction_folder_name(it->path().filename().native())) found.push_back(it->path());
  }
  for (const fs::path& folder : found) {
    const platform::UniqueFd lock = lock_folder(folder);
    if (!lock) continue;  // a living extraction's, or no folder of ours
    (void)remove_folder_tree(folder);
  }
}

}  // namespace tavrin::engine
