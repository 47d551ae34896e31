#include "json/read_error.h"

namespace tavrin::json {

std::string ReadError::text() const {
  if (!positioned()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace tavrin::json
