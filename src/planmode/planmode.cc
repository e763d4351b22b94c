/*
 * Creates the planning and question tools and holds the rules around them: which tools plan mode
 * offers, how plan files are described in the context, and how a plan is keyed and recorded.
 * Build's tools can be passed to FilterToolsForPlanMode; the other functions work from their
 * arguments alone.
 */
#include "planmode/planmode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/hex.h"
#include "tools/planning/planning.h"
#include "tools/questionnaire/questionnaire.h"

namespace vorlan::planmode {

Parts Build(const Args& args) {
  Parts parts;
  // Kept under its concrete type until the model and context are set, because parts.planningTool
  // holds it as a plain Tool.
  auto planning = tools::planning::New(args.fs, args.root);
  planning->SetModelID(args.model);
  planning->SetAppContext(args.appContext);
  parts.planningTool = planning;
  parts.questionnaireTool = tools::questionnaire::New();
  return parts;
}

// ---- rules ----

std::vector<std::shared_ptr<tools::Tool>> FilterToolsForPlanMode(const PlanModeToolsInput& in) {
  std::vector<std::shared_ptr<tools::Tool>> out;
  for (const auto& t : in.defaultTools) {
    // Compared by pointer, so the same object is not listed twice and lands in its fixed place
    // below.
    if (!t || t == in.planningTool || t == in.questionnaireTool) continue;
    // An unset predicate excludes nothing; calling an empty std::function would throw.
    if (in.excluded && in.excluded(t)) continue;
    out.push_back(t);
  }
  if (in.questionnaireTool && in.interactive) out.push_back(in.questionnaireTool);
  if (in.planningTool) out.push_back(in.planningTool);
  return out;
}

const std::set<std::string>& PlanModeDisabledToolNames() {
  static const std::set<std::string> kNames = {"find_replace_in_file", "move_file", "delete_file"};
  return kNames;
}

std::string PlanFilesContext(const std::string& current, const std::vector<std::string>& planFiles) {
  std::string out;
  if (!current.empty()) out = "[Current plan file: " + current + "]";
  std::vector<std::string> previous;
  for (const auto& p : planFiles) {
    if (p != current) previous.push_back(p);
  }
  if (!previous.empty()) {
    // The line break is added even without a current plan, so the text may start with one.
    out += "\n[Previous plan files from this conversation:";
    for (const auto& p : previous) out += "\n  - " + p;
    out += "]";
  }
  return out;
}

std::string PresentedPlanArtifactKey(std::string_view path, std::string_view plan) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string hex;
  if (EVP_Digest(plan.data(), plan.size(), digest, &len, EVP_sha256(), nullptr) == 1) {
    hex = base::HexEncode(digest, len);
  }
  return base::TrimSpace(path) + ":" + hex;
}

std::string SyntheticPlanFilePath(std::string_view dir) {
  if (base::TrimSpace(dir).empty()) return {};
  return base::PathJoin({std::string(dir), "implementation-plan.md"});
}

context::ExportedArtifact PlanArtifact(const std::string& path, const std::string& plan) {
  context::ExportedArtifact a;
  a.Path = path;
  a.SourcePath = path;
  a.Content = plan;
  a.Filename = base::PathBase(path);
  // Wrapped in std::string because a bare literal would be stored as const char* and
  // std::any_cast<std::string> would throw.
  a.Metadata = {{"artifactKind", std::string("plan")}, {"category", std::string("plan")},
                {"format", std::string("markdown")}};
  return a;
}

}  // namespace vorlan::planmode
