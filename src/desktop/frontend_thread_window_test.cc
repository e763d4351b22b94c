// A thread in a window of its own, in real WebKitGTK windows with the
// application in this process: the main window's button opens it, the new
// window shows that thread's conversation and prompt box only, the main
// window shows neither for it meanwhile, and the thread comes back by the
// window's own button or by closing the window. Shots go under the build
// folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "desktop/app/saved_session_test_support.h"
#include "desktop/shell/assets.h"
#include "desktop/window_fixture_test_support.h"
#include "telemetry/sessionpersist/sessionpersist.h"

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
    auto entry = app_->Detached().manager ? app_->Detached().manager->get(id) : std::nullopt;
    return entry ? std::dynamic_pointer_cast<shell::ShellWindow>(entry->window) : nullptr;
  }
  WebKitWebView* DetachedView(const std::string& id) {
    auto sw = Detached(id);
    return sw ? WEBKIT_WEB_VIEW(sw->NativeWebView()) : nullptr;
  }
  bool Ready(WebKitWebView* view) { return testsupport::FrontEndReady(view); }
  // Clicks a thread's row in the main window and waits for its
  // conversation (its prompt user shown), then runs then, a script body.
  std::string ShowThread(const std::string& id, const std::string& user, const std::string& then) {
    return EvalAsync(View(), std::string(kWaitFor) + R"(
        const sel = '#threads button[data-thread=")" + id + R"("]';
        await until(() => document.querySelector(sel), "the thread's row");
        document.querySelector(sel).click();
        await until(() => [...document.querySelectorAll("#run .turn-user")].some((n) => n.textContent === )" +
                                 base::GoQuote(user) + R"(), "the thread's conversation");
        )" + then);
  }
  // The application started with the front end, repo its active project
  // (added and chosen through the page's routes), the page loaded afresh.
  void StartInProject(const fs::path& repo) {
    Start({}, shell::AssetServer(FrontendBundle()));
    ASSERT_TRUE(SpinUntil([&] { return Ready(View()); }, std::chrono::seconds(60)));
    ASSERT_TRUE(testsupport::ChooseProject(View(), repo.string()));
  }
};

TEST_F(ThreadWindow, AThreadGoesToAWindowOfItsOwnAndComesBack) {
  const fs::path repo = SignedInRepo("tok-detach", "notes.txt", "alpha\n");
  ASSERT_FALSE(repo.empty());
  const std::string id = "desktop_ownwindow01";
  app::SaveSession(id, repo.string(), "Tidy <b>the</b> notes", "tidy the notes please");
  // The project and its thread, chosen as a user would.
  ASSERT_NO_FATAL_FAILURE(StartInProject(repo));
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.querySelector('#threads button[data-thread=")" + id + R"("]'), "the thread's row");
      document.querySelector('#threads button[data-thread=")" + id + R"("]').click();
      await until(() => document.querySelector("#run .turn-user"), "the thread's conversation");
      document.getElementById("detach-thread").click();
      return "asked";)"),
            "\"asked\"");
  ASSERT_TRUE(SpinUntil([&] { return app_->Detached().IsThreadDetached(id); }, std::chrono::seconds(60)));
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
  EXPECT_EQ(app_->Detached().ListDetachedThreads(), std::vector<std::string>{id});
  EXPECT_EQ(DetachedView(id), own);

  // Back by the window's own button: the window closes, the main window
  // shows the conversation again.
  // The click is put off past the script's answer, since the window (and its
  // view) goes with it. On a loaded machine the window may still go before
  // WebKit hands the answer over, so the answer is not checked: the thread
  // coming back is.
  (void)EvalAsync(own, R"(setTimeout(() => document.getElementById("reattach-thread").click(), 0); return 1;)");
  ASSERT_TRUE(SpinUntil([&] { return !app_->Detached().IsThreadDetached(id); }, std::chrono::seconds(60)));
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.querySelector("#run .turn-user") && !document.getElementById("detached-here"), "the thread back");
      return [...document.querySelectorAll("#run .turn-user")].map((n) => n.textContent);)"),
            "[\"tidy the notes please\"]");
  testsupport::CheckedShot(Window(), View(), "frontend-thread-back.png");

  // Out again, then back by closing the window as the user would.
  EXPECT_EQ(EvalAsync(View(), R"(document.getElementById("detach-thread").click(); return 1;)"), "1");
  ASSERT_TRUE(SpinUntil([&] { return app_->Detached().IsThreadDetached(id) && Ready(DetachedView(id)); }, std::chrono::seconds(60)));
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.getElementById("detached-here"), "the note again");
      return 1;)"),
            "1");
  auto entry = app_->Detached().manager->get(id);
  ASSERT_TRUE(entry.has_value());
  auto sw = std::dynamic_pointer_cast<shell::ShellWindow>(entry->window);
  ASSERT_NE(sw, nullptr);
  gtk_window_close(GTK_WINDOW(sw->NativeWindow()));
  ASSERT_TRUE(SpinUntil([&] { return !app_->Detached().IsThreadDetached(id); }, std::chrono::seconds(60)));
  EXPECT_EQ(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.querySelector("#run .turn-user") && !document.getElementById("detached-here"), "the thread back");
      return document.querySelectorAll("#prompt").length;)"),
            "1");
}

