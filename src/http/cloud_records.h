// The records of the account service's cloud side: environment images and
// their builds, cloud workspaces and environments, static site deployments
// and the tunnel service.
//
// Written and read like the records of records.h (keys in the service's
// order, optional keys left out when empty, lenient reading), from one field
// list each (cloud_records_fields.h). The two tunnel replies are the
// exception: their readers accept several spellings of each key and an
// {"item": ...} wrapper, and they have no writer, so the tunnel's secret key
// cannot end up in a log through one. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::http {

#define VORLAN_HTTP_CLOUD_RECORD(Name)                           \
  static constexpr std::string_view kTypeName = "http." #Name; \
  bool operator==(const Name&) const = default

struct ListImage {
  std::string id, tag, status, created_at, updated_at;
  VORLAN_HTTP_CLOUD_RECORD(ListImage);
};

struct Image {
  std::string id, tag, status, base_image, image;
  std::vector<std::string> secret_keys;
  std::string created_at, updated_at;
  VORLAN_HTTP_CLOUD_RECORD(Image);
};

struct ImageBuild {
  std::string digest;
  bool is_default = false;
  std::vector<std::string> tags;
  std::string updated_at, image;
  std::optional<int64_t> size_bytes;  // null when the service does not know
  VORLAN_HTTP_CLOUD_RECORD(ImageBuild);
};

// Secrets to add or replace (name to value) and names to remove.
struct ImageSecretsPatch {
  std::map<std::string, std::string> upsert;
  std::vector<std::string> remove;  // "delete"
  VORLAN_HTTP_CLOUD_RECORD(ImageSecretsPatch);
};

struct QueueBuildRequest {
  std::string tag, base_image, dockerfile_content;
  std::optional<ImageSecretsPatch> secrets;
  VORLAN_HTTP_CLOUD_RECORD(QueueBuildRequest);
};

struct QueueBuildResponse {
  std::string build_id;
  VORLAN_HTTP_CLOUD_RECORD(QueueBuildResponse);
};

struct CreateWorkspaceRequest {
  std::string team_id, project_id, image, base_branch, work_branch;
  std::string git_ref;  // never sent
  std::string environment_size;
  VORLAN_HTTP_CLOUD_RECORD(CreateWorkspaceRequest);
};

struct CreateWorkspaceResponse {
  std::string workspace_session_id;
  VORLAN_HTTP_CLOUD_RECORD(CreateWorkspaceResponse);
};

// The body of CreateEnvironment: "gitRef" carries the git ref, else the base
// branch; there is no base-branch key.
struct CreateEnvironmentRequest {
  std::string team_id, project_id, image, git_ref, work_branch, environment_size;
  VORLAN_HTTP_CLOUD_RECORD(CreateEnvironmentRequest);
};

struct CreateEnvironmentResponse {
  std::string environment_id;
  VORLAN_HTTP_CLOUD_RECORD(CreateEnvironmentResponse);
};

struct EnvironmentShutdownRequest {
  std::string environment_id, reason;
  VORLAN_HTTP_CLOUD_RECORD(EnvironmentShutdownRequest);
};

struct DeleteWorkspaceResponse {
  bool success = false;
  VORLAN_HTTP_CLOUD_RECORD(DeleteWorkspaceResponse);
};

struct ExecCommandRequest {
  std::string command;
  VORLAN_HTTP_CLOUD_RECORD(ExecCommandRequest);
};

struct ExecCommandResponse {
  std::string output;
  int64_t exit_code = 0;
  VORLAN_HTTP_CLOUD_RECORD(ExecCommandResponse);
};

struct QuonWorkspace {
  std::string task_id, workspace_session_id, status, updated_at, pod_name, pod_images, pod_phase, pod_reason,
      pod_cpu_request, pod_memory_request, pod_cpu_limit, pod_memory_limit;
  VORLAN_HTTP_CLOUD_RECORD(QuonWorkspace);
};

