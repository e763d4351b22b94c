/*
 * Runs the sign-in from end to end: a real application with a recording shell, a temporary home,
 * and real HTTP requests to the callback server. The fixture redirects the environment before it
 * makes the application, and puts a stub xdg-open first on PATH to stand for the browser. Most
 * tests start a sign-in, take the callback address out of the login address, play the account
 * service by requesting it, and then check the recorded events, the page and auth.json. Endings
 * that happen on tasks are polled for, not assumed. Two plain tests cover the callback server's
 * lifetime and the result page without the fixture.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/login_server.h"
#include "desktop/shell/recording_shell.h"
#include "http/transport/transport.h"
#include "http/transport/url.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "vorlanauth/vorlanauth.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist reads as an empty string, which lets Opened report no addresses
// before the stub has run.
std::string SignInRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void SignInWrite(const fs::path& p, std::string_view text, bool executable = false) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so a stub script is complete and no
  // longer open for writing before it is made executable.
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}


struct Fetched {
  int status = 0;
  std::string contentType;
  std::string body;
};

// An error means that no HTTP response came, as when the server has closed; a 403 or 404 is a
// normal value. The tests depend on this difference to tell a refusal from a closed address.
base::Result<Fetched> Fetch(const std::string& url) {
  http::transport::HTTPClient client;
  client.timeout = 10s;
  http::transport::Request req;
  req.url = url;
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(resp.error());
  Fetched out;
  out.status = resp->status_code;
  out.contentType = resp->headers.Get("Content-Type");
  auto body = resp->body->ReadAll();
  if (body) out.body = *body;
  resp->body->Close();
  return out;
}

// A home without its .vorlan folder (so the sign-in makes it), the
// configuration in a file of its own, a desktop data folder, and a folder of
// stub programs first on PATH. The application is made after the
// environment and destroyed before it is restored.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: PATH has to stay second, because its saved value is fetched by index
    // below.
    for (const char* name : {"HOME", "PATH", "VORLAN_CONFIG_FILE", "VORLAN_DESKTOP_DATA_DIR", "VORLAN_AUTH_TOKEN",
                             "VORLAN_AUTH_REFRESH_TOKEN", "VORLAN_AUTH_USER_ID", "VORLAN_AUTH_TEAM_ID",
                             "VORLAN_AUTH_TEAM_NAME", "VORLAN_AUTH_TEAM_SLUG", "VORLAN_AUTH_EXPIRY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      // Credentials in the environment of whoever runs the tests must not reach the application,
      // so these variables are removed, not redirected.
      if (std::string(name).rfind("VORLAN_AUTH_", 0) == 0) ::unsetenv(name);
    }
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "bin");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("VORLAN_CONFIG_FILE", (base_ / "config.toml").c_str(), 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    // The stub folder goes in front of the old PATH, not in its place, because the stub script
    // itself needs python3 and curl.
    original_path_ = saved_[1].second.value_or("/usr/bin:/bin");
    ::setenv("PATH", ((base_ / "bin").string() + ":" + original_path_).c_str(), 1);
    // The trailing slash is deliberate: the first test checks that it does not end up doubled in
    // the login address.
    Config("https://account.example/");
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
  }
  void TearDown() override {
    app_.reset();
    for (const auto& [n, v] : saved_) {
      // A variable that was not set before is unset again, since an empty value would not be the
      // same state.
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }

  void Config(const std::string& base_url) {
    // Replaces the whole file. The sign-in loads its configuration on each call, so a test can
    // change the address after the application exists.
    SignInWrite(base_ / "config.toml", "[api]\nbase_url = \"" + base_url + "\"\n");
  }
  fs::path VorlanDir() const { return base_ / "home" / ".vorlan"; }
  fs::path AuthFile() const { return VorlanDir() / "auth.json"; }

  // The stub browser: notes the address it was given and, when play is
  // set, plays the account service's page: it requests the address's
  // redirect_uri with these callback keys appended.
  void StubBrowser(const std::string& extra_query, bool play = true) {
    // Each run appends one line, so the number of lines is the number of times the browser was
    // opened.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (base_ / "opened.txt").string() + "'\n";
    if (play) {
      // python3 undoes the escaping of redirect_uri, and curl appends the callback keys with "&"
      // because that address already has a query. The status is written to a temporary name and
      // then moved, so once page.status exists both it and the page are complete.
      script += "redirect=$(python3 -c 'import sys, urllib.parse as u; "
                "print(u.parse_qs(u.urlsplit(sys.argv[1]).query)[\"redirect_uri\"][0])' \"$1\")\n"
                "curl -s -o '" + (base_ / "page.html").string() + "' -w '%{http_code}' \"$redirect&" + extra_query +
                "\" > '" + (base_ / "page.status").string() + ".tmp'\n"
                "mv '" + (base_ / "page.status").string() + ".tmp' '" + (base_ / "page.status").string() + "'\n";
    }
    SignInWrite(base_ / "bin" / "xdg-open", script, true);
  }
  std::vector<std::string> Opened() const {
    std::vector<std::string> out;
    std::istringstream in(SignInRead(base_ / "opened.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::vector<base::OrderedJson> AuthEvents() const {
    std::vector<base::OrderedJson> out;
    for (const auto& e : shell_->Events()) {
      if (e.name == events::kAuthChanged) out.push_back(e.payload);
    }
    return out;
  }
  // The last auth event once one shows that the sign-in finished.
  base::OrderedJson WaitFinished() {
    // The first event only announces the waiting sign-in, so at least two are needed. A payload
    // without login_in_progress counts as still waiting, because the default given is true.
    base::OrderedJson last;
    EXPECT_TRUE(vorlan::testing::Eventually([&] {
      auto evs = AuthEvents();
      if (evs.size() < 2) return false;
      last = evs.back();
      return !last.value("login_in_progress", true);
    })) << "no finishing event";
    return last;
  }

  // The callback address inside the sign-in address.
  static std::string RedirectOf(const std::string& login_url) {
    auto q = login_url.find('?');
    // Parsing also unescapes, so the result can be requested as it is, with further keys added
    // after "&".
    auto values = http::transport::ParseQuery(login_url.substr(q + 1));
    EXPECT_TRUE(values.has_value());
    return values ? values->Get("redirect_uri") : std::string();
  }
  static std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

  // The stub browser runs detached and may still be writing its notes as
  // the folder goes.
  testing::TempDir tmp_{"signin"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path base_ = tmp_.Path();
  std::string original_path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
};

// The stub plays the whole exchange here, so this covers the path from the opened address to the
// saved record. "Team%20One" also shows that callback values are unescaped.
TEST_F(SignInTest, BrowserSignInSavesEveryFieldAndReportsTheTeam) {
  StubBrowser(
      "token=tok-1&user_id=u-1&refresh_token=r-1&team_id=t-1&team_name=Team%20One&team_slug=one&expires_in=3600");
  auto started = app_->Auth().StartLogin();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_TRUE(started->LoginInProgress);
  EXPECT_FALSE(started->Authenticated);

  // The sign-in address: the base without its trailing "/", and only the
  // two keys; the callback address is on 127.0.0.1 and carries the state.
  const std::string url = started->LoginURL;
  ASSERT_EQ(url.rfind("https://account.example/cli/login?", 0), 0u) << url;
  auto values = http::transport::ParseQuery(url.substr(url.find('?') + 1));
  ASSERT_TRUE(values.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : values->All()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"redirect_uri", "response_type"}));
  EXPECT_EQ(values->Get("response_type"), "code");
  const std::string redirect = values->Get("redirect_uri");
  ASSERT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << redirect;
  auto q = redirect.find("/vorlan/login?state=");
  ASSERT_NE(q, std::string::npos) << redirect;
  // What follows "state=" must be the 64 hex digits and nothing else.
  EXPECT_EQ(redirect.size() - (q + std::string("/vorlan/login?state=").size()), 64u);

  base::OrderedJson last = WaitFinished();
  auto evs = AuthEvents();
  // The waiting event and the finishing one. The front one is compared with what StartLogin
  // returned, the last with what the callback sent.
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.front()["login_in_progress"], true);
  EXPECT_EQ(evs.front()["login_url"], url);
  EXPECT_EQ(last["authenticated"], true);
  EXPECT_EQ(last["user_id"], "u-1");
  EXPECT_EQ(last["team_name"], "Team One");
  EXPECT_EQ(last["has_refresh_token"], true);
  EXPECT_FALSE(last.contains("error"));
  // The finishing status is resolved afresh, so it does not carry over the address from the
  // waiting status.
  EXPECT_FALSE(last.contains("login_url"));
  EXPECT_FALSE(SignInRead(AuthFile()).find("tok-1") == std::string::npos);
  EXPECT_EQ(last.dump().find("tok-1"), std::string::npos) << "the token never enters the status";

  // The finishing event is emitted before the handler returns its page, so the event does not
  // prove that curl has written its files yet.
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return fs::exists(base_ / "page.status"); }));
  EXPECT_EQ(SignInRead(base_ / "page.status"), "200");
  const std::string page = SignInRead(base_ / "page.html");
  EXPECT_NE(page.find("Login Successful"), std::string::npos);
  EXPECT_NE(page.find("You are now signed in to Team One."), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(AuthFile().c_str(), &st), 0);
  // The home started without a .vorlan folder, so these modes are the ones the save itself gives
  // to the file and the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(VorlanDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto saved = vorlanauth::LoadTokens();
  ASSERT_TRUE(saved && *saved);
  const auto& t = **saved;
  EXPECT_EQ(t.Token, "tok-1");
  EXPECT_EQ(t.RefreshToken, "r-1");
  EXPECT_EQ(t.UserID, "u-1");
  EXPECT_EQ(t.TeamID, "t-1");
  EXPECT_EQ(t.TeamName, "Team One");
  EXPECT_EQ(t.TeamSlug, "one");
  // The expiry was counted from an earlier moment than this one, so at most 3600 seconds are left;
  // the lower bound allows 100 seconds for a slow run.
  auto ahead = t.Expiry - std::chrono::system_clock::now();
  EXPECT_GT(ahead, 3500s);
  EXPECT_LE(ahead, 3600s);

  // The server is gone once the sign-in finished.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return !Fetch(WithoutQuery(redirect)).has_value(); }));
}

TEST_F(SignInTest, ExpiresInThatIsNoPositiveNumberSavesNoExpiry) {
  StubBrowser("", /*play=*/false);
  for (const char* expires : {"0", "x", "-5", "", "3600s"}) {
    SCOPED_TRACE(expires);
    // A new application for each case gives each sign-in its own flag and server, independent of
    // how far the previous one has shut down.
    auto app = NewApp({});
    auto started = app->Auth().StartLogin();
    ASSERT_TRUE(started.has_value());
    auto got = Fetch(RedirectOf(started->LoginURL) + "&token=tok&user_id=u&expires_in=" + expires);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->contentType, "text/html; charset=utf-8");
    // No polling is needed: the handler saves the record before it answers, so it is on disk once
    // Fetch returns.
    auto saved = vorlanauth::LoadTokens();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->Expiry, base::TimePoint{});
    // Without this the next round would find the token, count as signed in and return no login
    // address.
    fs::remove(AuthFile());
  }
}

