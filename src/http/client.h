// The account-service REST client.
//
// A Client holds the service's base URL, the user's bearer token, a
// user-agent text and the HTTP client its requests go through (its transport
// always wrapped once by the trace-propagating wrapper). Each call is one
// request with a JSON body and a JSON reply; the reply's status decides
// success (200, 201, 204), "unauthorized: please check your authentication
// token" (401) or "API error (status N): body". Nothing is retried, cached or
// logged here. Every id in a path is escaped as one segment and a blank id
// is refused before anything is sent (endpoint_helpers.h).
//
// Where things are: the records in records.h, each with one field list
// (records_fields.h) that the writer and the reader both visit
// (base/record_fields.h); the account operations in endpoints.cc; the
// cloud side (images, cloud workspaces and environments, site deployments,
// the tunnel) in cloud_endpoints.cc with its records in cloud_records.h. The site
// deployment streams its archive through Request::body_reader
// (UploadProgressReader, cloud_endpoints.h); vorlan-http-deploy-child runs
// one deployment in a process of its own for the upload's memory test.
//
// A Client never changes after construction, so any number of threads may
// call it at once. Only the operations taking a Context can be cancelled;
// the others are bounded by the HTTP client's timeout alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/cloud_endpoints.h"
#include "http/cloud_records.h"
#include "http/records.h"
#include "http/transport/transport.h"

namespace vorlan::http {

using transport::HTTPClient;

// An HTTP client over the process-wide transport wrapped for trace
// propagation, without an overall timeout.
std::shared_ptr<HTTPClient> NewTracingHTTPClient();

// "Vorlan CLI/<version> (linux) <Responses client library>/<version>".
std::string BuildCLIUserAgent(std::string_view client_version);

// A request value for Do: nothing, or any record with a ToJSON.
class RequestValue {
 public:
  RequestValue(std::nullptr_t) {}  // NOLINT: no body
  template <class T>
  RequestValue(const T& value) : json_(ToJSON(value)) {}  // NOLINT
  const std::optional<base::OrderedJson>& json() const { return json_; }

 private:
  std::optional<base::OrderedJson> json_;
};

// Where Do decodes the reply: nowhere, or any record with a FromJSON.
class ReplyTarget {
 public:
  ReplyTarget(std::nullptr_t) {}  // NOLINT: reply ignored
  template <class T>
  ReplyTarget(T* target)  // NOLINT
      : decode_([target](const base::Json& j) { return FromJSON(j, target); }) {}
  const std::function<base::Result<void>(const base::Json&)>& decode() const { return decode_; }

 private:
  std::function<base::Result<void>(const base::Json&)> decode_;
};

class Client {
 public:
  // Wraps http_client's transport for trace propagation in place (once);
  // with none, a new client over the wrapped process-wide transport.
  static std::shared_ptr<Client> NewClientWithHTTPClient(std::string base_url, std::string auth_token,
                                                         std::string user_agent,
                                                         std::shared_ptr<HTTPClient> http_client);
  static std::shared_ptr<Client> NewClient(std::string base_url, std::string auth_token, std::string user_agent);

  base::Result<void> Do(std::string_view method, std::string_view path, RequestValue request,
                        ReplyTarget reply) const;
  base::Result<void> DoWithContext(const base::Context& ctx, std::string_view method, std::string_view path,
                                   RequestValue request, ReplyTarget reply) const;
  base::Result<Response> Get(std::string_view path) const;
  base::Result<Response> Post(std::string_view path, RequestValue request) const;

  // Sign-in probe: GET /users/me on a client of its own with a 5 s limit;
  // 401, 403 and 404 give "not authenticated".
  base::Result<UserMeResponse> CheckAuth() const;

  std::string WebSocketURL() const;
  std::string EnvironmentRuntimeWebSocketURL(std::string_view environment_id) const;
  std::string WebSocketURLForPath(std::string_view path) const;
  const std::string& AuthToken() const { return auth_token_; }
  const std::string& BaseURL() const { return base_url_; }
  const std::shared_ptr<HTTPClient>& HTTPClientUsed() const { return client_; }

