#pragma once
// The HTTP client the language-model requests use: libcurl with TLS, default headers per
// provider, and connect and total time-outs so a provider that never answers fails instead of
// holding the dictation for good. A client is cheap; callers build one per call and drop it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace velto::llm_client {

inline constexpr const char* kProductWebPage = "https://velto.app";
inline constexpr const char* kDeepSeekApiHost = "api.deepseek.com";

struct Timeouts {
  std::chrono::milliseconds connect{10'000};  // TCP and TLS set-up
  std::chrono::milliseconds total{180'000};   // the whole exchange; long meeting summaries on local models are slow
};

struct HttpResponse {
  long status = 0;
  std::string http_version;  // "HTTP/1.1", "HTTP/2.0"
  std::string body;
  std::string url;  // the address asked
};

// A failed exchange, classified the way describe_http_error reports it.
struct HttpError {
  std::vector<std::string> kinds;  // of "builder", "connect", "request", "redirect", "timeout", "status", "body", "decode", "upgrade"
  std::optional<std::string> url;
  std::string message;              // the error's own text
  std::vector<std::string> causes;  // underlying errors, outermost first
};

template <class T>
struct HttpResult {
  std::optional<T> value;
  HttpError error;
  bool ok() const { return value.has_value(); }
};

class HttpClient {
 public:
  HttpClient(std::vector<std::pair<std::string, std::string>> headers, Timeouts timeouts)
      : headers_(std::move(headers)), timeouts_(timeouts) {}

  HttpResult<HttpResponse> post_json(const std::string& url, const std::string& body) const;
  HttpResult<HttpResponse> get(const std::string& url) const;

  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  HttpResult<HttpResponse> send(const std::string& url, const std::string* body) const;

  std::vector<std::pair<std::string, std::string>> headers_;
  Timeouts timeouts_;
};

// A client carrying the provider's default and authentication headers. Fails with
// "Invalid API key header value: failed to parse header value" (anthropic) or
// "Invalid authorization header value: failed to parse header value" when the key holds a
// control character other than tab.
Result<HttpClient> build_provider_client(std::string_view provider_id, const std::string& api_key,
                                         Timeouts timeouts = {});

// "{context} (kind: {kinds}{url}){cause}", logged at error level and returned.
std::string describe_http_error(std::string_view context, const HttpError& error);

// The URL without user name, password, query and fragment; "<invalid URL>" when unparsable.
std::string redact_url_for_log(std::string_view url);

// "400 Bad Request": the status and its canonical reason phrase.
std::string status_text(long status);

}  // namespace velto::llm_client
