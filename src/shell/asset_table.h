#pragma once
// The embedded web UI: a constant table from request path ("/index.html") to the asset's
// Brotli-compressed bytes, built by tools/embed_assets when the program is built.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrin::shell {

struct EmbeddedAsset {
  std::string_view key;                     // "/" + path below ui/, "/" between folders
  std::span<const std::uint8_t> compressed; // Brotli stream
};

// Hashes (content-security-policy sources) that one page adds to the global ones.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

class AssetTable {
 public:
  // `assets` and `pages` sorted by key in byte order (the generator writes them so).
  constexpr AssetTable(std::span<const EmbeddedAsset> assets,
                       std::span<const std::string_view> script_hashes,
                       std::span<const PageHashes> pages)
      : assets_(assets), script_hashes_(script_hashes), pages_(pages) {}

  // The stored entry under exactly `key`; no allocation.
  const EmbeddedAsset* find(std::string_view key) const;

  // The decompressed asset in a new buffer; nothing when the key is absent or its stored
  // bytes do not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry with its stored bytes, in table order.
  std::span<const EmbeddedAsset> list() const { return assets_; }

  // 'sha256-...' sources of the UI's scripts, computed from the uncompressed files.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

  // The global script hashes followed by the page's own (none when it has no entry).
  std::vector<std::string_view> page_hashes(std::string_view page) const;

 private:
  std::span<const EmbeddedAsset> assets_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> pages_;
};

// Decompresses one Brotli stream; nothing when the bytes are not exactly one valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

}  // namespace tavrin::shell
