#pragma once
// The temporary folder of one extraction, beside the engine folder, and the removal of
// those that installations which never ended left behind.
#include <filesystem>

#include "base/expected.h"
#include "platform/unique_fd.h"

namespace tavrin::engine {

class ExtractionFolder {
 public:
  // A new folder ".tmp" and six random letters or digits inside `parent` (another name
  // when one is taken), locked for as long as this lives. Fails with the file system's
  // text.
  static Result<ExtractionFolder> create(const std::filesystem::path& parent);

  ExtractionFolder(ExtractionFolder&& other) noexcept;
  ExtractionFolder& operator=(ExtractionFolder&&) = delete;
  // Removes the folder with everything still in it, unless remove() did; what stays is
  // left to the next installation's sweep (remove_abandoned_extraction_folders).
  ~ExtractionFolder();

  const std::filesystem::path& path() const { return path_; }

  // Removes the folder now, with everything in it, however deep (remove_folder_tree),
  // while it is still locked; fails as remove_folder_tree does when something stays,
  // which the next installation's sweep tries again.
  Result<void> remove();

 private:
  ExtractionFolder(std::filesystem::path path, platform::UniqueFd lock);

  std::filesystem::path path_;
  platform::UniqueFd lock_;
};

// Removes every temporary extraction folder in `parent` that no living extraction holds:
// what an installation left when its process was killed, or the machine lost power,
// midway, and what a removal before left (a mount point inside, another user's folder).
// Run under the engine-setup lock; the folder's own lock keeps another process of the
// same user that installs into the same data folder at this moment safe. Nothing else is
// touched (other names, links, files), and failures are ignored: a leftover only takes
// room, and the next installation tries again. A tree of any depth goes, even one that
// an older version unpacked before folders were bounded, under a low open-file limit.
void remove_abandoned_extraction_folders(const std::filesystem::path& parent);

}  // namespace tavrin::engine
