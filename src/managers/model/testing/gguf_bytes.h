#pragma once
// Hand-built GGUF headers for tests, including malformed ones a real writer would never produce.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::models::testing {

class GgufBytes {
 public:
  // Starts a header: magic, version, tensor count 0, and the announced pair count.
  explicit GgufBytes(uint64_t pairs, uint32_t version = 3, const char* magic = "GGUF") {
    raw(magic, 4);
    put<uint32_t>(version);
    put<uint64_t>(0);
    put<uint64_t>(pairs);
  }
  GgufBytes& str(const std::string& key, const std::string& value) {
    key_(key, 8);
    s(value);
    return *this;
  }
  template <class T>
  GgufBytes& scalar(const std::string& key, uint32_t type, T value) {
    key_(key, type);
    put<T>(value);
    return *this;
  }
  GgufBytes& boolean(const std::string& key, bool value) { return scalar<uint8_t>(key, 7, value ? 1 : 0); }
  GgufBytes& str_array(const std::string& key, const std::vector<std::string>& values) {
    key_(key, 9);
    put<uint32_t>(8);
    put<uint64_t>(values.size());
    for (const auto& v : values) s(v);
    return *this;
  }
  // An array header announcing `count` elements of `elem_type`, followed by the raw bytes given.
  GgufBytes& array_raw(const std::string& key, uint32_t elem_type, uint64_t count, const std::string& body) {
    key_(key, 9);
    put<uint32_t>(elem_type);
    put<uint64_t>(count);
    raw(body.data(), body.size());
    return *this;
  }
  GgufBytes& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  template <class T>
  GgufBytes& put(T v) {
    return raw(&v, sizeof v);
  }
  GgufBytes& s(const std::string& v) {
    put<uint64_t>(v.size());
    return raw(v.data(), v.size());
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::string str_bytes() const { return std::string(bytes_.begin(), bytes_.end()); }
  void write(const std::filesystem::path& path) const;

 private:
  void key_(const std::string& key, uint32_t type) {
    s(key);
    put<uint32_t>(type);
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace velto::models::testing
