// The desktop's two session-bus services: the launcher badge (the
// com.canonical.Unity.LauncherEntry "Update" signal that docks read) and
// notifications (org.freedesktop.Notifications, with the "default" action
// and the ActionInvoked/NotificationClosed signals). Both are inert when
// there is no session bus: the badge sends nothing, Notify fails.
//
// Threads: the methods may be called from any thread. Notification
// callbacks run on the main context of the thread that called Connect (the
// UI thread), once each: on "default" or when the notification closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace vorlan::desktop::shell {

class DockBadgeService {
 public:
  // app_uri names the launcher entry ("application://vorlan.desktop").
  static std::shared_ptr<DockBadgeService> Connect(std::string app_uri);
  ~DockBadgeService();
  // A count of 0 hides the badge.
  void SetBadge(int64_t count);
  bool Connected() const;

  struct Impl;

 private:
  explicit DockBadgeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class NotificationService {
 public:
  static std::shared_ptr<NotificationService> Connect(std::string app_name);
  ~NotificationService();
  // Shows a notification; on_default runs when the user activates it
  // ("default" action), on_closed when it closes without that.
  base::Result<uint32_t> Notify(const std::string& title, const std::string& body,
                                std::function<void()> on_default, std::function<void()> on_closed = {});
  bool Connected() const;

  struct Impl;

 private:
  explicit NotificationService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlan::desktop::shell
