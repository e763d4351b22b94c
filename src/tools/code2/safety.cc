// Edit safety, replacement failures and the content window they carry.
#include <algorithm>

#include "base/utf8.h"
#include "tools/code/code.h"
#include "tools/code2/code2.h"
#include "tools/code2/internal.h"
#include "tools/error_text.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::code2 {
namespace {

// A file is returned whole when it stays within both the byte and the line limit; exceeding either
// one leads to a cut window.
constexpr size_t kWindowMaxBytes = 60000;
constexpr int64_t kWindowMaxLines = 1500;
constexpr int64_t kWindowContext = 20;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds a refusal that already carries the file's text, so the caller can retry from it. The
// needle is empty, so a large file is shown from its top.
Json Refusal(const std::string& display, const std::string& operation, std::string code,
             std::string error, std::string_view content) {
  Json r{{"success", false},
         {"file", display},
         {"operation", operation},
         {"error_code", std::move(code)},
         {"error", std::move(error)}};
  addContentWindow(r, content, "");
  return r;
}

}  // namespace

// A final line break ends the last line and does not open another: "a\nb\n" counts as 2.
// buildChangedContentSnippet counts 3 for the same text, so the two numbers must not be mixed.
int64_t countLines(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = std::count(text.begin(), text.end(), '\n');
  if (text.back() != '\n') ++n;
  return std::max<int64_t>(n, 1);
}

Json buildChangedContentSnippet(std::string_view content, std::string_view needle) {
  // Counts the empty line after a final break as well, so total is at least 1, even for empty
  // content.
  const int64_t total = std::count(content.begin(), content.end(), '\n') + 1;
  if (content.size() <= kWindowMaxBytes && total <= kWindowMaxLines) {
    return Json{{"content", content},
                {"start_line", 1},
                {"end_line", total},
                {"total_lines", total},
                {"was_truncated", false}};
  }

  int64_t first = 1, last = 1;
  if (!needle.empty()) {
    if (auto m = code::FindOldCode(content, needle)) {
      first = 1 + std::count(content.begin(), content.begin() + m->Start, '\n');
      last = std::max(first, first + countLines(needle) - 1);
    }
  }
  int64_t end = std::min(total, last + kWindowContext);
  int64_t start = std::max<int64_t>(1, first - kWindowContext);
  // A long needle can exceed the line limit even though the context is small. The window is then
  // placed around the needle's first line: for first = 1000 it runs from 250 to 1749, and the
  // needle's tail is left out.
  if (end - start + 1 > kWindowMaxLines) {
    start = std::max<int64_t>(1, first - kWindowMaxLines / 2);
    end = start + kWindowMaxLines - 1;
    if (end > total) {
      start = std::max<int64_t>(1, total - kWindowMaxLines + 1);
      end = total;
    }
  }

  // Byte offsets of the start of line `start` and the end of line `end`.
  size_t from = 0;
  // start is at most total, so a line break exists for each step and find doesn't return npos
  // here.
  for (int64_t line = 1; line < start; ++line) from = content.find('\n', from) + 1;
  size_t to = from;
  // Inner lines step past their break, but the last one stops in front of it, so the window's text
  // has no break after its final line.
  for (int64_t line = start; line <= end; ++line) {
    size_t nl = content.find('\n', to);
    // The file's last line has no break after it, so the window runs to the end of the content.
    if (nl == std::string_view::npos) {
      to = content.size();
      break;
    }
    to = line == end ? nl : nl + 1;
  }
  std::string_view text = content.substr(from, to - from);

  Json window{{"start_line", start}, {"total_lines", total}};
  if (text.size() > kWindowMaxBytes) {
    // Cut at a character boundary, so the text stays valid UTF-8.
    std::string_view cut = base::TruncateUTF8(text, kWindowMaxBytes);
    window["content"] = cut;
    // The byte cut can fall inside a line. end_line then names that partly shown line, counted
    // from the text that was kept.
    window["end_line"] = std::max(start, start + countLines(cut) - 1);
    window["was_truncated"] = true;
  } else {
    window["content"] = text;
    window["end_line"] = end;
    window["was_truncated"] = start != 1 || end != total;
  }
  return window;
}

