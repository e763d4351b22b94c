/*
 * Exercises the memory tools through their public calls, with a loopback HTTP server answering for
 * the account service and a real config file under a temporary HOME. Most tests remember a project
 * id or queue detection replies, run a tool, then check both its result and the requests the
 * server recorded. The recorded requests matter as much as the results, since they show what was
 * normalized, what was encoded and what was never sent. The last two tests call the normalizing
 * functions directly and need no server.
 */
#include "tools/memory/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "config/config.h"
#include "context/context.h"
#include "http/client.h"
#include "testing/command.h"
#include "testing/http_server.h"

namespace vorlan::tools::memory {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// ASSERT_TRUE leaves only the function it stands in, and needs that function to return void. A
// failed git command is therefore recorded as a failure, but the calling test goes on.
void runGit(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto run = vorlan::testing::RunArgv(args, {.dir = dir});
  ASSERT_TRUE(run.ok()) << run.Describe();
}

// A tmp HOME (so config.toml is the test's own), the account service on
// loopback, and a context whose working folder is a plain folder or a repo.
class MemoryToolTest : public ::testing::Test {
 protected:
  // Process id and test name keep the folders of parallel runs apart, and remove_all clears what
  // an earlier run with the same id may have left. The environment has to be switched before any
  // config is loaded, or the tests would read and write the user's own file.
  void SetUp() override {
    base_ = fs::temp_directory_path() / fs::path("vorlan-memory-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "plain");
    // Copied into strings because setenv may invalidate the pointer getenv returned. The optionals
    // tell an unset variable from an empty one, so TearDown can restore either.
    if (const char* h = ::getenv("HOME")) savedHome_ = h;
    if (const char* c = ::getenv("VORLAN_CONFIG_FILE")) savedConfig_ = c;
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::unsetenv("VORLAN_CONFIG_FILE");
    // The server has to be running before its url() is handed to the client.
    ASSERT_TRUE(server_.Start());
    app_ = context::NewContext();
    app_->WithHTTPClient(http::Client::NewClient(server_.url(), "token", "test-agent"));
  }
  void TearDown() override {
    server_.Stop();
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1); else ::unsetenv("HOME");
    // Has no else branch because SetUp already unset the variable: if nothing was saved, it is in
    // its original state.
    if (savedConfig_) ::setenv("VORLAN_CONFIG_FILE", savedConfig_->c_str(), 1);
    fs::remove_all(base_);
  }

  // Adding a remote only writes to the repository's config, so the URLs need not exist and no
  // network is used.
  std::string makeRepo(const std::vector<std::pair<std::string, std::string>>& remotes) {
    const std::string repo = (base_ / "repo").string();
    fs::create_directories(repo);
    runGit(repo, {"init", "-q"});
    for (const auto& [name, url] : remotes) runGit(repo, {"remote", "add", name, url});
    return repo;
  }

  // The root is left empty so that the working folder alone decides the project. All tools made
  // here share app_, so a later call also changes the folder the earlier ones see.
  std::shared_ptr<MemoryTool> toolIn(const std::string& cwd) {
    app_->WithCWD(cwd);
    return New("", app_);
  }

  // Saves the id the way the tool itself would find it. A test that calls this first needs no
  // reply for project detection.
  void rememberProject(const std::string& folder, const std::string& id) {
    auto cfg = config::NewConfig();
    ASSERT_TRUE(cfg->Load());
    cfg->SetProjectID(folder, id);
    ASSERT_TRUE(cfg->Save());
  }

  // The marker text keeps a config that cannot be loaded from passing as "", which means that no
  // project is remembered.
  std::string rememberedProject(const std::string& folder) {
    auto cfg = config::NewConfig();
    if (!cfg->Load()) return "<load failed>";
    return cfg->GetProjectID(folder);
  }

  // Compares the path only, so requests of different methods to one path are returned together.
  // Paths are matched in their percent-encoded form, as the update test shows.
  std::vector<vorlan::testing::Request> requestsTo(const std::string& path) {
    std::vector<vorlan::testing::Request> out;
    for (auto& r : server_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  std::string plain() const { return (base_ / "plain").string(); }

  fs::path base_;
  std::optional<std::string> savedHome_, savedConfig_;
  HttpServer server_;
  context::AppContextPtr app_;
};

TEST_F(MemoryToolTest, ContentIsSavedAsOneLineAndBlankContentSendsNothing) {
  rememberProject(plain(), "p1");
  server_.Route("POST", "/project/p1/memories")
      .Push(Reply::Json(200, {{"success", true}, {"id", "m1"}, {"content", "stored"}}));
  auto tool = toolIn(plain());
  // Covers CR LF, a tab, a double space, a lone CR and a final line feed in one input; each run
  // must shrink to one space and the ends must be trimmed.
  auto saved = tool->Exec("save_memory", {{"content", "  first line\r\n\tsecond  line\rthird\n"}});
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(*saved, (Json{{"success", true}, {"id", "m1"}, {"content", "stored"}}));
  auto sent = requestsTo("/project/p1/memories");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].JsonBody().value(), (Json{{"content", "first line second line third"}}));

