#include "scripted/run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/defaults/defaults.h"
#include "agent/window/checkpoint_naming.h"
#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/open_url.h"
#include "base/temp_dir.h"
#include "checkpoint/manager.h"
#include "config/config.h"
#include "context/context.h"
#include "http/transport/transport.h"
#include "mcp/client_tool.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "tokenizer/tokenizer.h"
#include "trajectory/trajectory.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;

// The first line of every configuration file this program writes; a home
// whose config.toml lacks it is someone's real home and is left alone.
constexpr const char* kConfigMarker = "# written by vorlan-scripted-run";
// The main system prompt of the catalogue, as the desktop runs the agent.
constexpr const char* kMainSystemPromptID = "vexil";

// HOME and the credential variables, restored on destruction.
class EnvScope {
 public:
  explicit EnvScope(const std::string& home) {
    for (const char* name : {"HOME", "VORLAN_CONFIG_FILE", "VORLAN_AUTH_TOKEN", "VORLAN_AUTH_REFRESH_TOKEN",
                             "VORLAN_AUTH_USER_ID", "VORLAN_AUTH_TEAM_ID", "VORLAN_AUTH_TEAM_NAME",
                             "VORLAN_AUTH_TEAM_SLUG", "VORLAN_AUTH_EXPIRY", "VORLAN_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    setenv("HOME", home.c_str(), 1);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Written beside and renamed in: a run that shares the home reads the old
// file or the new one, never half of one.
base::Result<void> writeFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Fail("create {}: {}", fs::path(path).parent_path().string(), ec.message());
  return base::WriteFileAtomic(path, text, 0644);
}

// This run's own copy of the configuration, which the engine reads
// (VORLAN_CONFIG_FILE): runs at once in one home each reach their own
// gateway, whichever wrote config.toml last.
std::string runConfigPath(const std::string& home) {
  return fmt::format("{}/.vorlan/scripted-run-{}.toml", home, ::getpid());
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return (ec ? fs::path(path) : p).lexically_normal().string();
}

// A folder the run writes into: it must exist (or, for the home, be made)
// and be a writable folder.
base::Result<void> checkFolder(const std::string& flag, const std::string& path, bool create) {
  std::error_code ec;
  if (create && !fs::exists(path, ec)) {
    fs::create_directories(path, ec);
    if (ec) return base::Fail("{} {}: {}", flag, path, ec.message());
  }
  if (!fs::exists(path, ec)) return base::Fail("{} {}: {}", flag, path, std::strerror(ENOENT));
  if (!fs::is_directory(path, ec)) return base::Fail("{} {} is not a folder", flag, path);
  if (access(path.c_str(), W_OK | X_OK) != 0) return base::Fail("{} {}: {}", flag, path, std::strerror(errno));
  return base::Ok();
}

// The requests file is made (empty) before the run, so a path that cannot
// hold it fails the arguments rather than the end of a run.
base::Result<void> createRequestsFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail("--requests {}: {}", path, std::strerror(errno));
  ::close(fd);
  return base::Ok();
}

// Bounds a hang only: the agent's own start-up gives up on each server sooner.
constexpr auto kMCPStartLimit = std::chrono::seconds(90);

base::Result<std::string> prepareHome(const std::string& given, const std::string& baseURL, const Settings& settings) {
  std::string home = given;
  if (home.empty()) {
    std::string tmpl = base::TempDirectory() + "/vorlan-scripted-home-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp", tmpl));
    home = tmpl;
  }
  std::error_code ec;
  home = fs::absolute(home, ec).lexically_normal().string();
  const std::string dir = home + "/.vorlan";
  const std::string configPath = dir + "/config.toml";
  if (fs::exists(configPath)) {
    const auto text = base::ReadWholeFile(configPath);
    const std::string_view first = text ? std::string_view(*text).substr(0, text->find('\n')) : std::string_view();
    if (first != kConfigMarker) {
      return base::Fail("{} holds a configuration this program did not write; give a scratch folder as --home",
                        home);
    }
  }
  std::string config = fmt::format("{}\n[inference]\nbase_url = \"{}\"\n", kConfigMarker, baseURL);
  std::string switches;
  for (const auto& [key, on] : {std::pair{"duplicate_tool", settings.duplicateTool},
                                {"tmux_interactive_terminal", settings.tmuxInteractiveTerminal},
                                {"trajectory_mode", settings.trajectoryMode}}) {
    if (on) switches += fmt::format("{} = true\n", key);
  }
  if (!switches.empty()) config += "\n[config]\n" + switches;
  // The script's parser let only a loopback address through.
  if (!settings.browserCDPURL.empty()) config += fmt::format("\n[browser]\ncdp_url = \"{}\"\n", settings.browserCDPURL);
  if (auto r = writeFile(configPath, config); !r) return base::Fail(r.error());
  if (auto r = writeFile(runConfigPath(home), config); !r) return base::Fail(r.error());
  if (auto r = writeFile(dir + "/auth.json", fmt::format(R"({{"token": "{}"}})", kScriptedAccountToken)); !r) {
    return base::Fail(r.error());
  }
  return home;
}

