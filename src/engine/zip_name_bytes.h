#pragma once
// What the zip reader does not show of entry names: it turns a NUL byte in a stored name
// into a space, so a name that holds one is found here, in the archive's own bytes.
#include <string_view>
#include <vector>

namespace tavrin::engine {

// For each entry of the central directory, in its order (the reader's index order):
// whether its stored name holds a NUL byte. Empty when the directory cannot be read
// from `archive` (the reader then judges the archive itself).
std::vector<bool> names_holding_nul(std::string_view archive);

}  // namespace tavrin::engine
