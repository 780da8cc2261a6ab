/*
 * Runs one HTTP GET on curl's multi interface, entirely in the caller's thread. open prepares the
 * transfer, but nothing is sent until wait_head or next_chunk drives it through pump. There
 * curl_multi_perform calls the callbacks, which leave headers and body bytes in Impl for pump to
 * find. Between calls the transfer stands still. A caller takes the head first and then chunks
 * until Ended, and after Failed finds the reason in the error text and its ErrorCode.
 */
#include "managers/model/download/http_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

namespace velto::models {
namespace {

void global_init() {
  static std::once_flag once;
  // Without this, curl_easy_init would do the global set-up itself, which is not thread-safe in
  // every curl build when several streams open at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  // The unsigned char matters: tolower is undefined for negative values, which a plain char above
  // 127 may have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  // For " a b\r\n" the first kept character is at 1 and the last at 3, so three are taken: "a b".
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Separates a computer that is offline from a server in trouble, since NoNetwork ends a download
// at once and Unavailable is retried. A refused connection is Unavailable; ENETUNREACH is
// NoNetwork. Broken transfers and whatever else is not listed also count as Unavailable.
ErrorCode transfer_failure_code(int curl_code, long os_errno) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorCode::NoNetwork;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ENETUNREACH || os_errno == ENETDOWN ? ErrorCode::NoNetwork : ErrorCode::Unavailable;
    case CURLE_OPERATION_TIMEDOUT: return ErrorCode::TimedOut;
    default: return ErrorCode::Unavailable;
  }
}

ErrorCode http_status_code(long status) {
  if (status == 404 || status == 410) return ErrorCode::NotFound;
  if (status == 408) return ErrorCode::TimedOut;
  if ((status >= 500 && status < 600) || status == 429) return ErrorCode::Unavailable;
  // The remaining statuses land here, a 200 included, so ask only about a status already known to
  // be a failure.
  return ErrorCode::InvalidArgument;
}

// curl holds raw pointers to this object and to errbuf, so it must not move while the transfer
// exists; the unique_ptr keeps its address fixed.
struct HttpStream::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool follow = true;
  // Filled by curl's callbacks during curl_multi_perform.
  long block_status = 0;
  std::map<std::string, std::string> block_headers;
  bool head_complete = false;
  std::string pending;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Impl() {
    // The easy handle leaves the multi handle before either is cleaned up, the order curl asks
    // for. The header list goes last because curl uses it without copying.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string line(data, size * n);
    // A status line opens a new block, after a redirect or an interim answer for example. Clearing
    // here keeps the earlier answer's headers out of the final head. "HTTP/1.1 206 Partial
    // Content" gives 206.
    if (line.rfind("HTTP/", 0) == 0) {
      self->block_headers.clear();
      auto sp = line.find(' ');
      self->block_status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
      return size * n;
    }
    std::string t = trim(line);
    // An empty line ends a block but not always the head: after a 1xx answer, or a 3xx with a
    // location that curl will follow, another block comes. With following off, a 302 is the final
    // head.
    if (t.empty()) {
      bool interim = self->block_status >= 100 && self->block_status < 200;
      bool will_follow = self->follow && self->block_status >= 300 && self->block_status < 400 &&
                         self->block_headers.count("location");
      if (!interim && !will_follow) self->head_complete = true;
      return size * n;
    }
    auto colon = t.find(':');
    // Split at the first colon, so a URL in the value stays whole. Names are stored in lower case,
    // and a repeated header keeps its last value.
    if (colon != std::string::npos) self->block_headers[lower(trim(t.substr(0, colon)))] = trim(t.substr(colon + 1));
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->head_complete = true;
    self->pending.append(data, size * n);
    return size * n;
  }
};

std::optional<std::string> HttpHead::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;

Result<std::unique_ptr<HttpStream>> HttpStream::open(const HttpRequest& request) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  if (!impl->easy || !impl->multi) return make_error("failed to create the HTTP client");
  impl->follow = request.follow_redirects;
  CURL* e = impl->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Both limits are needed: the second holds for redirect targets, so an answer cannot send the
  // client on to a file: address.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Covers connecting only. Silence after that is bounded by the limit passed to pump.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
  // Keeps curl from using signals for timeouts, which would not do in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "velto/0.1");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  for (const auto& h : request.headers) impl->headers = curl_slist_append(impl->headers, h.c_str());
  if (impl->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->headers);
  if (curl_multi_add_handle(impl->multi, e) != CURLM_OK) return make_error("failed to start the HTTP request");
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(impl)));
}

