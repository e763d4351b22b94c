// The environment catalogue: the environment context of a call, and the
// list, details, default, size and delete operations over the repository's
// `.vorlan` folder and the account service's images and builds.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/gostr.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "desktop/cloudenv/cloud_env_internal.h"
#include "desktop/cloudenv/cloudenv.h"
#include "desktop/records/api_ops.h"
#include "envfiles/envfiles.h"
#include "http/client.h"
#include "http/cloud_records.h"

namespace vorlan::desktop::app {

// One mutex for the whole process, so separate CloudEnvironments objects exclude each other as
// well. It covers a complete read, change and write of the defaults; locking the steps singly
// would let two changes overwrite each other.
std::mutex& environmentDefaultsMu() {
  static std::mutex mu;
  return mu;
}

// ---- The environment context ----

base::Error remoteUnavailableError(const desktopEnvironmentContext* ctx) {
  if (!ctx) return base::Error("remote environments unavailable");
  // The reasons are tried in the order in which ResolveContext needs them: first the token, then
  // the project. A signed-in user whose project has an id and a name but no team slug gets the "no
  // linked project" text.
  if (base::TrimSpace(ctx->token).empty()) return base::Error("remote environments unavailable: missing auth token");
  const auto& p = ctx->projectInfo;
  if (base::TrimSpace(p.ProjectID).empty() || base::TrimSpace(p.ProjectName).empty() ||
      base::TrimSpace(p.TeamSlug).empty()) {
    return base::Error("remote environments unavailable: no linked project configured");
  }
  return base::Error("remote environments unavailable");
}

CloudEnvironments::CloudEnvironments(CloudEnvHost host) : host_(std::move(host)) {}

// Resolves the workspace to its folder and repository root, then adds the remote side if sign-in
// and project allow it. Only a workspace without a folder, or a failed lookup, is an error;
// otherwise the caller gets a context that may be local only.
base::Result<desktopEnvironmentContext> CloudEnvironments::ResolveContext(const std::string& workspace_id) {
  auto named = host_.workspace(workspace_id);
  if (!named) return std::unexpected(named.error());
  const std::string wanted = base::TrimSpace(named->id);
  const std::string folder = base::TrimSpace(named->path);
  if (folder.empty()) {
    // A named workspace without a folder counts as not found; without an id there was no workspace
    // to work on at all.
    if (!wanted.empty()) return base::Fail("workspace {} not found", base::GoQuote(wanted));
    return base::Fail("no active workspace");
  }
  desktopEnvironmentContext ctx;
  ctx.workspaceID = wanted;
  ctx.workspacePath = folder;
  std::string root = base::TrimSpace(envfiles::FindRepoRoot(folder));
  // A folder outside a repository serves as its own root, so the local files then live under the
  // workspace folder.
  if (root.empty()) root = folder;
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  // If the path cannot be made absolute, the root is kept as it was found instead of failing the
  // call.
  ctx.repoRoot = ec ? root : base::PathClean(abs.string());
  ctx.cfg = host_.config();
  cloudEnvSignIn auth = host_.signIn(ctx.cfg);
  ctx.apiBaseURL = host_.apiBaseURL(ctx.cfg.get());
  ctx.authStatus = auth.status;
  ctx.token = base::TrimSpace(auth.token);
  // Without a token or a team no project is looked up; projectInfo stays empty and the remote side
  // stays off.
  if (!ctx.token.empty() && !base::TrimSpace(ctx.authStatus->TeamSlug).empty()) {
    ctx.projectInfo = host_.detectProject(ctx.repoRoot, ctx.cfg.get(), &*ctx.authStatus, ctx.token);
    const auto& p = ctx.projectInfo;
    if (!base::TrimSpace(p.ProjectID).empty() && !base::TrimSpace(p.ProjectName).empty() &&
        !base::TrimSpace(p.TeamSlug).empty()) {
      // The flag and the client are set together, and callers rely on that: they check
      // remoteAvailable and then use the client without testing it.
      ctx.remoteAvailable = true;
      ctx.client = http::Client::NewClientWithHTTPClient(ctx.apiBaseURL, ctx.token,
                                                         context::BuildUserAgent("2.0.0-alpha"), nullptr);
    }
  }
  return ctx;
}

// ---- List ----

namespace {

std::string envProjectTeam(const desktopEnvironmentContext& ctx) { return base::TrimSpace(ctx.projectInfo.TeamSlug); }
std::string envProjectName(const desktopEnvironmentContext& ctx) { return base::TrimSpace(ctx.projectInfo.ProjectName); }

// Remote images are entered first and local definitions merged in after them, so an environment
// known on both sides gives one row. A failed image request is put in RemoteError and the local
// rows are still listed.
base::Result<DesktopEnvironmentListResult> listEnvironments(CloudEnvironments& envs, const std::string& workspace_id) {
  auto ctx = envs.ResolveContext(workspace_id);
  if (!ctx) return std::unexpected(ctx.error());
  DesktopEnvironmentListResult out;
  out.WorkspaceID = ctx->workspaceID;
  out.WorkspacePath = ctx->workspacePath;
  out.RepoRoot = ctx->repoRoot;
  out.RemoteAvailable = ctx->remoteAvailable;
  // Keyed by the normalised tag, which is what merges the two sides: an image tagged "Default" and
  // the local default Dockerfile both land under "default".
  std::map<std::string, DesktopEnvironmentSummary> table;
  if (ctx->remoteAvailable) {
    auto [images, err] = ctx->client->ListImages(envProjectTeam(*ctx), envProjectName(*ctx));
    if (err) {
      out.RemoteError = err->Message();
    } else {
      for (const auto& li : images) {
        const std::string tag = normalizeDesktopEnvironmentTag(li.tag);
        auto local = readDesktopEnvironmentLocalState(ctx->repoRoot, tag);
        // For a remote image an unreadable local state fails the whole list, whereas the local
        // pass below just leaves such a tag out.
        if (!local) return std::unexpected(local.error());
        // Only the fields copied here reach the summary, so a row of the list carries no base
        // image or secret names from the service. The details operation reads the full image for
        // those.
        http::Image image;
        image.id = base::TrimSpace(li.id);
        image.tag = li.tag;
        image.status = li.status;
        image.created_at = base::TrimSpace(li.created_at);
        image.updated_at = base::TrimSpace(li.updated_at);
        table[tag] = desktopEnvironmentSummaryFromImage(tag, &image, &*local);
      }
    }
  }
  for (const auto& tag : discoverLocalEnvironmentTags(ctx->repoRoot)) {
    auto local = readDesktopEnvironmentLocalState(ctx->repoRoot, tag);
    if (!local) continue;
    // Discovery answers "default" even when the folder has no Dockerfiles. Without this check a
    // repository with no definitions at all would show a default environment.
    if (!local->HasDockerfile && !local->HasSizeConfig) continue;
    auto it = table.find(tag);
    if (it == table.end()) {
      table[tag] = desktopEnvironmentSummaryFromImage(tag, nullptr, &*local);
      continue;
    }
    // The row came from the remote image. Local flags are set afresh, but paths and text are
    // replaced only where the file exists.
    auto& s = it->second;
    s.HasLocalDockerfile = local->HasDockerfile;
    s.HasLocalSizeConfig = local->HasSizeConfig;
    if (local->HasDockerfile) {
      s.DockerfilePath = local->DockerfilePath;
      s.DockerfileContent = local->DockerfileContent;
    }
    if (local->HasSizeConfig) s.SizeConfigPath = local->SizeConfigPath;
  }
  for (auto& [tag, s] : table) out.Environments.push_back(std::move(s));
  // The default environment comes first and the rest follow by tag: "api", "default", "web"
  // becomes "default", "api", "web". The tags are compared only when both rows agree on IsDefault,
  // which keeps the ordering consistent for the sort.
  std::stable_sort(out.Environments.begin(), out.Environments.end(), [](const auto& a, const auto& b) {
    if (a.IsDefault != b.IsDefault) return a.IsDefault;
    return a.CanonicalTag < b.CanonicalTag;
  });
  return out;
}

// Fills in what comes from the context alone; each caller must still set the tag fields and
// HasProjectDefault.
DesktopEnvironmentDefaultResult defaultResultBase(const desktopEnvironmentContext& ctx) {
  DesktopEnvironmentDefaultResult r;
  r.WorkspaceID = ctx.workspaceID;
  r.WorkspacePath = ctx.workspacePath;
  r.RepoRoot = ctx.repoRoot;
  r.RemoteAvailable = ctx.remoteAvailable;
  return r;
}

}  // namespace

// The answer for when no stored default can be given: the built-in tag, marked as not chosen by
// the project. The caller's message travels in RemoteError, the record's one error field.
DesktopEnvironmentDefaultResult desktopEnvironmentDefaultResult(const desktopEnvironmentContext& ctx,
                                                                const std::string& remote_error) {
  DesktopEnvironmentDefaultResult r = defaultResultBase(ctx);
  r.RemoteError = remote_error;
  r.HasProjectDefault = false;
  r.Tag = r.CanonicalTag = std::string(envfiles::kDefaultTag);
  r.IsCanonicalDefault = true;
  return r;
}

base::Result<DesktopEnvironmentListResult> CloudEnvironments::List(const std::string& workspace_id) {
  return emitResult("ListEnvironments", listEnvironments(*this, workspace_id));
}

// ---- Defaults ----

base::Result<DesktopEnvironmentDefaultResult> CloudEnvironments::GetDefault(const std::string& workspace_id) {
  auto run = [&]() -> base::Result<DesktopEnvironmentDefaultResult> {
    auto ctx = ResolveContext(workspace_id);
    if (!ctx) return std::unexpected(ctx.error());
    // The lambda is called on the spot so that the lock is held for the read alone and is released
    // before the result is built.
    base::Result<envfiles::EnvironmentDefaults> defaults = [&] {
      // Reading may migrate the older size files, which writes.
      std::lock_guard lock(environmentDefaultsMu());
      return envfiles::ReadEnvironmentDefaults(ctx->repoRoot);
    }();
    // Defaults that cannot be read do not fail the call; the window gets "default" together with
    // the reason.
    if (!defaults) return desktopEnvironmentDefaultResult(*ctx, defaults.error().Message());
    DesktopEnvironmentDefaultResult r = defaultResultBase(*ctx);
    const std::string stored = base::TrimSpace(defaults->DefaultEnvironment);
    // Tells an explicit choice from the fallback. Nothing stored gives false with the tag
    // "default"; a stored "default" gives true with that same tag.
    r.HasProjectDefault = !stored.empty();
    r.Tag = r.CanonicalTag = normalizeDesktopEnvironmentTag(stored);
    r.IsCanonicalDefault = desktopEnvironmentIsDefault(r.CanonicalTag);
    return r;
  };
  return emitResult("GetDefaultEnvironment", run());
}

base::Result<DesktopEnvironmentDefaultResult> CloudEnvironments::SetDefault(const std::string& workspace_id,
                                                                           const std::string& tag_in) {
  auto run = [&]() -> base::Result<DesktopEnvironmentDefaultResult> {
    auto ctx = ResolveContext(workspace_id);
    if (!ctx) return std::unexpected(ctx.error());
    const std::string tag = normalizeDesktopEnvironmentTag(tag_in);
    {
      // Held from the read to the write, so a size saved at the same moment through SaveSizeConfig
      // is not lost.
      std::lock_guard lock(environmentDefaultsMu());
      auto defaults = envfiles::ReadEnvironmentDefaults(ctx->repoRoot);
      // Unlike in GetDefault, a failed read is an error here, and it returns before anything is
      // written.
      if (!defaults) return std::unexpected(defaults.error());
      envfiles::SetDefaultEnvironment(*defaults, tag);
      if (auto w = envfiles::WriteEnvironmentDefaults(ctx->repoRoot, &*defaults); !w) return std::unexpected(w.error());
    }
    DesktopEnvironmentDefaultResult r = defaultResultBase(*ctx);
    r.HasProjectDefault = true;
    r.Tag = r.CanonicalTag = tag;
    r.IsCanonicalDefault = desktopEnvironmentIsDefault(tag);
    return r;
  };
  return emitResult("SetDefaultEnvironment", run());
}

// ---- Details ----

namespace {

// Gathers the local files, the image and its builds into one record. With local files present,
// remote failures are noted in RemoteError so that the local part can still be shown; without them
// a failed image read ends the call.
base::Result<DesktopEnvironmentDetails> environmentDetails(CloudEnvironments& envs, const std::string& workspace_id,
                                                           const std::string& tag_in) {
  auto ctx = envs.ResolveContext(workspace_id);
  if (!ctx) return std::unexpected(ctx.error());
  const std::string tag = normalizeDesktopEnvironmentTag(tag_in);
  auto local = readDesktopEnvironmentLocalState(ctx->repoRoot, tag);
  if (!local) return std::unexpected(local.error());
  // Decides below whether a failed image request is fatal.
  const bool has_local = local->HasDockerfile || local->HasSizeConfig;
  DesktopEnvironmentDetails d;
  d.WorkspaceID = ctx->workspaceID;
  d.WorkspacePath = ctx->workspacePath;
  d.RepoRoot = ctx->repoRoot;
  d.DockerfileDisplayPath = envfiles::DockerfileDisplayPath(tag);
  d.RemoteAvailable = ctx->remoteAvailable;
  std::optional<http::Image> image;
  std::vector<http::ImageBuild> builds;
  if (ctx->remoteAvailable) {
    auto got = ctx->client->GetImage(envProjectTeam(*ctx), envProjectName(*ctx), tag);
    if (got) {
      image = *got;
    } else if (!has_local) {
      // Nothing local and no image, so the service's error is the whole answer, a 404 included.
      return std::unexpected(got.error());
    } else if (!desktopEnvironmentNotFoundError(&got.error())) {
      // A 404 beside local files just means the environment has not been built yet, so it is left
      // out of RemoteError.
      d.RemoteError = got.error().Message();
    }
    // Asked for even when the image read failed, so build records can appear without remote
    // details.
    auto [listed, err] = ctx->client->ListImageBuilds(envProjectTeam(*ctx), envProjectName(*ctx), tag);
    if (err) {
      const bool ignore = desktopEnvironmentNotFoundError(&*err) && (has_local || image);
      // The first failure is kept: an error from the image request is not replaced by one from the
      // builds.
      if (!ignore && d.RemoteError.empty()) d.RemoteError = err->Message();
    } else {
      builds = std::move(listed);
    }
  }
  d.Summary = desktopEnvironmentSummaryFromImage(tag, image ? &*image : nullptr, &*local);
  d.DockerfileContent = local->DockerfileContent;
  // The local state reports "m" when the tag has no entry. Copying the size only when one exists
  // keeps that fallback from looking like a saved choice.
  if (local->HasSizeConfig) d.EnvironmentSize = base::TrimSpace(local->EnvironmentSize);
  if (image) {
    DesktopEnvironmentRemoteDetails r;
    r.ID = base::TrimSpace(image->id);
    // An image without a tag of its own is shown under the tag that was asked for.
    r.Tag = normalizeDesktopEnvironmentTag(image->tag.empty() ? tag : image->tag);
    r.Status = base::TrimSpace(image->status);
    r.BaseImage = base::TrimSpace(image->base_image);
    r.Image = base::TrimSpace(image->image);
    r.SecretKeys = image->secret_keys;
    r.CreatedAt = base::TrimSpace(image->created_at);
    r.UpdatedAt = base::TrimSpace(image->updated_at);
    d.Remote = std::move(r);
  }
  d.Builds = desktopBuildRecords(builds);
  // The first build listed is taken as the last one made, so this depends on the service's order.
  // A missing or zero size leaves both fields unset; 700 MiB, for example, lies between 500 MiB
  // and 1 GiB and recommends "s".
  if (!builds.empty() && builds.front().size_bytes.value_or(0) > 0) {
    d.LastBuildSizeBytes = *builds.front().size_bytes;
    d.RecommendedSize = desktopRecommendedEnvironmentSize(*d.LastBuildSizeBytes);
  }
  // With no base image from the service, the one in the local Dockerfile is shown; that text is
  // empty when there is no file.
  if (d.Summary.BaseImage.empty()) d.Summary.BaseImage = envfiles::SplitDockerfile(local->DockerfileContent).baseImage;
  // Reached with nothing found when the remote side is unavailable and no local file exists, since
  // the image request that would otherwise have failed was not made.
  if (!d.Summary.HasRemote && !local->HasDockerfile && !local->HasSizeConfig && d.Builds.empty()) {
    return base::Fail("environment {} not found", base::GoQuote(tag));
  }
  return d;
}

}  // namespace

base::Result<DesktopEnvironmentDetails> CloudEnvironments::GetDetails(const std::string& workspace_id,
                                                                       const std::string& tag) {
  return emitResult("GetEnvironmentDetails", environmentDetails(*this, workspace_id, tag));
}

// ---- Sizes ----

base::Result<DesktopEnvironmentSizeConfigResult> CloudEnvironments::GetSizeConfig(const std::string& workspace_id,
                                                                                  const std::string& tag_in) {
  auto run = [&]() -> base::Result<DesktopEnvironmentSizeConfigResult> {
    auto ctx = ResolveContext(workspace_id);
    if (!ctx) return std::unexpected(ctx.error());
    const std::string tag = normalizeDesktopEnvironmentTag(tag_in);
    auto local = readDesktopEnvironmentLocalState(ctx->repoRoot, tag);
    if (!local) return std::unexpected(local.error());
    DesktopEnvironmentSizeConfigResult r;
    r.WorkspaceID = ctx->workspaceID;
    r.Tag = r.CanonicalTag = tag;
    r.Path = local->SizeConfigPath;
    r.HasLocalConfig = local->HasSizeConfig;
    // This may be the "m" used when there is no entry; HasLocalConfig tells the two cases apart.
    r.EnvironmentSize = base::TrimSpace(local->EnvironmentSize);
    if (ctx->remoteAvailable) {
      auto [builds, err] = ctx->client->ListImageBuilds(envProjectTeam(*ctx), envProjectName(*ctx), tag);
      if (err) {
        // A 404 means no builds exist yet, which leaves the size fields unset without an error.
        // Other failures are reported beside the local values.
        if (!desktopEnvironmentNotFoundError(&*err)) r.RemoteError = err->Message();
      } else if (!builds.empty() && builds.front().size_bytes.value_or(0) > 0) {
        r.LastBuildSizeBytes = *builds.front().size_bytes;
        r.RecommendedSize = desktopRecommendedEnvironmentSize(*r.LastBuildSizeBytes);
      }
    }
    return r;
  };
  return emitResult("GetEnvironmentSizeConfig", run());
}

base::Result<DesktopEnvironmentSizeConfigResult> CloudEnvironments::SaveSizeConfig(const std::string& workspace_id,
                                                                                   const std::string& tag_in,
                                                                                   const std::string& size) {
  auto run = [&]() -> base::Result<DesktopEnvironmentSizeConfigResult> {
    auto ctx = ResolveContext(workspace_id);
    if (!ctx) return std::unexpected(ctx.error());
    const std::string tag = normalizeDesktopEnvironmentTag(tag_in);
    {
      std::lock_guard lock(environmentDefaultsMu());
      auto defaults = envfiles::ReadEnvironmentDefaults(ctx->repoRoot);
      if (!defaults) return std::unexpected(defaults.error());
      // A size that is refused returns here, before the write, so the stored file stays as it was.
      if (auto s = envfiles::SetEnvironmentSize(*defaults, tag, base::TrimSpace(size)); !s) {
        return std::unexpected(s.error());
      }
      if (auto w = envfiles::WriteEnvironmentDefaults(ctx->repoRoot, &*defaults); !w) return std::unexpected(w.error());
    }
    // Runs after the lock's scope has ended and reads the files again, so the answer shows what
    // was stored. The resolved workspace id is passed on rather than the caller's.
    return GetSizeConfig(ctx->workspaceID, tag);
  };
  return emitResult("SaveEnvironmentSizeConfig", run());
}

// ---- Delete ----

base::Result<DesktopEnvironmentDeleteResult> CloudEnvironments::Delete(const std::string& workspace_id,
                                                                       const std::string& tag_in,
                                                                       std::optional<bool> delete_remote,
                                                                       std::optional<bool> delete_local) {
  auto run = [&]() -> base::Result<DesktopEnvironmentDeleteResult> {
    auto ctx = ResolveContext(workspace_id);
    if (!ctx) return std::unexpected(ctx.error());
    const std::string tag = normalizeDesktopEnvironmentTag(tag_in);
    // A path segment of "." or ".." would name the parent on the wire.
    if (tag == "." || tag == "..") return base::Fail("invalid environment tag {}", base::GoQuote(tag));
    bool remote = delete_remote.value_or(false), local = delete_local.value_or(false);
    // Neither side asked for means both, and an explicit false for both counts the same as leaving
    // them out. Asking for one side alone leaves the other untouched: true for remote and nothing
    // for local deletes only the image.
    if (!remote && !local) remote = local = true;
    DesktopEnvironmentDeleteResult r;
    r.WorkspaceID = ctx->workspaceID;
    r.Tag = r.CanonicalTag = tag;
    // The local side goes first because the handling of a remote failure below depends on what was
    // removed here.
    if (local) {
      auto removed = desktopRemoveFileIfPresent(envfiles::DockerfilePath(ctx->repoRoot, tag));
      if (!removed) return std::unexpected(removed.error());
      r.DeletedLocalDockerfile = *removed;
      // Taken after the Dockerfile is gone and released at the end of this block, so it is not
      // held during the remote request.
      std::lock_guard lock(environmentDefaultsMu());
      if (auto defaults = envfiles::ReadEnvironmentDefaults(ctx->repoRoot)) {
        envfiles::RemoveEnvironmentSize(&*defaults, tag);
        r.DeletedLocalSizeConfig = envfiles::WriteEnvironmentDefaults(ctx->repoRoot, &*defaults).has_value();
      }
    }
    if (remote) {
      if (!ctx->remoteAvailable) {
        // Having no remote side does not fail the call, even if only the remote image was to be
        // deleted; the reason is in the result.
        r.RemoteError = remoteUnavailableError(&*ctx).Message();
      } else if (auto del = ctx->client->DeleteImage(envProjectTeam(*ctx), envProjectName(*ctx), tag)) {
        r.DeletedRemote = true;
      } else if (desktopEnvironmentNotFoundError(&del.error())) {
        // An image that is already gone counts as success, so deleting again is not an error. The
        // del declared in the condition above stays in scope through these branches.
        r.RemoteAlreadyDeleted = true;
      } else if (!r.DeletedLocalDockerfile && !r.DeletedLocalSizeConfig) {
        // With neither local flag set there is no partial result to report, so the failure itself
        // is returned. Otherwise it is carried in RemoteError beside what was deleted.
        return std::unexpected(del.error());
      } else {
        r.RemoteError = del.error().Message();
      }
    }
    return r;
  };
  return emitResult("DeleteEnvironment", run());
}

// ---- Build resolution ----

base::Result<desktopEnvironmentResolvedBuild> resolveDesktopEnvironmentBuild(const desktopEnvironmentContext& ctx,
                                                                             const std::string& tag,
                                                                             const EnvironmentBuildRequest& req) {
  // The base image is the first one found in this order: the request's own field, the request's
  // Dockerfile text, the saved Dockerfile, the remote image, the built-in default. The body comes
  // from the request's text, or from the saved file when the request has none.
  auto local = readDesktopEnvironmentLocalState(ctx.repoRoot, tag);
  if (!local) return std::unexpected(local.error());
  std::string base_image = base::TrimSpace(req.BaseImage);
  const std::string content = base::TrimSpace(req.DockerfileContent);
  std::string body;
  if (!content.empty()) {
    auto split = envfiles::SplitDockerfile(content);
    body = split.body;
    // A base image named in the request wins over the one written in the text, but the body is
    // still taken from that text.
    if (base_image.empty()) base_image = split.baseImage;
  } else if (local->HasDockerfile) {
    auto split = envfiles::SplitDockerfile(local->DockerfileContent);
    body = split.body;
    if (base_image.empty()) base_image = split.baseImage;
  }
  // Matters when the request's text names no base image: the body is then the request's while the
  // base image is the saved file's.
  if (base_image.empty() && local->HasDockerfile) {
    base_image = envfiles::SplitDockerfile(local->DockerfileContent).baseImage;
  }
  desktopEnvironmentResolvedBuild out;
  // The image is also read when secrets are changed, because the secrets patch is built against
  // the names it already holds. Otherwise a known base image saves the request.
  const bool need_image = base_image.empty() || !base::TrimSpace(req.SecretsText).empty() ||
                          !base::TrimSpace(req.SecretsEnvFilePath).empty() || !req.DeleteSecretKeys.empty();
  if (need_image && ctx.remoteAvailable) {
    auto got = ctx.client->GetImage(base::TrimSpace(ctx.projectInfo.TeamSlug),
                                    base::TrimSpace(ctx.projectInfo.ProjectName), tag);
    if (got) {
      out.image = std::make_shared<http::Image>(*got);
      if (base_image.empty()) base_image = base::TrimSpace(got->base_image);
    } else if (!desktopEnvironmentNotFoundError(&got.error())) {
      // A 404 is passed over, since a first build has no image yet. Other failures stop here,
      // before a wrong base image or an incomplete list of secret names is used.
      return std::unexpected(got.error());
    }
  }
  if (base_image.empty()) base_image = envfiles::kDefaultBaseImage;
  // Checked after all the sources have been tried, so a base image from a file or from the service
  // has to pass the same test as one from the request.
  if (!envfiles::IsBaseImage(base_image)) return base::Fail("unsupported base image {}", base::GoQuote(base_image));
  out.baseImage = base_image;
  out.dockerfileBody = body;
  // Composed from the chosen base image, so the saved text agrees with the build even where the
  // request overrode the one in the Dockerfile.
  out.fullDockerfile = envfiles::ComposeFullDockerfile(base_image, body);
  out.dockerfilePath = envfiles::DockerfilePath(ctx.repoRoot, tag);
  return out;
}

}  // namespace vorlan::desktop::app
