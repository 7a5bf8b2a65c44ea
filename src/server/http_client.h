// The HTTP client of the registration with the key service, on libcurl.
//
// Every request gets an easy handle of its own and a new connection (no
// reuse, no keep-alive between requests), HTTP/1.1, no proxy whatever the
// environment says, no transparent compression, no redirects followed, TLS
// 1.2 or later with certificate and host-name checks unless the client was
// made insecure. Bodies are JSON; an answer longer than kMaxResponseBody
// fails the request. Answer bodies may hold secrets (tokens, keys): they are
// wiped when the response is destroyed and never appear in error texts.
//
// Threading: a client holds no state between requests; one thread uses it
// at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace server {

inline constexpr size_t kMaxResponseBody = 1 << 20;

// One answer: the status code and the whole body (wiped on destruction).
struct HttpResponse {
  long Status = 0;
  std::string Body;

  HttpResponse() = default;
  HttpResponse(HttpResponse&& o) noexcept;
  HttpResponse& operator=(HttpResponse&&) = delete;
  HttpResponse(const HttpResponse&) = delete;
  ~HttpResponse();
};

// A request checked and ready to send (method, URL, optional JSON body).
struct HttpRequest {
  std::string Method;  // "GET" or "POST"
  std::string URL;
  std::string Body;  // JSON; empty for GET
};

// Time limits of one request. The response-header limit runs from the
// moment the request (with its body) has gone out until the first header
// line of the answer arrives; libcurl checks it about once a second, so it
// may fire up to a second late.
struct HttpTimeouts {
  std::chrono::milliseconds request{10'000};         // the whole exchange
  std::chrono::milliseconds connect{5'000};          // TCP connect and TLS handshake
  std::chrono::milliseconds response_header{5'000};  // request sent until first header
  std::chrono::milliseconds expect_continue{1'000};  // wait for "100 Continue"
};

class HttpClient {
 public:
  explicit HttpClient(bool insecure_tls, HttpTimeouts timeouts = {})
      : insecure_tls_(insecure_tls), timeouts_(timeouts) {}

  // Checks the URL (absolute http or https URL) and builds the request;
  // fails on a malformed URL.
  common::Result<HttpRequest> NewRequest(std::string method, std::string url,
                                         std::string body) const;
  // Sends the request and reads the whole answer, of any status code. A
  // transport failure (connect, TLS, time-out, an answer too long) fails
  // with a text of the form `Post "<url>": <reason>`, the URL shown as
  // RedactURL gives it.
  common::Result<HttpResponse> Do(const HttpRequest& req) const;

  // NewRequest and Do in one; a malformed URL is then a transport failure.
  common::Result<HttpResponse> Get(const std::string& url) const;
  common::Result<HttpResponse> Post(const std::string& url, std::string_view json_body) const;

  bool InsecureTLS() const { return insecure_tls_; }

 private:
  bool insecure_tls_;
  HttpTimeouts timeouts_;
};

// A query value percent-encoded by libcurl (every byte but A-Z a-z 0-9 - . _ ~).
std::string EscapeQueryValue(std::string_view value);

// The URL as it may be logged: the value of every "token" query parameter
// replaced by "…".
std::string RedactURL(std::string_view url);

}  // namespace server
