#pragma once
// Message digests of downloaded bytes (OpenSSL underneath), fed chunk by chunk as the bytes
// arrive or read back from a file.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace velto::models {

class Digest {
 public:
  enum class Kind { Sha1, Sha256 };
  explicit Digest(Kind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view bytes);
  // Adds the whole file; the I/O error otherwise (the digest is then unusable).
  Status update_from_file(const std::filesystem::path& path);
  // Lower-case hex of the digest of everything added; ends the digest.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace velto::models
