/*
 * Sends one HTTP request per call over libcurl and keeps answers out of stray memory and error
 * texts. NewRequest parses the URL with libcurl's URL API and admits only http and https. Do
 * builds a fresh easy handle, sets every option and runs the transfer with three callbacks: OnData
 * fills a Sink that wipes any storage it outgrows, while OnHeader and OnProgress share a
 * HeaderWatch that enforces the response-header limit. Failures become texts through
 * TransportError, whose URL passes through RedactURL.
 */
#include "server/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "common/secret.h"

namespace server {
namespace {

// Seconds of idle before the first keep-alive probe, and between probes.
constexpr long kKeepAliveSeconds = 30;
constexpr char kUserAgent[] = "curl/8.12.1";
// Go's text for the same failure.
constexpr char kHeaderTimeoutText[] = "net/http: timeout awaiting response headers";

// curl_global_init must run before any other libcurl call and not alongside one; each entry point
// below calls this first, and call_once runs it a single time.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The answer as it arrives. Growing the buffer wipes the old storage, so no
// stray copy of a secret answer stays behind in freed memory.
struct Sink {
  std::string body;
  bool too_large = false;
};

// The test subtracts instead of adding, so it cannot overflow; body.size() never exceeds
// kMaxResponseBody, so the subtraction cannot wrap. With 100 bytes left and a 200-byte chunk, the
// transfer stops.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (n > kMaxResponseBody - sink->body.size()) {
    sink->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  // Grows by hand instead of letting append reallocate, so the old buffer is wiped before it is
  // freed: capacity 15 holding 10 bytes plus a 100-byte chunk reserves max(30, 110) = 110.
  if (sink->body.size() + n > sink->body.capacity()) {
    std::string bigger;
    bigger.reserve(
        std::min(kMaxResponseBody, std::max(2 * sink->body.capacity(), sink->body.size() + n)));
    bigger.assign(sink->body);
    common::SecureWipe(sink->body);
    sink->body.swap(bigger);
  }
  sink->body.append(data, n);
  return n;
}

// libcurl has no limit on the wait for the answer's headers alone: the
// header callback notes that one came, and the progress callback (called at
// least once a second) ends the transfer when none came in time after the
// request went out.
struct HeaderWatch {
  CURL* handle = nullptr;
  std::chrono::steady_clock::duration limit{};
  std::optional<std::chrono::steady_clock::time_point> sent;  // request fully out
  bool got_header = false;
  bool timed_out = false;
};

// Any header line counts, the status line included; the full size is returned so that libcurl does
// not treat it as a write error.
size_t OnHeader(char*, size_t size, size_t count, void* user) {
  static_cast<HeaderWatch*>(user)->got_header = true;
  return size * count;
}

// Returning 0 lets the transfer go on. For a GET nothing is uploaded, so the pretransfer time
// alone starts the clock. With a 5 s limit and the request out at t, a call at t+5.4 s aborts.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* w = static_cast<HeaderWatch*>(user);
  if (w->got_header) return 0;
  // Connect and TLS have a limit of their own; the clock starts once they
  // are done and the body is out.
  curl_off_t pretransfer = 0;
  if (curl_easy_getinfo(w->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
      pretransfer == 0 || ulnow < ultotal) {
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!w->sent) w->sent = now;
  if (now - *w->sent < w->limit) return 0;
  w->timed_out = true;
  return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

// "GET" -> "Get", as transport errors name the method.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); i++) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

common::Error TransportError(const HttpRequest& req, const std::string& reason) {
  return common::Error(MethodWord(req.Method) + " \"" + RedactURL(req.URL) + "\": " + reason);
}

}  // namespace

HttpResponse::HttpResponse(HttpResponse&& o) noexcept : Status(o.Status), Body(std::move(o.Body)) {
  o.Body.clear();
}

HttpResponse::~HttpResponse() { common::SecureWipe(Body); }

// Only the URL is checked here: the method is taken as given, and Do refuses anything but GET and
// POST. Error texts show the URL as RedactURL gives it.
common::Result<HttpRequest> HttpClient::NewRequest(std::string method, std::string url,
                                                   std::string body) const {
  InitCurlOnce();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return common::Fail("out of memory");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return common::Fail("parse \"" + RedactURL(url) + "\": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return common::Fail("parse \"" + RedactURL(url) + "\": missing scheme");
  }
  const std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return common::Fail("unsupported protocol scheme \"" + s + "\"");
  }
  return HttpRequest{std::move(method), std::move(url), std::move(body)};
}

