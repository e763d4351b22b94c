/*
 * Joins a message and its attached paths into one text and splits them again, where the split
 * accepts just the form the join writes and otherwise hands the whole message back as words.
 */
#include "agent/attached_files.h"

namespace vorlan::agent {
namespace {

constexpr std::string_view kHeading = "Attached files:\n";

}  // namespace

std::string WithAttachedFiles(std::string_view text, const std::vector<std::string>& paths) {
  std::string out(text);
  if (paths.empty()) return out;
  if (!out.empty()) out += "\n\n";
  out += kHeading;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- ";
    out += paths[i];
  }
  return out;
}

AttachedText SplitAttachedFiles(std::string_view message) {
  AttachedText whole{std::string(message), {}};
  // Searching from the end finds the list that was appended, so a heading the user typed earlier
  // stays in the words.
  size_t at = message.rfind(kHeading);
  while (at != std::string_view::npos) {
    // The list starts the message or follows the words after a blank line.
    if (at == 0 || (at >= 2 && message.substr(at - 2, 2) == "\n\n")) break;
    at = at == 0 ? std::string_view::npos : message.rfind(kHeading, at - 1);
  }
  if (at == std::string_view::npos) return whole;
  std::vector<std::string> files;
  std::string_view rest = message.substr(at + kHeading.size());
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.starts_with("- ") || line.size() == 2) return whole;
    files.emplace_back(line.substr(2));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
    if (rest.empty()) return whole;  // a list ends on its last path
  }
  if (files.empty()) return whole;
  // In "hi\n\nAttached files:\n- a" the heading is at 4, so the words are the first 2 bytes; with
  // the heading at 0 there are none.
  return AttachedText{std::string(message.substr(0, at >= 2 ? at - 2 : 0)), std::move(files)};
}

}  // namespace vorlan::agent
