#include "engine/zip_name_bytes.h"

#include <algorithm>
#include <cstdint>

namespace tavrin::engine {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 0xffff;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kEntryHeaderSize = 46;
// How far from the end the reader looks for end records: the largest comment, the
// record itself and room for a zip64 locator before it.
constexpr std::size_t kSearchWindow = kMaxCommentSize + kEndRecordSize + kZip64LocatorSize;

// Little-endian fields, read only inside the archive's bounds.
std::optional<std::uint64_t> field(std::string_view bytes, std::uint64_t at, std::size_t width) {
  if (at > bytes.size() || bytes.size() - at < width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

bool signature_at(std::string_view bytes, std::uint64_t at, std::uint32_t signature) {
  auto value = field(bytes, at, 4);
  return value && *value == signature;
}

// Where the central directory lies and how many entries it holds.
struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint64_t end = 0;  // the record that follows it
};

// The zip64 values named by the locator right before the end record at `at`; nothing when
// they do not hold together or disagree with the end record's own fields.
std::optional<Directory> zip64_directory(std::string_view bytes, std::size_t at, const Directory& plain) {
  const std::size_t locator = at - kZip64LocatorSize;
  const auto locator_disk = field(bytes, locator + 4, 4);
  const auto record = field(bytes, locator + 8, 8);
  const auto disks = field(bytes, locator + 16, 4);
  if (!locator_disk || !record || !disks || *locator_disk != 0 || *disks > 1) return std::nullopt;
  if (*record > locator || locator - *record < kZip64EndRecordSize || !signature_at(bytes, *record, kZip64EndSignature))
    return std::nullopt;
  const auto record_size = field(bytes, *record + 4, 8);
  const auto disk = field(bytes, *record + 16, 4);
  const auto directory_disk = field(bytes, *record + 20, 4);
  const auto on_disk = field(bytes, *record + 24, 8);
  const auto count = field(bytes, *record + 32, 8);
  const auto size = field(bytes, *record + 40, 8);
  const auto offset = field(bytes, *record + 48, 8);
  // The record (with any extensible data) ends where the locator begins.
  if (!record_size || *record_size != locator - *record - 12) return std::nullopt;
  if (*disk != 0 || *directory_disk != 0 || *on_disk != *count) return std::nullopt;
  // A field of the end record holds its all-ones mark or the same value.
  if ((plain.count != 0xffff && plain.count != *count) || (plain.size != 0xffffffff && plain.size != *size) ||
      (plain.offset != 0xffffffff && plain.offset != *offset))
    return std::nullopt;
  return Directory{*offset, *size, *count, *record};
}

// The names of the central directory that the end record at `at` describes, when that
// record and its directory hold together exactly.
std::optional<std::vector<std::string>> read_directory(std::string_view bytes, std::size_t at) {
  const auto disk = field(bytes, at + 4, 2);
  const auto directory_disk = field(bytes, at + 6, 2);
  const auto on_disk = field(bytes, at + 8, 2);
  Directory directory{*field(bytes, at + 16, 4), *field(bytes, at + 12, 4), *field(bytes, at + 10, 2), at};
  if (*disk != 0 || *directory_disk != 0 || *on_disk != directory.count) return std::nullopt;
  if (at >= kZip64LocatorSize && signature_at(bytes, at - kZip64LocatorSize, kZip64LocatorSignature)) {
    auto wide = zip64_directory(bytes, at, directory);
    if (!wide) return std::nullopt;
    directory = *wide;
  } else if (directory.count == 0xffff || directory.size == 0xffffffff || directory.offset == 0xffffffff) {
    return std::nullopt;  // marks of zip64 values without their record
  }
  // The directory fills the space before the record that follows it, without a gap.
  if (directory.offset > directory.end || directory.end - directory.offset != directory.size) return std::nullopt;

  std::vector<std::string> names;
  std::uint64_t entry = directory.offset;
  while (entry < directory.end) {
    if (directory.end - entry < kEntryHeaderSize || !signature_at(bytes, entry, kEntrySignature)) return std::nullopt;
    const std::uint64_t name_length = *field(bytes, entry + 28, 2);
    const std::uint64_t extra_length = *field(bytes, entry + 30, 2);
    const std::uint64_t comment_length = *field(bytes, entry + 32, 2);
    const std::uint64_t length = kEntryHeaderSize + name_length + extra_length + comment_length;
    if (directory.end - entry < length) return std::nullopt;
    names.emplace_back(bytes.substr(entry + kEntryHeaderSize, name_length));
    entry += length;
  }
  if (names.size() != directory.count) return std::nullopt;
  return names;
}

// Whether the reader could take the end record at `at` for one: its directory offset
// names the start of a directory entry, or a zip64 locator stands before it. Loose on
// purpose: what the reader might accept must not go unnoticed.
bool could_lead_to_a_directory(std::string_view bytes, std::size_t at) {
  if (at >= kZip64LocatorSize && signature_at(bytes, at - kZip64LocatorSize, kZip64LocatorSignature)) return true;
  return signature_at(bytes, *field(bytes, at + 16, 4), kEntrySignature);
}

}  // namespace

std::optional<std::vector<std::string>> stored_entry_names(std::string_view archive) {
  if (archive.size() < kEndRecordSize) return std::nullopt;
  const std::size_t last = archive.size() - kEndRecordSize;
  const std::size_t first = archive.size() > kSearchWindow ? archive.size() - kSearchWindow : 0;
  std::optional<std::vector<std::string>> names;
  for (std::size_t at = first; at <= last; ++at) {
    if (!signature_at(archive, at, kEndSignature)) continue;
    const bool comment_reaches_the_end = *field(archive, at + 20, 2) == archive.size() - at - kEndRecordSize;
    auto directory = comment_reaches_the_end ? read_directory(archive, at) : std::nullopt;
    if (directory) {
      if (names) return std::nullopt;  // two readings
      names = std::move(directory);
    } else if (could_lead_to_a_directory(archive, at)) {
      return std::nullopt;  // one the reader might prefer
    }
  }
  return names;
}

std::string as_reader_shows(std::string_view stored) {
  std::string shown(stored);
  std::replace(shown.begin(), shown.end(), '\0', ' ');
  return shown;
}

}  // namespace tavrin::engine
