/*
 * Checks the recording of Responses traffic at two levels. The first tests feed a snapshot and the
 * path and header filters directly. The fixture's tests send real requests through a wrapped
 * client, to a local fake or to a server already gone, and then compare the capture folder, the
 * recorder's latest id and snapshot, and what the server received. Client must run before a test
 * touches recorder_, and a reply's body must be read to its end before its byte count or body file
 * is compared, because both follow the caller's reads.
 */
#include "agent/model/debug_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/events/secret_redaction.h"
#include "testing/responses_fake.h"
#include "testing/temp_dir.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vorlan::testing::ResponsesFake;
using vorlan::testing::ResponsesStream;

namespace t = http::transport;
namespace fs = std::filesystem;

TEST(SnapshotTest, FirstBytesAndTruncation) {
  struct Case {
    size_t total, chunk;
    // Truncation means that bytes were dropped, not that the buffer is full: 2048 bytes fill it
    // exactly and leave the flag false, while 2049 set it. With 5000 bytes in chunks of 1000, the
    // limit falls inside the third chunk, of which only 48 bytes are kept.
    bool truncated;
  } cases[] = {{5000, 1000, true}, {2048, 1000, false}, {2048, 2048, false}, {2049, 2049, true}};
  for (const auto& c : cases) {
    responsesTransportSnapshot s;
    std::string body(c.total, 'a');
    // substr shortens the last chunk by itself, so 2048 bytes by 1000 arrive as 1000, 1000 and 48.
    for (size_t i = 0; i < body.size(); i += c.chunk) s.recordResponseBytes(std::string_view(body).substr(i, c.chunk));
    EXPECT_EQ(s.ResponseBytesRead(), static_cast<int64_t>(c.total)) << c.total;
    EXPECT_EQ(s.ResponseFirstBytes().size(), std::min<size_t>(c.total, 2048)) << c.total;
    EXPECT_EQ(s.ResponseFirstBytesTruncated(), c.truncated) << c.total << "/" << c.chunk;
  }
  responsesTransportSnapshot bad;
  // Neither byte is valid UTF-8 here: 0xff never is, and 0xc3 opens a sequence that doesn't
  // follow. Each becomes one "?", so the text can stand in a JSON string.
  bad.recordResponseBytes("ok\xff\xc3");
  EXPECT_EQ(bad.ResponseFirstBytes(), "ok??");
  EXPECT_EQ(bad.cloneMap()["response_first_bytes"], "ok??");
}

TEST(SnapshotTest, PathsAndHeaders) {
  EXPECT_TRUE(shouldCaptureResponsesDebug("/v1/responses"));
  // The trailing space shows that the path is trimmed before its ending is compared.
  EXPECT_TRUE(shouldCaptureResponsesDebug("/v1/responses/compact "));
  EXPECT_FALSE(shouldCaptureResponsesDebug("/v1/responses/abc"));
  EXPECT_FALSE(shouldCaptureResponsesDebug("/v1/models"));
  t::Headers h;
  h.Set("Content-Type", "text/event-stream");
  // Kept values are trimmed and their names lower-cased; a header outside the selection and one
  // with a blank value leave no entry.
  h.Set("vorlan-request-id", " r1 ");
  h.Set("X-Other", "x");
  h.Set("Server", " ");
  auto f = filteredResponseHeaders(h);
  EXPECT_EQ(f, (std::map<std::string, std::string>{{"content-type", "text/event-stream"}, {"vorlan-request-id", "r1"}}));
  EXPECT_EQ(vorlanRequestIDFromHeaders(&h), "r1");
  EXPECT_EQ(vorlanRequestIDFromHeaders(nullptr), "");
}

class DebugCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
  }

  // Each call makes a new recorder, so file numbers start at 0001 again and recorder_ refers to
  // the latest client only.
  std::shared_ptr<t::HTTPClient> Client(std::string dir) {
    recorder_ = std::make_shared<debugResponsesRecorder>(base::NewOsFs(), root_, std::move(dir));
    return installDebugResponsesRoundTripper(nullptr, recorder_);
  }
  // Sends two credential headers and one harmless one, so that a test can tell filtering from
  // recording no headers at all.
  base::Result<std::string> Post(const t::HTTPClient& client, const std::string& url) {
    t::Request r;
    r.method = "POST";
    r.url = url;
    r.body = R"({"model":"m"})";
    r.headers.Set("Authorization", "Bearer secret");
    r.headers.Set("Cookie", "c=1");
    r.headers.Set("X-Session-Id", "s1");
    auto reply = client.Do(r);
    if (!reply) return base::Fail(reply.error());
    return reply->body->ReadAll();
  }
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    // directory_iterator would throw on a missing folder; here that counts as no files.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, and ElementsAre compares in order.
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // The mask drops the file type: 0100600 becomes 0600. If stat fails, the zeroed struct gives
    // 0, which matches no expected mode.
    return st.st_mode & 0777;
  }

  ResponsesFake fake_{[](const std::string& v) { ADD_FAILURE() << v; }};
  vorlan::testing::TempDir tmp_{"capture"};
  // Must stay below tmp_, since members are initialised in declaration order.
  const std::string root_ = tmp_.Str();
  std::shared_ptr<debugResponsesRecorder> recorder_;
};

TEST_F(DebugCaptureTest, WritesOwnerOnlyFilesWithoutCredentials) {
  std::string dir = debugCaptureDir(true, root_ + "/plan");
  auto client = Client(dir);
  ResponsesStream s("resp_1");
  s.Created().Message(0, "m", {"hi"}).Completed();
  auto served = s.ToStream();
  fake_.Push(s, served);
  auto body = Post(*client, fake_.base_url() + "/responses");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_THAT(Files(dir), ElementsAre("responses-0001.request_body.json", "responses-0001.request_meta.json",
                                      "responses-0001.response_body.txt", "responses-0001.response_meta.json"));
  EXPECT_EQ(Mode(dir), 0700u);
  for (const auto& f : Files(dir)) EXPECT_EQ(Mode(dir + "/" + f), 0600u) << f;
  std::ifstream meta(dir + "/responses-0001.request_meta.json");
  std::string text((std::istreambuf_iterator<char>(meta)), {});
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, Not(HasSubstr("Cookie")));
  EXPECT_THAT(text, HasSubstr("X-Session-Id"));
  std::ifstream copy(dir + "/responses-0001.response_body.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copy)), {}), *body);
  auto snap = latestResponsesTransportSnapshotFromHTTPClient(client.get());
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["response_status"], 200);
  EXPECT_EQ((*snap)["response_bytes_read"], static_cast<int64_t>(body->size()));
}

