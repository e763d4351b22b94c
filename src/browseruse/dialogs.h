// How the DevTools layers answer a page's JavaScript dialogs, and how they
// tell the model. A dialog blocks its page (every script and input event
// sent to it waits) until it is answered, so it is answered the moment it
// opens: alert and beforeunload are accepted (OK; leaving the page goes
// on), confirm and prompt dismissed (confirm() gives false, prompt() null).
//
// No state, no threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vorlan::browseruse {

// A page can make its texts (dialog messages, addresses, file names) as long
// as it likes; reports carry at most this many bytes of each.
inline constexpr std::size_t kPageTextCap = 2000;
std::string CapPageText(std::string_view text);

struct DialogAnswer {
  // The parameters of Page.handleJavaScriptDialog.
  base::Json params;
  // {"type", "message", "action", "effect"[, "otherwise"]}: the kind, the
  // text (capped), "accepted" or "dismissed", what the page got, and for
  // confirm and prompt how to answer otherwise with the tool named
  // evaluateTool.
  base::Json report;
};

// The answer to one Page.javascriptDialogOpening event's parameters.
DialogAnswer AnswerDialog(const base::Json& params, std::string_view evaluateTool);

// "the page opened a confirm dialog "…", which was dismissed (…)".
std::string DescribeDialog(const base::Json& report);

}  // namespace vorlan::browseruse
