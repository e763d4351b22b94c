/*
 * Exercises the token record, its file, the renewal call and the request options against a
 * temporary home and a loopback HTTP server. The fixture redirects HOME and two build settings, so
 * the code under test does real file and network work inside that sandbox. A test queues replies
 * for the token route, calls a function, then inspects the result, the stored file and the
 * requests the server recorded. HOME belongs to the whole process, so fixture tests must not
 * overlap within one process. Tests of pure functions do without the fixture.
 */
#include "openai/openai.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "buildsettings/buildsettings.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::openai {
namespace {

using buildsettings::ScopedSetting;
using buildsettings::Setting;
using testing::HttpServer;
using testing::Reply;
using Clock = std::chrono::system_clock;

// Builds header.payload.sig with a literal, meaningless signature, so it suits code that reads the
// claims without verifying them. With pad set the payload keeps its trailing '=' signs, which lets
// the tests cover both base64 forms.
std::string JWT(const base::Json& claims, bool pad = false) {
  return base::EncodeBase64(R"({"alg":"none"})", base::Base64::kRawURL) + "." +
         base::EncodeBase64(claims.dump(), pad ? base::Base64::kURL : base::Base64::kRawURL) + ".sig";
}

// Points VorlanHome at a fresh folder, and the token endpoint at a loopback
// server, for one test.
class OAuthTest : public ::testing::Test {
 protected:
  // The server has to start before the endpoint setting is made, because the setting's value is
  // built from server_.url().
  void SetUp() override {
    // Copied into a string before setenv runs, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    ASSERT_TRUE(server_.Start().has_value());
    endpoint_ = std::make_unique<ScopedSetting>(Setting::kOpenAIOAuthTokenURL,
                                                server_.url() + "/oauth/token");
    // The blanks around the id are deliberate input: the form checked in
    // RefreshSendsTheFormAndBuildsAFreshRecord holds the id without them.
    client_id_ = std::make_unique<ScopedSetting>(Setting::kOpenAIOAuthClientID,
                                                 " app_TESTabcdefghijklmnopqrstu ");
  }
  // The settings are members, so they last until the fixture object is destroyed after this call;
  // gtest builds a new object for each test.
  void TearDown() override {
    server_.Stop();
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  // Has to agree with the folder VorlanHome derives from HOME; LoadAndSave stats this path after a
  // save, so a mismatch shows up there.
  std::string Home() const { return dir_ + "/.vorlan"; }
  std::string TokenFile() const { return Home() + "/auth.openai.json"; }

  // ASSERT_TRUE returns from this helper alone. After a failed save the test is marked failed, but
  // its body carries on.
  void Store(const OAuthTokens& t) { ASSERT_TRUE(SaveTokens(t).has_value()); }
  testing::HttpRoute Endpoint() { return server_.Route("POST", "/oauth/token"); }

  // Order matters: dir_ is initialised from tmp_, and destruction runs in reverse, so the settings
  // go before the server whose URL one of them holds, and the folder goes last.
  vorlan::testing::TempDir tmp_{"openai"};
  const std::string dir_ = tmp_.Str();
  std::string old_home_;
  HttpServer server_;
  std::unique_ptr<ScopedSetting> endpoint_, client_id_;
};

// What one option does to an empty request.
std::string Describe(const http::transport::RequestOption& option) {
  // An option is a callable that edits a config, so running it on an empty one shows what it adds.
  // Entries are joined without a separator, which stays readable as long as an option sets one
  // thing.
  http::transport::RequestConfig c;
  option(c);
  std::string out;
  if (!c.base_url.empty()) out += "base_url=" + c.base_url;
  for (const auto& [k, v] : c.headers.All()) out += k + "=" + v;
  return out;
}

// Keeps the order of the options, so comparing the whole vector pins their order as well as their
// content.
std::vector<std::string> DescribeAll(const http::transport::RequestOptions& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(Describe(o));
  return out;
}

TEST(Tokens, FileFormAndExpiry) {
  OAuthTokens t{"at", "rt", {}, "", "", ""};
  // The expiry is written even when zero, while the three empty optional fields leave no key
  // behind.
  EXPECT_EQ(MarshalTokens(t),
            "{\n  \"access_token\": \"at\",\n  \"refresh_token\": \"rt\",\n  \"expiry\": "
            "\"0001-01-01T00:00:00Z\"\n}");
  t.Scope = "openid";
  t.TokenType = "Bearer";
  t.AccountID = "acct";
  // 1800000000 seconds after the epoch is 2027-01-15T08:00:00Z; the extra 250 ms must appear as
  // .25, without a trailing zero.
  t.Expiry = Clock::from_time_t(1800000000) + std::chrono::milliseconds(250);
  EXPECT_EQ(
      MarshalTokens(t),
      "{\n  \"access_token\": \"at\",\n  \"refresh_token\": \"rt\",\n  \"expiry\": "
      "\"2027-01-15T08:00:00.25Z\",\n"
      "  \"scope\": \"openid\",\n  \"token_type\": \"Bearer\",\n  \"account_id\": \"acct\"\n}");
  auto back = UnmarshalTokens(MarshalTokens(t));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, t);
  // The refresh_token key is absent here, and that is no error: decoding checks types, not
  // completeness.
  auto zero = UnmarshalTokens(R"({"access_token":"a","expiry":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(IsZeroTime(zero->Expiry));
  EXPECT_FALSE(UnmarshalTokens(R"({"access_token":5})").has_value());

  const auto now = Clock::now();
  // left is the distance from now; nullopt leaves Expiry at the zero time point, which must not
  // count as expiring.
  struct Case {
    std::optional<Clock::duration> left;
    bool expiring;
  } cases[] = {{std::nullopt, false},
               {std::chrono::seconds(30), true},
               {std::chrono::seconds(59), true},
               {std::chrono::seconds(-3600), true},
               {std::chrono::seconds(120), false}};
  // ExpiredOrNear reads the clock later than now was taken, so the time left can shrink a little.
  // 59 s stays below the 60 s limit whatever the delay, and 120 s leaves a minute of slack for a
  // slow run.
  for (const auto& c : cases) {
    OAuthTokens x;
    if (c.left) x.Expiry = now + *c.left;
    EXPECT_EQ(x.ExpiredOrNear(), c.expiring);
  }
  EXPECT_TRUE(ExpiredOrNear(std::optional<OAuthTokens>()));
}

TEST_F(OAuthTest, LoadAndSave) {
  auto none = LoadTokens();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "a missing file is no record";
  EXPECT_EQ(SaveTokens(nullptr).error().Message(), "cannot save nil tokens");

  OAuthTokens t{"at", "rt", Clock::from_time_t(1800000000), "", "", "acct"};
  Store(t);
  struct stat st {};
  // Masking with 0777 drops the file-type bits that st_mode also carries.
  ASSERT_EQ(::stat(Home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = LoadTokens();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, t);

  ::chmod(TokenFile().c_str(), 0644);
  Store(t);
  ASSERT_EQ(::stat(TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a save tightens a loosened file";

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. A file that exists but does not parse is an error, unlike a missing one, so damage is
  // not mistaken for having no login.
  std::ofstream(TokenFile()) << "{not json";
  EXPECT_FALSE(LoadTokens().has_value());
}

TEST(JWT, AccountIDClaims) {
  buildsettings::ScopedSetting key(Setting::kOpenAIAuthClaimKey, "https://provider.example/auth");
  // The cases fix the order of search: the top-level claim, then the object under the configured
  // claim key, then the first organization's id. An empty string at the top level ends the search
  // with "", whereas a value of the wrong type, such as 7, is passed over and the next place is
  // tried.
  struct Case {
    std::string token, want;
  } cases[] = {
      {JWT({{"chatgpt_account_id", "top"},
            {"https://provider.example/auth", {{"chatgpt_account_id", "ns"}}}}),
       "top"},
      {JWT({{"chatgpt_account_id", ""}, {"organizations", {{{"id", "org"}}}}}), ""},
      {JWT({{"chatgpt_account_id", 7},
            {"https://provider.example/auth", {{"chatgpt_account_id", "ns"}}}}),
       "ns"},
      {JWT({{"https://provider.example/auth", "not an object"},
            {"organizations", {{{"id", "org-1"}}, {{"id", "org-2"}}}}}),
       "org-1"},
      {JWT({{"organizations", base::Json::array()}}), ""},
      {JWT({{"organizations", {"org"}}}), ""},
      {JWT({{"organizations", {{{"id", 5}}}}}), ""},
      {JWT({{"chatgpt_account_id", "padded"}, {"pad", "xx"}}, true), "padded"},
      {JWT({{"chatgpt_account_id", "unpadded"}, {"pad", "xx"}}, false), "unpadded"},
      {"onlyonepart", ""},
      {"a.  .c", ""},
      {"a.!!!.c", ""},
      {"a." + base::EncodeBase64("[1,2]", base::Base64::kRawURL) + ".c", ""},
      {"", ""},
  };
  // Malformed tokens give an empty id rather than an error: a single part, a blank payload, bad
  // base64, or a payload that is an array.
  for (const auto& c : cases) EXPECT_EQ(extractAccountIDFromJWT(c.token), c.want) << c.token;

  const std::string claims = base::EncodeBase64(R"({"chatgpt_account_id":"from-token"})", base::Base64::kRawURL);
  OAuthTokens with{"x." + claims + ".y", "", {}, "", "", ""};
  ExtractAccountID(with);
  EXPECT_EQ(with.AccountID, "from-token");
  with.AccessToken = "junk";
  ExtractAccountID(with);
  EXPECT_EQ(with.AccountID, "from-token") << "an id already there stays";
}

TEST_F(OAuthTest, RefreshSendsTheFormAndBuildsAFreshRecord) {
  const std::string access_with_id = JWT({{"chatgpt_account_id", "from-access"}});
  const std::string id_token = JWT({{"chatgpt_account_id", "from-id-token"}});
  // refresh and account are the values expected in the new record, not parts of the reply;
  // zero_expiry marks replies whose expires_in is missing or 0.
  struct Case {
    const char* name;
    base::Json reply;
    std::string refresh, account;
    bool zero_expiry;
  } cases[] = {
      {"full reply",
       {{"access_token", access_with_id},
        {"refresh_token", "new-rt"},
        {"expires_in", 3600},
        {"account_id", " acct "},
        {"scope", "s"},
        {"token_type", "Bearer"}},
       "new-rt",
       "acct",
       false},
      {"no refresh token keeps the old one",
       {{"access_token", access_with_id}, {"refresh_token", "  "}, {"expires_in", 10}},
       "old rt&=",
       "from-access",
       false},
      {"id token before access token",
       {{"access_token", access_with_id}, {"id_token", id_token}, {"account_id", " "}},
       "old rt&=",
       "from-id-token",
       true},
      {"no id anywhere", {{"access_token", "opaque"}, {"expires_in", 0}}, "old rt&=", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint().Push(Reply::Json(200, c.reply));
    // Each field holds a recognisable old value so that leftovers show. The refresh token alone
    // falls back to the old record: the last case expects scope, type and account id to be empty
    // although all three are set here.
    OAuthTokens old{"old-at", "old rt&=", Clock::now(), "old-scope", "old-type", "old-acct"};
    const OAuthTokens before = old;
    // Taken before the call, so it is a lower bound for the moment the expiry is counted from. For
    // expires_in 3600 the result must lie at or after start + 3600 s and before start + 3605 s.
    const auto start = Clock::now();
    auto fresh = RefreshTokens(base::Context::Background(), &old);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
    EXPECT_EQ(old, before) << "the old record is not changed";
    EXPECT_EQ(fresh->AccessToken, c.reply["access_token"].get<std::string>());
    EXPECT_EQ(fresh->RefreshToken, c.refresh);
    EXPECT_EQ(fresh->AccountID, c.account);
    EXPECT_EQ(fresh->Scope, c.reply.value("scope", ""));
    EXPECT_EQ(fresh->TokenType, c.reply.value("token_type", ""));
    // Without a positive lifetime the expiry stays zero, which means unknown, and such a record is
    // not due for renewal.
    if (c.zero_expiry) {
      EXPECT_TRUE(IsZeroTime(fresh->Expiry));
      EXPECT_FALSE(fresh->ExpiredOrNear());
    } else {
      const auto want = start + std::chrono::seconds(c.reply["expires_in"].get<int>());
      EXPECT_GE(fresh->Expiry, want);
      EXPECT_LT(fresh->Expiry, want + std::chrono::seconds(5));
    }
  }
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  const auto& r = requests[0];
  // The keys stand in alphabetical order, and the old refresh token shows the form encoding: the
  // space becomes +, & becomes %26 and = becomes %3D.
  EXPECT_EQ(r.body,
            "client_id=app_TESTabcdefghijklmnopqrstu&grant_type=refresh_token&refresh_token=old+rt%"
            "26%3D");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  // A closed list of headers, so anything the HTTP layer adds to this request, such as tracing,
  // fails the test.
  for (const auto& [name, value] : r.headers.All()) {
    EXPECT_TRUE(name == "Host" || name == "Content-Type" || name == "Content-Length" ||
                name == "Accept" || name == "Accept-Encoding" || name == "User-Agent")
        << "unexpected header " << name << ": " << value;
    EXPECT_NE(name, "traceparent");
  }
}

TEST_F(OAuthTest, RefreshFailures) {
  // A refresh token made of blanks counts as missing and gives the same message as a null record.
  // No reply is queued for either call.
  OAuthTokens blank{"at", "  ", {}, "", "", ""};
  EXPECT_EQ(RefreshTokens(base::Context::Background(), &blank).error().Message(),
            "no refresh token available");
  EXPECT_EQ(RefreshTokens(base::Context::Background(), nullptr).error().Message(),
            "no refresh token available");

  OAuthTokens t{"at", "rt", {}, "", "", ""};
  // The message carries the status line and the body, with the white space around the body
  // trimmed.
  Endpoint().Push(Reply::Text(400, "  {\"error\":\"invalid_grant\"}\n"));
  EXPECT_EQ(RefreshTokens(base::Context::Background(), &t).error().Message(),
            "token endpoint returned 400 Bad Request: {\"error\":\"invalid_grant\"}");
  // Status 200 is not enough: a blank access token in the reply is still a failure.
  Endpoint().Push(Reply::Json(200, {{"access_token", "  "}}));
  EXPECT_EQ(RefreshTokens(base::Context::Background(), &t).error().Message(),
            "token endpoint did not return an access_token");
  Endpoint().Push(Reply::Text(200, "not json"));
  EXPECT_FALSE(RefreshTokens(base::Context::Background(), &t).has_value());

  // Bounded by the caller's context only.
  Endpoint().Push(Reply::Hang());
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto hung = RefreshTokens(ctx, &t);
  ASSERT_FALSE(hung.has_value());
  // The deadline has to stay recognisable through whatever wraps it, so that a caller can tell a
  // timeout from a refusal by the endpoint.
  EXPECT_TRUE(hung.error().Is(base::kDeadlineExceeded)) << hung.error().Message();
}

TEST_F(OAuthTest, RequestOptionsRenewOnlyExpiringTokens) {
  buildsettings::ScopedSetting key(Setting::kOpenAIAuthClaimKey, "https://provider.example/auth");
  EXPECT_EQ(RequestOptionsForOAuth(base::Context::Background()).error().Message(),
            "no OpenAI OAuth tokens found; run 'vor login-with-chatgpt'");
  // A blank access token counts as no login at all, even with a refresh token beside it.
  Store(OAuthTokens{"  ", "rt", {}, "", "", ""});
  EXPECT_EQ(RequestOptionsForOAuth(base::Context::Background()).error().Message(),
            "no OpenAI OAuth tokens found; run 'vor login-with-chatgpt'");

  // Two minutes left, or unknown expiry: used as they are; the id found in
  // the access token is used but not saved.
  const std::string at =
      JWT({{"https://provider.example/auth", {{"chatgpt_account_id", "acct-1"}}}});
  for (auto expiry : {Clock::now() + std::chrono::minutes(2), Clock::time_point{}}) {
    Store(OAuthTokens{at, "rt", expiry, "", "", ""});
    auto opts = RequestOptionsForOAuth(base::Context::Background());
    ASSERT_TRUE(opts.has_value()) << opts.error().Message();
    EXPECT_EQ(
        DescribeAll(*opts),
        (std::vector<std::string>{"Authorization=Bearer " + at, "ChatGPT-Account-Id=acct-1",
                                  "OpenAI-Beta=responses=experimental", "originator=opencode"}));
    EXPECT_EQ(LoadTokens().value()->AccountID, "");
  }
  // No reply was queued so far, and no request may have been sent either; the count of one further
  // down relies on this.
  EXPECT_TRUE(server_.Requests().empty());

  // Thirty seconds left: renewed and saved before the options are built.
  Store(OAuthTokens{"old", "rt", Clock::now() + std::chrono::seconds(30), "", "", ""});
  // The reply has no refresh_token, so the saved record must still hold "rt".
  Endpoint().Push(Reply::Json(200, {{"access_token", "opaque-new"}, {"expires_in", 3600}}));
  auto opts = RequestOptionsForOAuth(base::Context::Background());
  ASSERT_TRUE(opts.has_value()) << opts.error().Message();
  EXPECT_EQ(DescribeAll(*opts),
            (std::vector<std::string>{"Authorization=Bearer opaque-new",
                                      "OpenAI-Beta=responses=experimental", "originator=opencode"}))
      << "no account id, no ChatGPT-Account-Id";
  auto saved = LoadTokens();
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->AccessToken, "opaque-new");
  EXPECT_EQ((*saved)->RefreshToken, "rt");
  EXPECT_FALSE((*saved)->ExpiredOrNear());
  struct stat st {};
  ASSERT_EQ(::stat(TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A failed renewal produces no options and leaves the file alone.
  Store(OAuthTokens{"old", "rt", Clock::now() + std::chrono::seconds(30), "", "", ""});
  Endpoint().Push(Reply::Text(401, "nope"));
  EXPECT_EQ(RequestOptionsForOAuth(base::Context::Background()).error().Message(),
            "token endpoint returned 401 Unauthorized: nope");
  EXPECT_EQ(LoadTokens().value()->AccessToken, "old");
}

TEST_F(OAuthTest, ConcurrentRenewalsSendOneRequest) {
  Store(OAuthTokens{"old", "rotating-rt", Clock::now() + std::chrono::seconds(10), "", "", ""});
  // Slow enough that the second caller arrives while the first is renewing;
  // a second request with the spent refresh token would be refused.
  Endpoint().Push(
      Reply::Json(200,
                  {{"access_token", "renewed"}, {"refresh_token", "next-rt"}, {"expires_in", 3600}})
          .WithDelay(std::chrono::milliseconds(300)));
  // Answers any request after the queued reply is used up. A second renewal would therefore fail
  // its caller as well as the request count.
  Endpoint().Always(Reply::Text(400, "refresh token already used"));
  // Sized before the threads start, so each thread writes its own element and nothing is
  // reallocated; the preset failure shows up if a thread stores no result.
  std::vector<base::Result<http::transport::RequestOptions>> results(2, base::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back(
        [&, i] { results[i] = RequestOptionsForOAuth(base::Context::Background()); });
  }
  for (auto& t : threads) t.join();
  // Both callers must end up with the renewed token: the one that waited reads the file again,
  // finds an hour left and sends nothing.
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Describe((*r)[0]), "Authorization=Bearer renewed");
  }
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(LoadTokens().value()->RefreshToken, "next-rt");
}

TEST(Models, CodexDirect) {
  // Case and surrounding blanks do not matter.
  for (const char* yes : {"gpt-5.4", "  GPT-5.4 ", "gpt-5.5", "gpt-5.2-codex", "GPT-5.3-Codex",
                          "gpt-5.3-codex-spark"}) {
    EXPECT_TRUE(IsCodexDirectModel(yes)) << yes;
  }
  // The whole id must match, not a prefix: gpt-5.4-mini is refused although gpt-5.4 is served.
  for (const char* no : {"gpt-5.4-mini", "gpt-5.4-1m", "gpt-5", "copilot-gpt-5.4", ""})
    EXPECT_FALSE(IsCodexDirectModel(no)) << no;
}

}  // namespace
}  // namespace vorlan::openai
