// Queued builds and the build-log streams that relay a build's log to the
// window as "environment:build-log" events.
//
// A stream is registered before its task starts and leaves the registry
// when the task ends, just before its last event. Stop and stop-all only
// cancel (outside streamsMu_); stop-all also empties the registry at once.
#include "base/gostr.h"
#include "builderlog/builderlog.h"
#include "desktop/cloudenv/cloud_env_internal.h"
#include "desktop/cloudenv/cloudenv.h"
#include "desktop/records/api_ops.h"
#include "envfiles/envfiles.h"
#include "http/client.h"
#include "http/cloud_records.h"

namespace vorlan::desktop::app {

// ---- Queue ----

namespace {

// The Dockerfile is saved before the secrets are read and the build is queued, so a failure in
// either of those later steps leaves the new file on disk.
base::Result<DesktopEnvironmentBuildResult> queueEnvironmentBuild(CloudEnvironments& envs,
                                                                  const std::string& workspace_id,
                                                                  const EnvironmentBuildRequest& req) {
  auto ctx = envs.ResolveContext(workspace_id);
  if (!ctx) return std::unexpected(ctx.error());
  // The context's client is set only together with remoteAvailable, so this check must come before
  // both the resolution and the queue call.
  if (!ctx->remoteAvailable) return std::unexpected(remoteUnavailableError(&*ctx));
  const std::string tag = normalizeDesktopEnvironmentTag(req.Tag);
  auto build = resolveDesktopEnvironmentBuild(*ctx, tag, req);
  if (!build) return std::unexpected(build.error());
  DesktopEnvironmentBuildResult r;
  // The local file gets the full text, while the request further down sends base image and body
  // apart. A failed save becomes a warning in the result and does not stop the build.
  if (auto w = envfiles::WriteDockerfile(ctx->repoRoot, tag, build->fullDockerfile); !w) {
    r.LocalWriteWarning = fmt::format("could not save dockerfile locally: {}", w.error().Message());
  }
  std::vector<std::string> current;
  // The names are known only if the resolution had to read the image, which it tries whenever the
  // request touches secrets. Otherwise the list stays empty.
  if (build->image) current = build->image->secret_keys;
  auto patch = buildDesktopEnvironmentSecretsPatch(ctx->workspacePath, current, req);
  if (!patch) return std::unexpected(patch.error());
  http::QueueBuildRequest body;
  body.tag = tag;
  body.base_image = build->baseImage;
  body.dockerfile_content = build->dockerfileBody;
  // An empty patch arrives as no value, and the request then carries no secrets change.
  body.secrets = std::move(*patch);
  auto queued = ctx->client->QueueBuild(base::TrimSpace(ctx->projectInfo.TeamSlug),
                                        base::TrimSpace(ctx->projectInfo.ProjectName), body);
  if (!queued) return std::unexpected(queued.error());
  r.WorkspaceID = ctx->workspaceID;
  r.Tag = r.CanonicalTag = tag;
  r.BuildID = base::TrimSpace(queued->build_id);
  r.BaseImage = build->baseImage;
  r.DockerfilePath = build->dockerfilePath;
  r.DockerfileDisplayPath = envfiles::DockerfileDisplayPath(tag);
  if (req.FollowLogs) {
    // The build is already queued at this point, so a stream that cannot start is reported beside
    // the build's id and does not turn the result into a failure.
    auto started = envs.StartBuildLogs(ctx->workspaceID, tag);
    if (started) {
      r.LogStreamID = started->StreamID;
    } else {
      r.LogStreamError = started.error().Message();
    }
  }
  return r;
}

}  // namespace

base::Result<DesktopEnvironmentBuildResult> CloudEnvironments::QueueBuild(const std::string& workspace_id,
                                                                          const EnvironmentBuildRequest& req) {
  return emitResult("QueueEnvironmentBuild", queueEnvironmentBuild(*this, workspace_id, req));
}

// ---- Build-log streams ----

void CloudEnvironments::registerStream(std::shared_ptr<environmentBuildLogStream> stream) {
  std::lock_guard lock(streamsMu_);
  // std::move is only a cast here; the pointer is taken inside the assignment, after the id has
  // been read for the key.
  streams_[stream->id] = std::move(stream);
}

// Returns null for an id that is no longer registered, as happens when stop-all emptied the
// registry before the task ended.
std::shared_ptr<environmentBuildLogStream> CloudEnvironments::finishStream(const std::string& id) {
  std::lock_guard lock(streamsMu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  // Taken out of the node before the erase, so the stream outlives its entry and passes to the
  // caller.
  auto s = std::move(it->second);
  streams_.erase(it);
  return s;
}

size_t CloudEnvironments::BuildLogStreamCount() {
  std::lock_guard lock(streamsMu_);
  return streams_.size();
}

namespace {

builderlog::StreamOutcome streamDesktopEnvironmentBuildLogs(const base::Context& ctx, const std::string& base_url,
                                                            const std::string& token, const std::string& team,
                                                            const std::string& project, const std::string& tag,
                                                            const builderlog::FrameCallback& onFrame) {
  builderlog::StreamTarget target{base_url, base::TrimSpace(token), team, project, tag};
  return builderlog::streamBuildLogFrames(ctx, target, onFrame);
}

}  // namespace

base::Result<DesktopEnvironmentBuildLogStreamStart> CloudEnvironments::startBuildLogs(const std::string& workspace_id,
                                                                                       const std::string& tag_in) {
  auto ctx = ResolveContext(workspace_id);
  if (!ctx) return std::unexpected(ctx.error());
  if (!ctx->remoteAvailable) return std::unexpected(remoteUnavailableError(&*ctx));
  const std::string tag = normalizeDesktopEnvironmentTag(tag_in);
  auto stream = std::make_shared<environmentBuildLogStream>();
  stream->id = "env-build-log-" + desktopRandomToken(10);
  stream->workspaceID = ctx->workspaceID;
  stream->tag = stream->canonicalTag = tag;
  // The stream's own context: it outlives the call that started it.
  auto [sctx, cancel] = base::WithCancel(base::Context::Background());
  stream->cancel = cancel;
  // Registering after the start would let a short task finish first, find nothing to remove, and
  // leave an entry that stays behind.
  registerStream(stream);
  // Everything taken from the local context is captured by value, because this method returns
  // while the task runs. The shared stream also survives its removal from the registry; the object
  // behind `this` has to outlive the task.
  host_.go([this, stream, sctx = sctx, base_url = ctx->apiBaseURL, token = ctx->token,
            team = base::TrimSpace(ctx->projectInfo.TeamSlug),
            project = base::TrimSpace(ctx->projectInfo.ProjectName)] {
    auto event = [&](std::string kind) {
      DesktopEnvironmentBuildLogEvent ev;
      ev.StreamID = stream->id;
      ev.WorkspaceID = stream->workspaceID;
      ev.Tag = stream->tag;
      ev.CanonicalTag = stream->canonicalTag;
      ev.Kind = std::move(kind);
      return ev;
    };
    auto outcome = streamDesktopEnvironmentBuildLogs(
        sctx, base_url, token, team, project, stream->canonicalTag,
        [&](std::string_view kind, const std::string& line, const std::string& status) {
          auto ev = event(std::string(kind));
          ev.Line = line;
          ev.Status = status;
          host_.buildLog(ev);
        });
    // An outcome without a word is sent as kind "end". The event marked Done is the last one for
    // this stream, with or without an error.
    auto last = event(outcome.word.empty() ? "end" : outcome.word);
    last.Done = true;
    if (outcome.err) last.Error = outcome.err->Message();
    // Taken out first, so whoever reacts to the Done event no longer finds the stream registered.
    finishStream(stream->id);
    host_.buildLog(last);
    stream->cancel();  // releases the context
  });
  // The task is already running, so its first events may reach the window before this result does.
  DesktopEnvironmentBuildLogStreamStart r;
  r.StreamID = stream->id;
  r.WorkspaceID = stream->workspaceID;
  r.Tag = r.CanonicalTag = tag;
  return r;
}

base::Result<DesktopEnvironmentBuildLogStreamStart> CloudEnvironments::StartBuildLogs(const std::string& workspace_id,
                                                                                       const std::string& tag) {
  return emitResult("StartEnvironmentBuildLogs", startBuildLogs(workspace_id, tag));
}

base::Result<void> CloudEnvironments::StopBuildLogs(const std::string& stream_id) {
  auto run = [&]() -> base::Result<void> {
    const std::string id = base::TrimSpace(stream_id);
    if (id.empty()) return base::Fail("stream id is required");
    // The function is copied under the lock and called after it is released, since the ending task
    // needs the same lock in finishStream. The entry is left for that task to remove.
    base::CancelFunc cancel;
    {
      std::lock_guard lock(streamsMu_);
      if (auto it = streams_.find(id); it != streams_.end()) cancel = it->second->cancel;
    }
    // An unknown or already finished id leaves cancel empty, and the call still succeeds, so
    // stopping twice is harmless.
    if (cancel) cancel();
    return base::Ok();
  };
  return emitResult("StopEnvironmentBuildLogs", run());
}

void CloudEnvironments::CancelBuildLogStreams() {
  std::map<std::string, std::shared_ptr<environmentBuildLogStream>> all;
  {
    std::lock_guard lock(streamsMu_);
    // The swap empties the registry in one step. The local map keeps the streams alive while they
    // are cancelled, and each task's own finishStream then finds nothing; its last event is still
    // sent.
    all.swap(streams_);
  }
  for (auto& [id, s] : all) {
    if (s->cancel) s->cancel();
  }
}

}  // namespace vorlan::desktop::app
