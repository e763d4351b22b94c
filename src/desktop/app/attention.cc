// Attention notices: while the application is in the background, a run that
// finishes, fails or waits for the user counts on the launcher badge and
// sends a desktop notification; a click brings the main window back and
// opens that conversation.
//
// Locks: see attention.h.
#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "base/gostr.h"
#include "desktop/app/attention.h"
#include "desktop/records/attention.h"
#include "desktop/shell/desktop_services.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

namespace {

// Emitted by both handleResponse and FocusMainWindowThread with {"thread_id": id}. The tests
// compare the literal string, so a new name has to change there too.
constexpr const char* kOpenThreadEvent = "attention:open-thread";

// Turns the badge text into the number the dock service takes: Set("3") ends in SetBadge(3), and
// Remove() is sent as a count of zero.
class shellBadge : public attentionBadge {
 public:
  explicit shellBadge(std::shared_ptr<shell::DockBadgeService> s) : s_(std::move(s)) {}
  base::Result<void> Set(const std::string& text) override {
    int64_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // from_chars stops at the first character that is not a digit, so the end check matters: "3x"
    // parses as 3 but is refused. Empty text and a number too large for int64_t fail through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return base::Fail("badge text is not a count: {}", text);
    s_->SetBadge(count);
    return base::Ok();
  }
  base::Result<void> Remove() override {
    s_->SetBadge(0);
    return base::Ok();
  }

 private:
  std::shared_ptr<shell::DockBadgeService> s_;
};

// Desktop notifications have no subtitle: it leads the body on a line of
// its own. The notification's "default" action is the plain click.
class shellNotifier : public attentionNotifier, public std::enable_shared_from_this<shellNotifier> {
 public:
  explicit shellNotifier(std::shared_ptr<shell::NotificationService> s) : s_(std::move(s)) {}
  // Being connected stands for being allowed. A lost connection is an error and not a plain false,
  // so ensureAuthorization keeps no answer and asks again at the next notice.
  base::Result<bool> Authorised() override {
    if (!s_->Connected()) return base::Fail("notification service is not connected");
    return true;
  }
  // ensureAuthorization calls this only after a plain false, which Authorised() here does not
  // return; there is no separate prompt to show.
  base::Result<bool> RequestAuthorisation() override { return Authorised(); }
  base::Result<void> Send(const attentionNotice& n) override {
    // "Fix the parser" and "Fix the parser is ready." become two lines; an empty subtitle adds no
    // blank first line.
    std::string body = n.Subtitle.empty() ? n.Body : n.Subtitle + "\n" + n.Body;
    // The round trip through text turns the ordered JSON of the notice into the plain base::Json
    // that the response carries.
    base::Json user = base::Json::parse(n.UserInfo.dump());
    // The click callback may outlive this object, so it holds a weak pointer and a late click does
    // nothing. weak_from_this() needs an object owned by a shared_ptr, which is why
    // notifierOverShell builds it with make_shared.
    std::weak_ptr<shellNotifier> weak = weak_from_this();
    auto sent = s_->Notify(n.Title, body, [weak, user] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(const attentionResponse&)> fn;
      {
        // The listener is copied under the lock and called after it is released, because it goes
        // on to focus the window and emit events, and may take other locks.
        std::lock_guard lock(self->mu_);
        fn = self->listener_;
      }
      if (fn) fn(attentionResponse{"DEFAULT_ACTION", user, std::nullopt});
    });
    if (!sent) return base::Fail(sent.error());
    return base::Ok();
  }
  void OnResponse(std::function<void(const attentionResponse&)> fn) override {
    std::lock_guard lock(mu_);
    listener_ = std::move(fn);
  }

 private:
  std::shared_ptr<shell::NotificationService> s_;
  std::mutex mu_;
  std::function<void(const attentionResponse&)> listener_;
};

// The platform's request for the user's attention; none on Linux.
int attentionRequestHook() { return 0; }
// An id of 0 from the request hook means there is no request, so with these bodies
// userAttentionRequestID_ stays 0 and neither cancel call is reached.
void attentionCancelHook(int) {}

}  // namespace

