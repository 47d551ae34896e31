#pragma once
// What the zip reader does not show of entry names: it turns a NUL byte in a stored name
// into a space, so a name that holds one is found here, in the archive's own bytes.
//
// The reader picks the archive's end record by its own rules, which tolerate a great deal
// (bytes after the comment, several candidate records). A name judged here is worth
// something only if it comes from the same central directory as the reader's, so this
// scan accepts one reading of the archive alone: exactly one end record whose comment
// reaches the archive's last byte and whose central directory fills the space right
// before it (or before its zip64 record), entry by entry; and no other record in the
// reader's search window that could lead to another central directory. The extraction
// then compares these names with the reader's, entry by entry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::engine {

// The stored names of the central directory's entries, in its order (the reader's index
// order), byte for byte. Nothing when the archive cannot be read that one way.
std::optional<std::vector<std::string>> stored_entry_names(std::string_view archive);

// `stored` as the zip reader shows it: each NUL byte a space.
std::string as_reader_shows(std::string_view stored);

}  // namespace tavrin::engine
