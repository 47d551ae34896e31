/*
 * Reads test-only settings from environment variables in test builds; in other builds each
 * accessor answers "not set" without reading the environment.
 */
#include "shell/test_seams.h"

#include <cstdlib>

namespace tavrin::shell::test_seams {

namespace {

// Unset and empty both count as not set.
[[maybe_unused]] std::optional<std::string> read(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

#if defined(TAVRIN_TEST_SEAMS) && TAVRIN_TEST_SEAMS
std::optional<std::string> instance_tag() { return read("TAVRIN_TEST_INSTANCE_TAG"); }
std::optional<std::string> script_socket() { return read("TAVRIN_TEST_SCRIPT_SOCKET"); }
// Any non-empty value, even "0", turns the failure on.
bool fail_context() { return read("TAVRIN_TEST_FAIL_CONTEXT").has_value(); }
#else
std::optional<std::string> instance_tag() { return std::nullopt; }
std::optional<std::string> script_socket() { return std::nullopt; }
bool fail_context() { return false; }
#endif

}  // namespace tavrin::shell::test_seams
