#include "browseruse/session_manager.h"

#include <utility>

#include "base/json.h"
#include "base/record_codec.h"
#include "browseruse/dialogs.h"

namespace vorlan::browseruse {

const base::Error kTargetClosed("the tab was closed");

namespace {

constexpr auto kSessionSetupLimit = std::chrono::seconds(5);

// A string member, absent or null as empty; false when it is another type.
bool readString(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool decodeTarget(const base::Json& v, Target& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return readString(v, "targetId", out.targetId) && readString(v, "type", out.type) &&
         readString(v, "url", out.url) && readString(v, "title", out.title) &&
         readString(v, "openerId", out.openerId);
}

bool decodeTargetInfo(const base::Json& params, Target& out) {
  auto it = params.find("targetInfo");
  if (it == params.end()) return true;
  return decodeTarget(*it, out);
}

}  // namespace

bool IsPageTarget(const std::string& type) { return type == "page" || type == "tab"; }

base::Result<std::vector<Target>> ListedTargets(const base::Json& reply) {
  std::vector<Target> targets;
  auto it = reply.find("targetInfos");
  if (it == reply.end() || it->is_null()) return targets;
  if (!it->is_array()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(*it), "[]browseruse.Target"));
  }
  for (const auto& item : *it) {
    Target t;
    if (!decodeTarget(item, t)) {
      return base::Fail(base::UnmarshalValueError(base::GoJSONKind(item), "browseruse.Target"));
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

base::Result<void> SessionManager::StartMonitoring(const base::Context& ctx) {
  client_.Register("Target.attachedToTarget",
                   [this](CDPEvent event) { handleTargetAttached(event); });
  client_.Register("Target.detachedFromTarget",
                   [this](CDPEvent event) { handleTargetDetached(event); });
  client_.Register("Target.targetDestroyed",
                   [this](CDPEvent event) { handleTargetDestroyed(event); });
  client_.Register("Target.targetInfoChanged",
                   [this](CDPEvent event) { handleTargetInfoChanged(event); });
  client_.Register("Page.javascriptDialogOpening",
                   [this](CDPEvent event) { handleDialogOpening(event); });
  client_.Register("Browser.downloadWillBegin", [this](CDPEvent event) { handleDownload(event); });
  client_.Register("Browser.downloadProgress", [this](CDPEvent event) { handleDownload(event); });
  base::Json discover = {{"discover", true},
                         {"filter", base::Json::array({{{"type", "page"}}, {{"type", "iframe"}}})}};
  if (auto r = client_.Send(ctx, "Target.setDiscoverTargets", discover, ""); !r) {
    return std::unexpected(r.error());
  }
  return initializeExistingTargets(ctx);
}

base::Result<void> SessionManager::initializeExistingTargets(const base::Context& ctx) {
  auto listed = client_.Send(ctx, "Target.getTargets", std::nullopt, "");
  if (!listed) return std::unexpected(listed.error());
  auto targets = ListedTargets(*listed);
  if (!targets) return std::unexpected(targets.error());
  for (const Target& t : *targets) {
    if (t.type != "page" && t.type != "iframe") continue;
    {
      std::lock_guard lock(mu_);
      storeTarget(t);
    }
    (void)client_.Send(ctx, "Target.attachToTarget",
                       base::Json{{"targetId", t.targetId}, {"flatten", true}}, "");
  }
  return base::Ok();
}

void SessionManager::storeTarget(const Target& target) {
  if (target.targetId.empty() || gone_.contains(target.targetId)) return;
  targets_[target.targetId] = std::make_shared<const Target>(target);
}

void SessionManager::handleTargetAttached(const CDPEvent& event) {
  if (!event.params.is_null() && !event.params.is_object()) return;
  const base::Json params = event.params.is_null() ? base::Json::object() : event.params;
  std::string sessionId;
  Target target;
  if (!readString(params, "sessionId", sessionId) || !decodeTargetInfo(params, target)) return;
  if (sessionId.empty() || target.targetId.empty()) return;
  CDPSession session{target.targetId, sessionId};
  {
    std::lock_guard lock(mu_);
    ++attaching_[target.targetId];
  }

  if (IsPageTarget(target.type)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSessionSetupLimit);
    (void)client_.Send(ctx, "Page.enable", std::nullopt, sessionId);
    (void)client_.Send(ctx, "Page.setLifecycleEventsEnabled", base::Json{{"enabled", true}},
                       sessionId);
    (void)client_.Send(ctx, "Network.enable", std::nullopt, sessionId);
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSessionSetupLimit);
    (void)client_.Send(ctx, "Target.setAutoAttach",
                       base::Json{{"autoAttach", true},
                                  {"waitForDebuggerOnStart", false},
                                  {"flatten", true}},
                       sessionId);
    // A window a page opens is attached paused whatever the flag says; it
    // (and the page that opened it, waiting in window.open) goes on only
    // once told to.
    if (IsPageTarget(target.type)) (void)client_.Send(ctx, "Runtime.runIfWaitingForDebugger", std::nullopt, sessionId);
    cancel();
  }

  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    // The record in the event is as old as the attach; an info-changed event
    // handled while the commands above ran is newer and stays.
    if (!targets_.contains(target.targetId)) storeTarget(target);
    if (auto a = attaching_.find(target.targetId); a != attaching_.end() && --a->second == 0) attaching_.erase(a);
    // A target destroyed while its session was set up has no session to file
    // (its waiters were told when it went).
    if (gone_.contains(target.targetId)) return;
    sessions_[sessionId] = session;
    targetSessions_[target.targetId].insert(sessionId);
    if (auto it = attachWaiters_.find(target.targetId); it != attachWaiters_.end()) {
      waiters = std::move(it->second);
      attachWaiters_.erase(it);
    }
  }
  for (auto& w : waiters) {
    {
      std::lock_guard lock(w->mu);
      if (!w->session) w->session = session;
    }
    w->cv.notify_all();
  }
}

