/*
 * Answers for tools that are absent and records the settings and calls the agent passes in. The
 * name list is constant after construction, so definitions, lookups and calls read it without a
 * lock. The remaining state changes only through the store and count methods, which take mu_, as
 * do the getters generated by the macro below.
 */
#include "tools/stubs/stubs.h"

#include <algorithm>

#include "base/gostr.h"

namespace vorlan::tools::stubs {

Json UnavailableResult(std::string_view name) {
  Json out = Json::object();
  out["success"] = false;
  out["error"] = std::string(name) + " is not available in this build";
  return out;
}

namespace {

// The description carries the same sentence as the error from UnavailableResult, so the model can
// learn of the gap before it calls the tool.
ToolDefinition stubDefinition(const std::string& name) {
  ToolDefinition def;
  def.name = name;
  def.description = name + " is not available in this build";
  def.parameters = Json{{"type", "object"}, {"properties", Json::object()}};
  return def;
}

}  // namespace

Family::Family(std::string family, std::vector<std::string> names)
    : family_(std::move(family)), names_(std::move(names)) {}

std::vector<ToolDefinition> Family::Definitions() {
  std::vector<ToolDefinition> out;
  out.reserve(names_.size());
  for (const auto& name : names_) out.push_back(stubDefinition(name));
  return out;
}

bool Family::Has(const std::string& name) {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// nullopt means the name belongs to another family, while None is a real answer: a stub call has
// no effects.
std::optional<ToolEffects> Family::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// An unknown name is a failed Result, but a known one is a successful Result whose JSON says
// success is false. The arguments are ignored.
base::Result<Json> Family::Exec(const std::string& name, Json) {
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  return UnavailableResult(name);
}

// Getters return by value, so the copy is made while the lock is held; a reference would let
// callers read the field unguarded.
#define VORLAN_STUB_GETTER(type, getter, field) \
  type Family::getter() const {                 \
    std::lock_guard lock(mu_);                  \
    return field;                               \
  }
VORLAN_STUB_GETTER(std::string, root, root_)
VORLAN_STUB_GETTER(base::FileSystemPtr, fs, fs_)
VORLAN_STUB_GETTER(std::string, modelID, modelID_)
VORLAN_STUB_GETTER(std::string, preferredShell, preferredShell_)
VORLAN_STUB_GETTER(std::string, sessionRoot, sessionRoot_)
VORLAN_STUB_GETTER(std::string, mode, mode_)
VORLAN_STUB_GETTER(std::shared_ptr<vorlan::lsp::Manager>, lspManager, lspManager_)
VORLAN_STUB_GETTER(bool, includeDiagnosticsOnRead, includeDiagnosticsOnRead_)
VORLAN_STUB_GETTER(bool, planRejected, planRejected_)
VORLAN_STUB_GETTER(int, turnEndScans, turnEndScans_)
VORLAN_STUB_GETTER(int, closes, closes_)
#undef VORLAN_STUB_GETTER

void Family::storeRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}
void Family::storeFs(base::FileSystemPtr fs) {
  std::lock_guard lock(mu_);
  fs_ = std::move(fs);
}
void Family::storeModelID(std::string model) {
  std::lock_guard lock(mu_);
  modelID_ = std::move(model);
}
void Family::storeShell(std::string shell) {
  std::lock_guard lock(mu_);
  preferredShell_ = std::move(shell);
}
void Family::storeSessionRoot(std::string root) {
  std::lock_guard lock(mu_);
  sessionRoot_ = std::move(root);
}
void Family::storeMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}
// The manager and its flag change under one lock, but each getter locks separately, so two getter
// calls can fall on either side of an update.
void Family::storeLSP(std::shared_ptr<vorlan::lsp::Manager> manager, bool onRead) {
  std::lock_guard lock(mu_);
  lspManager_ = std::move(manager);
  includeDiagnosticsOnRead_ = onRead;
}
void Family::storePlanRejected(bool rejected) {
  std::lock_guard lock(mu_);
  planRejected_ = rejected;
}
void Family::countTurnEndScan() {
  std::lock_guard lock(mu_);
  ++turnEndScans_;
}
void Family::countClose() {
  std::lock_guard lock(mu_);
  ++closes_;
}

// Trimmed before storing, so " /bin/zsh\n" is kept as "/bin/zsh"; SetRoot and SetModelID store
// their text as given.
void ShellFamily::SetPreferredShell(std::string shell) { storeShell(base::TrimSpace(shell)); }

void DuplicateFamily::SetSessionRoot(std::string root) { storeSessionRoot(base::TrimSpace(root)); }

}  // namespace vorlan::tools::stubs
