/*
 * Checks the configuration compiled in for the host and player identifiers. find_app_config
 * returns a pointer to the matching configuration, or null when nothing matches. The two builds
 * share version, package, window and security policy values. They differ only in identifier,
 * product name, binary name and window title.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

TEST(AppConfig, BothBuildsAreCompiledIn) {
  struct Case { std::string_view identifier, product, binary; };
  // Each identifier is checked against the same expected values, except the three strings given
  // per case.
  for (const Case& c : {Case{"app.tavrin.host", "Tavrin Host", "tavrin-host"},
                        Case{"app.tavrin.player", "Tavrin", "tavrin"}}) {
    const AppConfig* config = find_app_config(c.identifier);
    ASSERT_NE(config, nullptr) << c.identifier;
    EXPECT_EQ(config->identity.identifier, c.identifier);
    EXPECT_EQ(config->identity.product_name, c.product);
    EXPECT_EQ(config->identity.main_binary_name, c.binary);
    EXPECT_EQ(config->identity.version_text, "0.3.2");
    EXPECT_EQ(config->identity.version, (SemanticVersion{0, 3, 2}));
    EXPECT_EQ(config->package.name, c.product);
    EXPECT_EQ(config->package.version, (SemanticVersion{0, 3, 2}));
    EXPECT_EQ(config->package.authors, "");
    EXPECT_EQ(config->package.description, "");
    EXPECT_EQ(config->package.short_name, "tavrin");
    EXPECT_EQ(config->window.label, "main");
    EXPECT_EQ(config->window.entry_page, "index.html");
    EXPECT_EQ(config->window.title, c.product);
    EXPECT_EQ(config->window.width, 1040.0);
    EXPECT_EQ(config->window.height, 700.0);
    EXPECT_EQ(config->window.min_width, 620.0);
    EXPECT_EQ(config->window.min_height, 480.0);
    // The window must be resizable and maximizable but not centred.
    EXPECT_TRUE(config->window.resizable && config->window.maximizable);
    EXPECT_FALSE(config->window.centered);
  }
  // Lookup compares byte for byte, so a changed letter case or a missing last character finds
  // nothing.
  EXPECT_EQ(find_app_config("App.tavrin.host"), nullptr);
  EXPECT_EQ(find_app_config("app.tavrin.hos"), nullptr);
}

TEST(AppConfig, PolicyNamesTheIpcOrigin) {
  EXPECT_EQ(kHostConfig.content_security_policy,
            "default-src 'self'; style-src 'self'; img-src 'self'; connect-src ipc: "
            "ipc://localhost");
  // Both builds use one policy string, which restricts connections to the IPC origins.
  EXPECT_EQ(kPlayerConfig.content_security_policy, kHostConfig.content_security_policy);
}

}  // namespace
}  // namespace tavrin::shell
