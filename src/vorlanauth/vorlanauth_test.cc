/*
 * Exercises storing, loading and refreshing login tokens against a real folder and a local HTTP
 * server. Each test gets its own HOME, so the calls under test read and write auth.json and
 * login.log there and the tests then inspect those files directly. Refresh replies are queued on
 * the server before the call that uses them, and the requests it saw are checked afterwards. HOME
 * and the token variables belong to the whole process, so these tests must not run concurrently
 * inside one process.
 */
#include "vorlanauth/vorlanauth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/gostr.h"
#include "testing/command.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vorlan::vorlanauth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;

// Cleared before and after each test, so neither the caller's shell nor a previous test can feed
// values into LoadTokens. A further variable that LoadTokens learns to read belongs here too.
const char* const kEnv[] = {"VORLAN_AUTH_TOKEN", "VORLAN_AUTH_REFRESH_TOKEN", "VORLAN_AUTH_USER_ID",
                            "VORLAN_AUTH_TEAM_ID", "VORLAN_AUTH_TEAM_NAME", "VORLAN_AUTH_TEAM_SLUG",
                            "VORLAN_AUTH_EXPIRY"};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points HOME at a fresh folder so VorlanHome is <tmp>/.vorlan.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // Copied before setenv runs, because changing the environment may invalidate the pointer
    // getenv returned.
    old_home_ = old ? old : "";
    ::setenv("HOME", tmp_.c_str(), 1);
    for (const char* e : kEnv) ::unsetenv(e);
    home_ = tmp_ + "/.vorlan";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its server.
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    for (const char* e : kEnv) ::unsetenv(e);
  }
  std::string auth() const { return home_ + "/auth.json"; }

  // Must stay declared before tmp_, whose initializer reads it; members are initialized in
  // declaration order.
  vorlan::testing::TempDir dir_{"vorlanauth"};
  const std::string tmp_ = dir_.Str();
  std::string old_home_, home_;
  testing::HttpServer server_;
};

TEST_F(AuthTest, FileTextKeepsKeyOrderAndAlwaysWritesExpiry) {
  VorlanAuthTokens t{.Token = "t", .UserID = "u", .TeamID = "tm", .TeamName = "N", .TeamSlug = "s"};
  // The empty refresh token is left out altogether, while the unset expiry is still written, as
  // year 1.
  EXPECT_EQ(MarshalTokens(t),
            "{\n  \"token\": \"t\",\n  \"expiry\": \"0001-01-01T00:00:00Z\",\n  \"user_id\": \"u\",\n"
            "  \"team_id\": \"tm\",\n  \"team_name\": \"N\",\n  \"team_slug\": \"s\"\n}");
  t.RefreshToken = "r";
  t.Expiry = base::ParseRFC3339("2026-05-01T10:00:00.5+02:00").value();
  std::string text = MarshalTokens(t);
  EXPECT_NE(text.find("\"refresh_token\": \"r\",\n  \"expiry\": \""), std::string::npos);
  // The instant is 08:00:00.5 UTC. Hour and offset are left open so that the zone it is written in
  // does not matter, but the half second has to survive as ".5".
  EXPECT_TRUE(std::regex_search(text, std::regex(R"re("expiry": "2026-05-01T\d\d:00:00\.5(Z|[+-]\d\d:\d\d)")re"))) << text;
  EXPECT_EQ(UnmarshalTokens(text).value(), t);
}

TEST_F(AuthTest, LoadTokensFromFileEnvironmentOrNothing) {
  // Having no tokens is a success that holds an empty optional; the error state is for a file that
  // cannot be decoded, as at the end of this test.
  auto none = LoadTokens();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(MaybeRefresh(server_.url()), "");

  ::setenv("VORLAN_AUTH_TOKEN", " env-token ", 1);
  ::setenv("VORLAN_AUTH_TEAM_ID", "env-team", 1);
  ::setenv("VORLAN_AUTH_EXPIRY", "not a time", 1);
  // With no file present the variables alone make up the tokens: the token is trimmed, and the
  // unparsable expiry is dropped without failing the load.
  auto env = LoadTokens().value();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (VorlanAuthTokens{.Token = "env-token", .TeamID = "env-team"}));

  fs::create_directories(home_);
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // LoadTokens reads it. The unknown key "extra" must not make decoding fail.
  std::ofstream(auth()) << R"({"token":"file","user_id":"fu","team_id":"ft","team_name":"FN","extra":1})";
  ::unsetenv("VORLAN_AUTH_TOKEN");
  ::setenv("VORLAN_AUTH_TEAM_ID", "  over  ", 1);
  // Now both sources exist: the team ID comes from the environment, trimmed, and the other fields
  // from the file. The bad expiry is still set and still ignored.
  auto file = LoadTokens().value();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, (VorlanAuthTokens{.Token = "file", .UserID = "fu", .TeamID = "over", .TeamName = "FN"}));

  // A usable token is put in the environment next, so a load that quietly fell back to it would be
  // noticed.
  std::ofstream(auth()) << "{broken";
  ::setenv("VORLAN_AUTH_TOKEN", "env", 1);
  EXPECT_FALSE(LoadTokens().has_value());  // decoding error wins over the environment
}