  // Team and projects.
  base::Result<TeamBillingUsageResponse> GetTeamBillingUsage(std::string_view team) const;
  base::Result<TeamControlsResponse> GetTeamControls(std::string_view team) const;
  // These three return what was decoded together with the error.
  std::pair<std::vector<Project>, std::optional<base::Error>> ListProjects(std::string_view team) const;
  std::pair<Project, std::optional<base::Error>> GetProjectByName(std::string_view team,
                                                                  std::string_view name) const;
  std::pair<std::vector<Project>, std::optional<base::Error>> DetectProjects(
      const std::vector<std::string>& remotes, std::string_view remote) const;

  // Remote sessions.
  base::Result<Session> CreateSession(const base::Context& ctx, const CreateSessionRequest& request) const;
  base::Result<SessionCheckpoint> CreateSessionCheckpoint(const base::Context& ctx, std::string_view session_id,
                                                          const CreateSessionCheckpointRequest& request) const;
  base::Result<Session> EndSession(const base::Context& ctx, std::string_view session_id,
                                   const EndSessionRequest& request) const;
  base::Result<SessionArtifact> UploadSessionArtifact(const base::Context& ctx, std::string_view session_id,
                                                      std::string_view content,
                                                      const UploadSessionArtifactRequest& request) const;
  base::Result<std::vector<Session>> ListSessions(const base::Context& ctx, std::string_view team,
                                                  std::string_view project, int limit) const;
  base::Result<SessionResumePayload> GetSessionResume(const base::Context& ctx, std::string_view session_id,
                                                      int checkpoint_limit, int artifact_limit) const;

  // Project memories.
  base::Result<SaveMemoryResponse> SaveMemory(std::string_view project, std::string_view content) const;
  base::Result<SaveMemoryResponse> UpdateMemory(std::string_view project, std::string_view memory_id,
                                                std::string_view content) const;
  base::Result<DeleteMemoryResponse> DeleteMemory(std::string_view project, std::string_view memory_id) const;
  base::Result<ListMemoriesResponse> ListMemories(std::string_view project, std::string_view query,
                                                  int limit) const;
  base::Result<GetMemoryResponse> GetMemory(std::string_view project, std::string_view memory_id) const;
  base::Result<std::string> GetMemoryManagementURL(std::string_view project) const;

  // Issue tracker. No instance and no error when the service answers 404.
  base::Result<std::optional<JiraInstance>> CheckJiraConnected(std::string_view team) const;
  base::Result<std::vector<JiraIssue>> SearchJiraIssues(std::string_view id, std::string_view query,
                                                        int per_page) const;

  // The cloud side (cloud_endpoints.cc). Every id that goes into a path is
  // escaped as one segment; a blank one fails with "<kind> ID is required"
  // before anything is sent.

  // Environment images. The two lists return what was decoded together
  // with the error.
  std::pair<std::vector<ListImage>, std::optional<base::Error>> ListImages(std::string_view team,
                                                                           std::string_view project) const;
  base::Result<Image> GetImage(std::string_view team, std::string_view project, std::string_view image) const;
  base::Result<QueueBuildResponse> QueueBuild(std::string_view team, std::string_view project,
                                              const QueueBuildRequest& request) const;
  // The same under ctx.
  base::Result<QueueBuildResponse> QueueBuild(const base::Context& ctx, std::string_view team,
                                              std::string_view project, const QueueBuildRequest& request) const;
  base::Result<void> DeleteImage(std::string_view team, std::string_view project, std::string_view image) const;
  std::pair<std::vector<ImageBuild>, std::optional<base::Error>> ListImageBuilds(std::string_view team,
                                                                                 std::string_view project,
                                                                                 std::string_view image) const;

