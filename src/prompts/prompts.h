// The prompt catalogue: every text the system sends to a model, as named
// templates rendered with the Jinja-syntax engine (src/jinja).
//
// Render(id, vars) looks the id up (exact, case-sensitive) and renders that
// entry: include expansion for entries with partials, parse, the variables
// merged over the entry's defaults, execution. Nothing is cached between
// renders. The registry is a constant table, so renders may run on any
// number of threads at once without locks; each has its own map and buffer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::prompts {

// An entry's render operation; vars may be null (only the defaults apply).
using RenderFunc = base::Result<std::string> (*)(const base::OrderedJson* vars);

// "unknown prompt: <id>" when the id is not registered.
base::Result<std::string> Render(std::string_view id, const base::OrderedJson* vars);
inline base::Result<std::string> Render(std::string_view id, const base::OrderedJson& vars) {
  return Render(id, &vars);
}
inline base::Result<std::string> Render(std::string_view id) { return Render(id, nullptr); }

// The catalogue's ids in registration order with their render operations
// (an id with a null operation would render as unknown).
struct CatalogueId {
  std::string_view id;
  RenderFunc render;
};
std::span<const CatalogueId> Catalogue();

}  // namespace vorlan::prompts
