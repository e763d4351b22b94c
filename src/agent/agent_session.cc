// Session title, snapshots, terminal pass-through and the small controls of
// the record.
#include <algorithm>

#include "agent/agent.h"
#include "agent/agent_terminal.h"
#include "agent/agent_session.h"
#include "agent/attached_files.h"
#include "agent/events/secret_redaction.h"
#include "agent/session_title.h"
#include "agent/events/stream_emit.h"
#include "agent/window/window_items.h"
#include "base/json.h"
#include "base/gostr.h"
#include "http/client.h"
#include "prompts/commit_naming.h"
#include "tools/capabilities.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {
namespace {

const base::Error kTerminalNotInitialized("terminal tool not initialized");

bool isTerminalStreamType(std::string_view type) {
  return type == kStreamEventTerminalLabel || type == kStreamEventTerminalAppend ||
         type == kStreamEventTerminalSummary || type == kStreamEventTerminalRespawned;
}

}  // namespace

// ---- read accessors ----

std::string Agent::TokenizerEncoding() const {
  if (!tokenizer) return "none";
  if (tokenizer->UseFallback() || tokenizer::EncodingForModel(model).empty()) {
    return std::string(tokenizer::kFallbackEncodingName);
  }
  return tokenizer->EncodingName();
}

std::string Agent::InferenceBaseURL() const { return base::TrimSpace(baseURL); }

std::string Agent::LastAssistantText() const {
  for (auto it = window.rbegin(); it != window.rend(); ++it) {
    if (!isAssistantMessageItem(*it)) continue;
    std::string text = base::TrimSpace(messageContentFromItem(*it));
    if (!text.empty()) return text;
  }
  return "";
}

std::string Agent::PreviousResponseID() const { return base::TrimSpace(previousResponseID); }

std::string Agent::APIEndpoint() const {
  if (appContext) {
    std::string endpoint = base::TrimSpace(appContext->APIEndpoint());
    if (!endpoint.empty()) return endpoint;
  }
  return cfg ? cfg->APIBaseURL() : std::string();
}

// ---- title ----

std::string Agent::SessionTitle() {
  std::lock_guard lock(sessionTitleMu);
  return sessionTitle;
}

void Agent::SetSessionTitle(const std::string& title) {
  {
    std::lock_guard lock(sessionTitleMu);
    sessionTitleChosen = true;
  }
  setSessionTitle(base::TrimSpace(title));
}

void Agent::applyGeneratedSessionTitle(const base::Context& ctx, const std::string& prompt) {
  const std::string title = generateSessionTitle(ctx, prompt);
  {
    std::lock_guard lock(sessionTitleMu);
    if (sessionTitleChosen) return;
  }
  setSessionTitle(title);
}

void Agent::setSessionTitle(const std::string& title) {
  {
    std::lock_guard lock(sessionTitleMu);
    sessionTitle = title;
  }
  // Announced outside the lock so a listener may read the title back.
  if (auto bus = EventBus()) bus->EmitSessionTitleUpdated(base::Context::Background(), title);
}

std::string Agent::generateSessionTitle(const base::Context& ctx, const std::string& prompt) {
  // The user's own words name the session, not the list of files they
  // attached (a message of files alone is named after them).
  const AttachedText said = SplitAttachedFiles(prompt);
  std::string trimmed = base::TrimSpace(said.text);
  if (trimmed.empty()) {
    for (const std::string& file : said.files) trimmed += (trimmed.empty() ? "" : ", ") + base::PathBase(file);
  }
  if (trimmed.empty()) return "";
  // The entry's typed render; an injected renderer gets the same record as
  // its variables map.
  base::Result<std::string> rendered = std::string();
  if (sessionTitleRenderer) {
    base::OrderedJson vars = base::OrderedJson::object();
    vars["userPrompt"] = trimmed;
    rendered = sessionTitleRenderer("sessionNaming", vars);
  } else {
    rendered = prompts::sessionNaming::Render({trimmed});
  }
  if (rendered && sessionTitleGenerator) {
    auto title = sessionTitleGenerator(ctx, base::TrimSpace(*rendered), trimmed);
    if (title && !base::TrimSpace(*title).empty()) return truncateTitle(*title, kSessionTitleMaxChars);
  }
  // Any failure names the session after its first prompt; nothing is reported.
  return truncateTitle(trimmed, kSessionTitleMaxChars);
}

