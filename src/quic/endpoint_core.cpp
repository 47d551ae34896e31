#include "quic/endpoint_core.h"

#include <malloc.h>

#include <algorithm>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/ip/v6_only.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/connection_core.h"

namespace tavrin::quic::detail {
namespace {

// Attempts that arrived but that nobody has taken yet; more are dropped unanswered.
constexpr std::size_t kMaxArrivals = 32;
// Initial packets kept for one attempt until it is answered (the client repeats its first).
constexpr std::size_t kMaxPacketsPerArrival = 8;
// Dialling several addresses of one peer: the next address is tried when the ones before
// have not been heard from within this time.
constexpr auto kDialStagger = std::chrono::milliseconds(250);
// Socket buffers large enough for bursts at high rates; the system may grant less.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// How long the token of a Retry is taken back. A declined attempt comes back with the same
// token in every Initial it repeats, and is taken as soon as there is room for it: the token
// must outlast the longest dial that may be waiting for that room (16 s).
constexpr ngtcp2_duration kRetryTokenLifetime = 20 * NGTCP2_SECONDS;
// Memory freed by ended connections goes back to the system this long after the last one
// ended (by then their closing work has let go of everything), at most once in that time.
constexpr auto kTrimDelay = std::chrono::seconds(1);

std::string cid_key(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }

// Admission grows each of the guard's sizes to its unguarded size by the difference of the
// two: a guard larger than that would wrap around to a window or stream count without bound.
Result<void> check_guard(const TransportConfig::AdmissionGuard& guard) {
  const struct {
    const char* what;
    std::uint64_t guarded;
    std::uint64_t unguarded;
  } sizes[] = {
      {"stream window", guard.stream_window, TransportConfig::kStreamWindow},
      {"connection window", guard.connection_window, TransportConfig::kConnectionWindow},
      {"stream count", guard.streams, TransportConfig::kMaxStreams},
  };
  for (const auto& size : sizes) {
    if (size.guarded > size.unguarded) {
      return fail(std::string("the admission guard's ") + size.what + " (" + std::to_string(size.guarded) +
                  ") is larger than an admitted peer's (" + std::to_string(size.unguarded) + ")");
    }
  }
  return {};
}

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor, EndpointConfig config)
    : thread_(std::make_unique<EndpointThread>()),
      strand_(thread_->executor()),
      config_(std::move(config)),
      socket_(strand_),
      arrivals_waker_(strand_),
      live_waker_(strand_),
      trim_timer_(strand_) {
  gnutls_rnd(GNUTLS_RND_RANDOM, retry_secret_.data(), retry_secret_.size());
}

EndpointCore::~EndpointCore() = default;

Result<std::shared_ptr<EndpointCore>> EndpointCore::bind(asio::any_io_executor executor, EndpointConfig config) {
  if (auto checked = check_guard(config.transport.guard); !checked) return Unexpected(checked.error());
  auto identity = Identity::generate(config.transport.present_key);
  if (!identity) return Unexpected("could not make the endpoint's key: " + identity.error());
  std::shared_ptr<EndpointCore> endpoint(new EndpointCore(std::move(executor), std::move(config)));
  endpoint->identity_ = std::move(*identity);

  asio::ip::udp::endpoint at(endpoint->config_.bind_address, endpoint->config_.port);
  std::error_code ec;
  auto& socket = endpoint->socket_;
  const auto open_and_bind = [&](const asio::ip::udp::endpoint& where) {
    ec.clear();
    if (socket.is_open()) socket.close(ec);
    socket.open(where.protocol(), ec);
    if (!ec && where.address().is_v6()) {
      std::error_code ignored;
      socket.set_option(asio::ip::v6_only(false), ignored);  // IPv4 too, where the system allows
    }
    if (!ec) socket.bind(where, ec);
  };
  open_and_bind(at);
  if (ec && at.address().is_v6() && at.address().is_unspecified()) {
    // No IPv6 on this machine: IPv4 alone.
    at = asio::ip::udp::endpoint(asio::ip::address_v4::any(), at.port());
    open_and_bind(at);
  }
  if (ec) {
    return fail("could not bind the UDP socket on " + ip_addr_text(IpAddr{at}) + ": " + ec.message());
  }
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);

