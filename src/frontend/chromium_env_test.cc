// The cloud environments page and the new thread's launch choice in Debian's
// chromium (testdata/scenarios_page_env.mjs), against the real application
// with the account-service fake (project detection, images, builds, the
// build queue, deletion) and the builder's log stream on its WebSocket
// route, in a real git workspace whose `.vorlan` folder holds two
// environments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "frontend/chromium_fixture_test_support.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/ws_server.h"

namespace vorlan::frontend::envtest {
namespace {

namespace fs = std::filesystem;
using chromiumtest::Slurp;
using chromiumtest::Spit;
using testing::Reply;
using testing::WsMessage;
using testing::WsScript;

// Holds the team slug written to auth.json and the project name answered by the detect route, so
// the three have to change together. The routes are registered under it and Posted is asked for
// it.
constexpr const char* kImages = "/team/acme/projects/fixture/images";

// No model run is asked for in these scenarios.
constexpr const char* kNoRun = R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})";

WsMessage Frame(const base::Json& j) { return WsMessage::Text(j.dump()); }
// Wraps one log line in an output event. The dump escapes control characters, so the colour
// sequences travel inside the JSON string and not as raw bytes.
WsMessage Output(const std::string& line) { return Frame({{"event", "output"}, {"data", line}}); }

// The fixture's workspace linked to the cloud project "fixture" of the team
// acme, with the environments default and api (and broken, whose image the
// service fails to read), committed; the service keeps a set of images
// that deletions take from.
class EnvChromium : public chromiumtest::FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would go on with a fixture that was never finished.
    if (IsSkipped() || HasFatalFailure()) return;
    Spit(home_ / ".vorlan/auth.json", R"({"token": "tok-frontend", "user_id": "u1", "team_id": "t1", "team_slug": "acme"})");
    // An empty ignore file rules nothing out, so the `add -A` below takes in the files under
    // .vorlan.
    Spit(workspace_ / ".gitignore", "");
    Spit(workspace_ / ".vorlan/Dockerfile", "FROM ubuntu:latest\nRUN make\n");
    Spit(workspace_ / ".vorlan/api.Dockerfile", "FROM slim:latest\nRUN go build ./...\n");
    Spit(workspace_ / ".vorlan/broken.Dockerfile", "FROM ubuntu:latest\n");
    Spit(workspace_ / ".vorlan/defaults.json", R"({"defaultEnvironment": "default", "environmentSizes": {"api": "s"}})");
    // Everything is committed before a scenario starts, so a later clean status, or a count of
    // commits since HEAD, speaks only of what the scenario did.
    Git("add -A");
    Git("commit -qm environments");
    // The same path the catalogue test's sender thread waits on; if the two differ, the thread
    // times out and the log never ends.
    Save("VORLAN_ENV_SIGNAL", (base_ / "lines-seen").string());
    // Set without the lock because the handlers that read it are registered further down. The
    // environment broken is left out, so it has a local file but no entry in the service's list.
    remote_ = {"default", "api"};

    account_.Route("GET", "/cli/projects/detect")
        .Always(Reply::Json(200, base::Json::parse(R"([{"id": "p1", "name": "fixture", "teamSlug": "acme"}])")));
    // Built anew for each request, so it follows builds and deletions. The set is sorted, which
    // puts api before default here; the page's default-first order therefore does not come from
    // this answer.
    account_.Route("GET", kImages).Handle([this](const testing::Request&) {
      std::lock_guard lock(mu_);
      base::Json list = base::Json::array();
      for (const auto& t : remote_) list.push_back({{"id", "img-" + t}, {"tag", t}, {"status", "ready"}, {"updatedAt", "2026-12-01"}});
      return Reply::Json(200, list);
    });
    // Each handler captures its tag by value because it outlives the loop's turn. The tag web has
    // routes from the start but answers 404 until a build request adds it to remote_.
    for (const std::string tag : {"default", "api", "web", "broken"}) {
      account_.Route("GET", std::string(kImages) + "/" + tag).Handle([this, tag](const testing::Request&) {
        // Decided before remote_ is looked at, so broken gives a 500 and not a 404 although it is
        // missing from the set. The text comes back in the error the forms test expects.
        if (tag == "broken") return Reply::Text(500, "image store unavailable");
        std::lock_guard lock(mu_);
        if (!remote_.contains(tag)) return Reply::Text(404, "image not found");
        return Reply::Json(200, {{"id", "img-" + tag}, {"tag", tag}, {"status", "ready"}, {"baseImage", tag == "api" ? "slim" : "ubuntu"},
                                 {"secretKeys", base::Json::array({"API_TOKEN"})}, {"updatedAt", "2026-12-01"}});
      });
      // The size is 2147483648 bytes, which is 2 × 1024³, and so becomes the “last build 2.0 GiB”
      // in the size hint.
      account_.Route("GET", std::string(kImages) + "/" + tag + "/builds").Handle([this, tag](const testing::Request&) {
        std::lock_guard lock(mu_);
        if (!remote_.contains(tag)) return Reply::Text(404, "image not found");
        return Reply::Json(200, base::Json::parse(R"([{"digest": "sha256:0123456789abcdef0123", "tags": ["latest"],
                                                      "updatedAt": "2026-12-01", "sizeBytes": 2147483648}])"));
      });
      // Answers 204 whether or not the tag was there, since erasing an absent one does nothing.
      // Afterwards the reads of that tag give 404 and the list leaves it out.
      account_.Route("DELETE", std::string(kImages) + "/" + tag).Handle([this, tag](const testing::Request&) {
        std::lock_guard lock(mu_);
        remote_.erase(tag);
        return Reply::Status(204);
      });
    }
    // The tag is inserted before the build id is taken from the set's size. Building api again
    // leaves two tags and gives b-2, while the new web makes three and gives b-3; the notices in
    // the tests rest on these numbers. A body that does not parse adds nothing.
    account_.Route("POST", kImages).Handle([this](const testing::Request& r) {
      auto body = base::Json::parse(r.body, nullptr, false);
      std::lock_guard lock(mu_);
      if (body.is_object()) remote_.insert(body.value("tag", ""));
      return Reply::Json(200, {{"buildId", "b-" + std::to_string(remote_.size())}});
    });
  }
  // The flag goes up before the join, so a sender still waiting for the signal file gives up at
  // once and not after its four minutes. The join comes before the base teardown because the
  // thread uses the fixture's members, and destroying a joinable thread ends the process. Tests
  // that start no sender skip it.
  void TearDown() override {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    FrontendChromium::TearDown();
  }
  // Returns a copy made under the lock, so the caller can search it while handlers go on changing
  // the set.
  std::set<std::string> Remote() {
    std::lock_guard lock(mu_);
    return remote_;
  }
  // Works for any method, and the path must match exactly. A body that does not parse still adds a
  // discarded value, so the result's size counts requests even for a DELETE without a body.
  std::vector<base::Json> Posted(const std::string& method, const std::string& path) {
    std::vector<base::Json> out;
    for (const auto& r : account_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(base::Json::parse(r.body, nullptr, false));
    }
    return out;
  }
  std::string Branches() { return Git("for-each-ref --format='%(refname:short)' refs/heads"); }

  // Guards remote_, which the service's handlers and the test's own thread both use.
  std::mutex mu_;
  std::set<std::string> remote_;
  testing::WsRoute builder_{account_.WebSocket("/builder")};
  std::thread sender_;
  // Atomic because TearDown sets it while the sender thread polls it.
  std::atomic<bool> stop_{false};
};

