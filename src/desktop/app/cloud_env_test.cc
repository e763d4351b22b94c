// The environment operations over real git repositories with `.vorlan`
// fixtures, the account-service fake (images, builds, queue, delete) and
// the builder's log stream on its same-port WebSocket route, driven through
// the local API's route table and the bound methods of the real App. The
// plain rules' cases are in desktop/cloudenv.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/testing/scripted_model.h"
#include "base/gostr.h"
#include "context/context.h"
#include "desktop/records/api_ops.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "desktop/cloudenv/cloud_env.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/app/git_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "http/cloud_records.h"
#include "testing/http_server.h"
#include "testing/responses_fake.h"
#include "testing/ws_server.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::vorlan::testing::Reply;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;

// A file that cannot be opened reads as an empty string, so a missing fixture shows up in the
// caller's parse or comparison.
std::string EnvReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders and replaces an existing file. The temporary stream is closed at
// the end of the statement, so the text is on disk when this returns.
void EnvWriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string EnvTestdata(const std::string& name) {
  return EnvReadFile(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/" + name);
}

// ---- The application over the fakes ----

class CloudEnvRig : public ::testing::Test {
 protected:
  // The data directory, the git settings and the account fake's address are all in place before
  // NewApp runs, so the App works on the temporary home from the start.
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    // Commits need an identity, and a private global config keeps the developer's own git settings
    // out of the results.
    EnvWriteFile(home_.Dir() + "/gitconfig", "[user]\n\tname = t\n\temail = t@example.com\n");
    // The old values are read before they are overwritten below. An empty optional records that
    // the variable was not set, which differs from being set to an empty string.
    for (const char* n : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"}) {
      const char* v = std::getenv(n);
      savedEnv_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("GIT_CONFIG_GLOBAL", (home_.Dir() + "/gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ASSERT_TRUE(account_.Start().has_value());
    // The fake has to be running first, because its address goes into the config.
    home_.ConfigToml("[api]\nbase_url = \"" + account_.url() + "\"\n");
    repo_ = home_.Workspace() + "/web";
    fs::create_directories(repo_);
    TestGit(repo_, {"init", "-q", "-b", "main"});
    // Git cannot resolve HEAD in a repository without commits, and the commit tests need the
    // branch name.
    TestGit(repo_, {"commit", "-q", "--allow-empty", "-m", "init"});
    // A standing reply, because many calls in one test resolve the project again. Its team and
    // name lead to the /team/acme/projects/web paths used by the tests.
    account_.Route("GET", "/cli/projects/detect")
        .Always(Reply::Json(200, base::ParseJSON(R"([{"id":"p1","name":"web","teamSlug":"acme"}])").value()));
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    // The recording shell stands in for the window; the events and log lines that the tests
    // inspect are read back from it.
    app_->AttachWindowRuntime(shell_, nullptr);
    registerAppRoutes(*app_, table_);
  }
  void TearDown() override {
    // The App goes first, while the temporary settings are still in force, so nothing it does on
    // the way out sees the developer's environment.
    app_.reset();
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
    for (const auto& [n, v] : savedEnv_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  // Not part of SetUp: a test that leaves this out runs signed out, with the remote side
  // unavailable. The team slug matches the one in the detected project.
  void SignIn() { home_.AuthJSON(R"({"token": "tok-e", "user_id": "u1", "team_id": "t1", "team_slug": "acme"})"); }
  // Registers the folder and returns its id. A failure is recorded and gives an empty id, so the
  // calling test goes on and fails at its next check.
  std::string Workspace(const std::string& path) {
    auto ws = app_->Workspaces().AddWorkspace(path);
    EXPECT_TRUE(ws.has_value()) << ws.error().Message();
    return ws ? ws->ID : "";
  }
  // POST /api/<name> with a JSON body: the status and the parsed reply.
  std::pair<int, base::Json> Call(const std::string& name, const base::Json& body) {
    // The route table is called directly, without a socket, so the handler's work is done when
    // Serve returns.
    ApiRequest req;
    req.method = "POST";
    req.path = "/api/" + name;
    req.body = body.dump();
    ApiResponse resp;
    table_.Serve(req, resp);
    auto parsed = base::ParseJSON(resp.body);
    // A body that is not JSON is recorded as a failure and returned as a null value with the
    // status.
    EXPECT_TRUE(parsed.has_value()) << resp.body;
    return {resp.status, parsed ? *parsed : base::Json()};
  }
  // The names come in the order of emission, so an operation that calls another bound one shows
  // the inner name before its own.
  std::vector<std::string> CallResults() {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events()) {
      if (e.name == events::kCallResult) out.push_back(e.payload["call_id"].get<std::string>());
    }
    return out;
  }
  // A snapshot of the events so far. Streams emit from their own tasks, so tests wait with
  // Eventually before comparing it.
  std::vector<base::Json> BuildLogEvents() {
    std::vector<base::Json> out;
    for (const auto& e : shell_->Events()) {
      if (e.name == events::kEnvironmentBuildLog) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<testing::Request> RequestsTo(const std::string& method, const std::string& prefix) {
    std::vector<testing::Request> out;
    for (const auto& r : account_.Requests()) {
      // Matches at position 0 only, which makes this a prefix test:
      // "/team/acme/projects/web/images/api" also finds the requests to its "/builds" path.
      if (r.method == method && r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  // Pushes one reply for the image list; a test that lists again has to set up another.
  void Images(const std::string& json) {
    account_.Route("GET", "/team/acme/projects/web/images").Push(Reply::Json(200, base::ParseJSON(json).value()));
  }
  static Reply NotFound() { return Reply::Text(404, "image not found"); }
  std::string Vorlan() const { return repo_ + "/.vorlan"; }

  agent::FakeHome home_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
  testing::HttpServer account_;
  std::string repo_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  RouteTable table_;
};

// The fixture mixes the awkward cases: two files that could both define the default environment, a
// directory named like a Dockerfile, and images both with and without a local definition. The
// golden file holds the whole expected answer.
TEST_F(CloudEnvRig, ListMergesLocalDefinitionsWithImages) {
  SignIn();
  EnvWriteFile(Vorlan() + "/Dockerfile", "FROM ubuntu:latest\nRUN echo default\n");
  EnvWriteFile(Vorlan() + "/default.Dockerfile", "FROM slim:latest\n");
  EnvWriteFile(Vorlan() + "/web.Dockerfile", "FROM slim:latest\nRUN make web\n");
  EnvWriteFile(Vorlan() + "/defaults.json", R"({"defaultEnvironment":"web","environmentSizes":{"web":"l"}})");
  fs::create_directories(Vorlan() + "/x.Dockerfile");
  // The tags differ in letter case and are out of order, one status has spaces around it, and the
  // last two images carry only an id and a tag.
  Images(R"([{"id":"i1","tag":"Default","status":" ready ","createdAt":"c1","updatedAt":"u1"},
             {"id":"i2","tag":"api","status":"building"},{"id":"i3","tag":"B"},{"id":"i4","tag":"a"}])");
  const std::string ws = Workspace(repo_);
  auto [status, got] = Call("ListEnvironments", {{"workspaceID", ws}});
  ASSERT_EQ(status, 200) << got.dump();
  std::string golden = EnvTestdata("cloud_env_list_golden.json");
  // The repository path and the workspace id change with each run, so the golden file holds
  // placeholders for them. The inner loop replaces until none is found, and it ends only because
  // neither value contains its own placeholder.
  for (auto [from, to] : {std::pair<std::string, std::string>{"$REPO", repo_}, {"$WS", ws}}) {
    for (size_t at; (at = golden.find(from)) != std::string::npos;) golden.replace(at, from.size(), to);
  }
  EXPECT_EQ(got, base::ParseJSON(golden).value()) << got.dump(2);
  EXPECT_EQ(CallResults(), std::vector<std::string>{"ListEnvironments"});
}

TEST_F(CloudEnvRig, ListWithoutRemoteOrWithAFailingListKeepsTheLocalRows) {
  // No `.vorlan`, signed out: nothing at all.
  const std::string ws = Workspace(repo_);
  auto [s1, none] = Call("ListEnvironments", {{"workspaceID", ws}});
  ASSERT_EQ(s1, 200);
  // The window gets an empty array here, not null or a missing key.
  EXPECT_EQ(none["environments"], base::Json::array());
  EXPECT_EQ(none["remote_available"], false);
  // Being signed out is a normal state, shown by remote_available alone; remote_error is kept for
  // a request that was tried and failed.
  EXPECT_FALSE(none.contains("remote_error"));
  EXPECT_TRUE(RequestsTo("GET", "/team/").empty());

  // Signed in, the list fails: the local default row plus remote_error.
  SignIn();
  EnvWriteFile(Vorlan() + "/defaults.json", "{}");
  account_.Route("GET", "/team/acme/projects/web/images").Push(Reply::Text(500, "boom"));
  auto [s2, partial] = Call("ListEnvironments", {{"workspaceID", ws}});
  ASSERT_EQ(s2, 200) << partial.dump();
  EXPECT_EQ(partial["remote_available"], true);
  EXPECT_EQ(partial["remote_error"], "API error (status 500): boom");
  // The defaults file is an empty object, yet its presence is enough for a default row with
  // has_local_size_config set, while has_local_dockerfile stays false.
  ASSERT_EQ(partial["environments"].size(), 1u);
  EXPECT_EQ(partial["environments"][0]["tag"], "default");
  EXPECT_EQ(partial["environments"][0]["has_local_size_config"], true);
  EXPECT_EQ(partial["environments"][0]["has_local_dockerfile"], false);

  // An unknown workspace fails the call, with its call result.
  auto [s3, err] = Call("ListEnvironments", {{"workspaceID", "ws_nope"}});
  EXPECT_EQ(s3, 500);
  EXPECT_EQ(err, base::Json({{"error", "workspace \"ws_nope\" not found"}}));
}

// Follows one tag through its details, its size recommendation and a saved size. The replies are
// queued one by one, so each block sets up those its own calls will use.
TEST_F(CloudEnvRig, DetailsAndSizes) {
  SignIn();
  const std::string ws = Workspace(repo_);
  EnvWriteFile(Vorlan() + "/api.Dockerfile", "FROM slim:latest\nRUN go build\n");
  // A local definition and a service that knows nothing: no error.
  account_.Route("GET", "/team/acme/projects/web/images/api").Push(NotFound());
  account_.Route("GET", "/team/acme/projects/web/images/api/builds").Push(NotFound());
  auto d = app_->Environments().GetDetails(ws, "api");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  auto dj = ToJSON(*d);
  EXPECT_EQ(dj["has_remote"], false);
  EXPECT_FALSE(dj.contains("remote_error"));
  // The base image is the FROM line without its ":latest" suffix, so "FROM slim:latest" gives
  // "slim". The content keeps that line but loses the file's trailing newline.
  EXPECT_EQ(dj["base_image"], "slim");
  EXPECT_EQ(dj["dockerfile_display_path"], ".vorlan/api.Dockerfile");
  EXPECT_EQ(dj["dockerfile_content"], "FROM slim:latest\nRUN go build");
  EXPECT_FALSE(dj.contains("environment_size")) << "no defaults file";
  // The summary's own dockerfile_content gives way to the details' one,
  // after dockerfile_display_path.
  std::vector<std::string> keys;
  for (auto it = dj.begin(); it != dj.end(); ++it) keys.push_back(it.key());
  // The key must appear once, and after the display path. Alphabetical order would put
  // dockerfile_content first, so this also pins that the JSON keeps the order in which fields were
  // added.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "dockerfile_content"), 1);
  EXPECT_LT(std::find(keys.begin(), keys.end(), "dockerfile_display_path") - keys.begin(),
            std::find(keys.begin(), keys.end(), "dockerfile_content") - keys.begin());

  // Nothing anywhere.
  account_.Route("GET", "/team/acme/projects/web/images/x").Push(NotFound());
  // The same 404 that was harmless for "api" is the call's error here, because no local definition
  // exists to show instead.
  auto missing = app_->Environments().GetDetails(ws, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "API error (status 404): image not found");
  account_.Route("GET", "/team/acme/projects/web/images/x").Push(Reply::Json(200, base::Json::object()));
  account_.Route("GET", "/team/acme/projects/web/images/x/builds").Push(NotFound());
  // (an image that the service has: found)
  EXPECT_TRUE(app_->Environments().GetDetails(ws, "x").has_value());

  // Recommendations from the first listed build.
  constexpr int64_t kGiB = 1024ll * 1024 * 1024;
  // The first limit is 500 MiB, or 500 * 1024 * 1024 = 524288000 bytes: one byte less gives "xs",
  // the exact value gives "s". In the last row the first build has no size, so there is no
  // recommendation, although the second build has one.
  struct Size {
    std::string builds;
    const char* want;
  } sizes[] = {
      {R"([{"digest":"d1","sizeBytes":524287999},{"digest":"d0","sizeBytes":9}])", "xs"},
      {R"([{"digest":"d1","sizeBytes":524288000}])", "s"},
      {R"([{"digest":"d1","sizeBytes":)" + std::to_string(6 * kGiB) + "}]", "xl"},
      {R"([{"digest":"d1"},{"digest":"d0","sizeBytes":524288000}])", ""},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.builds);
    account_.Route("GET", "/team/acme/projects/web/images/api/builds")
        .Push(Reply::Json(200, base::ParseJSON(s.builds).value()));
    auto r = app_->Environments().GetSizeConfig(ws, "api");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->RecommendedSize, s.want);
    // No size has been saved for the tag, so the size in force stays "m" whatever is recommended.
    EXPECT_EQ(r->EnvironmentSize, "m");
  }

  // Saving through the route: an invalid size fails; a valid one answers
  // the size page, emitting the inner call result first.
  auto [bad_status, bad] = Call("SaveEnvironmentSizeConfig",
                                {{"workspaceID", ws}, {"request", {{"tag", "api"}, {"environmentSize", "xxl"}}}});
  EXPECT_EQ(bad_status, 500);
  EXPECT_EQ(bad, base::Json({{"error", "invalid environmentSize \"xxl\""}}));
  // Saving answers with the size page, which asks for the builds again. This 404 shows that a tag
  // without builds can still be saved.
  account_.Route("GET", "/team/acme/projects/web/images/api/builds").Push(NotFound());
  // Earlier calls have already left results, so the position is kept and only the new ones are
  // compared below.
  auto before = CallResults().size();
  auto [ok_status, ok] = Call("SaveEnvironmentSizeConfig",
                              {{"workspaceID", ws}, {"request", {{"tag", "api"}, {"environmentSize", " l "}}}});
  ASSERT_EQ(ok_status, 200) << ok.dump();
  // The request sent " l ", so the size is trimmed before it is checked and stored.
  EXPECT_EQ(ok["environment_size"], "l");
  EXPECT_EQ(ok["has_local_config"], true);
  auto results = CallResults();
  EXPECT_EQ(std::vector<std::string>(results.begin() + before, results.end()),
            (std::vector<std::string>{"GetEnvironmentSizeConfig", "SaveEnvironmentSizeConfig"}));
}

// Runs signed out throughout, so every answer here comes from the local files.
TEST_F(CloudEnvRig, DefaultsReadFailuresAndLegacyFiles) {
  const std::string ws = Workspace(repo_);
  // Signed out and nothing local: not found, by name.
  auto missing = app_->Environments().GetDetails(ws, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "environment \"x\" not found");
  // A defaults file that does not parse fails no call: the default tag is answered, and the parse
  // error travels in remote_error although its cause is local.
  EnvWriteFile(Vorlan() + "/defaults.json", "{not json");
  auto [s1, bad] = Call("GetDefaultEnvironment", {{"workspaceID", ws}});
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(bad["tag"], "default");
  EXPECT_EQ(bad["is_canonical_default"], true);
  EXPECT_EQ(bad["has_project_default"], false);
  // value() with an empty fallback turns a missing key into a plain failed expectation instead of
  // an exception.
  EXPECT_NE(bad.value("remote_error", "").find("parse "), std::string::npos) << bad.dump();

  // A legacy size file moves into a new defaults.json on first read.
  fs::remove(Vorlan() + "/defaults.json");
  EnvWriteFile(Vorlan() + "/config.json", R"({"environmentSize":"xl"})");
  // The empty tag means the default environment, which is the one the legacy file's single size
  // applies to.
  auto size = app_->Environments().GetSizeConfig(ws, "");
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  EXPECT_EQ(size->EnvironmentSize, "xl");
  EXPECT_TRUE(fs::exists(Vorlan() + "/defaults.json"));

  // Set and read back; an empty tag stores "default".
  ASSERT_TRUE(app_->Environments().SetDefault(ws, " api ").has_value());
  auto got = app_->Environments().GetDefault(ws);
  ASSERT_TRUE(got.has_value());
  // The tag was set as " api " and comes back trimmed.
  EXPECT_EQ(got->Tag, "api");
  EXPECT_TRUE(got->HasProjectDefault);
  ASSERT_TRUE(app_->Environments().SetDefault(ws, "").has_value());
  // Looks at the raw text, so it also depends on the file being written with a space after the
  // colon.
  EXPECT_NE(EnvReadFile(Vorlan() + "/defaults.json").find("\"defaultEnvironment\": \"default\""), std::string::npos)
      << EnvReadFile(Vorlan() + "/defaults.json");
}

// Each queued build changes the state for the next: the first writes api.Dockerfile, the second
// reads its content from there, and the third finds the folder replaced by a link.
TEST_F(CloudEnvRig, QueueBuildSendsTheBodyAndWritesTheDockerfile) {
  SignIn();
  const std::string ws = Workspace(repo_);
  // The spaces at both ends are there to be trimmed: the context below returns the content as
  // "FROM slim:latest\nRUN a".
  EnvWriteFile(Vorlan() + "/Dockerfile", "  FROM slim:latest\nRUN a  \n");
  auto [cs, context] = Call("GetEnvironmentAutoGenerateContext", {{"workspaceID", ws}});
  ASSERT_EQ(cs, 200) << context.dump();
  // Comparing the whole object also catches a key that should not be there.
  EXPECT_EQ(context, base::Json({{"workspace_id", ws},
                                 {"workspace_path", repo_},
                                 {"repo_root", repo_},
                                 {"default_dockerfile_path", Vorlan() + "/Dockerfile"},
                                 {"default_dockerfile_display_path", ".vorlan/Dockerfile"},
                                 {"default_dockerfile_exists", true},
                                 {"default_dockerfile_content", "FROM slim:latest\nRUN a"},
                                 {"remote_available", true},
                                 {"detected_project_id", "p1"},
                                 {"detected_project_name", "web"},
                                 {"detected_project_team_slug", "acme"}}));
  // The image already has the keys A, B and C, while the request gives a value for A, only the
  // name of B, and nothing for C. The golden body shows the patch that results from these three
  // cases.
  account_.Route("GET", "/team/acme/projects/web/images/api")
      .Push(Reply::Json(200, base::ParseJSON(R"({"id":"i2","tag":"api","secretKeys":["A","B","C"]})").value()));
  account_.Route("POST", "/team/acme/projects/web/images")
      .Push(Reply::Json(200, base::ParseJSON(R"({"buildId":" b-1 "})").value()));
  auto [status, got] = Call("QueueEnvironmentBuild",
                            {{"workspaceID", ws},
                             {"request",
                              {{"tag", "api"},
                               {"dockerfileContent", "FROM slim:latest\nRUN make"},
                               {"secretsText", "A=1\nB"}}}});
  ASSERT_EQ(status, 200) << got.dump();
  // The service answered " b-1 " with spaces, and the id is trimmed before it is returned.
  EXPECT_EQ(got["build_id"], "b-1");
  // The request named no base image, so it was taken from the FROM line of the content.
  EXPECT_EQ(got["base_image"], "slim");
  EXPECT_EQ(got["dockerfile_path"], Vorlan() + "/api.Dockerfile");
  EXPECT_FALSE(got.contains("local_write_warning"));
  // The request's content had no final newline; the file gets one.
  EXPECT_EQ(EnvReadFile(Vorlan() + "/api.Dockerfile"), "FROM slim:latest\nRUN make\n");
  auto posts = RequestsTo("POST", "/team/acme/projects/web/images");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(base::ParseJSON(posts[0].body).value(),
            base::ParseJSON(EnvTestdata("cloud_env_queue_build_golden.json")).value());

  // No secrets asked for: no image read and no "secrets" key.
  account_.Route("POST", "/team/acme/projects/web/images")
      .Push(Reply::Json(200, base::ParseJSON(R"({"buildId":"b-2"})").value()));
  // No content is given, so it comes from the api.Dockerfile saved by the first build. Its "FROM
  // slim:latest" line is dropped and the chosen base image is sent in its place, which leaves "RUN
  // make" as the body.
  ASSERT_TRUE(app_->Environments().QueueBuild(ws, {.Tag = "api", .BaseImage = "ubuntu"}).has_value());
  posts = RequestsTo("POST", "/team/acme/projects/web/images");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(base::ParseJSON(posts[1].body).value(),
            base::ParseJSON(R"({"tag":"api","baseImage":"ubuntu","dockerfileContent":"RUN make"})").value());
  // Still the single read made by the first build, so the second one did not ask for the image.
  EXPECT_EQ(RequestsTo("GET", "/team/acme/projects/web/images/api").size(), 1u);

  // An unwritable `.vorlan` (it leads out of the repository): the build
  // still goes out, with a warning.
  const std::string outside = home_.Dir() + "/outside";
  fs::create_directories(outside);
  fs::remove_all(Vorlan());
  // The link keeps the name `.vorlan` but points beside the repository, so a write that followed
  // it would leave a file in the outside folder.
  fs::create_directory_symlink(outside, Vorlan());
  account_.Route("POST", "/team/acme/projects/web/images")
      .Push(Reply::Json(200, base::ParseJSON(R"({"buildId":"b-3"})").value()));
  auto warned = app_->Environments().QueueBuild(ws, {.Tag = "api", .BaseImage = "ubuntu", .DockerfileContent = "RUN x"});
  ASSERT_TRUE(warned.has_value()) << warned.error().Message();
  EXPECT_EQ(warned->BuildID, "b-3");
  // Only the fixed start of the warning is compared, since the rest is the text of the underlying
  // error.
  EXPECT_EQ(warned->LocalWriteWarning.rfind("could not save dockerfile locally: ", 0), 0u) << warned->LocalWriteWarning;
  EXPECT_TRUE(fs::is_empty(outside));

  // Signed out: the remote side's reason.
  fs::remove(home_.vorlanDir() + "/auth.json");
  auto unavailable = app_->Environments().QueueBuild(ws, {.Tag = "api"});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Message(), "remote environments unavailable: missing auth token");
}

// Covers the choice of sides: with neither flag both the remote image and the local files are
// deleted, while naming one side leaves the other alone.
TEST_F(CloudEnvRig, DeleteFlagsAndRemoteFailures) {
  SignIn();
  const std::string ws = Workspace(repo_);
  EnvWriteFile(Vorlan() + "/api.Dockerfile", "RUN x\n");
  // A second tag keeps the file from becoming empty once the entry for "api" is removed.
  EnvWriteFile(Vorlan() + "/defaults.json", R"({"environmentSizes":{"api":"l","web":"s"}})");
  account_.Route("DELETE", "/team/acme/projects/web/images/api").Push(Reply::Status(204));
  auto [s1, both] = Call("DeleteEnvironment", {{"workspaceID", ws}, {"request", {{"tag", "api"}}}});
  ASSERT_EQ(s1, 200) << both.dump();
  EXPECT_EQ(both["deleted_remote"], true);
  EXPECT_EQ(both["deleted_local_dockerfile"], true);
  EXPECT_EQ(both["deleted_local_size_config"], true);
  EXPECT_FALSE(fs::exists(Vorlan() + "/api.Dockerfile"));
  // The quoted name is searched in the raw file, so it would be found as a size entry or as the
  // default environment.
  EXPECT_EQ(EnvReadFile(Vorlan() + "/defaults.json").find("\"api\""), std::string::npos);

  // A remote-only tag and a failing DELETE: with both sides the defaults
  // write still counts as a local deletion, so the call answers.
  account_.Route("DELETE", "/team/acme/projects/web/images/ghost").Push(Reply::Text(500, "down"));
  auto [s2, partial] = Call("DeleteEnvironment", {{"workspaceID", ws}, {"request", {{"tag", "ghost"}}}});
  ASSERT_EQ(s2, 200) << partial.dump();
  // "ghost" has no entry in the defaults file, so this flag tells that the local side was handled,
  // not that an entry was found.
  EXPECT_EQ(partial["deleted_local_size_config"], true);
  EXPECT_EQ(partial["deleted_local_dockerfile"], false);
  EXPECT_EQ(partial["remote_error"], "API error (status 500): down");
  // The remote flag alone: the failure is the call's.
  account_.Route("DELETE", "/team/acme/projects/web/images/ghost").Push(Reply::Text(500, "down"));
  auto [s3, failed] =
      Call("DeleteEnvironment", {{"workspaceID", ws}, {"request", {{"tag", "ghost"}, {"deleteRemote", true}}}});
  EXPECT_EQ(s3, 500);
  EXPECT_EQ(failed["error"], "API error (status 500): down");
  // Already gone.
  account_.Route("DELETE", "/team/acme/projects/web/images/old").Push(NotFound());
  // A 404 on delete counts as success, because the image is gone either way; the result only notes
  // that it was gone before.
  auto gone = app_->Environments().Delete(ws, "old", true, std::nullopt);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->RemoteAlreadyDeleted);

  // Tags that would leave their path segment send nothing; a slash is
  // escaped within the segment.
  const auto deletes = RequestsTo("DELETE", "/").size();
  for (const char* t : {"..", " . "}) {
    auto r = app_->Environments().Delete(ws, t, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value()) << t;
    // The message quotes the tag after trimming, so " . " is reported as ".".
    EXPECT_EQ(r.error().Message(), fmt::format("invalid environment tag {}", base::GoQuote(base::TrimSpace(t))));
  }
  EXPECT_EQ(RequestsTo("DELETE", "/").size(), deletes);
  account_.Route("DELETE", "/team/acme/projects/web/images/a%2F..").Push(Reply::Status(204));
  // "a/.." contains dots too but is accepted: with its slash sent as %2F it stays one path
  // segment, which cannot climb to another path.
  auto slash = app_->Environments().Delete(ws, "a/..", true, false);
  ASSERT_TRUE(slash.has_value()) << slash.error().Message();
  EXPECT_TRUE(slash->DeletedRemote);
}

// ---- Build-log streams ----

WsMessage EnvFrame(const std::string& json) { return WsMessage::Text(json); }

// Follows a whole stream from the queue call to the last event, and checks the order of events,
// their exact fields and the removal from the registry.
TEST_F(CloudEnvRig, BuildLogStreamsRelayFramesAndEndOnce) {
  SignIn();
  const std::string ws = Workspace(repo_);
  auto builder = account_.WebSocket("/builder");
  // The script is in place before the build is queued, because the stream connects as part of that
  // call. Its four frames give three events: the blank status is dropped, and the "end" frame
  // appears as the final event.
  builder.Push(WsScript().Greet({EnvFrame(R"({"event":"output","data":"step 1"})"),
                                 EnvFrame(R"({"event":"status","data":"pushing"})"),
                                 EnvFrame(R"({"event":"status","data":"   "})"), EnvFrame(R"({"event":"end"})")}));
  // QueueEnvironmentBuild with followLogs starts the stream first.
  account_.Route("POST", "/team/acme/projects/web/images")
      .Push(Reply::Json(200, base::ParseJSON(R"({"buildId":"b-1"})").value()));
  auto queued = app_->Environments().QueueBuild(ws, {.Tag = "api", .BaseImage = "slim", .FollowLogs = true});
  ASSERT_TRUE(queued.has_value()) << queued.error().Message();
  const std::string id = queued->LogStreamID;
  EXPECT_EQ(id.rfind("env-build-log-", 0), 0u);
  // The prefix has 14 characters and the random token 10, which makes 24.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(CallResults(), (std::vector<std::string>{"StartEnvironmentBuildLogs", "QueueEnvironmentBuild"}));
  // The queue call returns while the stream is still running in its own task, so the events have
  // to be waited for.
  ASSERT_TRUE(Eventually([&] { return BuildLogEvents().size() == 3; }, 10s));
  auto evs = BuildLogEvents();
  // The fields that identify the stream are the same in each event; only the ones added below
  // differ.
  auto common = [&](const char* kind) {
    return base::Json{{"stream_id", id}, {"workspace_id", ws}, {"tag", "api"}, {"canonical_tag", "api"}, {"kind", kind}};
  };
  auto out = common("output");
  out["line"] = "step 1";
  auto st = common("status");
  st["status"] = "pushing";
  auto end = common("end");
  end["done"] = true;
  // Whole objects are compared, so an output event must have no status, a status event no line,
  // and only the last event carries "done".
  EXPECT_EQ(evs, (std::vector<base::Json>{out, st, end}));
  // No waiting is needed: the stream leaves the registry before its last event is emitted, and
  // that event has been seen.
  EXPECT_EQ(app_->Environments().BuildLogStreamCount(), 0u);
  auto conns = builder.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0].handshake.target.find("tag=api"), std::string::npos) << conns[0].handshake.target;
}

// Goes through the other ways a stream can finish: a lost connection, a stop by id, and the
// shut-down of the application.
TEST_F(CloudEnvRig, BuildLogStreamsEndWithErrorOrCancelled) {
  SignIn();
  const std::string ws = Workspace(repo_);
  auto builder = account_.WebSocket("/builder");
  // Finds the closing event of one stream. The id has to be compared because events of all the
  // streams in this test are recorded together.
  auto last = [&](const std::string& id) -> std::optional<base::Json> {
    for (const auto& e : BuildLogEvents()) {
      if (e["stream_id"] == id && e.value("done", false)) return e;
    }
    return std::nullopt;
  };
  // A dropped connection.
  builder.Push(WsScript().Greet({EnvFrame(R"({"event":"output","data":"x"})")}).Drop());
  auto dropped = app_->Environments().StartBuildLogs(ws, "api");
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Message();
  ASSERT_TRUE(Eventually([&] { return last(dropped->StreamID).has_value(); }, 10s));
  EXPECT_EQ((*last(dropped->StreamID))["kind"], "error");
  EXPECT_FALSE((*last(dropped->StreamID)).value("error", "").empty());

  // Stop: "cancelled" without an error; unknown ids are fine, blank ones not.
  builder.Push(WsScript().Greet({EnvFrame(R"({"event":"output","data":"waiting"})")}));
  auto held = app_->Environments().StartBuildLogs(ws, "");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Tag, "default");
  // Waiting for the first relayed line makes sure that the stop reaches a connected stream and not
  // one that is still starting.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : BuildLogEvents()) {
      if (e["stream_id"] == held->StreamID) return true;
    }
    return false;
  }, 10s));
  auto [s1, ok] = Call("StopEnvironmentBuildLogs", {{"streamID", held->StreamID}});
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(ok, base::Json({{"ok", true}}));
  ASSERT_TRUE(Eventually([&] { return last(held->StreamID).has_value(); }, 10s));
  auto cancelled = *last(held->StreamID);
  EXPECT_EQ(cancelled["kind"], "cancelled");
  // Stopping is the user's own choice, so the closing event has no error text to show.
  EXPECT_FALSE(cancelled.contains("error"));
  // A stream may end just before its stop arrives, so an id that is not registered is not an
  // error.
  EXPECT_TRUE(app_->Environments().StopBuildLogs("env-build-log-unknown").has_value());
  auto [s2, blank] = Call("StopEnvironmentBuildLogs", {{"streamID", "  "}});
  EXPECT_EQ(s2, 500);
  EXPECT_EQ(blank, base::Json({{"error", "stream id is required"}}));

  // Shut-down cancels every stream and empties the registry at once; the
  // quitting application emits nothing more.
  builder.Push(WsScript().Greet({EnvFrame(R"({"event":"output","data":"a"})")}));
  builder.Push(WsScript().Greet({EnvFrame(R"({"event":"output","data":"b"})")}));
  ASSERT_TRUE(app_->Environments().StartBuildLogs(ws, "one").has_value());
  ASSERT_TRUE(app_->Environments().StartBuildLogs(ws, "two").has_value());
  // The count covers the whole test: the dropped stream, the stopped one, and the two just
  // started.
  ASSERT_TRUE(builder.WaitForConnections(4, 10s));
  (void)app_->Lifecycle().ServiceShutdown();
  // Checked without waiting, because stop-all empties the registry itself instead of leaving that
  // to the stream tasks.
  EXPECT_EQ(app_->Environments().BuildLogStreamCount(), 0u);
  // The tasks end on their own time after the cancel, so the closing of the connections is waited
  // for. Again the four include the two earlier ones.
  EXPECT_TRUE(builder.WaitForEnded(4, 10s)) << "the streams' connections close";
}

