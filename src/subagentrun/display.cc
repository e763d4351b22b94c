// The display argument of a running tool, the new-file rule of edit
// results and the digest of QA findings.
#include <array>

#include "base/gostr.h"
#include "subagentrun/subagentrun.h"

namespace vorlan::subagentrun {
namespace {

// The value under key when it is a string, even an empty one.
const std::string* stringAt(const base::Json& args, const char* key) {
  // A missing key and a value of another type both give null, so callers need one check. The
  // pointer leads into args and is good only while args lives unchanged.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The first of the keys that holds a string.
std::optional<std::string> firstString(const base::Json& args, std::initializer_list<const char*> keys) {
  // A string ends the search even when it is empty: for search_web, {"url": "", "query": "x"}
  // shows "" and not "x".
  for (const char* key : keys) {
    if (const std::string* s = stringAt(args, key)) return *s;
  }
  return std::nullopt;
}

}  // namespace

std::string ExtractToolArgForDisplay(std::string_view tool, const base::Json* args) {
  if (args == nullptr || !args->is_object() || args->empty()) return "";
  const base::Json& a = *args;
  std::optional<std::string> shown;
  if (tool == "edit") {
    shown = firstString(a, {"filePath"});
  } else if (tool == "code_edit" || tool == "read_file" || tool == "write_file") {
    shown = firstString(a, {"file_path", "path"});
  } else if (tool == "glob_files" || tool == "grep_search") {
    shown = firstString(a, {"pattern"});
  } else if (tool == "search_web" || tool == "read_url_contents") {
    shown = firstString(a, {"url", "query"});
  } else if (tool == "directory_tree") {
    shown = firstString(a, {"path"});
  } else if (tool == "apply_patch" || tool == "apply_patch2") {
    return "multi-file patch";
  } else if (tool == "run_terminal_command") {
    // When command is missing or no string, shown stays unset and the general list below is tried.
    if (const std::string* cmd = stringAt(a, "command")) return tools::subagent::TruncateString(*cmd, 50);
  }
  if (shown) return *shown;
  // Reached by tools not named above and by named ones whose own keys hold no string. Empty
  // strings are passed over here: {"path": "", "query": "x"} shows "x".
  for (const char* key : {"file_path", "path", "url", "query", "pattern", "command", "name"}) {
    const std::string* s = stringAt(a, key);
    if (s && !s->empty()) return tools::subagent::TruncateString(*s, 60);
  }
  return "";
}

// A known operation, compared without outer blanks and letter case, decides alone: " Created " is
// true even with earlier content. For other words, hasBeforeContent decides.
bool CodeEditResultCreatesNewFile(std::string_view operation, bool hasBeforeContent) {
  const std::string op = base::ToLowerASCII(base::TrimSpace(operation));
  if (op == "added" || op == "created") return true;
  if (op == "modified" || op == "overwritten" || op == "removed" || op == "renamed") return false;
  return !hasBeforeContent;
}

std::optional<tools::subagent::QAFindingsPayload> DigestFindings(
    const std::vector<tools::subagent::QAFindingItem>& findings) {
  if (findings.empty()) return std::nullopt;
  tools::subagent::QAFindingsPayload out;
  out.Findings = findings;
  out.Summary.Total = static_cast<int64_t>(findings.size());
  // The five levels are entered first, so each is present with 0 even when no finding has it.
  for (const char* severity : {"critical", "high", "medium", "low", "info"}) out.Summary.BySeverity[severity] = 0;
  for (const auto& f : findings) {
    ++out.Summary.BySeverity[f.Severity];
    if (f.Severity == "critical" || f.Severity == "high" || f.Severity == "medium") out.Summary.HasBlocking = true;
  }
  return out;
}

}  // namespace vorlan::subagentrun
