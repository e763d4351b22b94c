/*
 * Turns the text of a model's answer into suggested tasks. The answer is freed of a Markdown
 * fence, parsed as JSON and read element by element, and each task leaves with trimmed fields, a
 * title of limited length and an icon. A wrong JSON type in the list or in a known field fails the
 * whole answer, while a null element or one without a prompt is only dropped.
 */
#include <string>
#include <string_view>

#include "base/gostr.h"
#include "base/json.h"
#include "suggestedtasks/suggestedtasks.h"

namespace vorlan::suggestedtasks {
namespace {

constexpr std::string_view kMarkdownFence = "```";

bool equalFoldASCII(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }

}  // namespace

// Takes what lies between the first two fences, wherever they stand, so prose around the block is
// dropped. With fewer than two fences the text comes back as it was.
std::string stripMarkdownFence(std::string_view text) {
  const size_t open = text.find(kMarkdownFence);
  if (open == std::string_view::npos) return std::string(text);
  const size_t close = text.find(kMarkdownFence, open + kMarkdownFence.size());
  if (close == std::string_view::npos) return std::string(text);
  std::string inner = base::TrimSpace(text.substr(open + kMarkdownFence.size(), close - open - kMarkdownFence.size()));
  // The tag goes after the first trim and leaves its line break behind, hence the second trim:
  // "json\n[1]" becomes "\n[1]", then "[1]".
  if (inner.starts_with("json")) inner.erase(0, 4);
  return base::TrimSpace(inner);
}

// Joins the words with single blanks and stops at the limit: with a limit of 4, "Document all the
// CLI flags now" becomes "Document all the CLI".
std::string normalizeTitle(std::string_view text) {
  std::string out;
  size_t words = 0;
  for (std::string_view w : base::Fields(text)) {
    if (words == kMaxTitleWords) break;
    if (!out.empty()) out += ' ';
    out += w;
    ++words;
  }
  return out;
}

// Keys match title, prompt and icon in any letter case, a later key of the
// same field winning; other keys are ignored and null leaves a field empty.
base::Result<std::vector<SuggestedTask>> parseSuggestedTasksResponse(std::string_view answer) {
  const std::string body = stripMarkdownFence(base::TrimSpace(answer));
  // Met by a blank answer and also by a pair of fences with nothing between them.
  if (body.empty()) return base::Fail(base::Error("empty response"));
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_array()) {
    return base::Fail(base::Error::Format("cannot decode suggested tasks: a JSON {} is not a list of tasks",
                                          parsed->type_name()));
  }
  std::vector<SuggestedTask> tasks;
  size_t index = 0;
  for (const auto& element : *parsed) {
    if (element.is_null()) {
      // Null elements are counted too, so an error names the place in the answer: [null, 5] fails
      // at element 1.
      ++index;
      continue;  // no prompt: dropped below anyway
    }
    if (!element.is_object()) {
      return base::Fail(base::Error::Format("cannot decode suggested tasks: element {} is a JSON {}, not an object",
                                            index, element.type_name()));
    }
    SuggestedTask t;
    for (const auto& [key, value] : element.items()) {
      std::string* field = equalFoldASCII(key, "title")    ? &t.Title
                           : equalFoldASCII(key, "prompt") ? &t.Prompt
                           : equalFoldASCII(key, "icon")   ? &t.Icon
                                                           : nullptr;
      // Unknown keys are passed over before the type check, so {"tags": [1]} does no harm while
      // {"title": 5} fails the answer.
      if (field == nullptr || value.is_null()) continue;
      if (!value.is_string()) {
        return base::Fail(base::Error::Format("cannot decode suggested tasks: element {} field {} is a JSON {}, "
                                              "not a string",
                                              index, key, value.type_name()));
      }
      *field = value.get<std::string>();
    }
    ++index;
    t.Title = base::TrimSpace(t.Title);
    t.Prompt = base::TrimSpace(t.Prompt);
    t.Icon = base::TrimSpace(t.Icon);
    if (t.Prompt.empty()) continue;
    // A task without a title borrows the first words of its prompt. This must follow the trims, or
    // a title of blanks would count as one.
    t.Title = normalizeTitle(t.Title.empty() ? t.Prompt : t.Title);
    if (t.Icon.empty()) t.Icon = std::string(kDefaultIcon);
    tasks.push_back(std::move(t));
  }
  return tasks;
}

}  // namespace vorlan::suggestedtasks
