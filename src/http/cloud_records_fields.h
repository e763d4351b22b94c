// The field lists of the cloud records (cloud_records.h), read by both their
// writers and their readers (base/record_fields.h says how). Keys in the
// service's order.
//
// Included by cloud_records.cc and its tests only.
#pragma once

#include <concepts>
#include <type_traits>

#include "base/record_fields.h"
#include "http/cloud_records.h"

namespace vorlan::http {

using base::fields::Field;

// Opens one Fields overload for record T. R is deduced as either T or const T, so a single list
// serves a writer holding a const record and a reader filling a mutable one: for a const Image,
// remove_const_t gives Image and the constraint holds. Without the constraint each overload would
// accept any record type, and overloads for different records would clash.
#define VORLAN_HTTP_CLOUD_FIELDS(T)                           \
  template <class R, class F>                                  \
    requires std::same_as<std::remove_const_t<R>, T>           \
  void Fields(R& v, F& f)

// The keys are those of Image without baseImage, image and secretKeys. The two lists are separate,
// so a change to a shared key has to be made in both.
VORLAN_HTTP_CLOUD_FIELDS(ListImage) {
  f("id", v.id);
  f("tag", v.tag);
  f("status", v.status);
  f("createdAt", v.created_at);
  f("updatedAt", v.updated_at);
}

VORLAN_HTTP_CLOUD_FIELDS(Image) {
  f("id", v.id);
  f("tag", v.tag);
  f("status", v.status);
  f("baseImage", v.base_image);
  f("image", v.image);
  f("secretKeys", v.secret_keys);
  f("createdAt", v.created_at);
  f("updatedAt", v.updated_at);
}

// Here updatedAt comes before image, while in Image it comes last. The order of the calls is the
// order of the keys, so the lists must not be sorted or aligned with each other.
VORLAN_HTTP_CLOUD_FIELDS(ImageBuild) {
  f("digest", v.digest);
  f("isDefault", v.is_default);
  f("tags", v.tags);
  f("updatedAt", v.updated_at);
  f("image", v.image);
  f("sizeBytes", v.size_bytes, Field::kNullable);
}

VORLAN_HTTP_CLOUD_FIELDS(ImageSecretsPatch) {
  f("upsert", v.upsert, Field::kOmitEmpty);
  // The member is called remove because delete is a reserved word in C++; the key on the wire
  // stays "delete".
  f("delete", v.remove, Field::kOmitEmpty);
}

VORLAN_HTTP_CLOUD_FIELDS(QueueBuildRequest) {
  f("tag", v.tag);
  f("baseImage", v.base_image);
  f("dockerfileContent", v.dockerfile_content);
  // This flag is kOptional, not the kOmitEmpty used for most other flagged fields. The two are
  // separate settings, so one can't stand in for the other without checking how each is read.
  f("secrets", v.secrets, Field::kOptional);
}

VORLAN_HTTP_CLOUD_FIELDS(QueueBuildResponse) {
  f("buildId", v.build_id);
}

// git_ref has no key: it is neither sent nor read.
VORLAN_HTTP_CLOUD_FIELDS(CreateWorkspaceRequest) {
  f("teamId", v.team_id, Field::kOmitEmpty);
  f("projectId", v.project_id, Field::kOmitEmpty);
  f("image", v.image, Field::kOmitEmpty);
  f("baseBranch", v.base_branch, Field::kOmitEmpty);
  f("workBranch", v.work_branch, Field::kOmitEmpty);
  f("environmentSize", v.environment_size, Field::kOmitEmpty);
}

VORLAN_HTTP_CLOUD_FIELDS(CreateWorkspaceResponse) {
  f("workspaceSessionId", v.workspace_session_id);
}

VORLAN_HTTP_CLOUD_FIELDS(CreateEnvironmentRequest) {
  f("teamId", v.team_id, Field::kOmitEmpty);
  f("projectId", v.project_id, Field::kOmitEmpty);
  f("image", v.image, Field::kOmitEmpty);
  // Unlike CreateWorkspaceRequest, this record does send git_ref. The workspace request has
  // baseBranch in the same position instead, so the two lists are not interchangeable.
  f("gitRef", v.git_ref, Field::kOmitEmpty);
  f("workBranch", v.work_branch, Field::kOmitEmpty);
  f("environmentSize", v.environment_size, Field::kOmitEmpty);
}

VORLAN_HTTP_CLOUD_FIELDS(CreateEnvironmentResponse) {
  f("environmentId", v.environment_id);
}

VORLAN_HTTP_CLOUD_FIELDS(EnvironmentShutdownRequest) {
  // The id carries no flag, so only the reason is subject to omission when empty.
  f("environmentId", v.environment_id);
  f("reason", v.reason, Field::kOmitEmpty);
}

VORLAN_HTTP_CLOUD_FIELDS(DeleteWorkspaceResponse) {
  f("success", v.success);
}

VORLAN_HTTP_CLOUD_FIELDS(ExecCommandRequest) {
  f("command", v.command);
}

VORLAN_HTTP_CLOUD_FIELDS(ExecCommandResponse) {
  f("output", v.output);
  f("exitCode", v.exit_code);
}

VORLAN_HTTP_CLOUD_FIELDS(QuonWorkspace) {
  f("taskId", v.task_id);
  f("workspaceSessionId", v.workspace_session_id);
  f("status", v.status);
  f("updatedAt", v.updated_at);
  f("podName", v.pod_name);
  f("podImages", v.pod_images);
  f("podPhase", v.pod_phase);
  f("podReason", v.pod_reason);
  f("podCpuRequest", v.pod_cpu_request);
  f("podMemoryRequest", v.pod_memory_request);
  f("podCpuLimit", v.pod_cpu_limit);
  f("podMemoryLimit", v.pod_memory_limit);
}

VORLAN_HTTP_CLOUD_FIELDS(DeployInstantSiteResponse) {
  f("projectId", v.project_id);
  f("projectName", v.project_name);
  f("deploymentId", v.deployment_id);
  f("url", v.url);
  f("status", v.status);
}

// The first five keys repeat DeployInstantSiteResponse in the same order, and uploadUrl follows
// them. Neither list is built from the other, so keep the shared part in step by hand.
VORLAN_HTTP_CLOUD_FIELDS(InitiateInstantSiteUploadResponse) {
  f("projectId", v.project_id);
  f("projectName", v.project_name);
  f("deploymentId", v.deployment_id);
  f("url", v.url);
  f("status", v.status);
  f("uploadUrl", v.upload_url);
}

VORLAN_HTTP_CLOUD_FIELDS(InstantSiteProjectDeployment) {
  f("projectId", v.project_id);
  f("projectName", v.project_name);
  f("deploymentId", v.deployment_id);
  f("status", v.status);
  f("url", v.url);
  f("createdAt", v.created_at);
  f("customSubdomain", v.custom_subdomain, Field::kOmitEmpty);
  // No flag here, in contrast to the two optional strings around it, so a false value is not
  // marked for omission.
  f("production", v.production);
  f("productionUrl", v.production_url, Field::kOmitEmpty);
}

VORLAN_HTTP_CLOUD_FIELDS(InstantSiteProjectConfig) {
  f("projectId", v.project_id);
  f("projectName", v.project_name);
  f("productionSubdomain", v.production_subdomain, Field::kOmitEmpty);
  f("productionUrl", v.production_url, Field::kOmitEmpty);
  // The key shortens "Prod" where the keys above spell out "production". It is wire text and has
  // to keep that spelling.
  f("currentProdDeploymentId", v.current_prod_deployment_id, Field::kOmitEmpty);
}

VORLAN_HTTP_CLOUD_FIELDS(CreatePortrReservationRequest) {
  f("subdomain", v.subdomain, Field::kOmitEmpty);
  f("requestId", v.request_id, Field::kOmitEmpty);
  f("transport", v.transport, Field::kOmitEmpty);
}

#undef VORLAN_HTTP_CLOUD_FIELDS

}  // namespace vorlan::http
