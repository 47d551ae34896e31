#pragma once
// One QUIC connection: the library's connection object, its TLS session, its streams and
// datagrams. Everything here runs on the endpoint's thread (the library's connection
// is not thread-safe); the few members marked "any thread" are the exceptions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/post.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/expected.h"
#include "quic/async_op.h"
#include "quic/connection.h"
#include "quic/config.h"
#include "quic/endpoint_addr.h"
#include "quic/datagram_inbox.h"
#include "quic/datagram_queue.h"
#include "quic/errors.h"
#include "quic/stream_buffers.h"
#include "quic/udp_io.h"

namespace tavrin::quic::detail {

class EndpointCore;
struct PendingIncoming;
class ConnectionCore;

// The clock the library runs on: nanoseconds of the steady clock.
inline ngtcp2_tstamp now_timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct Packet {
  SockAddr from;
  std::vector<std::uint8_t> bytes;
};

// Both directions of one bidirectional stream as this side sees them. The bytes and flags are
// shared by the connection's strand and the stream's users, under `mutex`; the wakers and
// `queued` belong to the strand, the `listed_for_*` flags to the connection's outbox lock.
struct StreamState {
  StreamState(std::int64_t stream_id, const Strand& strand) : id(stream_id), readable(strand), writable(strand) {}

  const std::int64_t id;
  std::mutex mutex;

  ReceiveBuffer received;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // the peer abandoned its sending side
  bool read_stopped = false;                // this side stopped reading
  bool end_seen = false;                    // the application read to the end
  std::size_t unclaimed_credit = 0;         // bytes read whose window the strand has not yet reopened

  SendBuffer to_send;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_reset = false;    // this side abandoned its sending side
  bool peer_stopped = false;  // the peer no longer reads
  std::optional<std::uint64_t> stop_code;
  bool queued = false;  // waits in the connection's send queue
  bool listed_for_data = false;
  bool listed_for_credit = false;

