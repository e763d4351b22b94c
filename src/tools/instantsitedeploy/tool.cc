/*
 * Carries out one deployment from the arguments to the final result: it checks the names and the
 * folder, packs and uploads it, polls until the preview is live, then applies the optional naming
 * and promotion. The steps run in order on the calling thread, and the first failure ends the call
 * with an error value. Later steps work with the deployment ID from the upload, and the client,
 * team and project are looked up once for all of them. From the first progress label on, each way
 * out sends a terminal summary, with 1 for a failure and 0 at the end.
 */
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/gostr.h"
#include "base/vfs.h"
#include "deploy/deploy.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/instantsitedeploy/instantsitedeploy.h"
#include "tools/vximagebuild/project.h"

namespace vorlan::tools::instantsitedeploy {

namespace {

// The optionals keep "null or left out" apart from a real value, so the defaults can be chosen
// later: no name, no promotion, but waiting switched on.
struct deployArgs {
  std::string SourceDir;
  std::optional<std::string> CustomName;
  std::optional<std::string> ProductionName;
  std::optional<bool> Promote;
  std::optional<bool> WaitForLive;
  static constexpr auto kArgFields = std::make_tuple(
      Arg("source_dir", &deployArgs::SourceDir), Arg("custom_name,optional", &deployArgs::CustomName),
      Arg("production_name,optional", &deployArgs::ProductionName), Arg("promote,optional", &deployArgs::Promote),
      Arg("wait_for_live,optional", &deployArgs::WaitForLive));
};

constexpr const char* kDescription =
    "Deploy a pre-built static site directory to Vorlan Dovozod Aviru for the current project, returning a live "
    "preview URL. The tool zips the given directory, uploads it, and waits for the preview to go live. Optionally "
    "assign a readable preview subdomain, set the project's production subdomain, and/or promote this deployment to "
    "the project's production URL. This tool does NOT build your site \u2014 point it at the output folder of your "
    "build (e.g. dist, build, out). Dovozod Aviru must be enabled for the project in the dashboard; if it is not, "
    "the tool returns a clear error. Call this tool directly when the user asks to deploy; do not shell out to the "
    "vorlan cli as a proxy.";

constexpr base::Duration kPollEvery = std::chrono::seconds(2);

// Null and a string of blanks both become "", which execDeploy reads as "skip this step".
std::string ptrString(const std::optional<std::string>& v) { return base::TrimSpace(v.value_or("")); }
bool ptrBool(const std::optional<bool>& v, bool fallback) { return v.value_or(fallback); }

// Recognises the error by its text, ignoring case: both "instant sites" and "not enabled" must
// occur, in any order. Other errors go back unchanged. The hint is added behind the original
// message, so that message stays readable.
base::Error annotateInstantSitesError(const base::Error& err) {
  const std::string lower = base::ToLowerASCII(err.Message());
  if (lower.find("instant sites") != std::string::npos && lower.find("not enabled") != std::string::npos) {
    return base::Error(err.Message() +
                       " \u2014 enable Dovozod Aviru in the dashboard under Project Settings \u2192 Deployments");
  }
  return err;
}

// Removes the temporary archive on every way out of the call.
struct RemovesFile {
  std::string path;
  // The result of unlink is ignored, so a file that is already gone does no harm. Keep this as a
  // single local object: a copy would delete the archive as soon as the first of the two was
  // destroyed.
  ~RemovesFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Sends the call's progress as events of one terminal stream, tied together by the stream ID. The
// methods build a fresh event each time and change no member, so the upload callback may use the
// object from another thread. It holds a bare pointer to the tool and must not outlive the call.
class Progress {
 public:
  Progress(const ToolBase* tool, std::string streamID) : tool_(tool), streamID_(std::move(streamID)) {}

