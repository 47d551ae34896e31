// A connection's TLS session and handshake: the peer's key, the application protocol, and
// the wait for the handshake's end.
#include "quic/connection_core.h"

#include <algorithm>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/connection_parts.h"
#include "quic/endpoint_core.h"
#include "quic/identity.h"

namespace tavrin::quic::detail {
namespace {

// TLS 1.3 only, with the cipher suites and groups the QUIC library supports, and without the
// middlebox compatibility mode, which QUIC forbids.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->native(); }

ConnectionCore* core_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnectionCore*>(ref->user_data);
}

int verify_peer_cb(gnutls_session_t session) { return core_of(session)->check_peer_key(session); }

int client_hello_cb(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  return core_of(session)->check_client_hello(session);
}

Unexpected<std::string> tls_failure(const char* what, int rv) {
  return fail(std::string("TLS setup failed (") + what + "): " + gnutls_strerror(rv));
}

}  // namespace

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

std::string ConnectionCore::handshake_failure_text(std::uint8_t alert) const {
  if (!handshake_failure_.empty()) return handshake_failure_;
  const char* name = alert ? gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)) : nullptr;
  return std::string("TLS handshake failed") + (name ? std::string(": ") + name : std::string());
}

}  // namespace tavrin::quic::detail
