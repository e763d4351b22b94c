/*
 * Finds the instructions that apply to a path: a configured extra-context file with text in it
 * wins, otherwise the nearest agents.md on the way up.
 */
#include "base/gostr.h"
#include "projectstate/projectstate.h"
#include "repoconfig/repoconfig.h"

namespace vorlan::projectstate {

Result<std::string> FindNearestAgentsPath(std::string_view path) {
  auto disk = base::NewOsFs();
  std::string dir = base::TrimSpace(path);
  if (dir.empty()) dir.push_back('.');  // not dir = ".": g++ 12 warns falsely on it
  // A path that cannot be read counts as a file, so the search starts at its parent.
  if (auto st = disk->Stat(dir); !st || !st->IsDir()) dir = base::PathDir(dir);
  dir = base::PathClean(dir);
  for (;;) {
    std::string candidate = base::PathJoin({dir, "agents.md"});
    auto st = disk->Stat(candidate);
    if (st && !st->IsDir()) return candidate;
    // Only "does not exist" lets the climb go on; another failure ends the search.
    if (!st && !st.error().Is(base::kNotExist)) return base::Fail(st.error());
    std::string parent = base::PathDir(dir);
    // The top folder is its own parent. An empty string means none was found.
    if (parent == dir) return std::string();
    dir = std::move(parent);
  }
}

AgentsContext LoadNearestAgentsContext(std::string_view path) {
  auto cfg = repoconfig::Resolve(path, "topmost");
  if (!cfg) return {"", "", cfg.error()};
  if (*cfg) {
    auto extra = repoconfig::ExtraContext(&**cfg);
    if (extra.Err) return {"", extra.Path, extra.Err};
    if (!base::TrimSpace(extra.Content).empty()) return {extra.Content, extra.Path, std::nullopt};
  }
  auto agents = FindNearestAgentsPath(path);
  if (!agents) return {"", "", agents.error()};
  if (agents->empty()) return {"", "", std::nullopt};
  auto disk = base::NewOsFs();
  auto text = base::ReadFile(*disk, *agents);
  if (text) return {std::move(*text), *agents, std::nullopt};
  // The file may vanish between search and read; that counts as empty instructions.
  if (text.error().Is(base::kNotExist)) return {"", *agents, std::nullopt};
  return {"", *agents, text.error()};
}

}  // namespace vorlan::projectstate