TEST_F(AuthTest, ExpiryRule) {
  const auto now = std::chrono::system_clock::now();
  // The cases lie an hour on either side of 24 hours, so the time the test itself takes cannot tip
  // them over the limit.
  EXPECT_TRUE(VorlanAuthTokens{.Expiry = now + 23h}.ExpiredOrNear());
  EXPECT_TRUE(VorlanAuthTokens{.Expiry = now - 1h}.ExpiredOrNear());
  EXPECT_FALSE(VorlanAuthTokens{.Expiry = now + 25h}.ExpiredOrNear());
  // An unset expiry means the token does not expire, although as a date it lies far in the past.
  EXPECT_FALSE(VorlanAuthTokens{}.ExpiredOrNear());
}

TEST_F(AuthTest, RefreshRotatesAndSaves) {
  const auto old_expiry = std::chrono::system_clock::now() + 1h;
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::string want_refresh;
    bool expiry_moves;
  };
  // The second reply has no refresh token and a zero lifetime, so the old "r1" and the old expiry
  // must both be kept.
  for (const Case& tc : {Case{"rotation", {{"token", "new"}, {"refresh_token", "r2"}, {"expires_in", 3600}}, "r2", true},
                         Case{"no refresh token", {{"token", "new"}, {"expires_in", 0}}, "r1", false}}) {
    server_.Route("POST", "/auth/cli-refresh").Push(Reply::Json(200, tc.reply));
    VorlanAuthTokens t{.Token = "old", .RefreshToken = "r1", .Expiry = old_expiry, .UserID = "u1", .TeamID = "t1"};
    const auto before = std::chrono::system_clock::now();
    // The doubled trailing slash must not reach the request path; the target check further down
    // expects a single one.
    ASSERT_TRUE(RefreshToken(server_.url() + "//", &t)) << tc.name;
    EXPECT_EQ(t.Token, "new") << tc.name;
    EXPECT_EQ(t.RefreshToken, tc.want_refresh) << tc.name;
    if (tc.expiry_moves) {
      // The new expiry is counted from some moment during the call, so it is bracketed by clock
      // readings taken before and after it.
      EXPECT_GE(t.Expiry, before + 3600s);
      EXPECT_LE(t.Expiry, std::chrono::system_clock::now() + 3600s);
    } else {
      EXPECT_EQ(t.Expiry, old_expiry);
    }
    // The refresh must have saved exactly what it left in memory, kept fields included.
    EXPECT_EQ(UnmarshalTokens(ReadText(auth())).value(), t) << tc.name;
  }
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/auth/cli-refresh");
  // The refresh token is the whole body, and the old access token is not sent along in a header.
  EXPECT_EQ(seen[0].JsonBody().value(), (nlohmann::json{{"refresh_token", "r1"}}));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), "");

  EXPECT_EQ(vorlan::testing::Sh("stat -c %a " + auth()).Trimmed(), "600");
  EXPECT_EQ(vorlan::testing::Sh("stat -c %a " + home_).Trimmed(), "700");
  const std::string log = ReadText(home_ + "/login.log");
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) tokens saved: user_id=u1 team_id=t1$)");
  size_t lines = 0;
  // Walks the log line by line. Each line has to end in a newline, so a partly written last line
  // fails the assertion instead of being skipped.
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(log.substr(pos, end - pos), line)) << log;
    pos = end + 1;
    ++lines;
  }
  // One line for each of the two refreshes, so saving appends to the log and does not replace it.
  EXPECT_EQ(lines, 2u);
  for (const char* secret : {"new", "r1", "r2", "old"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(AuthTest, RefreshFailuresLeaveTheFileAlone) {
  VorlanAuthTokens saved{.Token = "old", .RefreshToken = "r1", .UserID = "u1", .TeamID = "t1"};
  // This save also writes a log line, which is why the log is captured after it and compared again
  // once the failures are done.
  ASSERT_TRUE(SaveTokens(&saved));
  const std::string before = ReadText(auth());
  const std::string log_before = ReadText(home_ + "/login.log");
  struct Case {
    Reply reply;
    const char* want;
  };
  // A blank token counts as missing even when a new refresh token comes with it. The 201 reply is
  // expected to fail in decoding, which shows that its status was accepted.
  for (const Case& tc : {Case{Reply::Json(401, {{"error", "no"}}), "refresh request returned status 401"},
                         Case{Reply::Json(200, {{"token", "  "}, {"refresh_token", "r9"}}),
                              "refresh response did not include a token"},
                         Case{Reply::Text(201, "not json"), "decode refresh response: "}}) {
    server_.Route("POST", "/auth/cli-refresh").Push(tc.reply);
    VorlanAuthTokens t = saved;
    auto err = RefreshToken(server_.url(), &t);
    ASSERT_FALSE(err.has_value());
    // rfind with position 0 is a prefix test; the decoder's own wording after the prefix is left
    // open.
    EXPECT_EQ(err.error().Message().rfind(tc.want, 0), 0u) << err.error().Message();
    EXPECT_EQ(t, saved);
    EXPECT_EQ(ReadText(auth()), before);
  }
  EXPECT_EQ(ReadText(home_ + "/login.log"), log_before);

  VorlanAuthTokens no_refresh{.Token = "x"};
  EXPECT_EQ(RefreshToken(server_.url(), &no_refresh).error().Message(), "no refresh token available");
  EXPECT_EQ(RefreshToken(server_.url(), nullptr).error().Message(), "no refresh token available");
  EXPECT_EQ(SaveTokens(nullptr).error().Message(), "cannot save nil tokens");
  // Nothing is expected to listen on port 1, so the connection fails before there is any HTTP
  // status.
  auto down = RefreshToken("http://127.0.0.1:1", &saved);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message().rfind("refresh request failed: ", 0), 0u) << down.error().Message();
}

TEST_F(AuthTest, MaybeRefreshOnlyWhenNearExpiry) {
  VorlanAuthTokens far{.Token = "t", .RefreshToken = "r", .Expiry = std::chrono::system_clock::now() + 48h};
  ASSERT_TRUE(SaveTokens(&far));
  // No reply is queued yet: with 48 hours left the call has to return an empty string without
  // contacting the server.
  EXPECT_EQ(MaybeRefresh(server_.url()), "");
  VorlanAuthTokens near = far;
  near.Expiry = std::chrono::system_clock::now() + 1h;
  ASSERT_TRUE(SaveTokens(&near));
  server_.Route("POST", "/auth/cli-refresh").Push(Reply::Json(200, {{"token", "fresh"}, {"expires_in", 7200}}));
  EXPECT_EQ(MaybeRefresh(server_.url()), "fresh");
  EXPECT_EQ(LoadTokens().value()->Token, "fresh");
  // A single request over the whole test confirms that the first MaybeRefresh sent none.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The token file is the owner's alone, also when an earlier one (written by
// hand, or by an older build) let others read it.
TEST_F(AuthTest, SavedTokensAreOwnerOnlyWhateverTheEarlierFileAllowed) {
  const auto mode = [&] { return fs::status(auth()).permissions() & fs::perms::all; };
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  VorlanAuthTokens t{.Token = "t1", .UserID = "u"};
  ASSERT_TRUE(SaveTokens(&t));
  EXPECT_EQ(mode(), owner_only);
  // Widens the existing file to 0644, so the second save has to narrow it; applying the mode only
  // when a file is created would not be enough.
  fs::permissions(auth(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  t.Token = "t2";
  ASSERT_TRUE(SaveTokens(&t));
  EXPECT_EQ(mode(), owner_only);
  EXPECT_EQ(LoadTokens().value()->Token, "t2");
}

}  // namespace
}  // namespace vorlan::vorlanauth