// A missing service stays a null adapter, which raise and SetAppActive skip with a pointer test.
std::shared_ptr<attentionBadge> badgeOverShell(std::shared_ptr<shell::DockBadgeService> dock) {
  if (!dock) return nullptr;
  return std::make_shared<shellBadge>(std::move(dock));
}

std::shared_ptr<attentionNotifier> notifierOverShell(std::shared_ptr<shell::NotificationService> notifications) {
  if (!notifications) return nullptr;
  return std::make_shared<shellNotifier>(std::move(notifications));
}

// Matches anywhere in the text and without regard to case, so "rpc: operation cancelled by user"
// counts as a cancellation. HandleRunFinished uses it to keep quiet about runs that were stopped.
bool isAttentionCancellationError(std::string_view text) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(text));
  for (const char* needle : {"context canceled", "context cancelled", "operation canceled", "operation cancelled"}) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Returns the notification's title and body. Any kind other than "errored" and "needs_input" is
// worded as a finished conversation; only that case uses thread_title, and it ignores the message.
// A blank title gives "Conversation is ready."
std::pair<std::string, std::string> formatAttentionNotification(std::string_view kind, std::string_view thread_title,
                                                                std::string_view message) {
  const std::string msg = base::TrimSpace(message);
  if (kind == "errored") return {"Vorlan needs attention", msg.empty() ? "The run ended with an error." : msg};
  if (kind == "needs_input") return {"Vorlan needs your input", msg.empty() ? "User input required" : msg};
  std::string title = base::TrimSpace(thread_title);
  if (title.empty()) title = "Conversation";
  return {"Vorlan finished a conversation", fmt::format("{} is ready.", title)};
}

AttentionNotices::AttentionNotices(AttentionHost host) : host_(std::move(host)) {}

void AttentionNotices::log(std::string_view level, const std::string& message) const {
  if (host_.log) host_.log(level, message);
}

bool AttentionNotices::AppActive() {
  std::lock_guard lock(mu_);
  return appIsActive_;
}

int AttentionNotices::UnreadCount() {
  std::lock_guard lock(mu_);
  return unreadCount_;
}

void AttentionNotices::AttachServices(std::shared_ptr<shell::DockBadgeService> dock,
                                  std::shared_ptr<shell::NotificationService> notifications) {
  if (host_.trace) host_.trace("AttachAttentionServices");
  AttachAdapters(badgeOverShell(std::move(dock)), notifierOverShell(std::move(notifications)));
}

void AttentionNotices::AttachAdapters(std::shared_ptr<attentionBadge> badge, std::shared_ptr<attentionNotifier> notifier) {
  bool register_listener = false;
  {
    std::lock_guard lock(mu_);
    dockService_ = std::move(badge);
    notificationService_ = notifier;
    // The flag is tested and set under one lock, so two attaches at once register a single
    // listener, while the call to the notifier waits until the lock is released. A null notifier
    // leaves the flag unset for a later attach.
    if (notifier && !responseRegistered_) {
      responseRegistered_ = true;
      register_listener = true;
    }
  }
  if (register_listener) {
    notifier->OnResponse([this](const attentionResponse& r) { handleResponse(r); });
  }
}

// Only a plain click acts: an empty action or "DEFAULT_ACTION". Another action, such as "snooze",
// returns before the window is touched.
void AttentionNotices::handleResponse(const attentionResponse& r) {
  if (r.Error) {
    log("warn", fmt::format("desktop attention notification response failed: {}", r.Error->Message()));
    return;
  }
  if (!r.ActionIdentifier.empty() && r.ActionIdentifier != "DEFAULT_ACTION") return;
  std::string thread_id;
  // UserInfo that is not an object, or has no thread_id, leaves the id empty, and the click then
  // only focuses the window. An id that is not a string is taken as its JSON text, so 7 becomes
  // "7".
  if (r.UserInfo.is_object()) {
    auto it = r.UserInfo.find("thread_id");
    if (it != r.UserInfo.end()) thread_id = base::TrimSpace(it->is_string() ? it->get<std::string>() : it->dump());
  }
  if (host_.focusMainWindow) host_.focusMainWindow();
  // The count and badge are cleared before the event goes out, so its receiver finds the
  // application already active.
  SetAppActive(true);
  if (!thread_id.empty()) host_.emit(kOpenThreadEvent, base::OrderedJson{{"thread_id", thread_id}});
}

