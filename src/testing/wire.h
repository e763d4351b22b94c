// Private to src/testing: HTTP wire helpers both servers use.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/script.h"

namespace vorlan::testing::detail {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

Request Capture(const BeastRequest& req, int connection);

// Go's url.ParseQuery without its error: pieces split on '&', '+' is a space,
// malformed escapes are kept as written.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw);

// Status line and header block, ending in the blank line. Content-Length or
// chunked framing is added unless headers already name it.
std::string ResponseHead(int status, const Headers& headers, std::optional<std::uint64_t> content_length,
                         bool chunked);

// Statuses that never carry a body.
bool BodilessStatus(int status);

}  // namespace vorlan::testing::detail
