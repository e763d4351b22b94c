#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "testing/testing.h"
#include "tools/vximagebuild/test_env.h"
#include "tools/vximagebuild/vximagebuild.h"

namespace vorlan::tools::vximagebuild {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::vorlan::testing::HttpServer;
using ::vorlan::testing::Reply;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;
using testenv::Home;

struct Events {
  std::mutex mu;
  std::vector<ToolStreamEvent> list;
  StreamCallback callback() {
    return [this](const ToolStreamEvent& e) {
      std::lock_guard lock(mu);
      list.push_back(e);
    };
  }
  std::vector<std::string> summary() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : list) {
      std::string text = e.Type + " " + e.TerminalStreamID + " " + e.TerminalLabel + e.TerminalOutput;
      if (e.Type == kStreamEventTerminalSummary) text += std::to_string(e.TerminalExitCode);
      out.push_back(text);
    }
    return out;
  }
};

class ImageBuildToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start().has_value());
    repo = home.Repo("repo", {{"origin", "https://h/r.git"}});
    home.WriteConfig("[projects.\"" + repo + "\"]\nname = \"api\"\nproject_id = \"p1\"\n");
    app = context::NewContext();
    context::CurrentUser user;
    user.TeamSlug = "acme";
    app->WithAPIEndpoint(" " + server.url() + " ").WithAuthToken("tok").WithCurrentUser(user);
    app->WithCWD(repo).WithProjectRoot(repo);
    tool = New(app);
    tool->SetStreamCallback(events.callback());
  }
  void queueReply(const std::string& id = "B1") {
    server.Route("POST", "/team/acme/projects/api/images").Push(Reply::Json(200, {{"buildId", id}}));
  }
  static Json args(const std::string& tag, const std::string& dockerfile, Json secrets = nullptr,
                   Json write = nullptr, Json follow = nullptr) {
    return Json{{"tag", tag},           {"base_image", nullptr}, {"dockerfile_content", dockerfile},
                {"secrets", secrets},   {"follow_logs", follow}, {"write_local_dockerfile", write}};
  }
  nlohmann::json queuedBody(size_t i = 0) {
    std::vector<nlohmann::json> bodies;
    for (const auto& r : server.Requests()) {
      if (r.method == "POST") bodies.push_back(*r.JsonBody());
    }
    return i < bodies.size() ? bodies[i] : nlohmann::json();
  }

  Home home;
  HttpServer server;
  ::vorlan::testing::WsRoute builder = server.WebSocket("/builder");
  std::string repo;
  context::AppContextPtr app;
  std::shared_ptr<Tool> tool;
  Events events;
};

TEST_F(ImageBuildToolTest, DefinitionIsStrictWithSixRequiredProperties) {
  auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "vx_image_build");
  EXPECT_EQ(defs[0].strict, true);
  EXPECT_THAT(defs[0].description, ::testing::StartsWith("Queue a VX image build for the current project,"));
  EXPECT_EQ(defs[0].parameters["required"],
            Json::array({"tag", "base_image", "dockerfile_content", "secrets", "follow_logs", "write_local_dockerfile"}));
  EXPECT_EQ(defs[0].parameters["additionalProperties"], false);
  EXPECT_EQ(defs[0].parameters["properties"]["base_image"]["enum"],
            Json::array({"ubuntu", "slim", "ubuntu-browser", "ubuntu-desktop", "ubuntu-vscode", nullptr}));
  EXPECT_EQ(defs[0].parameters["properties"]["follow_logs"]["type"], Json::array({"boolean", "null"}));
  EXPECT_TRUE(tool->Has("vx_image_build"));
  EXPECT_FALSE(tool->Has("VX_IMAGE_BUILD"));
  auto other = tool->Exec("vx_image_validate_runtime", Json::object());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "unknown tool");
}

TEST_F(ImageBuildToolTest, QueuesSavesAndFollowsTheLog) {
  queueReply();
  builder.Push(WsScript().Greet({WsMessage::Text(R"({"event":"status","data":"queued"})"),
                                 WsMessage::Text(R"({"event":"output","data":"step 1\n"})"),
                                 WsMessage::Text(R"({"event":"output","data":"  "})"),
                                 WsMessage::Text(R"({"event":"end"})")}));
  auto got = tool->Exec("vx_image_build", args(" api ", "FROM quon/base/ubuntu-desktop:latest\nRUN make\n",
                                               "KEY=1\nKEY=2\nOTHER\n=x\nEMPTY=", true));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (Json{{"success", true},
                        {"tag", " api "},
                        {"base_image", "ubuntu-desktop"},
                        {"build_id", "B1"},
                        {"logs", Json::array({"step 1\n", "  "})},
                        {"statuses", Json::array({"queued"})},
                        {"wrote_local_dockerfile", true}}));
  EXPECT_EQ(queuedBody(), (nlohmann::json{{"tag", "api"},
                                          {"baseImage", "ubuntu-desktop"},
                                          {"dockerfileContent", "RUN make"},
                                          {"secrets", {{"upsert", {{"KEY", "1"}, {"EMPTY", ""}}}}}}));
  EXPECT_EQ(testenv::readFile(repo + "/.vorlan/api.Dockerfile"), "FROM ubuntu-desktop:latest\nRUN make\n");
  EXPECT_THAT(events.summary(),
              ElementsAre("terminal_label vx-image-build:api Queued image build B1 for api\nConnecting to logs for "
                          "api...\n",
                          "terminal_append vx-image-build:api Status: queued",
                          "terminal_append vx-image-build:api step 1\n", "terminal_summary vx-image-build:api 0"));
  auto seen = builder.Connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].handshake.Query("tag"), "api");
  EXPECT_EQ(seen[0].handshake.Query("projectName"), "api");
  EXPECT_EQ(seen[0].handshake.Query("teamSlug"), "acme");
}

