/*
 * Turns a request path for the app-content origin into an embedded asset. The path is
 * percent-decoded into UTF-8 with ill-formed bytes replaced, trimmed of one trailing and one
 * leading slash, then tried as four candidate keys in order. Each candidate is normalised by
 * asset_key_for and looked up in the table. The first hit is decompressed and given a content
 * type, by extension or else by its leading bytes, and an HTML page also gets the configured
 * policy amended with its script hashes.
 */
#include "shell/asset_serving.h"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/content_security_policy.h"

namespace tavrin::shell {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Value of one hex digit in either case; -1 marks a non-digit, so the caller leaves the "%" and
// what follows as literal bytes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// Valid UTF-8 passes unchanged; each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    // Only the first continuation byte's range is narrowed, which excludes overlong forms (E0
    // 80..9F, F0 80..8F), surrogates (ED A0..BF) and values above U+10FFFF (F4 90..BF); later
    // continuation bytes always take 80..BF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    } else if (in(lead, 0xC2, 0xDF)) {
      need = 1;
    } else if (in(lead, 0xE0, 0xEF)) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Bytes C0, C1 and F5..FF never start a sequence, and a stray continuation byte also lands
      // here; each becomes one replacement on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= bytes.size() || !in(static_cast<unsigned char>(bytes[j]), k == 0 ? low : 0x80,
                                   k == 0 ? high : 0xBF)) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(bytes.substr(i, j - i));
    } else {
      // The loop breaks before advancing j, so j points at the byte that failed and it is read
      // again as a new lead; e.g. E2 82 followed by "A" gives one U+FFFD and then "A".
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::optional<ServedAsset> try_key(const AssetTable& assets, std::string_view policy,
                                   std::string key) {
  std::optional<std::vector<std::uint8_t>> body = assets.get(key);
  if (!body) return std::nullopt;
  // The key is moved into the result first, so it is read back through served.key, never through
  // the moved-from parameter.
  ServedAsset served{std::move(key), std::move(*body), {}, std::nullopt};
  served.content_type = content_type_for(served.key, served.body);
  // Only keys ending in ".html" get a policy; every other asset leaves the field empty and goes
  // without the header.
  if (ends_with(served.key, ".html")) {
    const std::vector<std::string_view> hashes = assets.page_hashes(served.key);
    served.content_security_policy = amend_policy_for_page(policy, hashes);
  }
  return served;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound requires both hex digits to exist, so a "%4" at the end of the text stays as the
    // two characters "%4".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];  // a "%" not followed by two hex digits stays as it is
    }
  }
  // Decoding to raw bytes comes before the UTF-8 check so multi-byte escapes are judged as one
  // sequence; e.g. "%C3%A9" gives "é", while "%FF" gives one U+FFFD.
  return utf8_lossy(bytes);
}

std::string asset_key_for(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  // The bound is inclusive so the component after the last separator is taken too; e.g. "a//b\./c"
  // splits into "a", "", "b", ".", "c" and gives "/a/b/c".
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(i, end - i);
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    i = end + 1;
  }
  // A path with no remaining components, such as "" or "./", maps to the root key "/".
  return key.empty() ? std::string("/") : key;
}

std::string content_type_for(std::string_view key, const std::vector<std::uint8_t>& body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kByExtension{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // The first suffix in table order wins, and the comparison is case-sensitive, so "INDEX.HTML"
  // falls through to the byte sniff.
  for (const auto& [extension, type] : kByExtension) {
    if (ends_with(key, extension)) return std::string(type);
  }
  static constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
  // Only the first 16 bytes (fewer for a shorter body) are examined; an empty body matches nothing
  // and ends as application/octet-stream.
  const std::string_view head(reinterpret_cast<const char*>(body.data()),
                              std::min<std::size_t>(body.size(), 16));
  if (head.starts_with(kPngSignature)) return "image/png";
  if (head.starts_with("<!doctype html") || head.starts_with("<!DOCTYPE html") ||
      head.starts_with("<html")) {
    return "text/html";
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_app_content(const AssetTable& assets, std::string_view policy,
                                             std::string_view url_path) {
  // One trailing slash is dropped so "docs/" and "docs" try the same candidates; a bare "/"
  // becomes empty and is served as "index.html".
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string path = percent_decode_lossy(url_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/about" the keys tried are "/about", "/about.html", "/about/index.html" and
  // "/index.html", so an unknown route gets the entry page; an entry whose bytes fail to
  // decompress also falls through to the next candidate.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (auto served = try_key(assets, policy, asset_key_for(candidate))) return served;
  }
  return std::nullopt;
}

}  // namespace tavrin::shell
