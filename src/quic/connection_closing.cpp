// How a connection ends: its closing and draining periods, and the calls that close it.
#include "quic/connection_core.h"

#include <algorithm>

#include "quic/connection_parts.h"
#include "quic/endpoint_core.h"

namespace tavrin::quic::detail {

// Builds the close from a library error code, and the code the library maps it to becomes the
// reported code. A message that become_established left in handshake_failure_ is kept in place of
// the generic library text.
void ConnectionCore::fail_liberr(int liberr) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  std::string text = handshake_failure_.empty() ? std::string("QUIC error: ") + ngtcp2_strerror(liberr) : handshake_failure_;
  enter_closing(ccerr, {ConnectionError::Kind::TransportError, ccerr.error_code, std::move(text)});
}

// Prefers the TLS alert the library recorded, so the peer learns why the handshake failed. With no
// alert (zero), it falls back to a generic crypto error.
void ConnectionCore::fail_tls() {
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (alert) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, NGTCP2_ERR_CRYPTO, nullptr, 0);
  }
  enter_closing(ccerr, {ConnectionError::Kind::TransportError, ccerr.error_code, handshake_failure_text(alert)});
}

void ConnectionCore::enter_closing(const ngtcp2_ccerr& ccerr, ConnectionError error) {
  // Once closing, draining or finished, later failures are ignored, so only one close packet is
  // ever written.
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Finished) return;
  // Closed before the packet is written, so waiters wake even when the write fails and finish()
  // follows.
  set_closed(std::move(error));
  std::vector<std::uint8_t> packet(kPacketBuffer);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, packet.data(), packet.size(), &ccerr, now_timestamp());
  // With no close packet to send, there is nothing to repeat in a closing period, so the
  // connection ends at once.
  if (n <= 0) {
    finish();
    return;
  }
  packet.resize(static_cast<std::size_t>(n));
  // Kept so receive() can resend the same bytes to packets that arrive during the closing period.
  close_packet_ = std::move(packet);
  const std::size_t size = close_packet_.size();
  send_packets(endpoint_->fd(), remote_, close_packet_.data(), &size, 1);
  if (!heard_) {
    // The peer never answered: it holds no state that a closing period would serve.
    finish();
    return;
  }
  // The closing period: three probe timeouts, answering stray packets with the close.
  state_ = State::Closing;
  // While closing, arm_timer() waits for this deadline instead of the library's expiry, and
  // on_timer() calls finish() once it passes.
  closing_deadline_ = now_timestamp() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer();
}

// Reached from on_read_error() when the library reports the peer's close. It reads the peer's code
// and reason from the library, and sends nothing.
void ConnectionCore::enter_draining() {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Finished) return;
  const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
  ConnectionError error;
  // A stateless reset carries no code or reason, so only the kind is set.
  if (stateless_reset_) {
    error.kind = ConnectionError::Kind::Reset;
  } else {
    error.kind = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION
                     ? ConnectionError::Kind::ApplicationClosed
                     : ConnectionError::Kind::ConnectionClosed;
    error.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen) error.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  set_closed(std::move(error));
  // The draining period: three probe timeouts in silence, so late packets find the
  // connection still known.
  state_ = State::Draining;
  closing_deadline_ = now_timestamp() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer();
}

void ConnectionCore::set_closed(ConnectionError error) {
  {
    std::lock_guard lock(close_mutex_);
    // The first error recorded wins: close() may have stored LocallyClosed from another thread
    // before this runs.
    if (!close_error_) close_error_ = std::move(error);
  }
  closed_ = true;
  // A handshake still undecided fails with the close text, so handshake waiters and the listener
  // get an answer.
  if (!handshake_result_) {
    handshake_result_ = fail(close_error()->text());
    handshake_waker_.notify();
    notify_listener(Progress::Done);
  }
  datagrams_out_.clear();
  streams_waker_.notify();
  inbox_->close(*close_error());
  closed_waker_.notify();
  for (auto& [id, stream] : streams_) {
    stream->readable.notify();
    stream->writable.notify();
  }
}

