#include "quic/connection_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/connection_parts.h"
#include "quic/endpoint_core.h"

namespace tavrin::quic::detail {
namespace {

// Flow control: what the peer may send before this side has read it. The library widens the
// windows up to the maxima while the application keeps reading fast.
constexpr std::uint64_t kStreamWindow = TransportConfig::kStreamWindow;
constexpr std::uint64_t kConnectionWindow = TransportConfig::kConnectionWindow;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 24 * 1024 * 1024;
// Streams the peer may have open at once; more become available as streams close.
constexpr std::uint64_t kMaxStreams = TransportConfig::kMaxStreams;
// Packets written per turn before others on the runtime get theirs.
constexpr std::size_t kMaxBurst = 64;
// How late a timer may go off to share its wake-up with an earlier one: well below every
// timeout of the protocol (acknowledgement delays are 25 ms, probe timeouts longer).
constexpr ngtcp2_duration kTimerSlack = NGTCP2_MILLISECONDS;
// Turns in a row that may meet an already due deadline without the system timer.
constexpr int kMaxDueTurns = 2;

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// The library's callbacks: each forwards to the connection it was made for.
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return core_of(ud)->on_new_cid(cid, token, len);
}
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return core_of(ud)->on_remove_cid(cid); }
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return core_of(ud)->on_stream_data(flags, id, data, len);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) { return core_of(ud)->on_stream_open(id); }
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return core_of(ud)->on_stream_close(flags, id, code);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  return core_of(ud)->on_stream_reset(id, code);
}
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                                void*) {
  return core_of(ud)->on_acked(id, offset, len);
}
int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  return core_of(ud)->on_datagram(data, len);
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  core_of(ud)->on_handshake_completed();
  return 0;
}
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  core_of(ud)->on_handshake_confirmed();
  return 0;
}
int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  core_of(ud)->on_stateless_reset();
  return 0;
}
int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  core_of(ud)->on_streams_extended();
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  return cb;
}

}  // namespace

ConnectionLease::~ConnectionLease() { core->release_handles(); }

UnleasedConnection::~UnleasedConnection() {
  if (core_) core_->abandon_unless_leased();
}

// ---- Making a connection ----

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> endpoint, bool is_server)
    : endpoint_(std::move(endpoint)),
      strand_(endpoint_->strand()),
      config_(endpoint_->config().transport),
      is_server_(is_server),
      local_(endpoint_->local()),
      handshake_waker_(strand_),
      timer_(strand_),
      streams_waker_(strand_),
      inbox_(std::make_shared<DatagramInbox>(kInboxLimit, kInboxBytes)),
      closed_waker_(strand_) {}

