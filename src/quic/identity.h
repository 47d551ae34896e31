#pragma once
// An endpoint's identity: a fresh Ed25519 key pair (never stored) whose 32-byte public key is
// the endpoint id, carried in TLS by a self-signed certificate. The peer is authenticated by
// the key alone: TLS proves the peer holds the private key of the certificate it shows, and
// the transport compares that key with the id it expects.
#include <memory>
#include <optional>

#include <gnutls/gnutls.h>

#include "base/expected.h"
#include "quic/endpoint_addr.h"

namespace tavrin::quic::detail {

class Identity {
 public:
  // A new key pair and the TLS credentials that present it (or present nothing when
  // present_key is false).
  static Result<std::shared_ptr<Identity>> generate(bool present_key);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const EndpointId& id() const { return id_; }
  // Shared by every TLS session of the endpoint; GnuTLS only reads it once set up.
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  Identity() = default;
  EndpointId id_{};
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The Ed25519 key of the certificate the peer presented in this session, if it presented one.
std::optional<EndpointId> peer_key(gnutls_session_t session);

}  // namespace tavrin::quic::detail
