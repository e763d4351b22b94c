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
// tool name. Outputs of other tools are left alone, so a secret the model
// copies into a later command or text is not caught here.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent/stream_event.h"
#include "agent/window_items.h"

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

}  // namespace vorlan::agent
