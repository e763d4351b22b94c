// What the account-service operations share: a blank id refused before
// anything is sent, every other id escaped as one path segment, and one
// request decoded into its reply record. Included by the endpoint files only.
#pragma once

#include <string>
#include <string_view>

#include "base/gostr.h"
#include "http/client.h"
#include "http/transport/url.h"

namespace vorlan::http::endpoint {

// The id escaped for a path, or "<what> ID is required" when it is blank.
inline base::Result<std::string> Required(std::string_view id, std::string_view what) {
  if (base::TrimSpace(id).empty()) return base::Fail("{} ID is required", what);
  return transport::PathEscape(id);
}

// One request, under the caller's context when there is one.
template <class T>
base::Result<T> Fetch(const Client& c, const base::Context* ctx, std::string_view method, const std::string& path,
                      RequestValue body = nullptr) {
  T out{};
  auto ok = ctx != nullptr ? c.DoWithContext(*ctx, method, path, std::move(body), &out)
                           : c.Do(method, path, std::move(body), &out);
  if (!ok) return base::Fail(ok.error());
  return out;
}

}  // namespace vorlan::http::endpoint
