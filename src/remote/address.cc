#include "remote/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/gostr.h"
#include "http/transport/url.h"
#include "websocket/url.h"

namespace vorlan::remote {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

base::Result<std::string> WebsocketURL(std::string_view base, std::string_view path,
                                       const std::map<std::string, std::string>& query) {
  return websocket::WebsocketURL(base, path, query);
}

std::string DefaultRemoteWorkingDir(std::string_view repoPath) {
  std::string_view p = repoPath;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? std::string(".") : std::string(p);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<void> CheckCredentialedDial(std::string_view url) {
  auto parsed = http::transport::ParseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->scheme == "wss") return {};
  const std::string host = parsed->Hostname();
  if (parsed->scheme == "ws" && IsLoopbackHost(host)) return {};
  return std::unexpected(
      base::Error(fmt::format("refusing unencrypted websocket to non-loopback host {}", base::GoQuote(host))));
}

}  // namespace vorlan::remote
