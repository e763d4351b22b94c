// The side naming calls: a session's title, a summary of a block of tool
// calls, and a git branch name for a task. Each is one non-streamed request
// to the title model that forces a single function tool with a strict
// one-member schema; the answer is read from that call's arguments.
//
// The agent's side calls (agent/side_calls.h, SideCalls) send them;
// everything here is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "responses/responses.h"

namespace vorlan::agent {

// One side naming call's fixed parts.
struct SideNamingCall {
  const char* toolName;
  const char* toolDescription;
  const char* member;
  const char* memberDescription;
  const char* fallbackInstructions;  // when the caller's are blank; null: fixed instructions
  const char* featureTag;            // request tracking's tag; null: none (the branch call)
};

inline constexpr const char* kSessionNamingFeatureTag = "feature:session_naming";
inline constexpr const char* kToolBlockSummaryFeatureTag = "feature:tool_block_summary";
inline constexpr const char* kNameSessionTool = "name_session";
inline constexpr const char* kSummarizeToolCallsTool = "summarize_tool_calls";
inline constexpr const char* kNameBranchTool = "name_branch";
inline constexpr const char* kSessionNamingFallbackInstructions = "Generate a concise session title.";
inline constexpr const char* kToolBlockSummaryFallbackInstructions =
    "Summarize these tool calls in exactly 6-7 words.";

inline constexpr SideNamingCall kSessionTitleCall{
    kNameSessionTool,
    "Return a concise, user-facing title for this session.",
    "title",
    "Concise session title between 3 and 8 words, in sentence case.",
    kSessionNamingFallbackInstructions,
    kSessionNamingFeatureTag};
inline constexpr SideNamingCall kToolBlockSummaryCall{
    kSummarizeToolCallsTool,
    "Return a concise summary of the tool calls.",
    "summary",
    "A 6-7 word summary of what the tool calls accomplished, in sentence case.",
    kToolBlockSummaryFallbackInstructions,
    kToolBlockSummaryFeatureTag};
inline constexpr SideNamingCall kBranchNameCall{
    kNameBranchTool,
    "Return a concise git branch name for this task.",
    "branch",
    "Short kebab-case branch name (2\u20135 words, lowercase letters, numbers and hyphens only, max 50 "
    "chars).",
    nullptr,
    nullptr};

// The branch call's fixed instructions (507 bytes).
inline constexpr std::string_view kBranchNameInstructions =
    "You are a git branch name generator. Given a task description, produce a short, descriptive "
    "branch name.\n\nRules:\n- Use only lowercase letters, numbers, and hyphens\n- No spaces, "
    "slashes, underscores, or special characters\n- 2\u20135 words joined with hyphens (e.g. "
    "\"fix-login-redirect\", \"add-user-avatar\", \"refactor-api-client\")\n- Do NOT include "
    "prefixes like \"feature/\", \"fix/\", \"chore/\" \u2014 plain kebab-case only\n- Capture the "
    "core intent; omit filler words (the, a, an, to, for, etc.)\n- Maximum 50 characters";

inline constexpr size_t kMaxBranchNameBytes = 50;

// The call's function tool: strict, its parameters one required string.
std::string sideNamingToolJSON(const SideNamingCall& call);

// The member of the first call of the tool whose trimmed member is not
// blank, trimmed; "" when there is none. Calls whose arguments do not parse
// are passed over.
std::string extractSessionTitleFromToolCall(const responses::Response& response);
std::string extractToolBlockSummaryFromToolCall(const responses::Response& response);
// The same, through sanitizeBranchName; a call whose name sanitises to ""
// is passed over.
std::string extractBranchNameFromToolCall(const responses::Response& response);

// Lower-case letters and decimal digits (Unicode), runs of separators (space,
// "-", "/", "\", "_") as one "-", nothing leading or trailing, at most 50
// bytes (cut before a hyphen when one lies in them, else at a character
// boundary).
std::string sanitizeBranchName(std::string_view text);

}  // namespace vorlan::agent
