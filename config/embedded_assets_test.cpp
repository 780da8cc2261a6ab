/*
 * Checks path lookup, content types and the content security policy against small hand-made
 * tables, and the script hashes against the table really built into the program. The serving tests
 * fill a Files object, take an AssetProvider from it and send request paths through serve_asset,
 * comparing the key that answered as well as the bytes. The provider holds pointers into buffers
 * that Files owns, so the Files object has to stay alive while its provider is used. The last test
 * decompresses the embedded scripts and hashes them in a separate Python process.
 */
#include "config/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::config {
namespace {

// A provider over a few files, compressed here the way the build step stores them.
class Files {
 public:
  void add(const std::string& key, const std::string& text) {
    // Goes in as the buffer's capacity and comes back from the encoder as the number of bytes
    // written, which the resize below then cuts the buffer to.
    size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    auto buf = std::make_unique<std::vector<unsigned char>>(size);
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, buf->data()));
    buf->resize(size);
    keys_.push_back(std::make_unique<std::string>(key));
    // emplace leaves an existing entry alone, so adding the same key twice keeps the first file.
    assets_.files.emplace(key, EmbeddedFile{keys_.back()->c_str(), buf->data(), buf->size()});
    buffers_.push_back(std::move(buf));
  }
  // Stores the bytes without compressing them, so a test can plant an entry that is present in the
  // table but fails to decompress.
  void add_raw(const std::string& key, const std::string& stored) {
    auto buf = std::make_unique<std::vector<unsigned char>>(stored.begin(), stored.end());
    keys_.push_back(std::make_unique<std::string>(key));
    assets_.files.emplace(key, EmbeddedFile{keys_.back()->c_str(), buf->data(), buf->size()});
    buffers_.push_back(std::move(buf));
  }
  // Copies the table but not what it points to: path and data still refer to keys_ and buffers_ of
  // this object.
  AssetProvider provider() const { return AssetProvider(assets_); }

 private:
  EmbeddedAssets assets_;
  // Each string and buffer has its own heap allocation, so the pointers in the table stay valid
  // when these vectors grow; a short string held directly in the vector would move its characters.
  std::vector<std::unique_ptr<std::string>> keys_;
  std::vector<std::unique_ptr<std::vector<unsigned char>>> buffers_;
};

TEST(AssetServing, FallbackChainFindsEachPage) {
  Files f;
  f.add("/index.html", "main page");
  f.add("/src/overlay/index.html", "overlay page");
  f.add("/src/notetaker/card.html", "card page");
  f.add("/assets/main-x.js", "export {}");
  f.add("/fonts/OFL.txt", "licence");
  const AssetProvider p = f.provider();
  // For example, "/src/overlay" misses as itself and as "/src/overlay.html", then matches
  // "/src/overlay/index.html", while "/src/notetaker/card" already matches with ".html" added.
  struct Case {
    std::string request, key, body;
  } cases[] = {
      {"/", "/index.html", "main page"},
      {"", "/index.html", "main page"},
      {"/index.html", "/index.html", "main page"},
      {"/src/overlay", "/src/overlay/index.html", "overlay page"},
      {"/src/overlay/", "/src/overlay/index.html", "overlay page"},
      {"src/overlay/index.html", "/src/overlay/index.html", "overlay page"},
      {"/src/notetaker/card", "/src/notetaker/card.html", "card page"},
      {"/src/notetaker/card.html?x=1#top", "/src/notetaker/card.html", "card page"},
      {"/assets/main-x.js", "/assets/main-x.js", "export {}"},
      {"/no/such/page", "/index.html", "main page"},
      {"/fonts/OFL.txt", "/fonts/OFL.txt", "licence"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(p, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->bytes, c.body) << c.request;
  }
}

TEST(AssetServing, KeysNeedTheirLeadingSlashAndBrokenBytesCountAsAbsent) {
  Files f;
  f.add("/index.html", "main");
  f.add_raw("/broken.js", "not a brotli stream at all");
  const AssetProvider p = f.provider();
  EXPECT_FALSE(p.get("index.html"));
  EXPECT_EQ(p.get("/index.html").value_or(""), "main");
  EXPECT_FALSE(p.get("/broken.js"));
  // The broken file falls through to the main page like any missing one.
  EXPECT_EQ(serve_asset(p, "/broken.js")->key, "/index.html");
  // Climbing out of the table is never answered, not even with the main page.
  EXPECT_FALSE(serve_asset(p, "/../etc/passwd"));
  // Here the ".." ends the path with no slash after it, so a search for "../" alone would miss it.
  EXPECT_FALSE(serve_asset(p, "/assets/.."));
}

TEST(AssetServing, NothingServedWithoutTheMainPage) {
  Files f;
  f.add("/assets/a.js", "x");
  EXPECT_FALSE(serve_asset(f.provider(), "/missing"));
}

TEST(AssetServing, ContentTypesLetModuleScriptsRun) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/theme-DSVVAhU-.js", "text/javascript"},
      {"/assets/main-BUBn_BUm.css", "text/css"},
      {"/fonts/Montserrat-Variable.woff2", "font/woff2"},
      {"/fonts/OFL.txt", "text/plain"},
      {"/release-notes/0.9.0/overlay.png", "image/png"},
      {"/something.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(ContentSecurityPolicy, ScriptsOnlyFromTheAppSchemeAndItsHashes) {
  EmbeddedAssets a;
  a.script_hashes = {"'sha256-AAAA='", "'sha256-BBBB='"};
  const std::string csp = content_security_policy(a, "velto");
  EXPECT_NE(csp.find("default-src 'self' velto:;"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self' velto: 'sha256-AAAA=' 'sha256-BBBB=';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' velto:;"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
  // Cuts out the script-src directive up to its semicolon, so the checks below ignore what other
  // directives allow.
  const std::string scripts = csp.substr(csp.find("script-src"), csp.find(';', csp.find("script-src")) - csp.find("script-src"));
  EXPECT_EQ(scripts.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_EQ(scripts.find("http"), std::string::npos) << csp;
}

// The build step's hashes against an independent SHA-256 of every embedded script.
TEST(EmbeddedTable, ScriptHashesMatchTheScriptsBytes) {
  const EmbeddedAssets table = embedded_assets();
  ASSERT_TRUE(table.files.count("/index.html"));
  const AssetProvider p(table);
  testing_support::TempDir dir;
  std::vector<std::string> expected;
  for (const auto& [key, file] : table.files) {
    // The length test comes first because size() - 3 would wrap around for a shorter key and make
    // substr throw.
    if (key.size() < 3 || key.substr(key.size() - 3) != ".js") continue;
    auto bytes = p.get(key);
    ASSERT_TRUE(bytes) << key;
    const auto path = dir.path() / "script.js";
    testing_support::write_file(path, *bytes);
    auto r = testing_support::run_process(
        {"/usr/bin/python3", "-c",
         "import hashlib,base64,sys;print(\"'sha256-\"+base64.b64encode(hashlib.sha256(open(sys.argv[1],'rb').read())"
         ".digest()).decode()+\"'\")",
         path.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Python's print ends the line with a newline, which is dropped before comparing.
    expected.push_back(r.out.substr(0, r.out.find('\n')));
  }
  // Without this, a table with no scripts and no hashes would pass as two equal empty lists.
  ASSERT_FALSE(expected.empty());
  // Order counts in this comparison: expected follows the map's sorted keys, so script_hashes must
  // list the scripts in key order too.
  EXPECT_EQ(table.script_hashes, expected);
  EXPECT_TRUE(table.page_hashes.empty());
}

}  // namespace
}  // namespace velto::config
