/*
 * Each With function returns a closure that owns its arguments and writes them into a
 * RequestConfig when ApplyRequestOptions runs it. The closures copy their captures out instead of
 * moving them, so one option list can be applied to several configs. JSON fields are only
 * collected at that stage; ApplyBodyFields merges them into a body as a separate step.
 */
#include "http/transport/request_option.h"

#include "base/gostr.h"
#include "http/transport/client_library.h"

namespace vorlan::http::transport {

std::string ClientLibraryToken() {
  std::string version = base::TrimSpace(kClientLibraryVersion);
  return std::string(kClientLibraryName) + "/" + (version.empty() ? "unknown" : version);
}

void RequestConfig::ApplyBodyFields(base::OrderedJson& body) const {
  if (body_fields.empty()) return;
  // A body of another JSON type is replaced, and its value is lost; with no fields to set it is
  // left alone.
  if (!body.is_object()) body = base::OrderedJson::object();
  for (const auto& [key, value] : body_fields) body[key] = base::OrderedJson(value);
}

RequestOption WithAPIKey(std::string key) {
  return [key = std::move(key)](RequestConfig& c) { c.headers.Set("Authorization", "Bearer " + key); };
}

RequestOption WithHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](RequestConfig& c) {
    c.headers.Set(name, value);
  };
}

RequestOption WithBaseURL(std::string url) {
  return [url = std::move(url)](RequestConfig& c) { c.base_url = url; };
}

RequestOption WithJSONSet(std::string key, base::Json value) {
  return [key = std::move(key), value = std::move(value)](RequestConfig& c) {
    // Erasing first keeps keys unique and moves a repeated key to the end: setting a, b, a leaves
    // b, a.
    std::erase_if(c.body_fields, [&](const auto& f) { return f.first == key; });
    c.body_fields.emplace_back(key, value);
  };
}

RequestOption WithHTTPClient(std::shared_ptr<HTTPClient> client) {
  return [client = std::move(client)](RequestConfig& c) { c.http_client = client; };
}

void ApplyRequestOptions(RequestConfig& config, const RequestOptions& options) {
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so empty entries are skipped.
    if (option) option(config);
  }
}

}  // namespace vorlan::http::transport
