/*
 * Turns in-process requests into calls on the application's operations and writes their JSON
 * replies. guardAPI passes paths outside "/api/" to the next handler, puts the rest through
 * apiRequestRefusal, and only then lets RouteTable::Serve pick a handler. Handlers made by
 * jsonRoute, okRoute and fixedRoute parse the body, run one operation and reply through
 * WriteDocument. The body readers report no errors: a missing or unfitting value becomes an empty
 * result or the caller's default. APIBridgeMiddleware fills its table before sharing it as const,
 * so Serve reads it without a lock.
 */
#include "desktop/app/envelope.h"

#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "base/gostr.h"
#include "desktop/records/api_ops.h"

namespace vorlan::desktop::app {
namespace {

// Compares names without regard to ASCII case. The result points into req, so it must not outlive
// the request.
const std::string* HeaderValue(const ApiRequest& req, std::string_view name) {
  std::string want = base::ToLowerASCII(name);
  for (const auto& [k, v] : req.headers) {
    if (base::ToLowerASCII(k) == want) return &v;
  }
  return nullptr;
}

bool OwnView(shell::Sender s) {
  return s == shell::Sender::kMainWindow || s == shell::Sender::kThreadWindow || s == shell::Sender::kUpdateCheck;
}

void WriteDocument(ApiResponse& w, int status, const base::OrderedJson& value) {
  w.status = status;
  w.headers["Content-Type"] = "application/json";
  // When marshalling fails the body is left empty, but the status and content type set above still
  // stand.
  auto text = base::MarshalGo(value);
  w.body = text ? *text + "\n" : std::string();
}

}  // namespace

// A body that fails to parse, or parses to something other than an object, becomes an empty
// object, so the coercions below can call find on it without a type check.
Body readBody(const ApiRequest& req) {
  if (req.body.empty()) return Body::object();
  auto parsed = base::ParseJSON(req.body);
  if (!parsed || !parsed->is_object()) return Body::object();
  return std::move(*parsed);
}

std::string bodyStringSimple(const Body& body, const std::string& key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_string()) return base::TrimSpace(it->get_ref<const std::string&>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Every number goes through a double and its short form: 12 gives "12", but 1234567 gives
  // "1.234567e+06". An id that must keep its digits has to arrive as a string.
  if (it->is_number()) return base::TrimSpace(base::FormatFloatG(it->get<double>()));
  return {};  // null, arrays and objects
}

int64_t bodyInt(const Body& body, const std::string& key, int64_t def) {
  auto it = body.find(key);
  if (it == body.end()) return def;
  // Tested before is_number_integer, which also holds for unsigned values: a number of 2^63 or
  // more would otherwise be read as a negative one instead of giving def.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? def : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // Cuts toward zero: 25.9 gives 25 and -2.9 gives -2.
    double d = std::trunc(it->get<double>());
    // Must come before the cast, which is undefined for a value out of range. NaN fails both
    // comparisons, so the negated test catches it too.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return def;  // beyond 64 bits (or NaN)
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    std::string_view digits = s;
    bool neg = false;
    // The sign is taken off by hand because from_chars accepts a minus but no plus. A lone sign
    // leaves no digits and gives def.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return def;
    std::string text = (neg ? "-" : "") + std::string(digits);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only digits are left by now, so a failure means overflow: "9223372036854775808" gives def.
    // The minus was put back before parsing so that the lowest int64_t still fits.
    if (ec != std::errc() || p != text.data() + text.size()) return def;
    return v;
  }
  return def;
}

bool bodyBool(const Body& body, const std::string& key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // An exact match without trimming or case folding: "True" and " 1" are false.
    return s == "true" || s == "1";
  }
  return false;
}

