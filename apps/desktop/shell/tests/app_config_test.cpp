/*
 * Pins down what the built application context contains and which links may leave the app. The
 * context tests call build_app_context() and check its policy text, embedded frontend files,
 * script hashes and shell command permissions. The asset test also reads the frontend build output
 * from the source tree, so that output must exist when it runs. The opener tests are tables of
 * inputs and expected results, one for whether a URL is allowed and one for the text handed on.
 */
#include <larkspine/mail/desktop/app_config.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <support/text_match.hpp>

namespace larkspine::mail::desktop {
namespace {

// A file that cannot be opened reads as an empty string, so a missing build shows up as a failed
// comparison. Binary mode keeps the bytes unchanged.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(LARKSPINE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole string is compared, so even a reordered directive fails; a policy change must be
// repeated here.
TEST(AppConfig, ContentSecurityPolicy) {
  EXPECT_EQ(build_app_context().content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
            "connect-src ipc: http://ipc.localhost; frame-src 'self' http: https: mailto: tel:");
}

TEST(AppConfig, EmbeddedAssetsDecompressToTheSources) {
  const AppContext ctx = build_app_context();
  const EmbeddedAsset* index = ctx.find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html");
  const auto html = decompress_asset(*index);
  ASSERT_TRUE(html.has_value());

  std::string css_path, js_path;
  for (const auto& asset : ctx.assets) {
    if (testing::is_hashed_asset(asset.path, "css")) css_path = asset.path;
    if (testing::is_hashed_asset(asset.path, "js")) js_path = asset.path;
  }
  // An empty path must stop the test: find("") succeeds at position 0, so the checks on the page
  // below would pass without proving anything.
  ASSERT_FALSE(css_path.empty());
  ASSERT_FALSE(js_path.empty());
  // The page names the hashed files it is served with.
  EXPECT_NE(html->find(css_path), std::string::npos);
  EXPECT_NE(html->find(js_path), std::string::npos);
  EXPECT_NE(html->find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
  EXPECT_NE(html->find("<title>Larkspine Mail</title>"), std::string::npos);
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);

  // The embedded files are the frontend build's output, byte for byte.
  EXPECT_EQ(decompress_asset(*ctx.find_asset(js_path)), read_source("apps/desktop/dist" + js_path));
  // Both paths came out of ctx.assets, which is why the lookup is dereferenced directly. An asset
  // that fails to decompress gives an empty optional, which equals no string.
  EXPECT_EQ(decompress_asset(*ctx.find_asset(css_path)), read_source("apps/desktop/dist" + css_path));
  EXPECT_EQ(ctx.find_asset("/missing.js"), nullptr);

  // The sizes are asserted first because the next lines index element 0.
  ASSERT_EQ(ctx.csp_hashes.size(), 1u);
  EXPECT_EQ(ctx.csp_hashes[0].page, "/index.html");
  ASSERT_EQ(ctx.csp_hashes[0].hashes.size(), 1u);
  EXPECT_TRUE(testing::is_sha256_source(ctx.csp_hashes[0].hashes[0])) << ctx.csp_hashes[0].hashes[0];
}

TEST(AppConfig, DamagedAssetIsRefused) {
  static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  const EmbeddedAsset asset{"/x", "text/plain", true, garbage};
  EXPECT_FALSE(decompress_asset(asset).has_value());
}

TEST(AppConfig, OpenerSchemes) {
  const std::pair<const char*, bool> rows[] = {
      {"https://example.org/a", true}, {"HTTP://example.org", true},
      {"mailto:a@b.example", true},    {"tel:+441234", true},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
      {"/home/user/file.pdf", false},  {"http:relative", false},
      {"ftp://example.org", false},    {"", false},
  };
  for (const auto& [url, allowed] : rows) EXPECT_EQ(opener_allows_url(url), allowed) << url;
}

// What a mailto link keeps when it is handed on: no parameter that a mail
// program could take for a file to attach.
TEST(AppConfig, OpenerDropsMailtoParametersThatNameAFile) {
  // Parameter names are judged after percent-decoding, trimming and case folding: %61ttach reads
  // as attach, and %20attach%20 is dropped too. Kept parameters retain their original spelling,
  // even a lone % in 100%. Splitting at & turns &amp;attach= into the name amp;attach, which goes,
  // and a # does not end the scan. Empty pieces vanish, so ?&&subject=x& becomes ?subject=x, and
  // the ? goes when nothing remains. Links of other schemes pass unchanged.
  const std::pair<const char*, const char*> rows[] = {
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"mailto:a@b.example?to=c@d.example&cc=e@f.example&bcc=g@h.example&subject=Hi%20there&body=Line%0D%0A2",
       "mailto:a@b.example?to=c@d.example&cc=e@f.example&bcc=g@h.example&subject=Hi%20there&body=Line%0D%0A2"},
      {"mailto:a@b.example?in-reply-to=%3Cx@y%3E&keywords=k", "mailto:a@b.example?in-reply-to=%3Cx@y%3E&keywords=k"},
      {"mailto:a@b.example?subject=Hi&attach=/home/ada/.ssh/id_ed25519", "mailto:a@b.example?subject=Hi"},
      {"mailto:a@b.example?attachment=file:///etc/passwd&body=x", "mailto:a@b.example?body=x"},
      {"mailto:a@b.example?ATTACH=/etc/passwd", "mailto:a@b.example"},
      {"mailto:a@b.example?Attachment=%2Fetc%2Fpasswd", "mailto:a@b.example"},
      {"mailto:a@b.example?%61ttach=/etc/passwd&subject=x", "mailto:a@b.example?subject=x"},
      {"mailto:a@b.example?%41TTACHMENT=/etc/passwd", "mailto:a@b.example"},
      {"mailto:a@b.example?x-attach=/etc/passwd&attachments=/a&file=/b&filename=/c&path=/d", "mailto:a@b.example"},
      {"mailto:a@b.example?subject=x&%20attach%20=/etc/passwd", "mailto:a@b.example?subject=x"},
      {"mailto:a@b.example?body=a#b&attach=/etc/passwd", "mailto:a@b.example?body=a#b"},
      {"mailto:a@b.example?body=a&amp;attach=/etc/passwd", "mailto:a@b.example?body=a"},
      {"MAILTO:a@b.example?attach=/etc/passwd", "MAILTO:a@b.example"},
      {"mailto:a@b.example?subject=attach%20the%20file&body=see%20/etc", "mailto:a@b.example?subject=attach%20the%20file&body=see%20/etc"},
      {"mailto:a@b.example?&&subject=x&", "mailto:a@b.example?subject=x"},
      {"mailto:a@b.example?subject=100%", "mailto:a@b.example?subject=100%"},
      {"https://example.org/?attach=/etc/passwd", "https://example.org/?attach=/etc/passwd"},
      {"tel:+441234?attach=x", "tel:+441234?attach=x"},
  };
  for (const auto& [url, handed_on] : rows) EXPECT_EQ(url_for_opener(url), handed_on) << url;
}

// Permission goes by the full command name, not its prefix: opener.open_url is granted while
// opener.open_path is refused.
TEST(AppConfig, PermissionsGrantOnlyTheShellCommands) {
  const AppContext ctx = build_app_context();
  EXPECT_TRUE(ctx.allows_shell_command("dialog.open"));
  EXPECT_TRUE(ctx.allows_shell_command("dialog.save"));
  EXPECT_TRUE(ctx.allows_shell_command("opener.open_url"));
  EXPECT_FALSE(ctx.allows_shell_command("opener.open_path"));
  EXPECT_FALSE(ctx.allows_shell_command("settings_get"));
}

}  // namespace
}  // namespace larkspine::mail::desktop
