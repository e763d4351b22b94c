/*
 * Parses a mime.types table into a map from lower-cased extension to type, and lowers a file
 * name's extension the same way to look it up.
 */
#include "base/mime_types.h"

#include <sstream>

#include "base/file_io.h"
#include "base/gostr.h"

namespace vorlan::base {

MimeTypes MimeTypes::Parse(std::string_view text) {
  MimeTypes t;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string type, ext;
    // A line of blanks has no type. The emplace below leaves an existing key alone, which is how
    // the first type wins.
    if (!(fields >> type)) continue;
    while (fields >> ext) t.byExtension_.emplace(ToLowerASCII(ext), type);
  }
  return t;
}

const MimeTypes& MimeTypes::System() {
  static const MimeTypes table = Parse(ReadWholeFile("/etc/mime.types").value_or(""));
  return table;
}

std::string MimeTypes::ByExtension(std::string_view filename) const {
  const size_t slash = filename.rfind('/');
  const size_t dot = filename.rfind('.');
  // In "dir.d/README" the last dot is at 3 and the slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  auto it = byExtension_.find(ToLowerASCII(filename.substr(dot + 1)));
  return it == byExtension_.end() ? "" : it->second;
}

std::string MimeTypeByExtension(std::string_view filename) { return MimeTypes::System().ByExtension(filename); }

}  // namespace vorlan::base
