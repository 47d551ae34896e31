#include "quic/udp_io.h"

#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>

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

void send_packets(int fd, const SockAddr& remote, const std::uint8_t* data, const std::size_t* sizes,
                  std::size_t count) {
  constexpr std::size_t kBatch = 64;
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::size_t offset = 0;
  std::size_t sent = 0;
  int waits = 0;
  while (sent < count) {
    const std::size_t n = std::min(kBatch, count - sent);
    std::size_t at = offset;
    for (std::size_t i = 0; i < n; ++i) {
      vectors[i].iov_base = const_cast<std::uint8_t*>(data + at);
      vectors[i].iov_len = sizes[sent + i];
      at += sizes[sent + i];
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(remote.get());
      messages[i].msg_hdr.msg_namelen = remote.len;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int rv = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (rv > 0) {
      for (int i = 0; i < rv; ++i) offset += sizes[sent + static_cast<std::size_t>(i)];
      sent += static_cast<std::size_t>(rv);
      continue;
    }
    if (rv < 0 && errno == EINTR) continue;
    if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < 3) {
      // The socket's buffer is full: give the system a moment to drain it.
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 5);
      ++waits;
      continue;
    }
    // Any other failure (an unreachable network, a closed path): the packet counts as lost,
    // and the next one is tried.
    offset += sizes[sent];
    ++sent;
  }
}

ReceiveBatch::ReceiveBatch() : buffers_(kCapacity) {}

std::size_t ReceiveBatch::receive(int fd) {
  std::array<mmsghdr, kCapacity> messages{};
  std::array<iovec, kCapacity> vectors{};
  for (std::size_t i = 0; i < kCapacity; ++i) {
    vectors[i].iov_base = buffers_[i].data();
    vectors[i].iov_len = kMaxDatagram;
    from_[i] = SockAddr{};
    messages[i].msg_hdr.msg_name = &from_[i].storage;
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int rv;
  do {
    rv = ::recvmmsg(fd, messages.data(), kCapacity, MSG_DONTWAIT, nullptr);
  } while (rv < 0 && errno == EINTR);
  if (rv <= 0) return 0;
  const auto n = static_cast<std::size_t>(rv);
  for (std::size_t i = 0; i < n; ++i) {
    from_[i].len = messages[i].msg_hdr.msg_namelen;
    sizes_[i] = messages[i].msg_len;
    truncated_[i] = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  return n;
}

}  // namespace tavrin::quic::detail