  void Label(const std::string& text) const {
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalLabel;
    ev.TerminalStreamID = streamID_;
    ev.TerminalLabel = text;
    tool_->EmitStream(ev);
  }
  void Append(const std::string& text) const {
    // Blank text sends no event at all.
    if (base::TrimSpace(text).empty()) return;
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalAppend;
    ev.TerminalStreamID = streamID_;
    ev.TerminalOutput = text;
    tool_->EmitStream(ev);
  }
  // Closes the stream's story like a process exit: 0 for success, 1 for failure.
  void Summary(int exitCode) const {
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalSummary;
    ev.TerminalStreamID = streamID_;
    ev.TerminalExitCode = exitCode;
    tool_->EmitStream(ev);
  }

 private:
  const ToolBase* tool_;
  const std::string streamID_;
};

// Polls until the deployment is live or failed: the first listing at once,
// then one per tick of 2 s on the context's clock (a slow listing delays
// the next one; missed ticks are not made up).
base::Result<http::InstantSiteProjectDeployment> waitForLive(const base::Context& ctx, const http::Client& client,
                                                             const std::string& team, const std::string& project,
                                                             const std::string& deploymentID) {
  const std::shared_ptr<base::Clock>& clock = ctx.GetClock();
  // Suppose polling starts at 0 s, which sets the first tick to 2 s. A listing that takes 0.5 s is
  // followed by a sleep of 1.5 s; one that takes 3 s is followed by the next listing at once, with
  // the tick moved to 5 s.
  base::TimePoint nextTick = clock->Now() + kPollEvery;
  // There is no limit on the number of rounds: the loop ends when the deployment is live or
  // failed, when a listing fails, or when the context is done.
  while (true) {
    auto listed = client.ListInstantSiteDeployments(ctx, team, project);
    // A single failed listing ends the wait; it is not tried again.
    if (!listed) return base::Fail(listed.error());
    // A deployment that is not in the listing yet is no error, just a reason to poll again.
    if (auto found = deploy::FindDeploymentByID(*listed, deploymentID)) {
      const std::string status = deploy::NormalizeLifecycleStatus(found->status);
      if (status == "live") return *found;
      if (status == "failed") return base::Fail("deployment {} failed during preview publishing", deploymentID);
    }
    const base::TimePoint now = clock->Now();
    if (now < nextTick) {
      // The sleep runs on the context, so a cancel wakes it early and comes back as the error.
      if (auto slept = base::SleepFor(ctx, nextTick - now); !slept) return base::Fail(slept.error());
      // Adds to the planned tick and not to the current time, so the time spent in listings does
      // not stretch the rhythm.
      nextTick += kPollEvery;
    } else {
      // The tick came during the listing: list again at once, and tick on
      // from now.
      if (auto done = ctx.Err()) return base::Fail(*done);
      nextTick = now + kPollEvery;
    }
  }
}

}  // namespace

std::shared_ptr<Tool> New(context::AppContextPtr app) { return std::make_shared<Tool>(std::move(app)); }

std::vector<ToolDefinition> Tool::Definitions() {
  // Builds a property that may also be null. A strict schema has to list all properties as
  // required, so null is how the model leaves one out.
  auto nullable = [](const char* type, const char* description) {
    return Json{{"type", Json::array({type, "null"})}, {"description", description}};
  };
  ToolDefinition def;
  def.name = kToolName;
  def.description = kDescription;
  def.strict = true;
  def.parameters = Json{
      {"type", "object"},
      {"properties",
       Json{{"source_dir",
             Json{{"type", "string"},
                  {"description",
                   "Path to the pre-built static site directory to deploy, relative to the project root or absolute. "
                   "Must be a non-empty directory containing the built static files (typically including "
                   "index.html)."}}},
            {"custom_name", nullable("string",
                                     "Optional readable subdomain to assign to this specific deployment's preview URL. "
                                     "Lowercase letters, numbers, and dashes only; 64 chars max. Pass null to skip.")},
            {"production_name",
             nullable("string",
                      "Optional project-level production subdomain to set or update. Lowercase letters, numbers, and "
                      "dashes only; 64 chars max. Pass null to leave the project's production name unchanged.")},
            {"promote", nullable("boolean",
                                 "If true, promote this new deployment to the project's production URL once it is "
                                 "live. Pass null or false to leave production pointing at whatever was live before.")},
            {"wait_for_live",
             nullable("boolean",
                      "Whether to poll until the preview is live (or failed) before returning. Pass null to use the "
                      "default of true. Set false only if you want to return immediately after upload and let the "
                      "user check status later.")}}},
      {"required", Json::array({"source_dir", "custom_name", "production_name", "promote", "wait_for_live"})},
      {"additionalProperties", false}};
  return {def};
}

bool Tool::Has(const std::string& name) { return name == kToolName; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name != kToolName) return base::Fail("unknown tool");
  return execDeploy(args);
}

// Replaces the whole list, so approvals from an earlier call do not add up.
void Tool::SetExternalAllowlist(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  allowlist_ = std::move(paths);
}

// Returns a copy, so the lock is not held while the path policy looks at the disk.
std::vector<std::string> Tool::allowlist() const {
  std::lock_guard lock(mu_);
  return allowlist_;
}

// The cheap checks come first: arguments, names, project and folder are settled before anything is
// packed or sent. Steps after the upload are not undone when a later one fails, so an error can
// come back although the deployment already exists.
base::Result<Json> Tool::execDeploy(const Json& args) {
  deployArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(base::Error("invalid arguments", r.error()));
  const std::string custom = ptrString(a.CustomName);
  const std::string production = ptrString(a.ProductionName);
  const bool promote = ptrBool(a.Promote, false);
  const bool wait = ptrBool(a.WaitForLive, true);
  // Both names are checked here, though they are used only after the upload, so a bad one does not
  // leave a deployment behind.
  if (auto v = deploy::ValidateSubdomain("custom_name", custom); !v) return base::Fail(v.error());
  if (auto v = deploy::ValidateSubdomain("production_name", production); !v) return base::Fail(v.error());

  vximagebuild::ResolveOptions resolveOptions;
  resolveOptions.userAgent = "vorlan-cli2-instantsitedeploy";
  resolveOptions.deployVariant = true;
  auto resolved = vximagebuild::resolveClientTeamProject(app_.get(), resolveOptions);
  if (!resolved) return base::Fail(resolved.error());
  // The three references point into resolved, which therefore has to live until the end of the
  // call.
  const std::string& team = resolved->team;
  const std::string& project = resolved->project;
  const http::Client& client = *resolved->client;

  const std::string workingDir = vximagebuild::workingDir(app_.get());
  // A folder outside the working folder is published only when the user
  // approved it through the external-access gate.
  if (const std::string requested = base::TrimSpace(a.SourceDir); !requested.empty()) {
    auto osFs = base::NewOsFs();
    auto allowed = pathpolicy::ResolvePathWithAllowlist(*osFs, workingDir, requested, allowlist());
    if (!allowed) return base::Fail(allowed.error());
  }
  auto sourceDir = deploy::ResolveSourceDir(workingDir, a.SourceDir);
  if (!sourceDir) return base::Fail(sourceDir.error());

  // The same context goes to the upload, the polling and the requests after it, so one cancel
  // reaches them all.
  const base::Context ctx = CallContext();
  // Failures above this line send no summary, because no stream has been opened yet. Any new
  // return below it has to call Summary first.
  Progress progress(this, "instant-site-deploy:" + project);
  progress.Label(fmt::format("Deploying {} to Dovozod Aviru (team={}, project={})\n", *sourceDir, team, project));
  progress.Append("Archiving static site directory...\n");
  auto archive = deploy::ArchiveStaticSite(*sourceDir);
  if (!archive) {
    progress.Summary(1);
    return base::Fail(archive.error());
  }
  // Created as soon as the archive is known to exist. It lives until the function returns, so the
  // file is still there for the whole upload.
  RemovesFile removes{archive->path};
  if (archive->skippedPrivate > 0) {
    progress.Append(fmt::format("Skipped {} private file(s) (.git, .env*)\n", archive->skippedPrivate));
  }

  progress.Append("Uploading archive...\n");
  // Stays silent until the last report: 500 of 1000 bytes prints nothing, 1000 of 1000 prints one
  // line. A total of 0 would also equal sent and is ruled out. The lambda refers to progress,
  // which outlives this call.
  auto uploaded = client.DeployInstantSite(ctx, team, project, archive->path, [&progress](int64_t sent, int64_t total) {
    if (total > 0 && sent == total) progress.Append(fmt::format("Uploaded {} bytes.\n", total));
  });
  if (!uploaded) {
    progress.Summary(1);
    // Only the upload error gets the dashboard hint; the later steps pass theirs on as they are.
    return base::Fail(annotateInstantSitesError(uploaded.error()));
  }
  const std::string deploymentID = uploaded->deployment_id;
  // Not const, unlike the ID: polling replaces both URL and status with the values of the live
  // deployment.
  std::string url = uploaded->url;
  std::string status = uploaded->status;

  // Skipped when the upload already reports a live site, so such a call makes no listing at all.
  if (wait && deploy::NormalizeLifecycleStatus(status) != "live") {
    progress.Append(fmt::format("Waiting for deployment {} to become live...\n", deploymentID));
    auto live = waitForLive(ctx, client, team, project, deploymentID);
    if (!live) {
      progress.Summary(1);
      return base::Fail(live.error());
    }
    status = live->status;
    url = live->url;
  }

  // After a wait this is true, as waitForLive returns a value only for a live deployment. Without
  // one it depends on the status the upload reported, so "success" may be false in a result that
  // is not an error.
  const bool isLive = deploy::NormalizeLifecycleStatus(status) == "live";
  Json result = {{"success", isLive},
                 {"deployment_id", deploymentID},
                 {"preview_url", url},
                 {"status", status},
                 {"source_dir", *sourceDir}};

  // The production name belongs to the project and not to this deployment, so it is set whether or
  // not the preview is live.
  if (!production.empty()) {
    progress.Append(fmt::format("Updating production name to {}...\n", production));
    auto cfg = client.UpdateInstantSiteConfig(ctx, team, project, production);
    if (!cfg) {
      progress.Summary(1);
      return base::Fail(cfg.error());
    }
    result["production_subdomain"] = cfg->production_subdomain;
    if (!cfg->production_url.empty()) result["production_url"] = cfg->production_url;
  }
  // Naming the preview and promoting it both need a live deployment. If wait_for_live was false
  // and the site is not live yet, they are left out and the result has no "custom_url".
  if (isLive && !custom.empty()) {
    progress.Append(fmt::format("Assigning custom preview name {}...\n", custom));
    auto named = client.UpdateDeploymentSubdomain(ctx, deploymentID, custom);
    if (!named) {
      progress.Summary(1);
      return base::Fail(named.error());
    }
    result["custom_url"] = *named;
  }
  if (isLive && promote) {
    progress.Append("Promoting deployment to production...\n");
    auto promoted = client.PromoteDeployment(ctx, deploymentID);
    if (!promoted) {
      progress.Summary(1);
      return base::Fail(promoted.error());
    }
    // Comes after the production name on purpose of order: if both steps ran, the URL from the
    // promotion replaces the one from the configuration.
    result["production_url"] = *promoted;
  }
  if (isLive) {
    progress.Append(fmt::format("Preview live at {}\n", url));
  } else {
    // Reached only without waiting. The line gives the ID and the raw status, so the user can look
    // the deployment up later.
    progress.Append(fmt::format("Deployment {} queued (status: {}). Preview URL: {}\n", deploymentID, status, url));
  }
  progress.Summary(0);
  return result;
}

}  // namespace vorlan::tools::instantsitedeploy
