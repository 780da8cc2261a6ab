/*
 * Encodes and decodes the frames exchanged with the worker. A frame is a 32-bit little-endian
 * length and that many bytes of JSON, then a second length and that many bytes of 32-bit float
 * samples. Both directions share read_frame, which pulls bytes from a ByteSource and takes the
 * JSON decoder and the sample handler as callbacks. Requests carry audio, while responses are
 * written with an empty second section. Nothing searches for the next frame after an error, so a
 * reader that stopped inside one cannot simply carry on.
 */
#include "engine_supervisor/frames.h"

// GCC 12 reports moved-from strings inside std::variant alternatives as maybe-uninitialized
// when a Request travels through Result; the variant's active member is always initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "utils/utf8.h"
#include "engine_supervisor/wire_records.h"

namespace velto::engine_supervisor {
namespace {

// 3,840,000 bytes are one minute of 16 kHz f32 audio.
constexpr uint64_t kBytesPerMinute = 3'840'000;

// Shifts make the byte order independent of the host: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
               static_cast<char>((v >> 24) & 0xFF)};
  out.append(b, 4);
}

uint32_t get_u32(const char* b) {
  // Without the step through unsigned char, a byte such as 0xFF would be sign-extended where char
  // is signed and would overwrite the higher bytes of the result.
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

// Fills n bytes exactly; false at a premature end.
Result<bool> read_exact(ByteSource& in, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = in.read(out + got, n - got);
    if (!r) return std::move(r).take_error();
    if (*r == 0) return false;
    got += *r;
  }
  return true;
}

// Reads a section of n bytes. The buffer grows with the bytes that actually arrive, so a corrupt
// length costs no more memory than the stream really holds.
Result<bool> read_section(ByteSource& in, std::string& out, size_t n) {
  constexpr size_t kStep = size_t{1} << 20;
  out.clear();
  out.reserve(std::min(n, kStep));
  while (out.size() < n) {
    size_t old = out.size();
    // The first two steps are 1 MiB and later ones double the buffer. A section of 5 MiB is read
    // in pieces of 1, 1, 2 and 1 MiB.
    size_t want = std::min(n - old, std::max(kStep, old));
    out.resize(old + want);
    auto filled = read_exact(in, out.data() + old, want);
    if (!filled || !*filled) return filled;
  }
  return true;
}

// Reads a frame: the JSON section handed to decode (before the PCM section is read), then the
// PCM section handed to take_pcm.
template <class T>
FrameRead<T> read_frame(ByteSource& in, const std::function<Result<T>(std::string_view)>& decode,
                        const std::function<void(T&, std::vector<float>)>& take_pcm) {
  FrameRead<T> out;
  auto error = [&](std::string text) {
    out.kind = FrameRead<T>::Kind::Error;
    out.error = std::move(text);
    return out;
  };
  char len_bytes[4];
  size_t got = 0;
  // read_exact does not fit here: it answers false both for an end before the first byte, which is
  // a normal close, and for an end after one to three bytes, which is a broken frame.
  while (got < 4) {
    auto r = in.read(len_bytes + got, 4 - got);
    if (!r) return error(r.error());
    if (*r == 0) {
      if (got == 0) return out;  // clean end between frames
      return error("unexpected end of file");
    }
    got += *r;
  }
  uint32_t json_len = get_u32(len_bytes);
  // Checked before the section is read, so an oversized length is refused without taking in its
  // bytes.
  if (json_len > kSectionLimit) return error(fmt::format("frame section too large: {}", json_len));
  std::string json;
  auto filled = read_section(in, json, json_len);
  if (!filled) return error(filled.error());
  if (!*filled) return error("failed to fill whole buffer");
  // A decoding error returns at once and leaves the PCM section unread in the stream.
  auto message = decode(json);
  if (!message) return error(message.error());
  // Frees the JSON text before the audio, which may be far larger, is read.
  json.clear();
  json.shrink_to_fit();

  filled = read_exact(in, len_bytes, 4);
  if (!filled) return error(filled.error());
  if (!*filled) return error("failed to fill whole buffer");
  uint32_t pcm_len = get_u32(len_bytes);
  if (pcm_len > kSectionLimit) return error(fmt::format("frame section too large: {}", pcm_len));
  std::string pcm;
  filled = read_section(in, pcm, pcm_len);
  if (!filled) return error(filled.error());
  if (!*filled) return error("failed to fill whole buffer");
  // A length of 10 leaves a remainder of 2 and is refused. The whole section has been consumed by
  // then, so the stream already stands at the next frame.
  if (pcm_len % 4 != 0) return error("PCM section is not a whole number of f32s");
  std::vector<float> samples(pcm_len / 4);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The bits are assembled as an integer and copied, which keeps the exact value and avoids an
    // unaligned float read.
    uint32_t bits = get_u32(pcm.data() + 4 * i);
    std::memcpy(&samples[i], &bits, 4);
  }
  out.kind = FrameRead<T>::Kind::Message;
  out.message = std::move(message).value();
  take_pcm(*out.message, std::move(samples));
  return out;
}

bool load_path_is_valid(const Request& request) {
  const auto* load = std::get_if<LoadRequest>(&request);
  return !load || is_valid_utf8(load->path);
}

}  // namespace

