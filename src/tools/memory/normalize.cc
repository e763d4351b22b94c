/*
 * Prepares the text and paths of the memory tools and asks git for a folder's remotes. The two
 * normalizers work on strings alone and touch no files, while GetRemotes starts a git process in
 * the folder it is given. None of the three reports an error, so callers must treat an empty
 * result as nothing usable.
 */
#include <string>
#include <string_view>
#include <vector>

#include "base/gostr.h"
#include "base/subprocess.h"
#include "tools/memory/memory.h"

namespace vorlan::tools::memory {

std::string NormalizeContent(std::string_view content) {
  std::string unified;
  unified.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      unified.push_back(content[i]);
    }
  }
  // Joining the words with single spaces leaves one line, so "a\r\nb" becomes "a b".
  std::string out;
  for (std::string_view word : base::Fields(unified)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string NormalizeWorkingDir(std::string_view dir) {
  const std::string trimmed = base::TrimSpace(dir);
  if (trimmed.empty()) return "";
  const std::string cleaned = base::PathClean(trimmed);
  constexpr std::string_view kGitTail = "/.git";
  if (cleaned.size() >= kGitTail.size() && cleaned.compare(cleaned.size() - kGitTail.size(), kGitTail.size(), kGitTail) == 0) {
    const std::string parent = base::PathDir(cleaned);
    if (parent == "." || parent == "/") return "";
    return parent;
  }
  // "/repo/.git/hooks" gives "/repo", but "/.git/hooks" has nothing before the match and is
  // returned whole.
  if (size_t at = cleaned.find("/.git/"); at != std::string::npos) {
    std::string before = base::TrimSpace(std::string_view(cleaned).substr(0, at));
    if (!before.empty()) return before;
  }
  return cleaned;
}

std::vector<std::string> GetRemotes(const base::Context& ctx, const std::string& dir) {
  std::vector<std::string> out;
  if (base::TrimSpace(dir).empty()) return out;
  base::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"remote", "-v"};
  spec.dir = dir;
  spec.max_capture = 1 << 20;
  auto run = base::RunProcess(ctx, spec);
  if (!run || !run->Succeeded()) return out;
  size_t start = 0;
  const std::string& text = run->out;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto fields = base::Fields(std::string_view(text).substr(start, end - start));
    // Each line of git remote -v holds a name, a URL and "(fetch)" or "(push)", so field 1 is the
    // URL and repeats are kept.
    if (fields.size() >= 2) out.emplace_back(fields[1]);
    start = end + 1;
  }
  return out;
}

}  // namespace vorlan::tools::memory
