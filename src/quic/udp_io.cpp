#include "quic/udp_io.h"

#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>

#include <atomic>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tavrin::quic::detail {

bool SockAddr::operator==(const SockAddr& other) const {
  return len == other.len && std::memcmp(&storage, &other.storage, len) == 0;
}

std::optional<SockAddr> socket_form(const asio::ip::udp::endpoint& endpoint, bool socket_is_v6) {
  SockAddr out;
  asio::ip::address address = endpoint.address();
  if (address.is_v4() && socket_is_v6) {
    address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
  } else if (address.is_v6() && !socket_is_v6) {
    const auto v6 = address.to_v6();
    if (!v6.is_v4_mapped()) return std::nullopt;
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  if (address.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(endpoint.port());
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&in.sin_addr, bytes.data(), bytes.size());
    std::memcpy(&out.storage, &in, sizeof in);
    out.len = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(endpoint.port());
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&in6.sin6_addr, bytes.data(), bytes.size());
    in6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
    std::memcpy(&out.storage, &in6, sizeof in6);
    out.len = sizeof in6;
  }
  return out;
}

asio::ip::udp::endpoint plain_form(const SockAddr& addr) {
  if (addr.storage.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &addr.storage, sizeof in);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return {asio::ip::address_v4(bytes), ntohs(in.sin_port)};
  }
  sockaddr_in6 in6{};
  std::memcpy(&in6, &addr.storage, sizeof in6);
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
  asio::ip::address_v6 v6(bytes, in6.sin6_scope_id);
  if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), ntohs(in6.sin6_port)};
  return {v6, ntohs(in6.sin6_port)};
}

std::vector<IpAddr> direct_addresses(const asio::ip::address& bound, unsigned short port) {
  std::vector<IpAddr> out;
  if (!bound.is_unspecified()) {
    out.push_back(IpAddr{{bound, port}});
    return out;
  }
  const bool with_v6 = bound.is_v6();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    out.push_back(IpAddr{{asio::ip::address_v4::loopback(), port}});
    return out;
  }
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, it->ifa_addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      out.push_back(IpAddr{{asio::ip::address_v4(bytes), port}});
    } else if (it->ifa_addr->sa_family == AF_INET6 && with_v6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, it->ifa_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      asio::ip::address_v6 v6(bytes);
      if (v6.is_link_local() || v6.is_v4_mapped()) continue;
      out.push_back(IpAddr{{v6, port}});
    }
  }
  freeifaddrs(list);
  return out;
}

namespace {

// The kernel's limits on one segmented send: 64 segments, and one UDP datagram's worth.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Whether the system takes segmented sends; cleared for good on the first refusal.
std::atomic<bool> segmented_sends{true};

struct SendBatch {
  static constexpr std::size_t kMessages = 64;
  std::array<mmsghdr, kMessages> messages{};
  std::array<iovec, kMessages> vectors{};
  std::array<std::size_t, kMessages> packets{};  // how many packets each message carries
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kMessages> controls{};
  bool segmented = false;

  // Lays out messages for the packets from `first` on, which start at `data`; returns how many.
  std::size_t build(const SockAddr& remote, const std::uint8_t* data, const std::size_t* sizes, std::size_t first,
                    std::size_t count, bool segment) {
    segmented = false;
    std::size_t m = 0;
    std::size_t p = first;
    const std::uint8_t* at = data;
    while (p < count && m < kMessages) {
      // A run of packets of one size (the last may be shorter) goes as one segmented send.
      const std::size_t size = sizes[p];
      std::size_t n = 1;
      std::size_t bytes = size;
      while (segment && p + n < count && n < kMaxSegments && sizes[p + n] <= size &&
             bytes + sizes[p + n] <= kMaxSegmentedBytes) {
        bytes += sizes[p + n];
        ++n;
        if (sizes[p + n - 1] < size) break;
      }
      vectors[m].iov_base = const_cast<std::uint8_t*>(at);
      vectors[m].iov_len = bytes;
      messages[m] = {};
      messages[m].msg_hdr.msg_name = const_cast<sockaddr*>(remote.get());
      messages[m].msg_hdr.msg_namelen = remote.len;
      messages[m].msg_hdr.msg_iov = &vectors[m];
      messages[m].msg_hdr.msg_iovlen = 1;
      if (n > 1) {
        segmented = true;
        messages[m].msg_hdr.msg_control = controls[m].data();
        messages[m].msg_hdr.msg_controllen = controls[m].size();
        cmsghdr* cm = CMSG_FIRSTHDR(&messages[m].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment_size = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(cm), &segment_size, sizeof segment_size);
      }
      packets[m] = n;
      at += bytes;
      p += n;
      ++m;
    }
    return m;
  }
};

}  // namespace

