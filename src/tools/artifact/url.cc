/*
 * Gives an artifact page its address: a data: URL that holds the whole HTML for two origins, a
 * file: URL of the saved page for the others.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/gostr.h"
#include "tools/artifact/artifact.h"

namespace vorlan::tools::artifact {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

// Everything outside this set is percent-encoded. For a data: URL this matters most for "#" and
// "%": a bare "#" would start the fragment and cut the page off there.
std::string PathSegmentEscape(std::string_view s) {
  return base::PercentEscape(s, [](unsigned char c) {
    return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::string EntryURL(std::string_view origin, const std::string& path, std::string_view html) {
  const std::string o = base::ToLowerASCII(base::TrimSpace(origin));
  if (o == "platform" || o == "remote-runtime") return "data:text/html;charset=utf-8," + PathSegmentEscape(html);
  std::string abs = path;
  if (!base::PathIsAbs(path)) {
    char cwd[PATH_MAX];
    // If the working directory cannot be read, the relative path is used as it is.
    if (::getcwd(cwd, sizeof cwd) != nullptr) abs = base::PathJoin({cwd, path});
  }
  return base::FileURL(abs);
}

}  // namespace vorlan::tools::artifact