  // Cloud workspaces and environments. The two creators return the new
  // workspace session's id and the new environment's id.
  base::Result<std::string> CreateWorkspace(const base::Context& ctx, std::string_view team,
                                            std::string_view project, std::string_view image,
                                            std::string_view base_branch, std::string_view work_branch,
                                            std::string_view git_ref, std::string_view environment_size) const;
  base::Result<void> DeleteWorkspace(const base::Context& ctx, std::string_view workspace_id) const;
  base::Result<ExecCommandResponse> ExecWorkspaceCommand(const base::Context& ctx, std::string_view workspace_id,
                                                         std::string_view command) const;
  // "gitRef" is the git ref when it is not empty, else the base branch.
  base::Result<std::string> CreateEnvironment(const base::Context& ctx, std::string_view team,
                                              std::string_view project, std::string_view image,
                                              std::string_view base_branch, std::string_view work_branch,
                                              std::string_view git_ref, std::string_view environment_size) const;
  base::Result<void> DeleteEnvironment(const base::Context& ctx, std::string_view environment_id) const;
  base::Result<DeleteWorkspaceResponse> RequestEnvironmentShutdown(const base::Context& ctx,
                                                                   std::string_view environment_id,
                                                                   std::string_view reason) const;
  std::pair<std::vector<QuonWorkspace>, std::optional<base::Error>> ListQuonWorkspaces(
      std::string_view project) const;

  // Static sites. DeployInstantSite starts a deployment, streams the archive
  // to the upload address the service gives (without the bearer token) and
  // completes it; progress may be empty.
  base::Result<DeployInstantSiteResponse> DeployInstantSite(const base::Context& ctx, std::string_view team,
                                                            std::string_view project,
                                                            const std::string& archive_path,
                                                            UploadProgress progress) const;
  // The deployment id is trimmed; the reply is one JSON text, returned.
  base::Result<std::string> PromoteDeployment(const base::Context& ctx, std::string_view deployment_id) const;
  base::Result<std::string> UpdateDeploymentSubdomain(const base::Context& ctx, std::string_view deployment_id,
                                                      std::string_view subdomain) const;
  base::Result<std::vector<InstantSiteProjectDeployment>> ListInstantSiteDeployments(
      const base::Context& ctx, std::string_view team, std::string_view project) const;
  base::Result<InstantSiteProjectConfig> GetInstantSiteConfig(const base::Context& ctx, std::string_view team,
                                                              std::string_view project) const;
  base::Result<InstantSiteProjectConfig> UpdateInstantSiteConfig(const base::Context& ctx, std::string_view team,
                                                                 std::string_view project,
                                                                 std::string_view production_subdomain) const;

  // The tunnel service.
  base::Result<PortrClientConfig> GetPortrClientConfig(const base::Context& ctx, std::string_view team) const;
  base::Result<PortrReservation> CreatePortrReservation(const base::Context& ctx, std::string_view team,
                                                        const CreatePortrReservationRequest& request) const;

 private:
  Client(std::string base_url, std::string auth_token, std::string user_agent, std::shared_ptr<HTTPClient> client)
      : base_url_(std::move(base_url)),
        auth_token_(std::move(auth_token)),
        user_agent_(std::move(user_agent)),
        client_(std::move(client)) {}

  void SetIdentityHeaders(transport::Headers& headers) const;

  const std::string base_url_;
  const std::string auth_token_;
  const std::string user_agent_;
  const std::shared_ptr<HTTPClient> client_;
};

// GET /desktop/latest on base_url with version, os and arch; nothing and no
// error for a blank base URL; 4 s when timeout is not positive.
base::Result<std::optional<UpdateCheckResponse>> GetDesktopCurrentVersionWithTimeout(
    std::string_view base_url, std::string_view current_version, base::Duration timeout);

// The memory-management page of a project, asked with the user agent
// "vorlan-cli".
base::Result<std::string> GetMemoryManagementURL(std::string_view base_url, std::string_view token,
                                                 std::string_view project);

}  // namespace vorlan::http
