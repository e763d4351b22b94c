#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/base64.h"
#include "base/gostr.h"
#include "base/subprocess.h"
#include "config/config.h"
#include "tools/args.h"
#include "tools/vximagebuild/project.h"
#include "tools/vximagevalidate/output.h"
#include "tools/vximagevalidate/vximagevalidate.h"
#include "websocket/url.h"
#include "websocket/websocket.h"

namespace vorlan::tools::vximagevalidate {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultCommandLimit = 600s;
constexpr base::Duration kSetupLimit = 30s;
constexpr base::Duration kCleanupLimit = 30s;
constexpr base::Duration kTrackedDiffLimit = 30s;
constexpr base::Duration kGitStringLimit = 5s;
constexpr base::Duration kGitQuietLimit = 10s;
constexpr base::Duration kDialLimit = 45s;
constexpr base::Duration kEmptyReadPause = 250ms;
constexpr int kAttachAttempts = 3;
constexpr size_t kPatchPieceSize = 1024;
constexpr const char* kUserAgent = "vorlan-cli2-vximagevalidate";
constexpr const char* kSetupCommand = "unset PROMPT_COMMAND; export PS1=''; stty -echo 2>/dev/null || true";

struct validateArgs {
  std::string Tag;
  std::vector<std::string> Commands;
  std::optional<std::string> WorkingDirectory;
  std::optional<int64_t> TimeoutSeconds;
  std::optional<std::vector<std::string>> ExpectedFiles;
  std::optional<std::string> Notes;
  static constexpr auto kArgFields = std::make_tuple(
      Arg("tag", &validateArgs::Tag), Arg("commands", &validateArgs::Commands),
      Arg("working_directory,optional", &validateArgs::WorkingDirectory),
      Arg("timeout_seconds,optional", &validateArgs::TimeoutSeconds),
      Arg("expected_files,optional", &validateArgs::ExpectedFiles), Arg("notes,optional", &validateArgs::Notes));
};

constexpr const char* kDescription =
    "Boot a disposable VX workspace from a built image tag and run runtime validation commands inside it. Use this "
    "after a successful image build to prove the environment actually works at runtime. Call this tool directly; do "
    "not shell out to vor2, run CLI help commands, or ask a nested agent invocation to call it for you.";

std::vector<std::string> compactList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& s : items) {
    std::string t = base::TrimSpace(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Json stepsJSON(const std::vector<stepResult>& steps) {
  Json out = Json::array();
  for (const auto& s : steps) {
    out.push_back(Json{{"command", s.Command}, {"exit_code", s.ExitCode}, {"output", s.Output}, {"success", s.Success}});
  }
  return out;
}

// git in folder; the call's context bounded by limit (none: no bound).
base::Result<base::ProcessOutput> runGit(const base::Context& ctx, const std::string& folder,
                                         std::vector<std::string> args, std::optional<base::Duration> limit) {
  base::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.dir = folder;
  if (!limit) return base::RunProcess(ctx, spec);
  auto [limited, cancel] = base::WithTimeout(ctx, *limit);
  auto out = base::RunProcess(limited, spec);
  cancel();
  return out;
}

std::string runGitString(const base::Context& ctx, const std::string& folder, std::vector<std::string> args) {
  if (folder.empty()) return "";
  auto out = runGit(ctx, folder, std::move(args), kGitStringLimit);
  if (!out || !out->Succeeded()) return "";
  return base::TrimSpace(out->out);
}

bool runGitQuiet(const base::Context& ctx, const std::string& folder, std::vector<std::string> args) {
  if (folder.empty()) return false;  // "git dir cannot be empty"
  auto out = runGit(ctx, folder, std::move(args), kGitQuietLimit);
  return out && out->Succeeded();
}

bool gitRemoteHasBranch(const base::Context& ctx, const std::string& folder, const std::string& branch) {
  if (base::TrimSpace(branch).empty()) return false;
  return runGitQuiet(ctx, folder, {"ls-remote", "--exit-code", "--heads", "origin", branch});
}

bool gitRemoteHasCommit(const base::Context& ctx, const std::string& folder, const std::string& commit) {
  if (base::TrimSpace(commit).empty()) return false;
  return runGitQuiet(ctx, folder, {"ls-remote", "--exit-code", "origin", commit});
}

base::Error gitFailure(const base::ProcessOutput& out) {
  std::string text = base::TrimSpace(out.err);
  if (text.empty()) text = fmt::format("exit status {}", out.exit_code);
  return base::Error(text);
}

std::string markerID() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  static std::atomic<int64_t> last{0};
  // Two commands within one clock tick still get different markers.
  int64_t id = ns;
  int64_t prev = last.load();
  while (true) {
    if (id <= prev) id = prev + 1;
    if (last.compare_exchange_weak(prev, id)) break;
  }
  return fmt::format("VXVALIDATE_{}", id);
}

}  // namespace

