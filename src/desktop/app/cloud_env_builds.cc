// Queued builds and the build-log streams that relay a build's log to the
// window as "environment:build-log" events.
//
// A stream is registered before its task starts and leaves the registry
// when the task ends, just before its last event. Stop and stop-all only
// cancel (outside environmentBuildLogMu); stop-all also empties the
// registry at once.
#include "base/gostr.h"
#include "builderlog/builderlog.h"
#include "desktop/records/api_ops.h"
#include "desktop/app/app.h"
#include "desktop/app/cloud_env.h"
#include "desktop/app/cloud_env_internal.h"
#include "desktop/app/envelope.h"
#include "envfiles/envfiles.h"
#include "http/client.h"
#include "http/cloud_records.h"

namespace vorlan::desktop::app {

// ---- Queue ----

namespace {

// A missing remote or a build that cannot be resolved returns before anything is written. A failed
// secrets patch or queue call comes after the Dockerfile write, so in those cases the saved file
// stays although no build was queued.
base::Result<DesktopEnvironmentBuildResult> queueEnvironmentBuild(App& app, const std::string& workspace_id,
                                                                  const EnvironmentBuildRequest& req) {
  auto ctx = app.resolveDesktopEnvironmentContext(workspace_id);
  if (!ctx) return std::unexpected(ctx.error());
  if (!ctx->remoteAvailable) return std::unexpected(remoteUnavailableError(&*ctx));
  const std::string tag = normalizeDesktopEnvironmentTag(req.Tag);
  auto build = resolveDesktopEnvironmentBuild(*ctx, tag, req);
  if (!build) return std::unexpected(build.error());
  DesktopEnvironmentBuildResult r;
  // The disk gets fullDockerfile, while the request below carries the base image and the remaining
  // body as separate fields. The request is built from memory, not from the file, so a failed
  // write costs only a warning and the build still goes out.
  if (auto w = envfiles::WriteDockerfile(ctx->repoRoot, tag, build->fullDockerfile); !w) {
    r.LocalWriteWarning = fmt::format("could not save dockerfile locally: {}", w.error().Message());
  }
  // Without an image record the list of current keys stays empty, and the patch is worked out
  // against no existing secrets.
  std::vector<std::string> current;
  if (build->image) current = build->image->secret_keys;
  auto patch = buildDesktopEnvironmentSecretsPatch(ctx->workspacePath, current, req);
  if (!patch) return std::unexpected(patch.error());
  http::QueueBuildRequest body;
  body.tag = tag;
  body.base_image = build->baseImage;
  body.dockerfile_content = build->dockerfileBody;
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
  // By now the build is queued, so a stream that fails to start is reported in LogStreamError
  // instead of failing the call and losing the build id. Going through the public method also
  // emits the start's own call result ahead of the queue's.
  if (req.FollowLogs) {
    auto started = app.StartEnvironmentBuildLogs(ctx->workspaceID, tag);
    if (started) {
      r.LogStreamID = started->StreamID;
    } else {
      r.LogStreamError = started.error().Message();
    }
  }
  return r;
}

}  // namespace

base::Result<DesktopEnvironmentBuildResult> App::QueueEnvironmentBuild(const std::string& workspace_id,
                                                                       const EnvironmentBuildRequest& req) {
  return emitEnvResult(*this, "QueueEnvironmentBuild", queueEnvironmentBuild(*this, workspace_id, req));
}

// ---- Build-log streams ----

void App::registerEnvironmentBuildLogStream(std::shared_ptr<environmentBuildLogStream> stream) {
  std::lock_guard lock(environmentBuildLogMu);
  // std::move is only a cast here; the pointer is emptied inside the assignment, after stream->id
  // has been read for the key.
  environmentBuildLogs[stream->id] = std::move(stream);
}

// Returns null when the id is no longer registered, as for a task that ends after stop-all took
// the whole map.
std::shared_ptr<environmentBuildLogStream> App::finishEnvironmentBuildLogStream(const std::string& id) {
  std::lock_guard lock(environmentBuildLogMu);
  auto it = environmentBuildLogs.find(id);
  if (it == environmentBuildLogs.end()) return nullptr;
  auto s = std::move(it->second);
  environmentBuildLogs.erase(it);
  return s;
}

void App::emitEnvironmentBuildLogEvent(const DesktopEnvironmentBuildLogEvent& ev) {
  emitEvent(events::kEnvironmentBuildLog, ToJSON(ev));
}

namespace {

builderlog::StreamOutcome streamDesktopEnvironmentBuildLogs(const base::Context& ctx, const std::string& base_url,
                                                            const std::string& token, const std::string& team,
                                                            const std::string& project, const std::string& tag,
                                                            const builderlog::FrameCallback& onFrame) {
  builderlog::StreamTarget target{base_url, base::TrimSpace(token), team, project, tag};
  return builderlog::streamBuildLogFrames(ctx, target, onFrame);
}

// Reports only what fails before the task is launched. Trouble with the connection itself reaches
// the window later, as the stream's last event.
base::Result<DesktopEnvironmentBuildLogStreamStart> startEnvironmentBuildLogs(App& app,
                                                                              const std::string& workspace_id,
                                                                              const std::string& tag_in) {
  auto ctx = app.resolveDesktopEnvironmentContext(workspace_id);
  if (!ctx) return std::unexpected(ctx.error());
  if (!ctx->remoteAvailable) return std::unexpected(remoteUnavailableError(&*ctx));
  const std::string tag = normalizeDesktopEnvironmentTag(tag_in);
  auto stream = std::make_shared<environmentBuildLogStream>();
  stream->id = "env-build-log-" + desktopRandomToken(10);
  stream->workspaceID = ctx->workspaceID;
  stream->tag = stream->canonicalTag = tag;
  // The stream's own context: it outlives the call that started it.
  auto [sctx, cancel] = base::WithCancel(base::Context::Background());
  // Set before the stream is registered, because stop and stop-all read it from the registry
  // entry.
  stream->cancel = cancel;
  // If the task started first, a short stream could finish before this insert, and its entry would
  // then stay in the registry.
  app.registerEnvironmentBuildLogStream(stream);
  // The task holds app by reference, so the App has to outlive it. The stream is shared with the
  // registry, and the connection values are copies because ctx ends with this call.
  app.tasks.Go([&app, stream, sctx = sctx, base_url = ctx->apiBaseURL, token = ctx->token,
                team = base::TrimSpace(ctx->projectInfo.TeamSlug),
                project = base::TrimSpace(ctx->projectInfo.ProjectName)] {
    // Fills in the fields that identify the stream, so a relayed frame and the last event differ
    // only in kind and content.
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
          app.emitEnvironmentBuildLogEvent(ev);
        });
    // An outcome without a word counts as a normal "end"; otherwise the word itself becomes the
    // kind, and the error text is added only when there is an error.
    auto last = event(outcome.word.empty() ? "end" : outcome.word);
    last.Done = true;
    if (outcome.err) last.Error = outcome.err->Message();
    // Whoever sees the event with Done set can rely on the stream no longer being counted.
    app.finishEnvironmentBuildLogStream(stream->id);
    app.emitEnvironmentBuildLogEvent(last);
    stream->cancel();  // releases the context
  });
  DesktopEnvironmentBuildLogStreamStart r;
  r.StreamID = stream->id;
  r.WorkspaceID = stream->workspaceID;
  r.Tag = r.CanonicalTag = tag;
  return r;
}

}  // namespace

