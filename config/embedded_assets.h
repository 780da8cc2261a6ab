#pragma once
// The front end built into the executable: every page, script, stylesheet, font and image,
// stored brotli-compressed, looked up by its path ("/index.html", "/assets/main-….js"), and the
// content-security-policy hashes of its scripts. Built once per process, read-only afterwards;
// any thread may read it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::config {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;  // brotli stream
  size_t size;
};

struct EmbeddedAssets {
  // Keys carry a leading "/"; exact-match lookup.
  std::map<std::string, EmbeddedFile> files;
  // "'sha256-<base64>'" of each script's uncompressed bytes.
  std::vector<std::string> script_hashes;
  // Inline-script hashes per page: none of the pages has an inline script.
  std::map<std::string, std::vector<std::string>> page_hashes;
};

// The table generated from the front end's build output (or the placeholder pages).
EmbeddedAssets embedded_assets();

// Answers the shell's one question: the bytes of the file under a key.
class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssets assets) : assets_(std::move(assets)) {}
  // The decompressed file, or nothing when the key is absent or its bytes do not decompress.
  std::optional<std::string> get(const std::string& key) const;
  const EmbeddedAssets& assets() const { return assets_; }

 private:
  EmbeddedAssets assets_;
};

// One answer of the application protocol.
struct ServedAsset {
  std::string key;           // the entry that answered ("/index.html")
  std::string bytes;
  std::string content_type;  // a bare MIME type: the web view reads it whole
};

// Serves a request path through the fallback chain: the path itself, the path + ".html", the
// path + "/index.html", then "/index.html". Nothing when no candidate exists (not found). Each
// fallback is logged at debug level. A query or fragment is not part of the path; a path with a
// ".." segment is served nothing.
std::optional<ServedAsset> serve_asset(const AssetProvider& provider, const std::string& request_path);

// The content type of a file by its extension; scripts must be "text/javascript" for module
// scripts to run.
std::string content_type_for(const std::string& path);

// The policy sent with every page: default-src 'self'; scripts only from the application's own
// scheme and the given hashes; no plugins; no connections beyond the application's own origin.
std::string content_security_policy(const EmbeddedAssets& assets, const std::string& scheme);

}  // namespace velto::config
