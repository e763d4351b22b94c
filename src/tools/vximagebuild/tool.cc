#include <fmt/format.h>

#include "base/gostr.h"
#include "builderlog/builderlog.h"
#include "envfiles/envfiles.h"
#include "tools/args.h"
#include "tools/vximagebuild/dockerfile.h"
#include "tools/vximagebuild/project.h"
#include "tools/vximagebuild/vximagebuild.h"

namespace vorlan::tools::vximagebuild {

namespace {

struct buildArgs {
  std::string Tag;
  std::optional<std::string> BaseImage;
  std::string DockerfileContent;
  std::optional<std::string> Secrets;
  std::optional<bool> FollowLogs;
  std::optional<bool> WriteLocalDockerfile;
  static constexpr auto kArgFields = std::make_tuple(
      Arg("tag", &buildArgs::Tag), Arg("base_image,optional", &buildArgs::BaseImage),
      Arg("dockerfile_content", &buildArgs::DockerfileContent), Arg("secrets,optional", &buildArgs::Secrets),
      Arg("follow_logs,optional", &buildArgs::FollowLogs),
      Arg("write_local_dockerfile,optional", &buildArgs::WriteLocalDockerfile));
};

constexpr const char* kDescription =
    "Queue a VX image build for the current project, optionally save the resolved Dockerfile locally under "
    ".vorlan/Dockerfile for the default environment or .vorlan/<sanitized-tag>.Dockerfile for a named environment, "
    "and follow builder logs synchronously. Call this tool directly; do not shell out to the vorlan cli or use "
    "terminal commands as a proxy. When you need to build the default environment, use tag \"default\" internally; "
    "local persistence will still write .vorlan/Dockerfile, not .vorlan/default.Dockerfile.";

std::string buildLogStreamID(const std::string& tag) { return "vx-image-build:" + tag; }

// Empty for the default environment, whose file is .vorlan/Dockerfile.
std::string localDockerfileTag(const std::string& tag) { return tag == "default" ? std::string() : tag; }

Json stringList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

std::shared_ptr<Tool> New(context::AppContextPtr app) { return std::make_shared<Tool>(std::move(app)); }

std::vector<ToolDefinition> Tool::Definitions() {
  auto nullable = [](const char* type, const char* description) {
    return Json{{"type", Json::array({type, "null"})}, {"description", description}};
  };
  Json baseImage = nullable("string",
                            "Optional base image slug. Pass null to let the tool infer it from a leading FROM line or "
                            "fall back to ubuntu.");
  Json& baseImageEnum = baseImage["enum"] = Json::array();
  for (std::string_view image : envfiles::kBaseImages) baseImageEnum.push_back(std::string(image));
  baseImageEnum.push_back(nullptr);
  ToolDefinition def;
  def.name = kToolName;
  def.description = kDescription;
  def.strict = true;
  def.parameters = Json{
      {"type", "object"},
      {"properties",
       Json{{"tag", Json{{"type", "string"}, {"description", "Image tag to build."}}},
            {"base_image", baseImage},
            {"dockerfile_content",
             Json{{"type", "string"},
                  {"description", "Dockerfile body without the FROM line. A leading FROM line is tolerated and stripped."}}},
            {"secrets", nullable("string",
                                 "Optional newline-separated secrets in KEY=VALUE or KEY format. Bare KEY keeps an "
                                 "existing secret unchanged. Pass null when there are no secret updates.")},
            {"follow_logs",
             nullable("boolean", "Whether to stream builder logs before returning. Pass null to use the default of true.")},
            {"write_local_dockerfile",
             nullable("boolean",
                      "Whether to save the resolved Dockerfile locally under .vorlan/Dockerfile for the default "
                      "environment or .vorlan/<sanitized-tag>.Dockerfile for a named environment. Pass null to use the "
                      "default of false. Use true only for the final intended environment Dockerfile, not probe or "
                      "helper builds. If tag is \"default\", local persistence writes .vorlan/Dockerfile.")}}},
      {"required", Json::array({"tag", "base_image", "dockerfile_content", "secrets", "follow_logs",
                                "write_local_dockerfile"})},
      {"additionalProperties", false}};
  return {def};
}

bool Tool::Has(const std::string& name) { return name == kToolName; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  // It may save the Dockerfile into the repository.
  if (!Has(name)) return std::nullopt;
  return ToolEffects::Files();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name != kToolName) return base::Fail("unknown tool");
  return execBuild(args);
}

base::Result<Json> Tool::execBuild(const Json& args) {
  buildArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(base::Error("invalid arguments", r.error()));
  const std::string tag = base::TrimSpace(a.Tag);
  if (tag.empty()) return base::Fail("tag cannot be empty");
  const bool followLogs = a.FollowLogs.value_or(true);
  const bool writeLocal = a.WriteLocalDockerfile.value_or(false);

  auto dockerfile = normalizeDockerfileContent(a.DockerfileContent, a.BaseImage.value_or(""));
  if (!dockerfile) return base::Fail(dockerfile.error());
  ProvidedSecretLookup provided;
  if (app_) provided = [app = app_](const std::string& key) { return app->ProvidedSecret(key); };
  auto secrets = parseSecretsPatch(a.Secrets, provided);
  if (!secrets) return base::Fail(secrets.error());

  auto resolved = resolveClientTeamProject(app_.get());
  if (!resolved) return base::Fail(resolved.error());

  const base::Context ctx = CallContext();
  http::QueueBuildRequest request;
  request.tag = tag;
  request.base_image = dockerfile->baseImage;
  request.dockerfile_content = dockerfile->body;
  request.secrets = std::move(*secrets);
  auto queued = resolved->client->QueueBuild(ctx, resolved->team, resolved->project, request);
  if (!queued) return base::Fail(queued.error());
  const std::string buildID = queued->build_id;

  bool wroteLocal = false;
  if (writeLocal) {
    const std::string repoRoot = envfiles::FindRepoRoot(workingDir(app_.get()));
    const std::string content = envfiles::ComposeFullDockerfile(dockerfile->baseImage, dockerfile->body);
    if (auto w = envfiles::WriteDockerfile(repoRoot, localDockerfileTag(tag), content); !w) {
      return base::Fail(w.error());
    }
    wroteLocal = true;
  }

  auto result = [&](bool success, const std::vector<std::string>& logs, const std::vector<std::string>& statuses) {
    return Json{{"success", success},
                {"tag", a.Tag},
                {"base_image", dockerfile->baseImage},
                {"build_id", buildID},
                {"logs", stringList(logs)},
                {"statuses", stringList(statuses)},
                {"wrote_local_dockerfile", wroteLocal}};
  };
  if (!followLogs) return result(true, {}, {});

  const std::string streamID = buildLogStreamID(tag);
  ToolStreamEvent label;
  label.Type = kStreamEventTerminalLabel;
  label.TerminalStreamID = streamID;
  label.TerminalLabel =
      fmt::format("Queued image build {} for {}\nConnecting to logs for {}...\n", buildID, tag, tag);
  EmitStream(label);

  builderlog::StreamTarget target;
  if (app_) {
    target.baseURL = base::TrimSpace(app_->APIEndpoint());
    target.token = base::TrimSpace(app_->AuthToken());
  }
  target.teamSlug = resolved->team;
  target.projectName = resolved->project;
  target.tag = tag;
  auto onLine = [&](const std::string&, const std::string& text) {
    if (base::TrimSpace(text).empty()) return;
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalAppend;
    ev.TerminalStreamID = streamID;
    ev.TerminalOutput = text;
    EmitStream(ev);
  };
  auto onEnd = [&](const std::string&, int exitCode) {
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalSummary;
    ev.TerminalStreamID = streamID;
    ev.TerminalExitCode = exitCode;
    EmitStream(ev);
  };
  builderlog::CollectedLogs logs = builderlog::collectBuildLogs(ctx, target, onLine, onEnd);
  if (logs.err) {
    Json failed = result(false, logs.outputs, logs.statuses);
    failed["error"] = logs.err->Message();
    return base::Fail(base::Error::WithDetail(logs.err->Message(), BuildFailure{std::move(failed)}, {*logs.err}));
  }
  return result(true, logs.outputs, logs.statuses);
}

}  // namespace vorlan::tools::vximagebuild