// Elements that are not strings are dropped, not converted, and strings keep their spaces: ["a",
// 3, " b"] gives "a" and " b". A lone string is not taken as a list of one.
std::vector<std::string> bodyStringSlice(const Body& body, const std::string& key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

void writeJSON(ApiResponse& w, const base::OrderedJson& value) { WriteDocument(w, 200, value); }

void writeError(ApiResponse& w, int status, const base::Error& err) {
  WriteDocument(w, status, base::OrderedJson{{"error", err.Message()}});
}

void writeErrorOrOK(ApiResponse& w, const base::Result<void>& res) {
  if (!res) return writeError(w, 500, res.error());
  writeJSON(w, base::Json{{"ok", true}});
}

// The handler owns the operation and shares it between all requests to its route, so the operation
// must bear concurrent calls.
ApiHandler jsonRoute(std::function<base::Result<base::OrderedJson>(const Body&)> op) {
  return [op = std::move(op)](const ApiRequest& req, ApiResponse& w) {
    auto res = op(readBody(req));
    if (!res) return writeError(w, 500, res.error());
    writeJSON(w, *res);
  };
}

ApiHandler okRoute(std::function<base::Result<void>(const Body&)> op) {
  return [op = std::move(op)](const ApiRequest& req, ApiResponse& w) { writeErrorOrOK(w, op(readBody(req))); };
}

ApiHandler fixedRoute(std::function<base::OrderedJson(const Body&)> op) {
  return [op = std::move(op)](const ApiRequest& req, ApiResponse& w) { writeJSON(w, op(readBody(req))); };
}

void RouteTable::Handle(std::string path, ApiHandler h) {
  // Checked before the path is moved from, and so that replacing a handler does not list its path
  // twice.
  if (!exact_.contains(path)) paths_.push_back(path);
  exact_[std::move(path)] = std::move(h);
}

void RouteTable::HandlePrefix(std::string prefix, ApiHandler h) {
  paths_.push_back(prefix);
  prefixes_.emplace_back(std::move(prefix), std::move(h));
}

void RouteTable::Serve(const ApiRequest& req, ApiResponse& resp) const {
  if (auto it = exact_.find(req.path); it != exact_.end()) return it->second(req, resp);
  // The first registered match wins, not the longest: "/api/a" registered before "/api/a/b" hides
  // the latter.
  for (const auto& [prefix, h] : prefixes_) {
    if (req.path.starts_with(prefix)) return h(req, resp);
  }
  resp.status = 404;
  resp.headers["Content-Type"] = "text/plain; charset=utf-8";
  resp.body = "404 page not found\n";
}

std::string apiRequestRefusal(const ApiRequest& req, std::string_view token) {
  if (req.method != "POST") return "method";
  const std::string* got = HeaderValue(req, kAPITokenHeader);
  // The sizes must be equal before CRYPTO_memcmp reads token.size() bytes from both sides; its
  // time does not depend on where they differ. An empty token refuses every request.
  if (token.empty() || !got || got->size() != token.size() ||
      CRYPTO_memcmp(got->data(), token.data(), token.size()) != 0) {
    return "token";
  }
  if (!OwnView(req.sender)) return "sender";
  if (const std::string* origin = HeaderValue(req, "Origin"); origin && *origin != kAppOrigin) return "origin";
  return {};
}

// The closure keeps the table alive but holds app by reference, so app must outlive the
// middleware.
Middleware guardAPI(App& app, std::shared_ptr<const RouteTable> table, Middleware next) {
  return [&app, table = std::move(table), next = std::move(next)](const ApiRequest& req, ApiResponse& resp) {
    if (!req.path.starts_with("/api/")) {
      if (next) next(req, resp);
      return;
    }
    if (std::string why = apiRequestRefusal(req, app.apiToken); !why.empty()) {
      // The failed check is named in the log only; the caller gets the same reply for each of
      // them.
      app.Window().Log("warn", fmt::format("[desktop-api] refused request path={} check={}", req.path, why));
      WriteDocument(resp, 403, base::Json{{"error", "forbidden"}});
      return;
    }
    table->Serve(req, resp);
  };
}

Middleware APIBridgeMiddleware(App& app, Middleware next) {
  auto table = std::make_shared<RouteTable>();
  registerAppRoutes(app, *table);
  return guardAPI(app, std::move(table), std::move(next));
}

void registerAppRoutes(App& app, RouteTable& table) {
  auto ops = appAPIOperations(app);
  registerAPIRoutes(ops, table);
  registerOrchestrationRoutes(ops, table);
  // Comes last because Handle replaces: a test route can stand in for an application route on the
  // same path.
  for (const auto& [path, handler] : app.testRoutes) table.Handle(path, handler);
}

std::pair<shell::WindowTheme, std::string> resolveWindowThemes(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "dark") return {shell::WindowTheme::kDark, "NSAppearanceNameDarkAqua"};
  if (m == "light") return {shell::WindowTheme::kLight, "NSAppearanceNameAqua"};
  return {shell::WindowTheme::kSystemDefault, ""};
}

}  // namespace vorlan::desktop::app
