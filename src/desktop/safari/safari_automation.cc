/*
 * Keeps one automation session to a Safari view and sends commands over it. Each layer is set up
 * only when the next needs it: the view, the server, the target id, the connection, the session.
 * The public calls take mu and the Locked helpers rely on it being held; call walks down that
 * chain, writes its request as JSON and reads until the reply with the same id arrives. A reset
 * drops only the connection and the session, so recovery is a redial and a new attach, while close
 * also stops the server and a later call builds everything again.
 */
#include "desktop/safari/safari_automation.h"

#include <charconv>
#include <utility>

#include "base/context.h"
#include "base/gostr.h"

namespace vorlan::desktop::safari {
namespace {

namespace wcv = webcontentsview;

constexpr const char* kGreetingMethod = "App.connected";
constexpr const char* kAttachMethod = "Target.attachToTarget";
constexpr int kCloseInternalError = 1011;
constexpr const char* kGreetingFailedReason = "failed to read automation greeting";
constexpr int kCloseNormal = 1000;
constexpr const char* kResetReason = "reset";

// The in-process AutomationServer behind the bridge's contract.
class inProcessSafariServer final : public safariAutomationServer {
 public:
  explicit inProcessSafariServer(std::shared_ptr<wcv::AutomationServer> s) : s_(std::move(s)) {}
  wcv::AutomationCapabilities Capabilities() override { return s_->Capabilities(); }
  wcv::AutomationEndpoint Endpoint() override { return s_->Endpoint(); }
  base::Result<void> RegisterView(const safariView& view) override { return s_->RegisterView(view); }
  void UnregisterView(const safariView& view) override {
    // A null view is ignored here, so the server is not asked to remove one.
    if (view) s_->UnregisterView(view);
  }
  base::Result<void> Start() override { return s_->Start(); }
  base::Result<void> Stop(base::Duration limit) override {
    // The bridge's contract gives a time limit while the server takes a context, so the limit
    // becomes the context's timeout. It is cancelled once Stop is back.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = s_->Stop(ctx);
    cancel();
    return r;
  }

 private:
  std::shared_ptr<wcv::AutomationServer> s_;
};

// Null and {} count as the same, so a request without params leaves the key out.
bool EmptyParams(const base::OrderedJson& v) { return v.is_null() || (v.is_object() && v.empty()); }

// Go's %v of a decoded JSON value, for the session id read from a reply.
std::string PrintedForm(const base::OrderedJson& v) {
  // Dumping a string would keep its quotes, and they would become part of the session id sent
  // back. Other values are dumped, so the number 42 gives the text 42.
  if (v.is_string()) return v.get<std::string>();
  return base::DumpJSON(v);
}

}  // namespace

// ---- Records ----

std::string encodeSafariAutomationRequest(const safariAutomationRequest& req) {
  // A zero id, empty params and an empty session id are left out, not sent as blanks: id 7 with
  // method "M" and nothing else gives an object with just those two members.
  base::OrderedJson out = base::OrderedJson::object();
  if (req.ID != 0) out["id"] = req.ID;
  out["method"] = req.Method;
  if (!EmptyParams(req.Params)) out["params"] = req.Params;
  if (!req.SessionID.empty()) out["sessionId"] = req.SessionID;
  return base::DumpJSON(out);
}

// A member of the wrong type fails the whole message, while a missing or null one leaves its field
// at the default. Members not named here are ignored, and a message that is just null gives an
// empty envelope.
base::Result<safariAutomationEnvelope> decodeSafariAutomationEnvelope(std::string_view text) {
  auto parsed = base::ParseOrderedJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  safariAutomationEnvelope env;
  if (parsed->is_null()) return env;
  if (!parsed->is_object()) return base::Fail("automation message is not an object");
  const base::OrderedJson& doc = *parsed;
  auto text_member = [&](const char* key, std::string& into) -> base::Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Fail("automation message: {} is not a string", key);
    into = it->get<std::string>();
    return base::Ok();
  };
  auto object_member = [&](const char* key, base::OrderedJson& into) -> base::Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return base::Ok();
    if (!it->is_object()) return base::Fail("automation message: {} is not an object", key);
    into = *it;
    return base::Ok();
  };
  // The id is kept as JSON text because a reply may carry a number or a string: 7 stays 7, and "7"
  // keeps its quotes until parseAutomationResponseID reads it. A null id becomes the text null,
  // which that function takes as no id.
  if (auto it = doc.find("id"); it != doc.end()) env.ID = base::DumpJSON(*it);
  if (auto r = text_member("method", env.Method); !r) return std::unexpected(r.error());
  if (auto r = object_member("params", env.Params); !r) return std::unexpected(r.error());
  if (auto r = object_member("result", env.Result); !r) return std::unexpected(r.error());
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("automation message: error is not an object");
    // An empty error object still sets env.Error, so requestLocked treats such a reply as failed.
    safariAutomationError e;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (!c->is_number_integer()) return base::Fail("automation message: error code is not an integer");
      e.Code = c->get<int64_t>();
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return base::Fail("automation message: error message is not a string");
      e.Message = m->get<std::string>();
    }
    // Unlike the code and the message, the data may be of any type, and a null is copied as it is.
    if (auto d = it->find("data"); d != it->end()) e.Data = *d;
    env.Error = std::move(e);
  }
  if (auto r = text_member("sessionId", env.SessionID); !r) return std::unexpected(r.error());
  return env;
}

