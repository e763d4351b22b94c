#include <fmt/format.h>

#include "tools/args.h"
#include "tools/error_text.h"
#include "tools/browseruse/browseruse.h"

namespace vorlan::tools::browseruse {
namespace {

struct actionArgs {
  std::string Action;
  std::string URL;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("action", &actionArgs::Action), Arg("url,optional", &actionArgs::URL));
};

struct screenshotArgs {
  std::string Prompt;
  std::string URL;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("prompt", &screenshotArgs::Prompt), Arg("url,optional", &screenshotArgs::URL));
};

constexpr const char* kURLHelp = "Optional URL to start from. If provided, the subagent will navigate here first.";

Json stringParam(const std::string& description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json objectSchema(Json properties, const char* required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", Json::array({required})},
              {"additionalProperties", false}};
}

ToolDefinition definition(const char* name, const char* description, const Json& parameters) {
  ToolDefinition def;
  def.name = name;
  def.description = description;
  def.parameters = parameters;
  def.strict = false;
  return def;
}

const Json& screenshotSchema() {
  static const Json schema = objectSchema(
      Json{{"prompt", stringParam("Description of what you want to see in the screenshot. Be specific about the "
                                  "content, page, or UI element you want captured.")},
           {"url", stringParam(kURLHelp)}},
      "prompt");
  return schema;
}

const Json& actionSchema() {
  static const Json schema = objectSchema(
      Json{{"action", stringParam("Description of the browser action to perform. Examples: 'Search for Python "
                                  "tutorials on a search engine', 'Fill out the contact form on example.com', "
                                  "'Check the price of a product on its manufacturer website'")},
           {"url", stringParam(kURLHelp)}},
      "action");
  return schema;
}

// Built with the program, not on the first call.
[[maybe_unused]] const bool kSchemasBuilt = (screenshotSchema(), actionSchema(), true);

bool isBusy(const std::string& status) { return status == "running" || status == "pending"; }

std::string navigateLine(std::string_view url) {
  return url.empty() ? std::string() : fmt::format("Start by navigating to: {}\n", url);
}

}  // namespace

std::string BrowserActionTask(std::string_view action, std::string_view url) {
  std::string task = "Perform the following browser action:\n\n";
  task += action;
  task += "\n\n";
  task += navigateLine(url);
  task += "\nUse the browser automation tools to complete this task.";
  task += "\nYou can navigate, click, type, scroll, and interact with web pages.";
  task += "\nProvide a clear summary of what you accomplished.";
  return task;
}

std::string BrowserScreenshotTask(std::string_view prompt, std::string_view url) {
  std::string task = "Take a screenshot of a web page based on the following description:\n\n";
  task += prompt;
  task += "\n\n";
  task += navigateLine(url);
  task += "\nUse the browser tools to:";
  task += "\n1. Navigate to the appropriate URL if needed";
  task += "\n2. Wait for the page to fully load";
  task += "\n3. Scroll or interact as needed to find the content described";
  task += "\n4. Take a screenshot using screenshot_browser";
  task += "\n5. Return the base64-encoded screenshot data";
  return task;
}

std::shared_ptr<Tool> New(std::shared_ptr<SubagentManager> manager) {
  return std::make_shared<Tool>(std::move(manager));
}

std::vector<ToolDefinition> Tool::Definitions() {
  return {definition(kBrowserScreenshot,
                     "Spawn a browser automation subagent to take a screenshot based on a description. The "
                     "subagent will navigate, find the content, and capture the screenshot for you.",
                     screenshotSchema()),
          definition(kBrowserAction,
                     "Spawn a browser automation subagent to perform an action on the web. The subagent will "
                     "autonomously navigate and interact with web pages to complete the task.",
                     actionSchema())};
}

bool Tool::Has(const std::string& name) { return name == kBrowserAction || name == kBrowserScreenshot; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  base::Result<Json> out = name == kBrowserAction       ? execBrowserAction(args)
                           : name == kBrowserScreenshot ? execBrowserScreenshot(args)
                                                        : base::Fail("unknown tool: {}", QuoteArg(name));
  // A sub-agent's error message can be a whole page of its output.
  if (!out) return base::Fail(CapToolError(out.error()));
  return out;
}

