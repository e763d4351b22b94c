// The web tools: "read_url_contents" and "search_web", served by the
// account service (POST /tools/read-url and /tools/search-web), which does
// the fetching and searching.
//
// In training mode (the context's flag, or VOR2_TRAINING_MODE trimmed and
// lower-cased in 1/on/yes/true) the search goes to the outside search
// service instead: PARALLEL_URL (or kDefaultParallelSearchURL when blank)
// with the key from PARALLEL_API_KEY, and the tool writes the result list
// itself (FormatParallelResults). The environment is read on every call.
//
// The agent builds this family only for a context with an account client.
//
// Threads: calls may run at once; the tool holds only the context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "context/context.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::web {

// The outside search service's endpoint when PARALLEL_URL is blank.
inline constexpr const char* kDefaultParallelSearchURL = "https://api.parallel.ai/v1beta/search";

class WebTool : public tools::EffectsDeclaringTool, public ToolBase {
 public:
  explicit WebTool(context::AppContextPtr app) : app_(std::move(app)) {}

  std::vector<ToolDefinition> Definitions() override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

 private:
  base::Result<std::string> parallelSearch(const std::string& query) const;

  const context::AppContextPtr app_;
};

std::shared_ptr<WebTool> New(context::AppContextPtr app);

// The context's training flag, or VOR2_TRAINING_MODE read now.
bool TrainingModeOn(const context::AppContextPtr& app);

// The outside service's answer ({"results": [{title, url, excerpts}]}) as a
// numbered Markdown list; "No results found from Parallel Search." for none.
std::string FormatParallelResults(const base::Json& answer);

}  // namespace vorlan::tools::web