TEST_F(SignInTest, ACallbackWithoutTheRightStateIsRefusedAndTheSignInWaits) {
  StubBrowser("", /*play=*/false);
  auto started = app_->Auth().StartLogin();
  ASSERT_TRUE(started.has_value());
  const std::string redirect = RedirectOf(started->LoginURL);
  const std::string plain = WithoutQuery(redirect);
  const std::string keys = "token=evil&user_id=mallory";
  // The four forgeries have no state, a wrong one of the right length, an empty one, and the first
  // 10 characters of the real one. Only the second gets as far as the byte comparison; the others
  // differ in size.
  for (const std::string& forged :
       {plain + "?" + keys, plain + "?state=" + std::string(64, 'a') + "&" + keys, plain + "?state=&" + keys,
        plain + "?state=" + redirect.substr(redirect.find("state=") + 6, 10) + "&" + keys}) {
    SCOPED_TRACE(forged);
    auto got = Fetch(forged);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->status, 403);
    EXPECT_NE(got->body.find("Login Failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(AuthFile()));
  }
  EXPECT_EQ(AuthEvents().size(), 1u) << "a refused callback finishes nothing";
  {
    std::shared_lock lock(app_->stateMu);
    EXPECT_TRUE(app_->Auth().LoginInProgress());
  }
  // Cutting "/vorlan/login" off leaves the scheme, address and port. The path is checked before
  // the state, so this gives 404 and not 403.
  auto other = Fetch(plain.substr(0, plain.size() - std::string("/vorlan/login").size()) + "/elsewhere");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 404);

  // The real callback still works after all the refusals, which shows that none of them used up
  // the attempt.
  auto good = Fetch(redirect + "&token=tok-2&user_id=u-2");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->status, 200);
  // No team name was sent, so the page falls back to the general wording.
  EXPECT_NE(good->body.find("You can now close this tab and return to Vorlan Desktop."), std::string::npos);
  base::OrderedJson last = WaitFinished();
  EXPECT_EQ(last["authenticated"], true);
  EXPECT_EQ(last["user_id"], "u-2");
  auto saved = vorlanauth::LoadTokens();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->Token, "tok-2");
}

