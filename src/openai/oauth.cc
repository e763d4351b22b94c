// Renewal at the token endpoint, account ids from JWT claims, and the
// route's request options.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/base64.h"
#include "base/gostr.h"
#include "base/unix_time.h"
#include "base/json.h"
#include "buildsettings/buildsettings.h"
#include "http/transport/transport.h"
#include "http/transport/url.h"
#include "openai/openai.h"

namespace vorlan::openai {
namespace {

using base::Json;

// One renewal at a time per process; the file lock orders processes.
std::mutex& RenewMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Polls so that a caller whose context ends stops waiting for the holder.
template <typename TryLock>
base::Result<void> WaitFor(const base::Context& ctx, TryLock try_lock) {
  for (;;) {
    if (try_lock()) return base::Ok();
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class FileLock {
 public:
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  base::Result<void> Acquire(const base::Context& ctx, const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
    return WaitFor(ctx, [&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; });
  }

 private:
  int fd_ = -1;
};

const base::Error kNoTokens("no OpenAI OAuth tokens found; run 'vor login-with-chatgpt'");

}  // namespace

std::string extractAccountIDFromJWT(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(
        token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return "";
  const std::string payload = base::TrimSpace(parts[1]);
  if (payload.empty()) return "";
  auto bytes = base::DecodeBase64(payload, base::Base64::kRawURL);
  if (!bytes) bytes = base::DecodeBase64(payload, base::Base64::kURL);
  if (!bytes) return "";
  auto claims = base::ParseJSON(*bytes);
  if (!claims || !claims->is_object()) return "";
  const Json& c = *claims;
  if (auto it = c.find("chatgpt_account_id"); it != c.end() && it->is_string())
    return it->get<std::string>();
  if (auto ns = c.find(buildsettings::OpenAIAuthClaimKey()); ns != c.end() && ns->is_object()) {
    if (auto it = ns->find("chatgpt_account_id"); it != ns->end() && it->is_string())
      return it->get<std::string>();
  }
  if (auto orgs = c.find("organizations"); orgs != c.end() && orgs->is_array() && !orgs->empty()) {
    const Json& first = (*orgs)[0];
    if (first.is_object()) {
      if (auto it = first.find("id"); it != first.end() && it->is_string())
        return it->get<std::string>();
    }
  }
  return "";
}

void ExtractAccountID(OAuthTokens& tokens) {
  if (!tokens.AccountID.empty()) return;
  tokens.AccountID = extractAccountIDFromJWT(tokens.AccessToken);
}

base::Result<OAuthTokens> RefreshTokens(const base::Context& ctx, const OAuthTokens* tokens) {
  if (tokens == nullptr || base::TrimSpace(tokens->RefreshToken).empty()) {
    return base::Fail("no refresh token available");
  }
  http::transport::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", tokens->RefreshToken);
  form.Set("client_id", base::TrimSpace(buildsettings::OpenAIOAuthClientID()));

  http::transport::Request req;
  req.method = "POST";
  req.url = buildsettings::OpenAIOAuthTokenURL();
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = form.Encode();
  req.ctx = ctx;

  const http::transport::HTTPClient client;  // the process-wide default: no tracing, no timeout
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  auto body = resp->body->ReadAll();
  resp->body->Close();
  if (!body) return base::Fail(body.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    return base::Fail("token endpoint returned {}: {}", resp->status, base::TrimSpace(*body));
  }
  auto reply = UnmarshalTokenResponse(*body);
  if (!reply) return base::Fail(reply.error());
  if (base::TrimSpace(reply->AccessToken).empty()) {
    return base::Fail("token endpoint did not return an access_token");
  }

  OAuthTokens fresh;
  fresh.AccessToken = reply->AccessToken;
  fresh.Scope = reply->Scope;
  fresh.TokenType = reply->TokenType;
  fresh.RefreshToken =
      base::TrimSpace(reply->RefreshToken).empty() ? tokens->RefreshToken : reply->RefreshToken;
  fresh.AccountID = base::TrimSpace(reply->AccountID);
  if (fresh.AccountID.empty()) fresh.AccountID = extractAccountIDFromJWT(reply->IDToken);
  if (fresh.AccountID.empty()) fresh.AccountID = extractAccountIDFromJWT(fresh.AccessToken);
  if (reply->ExpiresIn > 0) {
    fresh.Expiry = base::AddSecondsClamped(std::chrono::system_clock::now(), reply->ExpiresIn);
  }
  return fresh;
}

base::Result<OAuthTokens> RenewIfExpiring(const base::Context& ctx) {
  auto loaded = LoadTokens();
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded || base::TrimSpace((*loaded)->AccessToken).empty()) return base::Fail(kNoTokens);
  if (!(*loaded)->ExpiredOrNear()) return std::move(**loaded);

  std::unique_lock process_lock(RenewMutex(), std::defer_lock);
  if (auto r = WaitFor(ctx, [&] { return process_lock.try_lock(); }); !r)
    return base::Fail(r.error());
  FileLock file_lock;
  const std::string home = base::TrimSpace(agentfs::VorlanHome());
  if (!home.empty()) {
    auto fs = base::NewOsFs();
    if (auto r = fs->MkdirAll(home, 0700); !r) return base::Fail(r.error());
    if (auto r = file_lock.Acquire(ctx, base::PathJoin({home, std::string(kLockFile)})); !r) {
      return base::Fail(r.error());
    }
  }

  // Another task or process may have renewed while we waited.
  loaded = LoadTokens();
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded || base::TrimSpace((*loaded)->AccessToken).empty()) return base::Fail(kNoTokens);
  if (!(*loaded)->ExpiredOrNear()) return std::move(**loaded);

  auto fresh = RefreshTokens(ctx, &**loaded);
  if (!fresh) return base::Fail(fresh.error());
  if (base::TrimSpace(fresh->AccessToken).empty()) {
    return base::Fail("refresh token flow did not return an access token");
  }
  ExtractAccountID(*fresh);
  if (auto r = SaveTokens(&*fresh); !r) return base::Fail(r.error());
  return std::move(*fresh);
}

base::Result<http::transport::RequestOptions> RequestOptionsForOAuth(const base::Context& ctx) {
  auto tokens = RenewIfExpiring(ctx);
  if (!tokens) return base::Fail(tokens.error());
  ExtractAccountID(*tokens);
  http::transport::RequestOptions opts;
  opts.push_back(http::transport::WithAPIKey(tokens->AccessToken));
  if (!tokens->AccountID.empty())
    opts.push_back(http::transport::WithHeader("ChatGPT-Account-Id", tokens->AccountID));
  opts.push_back(http::transport::WithHeader("OpenAI-Beta", "responses=experimental"));
  opts.push_back(http::transport::WithHeader("originator", "opencode"));
  return opts;
}

bool IsCodexDirectModel(std::string_view model) {
  std::string id = base::TrimSpace(model);
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view m :
       {"gpt-5.4", "gpt-5.5", "gpt-5.2-codex", "gpt-5.3-codex", "gpt-5.3-codex-spark"}) {
    if (id == m) return true;
  }
  return false;
}

}  // namespace vorlan::openai
