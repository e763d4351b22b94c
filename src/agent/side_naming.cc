// The side naming calls (session title, tool-block summary, branch name):
// the request, the extractors and the branch-name sanitiser.
#include "agent/side_naming.h"

#include <utf8proc.h>

#include "agent/agent.h"
#include "agent/model/responses_client.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "context/request_tags.h"

namespace vorlan::agent {
namespace {

// The trimmed member of the first call of toolName that passes accept.
template <typename Accept>
std::string firstToolCallMember(const responses::Response& response, const SideNamingCall& call,
                                Accept accept) {
  // A call that fails a check is skipped rather than ending the search, so a malformed first call
  // does not hide a good later one. The tests run in order from item type to tool name to
  // arguments to member, each making the next lookup valid.
  for (const responses::OutputItem& item : response.output) {
    if (item.type != "function_call") continue;
    auto obj = item.Object();
    if (!obj) continue;
    auto name = obj->find("name");
    if (name == obj->end() || !name->is_string() || base::TrimSpace(name->get<std::string>()) != call.toolName)
      continue;
    auto args = obj->find("arguments");
    if (args == obj->end() || !args->is_string()) continue;
    // The arguments arrive as a string holding JSON, so they need a parse of their own, and text
    // that does not parse counts as no answer.
    auto parsed = base::ParseOrderedJSON(args->get<std::string>());
    if (!parsed || !parsed->is_object()) continue;
    auto member = parsed->find(call.member);
    if (member == parsed->end() || !member->is_string()) continue;
    std::string value = base::TrimSpace(member->get<std::string>());
    if (value.empty()) continue;
    // The accept step may still turn a non-blank value into an empty one, which is treated like a
    // missing member.
    std::string accepted = accept(value);
    if (!accepted.empty()) return accepted;
  }
  return "";
}

std::string asIs(const std::string& v) { return v; }


}  // namespace

// Describes a function with a single required string member, the one firstToolCallMember later
// reads back. Strict mode in the Responses API expects additionalProperties to be false and each
// property to be listed as required, so a new property must be added in both places.
std::string sideNamingToolJSON(const SideNamingCall& call) {
  base::OrderedJson tool = {
      {"type", "function"},
      {"name", call.toolName},
      {"description", call.toolDescription},
      {"parameters",
       {{"type", "object"},
        {"properties", {{call.member, {{"type", "string"}, {"description", call.memberDescription}}}}},
        {"required", {call.member}},
        {"additionalProperties", false}}},
      {"strict", true},
  };
  return base::DumpJSON(tool);
}

std::string extractSessionTitleFromToolCall(const responses::Response& response) {
  return firstToolCallMember(response, kSessionTitleCall, asIs);
}

std::string extractToolBlockSummaryFromToolCall(const responses::Response& response) {
  return firstToolCallMember(response, kToolBlockSummaryCall, asIs);
}

// Sanitising happens inside the search, so a name made only of punctuation comes out empty and the
// next call is tried.
std::string extractBranchNameFromToolCall(const responses::Response& response) {
  return firstToolCallMember(response, kBranchNameCall, [](const std::string& v) { return sanitizeBranchName(v); });
}

// Keeps letters and digits in lower case, turns separators into single hyphens and drops the rest:
// "Fix: Login/Bug_42" becomes "fix-login-bug-42", and "don't" becomes "dont". Letters outside
// ASCII are kept. Text without a letter or digit gives an empty string, which callers must expect.
std::string sanitizeBranchName(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string out;
  bool lastHyphen = false;
  for (size_t i = 0; i < trimmed.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(trimmed, i, &size);
    // Moves on by at least one byte, so the loop ends even if the decoder reports a size of zero.
    i += size == 0 ? 1 : size;
    if (r == ' ' || r == '-' || r == '/' || r == '\\' || r == '_') {
      // Skipping the hyphen at the start and after another one keeps the name free of leading and
      // doubled hyphens. A dropped character leaves lastHyphen as it is, so "a - ! - b" still
      // gives "a-b".
      if (!out.empty() && !lastHyphen) {
        out += '-';
        lastHyphen = true;
      }
      continue;
    }
    // An invalid byte decodes as U+FFFD, which is no letter.
    const char32_t lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
    if (!base::IsLetterOrDigitRune(lower)) continue;  // dropped: the neighbours join
    base::AppendRuneUTF8(out, lower);
    lastHyphen = false;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The limit is in bytes and is applied to the finished name, since lower-casing and dropping
  // change the length. Cutting at the last hyphen within it keeps whole words: were the limit 10,
  // "fix-login-bug" would be cut to "fix-login". Runs are already collapsed, so the cut leaves no
  // hyphen at the end.
  if (out.size() > kMaxBranchNameBytes) {
    const size_t hyphen = std::string_view(out).substr(0, kMaxBranchNameBytes).rfind('-');
    if (hyphen != std::string::npos && hyphen > 0) {
      out.resize(hyphen);
    } else {
      // No hyphen to cut at: the last character boundary within the limit.
      size_t cut = kMaxBranchNameBytes;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so the step back stops at the first
      // byte of the character that would be split. With two three-byte characters and a limit of
      // 4, the cut moves to 3 and one whole character remains.
      out.resize(cut);
    }
  }
  return out;
}

// ---- the requests ----

base::Result<responses::Response> Agent::sendSideNamingRequest(const base::Context& ctx, const SideNamingCall& call,
                                                               const std::string& instructions,
                                                               const std::string& input) {
  const std::string m = base::TrimSpace(choice.TitleModel()).empty() ? "title" : choice.TitleModel();
  responses::CreateRequest request;
  request.model = models.RequestModelID(m);
  request.input = {buildUserMessageItem(input, {}, {}).JSON()};
  request.instructions = instructions;
  // Set explicitly because the Responses API stores a response when the field is left out.
  request.store.Set(false);
  request.tools = {sideNamingToolJSON(call)};
  request.tool_choice = base::Json{{"type", "function"}, {"name", call.toolName}};
  std::shared_ptr<ResponsesClient> client = models.ClientForModel(m);
  http::transport::RequestOptions opts;
  // Only a call without a feature tag fills in the user and the tier here. The user id is sent
  // only when it is not blank and the client is not a subscription one.
  if (call.featureTag != nullptr) {
    opts = models.ApplyRequestTracking(m, request, call.featureTag, {});
  } else {
    // The branch call: user and service tier by hand, no tags.
    const std::string userID = appContext ? base::TrimSpace(appContext->UserID()) : std::string();
    const bool subscription = models.IsChatGPTClient(client);
    if (!userID.empty() && !subscription) request.user.Set(userID);
    if (models.UsesPriorityServiceTier(m)) request.service_tier.Set("priority");
  }
  // No request goes out without a client; the login error, if there is one, explains why better
  // than the general message.
  if (!client) {
    if (authError) return base::Fail(*authError);
    return base::Fail("no inference client for model {}", m);
  }
  return client->New(ctx, request, opts);
}

base::Result<std::string> Agent::GenerateSessionTitle(const base::Context& ctx, const std::string& instructions,
                                                      const std::string& input) {
  if (base::TrimSpace(input).empty()) return std::string();
  std::string given = base::TrimSpace(instructions);
  // Blank instructions are replaced by the fixed ones, so the model is not sent an empty
  // instruction field.
  auto response =
      sendSideNamingRequest(ctx, kSessionTitleCall, given.empty() ? kSessionNamingFallbackInstructions : given, input);
  if (!response) return base::Fail(response.error());
  return extractSessionTitleFromToolCall(*response);
}

// Returns an error only when the request fails; an answer without the summary tool call gives an
// empty string.
base::Result<std::string> Agent::GenerateToolBlockSummary(const base::Context& ctx, const std::string& instructions,
                                                          const std::string& input) {
  if (base::TrimSpace(input).empty()) return std::string();
  std::string given = base::TrimSpace(instructions);
  // The calls may quote a secret the user gave; the summary model needs none
  // of it, and the summary is written into the session.
  auto response = sendSideNamingRequest(ctx, kToolBlockSummaryCall,
                                        given.empty() ? kToolBlockSummaryFallbackInstructions : given,
                                        givenSecrets->Redact(input));
  if (!response) return base::Fail(response.error());
  return givenSecrets->Redact(extractToolBlockSummaryFromToolCall(*response));
}

// The "Task: " prefix is only for the model. The fallback sanitises the bare task, so the word
// does not end up in the branch name.
base::Result<std::string> Agent::GenerateBranchName(const base::Context& ctx, const std::string& task) {
  const std::string trimmed = base::TrimSpace(task);
  if (trimmed.empty()) return std::string();
  auto response = sendSideNamingRequest(ctx, kBranchNameCall, std::string(kBranchNameInstructions), "Task: " + trimmed);
  if (response) {
    std::string name = extractBranchNameFromToolCall(*response);
    if (!name.empty()) return name;
  }
  return sanitizeBranchName(trimmed);
}

}  // namespace vorlan::agent