std::shared_ptr<Tool> New(context::AppContextPtr app) { return std::make_shared<Tool>(std::move(app)); }

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string withWorkingDirectory(const std::string& command, const std::string& folder) {
  const std::string cmd = base::TrimSpace(command);
  const std::string dir = base::TrimSpace(folder);
  if (cmd.empty() || dir.empty()) return cmd;
  return "cd " + shellQuote(dir) + " && " + cmd;
}

// ---- definition ----

std::vector<ToolDefinition> Tool::Definitions() {
  auto nullable = [](const char* type, const char* description) {
    return Json{{"type", Json::array({type, "null"})}, {"description", description}};
  };
  Json commands{{"type", "array"},
                {"description", "Ordered shell commands to run inside the disposable workspace."},
                {"items", Json{{"type", "string"}, {"description", "Shell command to execute inside the runtime environment."}}}};
  Json expected = nullable("array", "Optional file paths that must exist inside the runtime after setup.");
  expected["items"] = Json{{"type", "string"}, {"description", "Relative or absolute path expected to exist in the runtime."}};
  ToolDefinition def;
  def.name = kToolName;
  def.description = kDescription;
  def.strict = true;
  def.parameters = Json{
      {"type", "object"},
      {"properties",
       Json{{"tag", Json{{"type", "string"}, {"description", "Image tag to validate at runtime."}}},
            {"commands", commands},
            {"working_directory",
             nullable("string",
                      "Optional working directory inside the workspace. Pass null to use the default repository root.")},
            {"timeout_seconds",
             nullable("integer", "Optional per-command timeout in seconds. Pass null to use the default timeout.")},
            {"expected_files", expected},
            {"notes", nullable("string", "Optional short note describing what this validation is checking.")}}},
      {"required",
       Json::array({"tag", "commands", "working_directory", "timeout_seconds", "expected_files", "notes"})},
      {"additionalProperties", false}};
  return {def};
}

bool Tool::Has(const std::string& name) { return name == kToolName; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  // The model's commands run in the environment the call boots.
  if (!Has(name)) return std::nullopt;
  return ToolEffects::Commands();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name != kToolName) return base::Fail("unknown tool");
  return execValidateRuntime(args);
}

// ---- stream events ----

void Tool::emitLabel(const std::string& text) const {
  ToolStreamEvent ev;
  ev.Type = kStreamEventTerminalLabel;
  ev.TerminalStreamID = kStreamID;
  ev.TerminalLabel = text;
  EmitStream(ev);
}

void Tool::emitAppend(const std::string& text) const {
  if (text.empty()) return;
  ToolStreamEvent ev;
  ev.Type = kStreamEventTerminalAppend;
  ev.TerminalStreamID = kStreamID;
  ev.TerminalOutput = text;
  EmitStream(ev);
}

void Tool::emitSummary(int64_t code) const {
  ToolStreamEvent ev;
  ev.Type = kStreamEventTerminalSummary;
  ev.TerminalStreamID = kStreamID;
  ev.TerminalExitCode = code;
  EmitStream(ev);
}

// ---- one run ----