  // Taken after the one valid save. The same count after the loop proves that each bad call was
  // turned down before anything reached the service.
  const size_t before = server_.Requests().size();
  struct Blank {
    const char* tool;
    Json args;
    const char* error;
  };
  // Three kinds of bad argument give three messages: a missing key is "required", a wrong type
  // "must be a string", and blank text "cannot be empty". The update case has a valid id, so only
  // its content can be at fault.
  const Blank blanks[] = {
      {"save_memory", {{"content", " \r\n\t "}}, "content cannot be empty"},
      {"update_memory", {{"id", "m1"}, {"content", "\n\n"}}, "content cannot be empty"},
      {"query_memories", {{"query", "  \r "}}, "query cannot be empty"},
      {"save_memory", Json::object(), "content is required"},
      {"read_memory", {{"id", 7}}, "id must be a string"},
      {"delete_memory", {{"id", ""}}, "id cannot be empty"},
      {"forget_memory", {{"id", "m1"}}, "unknown tool: forget_memory"},
  };
  for (const Blank& b : blanks) {
    auto got = tool->Exec(b.tool, b.args);
    ASSERT_FALSE(got.has_value()) << b.tool;
    EXPECT_EQ(got.error().Message(), b.error);
  }
  EXPECT_EQ(server_.Requests().size(), before);
}

// The limit is sent as a whole number from 1 to 20, with 5 whenever the given value is unusable.
TEST_F(MemoryToolTest, QueryLimitsAreBoundedAndDefaulted) {
  rememberProject(plain(), "p1");
  server_.Route("POST", "/project/p1/memories/query")
      .Always(Reply::Json(200, {{"success", true},
                                {"items", {{{"id", "m1"}, {"content", "use fmt"}, {"updatedAt", "2026-01-02"},
                                            {"score", 0.5}},
                                           {{"id", "m2"}, {"content", "no score"}, {"updatedAt", ""}}}}}));
  auto tool = toolIn(plain());
  struct Case {
    Json limit;  // null: absent
    int sent;
  };
  // 50 is cut to 20 and 3.9 truncated to 3. 0.5 truncates to 0 and so falls back to 5, as 0 and -1
  // do. A string, a boolean and an absent limit also give 5; true is not read as 1.
  const Case cases[] = {{50, 20}, {3.9, 3}, {0, 5}, {-1, 5}, {"x", 5}, {nullptr, 5}, {7, 7}, {20.0, 20}, {0.5, 5},
                        {true, 5}};
  for (const Case& c : cases) {
    Json args = {{"query", " which\nformatter "}};
    // A null in the table leaves the key out altogether; it is not sent as a JSON null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto got = tool->Exec("query_memories", args);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto sent = requestsTo("/project/p1/memories/query");
    ASSERT_FALSE(sent.empty());
    // Requests pile up over the loop, so the last one belongs to this case.
    EXPECT_EQ(sent.back().JsonBody().value(), (Json{{"query", "which formatter"}, {"limit", c.sent}}))
        << c.limit.dump();
    EXPECT_EQ((*got)["query"], "which formatter");
    // The service's updatedAt becomes updated_at, and an item without a score gets 0.0.
    EXPECT_EQ((*got)["items"],
              (Json::array({{{"id", "m1"}, {"content", "use fmt"}, {"updated_at", "2026-01-02"}, {"score", 0.5}},
                            {{"id", "m2"}, {"content", "no score"}, {"updated_at", ""}, {"score", 0.0}}})));
  }
}

TEST_F(MemoryToolTest, IdsArePassedUnchangedAndAMissingItemIsNull) {
  rememberProject(plain(), "p1");
  // The id " a/b " must arrive as one path segment with its blanks kept. An unencoded slash would
  // split it in two and miss this route.
  server_.Route("PATCH", "/project/p1/memories/%20a%2Fb%20")
      .Push(Reply::Json(200, {{"success", true}, {"id", " a/b "}, {"content", "new"}}));
  server_.Route("DELETE", "/project/p1/memories/m%201").Push(Reply::Json(200, {{"success", true}, {"id", "m 1"}}));
  // A null item is a successful answer saying the memory does not exist, not an error.
  server_.Route("GET", "/project/p1/memories/gone").Push(Reply::Json(200, {{"success", true}, {"item", nullptr}}));
  // The service's own flag is false here while the expected result says true, so this also pins
  // that read_memory does not copy the flag. The whole-number score 2 must compare equal to 2.0.
  server_.Route("GET", "/project/p1/memories/m2")
      .Push(Reply::Json(200, {{"success", false},
                              {"item", {{"id", "m2"}, {"content", "c"}, {"updatedAt", "t"}, {"score", 2}}}}));
  auto tool = toolIn(plain());

  auto updated = tool->Exec("update_memory", {{"id", " a/b "}, {"content", "new"}});
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ((*updated)["id"], " a/b ");
  ASSERT_EQ(requestsTo("/project/p1/memories/%20a%2Fb%20").size(), 1u);

  auto deleted = tool->Exec("delete_memory", {{"id", "m 1"}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_EQ(*deleted, (Json{{"success", true}, {"id", "m 1"}}));

  auto gone = tool->Exec("read_memory", {{"id", "gone"}});
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  EXPECT_EQ(*gone, (Json{{"success", true}, {"item", nullptr}}));

  auto found = tool->Exec("read_memory", {{"id", "m2"}});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, (Json{{"success", true},
                          {"item", {{"id", "m2"}, {"content", "c"}, {"updated_at", "t"}, {"score", 2.0}}}}));

  // An HTTP error status becomes the call's error, with the response body as its text.
  server_.Route("DELETE", "/project/p1/memories/locked").Push(Reply::Text(403, "not yours"));
  auto refused = tool->Exec("delete_memory", {{"id", "locked"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "API error (status 403): not yours");
}

TEST_F(MemoryToolTest, RemotesDetectTheProjectOnceAndItIsRemembered) {
  const std::string repo = makeRepo({{"origin", "git@example.com:team/app.git"}, {"upstream", "https://example.com/up.git"}});
  // The id comes padded with blanks; both the memory URL and the remembered value must use the
  // trimmed "proj-7".
  server_.Route("GET", "/cli/projects/detect").Push(Reply::Json(200, Json::array({{{"id", " proj-7 "}, {"name", "app"}}})));
  server_.Route("POST", "/project/proj-7/memories/query").Always(Reply::Json(200, {{"success", true}, {"items", Json::array()}}));

  // Started from inside the repository's .git folder: the repository counts.
  auto tool = toolIn(repo + "/.git/hooks");
  auto first = tool->Exec("query_memories", {{"query", "q"}});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto detections = requestsTo("/cli/projects/detect");
  ASSERT_EQ(detections.size(), 1u);
  // git remote -v prints a fetch and a push line for each remote, so two remotes give four values,
  // duplicates included and in git's order.
  EXPECT_EQ(detections[0].query.at("remote"),
            (std::vector<std::string>{"git@example.com:team/app.git", "git@example.com:team/app.git",
                                      "https://example.com/up.git", "https://example.com/up.git"}));
  EXPECT_EQ(rememberedProject(repo), "proj-7");

  // A later tool for the same folder (given as its root this time) reads
  // the remembered id and detects nothing.
  auto later = context::NewContext();
  // A separate context with no working folder set, so the project can only come from the root. It
  // shares the HTTP client, which puts its requests in the same server's record.
  later->WithHTTPClient(app_->HTTPClient());
  auto second = New(repo, later)->Exec("query_memories", {{"query", "q"}});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(requestsTo("/cli/projects/detect").size(), 1u);
  EXPECT_EQ(requestsTo("/project/proj-7/memories/query").size(), 2u);
}

// Relies on the temporary folder lying outside any git repository, since git looks for one in the
// parent folders too.
TEST_F(MemoryToolTest, AFolderWithoutRemotesIsDetectedByItsPath) {
  // The two replies are used in order: none for the first lookup, then a project for the lookup by
  // path.
  server_.Route("GET", "/cli/projects/detect").Push(Reply::Json(200, Json::array()));
  server_.Route("GET", "/cli/projects/detect").Push(Reply::Json(200, Json::array({{{"id", "p9"}, {"name", "x"}}})));
  server_.Route("POST", "/project/p9/memories").Push(Reply::Json(200, {{"success", true}, {"id", "m"}, {"content", "c"}}));
  // The blanks and the trailing slash must be gone by the time the folder is sent, so the second
  // detection is compared with the plain path.
  auto tool = toolIn(" " + plain() + "/ ");
  auto got = tool->Exec("save_memory", {{"content", "c"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto detections = requestsTo("/cli/projects/detect");
  ASSERT_EQ(detections.size(), 2u);
  // With no remotes the first lookup carries no query at all; the second puts the folder's path in
  // the same "remote" parameter.
  EXPECT_EQ(detections[0].raw_query, "");
  EXPECT_EQ(detections[1].query.at("remote"), std::vector<std::string>{plain()});
}

TEST_F(MemoryToolTest, DetectionOutcomesThatFail) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"several", {Reply::Json(200, Json::array({{{"id", "a"}, {"name", "alpha"}}, {{"id", "b"}, {"name", "beta"}}}))},
                   "multiple projects detected: alpha, beta"});
  cases.push_back({"blank id", {Reply::Json(200, Json::array({{{"id", "  "}, {"name", "alpha"}}}))},
                   "detected project has empty id"});
  // Needs two replies, because an empty first answer leads to a second lookup by path. The other
  // cases queue one, as they must fail on the first answer.
  cases.push_back({"none", {Reply::Json(200, Json::array()), Reply::Json(200, Json::array())},
                   "no project detected for " + plain()});
  cases.push_back({"service down", {Reply::Text(502, "bad gateway")}, "API error (status 502): bad gateway"});
  for (Case& c : cases) {
    for (Reply& r : c.replies) server_.Route("GET", "/cli/projects/detect").Push(std::move(r));
    auto got = toolIn(plain())->Exec("read_memory", {{"id", "m"}});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    // Every queued reply must have been used. One left over would mean a lookup was skipped, and
    // it would answer the next case's request.
    EXPECT_EQ(server_.Route("GET", "/cli/projects/detect").Pending(), 0u) << c.name;
  }
  // None of the failures may leave an id in the config, or later calls would skip detection and
  // use it.
  EXPECT_EQ(rememberedProject(plain()), "");
}

// Each step supplies what the one before lacked, which pins the order of the checks: context,
// client, then folder.
TEST_F(MemoryToolTest, MissingContextClientOrFolderFailFirst) {
  auto none = New("/tmp", nullptr)->Exec("read_memory", {{"id", "m"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "app context is not available for memory API");

  auto noClient = New("/tmp", context::NewContext())->Exec("read_memory", {{"id", "m"}});
  ASSERT_FALSE(noClient.has_value());
  EXPECT_EQ(noClient.error().Message(), "http client is not configured");

  // Both sources are blank here: the working folder holds only spaces and toolIn passes an empty
  // root.
  auto tool = toolIn("  ");
  auto noDir = tool->Exec("read_memory", {{"id", "m"}});
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().Message(), "working directory is not configured");

  // The root stands in for a blank working folder, and follows SetRoot.
  rememberProject(plain(), "p1");
  server_.Route("GET", "/project/p1/memories/m").Push(Reply::Json(200, {{"success", true}, {"item", nullptr}}));
  tool->SetRoot(plain());
  EXPECT_TRUE(tool->Exec("read_memory", {{"id", "m"}}).has_value());
  // The single request is the last read. The failed calls sent none, and the remembered id made
  // detection unnecessary.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(NormalizeWorkingDirTest, GitFoldersResolveToTheirRepository) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only a whole ".git" component after a slash counts, so ".github", ".gitx" and a bare ".git"
  // stay as they are. With two of them the first wins, giving "/a". "/.git" has only the root
  // above it and gives "". Paths without one are still cleaned.
  const Case cases[] = {
      {"/repo/.git", "/repo"},       {"/repo/.git/hooks", "/repo"}, {" /repo/.git/ ", "/repo"},
      {"/.git", ""},                 {".git", ".git"},              {"/a/.git/b/.git/c", "/a"},
      {"/repo/.github/x", "/repo/.github/x"}, {"/repo//sub/../x/", "/repo/x"}, {"   ", ""},
      {"/repo/.gitx", "/repo/.gitx"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeWorkingDir(c.in), c.out) << c.in;
}

TEST(NormalizeContentTest, LineBreaksAndRunsOfSpaceBecomeOneSpace) {
  // The first CR and the CR LF after it are two line breaks, yet the run gives one space.
  EXPECT_EQ(NormalizeContent("a\r\r\nb"), "a b");
  // Vertical tab and form feed count as white space too.
  EXPECT_EQ(NormalizeContent("\t x \v\f y\n"), "x y");
  EXPECT_EQ(NormalizeContent("\r\n"), "");
}

}  // namespace
}  // namespace vorlan::tools::memory
