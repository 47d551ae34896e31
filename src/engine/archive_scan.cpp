#include "engine/archive_scan.h"

#include <algorithm>
#include <optional>

namespace tavrin::engine {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 0xffff;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kEntryHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The extra field that holds an entry's 64-bit sizes and offset.
constexpr std::uint64_t kZip64ExtraId = 0x0001;
// A 32-bit field holding this says: the value is in the zip64 extra field.
constexpr std::uint64_t kInZip64Extra = 0xffffffff;
// How far from the end the reader looks for end records: the largest comment, the
// record itself and room for a zip64 locator before it.
constexpr std::size_t kSearchWindow = kMaxCommentSize + kEndRecordSize + kZip64LocatorSize;

using Reading = Expected<std::vector<StoredEntry>, ArchiveRefusal>;

Unexpected<ArchiveRefusal> refused(ArchiveRefusal why) { return Unexpected(why); }

// Little-endian fields, read only inside the bounds of `bytes`.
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

// Fills in the values that the entry keeps in its zip64 extra field: each 32-bit field
// holding the mark has its 64-bit value there, in this order. False when a value that is
// needed is not there.
bool read_zip64_extra(std::string_view extra, StoredEntry& entry) {
  std::uint64_t at = 0;
  while (extra.size() - at >= 4) {
    const std::uint64_t id = *field(extra, at, 2);
    const std::uint64_t length = *field(extra, at + 2, 2);
    if (extra.size() - at - 4 < length) return false;
    if (id == kZip64ExtraId) {
      const std::string_view values = extra.substr(at + 4, length);
      std::uint64_t next = 0;
      for (std::uint64_t* value : {&entry.size, &entry.compressed_size, &entry.header_offset}) {
        if (*value != kInZip64Extra) continue;
        const auto wide = field(values, next, 8);
        if (!wide) return false;
        *value = *wide;
        next += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// Whether every entry's local header and data lie before the central directory, apart
// from every other entry's.
bool entries_lie_apart(std::string_view bytes, const std::vector<StoredEntry>& entries, std::uint64_t directory) {
  struct Span {
    std::uint64_t begin;
    std::uint64_t end;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (const StoredEntry& entry : entries) {
    const std::uint64_t header = entry.header_offset;
    if (header > directory || directory - header < kLocalHeaderSize) return false;
    if (!signature_at(bytes, header, kLocalHeaderSignature)) return false;
    const std::uint64_t name_and_extra = *field(bytes, header + 26, 2) + *field(bytes, header + 28, 2);
    const std::uint64_t data = header + kLocalHeaderSize + name_and_extra;
    if (data > directory || directory - data < entry.compressed_size) return false;
    spans.push_back({header, data + entry.compressed_size});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i - 1].end > spans[i].begin) return false;
  }
  return true;
}

// The entries of the central directory that the end record at `at` describes, when that
// record, its directory and the entries' local data hold together exactly.
Reading read_directory(std::string_view bytes, std::size_t at) {
  const auto disk = field(bytes, at + 4, 2);
  const auto directory_disk = field(bytes, at + 6, 2);
  const auto on_disk = field(bytes, at + 8, 2);
  Directory directory{*field(bytes, at + 16, 4), *field(bytes, at + 12, 4), *field(bytes, at + 10, 2), at};
  if (*disk != 0 || *directory_disk != 0 || *on_disk != directory.count) return refused(ArchiveRefusal::inconsistent);
  if (at >= kZip64LocatorSize && signature_at(bytes, at - kZip64LocatorSize, kZip64LocatorSignature)) {
    auto wide = zip64_directory(bytes, at, directory);
    if (!wide) return refused(ArchiveRefusal::inconsistent);
    directory = *wide;
  } else if (directory.size == 0xffffffff || directory.offset == 0xffffffff) {
    // Marks of zip64 values without their record. (A count of 0xffff is what it says:
    // writers mark it only from 65,536 entries on.)
    return refused(ArchiveRefusal::inconsistent);
  }
  // The directory fills the space before the record that follows it, without a gap.
  if (directory.offset > directory.end || directory.end - directory.offset != directory.size)
    return refused(ArchiveRefusal::inconsistent);
  if (directory.count > kMaxArchiveEntries) return refused(ArchiveRefusal::too_many_entries);

  std::vector<StoredEntry> entries;
  std::uint64_t entry = directory.offset;
  while (entry < directory.end) {
    if (directory.end - entry < kEntryHeaderSize || !signature_at(bytes, entry, kEntrySignature))
      return refused(ArchiveRefusal::inconsistent);
    const std::uint64_t name_length = *field(bytes, entry + 28, 2);
    const std::uint64_t extra_length = *field(bytes, entry + 30, 2);
    const std::uint64_t comment_length = *field(bytes, entry + 32, 2);
    const std::uint64_t length = kEntryHeaderSize + name_length + extra_length + comment_length;
    if (directory.end - entry < length || entries.size() == directory.count)
      return refused(ArchiveRefusal::inconsistent);
    StoredEntry stored{std::string(bytes.substr(entry + kEntryHeaderSize, name_length)), *field(bytes, entry + 42, 4),
                       *field(bytes, entry + 20, 4), *field(bytes, entry + 24, 4),
                       static_cast<std::uint32_t>(*field(bytes, entry + 16, 4))};
    const bool wide = stored.size == kInZip64Extra || stored.compressed_size == kInZip64Extra ||
                      stored.header_offset == kInZip64Extra;
    if (wide && !read_zip64_extra(bytes.substr(entry + kEntryHeaderSize + name_length, extra_length), stored))
      return refused(ArchiveRefusal::inconsistent);
    entries.push_back(std::move(stored));
    entry += length;
  }
  if (entries.size() != directory.count || !entries_lie_apart(bytes, entries, directory.offset))
    return refused(ArchiveRefusal::inconsistent);
  return entries;
}

// Whether the reader would begin to read a central directory for the end record at
// `at`: its disk numbers are zero, its two counts agree and the directory it names ends
// before it (for each such record the reader sets up a table as large as its count, and
// thousands of them in a comment keep it busy for a minute); or a zip64 locator stands
// before it; or its directory offset names a directory entry. Loose on purpose: what the
// reader might accept must not go unnoticed.
bool reader_would_read(std::string_view bytes, std::size_t at) {
  if (at >= kZip64LocatorSize && signature_at(bytes, at - kZip64LocatorSize, kZip64LocatorSignature)) return true;
  const std::uint64_t offset = *field(bytes, at + 16, 4);
  if (signature_at(bytes, offset, kEntrySignature)) return true;
  const bool first_disk = *field(bytes, at + 4, 4) == 0;
  const bool counts_agree = *field(bytes, at + 8, 2) == *field(bytes, at + 10, 2);
  return first_disk && counts_agree && offset + *field(bytes, at + 12, 4) <= at;
}

}  // namespace

Expected<std::vector<StoredEntry>, ArchiveRefusal> scan_archive(std::string_view archive) {
  if (archive.size() < kEndRecordSize) return refused(ArchiveRefusal::not_a_zip);
  const std::size_t last = archive.size() - kEndRecordSize;
  const std::size_t first = archive.size() > kSearchWindow ? archive.size() - kSearchWindow : 0;
  // The one record that may be the archive's end, with what its directory reads as.
  std::optional<Reading> reading;
  for (std::size_t at = first; at <= last; ++at) {
    if (!signature_at(archive, at, kEndSignature)) continue;
    const bool comment_reaches_the_end = *field(archive, at + 20, 2) == archive.size() - at - kEndRecordSize;
    if (comment_reaches_the_end) {
      auto directory = read_directory(archive, at);
      if (!directory && !reader_would_read(archive, at)) continue;  // nothing leads from it
      if (reading) return refused(ArchiveRefusal::not_one_reading);
      reading = std::move(directory);
    } else if (reader_would_read(archive, at)) {
      return refused(ArchiveRefusal::not_one_reading);  // one the reader might prefer
    }
  }
  if (!reading) return refused(ArchiveRefusal::not_a_zip);
  return std::move(*reading);
}

std::string as_reader_shows(std::string_view stored) {
  std::string shown(stored);
  std::replace(shown.begin(), shown.end(), '\0', ' ');
  return shown;
}

}  // namespace tavrin::engine
