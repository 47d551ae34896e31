#pragma once
// The UDP side of an endpoint: socket addresses in the form the QUIC library takes, batched
// sending and receiving on the socket, and the endpoint's direct addresses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>

#include "quic/endpoint_addr.h"

namespace tavrin::quic::detail {

// A socket address as the system and the QUIC library see it.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool operator==(const SockAddr& other) const;
};

// An address in the family of the socket that sends to it: IPv4 addresses become IPv4-mapped
// IPv6 addresses on a dual-stack socket. Nothing when the socket cannot reach the family.
std::optional<SockAddr> socket_form(const asio::ip::udp::endpoint& endpoint, bool socket_is_v6);
// The address as people write it: IPv4-mapped IPv6 addresses become IPv4 again.
asio::ip::udp::endpoint plain_form(const SockAddr& addr);

// The loopback and interface addresses of this machine with `port`, in the families the
// socket bound to `bound` can use. Link-local IPv6 addresses are left out: they are only
// reachable with an interface named, which the address text cannot carry.
std::vector<IpAddr> direct_addresses(const asio::ip::address& bound, unsigned short port);

// Sends `count` packets laid out back to back in `data` (sizes in `sizes`) to `remote`. Runs
// of packets of one size go as one segmented send where the system offers it (UDP_SEGMENT):
// the stack is then walked once per run instead of once per packet.
// Waits briefly when the socket's buffer is full and drops what still does not fit: QUIC
// treats a dropped packet as lost and sends again.
void send_packets(int fd, const SockAddr& remote, const std::uint8_t* data, const std::size_t* sizes,
                  std::size_t count);

// Asks the system to hand over runs of datagrams from one sender as one coalesced buffer
// (UDP_GRO), which saves it cutting up what a peer sent segmented. False where it cannot.
bool enable_coalesced_receive(int fd);

// Receives up to a batch of datagrams without waiting. With coalesced receiving on, one
// message may hold several datagrams of `segment_size` bytes each (the last may be shorter).
class ReceiveBatch {
 public:
  explicit ReceiveBatch(bool coalesced);
  // Fills the batch; returns how many messages arrived (0 when none is waiting or on error).
  std::size_t receive(int fd);
  // Whether more may be waiting after the last receive: it filled the batch. One that came
  // back short emptied the socket.
  bool may_have_more() const { return may_have_more_; }

  std::span<const std::uint8_t> data(std::size_t i) const { return {storage_.get() + i * buffer_size_, sizes_[i]}; }
  std::size_t segment_size(std::size_t i) const { return segments_[i]; }
  const SockAddr& from(std::size_t i) const { return from_[i]; }
  bool truncated(std::size_t i) const { return truncated_[i]; }

 private:
  static constexpr std::size_t kMaxCapacity = 64;
  std::size_t capacity_;
  std::size_t buffer_size_;
  // Left uninitialised: a page is resident only once a datagram has landed in it, so an
  // endpoint that receives little holds little of its megabyte.
  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<SockAddr, kMaxCapacity> from_{};
  std::array<std::size_t, kMaxCapacity> sizes_{};
  std::array<std::size_t, kMaxCapacity> segments_{};
  std::array<bool, kMaxCapacity> truncated_{};
  bool may_have_more_ = false;
};

}  // namespace tavrin::quic::detail