  const auto bound = socket.local_endpoint(ec);
  if (ec) return fail("could not read the bound UDP address: " + ec.message());
  endpoint->is_v6_ = bound.address().is_v6();
  endpoint->port_ = bound.port();
  endpoint->local_ = *socket_form(bound, endpoint->is_v6_);
  endpoint->fd_ = socket.native_handle();
  endpoint->coalesced_receive_ = enable_coalesced_receive(endpoint->fd_);
  endpoint->accepting_ = !endpoint->config_.alpns.empty();

  asio::co_spawn(endpoint->strand_, [self = endpoint]() { return self->receive_loop(); }, asio::detached);
  return endpoint;
}

EndpointAddr EndpointCore::current_addr() const {
  EndpointAddr addr;
  addr.id = identity_->id();
  const auto bound = is_v6_ && config_.bind_address.is_unspecified() ? asio::ip::address(asio::ip::address_v6::any())
                     : config_.bind_address.is_unspecified()     ? asio::ip::address(asio::ip::address_v4::any())
                                                                 : config_.bind_address;
  for (auto& ip : direct_addresses(bound, port_)) addr.addrs.insert(std::move(ip));
  return addr;
}

// ---- Routing ----

void EndpointCore::route(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<ConnectionCore>& connection) {
  std::lock_guard lock(routes_mutex_);
  routes_[cid_key(cid, len)] = connection;
}

void EndpointCore::unroute(const std::vector<std::uint8_t>& cid) {
  std::lock_guard lock(routes_mutex_);
  routes_.erase(cid_key(cid.data(), cid.size()));
}

asio::awaitable<void> EndpointCore::receive_loop() {
  auto batch = std::make_unique<ReceiveBatch>(coalesced_receive_);
  bool more = false;
  for (;;) {
    std::error_code ec;
    if (more) {
      // The socket is not known to be empty, and the system announces only new arrivals:
      // go on after the strand's other work has had a turn.
      co_await asio::post(strand_, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || socket_closed_) break;
    // A bounded number of batches per turn, so the strand's other work is not starved. A
    // batch that came back short emptied the socket: no need to ask again.
    more = false;
    for (int round = 0; round < 8; ++round) {
      const std::size_t n = batch->receive(fd_);
      if (n > 0) dispatch(*batch, n);
      more = batch->may_have_more();
      if (!more) break;
    }
  }
}

std::shared_ptr<ConnectionCore> EndpointCore::find_route(std::string_view cid) {
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.find(cid);
  return it == routes_.end() ? nullptr : it->second.lock();
}

void EndpointCore::dispatch(const ReceiveBatch& batch, std::size_t count) {
  // Each packet goes straight to its connection (all of them run on this thread); each
  // connection then sends what the whole batch called for at once.
  const ngtcp2_tstamp ts = now_timestamp();
  for (std::size_t i = 0; i < count; ++i) {
    if (batch.truncated(i)) continue;
    const auto message = batch.data(i);
    const std::size_t segment = batch.segment_size(i);
    for (std::size_t at = 0; at < message.size() && segment > 0; at += segment) {
      const auto data = message.subspan(at, std::min(segment, message.size() - at));
      ngtcp2_version_cid vc{};
      if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength) != 0) continue;
      auto connection = find_route({reinterpret_cast<const char*>(vc.dcid), vc.dcidlen});
      if (!connection) {
        if (data[0] & 0x80) on_unknown_packet(data, batch.from(i));  // a long header may start a connection
        continue;
      }
      if (std::find(touched_.begin(), touched_.end(), connection) == touched_.end()) touched_.push_back(connection);
      connection->receive(data, batch.from(i), ts);
    }
  }
  for (auto& connection : touched_) connection->received();
  touched_.clear();
}

// ---- Incoming attempts ----

