#include "quic/connection_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/endpoint_core.h"
#include "quic/identity.h"

namespace tavrin::quic::detail {
namespace {

// TLS 1.3 only, with the cipher suites and groups the QUIC library supports, and without the
// middlebox compatibility mode, which QUIC forbids.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Flow control: what the peer may send before this side has read it. The library widens the
// windows up to the maxima while the application keeps reading fast.
constexpr std::uint64_t kStreamWindow = 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 24 * 1024 * 1024;
// Streams the peer may have open at once; more become available as streams close.
constexpr std::uint64_t kMaxStreams = 128;
// The largest DATAGRAM frame this side accepts.
constexpr std::uint64_t kMaxDatagramFrame = 65535;
// How much a stream keeps unacknowledged before write_all waits.
constexpr std::size_t kSendHighWater = 2 * 1024 * 1024;
// Received datagrams waiting to be read; beyond these the oldest are dropped, as late
// datagrams are worth less than fresh ones.
constexpr std::size_t kInboxLimit = 4096;
// Packets written per turn before others on the runtime get theirs.
constexpr std::size_t kMaxBurst = 64;
constexpr std::size_t kPacketBuffer = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// How late a timer may go off to share its wake-up with an earlier one: well below every
// timeout of the protocol (acknowledgement delays are 25 ms, probe timeouts longer).
constexpr ngtcp2_duration kTimerSlack = NGTCP2_MILLISECONDS;
// The close travels in one packet that must fit on every path (1200 bytes): a longer reason
// is cut off there. Without the cut the close could not be written at all and the peer would
// hear nothing until its idle timeout.
constexpr std::size_t kMaxCloseReason = 1024;

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

ConnectionCore* core_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnectionCore*>(ref->user_data);
}

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

ConnectionError cancelled_error() { return {ConnectionError::Kind::LocallyClosed, 0, "cancelled"}; }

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

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->native(); }

int verify_peer_cb(gnutls_session_t session) { return core_of(session)->check_peer_key(session); }

int client_hello_cb(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  return core_of(session)->check_client_hello(session);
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

Unexpected<std::string> tls_failure(const char* what, int rv) {
  return fail(std::string("TLS setup failed (") + what + "): " + gnutls_strerror(rv));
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
      datagram_waker_(strand_),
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

Result<void> ConnectionCore::init_tls() {
  const unsigned flags = is_server_ ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT;
  if (int rv = gnutls_init(&tls_, flags); rv < 0) return tls_failure("session", rv);
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv < 0) return tls_failure("priority", rv);
  const int configured = is_server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                                    : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (configured != 0) return fail("TLS setup failed: QUIC support could not be configured");
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, endpoint_->identity().credentials()); rv < 0) {
    return tls_failure("credentials", rv);
  }
  // GnuTLS checks nothing about the peer's certificate by itself; the key check is ours.
  gnutls_session_set_verify_function(tls_, verify_peer_cb);

  std::vector<gnutls_datum_t> names;
  for (const auto& name : offered_alpns_) {
    names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                     static_cast<unsigned>(name.size())});
  }
  if (is_server_) {
    if (int rv = gnutls_alpn_set_protocols(tls_, names.data(), static_cast<unsigned>(names.size()), 0); rv < 0) {
      return tls_failure("application protocols", rv);
    }
    // A client that offers no protocol at all is not refused by GnuTLS: look after the hello.
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, client_hello_cb);
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  } else {
    if (int rv = gnutls_alpn_set_protocols(tls_, names.data(), static_cast<unsigned>(names.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rv < 0) {
      return tls_failure("application protocol", rv);
    }
  }
  return {};
}

void ConnectionCore::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_timestamp();
  settings.initial_rtt = to_duration(config_.initial_rtt);
  settings.handshake_timeout = to_duration(config_.handshake_timeout);
  settings.max_window = kMaxConnectionWindow;
  settings.max_stream_window = kMaxStreamWindow;
  // BBR paces by the measured bandwidth and round trip instead of reading every loss as
  // congestion: on a path that drops a few percent at random (Wi-Fi, a long route) a
  // loss-driven controller shrinks to a trickle that cannot carry a game stream's datagrams.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kMaxStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(config_.idle_timeout);
  params.max_datagram_frame_size = config_.accept_datagrams ? kMaxDatagramFrame : 0;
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
  params.original_dcid = incoming.dcid;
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
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // A full burst may leave more to send: come back after others had their turn.
  if (count == max_packets) request_flush();
}

