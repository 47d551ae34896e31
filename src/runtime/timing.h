#pragma once
// Every duration of the product in one value. The defaults are the product's; tests
// pass shorter ones. Counts that go with a duration are noted beside it and are not
// part of this value.
#include <chrono>

namespace tavrin::runtime {

using namespace std::chrono_literals;

struct Timing {
  using Duration = std::chrono::steady_clock::duration;

  // Account service: one limit for a whole request, connect to last body byte.
  Duration account_request_limit = 9s;

  // Gateway.
  Duration registration_interval = 12s;   // registration tick, the first at once
  Duration endpoint_online_limit = 20s;   // from the end of the bind
  Duration job_poll_interval = 4s;        // pairing-job tick, the first at once
  Duration sunshine_request_limit = 3s;   // each request to Sunshine's web API
  Duration pin_retry_pause = 750ms;       // after each failed attempt (6 attempts)
  Duration gateway_marker_freshness = 45s;  // the host page's online marker

  // Tunnel, player end.
  Duration peer_connect_limit = 16s;  // connect and handshake
  Duration answer_byte_limit = 5s;    // the host's one answer byte

  // Tunnel, host end.
  Duration handshake_limit = 7s;      // from the handler's start
  Duration first_stream_limit = 4s;
  Duration ticket_read_limit = 4s;
  Duration port_slot_limit = 4s;      // each stream's port-slot byte

  // Datagram relay.
  Duration refused_receive_retry = 20ms;  // host: the streaming host's port not yet listening
  Duration fragment_sweep_age = 240ms;    // partial messages this old go when the table is full
  Duration fragment_max_age = 500ms;      // a message not complete by then is dropped

  // Engine.
  Duration engine_download_limit = 90s;
  Duration pairing_status_pause = 2s;     // before each status request (15 at most)
  Duration paired_list_pause = 1300ms;    // before each `list` after pairing (3 at most)
};

}  // namespace tavrin::runtime