TEST_F(SignInTest, TheListenerAnswersOnTheLoopbackAddressOnly) {
  StubBrowser("", /*play=*/false);
  auto started = app_->Auth().StartLogin();
  ASSERT_TRUE(started.has_value());
  const std::string redirect = RedirectOf(started->LoginURL);
  // stoi stops at the first character that is no digit, so "40123/vorlan/login" gives 40123.
  const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
  auto connects = [port](const char* ip) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(connects("127.0.0.1"));
  // Another loopback address reaches a wildcard listener, never ours.
  EXPECT_FALSE(connects("127.0.0.2"));
}

TEST_F(SignInTest, ACallbackWithoutUserIDFailsAndKeepsTheStoredCredentials) {
  StubBrowser("", /*play=*/false);
  // The empty token keeps StartLogin from treating the user as signed in, while the other fields
  // give the test something that a wrong save would overwrite.
  SignInWrite(AuthFile(), R"({"token": "", "refresh_token": "keep-me", "user_id": "old"})");
  const std::string before = SignInRead(AuthFile());
  auto started = app_->Auth().StartLogin();
  ASSERT_TRUE(started.has_value());
  auto got = Fetch(RedirectOf(started->LoginURL) + "&token=tok-3");
  ASSERT_TRUE(got.has_value());
  // The handler sets a status of its own only for a wrong path or a refused state; a failed
  // sign-in is told by the page, with 200.
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(got->body.find("Login Failed"), std::string::npos);
  EXPECT_NE(got->body.find("We could not complete your login."), std::string::npos);
  base::OrderedJson last = WaitFinished();
  EXPECT_EQ(last["error"], "Login callback missing required token or user id.");
  EXPECT_EQ(last["authenticated"], false);
  // Compared as a whole: the callback is rejected before SaveTokens is reached, so the file must
  // not change at all.
  EXPECT_EQ(SignInRead(AuthFile()), before);
}

