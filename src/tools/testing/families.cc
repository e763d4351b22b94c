#include "tools/testing/families.h"

#include <algorithm>

#include "base/gostr.h"

namespace vorlan::tools::testing {

Family::Family(std::string family, std::vector<std::string> names)
    : family_(std::move(family)), names_(std::move(names)) {}

std::vector<ToolDefinition> Family::Definitions() {
  std::vector<ToolDefinition> out;
  out.reserve(names_.size());
  for (const auto& name : names_) {
    ToolDefinition def;
    def.name = name;
    def.parameters = Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back(std::move(def));
  }
  return out;
}

bool Family::Has(const std::string& name) {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::optional<ToolEffects> Family::DeclaredEffects(const std::string& name) {
  // No value means the name is not in this family, which differs from a known tool that declares
  // no effects.
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Family::Exec(const std::string& name, Json) {
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  return base::Fail("{} runs nothing in a test family", name);
}

// Returns a copy, so the caller holds no reference to the string once the lock is released.
std::string Family::sessionRoot() const {
  std::lock_guard lock(mu_);
  return sessionRoot_;
}
bool Family::planRejected() const {
  std::lock_guard lock(mu_);
  return planRejected_;
}
int Family::turnEndScans() const {
  std::lock_guard lock(mu_);
  return turnEndScans_;
}
int Family::closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

void Family::storeSessionRoot(std::string root) {
  std::lock_guard lock(mu_);
  sessionRoot_ = std::move(root);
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

// Trimmed before it is stored, so " /a " is recorded as "/a".
void DuplicateFamily::SetSessionRoot(std::string root) { storeSessionRoot(base::TrimSpace(root)); }

}  // namespace vorlan::tools::testing