TEST_F(DebugCaptureTest, OtherPathsPassUntouchedAndNoFolderStillRecords) {
  auto client = Client("");
  fake_.server().Route("POST", "/v1/responses/abc").Always(vorlan::testing::Reply::Text(200, "x"));
  ASSERT_TRUE(Post(*client, fake_.base_url() + "/responses/abc"));
  // nextSeq adds one and returns the new value, so 1 means the counter was still 0 after the
  // request.
  EXPECT_EQ(recorder_->nextSeq(), 1u);  // nothing was numbered
  EXPECT_FALSE(latestResponsesTransportSnapshotFromHTTPClient(client.get()));

  fake_.PushReply(vorlan::testing::Reply::Text(200, "{}").WithHeader("vorlan-request-id", "gw-7"));
  ASSERT_TRUE(Post(*client, fake_.base_url() + "/responses"));
  EXPECT_EQ(latestVorlanRequestIDFromHTTPClient(client.get()), "gw-7");
  EXPECT_TRUE(latestResponsesTransportSnapshotFromHTTPClient(client.get()));
  EXPECT_TRUE(Files(root_).empty());

  // Installing again replaces the wrapper instead of nesting it.
  auto again = installDebugResponsesRoundTripper(client, recorder_);
  // The outer transport must be a wrapper and the one beneath it must not be, although the client
  // passed in was already wrapped.
  auto* w = dynamic_cast<debugResponsesRoundTripper*>(again->transport.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(dynamic_cast<debugResponsesRoundTripper*>(w->base().get()), nullptr);
}

TEST_F(DebugCaptureTest, FailingTransportWritesRequestAndErrorOnly) {
  std::string dir = root_ + "/cap";
  auto client = Client(dir);
  std::string url;
  {
    // Starting a server yields a real address; it is destroyed at the end of this scope, so the
    // request below finds nobody there.
    vorlan::testing::HttpServer gone;
    ASSERT_TRUE(gone.Start());
    url = gone.url() + "/v1/responses";
  }
  EXPECT_FALSE(Post(*client, url));
  EXPECT_THAT(Files(dir), ElementsAre("responses-0001.error.txt", "responses-0001.request_body.json",
                                      "responses-0001.request_meta.json"));
  EXPECT_EQ(latestVorlanRequestIDFromHTTPClient(client.get()), "");
  EXPECT_FALSE(latestResponsesTransportSnapshotFromHTTPClient(client.get()));
}

// The body file holds what was sent, whether the body was in memory or
// streamed, with the given secrets redacted; the server gets the whole body.
TEST_F(DebugCaptureTest, BodyFileHoldsWhatWasSentRedacted) {
  const std::string sent = R"({"model":"m","input":"token hunter2 and more"})";
  struct Case {
    const char* name;
    bool streamed;
    bool secret;
  };
  int n = 0;
  for (const Case& c : {Case{"in memory", false, false}, Case{"streamed", true, false},
                        Case{"in memory, a secret given", false, true}, Case{"streamed, a secret given", true, true}}) {
    SCOPED_TRACE(c.name);
    // Every case's recorder begins at 0001, so a shared folder would mix the cases' files.
    const std::string dir = root_ + "/case" + std::to_string(++n);
    auto client = Client(dir);
    if (c.secret) {
      auto given = std::make_shared<SecretValues>();
      given->Add("hunter2");
      // Has to come before the request, as the recorder expects its redaction set before the first
      // write.
      recorder_->setRedaction(given);
    }
    fake_.PushReply(vorlan::testing::Reply::Text(200, "{}"));
    t::Request r;
    r.method = "POST";
    r.url = fake_.base_url() + "/responses";
    if (c.streamed) {
      r.body_reader = [rest = std::string_view(sent)](char* buf, size_t n) mutable -> base::Result<size_t> {
        // Hands out at most 7 bytes a call, so the 46-byte body takes several reads (six of 7 and
        // one of 4, given room for them), then 0 once nothing is left.
        const size_t k = std::min<size_t>({n, rest.size(), 7});
        std::copy_n(rest.data(), k, buf);
        rest.remove_prefix(k);
        return k;
      };
    } else {
      r.body = sent;
    }
    auto reply = client->Do(r);
    ASSERT_TRUE(reply) << reply.error().Message();
    (void)reply->body->ReadAll();
    std::ifstream in(dir + "/responses-0001.request_body.json");
    std::string written((std::istreambuf_iterator<char>(in)), {});
    // The body's tail must survive, which shows that redaction replaces the secret without cutting
    // off what follows.
    EXPECT_THAT(written, HasSubstr("and more\"}"));
    // Works both ways: the word must be gone when it was given as a secret and still present when
    // it wasn't.
    EXPECT_EQ(written.find("hunter2") == std::string::npos, c.secret) << written;
    ASSERT_FALSE(fake_.Requests().empty());
    // Redaction applies to the file's copy alone; the server receives the secret unchanged.
    EXPECT_EQ(fake_.Requests().back().body, sent);
  }
}

}  // namespace
}  // namespace vorlan::agent