// Merges the window's keys into result. Keys with the same names, such as content, are overwritten
// and the rest stay.
void addContentWindow(Json& result, std::string_view content, std::string_view needle) {
  Json window = buildChangedContentSnippet(content, needle);
  for (auto& [key, value] : window.items()) result[key] = std::move(value);
}

// An empty result means the edit may go ahead; otherwise the returned Json is the finished answer
// for the caller.
std::optional<Json> ensureFileEditable(const Workspace& ws, const std::string& resolved,
                                       const std::string& display, std::string_view content,
                                       const std::string& operation) {
  // Without a tracker there is no read-first rule to enforce.
  if (!ws.tracker) return std::nullopt;
  auto st = ws.statFile(resolved);
  if (!st) {
    // This failure has neither an error_code nor a content window, unlike the two refusals below.
    return Json{{"success", false},
                {"file", display},
                {"operation", operation},
                {"error", "failed to stat file before editing: " + st.error().Message()}};
  }
  auto [recorded, known] = ws.tracker->Get(resolved);
  // The times are compared for equality, so a file whose time moved backwards also counts as
  // stale.
  if (known && recorded == st->mod_time) return std::nullopt;
  if (known) {
    return Refusal(display, operation, "stale_file",
                   tools::StaleFileText(display),
                   content);
  }
  return Refusal(display, operation, "read_required",
                 tools::ReadRequiredText(display),
                 content);
}

// Turns an error message into a result with a code, recognised by its wording. The messages of
// ReplaceExact are matched this way, so rewording them there would silently turn no_match or
// multiple_matches into edit_failed.
Json editFailureResult(const std::string& display, const std::string& operation,
                       std::string_view content, std::string_view needle,
                       const std::string& error_text) {
  Json r{{"success", false},
         {"file", display},
         {"operation", operation},
         {"error", CapErrorText(error_text)},
         {"error_code", "edit_failed"}};
  const std::string lower = Lower(error_text);
  // The phrase is written in lower case because the text was lowered first; "oldString" would not
  // be found.
  if (lower.find("could not find oldstring") != std::string::npos) {
    r["error_code"] = "no_match";
    r["error"] =
        "oldString was not found in the latest file contents. Re-read the file and retry with "
        "the exact text and a few unique surrounding lines; do not fall back to empty oldString "
        "or a whole-file overwrite.";
  } else if (lower.find("multiple matches") != std::string::npos) {
    r["error_code"] = "multiple_matches";
    r["error"] =
        "oldString matched more than once. Re-read the file and retry with more unique "
        "surrounding context, or use replaceAll only if every occurrence should change.";
  }
  addContentWindow(r, content, needle);
  return r;
}

// Replaces one exact occurrence, or all of them from left to right.
Result<std::string> ReplaceExact(std::string_view content, std::string_view old_text,
                                 std::string_view new_text, bool replace_all) {
  // Checked before the search, so identical texts give this error even when they don't occur in
  // the content.
  if (old_text == new_text) {
    return base::Fail("no changes to apply: oldString and newString are identical");
  }
  const size_t first = content.find(old_text);
  if (first == std::string_view::npos) {
    return base::Fail(
        "could not find oldString in the file. It must match exactly, including whitespace, "
        "indentation, and line endings");
  }
  std::string out;
  // An empty old_text is kept out of the loop: at would not move forward and the loop would not
  // end.
  if (replace_all && !old_text.empty()) {
    size_t at = 0;
    for (size_t hit = first; hit != std::string_view::npos; hit = content.find(old_text, at)) {
      out.append(content.substr(at, hit - at));
      out.append(new_text);
      // The search resumes behind the match in the original content, so inserted text isn't
      // searched again. Replacing "ab" with "abab" in "ab ab" gives "abab abab".
      at = hit + old_text.size();
    }
    out.append(content.substr(at));
    return out;
  }
  // Searching from the back also catches overlaps: in "aaa" the text "aa" is found first at 0 and
  // last at 1, so it is ambiguous.
  if (content.rfind(old_text) != first) {
    return base::Fail(
        "found multiple matches for oldString. Provide more surrounding context to make the "
        "match unique");
  }
  out.reserve(content.size() - old_text.size() + new_text.size());
  out.append(content.substr(0, first));
  out.append(new_text);
  out.append(content.substr(first + old_text.size()));
  return out;
}

}  // namespace vorlan::tools::code2
