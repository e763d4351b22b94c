// The values a user hands to "request_secrets" reach the model in that
// call's output and nowhere else. Every form of the conversation that leaves
// the turn loop — stream events (and so the window, the session engine, the
// tool-block summaries), window snapshots (session files, the account
// service's sync and compaction snapshots, the debug window dump) — carries
// the call's output with each secret value replaced by kRedactedSecret. The
// live window keeps the values, so the next request still sends them.
//
// A request_secrets output is found by its call id: the window's
// function_call of that name. A tool_result event is found by its
// tool name.
//
// A secret the model copies into a later command, file or text is caught
// by its value: SecretValues holds every value the agent handed to the
// model, and the edges that write the conversation out (the session
// payload, the debug window dump and raw request capture, the trajectory,
// the scripted runner's event lines) replace each occurrence with
// kRedactedSecret. Values shorter than kMinRedactedSecretLength are not
// searched for: they would take every such run of letters with them.
//
// The same search keeps the account's own tokens (auth.json, the other
// routes' credential files, the VORLAN_AUTH_* overrides) out of tool
// results: a read or a shell output of a credential file reaches the model,
// the requests and the session with the values redacted
// (redactAccountCredentials).
//
// The free functions are pure; SecretValues is safe from any thread.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events/stream_event.h"
#include "agent/window/window_items.h"
#include "base/json.h"

namespace vorlan::agent {

inline constexpr const char* kRedactedSecret = "[redacted]";

// The tool's result text with each value of its "secrets" object redacted;
// a text with no such object comes back unchanged, and one that cannot be
// read at all is replaced whole.
std::string redactSecretsResultText(std::string_view text);

// window with every request_secrets output redacted; the items without one
// are the same handles.
Window redactRequestedSecrets(const Window& window);

// A request_secrets "tool_result" event with its text and data redacted;
// every other event is left as it is.
void redactRequestedSecrets(StreamEvent& ev);

inline constexpr size_t kMinRedactedSecretLength = 4;

// A set of secret values and their replacement in texts. A value is found
// as it is and as JSON writes it inside a string (both the plain escapes
// and Go's, which also escape <, > and &), so a raw request body or a
// JSON file is redacted without parsing it.
class SecretValues {
 public:
  SecretValues() = default;
  SecretValues(SecretValues&& other) noexcept {
    std::unique_lock lock(other.mu_);
    forms_ = std::move(other.forms_);
  }
  SecretValues& operator=(SecretValues&&) = delete;

  void Add(std::string_view value);
  bool Empty() const;
  // text with every occurrence of every value replaced.
  std::string Redact(std::string_view text) const;
  // Every string in value (member names included) redacted; true when one
  // changed.
  bool Redact(base::Json& value) const;

 private:
  // Longest first, so a value that holds another is taken whole.
  std::vector<std::string> forms_;  // guarded by mu_
  mutable std::shared_mutex mu_;
};

// The window as redactRequestedSecrets(window) gives it, with every
// occurrence of the given values redacted in every item; items without one
// are the same handles.
Window redactRequestedSecrets(const Window& window, const SecretValues& given);

// The account's own credentials as they stand now: the tokens of auth.json
// and of the other model routes' credential files, and the VORLAN_AUTH_*
// overrides.
SecretValues accountCredentials();

}  // namespace vorlan::agent
