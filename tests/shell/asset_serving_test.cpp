/*
 * Tests serve_app_content, which maps a request path to an entry in an AssetTable and returns the
 * decompressed body and content type. HTML pages also get a security policy amended with the
 * table's script hashes. A path is percent-decoded and normalised, then tried as it is and with
 * the ".html" and "/index.html" fallbacks. If all of these miss, the entry page is served, and an
 * entry that fails to decompress counts as missing. Policy amendment and lossy percent decoding
 * are also tested on their own, and the real embedded table is checked end to end.
 */
#include "shell/asset_serving.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "shell/app_config.h"
#include "shell/content_security_policy.h"
#include "shell/embedded_assets.h"

namespace tavrin::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes compress(std::string_view content) {
  // Brotli's worst-case bound plus some slack. size is both input and output: the capacity on
  // entry and the bytes written on return, so the resize trims the buffer to the real stream.
  Bytes out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, content.size(),
                                    reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

constexpr std::string_view kPolicy = kContentSecurityPolicy;
// Any hash text works here; the tests only check that it is appended unchanged.
constexpr std::string_view kHash = "'sha256-abc='";

// A table like the embedded one, with a few more pages to exercise the fallbacks.
class ServingTest : public ::testing::Test {
 protected:
  const Bytes index_ = compress("entry page");
  const Bytes about_ = compress("about page");
  const Bytes docs_ = compress("docs index");
  const Bytes script_ = compress("script");
  const Bytes space_ = compress("spaced");
  // Not a valid Brotli stream. It fails to decompress, so "/broken" is treated as missing and
  // falls through to "/broken.html".
  const Bytes broken_ = {1, 2, 3};
  const Bytes broken_fallback_ = compress("fallback of broken");
  const std::array<EmbeddedAsset, 8> assets_{{
      {"/a b.css", space_},
      {"/about.html", about_},
      {"/assets/index.js", script_},
      {"/broken", broken_},
      {"/broken.html", broken_fallback_},
      {"/docs/index.html", docs_},
      {"/index.html", index_},
      {"/\xC3\xA9t\xC3\xA9.css", space_},
  }};
  const std::array<std::string_view, 1> hashes_{kHash};
  // Only the entry page is listed, and with no hashes of its own. /about still gets the same
  // amended policy, because the table-wide hashes apply to every page.
  const std::array<PageHashes, 1> pages_{{{"/index.html", {}}}};
  const AssetTable table_{assets_, hashes_, pages_};

