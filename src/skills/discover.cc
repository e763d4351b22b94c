// Discovery: the roots of a working folder, the skills in each root, and the
// index for the system prompt.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "repoconfig/repoconfig.h"
#include "skills/fs_util.h"
#include "skills/skills.h"

namespace vorlan::skills {
namespace {

// Skill discovery runs as a pipeline: a working folder gives an ordered list of roots, each root's
// direct subfolders are tried as skills, and those that pass go into one result. A candidate that
// cannot be read, parsed or validated becomes a diagnostic, and the scan goes on with the next
// one. Results keep root order until the caller sorts them, and the index is rendered from
// whatever order it is given.
struct Root {
  std::string scope;
  std::string path;
};

// A blank path is ignored. The path is made absolute before the comparison, so a relative and an
// absolute spelling can match; the same path under another scope is kept as a root of its own.
void addRoot(std::vector<Root>& roots, std::string_view scope, std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return;
  p = internal::Absolute(p);
  for (const Root& r : roots) {
    if (r.scope == scope && r.path == p) return;
  }
  roots.push_back({std::string(scope), std::move(p)});
}

// Every .agents/skills folder from dir down to three levels below the
// configuration folder; links are not followed into, .git and node_modules
// are skipped.
void findAgentsSkillDirs(const std::string& dir, int depth, std::vector<std::string>& found) {
  // A folder that cannot be listed ends this branch silently; the rest of the walk goes on.
  auto names = internal::ListNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string path = base::PathJoin({dir, name});
    if (internal::Kind(path, false) != internal::EntryKind::kFolder) continue;
    if (name == ".git" || name == "node_modules") continue;
    if (name == ".agents") {
      std::string skills = base::PathJoin({path, "skills"});
      // Unlike the folders walked through, skills itself may be a link to a folder.
      if (internal::Kind(skills, true) == internal::EntryKind::kFolder) found.push_back(skills);
      continue;
    }
    // The configuration folder is depth 0, so a/b/c/.agents/skills is found, while
    // a/b/c/d/.agents/skills is not: c is listed at depth 3 and d is never entered.
    if (depth < 3) findAgentsSkillDirs(path, depth + 1, found);
  }
}

std::vector<Root> skillRoots(const std::string& folder) {
  std::vector<Root> roots;
  auto cfg = repoconfig::FindTopmostConfigDir(folder);
  if (cfg && !cfg->empty()) {
    addRoot(roots, kScopeRepo, base::PathJoin({agentfs::ProjectDir(*cfg), "skills"}));
    addRoot(roots, kScopeRepo, base::PathJoin({*cfg, ".vorlan", "skills"}));
    std::vector<std::string> found;
    findAgentsSkillDirs(*cfg, 0, found);
    for (const std::string& dir : found) addRoot(roots, kScopeRepo, dir);
  }
  std::string home = SkillsHome();
  if (!home.empty()) addRoot(roots, kScopeUser, base::PathJoin({home, "skills"}));
  return roots;
}

void discoverFromRoot(const Root& root, const std::optional<SkillEnablement>& enablement,
                      DiscoveryResult& out) {
  auto names = internal::ListNames(root.path);
  if (!names) {
    // A root that does not exist is normal, since the fixed locations are added without checking
    // them; other listing errors are reported.
    if (names.error().Is(base::kNotExist)) return;
    out.Diagnostics.push_back({root.path, names.error()});
    return;
  }
  for (const std::string& name : *names) {
    if (name.starts_with(".")) continue;
    std::string candidate = base::PathJoin({root.path, name});
    std::string resolved = candidate;
    // If the link cannot be resolved, the candidate's own path stays, and the folder check below
    // decides.
    if (internal::Kind(candidate, false) == internal::EntryKind::kLink) {
      resolved = internal::Resolve(candidate).value_or(candidate);
    }
    if (internal::Kind(resolved, true) != internal::EntryKind::kFolder) continue;
    // Both paths are passed, the one under the root and the link's target. Without enablement
    // settings nothing is filtered out.
    if (enablement && !enablement->EnabledFor(candidate, resolved)) continue;
    std::string md = base::PathJoin({resolved, "SKILL.md"});
    struct stat st;
    // A folder without SKILL.md is passed over without a diagnostic.
    if (::stat(md.c_str(), &st) != 0) continue;
    auto data = base::ReadWholeFile(md);
    if (!data) {
      out.Diagnostics.push_back({md, data.error()});
      continue;
    }
    auto parsed = ParseSkillMarkdown(*data);
    if (!parsed) {
      out.Diagnostics.push_back({md, parsed.error()});
      continue;
    }
    if (auto valid = ValidateFrontmatter(parsed->Name, parsed->Description); !valid) {
      out.Diagnostics.push_back({md, valid.error()});
      continue;
    }
    out.Skills.push_back({std::move(parsed->Name), std::move(parsed->Description), resolved, md,
                          root.scope, LoadOpenAIConfig(resolved)});
  }
}

}  // namespace

// VORLAN_HOME is used as it stands, while HOME gets .vorlan appended: /x gives /x, but a HOME of
// /h gives /h/.vorlan. A blank variable counts as unset, and an empty result means there is no
// user root.
std::string SkillsHome() {
  if (const char* v = std::getenv("VORLAN_HOME"); v != nullptr && !base::TrimSpace(v).empty()) {
    return base::TrimSpace(v);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || base::TrimSpace(home).empty()) return "";
  return base::PathJoin({home, ".vorlan"});
}

DiscoveryResult Discover(std::string_view folder) {
  std::string dir = base::TrimSpace(folder);
  if (dir.empty()) dir = internal::WorkingFolder().value_or("");
  if (!dir.empty()) dir = internal::Absolute(dir);
  // Loaded once, so every root is filtered by the same settings.
  std::optional<SkillEnablement> enablement = LoadSkillEnablement();
  DiscoveryResult out;
  for (const Root& root : skillRoots(dir)) discoverFromRoot(root, enablement, out);
  return out;
}

// Sorts in place and returns the same object for chaining; full ties keep discovery order.
DiscoveryResult& DiscoveryResult::Sorted() {
  std::stable_sort(Skills.begin(), Skills.end(), [](const Skill& a, const Skill& b) {
    if (a.Scope != b.Scope) return a.Scope < b.Scope;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Dir < b.Dir;
  });
  return *this;
}

std::string FormatIndex(const std::vector<Skill>& skills, int max_entries, int max_chars) {
  if (skills.empty()) return "";
  const size_t entries = max_entries <= 0 ? 50 : static_cast<size_t>(max_entries);
  const size_t chars = max_chars <= 0 ? 4000 : static_cast<size_t>(max_chars);
  std::string out = "Available skills (invoke by including $<skill-name> in your prompt):\n";
  for (size_t i = 0; i < skills.size(); ++i) {
    // With 60 skills and a limit of 50, the loop stops at i = 50 and reports 10 more.
    if (i >= entries) {
      out += fmt::format("- (and {} more)\n", skills.size() - i);
      break;
    }
    const Skill& s = skills[i];
    std::string line =
        fmt::format("- ${} \u2014 {} ({}: {})\n", s.Name, s.Description, s.Scope, s.Dir);
    // The limit counts bytes, heading included. An entry is never cut: the first that does not fit
    // ends the list, even if a later one is shorter.
    if (out.size() + line.size() > chars) {
      out += "- (skills list truncated)\n";
      break;
    }
    out += line;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vorlan::skills
