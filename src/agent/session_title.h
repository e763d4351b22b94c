// Session titles: the short text naming a conversation.
//
// truncateTitle is pure and safe from any thread. The agent's own title
// (Agent::SessionTitle, setSessionTitle) lives under its sessionTitleMu and
// is announced on the event bus after that lock is released.
#pragma once

#include <string>
#include <string_view>

// The title request itself is a side naming call (agent/side_naming.h).
#include "agent/side_naming.h"

namespace vorlan::agent {

// Longest title the engine makes from a prompt or a model's answer.
inline constexpr int kSessionTitleMaxChars = 64;

// text trimmed and cut to at most maxChars Unicode code points; a cut text
// keeps maxChars - 1 of them, trimmed again, followed by "…". A maximum of 1
// keeps the first character alone; 0 or less, or a blank text, gives "".
std::string truncateTitle(std::string_view text, int maxChars);

}  // namespace vorlan::agent
