// The field lists of the account service's records (records.h), read by
// both their writers and their readers (base/record_fields.h says how). Keys
// in the service's order; see the kinds in base/record_fields.h.
//
// Included by records.cc and its tests only.
#pragma once

#include <concepts>
#include <type_traits>

#include "base/record_fields.h"
#include "http/records.h"

namespace vorlan::http {

// Fields(v, f) for record T, for a const or a mutable T.
#define VORLAN_HTTP_FIELDS(T)                                 \
  template <class R, class F>                                  \
    requires std::same_as<std::remove_const_t<R>, T>           \
  void Fields(R& v, F& f)

using base::fields::Field;

// All the lists are overloads named Fields, and the same-type requirement leaves exactly one of
// them for each record. R becomes const Response when writing and Response when reading, so
// v.result is passed as a readable or a writable member from the same line. The order of the f
// calls is the order of the written keys.
VORLAN_HTTP_FIELDS(Response) {
  f("result", v.result);
}

// The keys of this record and of UpdateCheckResponse use underscores, while the later lists use
// camel case. Keep each spelling as it stands, since it is what the other side reads and sends.
VORLAN_HTTP_FIELDS(UserMeResponse) {
  f("id", v.id);
  f("email", v.email);
  f("name", v.name);
  f("team_id", v.team_id);
  f("team_name", v.team_name);
}

VORLAN_HTTP_FIELDS(UpdateCheckResponse) {
  f("latest", v.latest);
  f("should_update", v.should_update);
  f("download_url", v.download_url);
}

// No kind is given for these keys, so zero counts and false flags are written too and not left
// out.
VORLAN_HTTP_FIELDS(TeamBillingUsageResponse) {
  f("tokenBillingEnabled", v.token_billing_enabled);
  f("standardTokens", v.standard_tokens);
  f("purchasedTokens", v.purchased_tokens);
  f("totalAvailableTokens", v.total_available_tokens);
  f("usedTokens", v.used_tokens);
  f("billingPeriodStartsAt", v.billing_period_starts_at);
  f("billingPeriodResetsAt", v.billing_period_resets_at);
  f("canInference", v.can_inference);
  f("cachedAt", v.cached_at);
}

VORLAN_HTTP_FIELDS(TeamControlModelPolicy) {
  f("model", v.model);
  // Written even when false: a disabled model has to appear as such and not vanish from the entry.
  f("enabled", v.enabled);
}

// Differs from the model policy only in its first key, "app" instead of "model".
VORLAN_HTTP_FIELDS(TeamControlAppPolicy) {
  f("app", v.app);
  f("enabled", v.enabled);
}

VORLAN_HTTP_FIELDS(TeamUserControlPolicy) {
  f("userId", v.user_id);
  // Left out when there is no limit. Writing 0 in its place would state a limit of zero.
  f("tokenLimit", v.token_limit, Field::kOptional);
  // The elements are records with field lists of their own, so a key added to a policy shows up
  // here without a change to this list.
  f("modelPolicies", v.model_policies);
  f("appPolicies", v.app_policies);
}

VORLAN_HTTP_FIELDS(TeamControlsResponse) {
  f("models", v.models);
  f("apps", v.apps);
  f("userPolicies", v.user_policies);
}

VORLAN_HTTP_FIELDS(Project) {
  f("id", v.id);
  f("name", v.name);
  f("teamName", v.team_name);
  f("teamSlug", v.team_slug);
}

// With both texts empty this writes {}, which its parent can still tell from a missing state.
VORLAN_HTTP_FIELDS(SessionPlanState) {
  f("currentPlanFile", v.current_plan_file, Field::kOmitEmpty);
  f("planPreview", v.plan_preview, Field::kOmitEmpty);
}

VORLAN_HTTP_FIELDS(SessionClientMeta) {
  f("username", v.username, Field::kOmitEmpty);
  f("platform", v.platform, Field::kOmitEmpty);
  f("clientVersion", v.client_version, Field::kOmitEmpty);
}

// Apart from the two nested records, every key here is written whatever its value, so a reader of
// the output can count on finding it. The requests below mark most of the same keys as omittable;
// when adding a key, choose the kind for each list separately.
VORLAN_HTTP_FIELDS(Session) {
  f("id", v.id);
  f("teamId", v.team_id);
  f("source", v.source);
  f("projectId", v.project_id);
  f("userId", v.user_id);
  f("title", v.title);
  f("cwd", v.cwd);
  f("branch", v.branch);
  f("sha", v.sha);
  f("model", v.model);
  f("modelSelectionId", v.model_selection_id);
  f("systemPromptId", v.system_prompt_id);
  f("reasoningLevel", v.reasoning_level);
  f("mode", v.mode);
  f("status", v.status);
  f("submitter", v.submitter);
  f("turn", v.turn);
  f("turnsSinceCompaction", v.turns_since_compaction);
  f("inPlanMode", v.in_plan_mode);
  f("serverSyncedWindowSize", v.server_synced_window_size);
  f("previousResponseId", v.previous_response_id);
  f("filesEditedCount", v.files_edited_count);
  f("linesAdded", v.lines_added);
  f("linesRemoved", v.lines_removed);
  // Marked kNullable here but kOptional in the two session requests. The kind decides what is
  // written when there is no value, so swapping them changes the JSON even though the members have
  // the same type.
  f("planState", v.plan_state, Field::kNullable);
  f("clientMeta", v.client_meta, Field::kNullable);
  f("startedAt", v.started_at);
  f("lastActiveAt", v.last_active_at);
  f("endedAt", v.ended_at);
  f("archivedAt", v.archived_at);
  f("createdAt", v.created_at);
  f("updatedAt", v.updated_at);
}

VORLAN_HTTP_FIELDS(CreateSessionRequest) {
  // The only key of this request without a kind, so it is present even when the text is empty.
  f("teamId", v.team_id);
  f("projectId", v.project_id, Field::kOmitEmpty);
  f("source", v.source, Field::kOmitEmpty);
  f("title", v.title, Field::kOmitEmpty);
  f("cwd", v.cwd, Field::kOmitEmpty);
  f("branch", v.branch, Field::kOmitEmpty);
  f("sha", v.sha, Field::kOmitEmpty);
  f("model", v.model, Field::kOmitEmpty);
  f("modelSelectionId", v.model_selection_id, Field::kOmitEmpty);
  f("systemPromptId", v.system_prompt_id, Field::kOmitEmpty);
  f("reasoningLevel", v.reasoning_level, Field::kOmitEmpty);
  f("mode", v.mode, Field::kOmitEmpty);
  f("submitter", v.submitter, Field::kOmitEmpty);
  // Zero is left out: a request with turn 0 and lines_added 12 carries "linesAdded" but no "turn".
  // The receiver cannot tell a zero from a value that was never set.
  f("turn", v.turn, Field::kOmitEmpty);
  f("turnsSinceCompaction", v.turns_since_compaction, Field::kOmitEmpty);
  // Only true is ever sent; false is expressed by leaving the key out.
  f("inPlanMode", v.in_plan_mode, Field::kOmitEmpty);
  f("serverSyncedWindowSize", v.server_synced_window_size, Field::kOmitEmpty);
  f("previousResponseId", v.previous_response_id, Field::kOmitEmpty);
  f("filesEditedCount", v.files_edited_count, Field::kOmitEmpty);
  f("linesAdded", v.lines_added, Field::kOmitEmpty);
  f("linesRemoved", v.lines_removed, Field::kOmitEmpty);
  f("planState", v.plan_state, Field::kOptional);
  f("clientMeta", v.client_meta, Field::kOptional);
  f("startedAt", v.started_at, Field::kOmitEmpty);
  f("lastActiveAt", v.last_active_at, Field::kOmitEmpty);
}

// Every key may be left out, so a default request is written as {}. The order also differs from
// the create request, with the response id and the counters ahead of the texts, so the lists
// cannot be copied from one to the other.
VORLAN_HTTP_FIELDS(EndSessionRequest) {
  f("previousResponseId", v.previous_response_id, Field::kOmitEmpty);
  f("turn", v.turn, Field::kOmitEmpty);
  f("turnsSinceCompaction", v.turns_since_compaction, Field::kOmitEmpty);
  f("serverSyncedWindowSize", v.server_synced_window_size, Field::kOmitEmpty);
  f("title", v.title, Field::kOmitEmpty);
  f("cwd", v.cwd, Field::kOmitEmpty);
  f("branch", v.branch, Field::kOmitEmpty);
  f("sha", v.sha, Field::kOmitEmpty);
  f("model", v.model, Field::kOmitEmpty);
  f("modelSelectionId", v.model_selection_id, Field::kOmitEmpty);
  f("systemPromptId", v.system_prompt_id, Field::kOmitEmpty);
  f("reasoningLevel", v.reasoning_level, Field::kOmitEmpty);
  f("mode", v.mode, Field::kOmitEmpty);
  f("submitter", v.submitter, Field::kOmitEmpty);
  f("inPlanMode", v.in_plan_mode, Field::kOmitEmpty);
  f("filesEditedCount", v.files_edited_count, Field::kOmitEmpty);
  f("linesAdded", v.lines_added, Field::kOmitEmpty);
  f("linesRemoved", v.lines_removed, Field::kOmitEmpty);
  f("planState", v.plan_state, Field::kOptional);
  f("clientMeta", v.client_meta, Field::kOptional);
  f("startedAt", v.started_at, Field::kOmitEmpty);
  f("lastActiveAt", v.last_active_at, Field::kOmitEmpty);
  // Found in this request but not in the create request, which has only the start and last
  // activity times.
  f("endedAt", v.ended_at, Field::kOmitEmpty);
}

VORLAN_HTTP_FIELDS(SessionCheckpointSummary) {
  f("title", v.title, Field::kOmitEmpty);
  f("model", v.model, Field::kOmitEmpty);
  // A summary outside plan mode has no such key, in the same way as the session requests.
  f("inPlanMode", v.in_plan_mode, Field::kOmitEmpty);
}

VORLAN_HTTP_FIELDS(CreateSessionCheckpointRequest) {
  f("previousResponseId", v.previous_response_id, Field::kOmitEmpty);
  // This counter and the two after it have no kind, unlike in the session requests, so a
  // checkpoint taken at turn 0 says "turn": 0 explicitly.
  f("turn", v.turn);
  f("turnsSinceCompaction", v.turns_since_compaction);
  f("serverSyncedWindowSize", v.server_synced_window_size);
  f("summary", v.summary, Field::kOptional);
  // Left out when false, whereas SessionCheckpoint writes the same key in both cases.
  f("isCompactionBoundary", v.is_compaction_boundary, Field::kOmitEmpty);
}

// Holds the keys of the create request in the same relative order, between the ids and the times.
// Here the flag and the response id are always written, and a missing summary is handled as
// nullable.
VORLAN_HTTP_FIELDS(SessionCheckpoint) {
  f("id", v.id);
  f("sessionId", v.session_id);
  f("previousResponseId", v.previous_response_id);
  f("turn", v.turn);
  f("turnsSinceCompaction", v.turns_since_compaction);
  f("serverSyncedWindowSize", v.server_synced_window_size);
  f("summary", v.summary, Field::kNullable);
  f("isCompactionBoundary", v.is_compaction_boundary);
  f("createdAt", v.created_at);
  f("updatedAt", v.updated_at);
}

VORLAN_HTTP_FIELDS(SessionArtifact) {
  f("id", v.id);
  f("sessionId", v.session_id);
  f("artifactType", v.artifact_type);
  f("storageProvider", v.storage_provider);
  f("bucket", v.bucket);
  f("objectKey", v.object_key);
  f("checksum", v.checksum);
  // Goes through the text path like its neighbors, because the member is a string.
  f("byteSize", v.byte_size);
  // The one untyped member in these lists; its content is not described by any field list, so its
  // inner keys are not checked here.
  f("meta", v.meta);
  f("createdAt", v.created_at);
  f("updatedAt", v.updated_at);
}

// Nests three other records, so a change to the Session, checkpoint or artifact list changes this
// payload as well.
VORLAN_HTTP_FIELDS(SessionResumePayload) {
  f("session", v.session);
  f("checkpoints", v.checkpoints);
  f("artifacts", v.artifacts);
  // Both limits are written even when 0, next to lists that may be empty.
  f("checkpointLimit", v.checkpoint_limit);
  f("artifactLimit", v.artifact_limit);
}

VORLAN_HTTP_FIELDS(MemoryItem) {
  f("id", v.id);
  f("content", v.content);
  f("updatedAt", v.updated_at);
  f("score", v.score, Field::kOmitEmpty);
}

// Repeats the id and content directly beside the flag, while GetMemoryResponse nests them under
// "item".
VORLAN_HTTP_FIELDS(SaveMemoryResponse) {
  f("success", v.success);
  f("id", v.id);
  f("content", v.content);
}

VORLAN_HTTP_FIELDS(DeleteMemoryResponse) {
  f("success", v.success);
  f("id", v.id);
}

VORLAN_HTTP_FIELDS(GetMemoryResponse) {
  f("success", v.success);
  // Nullable, so a reply without a memory can be represented without inventing an empty one.
  f("item", v.item, Field::kNullable);
}

VORLAN_HTTP_FIELDS(ListMemoriesResponse) {
  f("success", v.success);
  // Each element uses the MemoryItem list, the same one that serves the single "item" above.
  f("items", v.items);
}

// All keys are plain texts without a kind, so an instance with unknown details still lists them as
// empty strings.
VORLAN_HTTP_FIELDS(JiraInstance) {
  f("cloudId", v.cloud_id);
  f("title", v.title);
  f("url", v.url);
  f("displayUrl", v.display_url);
  f("deploymentType", v.deployment_type);
  f("version", v.version);
  f("connectedAt", v.connected_at);
}

VORLAN_HTTP_FIELDS(JiraIssue) {
  f("id", v.id);
  // Distinct from "id" above it; mixing up the two members would compile, as both are strings.
  f("issueId", v.issue_id);
  f("title", v.title);
  f("body", v.body);
  f("provider", v.provider);
  f("createdAt", v.created_at);
  f("updatedAt", v.updated_at);
}

// The items are full Session records, so each one carries all the keys of that list. "limit" is a
// number of its own and is not derived from the length of "items".
VORLAN_HTTP_FIELDS(SessionListEnvelope) {
  f("success", v.success);
  f("items", v.items);
  f("limit", v.limit);
}

#undef VORLAN_HTTP_FIELDS

}  // namespace vorlan::http
