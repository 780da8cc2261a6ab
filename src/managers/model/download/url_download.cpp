/*
 * Carries one HTTP transfer from whatever partial file exists to a checked file at the same path.
 * own_partial_size yields the resume offset, and that one number drives the Range header, the
 * check of the reply's Content-Range, the choice between appending and truncating, and the
 * progress counts, so all of them must change together. Bytes found not to belong to the file are
 * deleted, while a timeout, a cancellation or an HTTP error status leaves the partial file for a
 * later call. The successful exits all pass through verify_file_sha256.
 */
#include "managers/model/download/url_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "logging/log.h"
#include "managers/model/download/digest.h"
#include "managers/model/download/download_timings.h"
#include "managers/model/download/http_stream.h"
#include "utils/atomic_file.h"

namespace velto::models {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "nodra_app_lib::managers::model::download";

// Failure to delete is ignored, because the callers are already on their way to reporting a more
// useful error or starting over.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Spells an absent value out for error messages: 0 gives "Some(0)" and no value gives "None", so a
// missing header can be told from a start at zero.
std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Owns a descriptor, with -1 for none. close() resets the number, so closing early, as is done
// before the file is deleted or measured, does not lead to a second close in the destructor.
struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// write may take fewer bytes than offered, so the loop goes on from off: of 100 bytes, 60 may go
// out first and the other 40 next. A signal that interrupts the call causes a retry. On an error,
// the bytes already written stay in the file.
Status write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    off += size_t(n);
  }
  return Status::success();
}

}  // namespace

