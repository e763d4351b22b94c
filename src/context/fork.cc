// Sub-thread contexts: a child that shares the parent's identity and copies
// its settings, cancelled with the parent but never the other way round.
#include <chrono>

#include "base/gostr.h"
#include "context/context.h"
#include "context/unicode.h"

namespace vorlan::context {
namespace {

// Joins the session id, a fixed marker, the cleaned name and the current time: "abc" and "Code
// Review!" give "abc_subthread_code_review_" plus the time. The time is what tells two forks with
// the same session and name apart.
std::string BuildSubthreadSessionID(std::string_view session_id, std::string_view name) {
  std::string id = base::TrimSpace(session_id);
  if (id.empty()) id = "cli_unknown";
  id += "_subthread";
  const std::string part = internal::SanitizeSessionComponent(name);
  if (!part.empty()) id += "_" + part;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  id += "_" + base::FormatInt(nanos, 36);
  return id;
}

}  // namespace

// Copies the settings member by member, so a new member reaches children only if it is added here.
// Persisted session id and training mode are left at the child's defaults.
AppContextPtr AppContext::ForkSubthread(std::string_view name) {
  AppContextPtr child(new AppContext());
  auto [ctx, cancel] = base::WithCancel(Context());
  child->ctx_ = std::move(ctx);
  child->cancel_ = std::move(cancel);
  child->subagent_id_ = BuildSubthreadSessionID(session_id_, name);

  // The parent's fields in this group are read without a lock, so they must not be set while a
  // fork is running.
  child->http_client_ = http_client_;
  child->api_endpoint_ = api_endpoint_;
  child->auth_token_ = auth_token_;
  child->start_time_ = start_time_;
  child->current_user_ = current_user_;
  child->session_id_ = session_id_;
  child->origin_ = origin_;
  child->browser_cdp_url_ = browser_cdp_url_;
  child->browser_agent_model_ = browser_agent_model_;
  child->safari_bridge_ = safari_bridge_;
  child->debug_mode_ = debug_mode_;
  child->tracing_enabled_ = tracing_enabled_;
  child->project_setup_enabled_ = project_setup_enabled_;
  child->api_sessions_enabled_ = api_sessions_enabled_;

  // The child is not shared yet, so only the parent's locks are taken, one
  // at a time.
  child->project_id_ = ProjectID();
  {
    std::shared_lock lock(billing_mu_);
    child->billing_usage_ = billing_usage_;
    child->billing_debug_percent_ = billing_debug_percent_;
  }
  child->cwd_ = CWD();
  {
    // Copies the field and not ProjectRoot(), which falls back to the working directory. Copying
    // that answer would fix it as an explicit root, and the child's root would no longer follow a
    // later WithCWD.
    std::shared_lock lock(project_root_mu_);
    child->project_root_ = project_root_;
  }
  {
    // Value and flag are read under one lock so that they match, and an effort nobody chose stays
    // unchosen in the child.
    std::shared_lock lock(reasoning_effort_mu_);
    child->reasoning_effort_ = reasoning_effort_;
    child->reasoning_effort_set_ = reasoning_effort_set_;
  }
  child->mode_ = Mode();
  child->tui_model_ = TUIModel();
  {
    std::shared_lock lock(daemon_mu_);
    child->daemon_running_ = daemon_running_;
    child->daemon_degraded_ = daemon_degraded_;
  }
  child->daemon_client_ = DaemonClient();
  child->pending_approval_count_ = PendingApprovalCount();
  child->shell_ = Shell();
  child->agent_registry_ = AgentRegistry();
  {
    std::shared_lock lock(peer_send_func_mu_);
    child->peer_send_func_ = peer_send_func_;
  }
  {
    std::shared_lock lock(program_send_mu_);
    child->program_send_ = program_send_;
  }
  child->linked_projects_ = LinkedProjects();
  child->session_allowed_folders_ = SessionAllowedFolders();
  {
    std::shared_lock lock(agent_peers_mu_);
    child->agent_peers_ = agent_peers_;
    child->is_leader_ = is_leader_;
  }
  {
    std::shared_lock lock(exported_artifact_handlers_mu_);
    // Ids only need to continue where handlers were copied; with an empty table there is nothing a
    // new id could clash with.
    if (!exported_artifact_handlers_.empty()) {
      child->exported_artifact_handlers_ = exported_artifact_handlers_;
      child->next_exported_artifact_id_ = next_exported_artifact_id_;
    }
  }
  return child;
}

}  // namespace vorlan::context
