/*
 * Finds the configuration for a path by walking from its folder up to the root, loading candidate
 * files and merging what they hold. The three WithFS loaders share one list of folders and differ
 * in where they stop, and each applies the scope tables of a file it picks before returning or
 * merging it. A candidate that fails to read or decode ends the walk with that error, while a
 * missing one is passed over. The plain forms run the same code on one shared disk object.
 */
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/path_rel.h"
#include "repoconfig/repoconfig.h"

namespace vorlan::repoconfig {
namespace {

using base::PathClean;
using base::PathDir;
using base::PathJoin;

// A static local is initialised once even when several threads arrive together, and it outlives
// the calls that use the reference.
FileSystem& RootDisk() {
  // Built once: the disk bound to "/" keeps no state between calls.
  static const base::FileSystemPtr fs = agentfs::NewOSWithRoot("/");
  return *fs;
}

// The folders from the start folder of path up to the one whose parent is
// itself.
std::vector<std::string> UpwardFolders(FileSystem& fs, std::string_view path) {
  std::string dir = PathClean(path);
  // A file, or a path that cannot be statted, starts the walk at its parent. For a missing
  // a/b/no/such/file.go that is a/b/no/such, and folders that do not exist simply hold no
  // candidates.
  if (auto st = fs.Stat(dir); !st || !st->IsDir()) dir = PathDir(dir);
  std::vector<std::string> out;
  for (;;) {
    out.push_back(dir);
    std::string parent = PathDir(dir);
    // The root is its own parent. As dir is pushed before this test, the root folder is searched
    // too.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return out;
}

// A failed stat counts as no file, so it skips the candidate instead of ending the walk.
bool IsFileEntry(FileSystem& fs, const std::string& path) {
  auto st = fs.Stat(path);
  return st && !st->IsDir();
}

// Here .vorlan.toml hides a vorlan.toml beside it, flagged or not; TopmostIn goes on to the second
// name when the first is unflagged.
std::optional<std::string> FirstConfigFile(FileSystem& fs, const std::string& dir) {
  for (const char* name : kConfigFileNames) {
    std::string file = PathJoin({dir, name});
    if (IsFileEntry(fs, file)) return file;
  }
  return std::nullopt;
}

Result<Config> LoadAt(FileSystem& fs, const std::string& dir, const std::string& file) {
  // Properties starts as an empty record, so a file that vanishes between the stat and the read
  // still gives a Config without a null pointer.
  Config cfg{dir, file, std::make_shared<Properties>()};
  if (auto r = LoadWithFS(fs, cfg); !r) return base::Fail(r.error());
  return cfg;
}

// The folder's flagged configuration, trying each name in order.
Result<std::optional<Config>> TopmostIn(FileSystem& fs, const std::string& dir) {
  for (const char* name : kConfigFileNames) {
    std::string file = PathJoin({dir, name});
    if (!IsFileEntry(fs, file)) continue;
    auto cfg = LoadAt(fs, dir, file);
    if (!cfg) return base::Fail(cfg.error());
    if (cfg->Properties && cfg->Properties->IsTopmostConfig) return std::optional<Config>(*cfg);
  }
  return std::optional<Config>();
}

std::string ResolveAgainst(std::string_view value, std::string_view dir) {
  std::string v = base::TrimSpace(value);
  // With dir "/r/a", "notes.md" becomes "/r/a/notes.md". Callers pass only values that are not
  // blank.
  if (dir.empty() || v.starts_with('/')) return v;
  return PathJoin({dir, v});
}

}  // namespace

Result<void> LoadWithFS(FileSystem& fs, Config& cfg) {
  if (cfg.File.empty()) return base::Ok();
  auto text = base::ReadFile(fs, cfg.File);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return base::Ok();
    return base::Fail(text.error());
  }
  // The file's own folder is recorded with its extra_context values, because it still bounds what
  // they may name after a merge into another Config.
  auto props = DecodeFile(*text, cfg.File, PathDir(cfg.File));
  if (!props) return base::Fail(props.error());
  // Replaced only once the whole text has decoded, so a failed load leaves cfg unchanged.
  cfg.Properties = std::make_shared<Properties>(std::move(*props));
  return base::Ok();
}

Result<void> Load(Config& cfg) { return LoadWithFS(RootDisk(), cfg); }

// Project and IsTopmostConfig are not merged and stay those of base. Blank text counts as unset: a
// timeout of "  " over "5m" leaves "5m".
Properties MergeProperties(const Properties& base, const Properties& over,
                           std::string_view override_dir) {
  Properties out = base;  // the maps are copied; scoped entries are shared immutable values
  if (!base::TrimSpace(over.Agent.Model).empty()) out.Agent.Model = over.Agent.Model;
  if (!base::TrimSpace(over.Agent.ExtraContext).empty()) {
    out.Agent.ExtraContext = ResolveAgainst(over.Agent.ExtraContext, override_dir);
    out.Agent.ExtraContextSource = over.Agent.ExtraContextSource.empty()
                                       ? std::string(override_dir)
                                       : over.Agent.ExtraContextSource;
  }
  if (!base::TrimSpace(over.Agent.ExtraContextLegacy).empty()) {
    out.Agent.ExtraContextLegacy = ResolveAgainst(over.Agent.ExtraContextLegacy, override_dir);
    out.Agent.ExtraContextLegacySource = over.Agent.ExtraContextLegacySource.empty()
                                             ? std::string(override_dir)
                                             : over.Agent.ExtraContextLegacySource;
  }
  // The list is replaced as a whole: one override hook over three base hooks leaves one.
  if (!over.Hooks.OnSave.empty()) out.Hooks.OnSave = over.Hooks.OnSave;
  // Tests whether the optional is set, not its value, so an explicit false replaces true.
  if (over.Options.AutoLSP) out.Options.AutoLSP = over.Options.AutoLSP;
  if (!base::TrimSpace(over.Options.LSPIdleTimeout).empty()) {
    out.Options.LSPIdleTimeout = over.Options.LSPIdleTimeout;
  }
  // A server present on both sides takes the override's whole record; args and env are not
  // combined.
  for (const auto& [name, c] : over.LSP) out.LSP[name] = c;
  for (const auto& [key, p] : over.Scoped) out.Scoped[key] = p;
  return out;
}

Config ApplyScopedOverrides(const Config& cfg, std::string_view target) {
  if (!cfg.Properties || cfg.Properties->Scoped.empty() || base::TrimSpace(target).empty()) {
    return cfg;
  }
  std::string root = PathClean(cfg.Root);
  std::string abs = target.starts_with('/') ? PathClean(target) : PathJoin({root, target});
  auto rel = base::PathRel(root, abs);
  // A target outside root has a relative path beginning with "..", and no scope of this file can
  // cover it.
  if (!rel || rel->starts_with("..")) return cfg;
  std::string key = "/" + *rel;

  const std::string* best = nullptr;
  const Properties* scope = nullptr;
  for (const auto& [k, p] : cfg.Properties->Scoped) {
    if (!p) continue;
    // The slash test keeps "/src" from matching "/srcx/z", while "/src/lib/y.go" does match.
    bool match = key == k || (key.size() > k.size() && key.starts_with(k) && key[k.size()] == '/');
    // Two matching keys of equal length would be the same key, so there are no ties.
    if (match && (best == nullptr || k.size() > best->size())) {
      best = &k;
      scope = p.get();
    }
  }
  if (scope == nullptr) return cfg;
  Properties merged = MergeProperties(*cfg.Properties, *scope, cfg.Root);
  // Keeps the file's own scope tables, without any that the chosen scope's record might add.
  merged.Scoped = cfg.Properties->Scoped;
  return Config{cfg.Root, cfg.File, std::make_shared<Properties>(std::move(merged))};
}

Result<std::optional<Config>> LoadTopmostWithFS(FileSystem& fs, std::string_view path) {
  if (path.empty()) return std::optional<Config>();
  for (const auto& dir : UpwardFolders(fs, path)) {
    auto top = TopmostIn(fs, dir);
    if (!top) return base::Fail(top.error());
    if (*top) return std::optional<Config>(ApplyScopedOverrides(**top, path));
  }
  return std::optional<Config>();
}

Result<std::optional<Config>> LoadNearestOverrideWithFS(FileSystem& fs, std::string_view path) {
  if (path.empty()) return std::optional<Config>();
  for (const auto& dir : UpwardFolders(fs, path)) {
    auto file = FirstConfigFile(fs, dir);
    if (!file) continue;
    auto cfg = LoadAt(fs, dir, *file);
    if (!cfg) return base::Fail(cfg.error());
    return std::optional<Config>(ApplyScopedOverrides(*cfg, path));
  }
  return std::optional<Config>();
}

Result<std::optional<Config>> LoadNearestWithFS(FileSystem& fs, std::string_view path) {
  if (path.empty()) return std::optional<Config>();
  std::optional<Config> nearest;
  std::optional<Config> topmost;
  for (const auto& dir : UpwardFolders(fs, path)) {
    if (!nearest) {
      if (auto file = FirstConfigFile(fs, dir)) {
        auto cfg = LoadAt(fs, dir, *file);
        if (!cfg) return base::Fail(cfg.error());
        // Scope keys are relative to the folder of their own file, so each file is scoped before
        // the two are merged.
        nearest = ApplyScopedOverrides(*cfg, path);
      }
    }
    auto top = TopmostIn(fs, dir);
    if (!top) return base::Fail(top.error());
    // Keep walking: the outermost flagged file wins.
    if (*top) topmost = ApplyScopedOverrides(**top, path);
  }
  if (!topmost) return nearest;
  // When one file is both, there is nothing to merge. A flagged vorlan.toml beside an unflagged
  // .vorlan.toml is a different file, and the two are merged.
  if (!nearest || nearest->File == topmost->File) return topmost;
  Properties base = topmost->Properties ? *topmost->Properties : Properties{};
  Properties over = nearest->Properties ? *nearest->Properties : Properties{};
  return std::optional<Config>(
      Config{topmost->Root, topmost->File,
             std::make_shared<Properties>(MergeProperties(base, over, nearest->Root))});
}

Result<std::optional<Config>> ResolveWithFS(FileSystem& fs, std::string_view path,
                                            std::string_view mode) {
  if (mode == "topmost") return LoadTopmostWithFS(fs, path);
  if (mode == "nearest_override") return LoadNearestOverrideWithFS(fs, path);
  return LoadNearestWithFS(fs, path);
}

Result<std::optional<Config>> Resolve(std::string_view path, std::string_view mode) {
  return ResolveWithFS(RootDisk(), path, mode);
}
Result<std::optional<Config>> LoadNearest(std::string_view path) {
  return LoadNearestWithFS(RootDisk(), path);
}
Result<std::optional<Config>> LoadTopmost(std::string_view path) {
  return LoadTopmostWithFS(RootDisk(), path);
}
Result<std::optional<Config>> LoadNearestOverride(std::string_view path) {
  return LoadNearestOverrideWithFS(RootDisk(), path);
}

Result<std::string> FindTopmostConfigDir(std::string_view path) {
  auto cfg = LoadTopmost(path);
  if (!cfg) return base::Fail(cfg.error());
  return *cfg ? (*cfg)->Root : std::string();
}

}  // namespace vorlan::repoconfig