struct DeployInstantSiteResponse {
  std::string project_id, project_name, deployment_id, url, status;
  VORLAN_HTTP_CLOUD_RECORD(DeployInstantSiteResponse);
};

// The start of a site deployment: the deployment and where to put the archive.
struct InitiateInstantSiteUploadResponse {
  std::string project_id, project_name, deployment_id, url, status;
  std::string upload_url;
  VORLAN_HTTP_CLOUD_RECORD(InitiateInstantSiteUploadResponse);
};

struct InstantSiteProjectDeployment {
  std::string project_id, project_name, deployment_id, status, url, created_at, custom_subdomain;
  bool production = false;
  std::string production_url;
  VORLAN_HTTP_CLOUD_RECORD(InstantSiteProjectDeployment);
};

struct InstantSiteProjectConfig {
  std::string project_id, project_name, production_subdomain, production_url, current_prod_deployment_id;
  VORLAN_HTTP_CLOUD_RECORD(InstantSiteProjectConfig);
};

struct CreatePortrReservationRequest {
  std::string subdomain, request_id, transport;
  VORLAN_HTTP_CLOUD_RECORD(CreatePortrReservationRequest);
};

// The tunnel client's settings, trimmed. secret_key is used as received and
// never stored or logged.
struct PortrClientConfig {
  std::string auth_mode, remote, server_url, ssh_url, secret_key;
  VORLAN_HTTP_CLOUD_RECORD(PortrClientConfig);
};

struct PortrReservation {
  std::string url, subdomain, request_id, connection_id;
  VORLAN_HTTP_CLOUD_RECORD(PortrReservation);
};

#undef VORLAN_HTTP_CLOUD_RECORD

#define VORLAN_HTTP_CLOUD_CODEC(T)         \
  base::OrderedJson ToJSON(const T& v); \
  base::Result<void> FromJSON(const base::Json& j, T* out)

VORLAN_HTTP_CLOUD_CODEC(ListImage);
VORLAN_HTTP_CLOUD_CODEC(Image);
VORLAN_HTTP_CLOUD_CODEC(ImageBuild);
VORLAN_HTTP_CLOUD_CODEC(ImageSecretsPatch);
VORLAN_HTTP_CLOUD_CODEC(QueueBuildRequest);
VORLAN_HTTP_CLOUD_CODEC(QueueBuildResponse);
VORLAN_HTTP_CLOUD_CODEC(CreateWorkspaceRequest);
VORLAN_HTTP_CLOUD_CODEC(CreateWorkspaceResponse);
VORLAN_HTTP_CLOUD_CODEC(CreateEnvironmentRequest);
VORLAN_HTTP_CLOUD_CODEC(CreateEnvironmentResponse);
VORLAN_HTTP_CLOUD_CODEC(EnvironmentShutdownRequest);
VORLAN_HTTP_CLOUD_CODEC(DeleteWorkspaceResponse);
VORLAN_HTTP_CLOUD_CODEC(ExecCommandRequest);
VORLAN_HTTP_CLOUD_CODEC(ExecCommandResponse);
VORLAN_HTTP_CLOUD_CODEC(QuonWorkspace);
VORLAN_HTTP_CLOUD_CODEC(DeployInstantSiteResponse);
VORLAN_HTTP_CLOUD_CODEC(InitiateInstantSiteUploadResponse);
VORLAN_HTTP_CLOUD_CODEC(InstantSiteProjectDeployment);
VORLAN_HTTP_CLOUD_CODEC(InstantSiteProjectConfig);
VORLAN_HTTP_CLOUD_CODEC(CreatePortrReservationRequest);

#undef VORLAN_HTTP_CLOUD_CODEC

// The tolerant readers. The reply's "item" is read when it is there and not
// null, else the whole reply; each field takes the first of its spellings
// whose value is not blank, trimmed. A spelling whose value is neither a
// text nor null fails the decode.
base::Result<void> FromJSON(const base::Json& j, PortrClientConfig* out);
base::Result<void> FromJSON(const base::Json& j, PortrReservation* out);

}  // namespace vorlan::http