void ConnectionCore::drop_datagram() {
  datagrams_out_.pop();
  datagram_tries_ = 0;
}

ngtcp2_ssize ConnectionCore::write_one(std::uint8_t* dest, std::size_t destlen, ngtcp2_path_storage& ps,
                                       ngtcp2_tstamp ts, std::vector<std::shared_ptr<StreamState>>& blocked) {
  for (;;) {
    // Datagrams first: they carry the latency-sensitive traffic.
    if (state_ == State::Established && sendable_datagram_round_ && !datagrams_out_.empty()) {
      const auto datagram = datagrams_out_.front();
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
      // Nothing could be written now (congestion, pacing): the next flush tries again, but
      // one held back again and again is dropped rather than holding up the others.
      if (++datagram_tries_ > 4) drop_datagram();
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

void ConnectionCore::arm_timer() {
  if (state_ == State::Finished) return;
  const ngtcp2_tstamp expiry =
      (state_ == State::Closing || state_ == State::Draining) ? closing_deadline_ : ngtcp2_conn_get_expiry(conn_);
  // The system's timer is set only when the earliest deadline moves earlier, and deadlines
  // close together share one wake-up: a timer that goes off at most kTimerSlack after the new
  // deadline is left alone. Setting the timer after every packet costs more than a wake-up
  // that comes a little late, or early and finds nothing due and sets the timer again.
  if (expiry == UINT64_MAX || (armed_ != UINT64_MAX && armed_ <= expiry + kTimerSlack)) return;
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

void ConnectionCore::publish_datagram_size() {
  if (state_ != State::Established) return;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) {
    max_datagram_ = 0;
    return;
  }
  // A datagram travels in a short-header packet: flags, the peer's connection id and a packet
  // number of up to 4 bytes, then the DATAGRAM frame (type and a 2-byte length) and the AEAD
  // tag. The library silently refuses one that does not fit, so the limit must be exact or low.
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const ngtcp2_crypto_ctx* crypto = ngtcp2_conn_get_crypto_ctx(conn_);
  const std::size_t tag = crypto && crypto->aead.max_overhead ? crypto->aead.max_overhead : 16;
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + tag + 1 + 2;
  const std::size_t by_path = path > overhead ? path - overhead : 0;
  const std::size_t by_peer = remote->max_datagram_frame_size > 3 ? remote->max_datagram_frame_size - 3 : 0;
  max_datagram_ = std::max<std::size_t>(1, std::min(by_path, by_peer));
}

// ---- Ending ----

void ConnectionCore::fail_liberr(int liberr) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  std::string text = handshake_failure_.empty() ? std::string("QUIC error: ") + ngtcp2_strerror(liberr) : handshake_failure_;
  enter_closing(ccerr, {ConnectionError::Kind::TransportError, ccerr.error_code, std::move(text)});
}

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

std::string ConnectionCore::handshake_failure_text(std::uint8_t alert) const {
  if (!handshake_failure_.empty()) return handshake_failure_;
  const char* name = alert ? gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)) : nullptr;
  return std::string("TLS handshake failed") + (name ? std::string(": ") + name : std::string());
}

void ConnectionCore::enter_closing(const ngtcp2_ccerr& ccerr, ConnectionError error) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Finished) return;
  set_closed(std::move(error));
  std::vector<std::uint8_t> packet(kPacketBuffer);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, packet.data(), packet.size(), &ccerr, now_timestamp());
  if (n <= 0) {
    finish();
    return;
  }
  packet.resize(static_cast<std::size_t>(n));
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
  closing_deadline_ = now_timestamp() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer();
}

void ConnectionCore::enter_draining() {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Finished) return;
  const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
  ConnectionError error;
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
    if (!close_error_) close_error_ = std::move(error);
  }
  closed_ = true;
  if (!handshake_result_) {
    handshake_result_ = fail(close_error()->text());
    handshake_waker_.notify();
    notify_listener(Progress::Done);
  }
  datagrams_out_.clear();
  streams_waker_.notify();
  datagram_waker_.notify();
  closed_waker_.notify();
  for (auto& [id, stream] : streams_) {
    stream->readable.notify();
    stream->writable.notify();
  }
}

