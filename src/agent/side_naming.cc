// The side naming calls' fixed parts: the tool, the extractors and the
// branch-name sanitiser (side_calls.cc sends the requests).
#include "agent/side_naming.h"

#include <utf8proc.h>

#include "base/gostr.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace vorlan::agent {
namespace {

// The trimmed member of the first call of toolName that passes accept.
template <typename Accept>
std::string firstToolCallMember(const responses::Response& response, const SideNamingCall& call,
                                Accept accept) {
  for (const responses::OutputItem& item : response.output) {
    if (item.type != "function_call") continue;
    auto obj = item.Object();
    if (!obj) continue;
    auto name = obj->find("name");
    if (name == obj->end() || !name->is_string() || base::TrimSpace(name->get<std::string>()) != call.toolName)
      continue;
    auto args = obj->find("arguments");
    if (args == obj->end() || !args->is_string()) continue;
    auto parsed = base::ParseOrderedJSON(args->get<std::string>());
    if (!parsed || !parsed->is_object()) continue;
    auto member = parsed->find(call.member);
    if (member == parsed->end() || !member->is_string()) continue;
    std::string value = base::TrimSpace(member->get<std::string>());
    if (value.empty()) continue;
    std::string accepted = accept(value);
    if (!accepted.empty()) return accepted;
  }
  return "";
}

std::string asIs(const std::string& v) { return v; }


}  // namespace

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

std::string extractBranchNameFromToolCall(const responses::Response& response) {
  return firstToolCallMember(response, kBranchNameCall, [](const std::string& v) { return sanitizeBranchName(v); });
}

std::string sanitizeBranchName(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string out;
  bool lastHyphen = false;
  for (size_t i = 0; i < trimmed.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(trimmed, i, &size);
    i += size == 0 ? 1 : size;
    if (r == ' ' || r == '-' || r == '/' || r == '\\' || r == '_') {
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
  if (out.size() > kMaxBranchNameBytes) {
    const size_t hyphen = std::string_view(out).substr(0, kMaxBranchNameBytes).rfind('-');
    if (hyphen != std::string::npos && hyphen > 0) {
      out.resize(hyphen);
    } else {
      // No hyphen to cut at: the last character boundary within the limit.
      size_t cut = kMaxBranchNameBytes;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
    }
  }
  return out;
}

}  // namespace vorlan::agent
