// Worktree and branch names, checked before any git command runs.
#include <random>

#include "workspace/workspace.h"

namespace vorlan::workspace {

// The rules of "git check-ref-format --branch" for a branch's short name,
// and no leading "-" (git would read it as an option).
bool validBranchName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name == "@") return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos)
    return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\') return false;
  }
  // Every component: not beginning with "." and not ending with ".lock".
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

bool validWorktreeName(std::string_view name) {
  return name.find('/') == std::string_view::npos && validBranchName(name);
}

std::string generateWorktreeName() {
  static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, kAlnum.size() - 1);
  std::string out = "task-";
  for (int i = 0; i < 10; ++i) out += kAlnum[pick(rd)];
  return out;
}

}  // namespace vorlan::workspace
