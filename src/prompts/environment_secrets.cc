/*
 * Reduces the "secrets" variable to a list of variable names before the entry is rendered, cutting
 * each line at its first "=". RenderWithSecretNames works on a copy of the caller's map and passes
 * that to RenderMap.
 */
#include "prompts/environment_secrets.h"

#include <set>

#include "base/gostr.h"
#include "prompts/entries.h"

namespace vorlan::prompts::environmentAutoGenerate {
namespace {

// A variable name: a letter or "_", then letters, digits, "_", "." or "-".
// Anything else ("KEY: value", a pasted token with spaces) may carry a value.
bool IsSecretName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string SecretNames(std::string_view secrets) {
  std::string out;
  std::set<std::string, std::less<>> seen;
  size_t start = 0;
  // After the last line start is size + 1, which ends the loop; empty input makes one pass over an
  // empty line.
  while (start <= secrets.size()) {
    size_t end = secrets.find('\n', start);
    if (end == std::string_view::npos) end = secrets.size();
    std::string line = base::TrimSpace(secrets.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest = line;
    if (rest.starts_with("export ")) rest.remove_prefix(7);
    // "export A=1" gives "A". Without "=" the whole line is taken as the candidate name.
    std::string name = base::TrimSpace(rest.substr(0, rest.find('=')));
    // A repeated name is skipped, so the output keeps the order of first appearance.
    if (!IsSecretName(name) || !seen.insert(name).second) continue;
    if (!out.empty()) out += '\n';
    out += name;
  }
  return out;
}

base::Result<std::string> RenderWithSecretNames(const base::OrderedJson* vars) {
  if (vars == nullptr || !vars->is_object() || !vars->contains("secrets")) return RenderMap(vars);
  base::OrderedJson reduced = *vars;
  const base::OrderedJson& given = (*vars)["secrets"];
  // A value that is not a string becomes an empty string instead of being passed on.
  reduced["secrets"] = given.is_string() ? SecretNames(given.get_ref<const std::string&>()) : std::string();
  return RenderMap(&reduced);
}

}  // namespace vorlan::prompts::environmentAutoGenerate
