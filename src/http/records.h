// The account service's request and reply records.
//
// Each record is written with its keys in the service's order (ToJSON), keys
// marked optional left out when empty, zero or null, and read leniently
// (FromJSON): unknown keys are ignored and missing ones keep their value.
// Both directions read one field list per record (records_fields.h), so a
// key is spelled once. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::http {

// Session gets the type name "http.Session", which a list reader prefixes with "[]" when the value
// is not an array. The defaulted comparison covers every member, so a new member is compared
// without further work but must itself be comparable. The closing semicolon comes from the place
// of use.
#define VORLAN_HTTP_RECORD(Name)                                 \
  static constexpr std::string_view kTypeName = "http." #Name; \
  bool operator==(const Name&) const = default

struct Response {
  std::string result;
  VORLAN_HTTP_RECORD(Response);
};

struct UserMeResponse {
  std::string id, email, name, team_id, team_name;
  VORLAN_HTTP_RECORD(UserMeResponse);
};

struct UpdateCheckResponse {
  std::string latest;
  // Stays false when the reply lacks the key, so a missing answer never asks for an update.
  bool should_update = false;
  std::string download_url;
  VORLAN_HTTP_RECORD(UpdateCheckResponse);
};

struct TeamBillingUsageResponse {
  bool token_billing_enabled = false;
  // Initialized because a missing key leaves the member as it was; without the zeros a partial
  // reply would leave indeterminate counts.
  int64_t standard_tokens = 0, purchased_tokens = 0, total_available_tokens = 0, used_tokens = 0;
  // Times are kept as the text received; nothing in these records parses or checks them.
  std::string billing_period_starts_at, billing_period_resets_at;
  bool can_inference = false;
  std::string cached_at;
  VORLAN_HTTP_RECORD(TeamBillingUsageResponse);
};

struct TeamControlModelPolicy {
  std::string model;
  bool enabled = false;
  VORLAN_HTTP_RECORD(TeamControlModelPolicy);
};

struct TeamControlAppPolicy {
  std::string app;
  bool enabled = false;
  VORLAN_HTTP_RECORD(TeamControlAppPolicy);
};

// The limits and policies of one user, tied to that user by user_id.
struct TeamUserControlPolicy {
  std::string user_id;
  // An empty optional means no limit was given, which is not the same as a limit of 0; test it
  // before use.
  std::optional<int64_t> token_limit;
  std::vector<TeamControlModelPolicy> model_policies;
  std::vector<TeamControlAppPolicy> app_policies;
  VORLAN_HTTP_RECORD(TeamUserControlPolicy);
};

// Holds the model and app policies next to the list of per-user ones. The record does not say how
// they combine, so that is up to its reader.
struct TeamControlsResponse {
  std::vector<TeamControlModelPolicy> models;
  std::vector<TeamControlAppPolicy> apps;
  std::vector<TeamUserControlPolicy> user_policies;
  VORLAN_HTTP_RECORD(TeamControlsResponse);
};

struct Project {
  std::string id, name, team_name, team_slug;
  VORLAN_HTTP_RECORD(Project);
};

// Held through std::optional by the session records, so a state with two empty texts still differs
// from no state.
struct SessionPlanState {
  std::string current_plan_file, plan_preview;
  VORLAN_HTTP_RECORD(SessionPlanState);
};

struct SessionClientMeta {
  std::string username, platform, client_version;
  VORLAN_HTTP_RECORD(SessionClientMeta);
};

// The full session as the service describes it. The create and end requests repeat many of these
// members as separate structs, so a member added here does not reach them by itself.
struct Session {
  std::string id, team_id, source, project_id, user_id, title, cwd, branch, sha, model,
      model_selection_id, system_prompt_id, reasoning_level, mode, status, submitter;
  int64_t turn = 0, turns_since_compaction = 0;
  bool in_plan_mode = false;
  int64_t server_synced_window_size = 0;
  std::string previous_response_id;
  int64_t files_edited_count = 0, lines_added = 0, lines_removed = 0;
  // Empty when the document has null or no such key; check before dereferencing.
  std::optional<SessionPlanState> plan_state;
  std::optional<SessionClientMeta> client_meta;
  std::string started_at, last_active_at, ended_at, archived_at, created_at, updated_at;
  VORLAN_HTTP_RECORD(Session);
};

