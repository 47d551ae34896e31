#pragma once
// Serving the web view's requests for the app-content origin from the embedded UI. A pure
// function of the table, the configured policy and the request path, so the window's
// scheme handler only moves bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_table.h"

namespace tavrin::shell {

struct ServedAsset {
  std::string key;  // the table key that answered
  std::vector<std::uint8_t> body;
  std::string content_type;
  // Sent as the "Content-Security-Policy" header; pages only, scripts and styles go without.
  std::optional<std::string> content_security_policy;
};

// `url_path` is the path of the requested URL (no scheme, host, query or fragment), still
// percent-encoded. A path that names no asset falls back to "<path>.html",
// "<path>/index.html" and at last "index.html"; nothing only when even that is missing.
std::optional<ServedAsset> serve_app_content(const AssetTable& assets, std::string_view policy,
                                             std::string_view url_path);

// The table key for a decoded request path: "/" + its components joined with "/"
// ("/" and "\" both separate; empty components and inner "." vanish).
std::string asset_key_for(std::string_view path);

// Percent-decoding; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The content type by the key's extension, else by the bytes.
std::string content_type_for(std::string_view key, const std::vector<std::uint8_t>& body);

}  // namespace tavrin::shell
