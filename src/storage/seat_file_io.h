#pragma once
// The file side of seat files: the name rule, the bounded read of an import and the
// never-overwriting write of an export.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace tavrin::storage {

inline constexpr std::size_t seat_file_size_limit = 16384;

// True when the file name's extension (the text after its last dot; none for a name without a
// dot, a name whose only dot is its first character, and "..") is exactly "tavrin-seat".
bool has_seat_file_extension(std::string_view path);

// Reads a seat file: it must be a regular file (links followed) of at most 16384 bytes. The
// size is judged on the opened file and at most one byte more than the limit is ever read, so
// a file swapped or grown after the check is refused rather than read without bound.
Result<std::string> read_seat_file(const std::string& path);

// Writes `bytes` into a new file at `path`; an existing file is never replaced. When writing
// fails, the file just created is removed again so that the same name can be used on a retry.
Result<void> create_seat_file(const std::string& path, std::string_view bytes);

// The message for a failed creation of an export file (`errno` value).
std::string seat_export_error(int error);

}  // namespace tavrin::storage
