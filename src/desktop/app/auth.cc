// Sign-in: the account status, the browser sign-in through a one-shot
// callback server on the loopback interface, and signing out.
//
// Each browser sign-in carries a state of its own (32 random bytes, hex)
// inside the callback address it hands the account service; a callback
// without that state, or with another, is refused with 403 and changes
// nothing, so no other local process or web page can slip its own account
// in while the sign-in waits. The state is never logged.
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/random.h"
#include "base/unix_time.h"
#include "config/config.h"
#include "desktop/app/auth.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/lifecycle.h"
#include "desktop/runtime/login_server.h"
#include "http/transport/url.h"
#include "vorlanauth/vorlanauth.h"

namespace vorlan::desktop::app {
namespace {

constexpr const char* kLoginCallbackPath = "/vorlan/login";
// Passed to Shutdown by every ending of a sign-in, on a host task, so the ending itself does not
// wait for it.
constexpr auto kLoginServerShutdownLimit = std::chrono::seconds(2);
constexpr const char* kLoginHTMLType = "text/html; charset=utf-8";

// The result of Load is dropped on purpose: callers get a configuration object even when loading
// fails, and go on with whatever it then holds.
std::shared_ptr<config::Config> LoadAuthConfig() {
  auto cfg = config::NewConfig();
  (void)cfg->Load();
  return cfg;
}

// The 64 counts hex digits, not bytes, so the state carries 32 random bytes.
base::Result<std::string> LoginStateToken() {
  auto token = base::RandomHex(64);
  if (!token) return base::Fail("generate login state: {}", token.error().Message());
  return token;
}

std::string AccountBase(const config::Config& cfg) {
  std::string base = cfg.APIBaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The first value of each key of a query; pieces that do not unescape are
// skipped, as a browser's stray bytes should not spoil the rest.
std::map<std::string, std::string> FirstQueryValues(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // One past the end is what stops the loop. Setting pos to query.size() would pass the loop
    // test again with an empty piece, for ever. For "a=1&b" pos goes 0, 4, 6, and "b" is stored
    // with an empty value.
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto key = http::transport::QueryUnescape(piece.substr(0, eq));
    auto value = http::transport::QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value) continue;
    // try_emplace keeps the value already there, so in "state=x&state=y" the state is x and a
    // later duplicate cannot replace it.
    out.try_emplace(*key, *value);
  }
  return out;
}

// A base-10 64-bit integer with an optional sign, nothing else around it.
std::optional<int64_t> ParseSeconds(std::string_view s) {
  // from_chars takes a leading minus but no plus, so one plus is removed first; a second one is
  // refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // Both checks are needed: ec catches a missing number or one beyond 64 bits, and end catches
  // trailing text, as in "3600s", where parsing stops at the s.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The sizes must match first, because CRYPTO_memcmp reads want.size() bytes from both strings. Its
// running time does not depend on where they differ. An empty want matches nothing, so an attempt
// without a state could not be completed.
bool SameSecret(const std::string& got, const std::string& want) {
  if (got.size() != want.size() || want.empty()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

// Escaping has to come before formatting, since the message can contain a team name taken from the
// callback's query. The defaults are chosen after trimming, so text of spaces alone counts as
// blank.
std::string loginResultHTML(const std::string& title_in, const std::string& message_in, bool success) {
  std::string title = base::EscapeHTMLString(base::TrimSpace(title_in));
  std::string message = base::EscapeHTMLString(base::TrimSpace(message_in));
  if (title.empty()) title = "Login";
  if (message.empty()) message = "You can now return to Vorlan Desktop.";
  const char* background = success ? "linear-gradient(135deg, #e8f4fb 0%, #cfe7f5 100%)"
                                   : "linear-gradient(135deg, #fbecec 0%, #f5d3d3 100%)";
  const char* heading = success ? "#1f6d8b" : "#a62c2c";
  // This is a format string, so the braces of the style sheet are doubled; a single brace would be
  // read as a placeholder.
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light">
<title>{0}</title>
<style>
  html, body {{ margin: 0; height: 100%; }}
  body {{
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    background: {2};
    color: #222;
    display: flex;
    align-items: center;
    justify-content: center;
  }}
  .card {{
    background: rgba(255, 255, 255, 0.96);
    width: min(520px, calc(100vw - 40px));
    box-sizing: border-box;
    padding: 22px;
    border-radius: 14px;
    border: 1px solid rgba(0, 0, 0, 0.08);
    box-shadow: 0 10px 30px rgba(0, 0, 0, 0.08);
  }}
  h1 {{ margin: 0 0 10px; font-size: 22px; color: {3}; }}
  p {{ margin: 0; font-size: 15px; line-height: 1.5; }}
</style>
</head>
<body>
<div class="card">
<h1>{0}</h1>
<p>{1}</p>
</div>
</body>
</html>
)",
                     title, message, background, heading);
}

SignIn::SignIn(SignInHost host) : host_(std::move(host)) {}

// Only the log function may be left empty in the host. The others are called without a check, and
// calling an empty std::function throws.
void SignIn::log(std::string_view level, const std::string& message) const {
  if (host_.log) host_.log(level, message);
}

// Takes mu_, which is not recursive, so it must not be called with the lock held.
bool SignIn::LoginInProgress() {
  std::lock_guard lock(mu_);
  return loginInProgress_;
}

// Values from the configuration win, and the token record only fills the fields left empty. The
// one exception is a token renewed by the refresh, which replaces whichever token was found
// before.
ResolvedAuth SignIn::Resolve(std::shared_ptr<config::Config> cfg, bool refresh) {
  ResolvedAuth out;
  out.status.LoginInProgress = LoginInProgress();
  if (!cfg) cfg = LoadAuthConfig();
  const config::AuthConfig& a = cfg->Properties->Auth;
  DesktopAuthStatus& st = out.status;
  st.UserID = base::TrimSpace(a.UserId);
  st.TeamID = base::TrimSpace(a.TeamID);
  st.TeamName = base::TrimSpace(a.TeamName);
  st.TeamSlug = base::TrimSpace(a.TeamSlug);
  std::string token = base::TrimSpace(a.Token);

  auto fill = [&st](const vorlanauth::VorlanAuthTokens& rec) {
    auto take = [](std::string& field, const std::string& value) {
      if (field.empty()) field = base::TrimSpace(value);
    };
    take(st.UserID, rec.UserID);
    take(st.TeamID, rec.TeamID);
    take(st.TeamName, rec.TeamName);
    take(st.TeamSlug, rec.TeamSlug);
    // Unlike the fields above, this is overwritten on each call, so the fill after a refresh
    // reports the record as it then stands.
    st.HasRefreshToken = !base::TrimSpace(rec.RefreshToken).empty();
  };
  auto loaded = vorlanauth::LoadTokens();
  if (!loaded) {
    // An unreadable record is not fatal: the status is then built from the configuration alone.
    log("warn", fmt::format("load auth tokens failed: {}", loaded.error().Message()));
  } else if (*loaded) {
    if (token.empty()) token = base::TrimSpace((*loaded)->Token);
    fill(**loaded);
  }

  if (refresh) {
    std::string fresh = base::TrimSpace(vorlanauth::MaybeRefresh(cfg->APIBaseURL()));
    if (!fresh.empty()) {
      // Reads the record again because a renewal also updates the stored one. An empty result from
      // MaybeRefresh skips all this and keeps the token found earlier.
      auto again = vorlanauth::LoadTokens();
      if (again && *again) fill(**again);
      token = fresh;
    }
  }
  // Authenticated means that a token was found; its expiry is not looked at here.
  st.Authenticated = !token.empty();
  out.token = std::move(token);
  return out;
}

void SignIn::setLoginInProgress(bool on) {
  std::lock_guard lock(mu_);
  loginInProgress_ = on;
}

void SignIn::emitChanged(const DesktopAuthStatus* status) {
  if (!status) return;
  host_.emit(events::kAuthChanged, ToJSON(*status));
}

base::Result<DesktopAuthStatus> SignIn::GetAuthStatus() {
  ResolvedAuth now = Resolve(LoadAuthConfig(), false);
  // The renewal may need the network, so it runs on a task while the caller gets the stored status
  // at once. The task uses this object, which must therefore outlive the host's tasks.
  host_.go([this] {
    ResolvedAuth refreshed = Resolve(LoadAuthConfig(), true);
    if (refreshed.status.Authenticated) emitChanged(&refreshed.status);
  });
  host_.callResult("GetAuthStatus", ToJSON(now.status), nullptr);
  return now.status;
}

namespace {

// One browser sign-in: its server, its state and the latch that lets the
// first of its four endings (callback, server failure, time-out, browser
// failure) finish it.
struct loginAttempt {
  std::shared_ptr<loginCallbackServer> server;
  std::string state;
  std::atomic<bool> finished{false};
};

}  // namespace

// Once the flag is claimed, each failing return has to release it: directly while there is no
// server yet, through finish afterwards. On success the flag stays set, and the callback, the
// time-out, a server failure or CancelLogin clears it later.
base::Result<DesktopAuthStatus> SignIn::StartLogin() {
  std::shared_ptr<config::Config> cfg = LoadAuthConfig();
  ResolvedAuth resolved = Resolve(cfg, true);
  DesktopAuthStatus status = resolved.status;
  if (!resolved.token.empty()) {
    status.Authenticated = true;
    status.LoginInProgress = false;
    return status;
  }
  {
    // Testing and setting the flag under one lock keeps two simultaneous calls from both starting
    // a server. The loser gets a status marked as in progress, without a login address.
    std::lock_guard lock(mu_);
    if (loginInProgress_) {
      status.LoginInProgress = true;
      return status;
    }
    loginInProgress_ = true;
  }

  auto attempt = std::make_shared<loginAttempt>();
  auto state = LoginStateToken();
  if (!state) {
    setLoginInProgress(false);
    return std::unexpected(state.error());
  }
  attempt->state = std::move(*state);
  auto server = loginCallbackServer::Listen();
  if (!server) {
    setLoginInProgress(false);
    return std::unexpected(server.error());
  }
  attempt->server = *server;

  const std::string callback =
      fmt::format("http://{}{}?state={}", attempt->server->Address(), kLoginCallbackPath, attempt->state);
  // The callback has a query of its own, so it is escaped to travel as the single value of
  // redirect_uri.
  const std::string login_url = fmt::format("{}/cli/login?redirect_uri={}&response_type=code", AccountBase(*cfg),
                                            http::transport::QueryEscape(callback));
  status.LoginInProgress = true;
  status.LoginURL = login_url;
  // Sent before any task starts or the browser opens, so listeners see the waiting status ahead of
  // the finishing one.
  emitChanged(&status);

  auto finish = [this, attempt](DesktopAuthStatus st) {
    // The exchange lets one caller through. It also protects a newer sign-in: a late ending of
    // this attempt returns here, before it could clear the newer one's flag or cancel function.
    if (attempt->finished.exchange(true)) return;
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      loginInProgress_ = false;
      cancel.swap(cancelWaiting_);  // destroyed outside the lock
    }
    // The status passed in was usually resolved while the flag was still set, so it is corrected
    // here.
    st.LoginInProgress = false;
    emitChanged(&st);
    // The handler calls finish before it has returned its page, so the shutdown is left to a task
    // instead of running inside the request.
    host_.go([server = attempt->server] { server->Shutdown(kLoginServerShutdownLimit); });
  };
  // The null configuration makes Resolve read everything afresh, without a renewal, so credentials
  // just saved show up.
  auto current = [this] { return Resolve(nullptr, false).status; };
  {
    // Must be in place before the tasks start. An ending that ran earlier would find nothing to
    // clear, and this would then store a function for a finished sign-in.
    std::lock_guard lock(mu_);
    cancelWaiting_ = [finish, current] { finish(current()); };
  }

  // The checks go from path to ended attempt to state, and the account fields are read only after
  // all three. A wrong path or state returns without finish, so the sign-in keeps waiting; past
  // that point every outcome finishes it.
  auto handler = [this, attempt, finish, current](const loginRequest& req, loginResponse& res) {
    res.contentType = kLoginHTMLType;
    std::string_view target = req.target;
    size_t q = target.find('?');
    auto path = http::transport::PathUnescape(target.substr(0, q));
    if (!path || *path != kLoginCallbackPath) {
      res.status = 404;
      res.contentType = "text/plain; charset=utf-8";
      res.body = "404 page not found\n";
      return;
    }
    auto values = FirstQueryValues(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    auto value = [&values](const char* key) {
      auto it = values.find(key);
      // An absent key and a blank one both come out as an empty string, which the checks below
      // rely on.
      return it == values.end() ? std::string() : base::TrimSpace(it->second);
    };
    // A sign-in that already ended (a time-out, say) takes no late
    // credentials in the moment before its server closes.
    if (attempt->finished.load()) {
      res.body = loginResultHTML("Login Failed",
                                 "This sign-in has already ended. Please return to Vorlan Desktop and try again.",
                                 false);
      return;
    }
    if (!SameSecret(value("state"), attempt->state)) {
      log("warn", "[desktop] login callback refused: missing or mismatched state");
      res.status = 403;
      res.body = loginResultHTML(
          "Login Failed",
          "This sign-in link was not started by Vorlan Desktop. Please return to Vorlan Desktop and try again.",
          false);
      return;
    }
    vorlanauth::VorlanAuthTokens rec;
    rec.Token = value("token");
    rec.UserID = value("user_id");
    rec.RefreshToken = value("refresh_token");
    rec.TeamID = value("team_id");
    rec.TeamName = value("team_name");
    rec.TeamSlug = value("team_slug");
    if (rec.Token.empty() || rec.UserID.empty()) {
      res.body = loginResultHTML("Login Failed",
                                 "We could not complete your login. Please return to Vorlan Desktop and try again.",
                                 false);
      DesktopAuthStatus st = current();
      st.Error = "Login callback missing required token or user id.";
      finish(st);
      return;
    }
    int64_t expires_in = 0;
    // "3600" sets an expiry one hour ahead; "0", "-5" and "3600s" leave it unset, and the
    // credentials are saved all the same.
    if (auto n = ParseSeconds(value("expires_in")); n && *n > 0) expires_in = *n;
    if (expires_in > 0) rec.Expiry = base::AddSecondsClamped(std::chrono::system_clock::now(), expires_in);
    if (auto saved = vorlanauth::SaveTokens(&rec); !saved) {
      res.body = loginResultHTML("Login Failed",
                                 "Credentials were received but could not be saved locally. Please try again.", false);
      // Starts from an empty status, not from current(), so the failure is reported without any
      // account details.
      DesktopAuthStatus st;
      st.Error = fmt::format("Failed to save auth tokens: {}", saved.error().Message());
      finish(st);
      return;
    }
    std::string message =
        rec.TeamName.empty()
            ? std::string("You can now close this tab and return to Vorlan Desktop.")
            : fmt::format("You are now signed in to {}. You can close this tab and return to Vorlan Desktop.",
                          rec.TeamName);
    res.body = loginResultHTML("Login Successful", message, true);
    DesktopAuthStatus st = current();
    st.Authenticated = true;
    st.Error.clear();
    finish(st);
  };

  // Serve occupies this task until the server is shut down. Only a failure is reported, and finish
  // ignores it if the sign-in has already ended.
  host_.go([attempt, handler, finish, current] {
    auto served = attempt->server->Serve(handler);
    if (!served) {
      DesktopAuthStatus st = current();
      st.Error = fmt::format("Login callback server error: {}", served.error().Message());
      finish(st);
    }
  });
  // Not cancelled when the sign-in ends earlier: its finish is then a no-op.
  // When the application goes away first it only closes the server.
  host_.go([this, attempt, finish, current] {
    if (!host_.sleep(loginTimeout)) {
      attempt->server->Shutdown(std::chrono::milliseconds(0));
      return;
    }
    DesktopAuthStatus st = current();
    st.Error = "Login timed out. Please try again.";
    finish(st);
  });

  // The browser comes last, when the server is listening and every ending is set up, so even an
  // immediate callback is handled.
  auto opened = host_.openBrowser(login_url);
  if (!opened) {
    DesktopAuthStatus st = current();
    st.Error = fmt::format("Failed to open browser: {}", opened.error().Message());
    finish(st);
    return std::unexpected(base::Error(fmt::format("Failed to open browser: {}", opened.error().Message())));
  }
  return status;
}

void SignIn::CancelLogin() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    // Copied out and run after the lock is released, because finish locks mu_ itself and would
    // deadlock. If another ending gets in between, the copy stops at the latch.
    cancel = cancelWaiting_;
  }
  if (cancel) cancel();
}

