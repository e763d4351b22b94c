// Model names and the CLI program's path.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/gostr.h"
#include "claudemax/internal.h"

namespace vorlan::claudemax {

namespace {

// "opus" means the newest Opus; there is no short "opus-4-6" or "sonnet-4-6".
const std::map<std::string, std::string, std::less<>>& aliasTable() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"claude-sonnet-4-6", "claude-sonnet-4-6"}, {"claude-sonnet-4.6", "claude-sonnet-4-6"},
      {"sonnet", "claude-sonnet-4-6"},            {"claude-opus-4-6", "claude-opus-4-6"},
      {"claude-opus-4.6", "claude-opus-4-6"},     {"opus", "claude-opus-4-7"},
      {"claude-opus-4-7", "claude-opus-4-7"},     {"claude-opus-4.7", "claude-opus-4-7"},
      {"opus-4-7", "claude-opus-4-7"},
  };
  return *table;
}

// Go's findExecutable for a path: an executable file, else why not.
std::optional<base::Error> checkExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat", file);
  if (S_ISDIR(st.st_mode)) return base::Error::FromErrno(EISDIR);
  if ((st.st_mode & 0111) != 0) return std::nullopt;
  return base::Error::FromErrno(EACCES);
}

}  // namespace

std::vector<std::string> SupportedModels() { return {"claude-sonnet-4-6", "claude-opus-4-6", "claude-opus-4-7"}; }

base::Result<std::string> ResolveModel(std::string_view name) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(name));
  if (!key.empty()) {
    if (auto it = aliasTable().find(key); it != aliasTable().end()) return it->second;
  }
  return base::Fail(newUnsupportedModelError(name, std::nullopt));
}

base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (auto err = checkExecutable(name)) {
      return base::Fail(base::Error::Wrapped(fmt::format("exec: {}: {}", base::GoQuote(name), err->Message()), *err));
    }
    return name;
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "";
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string dir(path.substr(i, j - i));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (!checkExecutable(candidate)) return candidate;
    i = j + 1;
  }
  return base::Fail("exec: {}: executable file not found in $PATH", base::GoQuote(name));
}

base::Result<std::string> ResolveCLIPath(std::string_view path) {
  std::string candidate = base::TrimSpace(path);
  if (candidate.empty()) {
    const char* env = std::getenv("CLAUDE_CODE_CLI_PATH");
    candidate = base::TrimSpace(env != nullptr ? env : "");
  }
  if (candidate.empty()) candidate = "claude";
  auto found = lookPath(candidate);
  if (!found) return base::Fail(newCLINotFoundError(found.error().Message(), candidate, found.error()));
  return *found;
}

}  // namespace vorlan::claudemax
