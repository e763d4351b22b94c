/*
 * Runs the image tool against a local HTTP server with scripted replies and a temporary folder as
 * workspace root, so the real client, JSON and disk code take part. A test queues a reply with
 * Answer or Route, calls Exec on a tool from MakeTool, then checks the result, the request body
 * the server recorded or the files on disk. Replies have to be queued before Exec, which blocks
 * until it has its answer. The server's list of requests grows through a whole test, which matters
 * wherever requests are counted. The last test needs no server, since it only reads the
 * definition.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "context/context.h"
#include "testing/command.h"
#include "testing/http_server.h"
#include "testing/script.h"
#include "testing/temp_dir.h"
#include "tools/image/image.h"

namespace vorlan::tools::image {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;
using OJson = nlohmann::ordered_json;
namespace t = http::transport;

// A real 1x1 PNG (one red pixel).
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// An empty result with another status, such as ("", "failed"), builds the item that the tool must
// report as an empty result.
OJson ImageItem(std::string result, std::string status = "completed") {
  return {{"type", "image_generation_call"}, {"id", "ig_1"}, {"status", status}, {"result", result}};
}
OJson TextItem(std::string text) {
  return {{"type", "message"},
          {"id", "msg_1"},
          {"role", "assistant"},
          {"content", OJson::array({{{"type", "output_text"}, {"text", text}}})}};
}
OJson Body(OJson output) {
  return {{"id", "resp_1"}, {"object", "response"}, {"status", "completed"}, {"output", output}};
}

// Runs the system's "file" program, so the check on the written image does not depend on the code
// under test; -b leaves the file name out of the output.
std::string FileKind(const std::string& path) { return vorlan::testing::RunArgv({"file", "-b", path}).out; }

class CreateImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // The client adds "/responses" to this base URL, which is why the replies are queued on
    // "/v1/responses".
    client_ = std::make_shared<responses::Client>(
        t::RequestOptions{t::WithBaseURL(server_.url() + "/v1"), t::WithAPIKey("sk-test")});
  }

  std::shared_ptr<Tool> MakeTool(context::AppContextPtr app = nullptr) {
    // A lambda cannot capture a member by value directly, so the local copy lets the provider own
    // the client without holding on to the fixture.
    auto client = client_;
    // The null file system makes the tool use the disk bound to root_, so the tests see real
    // files.
    return New([client] { return client; }, root_, nullptr, std::move(app));
  }
  void Answer(const OJson& output) {
    server_.Route("POST", "/v1/responses").Push(Reply::Json(200, Body(output)));
  }
  // Gives the newest request only, so each round of a loop sees its own body; JSON null stands for
  // no request at all.
  OJson LastBody() {
    auto requests = server_.Requests();
    if (requests.empty()) return nullptr;
    return OJson::parse(requests.back().body);
  }
  bool Exists(const std::string& rel) { return std::filesystem::exists(root_ + "/" + rel); }

  HttpServer server_;
  vorlan::testing::TempDir tmp_{"image"};
  // Has to stay below tmp_, because members are initialised in declaration order and the path
  // comes from the folder made there.
  const std::string root_ = tmp_.Str();
  std::shared_ptr<responses::Client> client_;
};

// Compares the whole body, so an extra member fails the test as much as a missing one. The first
// case has neither user nor ratio and expects no member for them; the second passes both with
// blanks around them and expects them trimmed.
TEST_F(CreateImageTest, RequestCarriesOnlyTheImageMembers) {
  auto app = context::NewContext();
  app->WithCurrentUser({.ID = "  user-7  "});
  struct Case {
    context::AppContextPtr app;
    std::string ratio;
    OJson want;
  };
  std::vector<Case> cases = {
      {nullptr, "",
       {{"model", kImageModel}, {"input", "a cat"}, {"store", false}}},
      {app, " 21:9 ",
       {{"model", kImageModel},
        {"input", "a cat"},
        {"store", false},
        {"user", "user-7"},
        {"image_config", {{"aspect_ratio", "21:9"}}}}},
  };
  for (const auto& c : cases) {
    Answer(OJson::array({ImageItem(kPNG)}));
    Json args{{"prompt", "  a cat \n"}};
    if (!c.ratio.empty()) args["aspect_ratio"] = c.ratio;
    auto got = MakeTool(c.app)->Exec("create_image", args);
    ASSERT_TRUE(got) << got.error().Message();
    OJson body = LastBody();
    // The client may add "stream": false; nothing else is allowed.
    body.erase("stream");
    // Objects of ordered_json compare as sequences, so the order of the members is checked too.
    EXPECT_EQ(body, c.want) << c.ratio;
  }
}

// Covers each way out that comes before the request: a blank prompt, an unknown ratio, a missing
// client and a wrong tool name. The messages are compared in full, including the order of the
// ratios.
TEST_F(CreateImageTest, ArgumentChecksFailBeforeAnyRequest) {
  struct Case {
    Json args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"prompt", " \t "}}, "prompt cannot be empty"},
      {{{"prompt", "x"}, {"aspect_ratio", "16x9"}},
       "invalid aspect_ratio \"16x9\": must be one of 1:1, 16:9, 9:16, 4:3, 3:4, 3:2, 2:3, 21:9, 5:4, 4:5"},
  };
  for (const auto& c : cases) {
    auto got = MakeTool()->Exec("create_image", c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The provider itself is set but gives a null client, which is a different path from having no
  // provider.
  auto noClient = New([] { return nullptr; }, root_, nullptr, nullptr);
  auto got = noClient->Exec("create_image", {{"prompt", "x"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "openai client not available");
  auto unknown = MakeTool()->Exec("create_images", {{"prompt", "x"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown tool: create_images");
  // No reply was queued and none was needed: an empty list shows that all four calls ended before
  // sending.
  EXPECT_TRUE(server_.Requests().empty());
}

// Fixes which part of the output wins: an image beats text that stands before it, an image item
// without data fails even with text after it, and text alone is a successful result with an
// "error" member.
TEST_F(CreateImageTest, AnswersFromTheResponse) {
  struct Case {
    const char* name;
    OJson output;
    Json want;        // the result, when the call succeeds
    std::string err;  // the error, when it fails
  };
  Json base64{{"base64_image", kPNG},
              {"format", "png"},
              {"model", kImageModel},
              {"message", "Image generated. The base64-encoded PNG data is included above."}};
  std::vector<Case> cases = {
      {"image", OJson::array({ImageItem(kPNG)}), base64, ""},
      {"text then image", OJson::array({TextItem("here"), ImageItem(kPNG)}), base64, ""},
      {"text only", OJson::array({TextItem("I cannot draw that")}),
       Json{{"error", "no image generated"}, {"message", "I cannot draw that"}}, ""},
      {"empty result", OJson::array({ImageItem("", "failed"), TextItem("x")}), nullptr,
       "image generation returned empty result (status: failed)"},
      {"nothing", OJson::array(), nullptr, "image generation did not return an image"},
  };
  for (const auto& c : cases) {
    Answer(c.output);
    // The blank save_to must count as absent; otherwise the image cases would return a saved path
    // instead of base64.
    auto got = MakeTool()->Exec("create_image", {{"prompt", "p"}, {"save_to", "   "}});
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

// The three paths cover a missing suffix in a new folder, an upper-case suffix with blanks around
// it, and two nested folders that do not exist yet.
TEST_F(CreateImageTest, SavesDecodedImageUnderTheRoot) {
  struct Case {
    std::string saveTo;
    std::string written;
  };
  std::vector<Case> cases = {{"art/cat", "art/cat.png"}, {" Cat.PNG ", "Cat.PNG"}, {"deep/er/x.png", "deep/er/x.png"}};
  for (const auto& c : cases) {
    // A line-broken body decodes as the unbroken one.
    std::string wrapped = std::string(kPNG).insert(20, "\r\n");
    Answer(OJson::array({ImageItem(wrapped)}));
    auto got = MakeTool()->Exec("create_image", {{"prompt", "p"}, {"save_to", c.saveTo}});
    ASSERT_TRUE(got) << c.saveTo << ": " << got.error().Message();
    std::string path = root_ + "/" + c.written;
    // The size is read from the disk, so the number the tool reports is checked against the file
    // itself.
    auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the commas inside the braces.
    EXPECT_EQ(*got, (Json{{"saved_to", c.written},
                          {"size", size},
                          {"format", "png"},
                          {"model", kImageModel},
                          {"message", fmt::format("Image saved to {} ({} bytes)", c.written, size)}}));
    EXPECT_THAT(FileKind(path), HasSubstr("PNG image data"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // "Cat.PNG" lies directly in the root, a folder the fixture made, so its mode says nothing
    // about the tool.
    if (c.written.find('/') != std::string::npos) {  // a folder the tool made
      ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
  }
}

// The last two cases lead out of the root, one through ".." and one through a link inside it;
// "out/x" looks harmless as text, so only resolving the link can refuse it.
TEST_F(CreateImageTest, RefusesBadDataAndPathsWithoutWriting) {
  // The folder is a sibling of the root, and the process ID keeps test runs at the same time from
  // sharing it.
  std::filesystem::create_directory(root_ + "/../vorlan-image-outside-" + std::to_string(::getpid()));
  std::string outside = std::filesystem::weakly_canonical(root_ + "/../vorlan-image-outside-" +
                                                          std::to_string(::getpid()));
  std::filesystem::create_directory_symlink(outside, root_ + "/out");
  struct Case {
    std::string data;
    std::string saveTo;
    std::string errPrefix;
  };
  // In "not*base64" the bad character has index 3, the number in the message. For the escaping
  // paths only "failed to " is fixed, as either making the folder or writing the file may be what
  // refuses.
  std::vector<Case> cases = {
      // Undecodable data fails before the path is looked at.
      {"not*base64", "/abs/x", "failed to decode image data: illegal base64 data at input byte 3"},
      {"iVBORw0KGgo", "x", "failed to decode image data: "},  // unpadded
      {kPNG, "/abs/x", "save_to must be relative to the workspace root"},
      {kPNG, "../x", "failed to "},
      {kPNG, "out/x", "failed to "},
  };
  for (const auto& c : cases) {
    Answer(OJson::array({ImageItem(c.data)}));
    auto got = MakeTool()->Exec("create_image", {{"prompt", "p"}, {"save_to", c.saveTo}});
    ASSERT_FALSE(got) << c.saveTo;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.errPrefix)) << c.saveTo;
  }
  // These names carry ".png" because the tool would have added it before writing.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/../x.png"));
  EXPECT_FALSE(std::filesystem::exists("/abs/x.png"));
  std::filesystem::remove_all(outside);
}

// Both failures must arrive under the prefix "image generation failed: ", with the cause still
// readable behind it, as the status in the text or as a kind that Is() can find.
TEST_F(CreateImageTest, TransportFailuresAndCancellation) {
  server_.Route("POST", "/v1/responses").Push(Reply::Json(500, {{"error", {{"message", "boom"}}}}));
  auto got = MakeTool()->Exec("create_image", {{"prompt", "p"}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("image generation failed: "));
  EXPECT_THAT(got.error().Message(), HasSubstr("500"));

  server_.Route("POST", "/v1/responses").Push(Reply::Hang());
  auto tool = MakeTool();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Started before Exec, which blocks this thread until the cancel. The init capture gives the
  // thread its own copy of the function, as structured bindings could not be captured by name
  // before C++20.
  std::thread canceller([&, c = cancel] {
    // The earlier call with the 500 reply counts as well, hence 2 and not 1. If the wait runs out
    // after 5 seconds the cancel still follows, so the test cannot hang here.
    server_.WaitForRequests(2, 5s);
    c();
  });
  // The context is kept per thread, so it has to be set on the thread that calls Exec, not on the
  // one that cancels.
  tool->SetContext(ctx);
  auto start = std::chrono::steady_clock::now();
  got = tool->Exec("create_image", {{"prompt", "p"}});
  // Joined before the assertions, because leaving the test with a joinable thread would end the
  // whole program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("image generation failed: "));
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().Message();
  // The server never answers: the cap only bounds that hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(CreateImageDefinitionTest, OneLooseDefinitionWithTheTenRatios) {
  // Neither a provider nor a file system is needed, since Definitions and Has touch no client and
  // no disk.
  auto tool = New(nullptr, "/tmp", nullptr, nullptr);
  auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "create_image");
  EXPECT_EQ(defs[0].strict, false);
  EXPECT_EQ(defs[0].parameters["required"], Json::array({"prompt"}));
  EXPECT_EQ(defs[0].parameters["additionalProperties"], false);
  EXPECT_EQ(defs[0].parameters["properties"]["aspect_ratio"]["enum"],
            Json::array({"1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9", "5:4", "4:5"}));
  EXPECT_TRUE(tool->Has("create_image"));
  EXPECT_FALSE(tool->Has("read_file"));
}

}  // namespace
}  // namespace vorlan::tools::image
