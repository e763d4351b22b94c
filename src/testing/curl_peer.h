// Private to this folder's tests: libcurl as an independent HTTP client for the
// servers, run on its own thread so a test can watch a body arrive.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlan::testing {

struct CurlRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::string ca_file;
  std::string ca_pem;
  // The caller owns this handle: Run does not clean it up, and no two transfers may use it at the
  // same time.
  CURL* reuse = nullptr;  // an easy handle kept between requests (connection reuse)
  std::chrono::milliseconds timeout{10000};
};

struct CurlResult {
  CURLcode code = CURLE_OK;
  std::string error;
  // Stays 0 when no response arrived, for example after a refused connection.
  long status = 0;
  std::string head;  // the raw header block(s)
  std::string body;
};

// A transfer on its own thread. Body() and WaitBody() show what has arrived.
class CurlTransfer {
 public:
  explicit CurlTransfer(CurlRequest req) : req_(std::move(req)) {
    // Started in the constructor's body, when every member Run touches is already built. The
    // thread holds this, so the object must stay where it is until Join.
    thread_ = std::thread([this] { Run(); });
  }
  ~CurlTransfer() { Join(); }

  // Waits until the body received so far satisfies pred or the transfer ends.
  bool WaitBody(const std::function<bool(const std::string&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it must not call Body() or another method that locks. It is
    // asked once more after the wait, because the transfer's end alone does not count as success:
    // a finished body that never matched gives false.
    return cv_.wait_for(lock, timeout, [&] { return pred(result_.body) || done_; }) && pred(result_.body);
  }
  bool WaitDone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  std::string Body() {
    std::lock_guard lock(mu_);
    return result_.body;
  }
  CurlResult Join() {
    // After the join nothing writes result_, so it is read without the lock. A second call skips
    // the join and returns the same result, which lets the destructor follow an explicit Join.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    {
      std::lock_guard lock(self->mu_);
      self->result_.body.append(data, size * n);
    }
    self->cv_.notify_all();
    // libcurl aborts the transfer when a callback reports fewer bytes than it was handed.
    return size * n;
  }
  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    // No notification here: the waiters look at the body and done_, neither of which a header
    // changes.
    std::lock_guard lock(self->mu_);
    self->result_.head.append(data, size * n);
    return size * n;
  }

  void Run() {
    CURL* curl = req_.reuse ? req_.reuse : curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& h : req_.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    // CURLOPT_CUSTOMREQUEST changes just the method's word. Without NOBODY libcurl would still
    // expect the body that a HEAD response announces but does not send.
    if (req_.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (req_.body) {
      // libcurl keeps this pointer without copying, so the bytes must outlive the transfer, as
      // req_ does. The explicit size allows zero bytes inside the body.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req_.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body->size()));
    }
    if (!req_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req_.ca_file.c_str());
    curl_blob blob{};
    if (!req_.ca_pem.empty()) {
      blob.data = req_.ca_pem.data();
      blob.len = req_.ca_pem.size();
      blob.flags = CURL_BLOB_COPY;
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which is required when transfers run on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Connects straight to the server even if the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The list is detached before it is freed, or a reused handle would keep a dangling pointer to
    // it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (!req_.reuse) curl_easy_cleanup(curl);
    {
      std::lock_guard lock(mu_);
      result_.code = code;
      // errbuf stays empty when libcurl had nothing to add. error is therefore filled on success
      // too; test code, not error.
      result_.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
      result_.status = status;
      // Set under the same lock as the fields above, so a waiter that sees done_ also sees the
      // final code and status.
      done_ = true;
    }
    cv_.notify_all();
  }

  CurlRequest req_;
  std::mutex mu_;
  std::condition_variable cv_;
  CurlResult result_;  // guarded by mu_
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

// The temporary lives until the end of the expression, so Join has copied the result before it is
// destroyed.
inline CurlResult Fetch(CurlRequest req) { return CurlTransfer(std::move(req)).Join(); }

}  // namespace vorlan::testing
