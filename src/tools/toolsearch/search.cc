/*
 * Ranks tool definitions against a free-text query by counting equal tokens. Query, names and
 * descriptions pass through the same tokenizer, so letter case and punctuation make no difference
 * and a part of a word does not match. The tool object asks its callback for the catalogue on each
 * search, so it ranks what is deferred at that moment. Its Exec fails for every name, as results
 * are to be had only through Search.
 */
#include <algorithm>

#include "base/gostr.h"
#include "tools/definition.h"
#include "tools/toolsearch/toolsearch.h"

namespace vorlan::tools::toolsearch {
namespace {

// Points into the caller's definitions, so sorting moves small pairs and not whole schemas. It
// must not outlive that vector.
struct scored {
  const ToolDefinition* def;
  int score;
};

bool tokenChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Every other byte ends a token, including each byte of a multi-byte UTF-8 character.
    if (tokenChar(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next token.
      cur.clear();
    }
  }
  // A token that reaches the end of the text has no separator after it to store it.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

int Score(const std::vector<std::string>& queryTokens, const ToolDefinition& def) {
  // Only function tools carry a searchable name and description.
  if (def.type != "function") return 0;
  const std::vector<std::string> name = Tokenize(def.name);
  const std::vector<std::string> desc = Tokenize(def.description);
  int score = 0;
  for (const std::string& q : queryTokens) {
    score += 3 * static_cast<int>(std::count(name.begin(), name.end(), q));
    score += static_cast<int>(std::count(desc.begin(), desc.end(), q));
  }
  return score;
}

std::vector<ToolDefinition> Search(std::string_view query, const std::vector<ToolDefinition>& defs,
                                   int limit) {
  if (defs.empty() || base::TrimSpace(query).empty()) return {};
  const std::vector<std::string> tokens = Tokenize(query);
  // A query such as "?!" is not blank but still yields no tokens.
  if (tokens.empty()) return {};
  std::vector<scored> candidates;
  for (const ToolDefinition& def : defs) {
    const int s = Score(tokens, def);
    if (s > 0) candidates.push_back({&def, s});
  }
  // Equal scores keep catalogue order, so a search is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const scored& a, const scored& b) { return a.score > b.score; });
  // Without the test for above 0, a limit of 0 would empty the list instead of leaving it whole.
  if (limit > 0 && static_cast<size_t>(limit) < candidates.size())
    candidates.resize(static_cast<size_t>(limit));
  std::vector<ToolDefinition> out;
  out.reserve(candidates.size());
  for (const scored& c : candidates) out.push_back(*c.def);
  return out;
}

Tool::Tool(CatalogFunc catalog) : catalog_(std::move(catalog)) {}

std::shared_ptr<Tool> New(CatalogFunc catalog) {
  return std::make_shared<Tool>(std::move(catalog));
}

std::vector<ToolDefinition> Tool::Definitions() {
  Json props = {{"query",
                 {{"type", "string"},
                  {"description",
                   "Natural language description of what you need, e.g. 'find references to a "
                   "function' or 'click "
                   "a button in the browser'"}}}};
  return {DefineTool("load_tools",
                     "Search for and load additional tools by capability. Call this before using "
                     "lsp_*, browser_*, "
                     "os_*, notebook_*, or mcp_* tools. Returns the names of tools now available.",
                     ObjectSchema(std::move(props), Json::array({"query"})), true)};
}

bool Tool::Has(const std::string& name) { return name == "load_tools"; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json) {
  if (name == "load_tools")
    return base::Fail("load_tools must be intercepted before executor dispatch");
  return base::Fail("unknown tool: {}", name);
}

std::vector<ToolDefinition> Tool::Search(const std::string& query) {
  // The qualified name is needed, since a bare Search would find this member. The catalogue is a
  // temporary that lives until the call returns, and the results are copies.
  return toolsearch::Search(query, catalog_ ? catalog_() : std::vector<ToolDefinition>{}, 5);
}

}  // namespace vorlan::tools::toolsearch