// Session without id, user_id, status and the ended, archived, created and updated times.
struct CreateSessionRequest {
  // Kept apart from the other texts because it is the one key of this request that is written even
  // when empty.
  std::string team_id;
  std::string project_id, source, title, cwd, branch, sha, model, model_selection_id, system_prompt_id,
      reasoning_level, mode, submitter;
  int64_t turn = 0, turns_since_compaction = 0;
  bool in_plan_mode = false;
  int64_t server_synced_window_size = 0;
  std::string previous_response_id;
  int64_t files_edited_count = 0, lines_added = 0, lines_removed = 0;
  std::optional<SessionPlanState> plan_state;
  std::optional<SessionClientMeta> client_meta;
  std::string started_at, last_active_at;
  VORLAN_HTTP_RECORD(CreateSessionRequest);
};

// Unlike the create request it has no team_id, project_id or source, and it adds ended_at. It
// holds no session id either, so the caller has to name the session by other means.
struct EndSessionRequest {
  std::string previous_response_id;
  int64_t turn = 0, turns_since_compaction = 0, server_synced_window_size = 0;
  std::string title, cwd, branch, sha, model, model_selection_id, system_prompt_id, reasoning_level, mode,
      submitter;
  bool in_plan_mode = false;
  int64_t files_edited_count = 0, lines_added = 0, lines_removed = 0;
  std::optional<SessionPlanState> plan_state;
  std::optional<SessionClientMeta> client_meta;
  std::string started_at, last_active_at, ended_at;
  VORLAN_HTTP_RECORD(EndSessionRequest);
};

struct SessionCheckpointSummary {
  std::string title, model;
  bool in_plan_mode = false;
  VORLAN_HTTP_RECORD(SessionCheckpointSummary);
};

// The part of a checkpoint that the client supplies; SessionCheckpoint repeats it and adds the ids
// and times.
struct CreateSessionCheckpointRequest {
  std::string previous_response_id;
  int64_t turn = 0, turns_since_compaction = 0, server_synced_window_size = 0;
  // Empty means no summary at all, as opposed to one whose texts are empty.
  std::optional<SessionCheckpointSummary> summary;
  bool is_compaction_boundary = false;
  VORLAN_HTTP_RECORD(CreateSessionCheckpointRequest);
};

struct SessionCheckpoint {
  std::string id, session_id, previous_response_id;
  int64_t turn = 0, turns_since_compaction = 0, server_synced_window_size = 0;
  std::optional<SessionCheckpointSummary> summary;
  bool is_compaction_boundary = false;
  std::string created_at, updated_at;
  VORLAN_HTTP_RECORD(SessionCheckpoint);
};

// byte_size is a text here, not a number, so code that needs to calculate with it must parse it
// first.
struct SessionArtifact {
  std::string id, session_id, artifact_type, storage_provider, bucket, object_key, checksum, byte_size;
  base::Json meta;  // an object of any values, or null
  std::string created_at, updated_at;
  VORLAN_HTTP_RECORD(SessionArtifact);
};

struct SessionResumePayload {
  // Held by value, so a payload without the key yields a default Session with an empty id rather
  // than a visible gap.
  Session session;
  std::vector<SessionCheckpoint> checkpoints;
  std::vector<SessionArtifact> artifacts;
  // Separate from the sizes of the two lists: a list may well hold fewer entries than its limit.
  int64_t checkpoint_limit = 0, artifact_limit = 0;
  VORLAN_HTTP_RECORD(SessionResumePayload);
};

// The form fields of an artifact upload, in the order they are sent.
struct UploadSessionArtifactRequest {
  // Sent as form fields and not as JSON, hence no type name and no codec for this struct.
  std::string artifact_type, filename, mime_type, title, description, source_tool_name, source_path,
      tool_call_id;
};

struct MemoryItem {
  std::string id, content, updated_at;
  // Lets a memory without a score be told apart from one that scored 0.
  std::optional<double> score;
  VORLAN_HTTP_RECORD(MemoryItem);
};

struct SaveMemoryResponse {
  // Starts as false, so a reply without the key counts as a failure.
  bool success = false;
  std::string id, content;
  VORLAN_HTTP_RECORD(SaveMemoryResponse);
};

struct DeleteMemoryResponse {
  bool success = false;
  std::string id;
  VORLAN_HTTP_RECORD(DeleteMemoryResponse);
};