// The thread's run mode as the desktop's runner hands it to the agent, in
// the runner's order: confirmations exactly in manual mode, the inference
// mode (which tags every user message and picks the gates), the sub-agent
// tools, the app context's mode; then plan mode switched on while idle, its
// plan file made by the run.
void applyMode(const agent::AgentPtr& a, const context::AppContextPtr& app, const std::string& mode) {
  a->Executor().SetRequireConfirmation(mode == "manual");
  a->SetInferenceMode(mode);
  a->Subagents().Enable(mode);
  app->SetMode(mode);
  if (mode == "plan") a->Plan().SwitchTools(true);
}

agent::ModelCallTimings timingsOf(const Settings& s) {
  agent::ModelCallTimings t;
  if (s.idleStreamLimit) t.idleStreamLimit = *s.idleStreamLimit;
  if (s.idleStreamTick) t.idleStreamTick = *s.idleStreamTick;
  if (s.firstResponseTimeout) t.firstResponseTimeout = *s.firstResponseTimeout;
  if (s.retryInitialDelay || s.retryMaxDelay) {
    agent::RateLimitConfig rl;
    if (s.retryInitialDelay) rl.InitialDelay = *s.retryInitialDelay;
    if (s.retryMaxDelay) rl.MaxDelay = *s.retryMaxDelay;
    if (rl.MaxDelay < rl.InitialDelay) rl.MaxDelay = rl.InitialDelay;
    t.rateLimit = rl;
  }
  return t;
}

// Prints the stream events and answers the questions from the script.
class BusWatcher {
 public:
  BusWatcher(const Script& script, std::function<void(const std::string&)> onLine,
             std::function<void(const std::string&)> onNote)
      : script_(script), onLine_(std::move(onLine)), onNote_(std::move(onNote)) {}

  void SetAgent(const agent::AgentPtr& a) {
    std::lock_guard lock(mu_);
    agent_ = a;
  }

  void OnEvent(const agent::Event& ev) {
    if (ev.Kind != agent::kEventStream) return;
    const agent::StreamEvent& se = ev.StreamEvent();
    if (onLine_) {
      auto line = se.PayloadJSON();
      std::string text = line ? *line : fmt::format(R"({{"type":"{}","unprintable":true}})", se.Type);
      // A secret the user gave, wherever the model copied it, is not
      // printed.
      agent::AgentPtr a;
      {
        std::lock_guard lock(mu_);
        a = agent_.lock();
      }
      if (a) text = a->RedactGivenSecrets(text);
      std::lock_guard lock(printMu_);
      onLine_(text);
    }
    if (se.Type == agent::kStreamEventToolConfirmationNeeded) answer(se);
    if (se.Type == agent::kStreamEventSecretRequestNeeded) answerSecrets(se);
    if (se.Type == agent::kStreamEventWorkspaceServerConfirmationNeeded) answerWorkspaceServer(se);
    noteShellSession(se);
  }

