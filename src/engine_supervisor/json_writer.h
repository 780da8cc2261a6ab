#pragma once
// Compact JSON written straight into a byte buffer, in the worker protocol's number forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::engine_supervisor {

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  void begin_object() { separate(); out_ += '{'; first_ = true; }
  void end_object() { out_ += '}'; first_ = false; }
  void begin_array() { separate(); out_ += '['; first_ = true; }
  void end_array() { out_ += ']'; first_ = false; }
  // A member key; the next value written is its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool v);
  void null();
  void i64(int64_t v);
  void u64(uint64_t v);
  // Shortest text that reads back to the same float; non-finite values become null.
  void f32(float v);

  void opt_string(const std::optional<std::string>& v) { v ? string(*v) : null(); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool first_ = true;     // no value yet in the open container
  bool after_key_ = false;  // the next value belongs to a key just written
};

// The float's JSON number text (finite values only).
std::string format_f32(float v);

}  // namespace velto::engine_supervisor