// Reads an integer, or a string that holds one: 12, "12" and " +12 " all give 12, while 1.5, "12x"
// and an empty string give none.
std::optional<int64_t> parseAutomationResponseID(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto parsed = base::ParseOrderedJSON(raw);
  if (!parsed) return std::nullopt;
  if (parsed->is_number_integer()) return parsed->get<int64_t>();
  if (!parsed->is_string()) return std::nullopt;
  std::string s = base::TrimSpace(parsed->get<std::string>());
  std::string_view digits = s;
  // from_chars takes a minus sign but not a plus, so the plus is removed first. The check on the
  // next character then keeps "+-5" from being read as -5.
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Both tests are needed: ec reports missing digits or a number too large for int64_t, while
  // "12x" is read without an error and only end shows the text left over.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// ---- The real server ----

std::shared_ptr<safariAutomationServer> newSafariAutomationServer(const std::string& version) {
  wcv::AutomationServerOptions o;
  o.AppName = std::string(kSafariAutomationAppName);
  o.AppVersion = version;
  o.AppBuild = version;
  return std::make_shared<inProcessSafariServer>(wcv::NewAutomationServer(std::move(o)));
}

// ---- The manager ----

desktopSafariAutomationManager::desktopSafariAutomationManager(safariAutomationOptions options)
    : options_([&] {
        if (!options.newServer) {
          // The lambda keeps its own copy of the version, because options is moved from as soon as
          // the defaults are in place.
          options.newServer = [version = options.appVersion] { return newSafariAutomationServer(version); };
        }
        if (!options.dialConn) options.dialConn = dialSafariAutomationConn;
        return std::move(options);
      }()) {}

desktopSafariAutomationManager::~desktopSafariAutomationManager() {
  std::lock_guard lock(mu);
  resetConnectionLocked();
}

// The view is asked for each time and not remembered, so that ensureServerLocked can notice when
// it has been replaced.
base::Result<safariView> desktopSafariAutomationManager::ensureBrowserViewLocked() {
  if (!options_.ensureView) return base::Fail("safari view resolver is not configured");
  return options_.ensureView();
}

// On success the server is running, registered_ is the current view and targetID_ is set. It also
// runs when a connection is already open, since the view may have changed since the last call.
base::Result<void> desktopSafariAutomationManager::ensureServerLocked() {
  auto view = ensureBrowserViewLocked();
  if (!view) return std::unexpected(view.error());
  if (server_) {
    // The front end may have destroyed the view the server still holds:
    // retire that target before the new one is registered, so nothing is
    // sent to the old view.
    if (registered_ && registered_ != *view) {
      server_->UnregisterView(registered_);
      registered_.reset();
      // The target id and the session belong to the old view. Clearing both makes the later steps
      // read a new id and attach again.
      targetID_.clear();
      resetConnectionLocked();
    }
    // Runs on each pass, also for an unchanged view, so the server has to accept a view it already
    // holds.
    if (auto r = server_->RegisterView(*view); !r) return r;
    registered_ = *view;
  } else {
    auto fresh = options_.newServer();
    if (!fresh) return base::Fail("safari automation server is not started");
    if (auto r = fresh->Start(); !r) return r;
    // server_ is set only after both the start and the registration succeed, so a failed try
    // leaves it empty and the next one begins afresh. The started server is stopped here because
    // the manager keeps no handle to it.
    if (auto r = fresh->RegisterView(*view); !r) {
      (void)fresh->Stop(options_.stopLimit);
      return r;
    }
    server_ = std::move(fresh);
    endpoint_ = server_->Endpoint();
    registered_ = *view;
  }
  return ensureTargetIDLocked();
}

base::Result<void> desktopSafariAutomationManager::ensureTargetIDLocked() {
  if (!base::TrimSpace(targetID_).empty()) return base::Ok();
  if (!server_) return base::Fail("safari automation server is not started");
  auto caps = server_->Capabilities();
  if (caps.Targets.empty()) return base::Fail("no registered safari automation targets");
  // The first target will do because the manager keeps one view registered at a time.
  std::string id = base::TrimSpace(caps.Targets.front().TargetID);
  if (id.empty()) return base::Fail("registered safari automation target missing target id");
  targetID_ = std::move(id);
  return base::Ok();
}

base::Result<void> desktopSafariAutomationManager::ensureConnectionLocked() {
  // This comes before the test of conn_ because a changed view makes it drop the connection; the
  // other way round, an old connection would be taken as ready.
  if (auto r = ensureServerLocked(); !r) return r;
  if (conn_) return base::Ok();
  auto dialled = options_.dialConn(options_.dialLimit, endpoint_.URL + "?token=" + endpoint_.Token);
  if (!dialled) return std::unexpected(dialled.error());
  if (!*dialled) return base::Fail("safari automation dial gave no connection");
  conn_ = std::move(*dialled);
  // The connection counts as ready only after the greeting, and messages that come before it are
  // dropped. The limit applies to each read, not to the whole wait.
  for (;;) {
    safariAutomationEnvelope env;
    if (auto r = conn_->Read(options_.readLimit, env); !r) {
      (void)conn_->Close(kCloseInternalError, kGreetingFailedReason);
      // Were conn_ kept, the next call would take it for a connection that had been greeted.
      conn_.reset();
      return r;
    }
    if (env.Method == kGreetingMethod) return base::Ok();
  }
}

base::Result<void> desktopSafariAutomationManager::ensureSessionLocked() {
  // The connection comes first because setting it up may clear session_; only after that does a
  // stored id show that the session still holds.
  if (auto r = ensureConnectionLocked(); !r) return r;
  if (!base::TrimSpace(session_).empty()) return base::Ok();
  if (auto r = ensureTargetIDLocked(); !r) return r;
  // The session id is empty because there is none yet, so the encoder leaves it out of the attach
  // request.
  auto result = requestLocked(kAttachMethod, base::OrderedJson{{"targetId", targetID_}}, "");
  if (!result) return std::unexpected(result.error());
  std::string sid;
  if (auto it = result->find("sessionId"); it != result->end() && !it->is_null()) sid = PrintedForm(*it);
  sid = base::TrimSpace(sid);
  if (sid.empty()) return base::Fail("missing safari automation session id");
  session_ = std::move(sid);
  return base::Ok();
}

// Writes one request and reads until its reply comes. The result is an object in each successful
// case, {} when the reply has none. sent, when given, reports whether the write succeeded, which
// is how call decides about a second try.
base::Result<base::OrderedJson> desktopSafariAutomationManager::requestLocked(const std::string& method,
                                                                               const base::OrderedJson& params,
                                                                               const std::string& session_id,
                                                                               bool* sent) {
  if (sent) *sent = false;
  // fetch_add returns the old value, hence the + 1: a counter at 4 gives id 5. The number is used
  // up even if the write fails, so a later request does not share it.
  const int64_t id = nextID_.fetch_add(1) + 1;
  if (!conn_) return base::Fail("safari automation connection is not open");
  safariAutomationRequest req{id, method, params, session_id};
  if (auto r = conn_->Write(options_.writeLimit, req); !r) return std::unexpected(r.error());
  if (sent) *sent = true;
  for (;;) {
    safariAutomationEnvelope env;
    if (auto r = conn_->Read(options_.readLimit, env); !r) return std::unexpected(r.error());
    if (!env.Method.empty()) continue;  // an event
    auto got = parseAutomationResponseID(env.ID);
    // While 5 is awaited, a reply to 4 or one with no readable id is dropped, and "5" as a string
    // is accepted.
    if (!got || *got != id) continue;  // a late or foreign reply
    if (env.Error) return base::Fail("{} failed: {}", method, base::TrimSpace(env.Error->Message));
    if (env.Result.is_object()) return std::move(env.Result);
    return base::OrderedJson::object();
  }
}

void desktopSafariAutomationManager::resetConnectionLocked() {
  // The session goes with its connection, since an id from an old connection must not be sent on a
  // new one. The server, the endpoint and the target id stay for the redial.
  if (conn_) (void)conn_->Close(kCloseNormal, kResetReason);
  conn_.reset();
  session_.clear();
}

// The request is written successfully at most once. Setup may be repeated freely, since it comes
// before the request, but the request itself gets a second try only when its first write failed.
base::Result<base::OrderedJson> desktopSafariAutomationManager::call(const std::string& method,
                                                                      const base::OrderedJson& params) {
  std::lock_guard lock(mu);
  const base::OrderedJson p = params.is_null() ? base::OrderedJson::object() : params;
  if (auto r = ensureSessionLocked(); !r) {
    // The failure may come from an old connection, so it is dropped and the setup run once more; a
    // second failure is returned.
    resetConnectionLocked();
    if (auto again = ensureSessionLocked(); !again) return std::unexpected(again.error());
  }
  // A connection the server ended while it sat idle is found before the
  // request goes out, so the request goes out once, on a fresh one.
  if (auto open = conn_->CheckOpen(options_.readLimit); !open) {
    resetConnectionLocked();
    if (auto r = ensureSessionLocked(); !r) return std::unexpected(r.error());
  }
  bool sent = false;
  auto got = requestLocked(method, p, session_, &sent);
  if (got) return got;
  // An error sent back by the server passes here too: the connection is reset and, as the request
  // was written, the error is returned without another try.
  resetConnectionLocked();
  // Once written, the request may have run even though its reply failed or
  // never came: it is not sent again.
  if (sent) return got;
  if (auto r = ensureSessionLocked(); !r) return std::unexpected(r.error());
  // No sent flag is needed, because this try is the last and its result is returned whatever it
  // is.
  return requestLocked(method, p, session_);
}

base::Result<void> desktopSafariAutomationManager::close() {
  std::lock_guard lock(mu);
  resetConnectionLocked();
  if (server_) {
    // If the stop fails, the server, endpoint, target id and view are all kept, so close can be
    // called again. They are cleared only after a successful stop.
    if (auto r = server_->Stop(options_.stopLimit); !r) return r;
    server_.reset();
  }
  endpoint_ = {};
  targetID_.clear();
  registered_.reset();
  return base::Ok();
}

}  // namespace vorlan::desktop::safari