TEST_F(SignInTest, CredentialsThatCannotBeSavedFinishWithAnEmptyStatus) {
  StubBrowser("", /*play=*/false);
  // A plain file at the place of .vorlan makes saving auth.json impossible without touching
  // permissions.
  SignInWrite(VorlanDir(), "a file where the folder should be");
  auto started = app_->Auth().StartLogin();
  ASSERT_TRUE(started.has_value());
  auto got = Fetch(RedirectOf(started->LoginURL) + "&token=tok-4&user_id=u-4&team_name=T");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(got->body.find("Credentials were received but could not be saved locally. Please try again."),
            std::string::npos);
  base::OrderedJson last = WaitFinished();
  EXPECT_EQ(last["error"].get<std::string>().rfind("Failed to save auth tokens: ", 0), 0u) << last.dump();
  EXPECT_EQ(last["authenticated"], false);
  // This failure is reported from an empty status, so even the user id that the callback sent
  // stays out of it.
  EXPECT_FALSE(last.contains("user_id"));
}

TEST_F(SignInTest, SignedInAlreadyOpensNoListenerAndSendsNoEvent) {
  StubBrowser("", /*play=*/false);
  // A stored token is enough for StartLogin to return before it claims the flag, listens or opens
  // anything.
  SignInWrite(AuthFile(), R"({"token": "tok-old", "user_id": "u-old"})");
  auto started = app_->Auth().StartLogin();
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->Authenticated);
  EXPECT_FALSE(started->LoginInProgress);
  EXPECT_EQ(started->LoginURL, "");
  EXPECT_TRUE(AuthEvents().empty());
  EXPECT_TRUE(Opened().empty());
}

