// Shared by the apply_patch tests: the edit fixture's workspace made a git
// repository with every file committed, so `git status --porcelain` shows
// exactly what a patch changed, plus an on-save hook that logs each file.
#pragma once

#include <algorithm>
#include <map>
#include <sstream>

#include "base/gostr.h"
#include "testing/command.h"
#include "tools/code2/edit_test_support.h"

namespace vorlan::tools::code2 {

class PatchRepo : public EditDisk {
 protected:
  void SetUp() override {
    EditDisk::SetUp();
    if (HasFatalFailure()) return;
    hookLog_ = top_ + "/hooks.log";
    Write(".vorlan.toml", "[[hooks.on_save]]\nmatcher = 'apply_patch'\ncommand = 'echo \"$VORLAN_ON_SAVE_FILE\" >> " +
                              hookLog_ + "'\n");
    Sh("git init -q && git config user.email t@example.com && git config user.name t && "
       "git config core.fileMode true");
  }

  // Runs command in the workspace; its standard output.
  std::string Sh(const std::string& command) {
    auto r = vorlan::testing::Sh(command, {.dir = root_});
    EXPECT_TRUE(r.ok()) << "in " << root_ << ": " << command << "\n" << r.Describe();
    return r.out;
  }

  // Commits everything, dates every file in the past and records it as
  // read, so a write shows in its mtime.
  void CommitAll() {
    Sh("git add -A && git commit -q -m fixture && find . -path ./.git -prune -o -type f -exec touch -d "
       "'2020-01-02 03:04:05' {} +");
  }
  void ReadAll() {
    for (const auto& [rel, _] : MTimes()) MarkRead(rel);
  }

  std::string Porcelain() { return Sh("git status --porcelain -uall"); }

  // Every file under the root but .git, by relative path.
  std::map<std::string, std::string> MTimes() {
    std::map<std::string, std::string> out;
    std::istringstream lines(Sh("find . -path ./.git -prune -o -type f -printf '%P %T@\\n'"));
    for (std::string line; std::getline(lines, line);) {
      const size_t sp = line.rfind(' ');
      out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
  }

  std::vector<std::string> HookLog() {
    std::vector<std::string> out;
    auto text = base::ReadFile(*disk_, hookLog_);
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

  base::Result<Json> Patch(const std::string& text) {
    return tool_->Exec("apply_patch", Json{{"patchText", text}});
  }

  std::string hookLog_;
};

}  // namespace vorlan::tools::code2
