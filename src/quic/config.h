#pragma once
// The settings an endpoint is made with. The defaults are the product's; tests pass short
// timers and switch single features off to show what the peer then does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace tavrin::quic {

struct TransportConfig {
  // What a connection gives its peer from the start, when no guard holds it back: the window
  // of each stream and of all streams together (the library widens both while the
  // application keeps reading fast), and the streams the peer may have open at once (more
  // become available as streams close).
  static constexpr std::uint64_t kStreamWindow = 1024 * 1024;
  static constexpr std::uint64_t kConnectionWindow = 4 * 1024 * 1024;
  static constexpr std::uint64_t kMaxStreams = 128;

  // A connection that hears nothing from its peer for this long is closed as timed out. Both
  // peers announce it; the shorter one applies. 20 s bounds how long a vanished peer keeps
  // holding what it was given (the gateway's one player slot) while surviving a few lost
  // keep-alives on a poor path.
  std::chrono::milliseconds idle_timeout{20'000};
  // While a connection is otherwise quiet a PING goes out this often: four of them fit into
  // the idle timeout, and it is well below the shortest common NAT binding lifetime (30 s).
  std::chrono::milliseconds keep_alive_interval{5'000};
  // The transport's own limit on a handshake. Callers bound connect and accept with shorter
  // deadlines of their own; this only ends attempts that nobody waits for any more.
  std::chrono::milliseconds handshake_timeout{30'000};
  // The round-trip time assumed before the first sample. The library's default (333 ms)
  // delays the handshake's last flight on fast paths; 100 ms is still safe on slow ones.
  std::chrono::milliseconds initial_rtt{100};
  // Whether the peer may send unreliable datagrams to this endpoint.
  bool accept_datagrams = true;
  // The largest DATAGRAM frame the peer may send (type, length and payload); a larger one is
  // a protocol violation that closes the connection. 1200 bytes carry the tunnel's largest
  // fragment (1157 bytes) with room to spare, so a peer cannot make this side hold more per
  // datagram than the tunnel ever uses.
  std::size_t max_datagram_frame = 1200;
  // Connections this endpoint accepts start guarded until Connection::admit(): datagrams
  // from the peer are dropped unread; the first stream it opens is the only one handed out,
  // with a small window, and any further one is reset and forgotten at once; no window and
  // no stream count grows, whatever the application reads and however many streams end
  // (what they would give back is saved up). A peer that has not yet proven who it is can
  // then make this side hold little, however it churns streams; admit() opens everything
  // to its full size and grants what was saved up.
  bool guard_until_admitted = false;
  // How long a datagram that the congestion controller held back may wait to be written
  // before it is dropped: `round_trips` of the path's smoothed round-trip time plus `beyond`,
  // at most `at_most`. A held-back datagram waits for acknowledgements, at least one round
  // trip; a frame that meets a small window (a stream's first key frame on a fresh
  // connection, the first frame after a quiet spell) needs several, as the window grows by
  // what each round trip acknowledges: 230 KB from a fresh window took 4 round trips. Six
  // leave room for that, and a frame's interval (60 fps) on top covers a frame handed over
  // while the previous one still waits. The bound keeps what is sent within what the far
  // end still joins (it gives a message's fragments 500 ms) on a path of up to 200 ms one
  // way. Tests that check what arrives, not how late, on a loaded machine give it longer.
  struct DatagramMaxAge {
    unsigned round_trips = 6;
    std::chrono::microseconds beyond{16'667};
    std::chrono::microseconds at_most{300'000};
  };
  DatagramMaxAge datagram_max_age;
  // Whether this endpoint shows its key when the peer asks for it. Only tests turn it off, to
  // show that a peer without a key is refused.
  bool present_key = true;
  // What a connection accepted under guard_until_admitted gives its peer until admit().
  // Enough for any first exchange of a few hundred bytes; a stream's first received bytes
  // take a 16 KiB chunk, so with the library's own state per stream an unadmitted peer makes
  // this side hold well under a megabyte. Admission grows each to its unguarded size above,
  // so none may be larger: Endpoint::bind refuses such a guard.
  struct AdmissionGuard {
    std::uint64_t stream_window = 16 * 1024;      // the first stream's, and each refused one's
    std::uint64_t connection_window = 64 * 1024;  // all streams together
    std::uint64_t streams = 4;                    // opened in all, the first included
  } guard;
};

struct EndpointConfig {
  // The application protocol names accepted from incoming connections. Empty: the endpoint
  // only dials out and answers no incoming attempt at all.
  std::vector<std::string> alpns;
  // Unspecified: all interfaces, IPv6 and IPv4 where the system allows.
  asio::ip::address bind_address = asio::ip::address_v6::any();
  unsigned short port = 0;  // 0: chosen by the system
  TransportConfig transport;
};

}  // namespace tavrin::quic