  // The shell sessions whose last result left them running, with their
  // commands, in the order they started.
  std::vector<std::pair<std::string, std::string>> RunningShellSessions() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, command] : shellSessions_) {
      if (!completedSessions_.contains(id)) out.emplace_back(id, command);
    }
    return out;
  }

  std::vector<std::string> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }


 private:
  // The script's "secrets" for the call; none: the user cancels.
  void answerSecrets(const agent::StreamEvent& se) {
    agent::AgentPtr a;
    {
      std::lock_guard lock(mu_);
      a = agent_.lock();
    }
    if (!a) return;
    auto secrets = script_.SecretsFor(se.ToolCallID);
    if (!secrets && !se.ToolCallCallID.empty()) secrets = script_.SecretsFor(se.ToolCallCallID);
    a->Requests().SendSecretResponse(se.ToolCallID, secrets.value_or(std::map<std::string, std::string>{}), !secrets);
  }

  void answer(const agent::StreamEvent& se) {
    agent::AgentPtr a;
    {
      std::lock_guard lock(mu_);
      a = agent_.lock();
    }
    if (!a) return;
    std::optional<bool> approve = script_.ConfirmFor(se.ToolCallID);
    if (!approve && !se.ToolCallCallID.empty()) approve = script_.ConfirmFor(se.ToolCallCallID);
    if (!approve) {
      const std::string problem =
          fmt::format("the engine asked about call {} ({}) and the script has no \"confirm\" for it; rejected",
                      se.ToolCallID, se.ToolName);
      {
        std::lock_guard lock(mu_);
        problems_.push_back(problem);
      }
      if (onNote_) onNote_(problem);
      approve = false;
    }
    const bool external = se.ToolArgs && se.ToolArgs->is_object() && se.ToolArgs->value("external_access", false);
    if (external) {
      std::vector<std::string> paths;
      if (auto it = se.ToolArgs->find("external_paths"); it != se.ToolArgs->end() && it->is_array()) {
        for (const auto& p : *it) {
          if (p.is_string()) paths.push_back(p.get<std::string>());
        }
      }
      a->Executor().SendExternalAccessConfirmation(*approve, false, std::move(paths), se.ToolCallID);
    } else {
      a->Executor().SendConfirmation(*approve, se.ToolCallID);
    }
  }

  // The script's standing answer; a refusal is the default, not a problem.
  void answerWorkspaceServer(const agent::StreamEvent& se) {
    agent::AgentPtr a;
    {
      std::lock_guard lock(mu_);
      a = agent_.lock();
    }
    if (!a) return;
    const bool allow = script_.allowWorkspaceServers;
    if (!allow && onNote_) {
      std::string command;
      if (se.ToolArgs && se.ToolArgs->is_object()) command = se.ToolArgs->value("command", "");
      onNote_(fmt::format("the workspace's own language server {} ({}) asked to run; refused (the script does not "
                          "set \"allow_workspace_servers\")",
                          se.ToolName, command));
    }
    a->Executor().SendConfirmation(allow, se.ToolCallID);
  }

  // Remembers each call's command and, from a result that names a session,
  // that session's command and whether it had completed.
  void noteShellSession(const agent::StreamEvent& se) {
    std::lock_guard lock(mu_);
    if (se.ToolArgs && se.ToolArgs->is_object()) {
      if (auto it = se.ToolArgs->find("command"); it != se.ToolArgs->end() && it->is_string()) {
        callCommands_[se.ToolCallID] = it->get<std::string>();
      }
    }
    if (se.Type != agent::kStreamEventToolResult) return;
    base::Json data = se.ToolResultData ? *se.ToolResultData : base::Json();
    if (!data.is_object()) {
      auto parsed = base::ParseJSON(se.ToolResult);
      if (parsed) data = std::move(*parsed);
    }
    if (!data.is_object()) return;
    auto id = data.find("session_id");
    if (id == data.end() || !id->is_string() || id->get<std::string>().empty()) return;
    const std::string session = id->get<std::string>();
    std::string command;
    if (auto c = data.find("command"); c != data.end() && c->is_string()) command = c->get<std::string>();
    if (command.empty()) {
      if (auto c = callCommands_.find(se.ToolCallID); c != callCommands_.end()) command = c->second;
    }
    auto known = std::find_if(shellSessions_.begin(), shellSessions_.end(),
                              [&](const auto& entry) { return entry.first == session; });
    if (known == shellSessions_.end()) {
      shellSessions_.emplace_back(session, command);
    } else if (known->second.empty()) {
      known->second = command;
    }
    const bool completed = data.value("is_completed", false) || data.value("killed", false);
    if (completed) {
      completedSessions_.insert(session);
    } else {
      completedSessions_.erase(session);
    }
  }

  const Script& script_;
  std::function<void(const std::string&)> onLine_;
  std::function<void(const std::string&)> onNote_;
  std::mutex printMu_;  // one line at a time from the engine's threads
  mutable std::mutex mu_;
  std::weak_ptr<agent::Agent> agent_;  // guarded by mu_
  std::vector<std::string> problems_;  // guarded by mu_
  std::map<std::string, std::string> callCommands_;                   // guarded by mu_
  std::vector<std::pair<std::string, std::string>> shellSessions_;    // guarded by mu_
  std::set<std::string> completedSessions_;                           // guarded by mu_
};

}  // namespace