base::Result<Json> Tool::execValidateRuntime(const Json& args) {
  validateArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(base::Error("invalid arguments", r.error()));
  const std::string tag = base::TrimSpace(a.Tag);
  if (tag.empty()) return base::Fail("tag cannot be empty");
  const auto commands = compactList(a.Commands);
  if (commands.empty()) return base::Fail("commands cannot be empty");
  const auto expectedFiles = compactList(a.ExpectedFiles.value_or(std::vector<std::string>{}));
  const std::string workDir = base::TrimSpace(a.WorkingDirectory.value_or(""));
  const base::Duration limit =
      a.TimeoutSeconds && *a.TimeoutSeconds > 0 ? base::Duration(std::chrono::seconds(*a.TimeoutSeconds))
                                                : kDefaultCommandLimit;
  const base::Context ctx = CallContext();

  std::string label = fmt::format("Runtime validation for image {}", tag);
  if (const std::string notes = base::TrimSpace(a.Notes.value_or("")); !notes.empty()) label += "\n" + notes;
  emitLabel(label);
  emitAppend(fmt::format("Preparing runtime validation for {}\n", tag));
  emitAppend("Resolving project and team context...\n");

  auto ids = resolveClientIDs();
  if (!ids) return base::Fail(ids.error());
  emitAppend(fmt::format("Resolved team={} project={}\n", ids->team, ids->project));
  emitAppend(fmt::format("Using environment-stack runtime validation for tag {}\n", tag));
  emitAppend(
      "The API environment service will resolve the built image tag and boot the pod using the same runtime startup "
      "contract used by environments.\n");

  auto source = resolveGitSource(ctx);
  if (!source) return base::Fail(source.error());
  if (!source->ref.empty()) {
    emitAppend(fmt::format("Resolved git ref for validation environment: {}", source->ref));
    if (!source->description.empty()) emitAppend(fmt::format(" ({})", source->description));
    emitAppend("\n");
  }
  if (!source->branch.empty()) {
    emitAppend(fmt::format("Resolved work branch for validation environment: {}\n", source->branch));
  }

  emitAppend("Creating disposable environment for runtime validation...\n");
  auto created = ids->client->CreateEnvironment(ctx, ids->team, ids->project, tag, "", source->branch, source->ref, "");
  if (!created) return base::Fail(created.error());
  const std::string environmentID = *created;

  // From here on every way out closes the session (when open), then
  // deletes the environment under a fresh limit of its own.
  std::unique_ptr<runtimeWSSession> session;
  struct cleanup {
    Tool* tool;
    std::shared_ptr<http::Client> client;
    std::string id;
    std::unique_ptr<runtimeWSSession>* session;
    ~cleanup() {
      if (*session) (*session)->Close();
      tool->emitAppend(fmt::format("Cleaning up disposable environment {}...\n", id));
      auto [fresh, cancel] = base::WithTimeout(base::Context::Background(), kCleanupLimit);
      (void)client->DeleteEnvironment(fresh, id);
      cancel();
      tool->emitAppend(fmt::format("Environment {} deleted\n", id));
    }
  } cleanupGuard{this, ids->client, environmentID, &session};

  emitAppend(fmt::format("Environment ready: {}\n", environmentID));
  emitAppend("Connecting to the environment remote-runtime stream...\n");
  auto opened = openEnvironmentTerminal(ctx, *ids->client, environmentID);
  if (!opened) return base::Fail(opened.error());
  session = std::move(opened->first);
  const std::string terminalID = opened->second;

  emitAppend("Connected to the environment remote-runtime stream\n");
  emitAppend("Configuring shell for streamed runtime validation...\n");
  if (auto setup = runTerminalCommand(ctx, *session, terminalID, kSetupCommand, kSetupLimit); !setup) {
    return base::Fail(setup.error());
  }
  emitAppend("Shell ready for runtime validation\n");

  auto synced = syncLocalRepoState(ctx, *session, terminalID, source->branch, limit);
  if (!synced) {
    emitAppend(fmt::format("Warning: local repo state sync failed: {}\n", synced.error().Message()));
    emitAppend(
        "Continuing validation without local uncommitted changes. The environment has the repo at the remote git "
        "ref.\n");
  } else {
    emitAppend(*synced);
  }

  emitAppend(fmt::format("Running {} validation command(s) with timeout {} each\n", commands.size(),
                         base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(limit))));
  if (!workDir.empty()) emitAppend(fmt::format("Working directory inside workspace: {}\n", workDir));
  if (!expectedFiles.empty()) {
    emitAppend(fmt::format("Will verify {} expected file(s) after commands complete\n", expectedFiles.size()));
  }

  std::vector<stepResult> steps;
  std::string logs;
  auto failure = [&](const base::Error& err) {
    Json map{{"success", false}, {"tag", tag}, {"error", err.Message()}, {"logs", logs}, {"steps", stepsJSON(steps)}};
    return base::Fail(base::Error::WithDetail(err.Message(), ValidationFailure{std::move(map)}, {err}));
  };

  const size_t n = commands.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string full = withWorkingDirectory(commands[i], workDir);
    emitAppend(fmt::format("Running validation command {}/{}\n", i + 1, n));
    emitAppend("$ " + full + "\n");
    auto ran = runTerminalCommand(ctx, *session, terminalID, full, limit);
    if (!ran) {
      emitAppend(fmt::format("Error: {}\n", ran.error().Message()));
      emitSummary(1);
      return failure(ran.error());
    }
    std::string shown = ran->output;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    if (!shown.empty()) {
      emitAppend(shown + "\n");
      logs += ran->output;
      if (logs.back() != '\n') logs.push_back('\n');
    }
    steps.push_back(stepResult{full, ran->status, ran->output, ran->status == 0});
    if (ran->status != 0) {
      base::Error err(fmt::format("runtime validation command failed with exit code {}: {}", ran->status, commands[i]));
      emitAppend(err.Message() + "\n");
      emitSummary(ran->status);
      return failure(err);
    }
    emitAppend(fmt::format("Command {}/{} passed\n", i + 1, n));
  }

  const size_t m = expectedFiles.size();
  for (size_t j = 0; j < m; ++j) {
    const std::string& path = expectedFiles[j];
    const std::string check = withWorkingDirectory("test -e " + shellQuote(path), workDir);
    emitAppend(fmt::format("Checking expected file {}/{}: {}\n", j + 1, m, path));
    emitAppend("$ " + check + "\n");
    auto ran = runTerminalCommand(ctx, *session, terminalID, check, limit);
    if (!ran) {
      emitAppend(fmt::format("Error: {}\n", ran.error().Message()));
      emitSummary(1);
      return failure(ran.error());
    }
    steps.push_back(stepResult{check, ran->status, ran->output, ran->status == 0});
    if (ran->status != 0) {
      base::Error err(fmt::format("expected file missing during runtime validation: {}", path));
      emitAppend(err.Message() + "\n");
      emitSummary(ran->status);
      return failure(err);
    }
    emitAppend(fmt::format("Found expected file: {}\n", path));
  }

  emitAppend("Runtime validation passed\n");
  emitSummary(0);
  return Json{{"success", true}, {"tag", tag}, {"logs", logs}, {"steps", stepsJSON(steps)}};
}

