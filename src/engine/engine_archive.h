#pragma once
// The pinned engine archive: where it is downloaded from, the digest it must match, and
// its download.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "runtime/application_handle.h"

namespace tavrin::engine {

inline constexpr std::string_view kDownloadTooLargeMessage = "The download exceeds the expected size.";
inline constexpr std::string_view kChecksumMismatchMessage = "The download did not match its verified checksum.";

// The largest archive accepted: 64 MiB.
inline constexpr std::size_t kMaxArchiveBytes = 64 * 1024 * 1024;
// Redirects the download follows at most.
inline constexpr long kMaxArchiveRedirects = 10;

struct EngineArchiveSource {
  // An https address.
  std::string url;
  // The SHA-256 digest of the archive as 64 lower-case hexadecimal digits.
  std::string digest;
  // Trust only this authority; none: the system's authorities.
  std::optional<std::filesystem::path> authority_file;
};

// The archive compiled into the build.
EngineArchiveSource compiled_in_archive();
// The archive of the running application: its override, else the compiled-in one.
EngineArchiveSource application_archive(const runtime::ApplicationHandle& app);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Downloads the archive into memory within one time limit for the whole exchange
// (redirects included), following at most kMaxArchiveRedirects redirects. A status from
// 400 to 599, and any failure of the exchange, give the HTTPS client's text (any other
// status goes on, and the digest decides); a body longer
// than kMaxArchiveBytes gives kDownloadTooLargeMessage; a body whose digest differs from
// the source's gives kChecksumMismatchMessage. Nothing touches the disk.
asio::awaitable<Result<std::string>> download_engine_archive(EngineArchiveSource source,
                                                            std::chrono::steady_clock::duration time_limit);

}  // namespace tavrin::engine