void SessionManager::handleDialogOpening(const CDPEvent& event) {
  if (event.sessionId.empty()) return;
  DialogAnswer answer = AnswerDialog(event.params, "evaluate");
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(std::move(answer.report));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSessionSetupLimit);
  (void)client_.Send(ctx, "Page.handleJavaScriptDialog", answer.params, event.sessionId);
  cancel();
}

void SessionManager::handleDownload(const CDPEvent& event) {
  if (!event.params.is_object()) return;
  std::lock_guard lock(mu_);
  if (event.method == "Browser.downloadWillBegin") {
    (void)downloads_.Begin(event.params);
  } else {
    downloads_.Progress(event.params);
  }
}

std::vector<base::Json> SessionManager::TakeDownloads() {
  std::lock_guard lock(mu_);
  return downloads_.Take(false);
}

std::vector<base::Json> SessionManager::TakeDialogs() {
  std::lock_guard lock(mu_);
  return std::exchange(dialogs_, {});
}

void SessionManager::handleTargetDetached(const CDPEvent& event) {
  if (!event.params.is_null() && !event.params.is_object()) return;
  const base::Json params = event.params.is_null() ? base::Json::object() : event.params;
  std::string sessionId, targetId;
  if (!readString(params, "sessionId", sessionId) || !readString(params, "targetId", targetId)) {
    return;
  }
  std::lock_guard lock(mu_);
  sessions_.erase(sessionId);
  if (targetId.empty()) return;
  auto it = targetSessions_.find(targetId);
  if (it == targetSessions_.end()) return;
  it->second.erase(sessionId);
  if (it->second.empty()) {
    targetSessions_.erase(it);
    targets_.erase(targetId);
  }
}

void SessionManager::handleTargetDestroyed(const CDPEvent& event) {
  if (!event.params.is_object()) return;
  std::string targetId;
  if (!readString(event.params, "targetId", targetId) || targetId.empty()) return;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    gone_.insert(targetId);
    targets_.erase(targetId);
    if (auto it = targetSessions_.find(targetId); it != targetSessions_.end()) {
      for (const std::string& sessionId : it->second) sessions_.erase(sessionId);
      targetSessions_.erase(it);
    }
    if (auto it = attachWaiters_.find(targetId); it != attachWaiters_.end()) {
      waiters = std::move(it->second);
      attachWaiters_.erase(it);
    }
  }
  for (auto& w : waiters) {
    {
      std::lock_guard lock(w->mu);
      w->gone = true;
    }
    w->cv.notify_all();
  }
}

void SessionManager::handleTargetInfoChanged(const CDPEvent& event) {
  if (!event.params.is_null() && !event.params.is_object()) return;
  const base::Json params = event.params.is_null() ? base::Json::object() : event.params;
  Target target;
  if (!decodeTargetInfo(params, target)) return;
  std::lock_guard lock(mu_);
  storeTarget(target);
}

std::vector<std::shared_ptr<const Target>> SessionManager::GetAllPageTargets() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const Target>> out;
  for (const auto& [id, t] : targets_) {
    if (IsPageTarget(t->type)) out.push_back(t);
  }
  return out;
}

std::optional<CDPSession> SessionManager::GetSessionForTarget(const std::string& targetId) const {
  std::lock_guard lock(mu_);
  auto it = targetSessions_.find(targetId);
  if (it == targetSessions_.end() || it->second.empty()) return std::nullopt;
  auto s = sessions_.find(*it->second.begin());
  if (s == sessions_.end()) return std::nullopt;
  return s->second;
}

base::Result<CDPSession> SessionManager::WaitForSession(const std::string& targetId,
                                                        std::chrono::nanoseconds timeout) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    if (gone_.contains(targetId)) return base::Fail(kTargetClosed);
    attachWaiters_[targetId].push_back(waiter);
  }
  std::unique_lock lock(waiter->mu);
  if (!waiter->cv.wait_for(lock, timeout, [&] { return waiter->session.has_value() || waiter->gone; })) {
    // The slot stays filed until the target's next attach drops the list.
    return std::unexpected(base::kDeadlineExceeded);
  }
  if (!waiter->session) return base::Fail(kTargetClosed);
  return *waiter->session;
}

bool SessionManager::AttachUnderWay(const std::string& targetId) const {
  std::lock_guard lock(mu_);
  return attaching_.contains(targetId);
}

bool SessionManager::TargetGone(const std::string& targetId) const {
  std::lock_guard lock(mu_);
  return gone_.contains(targetId);
}

std::shared_ptr<const Target> SessionManager::GetTarget(const std::string& targetId) const {
  std::lock_guard lock(mu_);
  auto it = targets_.find(targetId);
  return it == targets_.end() ? nullptr : it->second;
}

}  // namespace vorlan::browseruse
