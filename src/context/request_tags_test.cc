/*
 * Checks the request-marking helpers by their effect, not their internals. The header tests build
 * an option list, run it through Applied and read the resulting headers; one goes further and
 * sends them to a local test server. The `user` field is checked with a before/after table, and
 * the user agent against what the uname command prints.
 */
#include "context/request_tags.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/gostr.h"
#include "http/transport/client_library.h"
#include "testing/command.h"
#include "testing/testing.h"

namespace vorlan::context {
namespace {

using http::transport::RequestConfig;

// Options are functions over a config, so their effect shows only once applied; starting from a
// fresh config means each header seen came from opts.
RequestConfig Applied(const RequestOptions& opts) {
  RequestConfig config;
  http::transport::ApplyRequestOptions(config, opts);
  return config;
}

TEST(RequestTagsTest, TagsAreTrimmedDeduplicatedAndJoined) {
  // Six inputs leave four tags: the blank and the second "mode:auto" go, " x " is trimmed, and
  // "Mode:auto" stays because duplicates are matched by case.
  auto opts = WithVorlanTags({}, {"mode:auto", "  ", "submitter:human", "mode:auto", "Mode:auto", " x "});
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(Applied(opts).headers.Get("Vorlan-Tags"), "mode:auto,submitter:human,Mode:auto,x");

  RequestOptions base{http::transport::WithHeader("A", "1")};
  // The base already holds one option, so a size of 1 means nothing was appended.
  EXPECT_EQ(WithVorlanTags(base, {}).size(), 1u);
  EXPECT_EQ(WithVorlanTags(base, {" ", ""}).size(), 1u);
}

TEST(RequestTagsTest, IdentityHeadersSkipBlankValues) {
  struct Case {
    RequestOptions (*fn)(RequestOptions, std::string_view);
    const char* header;
  };
  for (const Case& tc : {Case{WithVorlanOriginHeader, "Vorlan-Origin"},
                         {WithVorlanProjectHeader, "Vorlan-Project-Id"},
                         {WithVorlanSubagentHeader, "Vorlan-Subagent-Id"}}) {
    EXPECT_TRUE(tc.fn({}, "  ").empty()) << tc.header;
    auto opts = tc.fn({}, " v ");
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(Applied(opts).headers.Get(tc.header), "v");
  }
}

TEST(RequestTagsTest, LaterOriginOptionWinsOnTheWire) {
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/r").Always(testing::Reply::Json(200, {{"ok", true}}));
  auto opts = WithVorlanOriginHeader(WithVorlanOriginHeader({}, "cli"), "desktop");
  RequestConfig config = Applied(opts);
  http::transport::Request req;
  req.url = server.url() + "/r";
  req.headers = config.headers;
  http::transport::HTTPClient client;
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  (void)resp->body->ReadAll();
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // Values lists every value of the header, so an "cli" sent along with "desktop" would fail here.
  EXPECT_EQ(seen[0].headers.Values("Vorlan-Origin"), std::vector<std::string>{"desktop"});
}

TEST(RequestTagsTest, UserFieldRules) {
  using T = base::Tristate<std::string>;
  struct Case {
    T before;
    const char* user;
    bool omit;
    T after;
  };
  // The three starting states are unset, null and a text. With omit each ends unset; otherwise a
  // user id fills unset and null but leaves "old" alone, and a blank id changes nothing.
  const Case cases[] = {
      {T(), "", false, T()},
      {T(), " u1 ", false, T::Of("u1")},
      {T(), "u1", true, T()},
      {T::Null(), "", false, T::Null()},
      {T::Null(), "u1", false, T::Of("u1")},
      {T::Null(), "u1", true, T()},
      {T::Of("old"), "", false, T::Of("old")},
      {T::Of("old"), "u1", false, T::Of("old")},
      {T::Of("old"), "u1", true, T()},
  };
  for (const Case& tc : cases) {
    T field = tc.before;
    ApplyUserToResponseParams(&field, tc.user, tc.omit);
    EXPECT_EQ(field, tc.after) << tc.user << " omit=" << tc.omit;
  }
  struct Params {
    T user;
  } params;
  ApplyUserToResponseParams(&params, "u", false);
  EXPECT_EQ(params.user, T::Of("u"));
  // The cast is needed to reach the template's own null check: no Params can be deduced from a
  // bare nullptr, which would pick the Tristate overload.
  ApplyUserToResponseParams(static_cast<Params*>(nullptr), "u", false);
  ApplyUserToResponseParams(static_cast<T*>(nullptr), "u", false);
}

TEST(UserAgentTest, ReleaseMatchesUnameAndBlanksBecomeUnknown) {
  const std::string release = base::TrimSpace(vorlan::testing::RunArgv({"uname", "-r"}).out);
  EXPECT_EQ(OSVersion(), release);
  const std::string token = http::transport::ClientLibraryToken();
  EXPECT_EQ(BuildUserAgent(" 2.0.0-alpha "), "Vorlan CLI/2.0.0-alpha (linux; " + release + ") " + token);
  EXPECT_EQ(BuildUserAgentWithRelease("  ", ""), "Vorlan CLI/unknown (linux; unknown) " + token);
}

}  // namespace
}  // namespace vorlan::context
