/*
 * Assembles the application's fixed configuration and holds the checks that read it or guard what
 * leaves the program. build_app_context fills an AppContext from literals and from the generated
 * asset and script-hash tables; asset lookups then return pointers into that table, and
 * decompress_asset expands one entry at a time. The opener functions work on the URL text alone:
 * opener_allows_url decides whether a link may go out, and url_for_opener only rewrites it, so the
 * rewrite is no substitute for the check.
 */
#include "larkspine/mail/desktop/app_config.hpp"

#include <brotli/decode.h>
#include <larkspine/mail/core/text.hpp>

#include <algorithm>
#include <cctype>

namespace larkspine::mail::desktop {

namespace generated {
// A const at namespace scope is local to its own file unless declared extern, so the defining file
// must give these tables external linkage too.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
extern const PageScriptHash kPageScriptHashes[];
extern const std::size_t kPageScriptHashCount;
}  // namespace generated

namespace {

constexpr std::string_view kVersion = "0.3.0";

// Accumulates decimal digits, moving to the next part at each dot: "0.3.0" gives 0, 3 and 0. Parts
// that are absent stay 0. The text must hold only digits and dots, since each character is turned
// into a number unchecked.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t index = 0;
  for (char c : text) {
    if (c == '.') {
      // A third dot ends the parse, which keeps the index inside the three parts.
      if (++index == 3) break;
      continue;
    }
    *parts[index] = *parts[index] * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Deliberately small: the shell implements only the commands below.
std::vector<PermissionSet> window_permissions() {
  // These URL patterns are separate from the scheme list in opener_allows_url, which does not read
  // them; a new scheme has to be added in both places.
  return {
      {"core:default", {}, {}},
      {"dialog:default", {"dialog.open", "dialog.save"}, {}},
      {"notification:default", {"notification.notify"}, {}},
      {"opener:default", {"opener.open_url"}, {"mailto:*", "tel:*", "http://*", "https://*"}},
  };
}

}  // namespace

const EmbeddedAsset* AppContext::find_asset(std::string_view path) const {
  // The match is exact, case and leading slash included.
  const auto it =
      std::find_if(assets.begin(), assets.end(), [&](const EmbeddedAsset& asset) { return asset.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

bool AppContext::allows_shell_command(std::string_view command) const {
  return std::any_of(permissions.begin(), permissions.end(), [&](const PermissionSet& set) {
    return std::find(set.commands.begin(), set.commands.end(), command) != set.commands.end();
  });
}

AppContext build_app_context() {
  AppContext ctx;
  ctx.identity = {"Quillpost", std::string(kVersion), "com.quillpost.app"};
  ctx.package = {"larkspine-mail-desktop", parse_version(kVersion), "Larkspine",
                 "A private desktop e-mail client with OpenPGP and an encrypted local store."};
  ctx.window = {"main", "index.html", "Larkspine Mail", 1220, 800, 960, 620};
  // frame-src lets a link clicked inside the reader's sandboxed frame become a
  // navigation that reaches the shell's policy, which hands it to the opener
  // and never lets any frame load it: the frame runs no click handler, and
  // default-src alone would drop the navigation before the policy sees it.
  ctx.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self'; connect-src ipc: http://ipc.localhost; frame-src 'self' http: https: mailto: tel:";
  ctx.build = {"http://localhost:5188", "../dist"};
  ctx.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  ctx.window_permission_labels = {"main"};
  ctx.permissions = window_permissions();
  ctx.assets = std::span<const EmbeddedAsset>(generated::kEmbeddedAssets, generated::kEmbeddedAssetCount);
  // Groups the flat table by page, pages in order of first appearance: (a, h1), (b, h2), (a, h3)
  // becomes a with h1 and h3, then b with h2. Inserting can move the vector's storage, so the
  // iterator is taken again from insert.
  for (std::size_t i = 0; i < generated::kPageScriptHashCount; ++i) {
    const PageScriptHash& entry = generated::kPageScriptHashes[i];
    auto page = std::find_if(ctx.csp_hashes.begin(), ctx.csp_hashes.end(),
                             [&](const PageCspHashes& known) { return known.page == entry.page; });
    if (page == ctx.csp_hashes.end()) page = ctx.csp_hashes.insert(ctx.csp_hashes.end(), {std::string(entry.page), {}});
    page->hashes.emplace_back(entry.hash);
  }
  return ctx;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = asset.brotli.size();
  const std::uint8_t* next_in = asset.brotli.data();
  // Starting from this value lets the loop run its first pass. The whole input is offered at once,
  // so a request for more input means a truncated stream; it ends the loop and counts as damage.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof(buffer);
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream are also treated as damage.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

bool opener_allows_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = to_ascii_lower(url.substr(0, colon));
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//");
  return false;
}

namespace {

// A name is matched by what it contains, so that blanks, prefixes ("x-") and
// stray bytes around it do not let it through.
bool names_a_file(std::string_view encoded_name) {
  // Decoding comes before lowercasing, so that "%41ttach" becomes "Attach" and then "attach". In
  // the other order the decoded capital would slip past the match. Matching by substring also
  // drops harmless names such as "profile".
  const std::string name = to_ascii_lower(percent_decode(encoded_name));
  for (std::string_view word : {"attach", "file", "path"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string url_for_opener(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || to_ascii_lower(url.substr(0, colon)) != "mailto") return std::string(url);
  const auto question = url.find('?', colon);
  if (question == std::string_view::npos) return std::string(url);
  std::string kept;
  // Every "&"-separated piece is looked at, a "#" inside one included: a mail
  // program may not take it for the end of the link.
  std::string_view rest = url.substr(question + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // Empty pieces vanish, and a piece without "=" is judged whole. For example,
    // "mailto:a?subject=x&&attach=y&body=z" comes out as "mailto:a?subject=x&body=z".
    if (!piece.empty() && !names_a_file(piece.substr(0, piece.find('=')))) {
      if (!kept.empty()) kept += '&';
      kept += piece;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  std::string out(url.substr(0, question));
  // With nothing kept, the question mark goes as well.
  if (!kept.empty()) out += '?' + kept;
  return out;
}

}  // namespace larkspine::mail::desktop
