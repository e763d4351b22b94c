/*
 * Turns an entry and optional variables into the final text. RenderTyped builds a variables map
 * and hands it to RenderEntry, which expands includes, parses, merges and executes. Expansion
 * works on plain text before the engine sees it, so an include left unmatched here is the engine's
 * to judge.
 */
#include "prompts/entry.h"

#include "jinja/jinja.h"

namespace vorlan::prompts {
namespace {

bool IsIncludeSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Matches `{%\s*include\s+"name"\s*%}` at text[pos] (which holds "{%"):
// the end of the match and the name, or 0.
size_t MatchInclude(std::string_view text, size_t pos, std::string_view* name) {
  size_t i = pos + 2;
  while (i < text.size() && IsIncludeSpace(text[i])) i++;
  // A dash form such as "{%- include" stops here, since "-" is not skipped as space.
  if (text.substr(i, 7) != "include") return 0;
  i += 7;
  size_t spaces = i;
  while (i < text.size() && IsIncludeSpace(text[i])) i++;
  // At least one space must follow the keyword, so include"a.njk" does not match.
  if (i == spaces || i >= text.size() || text[i] != '"') return 0;
  size_t close = text.find('"', i + 1);
  if (close == std::string_view::npos || close == i + 1) return 0;
  *name = text.substr(i + 1, close - i - 1);
  i = close + 1;
  while (i < text.size() && IsIncludeSpace(text[i])) i++;
  if (text.substr(i, 2) != "%}") return 0;
  return i + 2;
}

}  // namespace

std::string ResolveIncludes(const Entry& entry, std::string_view text) {
  std::string out;
  out.reserve(text.size() * 4);
  size_t copied = 0;
  for (size_t p = text.find("{%"); p != std::string_view::npos; p = text.find("{%", p + 1)) {
    std::string_view name;
    size_t end = MatchInclude(text, p, &name);
    if (end == 0) continue;
    const Partial* partial = nullptr;
    for (const Partial& candidate : entry.partials) {
      // The loop runs on after a hit, so with duplicate names the last partial wins.
      if (candidate.name == name) partial = &candidate;
    }
    if (partial != nullptr) {
      // For "1{% include "a.njk" %}2" the match starts at p = 1 and ends at 22: "1" is copied,
      // then the partial, and copying resumes at 22 with "2".
      out.append(text.substr(copied, p - copied));
      out.append(partial->text);
      copied = end;
    }
    // A matched statement is consumed either way: matches never overlap.
    p = end - 1;
  }
  // Copies what follows the last replacement, or the whole text when nothing was replaced.
  out.append(text.substr(copied));
  return out;
}

base::Result<std::string> RenderEntry(const Entry& entry, const base::OrderedJson* vars) {
  std::string expanded;
  std::string_view source = entry.template_text;
  if (!entry.partials.empty()) {
    expanded = ResolveIncludes(entry, entry.template_text);
    // source is only a view, so expanded has to stay alive and unchanged until parsing is done.
    source = expanded;
  }
  // Parsing comes first, so a syntax error is reported ahead of bad defaults or a wrong vars type.
  auto tmpl = jinja::Template::Parse(source);
  if (!tmpl) return std::unexpected(tmpl.error());

  base::OrderedJson merged = base::OrderedJson::object();
  if (!entry.defaults.empty()) {
    auto defaults = base::ParseOrderedJSON(entry.defaults);
    if (!defaults) return std::unexpected(base::Error("parse defaults of " + std::string(entry.id), defaults.error()));
    if (defaults->is_object()) merged = std::move(*defaults);
  }
  if (vars != nullptr && !vars->is_null()) {
    if (!vars->is_object()) return base::Fail("prompt variables must be a map");
    // The merge is shallow: a nested object from the caller replaces the default object whole.
    for (const auto& [key, value] : vars->items()) merged[key] = value;
  }
  return tmpl->Render(merged);
}

base::Result<std::string> RenderTyped(const Entry& entry, std::span<const TypedField> fields) {
  base::OrderedJson vars = base::OrderedJson::object();
  for (const TypedField& f : fields) {
    if (!f.value.empty()) vars[std::string(f.key)] = std::string(f.value);
  }
  return RenderEntry(entry, &vars);
}

}  // namespace vorlan::prompts
