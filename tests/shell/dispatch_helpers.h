#pragma once
// Calling the dispatcher from tests: applications over a fresh managed state, JSON
// payloads, and the answers of one call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json/value.h"
#include "runtime/application_handle.h"
#include "shell/command_call.h"
#include "shell/command_dispatcher.h"

namespace tavrin::shell {

inline void PrintTo(const CommandAnswer& answer, std::ostream* os) {
  *os << (answer.ok ? "ok " : "error ") << answer.json;
}

namespace calls {

using namespace std::chrono_literals;

// Collects the answers of one call; a call must get exactly one.
class Answers {
 public:
  CommandResponder responder() {
    return CommandResponder([this](CommandAnswer answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      changed_.notify_all();
    });
  }
  // The one answer, waiting for a task to give it.
  CommandAnswer wait() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return !answers_.empty(); }));
    EXPECT_EQ(answers_.size(), 1u);
    return answers_.empty() ? CommandAnswer{} : answers_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommandAnswer> answers_;
};

inline constexpr std::string_view kPlayer = "app.tavrin.player";
inline constexpr std::string_view kHost = "app.tavrin.host";

inline runtime::ApplicationHandle app(std::string_view identifier = kPlayer,
                                      std::optional<std::filesystem::path> data_dir = std::nullopt,
                                      std::shared_ptr<runtime::Runtime> state = nullptr) {
  return runtime::ApplicationHandle(
      runtime::ApplicationSettings{.identifier = std::string(identifier),
                                   .data_dir_override = std::move(data_dir)},
      state ? std::move(state) : std::make_shared<runtime::Runtime>());
}

inline CommandPayload payload(std::string_view json_text) {
  auto value = json::parse(json_text);
  EXPECT_TRUE(value) << json_text;
  return value ? std::move(*value) : json::Value();
}

inline CommandAnswer ok(std::string json) { return {true, std::move(json)}; }
inline CommandAnswer error(std::string json) { return {false, std::move(json)}; }

// One call through invoke_command, as the window's bridge makes it.
inline CommandAnswer invoke_with(std::string_view name, CommandPayload body,
                                 runtime::ApplicationHandle handle = app()) {
  Answers answers;
  invoke_command({std::string(name), std::move(body), std::move(handle), answers.responder()});
  return answers.wait();
}

inline CommandAnswer invoke(std::string_view name, std::string_view json_text = "{}",
                            runtime::ApplicationHandle handle = app()) {
  return invoke_with(name, payload(json_text), std::move(handle));
}

}  // namespace calls
}  // namespace tavrin::shell