// ---- Auto-generate ----

class AutoGenerateRunner : public RecordingRunner {
 public:
  // Each setter notes its name and argument as one string, so a test can compare the order of
  // calls across different setters.
  void SetMode(const bridge::Mode& m) override { Note("SetMode(" + m + ")"); }
  void SetReasoningEffort(const std::string& e) override { Note("SetReasoningEffort(" + e + ")"); }
  void SetSystemPromptID(const std::string& id) override { Note("SetSystemPromptID(" + id + ")"); }
  void SetModel(const std::string& m) override {
    Note("SetModel(" + m + ")");
    // The base class keeps the models that Models() returns, so the call is passed on as well as
    // noted.
    RecordingRunner::SetModel(m);
  }
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so the caller can look at it while the runner may still
    // be noting calls.
    std::lock_guard l(callsMu_);
    return calls_;
  }

 private:
  void Note(std::string s) {
    std::lock_guard l(callsMu_);
    calls_.push_back(std::move(s));
  }
  std::mutex callsMu_;
  std::vector<std::string> calls_;
};

// Replaces the creation of the thread's runtime, so the test sees what is set on the runner and
// the prompt it is started with, without a model being run.
TEST_F(CloudEnvRig, AutoGenerateStartsALocalThreadWithTheImageProfile) {
  const std::string ws = Workspace(repo_);
  auto runner = std::make_shared<AutoGenerateRunner>();
  // Keeps the runtime built in the hook, so its profile and its secrets can be checked after the
  // call has returned.
  std::shared_ptr<threadRuntime> made;
  // The hook fills in just the fields needed here and stores the profile it was given, which is
  // how the test learns what auto-generate asked for.
  app_->Runtimes().createThreadRuntime =
      [&](const std::string& w, const std::string& folder, const std::string&,
          const threadProfile& profile) -> base::Result<std::shared_ptr<threadRuntime>> {
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = "desktop_autogen00001";
    rt->workspaceID = w;
    rt->workspacePath = folder;
    rt->runner = runner;
    rt->appContext = context::NewContext();
    rt->profile = profile;
    made = rt;
    return rt;
  };
  // There is no real agent behind the runner, so the event loop is replaced by nothing.
  app_->Runtimes().startEventLoopForRuntime = [](const std::shared_ptr<threadRuntime>&) {};
  auto [status, got] = Call("StartEnvironmentAutoGenerate",
                            {{"workspaceID", ws},
                             {"request", {{"tag", "api"}, {"secretsText", "A=1\nB=2"}, {"customInstructions", "Only Go 1.22."}}}});
  ASSERT_EQ(status, 200) << got.dump();
  EXPECT_EQ(got["thread_id"], "desktop_autogen00001");
  EXPECT_EQ(got["canonical_tag"], "api");
  EXPECT_EQ(got["dockerfile_display_path"], ".vorlan/api.Dockerfile");
  EXPECT_EQ(got["default_dockerfile_existed"], false);
  // The expected prompt is kept as a text file and trimmed, so a newline at its end does not
  // matter.
  EXPECT_EQ(got["prompt"], base::TrimSpace(EnvReadFile(std::string(VORLAN_CLOUDENV_TESTDATA) + "/cloud_env_prompt_api.txt")));
  // The custom instructions follow the title on a line of their own; the default environment
  // further down has none and shows the title alone.
  EXPECT_EQ(got["display_prompt"], "Auto generate environment api (.vorlan/api.Dockerfile)\nOnly Go 1.22.");
  // The model is chosen by the application, so the test takes whatever was set first and only
  // requires that it is not empty.
  const std::string model = runner->Models().at(0);
  EXPECT_FALSE(model.empty());
  // The four setters in this order, before the prompt's own launch
  // settings reach the runner.
  auto calls = runner->Calls();
  // Starting the prompt may set the same things again, so at least four calls are required and
  // only the first four are compared.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"SetMode(auto)", "SetReasoningEffort(xhigh)",
                                      "SetSystemPromptID(vxAutoGenerateImage)", "SetModel(" + model + ")"}));
  auto starts = runner->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, got["prompt"].get<std::string>());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->profile.Mode, "auto");
  EXPECT_EQ(made->profile.SystemPromptID, "vxAutoGenerateImage");
  EXPECT_EQ(made->profile.LaunchConfig.Location, "local");
  // The values reach the thread's tools, never the window.
  EXPECT_EQ(made->appContext->ProvidedSecret("A"), "1");
  EXPECT_EQ(made->appContext->ProvidedSecret("B"), "2");
  // All recorded events are searched, not just those of this call, since a value could also slip
  // out through a thread or prompt event.
  for (const auto& e : shell_->Events()) {
    const std::string text = e.payload.dump();
    EXPECT_EQ(text.find("A=1"), std::string::npos) << e.name;
    EXPECT_EQ(text.find("B=2"), std::string::npos) << e.name;
  }
  for (const auto& l : shell_->Logs()) EXPECT_EQ(l.message.find("A=1"), std::string::npos) << l.message;

  // The default environment, through the bound method.
  auto bound = serviceBindings(*app_);
  // The bound method takes its arguments by position: workspace, tag, secrets text and custom
  // instructions. " Default " is trimmed and lower-cased to "default".
  auto def = callBound(bound, "StartEnvironmentAutoGenerate", base::Json::array({ws, " Default ", "", ""}));
  ASSERT_TRUE(def.has_value()) << def.error().Message();
  EXPECT_EQ((*def)["tag"], "default");
  EXPECT_EQ((*def)["prompt"], base::TrimSpace(EnvReadFile(std::string(VORLAN_CLOUDENV_TESTDATA) + "/cloud_env_prompt_default.txt")));
  EXPECT_EQ((*def)["display_prompt"], "Auto generate default environment (.vorlan/Dockerfile)");
}

