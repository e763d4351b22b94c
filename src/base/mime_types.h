// The MIME type of a file name's extension, from the system's table
// (/etc/mime.types: "type ext ext ..." lines, "#" comments).
//
// Threads: the system table is read once, on first use; lookups are safe
// from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vorlan::base {

class MimeTypes {
 public:
  // A table from text in the mime.types form; the first type given for an
  // extension wins, extensions matched without regard to case.
  static MimeTypes Parse(std::string_view text);
  // /etc/mime.types, read on the first call; empty when it cannot be read.
  static const MimeTypes& System();

  // The type of the extension after the last "." of the name's last element
  // ("a.tar.GZ" is "gz"); "" for no extension or one the table lacks.
  std::string ByExtension(std::string_view filename) const;

 private:
  std::map<std::string, std::string, std::less<>> byExtension_;
};

// MimeTypes::System().ByExtension(filename).
std::string MimeTypeByExtension(std::string_view filename);

}  // namespace vorlan::base
