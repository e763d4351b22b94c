#include "desktop/shell/assets.h"

#include "base/gostr.h"

namespace vorlan::desktop::shell {

std::string ContentTypeFor(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : base::ToLowerASCII(name.substr(dot + 1));
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"json", "application/json"},
      {"svg", "image/svg+xml"},             {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                 {"webp", "image/webp"},
      {"ico", "image/x-icon"},              {"woff", "font/woff"},
      {"woff2", "font/woff2"},              {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},         {"txt", "text/plain; charset=utf-8"},
      {"map", "application/json"}};
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

Handler AssetServer(const Bundle& files) {
  return [&files](const Request& req, Response& resp) {
    std::string path = req.path;
    if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
    if (path.empty() || path.back() == '/') path += "index.html";
    std::string key = path.substr(1);
    auto it = files.find(key);
    if (it == files.end() || path.find("/../") != std::string::npos) {
      resp.status = 404;
      resp.headers["Content-Type"] = "text/plain; charset=utf-8";
      resp.body = "404 page not found\n";
      return;
    }
    resp.status = 200;
    resp.headers["Content-Type"] = ContentTypeFor(key);
    resp.body.assign(it->second.data(), it->second.size());
  };
}

}  // namespace vorlan::desktop::shell
