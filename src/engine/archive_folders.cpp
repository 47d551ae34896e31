#include "engine/archive_folders.h"

namespace tavrin::engine {

ArchiveFolders::ArchiveFolders() : made_{true} {}

std::string ArchiveFolders::key(Id parent, const std::string& name) {
  std::string key(sizeof parent, '\0');
  for (std::size_t i = 0; i < sizeof parent; ++i) key[i] = static_cast<char>((parent >> (8 * i)) & 0xff);
  key += name;
  return key;
}

std::optional<ArchiveFolders::Id> ArchiveFolders::add(const std::filesystem::path& relative) {
  Id folder = kTop;
  std::size_t depth = 0;
  for (const std::filesystem::path& component : relative) {
    if (++depth > kMaxFolderDepth) return std::nullopt;
    auto [it, added] = by_parent_and_name_.try_emplace(key(folder, component.native()), 0);
    if (added) {
      if (count() == kMaxArchiveFolders) {
        by_parent_and_name_.erase(it);
        return std::nullopt;
      }
      it->second = static_cast<Id>(made_.size());
      made_.push_back(false);
    }
    folder = it->second;
  }
  return folder;
}

std::optional<ArchiveFolders::Id> ArchiveFolders::find(Id parent, const std::string& name) const {
  const auto it = by_parent_and_name_.find(key(parent, name));
  if (it == by_parent_and_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin::engine
