// Batched UDP: runs of equal-sized packets leave as segmented sends, arrive coalesced where the
// system offers it, and come out as the packets that were sent, in order.
#include <gtest/gtest.h>

#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "quic/udp_io.h"

namespace tavrin::quic::detail {
namespace {

// Receives until `bytes` have arrived (or nothing more comes), cutting coalesced messages into
// their datagrams.
std::vector<std::vector<std::uint8_t>> receive_all(int fd, bool coalesced, std::size_t bytes) {
  ReceiveBatch batch(coalesced);
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t got = 0;
  while (got < bytes) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) break;
    const std::size_t n = batch.receive(fd);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_FALSE(batch.truncated(i));
      const auto message = batch.data(i);
      const std::size_t segment = batch.segment_size(i);
      for (std::size_t at = 0; at < message.size(); at += segment) {
        const auto part = message.subspan(at, std::min(segment, message.size() - at));
        out.emplace_back(part.begin(), part.end());
        got += part.size();
      }
    }
  }
  return out;
}

TEST(UdpIo, PacketsArriveAsSentWithAndWithoutCoalescing) {
  // Runs of one size, a shorter last one, and single packets between.
  const std::vector<std::size_t> sizes = {1200, 1200, 1200, 700, 1200, 300, 300, 1452, 64, 64, 64};
  std::vector<std::uint8_t> data;
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    for (std::size_t i = 0; i < sizes[p]; ++i) data.push_back(static_cast<std::uint8_t>(p * 31 + i));
  }
  for (const bool coalesced : {true, false}) {
    SCOPED_TRACE(coalesced ? "coalesced" : "one datagram per message");
    asio::io_context context;
    asio::ip::udp::socket receiver(context, {asio::ip::address_v4::loopback(), 0});
    asio::ip::udp::socket sender(context, {asio::ip::address_v4::loopback(), 0});
    if (coalesced && !enable_coalesced_receive(receiver.native_handle())) {
      GTEST_SKIP() << "the system offers no coalesced receiving";
    }
    const auto remote = socket_form(receiver.local_endpoint(), false);
    ASSERT_TRUE(remote);
    send_packets(sender.native_handle(), *remote, data.data(), sizes.data(), sizes.size());

    const auto packets = receive_all(receiver.native_handle(), coalesced, data.size());
    ASSERT_EQ(packets.size(), sizes.size());
    std::size_t offset = 0;
    for (std::size_t p = 0; p < sizes.size(); ++p) {
      const std::vector<std::uint8_t> expected(data.begin() + offset, data.begin() + offset + sizes[p]);
      EXPECT_EQ(packets[p], expected) << "packet " << p;
      offset += sizes[p];
    }
  }
}

}  // namespace
}  // namespace tavrin::quic::detail
