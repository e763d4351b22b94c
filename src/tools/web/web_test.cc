/*
 * Runs the web tools against two loopback servers, one for each service, and checks both the
 * returned JSON and the requests that arrived. The fixture clears the environment, starts the
 * servers and builds a context whose client points at the account server; a test then scripts
 * replies with Route, calls Exec and compares. The variables belong to the whole process, so they
 * are saved before a test and restored after it. The definitions test at the end uses neither the
 * fixture nor a server.
 */
#include "tools/web/web.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "http/client.h"
#include "testing/http_server.h"

namespace vorlan::tools::web {
namespace {

using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// SetUp saves and clears exactly these names, and TearDown restores what was saved. A test that
// sets a further variable must add it here, or the value leaks into later tests.
constexpr const char* kWebEnv[] = {"VOR2_TRAINING_MODE", "PARALLEL_API_KEY", "PARALLEL_URL"};

// The account service and the outside search service on loopback, and the
// three variables the search reads, put back after each test.
class WebToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saving comes before the ASSERT lines: if a server fails to start, SetUp stops there, and
    // TearDown still has every old value to restore.
    for (const char* name : kWebEnv) {
      const char* v = ::getenv(name);
      // nullopt records "was not set", which differs from set to an empty string; TearDown needs
      // the difference to choose between setenv and unsetenv.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    ASSERT_TRUE(account_.Start());
    ASSERT_TRUE(search_.Start());
    app_ = context::NewContext();
    // The server has to be running by now, as the client is given its url.
    app_->WithHTTPClient(http::Client::NewClient(account_.url(), "token", "test-agent"));
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }
  // The blanks around the key are deliberate: the request test expects "key-1" in the header,
  // which proves the trimming.
  void trainWithKey() {
    ::setenv("VOR2_TRAINING_MODE", "1", 1);
    ::setenv("PARALLEL_API_KEY", " key-1 ", 1);
    ::setenv("PARALLEL_URL", (search_.url() + "/v1beta/search").c_str(), 1);
  }

  std::map<std::string, std::optional<std::string>> saved_;
  HttpServer account_, search_;
  context::AppContextPtr app_;
};

TEST_F(WebToolTest, ReadURLSendsMarkdownByDefaultAndPassesOtherFormatsOn) {
  account_.Route("POST", "/tools/read-url").Always(Reply::Json(200, {{"result", "# Page"}}));
  auto tool = New(app_);
  struct Case {
    Json args;
    const char* format;
  };
  // An absent format and an empty one must both become "markdown", while "pdf", which is outside
  // the schema's enum, must arrive unchanged.
  const Case cases[] = {{{{"url", "https://example.com"}}, "markdown"},
                        {{{"url", "https://example.com"}, {"format", ""}}, "markdown"},
                        {{{"url", "https://example.com"}, {"format", "html"}}, "html"},
                        {{{"url", "https://example.com"}, {"format", "pdf"}}, "pdf"}};
  for (const Case& c : cases) {
    auto got = tool->Exec("read_url_contents", c.args);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, (Json{{"url", "https://example.com"}, {"format", c.format}, {"content", "# Page"}}));
    // The last request is the one this round made. Comparing the whole body also shows that no
    // extra field is sent.
    EXPECT_EQ(account_.Requests().back().JsonBody().value(),
              (Json{{"url", "https://example.com"}, {"format", c.format}}));
  }
  auto missing = tool->Exec("read_url_contents", Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "missing required args: url");
  auto unknown = tool->Exec("fetch", Json::object());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown tool: fetch");
}

// The two servers answer differently, so the result text alone tells which one was asked: the
// outside service's empty list turns into the fixed "No results" sentence.
TEST_F(WebToolTest, TrainingModeFollowsTheEnvironmentOnEveryCall) {
  account_.Route("POST", "/tools/search-web").Always(Reply::Json(200, {{"result", "from the account service"}}));
  search_.Route("POST", "/v1beta/search").Always(Reply::Json(200, {{"results", Json::array()}}));
  ::setenv("PARALLEL_API_KEY", "k", 1);
  ::setenv("PARALLEL_URL", (search_.url() + "/v1beta/search").c_str(), 1);
  // One tool serves all the cases, so a mode read once at construction would fail the test.
  auto tool = New(app_);
  struct Case {
    const char* value;  // null: unset
    bool training;
  };
  // Covers trimming and case (" TRUE ", "Yes") and near misses that must stay off ("2",
  // "enabled").
  const Case cases[] = {{nullptr, false}, {" TRUE ", true}, {"2", false}, {"enabled", false},
                        {"on", true},     {"Yes", true},    {"1", true},  {"0", false}};
  for (const Case& c : cases) {
    if (c.value) ::setenv("VOR2_TRAINING_MODE", c.value, 1); else ::unsetenv("VOR2_TRAINING_MODE");
    auto got = tool->Exec("search_web", {{"query", "q"}});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ((*got)["results"], c.training ? "No results found from Parallel Search." : "from the account service")
        << (c.value ? c.value : "unset");
  }
  ::unsetenv("VOR2_TRAINING_MODE");
  // With the variable unset, only the context's flag can switch the mode. It is set after the tool
  // was built, so the tool has to ask the context during the call.
  app_->WithTrainingMode(true);
  auto byContext = tool->Exec("search_web", {{"query", "q"}});
  ASSERT_TRUE(byContext.has_value());
  EXPECT_EQ((*byContext)["results"], "No results found from Parallel Search.");
}

