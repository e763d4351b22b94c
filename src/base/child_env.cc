#include "base/child_env.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

extern char** environ;

namespace vorlan::base {
namespace {

std::string_view EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

struct TakenCredentials {
  std::atomic<bool> taken{false};
  std::map<std::string, std::string, std::less<>> values;  // written before `taken`, then only read
};

TakenCredentials& Taken() {
  static TakenCredentials* t = new TakenCredentials();  // never destroyed: read until exit
  return *t;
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

void TakeCredentialVariables() {
  TakenCredentials& t = Taken();
  if (t.taken.load(std::memory_order_acquire)) return;
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = EnvName(entry);
    if (!IsCredentialVariable(name)) continue;
    const size_t eq = entry.find('=');
    t.values[std::string(name)] = eq == std::string_view::npos ? std::string() : std::string(entry.substr(eq + 1));
    names.emplace_back(name);
    // The value's bytes are blanked where they lie: the block the program
    // was started with stays in its memory (what /proc/<pid>/environ
    // shows), and a fork without an exec (a keeper) would carry it.
    if (eq != std::string_view::npos) std::memset(*e + eq + 1, 0, entry.size() - eq - 1);
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  t.taken.store(true, std::memory_order_release);
}

std::optional<std::string> CredentialVariable(std::string_view name) {
  const TakenCredentials& t = Taken();
  if (t.taken.load(std::memory_order_acquire)) {
    auto it = t.values.find(name);
    if (it == t.values.end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace vorlan::base
