// Marks on model requests toward the inference gateway: the tag and identity
// headers, the request's `user` field and the user-agent text.
//
// Plain functions over values; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/tristate.h"
#include "http/transport/request_option.h"

namespace vorlan::context {

using http::transport::RequestOptions;

// Trimmed tags, blanks and later duplicates dropped, as one "Vorlan-Tags"
// option; the options unchanged when no tag remains.
RequestOptions WithVorlanTags(RequestOptions opts, const std::vector<std::string>& tags);
// Each appends one option setting its header to the trimmed value, or leaves
// the options unchanged when the value is blank.
RequestOptions WithVorlanOriginHeader(RequestOptions opts, std::string_view origin);
RequestOptions WithVorlanProjectHeader(RequestOptions opts, std::string_view project_id);
RequestOptions WithVorlanSubagentHeader(RequestOptions opts, std::string_view subagent_id);

// Fills a request's `user` field: cleared when omit is set (provider
// subscription routes), else set to the trimmed user id unless it already
// holds a text. A null field pointer does nothing.
void ApplyUserToResponseParams(base::Tristate<std::string>* user, std::string_view user_id, bool omit);
template <class Params>
void ApplyUserToResponseParams(Params* params, std::string_view user_id, bool omit) {
  if (params != nullptr) ApplyUserToResponseParams(&params->user, user_id, omit);
}

// "Vorlan CLI/<version> (linux; <kernel release>) <client library token>".
std::string BuildUserAgent(std::string_view client_version);
// The same with the kernel release given, for callers that already have it.
std::string BuildUserAgentWithRelease(std::string_view client_version, std::string_view os_release);
// The kernel release from uname(2), or "".
std::string OSVersion();

}  // namespace vorlan::context