// The order of the checks is the contract. Cancellation wins over everything; data already
// received is handed out before the end or failure of the transfer is reported; the time limit
// comes last. The limit starts afresh with each call, so for the body it bounds a silence and not
// the whole download. Zero means no limit.
WaitStatus HttpStream::pump(const CancellationToken& cancel, std::chrono::milliseconds limit, bool want_head) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  Impl& s = *impl_;
  for (;;) {
    if (cancel.is_cancelled()) return WaitStatus::Cancelled;
    if (want_head ? s.head_complete : !s.pending.empty()) return WaitStatus::Ready;
    if (s.done) {
      if (s.result != CURLE_OK) {
        error_ = s.errbuf[0] ? std::string(s.errbuf) : std::string(curl_easy_strerror(s.result));
        long os_errno = 0;
        (void)curl_easy_getinfo(s.easy, CURLINFO_OS_ERRNO, &os_errno);
        error_code_ = transfer_failure_code(s.result, os_errno);
        return WaitStatus::Failed;
      }
      // A transfer that ended well without a marked head still counts as Ready for wait_head; for
      // the body it means that everything has been delivered.
      return want_head ? WaitStatus::Ready : WaitStatus::Ended;
    }
    if (limit.count() > 0 && clock::now() >= deadline) return WaitStatus::TimedOut;
    int running = 0;
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
      error_ = "HTTP client failure";
      error_code_ = ErrorCode::Internal;
      return WaitStatus::Failed;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        s.done = true;
        s.result = msg->data.result;
      }
    }
    // Goes straight back to the checks when there is something to report, without the 20 ms poll.
    if (s.done || (want_head ? s.head_complete : !s.pending.empty())) continue;
    // Short polls keep cancellation and the time limit responsive without a wake-up channel.
    curl_multi_poll(s.multi, nullptr, 0, 20, nullptr);
  }
}

WaitStatus HttpStream::wait_head(const CancellationToken& cancel, std::chrono::milliseconds limit) {
  WaitStatus st = pump(cancel, limit, true);
  if (st != WaitStatus::Ready) return st;
  Impl& s = *impl_;
  head_.status = s.block_status;
  long code = 0;
  if (curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) head_.status = code;
  head_.headers = s.block_headers;
  head_.content_length.reset();
  // Under chunked encoding a content-length says nothing about the body, so it is ignored. A
  // number with trailing text fails the pos check, and an empty or too large one throws; in both
  // cases the length stays unset.
  if (auto cl = head_.header("content-length"); cl && !chunked()) {
    try {
      size_t pos = 0;
      unsigned long long v = std::stoull(*cl, &pos);
      if (pos == cl->size()) head_.content_length = v;
    } catch (...) {
    }
  }
  char* redirect = nullptr;
  // Set when curl has a redirect that it did not follow. The string belongs to curl and is copied
  // here.
  if (curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) head_.redirect_url = redirect;
  return WaitStatus::Ready;
}

WaitStatus HttpStream::next_chunk(std::string& chunk, const CancellationToken& cancel, std::chrono::milliseconds limit) {
  WaitStatus st = pump(cancel, limit, false);
  if (st == WaitStatus::Ready) {
    chunk.clear();
    // Swapping hands over the bytes without a copy and leaves pending empty. With a status other
    // than Ready, the caller's chunk is untouched.
    chunk.swap(impl_->pending);
  }
  return st;
}

bool HttpStream::chunked() const {
  auto te = impl_->block_headers.find("transfer-encoding");
  // The value may be a list such as "gzip, chunked", hence a search and not a comparison.
  return te != impl_->block_headers.end() && lower(te->second).find("chunked") != std::string::npos;
}

std::string status_text(long status) {
  static const std::map<long, const char*> kPhrases = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kPhrases.find(status);
  // 206 gives "206 Partial Content"; a status missing from the table, such as 418, gives "418
  // <unknown status code>".
  return std::to_string(status) + " " + (it == kPhrases.end() ? "<unknown status code>" : it->second);
}

}  // namespace velto::models
