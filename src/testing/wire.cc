#include "testing/wire.h"

#include <boost/beast/http/status.hpp>

namespace vorlan::testing::detail {

namespace http = boost::beast::http;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key = Unescape(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(piece.substr(eq + 1));
    out[key].push_back(std::move(value));
  }
  return out;
}

Request Capture(const BeastRequest& req, int connection) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.query = ParseQuery(r.raw_query);
  for (const auto& field : req) {
    r.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  r.connection = connection;
  return r;
}

bool BodilessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string ResponseHead(int status, const Headers& headers, std::optional<std::uint64_t> content_length,
                         bool chunked) {
  auto beast_reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  std::string_view reason(beast_reason.data(), beast_reason.size());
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