// Each call makes its own easy handle, freed on every return by EasyDeleter, so no connection or
// option carries over to another call.
common::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  InitCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return common::Fail(TransportError(req, "cannot create a transfer"));
  CURL* c = h.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Once the list exists, append returns the same head; it is released before reset, because reset
  // would otherwise free the very list it is handed. On failure the old list stays owned.
  auto add_header = [&headers](const char* line) {
    curl_slist* l = curl_slist_append(headers.get(), line);
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  bool headers_ok = add_header("Accept: */*");
  if (req.Method == "POST") headers_ok = headers_ok && add_header("Content-Type: application/json");
  if (!headers_ok) return common::Fail(TransportError(req, "out of memory"));

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool set_ok = true;
  // The first failure sticks: set_ok stays false once any option is refused, and it is checked
  // only once, after every option is set.
  auto set = [&set_ok](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
  // Time-outs.
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.request.count())));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count())));
  set(curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS,
                       static_cast<long>(timeouts_.expect_continue.count())));
  HeaderWatch watch;
  watch.handle = c;
  watch.limit = timeouts_.response_header;
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  // The connection: TCP keep-alive probes, never reused, never proxied (an
  // empty proxy overrides http_proxy, HTTPS_PROXY and the like).
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds));
  set(curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  // TLS.
  set(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, insecure_tls_ ? 0L : 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, insecure_tls_ ? 0L : 2L));
  // Headers and body; no Accept-Encoding, so no compressed answers.
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  // CURLOPT_POSTFIELDS points at the body without copying it, so req.Body must stay unchanged
  // until curl_easy_perform returns; req is held by const reference for that time.
  if (req.Method == "POST") {
    set(curl_easy_setopt(c, CURLOPT_POST, 1L));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size())));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data()));
  } else if (req.Method != "GET") {
    return common::Fail(TransportError(req, "unsupported method"));
  }
  // The answer.
  set(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBody)));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
  if (!set_ok) return common::Fail(TransportError(req, "libcurl rejected an option"));

  CURLcode rc = curl_easy_perform(c);
  HttpResponse resp;
  // The body is moved into resp before any return, so resp's destructor wipes a partial answer
  // even when the call fails.
  resp.Body = std::move(sink.body);
  // The limit is enforced in two places: CURLOPT_MAXFILESIZE_LARGE refuses an announced size, and
  // OnData stops a body that grows past it. This is checked first, since OnData's refusal shows in
  // rc only as a write error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return common::Fail(TransportError(
        req, "response body larger than " + std::to_string(kMaxResponseBody) + " bytes"));
  }
  // Checked before rc, which then holds CURLE_ABORTED_BY_CALLBACK and would give a less useful
  // text.
  if (watch.timed_out) return common::Fail(TransportError(req, kHeaderTimeoutText));
  if (rc != CURLE_OK) {
    // errbuf holds libcurl's detailed message when it wrote one; any trailing newlines are
    // dropped.
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    return common::Fail(TransportError(req, reason));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.Status);
  return resp;
}

common::Result<HttpResponse> HttpClient::Get(const std::string& url) const {
  auto req = NewRequest("GET", url, "");
  if (!req) return common::Fail(TransportError(HttpRequest{"GET", url, ""}, req.error().Text()));
  return Do(*req);
}

common::Result<HttpResponse> HttpClient::Post(const std::string& url,
                                              std::string_view json_body) const {
  auto req = NewRequest("POST", url, std::string(json_body));
  if (!req) return common::Fail(TransportError(HttpRequest{"POST", url, ""}, req.error().Text()));
  return Do(*req);
}

std::string EscapeQueryValue(std::string_view value) {
  InitCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  char* escaped = curl_easy_escape(h.get(), value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) return std::string();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string RedactURL(std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  // The fragment is looked for only after the ?, and is appended unchanged after the rebuilt
  // query.
  const size_t frag = url.find('#', q);
  const std::string_view query =
      url.substr(q + 1, frag == std::string_view::npos ? std::string_view::npos : frag - q - 1);
  std::string out(url.substr(0, q + 1));
  size_t start = 0;
  while (true) {
    const size_t amp = query.find('&', start);
    const std::string_view param =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "token") {
      out.append(param.substr(0, eq + 1)).append("…");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  if (frag != std::string_view::npos) out.append(url.substr(frag));
  return out;
}

}  // namespace server
