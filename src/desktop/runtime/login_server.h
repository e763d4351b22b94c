// The one-shot HTTP/1.1 server of the browser sign-in: it listens on
// 127.0.0.1 only (a port the system picks), hands each request to one
// handler and answers it, one request per connection.
//
// Threads: Serve runs the server on the caller's thread (the sign-in's
// serving task) and every handler call happens there; Shutdown may be
// called from any thread, any number of times.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace vorlan::desktop::app {

struct loginRequest {
  std::string method;
  std::string target;  // path and query as sent
};

struct loginResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

class loginCallbackServer {
 public:
  using Handler = std::function<void(const loginRequest&, loginResponse&)>;

  // Binds 127.0.0.1:0 and listens.
  static base::Result<std::shared_ptr<loginCallbackServer>> Listen();
  ~loginCallbackServer();
  loginCallbackServer(const loginCallbackServer&) = delete;
  loginCallbackServer& operator=(const loginCallbackServer&) = delete;

  // "127.0.0.1:P".
  std::string Address() const;
  // Serves until Shutdown: no error then; an accept failure ends serving
  // with that error.
  base::Result<void> Serve(Handler handler);
  // Stops accepting at once and lets the requests already being answered
  // finish, waiting at most limit before every connection is dropped.
  void Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit loginCallbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlan::desktop::app