// ---- snapshots ----

WindowSavePayload Agent::SnapshotWindowSavePayload() { return buildWindowSavePayload(turns); }

WindowSavePayload Agent::buildWindowSavePayload(int64_t turn) {
  const bool previousIDsInForce = statefulResponsesEnabled && !disablePreviousResponseID;
  WindowSavePayload p;
  p.Turn = turn;
  p.TurnsSinceCompaction = turns;
  p.Model = model;
  p.ModelSelectionID = modelSelectionID;
  p.InPlanMode = inPlanMode;
  p.SystemPromptID = currentSystemPromptID;
  p.SessionTitle = givenSecrets->Redact(base::TrimSpace(SessionTitle()));
  p.PlanContent = givenSecrets->Redact(GetPlanContent());
  if (auto* plan = dynamic_cast<planmode::PlanStateTool*>(planningTool.get())) p.CurrentPlanFile = plan->CurrentPlanFile();
  if (previousIDsInForce) {
    p.PreviousResponseID = previousResponseID;
    p.ServerSyncedWindowSize = serverSyncedWindowSize;
  }
  p.PreviousResponseIDBeforeSnapshot = previousResponseIDBeforeSnapshot;
  p.LoadedToolNames = currentLoadedToolNames();
  p.ContextTokens = lastContextTokens.load(std::memory_order_relaxed);
  // A new list of the same shared items, but for the secrets a user gave.
  p.Window = redactRequestedSecrets(window, *givenSecrets);
  return p;
}

base::Result<std::string> Agent::SnapshotWindow() const {
  const Window copy = window;
  std::string out = "[";
  for (size_t i = 0; i < copy.size(); ++i) {
    if (!copy[i].Readable()) return base::Fail("snapshot window: item {} is not a JSON object", i);
    if (i > 0) out += ',';
    out += copy[i].JSON();
  }
  out += ']';
  return out;
}

// ---- small controls ----

void Agent::SetSubmitter(const std::string& value) { submitter = base::TrimSpace(value); }

void Agent::SetInferenceMode(const std::string& mode) {
  inferenceMode = base::TrimSpace(mode);
  if (inferenceMode == "swarm" && !resilientMode) {
    resilientMode = true;
    resilienceConfig = DefaultResilienceConfig();
    models.Settings().rateLimit = ResilientRateLimitConfig();
  }
  if (auto* sub = dynamic_cast<tools::SubagentModeTool*>(subagentTool.get())) sub->SetMode(inferenceMode);
}

void Agent::ForceNoToolsNextTurn() {
  std::lock_guard lock(forceNoToolsMu);
  forceNoToolsOnce = true;
}

bool Agent::consumeForceNoTools() {
  std::lock_guard lock(forceNoToolsMu);
  return std::exchange(forceNoToolsOnce, false);
}

base::Result<void> Agent::CloseTrajectory() {
  if (auto* closable = dynamic_cast<ClosableTrajectoryRecorder*>(trajectoryRecorder.get())) return closable->Close();
  return base::Ok();
}

base::Result<std::string> Agent::GetMemoryManagementURL(const std::string& projectID) {
  if (!httpClient) return base::Fail("http client not available");
  const std::string token = cfg && cfg->Properties ? base::TrimSpace(cfg->Properties->Auth.Token) : std::string();
  return http::GetMemoryManagementURL(baseURL, token, projectID);
}

std::pair<std::string, std::optional<base::Error>> Agent::Run(const base::Context& ctx,
                                                              const std::string& systemPromptID,
                                                              const std::string& prompt,
                                                              const std::vector<std::string>& images) {
  return RunStreaming(ctx, systemPromptID, prompt, images);
}

// ---- terminal pass-through ----

base::Result<void> Agent::WriteToTerminal(const std::string& sessionID, const std::string& bytes) {
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  auto* pass = dynamic_cast<tools::TerminalPassThroughTool*>(terminalTool.get());
  if (!pass) return base::Fail("terminal tool has no pass-through");
  return pass->WriteToTerminal(sessionID, bytes);
}

