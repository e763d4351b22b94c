// The skills page and the suggested tasks of an empty thread in Debian's
// chromium (testdata/scenarios_page_skills.mjs), against the real
// application: skills of the project and of the user on disk, installs from
// a repository that real git made and `git daemon` serves, and the stored
// suggested tasks with a background refresh by the real generator over the
// scripted gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agentfs/agentfs.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/app/saved_session_test_support.h"
#include "frontend/chromium_fixture_test_support.h"
#include "projectstate/projectstate.h"
#include "suggestedtasks/suggestedtasks.h"
#include "testing/eventually.h"
#include "testing/git_daemon.h"

namespace vorlan::frontend::skillstest {
namespace {

namespace fs = std::filesystem;

using chromiumtest::Quote;
using chromiumtest::Sh;
using chromiumtest::Slurp;
using chromiumtest::Spit;

using vorlan::testing::GitDaemon;

std::string SkillFile(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nDo " + name + ".\n";
}

// The fixture's project, marked topmost so the agent finds the project's
// skills; one skill of the project and one of the user; a repository of
// two skills served by git; the project's stored suggested tasks.
class SkillsChromium : public chromiumtest::FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Save("VORLAN_DESKTOP_INFERENCE", "http://127.0.0.1:9");
    Spit(home_ / ".vorlan/config.toml", "[api]\nbase_url = \"" + account_.url() + "\"\n");
    prepare_ = [](desktop::app::App& app) { app.addWorkingFolderOnFirstLoad = false; };

    Spit(workspace_ / ".vorlan.toml", "is_topmost_config = true\n");
    Spit(workspace_ / ".agents/skills/lint/SKILL.md", SkillFile("lint", "Checks <img src=x onerror=alert(1)> style."));
    Spit(home_ / ".vorlan/skills/notes/SKILL.md", SkillFile("notes", "Takes notes."));

    const fs::path repo = base_ / "src/skills";
    Spit(repo / "skills/review/SKILL.md", SkillFile("review", "Reviews a change."));
    Spit(repo / "skills/deploy/SKILL.md", SkillFile("deploy", "Deploys the site."));
    const std::string git = "git -C " + Quote(repo.string()) + " ";
    int status = -1;
    Sh(git + "init -q -b main && " + git + "add -A && " + git +
           "-c user.name=t -c user.email=t@example.invalid commit -qm skills && git clone -q --bare " +
           Quote(repo.string()) + " " + Quote((base_ / "served/skills.git").string()) + " 2>&1",
       &status);
    ASSERT_EQ(status, 0);
    daemon_ = std::make_unique<GitDaemon>((base_ / "served").string());
    ASSERT_TRUE(daemon_->up());
    Save("VORLAN_TEST_SKILLS_SOURCE", "npx skills add " + daemon_->URL("skills.git"));
    Save("VORLAN_TEST_SKILLS_MISSING", daemon_->URL("missing.git"));

    projectstate::ProjectState ps;
    ps.SuggestedTasks = {
        {"Add a README", "Write a README that explains how to build the fixture", "FileText"},
        {"Cover notes.txt", "Add a test that checks notes.txt holds alpha", "TestTube"},
        {"<img src=x onerror=alert(1)>", "Say <b>hi</b> to the team", "<script>"},
    };
    ASSERT_TRUE(projectstate::Save(workspace_.string(), ps).has_value());
  }

  fs::path ProjectSkills() const { return fs::path(agentfs::ProjectDir(workspace_.string())) / "skills"; }
  std::vector<std::string> InstallBodies() {
    std::vector<std::string> out;
    for (const auto& b : Bodies("/api/InstallSkill")) out.push_back(b.dump());
    return out;
  }

  std::unique_ptr<GitDaemon> daemon_;
};

std::vector<std::string> Texts(const base::Json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.value(key, ""));
  return out;
}

bool HasLine(const base::Json& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l.is_string() && l.get<std::string>() == want) return true;
  }
  return false;
}

