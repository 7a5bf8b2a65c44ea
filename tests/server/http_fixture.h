// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients, on the
// project's own listener and connection types, optionally behind TLS with a
// self-signed certificate made here.
//
// Every accepted connection is served by a thread of its own, request after
// request (the server keeps connections open, so a client that reused one
// would show fewer accepts than requests). Each request is recorded and
// answered by the handler. The destructor stops and joins everything.
#pragma once

#include <openssl/ssl.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/conn.h"

namespace testhttp {

struct Request {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // target before '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on
};

struct Reply {
  int status = 200;
  std::string body;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A TLS server context with a fresh self-signed P-256 certificate for
// "127.0.0.1" (subject and IP subject-alternative name).
SslCtx MakeSelfSignedContext();

class ScriptedHttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // tls: null for plain HTTP; otherwise kept alive by the caller.
  explicit ScriptedHttpServer(Handler handler, SSL_CTX* tls = nullptr);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string Addr() const;  // "127.0.0.1:<port>"
  std::vector<Request> Requests() const;
  int Accepts() const;

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<common::Conn> conn, int index);

  Handler handler_;
  SSL_CTX* tls_;
  std::unique_ptr<common::Listener> listener_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<common::Conn>> conns_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::thread accept_thread_;  // last: starts once the rest exists
};

// Answers by path: the replies added for a path are given in turn and the
// last one repeats; a path without replies gets 404 "{}". Thread-safe.
class Script {
 public:
  void Add(const std::string& path, int status, std::string body);
  Reply operator()(const Request& req);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Reply>> replies_;
};

}  // namespace testhttp