// ---- team and project ----

base::Result<Tool::resolvedIDs> Tool::resolveClientIDs() {
  if (!app_) return base::Fail("app context unavailable");
  resolvedIDs out;
  out.team = base::TrimSpace(app_->CurrentUser().TeamID);
  out.project = base::TrimSpace(app_->ProjectID());
  const std::string folder = base::TrimSpace(app_->ProjectRoot());
  auto client = [&]() -> base::Result<std::shared_ptr<http::Client>> {
    if (auto c = app_->HTTPClient()) return c;
    const std::string endpoint = base::TrimSpace(app_->APIEndpoint());
    if (endpoint.empty()) return base::Fail("API endpoint not configured");
    return http::Client::NewClient(endpoint, base::TrimSpace(app_->AuthToken()), kUserAgent);
  };
  if (out.project.empty()) {
    auto cfg = config::NewConfig();
    if (auto loaded = cfg->Load(); !loaded) return base::Fail(loaded.error());
    out.project = base::TrimSpace(cfg->GetProjectID(folder));
    if (out.project.empty()) {
      auto c = client();
      if (!c) return base::Fail(c.error());
      auto detected = vximagebuild::detectProject(**c, folder);
      if (!detected) return base::Fail(detected.error());
      out.project = base::TrimSpace(detected->id);
      cfg->SetProject(folder, base::TrimSpace(detected->name), out.project);
      if (auto saved = cfg->Save(); !saved) return base::Fail(saved.error());
      app_->WithProjectID(out.project);
    }
  }
  if (out.team.empty()) return base::Fail("could not resolve current team id");
  if (out.project.empty()) return base::Fail("could not resolve current project id");
  auto c = client();
  if (!c) return base::Fail(c.error());
  out.client = *c;
  return out;
}