TEST_F(EnvChromium, TheCatalogueSetsDefaultAndSizeStreamsABuildsLogAndDeletesAfterItsQuestion) {
  // The build's first lines with colours and a status; the rest and the
  // end only once the page has shown those (it writes the signal file).
  builder_.Push(WsScript().Greet({Output("\x1b[1mStep 1/3\x1b[0m : FROM slim:latest"), Frame({{"event", "status"}, {"data", "building"}}),
                                  Output("\x1b[32mok\x1b[0m go build <img src=x onerror=alert(1)>")}));
  // The stream the page cancels. It is given no end event, so the message about no longer
  // following comes from the cancelling and not from the log running out.
  builder_.Push(WsScript().Greet({Output("waiting for the builder")}));
  sender_ = std::thread([this] {
    // The wait also succeeds when stop_ is set, hence the second look at it: a test being torn
    // down must not send. On a timeout nothing is sent either, and the log stays without its end.
    if (!vorlan::testing::Eventually([&] { return stop_ || fs::exists(base_ / "lines-seen"); }, std::chrono::minutes(4)) || stop_) return;
    builder_.Send(0, Output("\x1b[31mwarning\x1b[0m: cache miss"));
    builder_.Send(0, Output("pushed sha256:0123"));
    builder_.Send(0, Frame({{"event", "end"}}));
  });
  StartGateway(kNoRun);
  StartProgram();
  // The scenario runs to its end before any check below, so the files and requests show the final
  // state, while r holds what the page showed on the way.
  base::Json r = Drive("envCatalogue");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  // Default first, then by tag; both sides shown.
  ASSERT_EQ(r["rows"].size(), 3u) << r.dump(2);
  EXPECT_EQ(r["rows"][0], base::Json::parse(R"({"tag": "default", "default": true, "meta": "local + cloud | ubuntu | ready"})")) << r.dump(2);
  EXPECT_EQ(r["rows"][1]["tag"], "api");
  // Listed from its Dockerfile alone; neither its absence from the service's list nor its failing
  // image read takes the row away.
  EXPECT_EQ(r["rows"][2]["tag"], "broken");
  EXPECT_EQ(r["details"]["base"], "slim");
  EXPECT_EQ(r["details"]["size"], "s");
  EXPECT_EQ(r["details"]["hint"], "Recommended: m (last build 2.0 GiB)");
  EXPECT_EQ(r["details"]["dockerfile"], "FROM slim:latest\nRUN go build ./...");
  EXPECT_EQ(r["details"]["builds"], 1);

  // A size the application does not take: said, and nothing written.
  EXPECT_EQ(r["badSizes"], base::Json::parse(R"([{"error": "“xxl” is not a size. Choose xs, s, m, l or xl.", "invalid": "true"},
                                                {"error": "Choose a size: xs, s, m, l or xl.", "invalid": "true"}])"))
      << r.dump(2);
  EXPECT_EQ(r["sizeNotice"], "Size of “api” set to l.");
  // Read after the deletion, so the size l can no longer be seen here; the notice above and the
  // request body below are what show that it was set.
  auto defaults = base::Json::parse(Slurp(workspace_ / ".vorlan/defaults.json"), nullptr, false);
  // (The deletion at the end took api's size entry out again.)
  EXPECT_FALSE(defaults["environmentSizes"].contains("api")) << defaults.dump();
  EXPECT_EQ(defaults["defaultEnvironment"], "api") << defaults.dump();
  EXPECT_EQ(r["defaultNotice"], "“api” is now the project's default environment.");
  // The fallback given to value() is the failing answer, here and in the checks below, so a result
  // the scenario forgot to report fails the test instead of passing.
  EXPECT_TRUE(r.value("makeDefaultGone", false));
  // Only the good size was sent.
  auto saved = Bodies("/api/SaveEnvironmentSizeConfig");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["request"], base::Json({{"tag", "api"}, {"environmentSize", "l"}}));

  // The build: queued with the local Dockerfile's body, its log shown
  // while it runs, colours as styles, markup as text, then the outcome.
  auto queued = Posted("POST", kImages);
  // Asserted, not expected, because the lines below index the first element. Two streams are
  // scripted, yet only one build request may arrive.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["tag"], "api");
  EXPECT_EQ(queued[0]["baseImage"], "slim") << queued[0].dump();
  // Its secrets: the value only in the request to the service.
  EXPECT_EQ(r["secretNames"], base::Json::array({"API_TOKEN"}));
  EXPECT_EQ(r["secretError"], "Give “NEW_KEY” a value, or take its row away.");
  EXPECT_FALSE(r.value("buildLogBeforeValue", true));
  EXPECT_EQ(r["valueField"], base::Json::parse(R"({"type": "password", "attr": null})"));
  // NEW_KEY was typed on the page and API_TOKEN is the name the service listed under secretKeys;
  // one request carries both the addition and the removal.
  EXPECT_EQ(queued[0]["secrets"], base::Json::parse(R"({"upsert": {"NEW_KEY": "s3cret-value"}, "delete": ["API_TOKEN"]})")) << queued[0].dump();
  EXPECT_FALSE(r.value("valueLeft", true));
  for (const auto& e : program_->events->All()) EXPECT_EQ(e.find("s3cret-value"), std::string::npos) << e;
  EXPECT_FALSE(r.value("liveOutcome", true)) << "the outcome waits for the end";
  EXPECT_EQ(r["liveState"], "Following…");
  // Exactly the three greeted messages, taken before the signal file let the rest through. Code 1
  // becomes ansi-bold and 32 becomes ansi-fg2, and the reset code leaves the remainder of the line
  // without a span.
  EXPECT_EQ(r["liveLines"], base::Json::parse(R"([
      {"kind": "output", "text": "Step 1/3 : FROM slim:latest", "spans": ["ansi-bold"]},
      {"kind": "status", "text": "▸ building", "spans": []},
      {"kind": "output", "text": "ok go build <img src=x onerror=alert(1)>", "spans": ["ansi-fg2"]}])"))
      << r.dump(2);
  // The class name alone would not show that a style applies, so the span's colour is compared
  // with that of its line.
  EXPECT_NE(r["colour"]["span"], r["colour"]["line"]) << r.dump(2);
  // Three greeted messages plus the two output lines sent after the signal; the end event adds no
  // line. Index 3 is thus the first line sent late.
  ASSERT_EQ(r["lines"].size(), 5u) << r.dump(2);
  EXPECT_EQ(r["lines"][3]["text"], "warning: cache miss");
  EXPECT_EQ(r["lines"][3]["spans"], base::Json::array({"ansi-fg1"}));
  EXPECT_EQ(r["outcome"], "The build's log ended.");
  EXPECT_EQ(r["buildNotice"], "Build b-2 of “api” queued.");
  // The line with the img tag has to stay text; had it been parsed as markup, an image element
  // would be counted here.
  EXPECT_EQ(r["imagesInLog"], 0);
  EXPECT_EQ(r["cancelled"], "Stopped following the build's log.");
  EXPECT_TRUE(builder_.WaitForEnded(2, std::chrono::seconds(60))) << "the cancelled stream's connection closes";

  // The question names both sides; nothing chosen deletes nothing.
  EXPECT_EQ(r["deleteFocus"], "env-delete-cancel");
  EXPECT_EQ(r["deleteLines"], base::Json::parse(R"([
      "The file .vorlan/api.Dockerfile is deleted from the project.",
      "The size set for “api” is removed from .vorlan/defaults.json.",
      "The image “api” is deleted from the cloud project, with its builds."])"))
      << r.dump(2);
  EXPECT_EQ(r["deleteNothing"], "Choose what to delete: the local files, the cloud image, or both.");
  EXPECT_EQ(r["afterEscapeFocus"], "env-delete");
  EXPECT_EQ(r["deleteNotice"], "Deleted “api”: its Dockerfile, its size entry, its cloud image.");
  EXPECT_EQ(r["rowsAfterDelete"], base::Json::parse(R"(["default", "broken"])")) << r.dump(2);
  // A single request also shows that confirming with nothing chosen, and leaving by Escape, sent
  // none.
  EXPECT_EQ(Posted("DELETE", std::string(kImages) + "/api").size(), 1u);
  EXPECT_FALSE(fs::exists(workspace_ / ".vorlan/api.Dockerfile"));
  EXPECT_TRUE(fs::exists(workspace_ / ".vorlan/Dockerfile"));
  EXPECT_FALSE(Remote().contains("api"));
}

