#pragma once
// A UDP relay between a dialling endpoint and the endpoint it dials. Tests use it to make a
// peer vanish (once cut, the relay swallows every datagram in both directions, just as when
// the peer's machine loses power) and to give the path the shape of a poor link: a share of
// the datagrams lost in each direction, and a fixed delay each way.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace tavrin::quic::testing {

struct LinkShape {
  double loss = 0;                        // share of datagrams dropped, each direction
  std::chrono::milliseconds delay{0};     // added one-way delay
  std::uint32_t seed = 1;                 // the losses repeat from run to run
};

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  // Listens on 127.0.0.1 and forwards to `target`.
  static std::shared_ptr<UdpRelay> start(asio::any_io_executor ex, asio::ip::udp::endpoint target,
                                         LinkShape shape = {}) {
    // One strand for both directions: they share the dialler's address and the random source.
    auto strand = asio::make_strand(ex);
    auto relay = std::shared_ptr<UdpRelay>(new UdpRelay(strand, target, shape));
    asio::co_spawn(strand, relay->to_target(relay), asio::detached);
    asio::co_spawn(strand, relay->to_dialler(relay), asio::detached);
    if (shape.delay.count() > 0) {
      asio::co_spawn(strand, relay->drain(relay, relay->toward_target_), asio::detached);
      asio::co_spawn(strand, relay->drain(relay, relay->toward_dialler_), asio::detached);
    }
    return relay;
  }

  asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }
  void cut() { cut_ = true; }
  void stop() {
    asio::post(front_.get_executor(), [self = shared_from_this()] {
      std::error_code ignored;
      self->stopped_ = true;
      self->front_.close(ignored);
      self->back_.close(ignored);
      self->toward_target_.wake.cancel();
      self->toward_dialler_.wake.cancel();
    });
  }
  // Datagrams that arrived at the relay and those it dropped, both directions.
  std::size_t seen() const { return seen_; }
  std::size_t dropped() const { return dropped_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };
  // Datagrams on their way in one direction: they leave in order once their delay is over.
  struct DelayLine {
    explicit DelayLine(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
    asio::ip::udp::socket* out = nullptr;
    std::optional<asio::ip::udp::endpoint> to;  // set once known
    std::deque<Held> held;
    asio::steady_timer wake;
  };

  UdpRelay(asio::any_io_executor ex, asio::ip::udp::endpoint target, LinkShape shape)
      : front_(ex, {asio::ip::address_v4::loopback(), 0}), back_(ex, {asio::ip::address_v4::loopback(), 0}),
        target_(target), shape_(shape), random_(shape.seed), toward_target_(ex), toward_dialler_(ex) {
    toward_target_.out = &back_;
    toward_target_.to = target_;
    toward_dialler_.out = &front_;
  }

  bool lose() {
    ++seen_;
    if (shape_.loss <= 0) return false;
    const bool lost = std::uniform_real_distribution<double>(0, 1)(random_) < shape_.loss;
    if (lost) ++dropped_;
    return lost;
  }

  asio::awaitable<void> forward(DelayLine& line, const std::uint8_t* data, std::size_t n) {
    if (shape_.delay.count() == 0) {
      std::error_code ec;
      co_await line.out->async_send_to(asio::buffer(data, n), *line.to, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    line.held.push_back(Held{Clock::now() + shape_.delay, std::vector<std::uint8_t>(data, data + n)});
    if (line.held.size() == 1) line.wake.cancel();
  }

  asio::awaitable<void> drain(std::shared_ptr<UdpRelay>, DelayLine& line) {
    while (!stopped_) {
      line.wake.expires_at(line.held.empty() ? Clock::time_point::max() : line.held.front().due);
      std::error_code ec;
      co_await line.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      const auto now = Clock::now();
      while (!stopped_ && !line.held.empty() && line.held.front().due <= now) {
        auto bytes = std::move(line.held.front().bytes);
        line.held.pop_front();
        if (line.to) line.out->send_to(asio::buffer(bytes), *line.to, 0, ec);  // a full buffer drops it
      }
    }
  }

  asio::awaitable<void> to_target(std::shared_ptr<UdpRelay>) {
    std::array<std::uint8_t, 2048> buffer;
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = co_await front_.async_receive_from(asio::buffer(buffer), from,
                                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !front_.is_open()) co_return;
      if (ec || cut_) continue;
      toward_dialler_.to = from;
      if (lose()) continue;
      co_await forward(toward_target_, buffer.data(), n);
    }
  }

  asio::awaitable<void> to_dialler(std::shared_ptr<UdpRelay>) {
    std::array<std::uint8_t, 2048> buffer;
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = co_await back_.async_receive_from(asio::buffer(buffer), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !back_.is_open()) co_return;
      if (ec || cut_ || !toward_dialler_.to) continue;
      if (lose()) continue;
      co_await forward(toward_dialler_, buffer.data(), n);
    }
  }

  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  asio::ip::udp::endpoint target_;
  LinkShape shape_;
  std::mt19937 random_;
  DelayLine toward_target_;
  DelayLine toward_dialler_;
  std::atomic<bool> cut_{false};
  bool stopped_ = false;
  std::atomic<std::size_t> seen_{0};
  std::atomic<std::size_t> dropped_{0};
};

}  // namespace tavrin::quic::testing
