// The forms of the context's operations that accept an empty pointer.
#include "context/context.h"

namespace vorlan::context {

// Hands back the caller's own pointer by reference, so calls can be chained and a null passes
// through untouched. If the argument is a temporary, the result is valid only until the end of the
// full expression.
const AppContextPtr& WithContext(const AppContextPtr& c, const base::Context& ctx) {
  if (c) c->WithContext(ctx);
  return c;
}
void Cancel(const AppContextPtr& c) {
  // The arrow picks the member function, so this does not call itself.
  if (c) c->Cancel();
}
// With no context the hook is dropped and will never run.
void AddCancelHook(const AppContextPtr& c, std::function<void()> hook) {
  if (c) c->AddCancelHook(std::move(hook));
}
// A null parent gives a null child, so the result needs a check before it is dereferenced, or has
// to go through these same functions.
AppContextPtr ForkSubthread(const AppContextPtr& c, std::string_view name) {
  return c ? c->ForkSubthread(name) : nullptr;
}
const AppContextPtr& WithSubagentID(const AppContextPtr& c, std::string_view id) {
  if (c) c->WithSubagentID(id);
  return c;
}
std::string SubagentID(const AppContextPtr& c) { return c ? c->SubagentID() : std::string(); }
const AppContextPtr& WithOrigin(const AppContextPtr& c, std::string_view origin) {
  if (c) c->WithOrigin(origin);
  return c;
}
// Gives the same answer as a new context, so a caller cannot tell a missing context from one with
// the default origin.
std::string Origin(const AppContextPtr& c) { return c ? c->Origin() : std::string("cli"); }
const AppContextPtr& WithBillingDebugPercent(const AppContextPtr& c, int64_t percent) {
  if (c) c->WithBillingDebugPercent(percent);
  return c;
}
int64_t BillingDebugPercent(const AppContextPtr& c) { return c ? c->BillingDebugPercent() : 0; }
const AppContextPtr& WithAPISessionsEnabled(const AppContextPtr& c, bool enabled) {
  if (c) c->WithAPISessionsEnabled(enabled);
  return c;
}
// True matches the default of a new context; the other boolean getters here answer false.
// Returning false would switch sessions off for callers that simply have no context.
bool APISessionsEnabled(const AppContextPtr& c) { return c ? c->APISessionsEnabled() : true; }
void SetShell(const AppContextPtr& c, std::string shell) {
  if (c) c->SetShell(std::move(shell));
}
std::string Shell(const AppContextPtr& c) { return c ? c->Shell() : std::string(); }
const AppContextPtr& WithTrainingMode(const AppContextPtr& c, bool on) {
  if (c) c->WithTrainingMode(on);
  return c;
}
bool TrainingMode(const AppContextPtr& c) { return c ? c->TrainingMode() : false; }
const AppContextPtr& WithDebugMode(const AppContextPtr& c, bool on) {
  if (c) c->WithDebugMode(on);
  return c;
}
bool DebugMode(const AppContextPtr& c) { return c ? c->DebugMode() : false; }
const AppContextPtr& WithProjectSetupEnabled(const AppContextPtr& c, bool on) {
  if (c) c->WithProjectSetupEnabled(on);
  return c;
}
bool ProjectSetupEnabled(const AppContextPtr& c) { return c ? c->ProjectSetupEnabled() : false; }
const AppContextPtr& WithTracingEnabled(const AppContextPtr& c, bool on) {
  if (c) c->WithTracingEnabled(on);
  return c;
}
bool TracingRequested(const AppContextPtr& c) { return c ? c->TracingRequested() : false; }
const AppContextPtr& WithSafariBridge(const AppContextPtr& c, std::shared_ptr<SafariBridge> bridge) {
  if (c) c->WithSafariBridge(std::move(bridge));
  return c;
}
// A free function named SafariBridge would hide the type of that name, which this signature uses.
std::shared_ptr<SafariBridge> SafariBridgeOf(const AppContextPtr& c) {
  return c ? c->SafariBridge() : nullptr;
}
std::function<void()> AddExportedArtifactHandler(const AppContextPtr& c, ExportedArtifactHandler handler) {
  // Returns a function that does nothing, not an empty std::function, because callers may invoke
  // the remover unconditionally and an empty one would throw.
  if (!c) return [] {};
  return c->AddExportedArtifactHandler(std::move(handler));
}
void EmitExportedArtifact(const AppContextPtr& c, const ExportedArtifact& artifact) {
  if (c) c->EmitExportedArtifact(artifact);
}
// A missing context is reported as success, so callers handle only real start-up errors.
base::Result<void> EnableTracing(const AppContextPtr& c) { return c ? c->EnableTracing() : base::Ok(); }
bool TracingEnabled(const AppContextPtr& c) { return c ? c->TracingEnabled() : false; }
// The hook is discarded when there is no context, so cleanup that must happen cannot depend on it.
void AddTracingShutdownHook(const AppContextPtr& c, std::function<void(const base::Context&)> hook) {
  if (c) c->AddTracingShutdownHook(std::move(hook));
}
std::vector<telemetry::tracing::Attribute> SessionTraceAttributes(const AppContextPtr& c) {
  return c ? c->SessionTraceAttributes() : std::vector<telemetry::tracing::Attribute>{};
}

}  // namespace vorlan::context