TEST_F(EnvChromium, TheCommitFormRefusesBadInputThenCommitsAndBuildsAndTheAgentGenerates) {
  // The end event is part of the greeting, so this test needs no sender thread and no signal file.
  builder_.Push(WsScript().Greet({Output("building web"), Frame({{"event", "end"}})}));
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "I will look at the project first."}]}]})");
  StartProgram();
  // Taken before the scenario as the starting point for counting commits. Git's output ends in a
  // newline, which is why it is trimmed before going into the range below.
  const std::string head = Git("rev-parse HEAD");
  base::Json r = Drive("envForms");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  EXPECT_EQ(r["formFocus"], "env-form-tag");
  EXPECT_EQ(r["formErrors"], base::Json::parse(R"([
      {"error": "Name the environment (“default” is the project's own).", "invalid": ["env-form-tag"]},
      {"error": "“../up” cannot name an environment.", "invalid": ["env-form-tag"]},
      {"error": "“huge” is not a size. Choose xs, s, m, l or xl.", "invalid": ["env-form-size"]}])"))
      << r.dump(2);

  // Written, committed on the branch, built and followed.
  EXPECT_EQ(Slurp(workspace_ / ".vorlan/web.Dockerfile"), "FROM slim:latest\nRUN make web\n");
  auto defaults = base::Json::parse(Slurp(workspace_ / ".vorlan/defaults.json"), nullptr, false);
  EXPECT_EQ(defaults["environmentSizes"]["web"], "s") << defaults.dump();
  EXPECT_EQ(defaults["defaultEnvironment"], "web");
  EXPECT_EQ(Git("rev-list --count " + base::TrimSpace(head) + "..HEAD"), "1\n") << "the refused forms committed nothing";
  EXPECT_EQ(Git("log -1 --format=%s"), "chore: update environment web configuration\n");
  // Empty output means that both the new Dockerfile and the changed defaults.json went into the
  // commit, with nothing left over.
  EXPECT_EQ(Git("status --porcelain -- .vorlan"), "");
  EXPECT_EQ(r["commitNotice"], "Committed on main. Build b-3 queued.") << r.dump(2);
  EXPECT_EQ(r["commitLines"], base::Json::parse(R"([{"kind": "output", "text": "building web", "spans": []}])"));
  auto queued = Posted("POST", kImages);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["tag"], "web");
  EXPECT_EQ(queued[0]["baseImage"], "slim");

  // The service's failure, as the application reports it.
  EXPECT_EQ(r["remoteError"], "The cloud side said: API error (status 500): image store unavailable") << r.dump(2);

  // Generation: a bad name stays on the page; then the agent's thread.
  EXPECT_EQ(r["generateError"], "“has space” cannot name an environment: no spaces or backslashes.");
  EXPECT_NE(r.value("generateRun", "").find("I will look at the project first."), std::string::npos) << r.dump(2);
  EXPECT_TRUE(AnyContains(UserTexts(), "Create or update the default environment for this repository.")) << ::testing::PrintToString(UserTexts());
  auto generated = Bodies("/api/StartEnvironmentAutoGenerate");
  // One request only: the name with a space was refused without calling the application.
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0]["request"]["customInstructions"], "Only Go.");
}

