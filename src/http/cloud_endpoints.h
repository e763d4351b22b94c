// Pieces of the site deployment's archive upload (Client::DeployInstantSite).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "http/transport/transport.h"

namespace vorlan::http {

// Told (bytes sent, total bytes) as an upload proceeds: (0, total) before
// anything is sent, then once per read that delivered bytes, increasing.
// Called on the thread that writes the request body, one call at a time;
// a caller that shows progress hands it to its own thread.
using UploadProgress = std::function<void(int64_t sent, int64_t total)>;

// Counts what the archive reader delivers and reports it. A read that
// delivers nothing calls nobody; the end and read failures pass unchanged.
class UploadProgressReader {
 public:
  UploadProgressReader(transport::BodyReader reader, int64_t total, UploadProgress progress)
      : reader_(std::move(reader)), total_(total), progress_(std::move(progress)) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) {
    auto got = reader_(buf, n);
    if (got && *got > 0) {
      sent_ += static_cast<int64_t>(*got);
      if (progress_) progress_(sent_, total_);
    }
    return got;
  }

  int64_t Sent() const { return sent_; }

 private:
  transport::BodyReader reader_;
  int64_t sent_ = 0;
  const int64_t total_;
  UploadProgress progress_;
};

}  // namespace vorlan::http
