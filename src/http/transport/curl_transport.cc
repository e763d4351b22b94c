// One curl multi handle per transport, driven by its own io thread. Other
// threads never touch a curl handle: they post commands (add, abort, unpause)
// to the io thread and wake it with curl_multi_wakeup. Each transfer hands its
// header block and body bytes to the requesting threads through its own
// mutex-guarded state.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/gostr.h"
#include "http/transport/transport.h"

namespace vorlan::http::transport {

const base::Error kBodyClosed("http: read on closed response body");
const base::Error kConnectionRefused("connection refused");

namespace {

// A body holds at most this much unread before its transfer is paused.
constexpr size_t kPauseAt = 4u << 20;
constexpr long kReceiveBuffer = 512 * 1024;
const base::Error kTransportClosed("http: transport closed");

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Parsed extra trust roots, shared by the transfers that use them.
struct Roots {
  std::string pem;
  std::vector<X509*> certs;
  ~Roots() {
    for (X509* c : certs) X509_free(c);
  }
};

std::shared_ptr<const Roots> ParseRoots(std::string pem) {
  auto roots = std::make_shared<Roots>();
  roots->pem = std::move(pem);
  BIO* bio = BIO_new_mem_buf(roots->pem.data(), static_cast<int>(roots->pem.size()));
  if (bio == nullptr) return roots;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    roots->certs.push_back(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return roots;
}

struct GlobalRoots {
  std::mutex mu;
  std::string pem;  // guarded by mu
};
GlobalRoots& ProcessRoots() {
  static GlobalRoots* roots = new GlobalRoots;
  return *roots;
}

CURLcode AddRootsToContext(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const Roots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : roots->certs) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  return CURLE_OK;
}

struct Transfer {
  // Set up before the transfer is posted; afterwards the io thread's alone.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string upload;
  BodyReader reader;
  std::shared_ptr<const Roots> roots;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<base::TimerHandle> on_done;
  base::Context ctx;

