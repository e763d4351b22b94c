#include "desktop/records/attention.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/shell/recording_shell.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// Keeps the badge calls in the order they came, with "<removed>" marking a Remove(). The lock is
// needed because notices can be raised from several threads.
struct RecordingBadge : attentionBadge {
  base::Result<void> Set(const std::string& text) override {
    std::lock_guard lock(mu);
    texts.push_back(text);
    return base::Ok();
  }
  base::Result<void> Remove() override {
    std::lock_guard lock(mu);
    texts.push_back("<removed>");
    return base::Ok();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

// Grants permission at once and keeps what it is sent. checks counts the permission questions,
// which shows whether the answer was kept.
struct RecordingNotifier : attentionNotifier {
  base::Result<bool> Authorised() override {
    checks++;
    return true;
  }
  base::Result<bool> RequestAuthorisation() override { return true; }
  base::Result<void> Send(const attentionNotice& n) override {
    std::lock_guard lock(mu);
    sent.push_back(n);
    return base::Ok();
  }
  void OnResponse(std::function<void(const attentionResponse&)> fn) override { listener = std::move(fn); }
  // Waits for the tasks to deliver, then returns a copy of what has arrived. That may still be
  // fewer than at_least if the wait runs out, or more, so callers compare the size or the content.
  std::vector<attentionNotice> Sent(size_t at_least) {
    vorlan::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return sent.size() >= at_least;
    });
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<attentionNotice> sent;
  std::function<void(const attentionResponse&)> listener;
  std::atomic<int> checks{0};
};

// An application with recording services and a session index holding one
// titled thread.
class AttentionFixture : public ::testing::Test {
 protected:
  // HOME is set and the session index written before the application is made, so title lookups
  // read this folder and find "t1" as "Fix the parser".
  void SetUp() override {
    ::setenv("HOME", base_.c_str(), 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    fs::create_directories(base_ / ".vorlan");
    std::ofstream(base_ / ".vorlan" / "sessions.json")
        << R"({"sessions":[{"session_id":"t1","title":"Fix the parser","cwd":"/w","date":"2026-12-16","path":"/p"}]})";
    app_ = NewApp({});
    shell_ = std::make_shared<shell::RecordingShell>();
    app_->WindowGeometry().hooks.showAndFocus = [this] { focused_++; };
    app_->AttachWindowRuntime(shell_, std::make_shared<Win>());
    app_->Attention().AttachAdapters(badge_, notifier_);
  }
  void TearDown() override {
    app_.reset();
  }
  struct Win : shell::Window {
    std::string Name() const override { return "main"; }
  };
  bridge::DesktopEvent Ev(std::string type, std::string thread) {
    bridge::DesktopEvent e;
    e.Type = std::move(type);
    e.ThreadID = std::move(thread);
    return e;
  }
  // The payloads of the open-thread events as JSON text, oldest first; other events the window
  // received are left out.
  std::vector<std::string> OpenThreadEvents() {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events()) {
      if (e.name == "attention:open-thread") out.push_back(e.payload.dump());
    }
    return out;
  }

