// Session titles: the short text naming a conversation.
//
// truncateTitle is pure and safe from any thread. The agent's own title
// (Agent::SessionTitle, setSessionTitle) lives under its sessionTitleMu and
// is announced on the event bus after that lock is released.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "responses/responses.h"

namespace vorlan::agent {

// Longest title the engine makes from a prompt or a model's answer.
inline constexpr int kSessionTitleMaxChars = 64;

// text trimmed and cut to at most maxChars Unicode code points; a cut text
// keeps maxChars - 1 of them, trimmed again, followed by "…". A maximum of 1
// keeps the first character alone; 0 or less, or a blank text, gives "".
std::string truncateTitle(std::string_view text, int maxChars);

// The title request (Agent::GenerateSessionTitle): its feature tag, the
// instructions used when the rendered ones are blank, and its one tool,
// forced: the function "name_session" with a required text "title".
inline constexpr const char* kSessionNamingFeatureTag = "feature:session_naming";
inline constexpr const char* kSessionNamingFallbackInstructions =
    "Give this session a short title of 3 to 8 words in sentence case and call name_session with it.";
inline constexpr const char* kNameSessionTool = "name_session";
std::string nameSessionToolJSON();
// The "title" argument of the response's name_session call, trimmed; an
// error when there is none or its arguments are not a JSON object.
base::Result<std::string> extractSessionTitle(const responses::Response& response);

}  // namespace vorlan::agent
