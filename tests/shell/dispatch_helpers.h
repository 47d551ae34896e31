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

#include "fixtures/eventually.h"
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

// Collects the answers of one call; a call must get exactly one. The answers live as long
// as the last responder that may still write to them: a command that outlasts the wait
// (a failing test) answers into them later, never into freed memory.
class Answers {
 public:
  CommandResponder responder() {
    return CommandResponder([state = state_](CommandAnswer answer) {
      std::lock_guard lock(state->mutex);
      state->answers.push_back(std::move(answer));
      state->changed.notify_all();
    });
  }
  // The answers so far, once there is one or `limit` has passed.
  std::vector<CommandAnswer> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return !state_->answers.empty(); });
    return state_->answers;
  }
  // The one answer, waiting for a task to give it.
  CommandAnswer wait() {
    const std::vector<CommandAnswer> answers = wait_for(tavrin::testing::kPatience);
    EXPECT_FALSE(answers.empty()) << "no answer within " << tavrin::testing::kPatience.count() << " s";
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? CommandAnswer{} : answers.front();
  }
  std::size_t count() {
    std::lock_guard lock(state_->mutex);
    return state_->answers.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CommandAnswer> answers;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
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