  testing::TempDir tmp_{"attention"};
  const fs::path base_ = tmp_.Path();
  std::unique_ptr<App> app_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::shared_ptr<RecordingBadge> badge_ = std::make_shared<RecordingBadge>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::atomic<int> focused_{0};
};

TEST_F(AttentionFixture, WhileActiveNothingIsRaised) {
  app_->Attention().SetAppActive(true);
  app_->Attention().HandleEvent(Ev("complete", "t1"));
  app_->Attention().HandleRunFinished("t1", "boom");
  // Joining the tasks first means a notification wrongly queued would have arrived by now, and
  // that sent can be read without its lock.
  app_->tasks.StopAndJoin();
  EXPECT_TRUE(badge_->Texts().empty());
  EXPECT_TRUE(notifier_->sent.empty());
}

TEST_F(AttentionFixture, InactiveNoticesCountNameTheThreadAndClearOnReturn) {
  // Known first: a notice sent while the check is in flight is not shown.
  ASSERT_TRUE(app_->Attention().EnsureNotificationPermission());
  app_->Attention().SetAppActive(false);
  // The padded type and id check that both are trimmed: this must still match "complete" and find
  // "t1".
  app_->Attention().HandleEvent(Ev(" complete ", " t1 "));
  // "missing" is not in the session index, so its subtitle is the fallback "Conversation".
  app_->Attention().HandleEvent(Ev("tool_confirmation_needed", "missing"));
  app_->Attention().HandleRunFinished("t1", "  quota exceeded ");
  app_->Attention().HandleEvent(Ev("text_delta", "t1"));  // ignored
  auto sent = notifier_->Sent(3);
  ASSERT_EQ(sent.size(), 3u);
  std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.Identifier < b.Identifier; });
  struct Want {
    const char* title;
    const char* subtitle;
    const char* body;
    const char* kind;
  };
  const Want want[] = {{"Vorlan finished a conversation", "Fix the parser", "Fix the parser is ready.", "completed"},
                       {"Vorlan needs your input", "Conversation", "Approval required", "needs_input"},
                       {"Vorlan needs attention", "Fix the parser", "quota exceeded", "errored"}};
  std::vector<std::string> got, wanted;
  for (const auto& n : sent) {
    EXPECT_TRUE(n.Identifier.starts_with("desktop-attention-"));
    got.push_back(n.Title + "|" + n.Subtitle + "|" + n.Body + "|" + n.UserInfo.dump());
  }
  for (const auto& w : want) {
    // Of the expected rows, only the one for the unknown thread has the fallback subtitle, so the
    // subtitle tells which thread id its UserInfo must hold.
    const std::string thread = std::string(w.subtitle) == "Conversation" ? "missing" : "t1";
    wanted.push_back(std::string(w.title) + "|" + w.subtitle + "|" + w.body + "|" +
                     base::OrderedJson{{"thread_id", thread}, {"kind", w.kind}}.dump());
  }
  // Each notification has its own task and they may finish in any order, so both sides are sorted
  // before comparing.
  std::sort(got.begin(), got.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(got, wanted);
  // The badge is set inside the call that raises the notice, so its order is fixed. The ignored
  // "text_delta" adds no fourth entry.
  EXPECT_EQ(badge_->Texts(), (std::vector<std::string>{"1", "2", "3"}));
  app_->Attention().SetAppActive(true);
  app_->Attention().SetAppActive(false);
  app_->Attention().HandleEvent(Ev("plan_mode_exit_requested", "t1"));
  // Coming back removes the badge once and zeroes the count, so the next notice starts again at 1
  // and not at 4.
  EXPECT_EQ(badge_->Texts(), (std::vector<std::string>{"1", "2", "3", "<removed>", "1"}));
  EXPECT_EQ(notifier_->checks.load(), 1);  // the permission answer is kept
}

// Each question the run waits on asks for the user, in its own words.
TEST_F(AttentionFixture, EveryQuestionAsksForInput) {
  ASSERT_TRUE(app_->Attention().EnsureNotificationPermission());
  app_->Attention().SetAppActive(false);
  const std::pair<const char*, const char*> cases[] = {
      {"questionnaire_needed", "Questionnaire response required"},
      {"plan_mode_exit_requested", "Plan review required"},
      {"tool_confirmation_needed", "Approval required"},
      {"workspace_server_confirmation_needed", "Approval required to run the workspace's own language server"},
      {"plan_mode_enter_requested", "Plan mode confirmation required"},
  };
  for (const auto& c : cases) app_->Attention().HandleEvent(Ev(c.first, "missing"));
  auto sent = notifier_->Sent(std::size(cases));
  // A multiset ignores the order of arrival but still counts repeats, so a notice sent twice would
  // fail the comparison.
  std::multiset<std::string> got, want;
  for (const auto& n : sent) got.insert(n.Body + "|" + n.UserInfo.dump());
  for (const auto& c : cases) {
    want.insert(std::string(c.second) + "|" + base::OrderedJson{{"thread_id", "missing"}, {"kind", "needs_input"}}.dump());
  }
  EXPECT_EQ(got, want);
}

