// Model names and the CLI program's path.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/look_path.h"
#include "claudemax/internal.h"

namespace vorlan::claudemax {

namespace {

// "opus" means the newest Opus; there is no short "opus-4-6" or "sonnet-4-6".
const std::map<std::string, std::string, std::less<>>& aliasTable() {
  // Built on first use and never freed, so a lookup during static destruction still finds it. Keys
  // must be lower case, because ResolveModel lowercases the name before it looks here.
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"claude-sonnet-4-6", "claude-sonnet-4-6"}, {"claude-sonnet-4.6", "claude-sonnet-4-6"},
      {"sonnet", "claude-sonnet-4-6"},            {"claude-opus-4-6", "claude-opus-4-6"},
      {"claude-opus-4.6", "claude-opus-4-6"},     {"opus", "claude-opus-4-7"},
      {"claude-opus-4-7", "claude-opus-4-7"},     {"claude-opus-4.7", "claude-opus-4-7"},
      {"opus-4-7", "claude-opus-4-7"},
  };
  return *table;
}

}  // namespace

// The tests pin this order, and the refusal message lists the ids the same way.
std::vector<std::string> SupportedModels() { return {"claude-sonnet-4-6", "claude-opus-4-6", "claude-opus-4-7"}; }

// " Opus " is trimmed and lowercased to "opus", which the table turns into "claude-opus-4-7".
base::Result<std::string> ResolveModel(std::string_view name) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(name));
  if (!key.empty()) {
    if (auto it = aliasTable().find(key); it != aliasTable().end()) return it->second;
  }
  // The name goes in untrimmed, so the error shows what the caller passed, blanks included.
  return base::Fail(newUnsupportedModelError(name, std::nullopt));
}

// A path of blanks counts as not given, and so does a blank variable.
base::Result<std::string> ResolveCLIPath(std::string_view path) {
  std::string candidate = base::TrimSpace(path);
  if (candidate.empty()) {
    const char* env = std::getenv("CLAUDE_CODE_CLI_PATH");
    candidate = base::TrimSpace(env != nullptr ? env : "");
  }
  if (candidate.empty()) candidate = "claude";
  auto found = base::LookPath(candidate);
  // Carries the candidate actually tried, which may have come from the environment.
  if (!found) return base::Fail(newCLINotFoundError(found.error().Message(), candidate, found.error()));
  return *found;
}

}  // namespace vorlan::claudemax