TEST_F(SkillsChromium, InstallsFromAServedRepositoryShowingTheInstallersLinesAndKeepingItsErrors) {
  StartProgram();
  base::Json r = Drive("skillsInstall");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  EXPECT_EQ(r["focusOnOpen"], "page-title");
  // The application's order: the project's skills, then the user's, each
  // with its scope and folder; a description's markup stays text.
  EXPECT_EQ(r["listed"], base::Json::parse(R"([
    {"name": "lint", "scope": "REPO", "badge": "Project", "desc": "Checks <img src=x onerror=alert(1)> style.",
     "dir": ".agents/skills/lint", "fresh": false},
    {"name": "notes", "scope": "USER", "badge": "User", "desc": "Takes notes.",
     "dir": ")" + (home_ / ".vorlan/skills/notes").string() + R"(", "fresh": false}])"))
      << r.dump(2);
  EXPECT_EQ(r["images"], 0);

  // The form's own refusals: a message on the field it is about, and
  // nothing asked of the application.
  EXPECT_EQ(r["empty"]["error"], "Paste an install command (npx skills add …) or a source: a repository address or a folder.");
  EXPECT_EQ(r["empty"]["focused"], "skill-command");
  EXPECT_EQ(r["empty"]["invalid"], "true");
  EXPECT_EQ(r["noFolder"], base::Json::parse(R"({"error": "Give the folder to install into.", "focused": "skill-folder"})"));
  EXPECT_EQ(r["relativeFolder"]["error"], "Give the folder as a full path, starting with /.");
  EXPECT_EQ(r["attemptsAfterForm"], 0);

  // Unusable sources: the installer's own words, each kept as its attempt,
  // the command left in the field.
  const base::Json& failed = r["failed"];
  ASSERT_EQ(failed.size(), 3u) << r.dump(2);
  EXPECT_EQ(Texts(failed, "state"), (std::vector<std::string>{"failed", "failed", "failed"}));
  const std::string missing = daemon_->URL("missing.git");
  EXPECT_EQ(Texts(failed, "command"), (std::vector<std::string>{missing, "/no/such/skills", "two words"}));
  EXPECT_TRUE(failed[0].value("error", "").starts_with("Could not install: git clone failed: ")) << failed[0].dump();
  EXPECT_EQ(failed[1]["error"], "Could not install: invalid source directory: /no/such/skills");
  EXPECT_EQ(failed[2]["error"], "Could not install: expected npx skills add ... format");
  EXPECT_EQ(r["keptCommand"], missing);
  EXPECT_EQ(r["afterFailures"], base::Json::parse(R"(["lint", "notes"])"));

  // The served repository: both skills copied into the project's skills
  // folder, the installer's lines in order, the list read again with them.
  const base::Json& done = r["installed"]["attempts"];
  ASSERT_EQ(done.size(), 4u) << r.dump(2);
  EXPECT_EQ(done[0]["state"], "done");
  EXPECT_EQ(done[0]["result"], "Installed deploy and review.");
  const std::string into = ProjectSkills().string();
  EXPECT_EQ(done[0]["installed"], base::Json::array({"deploy " + into + "/deploy", "review " + into + "/review"}));
  const base::Json& lines = done[0]["lines"];
  for (const char* want : {"Resolved scope: project", "Source type: git", "Cloning repository...", "Discovering skills...",
                           "Installing 2 skill(s)...", "Copying deploy...", "Copying review..."}) {
    EXPECT_TRUE(HasLine(lines, want)) << want << "\n" << lines.dump(2);
  }
  EXPECT_EQ(Texts(done, "state"), (std::vector<std::string>{"done", "failed", "failed", "failed"}))
      << "the failures stay below the new install";
  EXPECT_EQ(r["installed"]["command"], "");
  EXPECT_EQ(Texts(r["installed"]["listed"], "name"), (std::vector<std::string>{"deploy", "lint", "review", "notes"}));
  for (const auto& s : r["installed"]["listed"]) {
    const std::string name = s.value("name", "");
    EXPECT_EQ(s["fresh"], name == "deploy" || name == "review") << s.dump();
  }
  // Left and opened again, the installs and their errors are still there.
  EXPECT_EQ(r["reopened"], done);

  EXPECT_EQ(InstallBodies(), (std::vector<std::string>{
                                 R"({"command":"two words","scope":"project"})",
                                 R"({"command":"/no/such/skills","scope":"project"})",
                                 R"({"command":")" + missing + R"(","scope":"project"})",
                                 R"({"command":"npx skills add )" + daemon_->URL("skills.git") + R"(","scope":"project"})",
                             }));
  EXPECT_EQ(Slurp(ProjectSkills() / "review/SKILL.md"), SkillFile("review", "Reviews a change."));
  EXPECT_EQ(Slurp(ProjectSkills() / "deploy/SKILL.md"), SkillFile("deploy", "Deploys the site."));
  // Nothing reached any other skills folder.
  EXPECT_FALSE(fs::exists(workspace_ / ".agent"));
  EXPECT_FALSE(fs::exists(home_ / ".vorlan/skills/review"));
  EXPECT_EQ(fs::exists(home_ / ".vorlan/skills/notes/SKILL.md"), true);
}