void EndpointCore::on_unknown_packet(std::span<const std::uint8_t> packet, const SockAddr& from) {
  if (!accepting_ || closing_ || released_) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
  const std::string key = cid_key(hd.dcid.data, hd.dcid.datalen);
  if (auto it = pending_.find(key); it != pending_.end()) {
    if (it->second->packets.size() < kMaxPacketsPerArrival) it->second->packets.emplace_back(packet.begin(), packet.end());
    return;
  }
  // Nothing is remembered of a declined attempt: the Initial it repeats is considered afresh,
  // so an attempt turned away for want of room gets in as soon as there is room again.
  const auto now = std::chrono::steady_clock::now();
  // Address validation. This endpoint issues no tokens but those of its Retries, so a token
  // must be one of them, made for this address; a packet with any other token is dropped.
  // Without a token the attempt is taken as it is, unless validation is needed for it: then
  // the Retry goes back, and only a client that receives at its address returns its token.
  std::optional<ngtcp2_cid> original_dcid;
  if (hd.tokenlen > 0) {
    ngtcp2_cid original{};
    if (hd.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2 ||
        ngtcp2_crypto_verify_retry_token2(&original, hd.token, hd.tokenlen, retry_secret_.data(),
                                          retry_secret_.size(), hd.version, from.get(), from.len, &hd.dcid,
                                          kRetryTokenLifetime, now_timestamp()) != 0) {
      return;
    }
    original_dcid = original;
  } else if (validation_needed(from)) {
    send_retry(hd, from);
    return;
  }
  // An attempt nobody took within the handshake time is given up.
  while (!arrivals_.empty() && now - arrivals_.front()->arrived > config_.transport.handshake_timeout) {
    decline_now(*arrivals_.front());
    arrivals_.pop_front();
  }
  if (arrivals_.size() >= kMaxArrivals) return;

  auto incoming = std::make_shared<PendingIncoming>();
  incoming->dcid = hd.dcid;
  incoming->scid = hd.scid;
  incoming->version = hd.version;
  incoming->from = from;
  incoming->packets.emplace_back(packet.begin(), packet.end());
  incoming->arrived = now;
  if (original_dcid) {
    incoming->original_dcid = original_dcid;
    incoming->token.assign(hd.token, hd.token + hd.tokenlen);
  }
  pending_[key] = incoming;
  arrivals_.push_back(std::move(incoming));
  arrivals_waker_.notify();
}

bool EndpointCore::validation_needed(const SockAddr& from) {
  std::lock_guard lock(validation_mutex_);
  if (!validation_needed_) return false;
  // Every attempt not yet answered counts, also one handed out and not yet taken or declined
  // (a burst of attempts arrives before the taker has answered the first), unless the taker
  // counts it itself already.
  unanswered_.clear();
  for (const auto& [key, incoming] : pending_) {
    if (incoming->state == PendingIncoming::State::Waiting && !incoming->held.load(std::memory_order_acquire)) {
      unanswered_.push_back(plain_form(incoming->from).address());
    }
  }
  return validation_needed_(plain_form(from).address(), unanswered_);
}

void EndpointCore::validate_addresses_when(ValidationRule needed) {
  std::lock_guard lock(validation_mutex_);
  validation_needed_ = std::move(needed);
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  // The Retry names a connection id of ours; the token carries the client's first one and
  // its address, sealed with this endpoint's secret. Nothing is kept: the token is the state.
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token{};
  const ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token2(
      token.data(), retry_secret_.data(), retry_secret_.size(), hd.version, from.get(), from.len, &retry_scid,
      &hd.dcid, now_timestamp());
  if (token_len < 0) return;
  std::array<std::uint8_t, 512> packet{};
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &retry_scid,
                                                   &hd.dcid, token.data(), static_cast<std::size_t>(token_len));
  if (n <= 0) return;
  const std::size_t size = static_cast<std::size_t>(n);
  send_packets(fd_, from, packet.data(), &size, 1);
}

void EndpointCore::decline_now(PendingIncoming& incoming) {
  if (incoming.state != PendingIncoming::State::Waiting) return;
  incoming.state = PendingIncoming::State::Declined;
  incoming.packets.clear();
  pending_.erase(cid_key(incoming.dcid.data, incoming.dcid.datalen));
}

