/*
 * Checks escaping, query encoding, URL parsing and origin comparison against literal tables, where
 * a row holds an input and the exact text or fields expected. The last test covers request options
 * instead: it applies a list with repeated settings and looks at the configuration and JSON body
 * that result.
 */
#include "http/transport/url.h"

#include <gtest/gtest.h>

#include "http/transport/request_option.h"

namespace vorlan::http::transport {
namespace {

TEST(EscapeTest, MatchesGoForPathSegmentsAndQueryValues) {
  struct Case {
    std::string in, path, query;
  };
  // The row "$&+:=@" separates the two escapers: a path segment keeps all six characters, a query
  // value keeps none. "é" is two bytes in UTF-8, and escaping works by byte, so it gives two
  // escapes.
  const Case cases[] = {
      {"abc-_.~09", "abc-_.~09", "abc-_.~09"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a b", "a%20b", "a+b"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {";,?", "%3B%2C%3F", "%3B%2C%3F"},
      {"!*'()", "%21%2A%27%28%29", "%21%2A%27%28%29"},
      {"é", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
  }
  // The first input has two characters that are not hex digits, the second ends one digit short.
  EXPECT_FALSE(QueryUnescape("%zz"));
  EXPECT_FALSE(QueryUnescape("%4"));
}

TEST(ValuesTest, EncodesSortedKeysWithRepeatedValues) {
  Values v;
  v.Add("remote", "b");
  v.Add("remote", "a b");
  v.Set("providers[0][provider]", "jira");
  v.Set("a", "1");
  // The keys come out sorted, but "b" stays ahead of "a b", because the values of one key keep the
  // order in which they were added.
  EXPECT_EQ(v.Encode(), "a=1&providers%5B0%5D%5Bprovider%5D=jira&remote=b&remote=a+b");
  auto parsed = ParseQuery("x=1&y=a+b&x=2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Encode(), "x=1&x=2&y=a+b");
}

TEST(ParseURLTest, ReadsAndFailsAsGo) {
  struct Case {
    std::string raw;
    std::string scheme, host, path, query, error;
  };
  // A non-empty error means the parse must fail with exactly that message, and the other columns
  // are then not compared. "localhost:4318" succeeds with an empty host, because the text before
  // the colon is taken as the scheme.
  const Case cases[] = {
      {"https://h.example:8443/a/b?x=1", "https", "h.example:8443", "/a/b", "x=1", ""},
      {"HTTP://h/", "http", "h", "/", "", ""},
      {"/v1/traces", "", "", "/v1/traces", "", ""},
      {"", "", "", "", "", ""},
      {"ftp://x", "ftp", "x", "", "", ""},
      {"localhost:4318", "localhost", "", "", "", ""},
      {"127.0.0.1:4318", "", "", "", "",
       "parse \"127.0.0.1:4318\": first path segment in URL cannot contain colon"},
      {"::", "", "", "", "", "parse \"::\": missing protocol scheme"},
      {"http://h:x/", "", "", "", "", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://h/%zz", "", "", "", "", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "", "", "", "",
       "parse \"http://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(u) << c.raw;
      EXPECT_EQ(u.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->raw_query, c.query) << c.raw;
  }
}

TEST(ParseURLTest, WritesBackWhatItRead) {
  for (const char* raw : {"https://h:1/a%2Fb/c?x=1&y=2", "http://u:p@h/p", "https://h", "/x?y"}) {
    auto u = ParseURL(raw);
    ASSERT_TRUE(u) << raw;
    EXPECT_EQ(u->String(), raw);
  }
  auto u = ParseURL("https://[::1]:8080/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
}

TEST(SameOriginTest, SchemeHostAndPortWithDefaultsFilledIn) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The two "/relative" texts are equal and still do not match, since neither has a host. "h"
  // against "h.evil" shows that hosts are compared whole, not by prefix.
  const Case cases[] = {
      {"http://h:3000/sse", "http://h:3000/message?sessionId=1", true},
      {"HTTP://H.Example/x", "http://h.example:80/y", true},
      {"https://h/x", "https://h:443", true},
      {"https://[::1]:8080/", "https://[::1]:8080/a", true},
      {"http://h:3000/sse", "http://h:3001/sse", false},
      {"http://h/x", "https://h/x", false},
      {"http://127.0.0.1:1/x", "http://localhost:1/x", false},
      {"http://h/x", "http://h.evil/x", false},
      {"http://h:80@evil/x", "http://h/x", false},  // user information is not the host
      {"/relative", "/relative", false},
      {"", "", false},
      {"http://h/%zz", "http://h/", false},  // does not parse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The swapped call checks that the answer does not depend on argument order.
    EXPECT_EQ(SameOrigin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(RequestOptionsTest, AppliesInOrderSoTheLaterEditWins) {
  auto client = std::make_shared<HTTPClient>();
  RequestOptions options = {
      WithAPIKey("first"),
      WithHeader("X-A", "1"),
      WithBaseURL("http://one"),
      WithJSONSet("store", false),
      WithJSONSet("user", "u"),
      WithHeader("x-a", "2"),
      WithAPIKey(""),
      WithBaseURL("http://two"),
      WithJSONSet("store", true),
      WithHTTPClient(client),
  };
  RequestConfig config;
  ApplyRequestOptions(config, options);
  // One value is left, so the second WithHeader replaced the first although its name is written in
  // lower case.
  EXPECT_EQ(config.headers.Values("X-A"), std::vector<std::string>{"2"});
  // An empty key is still applied: it replaces "first" and leaves the bare prefix.
  EXPECT_EQ(config.headers.Get("Authorization"), "Bearer ");
  EXPECT_EQ(config.base_url, "http://two");
  EXPECT_EQ(config.http_client, client);
  // The body already has a "store" of another type. The configured field must replace its value in
  // place, while the new "user" goes to the end.
  base::OrderedJson body = {{"model", "m"}, {"store", "x"}};
  config.ApplyBodyFields(body);
  EXPECT_EQ(body.dump(), R"({"model":"m","store":true,"user":"u"})");
}

}  // namespace
}  // namespace vorlan::http::transport