struct GetMemoryResponse {
  bool success = false;
  // Nothing ties this to success, so check it even when success is true.
  std::optional<MemoryItem> item;
  VORLAN_HTTP_RECORD(GetMemoryResponse);
};

struct ListMemoriesResponse {
  bool success = false;
  // Empty both for a reply with no matches and for one without the key; success helps to tell a
  // failed reply.
  std::vector<MemoryItem> items;
  VORLAN_HTTP_RECORD(ListMemoriesResponse);
};

struct JiraInstance {
  std::string cloud_id, title, url, display_url, deployment_type, version, connected_at;
  VORLAN_HTTP_RECORD(JiraInstance);
};

// Carries both id and issue_id as separate texts; do not use one in place of the other.
struct JiraIssue {
  std::string id, issue_id, title, body, provider, created_at, updated_at;
  VORLAN_HTTP_RECORD(JiraIssue);
};

// {"success": flag, "item": record}
template <class T>
struct ItemEnvelope {
  // A template, so it cannot go in the codec list below, which names concrete types. Its type name
  // is the same for every T and does not tell which record was inside.
  bool success = false;
  T item{};
  static constexpr std::string_view kTypeName = "http.itemEnvelope";
};

// {"success": flag, "items": [...], "limit": int}
struct SessionListEnvelope {
  bool success = false;
  std::vector<Session> items;
  int64_t limit = 0;
  // Written out by hand because the macro would produce a capital S from the struct's name.
  static constexpr std::string_view kTypeName = "http.sessionListEnvelope";
};

#undef VORLAN_HTTP_RECORD

// Declares both directions as plain functions in the namespace of the records. Templates such as
// Reader::Obj call FromJSON without a qualifier and find these by the type of their argument, so
// the declarations must stay in this namespace.
#define VORLAN_HTTP_CODEC(T)               \
  base::OrderedJson ToJSON(const T& v); \
  base::Result<void> FromJSON(const base::Json& j, T* out)

VORLAN_HTTP_CODEC(Response);
VORLAN_HTTP_CODEC(UserMeResponse);
VORLAN_HTTP_CODEC(UpdateCheckResponse);
VORLAN_HTTP_CODEC(TeamBillingUsageResponse);
VORLAN_HTTP_CODEC(TeamControlModelPolicy);
VORLAN_HTTP_CODEC(TeamControlAppPolicy);
VORLAN_HTTP_CODEC(TeamUserControlPolicy);
VORLAN_HTTP_CODEC(TeamControlsResponse);
VORLAN_HTTP_CODEC(Project);
VORLAN_HTTP_CODEC(SessionPlanState);
VORLAN_HTTP_CODEC(SessionClientMeta);
VORLAN_HTTP_CODEC(Session);
VORLAN_HTTP_CODEC(CreateSessionRequest);
VORLAN_HTTP_CODEC(EndSessionRequest);
VORLAN_HTTP_CODEC(SessionCheckpointSummary);
VORLAN_HTTP_CODEC(CreateSessionCheckpointRequest);
VORLAN_HTTP_CODEC(SessionCheckpoint);
VORLAN_HTTP_CODEC(SessionArtifact);
VORLAN_HTTP_CODEC(SessionResumePayload);
VORLAN_HTTP_CODEC(MemoryItem);
VORLAN_HTTP_CODEC(SaveMemoryResponse);
VORLAN_HTTP_CODEC(DeleteMemoryResponse);
VORLAN_HTTP_CODEC(GetMemoryResponse);
VORLAN_HTTP_CODEC(ListMemoriesResponse);
VORLAN_HTTP_CODEC(JiraInstance);
VORLAN_HTTP_CODEC(JiraIssue);
// ItemEnvelope and UploadSessionArtifactRequest have no line in this list; each record that does
// needs its definition in records.cc, or linking fails once it is used.
VORLAN_HTTP_CODEC(SessionListEnvelope);

#undef VORLAN_HTTP_CODEC

// Lists of records and untyped JSON, for callers without a record type.
template <class T>
base::Result<void> FromJSON(const base::Json& j, std::vector<T>* out);
base::Result<void> FromJSON(const base::Json& j, base::Json* out);
base::OrderedJson ToJSON(const base::Json& v);
// Taking the ordered type as it is keeps its key order; a detour through base::Json could lose it.
base::OrderedJson ToJSON(const base::OrderedJson& v);

}  // namespace vorlan::http

#include "http/records_inl.h"