TEST_F(SkillsChromium, SuggestedTasksShowOnAnEmptyThreadFollowTheRefreshAndFillThePromptBox) {
  // Two saved conversations of the project for the generator to read.
  desktop::app::SaveSession("desktop_suggest00001", workspace_.string(), "Notes", "write alpha into notes.txt");
  desktop::app::SaveSession("desktop_suggest00002", workspace_.string(), "Ignore", "add a .gitignore");
  StartGateway(R"({"turns": [
    {"output": [{"type": "message", "text": "DONE: wrote alpha into notes.txt and added a .gitignore."}]},
    {"output": [{"type": "message", "text": "[{\"title\": \"Document the parser\", \"prompt\": \"Explain the parser module in docs/parser.md\", \"icon\": \"Code\"}, {\"title\": \"Smoke test\", \"prompt\": \"Add a smoke test that runs the binary once\", \"icon\": \"Bug\"}, {\"title\": \"Tune logging\", \"prompt\": \"Make the log lines shorter and leveled\", \"icon\": \"Zap\"}]"}]},
    {"output": [{"type": "message", "text": "Explained."}]}
  ]})");
  Save("VORLAN_DESKTOP_INFERENCE", gateway_->BaseURL());
  // The refresh waits until the page has drawn the stored tasks, so what
  // the page shows before and after it is known.
  const fs::path release = base_ / "release-refresh";
  Save("VORLAN_TEST_SUGGEST_RELEASE", release.string());
  prepare_ = [release](desktop::app::App& app) {
    app.addWorkingFolderOnFirstLoad = false;
    app.Skills().suggestedTasksGenerator = [release](const base::Context* ctx, std::string_view path,
                                            std::shared_ptr<config::Config> cfg,
                                            const suggestedtasks::GenerateOptions& opts) {
      vorlan::testing::Eventually([&] { return fs::exists(release) || ctx->Err().has_value(); });
      return suggestedtasks::Generate(ctx, path, cfg, opts);
    };
  };
  StartProgram();
  base::Json r = Drive("skillsSuggested");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  // The stored tasks, as text, outside the conversation's column.
  EXPECT_EQ(r["stored"]["titles"], base::Json::parse(R"(["Add a README", "Cover notes.txt", "<img src=x onerror=alert(1)>"])"));
  EXPECT_EQ(r["stored"]["prompts"][2], "Say <b>hi</b> to the team");
  EXPECT_EQ(r["stored"]["column"], 0);
  EXPECT_EQ(r["stored"]["images"], 0);
  // After the refresh: the generated tasks, saved in the project's state.
  EXPECT_EQ(r["refreshed"]["titles"], base::Json::parse(R"(["Document the parser", "Smoke test", "Tune logging"])")) << r.dump(2);
  auto state = projectstate::Load(workspace_.string());
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->SuggestedTasks.size(), 3u);
  EXPECT_EQ(state->SuggestedTasks[0].Prompt, "Explain the parser module in docs/parser.md");
  // Asked once with the refresh, then again for the announced project.
  std::vector<std::string> asked;
  for (const auto& b : Bodies("/__vorlan/call/GetSuggestedTasks")) asked.push_back(b.dump());
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "[" + base::Json(workspace_.string()).dump() + ",true]");
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], "[" + base::Json(workspace_.string()).dump() + ",false]");

  // A click fills the box and gives it the focus; Enter sends that prompt,
  // and the thread, no longer empty, shows no tasks.
  EXPECT_EQ(r["filled"], base::Json::parse(R"({"value": "Explain the parser module in docs/parser.md", "focused": "prompt"})"));
  EXPECT_EQ(r["afterSend"]["tasks"], 0);
  EXPECT_TRUE(AnyContains(UserTexts(), "Explain the parser module in docs/parser.md"));
  EXPECT_EQ(gateway_->Problems(), std::vector<std::string>{});
}

TEST_F(SkillsChromium, AKeyboardAloneInstallsASkillAndTakesASuggestedTask) {
  StartProgram();
  base::Json r = Drive("skillsKeyboard");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["opened"], "page-title");
  EXPECT_EQ(r["path"], base::Json::parse(R"(["skills-reload", "skill-command", "skill-scope", "skill-install-button"])")) << r.dump(2);
  EXPECT_EQ(r["installed"], "Installed deploy and review.");
  EXPECT_EQ(r["focusAfterInstall"], "skill-install-button");
  EXPECT_EQ(r["back"], base::Json::parse(R"({"page": 0, "focused": "prompt"})"));
  EXPECT_EQ(r["backwards"], base::Json::parse(R"(["run", "2"])"));
  EXPECT_EQ(r["taken"], base::Json::parse(R"({"value": "Say <b>hi</b> to the team", "focused": "prompt"})")) << r.dump(2);
  EXPECT_EQ(InstallBodies(), (std::vector<std::string>{R"({"command":"npx skills add )" + daemon_->URL("skills.git") +
                                                       R"(","scope":"project"})"}));
  EXPECT_TRUE(fs::exists(ProjectSkills() / "review/SKILL.md"));
}

}  // namespace
}  // namespace vorlan::frontend::skillstest
