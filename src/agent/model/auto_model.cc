/*
 * Turns a conversation window and a few counters into the router's two prompts, and turns the
 * router's JSON answer back into a typed decision. The route table is the shared base: the answer
 * schema takes its model enum from it, and route names are resolved against it. Decoding checks
 * only the shape of an answer, so resolving the route and clamping the effort are separate steps
 * for the caller. The table and the schema are function-local statics, built on first use and then
 * only read.
 */
#include "agent/model/auto_model.h"

#include <fmt/format.h>

#include "agent/window/window_snapshot.h"
#include "base/gostr.h"
#include "base/record_codec.h"
#include "config/catalogue.h"

namespace vorlan::agent {

namespace {

std::string lowerTrimmed(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// encoding/json's name for a value's kind in its unmarshal errors.
base::Error decodeFailure(const base::Error& cause) {
  return base::Error::Wrapped("decode auto-model router output: " + cause.Message(), cause);
}

// The two brace pairs are filled in order with the current model and its effort. The text goes
// through fmt, so a literal brace added to it would have to be doubled, and a mistake would show
// only when the prompt is built.
constexpr const char* kRouterSystemPrompt = R"(You are AutoModel, a lightweight routing controller for a coding agent.

You receive the recent conversation of the agent's session: the user's messages, the assistant's replies and the assistant's thinking. Tool calls and their outputs are left out.

Your job: decide whether the agent keeps its current model ({} with reasoning {}) or switches to a route that suits the work better.

Available routes, from cheapest to most capable:

| route | capability tier | price tier |
|---|---|---|
| gemini-3-flash-preview | fast / light | 0.25x |
| glm | fast / light | 0.25x |
| bastion | fast / light | 0.5x |
| gpt-5.4-mini | mid | 0.5x |
| kimi | mid | 0.5x |
| gemini-3.1-pro | frontier | 1x |
| gpt-5.4 | frontier | 1x |
| sonnet | frontier / UI | 2x |
| gpt-5.5 | strongest | 2x |

Routing policy:
- Use the fast routes (gemini-3-flash-preview, glm, bastion) for simple retrieval, narrow questions and obvious next steps.
- Use gpt-5.4-mini or kimi for moderate reasoning or multi-step planning.
- Use gpt-5.4 for strong reasoning that does not justify the premium tier.
- Use gpt-5.5 for long-horizon work, sustained multi-file implementation, complex refactors, ambiguity, tricky debugging, architectural choices and unclear next steps.
- Use sonnet for frontend UI and visual design work, always with reasoning_effort adaptive.
- Use gemini-3.1-pro as an alternative frontier model when the current model seems stuck or a second perspective would help.
- When a frontier model struggles, move across frontier models: from gpt-5.5 first to gemini-3.1-pro, or to sonnet for design-heavy work.
- Raise reasoning_effort from medium to high to xhigh as ambiguity or the error rate grows; keep it low for simple lookups.
- Prefer keep when the current model fits the work, to avoid thrashing between models.

Answer with action keep when no change is needed; otherwise answer with action switch, the target model and its reasoning_effort.)";

// The six placeholders are positional and must stay in the order of the arguments in
// autoModelRouterUserPrompt.
constexpr const char* kRouterUserPrompt = R"(## Context

current_model: {}
current_reasoning: {}
tool_calls_since_user: {}
consecutive_errors: {}
trigger: {}

---

{})";

}  // namespace

const std::vector<autoModelRoute>& autoModelRoutes() {
  static const std::vector<autoModelRoute> kRoutes = [] {
    // Each row is a route name and its model; the selection id is derived, so kimi gives
    // "vorlan:kimi-k2.5". Names must be lower case here, since resolveAutoModelRoute lowers only
    // the name it is asked for.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"gpt-5.5", "gpt-5.5"},
        {"gpt-5.4", "gpt-5.4"},
        {"kimi", "kimi-k2.5"},
        {"glm", "glm-5.1"},
        {"sonnet", "claude-sonnet-4-6-1m"},
        {"gemini-3.1-pro", "gemini-3.1-pro"},
        {"gpt-5.4-mini", "gpt-5.4-mini"},
        {"gemini-3-flash-preview", "gemini-3-flash-preview"},
        {"bastion", "vexil-bastion"},
    };
    std::vector<autoModelRoute> out;
    for (const auto& [name, model] : rows) out.push_back({name, model, std::string("vorlan:") + model});
    return out;
  }();
  return kRoutes;
}

std::optional<autoModelRoute> resolveAutoModelRoute(std::string_view name) {
  const std::string key = lowerTrimmed(name);
  for (const autoModelRoute& route : autoModelRoutes()) {
    if (route.friendlyName == key) return route;
  }
  return std::nullopt;
}

