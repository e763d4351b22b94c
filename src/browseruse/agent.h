// The browser-use agent: one browser task carried out by a model over a
// BrowserSession, step after step, until the model finishes, stops choosing
// actions or the step budget is spent.
//
// Two loops. The JSON step loop (the default) sends every step a system
// prompt and a freshly built state message (the whole step history and the
// current page) and reads the model's answer as a JSON object naming the
// step's actions. The function-call loop (useToolCalls) offers the actions as
// function tools, chains requests by the previous response's id and sends
// only the outputs of the calls just made. Every model call is one
// non-streaming Responses request through responses::Client.
//
// The package, from the wire up: the DevTools client (cdp.h) and the
// picture of targets and sessions (session_manager.h), one browser's
// connection (browser_session.h; its socket found through
// devtools_version.h), pages, elements and the pointer (page.h), the page
// state the step loop reads (browser_state.h), the 23 actions the model is
// offered (tools.h) and their executor (actions.h), the scratch folder
// (filesystem.h), how dialogs and downloads are answered and told
// (dialogs.h, downloads.h), and the managed Chromium that tools/browser and
// the browser sub-agent share (managed_chrome.h). This file is the agent:
// agent.cc builds it and runs both loops, agent_output.cc reads its answers
// and chooses its prompt (browseruse/prompts). Tests start a headless
// Chromium (chromium_fixture.h) or a scripted endpoint (fake_browser.h).
//
// Threads: a run executes on the caller's thread; an agent holds no lock and
// is used by one thread at a time. The session is borrowed: the caller owns
// it, may reuse it for later tasks and must keep it alive during Run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "browseruse/actions.h"
#include "browseruse/browser_session.h"
#include "responses/responses.h"
#include "tools/tool.h"

namespace vorlan::browseruse {

// "default", "flash" or "no_thinking"; empty counts as "default".
using PromptStyle = std::string;
inline constexpr const char* kPromptStyleDefault = "default";
inline constexpr const char* kPromptStyleFlash = "flash";
inline constexpr const char* kPromptStyleNoThinking = "no_thinking";

inline constexpr const char* kDefaultAgentModel = "gpt-4.1-mini";
inline constexpr const char* kMaxStepsReached = "max steps reached";

// Receives every log entry, one formatted message at a time.
using Logger = std::function<void(const std::string&)>;
// A logger writing to standard output, each line led by the local
// "YYYY/MM/DD HH:MM:SS ".
Logger StdoutLogger();

// One action the model chose: its name and its parameters (an object).
struct Action {
  std::string Name;
  base::Json Parameters = base::Json::object();
};

// The model's answer of one JSON step.
struct AgentOutput {
  std::string Thinking;
  std::string EvaluationPreviousGoal;
  std::string Memory;
  std::string NextGoal;
  std::vector<Action> Actions;
};

// One answered step of the JSON loop.
struct stepRecord {
  int Step = 0;
  std::string Evaluation;
  std::string Memory;
  std::string NextGoal;
  std::vector<std::string> ActionOutput;  // the step's result lines
};

struct functionCall {
  std::string Name;
  std::string Arguments;  // JSON text
  std::string CallID;
};

struct AgentSettings {
  std::string task;
  std::string model;                                 // "" : kDefaultAgentModel
  BrowserSession* session = nullptr;                 // borrowed
  std::shared_ptr<const responses::Client> client;   // null: one from OPENAI_API_KEY
  std::vector<tools::ToolDefinition> tools;          // empty: DefaultTools()
  int maxSteps = 0;                                  // <= 0 : 10
  int maxActionsPerStep = 0;                         // <= 0 : 1
  std::string systemPrompt;                          // "" : SystemPrompt(...)
  PromptStyle promptStyle;
  bool useToolCalls = false;
  std::string useVision;                             // "always", "auto" (""), other: never
  bool logRequests = false;
  bool logResponses = false;
  std::optional<responses::ReasoningConfig> reasoning;
  Logger logger;                                     // null: StdoutLogger()
};

class Agent {
 public:
  // The final text, or the error that ended the run.
  base::Result<std::string> Run(const base::Context& ctx);