TEST_F(SignInTest, ASecondStartWhileWaitingStartsNothing) {
  StubBrowser("", /*play=*/false);
  auto first = app_->Auth().StartLogin();
  ASSERT_TRUE(first.has_value());
  auto second = app_->Auth().StartLogin();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->LoginInProgress);
  // The second call returns before an address is built, so only the first caller holds one.
  EXPECT_EQ(second->LoginURL, "");
  EXPECT_EQ(AuthEvents().size(), 1u);
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return Opened().size() == 1; }));
  // The stub runs detached, so a wrongly opened second browser would leave its line late; the
  // pause gives it time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(SignInTest, ATimedOutSignInClosesItsAddress) {
  StubBrowser("", /*play=*/false);
  // Set before StartLogin, because the time-out task reads it when it begins to sleep.
  app_->Auth().loginTimeout = 1s;
  auto started = app_->Auth().StartLogin();
  ASSERT_TRUE(started.has_value());
  const std::string redirect = RedirectOf(started->LoginURL);
  base::OrderedJson last = WaitFinished();
  EXPECT_EQ(last["error"], "Login timed out. Please try again.");
  EXPECT_EQ(last["login_in_progress"], false);
  // The state in this address is the right one. Until the server closes, a late callback still
  // gets a page saying that the sign-in has ended, so the test polls until no response comes.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return !Fetch(redirect + "&token=t&user_id=u").has_value(); }))
      << "the callback address still answers";
  // The late callbacks above carried a token and a user id, and none of them may have been saved.
  EXPECT_FALSE(fs::exists(AuthFile()));
}

TEST_F(SignInTest, NoLauncherOnPathFailsAndFinishesTheSignIn) {
  // PATH becomes this empty folder alone, which hides the stub as well as any launcher installed
  // on the machine.
  fs::create_directories(base_ / "empty");
  ::setenv("PATH", (base_ / "empty").c_str(), 1);
  auto started = app_->Auth().StartLogin();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message().rfind("Failed to open browser: ", 0), 0u) << started.error().Message();
  // No polling here: StartLogin runs this ending itself, so both events are recorded by the time
  // it returns.
  auto evs = AuthEvents();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]["error"].get<std::string>().rfind("Failed to open browser: ", 0), 0u);
  EXPECT_EQ(evs[1]["login_in_progress"], false);
  std::shared_lock lock(app_->stateMu);
  EXPECT_FALSE(app_->Auth().LoginInProgress());
}

