/*
 * Converts the cloud records to and from JSON in two ways. Most records get a ToJSON and FromJSON
 * pair that hands the work to base::fields, driven by their field lists. The two tunnel replies
 * are only read, through ReadPortrReply, which opens an optional wrapper, picks among several
 * spellings of each key, and fills the record only once the whole reply has been accepted.
 */
#include "http/cloud_records.h"

#include <initializer_list>

#include "base/gostr.h"
#include "http/cloud_records_fields.h"

namespace vorlan::http {

// name is the record's name in decoding errors, such as "ImageBuild.sizeBytes". It is separate
// from T because some records report a name that differs from their type, like
// createEnvironmentRequest.
#define VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(T, name)                                                 \
  base::OrderedJson ToJSON(const T& v) { return base::fields::Write(v); }                           \
  base::Result<void> FromJSON(const base::Json& j, T* out) {                                        \
    return base::fields::Read(j, out, name, kRecordDecoding);                                       \
  }

VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(ListImage, "ListImage")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(Image, "Image")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(ImageBuild, "ImageBuild")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(ImageSecretsPatch, "ImageSecretsPatch")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(QueueBuildRequest, "QueueBuildRequest")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(QueueBuildResponse, "QueueBuildResponse")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(CreateWorkspaceRequest, "CreateWorkspaceRequest")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(CreateWorkspaceResponse, "CreateWorkspaceResponse")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(CreateEnvironmentRequest, "createEnvironmentRequest")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(CreateEnvironmentResponse, "CreateEnvironmentResponse")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(EnvironmentShutdownRequest, "EnvironmentShutdownRequest")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(DeleteWorkspaceResponse, "DeleteWorkspaceResponse")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(ExecCommandRequest, "ExecCommandRequest")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(ExecCommandResponse, "ExecCommandResponse")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(QuonWorkspace, "QuonWorkspace")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(DeployInstantSiteResponse, "DeployInstantSiteResponse")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(InitiateInstantSiteUploadResponse, "initiateInstantSiteUploadResponse")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(InstantSiteProjectDeployment, "InstantSiteProjectDeployment")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(InstantSiteProjectConfig, "InstantSiteProjectConfig")
VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS(CreatePortrReservationRequest, "CreatePortrReservationRequest")

#undef VORLAN_HTTP_CLOUD_CODEC_FROM_FIELDS

namespace {

// One result field and the keys it may arrive under, in order of preference.
struct PortrSpelling {
  // Points into the caller's record, and keys refers to a temporary array, so a PortrSpelling is
  // good only during the ReadPortrReply call it is written in.
  std::string* out;
  std::initializer_list<const char*> keys;
};

// The reply's "item" when it holds something other than null; otherwise
// the whole reply, also when it is no object.
const base::Json& UnwrapPortrItem(const base::Json& reply) {
  // The result refers into reply and is no copy. An item of the wrong kind, as in {"item":"x"}, is
  // returned too and left for the object check to reject.
  if (reply.is_object()) {
    auto it = reply.find("item");
    if (it != reply.end() && !it->is_null()) return *it;
  }
  return reply;
}

// Works in two passes: choose every value first, then assign them all, so a failed decode leaves
// the caller's record as it was.
base::Result<void> ReadPortrReply(const base::Json& reply, std::string_view record,
                                  std::initializer_list<PortrSpelling> spellings) {
  const base::Json& j = UnwrapPortrItem(reply);
  if (auto ok = base::codec::CheckObject(j, record, kRecordDecoding.go_package); !ok) return ok;
  base::codec::Reader rd(j, std::string(record), kRecordDecoding);
  std::vector<std::string> chosen;
  for (const auto& s : spellings) {
    std::string pick;
    for (const char* key : s.keys) {
      std::string value;
      // Every spelling is read even after one has been picked, so a number under a less preferred
      // key still fails the reply.
      rd.Str(key, &value);
      value = base::TrimSpace(value);
      // The first non-blank value wins: connectionId " ", reservationId "res" and id "last" give
      // "res".
      if (pick.empty() && !value.empty()) pick = std::move(value);
    }
    // Pushed even when empty, to keep chosen in step with spellings for the second pass.
    chosen.push_back(std::move(pick));
  }
  if (auto ok = rd.Done(); !ok) return ok;
  size_t i = 0;
  // A field with no usable spelling is overwritten with an empty text, not left at its old value.
  for (const auto& s : spellings) *s.out = std::move(chosen[i++]);
  return base::Ok();
}

}  // namespace

base::Result<void> FromJSON(const base::Json& j, PortrClientConfig* out) {
  return ReadPortrReply(j, "portrClientConfigJSON",
                        {
                            {&out->auth_mode, {"authMode", "auth_mode"}},
                            {&out->remote, {"remote"}},
                            {&out->server_url, {"serverUrl", "server_url"}},
                            {&out->ssh_url, {"sshUrl", "ssh_url"}},
                            {&out->secret_key, {"secretKey", "secret_key"}},
                        });
}

// The order of the keys matters: the plain "id" comes last, so it names the connection only when
// the more specific keys are missing or blank.
base::Result<void> FromJSON(const base::Json& j, PortrReservation* out) {
  return ReadPortrReply(j, "portrReservationJSON",
                        {
                            {&out->url, {"url", "publicUrl", "public_url"}},
                            {&out->subdomain, {"subdomain", "requestedSubdomain"}},
                            {&out->request_id, {"requestId", "request_id"}},
                            {&out->connection_id,
                             {"connectionId", "connection_id", "reservationId", "reservation_id", "id"}},
                        });
}

}  // namespace vorlan::http
