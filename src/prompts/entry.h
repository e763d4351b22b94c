// One catalogue entry and the render steps every entry shares.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::prompts {

struct Partial {
  std::string_view name;  // the include name, such as "core/identity.njk"
  std::string_view text;
};

struct Entry {
  std::string_view id;
  std::string_view template_text;
  std::string_view defaults;  // a JSON object; "{}" when the entry has none
  std::span<const Partial> partials;
};

// The template with every `{% include "name" %}` whose name is in the
// entry's partial table replaced by that partial, in one left-to-right pass.
// Unknown names and dash forms stay as written.
std::string ResolveIncludes(const Entry& entry, std::string_view text);

// Expands includes (entries with partials only), parses, merges vars (null
// for none) over a fresh copy of the defaults key by key, and executes.
// Parse and execution errors come back unchanged; the text is not trimmed.
base::Result<std::string> RenderEntry(const Entry& entry, const base::OrderedJson* vars);

// A typed argument record as its JSON fields: text values under their JSON
// keys; empty values are left out, so the entry's defaults apply to them.
struct TypedField {
  std::string_view key;
  std::string_view value;
};
base::Result<std::string> RenderTyped(const Entry& entry, std::span<const TypedField> fields);

}  // namespace vorlan::prompts