  // The steps below are public for the tests; callers use Run.

  // The outcome of a loop: the text so far and, when it failed, the error.
  struct LoopOutcome {
    std::string text;
    std::optional<base::Error> err;
  };
  LoopOutcome runBrowserUse(const base::Context& ctx);
  LoopOutcome runToolCalls(const base::Context& ctx);
  std::string executeToolCall(const base::Context& ctx, const std::string& name, const std::string& arguments,
                              const std::string& callID);
  // The state message of step (from 0); screenshot: one was taken this step.
  std::string buildStateMessage(int step, bool screenshot) const;

  void logRequest(const responses::CreateRequest& request, bool firstStep) const;
  void logResponse(const responses::Response& response) const;
  void logBrowserUseRequest(const std::string& stateMessage) const;
  void logBrowserUseResponse(const std::string& answer, const std::vector<Action>& actions) const;
  void logBrowserUseToolResults(const std::vector<std::string>& names, const std::vector<std::string>& lines) const;

  std::string task;
  std::string model;
  BrowserSession* session = nullptr;
  std::shared_ptr<const responses::Client> client;
  std::vector<tools::ToolDefinition> tools;
  int maxSteps = 0;
  int maxActionsPerStep = 0;
  std::string systemPrompt;
  PromptStyle promptStyle;
  bool useToolCalls = false;
  std::string useVision;
  std::optional<responses::ReasoningConfig> reasoning;
  bool logRequests = false;
  bool logResponses = false;
  Logger logger;
  std::vector<stepRecord> history;
  std::string lastReadState;
  // How the actions sleep (the wait action); null sleeps for real.
  Sleeper sleeper;
};

// Fails "task required", "browser session required", "OPENAI_API_KEY is
// required"; fills the defaults of every other setting.
base::Result<std::unique_ptr<Agent>> NewAgent(AgentSettings settings);

// ---- the helpers of the loops ----

// What the function-call loop sends back for one call: sorted compact JSON
// with "text" (cut at 2000 bytes), "screenshot", "screenshot_length" and
// "error" (the call error in place of the action's).
std::string formatToolOutput(const std::optional<base::Error>& callErr, const ActionResult& result);
// The "output_text" and "refusal" texts of every message item, joined.
std::string extractOutputText(const std::vector<responses::OutputItem>& output);
std::vector<functionCall> extractFunctionCalls(const std::vector<responses::OutputItem>& output);
// The name of each tool; a hosted tool by its type word, else "unknown".
std::vector<std::string> toolNames(const std::vector<std::string>& toolsJSON);
// One summary per function-call output item of the input.
base::Json summarizeToolOutputs(const std::vector<std::string>& input);
// A copy for the log: texts cut to limit (when above 0) plus
// "...<truncated>", lists beyond 10 items cut to 10 plus "...truncated".
base::Json truncateParams(const base::Json& params, int limit);
// text when it is at most limit bytes, else its longest prefix that ends on
// a character boundary within limit, followed by "...<truncated>".
std::string truncateText(std::string_view text, size_t limit);

// ---- reading answers, the state message, prompts ----

AgentOutput parseAgentOutput(std::string_view answer);
base::Result<AgentOutput> parseAgentOutputJSON(std::string_view text);
std::string extractJSON(std::string_view text);
std::string findBalancedJSONObject(std::string_view text);
std::string balanceJSONDelimiters(std::string_view text);

bool DetectBrowserUseModel(std::string_view model);
bool DetectAnthropicModel(std::string_view model);
bool DetectAnthropic45Model(std::string_view model);
std::string selectPromptName(const PromptStyle& style, bool anthropic, bool browserUse, std::string_view model);
base::Result<std::string> SystemPrompt(const PromptStyle& style, int maxActions, bool anthropic, bool browserUse,
                                       std::string_view model);

}  // namespace vorlan::browseruse