base::Result<DesktopEnvironmentBuildLogStreamStart> App::StartEnvironmentBuildLogs(const std::string& workspace_id,
                                                                                   const std::string& tag) {
  return emitEnvResult(*this, "StartEnvironmentBuildLogs", startEnvironmentBuildLogs(*this, workspace_id, tag));
}

// An unknown id succeeds, since the stream may have ended by itself just before; only a blank id
// is an error. The entry stays until the stream's own task removes it.
base::Result<void> App::StopEnvironmentBuildLogs(const std::string& stream_id) {
  // The lambda gathers the early return and the normal one, so both pass through emitEnvResult.
  auto run = [&]() -> base::Result<void> {
    const std::string id = base::TrimSpace(stream_id);
    if (id.empty()) return base::Fail("stream id is required");
    base::CancelFunc cancel;
    {
      std::lock_guard lock(environmentBuildLogMu);
      // Copying the function keeps it callable after the lock is released, even if the task erases
      // the entry meanwhile.
      if (auto it = environmentBuildLogs.find(id); it != environmentBuildLogs.end()) cancel = it->second->cancel;
    }
    if (cancel) cancel();
    return base::Ok();
  };
  return emitEnvResult(*this, "StopEnvironmentBuildLogs", run());
}

void cancelEnvironmentBuildLogStreams(App& app) {
  std::map<std::string, std::shared_ptr<environmentBuildLogStream>> all;
  {
    std::lock_guard lock(app.environmentBuildLogMu);
    // The swap takes every stream in one step under the lock, and the local map keeps them alive
    // while they are cancelled.
    all.swap(app.environmentBuildLogs);
  }
  for (auto& [id, s] : all) {
    if (s->cancel) s->cancel();
  }
}

void App::stopAllEnvironmentBuildLogs() {
  trace("stopAllEnvironmentBuildLogs");
  cancelEnvironmentBuildLogStreams(*this);
}

}  // namespace vorlan::desktop::app
