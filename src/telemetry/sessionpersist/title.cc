/*
 * Chooses a session's title and reads the text of window items. sessionTitle prefers the stored
 * title; failing that it takes the text firstUserMessage finds, splits off attached files and
 * shortens the rest. Items that lack the expected JSON shape give empty text or false, not an
 * error, so callers need no error path. The snapshot code uses the same item helpers to recognise
 * compaction notices and placeholder replies.
 */
#include "agent/attached_files.h"
#include "agent/session_title.h"
#include "base/gostr.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

namespace {

bool isOutputPartType(const base::Json& part) {
  if (!part.is_object()) return false;
  auto it = part.find("type");
  if (it == part.end() || !it->is_string()) return false;
  const auto& t = it->get_ref<const std::string&>();
  return t == "output_text" || t == "refusal" || t == "output_image";
}

}  // namespace

// Parts are joined with nothing between them: a text part "a" and an input_text part "b" give
// "ab". Parts of other types, such as images, add nothing.
std::string messageContentFromRaw(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    if (t != "text" && t != "input_text") continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) out += text->get_ref<const std::string&>();
  }
  return out;
}

std::string messageContentFromItem(const agent::WindowItem& item) {
  auto obj = item.Object();
  if (!obj) return {};
  auto it = obj->find("content");
  if (it == obj->end()) return {};
  return messageContentFromRaw(*it);
}

// A missing type counts as a message, but a missing role or content does not.
bool isPlainMessage(const agent::WindowItem& item) {
  if (!item.Type().empty() && item.Type() != "message") return false;
  if (item.Role().empty()) return false;
  auto obj = item.Object();
  if (!obj) return false;
  auto content = obj->find("content");
  if (content == obj->end()) return false;
  if (content->is_string()) return true;
  if (!content->is_array()) return false;
  // A list with output parts is the typed assistant output message.
  for (const auto& part : *content) {
    if (isOutputPartType(part)) return false;
  }
  return true;
}

std::string firstUserMessage(const agent::Window& window) {
  for (const auto& item : window) {
    if (item.Role() != "user" || !isPlainMessage(item)) continue;
    std::string text = sessionpersist::messageContentFromItem(item);
    if (!base::TrimSpace(text).empty()) return text;
  }
  return {};
}

std::string sessionTitle(const agent::WindowSavePayload& payload) {
  std::string title = base::TrimSpace(payload.SessionTitle);
  if (!title.empty()) return title;
  // Attached files go before the cut, so they use up none of the allowed length. A stored title is
  // returned above without this limit.
  return agent::truncateTitle(base::TrimSpace(agent::SplitAttachedFiles(firstUserMessage(payload.Window)).text),
                             agent::kSessionTitleMaxChars);
}

}  // namespace vorlan::telemetry::sessionpersist