void ConnectionCore::finish() {
  if (state_ == State::Finished) return;
  state_ = State::Finished;
  set_closed({ConnectionError::Kind::LocallyClosed, 0, {}});
  timer_.cancel();
  armed_ = UINT64_MAX;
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
  listener_ = nullptr;
  endpoint_->connection_finished();
}

void ConnectionCore::notify_listener(Progress progress) {
  if (!listener_) return;
  static const Result<void> ok;
  listener_(progress, handshake_result_ ? *handshake_result_ : ok);
}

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
  on_thread([self = shared_from_this()] {
    if (self->lease_issued_) return;
    self->listener_ = nullptr;
    self->abort();
  });
}

void ConnectionCore::abort() { close_now(0, {}, ConnectionError::Kind::LocallyClosed); }

void ConnectionCore::close_for_endpoint() { close_now(0, {}, ConnectionError::Kind::EndpointClosed); }

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  if (close_requested_.exchange(true)) return;
  {
    std::lock_guard lock(close_mutex_);
    if (!close_error_) close_error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}};
  }
  closed_ = true;
  on_thread([self = shared_from_this(), code, reason = std::move(reason)] {
    self->close_now(code, reason, ConnectionError::Kind::LocallyClosed);
  });
}

void ConnectionCore::release_handles() {
  if (close_requested_.exchange(true)) return;
  on_thread([self = shared_from_this()] { self->close_now(0, {}, ConnectionError::Kind::LocallyClosed); });
}

std::optional<ConnectionError> ConnectionCore::close_error() const {
  std::lock_guard lock(close_mutex_);
  return close_error_;
}

// ---- Handshake and peer checks ----

int ConnectionCore::check_peer_key(gnutls_session_t session) {
  const auto key = peer_key(session);
  if (!key) {
    handshake_failure_ = "the peer presented no Ed25519 key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (expected_peer_ && *key != *expected_peer_) {
    handshake_failure_ = "the peer's key is not the endpoint id it was dialled with";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  remote_id_ = *key;
  peer_checked_ = true;
  return 0;
}

int ConnectionCore::check_client_hello(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) == 0) {
    const std::string name(reinterpret_cast<const char*>(selected.data), selected.size);
    if (std::find(offered_alpns_.begin(), offered_alpns_.end(), name) != offered_alpns_.end()) return 0;
  }
  handshake_failure_ = "the peer asked for no application protocol this endpoint accepts";
  return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

asio::awaitable<Result<std::shared_ptr<ConnectionLease>>> ConnectionCore::wait_handshake() {
  for (;;) {
    if (handshake_result_) {
      if (!*handshake_result_) co_return Unexpected(handshake_result_->error());
      co_return lease();
    }
    co_await handshake_waker_.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) {
      abort();
      co_return fail("cancelled");
    }
  }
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

// ---- Streams ----
//
// A stream's bytes and flags are shared by the strand and the tasks that use the stream, under
// the stream's own lock: a write that finds room and a read that finds bytes complete at
// once, in the caller's task; only waiting goes to the strand. The lock is never held while
// the library runs (it may call back about the same stream).

bool ConnectionCore::can_send(const StreamState& stream) const {
  if (stream.closed || stream.send_reset || stream.peer_stopped) return false;
  return stream.to_send.unsent() > 0 || (stream.fin_requested && !stream.fin_sent);
}

void ConnectionCore::queue_for_sending(const std::shared_ptr<StreamState>& stream) {
  if (stream->queued) return;
  {
    std::lock_guard lock(stream->mutex);
    if (!can_send(*stream)) return;
  }
  stream->queued = true;
  send_queue_.push_back(stream);
}

void ConnectionCore::announce(const std::shared_ptr<StreamState>& stream, bool has_data, bool has_credit) {
  {
    std::lock_guard lock(outbox_mutex_);
    if (has_data && !stream->listed_for_data) {
      stream->listed_for_data = true;
      streams_with_data_.push_back(stream);
    }
    if (has_credit && !stream->listed_for_credit) {
      stream->listed_for_credit = true;
      streams_with_credit_.push_back(stream);
    }
  }
  request_flush();
}

