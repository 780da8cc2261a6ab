/*
 * Pulls seven known keys out of the header of a GGUF file and turns them into a GgufMetadata.
 * read_gguf_metadata loads a prefix of the file and parse_header walks it through a Cursor; if the
 * bytes run out, the whole attempt is repeated from offset 0 with a larger prefix. Wanted values
 * land in a map, from which typed getters fill the result. A key of an unexpected type therefore
 * counts as absent, while a broken header empties the whole result. Unwanted keys are stepped
 * over, but their strings are still checked.
 */
#include "managers/model/gguf_metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <variant>

#include "utils/utf8.h"

namespace velto::models {
namespace {

constexpr uint64_t kMaxString = 67'108'864;
constexpr uint64_t kMaxKeptArray = 4'096;
constexpr uint64_t kMaxArray = 16'777'216;
constexpr uint64_t kMaxPairs = 1'000'000;
constexpr size_t kFirstWindow = 65'536;
// A string longer than this but within kMaxString is not Malformed; it stays Incomplete until
// read_gguf_metadata can grow the window no further and gives up.
constexpr size_t kMaxWindow = 16'777'216;

// The declared size is also the count at which parse_header stops. It must match the number of
// names: an unfilled slot would be a null pointer in the comparison with the key.
constexpr std::array<const char*, 7> kKeptKeys = {"general.name",
                                                  "general.architecture",
                                                  "stt.variant",
                                                  "general.languages",
                                                  "stt.capability.streaming",
                                                  "stt.capability.translate",
                                                  "stt.capability.lang_detect"};

// The numbers are the type codes stored in the file, so they must not be reordered; valid_type
// relies on them running from 0 to 12 without a gap.
enum class ValueType : uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7, String = 8, Array = 9, U64 = 10,
  I64 = 11, F64 = 12
};

struct GgufValue;
using GgufList = std::vector<GgufValue>;
// type keeps the exact code from the file while v holds a widened form: unsigned integers as
// uint64_t, signed ones as int64_t, floats as double. Test type before std::get, which throws on
// the wrong alternative.
struct GgufValue {
  ValueType type;
  std::variant<uint64_t, int64_t, double, bool, std::string, GgufList> v;
};

// Incomplete means a longer prefix may help and makes the caller read again; Malformed is final.
enum class ParseEnd { Done, Incomplete, Malformed };

// Reading position over the usable prefix; running past the end records the needed offset.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  bool need(uint64_t n) {
    // pos_ never exceeds len_, so this subtraction can't wrap, whereas pos_ + n could for a huge n
    // taken from the file.
    if (n > len_ - pos_) {
      uint64_t end = pos_ + n;
      if (end < pos_) end = UINT64_MAX;  // overflow
      required_end = end;
      return false;
    }
    return true;
  }
  template <class T>
  bool read(T& out) {
    if (!need(sizeof(T))) return false;
    std::memcpy(&out, data_ + pos_, sizeof(T));  // the file is little-endian, as is every target
    pos_ += sizeof(T);
    return true;
  }
  bool skip(uint64_t n) {
    if (!need(n)) return false;
    pos_ += n;
    return true;
  }
  const uint8_t* here() const { return data_ + pos_; }
  uint64_t required_end = 0;

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

size_t fixed_size(ValueType t) {
  switch (t) {
    case ValueType::U8: case ValueType::I8: case ValueType::Bool: return 1;
    case ValueType::U16: case ValueType::I16: return 2;
    case ValueType::U32: case ValueType::I32: case ValueType::F32: return 4;
    case ValueType::U64: case ValueType::I64: case ValueType::F64: return 8;
    default: return 0;
  }
}

bool valid_type(uint32_t t) { return t <= 12; }

ParseEnd gguf_read_string(Cursor& c, std::string* out) {
  uint64_t len = 0;
  if (!c.read(len)) return ParseEnd::Incomplete;
  if (len > kMaxString) return ParseEnd::Malformed;
  if (!c.need(len)) return ParseEnd::Incomplete;
  // A NUL would cut the text wherever it is read as a C string ("trained\0../../etc/passwd" is
  // "trained" to one reader and the whole to another); the engine refuses such a file, so it is
  // no model to list either.
  if (len > 0 && std::memchr(c.here(), 0, len) != nullptr) return ParseEnd::Malformed;
  if (out) *out = utf8_lossy(std::string_view(reinterpret_cast<const char*>(c.here()), len));
  c.skip(len);
  return ParseEnd::Done;
}

