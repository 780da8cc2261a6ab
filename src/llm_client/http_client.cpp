/*
 * Sends HTTP requests to language-model providers through libcurl and turns each outcome into a
 * response or a classified error. A client gets its headers and time-outs when it is built;
 * post_json and get then both go through send, which opens a new curl handle for each request. A
 * reply with any HTTP status counts as a value and only a failed transfer fills the error, so
 * callers must check the status themselves. describe_http_error later turns such an error into one
 * line of text, passing its URL through redact_url_for_log first.
 */
#include "llm_client/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "llm_client/log_target.h"
#include "logging/log.h"

namespace velto::llm_client {
namespace {

constexpr const char* kHeaderValueError = "failed to parse header value";

// curl_global_init has to run before other libcurl use, and call_once makes concurrent first
// callers wait until it has finished. send and redact_url_for_log both start here, so either may
// be the first to touch the library.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl may deliver one body in several pieces, so each is appended. Returning a count other
// than size * n would make the transfer fail with a write error.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A line break inside a key would end its header line early. The bytes are read as unsigned so
// that those from 128 up, as in UTF-8 text, do not turn negative and count as below 32.
bool has_control_char(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

// Values not listed read as HTTP/1.1, among them the 0 that send starts from.
std::string version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
#ifdef CURL_HTTP_VERSION_3
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
#endif
    default: return "HTTP/1.1";
  }
}

}  // namespace

// 404 gives "404 Not Found"; a code outside the table, such as 418, gives just "418".
std::string status_text(long status) {
  static const std::map<long, const char*> reasons = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  auto it = reasons.find(status);
  return it == reasons.end() ? fmt::format("{}", status) : fmt::format("{} {}", status, it->second);
}

std::string redact_url_for_log(std::string_view url) {
  ensure_curl();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // curl_url_set needs a null-terminated string, which a string_view does not promise, hence the
  // copy.
  std::string s(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return "<invalid URL>";
  // Setting a part to null removes it, so a URL ending in /v1/models?key=k#top is left ending in
  // /v1/models.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return "<invalid URL>";
  // The text belongs to libcurl and must be copied before curl_free releases it.
  std::string result(out);
  curl_free(out);
  return result;
}

Result<HttpClient> build_provider_client(std::string_view provider_id, const std::string& api_key, Timeouts timeouts) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"referer", kProductWebPage},
      {"user-agent", fmt::format("Velto/0.1 (+{})", kProductWebPage)},
      {"X-Title", "Velto"},
  };
  // An empty key is not an error here: the client is built without an authentication header.
  // Callers that require a key must check for it first, as fetch_post_process_models does.
  if (!api_key.empty()) {
    bool anthropic = provider_id == "anthropic";
    if (has_control_char(api_key))
      return make_error(std::string(anthropic ? "Invalid API key header value: " : "Invalid authorization header value: ") +
                        kHeaderValueError);
    if (anthropic) {
      headers.emplace_back("x-api-key", api_key);
      headers.emplace_back("anthropic-version", "2023-06-01");
    } else {
      headers.emplace_back("Authorization", "Bearer " + api_key);
    }
  }
  return HttpClient(std::move(headers), timeouts);
}

HttpResult<HttpResponse> HttpClient::post_json(const std::string& url, const std::string& body) const {
  return send(url, &body);
}

HttpResult<HttpResponse> HttpClient::get(const std::string& url) const { return send(url, nullptr); }

// A null body means GET. post_json passes a pointer even for an empty string, so that still goes
// out as a POST of length 0.
HttpResult<HttpResponse> HttpClient::send(const std::string& url, const std::string* body) const {
  ensure_curl();
  HttpResult<HttpResponse> out;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    out.error = {{"builder"}, std::nullopt, "could not create an HTTP handle", {}};
    return out;
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers_) {
    // Appending to a null list starts a new one; after that the same head comes back. The old
    // pointer is therefore released before the reset, which would otherwise free the list still in
    // use.
    auto* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  }
  HttpResponse resp;
  resp.url = url;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect ends in CURLE_TOO_MANY_REDIRECTS, reported below as "redirect". resp.url
  // keeps the address first asked, even after redirects.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // To libcurl a total of 0 means no limit, while a connect value of 0 selects its built-in
  // default.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so the body must outlive
    // curl_easy_perform. The explicit size lets it contain null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    HttpError e;
    e.url = url;
    e.message = curl_easy_strerror(rc);
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    double connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect_time);
    switch (rc) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        e.kinds = {"builder"};
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        e.kinds = {"redirect"};
        break;
      case CURLE_OPERATION_TIMEDOUT:
        // The connect time stays 0 until the TCP connection is up. A time-out before that point is
        // also marked "connect"; one while waiting for the answer is only "request" and "timeout".
        e.kinds = connect_time == 0 ? std::vector<std::string>{"request", "connect", "timeout"}
                                    : std::vector<std::string>{"request", "timeout"};
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        e.kinds = {"request", "connect"};
        break;
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_BAD_CONTENT_ENCODING:
        e.kinds = {"body"};
        break;
      default:
        e.kinds = {"request"};
    }
    e.causes.push_back(e.message);
    // The error buffer often holds more detail than the generic text, and is added as a second
    // cause only if it is filled and differs.
    if (errbuf[0] != '\0' && e.message != errbuf) e.causes.emplace_back(errbuf);
    out.error = std::move(e);
    return out;
  }
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  resp.http_version = version_text(version);
  out.value = std::move(resp);
  return out;
}

std::string describe_http_error(std::string_view context, const HttpError& error) {
  // Fixes the printed order whatever order the kinds were stored in: {"request", "connect",
  // "timeout"} prints as "connect, request, timeout". Kinds missing from this list are not
  // printed, and the break keeps a duplicate from appearing twice.
  static const char* order[] = {"builder", "connect", "request", "redirect", "timeout", "status", "body", "decode", "upgrade"};
  std::string kinds;
  for (const char* k : order)
    for (const auto& have : error.kinds)
      if (have == k) {
        if (!kinds.empty()) kinds += ", ";
        kinds += k;
        break;
      }
  if (kinds.empty()) kinds = "unknown";
  std::string url = error.url ? ", url: " + redact_url_for_log(*error.url) : "";
  bool decode = false;
  for (const auto& k : error.kinds) decode = decode || k == "decode";
  std::string cause;
  // Decode errors leave their causes out. The bare message is used only when there are neither
  // causes nor a URL, as when send gets no handle: "(kind: builder): could not create an HTTP
  // handle".
  if (!decode && !error.causes.empty()) {
    cause = ": caused by: ";
    for (size_t i = 0; i < error.causes.size() && i < 16; ++i) {
      if (i) cause += " -> ";
      cause += error.causes[i];
    }
  } else if (error.causes.empty() && !error.url) {
    cause = ": " + error.message;
  }
  std::string text = fmt::format("{} (kind: {}{}){}", context, kinds, url, cause);
  log::error(kTarget, "{}", text);
  return text;
}

}  // namespace velto::llm_client