std::string Tool::LastBrowserAgentID() const {
  std::lock_guard lock(mu_);
  return lastBrowserAgentID_;
}

base::Result<Tool::Ran> Tool::runBrowserSubagent(const std::string& task) {
  if (!subagentMgr_) return base::Fail("subagent manager not configured");
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = lastBrowserAgentID_;
  }
  if (id.empty()) {
    if (auto found = subagentMgr_->FindLatestReusableSubagent(kBrowserSubagentType); found && !found->empty()) {
      id = *found;
      std::lock_guard lock(mu_);
      lastBrowserAgentID_ = id;
    }
  }
  // The run outlives the caller's turn: no caller's context reaches it.
  const base::Context own = base::Context::Background();
  if (!id.empty()) {
    if (auto instance = subagentMgr_->GetSubagent(id); !instance) {
      std::lock_guard lock(mu_);
      if (lastBrowserAgentID_ == id) lastBrowserAgentID_.clear();
    } else if (isBusy(instance->Status)) {
      // Handing the task to nobody would lose it; the model can wait and ask
      // again.
      return base::Fail("browser subagent {} is busy (status: {})", id, instance->Status);
    } else if (auto continued = subagentMgr_->ContinueSubagent(own, id, task)) {
      return Ran{id, std::move(*continued)};
    }
    // A sub-agent that takes no follow-up is passed over for a new one.
  }
  auto started = subagentMgr_->StartSubagent(own, task, kBrowserSubagentType, /*run_in_background=*/false,
                                             /*read_only=*/true, {}, "", "");
  if (!started) return base::Fail(started.error());
  if (!started->AgentID.empty()) {
    std::lock_guard lock(mu_);
    lastBrowserAgentID_ = started->AgentID;
  }
  return Ran{started->AgentID, std::move(started->Payload)};
}

namespace {

Json startedResult(const std::string& id) {
  return Json{{"agent_id", id}, {"status", "started"}, {"message", "Browser subagent started in background"}};
}

}  // namespace

base::Result<Json> Tool::execBrowserAction(const Json& args) {
  actionArgs a;
  if (auto decoded = UnmarshalArgs(args, &a); !decoded) return base::Fail(decoded.error());
  auto ran = runBrowserSubagent(BrowserActionTask(a.Action, a.URL));
  if (!ran) return base::Fail(base::Error("failed to start browser subagent", ran.error()));
  if (!ran->payload) return startedResult(ran->id);
  const subagent::SubagentCompletionPayload& p = *ran->payload;
  if (!p.Success) return base::Fail("browser subagent failed: {}", p.ErrorMessage);
  return Json{{"agent_id", p.AgentID},       {"success", true},
              {"result", p.OutputText},      {"files_read", p.FilesRead},
              {"tool_calls", p.ToolCallsCount}, {"tokens_used", p.TokensUsed}};
}

base::Result<Json> Tool::execBrowserScreenshot(const Json& args) {
  screenshotArgs a;
  if (auto decoded = UnmarshalArgs(args, &a); !decoded) return base::Fail(decoded.error());
  auto ran = runBrowserSubagent(BrowserScreenshotTask(a.Prompt, a.URL));
  if (!ran) return base::Fail(base::Error("failed to start browser subagent", ran.error()));
  if (!ran->payload) return startedResult(ran->id);
  const subagent::SubagentCompletionPayload& p = *ran->payload;
  if (!p.Success) return base::Fail("browser subagent failed: {}", p.ErrorMessage);
  return Json{{"agent_id", p.AgentID},
              {"success", true},
              {"result", p.OutputText},
              {"screenshot", extractScreenshotFromOutput(p.OutputText)},
              {"tool_calls", p.ToolCallsCount},
              {"tokens_used", p.TokensUsed}};
}

}  // namespace vorlan::tools::browseruse
