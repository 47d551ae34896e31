/*
 * Forwards every call of the public stream and connection handles to the ConnectionCore that each
 * handle reaches through its shared ConnectionLease. Reads and writes first try the core on the
 * caller's thread. Only when that cannot finish do they continue as an on_strand operation on the
 * endpoint's thread, handed the bytes already moved. Dropping a stream handle, by destruction or
 * by move-assignment over it, gives its state back to the core.
 */
#include "quic/connection.h"

#include "quic/async_op.h"
#include "quic/connection_core.h"

namespace tavrin::quic {

using detail::on_strand;

namespace {

// Returned by every stream call on a released or moved-from handle, and the fallback when a stream
// operation's body ends by an exception.
const StreamError kClosedStream{StreamError::Kind::Closed, {}, {}};
// The fallback result of Connection's waiting calls when their body ends by an exception.
const ConnectionError kCancelled{ConnectionError::Kind::LocallyClosed, 0, "cancelled"};

}  // namespace

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<detail::ConnectionLease> lease, std::shared_ptr<detail::StreamState> state)
    : lease_(std::move(lease)), state_(std::move(state)) {}

// A moved-from handle keeps null lease_ and state_, so its destructor's release() does nothing.
SendStream::SendStream(SendStream&&) noexcept = default;

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  // Releasing first ends the stream this handle held; the self-move check keeps it from ending the
  // stream it is about to take.
  if (this != &other) {
    release();
    lease_ = std::move(other.lease_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  // The flags are true, false here and false, true in RecvStream::release, telling the core which
  // half the handle gave up.
  if (lease_ && state_) lease_->core->release_stream(std::move(state_), true, false);
  state_.reset();
  lease_.reset();
}

std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<Expected<void, StreamError>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  if (!state_) co_return Unexpected(kClosedStream);
  auto core = lease_->core;
  // try_write adds what it queued at once; for 10 000 bytes of which 4 000 fit, the strand body
  // starts at 4 000.
  std::size_t done = 0;
  // An empty outcome means the write must wait; a filled one, success or failure, ends it here
  // without a trip to the endpoint's thread.
  if (auto outcome = core->try_write(state_, bytes, done)) co_return std::move(*outcome);
  // The body holds its own copies of core and state, so the strand work keeps them alive while it
  // waits.
  auto op = on_strand<Expected<void, StreamError>>(
      core->strand(), [core, state = state_, bytes, done] { return core->write_all(state, bytes, done); },
      Unexpected(kClosedStream));
  co_return co_await std::move(op);
}

asio::awaitable<Expected<void, StreamError>> SendStream::finish() {
  if (!state_) co_return Unexpected(kClosedStream);
  auto core = lease_->core;
  auto op = on_strand<Expected<void, StreamError>>(
      core->strand(), [core, state = state_] { return core->finish(state); }, Unexpected(kClosedStream));
  co_return co_await std::move(op);
}

void SendStream::reset(std::uint64_t code) {
  if (state_) lease_->core->reset_sending(state_, code);
}

asio::awaitable<Expected<std::optional<std::uint64_t>, StreamError>> SendStream::stopped() {
  if (!state_) co_return Unexpected(kClosedStream);
  auto core = lease_->core;
  auto op = on_strand<Expected<std::optional<std::uint64_t>, StreamError>>(
      core->strand(), [core, state = state_] { return core->stopped(state); }, Unexpected(kClosedStream));
  co_return co_await std::move(op);
}

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionLease> lease, std::shared_ptr<detail::StreamState> state)
    : lease_(std::move(lease)), state_(std::move(state)) {}

