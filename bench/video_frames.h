#pragma once
// Video-like traffic for the tunnel's benchmarks: the streaming host sends frames of UDP
// datagrams, either in bursts (a frame's datagrams back to back, one frame per frame interval,
// as a game stream's encoder hands them over) or spread evenly; a client socket receives them.
// Every datagram carries its frame's number, its place in the frame and the instant the frame's
// first datagram was sent, so the receiver tells each frame's latency (first datagram sent ->
// last datagram received) and what was lost, by message size.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tunnel_ends.h"

namespace tavrin::bench {

// A share of the traffic: messages of one size, so many a second.
struct MessageRate {
  std::size_t size = 1024;
  double per_second = 0;
};

struct VideoProfile {
  std::string name;
  double mbps = 150;
  double fps = 60;
  bool bursts = true;
  std::vector<std::size_t> sizes{1024};  // the messages' sizes, taken in turn
  Clock::duration length = std::chrono::seconds(3);
  // When given, the messages instead: each frame carries its share of every rate (mbps and
  // sizes are then not used).
  std::vector<MessageRate> mix{};
  // What was sent in each such spell of the run is also counted apart, so that a collapse
  // in the middle of a long run shows.
  Clock::duration window = std::chrono::seconds(10);
};

struct SizeTally {
  std::size_t sent = 0;
  std::size_t received = 0;
  double share() const { return sent ? 100.0 * static_cast<double>(received) / static_cast<double>(sent) : 0; }
};

struct VideoResult {
  std::size_t frames = 0;
  std::size_t complete_frames = 0;
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t bytes_received = 0;
  double sending_seconds = 0;
  double median_us = 0;
  double p99_us = 0;
  std::map<std::size_t, SizeTally> by_size;  // by message size
  std::vector<std::map<std::size_t, SizeTally>> by_window;  // by the spell it was sent in, then size
  std::size_t lost() const { return sent - received; }
};

namespace video_detail {

struct Header {
  std::uint32_t run;
  std::uint32_t frame;
  std::uint32_t index;
  std::uint32_t count;
  std::int64_t first_sent_ns;
};
static_assert(sizeof(Header) == 24);

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The messages of each frame: sizes taken in turn until the frame's share of the rate is met,
// or each frame's share of every rate of the mix.
inline std::vector<std::vector<std::size_t>> plan(const VideoProfile& profile) {
  const auto frames = static_cast<std::size_t>(seconds(profile.length) * profile.fps);
  std::vector<std::vector<std::size_t>> out(frames);
  if (!profile.mix.empty()) {
    std::vector<double> due(profile.mix.size());
    for (auto& frame : out) {
      for (std::size_t i = 0; i < profile.mix.size(); ++i) {
        for (due[i] += profile.mix[i].per_second / profile.fps; due[i] >= 1; due[i] -= 1) {
          frame.push_back(profile.mix[i].size);
        }
      }
    }
    return out;
  }
  const double frame_bytes = profile.mbps * 1e6 / 8 / profile.fps;
  std::size_t turn = 0;
  double debt = 0;
  for (auto& frame : out) {
    debt += frame_bytes;
    while (debt > 0) {
      const std::size_t size = profile.sizes[turn++ % profile.sizes.size()];
      frame.push_back(size);
      debt -= static_cast<double>(size);
    }
  }
  return out;
}

// The spell of the run frame `f` was sent in.
inline std::size_t window_of(const VideoProfile& profile, std::size_t f) {
  return static_cast<std::size_t>(static_cast<double>(f) / profile.fps / seconds(profile.window));
}

// Sends `count` datagrams, all to `to`, waiting while the socket's buffer is full.
inline void send_all(int fd, const sockaddr_in& to, std::vector<std::vector<std::uint8_t>>& datagrams,
                     std::size_t first, std::size_t count) {
  constexpr std::size_t kBatch = 64;
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = std::min(kBatch, count - done);
    for (std::size_t i = 0; i < n; ++i) {
      auto& datagram = datagrams[first + done + i];
      vectors[i] = {datagram.data(), datagram.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      messages[i].msg_hdr.msg_namelen = sizeof to;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(n), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) {
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, 10);
    } else {
      ++done;  // a refused datagram (nothing listens yet) counts as lost
    }
  }
}

}  // namespace video_detail