// Takes the count and the pending request out under the lock, zeroes both, then acts on the
// copies. With three unread, count is 3 and the badge is removed once; a second call finds 0 and 0
// and leaves the badge alone.
void AttentionNotices::SetAppActive(bool active) {
  if (host_.trace) host_.trace("SetAppActive");
  int pending = 0;
  int count = 0;
  std::shared_ptr<attentionBadge> badge;
  {
    std::lock_guard lock(mu_);
    appIsActive_ = active;
    // Going to the background changes only the flag; the unread count is kept.
    if (!active) return;
    pending = userAttentionRequestID_;
    userAttentionRequestID_ = 0;
    count = unreadCount_;
    unreadCount_ = 0;
    badge = dockService_;
  }
  if (badge && (count > 0 || pending != 0)) {
    if (auto r = badge->Remove(); !r) {
      log("warn", fmt::format("desktop attention badge clear failed: {}", r.error().Message()));
    }
  }
  if (pending != 0) attentionCancelHook(pending);
}

void AttentionNotices::HandleEvent(const bridge::DesktopEvent& ev) {
  const std::string type = base::TrimSpace(ev.Type);
  const std::string thread_id = base::TrimSpace(ev.ThreadID);
  if (type == "complete") return raise("completed", thread_id, "");
  // Stays null for event types that ask nothing of the user, such as "text_delta", and those raise
  // no notice.
  const char* message = nullptr;
  if (type == "questionnaire_needed") message = "Questionnaire response required";
  else if (type == "plan_mode_exit_requested") message = "Plan review required";
  else if (type == "tool_confirmation_needed") message = "Approval required";
  else if (type == "workspace_server_confirmation_needed") message = "Approval required to run the workspace's own language server";
  else if (type == "plan_mode_enter_requested") message = "Plan mode confirmation required";
  if (message) raise("needs_input", thread_id, message);
}

// A blank error means the run did not fail; the notice for a finished run comes from the
// "complete" event in HandleEvent, so raising one here would count it twice.
void AttentionNotices::HandleRunFinished(const std::string& thread_id, const std::string& error) {
  const std::string err = base::TrimSpace(error);
  if (err.empty() || isAttentionCancellationError(err)) return;
  raise("errored", base::TrimSpace(thread_id), err);
}

// Goes through the session list on each call. A blank id, a failed read, an unknown id and a blank
// title all give "Conversation", so a notice is not lost for want of a title.
std::string AttentionNotices::lookupThreadTitle(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  if (id.empty()) return "Conversation";
  auto list = telemetry::sessionpersist::ListSessions();
  if (!list) {
    log("warn", fmt::format("desktop attention thread title lookup failed: {}", list.error().Message()));
    return "Conversation";
  }
  for (const auto& e : list->Entries) {
    if (base::TrimSpace(e.SessionID) != id) continue;
    std::string title = base::TrimSpace(e.Title);
    return title.empty() ? "Conversation" : title;
  }
  return "Conversation";
}