RecvStream::RecvStream(RecvStream&&) noexcept = default;

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    lease_ = std::move(other.lease_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (lease_ && state_) lease_->core->release_stream(std::move(state_), false, true);
  state_.reset();
  lease_.reset();
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<Expected<std::size_t, StreamError>> RecvStream::read_some(std::span<std::uint8_t> out) {
  if (!state_) co_return Unexpected(kClosedStream);
  auto core = lease_->core;
  std::size_t filled = 0;
  // The final false asks for any bytes rather than a full buffer; when nothing has arrived the
  // strand body waits, starting at `filled`.
  if (auto outcome = core->try_read(state_, out, filled, false)) co_return std::move(*outcome);
  auto op = on_strand<Expected<std::size_t, StreamError>>(
      core->strand(), [core, state = state_, out, filled] { return core->read_some(state, out, false, filled); },
      Unexpected(kClosedStream));
  co_return co_await std::move(op);
}

asio::awaitable<Expected<void, StreamError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  if (!state_) co_return Unexpected(kClosedStream);
  auto core = lease_->core;
  std::size_t filled = 0;
  // Passing true makes the core keep reading until out is full; a partial fill here carries over
  // through `filled` to the strand body.
  auto outcome = core->try_read(state_, out, filled, true);
  if (!outcome) {
    auto op = on_strand<Expected<std::size_t, StreamError>>(
        core->strand(), [core, state = state_, out, filled] { return core->read_some(state, out, true, filled); },
        Unexpected(kClosedStream));
    outcome = co_await std::move(op);
  }
  // The byte count is dropped; only an error, such as FinishedEarly, reaches the caller.
  if (!*outcome) co_return Unexpected(outcome->error());
  co_return Expected<void, StreamError>{};
}

void RecvStream::stop(std::uint64_t code) {
  if (state_) lease_->core->stop_reading(state_, code);
}

// ---- Connection ----

namespace {

// Takes the core by value so the coroutine frame keeps the core alive after the Connection it came
// from is gone.
asio::awaitable<Expected<std::vector<std::uint8_t>, ConnectionError>> next_datagram(
    std::shared_ptr<detail::ConnectionCore> core) {
  // The inbox answers on the reader's executor: no trip to the endpoint's thread.
  auto inbox = core->inbox();
  auto next = inbox->next();
  co_return co_await std::move(next);
}

}  // namespace

Connection::Connection(std::shared_ptr<detail::ConnectionLease> lease) : lease_(std::move(lease)) {}

// The waiting calls below are plain functions that hand everything they need to the
// operation when called, so the operation may outlive the handle it was made from.
asio::awaitable<Expected<BiStream, ConnectionError>> Connection::open_bi() const {
  auto core = lease_->core;
  return on_strand<Expected<BiStream, ConnectionError>>(
      core->strand(), [core, lease = lease_] { return core->open_stream(lease); }, Unexpected(kCancelled));
}

asio::awaitable<Expected<BiStream, ConnectionError>> Connection::accept_bi() const {
  auto core = lease_->core;
  return on_strand<Expected<BiStream, ConnectionError>>(
      core->strand(), [core, lease = lease_] { return core->accept_stream(lease); }, Unexpected(kCancelled));
}

Expected<void, DatagramError> Connection::send_datagram(std::span<const std::uint8_t> bytes) const {
  // Returns at once on the caller's thread, without an on_strand trip.
  return lease_->core->send_datagram(bytes);
}

asio::awaitable<Expected<std::vector<std::uint8_t>, ConnectionError>> Connection::read_datagram() const {
  return next_datagram(lease_->core);
}

std::optional<std::vector<std::uint8_t>> Connection::take_datagram() const { return lease_->core->inbox()->take(); }

std::optional<std::size_t> Connection::max_datagram_size() const { return lease_->core->max_datagram_size(); }

void Connection::admit() const { lease_->core->admit(); }

void Connection::close(std::uint64_t code, std::string_view reason) const {
  // The reason is copied into an owned string, since the view need not outlive this call.
  lease_->core->close(code, std::string(reason));
}

std::optional<ConnectionError> Connection::close_error() const { return lease_->core->close_error(); }

asio::awaitable<ConnectionError> Connection::closed() const {
  auto core = lease_->core;
  // kCancelled is what the caller gets when the wait's body ends by an exception.
  return on_strand<ConnectionError>(core->strand(), [core] { return core->wait_closed(); }, kCancelled);
}

const EndpointId& Connection::remote_id() const { return lease_->core->remote_id(); }

const std::string& Connection::alpn() const { return lease_->core->alpn(); }

asio::ip::udp::endpoint Connection::remote_address() const { return lease_->core->remote_address(); }

asio::any_io_executor Connection::executor() const { return lease_->core->strand(); }

}  // namespace tavrin::quic
