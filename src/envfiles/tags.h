// Private to the package: the three forms a tag takes.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::envfiles::internal {

// Trimmed, "@quon/" dropped.
std::string UserFacingTag(std::string_view tag);
// The key of EnvironmentSizes: the user-facing tag, "default" when empty.
std::string StoredTag(std::string_view tag);
// The default environment as stored: the user-facing tag, empty stays empty.
std::string DefaultTag(std::string_view tag);
// The name part of a Dockerfile: empty for "default" (exact, after trimming,
// before the prefix is dropped) and blank tags, else the user-facing tag with
// every "/" made "-".
std::string DockerfileTag(std::string_view tag);

}  // namespace vorlan::envfiles::internal