void ConnectionCore::finish() {
  if (state_ == State::Finished) return;
  state_ = State::Finished;
  // Any error already recorded is kept; LocallyClosed only fills an empty one.
  set_closed({ConnectionError::Kind::LocallyClosed, 0, {}});
  timer_.cancel();
  // A timer callback still pending finds armed_ no longer equal to its expiry and does nothing.
  armed_ = UINT64_MAX;
  // Unrouted so the endpoint stops delivering this connection's packets.
  for (const auto& cid : routed_cids_) endpoint_->unroute(cid);
  routed_cids_.clear();
  for (auto& [id, stream] : streams_) {
    {
      std::lock_guard lock(stream->mutex);
      stream->closed = true;
      stream->to_send.clear();
    }
    stream->readable.notify();
    stream->writable.notify();
  }
  streams_.clear();
  send_queue_.clear();
  incoming_streams_.clear();
  // Cleared so notify_listener() stays silent from here on.
  listener_ = nullptr;
  endpoint_->connection_finished();
}

void ConnectionCore::notify_listener(Progress progress) {
  if (!listener_) return;
  static const Result<void> ok;
  // Before the handshake is decided, the listener gets a default, successful Result.
  listener_(progress, handshake_result_ ? *handshake_result_ : ok);
}

// Only Established and Handshaking send a close; in any other state this does nothing. The
// ConnectionError recorded keeps only the kind, with code 0 and no reason.
void ConnectionCore::close_now(std::uint64_t code, const std::string& reason, ConnectionError::Kind kind) {
  if (state_ == State::Established) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code,
                                                        reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        std::min(reason.size(), kMaxCloseReason));
    enter_closing(ccerr, {kind, 0, {}});
  } else if (state_ == State::Handshaking) {
    // Before the handshake is done an application close may lose its reason on the way;
    // nobody holds such a connection anyway: it just ends.
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    enter_closing(ccerr, {kind, 0, {}});
  }
}

void ConnectionCore::abandon_unless_leased() {
  // Runs on the connection's thread, so it sees lease_issued_ as lease() set it there.
  on_thread([self = shared_from_this()] {
    if (self->lease_issued_) return;
    self->listener_ = nullptr;
    self->abort();
  });
}

void ConnectionCore::abort() { close_now(0, {}, ConnectionError::Kind::LocallyClosed); }

void ConnectionCore::close_for_endpoint() { close_now(0, {}, ConnectionError::Kind::EndpointClosed); }

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  // close_requested_ is shared with release_handles(), so only the first of the two calls does
  // anything.
  if (close_requested_.exchange(true)) return;
  {
    std::lock_guard lock(close_mutex_);
    // Recorded here and the inbox closed at once, so callers on this thread see the connection
    // closed before close_now() runs on the connection's thread.
    if (!close_error_) close_error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}};
  }
  closed_ = true;
  inbox_->close(*close_error());
  on_thread([self = shared_from_this(), code, reason = std::move(reason)] {
    self->close_now(code, reason, ConnectionError::Kind::LocallyClosed);
  });
}

void ConnectionCore::release_handles() {
  // Called when the shared lease ends; does nothing if close() already ran.
  if (close_requested_.exchange(true)) return;
  on_thread([self = shared_from_this()] { self->close_now(0, {}, ConnectionError::Kind::LocallyClosed); });
}

std::optional<ConnectionError> ConnectionCore::close_error() const {
  std::lock_guard lock(close_mutex_);
  // Returns a copy taken under the lock, because close() may write it from another thread.
  return close_error_;
}

asio::awaitable<ConnectionError> ConnectionCore::wait_closed() {
  // A wake-up does not prove the connection closed, so closed_ is checked again on each pass;
  // cancellation is checked after each wait.
  for (;;) {
    if (closed_) co_return *close_error();
    co_await closed_waker_.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return cancelled_error();
  }
}

}  // namespace tavrin::quic::detail