void EndpointCore::decline(std::shared_ptr<PendingIncoming> incoming) {
  asio::post(strand_, [self = shared_from_this(), incoming = std::move(incoming)] { self->decline_now(*incoming); });
}

void EndpointCore::stop_accepting() {
  accepting_ = false;
  for (auto& incoming : arrivals_) decline_now(*incoming);
  arrivals_.clear();
  std::vector<std::shared_ptr<PendingIncoming>> held;
  for (auto& [key, incoming] : pending_) held.push_back(incoming);
  for (auto& incoming : held) decline_now(*incoming);
  arrivals_waker_.notify();
}

asio::awaitable<std::optional<std::shared_ptr<PendingIncoming>>> EndpointCore::next_incoming() {
  for (;;) {
    if (closing_ || released_) co_return std::nullopt;
    while (!arrivals_.empty()) {
      auto incoming = std::move(arrivals_.front());
      arrivals_.pop_front();
      if (incoming->state == PendingIncoming::State::Waiting) co_return incoming;
    }
    co_await arrivals_waker_.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return std::nullopt;
  }
}

asio::awaitable<Result<UnleasedConnection>> EndpointCore::accept(std::shared_ptr<PendingIncoming> incoming) {
  if (incoming->state != PendingIncoming::State::Waiting) co_return fail("the connection attempt was already answered");
  if (closing_ || socket_closed_) {
    decline_now(*incoming);
    co_return fail("endpoint closed");
  }
  incoming->state = PendingIncoming::State::Accepted;
  pending_.erase(cid_key(incoming->dcid.data, incoming->dcid.datalen));
  // Made and routed on this strand, so no packet of the attempt slips past in between.
  auto connection = ConnectionCore::server(shared_from_this(), *incoming);
  if (!connection) co_return Unexpected(connection.error());
  adopt(*connection);
  std::vector<Packet> packets;
  for (auto& bytes : incoming->packets) packets.push_back(Packet{incoming->from, std::move(bytes)});
  incoming->packets.clear();
  (*connection)->start(std::move(packets));
  co_return UnleasedConnection(*connection);
}

// ---- Dialling ----