TEST_F(EnvChromium, ALaunchRefusesBadBranchesRunsAWorktreeOnTheSuggestedBranchAndOffersRemoteEnvironments) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "hi from the worktree"}]}]})");
  StartProgram();
  // Recorded before the launch, so the suggested branch can be shown to be new and not one the
  // fixture already had.
  const std::string before = Branches();
  base::Json r = Drive("envLaunch");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  EXPECT_EQ(r["chooserFocus"], "launch-local");
  EXPECT_EQ(r["baseChosen"], "main");
  EXPECT_EQ(r["baseOptions"][0], "main") << r.dump(2);
  EXPECT_EQ(r["branchErrors"], base::Json::parse(R"([
      {"error": "Name the branch the worktree is made on.", "invalid": "true", "focus": "launch-branch"},
      {"error": "Git does not take “bad..name” as a branch name: it holds “..”.", "invalid": "true", "focus": "launch-branch"},
      {"error": "Git does not take “has space” as a branch name: it has a space in it.", "invalid": "true", "focus": "launch-branch"}])"))
      << r.dump(2);

  // The suggestion is a branch git takes, and the worktree is made on it.
  const std::string branch = r.value("suggested", "");
  // An empty name is found in every text, so the searches for the branch further down would prove
  // nothing.
  ASSERT_FALSE(branch.empty());
  // Starts as a failure, so a status that was never filled in does not read as git's acceptance.
  int status = -1;
  chromiumtest::Sh("git check-ref-format --branch " + chromiumtest::Quote(branch), &status);
  EXPECT_EQ(status, 0) << branch;
  auto suggested = Bodies("/__vorlan/call/GenerateBranchNameSuggestion");
  ASSERT_EQ(suggested.size(), 1u);
  // The call's body is an array of arguments; the task text typed in the chooser is the second.
  EXPECT_EQ(suggested[0][1], "Fix the login redirect");
  EXPECT_EQ(r["draftWhere"], "worktree · " + branch);
  EXPECT_EQ(r["rowWhere"], "worktree · " + branch);
  EXPECT_EQ(r["headWhere"], "worktree · " + branch);
  EXPECT_EQ(before.find(branch), std::string::npos);
  // The newline keeps a longer name that merely begins with the suggestion from counting as a
  // match.
  EXPECT_NE(Branches().find(branch + "\n"), std::string::npos) << Branches();
  EXPECT_NE(Git("worktree list --porcelain").find("branch refs/heads/" + branch), std::string::npos) << Git("worktree list --porcelain");
  EXPECT_TRUE(AnyContains(UserTexts(), "say hi"));

  // The refused names reached neither the application nor git: the only
  // launches are the worktree, the remote one and the plain one.
  auto launches = Bodies("/api/NewThread");
  ASSERT_EQ(launches.size(), 3u) << ::testing::PrintToString(launches);
  // The whole object is compared, so an extra key, such as an environment on a worktree launch,
  // fails as well.
  EXPECT_EQ(launches[0]["launchConfig"], base::Json({{"location", "worktree"}, {"branch", branch}, {"base_branch", "main"}}));
  EXPECT_EQ(launches[1]["launchConfig"], base::Json({{"location", "remote"}, {"environment", "api"}, {"base_branch", "main"}}));
  EXPECT_FALSE(launches[2].contains("launchConfig"));
  for (const char* refused : {"bad..name", "has space"}) EXPECT_EQ(Branches().find(refused), std::string::npos);

  // Remote: the built-in environments then the project's, the default
  // preselected.
  std::vector<std::string> values;
  for (const auto& o : r["envOptions"]) values.push_back(o.value("value", ""));
  // The project's own environments come in tag order here, api before default, unlike the page's
  // rows. The preselected one is therefore not simply the first of them.
  EXPECT_EQ(values, (std::vector<std::string>{"@quon/ubuntu", "@quon/ubuntu-browser", "@quon/ubuntu-desktop", "@quon/ubuntu-vscode", "api", "default"}))
      << r.dump(2);
  EXPECT_EQ(r["envChosen"], "default");
  EXPECT_EQ(r["remoteWhere"], "remote · api");
  EXPECT_TRUE(r.value("localAgain", false));
}

