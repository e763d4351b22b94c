#include "http/records.h"

namespace vorlan::http {

namespace {

using base::OrderedJson;
using codec::Reader;

// Writes optional keys only when they hold something, as omitempty does.
struct Writer {
  OrderedJson j = OrderedJson::object();
  Writer& Put(const char* key, OrderedJson v) {
    j[key] = std::move(v);
    return *this;
  }
  Writer& OptStr(const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
    return *this;
  }
  Writer& OptInt(const char* key, int64_t v) {
    if (v != 0) j[key] = v;
    return *this;
  }
  Writer& OptBool(const char* key, bool v) {
    if (v) j[key] = v;
    return *this;
  }
  template <class T>
  Writer& Nullable(const char* key, const std::optional<T>& v) {
    j[key] = v ? ToJSON(*v) : OrderedJson(nullptr);
    return *this;
  }
  template <class T>
  Writer& OptObj(const char* key, const std::optional<T>& v) {
    if (v) j[key] = ToJSON(*v);
    return *this;
  }
  template <class T>
  Writer& List(const char* key, const std::vector<T>& v) {
    OrderedJson a = OrderedJson::array();
    for (const auto& x : v) a.push_back(ToJSON(x));
    j[key] = std::move(a);
    return *this;
  }
};

#define CHECK_OBJECT(T)                                                    \
  if (auto r = codec::CheckObject(j, #T); !r) return r; \
  Reader rd(j, #T)

}  // namespace

OrderedJson ToJSON(const base::Json& v) { return OrderedJson(v); }
OrderedJson ToJSON(const OrderedJson& v) { return v; }
base::Result<void> FromJSON(const base::Json& j, base::Json* out) {
  *out = j;
  return base::Ok();
}

OrderedJson ToJSON(const Response& v) { return Writer().Put("result", v.result).j; }
base::Result<void> FromJSON(const base::Json& j, Response* out) {
  CHECK_OBJECT(Response);
  return rd.Str("result", &out->result).Done();
}

OrderedJson ToJSON(const UserMeResponse& v) {
  return Writer()
      .Put("id", v.id)
      .Put("email", v.email)
      .Put("name", v.name)
      .Put("team_id", v.team_id)
      .Put("team_name", v.team_name)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, UserMeResponse* out) {
  CHECK_OBJECT(UserMeResponse);
  return rd.Str("id", &out->id)
      .Str("email", &out->email)
      .Str("name", &out->name)
      .Str("team_id", &out->team_id)
      .Str("team_name", &out->team_name)
      .Done();
}

OrderedJson ToJSON(const UpdateCheckResponse& v) {
  return Writer().Put("latest", v.latest).Put("should_update", v.should_update).Put("download_url", v.download_url).j;
}
base::Result<void> FromJSON(const base::Json& j, UpdateCheckResponse* out) {
  CHECK_OBJECT(UpdateCheckResponse);
  return rd.Str("latest", &out->latest)
      .Bool("should_update", &out->should_update)
      .Str("download_url", &out->download_url)
      .Done();
}

OrderedJson ToJSON(const TeamBillingUsageResponse& v) {
  return Writer()
      .Put("tokenBillingEnabled", v.token_billing_enabled)
      .Put("standardTokens", v.standard_tokens)
      .Put("purchasedTokens", v.purchased_tokens)
      .Put("totalAvailableTokens", v.total_available_tokens)
      .Put("usedTokens", v.used_tokens)
      .Put("billingPeriodStartsAt", v.billing_period_starts_at)
      .Put("billingPeriodResetsAt", v.billing_period_resets_at)
      .Put("canInference", v.can_inference)
      .Put("cachedAt", v.cached_at)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, TeamBillingUsageResponse* out) {
  CHECK_OBJECT(TeamBillingUsageResponse);
  return rd.Bool("tokenBillingEnabled", &out->token_billing_enabled)
      .Int("standardTokens", &out->standard_tokens)
      .Int("purchasedTokens", &out->purchased_tokens)
      .Int("totalAvailableTokens", &out->total_available_tokens)
      .Int("usedTokens", &out->used_tokens)
      .Str("billingPeriodStartsAt", &out->billing_period_starts_at)
      .Str("billingPeriodResetsAt", &out->billing_period_resets_at)
      .Bool("canInference", &out->can_inference)
      .Str("cachedAt", &out->cached_at)
      .Done();
}

OrderedJson ToJSON(const TeamControlModelPolicy& v) { return Writer().Put("model", v.model).Put("enabled", v.enabled).j; }
base::Result<void> FromJSON(const base::Json& j, TeamControlModelPolicy* out) {
  CHECK_OBJECT(TeamControlModelPolicy);
  return rd.Str("model", &out->model).Bool("enabled", &out->enabled).Done();
}

OrderedJson ToJSON(const TeamControlAppPolicy& v) { return Writer().Put("app", v.app).Put("enabled", v.enabled).j; }
base::Result<void> FromJSON(const base::Json& j, TeamControlAppPolicy* out) {
  CHECK_OBJECT(TeamControlAppPolicy);
  return rd.Str("app", &out->app).Bool("enabled", &out->enabled).Done();
}

OrderedJson ToJSON(const TeamUserControlPolicy& v) {
  Writer w;
  w.Put("userId", v.user_id);
  if (v.token_limit) w.Put("tokenLimit", *v.token_limit);
  return w.List("modelPolicies", v.model_policies).List("appPolicies", v.app_policies).j;
}
base::Result<void> FromJSON(const base::Json& j, TeamUserControlPolicy* out) {
  CHECK_OBJECT(TeamUserControlPolicy);
  return rd.Str("userId", &out->user_id)
      .OptInt("tokenLimit", &out->token_limit)
      .List("modelPolicies", &out->model_policies)
      .List("appPolicies", &out->app_policies)
      .Done();
}

OrderedJson ToJSON(const TeamControlsResponse& v) {
  return Writer().List("models", v.models).List("apps", v.apps).List("userPolicies", v.user_policies).j;
}
base::Result<void> FromJSON(const base::Json& j, TeamControlsResponse* out) {
  CHECK_OBJECT(TeamControlsResponse);
  return rd.List("models", &out->models).List("apps", &out->apps).List("userPolicies", &out->user_policies).Done();
}

OrderedJson ToJSON(const Project& v) {
  return Writer().Put("id", v.id).Put("name", v.name).Put("teamName", v.team_name).Put("teamSlug", v.team_slug).j;
}
base::Result<void> FromJSON(const base::Json& j, Project* out) {
  CHECK_OBJECT(Project);
  return rd.Str("id", &out->id)
      .Str("name", &out->name)
      .Str("teamName", &out->team_name)
      .Str("teamSlug", &out->team_slug)
      .Done();
}

OrderedJson ToJSON(const SessionPlanState& v) {
  return Writer().OptStr("currentPlanFile", v.current_plan_file).OptStr("planPreview", v.plan_preview).j;
}
base::Result<void> FromJSON(const base::Json& j, SessionPlanState* out) {
  CHECK_OBJECT(SessionPlanState);
  return rd.Str("currentPlanFile", &out->current_plan_file).Str("planPreview", &out->plan_preview).Done();
}

OrderedJson ToJSON(const SessionClientMeta& v) {
  return Writer()
      .OptStr("username", v.username)
      .OptStr("platform", v.platform)
      .OptStr("clientVersion", v.client_version)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, SessionClientMeta* out) {
  CHECK_OBJECT(SessionClientMeta);
  return rd.Str("username", &out->username)
      .Str("platform", &out->platform)
      .Str("clientVersion", &out->client_version)
      .Done();
}

OrderedJson ToJSON(const Session& v) {
  return Writer()
      .Put("id", v.id)
      .Put("teamId", v.team_id)
      .Put("source", v.source)
      .Put("projectId", v.project_id)
      .Put("userId", v.user_id)
      .Put("title", v.title)
      .Put("cwd", v.cwd)
      .Put("branch", v.branch)
      .Put("sha", v.sha)
      .Put("model", v.model)
      .Put("modelSelectionId", v.model_selection_id)
      .Put("systemPromptId", v.system_prompt_id)
      .Put("reasoningLevel", v.reasoning_level)
      .Put("mode", v.mode)
      .Put("status", v.status)
      .Put("submitter", v.submitter)
      .Put("turn", v.turn)
      .Put("turnsSinceCompaction", v.turns_since_compaction)
      .Put("inPlanMode", v.in_plan_mode)
      .Put("serverSyncedWindowSize", v.server_synced_window_size)
      .Put("previousResponseId", v.previous_response_id)
      .Put("filesEditedCount", v.files_edited_count)
      .Put("linesAdded", v.lines_added)
      .Put("linesRemoved", v.lines_removed)
      .Nullable("planState", v.plan_state)
      .Nullable("clientMeta", v.client_meta)
      .Put("startedAt", v.started_at)
      .Put("lastActiveAt", v.last_active_at)
      .Put("endedAt", v.ended_at)
      .Put("archivedAt", v.archived_at)
      .Put("createdAt", v.created_at)
      .Put("updatedAt", v.updated_at)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, Session* out) {
  CHECK_OBJECT(Session);
  return rd.Str("id", &out->id)
      .Str("teamId", &out->team_id)
      .Str("source", &out->source)
      .Str("projectId", &out->project_id)
      .Str("userId", &out->user_id)
      .Str("title", &out->title)
      .Str("cwd", &out->cwd)
      .Str("branch", &out->branch)
      .Str("sha", &out->sha)
      .Str("model", &out->model)
      .Str("modelSelectionId", &out->model_selection_id)
      .Str("systemPromptId", &out->system_prompt_id)
      .Str("reasoningLevel", &out->reasoning_level)
      .Str("mode", &out->mode)
      .Str("status", &out->status)
      .Str("submitter", &out->submitter)
      .Int("turn", &out->turn)
      .Int("turnsSinceCompaction", &out->turns_since_compaction)
      .Bool("inPlanMode", &out->in_plan_mode)
      .Int("serverSyncedWindowSize", &out->server_synced_window_size)
      .Str("previousResponseId", &out->previous_response_id)
      .Int("filesEditedCount", &out->files_edited_count)
      .Int("linesAdded", &out->lines_added)
      .Int("linesRemoved", &out->lines_removed)
      .OptObj("planState", &out->plan_state)
      .OptObj("clientMeta", &out->client_meta)
      .Str("startedAt", &out->started_at)
      .Str("lastActiveAt", &out->last_active_at)
      .Str("endedAt", &out->ended_at)
      .Str("archivedAt", &out->archived_at)
      .Str("createdAt", &out->created_at)
      .Str("updatedAt", &out->updated_at)
      .Done();
}

OrderedJson ToJSON(const CreateSessionRequest& v) {
  return Writer()
      .Put("teamId", v.team_id)
      .OptStr("projectId", v.project_id)
      .OptStr("source", v.source)
      .OptStr("title", v.title)
      .OptStr("cwd", v.cwd)
      .OptStr("branch", v.branch)
      .OptStr("sha", v.sha)
      .OptStr("model", v.model)
      .OptStr("modelSelectionId", v.model_selection_id)
      .OptStr("systemPromptId", v.system_prompt_id)
      .OptStr("reasoningLevel", v.reasoning_level)
      .OptStr("mode", v.mode)
      .OptStr("submitter", v.submitter)
      .OptInt("turn", v.turn)
      .OptInt("turnsSinceCompaction", v.turns_since_compaction)
      .OptBool("inPlanMode", v.in_plan_mode)
      .OptInt("serverSyncedWindowSize", v.server_synced_window_size)
      .OptStr("previousResponseId", v.previous_response_id)
      .OptInt("filesEditedCount", v.files_edited_count)
      .OptInt("linesAdded", v.lines_added)
      .OptInt("linesRemoved", v.lines_removed)
      .OptObj("planState", v.plan_state)
      .OptObj("clientMeta", v.client_meta)
      .OptStr("startedAt", v.started_at)
      .OptStr("lastActiveAt", v.last_active_at)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, CreateSessionRequest* out) {
  CHECK_OBJECT(CreateSessionRequest);
  return rd.Str("teamId", &out->team_id)
      .Str("projectId", &out->project_id)
      .Str("source", &out->source)
      .Str("title", &out->title)
      .Str("cwd", &out->cwd)
      .Str("branch", &out->branch)
      .Str("sha", &out->sha)
      .Str("model", &out->model)
      .Str("modelSelectionId", &out->model_selection_id)
      .Str("systemPromptId", &out->system_prompt_id)
      .Str("reasoningLevel", &out->reasoning_level)
      .Str("mode", &out->mode)
      .Str("submitter", &out->submitter)
      .Int("turn", &out->turn)
      .Int("turnsSinceCompaction", &out->turns_since_compaction)
      .Bool("inPlanMode", &out->in_plan_mode)
      .Int("serverSyncedWindowSize", &out->server_synced_window_size)
      .Str("previousResponseId", &out->previous_response_id)
      .Int("filesEditedCount", &out->files_edited_count)
      .Int("linesAdded", &out->lines_added)
      .Int("linesRemoved", &out->lines_removed)
      .OptObj("planState", &out->plan_state)
      .OptObj("clientMeta", &out->client_meta)
      .Str("startedAt", &out->started_at)
      .Str("lastActiveAt", &out->last_active_at)
      .Done();
}

OrderedJson ToJSON(const EndSessionRequest& v) {
  return Writer()
      .OptStr("previousResponseId", v.previous_response_id)
      .OptInt("turn", v.turn)
      .OptInt("turnsSinceCompaction", v.turns_since_compaction)
      .OptInt("serverSyncedWindowSize", v.server_synced_window_size)
      .OptStr("title", v.title)
      .OptStr("cwd", v.cwd)
      .OptStr("branch", v.branch)
      .OptStr("sha", v.sha)
      .OptStr("model", v.model)
      .OptStr("modelSelectionId", v.model_selection_id)
      .OptStr("systemPromptId", v.system_prompt_id)
      .OptStr("reasoningLevel", v.reasoning_level)
      .OptStr("mode", v.mode)
      .OptStr("submitter", v.submitter)
      .OptBool("inPlanMode", v.in_plan_mode)
      .OptInt("filesEditedCount", v.files_edited_count)
      .OptInt("linesAdded", v.lines_added)
      .OptInt("linesRemoved", v.lines_removed)
      .OptObj("planState", v.plan_state)
      .OptObj("clientMeta", v.client_meta)
      .OptStr("startedAt", v.started_at)
      .OptStr("lastActiveAt", v.last_active_at)
      .OptStr("endedAt", v.ended_at)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, EndSessionRequest* out) {
  CHECK_OBJECT(EndSessionRequest);
  return rd.Str("previousResponseId", &out->previous_response_id)
      .Int("turn", &out->turn)
      .Int("turnsSinceCompaction", &out->turns_since_compaction)
      .Int("serverSyncedWindowSize", &out->server_synced_window_size)
      .Str("title", &out->title)
      .Str("cwd", &out->cwd)
      .Str("branch", &out->branch)
      .Str("sha", &out->sha)
      .Str("model", &out->model)
      .Str("modelSelectionId", &out->model_selection_id)
      .Str("systemPromptId", &out->system_prompt_id)
      .Str("reasoningLevel", &out->reasoning_level)
      .Str("mode", &out->mode)
      .Str("submitter", &out->submitter)
      .Bool("inPlanMode", &out->in_plan_mode)
      .Int("filesEditedCount", &out->files_edited_count)
      .Int("linesAdded", &out->lines_added)
      .Int("linesRemoved", &out->lines_removed)
      .OptObj("planState", &out->plan_state)
      .OptObj("clientMeta", &out->client_meta)
      .Str("startedAt", &out->started_at)
      .Str("lastActiveAt", &out->last_active_at)
      .Str("endedAt", &out->ended_at)
      .Done();
}

OrderedJson ToJSON(const SessionCheckpointSummary& v) {
  return Writer().OptStr("title", v.title).OptStr("model", v.model).OptBool("inPlanMode", v.in_plan_mode).j;
}
base::Result<void> FromJSON(const base::Json& j, SessionCheckpointSummary* out) {
  CHECK_OBJECT(SessionCheckpointSummary);
  return rd.Str("title", &out->title).Str("model", &out->model).Bool("inPlanMode", &out->in_plan_mode).Done();
}

OrderedJson ToJSON(const CreateSessionCheckpointRequest& v) {
  return Writer()
      .OptStr("previousResponseId", v.previous_response_id)
      .Put("turn", v.turn)
      .Put("turnsSinceCompaction", v.turns_since_compaction)
      .Put("serverSyncedWindowSize", v.server_synced_window_size)
      .OptObj("summary", v.summary)
      .OptBool("isCompactionBoundary", v.is_compaction_boundary)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, CreateSessionCheckpointRequest* out) {
  CHECK_OBJECT(CreateSessionCheckpointRequest);
  return rd.Str("previousResponseId", &out->previous_response_id)
      .Int("turn", &out->turn)
      .Int("turnsSinceCompaction", &out->turns_since_compaction)
      .Int("serverSyncedWindowSize", &out->server_synced_window_size)
      .OptObj("summary", &out->summary)
      .Bool("isCompactionBoundary", &out->is_compaction_boundary)
      .Done();
}

OrderedJson ToJSON(const SessionCheckpoint& v) {
  return Writer()
      .Put("id", v.id)
      .Put("sessionId", v.session_id)
      .Put("previousResponseId", v.previous_response_id)
      .Put("turn", v.turn)
      .Put("turnsSinceCompaction", v.turns_since_compaction)
      .Put("serverSyncedWindowSize", v.server_synced_window_size)
      .Nullable("summary", v.summary)
      .Put("isCompactionBoundary", v.is_compaction_boundary)
      .Put("createdAt", v.created_at)
      .Put("updatedAt", v.updated_at)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, SessionCheckpoint* out) {
  CHECK_OBJECT(SessionCheckpoint);
  return rd.Str("id", &out->id)
      .Str("sessionId", &out->session_id)
      .Str("previousResponseId", &out->previous_response_id)
      .Int("turn", &out->turn)
      .Int("turnsSinceCompaction", &out->turns_since_compaction)
      .Int("serverSyncedWindowSize", &out->server_synced_window_size)
      .OptObj("summary", &out->summary)
      .Bool("isCompactionBoundary", &out->is_compaction_boundary)
      .Str("createdAt", &out->created_at)
      .Str("updatedAt", &out->updated_at)
      .Done();
}

OrderedJson ToJSON(const SessionArtifact& v) {
  return Writer()
      .Put("id", v.id)
      .Put("sessionId", v.session_id)
      .Put("artifactType", v.artifact_type)
      .Put("storageProvider", v.storage_provider)
      .Put("bucket", v.bucket)
      .Put("objectKey", v.object_key)
      .Put("checksum", v.checksum)
      .Put("byteSize", v.byte_size)
      .Put("meta", OrderedJson(v.meta))
      .Put("createdAt", v.created_at)
      .Put("updatedAt", v.updated_at)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, SessionArtifact* out) {
  CHECK_OBJECT(SessionArtifact);
  rd.Str("id", &out->id)
      .Str("sessionId", &out->session_id)
      .Str("artifactType", &out->artifact_type)
      .Str("storageProvider", &out->storage_provider)
      .Str("bucket", &out->bucket)
      .Str("objectKey", &out->object_key)
      .Str("checksum", &out->checksum)
      .Str("byteSize", &out->byte_size)
      .Str("createdAt", &out->created_at)
      .Str("updatedAt", &out->updated_at);
  if (auto it = j.find("meta"); it != j.end()) {
    if (!it->is_object() && !it->is_null()) {
      return base::Fail("json: cannot unmarshal {} into Go struct field SessionArtifact.meta of type "
                        "map[string]interface {{}}",
                        codec::JsonKind(*it));
    }
    out->meta = *it;
  }
  return rd.Done();
}

OrderedJson ToJSON(const SessionResumePayload& v) {
  return Writer()
      .Put("session", ToJSON(v.session))
      .List("checkpoints", v.checkpoints)
      .List("artifacts", v.artifacts)
      .Put("checkpointLimit", v.checkpoint_limit)
      .Put("artifactLimit", v.artifact_limit)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, SessionResumePayload* out) {
  CHECK_OBJECT(SessionResumePayload);
  return rd.Obj("session", &out->session)
      .List("checkpoints", &out->checkpoints)
      .List("artifacts", &out->artifacts)
      .Int("checkpointLimit", &out->checkpoint_limit)
      .Int("artifactLimit", &out->artifact_limit)
      .Done();
}

OrderedJson ToJSON(const MemoryItem& v) {
  Writer w;
  w.Put("id", v.id).Put("content", v.content).Put("updatedAt", v.updated_at);
  if (v.score && *v.score != 0) w.Put("score", *v.score);
  return w.j;
}
base::Result<void> FromJSON(const base::Json& j, MemoryItem* out) {
  CHECK_OBJECT(MemoryItem);
  return rd.Str("id", &out->id)
      .Str("content", &out->content)
      .Str("updatedAt", &out->updated_at)
      .OptFloat("score", &out->score)
      .Done();
}

OrderedJson ToJSON(const SaveMemoryResponse& v) {
  return Writer().Put("success", v.success).Put("id", v.id).Put("content", v.content).j;
}
base::Result<void> FromJSON(const base::Json& j, SaveMemoryResponse* out) {
  CHECK_OBJECT(SaveMemoryResponse);
  return rd.Bool("success", &out->success).Str("id", &out->id).Str("content", &out->content).Done();
}

OrderedJson ToJSON(const DeleteMemoryResponse& v) { return Writer().Put("success", v.success).Put("id", v.id).j; }
base::Result<void> FromJSON(const base::Json& j, DeleteMemoryResponse* out) {
  CHECK_OBJECT(DeleteMemoryResponse);
  return rd.Bool("success", &out->success).Str("id", &out->id).Done();
}

OrderedJson ToJSON(const GetMemoryResponse& v) {
  return Writer().Put("success", v.success).Nullable("item", v.item).j;
}
base::Result<void> FromJSON(const base::Json& j, GetMemoryResponse* out) {
  CHECK_OBJECT(GetMemoryResponse);
  return rd.Bool("success", &out->success).OptObj("item", &out->item).Done();
}

OrderedJson ToJSON(const ListMemoriesResponse& v) {
  return Writer().Put("success", v.success).List("items", v.items).j;
}
base::Result<void> FromJSON(const base::Json& j, ListMemoriesResponse* out) {
  CHECK_OBJECT(ListMemoriesResponse);
  return rd.Bool("success", &out->success).List("items", &out->items).Done();
}

OrderedJson ToJSON(const JiraInstance& v) {
  return Writer()
      .Put("cloudId", v.cloud_id)
      .Put("title", v.title)
      .Put("url", v.url)
      .Put("displayUrl", v.display_url)
      .Put("deploymentType", v.deployment_type)
      .Put("version", v.version)
      .Put("connectedAt", v.connected_at)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, JiraInstance* out) {
  CHECK_OBJECT(JiraInstance);
  return rd.Str("cloudId", &out->cloud_id)
      .Str("title", &out->title)
      .Str("url", &out->url)
      .Str("displayUrl", &out->display_url)
      .Str("deploymentType", &out->deployment_type)
      .Str("version", &out->version)
      .Str("connectedAt", &out->connected_at)
      .Done();
}

OrderedJson ToJSON(const JiraIssue& v) {
  return Writer()
      .Put("id", v.id)
      .Put("issueId", v.issue_id)
      .Put("title", v.title)
      .Put("body", v.body)
      .Put("provider", v.provider)
      .Put("createdAt", v.created_at)
      .Put("updatedAt", v.updated_at)
      .j;
}
base::Result<void> FromJSON(const base::Json& j, JiraIssue* out) {
  CHECK_OBJECT(JiraIssue);
  return rd.Str("id", &out->id)
      .Str("issueId", &out->issue_id)
      .Str("title", &out->title)
      .Str("body", &out->body)
      .Str("provider", &out->provider)
      .Str("createdAt", &out->created_at)
      .Str("updatedAt", &out->updated_at)
      .Done();
}

OrderedJson ToJSON(const SessionListEnvelope& v) {
  return Writer().Put("success", v.success).List("items", v.items).Put("limit", v.limit).j;
}
base::Result<void> FromJSON(const base::Json& j, SessionListEnvelope* out) {
  CHECK_OBJECT(sessionListEnvelope);
  return rd.Bool("success", &out->success).List("items", &out->items).Int("limit", &out->limit).Done();
}

}  // namespace vorlan::http
