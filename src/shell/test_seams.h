#pragma once
// Settings that only test builds read from their environment (CMake option
// TAVRIN_TEST_SEAMS). A release build compiles these to "not set" and reads nothing.
#include <optional>
#include <string>

namespace tavrin::shell::test_seams {

// A tag added to the single-instance name, so that tests run instances side by side.
std::optional<std::string> instance_tag();
// A Unix socket path on which the window takes scripts to run in its page.
std::optional<std::string> script_socket();
// Makes building the application context fail.
bool fail_context();

}  // namespace tavrin::shell::test_seams
