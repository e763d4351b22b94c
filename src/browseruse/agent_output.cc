// Reading the model's answers, the state message of a JSON step and the
// choice of system prompt (agent.h).
#include <fmt/format.h>

#include <optional>

#include "base/gostr.h"
#include "base/record_codec.h"
#include "browseruse/agent.h"
#include "browseruse/prompts/prompts.h"

namespace vorlan::browseruse {
namespace {

constexpr size_t kStateContentLimit = 2000;

// Both sides are lowered, so neither argument needs a particular case. An empty needle would match
// every haystack.
bool containsFold(std::string_view haystack, std::string_view needle) {
  return base::ToLowerASCII(haystack).find(base::ToLowerASCII(needle)) != std::string::npos;
}

// The member named key: exactly, else regardless of case.
const base::OrderedJson* member(const base::OrderedJson& obj, std::string_view key) {
  // The exact name wins wherever it stands in the object: with "MEMORY" written before "memory",
  // the second one is returned.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Only the object's key is lowered here, so callers must pass key in lower case or this pass
  // finds nothing.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::ToLowerASCII(it.key()) == key) return &*it;
  }
  return nullptr;
}

// A missing or null member leaves *out as it was and counts as success. Any other kind is an
// error, which makes parseAgentOutputJSON reject the whole answer.
base::Result<void> readStringField(const base::OrderedJson& obj, std::string_view key, std::string* out) {
  const base::OrderedJson* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) {
    return base::Fail(base::UnmarshalFieldError(base::GoJSONKind(*v), "AgentOutput", key, "string"));
  }
  *out = v->get<std::string>();
  return base::Ok();
}

}  // namespace

// Returns the text from the first opening brace to the one that closes it, counting depth outside
// strings only. When the text ends before depth is back at zero, the whole tail is returned, so
// that balanceJSONDelimiters can still complete a cut answer. Without any brace the result is
// empty.
std::string findBalancedJSONObject(std::string_view text) {
  const size_t start = text.find('{');
  if (start == std::string_view::npos) return "";
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash uses up exactly the next character. In "\\" the second backslash is the
      // escaped one, so the quote after it does end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return std::string(text.substr(start, i - start + 1));
    }
  }
  return std::string(text.substr(start));
}

std::string extractJSON(std::string_view input) {
  std::string text = base::TrimSpace(input);
  if (text.starts_with("```")) {
    text = text.substr(3);
    if (text.starts_with("json")) text = text.substr(4);
    text = base::TrimSpace(text);
    // The last fence is taken, so one quoted inside a JSON string does not cut the object short.
    // Text left behind it, such as an earlier closing fence, is dropped by the brace scan below.
    const size_t fence = text.rfind("```");
    if (fence != std::string::npos && fence > 0) text = base::TrimSpace(std::string_view(text).substr(0, fence));
  }
  std::string object = findBalancedJSONObject(text);
  // Text without a brace is returned trimmed; it then fails to parse and ends up as the memory in
  // parseAgentOutput.
  return object.empty() ? text : object;
}

// Appends the closers that are lacking, all brackets before all braces, by count and not by
// nesting. For {"a": [{"b": 1} one brace and one bracket stay open, so ]} is added. An
// unterminated string is not closed, and delimiters inside strings do not count.
std::string balanceJSONDelimiters(std::string_view text) {
  size_t braces = 0;
  size_t brackets = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{': ++braces; break;
      // A stray closer is ignored; the counters are unsigned and would wrap around below zero.
      case '}': if (braces > 0) --braces; break;
      case '[': ++brackets; break;
      case ']': if (brackets > 0) --brackets; break;
      default: break;
    }
  }
  std::string out(text);
  if (braces == 0 && brackets == 0) return out;
  out.append(brackets, ']');
  out.append(braces, '}');
  return out;
}

// Strict reading: one field of the wrong kind fails the whole answer, and the caller decides what
// to do then. Missing fields stay at their defaults.
base::Result<AgentOutput> parseAgentOutputJSON(std::string_view text) {
  auto parsed = base::ParseOrderedJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(*parsed), "AgentOutput"));
  }
  const base::OrderedJson& obj = *parsed;
  AgentOutput out;
  for (auto [key, field] : {std::pair{"thinking", &out.Thinking},
                            std::pair{"evaluation_previous_goal", &out.EvaluationPreviousGoal},
                            std::pair{"memory", &out.Memory}, std::pair{"next_goal", &out.NextGoal}}) {
    if (auto ok = readStringField(obj, key, field); !ok) return base::Fail(ok.error());
  }
  const base::OrderedJson* actions = member(obj, "action");
  if (!actions || actions->is_null()) return out;
  if (!actions->is_array()) {
    return base::Fail(
        base::UnmarshalFieldError(base::GoJSONKind(*actions), "AgentOutput", "action", "[]map[string]json.RawMessage"));
  }
  // Every element is checked before any action is built. Null elements pass here and are skipped
  // by the loop below.
  for (const auto& element : *actions) {
    if (element.is_null()) continue;
    if (!element.is_object()) {
      return base::Fail(
          base::UnmarshalFieldError(base::GoJSONKind(element), "AgentOutput", "action", "map[string]json.RawMessage"));
    }
  }
  // The element's keys in the order written; a parameter value that is not
  // an object leaves the parameters empty.
  for (const auto& element : *actions) {
    if (!element.is_object()) continue;
    // Each key becomes an action of its own, so {"click": {...}, "scroll": {}} gives click and
    // then scroll.
    for (auto it = element.begin(); it != element.end(); ++it) {
      Action action;
      action.Name = it.key();
      if (it.value().is_object()) {
        // Writing the value out and parsing it again turns the ordered JSON into the type that
        // Parameters holds.
        auto params = base::ParseJSON(base::DumpJSON(it.value()));
        if (params && params->is_object()) action.Parameters = std::move(*params);
      }
      out.Actions.push_back(std::move(action));
    }
  }
  return out;
}

