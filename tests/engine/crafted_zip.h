#pragma once
// Byte-level changes to zip archives made by make_zip, for archives that no honest writer
// makes: fake end records, shared data, names that resolve alike, sizes that lie.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/zip_writer.h"

namespace tavrin::engine::testing {

// Fields of a central directory entry, from its start.
inline constexpr std::size_t kEntryMethod = 10;
inline constexpr std::size_t kEntryCrc = 16;
inline constexpr std::size_t kEntryCompressedSize = 20;
inline constexpr std::size_t kEntrySize = 24;
inline constexpr std::size_t kEntryNameLength = 28;
inline constexpr std::size_t kEntryExtraLength = 30;
inline constexpr std::size_t kEntryHeaderOffset = 42;
inline constexpr std::size_t kEntryHeaderSize = 46;
// Fields of a local header, from its start.
inline constexpr std::size_t kLocalMethod = 8;
inline constexpr std::size_t kLocalCrc = 14;
inline constexpr std::size_t kLocalCompressedSize = 18;
inline constexpr std::size_t kLocalSize = 22;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kEndRecordSize = 22;

inline std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}
inline void write_le(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
inline std::string le(std::size_t width, std::uint64_t value) {
  std::string bytes(width, '\0');
  write_le(bytes, 0, width, value);
  return bytes;
}

// The archive's central directory and end record (make_zip writes no comment and, below
// 65,535 entries, no zip64 records).
struct Layout {
  std::size_t end;
  std::size_t directory;
  std::size_t directory_size;
};
inline Layout layout_of(std::string_view archive) {
  const std::size_t end = archive.size() - kEndRecordSize;
  EXPECT_EQ(read_le(archive, end, 4), 0x06054b50u);
  return {end, read_le(archive, end + 16, 4), read_le(archive, end + 12, 4)};
}

// Where each central directory entry begins, in the directory's order.
inline std::vector<std::size_t> directory_entries(std::string_view archive) {
  const Layout layout = layout_of(archive);
  std::vector<std::size_t> entries;
  for (std::size_t at = layout.directory; at < layout.directory + layout.directory_size;) {
    entries.push_back(at);
    at += kEntryHeaderSize + read_le(archive, at + kEntryNameLength, 2) + read_le(archive, at + kEntryExtraLength, 2) +
          read_le(archive, at + 32, 2);
  }
  return entries;
}

// `archive` with `comment` as its archive comment.
inline std::string with_comment(std::string archive, const std::string& comment) {
  write_le(archive, layout_of(archive).end + 20, 2, comment.size());
  return archive + comment;
}

// An end record: `entries` entries, a directory of `size` bytes at `offset`, and a comment
// of `comment` bytes.
inline std::string end_record(std::uint64_t entries, std::uint64_t size, std::uint64_t offset, std::uint64_t comment,
                              std::uint64_t disks = 0) {
  return "PK\x05\x06" + le(4, disks) + le(2, entries) + le(2, entries) + le(4, size) + le(4, offset) + le(2, comment);
}

// `archive` with a comment of `count` end records; each one's comment reaches the end
// of the archive. `lead`: they describe the archive's own central directory, so the zip
// reader reads that directory once more for each; otherwise they lead nowhere but claim
// 65,535 entries, for which the reader sets up a table each time.
inline std::string with_fake_end_records(const std::string& archive, std::size_t count, bool lead) {
  const Layout layout = layout_of(archive);
  const std::size_t entries = read_le(archive, layout.end + 10, 2);
  std::string records;
  for (std::size_t k = 1; k <= count; ++k) {
    const std::size_t after = (count - k) * kEndRecordSize;
    records += lead ? end_record(entries, layout.directory_size, layout.directory, after)
                    : end_record(0xffff, 1, 1, after);
  }
  return with_comment(archive, records);
}

// A copy of the archive's central directory and an end record for it, as the archive's
// comment: a second reading of the archive. `edit` changes the copy.
inline std::string with_directory_in_comment(const std::string& archive,
                                             const std::function<void(std::string&)>& edit) {
  const Layout layout = layout_of(archive);
  std::string copy = archive.substr(layout.directory, layout.directory_size);
  edit(copy);
  std::string end = archive.substr(layout.end, kEndRecordSize);
  write_le(end, 16, 4, layout.end + kEndRecordSize);  // the copy starts the comment
  return with_comment(archive, copy + end);
}

// Every occurrence of `from` (names in local headers and the directory) replaced by `to`
// of the same length.
inline std::string renamed(std::string archive, std::string_view from, std::string_view to) {
  EXPECT_EQ(from.size(), to.size());
  for (std::size_t at = archive.find(from); at != std::string::npos; at = archive.find(from, at + to.size()))
    archive.replace(at, from.size(), to);
  return archive;
}

// Every "a#b" of the archive with a NUL for "#".
inline std::string with_nul_names(std::string archive, std::string_view marked) {
  for (std::size_t at = archive.find(marked); at != std::string::npos; at = archive.find(marked, at + 1))
    archive[at + marked.find('#')] = '\0';
  return archive;
}

// The entry at `index` declares `size` bytes unpacked, in its local header and in the
// directory.
inline std::string with_declared_size(std::string archive, std::size_t index, std::uint64_t size) {
  const std::size_t entry = directory_entries(archive).at(index);
  write_le(archive, entry + kEntrySize, 4, size);
  write_le(archive, read_le(archive, entry + kEntryHeaderOffset, 4) + kLocalSize, 4, size);
  return archive;
}

// The entry at `index` declares `size` bytes unpacked with the CRC-32 `crc`, in its local
// header and in the directory.
inline std::string with_declared_size_and_crc(std::string archive, std::size_t index, std::uint64_t size,
                                              std::uint32_t crc) {
  archive = with_declared_size(std::move(archive), index, size);
  const std::size_t entry = directory_entries(archive).at(index);
  write_le(archive, entry + kEntryCrc, 4, crc);
  write_le(archive, read_le(archive, entry + kEntryHeaderOffset, 4) + kLocalCrc, 4, crc);
  return archive;
}

// The entry at `index` stores no bytes under `method` (ZIP_CM_STORE or ZIP_CM_DEFLATE) but
// still declares its size and CRC-32; its data stays behind its header, unread.
inline std::string with_nothing_stored(std::string archive, std::size_t index, int method) {
  const std::size_t entry = directory_entries(archive).at(index);
  const std::size_t header = read_le(archive, entry + kEntryHeaderOffset, 4);
  write_le(archive, entry + kEntryMethod, 2, method);
  write_le(archive, header + kLocalMethod, 2, method);
  write_le(archive, entry + kEntryCompressedSize, 4, 0);
  write_le(archive, header + kLocalCompressedSize, 4, 0);
  return archive;
}

// The directory entry at `index` describes the data of the entry at `source` instead of
// its own (method, checksum, sizes, local header): two entries, one stream.
inline std::string sharing_data(std::string archive, std::size_t index, std::size_t source) {
  const auto entries = directory_entries(archive);
  for (std::size_t field : {kEntryMethod, kEntryCrc, kEntryCompressedSize, kEntrySize, kEntryHeaderOffset}) {
    const std::size_t width = field == kEntryMethod ? 2 : 4;
    write_le(archive, entries.at(index) + field, width, read_le(archive, entries.at(source) + field, width));
  }
  return archive;
}

// The entry at `index` keeps its sizes and local header offset in a zip64 extra field
// (the 32-bit fields marked), as writers do for large files. `offset_there`: false leaves
// the offset out of the field although it is marked.
inline std::string with_zip64_extra(const std::string& archive, std::size_t index, bool offset_there = true) {
  const Layout layout = layout_of(archive);
  const std::size_t entry = directory_entries(archive).at(index);
  std::string values =
      le(8, read_le(archive, entry + kEntrySize, 4)) + le(8, read_le(archive, entry + kEntryCompressedSize, 4));
  if (offset_there) values += le(8, read_le(archive, entry + kEntryHeaderOffset, 4));
  const std::string field = le(2, 0x0001) + le(2, values.size()) + values;

  std::string header = archive.substr(entry, kEntryHeaderSize);
  for (std::size_t marked : {kEntryCompressedSize, kEntrySize, kEntryHeaderOffset})
    write_le(header, marked, 4, 0xffffffff);
  const std::size_t name_length = read_le(archive, entry + kEntryNameLength, 2);
  const std::size_t extra_length = read_le(archive, entry + kEntryExtraLength, 2);
  write_le(header, kEntryExtraLength, 2, extra_length + field.size());
  const std::size_t extra_end = entry + kEntryHeaderSize + name_length + extra_length;

  std::string out = archive.substr(0, entry) + header +
                    archive.substr(entry + kEntryHeaderSize, name_length + extra_length) + field +
                    archive.substr(extra_end);
  write_le(out, layout.end + field.size() + 12, 4, layout.directory_size + field.size());
  return out;
}

// `archive` (as make_zip writes it, below 65,535 entries) with a zip64 end record and its
// locator that count `count` entries in its own central directory, and an end record that
// leaves the count to them: a few bytes that claim any number of entries.
inline std::string with_zip64_count(const std::string& archive, std::uint64_t count) {
  const Layout layout = layout_of(archive);
  const std::size_t record = layout.end;  // right after the directory
  const std::string zip64_end = "PK\x06\x06" + le(8, 44) + le(2, 45) + le(2, 45) + le(4, 0) + le(4, 0) +
                                le(8, count) + le(8, count) + le(8, layout.directory_size) + le(8, layout.directory);
  const std::string locator = "PK\x06\x07" + le(4, 0) + le(8, record) + le(4, 1);
  return archive.substr(0, record) + zip64_end + locator +
         end_record(0xffff, layout.directory_size, layout.directory, 0);
}

// An archive of `count` empty files named "f0", "f1"... (with zip64 records from 65,535
// entries on).
inline std::string archive_of(std::size_t count) {
  std::vector<tavrin::testing::ZipEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) entries.push_back({"f" + std::to_string(i), "", false});
  return tavrin::testing::make_zip(entries);
}

}  // namespace tavrin::engine::testing
