/*
 * Keeps one credential record in auth.json under the Vorlan home and renews it over HTTP. Loading
 * decodes the file and lays the environment overrides on top; without a file, a record still
 * arises when VORLAN_AUTH_TOKEN is set. MaybeRefresh chains the rest: load, test the expiry, post
 * the refresh token, put the reply into the record and save it. Failures travel as Result values
 * up to MaybeRefresh, which turns them into an empty string. Save outcomes are also noted in
 * login.log on a best-effort basis.
 */
#include "vorlanauth/vorlanauth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/child_env.h"
#include "base/context.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/unix_time.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "http/client.h"

namespace vorlan::vorlanauth {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Go's zero time. It is the file's spelling of an unknown expiry, which in memory is the epoch.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
constexpr auto kRefreshTimeout = std::chrono::seconds(4);

bool IsZero(base::TimePoint t) { return t == base::TimePoint{}; }

std::string Home() { return base::TrimSpace(agentfs::VorlanHome()); }

// Empty when there is no home directory; LoadTokens then skips the file, while SaveTokens fails.
std::string TokenPath() {
  const std::string home = Home();
  return home.empty() ? std::string() : base::PathJoin({home, "auth.json"});
}

// The credential overrides; the desktop has taken them out of its
// environment at start (base::TakeCredentialVariables).
std::string Env(const char* name) {
  // Trimming makes a variable of only spaces count as unset.
  const std::optional<std::string> v = base::CredentialVariable(name);
  return v ? base::TrimSpace(*v) : std::string();
}

// The token file and the refresh reply as Go's decoder reads them; their
// errors have always named the key alone.
constexpr base::codec::Decoding kDecoding{.go_package = "vorlanauth",
                                          .wording = base::codec::Decoding::Wording::kField};

void ApplyEnvOverrides(VorlanAuthTokens& t) {
  struct Field {
    const char* name;
    std::string* field;
  };
  for (const Field& f : {Field{"VORLAN_AUTH_TOKEN", &t.Token}, {"VORLAN_AUTH_REFRESH_TOKEN", &t.RefreshToken},
                         {"VORLAN_AUTH_USER_ID", &t.UserID}, {"VORLAN_AUTH_TEAM_ID", &t.TeamID},
                         {"VORLAN_AUTH_TEAM_NAME", &t.TeamName}, {"VORLAN_AUTH_TEAM_SLUG", &t.TeamSlug}}) {
    std::string v = Env(f.name);
    // Only a non-empty value replaces the field, so a blank variable cannot clear what the file
    // holds.
    if (!v.empty()) *f.field = std::move(v);
  }
  if (std::string v = Env("VORLAN_AUTH_EXPIRY"); !v.empty()) {
    // An unparsable override is ignored and the earlier expiry stays, unlike a bad expiry in the
    // file, which fails the load.
    if (auto when = base::ParseRFC3339(v)) t.Expiry = *when;
  }
}

// One line per event in a single write; failures are ignored on purpose, the
// log must never stand in the way of signing in.
template <class... Args>
void AppendLoginLog(fmt::format_string<Args...> format, Args&&... args) {
  const std::string home = Home();
  if (home.empty() || !base::MkdirAll(home, 0700)) return;
  const std::string path = base::PathJoin({home, "login.log"});
  // O_APPEND puts each write at the current end of the file, so several processes can log without
  // overwriting one another. The mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = base::FormatRFC3339(std::chrono::system_clock::now(), /*utc=*/false) + " " +
                           fmt::format(format, std::forward<Args>(args)...) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

bool VorlanAuthTokens::ExpiredOrNear() const {
  // Needed before the subtraction: the epoch lies decades back and would otherwise count as long
  // expired.
  if (IsZero(Expiry)) return false;
  // With 23 hours left this is true, with 25 false; a past expiry gives a negative difference and
  // is true as well.
  return Expiry - std::chrono::system_clock::now() < std::chrono::hours(24);
}

std::string MarshalTokens(const VorlanAuthTokens& t) {
  base::OrderedJson j = base::OrderedJson::object();
  j["token"] = t.Token;
  // The only key that can be absent; the others are written even when empty.
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  j["expiry"] = IsZero(t.Expiry) ? std::string(kZeroTimeText) : base::FormatRFC3339Nano(t.Expiry, false);
  j["user_id"] = t.UserID;
  j["team_id"] = t.TeamID;
  j["team_name"] = t.TeamName;
  j["team_slug"] = t.TeamSlug;
  base::GoJSONOptions opts;
  opts.indent = "  ";
  return base::MarshalGo(j, opts).value_or("{}");
}

Result<VorlanAuthTokens> UnmarshalTokens(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  VorlanAuthTokens t;
  if (auto ok = base::codec::CheckObject(*parsed, "VorlanAuthTokens", kDecoding.go_package); !ok) {
    return Fail(ok.error());
  }
  std::string expiry;
  auto ok = base::codec::Reader(*parsed, "VorlanAuthTokens", kDecoding)
                .Str("token", &t.Token)
                .Str("refresh_token", &t.RefreshToken)
                .Str("user_id", &t.UserID)
                .Str("team_id", &t.TeamID)
                .Str("team_name", &t.TeamName)
                .Str("team_slug", &t.TeamSlug)
                .Str("expiry", &expiry)
                .Done();
  if (!ok) return Fail(ok.error());
  // A prefix test that ignores the zone, so both "0001-01-01T00:00:00Z" and
  // "0001-01-01T00:00:00+00:00" leave the expiry at the epoch, as does an absent or empty value.
  if (!expiry.empty() && expiry.rfind("0001-01-01T00:00:00", 0) != 0) {
    auto when = base::ParseRFC3339(expiry);
    if (!when) return Fail(Error(fmt::format("parsing time {}", base::GoQuote(expiry)), when.error()));
    t.Expiry = *when;
  }
  return t;
}

Result<std::optional<VorlanAuthTokens>> LoadTokens() {
  const std::string path = TokenPath();
  if (!path.empty()) {
    auto data = base::ReadFile(*base::NewOsFs(), path);
    if (data) {
      auto t = UnmarshalTokens(*data);
      // A file that does not decode is an error even when VORLAN_AUTH_TOKEN is set; the overrides
      // apply only to a decoded record.
      if (!t) return Fail(t.error());
      ApplyEnvOverrides(*t);
      return std::optional<VorlanAuthTokens>(std::move(*t));
    }
    // Only a missing file falls through to the environment. Other read errors, such as a
    // permission problem, are reported instead of looking like a signed-out user.
    if (!data.error().Is(base::kNotExist)) return Fail(data.error());
  }
  // The token variable alone decides whether a record exists; a user or team variable without it
  // yields none.
  if (Env("VORLAN_AUTH_TOKEN").empty()) return std::optional<VorlanAuthTokens>();
  VorlanAuthTokens t;
  ApplyEnvOverrides(t);
  return std::optional<VorlanAuthTokens>(std::move(t));
}

Result<void> RefreshToken(std::string_view base_url, VorlanAuthTokens* tokens) {
  if (tokens == nullptr || base::TrimSpace(tokens->RefreshToken).empty()) {
    return Fail("no refresh token available");
  }
  base::OrderedJson body = {{"refresh_token", tokens->RefreshToken}};
  auto encoded = base::MarshalGo(body);
  if (!encoded) return Fail(Error("marshal refresh request", encoded.error()));
  // Trailing slashes are dropped before the path is added, so a base ending in "//" still gives a
  // single slash before "auth".
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/auth/cli-refresh";

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRefreshTimeout);
  // Calls the cancel function on every return path, so the timeout's context is released on early
  // failures too.
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};
  http::transport::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(*encoded);
  req.ctx = ctx;
  auto client = http::NewTracingHTTPClient();
  client->timeout = kRefreshTimeout;
  auto resp = client->Do(req);
  if (!resp) return Fail(Error("refresh request failed", resp.error()));
  // Declared after resp and therefore destroyed before it, so the raw body pointer is still valid
  // when Close runs.
  struct CloseBody {
    http::transport::Body* body;
    ~CloseBody() { body->Close(); }
  } close_body{resp->body.get()};
  if (resp->status_code != 200 && resp->status_code != 201) {
    return Fail("refresh request returned status {}", resp->status_code);
  }
  auto text = resp->body->ReadAll();
  if (!text) return Fail(Error("decode refresh response", text.error()));
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return Fail(Error("decode refresh response", parsed.error()));
  // The reply is decoded into locals, so a malformed or tokenless one leaves the caller's record
  // untouched.
  std::string token, refresh;
  int64_t expires_in = 0;
  Result<void> ok = base::codec::CheckObject(*parsed, "refreshResponse", kDecoding.go_package);
  if (ok) {
    ok = base::codec::Reader(*parsed, "refreshResponse", kDecoding)
             .Str("token", &token)
             .Str("refresh_token", &refresh)
             .Int("expires_in", &expires_in)
             .Done();
  }
  if (!ok) return Fail(Error("decode refresh response", ok.error()));
  // A blank token would sign the user out while reporting success.
  if (base::TrimSpace(token).empty()) return Fail("refresh response did not include a token");
  tokens->Token = std::move(token);
  // A reply without a new refresh token keeps the old one, which stays usable for the next renewal
  // attempt.
  if (!refresh.empty()) tokens->RefreshToken = std::move(refresh);
  // A missing, zero or negative lifetime keeps the previous expiry; 172800 sets it two days from
  // now.
  if (expires_in > 0) tokens->Expiry = base::AddSecondsClamped(std::chrono::system_clock::now(), expires_in);
  // The caller's record already holds the new values here, so if saving fails it differs from the
  // file.
  return SaveTokens(tokens);
}