TEST_F(EnvChromium, TheLaunchChooserAndTheEnvironmentsPageWorkByKeyboardAlone) {
  StartGateway(kNoRun);
  StartProgram();
  base::Json r = Drive("envKeyboard");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["tabbedTo"], "new-thread-options");
  // Escape closes the chooser and hands focus back to the button that opened it, so a keyboard
  // user can open it again from there.
  EXPECT_EQ(r["escapeFocus"], "new-thread-options");
  EXPECT_EQ(r["reopenFocus"], "launch-local");
  EXPECT_EQ(r["radio"], "launch-worktree");
  // The order in which Tab visits the worktree fields; moving a field in the chooser changes this
  // list.
  EXPECT_EQ(r["tabs"], base::Json::parse(R"(["launch-base", "launch-task", "launch-suggest", "launch-branch"])")) << r.dump(2);
  EXPECT_EQ(r["reachedBranch"], "launch-branch");
  EXPECT_EQ(r["keyboardWhere"], "worktree · vorlan/keyboard");
  auto launches = Bodies("/api/NewThread");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["launchConfig"]["branch"], "vorlan/keyboard");
  // The page by keys; the question's Escape deleted nothing.
  EXPECT_EQ(r["pageKeys"], base::Json::parse(R"({"toApi": true, "toDelete": true, "back": "environments"})")) << r.dump(2);
  // Checks the calls as well as the file below, so a deletion that was asked for but failed would
  // still be noticed.
  EXPECT_TRUE(Bodies("/api/DeleteEnvironment").empty());
  EXPECT_TRUE(fs::exists(workspace_ / ".vorlan/api.Dockerfile"));
}

}  // namespace
}  // namespace vorlan::frontend::envtest
