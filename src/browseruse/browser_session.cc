#include "browseruse/browser_session.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"
#include "browseruse/devtools_version.h"

namespace vorlan::browseruse {

namespace {

constexpr auto kLookupLimit = std::chrono::seconds(5);
constexpr auto kFirstAttachWait = std::chrono::milliseconds(500);

bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

BrowserSession::BrowserSession(std::string cdpURL,
                               std::optional<std::map<std::string, std::string>> headers)
    : CDPURL(std::move(cdpURL)), Headers(std::move(headers)) {
  if (auto fs = FileSystem::New(""); fs) fileSystem_ = std::move(*fs);
}

BrowserSession::~BrowserSession() { (void)Close(); }

base::Result<std::string> BrowserSession::resolveWebSocketURL(const base::Context& ctx,
                                                              const std::string& endpoint) const {
  if (endpoint.size() >= 2 && endpoint.starts_with("ws")) return endpoint;
  DevToolsAsk ask;
  ask.timeout = kLookupLimit;
  if (Headers) {
    for (const auto& [name, value] : *Headers) ask.headers.emplace_back(CanonicalHeaderKey(name), value);
  }
  // The status is not looked at: a document that names a socket is used.
  auto version = GetDevToolsVersion(ctx, endpoint, ask);
  if (!version) return std::unexpected(version.error());
  if (version->body_error) return base::Fail(*version->body_error);
  auto socket = version->SocketURL();
  if (!socket && socket.error().Is(kNoDevToolsSocket)) return base::Fail("webSocketDebuggerUrl missing from response");
  return socket;
}

base::Result<void> BrowserSession::Connect(const base::Context& ctx) {
  if (CDPURL.empty()) return base::Fail("cdp url required");
  auto wsURL = resolveWebSocketURL(ctx, CDPURL);
  if (!wsURL) return std::unexpected(wsURL.error());
  CDPURL = *wsURL;

  browseruse::Headers handshake;
  if (Headers) {
    for (const auto& [name, value] : *Headers) handshake.emplace_back(CanonicalHeaderKey(name), value);
  }
  // Connect runs once per session; should it run again, what the first call
  // left goes, the client first so that its handlers stop before the manager.
  client_.reset();
  sessionManager_.reset();
  auto client = std::make_unique<CDPClient>(CDPURL, std::move(handshake));
  auto manager = std::make_unique<SessionManager>(*client);
  sessionManager_ = std::move(manager);
  client_ = std::move(client);
  if (auto r = client_->Start(ctx); !r) return r;
  if (auto r = sessionManager_->StartMonitoring(ctx); !r) return r;
  // Last, once connected: downloads stay where the browser puts them, and
  // their events let an action say that one happened. A browser that
  // refuses serves all the rest.
  auto connected = [&]() -> base::Result<void> {
    (void)client_->Send(ctx, "Browser.setDownloadBehavior",
                        base::Json{{"behavior", "default"}, {"eventsEnabled", true}}, "");
    return base::Ok();
  };
  auto autoAttach = client_->Send(
      ctx, "Target.setAutoAttach",
      base::Json{{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}, "");
  if (!autoAttach) return std::unexpected(autoAttach.error());

  // A page may close between the listing and the attach ("No target with
  // given id found"): the next one is tried, and without any a blank page is
  // made.
  for (const auto& page : sessionManager_->GetAllPageTargets()) {
    auto s = GetOrCreateSession(ctx, page->targetId, true);
    if (s) return connected();
    if (ctx.IsDone()) return std::unexpected(s.error());
  }
  auto created = client_->Send(ctx, "Target.createTarget", base::Json{{"url", "about:blank"}}, "");
  if (!created) return std::unexpected(created.error());
  auto id = created->find("targetId");
  if (id == created->end() || !id->is_string()) return base::Fail("failed to create target");
  auto s = GetOrCreateSession(ctx, id->get<std::string>(), true);
  if (!s) return std::unexpected(s.error());
  return connected();
}

base::Result<CDPSession> BrowserSession::GetOrCreateSession(const base::Context& ctx,
                                                            const std::string& targetId,
                                                            bool focus) {
  if (!sessionManager_) return base::Fail("session manager not initialized");
  if (targetId.empty()) return base::Fail("target id required");
  // A tab the browser closed is said to be so, whichever step finds it.
  auto closed = [&] {
    return base::Fail(base::Error::Wrapped(fmt::format("tab {} was closed", targetId), kTargetClosed));
  };
  if (sessionManager_->TargetGone(targetId)) return closed();
  std::optional<CDPSession> session = sessionManager_->GetSessionForTarget(targetId);
  if (!session) {
    auto first = sessionManager_->WaitForSession(targetId, kFirstAttachWait);
    if (!first && sessionManager_->AttachUnderWay(targetId)) {
      // The first attach is still being set up (its commands are slow on a
      // loaded machine): a second session would double every event of the
      // page, each dialog told twice.
      first = sessionManager_->WaitForSession(targetId, AttachWait);
    }
    // An attach filed while no one was waiting yet.
    if (!first) {
      if (auto now = sessionManager_->GetSessionForTarget(targetId)) first = *now;
    }
    if (first) {
      session = *first;
    } else {
      if (first.error().Is(kTargetClosed)) return closed();
      auto attach = client_->Send(ctx, "Target.attachToTarget",
                                  base::Json{{"targetId", targetId}, {"flatten", true}}, "");
      if (!attach) {
        // A tab that closed meanwhile: its events may still be in the
        // handlers.
        (void)client_->WaitHandled(ctx);
        if (sessionManager_->TargetGone(targetId)) return closed();
        return std::unexpected(attach.error());
      }
      auto second = sessionManager_->WaitForSession(targetId, AttachWait);
      if (!second && second.error().Is(kTargetClosed)) return closed();
      if (!second) return std::unexpected(second.error());
      session = *second;
    }
  }
  if (focus) {
    AgentFocusTarget = targetId;
    (void)client_->Send(ctx, "Target.activateTarget", base::Json{{"targetId", targetId}}, "");
  }
  return *session;
}

base::Result<void> BrowserSession::ClosePage(const base::Context& ctx, const std::string& targetId) {
  if (!client_) return base::Fail("cdp client not started");
  auto r = client_->Send(ctx, "Target.closeTarget", base::Json{{"targetId", targetId}}, "");
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<Page> BrowserSession::NewPage(const base::Context& ctx, const std::string& url) {
  if (!client_) return base::Fail("cdp client not started");
  auto created = client_->Send(ctx, "Target.createTarget", base::Json{{"url", url.empty() ? "about:blank" : url}}, "");
  if (!created) return std::unexpected(created.error());
  auto id = created->find("targetId");
  if (id == created->end() || !id->is_string() || id->get<std::string>().empty()) {
    return base::Fail("targetId missing");
  }
  return Page(this, id->get<std::string>());
}

std::vector<Page> BrowserSession::GetPages() {
  std::vector<Page> pages;
  if (!sessionManager_) return pages;
  for (const auto& t : sessionManager_->GetAllPageTargets()) {
    if (t) pages.emplace_back(this, t->targetId);
  }
  return pages;
}

std::optional<Page> BrowserSession::GetCurrentPage() {
  if (AgentFocusTarget.empty()) return std::nullopt;
  return Page(this, AgentFocusTarget);
}

base::Result<void> BrowserSession::Close() {
  if (!client_) return base::Ok();
  return client_->Stop();
}

}  // namespace vorlan::browseruse
