// Checkpoints in the real WebKitGTK window, with the application in this
// process and the scripted gateway as its model: two threads of one project
// running at once, each card's Undo giving back its own thread's changes
// only; and a run whose `git reset --hard` wiped the user's uncommitted work,
// whose card's Undo brings that work back. Shots go under the build folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/gostr.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/shell/assets.h"
#include "desktop/window_fixture_test_support.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "testing/command.h"
#include "testing/http_server.h"

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
}  // namespace vorlan::desktop

namespace vorlan::desktop::checkpointwindow {
namespace {

namespace fs = std::filesystem;
using testsupport::EvalAsync;
using testsupport::SpinUntil;
using testsupport::WindowFixture;

constexpr const char* kWaitFor = testsupport::kPageUntil;

// Page helpers for EvalAsync bodies: type into the prompt box and send, as
// the composer takes it, and the conversation's checkpoint cards.
constexpr const char* kPage = R"(
  const send = async (text) => {
    const box = document.getElementById("prompt");
    box.focus();
    box.value = text;
    box.dispatchEvent(new Event("input", {bubbles: true}));
    await until(() => !document.getElementById("send").disabled, "the send button");
    document.getElementById("send").click();
  };
  const cards = () => [...document.querySelectorAll("#run .checkpoint")].map((n) => ({
    files: n.querySelector(".cp-files").textContent,
    button: n.querySelector("button.undo, button.redo").textContent,
    state: n.querySelector(".cp-state").textContent,
  }));
)";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CheckpointWindow : public WindowFixture {
 protected:
  // A gateway serving script, the model of the threads made from now on:
  // each thread's runtime reads the configuration file when it is built.
  // (Not the environment: the first thread's run starts processes while the
  // second gateway comes, and a setenv then races their reading of it.)
  void ModelFromNowOn(const base::OrderedJson& script) {
    auto parsed = scripted::ParseScript(script.dump());
    ASSERT_TRUE(parsed) << parsed.error().Message();
    gateways_.push_back(std::make_unique<scripted::Gateway>(*parsed));
    ASSERT_TRUE(gateways_.back()->Start());
    const fs::path config = base_ / "home/.vorlan/config.toml";
    const fs::path next = base_ / "home/.vorlan/config.toml.next";
    std::ofstream(next) << "[api]\nbase_url = \"" << account_.url() << "\"\n[inference]\nbase_url = \""
                        << gateways_.back()->BaseURL() << "\"\n";
    fs::rename(next, config);
  }
  // The application started on repo with the gateway serving script, the
  // project chosen and the page loaded afresh, the run mode auto (commands
  // run unasked).
  void StartOn(const fs::path& repo, const base::OrderedJson& script, std::vector<app::AppOption> options = {}) {
    // Signed in to a team, with the account service on loopback: nothing
    // leaves the machine.
    std::ofstream(base_ / "home/.vorlan/auth.json") << R"({"token": "tok-window", "user_id": "u1", "team_id": "t1"})";
    ASSERT_TRUE(account_.Start());
    ModelFromNowOn(script);
    Start(std::move(options), shell::AssetServer(FrontendBundle()));
    ASSERT_TRUE(SpinUntil([&] { return testsupport::FrontEndReady(View()); }, std::chrono::seconds(60)));
    ASSERT_TRUE(testsupport::ChooseProject(View(), repo.string()));
    EXPECT_EQ(Page(R"(
        const mode = document.getElementById("run-mode");
        mode.value = "auto";
        mode.dispatchEvent(new Event("change", {bubbles: true}));
        await until(() => document.getElementById("run-mode").value === "auto", "auto mode");
        return 1;)"),
              "1");
  }
  void SetUp() override {
    WindowFixture::SetUp();
    // The agent's commands run in a real shell here.
    ::setenv("SHELL", "/bin/sh", 1);
  }
  std::string Page(const std::string& body, std::chrono::milliseconds limit = vorlan::testing::kHangLimit) {
    return EvalAsync(View(), std::string(kWaitFor) + kPage + body, limit);
  }
  std::string Git(const fs::path& repo, const std::string& args) {
    return vorlan::testing::Sh("git -C '" + repo.string() + "' " + args).Trimmed();
  }
  int Checkpoints(const fs::path& repo) { return std::atoi(Git(repo, "rev-list --count --author=agent@ HEAD").c_str()); }

  std::string ActiveThread() {
    std::shared_lock lock(app_->desktopState.mu);
    return app_->desktopState.activeThreadID;
  }

  std::vector<std::unique_ptr<scripted::Gateway>> gateways_;
  vorlan::testing::HttpServer account_;
};

