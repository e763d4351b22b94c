/*
 * Turns a saved session window into plain "Role: text" lines and joins several such transcripts
 * into one prompt text. A window is read from oldest to newest to collect lines, then from newest
 * to oldest to see how many fit the budget. A message's content goes through the same reading of
 * strings and part lists whether it comes from a window item or from raw JSON. No step reports an
 * error: unusable items are skipped and unusable input gives an empty string.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "base/utf8.h"
#include "suggestedtasks/suggestedtasks.h"

namespace vorlan::suggestedtasks {
namespace {

using base::Json;

// Counts characters rather than bytes, so text outside ASCII uses up the budget at the same rate
// as ASCII.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t size = 0;
    base::DecodeRuneUTF8(s, i, &size);
    // A decoded size of zero still moves on one byte; without that the loop would never end.
    i += size == 0 ? 1 : size;
  }
  return n;
}

bool isTextPart(std::string_view type) {
  return type == "text" || type == "refusal" || type == "input_text" || type == "output_text";
}

// Parts are joined with no separator, since one sentence may be split over several of them.
std::string partsText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto text = part.find("text");
    if (type == part.end() || !type->is_string() || !isTextPart(type->get_ref<const std::string&>())) continue;
    if (text != part.end() && text->is_string()) out += text->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace

std::string parseResumeContent(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return {};
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return {};
  return partsText(*parsed);
}

std::string buildConversationTranscript(const agent::WindowSavePayload* payload) {
  if (payload == nullptr || payload->Window.empty()) return {};
  std::vector<std::string> lines;
  for (const agent::WindowItem& item : payload->Window) {
    auto object = item.Object();
    if (!object || !object->is_object()) continue;
    auto roleIt = object->find("role");
    // A null role is treated like a missing one, but a role of another type, such as a number,
    // drops the item.
    if (roleIt != object->end() && !roleIt->is_string() && !roleIt->is_null()) continue;
    const std::string rawRole = roleIt != object->end() && roleIt->is_string() ? roleIt->get<std::string>() : "";
    if (rawRole.empty() && item.Type() != "message") continue;
    const std::string role = base::TrimSpace(rawRole);
    if (role.empty() || role == "system") continue;
    auto content = object->find("content");
    std::string text = content == object->end() ? std::string() : base::TrimSpace(partsText(*content));
    if (text.empty()) continue;
    if (role == "user") {
      lines.push_back("User: " + text);
    } else if (role == "assistant") {
      lines.push_back("Assistant: " + text);
    } else {
      lines.push_back(role + ": " + text);
    }
  }
  if (lines.empty()) return {};

  size_t first = lines.size() - 1;  // the newest line is always kept
  size_t total = runeCount(lines.back()) + 1;
  while (first > 0) {
    // The 1 stands for the newline. The walk stops at the first line that does not fit, even if a
    // shorter, older one would, so the kept lines are an unbroken run up to the newest.
    const size_t next = total + runeCount(lines[first - 1]) + 1;
    if (next > kTranscriptBudget) break;
    total = next;
    --first;
  }
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return base::TrimSpace(out);
}

std::string buildSuggestedTasksConversations(const std::vector<std::string>& transcripts) {
  std::string out = "Recent conversations:\n";
  for (size_t i = 0; i < transcripts.size(); ++i) {
    // The leading newline leaves a blank line before each conversation; numbering starts at 1.
    out += fmt::format("\nConversation {}:\n", i + 1);
    out += transcripts[i];
    out += '\n';
  }
  return out;
}

}  // namespace vorlan::suggestedtasks