void ConnectionCore::take_callers_work() {
  std::vector<std::shared_ptr<StreamState>> with_data, with_credit;
  {
    std::lock_guard lock(outbox_mutex_);
    with_data.swap(streams_with_data_);
    with_credit.swap(streams_with_credit_);
    for (auto& stream : with_data) stream->listed_for_data = false;
    for (auto& stream : with_credit) stream->listed_for_credit = false;
  }
  for (auto& stream : with_data) queue_for_sending(stream);
  for (auto& stream : with_credit) {
    std::size_t consumed = 0;
    bool closed = false;
    {
      std::lock_guard lock(stream->mutex);
      consumed = std::exchange(stream->unclaimed_credit, 0);
      closed = stream->closed;
    }
    extend_credit(stream->id, closed, consumed);
  }
}

void ConnectionCore::extend_credit(std::int64_t id, bool closed, std::size_t consumed) {
  if (consumed == 0 || state_ == State::Finished) return;
  if (!closed) ngtcp2_conn_extend_max_stream_offset(conn_, id, consumed);
  ngtcp2_conn_extend_max_offset(conn_, consumed);
}

void ConnectionCore::give_back_connection_credit(std::size_t dropped) {
  // Bytes nobody will read still count against the connection's window: give them back.
  if (dropped && state_ != State::Finished) ngtcp2_conn_extend_max_offset(conn_, dropped);
}

int ConnectionCore::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto stream = std::make_shared<StreamState>(id, strand_);
  streams_[id] = stream;
  incoming_streams_.push_back(std::move(stream));
  streams_waker_.notify();
  return 0;
}

int ConnectionCore::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& stream = *it->second;
  bool unread = false;
  {
    std::lock_guard lock(stream.mutex);
    if (stream.read_stopped) {
      unread = true;
    } else {
      stream.received.push({data, len});
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
  }
  if (unread) extend_credit(id, false, len);
  stream.readable.notify();
  return 0;
}

int ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& stream = *it->second;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(stream.mutex);
    stream.reset_code = code;
    dropped = stream.received.clear();
  }
  give_back_connection_credit(dropped);
  stream.readable.notify();
  return 0;
}

int ConnectionCore::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto stream = std::move(it->second);
  streams_.erase(it);
  {
    std::lock_guard lock(stream->mutex);
    stream->closed = true;
    // Without a callback for STOP_SENDING, the peer's stop shows here: our side neither
    // finished with everything acknowledged nor reset, yet the stream ended with a code.
    const bool all_taken = stream->fin_sent && stream->to_send.unacknowledged() == 0;
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !stream->send_reset && !all_taken) {
      stream->peer_stopped = true;
      stream->stop_code = code;
    }
    stream->to_send.clear();  // the library no longer reads it
  }
  stream->readable.notify();
  stream->writable.notify();
  if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int ConnectionCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  {
    std::lock_guard lock(it->second->mutex);
    it->second->to_send.acknowledge(offset + len);
  }
  it->second->writable.notify();
  return 0;
}

asio::awaitable<Expected<BiStream, ConnectionError>> ConnectionCore::open_stream(
    std::shared_ptr<ConnectionLease> lease) {
  for (;;) {
    if (closed_) co_return Unexpected(*close_error());
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto stream = std::make_shared<StreamState>(id, strand_);
      streams_[id] = stream;
      co_return BiStream{SendStream(lease, stream), RecvStream(lease, stream)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return Unexpected(ConnectionError{ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)});
    }
    co_await streams_waker_.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return Unexpected(cancelled_error());
  }
}

asio::awaitable<Expected<BiStream, ConnectionError>> ConnectionCore::accept_stream(
    std::shared_ptr<ConnectionLease> lease) {
  for (;;) {
    if (closed_) co_return Unexpected(*close_error());
    if (!incoming_streams_.empty()) {
      auto stream = std::move(incoming_streams_.front());
      incoming_streams_.pop_front();
      co_return BiStream{SendStream(lease, stream), RecvStream(lease, stream)};
    }
    co_await streams_waker_.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return Unexpected(cancelled_error());
  }
}

