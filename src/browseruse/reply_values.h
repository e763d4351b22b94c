// Private to browseruse: reading the generic JSON of DevTools replies and
// sending one command on a session of a browser session's client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::browseruse {

class BrowserSession;

namespace replies {

// A number that is a whole value within int64's range.
std::optional<int64_t> AsInt(const base::Json& v);
// v[key] when v is an object holding key, else null.
const base::Json& Field(const base::Json& v, const char* key);
std::optional<double> AsDouble(const base::Json& v);

// Send on the browser's client; "cdp client not initialized" before Connect.
base::Result<base::Json> Send(BrowserSession* browser, const base::Context& ctx, const std::string& method,
                              const std::optional<base::Json>& params, const std::string& sessionId);

// A Runtime.evaluate or Runtime.callFunctionOn reply that reports a thrown
// exception: "javascript exception: <description or text>".
std::optional<base::Error> ScriptException(const base::Json& reply);

// layoutViewport's client width and height, when both are numbers.
std::optional<std::pair<double, double>> ViewportSize(const base::Json& metrics);

}  // namespace replies
}  // namespace vorlan::browseruse