// Only for types with a fixed size. Values in the file need not be aligned, hence memcpy instead
// of a pointer cast.
ParseEnd read_scalar(Cursor& c, ValueType t, GgufValue* out) {
  size_t n = fixed_size(t);
  if (!c.need(n)) return ParseEnd::Incomplete;
  if (out) {
    out->type = t;
    const uint8_t* p = c.here();
    switch (t) {
      case ValueType::U8: out->v = uint64_t(p[0]); break;
      case ValueType::I8: out->v = int64_t(int8_t(p[0])); break;
      case ValueType::Bool: out->v = p[0] != 0; break;
      case ValueType::U16: { uint16_t x; std::memcpy(&x, p, 2); out->v = uint64_t(x); break; }
      case ValueType::I16: { int16_t x; std::memcpy(&x, p, 2); out->v = int64_t(x); break; }
      case ValueType::U32: { uint32_t x; std::memcpy(&x, p, 4); out->v = uint64_t(x); break; }
      case ValueType::I32: { int32_t x; std::memcpy(&x, p, 4); out->v = int64_t(x); break; }
      case ValueType::F32: { float x; std::memcpy(&x, p, 4); out->v = double(x); break; }
      case ValueType::U64: { uint64_t x; std::memcpy(&x, p, 8); out->v = x; break; }
      case ValueType::I64: { int64_t x; std::memcpy(&x, p, 8); out->v = x; break; }
      case ValueType::F64: { double x; std::memcpy(&x, p, 8); out->v = x; break; }
      default: break;
    }
  }
  c.skip(n);
  return ParseEnd::Done;
}

// One complete value; `out` null steps over it without copying. `kept` selects the array limit.
ParseEnd gguf_read_value(Cursor& c, ValueType t, bool kept, GgufValue* out) {
  if (t == ValueType::String) {
    std::string s;
    ParseEnd r = gguf_read_string(c, out ? &s : nullptr);
    if (r == ParseEnd::Done && out) {
      out->type = t;
      out->v = std::move(s);
    }
    return r;
  }
  if (t != ValueType::Array) return read_scalar(c, t, out);
  uint32_t elem_raw = 0;
  uint64_t count = 0;
  if (!c.read(elem_raw)) return ParseEnd::Incomplete;
  // Refusing arrays of arrays keeps the recursion below to a single level.
  if (!valid_type(elem_raw) || elem_raw == uint32_t(ValueType::Array)) return ParseEnd::Malformed;
  if (!c.read(count)) return ParseEnd::Incomplete;
  // With 5,000 elements a kept key is Malformed, while a skipped one passes up to 16,777,216.
  if (count > kMaxArray || (kept && count > kMaxKeptArray)) return ParseEnd::Malformed;
  auto elem = ValueType(elem_raw);
  GgufList list;
  // The count comes from the file, so it may reserve room for no more than 1,024 elements before
  // any are read.
  if (out) list.reserve(std::min<uint64_t>(count, 1024));
  if (!out && elem != ValueType::String) {
    // At most 16,777,216 * 8 = 134,217,728, so this can't overflow. Skipping in one step also
    // reports the end of the whole array, so the next window can jump there; strings carry their
    // own lengths and must be walked.
    uint64_t bytes = count * fixed_size(elem);
    return c.skip(bytes) ? ParseEnd::Done : ParseEnd::Incomplete;
  }
  for (uint64_t i = 0; i < count; ++i) {
    GgufValue v;
    ParseEnd r = gguf_read_value(c, elem, kept, out ? &v : nullptr);
    if (r != ParseEnd::Done) return r;
    if (out) list.push_back(std::move(v));
  }
  if (out) {
    out->type = ValueType::Array;
    out->v = std::move(list);
  }
  return ParseEnd::Done;
}

using Stored = std::map<std::string, GgufValue>;

// Any result but Done can leave stored partly filled; required_end is set only for Incomplete.
ParseEnd parse_header(const uint8_t* data, size_t len, Stored& stored, uint64_t& required_end) {
  Cursor c(data, len);
  auto incomplete = [&] {
    required_end = c.required_end;
    return ParseEnd::Incomplete;
  };
  char magic[4];
  if (!c.read(magic)) return incomplete();
  if (std::memcmp(magic, "GGUF", 4) != 0) return ParseEnd::Malformed;
  uint32_t version = 0;
  if (!c.read(version)) return incomplete();
  if (version != 2 && version != 3) return ParseEnd::Malformed;
  uint64_t tensors = 0, pairs = 0;
  if (!c.read(tensors) || !c.read(pairs)) return incomplete();
  if (pairs > kMaxPairs) return ParseEnd::Malformed;
  // Stops early once all seven keys are stored, so Done does not mean that every pair was read.
  // Until then a repeated key overwrites its earlier value.
  for (uint64_t i = 0; i < pairs && stored.size() < kKeptKeys.size(); ++i) {
    std::string key;
    ParseEnd r = gguf_read_string(c, &key);
    if (r == ParseEnd::Incomplete) return incomplete();
    if (r == ParseEnd::Malformed) return r;
    uint32_t type = 0;
    if (!c.read(type)) return incomplete();
    if (!valid_type(type)) return ParseEnd::Malformed;
    bool kept = std::find_if(kKeptKeys.begin(), kKeptKeys.end(), [&](const char* k) { return key == k; }) !=
                kKeptKeys.end();
    GgufValue value;
    r = gguf_read_value(c, ValueType(type), kept, kept ? &value : nullptr);
    if (r == ParseEnd::Incomplete) return incomplete();
    if (r == ParseEnd::Malformed) return r;
    if (kept) stored[key] = std::move(value);
  }
  return ParseEnd::Done;
}

