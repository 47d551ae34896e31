/*
 * Picks the engine archive's source, either the application's override or the address and digest
 * built in, then downloads the archive into memory under a time limit and a byte bound. The body
 * is kept only when its SHA-256, written as lower-case hex by sha256_hex, equals the source's
 * digest.
 */
#include "engine/engine_archive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "account/https_transfer.h"
#include "generated/engine_archive_config.h"

namespace tavrin::engine {

EngineArchiveSource compiled_in_archive() {
  return EngineArchiveSource{TAVRIN_ENGINE_ARCHIVE_URL, TAVRIN_ENGINE_ARCHIVE_SHA256, std::nullopt};
}

EngineArchiveSource application_archive(const runtime::ApplicationHandle& app) {
  // An override replaces the address, digest and authority file together, so an overridden address
  // is checked only against the override's own digest.
  if (const auto& replacement = app.engine_archive_override())
    return EngineArchiveSource{replacement->url, replacement->digest, replacement->authority_file};
  return compiled_in_archive();
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  // Each byte becomes two digits, high half first: 0x3f gives "3f", so SHA-256's 32 bytes give 64.
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

asio::awaitable<Result<std::string>> download_engine_archive(EngineArchiveSource source,
                                                            std::chrono::steady_clock::duration time_limit) {
  account::HttpsRequest request;
  request.url = std::move(source.url);
  // Rounded up: a limit under a millisecond must not become curl's "no limit".
  request.time_limit =
      std::max(std::chrono::ceil<std::chrono::milliseconds>(time_limit), std::chrono::milliseconds(1));
  request.max_redirects = kMaxArchiveRedirects;
  request.authority_file = std::move(source.authority_file);
  // Checked before each chunk is kept, so an endless body stops at the bound.
  request.max_body_bytes = kMaxArchiveBytes;
  request.fail_on_error_status = true;

  account::HttpsOutcome outcome = co_await account::https_exchange(std::move(request));
  if (!outcome) {
    // Only an oversized body gets its own message; every other failure passes on the HTTPS
    // client's text.
    if (outcome.error().kind == account::HttpsFailure::Kind::body_too_large)
      co_return fail(std::string(kDownloadTooLargeMessage));
    co_return fail(std::move(outcome.error().text));
  }
  // A plain string comparison, so a digest written in upper case never matches.
  if (sha256_hex(outcome->body) != source.digest) co_return fail(std::string(kChecksumMismatchMessage));
  co_return std::move(outcome->body);
}

}  // namespace tavrin::engine
