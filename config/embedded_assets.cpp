/*
 * Turns a page's request path into the bytes and content type to send, and builds the security
 * policy from the script hashes. serve_asset strips the query, refuses parent steps and tries a
 * chain of keys on the provider, which decompresses the first one found. Nothing is cached, so
 * each request decodes its file again.
 */
#include "config/embedded_assets.h"

#include <brotli/decode.h>

#include "logging/log.h"

namespace velto::config {
namespace {

constexpr const char* kTarget = "nodra_app_lib::assets";

std::optional<std::string> decompress(const EmbeddedFile& f) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = f.data;
  size_t avail_in = f.size;
  uint8_t buffer[1 << 16];
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // One pass per 64 KiB of output: 150000 bytes arrive as 65536, 65536 and 18928. The input is
  // given whole at the start, so a call for more input means a truncated stream; it ends the loop
  // and counts as failure, like an error.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// A file that does not decompress looks the same to the caller as a missing one, so serve_asset
// moves on to its next candidate.
std::optional<std::string> AssetProvider::get(const std::string& key) const {
  auto it = assets_.files.find(key);
  if (it == assets_.files.end()) return std::nullopt;
  return decompress(it->second);
}

std::string content_type_for(const std::string& path) {
  struct Type {
    const char* ext;
    const char* type;
  };
  static const Type kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
      {".txt", "text/plain"}, {".md", "text/markdown"}, {".wav", "audio/wav"},
      {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  // The match is case-sensitive and on the very end of the name, so "app.js.map" is JSON and
  // "APP.JS" falls through to the default.
  for (const Type& t : kTypes)
    if (ends_with(path, t.ext)) return t.type;
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetProvider& provider, const std::string& request_path) {
  std::string path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  // Only a whole ".." segment is refused; a name such as "/..b" passes.
  if (path == "/.." || path.find("/../") != std::string::npos || ends_with(path, "/..")) return std::nullopt;
  // The candidates, without their leading "/" as the chain names them, then keyed with it.
  std::string bare = path.substr(1);
  while (!bare.empty() && bare.back() == '/') bare.pop_back();
  // "/settings/?x=1" gives "settings", and the keys tried are "/settings", "/settings.html",
  // "/settings/index.html" and "/index.html". An unknown path thus gets the index page. For "/"
  // the first two candidates are "" and ".html", which the loop skips.
  const std::string candidates[] = {bare, bare + ".html", bare.empty() ? "index.html" : bare + "/index.html",
                                    "index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    if (!candidates[i].empty() && candidates[i] != ".html") {
      const std::string key = "/" + candidates[i];
      if (auto bytes = provider.get(key)) return ServedAsset{key, std::move(*bytes), content_type_for(key)};
    }
    if (i + 1 < std::size(candidates))
      log::debug(kTarget, "asset {} not found; trying {}", candidates[i], candidates[i + 1]);
  }
  return std::nullopt;
}

std::string content_security_policy(const EmbeddedAssets& assets, const std::string& scheme) {
  // The pages' origin is the application's own scheme, which 'self' alone does not name in
  // every web view, so each source list names the scheme too.
  const std::string own = "'self' " + scheme + ":";
  std::string scripts = "script-src " + own;
  // Hashes go in as they are, so each must already be a quoted source expression. Scripts get no
  // 'unsafe-inline', unlike styles, so an inline script whose hash is absent is blocked.
  for (const auto& h : assets.script_hashes) scripts += " " + h;
  return "default-src " + own + "; " + scripts + "; style-src " + own + " 'unsafe-inline'; img-src " + own +
         " data: blob:; font-src " + own + " data:; media-src " + own + " blob:; connect-src " + own +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
}

}  // namespace velto::config