TEST_F(SignInTest, LogoutWithoutFilesEmitsAnEmptyStatus) {
  auto out = app_->Auth().Logout();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto evs = AuthEvents();
  ASSERT_EQ(evs.size(), 1u);
  // Optional fields are left out of the payload when empty, so a signed-out status is just these
  // two flags.
  EXPECT_EQ(evs[0].dump(), R"({"authenticated":false,"login_in_progress":false})");
  bool call_result = false;
  for (const auto& e : shell_->Events()) {
    if (e.name == events::kCallResult && e.payload["call_id"] == "Logout") call_result = !e.payload.contains("error");
  }
  EXPECT_TRUE(call_result);
  // Neither file existed, and a missing file must not be logged as a failed removal.
  for (const auto& l : shell_->Logs()) EXPECT_EQ(l.message.find("could not remove"), std::string::npos) << l.message;
}

TEST_F(SignInTest, LogoutRemovesBothCredentialFilesAndClearsTheSubscriptionSignIn) {
  SignInWrite(base_ / "config.toml", "[api]\nbase_url = \"https://account.example\"\n[auth.openai]\nauth_method = \"oauth\"\n"
                                   "[config]\nlogged_in_with_openai = true\n");
  SignInWrite(AuthFile(), R"({"token": "tok"})");
  SignInWrite(VorlanDir() / "auth.openai.json", "{}");
  ASSERT_TRUE(app_->Auth().Logout().has_value());
  EXPECT_FALSE(fs::exists(AuthFile()));
  EXPECT_FALSE(fs::exists(VorlanDir() / "auth.openai.json"));
  // Reads the file itself, since clearing the values in memory alone would leave the subscription
  // sign-in in place at the next load.
  const std::string cfg = SignInRead(base_ / "config.toml");
  EXPECT_EQ(cfg.find("auth_method = \"oauth\""), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("logged_in_with_openai = true"), std::string::npos) << cfg;
  // The null configuration forces a fresh load, so this sees what is left on disk.
  EXPECT_FALSE(app_->Auth().Resolve(nullptr, false).status.Authenticated);
}

TEST_F(SignInTest, LogoutStopsWhenTheConfigurationCannotBeSaved) {
  SignInWrite(AuthFile(), R"({"token": "tok"})");
  fs::create_directories(base_ / "cfgdir");
  ::setenv("VORLAN_CONFIG_FILE", (base_ / "cfgdir").c_str(), 1);  // a folder: saving fails
  auto out = app_->Auth().Logout();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message().rfind("failed to update config: ", 0), 0u) << out.error().Message();
  // The configuration is saved before any file is removed, so a failure there must leave the token
  // file and emit nothing.
  EXPECT_TRUE(fs::exists(AuthFile()));
  EXPECT_TRUE(AuthEvents().empty());
}

TEST_F(SignInTest, TheAccountServiceRefreshesAnExpiredToken) {
  vorlan::testing::HttpServer account;
  ASSERT_TRUE(account.Start().has_value());
  // One reply is queued, and the request count below confirms that GetAuthStatus contacts the
  // service once: its immediate answer does not refresh, only its task does.
  account.Route("POST", "/auth/cli-refresh")
      .Push(vorlan::testing::Reply::Json(200, {{"token", "tok-new"}, {"expires_in", 86400000}}));
  Config(account.url());
  // The expiry lies in the past, which makes the renewal due.
  SignInWrite(AuthFile(), R"({"token": "tok-old", "refresh_token": "r-1", "expiry": "2001-01-01T00:00:00Z",)"
                        R"( "user_id": "u-1"})");
  auto status = app_->Auth().GetAuthStatus();
  ASSERT_TRUE(status.has_value());
  // The immediate status counts as authenticated although the token has expired, because only the
  // presence of a token is tested.
  EXPECT_TRUE(status->Authenticated);
  EXPECT_TRUE(status->HasRefreshToken);
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return AuthEvents().size() == 1; }));
  EXPECT_EQ(AuthEvents()[0]["authenticated"], true);
  // The reply names no user, so the id must come from the stored record.
  EXPECT_EQ(AuthEvents()[0]["user_id"], "u-1");
  auto saved = vorlanauth::LoadTokens();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->Token, "tok-new");
  auto reqs = account.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("r-1"), std::string::npos);

  auto resolved = app_->Auth().Resolve(nullptr, true);
  EXPECT_EQ(resolved.token, "tok-new");
}

