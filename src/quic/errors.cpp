#include "quic/errors.h"

#include <gnutls/gnutls.h>

namespace tavrin::quic {
namespace {

// QUIC carries a TLS alert as the transport error 0x100 + alert.
constexpr std::uint64_t kCryptoErrorBase = 0x100;

std::string transport_code_text(std::uint64_t code) {
  if (code >= kCryptoErrorBase && code < kCryptoErrorBase + 0x100) {
    auto alert = static_cast<gnutls_alert_description_t>(code - kCryptoErrorBase);
    const char* name = gnutls_alert_get_name(alert);
    return "TLS alert " + std::to_string(code - kCryptoErrorBase) +
           (name ? std::string(" (") + name + ")" : std::string());
  }
  switch (code) {
    case 0x0: return "no error";
    case 0x1: return "internal error";
    case 0x2: return "connection refused";
    case 0x3: return "flow control error";
    case 0x4: return "stream limit error";
    case 0x5: return "stream state error";
    case 0x6: return "final size error";
    case 0x7: return "frame encoding error";
    case 0x8: return "transport parameter error";
    case 0x9: return "connection id limit error";
    case 0xa: return "protocol violation";
    case 0xc: return "application error";
    case 0xd: return "crypto buffer exceeded";
    default: return "transport error " + std::to_string(code);
  }
}

}  // namespace

std::string ConnectionError::text() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return "closed by peer: " + (reason.empty() ? std::string("no reason") : reason) + " (code " +
             std::to_string(code) + ")";
    case Kind::ConnectionClosed:
      return "closed by peer: " + transport_code_text(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::LocallyClosed:
      return "closed";
    case Kind::TimedOut:
      return reason.empty() ? "timed out" : reason;
    case Kind::Reset:
      return "reset by peer";
    case Kind::TransportError:
      return reason.empty() ? transport_code_text(code) : reason;
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

std::string StreamError::text() const {
  const std::string code_text = code ? " (code " + std::to_string(*code) + ")" : std::string();
  switch (kind) {
    case Kind::ConnectionLost:
      return "connection lost: " + (connection ? connection->text() : std::string("closed"));
    case Kind::Stopped:
      return "sending stopped by peer" + code_text;
    case Kind::Reset:
      return "stream reset by peer" + code_text;
    case Kind::FinishedEarly:
      return "stream finished early";
    case Kind::Closed:
      return "closed stream";
  }
  return "closed stream";
}

std::string datagram_error_text(DatagramError error) {
  switch (error) {
    case DatagramError::UnsupportedByPeer: return "datagrams not supported by peer";
    case DatagramError::TooLarge: return "datagram too large";
    case DatagramError::ConnectionLost: return "connection lost";
  }
  return "datagram refused";
}

}  // namespace tavrin::quic
