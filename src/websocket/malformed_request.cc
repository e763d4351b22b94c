#include "websocket/malformed_request.h"

#include <boost/beast/http/error.hpp>

namespace vorlan::websocket {

int MalformedRequestStatus(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (!ec || ec.category() != http::make_error_code(http::error::bad_method).category()) return 0;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return 0;
    case http::error::body_limit:
      return 413;
    case http::error::header_limit:
      return 431;
    default:
      return 400;
  }
}

}  // namespace vorlan::websocket
