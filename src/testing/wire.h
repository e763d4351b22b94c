// Private to src/testing: HTTP wire helpers both servers use.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/script.h"

namespace vorlan::testing::detail {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A running SHA-256 (OpenSSL's), for bodies counted but not kept.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, std::size_t n);
  std::string HexDigest();  // ends the hash

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A request body for the HTTP server's parser: kept whole, or, when
// sink_for says so once the header is in, only counted and hashed.
struct CapturedBody {
  struct value_type {
    // Asked with the method and target when the body begins.
    std::function<bool(std::string_view method, std::string_view target)> sink_for;
    std::uint64_t limit = 0;  // of a kept body
    std::string kept;
    bool sunk = false;
    std::uint64_t size = 0;
    std::shared_ptr<Sha256> hash;  // while a sunk body arrives
    std::string sha256;            // hex, once a sunk body has ended
  };

  class reader {
   public:
    // The header is still empty here; it is read when the body begins.
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& h, value_type& body) : body_(body) {
      if constexpr (isRequest) {
        head_ = [&h] {
          auto method = h.method_string();
          auto target = h.target();
          return std::pair<std::string, std::string>(std::string(method.data(), method.size()),
                                                     std::string(target.data(), target.size()));
        };
      }
    }
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec);
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b(*it);
        if (!Take(static_cast<const char*>(b.data()), b.size(), ec)) return total;
        total += b.size();
      }
      return total;
    }
    void finish(boost::system::error_code& ec);

   private:
    bool Take(const char* data, std::size_t n, boost::system::error_code& ec);
    // The method and target of the header being parsed, which outlives the reader.
    std::function<std::pair<std::string, std::string>()> head_;
    value_type& body_;
  };
};

using SinkableRequest = boost::beast::http::request<CapturedBody>;

Request Capture(const BeastRequest& req, int connection);
// A sunk body leaves body empty and sets body_size and body_sha256.
Request Capture(const SinkableRequest& req, int connection);

// Go's url.ParseQuery without its error: pieces split on '&', '+' is a space,
// malformed escapes are kept as written.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw);

// Status line and header block, ending in the blank line. Content-Length or
// chunked framing is added unless headers already name it.
std::string ResponseHead(int status, const Headers& headers, std::optional<std::uint64_t> content_length,
                         bool chunked);

// Statuses that never carry a body.
bool BodilessStatus(int status);

}  // namespace vorlan::testing::detail
