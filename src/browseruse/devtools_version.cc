/*
 * Asks a browser's DevTools endpoint for its version document and reads the socket address out of
 * it. GetDevToolsVersion builds the address, sends the GET and keeps status and body without
 * judging them; SocketURL parses the body when the caller asks. Failures thus show in three
 * places: the returned error, body_error and SocketURL's result.
 */
#include "browseruse/devtools_version.h"

#include "base/gostr.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "http/transport/transport.h"
#include "http/transport/url.h"

namespace vorlan::browseruse {

const base::Error kNoDevToolsSocket("no webSocketDebuggerUrl");

namespace {

constexpr std::string_view kVersionPath = "/json/version";

// "/" and "" both become "/json/version", and "/json/version/" only loses its slash, so applying
// this twice changes nothing.
std::string withVersionPath(std::string path) {
  while (path.ends_with("/")) path.pop_back();
  if (!path.ends_with(kVersionPath)) path += kVersionPath;
  return path;
}

}  // namespace

std::string DevToolsVersionURL(std::string_view endpoint) {
  // On the path, so that a query stays where it was.
  if (auto parsed = http::transport::ParseURL(endpoint)) {
    http::transport::URL u = *parsed;
    u.path = withVersionPath(u.path);
    // raw_path belongs to the path before the change; cleared, it cannot disagree with the new
    // one.
    u.raw_path.clear();
    return u.String();
  }
  return withVersionPath(std::string(endpoint));
}

base::Result<std::string> DevToolsVersion::SocketURL() const {
  auto doc = base::ParseJSON(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(*doc), "map[string]interface {}"));
  }
  auto it = doc->find("webSocketDebuggerUrl");
  // The type is tested before get, which throws on a value that is not a string.
  if (it == doc->end() || !it->is_string() || it->get<std::string>().empty()) return base::Fail(kNoDevToolsSocket);
  return it->get<std::string>();
}

base::Result<DevToolsVersion> GetDevToolsVersion(const base::Context& ctx, std::string_view endpoint,
                                                 const DevToolsAsk& ask) {
  DevToolsVersion out;
  out.url = DevToolsVersionURL(endpoint);
  http::transport::Request request;
  request.method = "GET";
  request.url = out.url;
  request.ctx = ctx;
  for (const auto& [name, value] : ask.headers) request.headers.Set(name, value);
  http::transport::HTTPClient client;
  client.timeout = ask.timeout;
  auto response = client.Do(request);
  if (!response) return std::unexpected(response.error());
  out.status = response->status_code;
  auto body = response->body->ReadAll();
  response->body->Close();
  if (body) {
    out.body = std::move(*body);
  } else {
    // A reply whose body broke off is still a result: status stays usable and body stays empty.
    out.body_error = body.error();
  }
  return out;
}

}  // namespace vorlan::browseruse
