/*
 * Prepares the text side of a prediction request: it decides whether a draft is worth completing,
 * turns the conversation window into a short labelled transcript and sets both into a prompt.
 * BuildContextTranscript passes window items from the newest back through windowMessage, which
 * reduces each to a label and plain text or to nothing. BuildPrompt takes its context from the
 * request, so the transcript has to be stored there first. Items that cannot be read are skipped
 * without an error, and the fixed instructions are the only data kept between calls.
 */
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/utf8.h"
#include "textprediction/textprediction.h"

namespace vorlan::textprediction {
namespace {

using base::Json;

// A missing member and one that is not a string both come back empty, so odd payloads need no
// separate handling. Callers check that the value is an object first.
std::string stringMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A string as it is; the text parts of a list joined by newlines.
std::string messageContentFromPayload(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    const std::string type = base::TrimSpace(stringMember(part, "type"));
    if (type != "text" && type != "input_text" && type != "output_text") continue;
    std::string text = stringMember(part, "text");
    // An empty or missing "text" falls back to "content", and a part with neither adds no line.
    if (text.empty()) text = stringMember(part, "content");
    if (text.empty()) continue;
    // The newline goes in front of later parts, so skipped parts leave no blank lines: "a", an
    // image, then "b" gives "a\nb".
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

struct windowMessageText {
  std::string label;
  std::string text;  // empty: the item adds nothing
};

windowMessageText windowMessage(const agent::WindowItem& item) {
  auto parsed = item.Object();
  if (!parsed || !parsed->is_object()) return {};
  const Json& object = *parsed;
  const std::string type = base::TrimSpace(stringMember(object, "type"));
  // This has to come before the content is read, because a reasoning item can hold text parts that
  // look like an ordinary answer.
  if (type == "reasoning") return {};
  auto content = object.find("content");
  // Tool calls and their outputs end here when they carry no "content" member, which keeps them
  // out of the transcript.
  if (content == object.end()) return {};
  std::string text = base::TrimSpace(messageContentFromPayload(*content));
  if (text.empty()) return {};
  const std::string role = base::TrimSpace(stringMember(object, "role"));
  if (type == "message" && role == "assistant") return {"Assistant", std::move(text)};
  // Tested before the general "message" case below, which would otherwise label a typed user
  // message as Assistant.
  if (role == "user") return {"User", std::move(text)};
  if (role == "assistant") return {"Assistant", std::move(text)};
  // Reached by typed messages with another role or none; a developer message therefore appears as
  // Assistant. Without the type, a system item falls through and is left out.
  if (type == "message") return {"Assistant", std::move(text)};
  return {};
}

}  // namespace

bool ShouldRequest(std::string_view draft) {
  const std::string trimmed = base::TrimSpace(draft);
  // The empty test must stay first, since front() on an empty string is undefined. Trimming
  // beforehand lets the slash be found behind leading spaces.
  if (trimmed.empty() || trimmed.front() == '/') return false;
  size_t runes = 0;
  // Counting stops at eight code points, so a long draft is not decoded to its end. "ééééééé" ends
  // the loop with seven after 14 bytes and is refused.
  for (size_t i = 0; i < trimmed.size() && runes < 8;) {
    size_t size = 0;
    base::DecodeRuneUTF8(trimmed, i, &size);
    // A decode that reports size zero still moves on by one byte, otherwise the loop would stay at
    // the same place until the count ran out.
    i += size == 0 ? 1 : size;
    ++runes;
  }
  return runes >= 8;
}

// Walks from the newest item back and stops once the next block would not
// fit, so a long window costs only its newest messages. The result is the
// same as adding blocks oldest first and dropping the oldest while over the
// budget: both keep the longest run of newest blocks that fits.
std::string BuildContextTranscript(const agent::WindowSavePayload* snapshot) {
  if (snapshot == nullptr || snapshot->Window.empty()) return {};
  std::vector<std::string> newestFirst;
  size_t size = 0;
  for (auto it = snapshot->Window.rbegin(); it != snapshot->Window.rend(); ++it) {
    windowMessageText m = windowMessage(*it);
    // Skipped items cost no bytes and do not end the walk, so messages on the far side of a run of
    // tool calls are still reached.
    if (m.text.empty()) continue;
    std::string block = m.label + ":\n" + m.text;
    // The 2 is the blank line that will separate this block from the newer one. Two blocks of 7006
    // bytes make 14014, and one of 2006 before them would make 16022.
    const size_t grown = newestFirst.empty() ? block.size() : size + 2 + block.size();
    // The first block is exempt, so the newest message is kept whatever its size. Stopping here,
    // rather than trying smaller and older blocks, keeps the transcript free of holes.
    if (!newestFirst.empty() && grown > kMaxContextBytes) break;
    size = grown;
    newestFirst.push_back(std::move(block));
    if (size > kMaxContextBytes) break;  // the newest alone is over budget
  }
  std::string out;
  // The size already counts labels and gaps, so it is the exact length of the result.
  out.reserve(size);
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    if (!out.empty()) out += "\n\n";
    out += *it;
  }
  return out;
}

std::string BuildPrompt(const Request& req) {
  std::string out;
  out += "You are completing an unsent outgoing message from the human user.\n";
  out += "The conversation context below contains only already-sent turns. Do not continue those turns.\n";
  out += "The draft after that has not been sent yet, and the assistant has not responded to it.\n\n";
  out += "Conversation context (sent turns only):\n";
  // Trimming serves this test alone; context with text in it is added below exactly as given.
  if (base::TrimSpace(req.ContextText).empty()) {
    out += "(No user/assistant messages are currently in the context window.)";
  } else {
    out += req.ContextText;
  }
  out += "\n\nUnsent outgoing user draft (continue from the end of this draft only):\n";
  // The draft goes in untouched, trailing spaces included, because the continuation starts at its
  // last character.
  out += req.BaseText;
  out += "\n\nReturn only the exact continuation text the user will type before sending.";
  return out;
}

const std::string& Instructions() {
  // Built on the first call and shared afterwards, so the returned reference stays valid between
  // calls. Neighbouring literals join without a separator: a rule spread over two source lines
  // needs its space at the break and its newline at the end alone. The tests fix the length at
  // 1462 bytes and 18 newlines, so a rewording has to update them.
  static const std::string kInstructions =
      "You are a conservative inline autocomplete model for a terminal chat composer.\n"
      "\n"
      "You are completing the human user's outgoing message before they press Enter to send it.\n"
      "You are NOT the assistant answering the user, and you are not writing the next assistant turn.\n"
      "\n"
      "Rules:\n"
      "- Treat the current draft as an unsent user message. The assistant has not responded to it yet.\n"
      "- Use the conversation context only to infer what the user is likely to type next in their own message.\n"
      "- Continue from the exact current draft prefix. Do not repeat or restate the draft.\n"
      "- The continuation should feel like more text in the same outgoing user message: the next word fragment, "
      "punctuation, a short clause, or at most one short follow-up sentence.\n"
      "- Never switch into assistant voice, acknowledgements, or answer-writing. If the next text would start "
      "sounding like an assistant reply, return an empty string.\n"
      "- Output only the continuation text. No quotes, no markdown fences, no JSON, no labels, and no explanation.\n"
      "- Be brief and helpful. Usually complete only the current sentence or at most the next 1-2 short lines.\n"
      "- Never produce a long paragraph. Stop early rather than over-completing.\n"
      "- If the user seems to be making a list, continue only the next few items, not the full write-up.\n"
      "- If the next words are unclear, return an empty string.\n"
      "- Do not invent tool output, terminal output, or assistant responses.\n"
      "- Preserve the user's tone, wording style, and formatting.\n";
  return kInstructions;
}

}  // namespace vorlan::textprediction
