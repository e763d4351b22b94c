// A thread in a window of its own, in real WebKitGTK windows with the
// application in this process: the main window's button opens it, the new
// window shows that thread's conversation and prompt box only, the main
// window shows neither for it meanwhile, and the thread comes back by the
// window's own button or by closing the window. Shots go under the build
// folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "desktop/app/saved_session_test_support.h"
#include "desktop/shell/assets.h"
#include "desktop/window_fixture_test_support.h"

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
namespace {

namespace fs = std::filesystem;
using testsupport::EvalAsync;
using testsupport::SpinUntil;
using testsupport::WindowFixture;

constexpr const char* kWaitFor = testsupport::kPageUntil;


class ThreadWindow : public WindowFixture {
 protected:
  // The detached window's web view, once the application has one.
  std::shared_ptr<shell::ShellWindow> Detached(const std::string& id) {
    auto entry = app_->windowManager ? app_->windowManager->get(id) : std::nullopt;
    return entry ? std::dynamic_pointer_cast<shell::ShellWindow>(entry->window) : nullptr;
  }
  WebKitWebView* DetachedView(const std::string& id) {
    auto sw = Detached(id);
    return sw ? WEBKIT_WEB_VIEW(sw->NativeWebView()) : nullptr;
  }
  bool Ready(WebKitWebView* view) { return testsupport::FrontEndReady(view); }
};

TEST_F(ThreadWindow, AThreadGoesToAWindowOfItsOwnAndComesBack) {
  const fs::path repo = SignedInRepo("tok-detach", "notes.txt", "alpha\n");
  ASSERT_FALSE(repo.empty());
  const std::string id = "desktop_ownwindow01";
  app::SaveSession(id, repo.string(), "Tidy <b>the</b> notes", "tidy the notes please");
  Start({}, shell::AssetServer(FrontendBundle()));
  ASSERT_TRUE(SpinUntil([&] { return Ready(View()); }, std::chrono::seconds(60)));
  // The project and its thread, chosen as a user would.
  ASSERT_TRUE(testsupport::ChooseProject(View(), repo.string()));
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.querySelector('#threads button[data-thread=")" + id + R"("]'), "the thread's row");
      document.querySelector('#threads button[data-thread=")" + id + R"("]').click();
      await until(() => document.querySelector("#run .turn-user"), "the thread's conversation");
      document.getElementById("detach-thread").click();
      return "asked";)"),
            "\"asked\"");
  ASSERT_TRUE(SpinUntil([&] { return app_->IsThreadDetached(id); }, std::chrono::seconds(60)));
  WebKitWebView* own = DetachedView(id);
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return Ready(own); }, std::chrono::seconds(60)));
  auto seen = base::ParseJSON(EvalAsync(own, std::string(kWaitFor) + R"(
      await until(() => document.querySelector("#run .turn-user"), "the conversation");
      return {
        address: location.pathname + location.search,
        title: document.getElementById("thread-title").textContent,
        user: [...document.querySelectorAll("#run .turn-user")].map((n) => n.textContent),
        assistant: [...document.querySelectorAll("#run .assistant")].map((n) => n.textContent),
        sidebar: document.querySelectorAll("#sidebar, #thread-search, #status-bar").length,
        prompt: document.querySelectorAll("#prompt").length,
        markup: document.querySelectorAll("#thread-title b").length,
      };)"));
  ASSERT_TRUE(seen && seen->is_object());
  EXPECT_EQ((*seen)["address"], "/?detached=true&thread=" + id + "&theme=system") << seen->dump(2);
  EXPECT_EQ((*seen)["title"], "Tidy <b>the</b> notes");
  EXPECT_EQ((*seen)["user"], base::Json::array({"tidy the notes please"}));
  EXPECT_EQ((*seen)["assistant"], base::Json::array({"Done."}));
  EXPECT_EQ((*seen)["sidebar"], 0);
  EXPECT_EQ((*seen)["prompt"], 1);
  EXPECT_EQ((*seen)["markup"], 0);
  // The main window shows where the thread went, not a second copy.
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.getElementById("detached-here"), "the main window's note");
      return document.querySelectorAll("#run, #prompt").length;)"),
            "0");
  testsupport::ExpectTidyLayout(Window(), View(), "the main window while the thread is out");
  testsupport::CheckedShot(GTK_WINDOW(Detached(id)->NativeWindow()), own, "frontend-thread-window.png");
  // Asked again while out, the application brings the same window forward:
  // no second window, no second "thread:detached".
  EXPECT_EQ(EvalAsync(View(), R"(
      let seen = 0;
      const off = vorlan.on("thread:detached", () => seen++);
      await vorlan.call("DetachThread", ")" + id + R"(", 0, 0, "system");
      await vorlan.call("ListDetachedThreads");
      off();
      return seen;)"),
            "0");
  EXPECT_EQ(app_->ListDetachedThreads(), std::vector<std::string>{id});
  EXPECT_EQ(DetachedView(id), own);

  // Back by the window's own button: the window closes, the main window
  // shows the conversation again.
  // The click is put off past the script's answer, since the window (and its
  // view) goes with it. On a loaded machine the window may still go before
  // WebKit hands the answer over, so the answer is not checked: the thread
  // coming back is.
  (void)EvalAsync(own, R"(setTimeout(() => document.getElementById("reattach-thread").click(), 0); return 1;)");
  ASSERT_TRUE(SpinUntil([&] { return !app_->IsThreadDetached(id); }, std::chrono::seconds(60)));
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.querySelector("#run .turn-user") && !document.getElementById("detached-here"), "the thread back");
      return [...document.querySelectorAll("#run .turn-user")].map((n) => n.textContent);)"),
            "[\"tidy the notes please\"]");
  testsupport::CheckedShot(Window(), View(), "frontend-thread-back.png");

  // Out again, then back by closing the window as the user would.
  EXPECT_EQ(EvalAsync(View(), R"(document.getElementById("detach-thread").click(); return 1;)"), "1");
  ASSERT_TRUE(SpinUntil([&] { return app_->IsThreadDetached(id) && Ready(DetachedView(id)); }, std::chrono::seconds(60)));
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.getElementById("detached-here"), "the note again");
      return 1;)"),
            "1");
  auto entry = app_->windowManager->get(id);
  ASSERT_TRUE(entry.has_value());
  auto sw = std::dynamic_pointer_cast<shell::ShellWindow>(entry->window);
  ASSERT_NE(sw, nullptr);
  gtk_window_close(GTK_WINDOW(sw->NativeWindow()));
  ASSERT_TRUE(SpinUntil([&] { return !app_->IsThreadDetached(id); }, std::chrono::seconds(60)));
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.querySelector("#run .turn-user") && !document.getElementById("detached-here"), "the thread back");
      return document.querySelectorAll("#prompt").length;)"),
            "1");
}

}  // namespace
}  // namespace vorlan::desktop