asio::awaitable<Result<UnleasedConnection>> EndpointCore::connect(EndpointAddr peer, std::string alpn) {
  if (closing_ || released_ || socket_closed_) co_return fail("endpoint closed");

  // Only direct addresses are dialled: there is no relay service. Loopback addresses come
  // last: they only reach a peer on this same machine.
  std::vector<SockAddr> targets, loopback;
  for (const auto& addr : peer.addrs) {
    const auto* ip = std::get_if<IpAddr>(&addr);
    if (!ip) continue;
    auto target = socket_form(ip->endpoint, is_v6_);
    if (!target) continue;
    (ip->endpoint.address().is_loopback() ? loopback : targets).push_back(*target);
  }
  targets.insert(targets.end(), loopback.begin(), loopback.end());
  if (targets.empty()) co_return fail("the peer's address holds no direct address this endpoint can reach");

  struct Attempt {
    std::shared_ptr<ConnectionCore> connection;
    bool heard = false;
    std::optional<Result<void>> outcome;
  };
  struct Race {
    explicit Race(const Strand& strand) : alarm(strand) {}
    Alarm alarm;
    std::vector<Attempt> attempts;
  };
  auto race = std::make_shared<Race>(strand_);
  std::string first_failure;
  std::size_t next = 0;

  const auto launch = [&] {
    const std::size_t index = race->attempts.size();
    auto connection = ConnectionCore::client(shared_from_this(), targets[next++], peer.id, alpn);
    if (!connection) {
      if (first_failure.empty()) first_failure = connection.error();
      return;
    }
    adopt(*connection);
    race->attempts.push_back(Attempt{*connection});
    (*connection)->set_listener([race, index, strand = strand_](ConnectionCore::Progress progress, const Result<void>& outcome) {
      asio::post(strand, [race, index, progress, outcome] {
        if (index >= race->attempts.size()) return;  // the race is over
        auto& attempt = race->attempts[index];
        attempt.heard = true;
        if (progress == ConnectionCore::Progress::Done && !attempt.outcome) attempt.outcome = outcome;
        race->alarm.notify();
      });
    });
    (*connection)->start({});
  };
  const auto abandon_all_but = [&](const ConnectionCore* keep) {
    for (auto& attempt : race->attempts) {
      if (attempt.connection.get() == keep) continue;
      attempt.connection->abort();
    }
  };
  // The listeners hold the race; the race must let go of the connections at the end.
  struct Release {
    std::shared_ptr<Race>& race;
    ~Release() { race->attempts.clear(); }
  } release{race};

  launch();
  for (;;) {
    for (auto& attempt : race->attempts) {
      if (attempt.outcome && *attempt.outcome) {
        abandon_all_but(attempt.connection.get());
        co_return UnleasedConnection(attempt.connection);
      }
      if (attempt.outcome && first_failure.empty()) first_failure = attempt.outcome->error();
    }
    const bool all_ended = std::all_of(race->attempts.begin(), race->attempts.end(),
                                       [](const Attempt& a) { return a.outcome.has_value(); });
    const bool any_heard = std::any_of(race->attempts.begin(), race->attempts.end(),
                                       [](const Attempt& a) { return a.heard && !a.outcome; });
    if (all_ended && next == targets.size()) {
      co_return fail(first_failure.empty() ? "the peer could not be reached" : first_failure);
    }
    if (closing_) {
      abandon_all_but(nullptr);
      co_return fail("endpoint closed");
    }
    if (next < targets.size() && all_ended) {
      launch();
      continue;
    }
    const auto deadline = next < targets.size() && !any_heard ? std::chrono::steady_clock::now() + kDialStagger
                                                              : asio::steady_timer::time_point::max();
    co_await race->alarm.wait_until(deadline);
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) {
      abandon_all_but(nullptr);
      co_return fail("cancelled");
    }
    if (next < targets.size() && std::chrono::steady_clock::now() >= deadline) launch();
  }
}

// ---- Lifetime ----

void EndpointCore::adopt(const std::shared_ptr<ConnectionCore>& connection) {
  ++live_connections_;
  std::erase_if(connections_, [](const std::weak_ptr<ConnectionCore>& c) { return c.expired(); });
  connections_.push_back(connection);
}

void EndpointCore::connection_finished() {
  // Posted although it is called on this thread: a connection finishes while a batch of
  // packets is being dispatched, and the socket must not close under that batch.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->live_connections_ > 0) --self->live_connections_;
    self->live_waker_.notify();
    self->trim_memory_soon();
    self->close_socket_if_idle();
  });
}

void EndpointCore::trim_memory_soon() {
  // What a connection held (most of all what a peer made it buffer) is freed on this thread
  // and on the threads of its users, into the allocator's pools; without a trim those keep
  // the pages resident for good.
  if (trim_pending_) return;
  trim_pending_ = true;
  trim_timer_.expires_after(kTrimDelay);
  trim_timer_.async_wait([weak = weak_from_this()](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->trim_pending_ = false;
    malloc_trim(0);
  });
}

void EndpointCore::close_socket_if_idle() {
  if (!released_ || live_connections_ > 0 || socket_closed_) return;
  socket_closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
}

void EndpointCore::release() {
  asio::post(strand_, [self = shared_from_this()] {
    self->released_ = true;
    self->stop_accepting();
    self->close_socket_if_idle();
  });
}

asio::awaitable<void> EndpointCore::close() {
  if (!closing_) {
    closing_ = true;
    stop_accepting();
    for (auto& weak : connections_) {
      if (auto connection = weak.lock()) connection->close_for_endpoint();
    }
  }
  // Every connection finishes its closing period (a few round trips) before the socket goes.
  while (live_connections_ > 0) {
    co_await live_waker_.wait();
    const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (was_cancelled(cancel_state)) co_return;
  }
  if (!socket_closed_) {
    socket_closed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
  }
}

}  // namespace tavrin::quic::detail
