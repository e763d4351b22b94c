// The browser-use layer's picture of the browser's DevTools targets (pages,
// tabs, frames) and of the flattened sessions attached to them, kept from
// the target events the client delivers. A target the browser destroyed
// stays gone: the handlers run in no order, and an event about it handled
// late (an info change, an attach) does not bring it back. Each new session gets auto-attach
// of its children, and a page or tab session its page, lifecycle and
// network events, before it is recorded and handed to waiters.
//
// Threads: the handlers run on the client's handler pool, beside callers.
// `mu_` guards the five tables, the dialog reports and the downloads; no command is sent
// while it is held. A page's JavaScript dialog is answered by the handler
// that gets its event (dialogs.h), so no command waits behind it.
// Lookups hand out shared copies: a later info-changed event replaces the
// stored record rather than changing one a caller holds. The manager must
// outlive its client's handler threads (the browser session destroys the
// client first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "browseruse/cdp.h"
#include "browseruse/downloads.h"

namespace vorlan::browseruse {

struct Target {
  std::string targetId;
  std::string type;
  std::string url;
  std::string title;
  std::string openerId;  // the page that opened it (a popup), if one did
};

// The cause of a look-up or a wait for a target the browser destroyed.
extern const base::Error kTargetClosed;

struct CDPSession {
  std::string targetId;
  std::string sessionId;
  bool operator==(const CDPSession&) const = default;
};

// Whether a target of this type is a page or tab (not a frame or worker).
bool IsPageTarget(const std::string& type);

// The targets a Target.getTargets reply lists ("targetInfos"; none when it
// is absent or null).
base::Result<std::vector<Target>> ListedTargets(const base::Json& reply);

class SessionManager {
 public:
  explicit SessionManager(CDPClient& client) : client_(client) {}
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Subscribes to the target events, turns discovery on (pages and frames)
  // and attaches to the page and frame targets that exist.
  base::Result<void> StartMonitoring(const base::Context& ctx);

  // Targets of type "page" or "tab", in no defined order.
  std::vector<std::shared_ptr<const Target>> GetAllPageTargets() const;
  std::optional<CDPSession> GetSessionForTarget(const std::string& targetId) const;
  // The session of the target's next attach; earlier attaches are not
  // looked at. "context deadline exceeded" after timeout; kTargetClosed as
  // soon as the browser destroys the target.
  base::Result<CDPSession> WaitForSession(const std::string& targetId,
                                          std::chrono::nanoseconds timeout);
  std::shared_ptr<const Target> GetTarget(const std::string& targetId) const;
  // Whether an attach of the target is being set up (its commands sent, its
  // session not filed yet).
  bool AttachUnderWay(const std::string& targetId) const;
  // Whether the browser destroyed the target.
  bool TargetGone(const std::string& targetId) const;

  // The dialogs the pages opened since the last call, oldest first, as
  // dialogs.h reports them; each was answered when it opened.
  std::vector<base::Json> TakeDialogs();
  // The downloads that ended since the last call (downloads.h reports).
  std::vector<base::Json> TakeDownloads();

  // The event handlers (public for tests that feed events directly).
  void handleTargetAttached(const CDPEvent& event);
  void handleDialogOpening(const CDPEvent& event);
  void handleDownload(const CDPEvent& event);
  void handleTargetDetached(const CDPEvent& event);
  void handleTargetDestroyed(const CDPEvent& event);
  void handleTargetInfoChanged(const CDPEvent& event);

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CDPSession> session;
    bool gone = false;  // the target was destroyed first
  };

  base::Result<void> initializeExistingTargets(const base::Context& ctx);
  void storeTarget(const Target& target);  // mu_ held; a gone target is not stored

  CDPClient& client_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Target>> targets_;
  std::map<std::string, CDPSession> sessions_;
  std::map<std::string, std::set<std::string>> targetSessions_;
  std::map<std::string, int> attaching_;  // attaches being set up, by target
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>> attachWaiters_;
  std::set<std::string> gone_;  // targets the browser destroyed (ids are never reused)
  std::vector<base::Json> dialogs_;  // not taken yet
  DownloadLog downloads_;            // every page's: the agent drives them all
};

}  // namespace vorlan::browseruse
