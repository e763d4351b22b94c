// Attention notices: while the application is in the background, a run that
// finishes, fails or waits for the user counts on the launcher badge and
// sends a desktop notification; a click brings the main window back and
// opens that conversation. The run event loop hands this part each event
// it emitted and each run's end.
//
// Locks: mu_ guards every field below it and is a leaf: it is never held
// around a platform call (badge, notifier), the session-index read, a host
// call or an emit. The notifications go out on the host's tasks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/bridge/runner.h"
#include "desktop/records/attention.h"

namespace vorlan::desktop::app {

// What the attention notices need of the application.
struct AttentionHost {
  // Told the name of each step that reports itself (may be unset).
  std::function<void(std::string_view step)> trace;
  std::function<void(std::string_view level, const std::string& message)> log;
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emit;
  // Shows the main window and gives it focus; nothing without one.
  std::function<void()> focusMainWindow;
  // Runs fn on a task of the application's, joined before this part goes.
  std::function<void(std::function<void()>)> go;
};

class AttentionNotices {
 public:
  explicit AttentionNotices(AttentionHost host);
  AttentionNotices(const AttentionNotices&) = delete;
  AttentionNotices& operator=(const AttentionNotices&) = delete;

  // Keeps the badge and notification services (either may be missing) and
  // registers the click listener once.
  void AttachServices(std::shared_ptr<shell::DockBadgeService> dock,
                      std::shared_ptr<shell::NotificationService> notifications);
  // The same over adapters of the caller's (tests give their own).
  void AttachAdapters(std::shared_ptr<attentionBadge> badge, std::shared_ptr<attentionNotifier> notifier);
  // Becoming active clears the count, the badge and a pending request.
  void SetAppActive(bool active);
  // Called by the run event loop after it emitted the event / the end.
  void HandleEvent(const bridge::DesktopEvent& ev);
  void HandleRunFinished(const std::string& thread_id, const std::string& error);
  bool EnsureNotificationPermission();
  // Brings the main window back, marks the application active and, for a
  // non-blank id, asks the window to open that thread.
  void FocusMainWindowThread(const std::string& thread_id);

  // Read under mu_: whether the application is active, and the count shown
  // on the badge.
  bool AppActive();
  int UnreadCount();

 private:
  void raise(const std::string& kind, const std::string& thread_id, const std::string& message);
  void sendNotification(const std::shared_ptr<attentionNotifier>& notifier, const std::string& thread_id,
                        const std::string& title, const std::string& subtitle, const std::string& body,
                        const std::string& kind);
  bool ensureAuthorization(const std::shared_ptr<attentionNotifier>& notifier);
  void handleResponse(const attentionResponse& r);
  std::string lookupThreadTitle(const std::string& thread_id);
  void log(std::string_view level, const std::string& message) const;

  const AttentionHost host_;

  std::mutex mu_;
  std::shared_ptr<attentionBadge> dockService_;
  std::shared_ptr<attentionNotifier> notificationService_;
  bool appIsActive_ = false;
  int unreadCount_ = 0;
  int userAttentionRequestID_ = 0;
  bool permissionResolved_ = false;
  bool permissionGranted_ = false;
  bool permissionInFlight_ = false;
  bool responseRegistered_ = false;
};

}  // namespace vorlan::desktop::app