  ServedAsset serve(std::string_view path) {
    auto served = serve_app_content(table_, kPolicy, path);
    EXPECT_TRUE(served) << path;
    // A failed lookup is already recorded, so an empty asset is returned to make later comparisons
    // fail instead of reading an empty optional.
    return served ? std::move(*served) : ServedAsset{};
  }
};

TEST_F(ServingTest, PathsFindTheirAssets) {
  struct Case { std::string_view path, key; };
  // Each request path must serve the asset with this key. "/about" misses as given and is found
  // with ".html" appended. "/docs" is found with "/index.html" appended. Paths that escape upward,
  // contain a bad escape such as "%zz", or decode to no key end at the entry page.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},        // one trailing slash removed
      {"/assets/index.js", "/assets/index.js"},
      {"/assets/index%2Ejs", "/assets/index.js"},  // percent-encoded character
      {"/%61ssets/index.js", "/assets/index.js"},
      {"/assets%2Findex.js", "/assets/index.js"},
      {"/assets\\index.js", "/assets/index.js"},  // a backslash separates too
      {"//assets//index.js", "/assets/index.js"},
      {"/./assets/./index.js", "/assets/index.js"},
      {"/a%20b.css", "/a b.css"},
      {"/%C3%A9t%C3%A9.css", "/\xC3\xA9t\xC3\xA9.css"},
      {"/about", "/about.html"},              // ".html" appended
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},          // "/index.html" appended
      {"/docs/", "/docs/index.html"},
      {"/nothing/here", "/index.html"},       // at last the entry page
      {"/assets/", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/%zz", "/index.html"},
      {"/%FF.css", "/index.html"},
      {"/broken", "/broken.html"},            // a corrupt entry counts as absent
      {"/index.html//", "/index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(serve(c.path).key, c.key) << "'" << c.path << "'";
}

TEST_F(ServingTest, PagesCarryTheAmendedPolicyOthersNone) {
  const ServedAsset page = serve("/");
  EXPECT_EQ(text(page.body), "entry page");
  EXPECT_EQ(page.content_type, "text/html");
  // The base policy has no script-src, so a directive with 'self' followed by the table's hash is
  // appended.
  EXPECT_EQ(page.content_security_policy,
            std::string(kPolicy) + "; script-src 'self' " + std::string(kHash));

  const ServedAsset other_page = serve("/about");
  EXPECT_EQ(other_page.content_security_policy, page.content_security_policy);

  const ServedAsset script = serve("/assets/index.js");
  EXPECT_EQ(text(script.body), "script");
  EXPECT_EQ(script.content_type, "text/javascript");
  // Non-HTML assets get no policy at all, not even the unamended one.
  EXPECT_EQ(script.content_security_policy, std::nullopt);
  EXPECT_EQ(serve("/a%20b.css").content_type, "text/css");
  EXPECT_EQ(serve("/a%20b.css").content_security_policy, std::nullopt);
}

TEST_F(ServingTest, NothingWithoutAnEntryPage) {
  // The only entry page fails to decompress, so nothing is left to fall back to and serving "/"
  // fails.
  const std::array<EmbeddedAsset, 1> assets{{{"/index.html", broken_}}};
  const AssetTable table(assets, hashes_, pages_);
  EXPECT_FALSE(serve_app_content(table, kPolicy, "/"));
}

TEST(EmbeddedUi, EntryPageIsServedWithTheScriptHash) {
  const AssetTable& table = embedded_ui_assets();
  auto page = serve_app_content(table, kContentSecurityPolicy, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  ASSERT_EQ(table.script_hashes().size(), 1u);
  // The embedded page's policy must carry the one real script hash.
  EXPECT_EQ(page->content_security_policy,
            "default-src 'self'; style-src 'self'; img-src 'self'; connect-src ipc: "
            "ipc://localhost; script-src 'self' " + std::string(table.script_hashes()[0]));
  // The page refers to its script and stylesheet by their table keys.
  const std::string html = text(page->body);
  EXPECT_NE(html.find("src=\"/assets/index.js\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/assets/index.css\""), std::string::npos);
  // The page must not use inline styles or an inline script element: the policy allows styles only
  // from 'self' and scripts only from 'self' or the listed hash.
  EXPECT_EQ(html.find("style="), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST(PolicyAmendment, AddsScriptSourcesOnce) {
  const std::array<std::string_view, 2> two{"'sha256-1'", "'sha256-2'"};
  struct Case { std::string_view policy, expected; };
  // An existing script-src, whose name is matched case-insensitively, is extended in place, and
  // 'self' is added only if it is missing. Without one, a directive is appended. Extra spaces and
  // empty directives are dropped, so an empty policy becomes just the new directive.
  const Case cases[] = {
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-1' 'sha256-2'"},
      {"script-src 'self' https:; img-src 'self'",
       "script-src 'self' https: 'sha256-1' 'sha256-2'; img-src 'self'"},
      {"Script-Src https:", "Script-Src https: 'self' 'sha256-1' 'sha256-2'"},
      {"  default-src   'self' ;; ", "default-src 'self'; script-src 'self' 'sha256-1' 'sha256-2'"},
      {"", "script-src 'self' 'sha256-1' 'sha256-2'"},
  };
  for (const Case& c : cases) EXPECT_EQ(amend_policy_for_page(c.policy, two), c.expected);
  // With no hashes, the policy comes back unchanged and gains no script-src.
  EXPECT_EQ(amend_policy_for_page("default-src 'self'", {}), "default-src 'self'");
}

TEST(PercentDecoding, InvalidUtf8BecomesReplacementCharacters) {
  struct Case { std::string_view in, out; };
  // Valid escapes become bytes. An escape cut short, such as "%4", stays literal, and in "%%41"
  // only the second '%' starts an escape. The bytes are then checked as UTF-8, and each invalid or
  // cut-off stretch becomes EF BF BD. A cut-off lead sequence gives one replacement, while the
  // surrogate's three bytes give three.
  const Case cases[] = {
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%C3x", "\xEF\xBF\xBDx"},
      {"%E2%82", "\xEF\xBF\xBD"},          // one replacement for a cut-off sequence
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not UTF-8
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavrin::shell
