/*
 * Splits URL text into a URL value, writes such a value back as text, and escapes or decodes
 * single components and form queries. ShouldEscape decides for a given Mode which bytes need
 * escaping; Escape, Unescape and ValidEncoded all consult it, so a change there alters parsing as
 * well as writing. ParseURL cuts off the fragment, then ParseNoFragment takes scheme, query,
 * authority and path in that order, since each cut narrows the text the next one searches.
 */
#include "http/transport/url.h"

#include "base/gostr.h"

namespace vorlan::http::transport {

namespace {

enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The modes differ over the reserved characters: '/' stays in kPath but is escaped in
// kPathSegment, where it would otherwise split the segment. Bytes named nowhere below, such as a
// space, '%' or anything from 0x80 up, are escaped in every mode.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost: break;
      }
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // With a signed char, bytes from 0x80 up would be negative and c >> 4 would index before kHex.
  // For '/', 0x2F, the digits are kHex[2] and kHex[15], giving "%2F".
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The size test must come first: in "%4" i + 2 equals the size 2, so it fails before s[2] is
      // read. substr clamps, so the error quotes just "%4".
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return base::Fail("invalid URL escape {}", base::GoQuote(s.substr(i, 3)));
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return base::Fail("invalid character {} in host name", base::GoQuote(s.substr(i, 1)));
      }
      out += c;
    }
  }
  return out;
}

// A '%' is accepted without a look at its digits, so true does not mean the text decodes;
// EscapedPath runs Unescape as well for that.
bool ValidEncoded(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
    }
    if (ShouldEscape(c, Mode::kPath)) return false;
  }
  return true;
}

// A lone ":" passes, and the number has no range check, so ":99999" passes too.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A bracketed address has colons of its own, so its port is what follows the last ']':
// "[::1]:8080" leaves ":8080". Otherwise the port starts at the last colon, and "h:x" fails on
// ":x". The port stays in the result, for Hostname and Port to split later.
base::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail("invalid port {} after host", base::GoQuote(colon_port));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail("invalid port {} after host", base::GoQuote(colon_port));
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Result<URL> ParseNoFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      for (char ch : raw.substr(0, i)) {
        u.scheme += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A sole '?' at the very end means an empty query, which raw_query cannot tell from no query;
  // the flag lets String write the '?' back.
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // In "localhost:4318" this leaves "4318" as the opaque part, with host and path empty.
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return base::Fail("net/url: invalid userinfo");
      u.user = std::string(userinfo);
      u.has_user = true;
      host = authority.substr(at + 1);
    }
    auto h = ParseHost(host);
    if (!h) return base::Fail(h.error());
    u.host = std::move(*h);
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return base::Fail(path.error());
  u.path = std::move(*path);
  // The written form is kept only when escaping path would not reproduce it: "/a%2Fb" decodes to
  // "/a/b", which escapes to "/a/b" again.
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
base::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}
base::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Mode::kPathSegment);
}

void Values::Set(const std::string& key, std::string value) {
  values_[key] = {std::move(value)};
}
void Values::Add(const std::string& key, std::string value) {
  values_[key].push_back(std::move(value));
}
std::string Values::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// A bad pair does not stop the loop, but only the first error is kept, and it takes the place of
// the values: a caller gets all pairs or none.
base::Result<Values> ParseQuery(std::string_view query) {
  Values values;
  std::optional<base::Error> first;
  while (!query.empty()) {
    std::string_view key = query.substr(0, query.find('&'));
    // Equal sizes mean no '&' is left; substr(size + 1) would throw then, so an empty view ends
    // the loop instead.
    query = key.size() == query.size() ? std::string_view() : query.substr(key.size() + 1);
    if (key.find(';') != std::string_view::npos) {
      if (!first) first = base::Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splitting at the first '=' before decoding gives "a=b=c" the value "b=c"; a bare "a" gets an
    // empty value.
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) {
      if (!first) first = !k ? k.error() : v.error();
      continue;
    }
    values.Add(*k, std::move(*v));
  }
  if (first) return base::Fail(*first);
  return values;
}

// raw_path is used only while it still decodes to path, so a caller who changes path after parsing
// gets the new path written, not the old text.
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // In "[::1]" the last colon, at 2, lies before the bracket at 4 and belongs to the address, so
  // there is no port.
  if (colon == std::string_view::npos || (h.starts_with("[") && h.rfind(']') > colon)) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += user + "@";
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // With nothing written before it, a path such as "a:b" would be read back as a scheme and an
    // opaque part; "./a:b" is read as a path.
    if (out.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

// Cutting at the first '#' before anything else keeps a '?', '/' or '@' in the fragment from
// affecting the other parts. Errors quote the text being read: the URL without its fragment, or
// all of it when the fragment itself fails.
base::Result<URL> ParseURL(std::string_view raw) {
  std::string_view without = raw.substr(0, raw.find('#'));
  auto wrap = [](std::string_view text, const base::Error& err) {
    return base::Error::Wrapped(fmt::format("parse {}: {}", base::GoQuote(text), err.Message()), err);
  };
  auto u = ParseNoFragment(without);
  if (!u) return base::Fail(wrap(without, u.error()));
  if (without.size() < raw.size()) {
    auto frag = Unescape(raw.substr(without.size() + 1), Mode::kFragment);
    if (!frag) return base::Fail(wrap(raw, frag.error()));
    u->fragment = std::move(*frag);
  }
  return u;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto ua = ParseURL(a), ub = ParseURL(b);
  if (!ua || !ub || ua->host.empty() || ub->host.empty()) return false;
  if (ua->scheme != ub->scheme) return false;
  if (base::ToLowerASCII(ua->Hostname()) != base::ToLowerASCII(ub->Hostname())) return false;
  auto port = [](const URL& u) -> std::string {
    std::string p = u.Port();
    if (!p.empty()) return p;
    if (u.scheme == "http") return "80";
    if (u.scheme == "https") return "443";
    return "";
  };
  return port(*ua) == port(*ub);
}

}  // namespace vorlan::http::transport
