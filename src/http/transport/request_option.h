// Edits applied, in list order, to each outgoing model request: the API key,
// headers, the base URL, top-level JSON body fields and the HTTP client. A
// later edit of the same thing wins.
//
// Options are plain functions over a RequestConfig that the request's owner
// holds; nothing here is shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "http/transport/headers.h"
#include "http/transport/transport.h"

namespace vorlan::http::transport {

struct RequestConfig {
  std::string base_url;
  Headers headers;
  // Top-level fields set on the JSON body, in the order they were set.
  std::vector<std::pair<std::string, base::Json>> body_fields;
  std::shared_ptr<HTTPClient> http_client;

  // Writes body_fields into body (an object, or made one), later ones last.
  void ApplyBodyFields(base::OrderedJson& body) const;
};

using RequestOption = std::function<void(RequestConfig&)>;
using RequestOptions = std::vector<RequestOption>;

// Authorization "Bearer " + key; an empty key still sets the header.
RequestOption WithAPIKey(std::string key);
// Replaces the header's earlier values.
RequestOption WithHeader(std::string name, std::string value);
RequestOption WithBaseURL(std::string url);
// Sets a top-level field of the JSON body.
RequestOption WithJSONSet(std::string key, base::Json value);
RequestOption WithHTTPClient(std::shared_ptr<HTTPClient> client);

void ApplyRequestOptions(RequestConfig& config, const RequestOptions& options);

}  // namespace vorlan::http::transport