base::Result<std::string> ParseMode(std::string_view text) {
  std::string mode = base::TrimSpace(std::string(text));
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (mode.empty()) return std::string(kDefaultMode);
  for (const char* known : kModes) {
    if (mode == known) return mode;
  }
  return base::Fail("unknown mode: {} (the modes are manual, auto, plan and swarm)", std::string(text));
}

RunOutcome RunScript(const RunOptions& options) {
  RunOutcome out;
  auto note = [&](const std::string& text) {
    if (options.onNote) options.onNote(text);
  };
  auto badInput = [&](const std::string& text) {
    note(text);
    out.exitCode = kExitBadInput;
    out.runError = base::Error(text);
    return out;
  };

  const std::string prompt = !options.prompt.empty() ? options.prompt : options.script.prompt;
  if (prompt.empty()) return badInput("no prompt: give --prompt or a \"prompt\" in the script");
  auto mode = ParseMode(!options.mode.empty() ? options.mode : options.script.mode);
  if (!mode) return badInput(mode.error().Message());
  std::error_code ec;
  if (options.workspace.empty() || !fs::is_directory(options.workspace, ec)) {
    return badInput(fmt::format("the workspace {} is not a folder", options.workspace));
  }
  if (auto r = checkFolder("--workspace", absolutePath(options.workspace), false); !r) {
    return badInput(r.error().Message());
  }
  const std::string workspace = fs::canonical(options.workspace, ec).string();
  if (!options.home.empty()) {
    if (auto r = checkFolder("--home", absolutePath(options.home), true); !r) return badInput(r.error().Message());
  }
  const std::string requestsFile = options.requestsFile.empty() ? std::string() : absolutePath(options.requestsFile);
  if (!requestsFile.empty()) {
    if (auto r = createRequestsFile(requestsFile); !r) return badInput(r.error().Message());
  }

  Gateway gateway(options.script, options.keepRequestBodies);
  if (!requestsFile.empty()) {
    if (auto r = gateway.RecordTo(requestsFile); !r) return badInput(r.error().Message());
  }
  if (auto started = gateway.Start(); !started) {
    out.exitCode = kExitRunError;
    out.runError = base::Error::Wrapped("start the gateway", started.error());
    note(out.runError->Message());
    return out;
  }
  auto home = prepareHome(options.home, gateway.BaseURL(), options.script.settings);
  if (!home) return badInput(home.error().Message());
  out.home = *home;
  EnvScope env(*home);
  setenv("VORLAN_CONFIG_FILE", runConfigPath(*home).c_str(), 1);
  struct RemoveRunConfig {
    std::string path;
    ~RemoveRunConfig() { ::unlink(path.c_str()); }
  } removeRunConfig{runConfigPath(*home)};
  // Joined before the environment is put back.
  std::jthread curlAhead, encodingAhead;
  if (options.setUpAhead) {
    curlAhead = http::transport::SetUpAhead();
    encodingAhead = tokenizer::LoadAhead(config::DefaultAgentModel());
  }

  auto cfg = config::NewConfig();
  if (auto loaded = cfg->Load(); !loaded) {
    out.exitCode = kExitRunError;
    out.runError = base::Error::Wrapped("load the configuration", loaded.error());
    note(out.runError->Message());
    return out;
  }

  // The session, as the desktop opens one.
  if (!options.sessionID.empty()) {
    out.sessionID = options.sessionID;
  } else {
    auto id = checkpoint::NewNanoID();
    out.sessionID = "scripted-" + (id ? *id : std::string("run"));
  }
  base::TimePoint start = options.startTime != base::TimePoint{} ? options.startTime : base::RealClock()->Now();
  if (!options.sessionID.empty() && options.startTime == base::TimePoint{}) {
    // A session that exists goes on in its own folder, as the desktop
    // reopens a thread.
    if (const std::string stored = telemetry::sessionpersist::LookupSessionDir(out.sessionID); !stored.empty()) {
      if (auto meta = telemetry::sessionpersist::LoadMetadata(stored);
          meta && meta->TimeStarted && meta->TimeStarted->At != base::TimePoint{})
        start = meta->TimeStarted->At;
    }
  }
  out.sessionDir = agentfs::CliSessionDir(out.sessionID, start);
  context::AppContextPtr app = context::NewContext();
  app->WithSessionID(out.sessionID).WithStartTime(start).WithCWD(workspace).WithProjectRoot(workspace);
  const bool debug = options.script.settings.debugMode;
  if (debug) app->WithDebugMode(true);

  auto bus = std::make_shared<agent::EventBus>();
  BusWatcher watcher(options.script, options.onEventLine, options.onNote);
  agent::RemoveFunc unwatch =
      bus->Subscribe("scripted-run", [&watcher](const base::Context&, const agent::Event& ev) { watcher.OnEvent(ev); });
  auto engine = telemetry::sessionpersist::New(app, bus);

  std::vector<agent::Option> opts = {agent::WithAppContext(app),
                                     agent::WithEventBus(bus),
                                     agent::WithBaseURL(cfg->InferenceBaseURL()),
                                     agent::WithSkipMCP(!options.mcp),
                                     agent::WithInteractiveMode(true),
                                     agent::WithNativeToolSearch(true),
                                     agent::WithEnableTmuxInteractiveTerminal(cfg->TmuxInteractiveTerminalEnabled()),
                                     agent::WithTrajectoryMode(cfg->TrajectoryModeEnabled()),
                                     agent::WithModelCallTimings(timingsOf(options.script.settings)),
                                     agent::WithLSPDiagnosticsOnFileRead(cfg->LSPDiagnosticsOnReadEnabled()),
                                     agent::WithLSPDiagnosticsOnFileWrite(cfg->LSPDiagnosticsOnWriteEnabled())};
  if (options.script.settings.maxContextTokens > 0) {
    opts.push_back(agent::WithMaxContextTokens(options.script.settings.maxContextTokens));
  }
  if (debug) opts.push_back(agent::WithDebugMode(true));
  opts.insert(opts.end(), options.agentOptions.begin(), options.agentOptions.end());
  // The desktop's parts, with real trajectory recording for a run that
  // switches trajectory mode on.
  agent::Seams seams = agent::DefaultSeams();
  seams.trajectory = options.trajectoryFactory ? options.trajectoryFactory : trajectory::NewRecorderFactory();
  if (options.mcp && options.mcpSignIn) {
    // The desktop's MCP page signs a server in when the user asks; here a
    // refusal starts the same sign-in at once.
    std::vector<std::string> browser = options.mcpBrowser;
    seams.tools.mcp = [browser]() -> std::shared_ptr<mcp::Tool> {
      mcp::ClientTool::Options o;
      o.openSignInURL = [browser](const std::string& url) {
        return browser.empty() ? base::OpenURLInBrowser(url) : base::OpenURLWith(browser, url);
      };
      return std::make_shared<mcp::ClientTool>(std::move(o));
    };
  }
  agent::AgentPtr a = agent::NewWithSeams(seams, workspace, cfg, std::move(opts));
  watcher.SetAgent(a);
  if (options.mcp && !a->MCP().WaitStartup(kMCPStartLimit)) {
    note(fmt::format("the MCP servers had not started after {} s; the run goes on without the rest",
                     std::chrono::duration_cast<std::chrono::seconds>(kMCPStartLimit).count()));
  }
  // As on the desktop: the language servers' set is built in the
  // background from the start.
  a->LSP().Start();
  // Each sub-agent child keeps a session of its own, persisted from its bus
  // as the main one is (and so takes checkpoints of its own edits).
  struct ChildSessions {
    std::mutex mu;
    std::vector<RunOutcome::SubagentSession> list;  // guarded by mu
  };
  auto children = std::make_shared<ChildSessions>();
  a->Subagents().SetPersistFunc([children, workspace](std::shared_ptr<agent::EventBus> childBus) {
    auto childID = checkpoint::NewNanoID();
    const std::string id = "scripted-sub-" + (childID ? *childID : std::string("child"));
    const base::TimePoint at = base::RealClock()->Now();
    context::AppContextPtr childApp = context::NewContext();
    childApp->WithSessionID(id).WithStartTime(at).WithCWD(workspace).WithProjectRoot(workspace);
    auto childEngine = telemetry::sessionpersist::New(childApp, std::move(childBus));
    const std::string dir = agentfs::CliSessionDir(id, at);
    {
      std::lock_guard lock(children->mu);
      children->list.push_back({id, dir, {}});
    }
    return std::pair<std::string, std::function<void()>>{dir, [childEngine] { childEngine->Close(); }};
  });
  // As the desktop builds a thread's agent and its runner then sets the mode.
  a->SetInferenceMode(*mode);
  applyMode(a, app, *mode);

  // A checkpoint failure the agent's side keeps silent (a title amend that
  // failed, a lock on the index that never came free) reaches the listeners
  // as an "error" stream event, and fails the run.
  // The manager may outlive this call (the agent holds its adapter), so the
  // failures go to a shared list rather than to this frame.
  struct CheckpointFailures {
    std::mutex mu;
    std::vector<std::string> texts;  // guarded by mu
  };
  auto checkpointFailures = std::make_shared<CheckpointFailures>();
  checkpoint::ManagerOptions checkpointOptions;
  checkpointOptions.onError = [checkpointFailures, weakBus = std::weak_ptr(bus)](const base::Error& err) {
    const std::string text = "checkpoint: " + err.Message();
    if (auto b = weakBus.lock()) {
      agent::StreamEvent ev;
      ev.Type = agent::kStreamEventError;
      ev.Error = base::Error::Wrapped(text, err);
      b->EmitStreamEvent(base::Context::Background(), std::move(ev));
    }
    std::lock_guard lock(checkpointFailures->mu);
    checkpointFailures->texts.push_back(text);
  };
  checkpointOptions.onStep = options.onCheckpointStep;
  // The agent begins every run and announces its calls that may change
  // files: the workspace is read at the first of them.
  checkpointOptions.baselineBeforeFirstChange = true;
  auto manager = checkpoint::Manager::New(workspace, out.sessionID, out.sessionDir, checkpoint::kDefaultClientName,
                                          std::move(checkpointOptions));
  auto adapter = std::make_shared<checkpoint::Adapter>(manager);
  adapter->SetCommitNameFunc(agent::BuildCommitNamer(a));
  engine->SetFileChangeCallback(adapter->RecordFileChangeFunc());
  engine->SetFileDeletionCallback([adapter](const std::string& path) { adapter->RecordFileDeletion(path); });
  a->Checkpoints().SetStore(adapter);
  a->Checkpoints().SetEditedFilesFunc([weak = std::weak_ptr(engine)]() -> std::vector<std::string> {
    auto e = weak.lock();
    return e ? e->EditedFiles() : std::vector<std::string>{};
  });
  if (!options.sessionID.empty()) {
    // A session that exists goes on with its conversation, as the desktop
    // hands a reopened thread its saved window: the first request holds the
    // earlier items, and the saves that follow keep them.
    if (auto saved = telemetry::sessionpersist::LoadSession(out.sessionID)) a->History().LoadConversation(&*saved);
  }
  if (options.onAgent) options.onAgent(a);

  const base::Context ctx = options.ctx.value_or(base::Context::Background());
  auto [text, err] = a->RunStreaming(ctx, kMainSystemPromptID, prompt, {});
  out.finalText = text;
  out.runError = err;

  manager->WaitForAmend();
  out.checkpoints = manager->History();
  a->Subagents().KillAll();
  {
    std::lock_guard lock(children->mu);
    out.subagentSessions = children->list;
  }
  for (RunOutcome::SubagentSession& child : out.subagentSessions) {
    // The child's store as its factory made it; its history is on disk.
    // Read, not opened: a Manager would checkpoint a killed child's journal.
    if (auto history = checkpoint::ReadSessionManifest(child.sessionDir)) child.checkpoints = std::move(*history);
  }
  gateway.ReleaseHangs();
  // Closing the agent kills every shell session's process group; a command
  // still going is named, so a cut build is not taken for a finished one.
  for (const auto& [session, command] : watcher.RunningShellSessions()) {
    auto state = a->Terminal().ReadFromTerminal(session);
    if (state && state->completed) continue;
    note(fmt::format("the run ended while the command `{}` (shell session {}) was still running; it was stopped",
                     command, session));
  }
  // The desktop saves a thread whose run ended with a forced save; in debug
  // mode that save writes the transcript.
  if (debug) {
    engine->PersistNow(std::make_shared<const agent::WindowSavePayload>(a->History().SnapshotWindowSavePayload()));
  }
  a->Close();
  engine->Close();
  unwatch();

  out.requests = gateway.Log();
  out.problems = gateway.Problems();
  for (std::string& p : watcher.Problems()) out.problems.push_back(std::move(p));
  {
    std::lock_guard lock(checkpointFailures->mu);
    for (const std::string& p : checkpointFailures->texts) out.problems.push_back(p);
  }
  for (const std::string& p : out.problems) note(p);
  if (err) note("run error: " + err->Message());
  out.exitCode = (err || !out.problems.empty()) ? kExitRunError : kExitCompleted;
  return out;
}