TEST_F(ImageBuildToolTest, ProvidedSecretsAndNullSecretsAndNamedTags) {
  app->WithProvidedSecrets({{"OTHER", "given"}});
  queueReply();
  queueReply("B2");
  auto withSecrets = tool->Exec("vx_image_build", args("default", "", "OTHER\nKEY=1", true, false));
  ASSERT_TRUE(withSecrets.has_value()) << withSecrets.error().Message();
  EXPECT_EQ(queuedBody(0)["secrets"], (nlohmann::json{{"upsert", {{"KEY", "1"}, {"OTHER", "given"}}}}));
  EXPECT_EQ(testenv::readFile(repo + "/.vorlan/Dockerfile"), "FROM ubuntu:latest\n");

  auto named = tool->Exec("vx_image_build", args("@quon/api/v2", "RUN a", nullptr, true, false));
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_FALSE(queuedBody(1).contains("secrets"));
  EXPECT_EQ(testenv::readFile(repo + "/.vorlan/api-v2.Dockerfile"), "FROM ubuntu:latest\nRUN a\n");
  EXPECT_THAT(events.summary(), IsEmpty()) << "no log following, no events";
  EXPECT_THAT(builder.Connections(), IsEmpty());
}

TEST_F(ImageBuildToolTest, BuilderErrorFailsTheCallWithTheFailureMap) {
  queueReply();
  builder.Push(WsScript().Greet({WsMessage::Text(R"({"event":"output","data":"a\n"})"),
                                 WsMessage::Text(R"({"event":"error","data":"boom"})")}));
  auto got = tool->Exec("vx_image_build", args("api", "RUN a"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "boom");
  const BuildFailure* failure = got.error().Detail<BuildFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->result["success"], false);
  EXPECT_EQ(failure->result["build_id"], "B1");
  EXPECT_EQ(failure->result["logs"], Json::array({"a\n"}));
  EXPECT_EQ(failure->result["error"], "boom");
  EXPECT_THAT(events.summary(), ElementsAre(HasSubstr("terminal_label"), "terminal_append vx-image-build:api a\n",
                                            "terminal_append vx-image-build:api Error: boom",
                                            "terminal_summary vx-image-build:api 1"));
}

TEST_F(ImageBuildToolTest, FailuresBeforeAndAfterTheQueue) {
  struct Case {
    Json args;
    std::string err;
  };
  const Case early[] = {
      {Json{{"tag", "x"}}, "invalid arguments: missing required args: dockerfile_content"},
      {args("  ", "RUN a"), "tag cannot be empty"},
      {Json{{"tag", "x"}, {"base_image", "alpine"}, {"dockerfile_content", ""}}, R"(unsupported base image "alpine")"},
      {args("x", "", "K=" + std::string(70000, 'v')), "bufio.Scanner: token too long"},
  };
  for (const Case& c : early) {
    auto got = tool->Exec("vx_image_build", c.args);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_THAT(server.Requests(), IsEmpty());

  // A failing local write fails the call after the build was queued.
  std::ofstream(repo + "/.vorlan") << "a file where the folder goes";
  queueReply();
  auto write = tool->Exec("vx_image_build", args("api", "RUN a", nullptr, true));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_THAT(builder.Connections(), IsEmpty());

  // The queue request's own error.
  server.Route("POST", "/team/acme/projects/api/images").Push(Reply::Text(401, "no"));
  auto unauthorized = tool->Exec("vx_image_build", args("api", "RUN a"));
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(unauthorized.error().Message(), "unauthorized: please check your authentication token");

  // A client of its own and no token: queued, then the log refuses.
  app->WithHTTPClient(http::Client::NewClient(server.url(), "client-token", "ua")).WithAuthToken("");
  queueReply("B3");
  auto noToken = tool->Exec("vx_image_build", args("api", "RUN a"));
  ASSERT_FALSE(noToken.has_value());
  EXPECT_EQ(noToken.error().Message(), "missing auth token: please run vorlan login");
  EXPECT_EQ(noToken.error().Detail<BuildFailure>()->result["build_id"], "B3");
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer client-token");
}

}  // namespace
}  // namespace vorlan::tools::vximagebuild
