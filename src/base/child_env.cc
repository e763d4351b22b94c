#include "base/child_env.h"

#include <unordered_map>

extern char** environ;

namespace vorlan::base {
namespace {

std::string_view EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

bool IsCredentialVariable(std::string_view name) { return name.starts_with("VORLAN_AUTH_"); }

std::vector<std::string> MergeChildEnvironment(const std::vector<std::string>& base,
                                               const std::vector<std::string>& additions) {
  // Index of the last addition per name, so a repeated addition keeps its
  // final value at its final position.
  std::unordered_map<std::string_view, size_t> last_addition;
  for (size_t i = 0; i < additions.size(); ++i) last_addition[EnvName(additions[i])] = i;

  std::vector<std::string> out;
  out.reserve(base.size() + additions.size());
  for (const std::string& entry : base) {
    std::string_view name = EnvName(entry);
    if (name.empty() || IsCredentialVariable(name) || last_addition.contains(name)) continue;
    out.push_back(entry);
  }
  for (size_t i = 0; i < additions.size(); ++i) {
    if (last_addition[EnvName(additions[i])] == i) out.push_back(additions[i]);
  }
  return out;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& additions) {
  std::vector<std::string> base;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  return MergeChildEnvironment(base, additions);
}

}  // namespace vorlan::base