TEST_F(CheckpointWindow, TwoThreadsOfOneProjectRunAtOnceAndEachUndoesOnlyItsOwnChanges) {
  const fs::path repo = SignedInRepo("tok-two-threads", "a.txt", "a\n");
  ASSERT_FALSE(repo.empty());
  std::ofstream(repo / "b.txt") << "b\n";
  Git(repo, "-c user.name=t -c user.email=t@t add b.txt");
  Git(repo, "-c user.name=t -c user.email=t@t commit -qm b");
  auto shell = [](const std::string& id, const std::string& command) {
    return base::OrderedJson{{"output", {{{"type", "function_call"}, {"call_id", id}, {"name", "shell"}, {"arguments", {{"command", command}}}}}}};
  };
  const base::OrderedJson done = {{"output", {{{"type", "message"}, {"text", "Done."}}}}};
  // Each thread has a model of its own. The first thread changes a.txt,
  // then its next model call is held until the test lets it go, once the
  // second thread's whole run is over; the engine then asks again and gets
  // the rest of its script. Its limits are longer than the case can take:
  // under a sanitizer on a loaded machine the second thread takes minutes,
  // and a first-response or idle limit that ended the held call would end
  // the first run early.
  StartOn(repo, {{"turns", {shell("c_one", "echo A > a.txt"), {{"fault", "hang"}}, done}}},
          {[](app::App& a) {
            a.Runtimes().localAgentOptions.push_back(
                agent::WithModelCallTimings({.idleStreamLimit = std::chrono::minutes(30),
                                             .firstResponseTimeout = std::chrono::minutes(30)}));
          }});

  EXPECT_EQ(Page(R"(await send("rewrite a.txt"); return 1;)"), "1");
  ASSERT_TRUE(SpinUntil([&] { return Slurp(repo / "a.txt") == "A\n"; }, std::chrono::seconds(120)))
      << EvalAsync(View(), "return document.getElementById('run').textContent;");
  const std::string first = ActiveThread();
  ASSERT_NE(first, "");
  // The first thread's run is in its held model call.
  ASSERT_TRUE(SpinUntil([&] { return gateways_[0]->TurnsServed() == 2; }, std::chrono::minutes(5)))
      << gateways_[0]->TurnsServed();
  // A second thread in the same project, while the first one runs.
  ModelFromNowOn({{"turns", {shell("c_two", "echo B > b.txt"), done}}});
  // The page shows the first thread running, its send answered, before it
  // leaves it for a new one.
  ASSERT_TRUE(testsupport::PageSettled(View()));
  ASSERT_EQ(Page(R"(
      await until(() => !document.getElementById("stop").disabled, "the first run under way");
      document.getElementById("new-thread").click();
      await until(() => document.querySelectorAll("#run .column > *").length === 0, "an empty thread");
      return 1;)"),
            "1");
  // The second thread's runtime is built and its run made while the first
  // one works: under a sanitizer on a loaded machine that takes minutes.
  const std::string secondAnswer = Page(R"(
      await send("rewrite b.txt");
      const end = Date.now() + 600000;
      const drawn = () => document.querySelector("#run .checkpoint button.undo, #run .checkpoint button.redo") &&
                          document.querySelector("#run .finished") &&
                          document.querySelector("#threads button[data-thread][aria-current=true]");
      while (!drawn()) {
        if (Date.now() > end) throw new Error("waited for the second run's card");
        await new Promise((ok) => requestAnimationFrame(ok));
      }
      return {
        thread: document.querySelector("#threads button[data-thread][aria-current=true]").dataset.thread,
        cards: cards(),
        shared: document.querySelectorAll("#run .shared-folder").length,
      };)",
                                     std::chrono::minutes(11));
  auto second = base::ParseJSON(secondAnswer);
  ASSERT_TRUE(second && second->is_object()) << secondAnswer;
  const std::string secondThread = (*second)["thread"];
  EXPECT_NE(secondThread, first);
  ASSERT_EQ((*second)["cards"].size(), 1u) << second->dump(2);
  EXPECT_EQ((*second)["cards"][0]["files"], "b.txt") << second->dump(2);
  EXPECT_EQ((*second)["shared"], 1) << "the second thread was told the first runs in its folder";
  EXPECT_EQ(Slurp(repo / "a.txt"), "A\n");
  EXPECT_EQ(gateways_[0]->TurnsServed(), 2u) << "the first thread's run is still at work";
  EXPECT_EQ(Git(repo, "show --name-only --format= HEAD"), "b.txt");
  testsupport::ScreenShot("frontend-two-threads-second-done.png");

  // The first thread's held call ends; its run asks again, finishes and
  // makes its own checkpoint.
  gateways_[0]->ReleaseHangs();
  ASSERT_TRUE(SpinUntil([&] { return Checkpoints(repo) == 2; }, std::chrono::minutes(10))) << Git(repo, "log --stat");
  EXPECT_EQ(Git(repo, "show --name-only --format= HEAD"), "a.txt");

  // The second thread's Undo gives back b.txt alone.
  auto undoSecond = base::ParseJSON(Page(R"(
      document.querySelector("#run .checkpoint button.undo").click();
      await until(() => document.querySelector("#run .checkpoint button.redo"), "the second card undone");
      return cards();)"));
  ASSERT_TRUE(undoSecond && undoSecond->is_array());
  EXPECT_EQ((*undoSecond)[0]["button"], "Redo") << undoSecond->dump(2);
  EXPECT_EQ(Slurp(repo / "b.txt"), "b\n");
  EXPECT_EQ(Slurp(repo / "a.txt"), "A\n");

  // The first thread, opened from its row: its Undo gives back a.txt alone.
  auto undoFirst = base::ParseJSON(Page(R"(
      const row = () => document.querySelector('#threads button[data-thread=' + JSON.stringify()" + base::GoQuote(first) + R"() + ']');
      await until(row, "the first thread's row");
      row().click();
      await until(() => document.querySelector("#run .checkpoint button.undo") && !document.querySelector("#run .column .shared-folder"), "the first thread's card");
      const before = cards();
      document.querySelector("#run .checkpoint button.undo").click();
      await until(() => document.querySelector("#run .checkpoint button.redo"), "the first card undone");
      return {before, after: cards()};)"));
  ASSERT_TRUE(undoFirst && undoFirst->is_object());
  EXPECT_EQ((*undoFirst)["before"].size(), 1u) << undoFirst->dump(2);
  EXPECT_EQ((*undoFirst)["before"][0]["files"], "a.txt") << undoFirst->dump(2);
  EXPECT_EQ(Slurp(repo / "a.txt"), "a\n");
  EXPECT_EQ(Slurp(repo / "b.txt"), "b\n");
  EXPECT_EQ(Git(repo, "status --porcelain"), " M a.txt\n M b.txt");
  testsupport::CheckedShot(Window(), View(), "frontend-two-threads-undone.png");
  for (const auto& g : gateways_) EXPECT_TRUE(g->Problems().empty());
}

TEST_F(CheckpointWindow, ARunWhoseResetWipedUncommittedWorkShowsACardWhoseUndoRestoresIt) {
  const fs::path repo = SignedInRepo("tok-reset", "a.txt", "a\n");
  ASSERT_FALSE(repo.empty());
  // The user's work, not committed: an edit of a tracked file and a staged
  // new file.
  std::ofstream(repo / "a.txt") << "the user's edit\n";
  std::ofstream(repo / "staged.txt") << "the user's new file\n";
  Git(repo, "add staged.txt");
  const base::OrderedJson script = {
      {"settings", {{"idle_stream_limit_ms", 600000}, {"retry_initial_delay_ms", 0}}},
      {"turns",
       {{{"output",
          {{{"type", "function_call"}, {"call_id", "c_reset"}, {"name", "shell"}, {"arguments", {{"command", "git reset -q --hard"}}}}}}},
        {{"output", {{{"type", "message"}, {"text", "The tree is clean."}}}}}}}};
  StartOn(repo, script);

  auto run = base::ParseJSON(Page(R"(
      await send("clean the tree");
      await until(() => document.querySelector("#run .checkpoint") && document.querySelector("#run .finished"), "the run's card");
      return cards();)"));
  ASSERT_TRUE(run && run->is_array()) << (run ? run->dump() : "");
  ASSERT_EQ(run->size(), 1u) << run->dump(2);
  EXPECT_EQ(Slurp(repo / "a.txt"), "a\n") << "the reset ran";
  EXPECT_FALSE(fs::exists(repo / "staged.txt"));
  testsupport::ScreenShot("frontend-reset-card.png");

  auto undone = base::ParseJSON(Page(R"(
      document.querySelector("#run .checkpoint button.undo").click();
      await until(() => document.querySelector("#run .checkpoint button.redo"), "the card undone");
      return cards();)"));
  ASSERT_TRUE(undone && undone->is_array());
  EXPECT_EQ(Slurp(repo / "a.txt"), "the user's edit\n");
  EXPECT_EQ(Slurp(repo / "staged.txt"), "the user's new file\n") << Git(repo, "status --porcelain");
  testsupport::CheckedShot(Window(), View(), "frontend-reset-undone.png");
}

}  // namespace
}  // namespace vorlan::desktop::checkpointwindow
