#include "browseruse/reply_values.h"

#include <cmath>

#include "browseruse/browser_session.h"
#include "browseruse/page.h"

namespace vorlan::browseruse {

const base::Error kJavaScriptException("javascript exception");

namespace replies {

std::optional<int64_t> AsInt(const base::Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<double> AsDouble(const base::Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

const base::Json& Field(const base::Json& v, const char* key) {
  static const base::Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

base::Result<base::Json> Send(BrowserSession* browser, const base::Context& ctx, const std::string& method,
                              const std::optional<base::Json>& params, const std::string& sessionId) {
  CDPClient* client = browser == nullptr ? nullptr : browser->Client();
  if (client == nullptr) return base::Fail(base::Error("cdp client not initialized"));
  return client->Send(ctx, method, params, sessionId);
}

std::optional<base::Error> ScriptException(const base::Json& reply) {
  const base::Json& details = Field(reply, "exceptionDetails");
  if (!details.is_object()) return std::nullopt;
  std::string text;
  const base::Json& description = Field(Field(details, "exception"), "description");
  if (description.is_string()) text = description.get<std::string>();
  if (text.empty() && Field(details, "text").is_string()) text = Field(details, "text").get<std::string>();
  return base::Error::Wrapped("javascript exception: " + text, kJavaScriptException);
}

std::optional<std::pair<double, double>> ViewportSize(const base::Json& metrics) {
  const base::Json& viewport = Field(metrics, "layoutViewport");
  auto w = AsDouble(Field(viewport, "clientWidth"));
  auto h = AsDouble(Field(viewport, "clientHeight"));
  if (!w || !h) return std::nullopt;
  return std::make_pair(*w, *h);
}

}  // namespace replies
}  // namespace vorlan::browseruse