TEST_F(SignInTest, AStatusRefreshThatFindsNoTokenEmitsNothing) {
  auto status = app_->Auth().GetAuthStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Authenticated);
  // That nothing was emitted can only be checked once the task is over; checking earlier would
  // pass even if an event were still to come.
  app_->tasks.StopAndJoin();  // the refresh task has run
  EXPECT_TRUE(AuthEvents().empty());
  bool call_result = false;
  for (const auto& e : shell_->Events()) call_result |= e.name == events::kCallResult;
  EXPECT_TRUE(call_result);
}

TEST_F(SignInTest, AnUnreadableTokenFileIsLoggedAndIgnored) {
  // Not valid JSON, so loading the record fails, which is a different case from a missing file.
  SignInWrite(AuthFile(), "{not json");
  auto r = app_->Auth().Resolve(nullptr, false);
  EXPECT_FALSE(r.status.Authenticated);
  bool logged = false;
  for (const auto& l : shell_->Logs()) {
    // The sign-in logs with the level "warn", which the shell records as kWarning.
    logged |= l.level == shell::LogLevel::kWarning && l.message.rfind("load auth tokens failed: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

// The sign-in's handler holds the sign-in, which holds the server: once
// serving ends, nothing may keep that ring alive. Shutting down again after
// serving has ended (the destructor does) must not either.
TEST(LoginCallbackServerTest, AServerWhoseHandlerHoldsItIsFreedAfterShutdown) {
  auto listened = loginCallbackServer::Listen();
  ASSERT_TRUE(listened.has_value()) << listened.error().Message();
  std::shared_ptr<loginCallbackServer> server = std::move(*listened);
  // Watches the server without keeping it alive, so it expires only when the last shared holder
  // lets go.
  std::weak_ptr<loginCallbackServer> watch = server;
  std::thread serving([server] {
    // The handler captures the server on purpose, which forms the same ring as in a real sign-in:
    // the server holds the handler, and the handler holds the server.
    auto served = server->Serve([server](const loginRequest& req, loginResponse& res) {
      res.contentType = "text/plain";
      res.body = req.target;
    });
    EXPECT_TRUE(served.has_value()) << served.error().Message();
  });
  auto got = Fetch("http://" + server->Address() + "/callback?x=1");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "/callback?x=1");
  server->Shutdown(5s);
  // The thread's function has its own reference, so it must be gone before the final check.
  serving.join();
  server->Shutdown(0ms);
  // Drops the test's own reference; any holder left after this is one that serving failed to
  // release.
  server.reset();
  EXPECT_TRUE(watch.expired()) << "the server outlived its last holder";
}

TEST(LoginResultHTMLTest, EscapesDefaultsAndColours) {
  struct Case {
    std::string title, message;
    bool success;
    std::vector<std::string> present, absent;
  };
  // The first case has spaces to trim and each kind of character that needs escaping, and the
  // second is blank, so it takes both defaults. Each also lists the other outcome's heading colour
  // as absent, to show that the colour follows the success flag.
  const std::vector<Case> cases = {
      {"  <b>Hi</b> & \"you\" ", "it's <script>x</script>", true,
       {"<title>&lt;b&gt;Hi&lt;/b&gt; &amp; &#34;you&#34;</title>", "it&#39;s &lt;script&gt;", "#1f6d8b"},
       {"<script", "#a62c2c"}},
      {"   ", "  ", false, {"<title>Login</title>", "You can now return to Vorlan Desktop.", "#a62c2c"}, {"#1f6d8b"}},
  };
  for (const auto& c : cases) {
    std::string page = loginResultHTML(c.title, c.message, c.success);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("520px"), std::string::npos);
    for (const auto& p : c.present) EXPECT_NE(page.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(page.find(a), std::string::npos) << a;
  }
}

// Cancel ends the waiting sign-in like its other endings: one finishing
// event without an error, its callback address closed, and a new sign-in
// can start at once. With nothing waiting it does nothing.
TEST_F(SignInTest, CancelEndsTheWaitingSignInAndANewOneCanStart) {
  StubBrowser("", /*play=*/false);
  // No sign-in has started, so there is no stored ending to run and no event may appear.
  app_->Auth().CancelLogin();
  EXPECT_TRUE(AuthEvents().empty());
  auto started = app_->Auth().StartLogin();
  ASSERT_TRUE(started.has_value());
  const std::string redirect = RedirectOf(started->LoginURL);
  app_->Auth().CancelLogin();
  base::OrderedJson last = WaitFinished();
  // The exact text shows that a cancelled sign-in reports neither an error nor the old login
  // address.
  EXPECT_EQ(last.dump(), R"({"authenticated":false,"login_in_progress":false})");
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return !Fetch(redirect + "&token=t&user_id=u").has_value(); }))
      << "the callback address still answers";
  EXPECT_FALSE(fs::exists(AuthFile()));
  app_->Auth().CancelLogin();
  // The first cancel emptied the stored ending, so the second adds nothing to the waiting event
  // and the finishing one.
  EXPECT_EQ(AuthEvents().size(), 2u);
  auto again = app_->Auth().StartLogin();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->LoginInProgress);
  EXPECT_NE(again->LoginURL, "");
  // Each attempt has a state of its own, so the addresses differ even if the same port is used
  // again.
  EXPECT_NE(RedirectOf(again->LoginURL), redirect);
}

