#pragma once
// The two ends of a tunnel with a path between them: the player end dials the host end
// straight over loopback or through the tests' relay, which delays and drops packets as a
// longer or poorer path does. Both ends run as child processes (tunnel_ends.h); the relay runs
// on a thread of this process.
#include <sys/resource.h>
#include <sys/syscall.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "../tests/fixtures/udp_relay.h"
#include "tunnel_ends.h"

namespace tavrin::bench {

using quic::testing::LinkShape;
using quic::testing::UdpRelay;

// The harness stands for the network and the programs at both ends: on a busy machine it
// gets the first turn, so that what is measured is the tunnel's ends waiting for the CPU, not
// the link. (Needs the privilege to raise a thread's priority; without it, all run alike.)
inline bool favour_this_thread() {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -10) == 0;
}

// Both ends of a tunnel; the player end dials the host end through a relay of `shape`, or
// straight when there is none. `ok` once the player end was admitted.
class LinkedEnds {
 public:
  LinkedEnds(const std::string& self, std::optional<LinkShape> shape)
      : host_port(free_base()), seat_port(free_base(host_port)), tcp_sink(host_port),
        work_(asio::make_work_guard(context_)) {
    relay_thread_ = std::thread([this] {
      favour_this_thread();
      context_.run();
    });
    std::string gateway_id;
    ends = start_host_end(self, host_port, gateway_id);
    if (!ends.ok) return;
    std::uint16_t dial = ends.gateway_udp;
    if (shape) {
      relay_ = UdpRelay::start(context_.get_executor(), {asio::ip::address_v4::loopback(), ends.gateway_udp}, *shape);
      dial = relay_->address().port();
    }
    ok = start_player_end(ends, self, seat_port, host_port, gateway_id, dial);
  }
  ~LinkedEnds() {
    stop_child(ends.player);
    stop_child(ends.host);
    if (relay_) relay_->stop();
    work_.reset();
    context_.stop();
    relay_thread_.join();
  }
  LinkedEnds(const LinkedEnds&) = delete;
  LinkedEnds& operator=(const LinkedEnds&) = delete;
  // The relay in between; only when there is one.
  UdpRelay& relay() { return *relay_; }

  const std::uint16_t host_port;
  const std::uint16_t seat_port;
  TcpSink tcp_sink;  // the gaming PC's TCP port P
  Ends ends;
  bool ok = false;

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread relay_thread_;
  std::shared_ptr<UdpRelay> relay_;
};

}  // namespace tavrin::bench
