#include "quic/identity.h"

#include <array>
#include <cstring>
#include <ctime>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

namespace tavrin::quic::detail {
namespace {

template <class T, void (*Free)(T)>
struct GnutlsHandle {
  T value = nullptr;
  GnutlsHandle() = default;
  GnutlsHandle(const GnutlsHandle&) = delete;
  GnutlsHandle& operator=(const GnutlsHandle&) = delete;
  ~GnutlsHandle() {
    if (value) Free(value);
  }
};

using PrivateKey = GnutlsHandle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using Certificate = GnutlsHandle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using PublicKey = GnutlsHandle<gnutls_pubkey_t, gnutls_pubkey_deinit>;

Unexpected<std::string> gnutls_failure(const char* what, int rv) {
  return fail(std::string(what) + ": " + gnutls_strerror(rv));
}

// Copies an exported Ed25519 point (32 bytes) into an id and frees the export.
std::optional<EndpointId> take_ed25519_point(gnutls_ecc_curve_t curve, gnutls_datum_t& x) {
  std::optional<EndpointId> id;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    id.emplace();
    std::memcpy(id->data(), x.data, 32);
  }
  gnutls_free(x.data);
  return id;
}

}  // namespace

Result<std::shared_ptr<Identity>> Identity::generate(bool present_key) {
  std::shared_ptr<Identity> identity(new Identity());

  PrivateKey key;
  if (int rv = gnutls_x509_privkey_init(&key.value); rv < 0) return gnutls_failure("key", rv);
  if (int rv = gnutls_x509_privkey_generate(key.value, GNUTLS_PK_EDDSA_ED25519, 0, 0); rv < 0) {
    return gnutls_failure("key generation", rv);
  }

  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, k{};
  if (int rv = gnutls_x509_privkey_export_ecc_raw(key.value, &curve, &x, nullptr, &k); rv < 0) {
    return gnutls_failure("key export", rv);
  }
  gnutls_memset(k.data, 0, k.size);
  gnutls_free(k.data);
  auto id = take_ed25519_point(curve, x);
  if (!id) return fail("key export: not an Ed25519 key");
  identity->id_ = *id;

  // The certificate only carries the key; names, dates and serial mean nothing to the peer.
  Certificate crt;
  if (int rv = gnutls_x509_crt_init(&crt.value); rv < 0) return gnutls_failure("certificate", rv);
  std::array<unsigned char, 16> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive serial number
  const std::time_t now = std::time(nullptr);
  int rv = gnutls_x509_crt_set_version(crt.value, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.value, serial.data(), serial.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.value, now - 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.value, now + 10LL * 365 * 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt.value, GNUTLS_OID_X520_COMMON_NAME, 0, "tavrin", 6);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.value, key.value);
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt.value, crt.value, key.value, GNUTLS_DIG_SHA512, 0);
  if (rv < 0) return gnutls_failure("certificate", rv);

  if (rv = gnutls_certificate_allocate_credentials(&identity->credentials_); rv < 0) {
    return gnutls_failure("credentials", rv);
  }
  if (present_key) {
    if (rv = gnutls_certificate_set_x509_key(identity->credentials_, &crt.value, 1, key.value); rv < 0) {
      return gnutls_failure("credentials", rv);
    }
  }
  return identity;
}

Identity::~Identity() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::optional<EndpointId> peer_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return std::nullopt;
  PublicKey key;
  if (gnutls_pubkey_init(&key.value) < 0) return std::nullopt;
  if (gnutls_pubkey_import_x509_raw(key.value, &certs[0], GNUTLS_X509_FMT_DER, 0) < 0) return std::nullopt;
  if (gnutls_pubkey_get_pk_algorithm(key.value, nullptr) != GNUTLS_PK_EDDSA_ED25519) return std::nullopt;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  if (gnutls_pubkey_export_ecc_raw2(key.value, &curve, &x, nullptr, 0) < 0) return std::nullopt;
  return take_ed25519_point(curve, x);
}

}  // namespace tavrin::quic::detail