// A key typed by the user becomes the account token (owner-only file), the
// window hears it is signed in, and the key is in no event or log line.
TEST_F(SignInTest, ATypedKeyIsSavedForTheOwnerAloneAndNeverShown) {
  EXPECT_EQ(app_->Auth().SetInferenceKey("  \t").error().Message(), "key is required");
  EXPECT_FALSE(fs::exists(AuthFile()));
  // A full record from an earlier sign-in, to show that the key replaces it and is not merged into
  // it.
  SignInWrite(AuthFile(), R"({"token": "tok-old", "refresh_token": "r-old", "user_id": "u-old", "team_name": "Old"})");
  // The spaces around the key must not reach the file, and SECRET is the marker searched for in
  // events, logs and errors.
  ASSERT_TRUE(app_->Auth().SetInferenceKey("  sk-typed-SECRET  ").has_value());
  auto saved = base::Json::parse(SignInRead(AuthFile()));
  EXPECT_EQ(saved.value("token", ""), "sk-typed-SECRET");
  EXPECT_FALSE(saved.contains("refresh_token")) << saved.dump();
  EXPECT_EQ(saved.value("user_id", ""), "") << saved.dump();
  EXPECT_EQ(fs::status(AuthFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto evs = AuthEvents();
  // SetInferenceKey emits on the calling thread, so its single event is already there without
  // polling.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].dump(), R"({"authenticated":true,"login_in_progress":false})");
  for (const auto& e : shell_->Events()) EXPECT_EQ(e.payload.dump().find("SECRET"), std::string::npos) << e.name;
  for (const auto& l : shell_->Logs()) EXPECT_EQ(l.message.find("SECRET"), std::string::npos) << l.message;
  // A folder in the way of the file: the save fails, naming the file only.
  fs::remove(AuthFile());
  fs::create_directories(AuthFile());
  auto failed = app_->Auth().SetInferenceKey("sk-2-SECRET");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("save key: ")) << failed.error().Message();
  EXPECT_EQ(failed.error().Message().find("SECRET"), std::string::npos) << failed.error().Message();
}

}  // namespace
}  // namespace vorlan::desktop::app