// Without a stop signal this returns at once and the read itself does the blocking.
Status FdByteSource::wait_readable_or_stop() {
  if (stop_ == nullptr) return {};
  switch (wait_readable(fd_, *stop_)) {
    case FdWait::Readable: return {};
    case FdWait::Woken: return make_error(ErrorCode::Cancelled, "reading stopped");
    case FdWait::Failed: return errno_error(errno, "waiting for input");
  }
  return {};
}

Result<size_t> FdByteSource::read(char* out, size_t n) {
  // Buffered bytes are served without waiting on the descriptor, which might stay silent while
  // data is already in hand.
  if (begin_ == end_) {
    if (Status ready = wait_readable_or_stop(); !ready) return std::move(ready).take_error();
    // Taken only when the buffer is empty, so a direct read cannot overtake buffered bytes.
    if (n >= sizeof buf_) {
      // Large reads skip the buffer.
      while (true) {
        ssize_t r = ::read(fd_, out, std::min<size_t>(n, std::numeric_limits<ssize_t>::max()));
        if (r >= 0) return static_cast<size_t>(r);
        // A signal that interrupts the read is no failure, so the call is repeated.
        if (errno != EINTR) return errno_error(errno);
      }
    }
    while (true) {
      ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r >= 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(r);
        break;
      }
      if (errno != EINTR) return errno_error(errno);
    }
    // Zero bytes means the end of input, the same signal read_frame and read_exact look for.
    if (end_ == 0) return size_t{0};
  }
  size_t take = std::min(n, end_ - begin_);
  std::memcpy(out, buf_ + begin_, take);
  begin_ += take;
  return take;
}

Result<size_t> MemoryByteSource::read(char* out, size_t n) {
  // Once all data is consumed this yields 0, which readers take as the end.
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(out, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::string> encode_request_frame(const Request& request, std::span<const float> samples) {
  auto fail = [](const std::string& why) { return make_error("failed to encode request: " + why); };
  if (!load_path_is_valid(request)) return fail("path contains invalid UTF-8 characters");
  JsonWriter w;
  wire::write(w, request);
  const std::string& json = w.text();
  if (json.size() > kSectionLimit) return fail(fmt::format("frame section too large: {}", json.size()));
  // Computed in 64 bits, so the limit is compared with the true size.
  uint64_t pcm_len = uint64_t{4} * samples.size();
  // The minutes are rounded down: 19,200,000 and 20,000,000 bytes both read as 5.
  if (pcm_len > kSectionLimit)
    return fail(fmt::format("audio too long for one transcription: {} minutes (limit {} minutes)",
                            pcm_len / kBytesPerMinute, kSectionLimit / kBytesPerMinute));
  std::string frame;
  // The extra 8 bytes hold the two length fields.
  frame.reserve(json.size() + pcm_len + 8);
  put_u32(frame, static_cast<uint32_t>(json.size()));
  frame += json;
  put_u32(frame, static_cast<uint32_t>(pcm_len));
  for (float s : samples) {
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    put_u32(frame, bits);
  }
  return frame;
}

Result<Request> decode_request_json(std::string_view json) {
  try {
    JsonReader r(json);
    Request request = wire::read_request(r);
    // Rejects text left over after a complete request.
    r.expect_end();
    return request;
  } catch (const JsonError& e) {
    return make_error(e.what());
  }
}

FrameRead<DecodedRequest> decode_request_frame(ByteSource& in) {
  return read_frame<DecodedRequest>(
      in,
      [](std::string_view json) -> Result<DecodedRequest> {
        auto request = decode_request_json(json);
        if (!request) return std::move(request).take_error();
        return DecodedRequest{std::move(request).value(), {}};
      },
      [](DecodedRequest& d, std::vector<float> samples) { d.samples = std::move(samples); });
}

std::string response_json(const Response& response) {
  JsonWriter w;
  wire::write(w, response);
  return w.take();
}

Result<std::string> response_frame_bytes(const Response& response) {
  std::string json = response_json(response);
  if (json.size() > kSectionLimit) return make_error(fmt::format("frame section too large: {}", json.size()));
  std::string frame;
  frame.reserve(json.size() + 8);
  put_u32(frame, static_cast<uint32_t>(json.size()));
  frame += json;
  // The zero length must be written even without audio, because read_frame expects a second
  // section in each frame.
  put_u32(frame, 0);
  return frame;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t chunk = std::min<size_t>(bytes.size(), 2'147'483'647);
    // A write may accept only part of the bytes, so the loop drops what was taken and goes on. If
    // a later write fails, the reader may already hold part of a frame.
    ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    if (n == 0) return make_error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::success();
}

Status encode_response_frame(int fd, const Response& response) {
  // The frame is built in full before the first write, so a response that is too large sends
  // nothing.
  auto frame = response_frame_bytes(response);
  if (!frame) return std::move(frame).take_error();
  return write_all(fd, *frame);
}

Result<Response> decode_response(std::string_view json) {
  try {
    JsonReader r(json);
    Response response = wire::read_response(r);
    r.expect_end();
    return response;
  } catch (const JsonError& e) {
    return make_error(e.what());
  }
}

FrameRead<Response> read_response_frame(ByteSource& in) {
  // Samples that arrive with a response are still read, then dropped, which leaves the stream at
  // the start of the next frame.
  return read_frame<Response>(
      in, [](std::string_view json) { return decode_response(json); }, [](Response&, std::vector<float>) {});
}

}  // namespace velto::engine_supervisor