// Works by narrowing the text: "  bytes  +7-9/10 " becomes "bytes  +7-9/10", then "+7-9/10", then
// "+7", and returns 7. Control characters and non-ASCII bytes anywhere in the value reject it
// before any of this.
std::optional<uint64_t> parse_content_range_start(const std::string& value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  auto trim = [](std::string s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
  };
  std::string v = trim(value);
  if (v.rfind("bytes", 0) != 0) return std::nullopt;
  std::string rest = trim(v.substr(5));
  std::string first = trim(rest.substr(0, rest.find('-')));
  if (!first.empty() && first[0] == '+') first.erase(0, 1);
  // The largest uint64_t has 20 digits, so anything longer is refused unread, even if it only has
  // leading zeros.
  if (first.empty() || first.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : first) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests n * 10 + d for overflow without computing it. With n at 1844674407370955161, a final 5
    // gives exactly UINT64_MAX and passes, while a final 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

uint64_t own_partial_size(const fs::path& path) {
  std::error_code ec;
  // Examines the name itself. A plain status call would follow a link and describe its target.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  // A link count above 1 means the same bytes are reachable under another name, and appending here
  // would change that file too.
  if (fs::is_regular_file(st) && fs::hard_link_count(path, ec) == 1 && !ec) {
    const uint64_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  // Not a file a download made: a link (its target stays as it is), a second name of another
  // file, a FIFO. Only the name goes.
  log::warn(kTarget, "{} is not a file a download made; it is removed and the download starts afresh",
            path.filename().string());
  if (!fs::is_directory(st)) fs::remove(path, ec);
  return 0;
}

Result<std::string> file_sha256(const fs::path& path) {
  Digest digest(Digest::Kind::Sha256);
  if (Status read = digest.update_from_file(path); !read) return make_error(read.error());
  return digest.finish_hex();
}

Status verify_file_sha256(const fs::path& path, const std::optional<std::string>& expected, const std::string& model_id,
                          const DownloadEventCallback& events) {
  // With nothing to compare, nothing is verified and no verification is announced.
  if (!expected) return Status::success();
  events(VerificationStarted{});
  auto actual = file_sha256(path);
  if (!actual.ok()) {
    // Deleted so that the next attempt does not resume from bytes that could not be checked.
    remove_quietly(path);
    return make_error(actual.code(),
                      "Failed to verify download for model " + model_id + ": " + actual.error() + ". Please retry.");
  }
  // An exact text comparison: file_sha256 produces lower-case hex, so an expected digest in upper
  // case never matches.
  if (*actual != *expected) {
    log::warn(kTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *expected, *actual);
    remove_quietly(path);
    return make_error(ErrorCode::Corrupt,
                      "Download verification failed for model " + model_id + ": file is corrupt. Please retry.");
  }
  log::info(kTarget, "SHA256 verified for model {}", model_id);
  events(VerificationCompleted{});
  return Status::success();
}

// Cancellation is an outcome and not an error, so callers must look at the value even when the
// result is ok. Because the call blocks, events are delivered on the calling thread.
Result<DownloadOutcome> download_url_with_resume(const UrlDownloadRequest& req, const DownloadEventCallback& events,
                                                 const CancellationToken& cancel, const DownloadTimings& timings) {
  // Shared ending for a partial file that is already full-size, a 416 answer that may mean the
  // same, and a finished transfer.
  auto verified = [&]() -> Result<DownloadOutcome> {
    Status s = verify_file_sha256(req.partial_path, req.expected_sha256, req.model_id, events);
    if (!s.ok()) return std::move(s).take_error();
    return DownloadOutcome::Completed;
  };
  std::error_code ec;
  uint64_t offset = own_partial_size(req.partial_path);
  if (req.expected_size && offset > *req.expected_size) {
    remove_quietly(req.partial_path);
    offset = 0;
  }
  // A full-size file needs no request, and a Range starting at its end would only earn a 416. An
  // expected size of 0 is excluded and still goes to the server.
  if (req.expected_size && *req.expected_size != 0 && *req.expected_size == offset) {
    log::info(kTarget, "Partial download of {} is already full-size; verifying", req.model_id);
    return verified();
  }
  if (offset > 0)
    log::info(kTarget, "Resuming download of {} from byte {}", req.model_id, offset);
  else
    log::info(kTarget, "Starting fresh download of {} from {}", req.model_id, req.url);

  HttpRequest http{req.url, {}, timings.connect_timeout, true};
  if (offset > 0) http.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  auto opened = HttpStream::open(http);
  if (!opened.ok()) return std::move(opened).take_error();
  HttpStream& stream = **opened;
  switch (stream.wait_head(cancel, timings.response_timeout)) {
    case WaitStatus::Cancelled: return DownloadOutcome::Cancelled;
    case WaitStatus::TimedOut:
      return make_error(ErrorCode::TimedOut,
                        "no response within " + seconds_text(timings.response_timeout) + "s from " + req.url);
    case WaitStatus::Failed: return make_error(stream.error_code(), stream.error());
    default: break;
  }
  const HttpHead& head = stream.head();
  bool resuming = offset > 0;
  if (resuming) {
    if (head.status == 416) {
      // 416 means the server has nothing from offset on. With no known size the partial file may
      // already be complete, and the digest can settle that. With a known size the offset is below
      // it here, so the server's file is too short.
      if (!req.expected_size && req.expected_sha256) return verified();
      remove_quietly(req.partial_path);
      return make_error(ErrorCode::Corrupt, "server object ends before the expected size (HTTP 416)");
    }
    // The server ignored the Range and is sending the file from byte 0. Resetting offset makes the
    // open below truncate; appending would put a second beginning after the old bytes.
    if (head.status == 200) {
      remove_quietly(req.partial_path);
      offset = 0;
      resuming = false;
    }
  }
  if (head.status < 200 || head.status > 299)
    return make_error(http_status_code(head.status), "server returned HTTP " + status_text(head.status));
  if (head.status == 206 && resuming) {
    auto cr = head.header("content-range");
    std::optional<uint64_t> start = cr ? parse_content_range_start(*cr) : std::nullopt;
    // The body is appended at offset, so it must start exactly there. A missing or unreadable
    // header is treated like a wrong start.
    if (!start || *start != offset) {
      remove_quietly(req.partial_path);
      return make_error(ErrorCode::Corrupt, "server returned Content-Range starting at " + optional_text(start) +
                                                ", expected " + std::to_string(offset));
    }
  }
  // Content-Length covers only this body, so the offset is added: 1000 on disk and 4000 to come
  // make 5000. The check comes before the file is opened, so a mismatch writes nothing.
  if (req.expected_size && head.content_length && offset + *head.content_length != *req.expected_size)
    return make_error(ErrorCode::Corrupt, "server advertises " + std::to_string(offset + *head.content_length) +
                                              " bytes, expected " + std::to_string(*req.expected_size));
  std::optional<uint64_t> total = req.expected_size;
  if (!total && head.content_length) total = offset + *head.content_length;

  Fd file;
  file.fd = offset > 0 ? open_own_file(req.partial_path, O_WRONLY | O_APPEND)
                       : open_own_file(req.partial_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file.fd < 0) return errno_error(errno, "cannot write " + req.partial_path.string());

  uint64_t downloaded = offset;
  auto report = [&] { events(DownloadProgress::make(req.model_id, downloaded, total.value_or(0))); };
  report();
  auto last_report = timings.clock->now();
  std::string chunk;
  for (;;) {
    WaitStatus st = stream.next_chunk(chunk, cancel, timings.chunk_timeout);
    if (st == WaitStatus::Cancelled) return DownloadOutcome::Cancelled;
    if (st == WaitStatus::TimedOut) {
      return make_error(ErrorCode::TimedOut,
                        "transfer stalled: no data for " + seconds_text(timings.chunk_timeout) + "s");
    }
    if (st == WaitStatus::Failed) return make_error(stream.error_code(), stream.error());
    if (st == WaitStatus::Ended) break;
    // Checked before writing, so no byte beyond the total reaches the disk. It matters most when
    // the server stated no length and the check on the headers could not run.
    if (total && downloaded + chunk.size() > *total) {
      file.close();
      remove_quietly(req.partial_path);
      return make_error(ErrorCode::Corrupt, "server sent more than the expected " + std::to_string(*total) + " bytes");
    }
    if (Status w = write_all(file.fd, chunk); !w.ok()) return std::move(w).take_error();
    downloaded += chunk.size();
    auto now = timings.clock->now();
    if (now - last_report >= timings.progress_interval) {
      report();
      last_report = now;
    }
  }
  file.close();
  // Sent regardless of the interval, so the last progress event carries the final count.
  report();
  if (total) {
    // Measures the file itself rather than trusting the running count, and so also catches a body
    // that ended early.
    uint64_t on_disk = fs::file_size(req.partial_path, ec);
    if (ec) return error_from(ec);
    if (on_disk != *total) {
      remove_quietly(req.partial_path);
      return make_error(ErrorCode::Incomplete, "download incomplete: expected " + std::to_string(*total) +
                                                   " bytes, got " + std::to_string(on_disk));
    }
  } else if (!stream.chunked() && !req.expected_sha256) {
    // A body without a stated length or chunked framing ends when the connection closes, which
    // an interrupted transfer looks like too; with no digest either, completeness is unknowable.
    return make_error(ErrorCode::Incomplete,
                      "download of " + req.model_id + " may be incomplete: the server stated no length. Please retry.");
  }
  return verified();
}

}  // namespace velto::models
