// URLs and their escaping, as Go's net/url reads and writes them, because the
// paths and queries the account service expects were written by Go programs.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::http::transport {

// url.QueryEscape: a query value ("a b/c" -> "a+b%2Fc").
std::string QueryEscape(std::string_view s);
// url.PathEscape: one path segment ("a/b" -> "a%2Fb").
std::string PathEscape(std::string_view s);
// url.QueryUnescape / url.PathUnescape.
base::Result<std::string> QueryUnescape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// url.Values: keys in sorted order, each with its values in order.
class Values {
 public:
  void Set(const std::string& key, std::string value);
  void Add(const std::string& key, std::string value);
  std::string Get(const std::string& key) const;
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }
  // "a=1&b=x+y", keys sorted, form-escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// url.ParseQuery; the first malformed escape is returned with what parsed.
base::Result<Values> ParseQuery(std::string_view query);

struct URL {
  std::string scheme;  // lower case
  std::string opaque;
  std::string user;    // userinfo as written
  bool has_user = false;
  std::string host;    // host or host:port
  std::string path;    // unescaped
  std::string raw_path;  // as written, when that differs from escaping path
  bool force_query = false;
  std::string raw_query;
  std::string fragment;

  std::string EscapedPath() const;
  // Host without the port (brackets of IPv6 literals removed).
  std::string Hostname() const;
  std::string Port() const;
  std::string String() const;
};

// url.Parse. Errors read as Go's: `parse "x": missing protocol scheme`.
base::Result<URL> ParseURL(std::string_view raw);

// Two absolute URLs with the same scheme, host (any case) and port (the
// scheme's default port filled in). A URL that does not parse, or has no
// host, matches nothing.
bool SameOrigin(std::string_view a, std::string_view b);

}  // namespace vorlan::http::transport
