/*
 * Turns parsed HTTP requests into Request records and builds response heads as text. For a
 * CapturedBody, the parser drives the reader through init, then Take for each buffer, then finish.
 * Whether the body is kept or only hashed is settled once in init, and the later steps follow the
 * sunk flag. Capture belongs after finish, because a sunk body has no digest until then.
 */
#include "testing/wire.h"

#include <openssl/evp.h>

#include <boost/beast/http/status.hpp>

#include "base/hex.h"

namespace vorlan::testing::detail {

namespace http = boost::beast::http;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so decoded output is not looked at again: "%2B" gives 2 * 16 + 11 =
// 43, a literal '+', not a space. In "%zz" or a trailing "%4" the '%' is copied as it is and the
// scan goes on with the next character.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would not end.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Splitting comes before unescaping, so an escaped '&' or '=' stays part of its key or value.
    // "a=1&a=2&b" gives a: ["1", "2"] and b: [""].
    std::string key = Unescape(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(piece.substr(eq + 1));
    out[key].push_back(std::move(value));
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->ctx != nullptr) EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t n) {
  if (state_->ctx != nullptr) EVP_DigestUpdate(state_->ctx, data, n);
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty string means no digest could be made; a context that failed to allocate also ends
  // here, since Update skips it.
  if (state_->ctx == nullptr || EVP_DigestFinal_ex(state_->ctx, digest, &n) != 1) return "";
  return base::HexEncode(digest, n);
}

void CapturedBody::reader::init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
  ec = {};
  if (body_.sink_for && head_) {
    auto [method, target] = head_();
    body_.sunk = body_.sink_for(method, target);
  }
  // A sunk body returns before the length check, so limit does not apply to it.
  if (body_.sunk) {
    body_.hash = std::make_shared<Sha256>();
    return;
  }
  if (length) {
    // A declared length over the limit is refused before reserve, so it can't cause a huge
    // allocation.
    if (*length > body_.limit) {
      ec = http::error::body_limit;
      return;
    }
    body_.kept.reserve(static_cast<std::size_t>(*length));
  }
}

bool CapturedBody::reader::Take(const char* data, std::size_t n, boost::system::error_code& ec) {
  ec = {};
  if (body_.sunk) {
    body_.hash->Update(data, n);
  } else {
    // Catches bodies that came without a declared length. With limit 10 and size 8, a buffer of 3
    // bytes is refused whole and size stays 8.
    if (body_.size + n > body_.limit) {
      ec = http::error::body_limit;
      return false;
    }
    body_.kept.append(data, n);
  }
  body_.size += n;
  return true;
}

void CapturedBody::reader::finish(boost::system::error_code& ec) {
  ec = {};
  if (body_.sunk && body_.hash) {
    body_.sha256 = body_.hash->HexDigest();
    body_.hash.reset();
  }
}

namespace {

template <class Message>
Request CaptureHead(const Message& req, int connection) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  // Without a '?', q is npos and the whole target becomes the path. The path is not unescaped.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.query = ParseQuery(r.raw_query);
  for (const auto& field : req) {
    r.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  r.connection = connection;
  return r;
}

}  // namespace

Request Capture(const BeastRequest& req, int connection) {
  Request r = CaptureHead(req, connection);
  r.body = req.body();
  r.body_size = r.body.size();
  return r;
}

Request Capture(const SinkableRequest& req, int connection) {
  Request r = CaptureHead(req, connection);
  const CapturedBody::value_type& body = req.body();
  if (body.sunk) {
    r.body_sha256 = body.sha256;
  } else {
    r.body = body.kept;
  }
  // Take counts the bytes in both modes, so this is the true size even when body is empty.
  r.body_size = body.size;
  return r;
}

bool BodilessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string ResponseHead(int status, const Headers& headers, std::optional<std::uint64_t> content_length,
                         bool chunked) {
  auto beast_reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  std::string_view reason(beast_reason.data(), beast_reason.size());
  // Beast's placeholder for a code it has no name for; the number itself is still sent unchanged.
  if (reason == "<unknown-status>") reason = "Unknown";
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [name, value] : headers.All()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (chunked && !headers.Has("Transfer-Encoding")) out += "Transfer-Encoding: chunked\r\n";
  if (content_length && !BodilessStatus(status) && !headers.Has("Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", *content_length);
  }
  out += "\r\n";
  return out;
}

}  // namespace vorlan::testing::detail
