// The product token of the project's own Responses client layer, as the
// user-agent texts name it ("vorlan-responses/0.1.0"). One constant for every
// user agent, so the command-line and gateway clients cannot drift apart.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::http::transport {

inline constexpr std::string_view kClientLibraryName = "vorlan-responses";
// Bumped with the Responses client layer's wire behaviour.
inline constexpr std::string_view kClientLibraryVersion = "0.1.0";

// "name/version", the version "unknown" when it is blank.
std::string ClientLibraryToken();

}  // namespace vorlan::http::transport