// The thread's window acts on its thread only, while the main window has
// another open: a run setting changed there is that thread's (the main
// window's thread keeps its own), and a prompt sent there runs in that
// thread without opening it, so the main window's thread stays the
// application's open one.
TEST_F(ThreadWindow, AThreadsOwnWindowSetsAndSendsForItsThreadOnly) {
  const fs::path repo = SignedInRepo("tok-own-acts", "notes.txt", "alpha\n");
  ASSERT_FALSE(repo.empty());
  const std::string own_id = "desktop_ownacts0001", main_id = "desktop_mainkeep001";
  // The thread names no model: it runs with the configured one.
  const std::string own_folder = app::SaveSession(own_id, repo.string(), "Its own window", "work in its own window");
  ASSERT_TRUE(telemetry::sessionpersist::UpdateMetadata(own_folder, [](auto& m, const auto*) { m.Model = ""; }));
  app::SaveSession(main_id, repo.string(), "The main window's", "stay in the main window");
  ASSERT_NO_FATAL_FAILURE(StartInProject(repo));
  auto open_row = [&](const std::string& id, const std::string& user) { return ShowThread(id, user, R"(return "open";)"); };
  ASSERT_EQ(open_row(own_id, "work in its own window"), "\"open\"");
  constexpr const char* kRunSettings = R"(return [document.getElementById("run-model").dataset.value,
      document.getElementById("run-mode").value, document.getElementById("run-effort").dataset.value].join(" ");)";
  auto settings_of = [&](WebKitWebView* view) {
    auto j = base::ParseJSON(EvalAsync(view, kRunSettings));
    return j && j->is_string() ? j->get<std::string>() : std::string();
  };
  const std::string main_settings = settings_of(View());
  const std::string shown_model = main_settings.substr(0, main_settings.find(' '));
  EXPECT_FALSE(shown_model.empty()) << main_settings;
  EXPECT_EQ(EvalAsync(View(), R"(document.getElementById("detach-thread").click(); return 1;)"), "1");
  ASSERT_TRUE(SpinUntil([&] { return app_->Detached().IsThreadDetached(own_id) && Ready(DetachedView(own_id)); }, std::chrono::seconds(60)));
  WebKitWebView* own = DetachedView(own_id);
  // Its window shows what the main window showed for it, the model too.
  EXPECT_EQ(settings_of(own), main_settings);
  ASSERT_EQ(open_row(main_id, "stay in the main window"), "\"open\"");
  ASSERT_EQ(app_->Boot().State().ActiveThreadID, main_id);
  const std::string main_mode = app_->Boot().State().Mode;

  // In its window: the mode, then a prompt by the Send button.
  EXPECT_EQ(EvalAsync(own, std::string(kWaitFor) + R"(
      const mode = document.getElementById("run-mode");
      mode.value = "plan";
      mode.dispatchEvent(new Event("change", {bubbles: true}));
      await until(() => document.documentElement.dataset.pending === "" || !document.documentElement.dataset.pending, "the mode's call");
      const box = document.getElementById("prompt");
      box.value = "sent from its own window";
      box.dispatchEvent(new Event("input", {bubbles: true}));
      document.getElementById("send").click();
      await until(() => [...document.querySelectorAll("#run .turn-user")].some((n) => n.textContent === "sent from its own window"), "the prompt drawn");
      return "sent";)"),
            "\"sent\"");
  testsupport::CheckedShot(GTK_WINDOW(Detached(own_id)->NativeWindow()), own, "frontend-thread-window-sent.png");
  // No model answers here: its Stop ends the run, by the thread's name.
  EXPECT_EQ(EvalAsync(own, std::string(kWaitFor) + R"(
      await until(() => !document.getElementById("stop").disabled, "the run going");
      document.getElementById("stop").click();
      await until(() => document.querySelector("#run .finished.cancelled"), "the run's end");
      return document.querySelector("#run .finished.cancelled").textContent.startsWith("Run cancelled.");)"),
            "true");
  // The prompt went to the thread of the window it was typed in: its
  // timeline holds it (the stopped run's prompt, which no model answered,
  // is kept beside the conversation), the main window's thread's does not.
  auto prompts = [&](const std::string& id) {
    std::vector<std::string> out;
    auto items = app_->Threads().LoadThreadTimeline(id);
    if (items) {
      for (const auto& i : *items) {
        if (i.Kind == "message" && i.Role == "user") out.push_back(i.Text);
      }
    }
    return out;
  };
  EXPECT_TRUE(SpinUntil(
      [&] { return prompts(own_id) == std::vector<std::string>{"work in its own window", "sent from its own window"}; },
      std::chrono::seconds(60)))
      << ::testing::PrintToString(prompts(own_id));
  EXPECT_EQ(prompts(main_id), std::vector<std::string>{"stay in the main window"});
  // Its mode is the one its window chose.
  auto rows = app_->Threads().ListThreads("__all__", 50, 0);
  ASSERT_TRUE(rows.has_value());
  auto row = std::find_if(rows->begin(), rows->end(), [&](const app::ThreadEntry& r) { return r.SessionID == own_id; });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->Mode, "plan");
  // ...and the model its window showed is the one its prompt ran with.
  EXPECT_EQ(row->Model, shown_model);
  // ...and the main window's thread is still the open one, with its mode.
  EXPECT_EQ(app_->Boot().State().ActiveThreadID, main_id);
  EXPECT_EQ(app_->Boot().State().Mode, main_mode);
  auto main_view = base::ParseJSON(EvalAsync(View(), std::string(kWaitFor) + R"(
      await until(() => document.querySelector("#run .turn-user"), "the main window's conversation");
      return {user: [...document.querySelectorAll("#run .turn-user")].map((n) => n.textContent),
              mode: document.getElementById("run-mode").value};)"));
  ASSERT_TRUE(main_view && main_view->is_object());
  EXPECT_EQ((*main_view)["user"], base::Json::array({"stay in the main window"})) << main_view->dump(2);
  EXPECT_EQ((*main_view)["mode"], main_mode);
  // The thread's window aside, so the main window is seen whole.
  gtk_window_move(GTK_WINDOW(Detached(own_id)->NativeWindow()), 1100, 0);
  ASSERT_TRUE(SpinUntil(
      [&] {
        gint x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(Detached(own_id)->NativeWindow()), &x, &y);
        return x >= 1100;
      },
      std::chrono::seconds(20)));
  testsupport::CheckedShot(Window(), View(), "frontend-thread-window-main-kept.png");
}

