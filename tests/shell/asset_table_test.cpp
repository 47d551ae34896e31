/*
 * Tests AssetTable, which holds Brotli-compressed assets under exact keys. find returns the raw
 * entry or null. get returns the decompressed bytes, or nothing when the key is unknown or the
 * data does not decompress. The embedded UI table is compared with the UI files in the source
 * tree. Its script hash must equal a SHA-256 computed here. page_hashes must give the table-wide
 * hashes followed by a page's own.
 */
#include "shell/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures/paths.h"
#include "shell/embedded_assets.h"

namespace tavrin::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ui_file(const std::string& relative) {
  // An unreadable file yields empty bytes, which then fails the comparison rather than the read.
  std::ifstream in(tavrin::testing::test_source_dir() / ".." / "ui" / relative, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes compress(std::string_view text) {
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EmbeddedAssets, HoldEveryUiFileByExactKey) {
  const AssetTable& table = embedded_ui_assets();
  std::vector<std::string_view> keys;
  for (const EmbeddedAsset& asset : table.list()) keys.push_back(asset.key);
  // list() must give exactly these three keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"/assets/index.css", "/assets/index.js",
                                                 "/index.html"}));
  for (std::string_view key : keys) {
    auto content = table.get(key);
    ASSERT_TRUE(content) << key;
    EXPECT_EQ(*content, ui_file(std::string(key.substr(1)))) << key;
    // Compression must have made every embedded file smaller.
    EXPECT_LT(table.find(key)->compressed.size(), content->size()) << key;
  }
  // Lookup here is exact: the table adds no slash, folds no case, trims no slash and appends no
  // extension.
  for (std::string_view other : {"index.html", "/INDEX.html", "/index.html/", "/index", "",
                                 "/assets/index.js ", "/assets"}) {
    EXPECT_EQ(table.find(other), nullptr) << other;
    EXPECT_FALSE(table.get(other)) << other;
  }
}

TEST(EmbeddedAssets, ScriptHashIsTheSha256OfTheScript) {
  const Bytes script = ui_file("assets/index.js");
  unsigned char digest[32];
  unsigned int size = 0;
  ASSERT_TRUE(EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr));
  unsigned char base64[64];
  // A hash source is the base64 of the 32-byte digest, 44 characters with padding. With "'sha256-"
  // (8) and the closing quote (1) it comes to 53.
  const int length = EVP_EncodeBlock(base64, digest, 32);
  const std::string expected =
      "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(length)) + "'";
  ASSERT_EQ(expected.size(), 53u);

  const AssetTable& table = embedded_ui_assets();
  ASSERT_EQ(table.script_hashes().size(), 1u);
  EXPECT_EQ(table.script_hashes()[0], expected);
  EXPECT_EQ(table.page_hashes("/index.html"), (std::vector<std::string_view>{expected}));
  // A page with no entry of its own still gets the table-wide hashes.
  EXPECT_EQ(table.page_hashes("/no-such-page.html"), (std::vector<std::string_view>{expected}));
}

TEST(AssetTable, CorruptEntriesCountAsAbsent) {
  const Bytes good = compress("<p>good</p>");
  Bytes truncated = good;
  // Half a stream, a stream with an extra byte after its end, bytes that are not Brotli, and an
  // empty entry must all fail to decompress.
  truncated.resize(truncated.size() / 2);
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes garbage = {0xff, 0xff, 0xff, 0xff, 0x00};
  const std::array<EmbeddedAsset, 5> assets{{
      {"/a.html", good},
      {"/b.html", truncated},
      {"/c.html", trailing},
      {"/d.html", garbage},
      {"/e.html", {}},
  }};
  const std::array<std::string_view, 1> hashes{"'sha256-x'"};
  const std::array<std::string_view, 1> own{"'sha256-own'"};
  const std::array<PageHashes, 1> pages{{{"/a.html", own}}};
  const AssetTable table(assets, hashes, pages);

  EXPECT_EQ(as_text(table.get("/a.html").value()), "<p>good</p>");
  for (std::string_view key : {"/b.html", "/c.html", "/d.html", "/e.html"}) {
    // Corrupt entries are still found raw; only get reports them as missing.
    EXPECT_NE(table.find(key), nullptr) << key;
    EXPECT_FALSE(table.get(key)) << key;
  }
  // The table-wide hashes come first, then the page's own.
  EXPECT_EQ(table.page_hashes("/a.html"),
            (std::vector<std::string_view>{"'sha256-x'", "'sha256-own'"}));
}

TEST(AssetTable, DecompressesLargeAssets) {
  std::string big;
  // About a megabyte of text, far larger than its compressed form, must round-trip exactly. An
  // empty input must decompress to empty rather than fail.
  for (int i = 0; big.size() < 1'000'000; ++i) big += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(as_text(brotli_decompress(compress(big)).value()), big);
  EXPECT_EQ(as_text(brotli_decompress(compress("")).value()), "");
}

}  // namespace
}  // namespace tavrin::shell
