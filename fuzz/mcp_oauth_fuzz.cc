// What OAuth discovery and the token store read from outside: a
// WWW-Authenticate header value, metadata documents and the token file. The
// input's text before a NUL byte is the header value, the rest the JSON.
#include "base/json.h"
#include "fuzz/fuzz_input.h"
#include "mcp/oauth_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const auto parts = fuzz::SplitAtNul(fuzz::Text(data, size));
  (void)mcp::parseResourceMetadataFromWWWAuthenticate(parts.first);
  if (auto j = base::ParseJSON(parts.rest)) {
    (void)mcp::decodeProtectedResourceMeta(*j);
    (void)mcp::decodeAuthServerMeta(*j);
  }
  if (auto t = mcp::UnmarshalOAuthTokens(parts.rest)) (void)mcp::MarshalOAuthTokens(*t);
  (void)mcp::canonicalMCPResource(std::string(parts.first));
  return 0;
}
