// The browser-use action executor: one action the model chose (a name and a
// name-keyed parameter map) run against the agent's session, its scratch
// folder and, for extraction, its model client.
//
// A failure is either the call's error, or (search with an unusable engine
// or query, find_elements whose script reports an error) the result's Error
// text. Some actions keep their message in Content beside the error of a
// failed last operation.
//
// Each answer tells the tabs pages opened or closed since the last one. An
// action is run after the browser's tab list is read: when the current tab
// has gone, the tab that opened it (or another open one) becomes current,
// and an action meant for the page in the gone tab does not run; one whose
// tab closed while it ran answers with the close, not the browser's error.
//
// Threads: runs on the agent's step loop, one action at a time; what the
// model was told of the tabs is kept on the session (BrowserSession::Told).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "browseruse/browser_session.h"
#include "browseruse/filesystem.h"
#include "responses/responses.h"

namespace vorlan::browseruse {

struct ActionResult {
  std::string Content;
  std::string Error;
  std::string Screenshot;  // base64 WebP; only a screenshot without a file name
};

struct ActionOutcome {
  ActionResult Result;
  std::optional<base::Error> Err;  // the call's error
};

// How the wait action sleeps; null sleeps on the real clock.
using Sleeper = std::function<void(base::Duration)>;

ActionOutcome ExecuteAction(const base::Context& ctx, const std::string& name, const base::Json& params,
                            BrowserSession* session, FileSystem* fs, const responses::Client* client,
                            const std::string& model, const Sleeper& sleeper = nullptr);

// ---- helpers, public for the tests ----

// Integers as they are, floating point truncated toward zero, a decimal
// integer text; anything else does not convert.
std::optional<int64_t> toInt(const base::Json* value);
// Numbers as they are, a floating-point text; anything else def.
double toFloat(const base::Json* value, double def);
// "" when there is no URL for this engine or the query is blank.
std::string buildSearchURL(std::string_view query, std::string_view engine);
// The real path of path (relative ones against the working folder), which
// must lie inside allowedRoots (each resolved too).
base::Result<std::string> resolveUploadPath(const std::string& path, const std::vector<std::string>& allowedRoots);
base::Result<std::string> runExtraction(const base::Context& ctx, const responses::Client* client,
                                        const std::string& model, const std::string& query,
                                        const std::string& pageText);
std::string buildSearchPageJS(const std::string& pattern, bool regex, bool caseSensitive, int64_t contextChars,
                              const std::string& cssScope, int64_t maxResults);
std::string buildFindElementsJS(const std::string& selector, const std::vector<std::string>& attributes,
                                int64_t maxResults, bool includeText);
// The listing; an error text begins "ERROR: find_elements: ".
std::string formatFindElementsResult(const std::string& answer, const std::string& selector);
// A key name send_keys presses rather than types ("Enter", "esc", "F5").
bool isNamedKey(std::string_view keys);

}  // namespace vorlan::browseruse
