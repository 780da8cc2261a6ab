/*
 * Computes SHA-1 or SHA-256 with OpenSSL and returns lower-case hex. Input may arrive in several
 * pieces, from memory or files; finishing ends the digest, so nothing may be added afterwards.
 */
#include "managers/model/download/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace velto::models {

struct Digest::Ctx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Digest::Digest(Kind kind) : ctx_(std::make_unique<Ctx>()) {
  // Both algorithms are part of every OpenSSL build; failing here is a broken installation.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), kind == Kind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("message digest unavailable");
}

// Defaulted here because unique_ptr needs the complete Ctx to delete it.
Digest::~Digest() = default;

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()); }

// After an error the digest may already include part of the file and must not be used.
Status Digest::update_from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(std::string(std::strerror(errno)));
  std::vector<char> block(65'536);
  while (in) {
    in.read(block.data(), std::streamsize(block.size()));
    // The last, short read ends the loop but still delivers bytes: 70,000 bytes arrive as 65,536
    // and 4,464.
    if (in.gcount() > 0) update(std::string_view(block.data(), size_t(in.gcount())));
  }
  if (in.bad()) return make_error("read error");
  return {};
}

std::string Digest::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so 0xa3 becomes "a3".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace velto::models
