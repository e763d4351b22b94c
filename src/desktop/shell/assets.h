// The asset server over the embedded front end: a file table built into the
// program (path without the leading "/" to its bytes).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "desktop/shell/shell.h"

namespace vorlan::desktop::shell {

using Bundle = std::map<std::string, std::string_view>;

// "/" (and any path ending in "/") is that folder's index.html; the query is
// not part of the path; the type comes from the extension; a missing file is
// 404 "404 page not found".
Handler AssetServer(const Bundle& files);

// The Content-Type for a file name.
std::string ContentTypeFor(std::string_view name);

}  // namespace vorlan::desktop::shell
