#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "agent/agent_testing.h"
#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "base/gostr.h"
#include "base/subprocess.h"
#include "desktop/app/app.h"
#include "desktop/shell/recording_shell.h"
#include "testing/command.h"
#include "testing/http_server.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::regex kFallbackName("^vorlan/[a-z0-9-]+-[a-z0-9]{6}$");

testing::Reply BranchReply(const std::string& branch) {
  const base::Json args = {{"branch", branch}};
  return testing::Reply::Json(
      200, {{"id", "resp_branch"},
            {"object", "response"},
            {"status", "completed"},
            {"model", "title"},
            {"output",
             {{{"type", "function_call"},
               {"id", "fc_1"},
               {"call_id", "call_1"},
               {"name", "name_branch"},
               {"arguments", args.dump()},
               {"status", "completed"}}}}});
}

// A temp home signed in, the gateway and the account service on loopback
// servers, a repository and a plain folder in the workspace.
class BranchSuggestionRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    const char* inference = std::getenv("VORLAN_DESKTOP_INFERENCE");
    savedInference_ = inference ? std::optional<std::string>(inference) : std::nullopt;
    ASSERT_TRUE(gateway_.Start().has_value());
    ASSERT_TRUE(account_.Start().has_value());
    ::setenv("VORLAN_DESKTOP_INFERENCE", gateway_.base_url().c_str(), 1);
    home_.AuthJSON(R"({"token": "tok-branch", "user_id": "u1", "team_id": "t1", "team_name": "Team"})");
    home_.ConfigToml("[api]\nbase_url = \"" + account_.url() + "\"\n");

    repo_ = home_.Workspace() + "/repo";
    fs::create_directories(repo_);
    ASSERT_TRUE(testing::RunArgv({"git", "-C", repo_, "init", "-q", "-b", "main"}).ok());
    home_.Write(repo_ + "/.vorlan.toml", "[agent]\nmodel = \"repo-model\"\n");
    plain_ = home_.Workspace() + "/plain";
    fs::create_directories(plain_);

    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    app_->Runtimes().localAgentOptions.push_back(agent::WithSkipMCP(true));
    app_->Runtimes().localAgentPrepare = [this](agent::Agent& a) {
      agent::AgentTestPeer::QuietForTests(a);
      if (auto c = a.AppContext()) folders_.push_back(c->CWD());
    };
  }
  void TearDown() override {
    app_.reset();
    if (savedInference_) ::setenv("VORLAN_DESKTOP_INFERENCE", savedInference_->c_str(), 1);
    else ::unsetenv("VORLAN_DESKTOP_INFERENCE");
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }
  // The call results heard so far: the name and whether an error came.
  std::vector<std::pair<std::string, bool>> CallResults() {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : shell_->Events()) {
      if (e.name != "shell:call-result" || e.payload["call_id"] != "GenerateBranchNameSuggestion") continue;
      out.emplace_back(e.payload["result"].get<std::string>(), e.payload.contains("error"));
    }
    return out;
  }

  agent::FakeHome home_;
  testing::ResponsesFake gateway_{[](const std::string&) {}};
  testing::HttpServer account_;
  std::optional<std::string> savedInference_;
  std::string repo_, plain_;
  std::vector<std::string> folders_;  // each built agent's working folder
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
};

// The model's name comes back as it is, in a repository or a plain folder;
// each call asks the gateway once with the forced branch tool and the
// user's token, and is announced once.
TEST_F(BranchSuggestionRig, TheModelsNameComesBackUnchanged) {
  struct Case {
    const char* name;
    std::string folder;
    const char* answer;
  };
  const Case cases[] = {
      {"repository", repo_, "fix-login-redirect"},
      {"plain folder", "  " + plain_ + "  ", "add-avatar-upload"},
  };
  size_t calls = 0;
  for (const auto& c : cases) {
    gateway_.PushReply(BranchReply(c.answer));
    auto got =
        app_->Runtimes().GenerateBranchNameSuggestion(c.folder, "  Fix the login redirect  ");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.answer) << c.name;
    ++calls;
    auto bodies = gateway_.Bodies();
    ASSERT_EQ(bodies.size(), calls) << c.name;
    EXPECT_EQ(bodies.back()["tool_choice"]["name"], "name_branch") << c.name;
    EXPECT_NE(bodies.back().dump().find("Task: Fix the login redirect"), std::string::npos) << c.name;
    auto requests = gateway_.Requests();
    EXPECT_EQ(requests.back().Header("Authorization"), "Bearer tok-branch") << c.name;
    EXPECT_EQ(CallResults().back(), std::make_pair(std::string(c.answer), false)) << c.name;
    EXPECT_EQ(folders_.back(), base::TrimSpace(c.folder)) << c.name;
  }
  EXPECT_EQ(CallResults().size(), calls);
}