  // Header parsing, io thread only.
  int block_code = 0;
  std::string block_status;
  Headers block_headers;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool headers_ready = false;
  int status_code = 0;
  std::string status;
  Headers headers;
  std::string pending;  // received, not yet taken by the reader
  bool paused = false;  // the io thread refused bytes; the reader must unpause
  bool reader_waiting = false;
  // While the reader waits with nothing buffered, bytes go straight into its
  // buffer, saving the copy through pending.
  char* direct_buf = nullptr;
  size_t direct_cap = 0;
  size_t direct_n = 0;
  bool finished = false;
  std::optional<base::Error> error;
  bool closed = false;  // the reader closed the body
};

enum class Op { kAdd, kAbort, kUnpause };
struct Command {
  Op op;
  std::shared_ptr<Transfer> transfer;
  std::optional<base::Error> reason;
};

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// The retry policy and the error classifiers read a failure by the phrase
// Go's net package would have used, so each failure starts with it and keeps
// curl's own text after it.
std::string FailureText(CURLcode code, int os_errno, const std::string& text) {
  std::string_view phrase;
  if (code == CURLE_OPERATION_TIMEDOUT && text.find("SSL") != std::string::npos) {
    return "tls handshake timeout: " + text;
  }
  switch (os_errno) {
    case ECONNREFUSED: phrase = "connection refused"; break;
    case ECONNRESET: phrase = "connection reset by peer"; break;
    case EPIPE: phrase = "broken pipe"; break;
    case ETIMEDOUT: phrase = "i/o timeout"; break;
    default: break;
  }
  if (phrase.empty()) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: phrase = "no such host"; break;
      case CURLE_COULDNT_CONNECT: phrase = "connection refused"; break;
      case CURLE_OPERATION_TIMEDOUT: phrase = "i/o timeout"; break;
      case CURLE_PARTIAL_FILE: phrase = "unexpected EOF"; break;
      case CURLE_GOT_NOTHING: phrase = "EOF"; break;
      default: break;
    }
  }
  if (phrase.empty()) return text;
  return std::string(phrase) + ": " + text;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->block_headers = Headers();
    t->block_code = 0;
    t->block_status.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string rest = Trim(line.substr(sp + 1));
      t->block_code = std::atoi(rest.c_str());
      size_t sp2 = rest.find(' ');
      std::string reason = sp2 == std::string::npos ? "" : Trim(rest.substr(sp2 + 1));
      if (reason.empty()) reason = std::string(StatusText(t->block_code));
      t->block_status = std::to_string(t->block_code) + (reason.empty() ? "" : " " + reason);
    }
    return size * n;
  }
  std::string trimmed = Trim(line);
  if (trimmed.empty()) {
    // The end of a header block; interim (1xx) blocks are dropped, and
    // trailers after the final block are not kept.
    if (t->block_code >= 100 && t->block_code < 200) return size * n;
    std::lock_guard<std::mutex> lock(t->mu);
    if (!t->headers_ready) {
      t->headers_ready = true;
      t->status_code = t->block_code;
      t->status = t->block_status;
      t->headers = std::move(t->block_headers);
      t->cv.notify_all();
    }
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
    t->block_headers.Add(trimmed.substr(0, colon), Trim(std::string_view(trimmed).substr(colon + 1)));
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * n;
  size_t len = total;
  std::lock_guard<std::mutex> lock(t->mu);
  if (t->closed) return 0;
  if (t->pending.size() >= kPauseAt) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->direct_buf != nullptr && t->direct_n == 0 && t->pending.empty()) {
    size_t take = std::min(len, t->direct_cap);
    std::memcpy(t->direct_buf, data, take);
    t->direct_n = take;
    data += take;
    len -= take;
  }
  t->pending.append(data, len);
  if (t->reader_waiting) t->cv.notify_all();
  return total;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->reader(buf, size * n);
  if (!got) {
    std::lock_guard<std::mutex> lock(t->mu);
    if (!t->error) t->error = base::Error("read request body", got.error());
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

class Engine {
 public:
  explicit Engine(std::shared_ptr<const Roots> own_roots) : own_roots_(std::move(own_roots)) {
    GlobalInit();
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Loop(); });
  }

  ~Engine() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  // False when the engine is stopping; the command was not taken.
  bool Post(Command command) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return false;
      queue_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
    return true;
  }

  std::shared_ptr<const Roots> RootsFor() {
    std::string global;
    {
      auto& g = ProcessRoots();
      std::lock_guard<std::mutex> lock(g.mu);
      global = g.pem;
    }
    if (global.empty()) return own_roots_->certs.empty() ? nullptr : own_roots_;
    std::lock_guard<std::mutex> lock(mu_);
    std::string all = own_roots_->pem + "\n" + global;
    if (!merged_roots_ || merged_roots_->pem != all) merged_roots_ = ParseRoots(all);
    return merged_roots_;
  }

 private:
  void Loop() {
    std::vector<Command> commands;
    for (;;) {
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mu_);
        commands.swap(queue_);
        stop = stopping_;
      }
      for (auto& c : commands) Handle(c);
      commands.clear();
      if (stop) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        CURLcode code = msg->data.result;
        std::optional<base::Error> err;
        if (code != CURLE_OK) {
          std::string text = t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(code);
          long os_errno = 0;
          curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
          std::string failure = FailureText(code, static_cast<int>(os_errno), text);
          if (failure.rfind("connection refused: ", 0) == 0) {
            err = base::Error::Wrapped(std::move(failure), kConnectionRefused);
          } else {
            err = base::Error(std::move(failure));
          }
        }
        Finish(t, std::move(err));
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    while (!active_.empty()) Finish(active_.begin()->second, kTransportClosed);
  }

  void Handle(Command& c) {
    auto& t = c.transfer;
    switch (c.op) {
      case Op::kAdd:
        active_[t->easy] = t;
        curl_multi_add_handle(multi_, t->easy);
        break;
      case Op::kAbort:
        if (IsActive(t)) Finish(t, c.reason);
        break;
      case Op::kUnpause:
        if (IsActive(t)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        break;
    }
  }

  // An abort or unpause may arrive after its transfer finished, and curl may
  // have handed the freed handle's address to a newer transfer; the handle
  // alone does not say whose command it is.
  bool IsActive(const std::shared_ptr<Transfer>& t) const {
    if (t->easy == nullptr) return false;
    auto it = active_.find(t->easy);
    return it != active_.end() && it->second == t;
  }

  void Finish(std::shared_ptr<Transfer> t, std::optional<base::Error> err) {
    active_.erase(t->easy);
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    std::shared_ptr<base::TimerHandle> on_done;
    std::lock_guard<std::mutex> lock(t->mu);
    on_done = std::move(t->on_done);
    if (on_done) on_done->Stop();
    t->finished = true;
    // A failing upload reader recorded its own error first.
    if (!t->error) {
      if (err) {
        t->error = std::move(err);
      } else if (!t->headers_ready) {
        t->error = base::Error("http: server closed the connection without a response");
      }
    }
    t->cv.notify_all();
  }

  std::shared_ptr<const Roots> own_roots_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<Command> queue_;
  bool stopping_ = false;
  std::shared_ptr<const Roots> merged_roots_;
  // io thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

class CurlBody : public Body {
 public:
  CurlBody(std::shared_ptr<Transfer> t, std::weak_ptr<Engine> engine)
      : t_(std::move(t)), engine_(std::move(engine)) {}
  ~CurlBody() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    std::lock_guard<std::mutex> read_lock(read_mu_);
    if (off_ == local_.size()) {
      bool unpause = false;
      {
        std::unique_lock<std::mutex> lock(t_->mu);
        for (;;) {
          if (t_->closed) return base::Fail(kBodyClosed);
          if (t_->direct_n > 0) {
            size_t got = t_->direct_n;
            t_->direct_n = 0;
            return got;
          }
          if (!t_->pending.empty()) {
            local_.clear();
            off_ = 0;
            local_.swap(t_->pending);
            unpause = t_->paused;
            t_->paused = false;
            break;
          }
          if (t_->finished) {
            if (t_->error) return base::Fail(*t_->error);
            return 0;
          }
          t_->reader_waiting = true;
          t_->direct_buf = buf;
          t_->direct_cap = n;
          t_->cv.wait(lock);
          t_->direct_buf = nullptr;
          t_->reader_waiting = false;
        }
      }
      if (unpause) {
        if (auto e = engine_.lock()) e->Post({Op::kUnpause, t_, std::nullopt});
      }
    }
    size_t take = std::min(n, local_.size() - off_);
    std::memcpy(buf, local_.data() + off_, take);
    off_ += take;
    return take;
  }

  void Close() override {
    bool abort = false;
    {
      std::lock_guard<std::mutex> lock(t_->mu);
      if (t_->closed) return;
      t_->closed = true;
      abort = !t_->finished;
      t_->cv.notify_all();
    }
    if (abort) {
      if (auto e = engine_.lock()) e->Post({Op::kAbort, t_, kBodyClosed});
    }
  }

 private:
  std::shared_ptr<Transfer> t_;
  std::weak_ptr<Engine> engine_;
  std::mutex read_mu_;
  // Guarded by read_mu_: bytes taken from the transfer, not yet read.
  std::string local_;
  size_t off_ = 0;
};

