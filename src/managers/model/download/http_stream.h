#pragma once
// One HTTP GET whose response head and body chunks are awaited one at a time, each wait racing
// a cancellation token and a time limit. Built on libcurl; the connection lives as long as the
// object. Not thread-safe: one thread drives one stream.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managers/model/cancellation_token.h"
#include "utils/result.h"

namespace velto::models {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds connect_timeout{15'000};
  bool follow_redirects = true;
};

struct HttpHead {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last response of a redirect chain
  std::optional<uint64_t> content_length;      // exact body length when the response states one
  std::string redirect_url;                    // target of a 3xx when redirects are not followed
  std::optional<std::string> header(const std::string& lower_name) const;
};

enum class WaitStatus { Ready, Ended, Cancelled, TimedOut, Failed };

class HttpStream {
 public:
  static Result<std::unique_ptr<HttpStream>> open(const HttpRequest& request);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Waits for the response head (Ready), or returns Cancelled, TimedOut or Failed (see error()).
  // A limit of zero waits without limit.
  WaitStatus wait_head(const CancellationToken& cancel, std::chrono::milliseconds limit);
  const HttpHead& head() const { return head_; }
  // Waits for the next body chunk (Ready, in `chunk`), the end of the body (Ended), or returns
  // Cancelled, TimedOut or Failed.
  WaitStatus next_chunk(std::string& chunk, const CancellationToken& cancel, std::chrono::milliseconds limit);
  // The client's error text after Failed.
  const std::string& error() const { return error_; }
  // What kind of failure that was: NoNetwork (no name lookup or no route), TimedOut, or
  // Unavailable for every other transfer failure.
  ErrorCode error_code() const { return error_code_; }
  // The body arrived with chunked framing, whose end marker proves it complete.
  bool chunked() const;

  struct Impl;

 private:
  explicit HttpStream(std::unique_ptr<Impl> impl);
  WaitStatus pump(const CancellationToken& cancel, std::chrono::milliseconds limit, bool want_head);
  std::unique_ptr<Impl> impl_;
  HttpHead head_;
  std::string error_;
  ErrorCode error_code_ = ErrorCode::Unknown;
};

// A transfer failure (libcurl's result code, and the system's errno of a failed connect) as the
// user meets it: NoNetwork when no name could be looked up or no network is there, TimedOut,
// else Unavailable.
ErrorCode transfer_failure_code(int curl_code, long os_errno);

// The kind of failure an HTTP status is: NotFound for a file the server does not have (404, 410),
// TimedOut for a request the server gave up waiting for (408), Unavailable for a server that
// fails or is overloaded for now (5xx, 429), and InvalidArgument for every other answer, which
// the same request would get again (a refused or malformed request, a range not served).
ErrorCode http_status_code(long status);

// "404 Not Found"; "<unknown status code>" as the phrase of a code without one.
std::string status_text(long status);

}  // namespace velto::models
