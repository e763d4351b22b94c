// "$name" in a prompt invokes the skill of that name: its instructions are
// appended under "[Invoked Skills]"; the prompt's own text is never changed.
#include <algorithm>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/path_rel.h"
#include "skills/fs_util.h"
#include "skills/skills.h"

namespace vorlan::skills {
namespace {

// Takes unsigned char so that bytes of 0x80 and above compare as large values and are rejected,
// whatever the sign of plain char.
bool isASCIILetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Digits are not included, so a name stops at the first one: "$pdf2docx" yields "pdf".
bool isNameByte(unsigned char c) { return isASCIILetter(c) || c == '-' || c == '_'; }

}  // namespace

// Scans once from left to right and returns each name once, in order of first appearance. Case
// matters, so "$Review" and "$review" are two names.
std::vector<std::string> ExtractInvokedSkillNames(std::string_view prompt) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < prompt.size()) {
    // A dollar as the last byte cannot start a name, and testing for it here keeps the read of
    // prompt[i + 1] in range.
    if (prompt[i] != '$' || i + 1 == prompt.size()) {
      ++i;
      continue;
    }
    unsigned char next = static_cast<unsigned char>(prompt[i + 1]);
    // A doubled dollar is an escape and both bytes are skipped: "$$review" names nothing, while in
    // "$$$review" the third dollar starts a name.
    if (next == '$') {
      i += 2;
      continue;
    }
    if (!isASCIILetter(next)) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < prompt.size() && isNameByte(static_cast<unsigned char>(prompt[end]))) ++end;
    std::string name(prompt.substr(i + 1, end - i - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    // Goes on at the byte that ended the name, not after it, since that byte may be the next
    // dollar, as in "$a$b".
    i = end;
  }
  return names;
}

// Reads the file again on each call, so edits made since discovery count, and a file that has
// vanished is an error.
base::Result<std::string> LoadSkillBody(const Skill& skill) {
  auto data = base::ReadWholeFile(skill.SkillMDPath);
  if (!data) return base::Fail(data.error());
  auto parsed = ParseSkillMarkdown(*data);
  if (!parsed) return base::Fail(parsed.error());
  return std::move(parsed->Body);
}

// When several skills share a name the first in the list wins, so the caller's order sets the
// precedence. Names without a skill are skipped. If a body fails to load, Err is set and the
// prompt stays as written, though Applied keeps the skills loaded before it.
InvocationOutcome ApplyInvocations(std::string_view prompt, const std::vector<Skill>& skills) {
  InvocationOutcome outcome;
  outcome.Result.Prompt = std::string(prompt);
  for (const std::string& name : ExtractInvokedSkillNames(prompt)) {
    auto it = std::find_if(skills.begin(), skills.end(),
                           [&](const Skill& s) { return s.Name == name; });
    if (it == skills.end()) continue;
    auto body = LoadSkillBody(*it);
    if (!body) {
      outcome.Err = body.error();
      return outcome;
    }
    outcome.Result.Applied.push_back({*it, std::move(*body)});
  }
  if (outcome.Result.Applied.empty()) return outcome;
  std::string appendix = BuildInvokedSkillsAppendix(outcome.Result.Applied);
  if (appendix.empty()) {
    outcome.Result.Applied.clear();
    return outcome;
  }
  outcome.Result.Prompt += appendix;
  return outcome;
}

// Starts with a blank line so it can be appended directly to the prompt. Trailing newlines are
// stripped at the end, so with an empty body the text stops after the description.
std::string BuildInvokedSkillsAppendix(const std::vector<AppliedInvocation>& applied) {
  if (applied.empty()) return "";
  std::string out =
      "\n\n[Invoked Skills]\nThe user invoked one or more skills using $<skill-name>. "
      "Follow their instructions.\n";
  for (const AppliedInvocation& a : applied) {
    out += "\n";
    out += fmt::format("## ${}\n", a.Skill.Name);
    out += fmt::format("Path: {}\n", a.Skill.Dir);
    out += fmt::format("Description: {}\n\n", a.Skill.Description);
    out += base::TrimSpace(a.Body);
    out += "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Falls back to the trimmed dir when either path is blank, no relative path can be formed, or dir
// lies outside the base. A dir equal to the base gives ".".
std::string RelativeSkillDir(std::string_view base_dir, std::string_view dir) {
  std::string b = base::TrimSpace(base_dir);
  std::string d = base::TrimSpace(dir);
  if (b.empty() || d.empty()) return d;
  auto rel = base::PathRel(b, d);
  if (!rel || rel->starts_with("..")) return d;
  return *rel;
}

}  // namespace vorlan::skills
