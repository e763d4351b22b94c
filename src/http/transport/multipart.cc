/*
 * Builds the body by appending to a single string. Field and File both start a part through open,
 * which writes the delimiter and the disposition line, then add the remaining headers and the
 * content. Close writes the last delimiter and hands the string over, while the boundary stays for
 * ContentType.
 */
#include "http/transport/multipart.h"

#include <utility>

#include "base/random.h"

namespace vorlan::http::transport {

base::Result<MultipartForm> MultipartForm::New() {
  auto boundary = base::RandomHex(60);
  if (!boundary) return base::Fail(boundary.error());
  return MultipartForm(std::move(*boundary));
}

std::string QuoteFormParam(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void MultipartForm::open(std::string_view disposition_params) {
  // This CRLF belongs to the delimiter, not to the content before it, so the first part goes
  // without one.
  if (!body_.empty()) body_ += "\r\n";
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; ";
  body_ += disposition_params;
  body_ += "\r\n";
}

void MultipartForm::Field(std::string_view name, std::string_view value) {
  open("name=\"" + QuoteFormParam(name) + "\"");
  // open ends only the disposition line; this empty line ends the part's headers.
  body_ += "\r\n";
  body_ += value;
}

void MultipartForm::File(std::string_view name, std::string_view filename, std::string_view content,
                         std::string_view content_type) {
  open("name=\"" + QuoteFormParam(name) + "\"; filename=\"" + QuoteFormParam(filename) + "\"");
  body_ += "Content-Type: ";
  // The type is not quoted, so it needs no escaping, but a CR or LF would start another header
  // line.
  for (char c : content_type) {
    if (c != '\r' && c != '\n') body_.push_back(c);
  }
  body_ += "\r\n\r\n";
  body_ += content;
}

std::string MultipartForm::Close() {
  if (!body_.empty()) body_ += "\r\n";
  body_ += "--" + boundary_ + "--\r\n";
  return std::exchange(body_, {});
}

}  // namespace vorlan::http::transport
