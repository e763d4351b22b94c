/*
 * Replaces secret values with a fixed marker, in a whole window or in one stream event. The window
 * pass first collects the ids of the request_secrets calls, then rebuilds the outputs that answer
 * them. Both paths share one text redaction.
 */
#include "agent/secret_redaction.h"

#include <set>

#include "agent/formatter/formatter.h"
#include "base/json.h"
#include "tools/requestsecrets/requestsecrets.h"

namespace vorlan::agent {
namespace {

// Redacts each value of v's "secrets" object; false when v has none.
bool redactSecretsMember(base::Json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("secrets");
  if (it == v.end() || !it->is_object()) return false;
  // Member names stay readable; an empty object still counts as redacted.
  for (auto& member : it->items()) member.value() = kRedactedSecret;
  return true;
}

bool isRequestSecretsCall(const WindowItem& item) {
  if (item.Type() != "function_call") return false;
  // Spares parsing every other call.
  if (item.JSON().find(tools::requestsecrets::kToolName) == std::string::npos) return false;
  auto obj = item.Object();
  if (!obj) return false;
  auto name = obj->find("name");
  return name != obj->end() && name->is_string() && *name == tools::requestsecrets::kToolName;
}

// Returns the same handle unless the text really changes.
WindowItem redactedOutputItem(const WindowItem& item) {
  auto obj = base::ParseOrderedJSON(item.JSON());
  if (!obj || !obj->is_object()) return item;
  auto output = obj->find("output");
  if (output == obj->end() || !output->is_string()) return item;
  const std::string text = output->get<std::string>();
  std::string redacted = redactSecretsResultText(text);
  if (redacted == text) return item;
  *output = std::move(redacted);
  return WindowItem::Built(*obj);
}

}  // namespace

std::string redactSecretsResultText(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  // A text cut off halfway may still hold a value, so none of it is kept.
  if (!parsed) return std::string("{\"secrets\": \"") + kRedactedSecret + "\"}";
  if (!redactSecretsMember(*parsed)) return std::string(text);
  return formatter::FormatToolResult(tools::requestsecrets::kToolName, *parsed);
}

Window redactRequestedSecrets(const Window& window) {
  std::set<std::string> calls;
  // A pass of its own, so an output is matched wherever its call stands in the window.
  for (const WindowItem& item : window) {
    if (isRequestSecretsCall(item)) calls.insert(item.CallID());
  }
  if (calls.empty()) return window;
  Window out;
  out.reserve(window.size());
  for (const WindowItem& item : window) {
    const bool answer = item.Type() == "function_call_output" && calls.contains(item.CallID());
    out.push_back(answer ? redactedOutputItem(item) : item);
  }
  return out;
}

void redactRequestedSecrets(StreamEvent& ev) {
  if (ev.Type != kStreamEventToolResult || ev.ToolName != tools::requestsecrets::kToolName) return;
  if (!ev.ToolResult.empty()) ev.ToolResult = redactSecretsResultText(ev.ToolResult);
  if (ev.ToolResultData) {
    // Works on a copy, because other holders of the shared data must keep the real values.
    base::Json data = *ev.ToolResultData;
    if (redactSecretsMember(data)) ev.ToolResultData = Share(std::move(data));
  }
}

}  // namespace vorlan::agent