namespace {

// refused: the paths left as the checkpoint made them, because their
// earlier content was never kept (a success) or they changed after it (a
// refusal).
std::string actionLine(const std::string& id, const base::Result<checkpoint::UndoResult>& done) {
  nlohmann::ordered_json line = {{"id", id},
                                 {"ok", done.has_value()},
                                 {"error", done ? std::string() : done.error().Message()},
                                 {"refused", done ? done->Unrestored : checkpoint::RefusedPaths(done.error())}};
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

CheckpointActionOutcome RunCheckpointAction(const CheckpointActionOptions& options) {
  CheckpointActionOutcome out;
  const bool list = options.action == CheckpointAction::kList;
  const bool undo = options.action == CheckpointAction::kUndo;
  auto fail = [&](int exitCode, const std::string& id, const std::string& why) {
    out.exitCode = exitCode;
    out.error = why;
    if (!list) out.lines.push_back(actionLine(id, base::Fail("{}", why)));
    return out;
  };
  for (const auto& [flag, dir] : {std::pair{"--workspace", options.workspace}, {"--home", options.home}}) {
    if (dir.empty()) return fail(kExitBadInput, options.target, fmt::format("{} is required", flag));
    if (auto r = checkFolder(flag, absolutePath(dir), false); !r) {
      return fail(kExitBadInput, options.target, r.error().Message());
    }
  }
  std::error_code ec;
  const std::string workspace = fs::canonical(options.workspace, ec).string();
  const std::string home = absolutePath(options.home);
  EnvScope env(home);
  const std::string sessionDir = telemetry::sessionpersist::LookupSessionDir(options.sessionID);
  if (sessionDir.empty()) {
    return fail(kExitRunError, options.target,
                fmt::format("no session {} in the home {}", options.sessionID, home));
  }
  // The checkpoints are applied in the folder the session ran in, never in
  // another one that happens to be given.
  if (auto meta = telemetry::sessionpersist::LoadMetadata(sessionDir); meta && !meta->CWD.empty()) {
    const std::string ran = fs::weakly_canonical(meta->CWD, ec).string();
    if (!ran.empty() && ran != workspace) {
      return fail(kExitRunError, options.target,
                  fmt::format("the session {} ran in {}, not in {}", options.sessionID, ran, workspace));
    }
  }
  if (!list && checkpoint::RunUnderWay(sessionDir)) {
    return fail(kExitRunError, options.target,
                undo ? checkpoint::kUndoWhileRunning : checkpoint::kRedoWhileRunning);
  }
  auto manager = checkpoint::Manager::New(workspace, options.sessionID, sessionDir, checkpoint::kDefaultClientName);
  const std::vector<checkpoint::Checkpoint> history = manager->ListCheckpoints();
  if (list) {
    for (const checkpoint::Checkpoint& cp : history) {
      nlohmann::ordered_json line = {{"id", cp.ID}, {"files", cp.Files}, {"reverted", cp.Reverted}};
      out.lines.push_back(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    return out;
  }
  std::string id = options.target;
  if (id == "last") {
    id.clear();
    for (auto it = history.rbegin(); it != history.rend() && id.empty(); ++it) {
      if (it->Reverted != undo) id = it->ID;
    }
    if (id.empty()) {
      return fail(kExitRunError, options.target,
                  undo ? "no checkpoint of the session to undo" : "no undone checkpoint of the session to redo");
    }
  }
  const base::Result<checkpoint::UndoResult> done =
      undo ? manager->RevertToCheckpoint(id) : manager->ReapplyCheckpoint(id);
  out.lines.push_back(actionLine(id, done));
  if (!done) {
    out.exitCode = kExitRunError;
    out.error = done.error().Message();
  }
  return out;
}

}  // namespace vorlan::scripted
