// The token file: its JSON form, loading and atomic saving.
#include <sys/stat.h>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "base/vfs.h"
#include "openai/openai.h"

namespace vorlan::openai {
namespace {

using base::Json;

// Used in both directions: MarshalTokens writes it for the zero time point, and UnmarshalTokens
// compares the text exactly and skips the date parser on a match.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Go's decoder: a present key of the wrong type is an error, null leaves the
// field alone, unknown keys are ignored; the file's errors have always named
// the key alone, and a count written as 5.0 reads as 5.
constexpr base::codec::Decoding kDecoding{
    .go_package = "openai", .wording = base::codec::Decoding::Wording::kField, .integral_floats = true};

// A blank home gives an empty path as a success, which LoadTokens turns into "no record".
// SaveTokens cannot accept that, so it looks up the home itself and fails.
base::Result<std::string> TokensPath() {
  const std::string home = base::TrimSpace(agentfs::VorlanHome());
  if (home.empty()) return std::string();
  return base::PathJoin({home, std::string(kTokensFile)});
}

}  // namespace

// The zero test must come first: the epoch minus now is hugely negative and would count as
// expired. Otherwise 59 s left gives true, exactly 60 s gives false, and a past expiry is negative
// and gives true.
bool OAuthTokens::ExpiredOrNear() const {
  if (IsZeroTime(Expiry)) return false;
  return Expiry - std::chrono::system_clock::now() < std::chrono::seconds(60);
}

bool ExpiredOrNear(const std::optional<OAuthTokens>& tokens) {
  return !tokens || tokens->ExpiredOrNear();
}

std::string MarshalTokens(const OAuthTokens& t) {
  // The ordered object keeps insertion order, so the assignments below fix the order of keys in
  // the file, which the tests compare as exact text.
  base::OrderedJson j = base::OrderedJson::object();
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  j["expiry"] =
      IsZeroTime(t.Expiry) ? std::string(kZeroTimeText) : base::FormatRFC3339Nano(t.Expiry);
  if (!t.Scope.empty()) j["scope"] = t.Scope;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.AccountID.empty()) j["account_id"] = t.AccountID;
  base::GoJSONOptions opts;
  opts.indent = "  ";
  return base::MarshalGo(j, opts).value_or("{}");
}

// Bad syntax, a value that is not an object, a key of the wrong type or an unreadable date fails
// the whole record; absent keys leave their fields at the defaults.
base::Result<OAuthTokens> UnmarshalTokens(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::UnmarshalValueError("", "openai.OAuthTokens"));
  const Json& j = *parsed;
  OAuthTokens t;
  std::string text;
  auto ok = base::codec::Reader(j, "OAuthTokens", kDecoding)
                .Str("access_token", &t.AccessToken)
                .Str("refresh_token", &t.RefreshToken)
                .Str("scope", &t.Scope)
                .Str("token_type", &t.TokenType)
                .Str("account_id", &t.AccountID)
                .Str("expiry", &text, "time.Time")
                .Done();
  if (!ok) return base::Fail(ok.error());
  // text is empty both when the key is absent and when it is null, so the JSON itself is asked. In
  // those two cases Expiry stays zero, meaning unknown.
  if (auto it = j.find("expiry"); it != j.end() && it->is_string()) {
    if (text == kZeroTimeText) {
      t.Expiry = base::TimePoint{};
    } else {
      auto when = base::ParseRFC3339(text);
      if (!when) return base::Fail(when.error());
      t.Expiry = *when;
    }
  }
  return t;
}

// Checks form alone: a reply without access_token decodes well and leaves the field empty, so the
// caller has to test for it. A missing expires_in stays 0.
base::Result<tokenResponse> UnmarshalTokenResponse(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::UnmarshalValueError("", "openai.tokenResponse"));
  tokenResponse r;
  auto ok = base::codec::Reader(*parsed, "tokenResponse", kDecoding)
                .Str("access_token", &r.AccessToken)
                .Str("refresh_token", &r.RefreshToken)
                .Str("id_token", &r.IDToken)
                .Str("scope", &r.Scope)
                .Str("token_type", &r.TokenType)
                .Str("account_id", &r.AccountID)
                .Int("expires_in", &r.ExpiresIn)
                .Done();
  if (!ok) return base::Fail(ok.error());
  return r;
}

// Two levels of answer: a failed Result means the file could not be read or decoded, an empty
// optional means there is no login. Callers must test both before using the record.
base::Result<std::optional<OAuthTokens>> LoadTokens() {
  auto path = TokensPath();
  if (!path) return base::Fail(path.error());
  if (path->empty()) return std::optional<OAuthTokens>();
  auto fs = base::NewOsFs();
  auto data = base::ReadFile(*fs, *path);
  if (!data) {
    // Other read errors, such as denied permission, are passed on; treating them as "no record"
    // would hide an existing login.
    if (data.error().Is(base::kNotExist)) return std::optional<OAuthTokens>();
    return base::Fail(data.error());
  }
  auto t = UnmarshalTokens(*data);
  if (!t) return base::Fail(t.error());
  return std::optional<OAuthTokens>(std::move(*t));
}

// Takes no lock itself, so a caller that reads, renews and saves must hold the locks around the
// whole sequence.
base::Result<void> SaveTokens(const OAuthTokens* tokens) {
  if (tokens == nullptr) return base::Fail("cannot save nil tokens");
  // Trimmed just as in TokensPath, so that saving and loading name the same file.
  const std::string home = base::TrimSpace(agentfs::VorlanHome());
  if (home.empty()) return base::Fail("could not determine Vorlan home for token file");
  auto fs = base::NewOsFs();
  if (auto r = fs->MkdirAll(home, 0700); !r) return r;
  const std::string path = base::PathJoin({home, std::string(kTokensFile)});
  // The mode given here covers a newly created file. If the chmod that follows fails, the error is
  // returned although the new content is already in place.
  if (auto r = base::WriteFileAtomic(path, MarshalTokens(*tokens), 0600); !r) return r;
  // The atomic writer keeps an existing file's mode; credentials stay 0600.
  if (::chmod(path.c_str(), 0600) != 0)
    return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  return base::Ok();
}

}  // namespace vorlan::openai