base::Result<void> SignIn::SetInferenceKey(const std::string& key_in) {
  const std::string key = base::TrimSpace(key_in);
  if (key.empty()) return base::Fail("key is required");
  // The record holds the key alone, so no refresh token or user of an earlier sign-in stays beside
  // it.
  vorlanauth::VorlanAuthTokens rec;
  rec.Token = key;
  if (auto saved = vorlanauth::SaveTokens(&rec); !saved) return std::unexpected(base::Error("save key", saved.error()));
  DesktopAuthStatus st = Resolve(nullptr, false).status;
  emitChanged(&st);
  return base::Ok();
}

base::Result<void> SignIn::Logout() {
  std::shared_ptr<config::Config> cfg = LoadAuthConfig();
  config::VorlanCliConfig& p = *cfg->Properties;
  p.Auth.UserId.clear();
  p.Auth.Token.clear();
  p.Auth.TeamID.clear();
  p.Auth.TeamName.clear();
  p.Auth.TeamSlug.clear();
  p.Auth.OpenAI.AuthMethod.clear();
  p.Config.LoggedInWithOpenAI = false;
  // Saving comes before the files are removed: if it fails, the credential files are still there
  // and no status is emitted.
  if (auto saved = cfg->Save(); !saved) {
    base::Error err("failed to update config", saved.error());
    host_.callResult("Logout", nullptr, &err);
    return std::unexpected(err);
  }
  const std::string home = base::TrimSpace(agentfs::VorlanHome());
  // With no home there is no folder to build the paths from, so the removal is skipped.
  if (!home.empty()) {
    for (const char* name : {"auth.json", "auth.openai.json"}) {
      const std::string path = base::PathJoin({home, name});
      // A file that is already gone counts as removed. Other failures are logged, and the sign-out
      // goes on.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log("warn",
            fmt::format("could not remove {}: {}", path, base::Error::FromErrno(errno, "remove", path).Message()));
      }
    }
  }
  DesktopAuthStatus empty;
  emitChanged(&empty);
  host_.callResult("Logout", nullptr, nullptr);
  return base::Ok();
}

}  // namespace vorlan::desktop::app