std::optional<Expected<std::size_t, StreamError>> ConnectionCore::try_read(const std::shared_ptr<StreamState>& stream,
                                                                           std::span<std::uint8_t> out,
                                                                           std::size_t& filled, bool exact) {
  std::size_t taken = 0;
  std::optional<Expected<std::size_t, StreamError>> outcome;
  {
    std::lock_guard lock(stream->mutex);
    if (stream->received.size() > 0 && filled < out.size()) {
      taken = stream->received.read(out.subspan(filled));
      filled += taken;
      stream->unclaimed_credit += taken;
    }
    if (filled == out.size() || (filled > 0 && !exact)) {
      outcome = filled;
    } else if (stream->reset_code) {
      outcome = Unexpected(StreamError{StreamError::Kind::Reset, stream->reset_code, {}});
    } else if (stream->fin_received) {
      stream->end_seen = true;
      if (exact) {
        outcome = Unexpected(StreamError{StreamError::Kind::FinishedEarly, {}, {}});
      } else {
        outcome = filled;
      }
    } else if (stream->read_stopped || stream->closed) {
      outcome = Unexpected(StreamError{StreamError::Kind::Closed, {}, {}});
    } else if (closed_) {
      outcome = Unexpected(StreamError{StreamError::Kind::ConnectionLost, {}, close_error()});
    }
  }
  // Window updates go out from the strand; many reads share one trip there.
  if (taken) announce(stream, false, true);
  return outcome;
}

std::optional<Expected<void, StreamError>> ConnectionCore::try_write(const std::shared_ptr<StreamState>& stream,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::size_t& done) {
  bool appended = false;
  std::optional<Expected<void, StreamError>> outcome;
  {
    std::lock_guard lock(stream->mutex);
    if (closed_) {
      outcome = Unexpected(StreamError{StreamError::Kind::ConnectionLost, {}, close_error()});
    } else if (stream->peer_stopped) {
      outcome = Unexpected(StreamError{StreamError::Kind::Stopped, stream->stop_code, {}});
    } else if (stream->send_reset || stream->fin_requested || stream->closed) {
      outcome = Unexpected(StreamError{StreamError::Kind::Closed, {}, {}});
    } else {
      const std::size_t pending = stream->to_send.unacknowledged();
      if (pending < kSendHighWater && done < bytes.size()) {
        const std::size_t n = std::min(kSendHighWater - pending, bytes.size() - done);
        stream->to_send.append(bytes.subspan(done, n));
        done += n;
        appended = true;
      }
      if (done == bytes.size()) outcome = Expected<void, StreamError>{};
    }
  }
  if (appended) announce(stream, true, false);
  return outcome;
}

asio::awaitable<Expected<std::size_t, StreamError>> ConnectionCore::read_some(std::shared_ptr<StreamState> stream,
                                                                              std::span<std::uint8_t> out, bool exact,
                                                                              std::size_t filled) {
  for (;;) {
    if (auto outcome = try_read(stream, out, filled, exact)) co_return std::move(*outcome);
    co_await stream->readable.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return Unexpected(StreamError{StreamError::Kind::Closed, {}, {}});
  }
}

asio::awaitable<Expected<void, StreamError>> ConnectionCore::write_all(std::shared_ptr<StreamState> stream,
                                                                       std::span<const std::uint8_t> bytes,
                                                                       std::size_t done) {
  for (;;) {
    if (auto outcome = try_write(stream, bytes, done)) co_return std::move(*outcome);
    co_await stream->writable.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return Unexpected(StreamError{StreamError::Kind::Closed, {}, {}});
  }
}

asio::awaitable<Expected<void, StreamError>> ConnectionCore::finish(std::shared_ptr<StreamState> stream) {
  {
    std::lock_guard lock(stream->mutex);
    if (closed_) co_return Unexpected(StreamError{StreamError::Kind::ConnectionLost, {}, close_error()});
    if (stream->peer_stopped) co_return Unexpected(StreamError{StreamError::Kind::Stopped, stream->stop_code, {}});
    if (stream->send_reset || stream->fin_requested || stream->closed) {
      co_return Unexpected(StreamError{StreamError::Kind::Closed, {}, {}});
    }
    stream->fin_requested = true;
  }
  take_callers_work();  // bytes written just before go first
  queue_for_sending(stream);
  after_io();
  co_return Expected<void, StreamError>{};
}

asio::awaitable<Expected<std::optional<std::uint64_t>, StreamError>> ConnectionCore::stopped(
    std::shared_ptr<StreamState> stream) {
  for (;;) {
    {
      std::lock_guard lock(stream->mutex);
      if (stream->peer_stopped && stream->stop_code) co_return stream->stop_code;
      if (stream->closed) co_return stream->stop_code;
      if (stream->fin_sent && stream->to_send.unacknowledged() == 0 && !stream->peer_stopped) {
        co_return std::optional<std::uint64_t>{};
      }
    }
    if (closed_) co_return Unexpected(StreamError{StreamError::Kind::ConnectionLost, {}, close_error()});
    co_await stream->writable.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return Unexpected(StreamError{StreamError::Kind::Closed, {}, {}});
  }
}