ConnectionCore::~ConnectionCore() {
  for (const auto& cid : routed_cids_) endpoint_->unroute(cid);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::client(std::shared_ptr<EndpointCore> endpoint,
                                                               const SockAddr& remote, const EndpointId& expected,
                                                               std::string alpn) {
  std::shared_ptr<ConnectionCore> core(new ConnectionCore(std::move(endpoint), false));
  core->remote_ = remote;
  core->expected_peer_ = expected;
  core->offered_alpns_.push_back(std::move(alpn));
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = kCidLength;
  random_bytes(dcid.data, dcid.datalen);
  random_bytes(scid.data, scid.datalen);
  if (auto r = core->init_tls(); !r) return Unexpected(r.error());
  if (auto r = core->init_client(dcid, scid); !r) return Unexpected(r.error());
  core->endpoint_->route(scid.data, scid.datalen, core);
  core->routed_cids_.emplace_back(scid.data, scid.data + scid.datalen);
  return core;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::server(std::shared_ptr<EndpointCore> endpoint,
                                                               const PendingIncoming& incoming) {
  std::shared_ptr<ConnectionCore> core(new ConnectionCore(std::move(endpoint), true));
  core->guarded_ = core->config_.guard_until_admitted;
  core->remote_ = incoming.from;
  core->offered_alpns_ = core->endpoint_->config().alpns;
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  if (auto r = core->init_tls(); !r) return Unexpected(r.error());
  if (auto r = core->init_server(incoming, scid); !r) return Unexpected(r.error());
  // The client names the connection by the id it chose until it learns ours.
  for (const ngtcp2_cid* cid : {&incoming.dcid, static_cast<const ngtcp2_cid*>(&scid)}) {
    core->endpoint_->route(cid->data, cid->datalen, core);
    core->routed_cids_.emplace_back(cid->data, cid->data + cid->datalen);
  }
  return core;
}

void ConnectionCore::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_timestamp();
  settings.initial_rtt = to_duration(config_.initial_rtt);
  settings.handshake_timeout = to_duration(config_.handshake_timeout);
  settings.max_window = kMaxConnectionWindow;
  settings.max_stream_window = kMaxStreamWindow;
  // BBR sizes its window by the measured bandwidth and round trip instead of reading every loss as
  // congestion: on a path that drops a few percent at random (Wi-Fi, a long route) a
  // loss-driven controller shrinks to a trickle that cannot carry a game stream's datagrams
  // (over 1% loss and 40 ms round trips, Cubic carried 3 Mbps of a 150 Mbps video stream, BBR
  // nearly all of it). Its pacer is not used (see flush()).
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kMaxStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(config_.idle_timeout);
  params.max_datagram_frame_size = config_.accept_datagrams ? config_.max_datagram_frame : 0;
  if (guarded_) {
    params.initial_max_stream_data_bidi_remote = config_.guard.stream_window;
    params.initial_max_data = config_.guard.connection_window;
    params.initial_max_streams_bidi = config_.guard.streams;
  }
}

Result<void> ConnectionCore::init_client(const ngtcp2_cid& dcid, const ngtcp2_cid& scid) {
  ngtcp2_path path{{local_.get(), local_.len}, {remote_.get(), remote_.len}, nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  const auto callbacks = make_callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return fail(std::string("QUIC setup failed: ") + ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

Result<void> ConnectionCore::init_server(const PendingIncoming& incoming, const ngtcp2_cid& scid) {
  ngtcp2_path path{{local_.get(), local_.len}, {remote_.get(), remote_.len}, nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  if (incoming.original_dcid) {
    // The attempt came back with the token of our Retry: the client checks that the
    // handshake names the id it first dialled and the one the Retry gave it.
    params.original_dcid = *incoming.original_dcid;
    params.retry_scid = incoming.dcid;
    params.retry_scid_present = 1;
    settings.token = incoming.token.data();
    settings.tokenlen = incoming.token.size();
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  } else {
    params.original_dcid = incoming.dcid;
  }
  params.original_dcid_present = 1;
  const auto callbacks = make_callbacks(true);
  if (int rv = ngtcp2_conn_server_new(&conn_, &incoming.scid, &scid, &path, incoming.version, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return fail(std::string("QUIC setup failed: ") + ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// ---- Driving the library ----

void ConnectionCore::start(std::vector<Packet> first_packets) {
  if (state_ != State::Handshaking) return;
  if (is_server_) {
    on_packets(first_packets);
  } else {
    after_io();  // the client's first flight
  }
}

void ConnectionCore::on_packets(std::vector<Packet>& packets) {
  const ngtcp2_tstamp ts = now_timestamp();
  for (auto& packet : packets) receive(packet.bytes, packet.from, ts);
  received();
}

void ConnectionCore::receive(std::span<const std::uint8_t> packet, const SockAddr& from, ngtcp2_tstamp ts) {
  if (state_ == State::Finished || state_ == State::Draining) return;
  if (state_ == State::Closing) {
    // Answer a peer that missed the close, but ever more rarely (the 1st, 2nd, 4th, 8th,
    // ... packet), so a flood gets little back.
    const std::size_t before = packets_while_closing_++;
    const bool power_of_two_crossed = before == 0 || std::bit_floor(packets_while_closing_) > std::bit_floor(before);
    if (power_of_two_crossed && !close_packet_.empty()) {
      const std::size_t size = close_packet_.size();
      send_packets(endpoint_->fd(), remote_, close_packet_.data(), &size, 1);
    }
    return;
  }
  ngtcp2_path path{{local_.get(), local_.len}, {const_cast<sockaddr*>(from.get()), from.len}, nullptr};
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, packet.data(), packet.size(), ts); rv != 0) {
    on_read_error(rv);
    return;
  }
  read_since_flush_ = true;
}

void ConnectionCore::received() {
  if (!read_since_flush_) return;
  read_since_flush_ = false;
  if (!heard_) {
    heard_ = true;
    notify_listener(Progress::Heard);
  }
  if (state_ == State::Handshaking) {
    after_io();  // the handshake's next flight goes at once
    return;
  }
  // The acknowledgements wait for the next turn of the thread: an answer the application
  // gives meanwhile travels in the same packet.
  request_flush();
}

void ConnectionCore::on_read_error(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_closed({ConnectionError::Kind::TransportError, 0, "the connection was dropped"});
      finish();
      return;
    case NGTCP2_ERR_CRYPTO:
      fail_tls();
      return;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (!protocol_violation_.empty()) {
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_transport_error(&ccerr, NGTCP2_PROTOCOL_VIOLATION, nullptr, 0);
        enter_closing(ccerr, {ConnectionError::Kind::TransportError, NGTCP2_PROTOCOL_VIOLATION, protocol_violation_});
        return;
      }
      fail_liberr(liberr);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      set_closed({ConnectionError::Kind::TransportError, 0, "the peer speaks no QUIC version of ours"});
      finish();
      return;
    default:
      fail_liberr(liberr);
  }
}

void ConnectionCore::after_io() {
  take_callers_work();
  if (state_ == State::Handshaking && (is_server_ ? handshake_completed_ : handshake_confirmed_)) {
    become_established();
  }
  flush();
  publish_datagram_size();
  arm_timer();
}

void ConnectionCore::become_established() {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(tls_, &selected) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  }
  if (!peer_checked_) {
    handshake_failure_ = "the peer's key was not checked";
    fail_liberr(NGTCP2_ERR_PROTO);
    return;
  }
  if (!is_server_ && alpn_ != offered_alpns_.front()) {
    handshake_failure_ = "the peer did not agree to the application protocol";
    fail_liberr(NGTCP2_ERR_PROTO);
    return;
  }
  state_ = State::Established;
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(config_.keep_alive_interval));
  handshake_result_ = Result<void>{};
  handshake_waker_.notify();
  notify_listener(Progress::Done);
}

std::shared_ptr<ConnectionLease> ConnectionCore::lease() {
  // One lease per connection: the handles share it, and its end closes the connection.
  if (auto existing = lease_.lock()) return existing;
  auto fresh = std::make_shared<ConnectionLease>(shared_from_this());
  lease_ = fresh;
  lease_issued_ = true;
  return fresh;
}

void ConnectionCore::admit() {
  on_thread([self = shared_from_this()] {
    if (!self->guarded_) return;
    self->guarded_ = false;
    self->guard_lifted_ = true;
    if (self->state_ != State::Handshaking && self->state_ != State::Established) return;
    // The windows and the stream count grow to what an unguarded connection starts with, and
    // what was withheld while guarded (the credit of bytes read and of streams ended) is
    // granted now.
    const auto& guard = self->config_.guard;
    ngtcp2_conn_extend_max_offset(self->conn_,
                                  kConnectionWindow - guard.connection_window + self->withheld_.connection_credit);
    ngtcp2_conn_extend_max_streams_bidi(self->conn_, kMaxStreams - guard.streams + self->withheld_.streams);
    for (const auto& [id, stream] : self->streams_) self->widen_stream_window(id);
    self->withheld_ = {};
    self->after_io();
  });
}

void ConnectionCore::widen_stream_window(std::int64_t id) {
  std::uint64_t withheld = 0;
  if (auto it = withheld_.stream_credit.find(id); it != withheld_.stream_credit.end()) withheld = it->second;
  // A stream this side opened had the full window from the start: it is owed only what was
  // read from it while guarded.
  const std::uint64_t grown = ngtcp2_conn_is_local_stream(conn_, id) ? 0 : kStreamWindow - config_.guard.stream_window;
  if (grown + withheld > 0) ngtcp2_conn_extend_max_stream_offset(conn_, id, grown + withheld);
}

void ConnectionCore::flush() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  const std::size_t path_udp = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kPacketBuffer);
  const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_udp, 1, kMaxBurst);
  // Every packet gets room for the largest size this side ever sends, not just the current
  // path's: the library keeps ordinary packets within the path's size itself, and writes a
  // path-size probe only where it fits. With less room the path would never grow past the
  // 1200 bytes every QUIC path starts with.
  const std::size_t max_udp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kPacketBuffer);
  send_buffer_.resize(kMaxBurst * kPacketBuffer);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::array<std::size_t, kMaxBurst> sizes{};
  std::size_t count = 0;
  std::size_t used = 0;
  SockAddr destination = remote_;
  std::vector<std::shared_ptr<StreamState>> blocked;
  sendable_datagram_round_ = true;
  const ngtcp2_tstamp ts = now_timestamp();

  while (count < max_packets) {
    const ngtcp2_ssize n = write_one(send_buffer_.data() + used, max_udp, ps, ts, blocked);
    if (n < 0) {
      if (count) send_packets(endpoint_->fd(), destination, send_buffer_.data(), sizes.data(), count);
      fail_liberr(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    SockAddr to;
    to.len = ps.path.remote.addrlen;
    std::memcpy(&to.storage, ps.path.remote.addr, to.len);
    if (count > 0 && !(to == destination)) {
      // The library moved to another path: what is written so far goes the old way.
      send_packets(endpoint_->fd(), destination, send_buffer_.data(), sizes.data(), count);
      std::memmove(send_buffer_.data(), send_buffer_.data() + used, static_cast<std::size_t>(n));
      used = 0;
      count = 0;
    }
    destination = to;
    sizes[count++] = static_cast<std::size_t>(n);
    used += static_cast<std::size_t>(n);
  }
  for (auto& stream : blocked) queue_for_sending(stream);
  if (count) send_packets(endpoint_->fd(), destination, send_buffer_.data(), sizes.data(), count);
  // The library's pacer is not told of these writes (ngtcp2_conn_update_pkt_tx_time), so it
  // never holds a packet back: the window alone bounds what leaves, as when the streaming host
  // sends its frames to the player directly. Paced by the controller's estimate of the path's
  // rate, a video stream falls behind its own rate whenever that estimate dips (a round that
  // loses two packets, a thread that waits for the CPU): what is held back makes the next
  // samples of the rate lower still, until the stream carries a fraction of itself. Measured
  // over 1% loss and 20 ms each way with 20 Mbps both ways on a busy machine, paced: 15-50%
  // delivered; unpaced: 38-99%; on a quiet loopback the two cost the same.
  // A full burst may leave more to send: come back after others had their turn.
  if (count == max_packets) request_flush();
}

ngtcp2_ssize ConnectionCore::write_one(std::uint8_t* dest, std::size_t destlen, ngtcp2_path_storage& ps,
                                       ngtcp2_tstamp ts, std::vector<std::shared_ptr<StreamState>>& blocked) {
  for (;;) {
    // Datagrams first: they carry the latency-sensitive traffic.
    if (state_ == State::Established && sendable_datagram_round_ && !datagrams_out_.empty()) {
      // One that was held back and has waited too long is dropped here: late, it is worth
      // less than the fresh ones.
      const auto datagram = datagrams_out_.fresh_front(DatagramQueue::Clock::time_point(std::chrono::nanoseconds(ts)));
      if (datagram.data() == nullptr) continue;  // all of them were too old
      ngtcp2_vec vec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      int accepted = 0;
      const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, nullptr, dest, destlen, &accepted,
                                                         NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        // Packed (more fits), or refused for good (too large, not supported): next one.
        drop_datagram();
        continue;
      }
      if (n < 0) return n;
      if (accepted) {
        drop_datagram();
        return n;
      }
      // The packet filled up before this datagram: it goes into the next one.
      if (n > 0) return n;
      // Nothing could be written now (the window is full): the next flush tries again, until
      // the datagram is too old to be worth sending on this path.
      datagrams_out_.held_back(DatagramQueue::Clock::time_point(std::chrono::nanoseconds(ts)), datagram_max_age());
      sendable_datagram_round_ = false;
      continue;
    }

    while (!send_queue_.empty()) {
      auto stream = std::move(send_queue_.front());
      send_queue_.pop_front();
      stream->queued = false;
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      {
        std::lock_guard lock(stream->mutex);
        if (!can_send(*stream)) continue;
        nvec = stream->to_send.unsent_vectors(vecs.data(), vecs.size());
        std::size_t offered = 0;
        for (std::size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
        if (stream->fin_requested && offered == stream->to_send.unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      // The lock is not held while the library works: it may call back about this stream.
      // Writers may append meanwhile; the bytes handed over stay where they are.
      ngtcp2_ssize taken = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, dest, destlen, &taken, flags,
                                                       stream->id, vecs.data(), nvec, ts);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(std::move(stream));  // flow control: tried again in the next round
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The library ended our side: the peer asked us to stop sending.
        {
          std::lock_guard lock(stream->mutex);
          stream->peer_stopped = !stream->send_reset;
        }
        stream->writable.notify();
        continue;
      }
      if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) return n;
      if (taken >= 0) {
        std::lock_guard lock(stream->mutex);
        stream->to_send.mark_sent(static_cast<std::size_t>(taken));
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->to_send.unsent() == 0) stream->fin_sent = true;
      }
      queue_for_sending(stream);
      if (n == NGTCP2_ERR_WRITE_MORE) break;  // room left in the packet: offer the next stream
      return n;
    }
    if (!send_queue_.empty()) continue;
    // Nothing more from the application: the library writes what it has (acknowledgements,
    // flow control, keep-alives, handshake) and completes a packet begun above.
    return ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, dest, destlen, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                     -1, nullptr, 0, ts);
  }
}

