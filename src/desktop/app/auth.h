// Sign-in: the account status, the browser sign-in through a one-shot
// callback server on the loopback interface (auth.cc says how a callback is
// checked), a typed key, and signing out.
//
// Threads: a sign-in's serving and time-out run on the host's tasks; the
// first of a sign-in's endings (callback, server failure, time-out, browser
// failure, CancelLogin) finishes it.
//
// Locks: mu_ guards loginInProgress_ and cancelWaiting_ and is a leaf: no
// host call, emit or callback runs under it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/records/records.h"

namespace vorlan::config {
class Config;
}

namespace vorlan::desktop::app {

// The account status and the access token.
struct ResolvedAuth {
  DesktopAuthStatus status;
  std::string token;
};

// What the sign-in needs of the application.
struct SignInHost {
  std::function<void(std::string_view level, const std::string& message)> log;
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emit;
  // "shell:call-result" of op: result, or the error when err is set.
  std::function<void(const std::string& op, const base::OrderedJson& result, const base::Error* err)> callResult;
  // Runs fn on a task of the application's; sleep waits d, false once the
  // tasks are stopping.
  std::function<void(std::function<void()>)> go;
  std::function<bool(base::Duration d)> sleep;
  // Opens an address in the user's browser.
  std::function<base::Result<void>(const std::string& url)> openBrowser;
};

class SignIn {
 public:
  explicit SignIn(SignInHost host);
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // The account status from a fresh configuration (no refresh); a task then
  // resolves again with a refresh and emits "auth:changed" when that status
  // is authenticated. Emits the call result "GetAuthStatus".
  base::Result<DesktopAuthStatus> GetAuthStatus();
  // Starts a browser sign-in through a one-shot callback server on
  // 127.0.0.1.
  base::Result<DesktopAuthStatus> StartLogin();
  // Clears the account fields of the configuration, removes auth.json and
  // auth.openai.json, emits an empty status. Emits the call result "Logout".
  base::Result<void> Logout();
  // Ends the browser sign-in that is waiting, as its other endings do: the
  // flag cleared, "auth:changed" with the current status and no error, the
  // callback server shut down. Nothing when no sign-in waits.
  void CancelLogin();
  // Saves a key typed by the user as the account token in auth.json (owner
  // only), in place of any sign-in's record, and emits "auth:changed". The
  // key is never logged nor sent back.
  base::Result<void> SetInferenceKey(const std::string& key);
  // The account status and the access token: configuration, then
  // auth.json, then (with refresh) a renewal. A null cfg is replaced by a
  // freshly loaded one. Never fails.
  ResolvedAuth Resolve(std::shared_ptr<config::Config> cfg, bool refresh);
  // Whether a browser sign-in waits.
  bool LoginInProgress();

  // Seam: how long a sign-in waits for its callback.
  base::Duration loginTimeout = std::chrono::seconds(300);

 private:
  void setLoginInProgress(bool on);
  // "auth:changed" with the whole status; nothing for none.
  void emitChanged(const DesktopAuthStatus* status);
  void log(std::string_view level, const std::string& message) const;

  const SignInHost host_;

  std::mutex mu_;
  bool loginInProgress_ = false;
  // The waiting sign-in's ending, for CancelLogin; empty when none waits.
  std::function<void()> cancelWaiting_;
};

// The page the sign-in's callback server answers with: title and message
// trimmed and escaped ("Login" and "You can now return to Vorlan Desktop."
// when blank), one card, no script; blue for success, red for failure.
std::string loginResultHTML(const std::string& title, const std::string& message, bool success);

}  // namespace vorlan::desktop::app
