#pragma once
// Streams and tunnels for the tests of the commands that look at them.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "runtime/state.h"

namespace tavrin::storage::testing {

// A tunnel that tells when it was dropped.
class FakeTunnel : public runtime::TunnelResource {
 public:
  explicit FakeTunnel(std::shared_ptr<std::atomic<bool>> dropped) : dropped_(std::move(dropped)) {}
  ~FakeTunnel() override { *dropped_ = true; }

 private:
  std::shared_ptr<std::atomic<bool>> dropped_;
};

// Puts a FakeTunnel into the slot and returns the flag that its destruction sets.
inline std::shared_ptr<std::atomic<bool>> open_fake_tunnel(runtime::Runtime& state) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto slot = state.tunnel.try_lock();
  EXPECT_TRUE(slot.has_value());
  if (slot) **slot = std::make_unique<FakeTunnel>(dropped);
  return dropped;
}

inline bool tunnel_slot_empty(runtime::Runtime& state) {
  auto slot = state.tunnel.try_lock();
  EXPECT_TRUE(slot.has_value());
  return slot && !**slot;
}

// Records a stream whose process runs until `stop_stream`.
inline void start_stream(runtime::Runtime& state, const std::string& game) {
  auto process = platform::spawn_process({.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(process) << process.error();
  auto slot = state.stream.lock();
  ASSERT_TRUE(slot);
  **slot = runtime::ActiveStream{std::move(*process), game};
}

// Records a stream whose process has already ended.
inline void record_ended_stream(runtime::Runtime& state, const std::string& game) {
  auto process = platform::spawn_process({.program = "true"});
  ASSERT_TRUE(process) << process.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto exit_code = process->try_wait();
    ASSERT_TRUE(exit_code) << exit_code.error();
    if (exit_code->has_value()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto slot = state.stream.lock();
  ASSERT_TRUE(slot);
  **slot = runtime::ActiveStream{std::move(*process), game};
}

// Ends a stream that start_stream recorded, if it is still there.
inline void stop_stream(runtime::Runtime& state) {
  auto slot = state.stream.lock();
  if (slot && (*slot)->has_value()) {
    (void)(**slot)->process.terminate();
    (*slot)->reset();
  }
}

}  // namespace tavrin::storage::testing
