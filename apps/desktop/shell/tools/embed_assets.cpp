// Build-time tool: compresses every file of the built frontend with Brotli and
// writes them, under their paths in the build output (whose names the frontend
// build already hashed), with their content types and the script hashes of
// each page, as a C++ table.
//
// usage: embed_assets <out.cpp> <dist-dir>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

std::string sha256_source(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n)) + "'";
}

struct ContentType {
  std::string_view type;
  bool text;
};

ContentType content_type_of(const fs::path& path) {
  static const std::map<std::string, ContentType, std::less<>> kTypes = {
      {".html", {"text/html", true}},
      {".css", {"text/css", true}},
      {".js", {"text/javascript", true}},
      {".mjs", {"text/javascript", true}},
      {".json", {"application/json", true}},
      {".map", {"application/json", true}},
      {".webmanifest", {"application/manifest+json", true}},
      {".svg", {"image/svg+xml", true}},
      {".txt", {"text/plain", true}},
      {".png", {"image/png", false}},
      {".jpg", {"image/jpeg", false}},
      {".webp", {"image/webp", false}},
      {".ico", {"image/x-icon", false}},
      {".woff", {"font/woff", false}},
      {".woff2", {"font/woff2", false}},
      {".wasm", {"application/wasm", false}},
  };
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = kTypes.find(extension);
  return it == kTypes.end() ? ContentType{"application/octet-stream", false} : it->second;
}

bool compress(std::string_view data, bool text, std::vector<std::uint8_t>& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = 64;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

struct Asset {
  std::string path;  // "/" + the path inside the build output
  ContentType type;
  std::string content;
  std::vector<std::uint8_t> brotli;
};

// The value of attribute `name` inside one start tag, if present.
std::string attribute(std::string_view tag, std::string_view name) {
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const bool starts_word = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\n' || tag[at - 1] == '\t');
    std::size_t next = at + name.size();
    if (!starts_word || next >= tag.size() || tag[next] != '=') continue;
    ++next;
    const char quote = next < tag.size() ? tag[next] : '\0';
    if (quote != '"' && quote != '\'') continue;
    const std::size_t end = tag.find(quote, next + 1);
    if (end == std::string_view::npos) return {};
    return std::string(tag.substr(next + 1, end - next - 1));
  }
  return {};
}

// The hashes of the scripts a page runs: its inline scripts and the embedded
// files its script tags name.
bool page_script_hashes(const Asset& page, const std::map<std::string, const Asset*>& by_path,
                        std::vector<std::string>& hashes) {
  const std::string_view html = page.content;
  for (std::size_t at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at + 1)) {
    const std::size_t tag_end = html.find('>', at);
    const std::size_t close = html.find("</script>", at);
    if (tag_end == std::string_view::npos || close == std::string_view::npos || close < tag_end) {
      std::fprintf(stderr, "embed_assets: %s has an unterminated script tag\n", page.path.c_str());
      return false;
    }
    const std::string src = attribute(html.substr(at, tag_end - at), "src");
    if (src.empty()) {
      hashes.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
      continue;
    }
    const auto script = by_path.find(src);
    if (script == by_path.end()) {
      std::fprintf(stderr, "embed_assets: %s names %s, which is not in the build output\n", page.path.c_str(),
                   src.c_str());
      return false;
    }
    hashes.push_back(sha256_source(script->second->content));
  }
  return true;
}

void write_bytes(std::ostringstream& out, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <out.cpp> <dist-dir>\n");
    return 2;
  }
  const fs::path dist = argv[2];
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot list %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::vector<Asset> assets;
  for (const fs::path& file : files) {
    Asset asset;
    asset.path = "/" + file.lexically_relative(dist).generic_string();
    asset.type = content_type_of(file);
    if (!read_file(file, asset.content)) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", file.c_str());
      return 1;
    }
    if (!compress(asset.content, asset.type.text, asset.brotli)) {
      std::fprintf(stderr, "embed_assets: brotli compression failed\n");
      return 1;
    }
    assets.push_back(std::move(asset));
  }
  std::map<std::string, const Asset*> by_path;
  for (const Asset& asset : assets) by_path.emplace(asset.path, &asset);
  if (by_path.find("/index.html") == by_path.end()) {
    std::fprintf(stderr, "embed_assets: %s has no index.html\n", argv[2]);
    return 1;
  }

  std::vector<std::pair<std::string, std::string>> page_hashes;
  for (const Asset& asset : assets) {
    if (asset.type.type != "text/html") continue;
    std::vector<std::string> hashes;
    if (!page_script_hashes(asset, by_path, hashes)) return 1;
    for (auto& hash : hashes) page_hashes.emplace_back(asset.path, std::move(hash));
  }

  std::ostringstream out;
  out << "// Generated by embed_assets; do not edit.\n"
      << "#include \"larkspine/mail/desktop/app_config.hpp\"\n\n"
      << "namespace larkspine::mail::desktop::generated {\nnamespace {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "const std::uint8_t kAsset" << i << "[] = {";
    write_bytes(out, assets[i].brotli);
    out << "\n};\n";
  }
  out << "}  // namespace\n\nextern const EmbeddedAsset kEmbeddedAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {\"" << assets[i].path << "\", \"" << assets[i].type.type << "\", "
        << (assets[i].type.text ? "true" : "false") << ", {kAsset" << i << ", sizeof(kAsset" << i << ")}},\n";
  }
  out << "};\nextern const std::size_t kEmbeddedAssetCount = " << assets.size() << ";\n\n"
      << "extern const PageScriptHash kPageScriptHashes[] = {\n";
  for (const auto& [page, hash] : page_hashes) out << "    {\"" << page << "\", \"" << hash << "\"},\n";
  if (page_hashes.empty()) out << "    {\"\", \"\"},\n";
  out << "};\nextern const std::size_t kPageScriptHashCount = " << page_hashes.size() << ";\n"
      << "}  // namespace larkspine::mail::desktop::generated\n";

  // An unchanged table is left untouched, so a rebuilt but identical frontend
  // recompiles nothing.
  std::string existing;
  if (read_file(argv[1], existing) && existing == out.str()) return 0;
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::fprintf(stderr, "embed_assets: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