// Counts the notice, updates the badge on the caller's thread, then hands the notification to a
// task. The title is looked up first because the session list must not be read under mu_.
void AttentionNotices::raise(const std::string& kind, const std::string& thread_id, const std::string& message) {
  const std::string title = lookupThreadTitle(thread_id);
  int count = 0;
  int pending = 0;
  std::shared_ptr<attentionBadge> badge;
  std::shared_ptr<attentionNotifier> notifier;
  {
    std::lock_guard lock(mu_);
    // The active check and the increment share one critical section: notices raised at once get
    // different counts, and a return to the foreground either clears this one or stops it here.
    if (appIsActive_) return;
    count = ++unreadCount_;
    badge = dockService_;
    notifier = notificationService_;
    pending = userAttentionRequestID_;
  }
  if (badge) {
    if (auto r = badge->Set(std::to_string(count)); !r) {
      log("warn", fmt::format("desktop attention badge update failed: {}", r.error().Message()));
    }
  }
  if (pending == 0) {
    if (int id = attentionRequestHook(); id != 0) {
      bool keep = false;
      {
        std::lock_guard lock(mu_);
        // Checked again because the lock was released while the hook ran. If another thread stored
        // its request meanwhile, this one is cancelled, so a single id is left to clear.
        if (userAttentionRequestID_ == 0) {
          userAttentionRequestID_ = id;
          keep = true;
        }
      }
      if (!keep) attentionCancelHook(id);
    }
  }
  if (!notifier) return;
  auto [ntitle, body] = formatAttentionNotification(kind, title, message);
  // The task outlives this call, so it copies the strings and shares the notifier. The bare this
  // relies on the host joining its tasks before this part is destroyed. The thread's title is
  // passed on as the subtitle.
  host_.go([this, notifier, thread_id, ntitle = ntitle, title, body = body, kind] {
    sendNotification(notifier, thread_id, ntitle, title, body, kind);
  });
}

void AttentionNotices::sendNotification(const std::shared_ptr<attentionNotifier>& notifier, const std::string& thread_id,
                                    const std::string& title, const std::string& subtitle, const std::string& body,
                                    const std::string& kind) {
  // Without permission the notice is dropped here, but its place in the badge count remains.
  if (!notifier || !ensureAuthorization(notifier)) return;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  attentionNotice n;
  n.Identifier = fmt::format("desktop-attention-{}", nanos);
  n.Title = title;
  n.Subtitle = subtitle;
  n.Body = body;
  // This thread_id comes back in the click's response, where handleResponse reads it to open the
  // conversation.
  n.UserInfo = base::OrderedJson{{"thread_id", thread_id}, {"kind", kind}};
  if (auto r = notifier->Send(n); !r) {
    log("warn", fmt::format("desktop attention notification failed: {}", r.error().Message()));
  }
}

// Asks the platform once and keeps the answer. mu_ is released during the question, and
// permissionInFlight_ keeps a second caller from asking at the same time.
bool AttentionNotices::ensureAuthorization(const std::shared_ptr<attentionNotifier>& notifier) {
  {
    std::lock_guard lock(mu_);
    if (permissionResolved_) return permissionGranted_;
    // A caller that arrives during the check gets false at once and does not wait, so its notice
    // is not sent. Calling EnsureNotificationPermission beforehand avoids that.
    if (permissionInFlight_) return false;
    permissionInFlight_ = true;
  }
  auto answer = notifier->Authorised();
  if (answer && !*answer) answer = notifier->RequestAuthorisation();
  {
    std::lock_guard lock(mu_);
    permissionInFlight_ = false;
    // A yes or a no is kept for the life of this object. An error leaves the question unresolved,
    // so the next notice asks again.
    if (answer) {
      permissionResolved_ = true;
      permissionGranted_ = *answer;
    } else {
      permissionResolved_ = false;
      permissionGranted_ = false;
    }
  }
  if (!answer) {
    log("warn", fmt::format("desktop attention notification authorization failed: {}", answer.error().Message()));
    return false;
  }
  return *answer;
}

// Resolves permission ahead of the first notice. The call may reach the platform, and it returns
// false with no notifier attached.
bool AttentionNotices::EnsureNotificationPermission() {
  std::shared_ptr<attentionNotifier> notifier;
  {
    std::lock_guard lock(mu_);
    notifier = notificationService_;
  }
  if (!notifier) return false;
  return ensureAuthorization(notifier);
}

void AttentionNotices::FocusMainWindowThread(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  if (host_.focusMainWindow) host_.focusMainWindow();
  SetAppActive(true);
  if (!id.empty()) host_.emit(kOpenThreadEvent, base::OrderedJson{{"thread_id", id}});
}

}  // namespace vorlan::desktop::app
