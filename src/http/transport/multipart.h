// A multipart/form-data body, written as Go's mime/multipart.Writer writes
// one: "--<boundary>\r\n", the part's headers, "\r\n", its content, and
// "\r\n--<boundary>--\r\n" after the last part.
//
// Names and file names go into quoted header parameters. A backslash or a
// double quote in them is escaped with a backslash, and CR and LF are
// dropped, so no name can end its parameter or its header line and write
// headers or parts of its own. Contents are written as they are: the
// boundary, 30 random bytes in hex, is what keeps them apart.
//
// Threads: one writer per body.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::http::transport {

class MultipartForm {
 public:
  // A form with a fresh random boundary; the random source's error when it
  // fails.
  static base::Result<MultipartForm> New();
  // A form with the boundary given (a fixed body).
  explicit MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

  // A plain field: `Content-Disposition: form-data; name="<name>"`.
  void Field(std::string_view name, std::string_view value);
  // A file: name and filename in the disposition, then the content type.
  void File(std::string_view name, std::string_view filename, std::string_view content,
            std::string_view content_type = "application/octet-stream");
  // The whole body, the closing delimiter written; the form is empty after.
  std::string Close();
  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  const std::string& Boundary() const { return boundary_; }

 private:
  void open(std::string_view disposition_params);

  std::string boundary_;
  std::string body_;
};

// A value made safe for a quoted header parameter, as above.
std::string QuoteFormParam(std::string_view s);

}  // namespace vorlan::http::transport