std::optional<std::string> gguf_get_string(const Stored& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || it->second.type != ValueType::String) return std::nullopt;
  return std::get<std::string>(it->second.v);
}

// Takes 8-bit and 32-bit integers as flags too, nonzero being true. Other types, such as a float
// 1.0, give nullopt rather than false.
std::optional<bool> gguf_get_bool(const Stored& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end()) return std::nullopt;
  const GgufValue& v = it->second;
  switch (v.type) {
    case ValueType::Bool: return std::get<bool>(v.v);
    case ValueType::U8: case ValueType::U32: return std::get<uint64_t>(v.v) != 0;
    case ValueType::I8: case ValueType::I32: return std::get<int64_t>(v.v) != 0;
    default: return std::nullopt;
  }
}

// Reads up to `window` bytes from the start; nullopt on an open or read error.
std::optional<std::vector<uint8_t>> read_prefix(const std::filesystem::path& path, size_t window) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> buf(window, 0);
  size_t got = 0;
  while (got < window) {
    ssize_t n = ::read(fd, buf.data() + got, window - got);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // A size below window tells the caller that the file ended here.
  buf.resize(got);
  return buf;
}

}  // namespace

bool is_recognised_architecture(const std::string& a) {
  static const std::array<const char*, 22> kKnown = {
      "moss", "cohere", "canary", "gigaam", "medasr", "whisper", "voxtral", "granite", "parakeet", "qwen3_asr",
      "moonshine", "cohere_asr", "sensevoice", "sortformer", "canary_qwen", "granite_nar", "funasr_nano",
      "granite_speech", "voxtral_realtime", "granite_speech_nar", "moonshine_streaming",
      // Files of the Granite CTC family, which the engine loads, would otherwise be skipped.
      "granite_speech5_ctc"};
  for (const char* k : kKnown)
    if (a == k) return true;
  return false;
}

GgufMetadata read_gguf_metadata(const std::filesystem::path& path) {
  size_t window = kFirstWindow;
  Stored stored;
  for (;;) {
    auto buf = read_prefix(path, window);
    if (!buf) return {};
    // The new attempt parses from the start again, so values left by the last one must go.
    stored.clear();
    uint64_t required_end = 0;
    ParseEnd r = parse_header(buf->data(), buf->size(), stored, required_end);
    if (r == ParseEnd::Malformed) return {};
    if (r == ParseEnd::Done) break;
    if (buf->size() < window) return {};  // the file ended inside the header
    // Doubling covers small shortfalls, required_end large ones: from 65,536, a need of 70,000
    // gives 131,072 and a need of 900,000 gives 900,000. Once window is at the 16 MiB cap, next
    // can't exceed it and the loop ends.
    uint64_t next = std::max<uint64_t>(uint64_t(window) * 2, required_end);
    next = std::min<uint64_t>(next, kMaxWindow);
    if (next <= window) return {};
    window = size_t(next);
  }
  GgufMetadata m;
  m.architecture = gguf_get_string(stored, "general.architecture");
  // An unrecognised name is still returned in architecture; only the flag marks it.
  m.unknown_architecture = !m.architecture || !is_recognised_architecture(*m.architecture);
  m.name = gguf_get_string(stored, "general.name");
  m.variant = gguf_get_string(stored, "stt.variant");
  if (auto it = stored.find("general.languages"); it != stored.end() && it->second.type == ValueType::Array) {
    std::vector<std::string> langs;
    // One element of another type discards the whole list, while an empty array gives a list that
    // is present but empty.
    bool all_strings = true;
    for (const auto& e : std::get<GgufList>(it->second.v)) {
      if (e.type != ValueType::String) {
        all_strings = false;
        break;
      }
      langs.push_back(std::get<std::string>(e.v));
    }
    if (all_strings) m.languages = std::move(langs);
  }
  m.streaming = gguf_get_bool(stored, "stt.capability.streaming");
  m.translate = gguf_get_bool(stored, "stt.capability.translate");
  m.lang_detect = gguf_get_bool(stored, "stt.capability.lang_detect");
  return m;
}

std::optional<std::string> metadata_display_name(const GgufMetadata& metadata) {
  if (!metadata.name) return std::nullopt;
  const std::string& n = *metadata.name;
  auto b = n.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::nullopt;
  auto e = n.find_last_not_of(" \t\r\n\v\f");
  // For "  Tiny " b is 2 and e is 5, so 4 characters are kept.
  return n.substr(b, e - b + 1);
}

}  // namespace velto::models
