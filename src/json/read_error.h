#pragma once
// A reader's failure: one message and, for JSON text, the place where reading stopped.
#include <cstddef>
#include <string>

#include "base/expected.h"

namespace tavrin::json {

struct ReadError {
  std::string message;
  // Line and column of JSON text, both from 1 (the column counts bytes and may be 0 at the
  // start of a line); line 0 means "no position": a parsed value has none, and a reader of
  // text gives the position once it knows where the failure belongs.
  std::size_t line = 0;
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  // The text the user sees: the message, then " at line L column C" when positioned.
  std::string text() const;
};

template <class T>
using ReadResult = Expected<T, ReadError>;

inline Unexpected<ReadError> read_failure(std::string message) {
  return Unexpected<ReadError>(ReadError{std::move(message)});
}

// Assigns a read value to `target`, or passes the failure on.
template <class T, class U>
ReadResult<void> read_into(T& target, ReadResult<U>&& result) {
  if (!result) return Unexpected<ReadError>(std::move(result).error());
  target = std::move(*result);
  return {};
}

}  // namespace tavrin::json