void ConnectionCore::do_stop_reading(StreamState& stream, std::uint64_t code) {
  std::size_t dropped = 0;
  bool tell_peer = false;
  {
    std::lock_guard lock(stream.mutex);
    if (stream.read_stopped || stream.end_seen) return;
    stream.read_stopped = true;
    dropped = stream.received.clear();
    // Once the whole stream has arrived (or was reset) there is nothing to stop.
    tell_peer = !stream.closed && !stream.fin_received && !stream.reset_code;
  }
  give_back_connection_credit(dropped);
  if (tell_peer && state_ == State::Established) ngtcp2_conn_shutdown_stream_read(conn_, 0, stream.id, code);
  stream.readable.notify();
  after_io();
}

void ConnectionCore::stop_reading(std::shared_ptr<StreamState> stream, std::uint64_t code) {
  on_thread([self = shared_from_this(), stream = std::move(stream), code] {
    self->do_stop_reading(*stream, code);
  });
}

void ConnectionCore::reset_sending(std::shared_ptr<StreamState> stream, std::uint64_t code) {
  on_thread([self = shared_from_this(), stream = std::move(stream), code] {
    {
      std::lock_guard lock(stream->mutex);
      if (stream->send_reset || stream->closed || stream->peer_stopped) return;
      stream->send_reset = true;
    }
    // The library forgets the unacknowledged bytes; ours are freed when the stream closes.
    if (self->state_ == State::Established) ngtcp2_conn_shutdown_stream_write(self->conn_, 0, stream->id, code);
    stream->writable.notify();
    self->after_io();
  });
}

void ConnectionCore::release_stream(std::shared_ptr<StreamState> stream, bool send_side, bool receive_side) {
  on_thread([self = shared_from_this(), stream = std::move(stream), send_side, receive_side] {
    if (send_side) {
      bool finish_now = false;
      {
        std::lock_guard lock(stream->mutex);
        finish_now = !stream->fin_requested && !stream->send_reset && !stream->closed && !stream->peer_stopped;
        if (finish_now) stream->fin_requested = true;
      }
      if (finish_now) {
        self->take_callers_work();
        self->queue_for_sending(stream);
        self->after_io();
      }
    }
    if (receive_side) self->do_stop_reading(*stream, 0);
  });
}

// ---- Datagrams ----

int ConnectionCore::on_datagram(const std::uint8_t* data, std::size_t len) {
  {
    std::lock_guard lock(inbox_mutex_);
    if (received_datagrams_.size() >= kInboxLimit) received_datagrams_.pop_front();
    received_datagrams_.emplace_back(data, data + len);
  }
  datagram_waker_.notify();
  return 0;
}

std::optional<std::vector<std::uint8_t>> ConnectionCore::take_datagram() {
  std::lock_guard lock(inbox_mutex_);
  if (received_datagrams_.empty()) return std::nullopt;
  auto datagram = std::move(received_datagrams_.front());
  received_datagrams_.pop_front();
  return datagram;
}

Expected<void, DatagramError> ConnectionCore::send_datagram(std::span<const std::uint8_t> bytes) {
  if (closed_) return Unexpected(DatagramError::ConnectionLost);
  const std::size_t max = max_datagram_.load();
  if (max == 0) return Unexpected(DatagramError::UnsupportedByPeer);
  if (bytes.size() > max) return Unexpected(DatagramError::TooLarge);
  // What the connection cannot carry in time is dropped here, before it costs anything more.
  if (datagrams_out_.push(bytes)) request_flush();
  return {};
}

std::optional<std::size_t> ConnectionCore::max_datagram_size() const {
  const std::size_t max = max_datagram_.load();
  if (max == 0) return std::nullopt;
  return max;
}

asio::awaitable<Expected<std::vector<std::uint8_t>, ConnectionError>> ConnectionCore::read_datagram() {
  for (;;) {
    if (auto datagram = take_datagram()) co_return std::move(*datagram);
    if (closed_) co_return Unexpected(*close_error());
    co_await datagram_waker_.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return Unexpected(cancelled_error());
  }
}

asio::awaitable<ConnectionError> ConnectionCore::wait_closed() {
  for (;;) {
    if (closed_) co_return *close_error();
    co_await closed_waker_.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return cancelled_error();
  }
}

}  // namespace tavrin::quic::detail