// Receives on `client_fd` while the profile is sent from `sender_fd` to `to`. `run` tells this
// run's datagrams from late ones of an earlier run.
inline VideoResult run_video(const VideoProfile& profile, int sender_fd, const sockaddr_in& to, int client_fd,
                             std::uint32_t run) {
  using namespace video_detail;
  const auto frames = plan(profile);
  VideoResult result;
  result.frames = frames.size();
  struct FrameSeen {
    std::uint32_t count = 0;
    std::uint32_t received = 0;
    std::int64_t first_sent = 0;
    std::int64_t last_received = 0;
    std::map<std::size_t, std::size_t> received_by_size;
  };
  std::vector<FrameSeen> seen(frames.size());
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> last_arrival{now_ns()};
  std::map<std::size_t, std::size_t> received_by_size;
  std::size_t received = 0, bytes_received = 0;

  std::thread receiver([&] {
    constexpr std::size_t kBatch = 64;
    constexpr std::size_t kSlot = 65536;
    std::vector<std::uint8_t> storage(kBatch * kSlot);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    while (!stop) {
      pollfd wait{client_fd, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      for (std::size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {storage.data() + i * kSlot, kSlot};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(client_fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      const std::int64_t now = now_ns();
      last_arrival = now;
      for (int i = 0; i < got; ++i) {
        const std::size_t size = messages[i].msg_len;
        if (size < sizeof(Header)) continue;
        Header header;
        std::memcpy(&header, storage.data() + i * kSlot, sizeof header);
        if (header.run != run || header.frame >= seen.size()) continue;
        auto& frame = seen[header.frame];
        frame.count = header.count;
        frame.first_sent = header.first_sent_ns;
        frame.last_received = now;
        ++frame.received;
        ++frame.received_by_size[size];
        ++received;
        bytes_received += size;
        ++received_by_size[size];
      }
    }
  });

  // The datagrams of the whole run, made before it starts.
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::size_t> frame_start;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    frame_start.push_back(datagrams.size());
    for (std::size_t i = 0; i < frames[f].size(); ++i) {
      datagrams.emplace_back(std::max(frames[f][i], sizeof(Header)), static_cast<std::uint8_t>(i));
      ++result.by_size[frames[f][i]].sent;
    }
  }
  frame_start.push_back(datagrams.size());
  result.sent = datagrams.size();

  const auto interval = std::chrono::duration<double>(1 / profile.fps);
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(f));
    std::this_thread::sleep_until(due);
    const std::size_t first = frame_start[f], count = frame_start[f + 1] - first;
    const std::int64_t first_sent = now_ns();
    for (std::size_t i = 0; i < count; ++i) {
      Header header{run, static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(count),
                    first_sent};
      std::memcpy(datagrams[first + i].data(), &header, sizeof header);
    }
    if (profile.bursts) {
      send_all(sender_fd, to, datagrams, first, count);
      continue;
    }
    // Spread evenly over the frame's interval, a few at a time.
    for (std::size_t sent = 0; sent < count;) {
      const double share = seconds(Clock::now() - due) / interval.count();
      const auto target = std::min(count, static_cast<std::size_t>(share * static_cast<double>(count)) + 1);
      if (target > sent) {
        send_all(sender_fd, to, datagrams, first + sent, target - sent);
        sent = target;
      }
      if (sent < count) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  result.sending_seconds = seconds(Clock::now() - start);
  // Until nothing has come for 300 ms (at most 3 s).
  const auto give_up = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < give_up && now_ns() - last_arrival < 300'000'000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  receiver.join();

  result.received = received;
  result.bytes_received = bytes_received;
  for (auto& [size, tally] : result.by_size) tally.received = received_by_size[std::max(size, sizeof(Header))];
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::size_t w = window_of(profile, f);
    if (result.by_window.size() <= w) result.by_window.resize(w + 1);
    for (const std::size_t size : frames[f]) ++result.by_window[w][size].sent;
    for (auto& [size, tally] : result.by_window[w]) {
      auto got = seen[f].received_by_size.find(std::max(size, sizeof(Header)));
      if (got != seen[f].received_by_size.end()) tally.received += std::exchange(got->second, 0);
    }
  }
  std::vector<double> latencies;
  for (const auto& frame : seen) {
    if (frame.count == 0 || frame.received < frame.count) continue;
    latencies.push_back(static_cast<double>(frame.last_received - frame.first_sent) / 1e3);
  }
  result.complete_frames = latencies.size();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    result.median_us = latencies[latencies.size() / 2];
    result.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return result;
}

// A key frame handed over at once, as a stream starts with one and a desktop stream sends one
// after a quiet spell: `count` datagrams of `size` bytes sent back to back from `sender_fd` to
// `to`, read on `client_fd` for up to `wait`.
struct KeyFrame {
  std::size_t sent = 0;
  std::size_t arrived = 0;
  double last_ms = 0;  // from the first datagram sent to the last one that arrived
  bool whole() const { return arrived == sent; }
};

inline KeyFrame run_key_frame(int sender_fd, const sockaddr_in& to, int client_fd, std::uint32_t run,
                              std::size_t count = 200, std::size_t size = 1150,
                              Clock::duration wait = std::chrono::seconds(2)) {
  using namespace video_detail;
  KeyFrame result;
  result.sent = count;
  std::vector<std::vector<std::uint8_t>> datagrams(count, std::vector<std::uint8_t>(size));
  const std::int64_t first_sent = now_ns();
  for (std::size_t i = 0; i < count; ++i) {
    const Header header{run, 0, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(count), first_sent};
    std::memcpy(datagrams[i].data(), &header, sizeof header);
  }
  std::vector<bool> seen(count);
  std::thread receiver([&] {
    std::vector<std::uint8_t> buffer(65536);
    const auto give_up = Clock::now() + wait;
    while (result.arrived < count && Clock::now() < give_up) {
      pollfd ready{client_fd, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      for (;;) {
        const auto n = ::recv(client_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(sizeof(Header))) break;
        Header header;
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.run != run || header.index >= count || seen[header.index]) continue;
        seen[header.index] = true;
        ++result.arrived;
        result.last_ms = static_cast<double>(now_ns() - first_sent) / 1e6;
      }
    }
  });
  send_all(sender_fd, to, datagrams, 0, count);
  receiver.join();
  return result;
}

// The streaming host's socket learns where the host end's relay socket is: the client's first
// datagram travels the tunnel to it, as a streaming client's first packet does. False when
// nothing arrived within a few seconds.
inline bool learn_relay_address(int client_fd, std::uint16_t seat_udp, int host_fd, sockaddr_in& relay) {
  const auto to = loopback(seat_udp);
  const char ping[] = "ping";
  for (int attempt = 0; attempt < 50; ++attempt) {
    ::sendto(client_fd, ping, sizeof ping, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd wait{host_fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char buffer[64];
    socklen_t size = sizeof relay;
    if (::recvfrom(host_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&relay), &size) > 0) {
      // Drain the other pings.
      while (::recv(host_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
      return true;
    }
  }
  return false;
}

}  // namespace tavrin::bench
