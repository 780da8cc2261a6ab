#pragma once
// Frames on a byte stream: writing requests and responses, reading them back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_supervisor/protocol.h"
#include "utils/result.h"
#include "utils/wake_fd.h"

namespace velto::engine_supervisor {

// A buffered source of bytes. read() returns the number of bytes read (0 at the end of the
// stream) or an error text; it retries reads interrupted by signals.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> read(char* out, size_t n) = 0;
};

// Reads a file descriptor through an 8 KiB buffer. Does not own the descriptor. With `stop`, a
// read that would block returns a Cancelled error once `stop` is signalled (what is already
// readable, end of file included, is still read first).
class FdByteSource : public ByteSource {
 public:
  explicit FdByteSource(int fd, const WakeFd* stop = nullptr) : fd_(fd), stop_(stop) {}
  Result<size_t> read(char* out, size_t n) override;

 private:
  // Waits for the descriptor when a stop can end the wait.
  Status wait_readable_or_stop();
  int fd_;
  const WakeFd* stop_;
  char buf_[8192];
  size_t begin_ = 0, end_ = 0;
};

// Reads from memory (tests and fuzzing).
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string_view data) : data_(data) {}
  Result<size_t> read(char* out, size_t n) override;
  size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// One request as the worker receives it.
struct DecodedRequest {
  Request request;
  std::vector<float> samples;
};

// The outcome of reading one frame: end of stream, the message, or an error text.
template <class T>
struct FrameRead {
  enum class Kind { End, Message, Error } kind = Kind::End;
  std::optional<T> message;
  std::string error;
};

// The complete frame for a request with its samples, or
// "failed to encode request: {}" with nothing written.
Result<std::string> encode_request_frame(const Request& request, std::span<const float> samples = {});

// Reads the next request frame.
FrameRead<DecodedRequest> decode_request_frame(ByteSource& in);

// The response's JSON text as the writer sends it.
std::string response_json(const Response& response);
// The complete response frame: the JSON and an empty audio section; "frame section too large:
// {}" when the JSON exceeds the section limit.
Result<std::string> response_frame_bytes(const Response& response);
// Writes the response as one frame to fd, all or nothing as far as the size check goes.
Status encode_response_frame(int fd, const Response& response);
// Writes the whole buffer, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

// Decodes one frame's JSON section as a response.
Result<Response> decode_response(std::string_view json);
// Reads the next response frame, discarding its audio section.
FrameRead<Response> read_response_frame(ByteSource& in);

// Decodes a JSON text as one request (exposed for tests and fuzzing).
Result<Request> decode_request_json(std::string_view json);

}  // namespace velto::engine_supervisor
