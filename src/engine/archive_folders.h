#pragma once
// The folders that an archive's entries make inside the staging folder, each kept once by
// its parent and its own name, and bounded like the archive's bytes and entries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/archive_scan.h"

namespace tavrin::engine {

// How deep a folder may lie inside the engine folder. The engine's own layout is a few
// levels deep (plugins and QML modules in folders of folders); 32 leaves it ample room,
// and keeps a path of the deepest folder within what the file system's calls take, while
// an archive of folders thousands of levels deep costs time and memory with the square of
// its depth wherever a path is formed, and outlasts a removal that opens every level.
inline constexpr std::size_t kMaxFolderDepth = 32;
// How many folders an archive may make, counting those that only a file's path names: as
// many as it may hold entries. The engine has a few dozen folders for hundreds of files;
// an archive of many short names, each a chain of folders, makes one folder of a few
// kilobytes on disk for every few bytes it holds, far past what its bytes budget allows.
inline constexpr std::size_t kMaxArchiveFolders = kMaxArchiveEntries;

class ArchiveFolders {
 public:
  using Id = std::uint32_t;
  // The staging folder itself.
  static constexpr Id kTop = 0;

  ArchiveFolders();

  // Takes in the folder `relative` (a place from archive_entry_path) and the folders above
  // it; gives its id (kTop for an empty path). Nothing when it lies deeper than
  // kMaxFolderDepth or makes the folders more than kMaxArchiveFolders.
  std::optional<Id> add(const std::filesystem::path& relative);

  // The folder `name` inside `parent`, when it was taken in.
  std::optional<Id> find(Id parent, const std::string& name) const;

  // Whether the folder was made on disk already (the top always is).
  bool made(Id folder) const { return made_[folder]; }
  void mark_made(Id folder) { made_[folder] = true; }

  // The folders taken in, the top not counted.
  std::size_t count() const { return made_.size() - 1; }

 private:
  // The key of `name` inside `parent`: the parent's id in four bytes, then the name.
  static std::string key(Id parent, const std::string& name);

  std::unordered_map<std::string, Id> by_parent_and_name_;
  std::vector<bool> made_;
};

}  // namespace tavrin::engine
