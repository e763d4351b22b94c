// Exported-artifact listeners and the session's tracing.
#include "base/gostr.h"
#include "context/context.h"

namespace vorlan::context {

namespace tracing = telemetry::tracing;

std::function<void()> AppContext::AddExportedArtifactHandler(ExportedArtifactHandler handler) {
  if (!handler) return [] {};
  int64_t id = 0;
  {
    std::unique_lock lock(exported_artifact_handlers_mu_);
    id = ++next_exported_artifact_id_;
    exported_artifact_handlers_[id] = std::move(handler);
  }
  std::weak_ptr<AppContext> weak = weak_from_this();
  return [weak, id] {
    if (auto self = weak.lock()) {
      std::unique_lock lock(self->exported_artifact_handlers_mu_);
      self->exported_artifact_handlers_.erase(id);
    }
  };
}

void AppContext::EmitExportedArtifact(const ExportedArtifact& artifact) const {
  if (base::TrimSpace(artifact.Path).empty()) return;
  std::vector<ExportedArtifactHandler> handlers;
  {
    std::shared_lock lock(exported_artifact_handlers_mu_);
    handlers.reserve(exported_artifact_handlers_.size());
    for (const auto& [id, handler] : exported_artifact_handlers_) handlers.push_back(handler);
  }
  if (handlers.empty()) return;
  ExportedArtifact clean;
  clean.Path = base::TrimSpace(artifact.Path);
  clean.Content = artifact.Content;
  clean.Filename = base::TrimSpace(artifact.Filename);
  clean.MimeType = base::TrimSpace(artifact.MimeType);
  clean.Title = base::TrimSpace(artifact.Title);
  clean.Description = base::TrimSpace(artifact.Description);
  clean.SourceToolName = base::TrimSpace(artifact.SourceToolName);
  clean.SourcePath = base::TrimSpace(artifact.SourcePath);
  clean.Metadata = artifact.Metadata;
  clean.ToolCallID = artifact.ToolCallID;
  for (const auto& handler : handlers) handler(clean);
}

base::Result<void> AppContext::EnableTracing() {
  {
    std::shared_lock lock(trace_mu_);
    if (trace_sess_) return base::Ok();
  }
  auto attributes = SessionTraceAttributes();
  auto started = tracing::StartSession(Context(), session_id_, tracing_enabled_, std::move(attributes));
  if (!started) return base::Fail(started.error());
  std::shared_ptr<tracing::Session> session = started->session;
  {
    std::unique_lock lock(trace_mu_);
    if (trace_sess_) {
      lock.unlock();
      // Another caller won the race; this session was never attached.
      if (session) (void)session->Shutdown(base::Context::Background());
      return base::Ok();
    }
    ctx_ = started->ctx;
    trace_sess_ = session;
  }
  // Hooks run only from this context's own Cancel, so `this` outlives them.
  AddCancelHook([this, session] {
    std::vector<std::function<void(const base::Context&)>> hooks;
    {
      std::lock_guard lock(trace_shutdown_hooks_mu_);
      hooks = trace_shutdown_hooks_;
    }
    for (auto& hook : hooks) hook(Context());
    if (session) (void)session->Shutdown(base::Context::Background());
  });
  return base::Ok();
}

bool AppContext::TracingEnabled() const {
  std::shared_lock lock(trace_mu_);
  return trace_sess_ != nullptr && trace_sess_->Enabled();
}

void AppContext::AddTracingShutdownHook(std::function<void(const base::Context&)> hook) {
  if (!hook) return;
  std::lock_guard lock(trace_shutdown_hooks_mu_);
  trace_shutdown_hooks_.push_back(std::move(hook));
}

std::vector<tracing::Attribute> AppContext::SessionTraceAttributes() const {
  std::vector<tracing::Attribute> attrs;
  auto add = [&attrs](const char* key, std::string_view value) {
    std::string v = base::TrimSpace(value);
    if (!v.empty()) attrs.push_back(tracing::StringAttr(key, std::move(v)));
  };
  attrs.push_back(tracing::StringAttr("cli.origin", Origin()));
  add("cli.subagent_id", subagent_id_);
  add("cli.persisted_session_id", PersistedSessionID());
  add("cli.project_id", ProjectID());
  add("cli.mode", Mode());
  add("cli.cwd", CWD());
  add("cli.project_root", ProjectRoot());
  add("cli.reasoning_effort", ReasoningEffort());
  add("cli.api_endpoint", api_endpoint_);
  attrs.push_back(tracing::BoolAttr("cli.debug_mode", debug_mode_));
  add("enduser.id", current_user_.ID);
  add("vorlan.team.id", current_user_.TeamID);
  add("vorlan.team.slug", current_user_.TeamSlug);
  add("vorlan.team.name", current_user_.TeamName);
  return attrs;
}

}  // namespace vorlan::context
