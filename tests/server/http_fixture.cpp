/*
 * Implements the scripted test server. The constructor binds a free loopback port and starts an
 * accept thread, which registers each connection under mu_ and gives it a Serve thread. Serve may
 * first complete a TLS handshake. It then reads into a buffer, parses each complete request with
 * TakeRequest, records it and writes back the handler's reply, until a read or write fails. The
 * destructor closes the listener, marks stopping, shuts every connection down to unblock blocked
 * reads, and joins the workers.
 */
#include "server/http_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>

namespace testhttp {
namespace {

// Reads and writes one connection, in clear or through TLS.
class Stream {
 public:
  Stream(common::Conn& conn, SSL* ssl) : conn_(conn), ssl_(ssl) {}

  // Appends what arrives to buf; false at the end of the stream or on error.
  bool ReadSome(std::string& buf) {
    char chunk[4096];
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    auto n = conn_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk), sizeof(chunk)));
    if (!n) return false;
    buf.append(chunk, *n);
    return true;
  }

  bool Write(const std::string& data) {
    if (ssl_ != nullptr) {
      // A short write counts as failure, since only a result equal to the whole size returns true.
      return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
             static_cast<int>(data.size());
    }
    return static_cast<bool>(conn_.Write(data));
  }

 private:
  common::Conn& conn_;
  SSL* ssl_;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t");
  // A line of only blanks gives an empty string; "  a b " gives a=2, b=4 and so "a b".
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Parses one request from the front of buf once it is complete.
bool TakeRequest(std::string& buf, Request& req) {
  // Until the blank line arrives nothing is consumed, so the caller reads more and calls again on
  // the grown buffer.
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = buf.substr(0, end);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // The request line is split at its first two spaces: for "GET /a?b=1 HTTP/1.1", sp1=3 and
  // sp2=10, so the target is "/a?b=1" and the path is "/a".
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  req.headers.clear();
  // Each pass takes the text between two CRLFs; lines without a colon are skipped, and a repeated
  // header name keeps its last value.
  while (line_end != std::string::npos) {
    const size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(
        line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      req.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    line_end = next;
  }
  // Without Content-Length the body is empty; a non-numeric value also parses as 0.
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  // With end=20 and length 5, the buffer must hold at least 29 bytes; otherwise the head is parsed
  // again on the next call.
  if (buf.size() < end + 4 + length) return false;
  req.body = buf.substr(end + 4, length);
  // Only this request's bytes are removed, so a pipelined request behind it stays for the next
  // call.
  buf.erase(0, end + 4 + length);
  return true;
}

}  // namespace

SslCtx MakeSelfSignedContext() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // Valid from an hour back to a day ahead, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());

  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  // The context holds its own references after the use calls, so the local ones are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler, SSL_CTX* tls)
    : handler_(std::move(handler)), tls_(tls) {
  auto l = common::Listener::Listen("127.0.0.1:0");
  if (!l) std::abort();
  listener_ = std::move(*l);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // Closing the listener makes Accept fail, so AcceptLoop returns and can be joined.
  listener_->Close();
  accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& c : conns_) c->Shutdown();
    // Workers are joined after the lock is released, because Serve takes mu_ to record requests
    // and would block forever against a join made under it.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string ScriptedHttpServer::Addr() const {
  return "127.0.0.1:" + std::to_string(listener_->Port());
}

std::vector<Request> ScriptedHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

int ScriptedHttpServer::Accepts() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(conns_.size());
}

void ScriptedHttpServer::AcceptLoop() {
  while (true) {
    auto c = listener_->Accept();
    if (!c) return;  // closed
    std::shared_ptr<common::Conn> conn(std::move(*c));
    std::lock_guard lk(mu_);
    // A connection accepted after the destructor set stopping_ is dropped unserved.
    if (stopping_) return;
    conns_.push_back(conn);
    // Taken after the push, so the first connection gets 1, matching Request::connection.
    const int index = static_cast<int>(conns_.size());
    workers_.emplace_back([this, conn, index] { Serve(conn, index); });
  }
}

void ScriptedHttpServer::Serve(std::shared_ptr<common::Conn> conn, int index) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, conn->fd());
    // A failed handshake closes the connection without recording any request.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      conn->Shutdown();
      return;
    }
  }
  Stream stream(*conn, ssl);
  std::string buf;
  Request req;
  bool open = true;
  while (open) {
    // If the stream ends mid-request, the partial bytes are dropped and the connection closes.
    while (!TakeRequest(buf, req)) {
      if (!stream.ReadSome(buf)) {
        open = false;
        break;
      }
    }
    if (!open) break;
    req.connection = index;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    // The handler runs outside the lock, so it may itself call Requests() or Accepts().
    const Reply reply = handler_(req);
    const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                            " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    open = stream.Write(out);
  }
  if (ssl != nullptr) SSL_free(ssl);
  conn->Shutdown();
}

void Script::Add(const std::string& path, int status, std::string body) {
  std::lock_guard lk(mu_);
  replies_[path].push_back(Reply{status, std::move(body)});
}

Reply Script::operator()(const Request& req) {
  std::lock_guard lk(mu_);
  auto it = replies_.find(req.path);
  if (it == replies_.end() || it->second.empty()) return Reply{404, "{}"};
  Reply r = it->second.front();
  // The last reply stays: after Add 500 then Add 200, the path answers 500, 200, 200 and so on.
  if (it->second.size() > 1) it->second.pop_front();
  return r;
}

}  // namespace testhttp