bool IsBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

base::Result<void> Configure(Transfer& t, const Request& r) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (t.roots) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, AddRootsToContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.roots.get());
    // A cached store would be shared with transfers that trust other roots.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }

  const std::string& m = r.method.empty() ? std::string("GET") : r.method;
  for (char c : m) {
    if (c <= ' ' || c >= 127 || c == '(' || c == ')' || c == ',' || c == '/' || c == ':' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"') {
      return base::Fail("net/http: invalid method {}", base::GoQuote(m));
    }
  }
  bool has_body = r.body_reader || !r.body.empty() || IsBodyMethod(m);
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (r.body_reader) {
      t.reader = r.body_reader;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.content_length));
    } else {
      t.upload = r.body;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.upload.data());
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // curl's own defaults (Accept, Expect, a form Content-Type) are withdrawn
  // unless the caller set them.
  // Owned here until the transfer takes it, so a rejected header frees it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
  auto append = [&](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(grown);
    }
  };
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!r.headers.Has(name)) append(std::string(name) + ":");
  }
  if (r.body_reader && r.content_length < 0 && !r.headers.Has("Transfer-Encoding")) {
    append("Transfer-Encoding: chunked");
  }
  for (const auto& [name, value] : r.headers.All()) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return base::Fail("net/http: invalid header field {}", name);
    }
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  t.header_list = list.release();
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return base::Ok();
}

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options) : roots_pem_(std::move(options.extra_root_cas_pem)) {}

  base::Result<Response> RoundTrip(const Request& request) override {
    if (auto err = request.ctx.Err()) return base::Fail(*err);
    const std::shared_ptr<Engine> engine = Started();
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return base::Fail("http: cannot create a transfer");
    t->roots = engine->RootsFor();
    t->ctx = request.ctx;
    if (auto ok = Configure(*t, request); !ok) {
      curl_easy_cleanup(t->easy);
      curl_slist_free_all(t->header_list);
      return base::Fail(ok.error());
    }
    if (!engine->Post({Op::kAdd, t, std::nullopt})) {
      curl_easy_cleanup(t->easy);
      curl_slist_free_all(t->header_list);
      return base::Fail(kTransportClosed);
    }
    std::weak_ptr<Engine> weak_engine = engine;
    std::weak_ptr<Transfer> weak_t = t;
    auto on_done = request.ctx.AfterDone([weak_engine, weak_t] {
      auto e = weak_engine.lock();
      auto tr = weak_t.lock();
      if (e && tr) e->Post({Op::kAbort, tr, tr->ctx.Err()});
    });
    {
      std::lock_guard<std::mutex> lock(t->mu);
      // Stored under the lock so the io thread sees it once it finishes.
      if (!t->finished) t->on_done = on_done;
    }

    std::unique_lock<std::mutex> lock(t->mu);
    t->cv.wait(lock, [&] { return t->headers_ready || t->finished; });
    if (!t->headers_ready) return base::Fail(*t->error);
    Response response;
    response.status_code = t->status_code;
    response.status = t->status;
    response.headers = t->headers;
    lock.unlock();
    response.body = std::make_unique<CurlBody>(t, engine);
    return response;
  }

 private:
  // The engine (libcurl's global set-up and the transfers' thread) starts
  // with the first request: a program makes its transport well before it
  // sends anything, and the set-up, begun on a thread of its own at the
  // program's start (SetUpAhead), has finished by then instead of holding up
  // whoever makes the transport.
  std::shared_ptr<Engine> Started() {
    std::call_once(started_, [this] { engine_ = std::make_shared<Engine>(ParseRoots(std::move(roots_pem_))); });
    return engine_;
  }

  std::string roots_pem_;
  std::once_flag started_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::jthread SetUpAhead() {
  return std::jthread([] {
    GlobalInit();
    // The first random bytes fetch and seed OpenSSL's shared generator
    // (about 2 ms); drawn here, a run's first identifiers find it ready.
    unsigned char byte = 0;
    (void)RAND_bytes(&byte, 1);
  });
}

std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> DefaultTransport() {
  // Never destroyed: bodies and wrappers may outlive static destruction order.
  static auto* transport = new std::shared_ptr<Transport>(NewCurlTransport());
  return *transport;
}

void SetExtraRootCAs(std::string pem) {
  auto& g = ProcessRoots();
  std::lock_guard<std::mutex> lock(g.mu);
  g.pem = std::move(pem);
}

}  // namespace vorlan::http::transport
