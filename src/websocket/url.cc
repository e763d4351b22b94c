#include "websocket/url.h"

#include <fmt/format.h>

#include "base/gostr.h"
#include "http/transport/url.h"

namespace vorlan::websocket {

base::Result<std::string> WebsocketURL(std::string_view base, std::string_view path,
                                       const std::map<std::string, std::string>& query) {
  const std::string trimmed = base::TrimSpace(base);
  if (trimmed.empty()) return std::unexpected(base::Error("missing base URL"));
  auto parsed = http::transport::ParseURL(trimmed);
  if (!parsed) return std::unexpected(base::Error("parse base URL", parsed.error()));
  http::transport::URL u = std::move(*parsed);
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https" || u.scheme.empty()) {
    u.scheme = "wss";
  } else if (u.scheme != "ws" && u.scheme != "wss") {
    return std::unexpected(base::Error(fmt::format("unsupported base URL scheme {}", base::GoQuote(u.scheme))));
  }
  std::string p = u.path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  u.path = p + std::string(path);
  u.raw_path.clear();
  http::transport::Values values;
  for (const auto& [k, v] : query) values.Set(k, v);
  u.raw_query = values.Encode();
  u.force_query = false;
  return u.String();
}

}  // namespace vorlan::websocket