  bool closed = false;  // the library has forgotten the stream
  Waker readable;
  Waker writable;
};

// What every handle of a connection shares: when the last one goes, the connection closes.
struct ConnectionLease {
  explicit ConnectionLease(std::shared_ptr<ConnectionCore> connection) : core(std::move(connection)) {}
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  std::shared_ptr<ConnectionCore> core;
};

// A connection made for a caller that has not yet taken a handle of it. Should the caller be
// gone (cancelled by its deadline) before it does, the connection is given up.
class UnleasedConnection {
 public:
  explicit UnleasedConnection(std::shared_ptr<ConnectionCore> connection) : core_(std::move(connection)) {}
  UnleasedConnection(UnleasedConnection&&) noexcept = default;
  UnleasedConnection& operator=(UnleasedConnection&&) noexcept = default;
  ~UnleasedConnection();
  const std::shared_ptr<ConnectionCore>& core() const { return core_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  // What the side that waits for a handshake hears about it.
  enum class Progress { Heard, Done };
  using Listener = std::function<void(Progress, const Result<void>&)>;

  static Result<std::shared_ptr<ConnectionCore>> client(std::shared_ptr<EndpointCore> endpoint, const SockAddr& remote,
                                                         const EndpointId& expected, std::string alpn);
  static Result<std::shared_ptr<ConnectionCore>> server(std::shared_ptr<EndpointCore> endpoint,
                                                         const PendingIncoming& incoming);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  const Strand& strand() const { return strand_; }

  // Strand: start the handshake, feed packets, hear about the handshake's outcome.
  void start(std::vector<Packet> first_packets);
  void on_packets(std::vector<Packet>& packets);
  // Thread: one packet of a batch read from the socket, then, once per batch, what follows.
  void receive(std::span<const std::uint8_t> packet, const SockAddr& from, ngtcp2_tstamp ts);
  void received();
  void set_listener(Listener listener) { listener_ = std::move(listener); }
  // Strand: give up a connection nobody will use (an abandoned or losing attempt).
  void abort();
  // Strand: the endpoint closes; established connections close with code 0.
  void close_for_endpoint();
  // Strand: turn a connection whose handshake is done into a handle.
  std::shared_ptr<ConnectionLease> lease();
  // Any thread: give the connection up unless a handle of it was taken.
  void abandon_unless_leased();
  // Any thread: lift the guard of a connection accepted under guard_until_admitted.
  void admit();

  // Operation bodies (strand). Whatever they hand out is already owned by a handle, so a
  // result that a cancelled caller drops is released the ordinary way.
  asio::awaitable<Result<std::shared_ptr<ConnectionLease>>> wait_handshake();
  asio::awaitable<Expected<BiStream, ConnectionError>> open_stream(std::shared_ptr<ConnectionLease> lease);
  asio::awaitable<Expected<BiStream, ConnectionError>> accept_stream(std::shared_ptr<ConnectionLease> lease);
  asio::awaitable<ConnectionError> wait_closed();
  asio::awaitable<Expected<std::size_t, StreamError>> read_some(std::shared_ptr<StreamState> stream,
                                                                std::span<std::uint8_t> out, bool exact,
                                                                std::size_t filled);
  asio::awaitable<Expected<void, StreamError>> write_all(std::shared_ptr<StreamState> stream,
                                                         std::span<const std::uint8_t> bytes, std::size_t done);
  asio::awaitable<Expected<void, StreamError>> finish(std::shared_ptr<StreamState> stream);
  asio::awaitable<Expected<std::optional<std::uint64_t>, StreamError>> stopped(std::shared_ptr<StreamState> stream);

  // Any thread: a read or write that needs no waiting; nothing when it must wait. `filled`
  // and `done` carry the progress over to the waiting operation.
  std::optional<Expected<std::size_t, StreamError>> try_read(const std::shared_ptr<StreamState>& stream,
                                                             std::span<std::uint8_t> out, std::size_t& filled,
                                                             bool exact);
  std::optional<Expected<void, StreamError>> try_write(const std::shared_ptr<StreamState>& stream,
                                                       std::span<const std::uint8_t> bytes, std::size_t& done);

  // Any thread.
  void close(std::uint64_t code, std::string reason);
  void release_handles();
  void stop_reading(std::shared_ptr<StreamState> stream, std::uint64_t code);
  void reset_sending(std::shared_ptr<StreamState> stream, std::uint64_t code);
  void release_stream(std::shared_ptr<StreamState> stream, bool send_side, bool receive_side);
  Expected<void, DatagramError> send_datagram(std::span<const std::uint8_t> bytes);
  // The datagrams that have arrived, and their readers.
  const std::shared_ptr<DatagramInbox>& inbox() const { return inbox_; }
  std::optional<std::size_t> max_datagram_size() const;
  std::optional<ConnectionError> close_error() const;

  // Fixed once the handshake is done (any thread after that).
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  asio::ip::udp::endpoint remote_address() const { return plain_form(remote_); }

  // Called by the library and TLS callbacks (strand, inside the library).
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_datagram(const std::uint8_t* data, std::size_t len);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  void on_handshake_completed() { handshake_completed_ = true; }
  void on_handshake_confirmed() { handshake_confirmed_ = true; }
  void on_stateless_reset() { stateless_reset_ = true; }
  void on_streams_extended() { streams_waker_.notify(); }
  int check_peer_key(gnutls_session_t session);
  int check_client_hello(gnutls_session_t session);
  ngtcp2_conn* native() const { return conn_; }

 private:
  enum class State { Handshaking, Established, Closing, Draining, Finished };

  ConnectionCore(std::shared_ptr<EndpointCore> endpoint, bool is_server);
  Result<void> init_tls();
  Result<void> init_client(const ngtcp2_cid& dcid, const ngtcp2_cid& scid);
  Result<void> init_server(const PendingIncoming& incoming, const ngtcp2_cid& scid);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;

  // The library's work after every event: send what is due, publish the datagram limit, set
  // the timer to the next expiry.
  void after_io();
  void flush();
  ngtcp2_ssize write_one(std::uint8_t* dest, std::size_t destlen, ngtcp2_path_storage& ps, ngtcp2_tstamp ts,
                         std::vector<std::shared_ptr<StreamState>>& blocked);
  void arm_timer();
  void on_timer();
  void become_established();
  void publish_datagram_size();
  // At admission, or for a peer's stream opened after it: the stream's window grows to an
  // unguarded one's, plus what was read from it while guarded.
  void widen_stream_window(std::int64_t id);
  void drop_datagram();
  // How long a datagram the window holds back may wait on this path at present.
  DatagramQueue::Clock::duration datagram_max_age() const;
  void queue_for_sending(const std::shared_ptr<StreamState>& stream);
  bool can_send(const StreamState& stream) const;
  void extend_credit(std::int64_t id, bool closed, std::size_t consumed);
  void give_back_connection_credit(std::size_t dropped);
  // The peer may open one more stream (now, or at admission while guarded).
  void give_back_stream();
  // Resets the streams refused inside the library's callbacks (both ways).
  void refuse_streams();
  // Any thread: tells the strand that a stream has bytes to send or window to reopen.
  void announce(const std::shared_ptr<StreamState>& stream, bool has_data, bool has_credit);
  void take_callers_work();

  // Runs `work` at once when called on the endpoint's thread, else hands it over.
  template <class Work>
  void on_thread(Work work) {
    if (strand_.running_in_this_thread()) {
      work();
    } else {
      asio::post(strand_, std::move(work));
    }
  }
  void fail_liberr(int liberr);
  void fail_tls();
  void enter_closing(const ngtcp2_ccerr& ccerr, ConnectionError error);
  void enter_draining();
  void set_closed(ConnectionError error);
  void finish();
  void notify_listener(Progress progress);
  void request_flush();
  void close_now(std::uint64_t code, const std::string& reason, ConnectionError::Kind kind);
  void do_stop_reading(StreamState& stream, std::uint64_t code);
  void on_read_error(int liberr);
  bool sendable_datagram_round_ = true;
  std::string handshake_failure_text(std::uint8_t alert) const;

  std::shared_ptr<EndpointCore> endpoint_;
  Strand strand_;
  TransportConfig config_;
  bool is_server_;
  State state_ = State::Handshaking;
  // Accepted under guard_until_admitted and not yet admitted: datagrams are dropped, the
  // windows are small and grow no further, and only the peer's first stream is kept. Once
  // lifted, streams the peer opens get the full window.
  bool guarded_ = false;
  bool guard_lifted_ = false;
  bool first_stream_seen_ = false;
  // Streams of the peer's refused while guarded and not yet closed, and those refused inside
  // a callback of the library, reset once it has returned.
  std::unordered_set<std::int64_t> refused_streams_;
  std::vector<std::int64_t> streams_to_refuse_;
  // What the peer would have been given back while guarded, granted at admission.
  struct Withheld {
    std::uint64_t streams = 0;            // streams ended
    std::uint64_t connection_credit = 0;  // bytes read or dropped
    std::unordered_map<std::int64_t, std::uint64_t> stream_credit;  // bytes read, by stream
  } withheld_;
  // Set by a callback that found the peer breaking the protocol, for the close it causes.
  std::string protocol_violation_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  SockAddr local_;
  SockAddr remote_;

  std::optional<EndpointId> expected_peer_;  // client: the id it dialled
  EndpointId remote_id_{};
  std::vector<std::string> offered_alpns_;  // client: one name; server: the accepted names
  std::string alpn_;
  std::string handshake_failure_;
  bool peer_checked_ = false;
  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  bool heard_ = false;
  bool read_since_flush_ = false;
  bool stateless_reset_ = false;
  std::optional<Result<void>> handshake_result_;
  Listener listener_;
  std::weak_ptr<ConnectionLease> lease_;
  bool lease_issued_ = false;
  Waker handshake_waker_;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  bool due_posted_ = false;  // a turn meets a due deadline
  int due_turns_ = 0;
  ngtcp2_tstamp closing_deadline_ = UINT64_MAX;
  std::vector<std::uint8_t> close_packet_;
  std::size_t packets_while_closing_ = 0;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::deque<std::shared_ptr<StreamState>> incoming_streams_;
  Waker streams_waker_;

  std::shared_ptr<DatagramInbox> inbox_;  // any thread
  DatagramQueue datagrams_out_;  // any thread adds, this thread takes
  std::mutex outbox_mutex_;  // the callers' work for the thread:
  std::vector<std::shared_ptr<StreamState>> streams_with_data_;    // streams with new bytes,
  std::vector<std::shared_ptr<StreamState>> streams_with_credit_;  // streams read from
  std::atomic<std::size_t> max_datagram_{0};
  std::atomic<bool> flush_posted_{false};

  mutable std::mutex close_mutex_;
  std::optional<ConnectionError> close_error_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_requested_{false};
  Waker closed_waker_;

  std::vector<std::vector<std::uint8_t>> routed_cids_;
  std::vector<std::uint8_t> send_buffer_;
};

}  // namespace tavrin::quic::detail