// Cannot fail: it tries the extracted object, then the same text with its delimiters closed, and
// last keeps the answer as memory with no actions.
AgentOutput parseAgentOutput(std::string_view answer) {
  const std::string candidate = extractJSON(answer);
  if (auto out = parseAgentOutputJSON(candidate)) return std::move(*out);
  const std::string balanced = balanceJSONDelimiters(candidate);
  // When nothing was appended, a second parse would only fail in the same way.
  if (balanced != candidate) {
    if (auto out = parseAgentOutputJSON(balanced)) return std::move(*out);
  }
  AgentOutput out;
  // The whole answer is kept, not the candidate, so prose around a broken object is not lost.
  out.Memory = base::TrimSpace(answer);
  return out;
}

std::string Agent::buildStateMessage(int step, bool screenshot) const {
  std::string m = "<agent_history>\n";
  for (const stepRecord& r : history) {
    m += fmt::format("<step_{}>:\n", r.Step);
    m += fmt::format("Evaluation of Previous Step: {}\n", r.Evaluation);
    m += fmt::format("Memory: {}\n", r.Memory);
    m += fmt::format("Next Goal: {}\n", r.NextGoal);
    if (!r.ActionOutput.empty()) {
      m += "Action Results: \n";
      for (const auto& line : r.ActionOutput) m += "- " + line + "\n";
    }
    m += fmt::format("</step_{}>\n", r.Step);
  }
  m += "</agent_history>\n";
  m += "<agent_state>\n";
  m += "<user_request>\n";
  m += fmt::format("USER REQUEST: {}\n", task);
  m += "</user_request>\n";
  m += "<step_info>\n";
  // step counts from zero, the text from one: step 2 with a maximum of 10 reads "Step 3 of 10".
  // The history above prints r.Step as stored.
  m += fmt::format("Step {} of {}\n", step + 1, maxSteps);
  m += "</step_info>\n";
  // Without a session the file sections are left out, while the browser_state tags are still
  // written, with nothing between them. A failed listing or read only drops its own section.
  if (FileSystem* fs = session ? session->GetFileSystem() : nullptr) {
    if (auto files = fs->ListFiles(); files && !files->empty()) {
      m += "<file_system>\n";
      m += fmt::format("Files: {}\n", fmt::join(*files, ", "));
      m += "</file_system>\n";
    }
    if (auto todo = fs->ReadFile("todo.md"); todo && !base::TrimSpace(*todo).empty()) {
      m += "<todo_contents>\n";
      m += truncateText(*todo, kStateContentLimit);
      m += "\n</todo_contents>\n";
    }
  }
  m += "</agent_state>\n";
  m += "<browser_state>\n";
  if (session) m += session->BrowserStateText();
  m += "</browser_state>\n";
  if (screenshot) m += "<browser_vision>Screenshot attached.</browser_vision>\n";
  // The value "screenshot" is a marker and not text to show, so it produces no section.
  if (!lastReadState.empty() && lastReadState != "screenshot") {
    m += "<read_state>\n";
    m += truncateText(lastReadState, kStateContentLimit);
    m += "\n</read_state>\n";
  }
  return m;
}

bool DetectBrowserUseModel(std::string_view model) {
  return containsFold(model, "browser-use") || containsFold(model, "browser_use");
}

bool DetectAnthropicModel(std::string_view model) {
  return containsFold(model, "claude") || containsFold(model, "anthropic");
}

bool DetectAnthropic45Model(std::string_view model) {
  if (model.empty()) return false;
  // Both a family name and a version are needed: "claude-sonnet-4.5" and "claude-opus-4" do not
  // match.
  return (containsFold(model, "opus") || containsFold(model, "haiku")) &&
         (containsFold(model, "4.5") || containsFold(model, "4-5"));
}

// The browser-use prompts are chosen first, so "browser-use/claude-opus-4.5" never reaches the
// Anthropic branch. Styles compare exactly, and an unknown one such as "Flash" gets the general
// prompt of its group.
std::string selectPromptName(const PromptStyle& style, bool anthropic, bool browserUse, std::string_view model) {
  const std::string s = style.empty() ? std::string(kPromptStyleDefault) : style;
  if (browserUse) {
    if (s == kPromptStyleFlash) return "system_prompt_browser_use_flash.md";
    if (s == kPromptStyleNoThinking) return "system_prompt_browser_use_no_thinking.md";
    return "system_prompt_browser_use.md";
  }
  // Only the flash style has Anthropic prompts; with any other style these models share the
  // general files below.
  if (anthropic && s == kPromptStyleFlash) {
    return DetectAnthropic45Model(model) ? "system_prompt_anthropic_flash.md" : "system_prompt_flash_anthropic.md";
  }
  if (s == kPromptStyleFlash) return "system_prompt_flash.md";
  if (s == kPromptStyleNoThinking) return "system_prompt_no_thinking.md";
  return "system_prompt.md";
}

base::Result<std::string> SystemPrompt(const PromptStyle& style, int maxActions, bool anthropic, bool browserUse,
                                       std::string_view model) {
  // A limit of zero or less becomes one, so the prompt never tells the model that it may take no
  // action.
  if (maxActions <= 0) maxActions = 1;
  return prompts::Load(selectPromptName(style, anthropic, browserUse, model), maxActions);
}

}  // namespace vorlan::browseruse