// Every way that gives no model-made name: the blank prompt answers "" at
// once; signed out, or an answer that reduces to nothing, gives the local
// task branch; a model that does not answer in time gives the prompt reduced
// to a name, without prefix or suffix.
TEST_F(BranchSuggestionRig, FallbacksWithoutAModelMadeName) {
  // Blank: nothing asked.
  EXPECT_EQ(*app_->Runtimes().GenerateBranchNameSuggestion(repo_, " \n "), "");
  EXPECT_TRUE(gateway_.Requests().empty());
  ASSERT_EQ(CallResults().size(), 1u);
  EXPECT_EQ(CallResults()[0], std::make_pair(std::string(), false));

  // The answer "!!!" and a prompt that both reduce to nothing.
  gateway_.PushReply(BranchReply("!!!"));
  auto empty_answer = app_->Runtimes().GenerateBranchNameSuggestion(repo_, "???");
  ASSERT_TRUE(empty_answer.has_value());
  EXPECT_TRUE(std::regex_match(*empty_answer, kFallbackName)) << *empty_answer;
  EXPECT_EQ(gateway_.Requests().size(), 1u);

  // A stalled model, past a shortened limit.
  app_->Runtimes().branchNameSuggestionLimit = 300ms;
  gateway_.PushReply(testing::Reply::Hang());
  const auto started = std::chrono::steady_clock::now();
  auto stalled = app_->Runtimes().GenerateBranchNameSuggestion(repo_, "Fix the Login Redirect!");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(*stalled, "fix-the-login-redirect");

  // Signed out: no request at all.
  fs::remove(home_.vorlanDir() + "/auth.json");
  const size_t asked = gateway_.Requests().size();
  auto signed_out = app_->Runtimes().GenerateBranchNameSuggestion(plain_, "Fix the login redirect");
  ASSERT_TRUE(signed_out.has_value());
  EXPECT_TRUE(std::regex_match(*signed_out, kFallbackName)) << *signed_out;
  EXPECT_TRUE(signed_out->starts_with("vorlan/fix-the-login-redirect-")) << *signed_out;
  EXPECT_EQ(gateway_.Requests().size(), asked);

  auto results = CallResults();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1].first, *empty_answer);
  EXPECT_EQ(results[2].first, "fix-the-login-redirect");
  EXPECT_EQ(results[3].first, *signed_out);
  for (const auto& r : results) EXPECT_FALSE(r.second);
}

// A blank folder means the active workspace's, else the working folder.
TEST_F(BranchSuggestionRig, BlankFolderIsTheActiveWorkspaceElseTheWorkingFolder) {
  ASSERT_TRUE(app_->desktopState.ensureLoaded().has_value());
  {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.workspaces.push_back(WorkspaceEntry{"w1", "repo", repo_});
    app_->desktopState.activeWorkspaceID = "w1";
  }
  gateway_.PushReply(BranchReply("short-one"));
  EXPECT_EQ(*app_->Runtimes().GenerateBranchNameSuggestion(" ", "Make it short"), "short-one");
  ASSERT_EQ(folders_.size(), 1u);
  EXPECT_EQ(folders_[0], repo_);

  {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.activeWorkspaceID.clear();
  }
  const fs::path before = fs::current_path();
  fs::current_path(plain_);
  gateway_.PushReply(BranchReply("short-two"));
  auto got = app_->Runtimes().GenerateBranchNameSuggestion("", "Make it short");
  fs::current_path(before);
  EXPECT_EQ(*got, "short-two");
  ASSERT_EQ(folders_.size(), 2u);
  EXPECT_EQ(folders_[1], plain_);
}

}  // namespace
}  // namespace vorlan::desktop::app