base::Result<tools::TerminalOutput> Agent::ReadFromTerminal(const std::string& sessionID) {
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  auto* pass = dynamic_cast<tools::TerminalPassThroughTool*>(terminalTool.get());
  if (!pass) return base::Fail("terminal tool has no pass-through");
  return pass->ReadFromTerminal(sessionID);
}

base::Result<void> Agent::ResizeTerminal(const std::string& sessionID, int cols, int rows) {
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  auto* pass = dynamic_cast<tools::TerminalPassThroughTool*>(terminalTool.get());
  if (!pass) return base::Fail("terminal tool has no pass-through");
  return pass->ResizeTerminal(sessionID, cols, rows);
}

base::Result<void> Agent::KillTerminal(const std::string& sessionID) {
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  auto result = terminalTool->Exec("shell_kill", tools::Json{{"session_id", sessionID}});
  if (!result) return std::unexpected(result.error());
  return base::Ok();
}

tools::StreamCallback Agent::terminalStreamCallback() {
  // The terminal tool outlives no agent, but its pumps may still run while
  // the agent is being released: hold it weakly.
  std::weak_ptr<Agent> weak = weak_from_this();
  return [weak](const tools::ToolStreamEvent& in) {
    if (!isTerminalStreamType(in.Type)) return;
    auto self = weak.lock();
    if (!self) return;
    StreamEvent ev;
    ev.Type = in.Type;
    ev.TerminalStreamID = in.TerminalStreamID;
    ev.TerminalLabel = in.TerminalLabel;
    ev.TerminalOutput = in.TerminalOutput;
    ev.TerminalExitCode = in.TerminalExitCode;
    auto bus = self->EventBus();
    emitStreamEvent(StreamPublisher{bus.get(), self->appContext.get(), nullptr}, std::move(ev));
  };
}

base::Result<std::string> Agent::startBackgroundTerminal(const std::string& command) {
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  if (auto* streaming = dynamic_cast<tools::StreamingTool*>(terminalTool.get())) {
    streaming->SetStreamCallback(terminalStreamCallback());
  }
  tools::Json args{{"command", command}, {"run_in_background", true}};
  // The panel's shell belongs to the user, not to the model call that last
  // set the tool's context: it starts on the background context, so a
  // cancelled turn leaves it running.
  auto* family = dynamic_cast<TerminalFamily*>(terminalTool.get());
  auto result = family ? family->terminal()->ExecWithContext(base::Context::Background(), "shell", std::move(args))
                       : terminalTool->Exec("shell", std::move(args));
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) return base::Fail("unexpected shell result type");
  auto it = result->find("session_id");
  if (it == result->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

base::Result<std::string> Agent::StartTerminalCommand(const std::string& command) {
  return startBackgroundTerminal(command);
}

base::Result<std::string> Agent::StartInteractiveTerminal() { return startBackgroundTerminal("exec $SHELL -i"); }

// ---- memory snippets and todo status ----

void Agent::setPendingMemorySnippets(const std::string& text) {
  std::lock_guard lock(pendingMemorySnippetsMu);
  pendingMemorySnippets = text;
}

std::string Agent::consumePendingMemorySnippets() {
  std::lock_guard lock(pendingMemorySnippetsMu);
  return std::exchange(pendingMemorySnippets, std::string());
}

// A blank recall result must not wipe snippets an earlier query found.
void Agent::setPendingPromptMemorySnippets(const std::string& text) {
  if (base::TrimSpace(text).empty()) return;
  std::lock_guard lock(pendingPromptMemorySnippetsMu);
  pendingPromptMemorySnippets = text;
}

std::string Agent::consumePendingPromptMemorySnippets() {
  std::lock_guard lock(pendingPromptMemorySnippetsMu);
  return std::exchange(pendingPromptMemorySnippets, std::string());
}

std::string Agent::currentTodoStatus() {
  auto* todo = dynamic_cast<tools::TodoListTool*>(todoTool.get());
  if (!todo) return "";
  const base::Json list = todo->TodoListJSON();
  auto items = list.find("items");
  if (!list.is_object() || items == list.end() || !items->is_array() || items->empty()) return "";
  auto text = base::MarshalGo(list);
  return text ? *text : std::string();
}

}  // namespace vorlan::agent