TEST_F(WebToolTest, OutsideSearchRequestAndResultList) {
  trainWithKey();
  // The first entry has a blank title, a padded url and no excerpts, the second padded text to
  // join, the third no title at all. The extra "search_id" must not matter.
  search_.Route("POST", "/v1beta/search")
      .Push(Reply::Json(200, {{"results",
                               {{{"title", "  "}, {"url", " https://a.example "}, {"excerpts", Json::array()}},
                                {{"title", " Second "}, {"url", "https://b.example"}, {"excerpts", {" one", "two "}}},
                                {{"url", "https://c.example"}, {"excerpts", {"only"}}}}},
                              {"search_id", "ignored"}}));
  auto got = New(app_)->Exec("search_web", {{"query", "how to  test"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The double space in the query must survive, both here and in the request body checked below.
  EXPECT_EQ(*got, (Json{{"query", "how to  test"},
                        {"results",
                         "1. [No title](https://a.example)\n\n"
                         "2. [Second](https://b.example)\n    one two\n\n"
                         "3. [No title](https://c.example)\n    only"}}));
  auto sent = search_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("x-api-key"), "key-1");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].JsonBody().value(), (Json{{"objective", "how to  test"}, {"search_queries", {"how to  test"}}}));
  EXPECT_TRUE(account_.Requests().empty());
}

// Pushed replies are used up in order, one per search, so the calls below must keep the order of
// the four Push lines.
TEST_F(WebToolTest, OutsideSearchFailures) {
  trainWithKey();
  search_.Route("POST", "/v1beta/search").Push(Reply::Text(429, "\n  rate limited, try later \n"));
  search_.Route("POST", "/v1beta/search").Push(Reply::Text(200, "not json"));
  search_.Route("POST", "/v1beta/search").Push(Reply::Json(200, {{"results", "many"}}));
  search_.Route("POST", "/v1beta/search").Push(Reply::Text(200, "null"));
  auto tool = New(app_);
  auto limited = tool->Exec("search_web", {{"query", "q"}});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().Message(), "Parallel request failed: 429 rate limited, try later");
  auto garbled = tool->Exec("search_web", {{"query", "q"}});
  ASSERT_FALSE(garbled.has_value());
  // rfind(prefix, 0) == 0 means "starts with". Only the prefix is fixed, leaving the rest of the
  // message free to change.
  EXPECT_EQ(garbled.error().Message().rfind("parse Parallel search response: ", 0), 0u) << garbled.error().Message();
  auto misshapen = tool->Exec("search_web", {{"query", "q"}});
  ASSERT_FALSE(misshapen.has_value());
  EXPECT_EQ(misshapen.error().Message().rfind("parse Parallel search response: ", 0), 0u);
  // The fourth reply is a JSON null, which counts as an empty answer and not as an error.
  auto empty = tool->Exec("search_web", {{"query", "q"}});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ((*empty)["results"], "No results found from Parallel Search.");

  ::setenv("PARALLEL_API_KEY", "   ", 1);
  // An unchanged count after the call shows that a blank key is refused before anything is sent.
  const size_t before = search_.Requests().size();
  auto noKey = tool->Exec("search_web", {{"query", "q"}});
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().Message(), "PARALLEL_API_KEY is not set");
  EXPECT_EQ(search_.Requests().size(), before);

  // The account service's errors come back as they are.
  ::unsetenv("VOR2_TRAINING_MODE");
  // With the variable gone the search returns to the account service, and its error must reach the
  // caller without a "Parallel" prefix.
  account_.Route("POST", "/tools/search-web").Push(Reply::Text(500, "boom"));
  auto down = tool->Exec("search_web", {{"query", "q"}});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message(), "API error (status 500): boom");
}

TEST(WebDefinitionsTest, ReadURLIsLooseAndSearchIsStrict) {
  // A null context is enough because Definitions doesn't touch it.
  auto defs = New(nullptr)->Definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "read_url_contents");
  // Compared as an optional, so a strict flag that was left unset would fail too.
  EXPECT_EQ(defs[0].strict, std::optional<bool>(false));
  EXPECT_EQ(defs[0].parameters["required"], Json::array({"url"}));
  EXPECT_EQ(defs[0].parameters["properties"]["format"]["enum"], Json::array({"html", "markdown"}));
  EXPECT_EQ(defs[1].name, "search_web");
  EXPECT_EQ(defs[1].strict, std::optional<bool>(true));
  EXPECT_EQ(defs[1].parameters["additionalProperties"], false);
}

}  // namespace
}  // namespace vorlan::tools::web
