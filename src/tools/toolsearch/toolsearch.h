// "load_tools": a keyword search over the tools the agent defers. The
// engine answers every "load_tools" call itself with Search and loads the
// results; a call that reaches Exec was not intercepted and fails.
//
// Threads: no state after construction; Search and Exec may run on any
// thread. The catalogue function is the engine's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::toolsearch {

using CatalogFunc = std::function<std::vector<ToolDefinition>()>;

// Lower-cased maximal runs of [a-z0-9], in order, repeats kept.
std::vector<std::string> Tokenize(std::string_view text);

// The definitions that best match the query: 3 points per name token and 1
// per description token equal to a query token (each query token counted as
// often as it occurs), only scores above 0, highest first, at most limit of
// them when limit is above 0.
std::vector<ToolDefinition> Search(std::string_view query, const std::vector<ToolDefinition>& defs,
                                   int limit);
// The score Search gives a definition.
int Score(const std::vector<std::string>& queryTokens, const ToolDefinition& def);

class Tool final : public tools::EffectsDeclaringTool, public ToolCatalogSearchTool {
 public:
  explicit Tool(CatalogFunc catalog);

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  // Search over the current catalogue, at most five results.
  std::vector<ToolDefinition> Search(const std::string& query) override;

 private:
  CatalogFunc catalog_;
};

std::shared_ptr<Tool> New(CatalogFunc catalog);

}  // namespace vorlan::tools::toolsearch