void send_packets(int fd, const SockAddr& remote, const std::uint8_t* data, const std::size_t* sizes,
                  std::size_t count) {
  SendBatch batch;
  std::size_t sent = 0;
  int waits = 0;
  bool one_by_one = false;  // set when a segmented send was too large for the path
  while (sent < count) {
    const bool segment = !one_by_one && segmented_sends.load(std::memory_order_relaxed);
    const std::size_t n = batch.build(remote, data, sizes, sent, count, segment);
    const int rv = ::sendmmsg(fd, batch.messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    const auto skip = [&](std::size_t messages) {
      for (std::size_t i = 0; i < messages; ++i) {
        data += batch.vectors[i].iov_len;
        sent += batch.packets[i];
      }
    };
    if (rv > 0) {
      skip(static_cast<std::size_t>(rv));
      continue;
    }
    if (rv < 0 && errno == EINTR) continue;
    if (rv < 0 && batch.segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // The system or the device does not segment: one packet per send from now on.
      segmented_sends = false;
      continue;
    }
    if (rv < 0 && batch.segmented && errno == EMSGSIZE) {
      // One packet of the run (a path-size probe, say) is too large for the path: send the
      // run's packets one by one, so only that one is lost.
      one_by_one = true;
      continue;
    }
    if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < 3) {
      // The socket's buffer is full: give the system a moment to drain it.
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 5);
      ++waits;
      continue;
    }
    // Any other failure (an unreachable network, a closed path): the packets count as lost,
    // and the next ones are tried.
    skip(1);
  }
}

bool enable_coalesced_receive(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// Without coalescing, many small buffers: one datagram each. With it, fewer buffers large
// enough for the largest coalesced run (one UDP datagram's worth), as a shorter buffer would
// cut the run off.
ReceiveBatch::ReceiveBatch(bool coalesced)
    : capacity_(coalesced ? 16 : kMaxCapacity),
      buffer_size_(coalesced ? 65535 : 2048),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ * buffer_size_)) {}

std::size_t ReceiveBatch::receive(int fd) {
  std::array<mmsghdr, kMaxCapacity> messages{};
  std::array<iovec, kMaxCapacity> vectors{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMaxCapacity> controls{};
  for (std::size_t i = 0; i < capacity_; ++i) {
    vectors[i].iov_base = storage_.get() + i * buffer_size_;
    vectors[i].iov_len = buffer_size_;
    from_[i] = SockAddr{};
    messages[i].msg_hdr.msg_name = &from_[i].storage;
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].data();
    messages[i].msg_hdr.msg_controllen = controls[i].size();
  }
  int rv;
  do {
    rv = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(capacity_), MSG_DONTWAIT, nullptr);
  } while (rv < 0 && errno == EINTR);
  may_have_more_ = rv > 0 && static_cast<std::size_t>(rv) == capacity_;
  if (rv <= 0) return 0;
  const auto n = static_cast<std::size_t>(rv);
  for (std::size_t i = 0; i < n; ++i) {
    from_[i].len = messages[i].msg_hdr.msg_namelen;
    sizes_[i] = messages[i].msg_len;
    segments_[i] = sizes_[i];
    truncated_[i] = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&messages[i].msg_hdr); cm; cm = CMSG_NXTHDR(&messages[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
        if (segment > 0) segments_[i] = static_cast<std::size_t>(segment);
      }
    }
  }
  return n;
}

}  // namespace tavrin::quic::detail
