// Installing skills from a pasted installer command ("npx skills add <source>
// [--skill name] [-g]") or a bare source: the source is a repository on the
// code-hosting service (web address or owner/repo shorthand), any other git
// address, or a local folder. Git sources are cloned shallowly with the git
// command line into a private temporary folder that is removed afterwards;
// the chosen skills are copied into the scope's skills folder, each swapped
// in whole so a failed copy leaves the installed one as it was.
//
// Threads: no shared state; the progress callback runs on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorlan::skills {

// "local", "global" or "project"; empty means "global" with -g, else "local".
using InstallScope = std::string;
using InstallProgressFunc = std::function<void(std::string_view line)>;

struct InstallSource {
  std::string Type;  // "git" or "local"
  std::string Repository;
  std::string LocalPath;
  std::string Subpath;
  std::string Ref;
  std::string SkillName;
};

struct InstalledSkill {
  std::string Name;
  std::string Dir;
};

struct InstallCommand {
  std::string Source;
  std::vector<std::string> Filters;
  bool Pasted = false;
  bool Global = false;
};

base::Result<InstallCommand> ParseInstallCommand(std::string_view command);
base::Result<InstallSource> ParseSource(std::string_view source);

// Installs with auto-yes on: several skills found without a filter are all
// installed. The clone watches ctx.
base::Result<std::vector<InstalledSkill>> InstallFromCommandWithProgress(
    const base::Context& ctx, std::string_view command, std::string_view base_folder,
    std::string_view scope, const InstallProgressFunc& progress);
base::Result<std::vector<InstalledSkill>> InstallFromCommand(
    const base::Context& ctx, std::string_view command, std::string_view base_folder,
    std::string_view scope, bool auto_yes, const InstallProgressFunc& progress);

// Turns a byte stream (git's progress) into trimmed, non-blank lines.
class ProgressWriter {
 public:
  explicit ProgressWriter(InstallProgressFunc step) : step_(std::move(step)) {}
  void Write(std::string_view chunk);

 private:
  InstallProgressFunc step_;
  std::string buffer_;
};

}  // namespace vorlan::skills