DatagramQueue::Clock::duration ConnectionCore::datagram_max_age() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  const auto& limit = config_.datagram_max_age;
  const auto waits = limit.round_trips * std::chrono::nanoseconds(info.smoothed_rtt) + limit.beyond;
  return std::min<DatagramQueue::Clock::duration>(waits, limit.at_most);
}

void ConnectionCore::arm_timer() {
  if (state_ == State::Finished) return;
  const ngtcp2_tstamp expiry =
      (state_ == State::Closing || state_ == State::Draining) ? closing_deadline_ : ngtcp2_conn_get_expiry(conn_);
  // The system's timer is set only when the earliest deadline moves earlier, and deadlines
  // close together share one wake-up: a timer that goes off at most kTimerSlack after the new
  // deadline is left alone. Setting the timer after every packet costs more than a wake-up
  // that comes a little late, or early and finds nothing due and sets the timer again.
  if (expiry == UINT64_MAX) return;
  // A deadline that is already due (most often the pacer's: after a small send the library
  // asks to be called again at once) is met by a later turn of this thread instead of the
  // system timer, whose setting costs a system call and whose going off costs a wake-up, each
  // time the application sends. Should it stay due turn after turn, the timer takes over.
  if (expiry <= now_timestamp() && due_turns_ < kMaxDueTurns) {
    ++due_turns_;
    if (!due_posted_) {
      due_posted_ = true;
      asio::post(strand_, [self = shared_from_this()] {
        self->due_posted_ = false;
        self->on_timer();
      });
    }
    return;
  }
  due_turns_ = 0;
  if (armed_ != UINT64_MAX && armed_ <= expiry + kTimerSlack) return;
  armed_ = expiry;
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this(), expiry](std::error_code ec) {
    if (ec || self->armed_ != expiry) return;
    self->armed_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  if (state_ == State::Finished) return;
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now_timestamp() >= closing_deadline_) {
      finish();
    } else {
      arm_timer();
    }
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now_timestamp()); rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      set_closed({ConnectionError::Kind::TimedOut, 0, "timed out: nothing heard from the peer"});
      finish();
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      set_closed({ConnectionError::Kind::TimedOut, 0, "timed out: the peer did not complete the handshake"});
      finish();
    } else {
      fail_liberr(rv);
    }
    return;
  }
  after_io();
}

void ConnectionCore::request_flush() {
  if (flush_posted_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->after_io();
  });
}

// ---- Connection ids ----

int ConnectionCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  random_bytes(cid->data, len);
  cid->datalen = len;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  endpoint_->route(cid->data, len, shared_from_this());
  routed_cids_.emplace_back(cid->data, cid->data + len);
  return 0;
}

int ConnectionCore::on_remove_cid(const ngtcp2_cid* cid) {
  std::vector<std::uint8_t> bytes(cid->data, cid->data + cid->datalen);
  endpoint_->unroute(bytes);
  std::erase(routed_cids_, bytes);
  return 0;
}

}  // namespace tavrin::quic::detail
