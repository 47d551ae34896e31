#pragma once
// A UDP relay between a dialling endpoint and the endpoint it dials, for tests that need to
// make a peer vanish: once cut, the relay swallows every datagram in both directions, just as
// when the peer's machine loses power.
#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tavrin::quic::testing {

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  // Listens on 127.0.0.1 and forwards to `target`.
  static std::shared_ptr<UdpRelay> start(asio::any_io_executor ex, asio::ip::udp::endpoint target) {
    // One strand for both directions: they share the dialler's address.
    auto strand = asio::make_strand(ex);
    auto relay = std::shared_ptr<UdpRelay>(new UdpRelay(strand, target));
    asio::co_spawn(strand, relay->to_target(relay), asio::detached);
    asio::co_spawn(strand, relay->to_dialler(relay), asio::detached);
    return relay;
  }

  asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }
  void cut() { cut_ = true; }
  void stop() {
    asio::post(front_.get_executor(), [self = shared_from_this()] {
      std::error_code ignored;
      self->front_.close(ignored);
      self->back_.close(ignored);
    });
  }

 private:
  UdpRelay(asio::any_io_executor ex, asio::ip::udp::endpoint target)
      : front_(ex, {asio::ip::address_v4::loopback(), 0}), back_(ex, {asio::ip::address_v4::loopback(), 0}),
        target_(target) {}

  asio::awaitable<void> to_target(std::shared_ptr<UdpRelay>) {
    std::array<std::uint8_t, 2048> buffer;
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = co_await front_.async_receive_from(asio::buffer(buffer), from,
                                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !front_.is_open()) co_return;
      if (ec || cut_) continue;
      dialler_ = from;
      co_await back_.async_send_to(asio::buffer(buffer.data(), n), target_, asio::redirect_error(asio::use_awaitable, ec));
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
      if (ec || cut_ || !dialler_) continue;
      co_await front_.async_send_to(asio::buffer(buffer.data(), n), *dialler_,
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  asio::ip::udp::endpoint target_;
  std::optional<asio::ip::udp::endpoint> dialler_;
  std::atomic<bool> cut_{false};
};

}  // namespace tavrin::quic::testing