base::Result<autoModelDecision> decodeAutoModelDecision(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(decodeFailure(parsed.error()));
  // Valid JSON of another kind, such as ["keep"], gets past the parser and is turned away here,
  // before the field reader needs an object.
  if (!parsed->is_object()) {
    return base::Fail(
        decodeFailure(base::UnmarshalValueError(base::GoJSONKind(*parsed), "agent.autoModelDecision")));
  }
  // Only the types are checked: {} decodes to three empty strings, and an unknown action or route
  // name comes through unchanged.
  autoModelDecision out;
  auto read = base::codec::Reader(*parsed, "autoModelDecision")
                  .Str("action", &out.Action)
                  .Str("model", &out.Model)
                  .Str("reasoning_effort", &out.ReasoningEffort)
                  .Done();
  if (!read) return base::Fail(decodeFailure(read.error()));
  return out;
}

const base::OrderedJson& autoModelRouterSchema() {
  static const base::OrderedJson kSchema = [] {
    auto property = [](std::vector<std::string> values, const char* description) {
      base::OrderedJson p = base::OrderedJson::object();
      p["type"] = "string";
      p["enum"] = values;
      p["description"] = description;
      return p;
    };
    std::vector<std::string> routes;
    // Taken from the route table, so a new row is offered to the router without a change here. The
    // system prompt lists its routes by hand and has to be edited along with it.
    for (const autoModelRoute& r : autoModelRoutes()) routes.push_back(r.friendlyName);
    base::OrderedJson schema = base::OrderedJson::object();
    schema["type"] = "object";
    schema["properties"] = base::OrderedJson::object();
    schema["properties"]["action"] =
        property({"keep", "switch"}, "keep = current model is already optimal; switch = change to the specified model.");
    schema["properties"]["model"] = property(routes, "Target route name. Required when action=switch.");
    schema["properties"]["reasoning_effort"] =
        property({"none", "adaptive", "low", "medium", "high", "xhigh"},
                 "Reasoning effort to apply. Required when action=switch. When model=sonnet, always use adaptive.");
    // Only action is required, because a keep answer has no use for the other two; that a switch
    // needs them is said only in their descriptions.
    schema["required"] = {"action"};
    schema["additionalProperties"] = false;
    return schema;
  }();
  return kSchema;
}

std::string autoModelRouterSystemPrompt(const autoModelRouterInput& input) {
  return base::TrimSpace(fmt::format(fmt::runtime(kRouterSystemPrompt), input.CurrentModel, input.CurrentReasoning));
}

std::string autoModelRouterUserPrompt(const autoModelRouterInput& input) {
  // fmt does not scan inserted values again, so braces in the conversation text are harmless. With
  // an empty window the trim leaves the message ending in "---".
  return base::TrimSpace(fmt::format(fmt::runtime(kRouterUserPrompt), input.CurrentModel, input.CurrentReasoning,
                                     input.ToolCallsSinceUser, input.ConsecutiveErrors, input.Trigger,
                                     input.ConversationWindow));
}

bool isAutoModelSonnetModel(std::string_view model) {
  return lowerTrimmed(model).find("claude-sonnet") != std::string::npos;
}

std::string clampAutoModelReasoning(std::string_view model, std::string_view effort) {
  // The comparison is exact, with no trimming or lowering, so "High" counts as unknown and becomes
  // "medium". The checks below then see only the six known efforts.
  if (effort != "none" && effort != "low" && effort != "medium" && effort != "high" && effort != "xhigh" &&
      effort != "adaptive") {
    return "medium";
  }
  if (effort == "adaptive" && !config::SupportsAdaptiveReasoning(model)) return "high";
  if (effort == "xhigh" && !config::SupportsXHighReasoning(model)) return "high";
  return std::string(effort);
}

std::string formatAutoModelWindow(const Window& window) {
  std::string out;
  for (const WindowItem& item : window) {
    auto parsed = item.Object();
    if (!parsed || !parsed->is_object()) continue;
    const std::string& type = item.Type();
    const std::string& role = item.Role();
    // Dropped by role as well as by type, since a system or developer item may be a plain message.
    if (role == "system" || role == "developer" || type == "function_call" || type == "function_call_output") {
      continue;
    }
    // Handled before the role checks at the end, because a reasoning item need not carry a role
    // and would otherwise add nothing.
    if (type == "reasoning") {
      std::string text = base::TrimSpace(extractReasoningText(*parsed));
      if (!text.empty()) out += "## Thinking\n\n" + text + "\n\n";
      continue;
    }
    // An empty type is let through because a message may come in the short form with only role and
    // content. Other typed items, such as web_search_call, stop here.
    if (!type.empty() && type != "message" && type != "output_message") continue;
    auto content = parsed->find("content");
    std::string text = content == parsed->end() ? "" : base::TrimSpace(extractContentText(*content));
    if (text.empty()) continue;
    // A message with another role, such as "tool", matches neither line and leaves no section.
    if (role == "user") out += "## User\n\n" + text + "\n\n";
    if (role == "assistant") out += "## Assistant\n\n" + text + "\n\n";
  }
  return base::TrimSpace(out);
}

}  // namespace vorlan::agent
