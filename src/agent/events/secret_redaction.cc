/*
 * Replaces secrets in two ways: by place, where the output of a request_secrets call is found
 * through its call id or tool name, and by value, where SecretValues searches text for what was
 * added to it. The window overload that takes values runs the first way and then the second over
 * its result. Both leave the input window alone. A value has to be added before the text holding
 * it is redacted.
 */
#include "agent/events/secret_redaction.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "agent/formatter/formatter.h"
#include "base/child_env.h"
#include "base/gostr.h"
#include "base/json.h"
#include "copilot/copilot.h"
#include "openai/openai.h"
#include "tools/requestsecrets/requestsecrets.h"
#include "vorlanauth/vorlanauth.h"

namespace vorlan::agent {
namespace {

// Redacts each value of v's "secrets" object; false when v has none.
bool redactSecretsMember(base::Json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("secrets");
  if (it == v.end() || !it->is_object()) return false;
  // Values of every type go, whatever their length, while the names stay; an empty object also
  // counts as found.
  for (auto& member : it->items()) member.value() = kRedactedSecret;
  return true;
}

// The substring test can hit on arguments that merely mention the tool, so the parsed name
// decides. An item that does not parse counts as no such call.
bool isRequestSecretsCall(const WindowItem& item) {
  if (item.Type() != "function_call") return false;
  // Spares parsing every other call.
  if (item.JSON().find(tools::requestsecrets::kToolName) == std::string::npos) return false;
  auto obj = item.Object();
  if (!obj) return false;
  auto name = obj->find("name");
  return name != obj->end() && name->is_string() && *name == tools::requestsecrets::kToolName;
}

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

// A string's text as JSON writes it between the quotes.
std::string jsonInner(const std::string& dumped) {
  return dumped.size() >= 2 ? dumped.substr(1, dumped.size() - 2) : std::string();
}

// The text searched for must not be empty. The search resumes behind the inserted text: replacing
// "redacted" in "x redacted" gives "x [redacted]" and goes on at 12, the end, instead of finding
// the word again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Stores up to three spellings of a value. For s3cr3t<&>"v they are the 11 bytes as given, 12 with
// the quote escaped, and 27 with <, & and > also written as six-byte escapes. A value without
// characters to escape yields one.
void SecretValues::Add(std::string_view value) {
  if (value.size() < kMinRedactedSecretLength) return;
  const std::string raw(value);
  std::vector<std::string> forms = {raw};
  const base::Json asJSON = raw;
  if (std::string d = jsonInner(asJSON.dump(-1, ' ', false, base::Json::error_handler_t::replace)); d != raw) {
    forms.push_back(std::move(d));
  }
  if (auto go = base::MarshalGo(asJSON)) {
    if (std::string d = jsonInner(*go); d != raw) forms.push_back(std::move(d));
  }
  std::unique_lock lock(mu_);
  for (std::string& f : forms) {
    if (std::find(forms_.begin(), forms_.end(), f) == forms_.end()) forms_.push_back(std::move(f));
  }
  // Sorted again on each call because Redact goes through the list in order: with tok-123456 ahead
  // of tok-123456-long, the longer one would leave "-long" behind.
  std::stable_sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

bool SecretValues::Empty() const {
  std::shared_lock lock(mu_);
  return forms_.empty();
}

std::string SecretValues::Redact(std::string_view text) const {
  std::string out(text);
  std::shared_lock lock(mu_);
  for (const std::string& f : forms_) {
    if (out.find(f) != std::string::npos) replaceAll(out, f, kRedactedSecret);
  }
  return out;
}

namespace {

template <class J>
bool redactStrings(const SecretValues& values, J& value) {
  if (value.is_string()) {
    const std::string& text = value.template get_ref<const std::string&>();
    std::string redacted = values.Redact(text);
    if (redacted == text) return false;
    // A string that holds a JSON document (a call's arguments) is redacted
    // inside its own strings, so a short value such as "true" that also
    // stands outside them cannot leave the document unreadable.
    if (auto inner = base::ParseOrderedJSON(text); inner && (inner->is_object() || inner->is_array())) {
      redactStrings(values, *inner);
      redacted = inner->dump(-1, ' ', false, base::OrderedJson::error_handler_t::replace);
    }
    value = std::move(redacted);
    return true;
  }
  bool changed = false;
  if (value.is_array()) {
    // The recursive call stands left of the ||, otherwise the first change would end the redaction
    // of the remaining elements.
    for (J& v : value) changed = redactStrings(values, v) || changed;
  } else if (value.is_object()) {
    // A member's name cannot be changed in place, so the object is built anew and its values moved
    // over.
    J out = J::object();
    for (auto& [key, v] : value.items()) {
      std::string name = values.Redact(key);
      changed = changed || name != key;
      changed = redactStrings(values, v) || changed;
      out[std::move(name)] = std::move(v);
    }
    value = std::move(out);
  }
  return changed;
}

}  // namespace

bool SecretValues::Redact(base::Json& value) const { return redactStrings(*this, value); }

Window redactRequestedSecrets(const Window& window, const SecretValues& given) {
  Window out = redactRequestedSecrets(window);
  if (given.Empty()) return out;
  for (WindowItem& item : out) {
    // The item's text holds a value in one of the forms Redact looks for
    // exactly when one of its strings does.
    if (given.Redact(item.JSON()) == item.JSON()) continue;
    auto obj = base::ParseOrderedJSON(item.JSON());
    // A hit in text that does not parse cannot be replaced string by string, so the whole item
    // gives way to a placeholder message.
    if (!obj) {
      item = WindowItem::Built(base::OrderedJson{{"type", "message"}, {"role", "user"}, {"content", kRedactedSecret}});
      continue;
    }
    redactStrings(given, *obj);
    item = WindowItem::Built(*obj);
  }
  return out;
}

SecretValues accountCredentials() {
  SecretValues out;
  if (auto t = vorlanauth::LoadTokens(); t && *t) {
    out.Add((*t)->Token);
    out.Add((*t)->RefreshToken);
  }
  for (const char* name : {"VORLAN_AUTH_TOKEN", "VORLAN_AUTH_REFRESH_TOKEN"}) {
    // Overrides are added beside the stored tokens, and trimmed because a trailing newline would
    // become part of the searched text and miss the bare token.
    if (auto v = base::CredentialVariable(name)) out.Add(base::TrimSpace(*v));
  }
  if (auto t = openai::LoadTokens(); t && *t) {
    out.Add((*t)->AccessToken);
    out.Add((*t)->RefreshToken);
  }
  if (auto t = copilot::LoadTokens(); t && *t) {
    out.Add((*t)->AccessToken);
    out.Add((*t)->CopilotToken);
  }
  return out;
}

std::string redactSecretsResultText(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  // Without a parse the end of a value is unknown; a result cut off in the middle of a secret
  // would otherwise go out with that part.
  if (!parsed) return std::string("{\"secrets\": \"") + kRedactedSecret + "\"}";
  if (!redactSecretsMember(*parsed)) return std::string(text);
  return formatter::FormatToolResult(tools::requestsecrets::kToolName, *parsed);
}

Window redactRequestedSecrets(const Window& window) {
  // Ids are gathered in a pass of their own, so an output is matched wherever its call stands in
  // the window.
  std::set<std::string> calls;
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
    // Works on a copy, so another holder of the same data still sees the values.
    base::Json data = *ev.ToolResultData;
    if (redactSecretsMember(data)) ev.ToolResultData = Share(std::move(data));
  }
}

}  // namespace vorlan::agent
