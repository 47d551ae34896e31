#include "engine/zip_name_bytes.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace tavrin::engine {
namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 0xffff;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kEntryHeaderSize = 46;

// Little-endian fields, read only inside the archive's bounds.
std::optional<std::uint64_t> field(std::string_view bytes, std::size_t at, std::size_t width) {
  if (at > bytes.size() || bytes.size() - at < width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

bool signature_at(std::string_view bytes, std::size_t at, std::uint32_t signature) {
  auto value = field(bytes, at, 4);
  return value && *value == signature;
}

std::optional<std::size_t> end_record(std::string_view bytes) {
  if (bytes.size() < kEndRecordSize) return std::nullopt;
  const std::size_t last = bytes.size() - kEndRecordSize;
  const std::size_t first = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (signature_at(bytes, at, 0x06054b50)) return at;
  }
  return std::nullopt;
}

}  // namespace

std::vector<bool> names_holding_nul(std::string_view archive) {
  const auto end = end_record(archive);
  if (!end) return {};
  std::uint64_t count = *field(archive, *end + 10, 2);
  std::uint64_t offset = *field(archive, *end + 16, 4);
  if (count == 0xffff || offset == 0xffffffff) {
    // The real values are in the zip64 end record, named by the locator before this one.
    if (*end < kZip64LocatorSize || !signature_at(archive, *end - kZip64LocatorSize, 0x07064b50)) return {};
    const auto record = field(archive, *end - kZip64LocatorSize + 8, 8);
    if (!record || *record > archive.size() || !signature_at(archive, *record, 0x06064b50) ||
        archive.size() - *record < kZip64EndRecordSize)
      return {};
    count = *field(archive, *record + 32, 8);
    offset = *field(archive, *record + 48, 8);
  }

  std::vector<bool> holding;
  std::uint64_t at = offset;
  for (std::uint64_t entry = 0; entry < count; ++entry) {
    if (at > archive.size() || !signature_at(archive, at, 0x02014b50)) return {};
    const auto name_length = field(archive, at + 28, 2);
    const auto extra_length = field(archive, at + 30, 2);
    const auto comment_length = field(archive, at + 32, 2);
    if (!name_length || !extra_length || !comment_length) return {};
    const std::uint64_t name_at = at + kEntryHeaderSize;
    if (name_at > archive.size() || archive.size() - name_at < *name_length) return {};
    holding.push_back(std::memchr(archive.data() + name_at, '\0', *name_length) != nullptr);
    at = name_at + *name_length + *extra_length + *comment_length;
  }
  return holding;
}

}  // namespace tavrin::engine
