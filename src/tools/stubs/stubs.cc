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

base::Result<Json> Family::Exec(const std::string& name, Json) {
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  return UnavailableResult(name);
}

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

void ShellFamily::SetPreferredShell(std::string shell) { storeShell(base::TrimSpace(shell)); }

void DuplicateFamily::SetSessionRoot(std::string root) { storeSessionRoot(base::TrimSpace(root)); }

Json TodoFamily::TodoListJSON() { return Json{{"items", Json::array()}}; }

void TodoFamily::SetEventEmitter(std::shared_ptr<todo::EventEmitter> emitter) {
  std::lock_guard lock(emitterMu_);
  emitter_ = std::move(emitter);
}

std::shared_ptr<todo::EventEmitter> TodoFamily::eventEmitter() const {
  std::lock_guard lock(emitterMu_);
  return emitter_;
}

RequestSecretsFamily::RequestSecretsFamily() : Family("requestsecrets", kRequestSecretsToolNames) {}

base::Result<Json> RequestSecretsFamily::Exec(const std::string& name, Json args) {
  return ExecWithMetadata(name, std::move(args), {});
}

base::Result<Json> RequestSecretsFamily::ExecWithMetadata(const std::string& name, Json args,
                                                         ExecMetadata metadata) {
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  std::string message;
  std::vector<std::string> keys;
  if (args.is_object()) {
    if (auto it = args.find("message"); it != args.end() && it->is_string()) {
      message = base::TrimSpace(it->get<std::string>());
    }
    if (auto it = args.find("secret_keys"); it != args.end() && it->is_array()) {
      for (const Json& k : *it) {
        if (!k.is_string()) continue;
        std::string key = base::TrimSpace(k.get<std::string>());
        if (!key.empty()) keys.push_back(std::move(key));
      }
    }
  }
  if (message.empty()) return base::Fail("message cannot be empty");
  if (keys.empty()) return base::Fail("at least one non-empty secret key is required");
  requestsecrets::Callbacks cb;
  {
    std::lock_guard lock(callbacksMu_);
    cb = callbacks_;
  }
  if (!cb.OnSecretsRequested) return base::Fail("request secrets callback not configured");
  auto result = cb.OnSecretsRequested(CallContext(), message, keys, metadata.ToolCallID);
  if (!result) return base::Fail(base::Error::Wrapped("secret request failed: " + result.error().Message(), result.error()));
  if (result->Cancelled) {
    return Json{{"status", "rejected"}, {"success", false}, {"message", "Secret request was cancelled"}};
  }
  Json secrets = Json::object();
  for (const auto& key : keys) {
    auto it = result->Secrets.find(key);
    if (it != result->Secrets.end() && !it->second.empty()) secrets[key] = it->second;
  }
  return Json{{"success", true}, {"secrets", std::move(secrets)}};
}

void RequestSecretsFamily::SetCallbacks(requestsecrets::Callbacks callbacks) {
  std::lock_guard lock(callbacksMu_);
  callbacks_ = std::move(callbacks);
}

}  // namespace vorlan::tools::stubs
