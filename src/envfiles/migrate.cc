#include "envfiles/migrate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/gostr.h"
#include "base/vfs.h"
#include "envfiles/confine.h"
#include "llog/llog.h"

namespace vorlan::envfiles::internal {
namespace {

constexpr std::string_view kLegacySuffix = ".config.json";

// The trimmed size of an older file when it reads, decodes and holds a
// non-blank valid size; anything else leaves the file out.
std::optional<std::string> ReadLegacyConfigFile(std::string_view repo_root, const std::string& path) {
  auto bytes = ReadRepoFile(repo_root, path);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto config = DecodePodSizeConfig(**bytes);
  if (!config) return std::nullopt;
  std::string size = base::TrimSpace(config->EnvironmentSize);
  if (size.empty() || !ValidateEnvironmentSize(size)) return std::nullopt;
  return size;
}

}  // namespace

Result<EnvironmentDefaults> MigrateLegacyConfigs(std::string_view repo_root) {
  const std::string dir = DockerfileImageDir(repo_root);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return EnvironmentDefaults{};

  EnvironmentDefaults record;
  std::vector<std::string> migrated;

  const std::string default_file = base::PathJoin({dir, "config.json"});
  if (auto size = ReadLegacyConfigFile(repo_root, default_file)) {
    record.EnvironmentSizes[std::string(kDefaultTag)] = *size;
    migrated.push_back(default_file);
  }

  // The folder is listed directly rather than globbed with the repository
  // path in the pattern: a root holding "*" or "[" must not match another
  // folder's files (which would then be removed).
  if (auto entries = base::NewOsFs()->ReadDir(dir)) {
    for (const auto& entry : *entries) {
      const std::string& name = entry.name;
      if (name == "config.json" || !std::string_view(name).ends_with(kLegacySuffix)) continue;
      std::string tag = name.substr(0, name.size() - kLegacySuffix.size());
      if (tag.empty()) continue;
      const std::string path = base::PathJoin({dir, name});
      if (auto size = ReadLegacyConfigFile(repo_root, path)) {
        record.EnvironmentSizes[tag] = *size;
        migrated.push_back(path);
      }
    }
  }

  if (migrated.empty()) return EnvironmentDefaults{};

  if (auto r = WriteEnvironmentDefaults(repo_root, &record); !r) {
    return base::Fail(Error::Wrapped(
        fmt::format("migrate legacy configs: write defaults.json: {}", r.error().Message()), r.error()));
  }
  auto disk = base::NewOsFs();
  for (const auto& path : migrated) {
    if (auto r = disk->Remove(path); !r && !r.error().Is(base::kNotExist)) {
      llog::Print(fmt::format("migrate legacy configs: failed to remove {}: {}", path, r.error().Message()));
    }
  }
  llog::Print(fmt::format("migrated {} legacy environment config(s) to {}", migrated.size(),
                          DefaultsFilePath(repo_root)));
  return record;
}

}  // namespace vorlan::envfiles::internal