TEST_F(AttentionFixture, CancellationsRaiseNothing) {
  app_->Attention().SetAppActive(false);
  // Two cancellations, one in mixed case and one inside a longer message, then two blank errors,
  // which stand for a run that ended without failing.
  for (const char* e : {"Context Canceled", "rpc: operation cancelled by user", "  ", ""}) {
    app_->Attention().HandleRunFinished("t1", e);
  }
  app_->tasks.StopAndJoin();
  EXPECT_TRUE(badge_->Texts().empty());
  // The formatter is called directly for the blank texts that the events above do not produce:
  // each kind has its own fallback wording.
  EXPECT_EQ(formatAttentionNotification("completed", " ", ""),
            (std::pair<std::string, std::string>{"Vorlan finished a conversation", "Conversation is ready."}));
  EXPECT_EQ(formatAttentionNotification("errored", "x", " ").second, "The run ended with an error.");
  EXPECT_EQ(formatAttentionNotification("needs_input", "x", "").second, "User input required");
}

TEST_F(AttentionFixture, AClickBringsTheWindowBackAndOpensTheThread) {
  app_->Attention().SetAppActive(false);
  ASSERT_TRUE(notifier_->listener);
  // Plays a click on the notification's body; the spaces around the id must be gone from the
  // emitted event.
  notifier_->listener({"DEFAULT_ACTION", base::Json{{"thread_id", " t1 "}, {"kind", "completed"}}, std::nullopt});
  EXPECT_EQ(focused_.load(), 1);
  EXPECT_EQ(OpenThreadEvents(), (std::vector<std::string>{R"({"thread_id":"t1"})"}));
  // Active again: a notice now raises nothing.
  app_->Attention().HandleEvent(Ev("complete", "t1"));
  EXPECT_TRUE(badge_->Texts().empty());

  notifier_->listener({"", base::Json{{"kind", "completed"}}, std::nullopt});  // no thread: focus only
  notifier_->listener({"snooze", base::Json{{"thread_id", "t1"}}, std::nullopt});  // other actions ignored
  app_->Attention().FocusMainWindowThread("  ");
  // Three in all: the first click, the click with no thread and the call with a blank id. The
  // "snooze" action adds none, and none of the later ones emits an event.
  EXPECT_EQ(focused_.load(), 3);
  EXPECT_EQ(OpenThreadEvents().size(), 1u);
  app_->Attention().FocusMainWindowThread(" t2 ");
  EXPECT_EQ(OpenThreadEvents().back(), R"({"thread_id":"t2"})");
  EXPECT_TRUE(app_->Attention().EnsureNotificationPermission());
}

// Eight threads raise five notices each, so a lost increment would show as a count below 40. Half
// of them use an id that is not in the session index.
TEST_F(AttentionFixture, ThreadsRaisingAtOnceCountEveryNotice) {
  app_->Attention().SetAppActive(false);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int k = 0; k < 5; ++k) {
        app_->Attention().HandleEvent(Ev("complete", i % 2 ? "t1" : "other"));
        // Saying "inactive" again in the middle of the run must not reset the count.
        if (k == 2 && i == 0) app_->Attention().SetAppActive(false);
      }
    });
  }
  for (auto& t : threads) t.join();
  app_->tasks.StopAndJoin();
  EXPECT_EQ(app_->Attention().UnreadCount(), 40);
  // One badge text for each notice. Notifications are not counted, since permission was not
  // settled first and some may be dropped while the check is in flight.
  EXPECT_EQ(badge_->Texts().size(), 40u);
}

}  // namespace
}  // namespace vorlan::desktop::app
