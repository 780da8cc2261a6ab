#include "engine/core/gguf_precheck.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "engine/core/file_ptr.h"

namespace transcribe {
namespace {

// Type codes of GGUF values.
enum : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

int fixed_size(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Walks the header with its own count of the position: a vocabulary is tens of thousands of
// short strings, and asking stdio for the position and seeking past each one costs two system
// calls a string, seconds for a file that loads in milliseconds otherwise.
class Walker {
 public:
  explicit Walker(FILE* f) : f_(f) {
    if (fseeko(f_, 0, SEEK_END) == 0) size_ = ftello(f_);
    std::rewind(f_);
  }
  template <class T>
  bool read(T* v) {
    if (std::fread(v, sizeof(T), 1, f_) != 1) return false;
    pos_ += static_cast<off_t>(sizeof(T));
    return true;
  }
  bool skip(uint64_t n) {
    // Skipping inside the file only: a length past the end is the reader's to refuse.
    if (size_ < pos_ || n > static_cast<uint64_t>(size_ - pos_)) return false;
    if (n <= sizeof(scratch_)) {
      // Short skips stay in stdio's buffer.
      if (std::fread(scratch_, 1, n, f_) != n) return false;
    } else if (fseeko(f_, pos_ + static_cast<off_t>(n), SEEK_SET) != 0) {
      return false;
    }
    pos_ += static_cast<off_t>(n);
    return true;
  }
  // A length-prefixed string; only the first bytes are kept (enough to compare short keys), but
  // every byte is looked at: *nul tells whether one of them is a NUL.
  bool read_string(uint64_t* len, std::string* head, bool* nul) {
    if (!read(len)) return false;
    head->clear();
    uint64_t keep = *len < 64 ? *len : 64;
    head->resize(keep);
    if (keep > 0 && std::fread(head->data(), 1, keep, f_) != keep) return false;
    pos_ += static_cast<off_t>(keep);
    *nul = head->find('\0') != std::string::npos;
    return scan(*len - keep, nul);
  }

 private:
  // Reads past `n` bytes of a string, setting *nul when one of them is a NUL.
  bool scan(uint64_t n, bool* nul) {
    if (size_ < pos_ || n > static_cast<uint64_t>(size_ - pos_)) return false;
    while (n > 0) {
      const size_t part = n < sizeof(scratch_) ? static_cast<size_t>(n) : sizeof(scratch_);
      if (std::fread(scratch_, 1, part, f_) != part) return false;
      if (std::memchr(scratch_, 0, part) != nullptr) *nul = true;
      pos_ += static_cast<off_t>(part);
      n -= part;
    }
    return true;
  }

  FILE* f_;
  off_t size_ = -1;
  off_t pos_ = 0;
  char scratch_[4096];
};

// The printable text of a string read up to its first NUL, for a message.
std::string up_to_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

// Arrays whose length a loader allocates for before it can check it against the model. The
// vocabulary and the arrays that run beside it index the rows of the model's token tables, so
// they can hold no more entries than the file's largest tensor has along any extent, besides the
// pieces a model keeps past its rows (special pieces that no head emits). A language list names
// languages, of which no model knows more than the app lists.
constexpr const char* kVocabularyArrays[] = {"tokenizer.ggml.tokens", "tokenizer.ggml.scores",
                                             "tokenizer.ggml.token_type", "tokenizer.ggml.merges"};
constexpr uint64_t kPiecesPastRows = 4096;
constexpr uint64_t kMaxLanguages = 4096;
constexpr uint64_t kMaxTranslationPairs = 65536;

bool is_one_of(const std::string& key, uint64_t key_len, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (key_len == std::strlen(n) && key == n) return true;
  }
  return false;
}

struct LongArray {
  std::string key;
  uint64_t count = 0;
};

}  // namespace

bool gguf_precheck(const char* path, std::string* reason) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return true;  // the reader reports it
  Walker w(f.get());
  char magic[4];
  uint32_t version = 0;
  int64_t n_tensors = 0, n_kv = 0;
  if (!w.read(&magic) || std::memcmp(magic, "GGUF", 4) != 0 || !w.read(&version) || !w.read(&n_tensors) ||
      !w.read(&n_kv) || n_tensors < 0 || n_kv < 0) {
    return true;
  }
  // The longest of the vocabulary's arrays, checked once the tensors are known.
  LongArray vocabulary;
  for (int64_t i = 0; i < n_kv; ++i) {
    uint64_t key_len = 0;
    std::string key;
    bool nul = false;
    uint32_t type = 0;
    if (!w.read_string(&key_len, &key, &nul) || !w.read(&type)) return true;
    if (key_len == 0) {
      *reason = "key " + std::to_string(i) + " is empty";
      return false;
    }
    // The reader's look-ups compare C strings: "d_model\0junk" would be taken for "d_model".
    if (nul) {
      *reason = "key \"" + up_to_nul(key) + "\" holds a NUL byte";
      return false;
    }
    if (key_len == std::strlen("general.alignment") && key == "general.alignment" && type != kU32) {
      *reason = "general.alignment is not a UINT32";
      return false;
    }
    uint64_t count = 1;
    const bool array = type == kArray;
    if (array) {
      if (!w.read(&type) || !w.read(&count)) return true;
      uint64_t most = UINT64_MAX;
      if (is_one_of(key, key_len, {"general.languages", "stt.translation.target_languages"})) most = kMaxLanguages;
      if (is_one_of(key, key_len, {"stt.translation.pairs"})) most = kMaxTranslationPairs;
      if (count > most) {
        *reason = "\"" + key + "\" holds " + std::to_string(count) + " entries, more than the " + std::to_string(most) +
                  " it may";
        return false;
      }
      for (const char* name : kVocabularyArrays) {
        if (key_len == std::strlen(name) && key == name && count > vocabulary.count) vocabulary = {key, count};
      }
    }
    if (type == kString) {
      for (uint64_t k = 0; k < count; ++k) {
        uint64_t len = 0;
        std::string head;
        if (!w.read_string(&len, &head, &nul)) return true;
        // Read as a C string, "parakeet\0whisper" would be "parakeet".
        if (nul) {
          *reason = "\"" + key + "\"" + (array ? " entry " + std::to_string(k) : std::string()) + " holds a NUL byte";
          return false;
        }
      }
    } else {
      int size = fixed_size(type);
      if (size == 0) return true;  // unknown or nested type: the reader refuses it
      uint64_t bytes = 0;
      if (__builtin_mul_overflow(count, static_cast<uint64_t>(size), &bytes) || !w.skip(bytes)) return true;
    }
  }
  int64_t widest = 0;
  for (int64_t i = 0; i < n_tensors; ++i) {
    uint64_t name_len = 0;
    std::string name;
    bool nul = false;
    uint32_t n_dims = 0;
    if (!w.read_string(&name_len, &name, &nul) || !w.read(&n_dims) || n_dims > 4) return true;
    if (nul) {
      *reason = "the name of tensor " + std::to_string(i) + " (\"" + up_to_nul(name) + "\") holds a NUL byte";
      return false;
    }
    for (uint32_t d = 0; d < n_dims; ++d) {
      int64_t ne = 0;
      if (!w.read(&ne)) return true;
      if (ne == 0) {
        *reason = "tensor " + std::to_string(i) + " has an extent of 0";
        return false;
      }
      widest = std::max(widest, ne);
    }
    int32_t type = 0;
    uint64_t offset = 0;
    if (!w.read(&type) || !w.read(&offset)) return true;
  }
  const uint64_t most_pieces = static_cast<uint64_t>(widest) + kPiecesPastRows;
  if (vocabulary.count > most_pieces) {
    *reason = "\"" + vocabulary.key + "\" holds " + std::to_string(vocabulary.count) +
              " entries, more than the file's tensors have rows for (" + std::to_string(widest) + ")";
    return false;
  }
  return true;
}

}  // namespace transcribe
