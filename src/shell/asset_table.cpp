/*
 * Looks up embedded assets by binary search over the generator's sorted spans and decompresses a
 * hit into a fresh buffer on every get, so repeated requests for one asset decompress it again.
 * Page hashes are assembled per call from the global script hashes plus the page's own entry, if
 * it has one. Decompression streams into a growing vector and accepts only a single complete
 * Brotli stream.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tavrin::shell {

namespace {

template <class Entry, class KeyOf>
const Entry* find_sorted(std::span<const Entry> entries, std::string_view key, KeyOf key_of) {
  // lower_bound gives the first entry whose key is not less than `key`; the result is correct only
  // while entries stay sorted in the same std::string_view byte order the comparison uses.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [&](const Entry& e, std::string_view k) { return key_of(e) < k; });
  // Past the end or a different key at that position means the key is absent.
  if (it == entries.end() || key_of(*it) != key) return nullptr;
  return &*it;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  return find_sorted(assets_, key, [](const EmbeddedAsset& a) { return a.key; });
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return brotli_decompress(asset->compressed);
}

std::vector<std::string_view> AssetTable::page_hashes(std::string_view page) const {
  // Global hashes come first and the page's own follow; duplicates between the two lists are kept.
  std::vector<std::string_view> hashes(script_hashes_.begin(), script_hashes_.end());
  if (const PageHashes* own = find_sorted(pages_, page, [](const PageHashes& p) { return p.page; })) {
    hashes.insert(hashes.end(), own->hashes.begin(), own->hashes.end());
  }
  return hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  // The buffer starts at the stored size or 64 bytes, whichever is larger, and doubles whenever it
  // is full; e.g. 100 stored bytes give 100, then 200, then 400.
  out.reserve(std::max<std::size_t>(stored.size(), 64));
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = stored.size();
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(out.capacity() * 2);
    std::size_t filled = out.size();
    // The vector is grown to its full capacity so the decoder writes straight into it; the
    // unwritten tail, avail_out bytes long, is cut off right after the call.
    out.resize(out.capacity());
    std::uint8_t* next_out = out.data() + filled;
    std::size_t avail_out = out.size() - filled;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(out.size() - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the build stored.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The output buffer filled up; the loop doubles it and calls the decoder again with the
        // remaining input.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace tavrin::shell
