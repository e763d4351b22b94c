/*
 * Defines the JSON conversions declared in records.h. For the records listed below, a macro
 * expands to a ToJSON and a FromJSON that hand the value to base::fields::Write and Read, which
 * work from the field lists in records_fields.h. A new key therefore needs a change only in the
 * struct and its field list, while a new record also needs a declaration in records.h and a line
 * here.
 */
#include "http/records.h"

#include "http/records_fields.h"

namespace vorlan::http {

// Lets untyped values go through the same ToJSON call as records.
base::OrderedJson ToJSON(const base::Json& v) { return base::OrderedJson(v); }
base::OrderedJson ToJSON(const base::OrderedJson& v) { return v; }
// Cannot report a mismatch: whatever j holds, null included, replaces *out.
base::Result<void> FromJSON(const base::Json& j, base::Json* out) {
  *out = j;
  return base::Ok();
}

// Every record's two directions from its one field list. name is the Go
// type name its decode errors use.
#define VORLAN_HTTP_CODEC_FROM_FIELDS(T, name)                                                       \
  base::OrderedJson ToJSON(const T& v) { return base::fields::Write(v); }                           \
  base::Result<void> FromJSON(const base::Json& j, T* out) {                                        \
    return base::fields::Read(j, out, name, kRecordDecoding);                                       \
  }

// The name is given as a literal because it can differ from the C++ type: SessionListEnvelope uses
// "sessionListEnvelope", in line with its kTypeName. It must be spelled with care, since nothing
// here checks it against the type.
VORLAN_HTTP_CODEC_FROM_FIELDS(Response, "Response")
VORLAN_HTTP_CODEC_FROM_FIELDS(UserMeResponse, "UserMeResponse")
VORLAN_HTTP_CODEC_FROM_FIELDS(UpdateCheckResponse, "UpdateCheckResponse")
VORLAN_HTTP_CODEC_FROM_FIELDS(TeamBillingUsageResponse, "TeamBillingUsageResponse")
VORLAN_HTTP_CODEC_FROM_FIELDS(TeamControlModelPolicy, "TeamControlModelPolicy")
VORLAN_HTTP_CODEC_FROM_FIELDS(TeamControlAppPolicy, "TeamControlAppPolicy")
VORLAN_HTTP_CODEC_FROM_FIELDS(TeamUserControlPolicy, "TeamUserControlPolicy")
VORLAN_HTTP_CODEC_FROM_FIELDS(TeamControlsResponse, "TeamControlsResponse")
VORLAN_HTTP_CODEC_FROM_FIELDS(Project, "Project")
VORLAN_HTTP_CODEC_FROM_FIELDS(SessionPlanState, "SessionPlanState")
VORLAN_HTTP_CODEC_FROM_FIELDS(SessionClientMeta, "SessionClientMeta")
VORLAN_HTTP_CODEC_FROM_FIELDS(Session, "Session")
VORLAN_HTTP_CODEC_FROM_FIELDS(CreateSessionRequest, "CreateSessionRequest")
VORLAN_HTTP_CODEC_FROM_FIELDS(EndSessionRequest, "EndSessionRequest")
VORLAN_HTTP_CODEC_FROM_FIELDS(SessionCheckpointSummary, "SessionCheckpointSummary")
VORLAN_HTTP_CODEC_FROM_FIELDS(CreateSessionCheckpointRequest, "CreateSessionCheckpointRequest")
VORLAN_HTTP_CODEC_FROM_FIELDS(SessionCheckpoint, "SessionCheckpoint")
VORLAN_HTTP_CODEC_FROM_FIELDS(SessionArtifact, "SessionArtifact")
VORLAN_HTTP_CODEC_FROM_FIELDS(SessionResumePayload, "SessionResumePayload")
VORLAN_HTTP_CODEC_FROM_FIELDS(MemoryItem, "MemoryItem")
VORLAN_HTTP_CODEC_FROM_FIELDS(SaveMemoryResponse, "SaveMemoryResponse")
VORLAN_HTTP_CODEC_FROM_FIELDS(DeleteMemoryResponse, "DeleteMemoryResponse")
VORLAN_HTTP_CODEC_FROM_FIELDS(GetMemoryResponse, "GetMemoryResponse")
VORLAN_HTTP_CODEC_FROM_FIELDS(ListMemoriesResponse, "ListMemoriesResponse")
VORLAN_HTTP_CODEC_FROM_FIELDS(JiraInstance, "JiraInstance")
VORLAN_HTTP_CODEC_FROM_FIELDS(JiraIssue, "JiraIssue")
VORLAN_HTTP_CODEC_FROM_FIELDS(SessionListEnvelope, "sessionListEnvelope")

#undef VORLAN_HTTP_CODEC_FROM_FIELDS

}  // namespace vorlan::http
