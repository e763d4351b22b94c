// The records of the cloud environments' operations and the plain rules
// they are made of (cloud_env_rules.cc): tags, Dockerfile text, the
// environment context of a call, local definitions, summaries and sizes,
// secrets and their patch, build resolution and the auto-generate prompt.
// The operations are CloudEnvironments' (cloudenv.h, which says who owns
// which thread and lock); the records and functions here hold no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/records/codec.h"
#include "desktop/records/launch.h"
#include "desktop/records/records.h"

namespace vorlan::config {
class Config;
}
namespace vorlan::http {
class Client;
struct Image;
struct ImageBuild;
struct ImageSecretsPatch;
}  // namespace vorlan::http

namespace vorlan::desktop::app {

struct EnvironmentBuildRequest;           // api_ops.h
struct EnvironmentCommitAndBuildRequest;  // api_ops.h

// ---- Tags ----
// Trimmed; empty or "default" in any letter case is "default".
std::string normalizeDesktopEnvironmentTag(std::string_view tag);
bool desktopEnvironmentIsDefault(std::string_view tag);
// "" for the default environment, else the trimmed tag.
std::string desktopEnvironmentTagForPrompt(std::string_view tag);

// ---- The environment context of one call ----
struct desktopEnvironmentContext {
  std::string workspaceID;
  std::string workspacePath;
  std::string repoRoot;
  std::shared_ptr<config::Config> cfg;
  std::string apiBaseURL;
  std::optional<DesktopAuthStatus> authStatus;
  std::string token;
  desktopProjectInfo projectInfo;
  std::shared_ptr<http::Client> client;  // only when remoteAvailable
  bool remoteAvailable = false;
};
// Why the remote side is unavailable (ctx may be null).
base::Error remoteUnavailableError(const desktopEnvironmentContext* ctx);

// ---- Local definitions ----
struct desktopEnvironmentLocalState {
  std::string DockerfilePath;
  std::string DockerfileContent;
  bool HasDockerfile = false;
  std::string SizeConfigPath;
  std::string EnvironmentSize;  // the tag's size, "m" without an entry
  bool HasSizeConfig = false;
  std::string DefaultEnvironment;
  std::map<std::string, std::string> EnvironmentSizes;
};
base::Result<desktopEnvironmentLocalState> readDesktopEnvironmentLocalState(const std::string& repo_root,
                                                                           std::string_view tag);
// Canonical tags of the `.vorlan` folder's Dockerfiles, in name order;
// ["default"] when there are none.
std::vector<std::string> discoverLocalEnvironmentTags(const std::string& repo_root);
// true when path exists; false and no error when it does not.
base::Result<bool> desktopPathExists(const std::string& path);
// true when a file was removed; false and no error when there was none.
base::Result<bool> desktopRemoveFileIfPresent(const std::string& path);
// Contains "status 404".
bool desktopEnvironmentNotFoundError(const base::Error* err);

// ---- Result records ----
struct DesktopEnvironmentSummary {
  static constexpr std::string_view kTypeName = "main.DesktopEnvironmentSummary";
  std::string Tag, CanonicalTag;
  bool IsDefault = false, HasRemote = false;
  std::string Status, BaseImage;
  std::vector<std::string> SecretKeys;
  std::string CreatedAt, UpdatedAt;
  bool HasLocalDockerfile = false, HasLocalSizeConfig = false;
  std::string DockerfilePath, DockerfileContent, SizeConfigPath;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentSummary);

struct DesktopEnvironmentListResult {
  std::string WorkspaceID, WorkspacePath, RepoRoot;
  bool RemoteAvailable = false;
  std::string RemoteError;
  std::vector<DesktopEnvironmentSummary> Environments;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentListResult);

struct DesktopEnvironmentDefaultResult {
  std::string WorkspaceID, WorkspacePath, RepoRoot;
  bool RemoteAvailable = false;
  std::string RemoteError;
  bool HasProjectDefault = false;
  std::string Tag, CanonicalTag;
  bool IsCanonicalDefault = false;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentDefaultResult);

struct DesktopEnvironmentRemoteDetails {
  static constexpr std::string_view kTypeName = "main.DesktopEnvironmentRemoteDetails";
  std::string ID, Tag, Status, BaseImage, Image;
  std::vector<std::string> SecretKeys;
  std::string CreatedAt, UpdatedAt;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentRemoteDetails);

struct DesktopEnvironmentBuildRecord {
  static constexpr std::string_view kTypeName = "main.DesktopEnvironmentBuildRecord";
  std::string Digest;
  bool IsDefault = false;
  std::vector<std::string> Tags;
  std::string UpdatedAt, Image;
  int64_t SizeBytes = 0;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentBuildRecord);

// The summary's keys first; its dockerfile_content gives way to the
// details' own (the local Dockerfile text), written after
// dockerfile_display_path.
struct DesktopEnvironmentDetails {
  DesktopEnvironmentSummary Summary;
  std::string WorkspaceID, WorkspacePath, RepoRoot, DockerfileDisplayPath, DockerfileContent;
  std::string EnvironmentSize, RecommendedSize;
  std::optional<int64_t> LastBuildSizeBytes;
  bool RemoteAvailable = false;
  std::string RemoteError;
  std::optional<DesktopEnvironmentRemoteDetails> Remote;
  std::vector<DesktopEnvironmentBuildRecord> Builds;
};
base::OrderedJson ToJSON(const DesktopEnvironmentDetails& v);

struct DesktopEnvironmentDeleteResult {
  std::string WorkspaceID, Tag, CanonicalTag;
  bool DeletedRemote = false, RemoteAlreadyDeleted = false, DeletedLocalDockerfile = false,
       DeletedLocalSizeConfig = false;
  std::string RemoteError;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentDeleteResult);

struct DesktopEnvironmentSizeConfigResult {
  std::string WorkspaceID, Tag, CanonicalTag, Path;
  bool HasLocalConfig = false;
  std::string EnvironmentSize, RecommendedSize;
  std::optional<int64_t> LastBuildSizeBytes;
  std::string RemoteError;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentSizeConfigResult);

struct DesktopEnvironmentBuildResult {
  static constexpr std::string_view kTypeName = "main.DesktopEnvironmentBuildResult";
  std::string WorkspaceID, Tag, CanonicalTag, BuildID, BaseImage, DockerfilePath, DockerfileDisplayPath;
  std::string LogStreamID, LogStreamError, LocalWriteWarning;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentBuildResult);

struct DesktopEnvironmentBuildLogStreamStart {
  std::string StreamID, WorkspaceID, Tag, CanonicalTag;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentBuildLogStreamStart);

struct DesktopEnvironmentBuildLogEvent {
  std::string StreamID, WorkspaceID, Tag, CanonicalTag, Kind, Line, Status;
  bool Done = false;
  std::string Error;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentBuildLogEvent);

struct DesktopEnvironmentAutoGenerateContext {
  std::string WorkspaceID, WorkspacePath, RepoRoot, DefaultDockerfilePath, DefaultDockerfileDisplayPath;
  bool DefaultDockerfileExists = false;
  std::string DefaultDockerfileContent;
  bool RemoteAvailable = false;
  std::string DetectedProjectID, DetectedProjectName, DetectedProjectTeamSlug;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentAutoGenerateContext);

struct DesktopEnvironmentAutoGenerateResult {
  std::string WorkspaceID, ThreadID, Tag, CanonicalTag, DockerfilePath, DockerfileDisplayPath, Prompt,
      DisplayPrompt;
  bool DefaultDockerfileExisted = false;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentAutoGenerateResult);

struct DesktopEnvironmentCommitAndBuildResult {
  std::string WorkspaceID, Tag, CanonicalTag, BranchName;
  bool CommitSuccess = false, PushSuccess = false;
  std::string CommitError, PushError;
  std::optional<DesktopEnvironmentBuildResult> BuildResult;
  std::string BuildError;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopEnvironmentCommitAndBuildResult);

// ---- Summaries and builds ----
DesktopEnvironmentSummary desktopEnvironmentSummaryFromImage(std::string_view tag, const http::Image* image,
                                                             const desktopEnvironmentLocalState* local);
std::vector<DesktopEnvironmentBuildRecord> desktopBuildRecords(const std::vector<http::ImageBuild>& builds);
// "xs" below 500 MiB, "s" below 1 GiB, "m" below 3 GiB, "l" below 6 GiB,
// else "xl".
std::string desktopRecommendedEnvironmentSize(int64_t bytes);

// ---- Secrets ----
struct desktopParsedSecrets {
  std::map<std::string, std::string> values;
  std::set<std::string> names;     // every name the text mentions
  std::vector<std::string> order;  // the same, in order of first mention
};
desktopParsedSecrets desktopParseSecretsText(std::string_view text);
std::map<std::string, std::string> desktopParseEnvText(std::string_view text);
std::string desktopResolvePath(std::string_view base, std::string_view path);

// None when the patch would be empty.
base::Result<std::optional<http::ImageSecretsPatch>> buildDesktopEnvironmentSecretsPatch(
    const std::string& workspace_folder, const std::vector<std::string>& current_names,
    const EnvironmentBuildRequest& req);

// ---- Build resolution ----
struct desktopEnvironmentResolvedBuild {
  std::string baseImage, dockerfileBody, fullDockerfile, dockerfilePath;
  std::shared_ptr<http::Image> image;  // when it had to be read
};
base::Result<desktopEnvironmentResolvedBuild> resolveDesktopEnvironmentBuild(const desktopEnvironmentContext& ctx,
                                                                             const std::string& tag,
                                                                             const EnvironmentBuildRequest& req);

// ---- Auto-generate ----
// The secrets part lists names only (desktopParseSecretsText's, one per
// line); the values travel as the thread's provided secrets.
std::string buildDesktopEnvironmentAutoGeneratePrompt(std::string_view tag, std::string_view secrets_text,
                                                      std::string_view custom_instructions,
                                                      std::string_view display_path);
std::string desktopEnvironmentAutoGenerateDisplayPrompt(std::string_view tag, std::string_view custom_instructions);

// ---- Build-log streams ----
class environmentBuildLogStream {
 public:
  std::string id, workspaceID, tag, canonicalTag;
  base::CancelFunc cancel;
};

}  // namespace vorlan::desktop::app