// One run of the real local runtime: the prompt reaches the model, the
// secret values do not.
TEST_F(CloudEnvRig, AutoGenerateRunsOnTheLocalRuntime) {
  SignIn();
  testing::ResponsesFake gateway{[](const std::string&) {}};
  ASSERT_TRUE(gateway.Start().has_value());
  // Saved by hand because the fixture restores only the git variables.
  const char* saved = std::getenv("VORLAN_DESKTOP_INFERENCE");
  std::optional<std::string> saved_inference = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("VORLAN_DESKTOP_INFERENCE", gateway.base_url().c_str(), 1);
  // These hooks shape the agent that the runtime will build, so they are set before the thread is
  // started.
  app_->Runtimes().localAgentOptions.push_back(agent::WithSkipMCP(true));
  app_->Runtimes().localAgentPrepare = [](agent::Agent& a) {
    agent::AgentTestPeer::QuietForTests(a);
  };
  // The reply is queued ahead of the start, since the agent asks the fake model as soon as it
  // runs.
  agent::testing::ScriptedReply("resp_1").Text("Looking at the repository.").PushTo(gateway);
  const std::string ws = Workspace(repo_);
  auto got = app_->Environments().StartAutoGenerate(ws, "api", "TOKEN=s3cr3t-value", "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The run goes on after StartAutoGenerate returns, so its end is recognised by the finished
  // event.
  auto finished = [&] {
    for (const auto& e : shell_->Events()) {
      if (e.name == "agent:finished") return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(finished, 30s));
  auto bodies = gateway.Bodies();
  ASSERT_FALSE(bodies.empty());
  const std::string sent = bodies[0].dump();
  // In the dumped request the quotes around api are escaped, so the expected sentence is dumped in
  // the same way. substr(1, size - 2) then removes the outer quotes that dump() adds.
  const std::string escaped = base::Json("Create or update the environment tagged \"api\".").dump();
  EXPECT_NE(sent.find(escaped.substr(1, escaped.size() - 2)), std::string::npos);
  // The model is told the name TOKEN but not its value. The double backslash matches the newline
  // as it appears in dumped JSON.
  EXPECT_NE(sent.find("The user already provided these secrets:\\nTOKEN"), std::string::npos);
  for (const auto& b : bodies) EXPECT_EQ(b.dump().find("s3cr3t-value"), std::string::npos);
  for (const auto& e : shell_->Events()) EXPECT_EQ(e.payload.dump().find("s3cr3t-value"), std::string::npos) << e.name;
  {
    // The runtime map is shared with the application's own threads, so it is read under its lock.
    std::shared_lock lock(app_->desktopState.mu);
    auto rt = app_->desktopState.runtimes->at(got->ThreadID);
    EXPECT_EQ(rt->appContext->ProvidedSecret("TOKEN"), "s3cr3t-value");
  }
  // The lambda copies the runtimes out and clears the map under the lock. The lock is released
  // when it returns, so closing, which ends a live agent, happens without desktopState.mu held.
  for (const auto& rt : [&] {
         std::vector<std::shared_ptr<threadRuntime>> all;
         std::unique_lock lock(app_->desktopState.mu);
         for (auto& [id, r] : *app_->desktopState.runtimes) all.push_back(r);
         app_->desktopState.runtimes->clear();
         return all;
       }()) {
    app_->Runtimes().closeThreadRuntime(rt);
  }
  // Restored only after the runtimes are closed, so they see the fake's address for as long as
  // they live.
  if (saved_inference) ::setenv("VORLAN_DESKTOP_INFERENCE", saved_inference->c_str(), 1);
  else ::unsetenv("VORLAN_DESKTOP_INFERENCE");
}

// ---- Commit and build ----

TEST_F(CloudEnvRig, CommitAndBuildCommitsOnlyTheEnvironmentFolder) {
  SignIn();
  const std::string ws = Workspace(repo_);
  // A file of the user's own is staged beforehand; it must neither get into the environment's
  // commit nor lose its place in the index.
  EnvWriteFile(repo_ + "/other.txt", "mine\n");
  TestGit(repo_, {"add", "other.txt"});
  // A standing reply, because this test queues more than one build.
  account_.Route("POST", "/team/acme/projects/web/images")
      .Always(Reply::Json(200, base::ParseJSON(R"({"buildId":"b-c"})").value()));
  base::Json req = {{"workspaceID", ws},
                    {"request", {{"tag", "ubuntu"}, {"dockerfileContent", "FROM ubuntu-desktop:latest\nRUN make"}}}};
  auto [status, got] = Call("CommitAndBuildEnvironment", req);
  ASSERT_EQ(status, 200) << got.dump();
  EXPECT_EQ(got["branch_name"], "main");
  EXPECT_EQ(got["commit_success"], true);
  // The repository has no remote to push to. The commit and the build succeed all the same, so a
  // failed push does not stop the rest.
  EXPECT_EQ(got["push_success"], false);
  // The tag is "ubuntu" but the base image is "ubuntu-desktop", which shows that it is read from
  // the FROM line and not guessed from the tag.
  EXPECT_EQ(got["build_result"]["base_image"], "ubuntu-desktop");
  EXPECT_EQ(got["build_result"]["build_id"], "b-c");
  EXPECT_EQ(CallResults(), (std::vector<std::string>{"QueueEnvironmentBuild", "CommitAndBuildEnvironment"}));
  // The format prints only the subject, followed by the files of the commit. defaults.json is
  // among them although the request sets no default, and other.txt is not.
  EXPECT_EQ(TestGit(repo_, {"show", "--name-only", "--format=%s", "HEAD"}),
            "chore: update environment ubuntu configuration\n\n.vorlan/defaults.json\n.vorlan/ubuntu.Dockerfile");
  EXPECT_EQ(TestGit(repo_, {"diff", "--cached", "--name-only"}), "other.txt") << "still staged";
  EXPECT_EQ(EnvReadFile(Vorlan() + "/ubuntu.Dockerfile"), "FROM ubuntu-desktop:latest\nRUN make\n");

  // Again with nothing new: the commit fails, the build still goes out.
  auto [s2, again] = Call("CommitAndBuildEnvironment", req);
  ASSERT_EQ(s2, 200) << again.dump();
  // The same request writes the same files, so git has nothing to commit and exits with an error.
  // That is reported beside the build result instead of ending the call.
  EXPECT_EQ(again["commit_success"], false);
  EXPECT_EQ(again["commit_error"].get<std::string>().rfind("git commit failed: git commit -m", 0), 0u)
      << again["commit_error"];
  EXPECT_TRUE(again.contains("build_result"));

  // A chosen base image replaces the first line.
  auto slim = app_->Environments().CommitAndBuild(
      ws, {.Tag = "s", .BaseImage = "slim", .DockerfileContent = "FROM ubuntu-desktop:latest\nRUN make"});
  ASSERT_TRUE(slim.has_value()) << slim.error().Message();
  // The chosen base replaces "FROM ubuntu-desktop:latest" with "FROM slim:latest" and leaves the
  // other lines as they were.
  EXPECT_EQ(EnvReadFile(Vorlan() + "/s.Dockerfile"), "FROM slim:latest\nRUN make\n");
  // Unlike a failed commit or push, a base image that is not supported fails the whole call.
  auto bad = app_->Environments().CommitAndBuild(ws, {.Tag = "s", .BaseImage = "alpine"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported base image \"alpine\"");
}

TEST_F(CloudEnvRig, CommitAndBuildOutsideARepositoryOrWithoutRemote) {
  // The folder lies in the temporary home but not inside a git repository.
  const std::string plain = home_.Dir() + "/plain";
  fs::create_directories(plain);
  const std::string ws_plain = Workspace(plain);
  auto outside = app_->Environments().CommitAndBuild(ws_plain, {.Tag = "api", .DockerfileContent = "RUN x"});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Message().rfind("failed to determine current branch: git rev-parse", 0), 0u)
      << outside.error().Message();
  // The branch is looked up before anything is written, so a folder without git is left as it was.
  EXPECT_FALSE(fs::exists(plain + "/.vorlan"));

  // Signed out: committed, nothing queued, neither build key.
  const std::string ws = Workspace(repo_);
  // Without a remote, committing still makes sense by itself, so the call succeeds and only the
  // build is skipped.
  auto [status, got] = Call("CommitAndBuildEnvironment",
                            {{"workspaceID", ws},
                             {"request", {{"tag", "api"}, {"dockerfileContent", "RUN x"}, {"markAsDefault", true}}}});
  ASSERT_EQ(status, 200) << got.dump();
  EXPECT_EQ(got["commit_success"], true);
  // Both keys are absent, which tells a build that was not tried from one that failed.
  EXPECT_FALSE(got.contains("build_result"));
  EXPECT_FALSE(got.contains("build_error"));
  EXPECT_TRUE(RequestsTo("POST", "/team/").empty());
  EXPECT_NE(EnvReadFile(Vorlan() + "/defaults.json").find("\"defaultEnvironment\": \"api\""), std::string::npos);
  // The request gave no size, so "m" is stored for the tag beside its mark as the default.
  EXPECT_NE(EnvReadFile(Vorlan() + "/defaults.json").find("\"api\": \"m\""), std::string::npos);
}

}  // namespace
}  // namespace vorlan::desktop::app
