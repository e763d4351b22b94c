#include "scripted/run.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "agent/checkpoint_naming.h"
#include "agentfs/agentfs.h"
#include "checkpoint/manager.h"
#include "config/config.h"
#include "context/context.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;

// The first line of every configuration file this program writes; a home
// whose config.toml lacks it is someone's real home and is left alone.
constexpr const char* kConfigMarker = "# written by vorlan-scripted-run";
constexpr const char* kDefaultMode = "agent";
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

base::Result<void> writeFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Fail("create {}: {}", fs::path(path).parent_path().string(), ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return base::Fail("write {}", path);
  return base::Ok();
}

base::Result<std::string> prepareHome(const std::string& given, const std::string& baseURL) {
  std::string home = given;
  if (home.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlan-scripted-home-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp", tmpl));
    home = tmpl;
  }
  std::error_code ec;
  home = fs::absolute(home, ec).lexically_normal().string();
  const std::string dir = home + "/.vorlan";
  const std::string configPath = dir + "/config.toml";
  if (fs::exists(configPath)) {
    std::ifstream in(configPath);
    std::string first;
    std::getline(in, first);
    if (first != kConfigMarker) {
      return base::Fail("{} holds a configuration this program did not write; give a scratch folder as --home",
                        home);
    }
  }
  const std::string config = fmt::format("{}\n[inference]\nbase_url = \"{}\"\n", kConfigMarker, baseURL);
  if (auto r = writeFile(configPath, config); !r) return base::Fail(r.error());
  if (auto r = writeFile(dir + "/auth.json", R"({"token": "scripted-run-token"})"); !r) return base::Fail(r.error());
  return home;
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
      std::lock_guard lock(printMu_);
      onLine_(line ? *line : fmt::format(R"({{"type":"{}","unprintable":true}})", se.Type));
    }
    if (se.Type == agent::kStreamEventToolConfirmationNeeded) answer(se);
  }

  std::vector<std::string> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }


 private:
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
      a->SendExternalAccessConfirmation(*approve, false, std::move(paths), se.ToolCallID);
    } else {
      a->SendConfirmation(*approve, se.ToolCallID);
    }
  }

  const Script& script_;
  std::function<void(const std::string&)> onLine_;
  std::function<void(const std::string&)> onNote_;
  std::mutex printMu_;  // one line at a time from the engine's threads
  mutable std::mutex mu_;
  std::weak_ptr<agent::Agent> agent_;  // guarded by mu_
  std::vector<std::string> problems_;  // guarded by mu_
};

}  // namespace

base::Result<void> WriteRequests(const std::string& path, const std::vector<LoggedRequest>& requests) {
  std::string text;
  for (const LoggedRequest& r : requests) {
    nlohmann::ordered_json line = {{"n", r.number}, {"path", r.path}, {"answer", r.answer}, {"body", r.body}};
    text += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
  }
  return writeFile(path, text);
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
  std::string mode = !options.mode.empty() ? options.mode : options.script.mode;
  if (mode.empty()) mode = kDefaultMode;
  std::error_code ec;
  if (options.workspace.empty() || !fs::is_directory(options.workspace, ec)) {
    return badInput(fmt::format("the workspace {} is not a folder", options.workspace));
  }
  const std::string workspace = fs::canonical(options.workspace, ec).string();

  Gateway gateway(options.script);
  if (auto started = gateway.Start(); !started) {
    out.exitCode = kExitRunError;
    out.runError = base::Error::Wrapped("start the gateway", started.error());
    note(out.runError->Message());
    return out;
  }
  auto home = prepareHome(options.home, gateway.BaseURL());
  if (!home) return badInput(home.error().Message());
  out.home = *home;
  EnvScope env(*home);

  auto cfg = config::NewConfig();
  if (auto loaded = cfg->Load(); !loaded) {
    out.exitCode = kExitRunError;
    out.runError = base::Error::Wrapped("load the configuration", loaded.error());
    note(out.runError->Message());
    return out;
  }

  // The session, as the desktop opens one.
  auto id = checkpoint::NewNanoID();
  out.sessionID = "scripted-" + (id ? *id : std::string("run"));
  const base::TimePoint start = base::RealClock()->Now();
  out.sessionDir = agentfs::CliSessionDir(out.sessionID, start);
  context::AppContextPtr app = context::NewContext();
  app->WithSessionID(out.sessionID).WithStartTime(start).WithCWD(workspace).WithProjectRoot(workspace);
  app->SetMode(mode);

  auto bus = std::make_shared<agent::EventBus>();
  BusWatcher watcher(options.script, options.onEventLine, options.onNote);
  agent::RemoveFunc unwatch =
      bus->Subscribe("scripted-run", [&watcher](const base::Context&, const agent::Event& ev) { watcher.OnEvent(ev); });
  auto engine = telemetry::sessionpersist::New(app, bus);

  std::vector<agent::Option> opts = {agent::WithAppContext(app),
                                     agent::WithEventBus(bus),
                                     agent::WithBaseURL(cfg->InferenceBaseURL()),
                                     agent::WithSkipMCP(true),
                                     agent::WithInteractiveMode(true),
                                     agent::WithModelCallTimings(timingsOf(options.script.settings))};
  if (options.script.settings.maxContextTokens > 0) {
    opts.push_back(agent::WithMaxContextTokens(options.script.settings.maxContextTokens));
  }
  opts.insert(opts.end(), options.agentOptions.begin(), options.agentOptions.end());
  agent::AgentPtr a = agent::New(workspace, cfg, std::move(opts));
  watcher.SetAgent(a);
  // The desktop asks before the confirmation tools exactly in manual mode.
  if (mode == "manual") a->SetRequireConfirmation(true);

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
  auto manager = checkpoint::Manager::New(workspace, out.sessionID, out.sessionDir, checkpoint::kDefaultClientName,
                                          std::move(checkpointOptions));
  auto adapter = std::make_shared<checkpoint::Adapter>(manager);
  adapter->SetCommitNameFunc(agent::BuildCommitNamer(a));
  engine->SetFileChangeCallback(adapter->RecordFileChangeFunc());
  engine->SetFileDeletionCallback([adapter](const std::string& path) { adapter->RecordFileDeletion(path); });
  a->SetCheckpointManager(adapter);
  a->SetEditedFilesFunc([weak = std::weak_ptr(engine)]() -> std::vector<std::string> {
    auto e = weak.lock();
    return e ? e->EditedFiles() : std::vector<std::string>{};
  });
  if (options.onAgent) options.onAgent(a);

  const base::Context ctx = options.ctx.value_or(base::Context::Background());
  auto [text, err] = a->RunStreaming(ctx, kMainSystemPromptID, prompt, {});
  out.finalText = text;
  out.runError = err;

  manager->WaitForAmend();
  out.checkpoints = manager->History();
  gateway.ReleaseHangs();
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
  if (!options.requestsFile.empty()) {
    if (auto w = WriteRequests(options.requestsFile, out.requests); !w) note("requests: " + w.error().Message());
  }
  for (const std::string& p : out.problems) note(p);
  if (err) note("run error: " + err->Message());
  out.exitCode = (err || !out.problems.empty()) ? kExitRunError : kExitCompleted;
  return out;
}

}  // namespace vorlan::scripted
