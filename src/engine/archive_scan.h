#pragma once
// Our own reading of a zip archive's structure, made before the zip reader sees the
// archive at all.
//
// The reader picks the archive's end record by its own rules, which tolerate a great deal
// (bytes after the comment, several candidate records), and it reads a central directory
// for every candidate it finds in its search window: a comment packed with fake end
// records keeps it busy for minutes. And the reader shows a NUL byte in a stored name as a
// space, so names can only be judged in the archive's own bytes, which is worth something
// only if they come from the same central directory as the reader's.
//
// So this scan accepts one reading of the archive alone: exactly one end record whose
// comment reaches the archive's last byte and whose central directory fills the space
// right before it (or before its zip64 record), entry by entry; and no other record in
// the reader's search window that the reader would begin to read as one. Each entry's
// local header and data must lie before the central directory, apart from every other
// entry's: an archive whose entries share their bytes unpacks to far more than it holds.
// Only an archive read this way is handed to the reader; the extraction then compares
// the reader's entries with these, name for name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace tavrin::engine {

// The most entries an archive may hold: as many as an end record without zip64 can count.
inline constexpr std::size_t kMaxArchiveEntries = 65535;

struct StoredEntry {
  // The stored name, byte for byte.
  std::string name;
  // Where its local header begins.
  std::uint64_t header_offset = 0;
  std::uint64_t compressed_size = 0;
  // What the entry says it unpacks to.
  std::uint64_t size = 0;
  // The CRC-32 of what it unpacks to.
  std::uint32_t crc = 0;
};

enum class ArchiveRefusal {
  // No end record that leads anywhere.
  not_a_zip,
  // More than one reading, or one that the reader would take and this scan would not.
  not_one_reading,
  // The one end record's directory or entries do not hold together, or entries overlap.
  inconsistent,
  // More than kMaxArchiveEntries entries.
  too_many_entries,
};

// The entries of the archive's central directory, in its order (the reader's index
// order), when the archive reads that one way.
Expected<std::vector<StoredEntry>, ArchiveRefusal> scan_archive(std::string_view archive);

// `stored` as the zip reader shows it: each NUL byte a space.
std::string as_reader_shows(std::string_view stored);

}  // namespace tavrin::engine