// An empty result covers several cases: no record, an expiry that is unknown or a day or more
// away, no refresh token, or a failed load, renewal or save. Callers cannot tell them apart.
std::string MaybeRefresh(std::string_view base_url) {
  auto loaded = LoadTokens();
  if (!loaded || !loaded->has_value()) return {};
  VorlanAuthTokens t = **loaded;
  // Both tests come before any network traffic, so a record that needs no renewal costs only the
  // load.
  if (!t.ExpiredOrNear() || base::TrimSpace(t.RefreshToken).empty()) return {};
  if (!RefreshToken(base_url, &t)) return {};
  return t.Token;
}

Result<void> SaveTokens(const VorlanAuthTokens* tokens) {
  if (tokens == nullptr) return Fail("cannot save nil tokens");
  const std::string path = TokenPath();
  if (path.empty()) {
    AppendLoginLog("save tokens failed: empty token path");
    return Fail("could not determine Vorlan home for token file");
  }
  // The directory comes first, because the steps below work on a file inside it; on a first login
  // it may not exist yet.
  if (auto ok = base::MkdirAll(base::PathDir(path), 0700); !ok) {
    AppendLoginLog("save tokens mkdir failed: {}", ok.error().Message());
    return ok;
  }
  // Owner-only whatever mode an earlier file had: the atomic write keeps
  // an existing file's mode, so a looser one is tightened before the new
  // credentials are written. Replaced whole, so a crash mid-write cannot
  // lose the login.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    AppendLoginLog("save tokens chmod failed: {}", std::strerror(errno));
  }
  if (auto ok = base::WriteFileAtomic(path, MarshalTokens(*tokens), 0600); !ok) {
    AppendLoginLog("save tokens write failed: {}", ok.error().Message());
    return ok;
  }
  // Reached only after the write succeeded, so this line in the log means the new record is in
  // place.
  AppendLoginLog("tokens saved: user_id={} team_id={}", tokens->UserID, tokens->TeamID);
  return base::Ok();
}

}  // namespace vorlan::vorlanauth