// Each thread keeps its own draft in the real window: the words typed in
// one thread's box leave with it when another thread is shown, and come
// back with it.
TEST_F(ThreadWindow, EachThreadKeepsItsOwnDraft) {
  const fs::path repo = SignedInRepo("tok-drafts", "notes.txt", "alpha\n");
  ASSERT_FALSE(repo.empty());
  const std::string a = "desktop_drafta00001", b = "desktop_draftb00001";
  app::SaveSession(a, repo.string(), "First thread", "the first thread's question");
  app::SaveSession(b, repo.string(), "Second thread", "the second thread's question");
  ASSERT_NO_FATAL_FAILURE(StartInProject(repo));
  auto show = [&](const std::string& id, const std::string& user, const std::string& type) {
    return ShowThread(id, user, R"(
        await until(() => !document.documentElement.dataset.pending, "the view drawn");
        const box = document.getElementById("prompt");
        const found = box.value;
        if ()" + base::GoQuote(type) + R"() {
          box.focus();
          box.value = found + )" + base::GoQuote(type) + R"(;
          box.dispatchEvent(new Event("input", {bubbles: true}));
        }
        return found;)");
  };
  EXPECT_EQ(show(a, "the first thread's question", "half a thought for the first"), "\"\"");
  EXPECT_EQ(show(b, "the second thread's question", "notes for the second"), "\"\"");
  testsupport::CheckedShot(Window(), View(), "frontend-draft-second-thread.png");
  EXPECT_EQ(show(a, "the first thread's question", ""), "\"half a thought for the first\"");
  testsupport::CheckedShot(Window(), View(), "frontend-draft-first-thread.png");
  EXPECT_EQ(show(b, "the second thread's question", ""), "\"notes for the second\"");
}

}  // namespace
}  // namespace vorlan::desktop