// ---- git source ----

base::Result<gitSource> Tool::resolveGitSource(const base::Context& ctx) {
  gitSource out;
  if (!app_) return out;
  const std::string root = base::TrimSpace(app_->ProjectRoot());
  if (root.empty()) return out;
  std::string branch = runGitString(ctx, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (branch == "HEAD") branch.clear();
  out.branch = branch;
  if (!branch.empty() && gitRemoteHasBranch(ctx, root, branch)) {
    out.ref = branch;
    out.description = "remote branch";
    return out;
  }
  std::string def = runGitString(ctx, root, {"symbolic-ref", "refs/remotes/origin/HEAD"});
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  def = def.starts_with(kPrefix) ? def.substr(kPrefix.size()) : std::string();
  if (!def.empty() && gitRemoteHasBranch(ctx, root, def)) {
    out.ref = def;
    out.description = "remote default branch fallback";
    return out;
  }
  const std::string head = runGitString(ctx, root, {"rev-parse", "HEAD"});
  if (!head.empty() && gitRemoteHasCommit(ctx, root, head)) {
    out.ref = head;
    out.description = "remote commit";
    return out;
  }
  out.ref = head;
  out.description = "local-only commit fallback";
  return out;
}

// ---- the workspace's changes ----

base::Result<std::string> buildTrackedPatch(const base::Context& ctx, const std::string& root) {
  auto out = runGit(ctx, root, {"-c", "core.quotepath=false", "diff", "--binary", "HEAD", "--"}, kTrackedDiffLimit);
  if (!out) return base::Fail(out.error());
  if (out->cancelled) return base::Fail(ctx.Err().value_or(base::kDeadlineExceeded));
  if (out->exit_code != 0 && out->exit_code != 1) return base::Fail(gitFailure(*out));
  return std::move(out->out);
}

base::Result<std::vector<std::string>> untrackedFiles(const std::string& root) {
  auto out = runGit(base::Context::Background(), root, {"ls-files", "--others", "--exclude-standard", "-z"},
                    std::nullopt);
  if (!out) return base::Fail(out.error());
  if (out->exit_code != 0) return base::Fail(gitFailure(*out));
  std::vector<std::string> files;
  size_t start = 0;
  const std::string& text = out->out;
  while (start < text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    std::string entry = base::TrimSpace(std::string_view(text).substr(start, nul - start));
    start = nul + 1;
    if (entry.empty()) continue;
    std::error_code ec;
    auto st = std::filesystem::symlink_status(std::filesystem::path(root) / entry, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return base::Fail(base::Error(fmt::format("stat {}: {}", entry, ec.message())));
    }
    if (!std::filesystem::exists(st)) continue;
    if (std::filesystem::is_directory(st)) continue;
    files.push_back(std::move(entry));
  }
  return files;
}

base::Result<std::string> buildUntrackedPatch(const std::string& root) {
  auto files = untrackedFiles(root);
  if (!files) return base::Fail(files.error());
  std::string patch;
  for (const auto& file : *files) {
    auto out = runGit(base::Context::Background(), root,
                      {"-c", "core.quotepath=false", "diff", "--binary", "--no-index", "--", "/dev/null", file},
                      std::nullopt);
    if (!out) return base::Fail(base::Error(fmt::format("diff untracked {}", file), out.error()));
    if (out->exit_code != 0 && out->exit_code != 1) {
      return base::Fail(base::Error(fmt::format("diff untracked {}", file), gitFailure(*out)));
    }
    if (out->out.empty()) continue;
    patch += out->out;
    if (patch.back() != '\n') patch.push_back('\n');
  }
  return patch;
}

base::Result<std::string> Tool::syncLocalRepoState(const base::Context& ctx, runtimeWSSession& session,
                                                   const std::string& terminalID, const std::string& workBranch,
                                                   base::Duration limit) {
  if (!app_) return std::string();
  const std::string root = base::TrimSpace(app_->ProjectRoot());
  if (root.empty()) return std::string();
  auto tracked = buildTrackedPatch(ctx, root);
  if (!tracked) return base::Fail(base::Error("build tracked patch", tracked.error()));
  auto untracked = buildUntrackedPatch(root);
  if (!untracked) return base::Fail(base::Error("build untracked patch", untracked.error()));
  const std::string patch = *tracked + *untracked;
  if (base::TrimSpace(patch).empty()) return std::string("No local repo changes needed for runtime validation sync\n");

  auto run = [&](const std::string& command) { return runTerminalCommand(ctx, session, terminalID, command, limit); };
  if (!workBranch.empty()) {
    auto r = run("git checkout -B " + shellQuote(workBranch));
    if (!r) return base::Fail(r.error());
    if (r->status != 0) {
      return base::Fail(base::Error(fmt::format("failed to checkout validation work branch {}", base::GoQuote(workBranch))));
    }
  }
  const std::string encoded = base::EncodeBase64(patch);
  {
    auto r = run("printf '' > " + shellQuote(patchPath));
    if (!r) return base::Fail(r.error());
    if (r->status != 0) return base::Fail("failed to initialize runtime validation patch file");
  }
  for (size_t off = 0; off < encoded.size(); off += kPatchPieceSize) {
    auto r = run("printf '%s' " + shellQuote(std::string_view(encoded).substr(off, kPatchPieceSize)) + " >> " +
                 shellQuote(patchPath));
    if (!r) return base::Fail(r.error());
    if (r->status != 0) return base::Fail("failed to upload runtime validation patch chunk");
  }
  {
    const std::string program = std::string("import base64, pathlib; p = pathlib.Path(\"") + patchPath +
                                "\"); p.write_bytes(base64.b64decode(p.read_text()))";
    auto r = run("python3 -c " + shellQuote(program));
    if (!r) return base::Fail(r.error());
    if (r->status != 0) return base::Fail("failed to decode runtime validation patch");
  }
  auto r = run(std::string("git apply --binary --whitespace=nowarn ") + shellQuote(patchPath));
  if (!r) return base::Fail(r.error());
  if (r->status == 0) {
    return std::string("Synced local tracked and untracked repo changes into validation environment before runtime checks\n");
  }
  std::string detail = base::TrimSpace(r->output);
  if (detail.empty()) detail = fmt::format("exit code {}", r->status);
  return base::Fail(base::Error(fmt::format("failed to apply local repo patch inside validation environment: {}", detail)));
}

// ---- the terminal session ----

base::Result<std::pair<std::unique_ptr<runtimeWSSession>, std::string>> Tool::openEnvironmentTerminal(
    const base::Context& ctx, const http::Client& client, const std::string& environmentID) {
  for (int k = 1;; ++k) {
    auto opened = openEnvironmentTerminalOnce(ctx, client, environmentID);
    if (opened || k == kAttachAttempts) return opened;
    emitAppend(fmt::format("Environment attach attempt {}/{} failed: {}\n", k, kAttachAttempts,
                           opened.error().Message()));
    if (auto slept = base::SleepFor(ctx, std::chrono::seconds(k)); !slept) return base::Fail(slept.error());
  }
}

base::Result<std::pair<std::unique_ptr<runtimeWSSession>, std::string>> Tool::openEnvironmentTerminalOnce(
    const base::Context& ctx, const http::Client& client, const std::string& environmentID) {
  const std::string url = client.EnvironmentRuntimeWebSocketURL(environmentID);
  const std::string token = base::TrimSpace(client.AuthToken());
  websocket::DialOptions options;
  if (!token.empty()) {
    // The token goes in the clear only to this machine.
    if (auto allowed = websocket::CheckCredentialedDial(url); !allowed) return base::Fail(allowed.error());
    options.headers = {{"Authorization", "Bearer " + token}};
  }
  options.handshakeLimit = kDialLimit;
  options.proxy = websocket::ProxyFromEnvironment(url);
  auto dialed = websocket::Conn::Dial(ctx, url, options);
  if (!dialed) return base::Fail(dialed.error().err);
  auto session = std::make_unique<runtimeWSSession>(*dialed);
  auto fail = [&](base::Error err) {
    session->Close();
    return base::Fail(std::move(err));
  };
  base::OrderedJson init = base::OrderedJson::object();
  init["client"] = {{"name", kToolName}};
  init["protocolVersion"] = "1.0.0";
  if (auto r = session->request(ctx, "environment.initialize", init); !r) return fail(r.error());
  if (auto r = session->request(ctx, "environment.startTerminal", {{"label", "Runtime Validation"}}); !r) {
    return fail(r.error());
  }
  auto params = session->waitForNotification(ctx, "environment.event.terminalStarted");
  if (!params) return fail(params.error());
  auto started = decodeTerminalStarted(*params);
  if (!started) return fail(started.error());
  if (!base::TrimSpace(started->error).empty()) return fail(base::Error(started->error));
  if (base::TrimSpace(started->terminalId).empty()) return fail(base::Error("terminal start event missing terminalId"));
  return std::make_pair(std::move(session), started->terminalId);
}

base::Result<commandOutcome> Tool::runTerminalCommand(const base::Context& ctx, runtimeWSSession& session,
                                                      const std::string& terminalID, const std::string& command,
                                                      base::Duration limit) {
  const std::string cmd = base::TrimSpace(command);
  if (cmd.empty()) return commandOutcome{};
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  struct release {
    base::CancelFunc fn;
    ~release() { fn(); }
  } releaseGuard{cancel};
  // A failure after the limit ran out (or the call was cancelled) reads as
  // the context's own error: the connection broke because of it.
  auto failed = [&](const base::Error& err) -> base::Result<commandOutcome> {
    if (auto done = limited.Err()) return base::Fail(*done);
    return base::Fail(err);
  };
  const std::string id = markerID();
  const std::string begin = "__VX_BEGIN_" + id + "__";
  const std::string exitPrefix = "__VX_EXIT_" + id + "__:";
  const std::string input =
      fmt::format("printf '__VX_BEGIN_{}__\\n'; {}; status=$?; printf '\\n__VX_EXIT_{}__:%s\\n' \"$status\"\n", id,
                  cmd, id);
  base::OrderedJson inputParams = base::OrderedJson::object();
  inputParams["terminalId"] = terminalID;
  inputParams["input"] = input;
  if (auto r = session.request(limited, "environment.terminalInput", inputParams); !r) return failed(r.error());
  terminalOutputParser parser(begin, exitPrefix);
  while (!limited.IsDone()) {
    if (auto r = session.request(limited, "environment.terminalRead", {{"terminalId", terminalID}}); !r) {
      return failed(r.error());
    }
    auto params = session.waitForNotification(limited, "environment.event.terminalRead");
    if (!params) return failed(params.error());
    auto read = decodeTerminalRead(*params);
    if (!read) return failed(read.error());
    if (read->terminalId != terminalID) continue;
    if (!base::TrimSpace(read->error).empty()) return base::Fail(base::Error(read->error));
    if (read->output.empty() && !read->completed) {
      if (auto slept = base::SleepFor(limited, kEmptyReadPause); !slept) break;
      continue;
    }
    if (!read->output.empty()) emitAppend(read->output);
    auto parsed = parser.feed(read->output);
    if (!parsed) return base::Fail(parsed.error());
    if (parsed->found) return commandOutcome{std::move(parsed->body), parsed->status};
    if (read->completed && parser.openAfterBegin()) {
      // The command ended the shell itself (exit N): its status is the
      // shell's, as the runtime reports it.
      return commandOutcome{parser.bodySoFar(), static_cast<int>(read->exitCode)};
    }
    if (read->completed) {
      return base::Fail(base::Error(
          fmt::format("terminal stream completed before runtime validation markers were observed for {}", begin)));
    }
  }
  return base::Fail(limited.Err().value_or(base::kDeadlineExceeded));
}

}  // namespace vorlan::tools::vximagevalidate
