// A connection's unreliable datagrams: handed over, written into packets, read, and the
// largest one the path takes.
#include "quic/connection_core.h"

#include <algorithm>

#include "quic/connection_parts.h"
#include "quic/endpoint_core.h"

namespace tavrin::quic::detail {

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

void ConnectionCore::drop_datagram() {
  datagrams_out_.pop();
}

int ConnectionCore::on_datagram(const std::uint8_t* data, std::size_t len) {
  // The smallest frame that carries `len` bytes is the type byte and the bytes; one larger
  // than we announced breaks the protocol (the library may have refused it already).
  if (1 + len > config_.max_datagram_frame) {
    protocol_violation_ = "the peer sent a datagram larger than this side accepts";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Before admission nobody reads them: they are not kept.
  if (guarded_) return 0;
  inbox_->deliver({data, len});
  return 0;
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

}  // namespace tavrin::quic::detail
