/*
 * Runs real libcurl transfers against a live server on the loopback address and checks both ends:
 * what the client received and what the server recorded. Most tests script a route, fetch from it
 * and then read Requests() or Misses(). Where timing matters, they wait for a request to be
 * counted before they look at a transfer or stop the server, so they do not depend on a guess
 * about how far the client has come.
 */
#include "testing/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "testing/curl_peer.h"

namespace vorlan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own running server, so request counts, misses and connection serials start
// afresh.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  CurlRequest Req(std::string target, std::string method = "GET") {
    CurlRequest r;
    r.url = server_.url() + target;
    r.method = std::move(method);
    return r;
  }
  HttpServer server_;
};

TEST_F(HttpServerTest, AnswersQueuedRepliesInOrderAndCapturesEachRequest) {
  server_.Route("GET", "/v1/items").Push(Reply::Text(200, "first")).Push(Reply::Json(201, {{"n", 2}}));
  // The path is matched as sent: "%2F" is not decoded to a slash, neither for routing nor in the
  // captured path.
  server_.Route("POST", "/v1/items/a%2Fb").Push(Reply::Status(204));

  // Both GETs and the POST share this handle, so curl can keep its connection open; the serial
  // checks at the end depend on it.
  CURL* handle = curl_easy_init();
  auto get = Req("/v1/items?remote=x&remote=y+z&q=%2Fp&flag");
  get.headers = {"X-Trace: abc"};
  get.reuse = handle;
  CurlResult first = Fetch(get);
  CurlResult second = Fetch(get);
  auto post = Req("/v1/items/a%2Fb", "POST");
  post.headers = {"Content-Type: application/json"};
  // The explicit length carries the NUL into the body; built from a plain C string, it would stop
  // there.
  post.body = std::string("{\"k\":\"v\0w\"}", 12);
  post.reuse = handle;
  CurlResult third = Fetch(post);
  curl_easy_cleanup(handle);

  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "first");
  EXPECT_THAT(first.head, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, R"({"n":2})");
  EXPECT_THAT(second.head, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_EQ(third.status, 204);
  EXPECT_EQ(third.body, "");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/items?remote=x&remote=y+z&q=%2Fp&flag");
  EXPECT_EQ(reqs[0].path, "/v1/items");
  EXPECT_EQ(reqs[0].raw_query, "remote=x&remote=y+z&q=%2Fp&flag");
  // A repeated name keeps its values in order, and '+' is decoded to a space. raw_query above
  // still has the text as sent.
  EXPECT_THAT(reqs[0].query.at("remote"), ElementsAre("x", "y z"));
  EXPECT_EQ(reqs[0].Query("q"), "/p");
  // A name without '=' still counts as present.
  EXPECT_EQ(reqs[0].query.count("flag"), 1u);
  EXPECT_EQ(reqs[0].Header("x-trace"), "abc");
  EXPECT_EQ(reqs[2].path, "/v1/items/a%2Fb");
  EXPECT_EQ(reqs[2].body, std::string("{\"k\":\"v\0w\"}", 12));
  EXPECT_EQ(reqs[2].Header("content-type"), "application/json");
  // One kept-alive connection carried all three.
  EXPECT_EQ(reqs[0].connection, 1);
  EXPECT_EQ(reqs[2].connection, 1);
  EXPECT_TRUE(server_.Misses().empty());
  EXPECT_EQ(server_.Route("GET", "/v1/items").Pending(), 0u);
}

// Covers three ways to miss: a used-up queue, an unknown path and a known path under another
// method. The 500 text names the path without its query, while the recorded miss keeps the full
// target.
TEST_F(HttpServerTest, UnscriptedRequestsGet500AndAreRecordedAsMisses) {
  server_.Route("GET", "/once").Push(Reply::Text(200, "ok"));
  EXPECT_EQ(Fetch(Req("/once")).status, 200);

  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/once", "no scripted reply for GET /once"},  // its queue ran dry
      {"GET", "/never?x=1", "no scripted reply for GET /never"},
      {"DELETE", "/once", "no scripted reply for DELETE /once"},  // routes are per method
  };
  for (const auto& c : cases) {
    CurlResult r = Fetch(Req(c.target, c.method));
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(r.body, c.body);
  }
  auto misses = server_.Misses();
  ASSERT_EQ(misses.size(), 3u);
  EXPECT_EQ(misses[1].target, "/never?x=1");
  EXPECT_EQ(misses[2].method, "DELETE");
  // One answered request and three misses: misses are in the general record too.
  EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST_F(HttpServerTest, PredicatesPickAmongQueuedRepliesAndAlwaysAnswersTheRest) {
  auto route = server_.Route("POST", "/rpc");
  route.Push(Reply::Text(200, "for-b"), [](const Request& r) { return r.body == "b"; });
  route.Push(Reply::Text(200, "for-a"), [](const Request& r) { return r.body == "a"; });
  route.Always(Reply::Text(202, "fallback"));

  auto post = [&](std::string body) {
    auto r = Req("/rpc", "POST");
    r.body = std::move(body);
    return Fetch(r).body;
  };
  // The first "a" passes over "for-b", which stays queued, and takes the second entry. The next
  // "a" finds no entry that accepts it and falls to Always.
  EXPECT_EQ(post("a"), "for-a");
  EXPECT_EQ(post("a"), "fallback");
  EXPECT_EQ(post("b"), "for-b");
  EXPECT_EQ(post("b"), "fallback");
  EXPECT_TRUE(server_.Misses().empty());
}

TEST_F(HttpServerTest, RepliesCarryStatusHeadersAndRetryHints) {
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 7h + 5min + 9s;
  struct Case {
    Reply reply;
    long status;
    std::string header_line;
    std::string body;
  } cases[] = {
      {Reply::Json(429, {{"error", {{"message", "slow down"}, {"type", "rate_limit"}}}}).RetryAfterSeconds(3), 429,
       "Retry-After: 3\r\n", R"({"error":{"message":"slow down","type":"rate_limit"}})"},
      {Reply::Json(503, {{"error", "busy"}}).RetryAfterDate(when), 503,
       "Retry-After: Tue, 15 Dec 2026 07:05:09 GMT\r\n", R"({"error":"busy"})"},
      {Reply::Status(404).WithHeader("X-Why", "gone").WithBody("nope"), 404, "X-Why: gone\r\n", "nope"},
      {Reply::Text(418, "teapot").WithHeader("content-type", "text/x-tea"), 418, "content-type: text/x-tea\r\n",
       "teapot"},
  };
  // All four are queued before the first fetch, so the order of the queue is what pairs each fetch
  // with its case.
  for (auto& c : cases) server_.Route("GET", "/r").Push(c.reply);
  for (const auto& c : cases) {
    CurlResult r = Fetch(Req("/r"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.head, HasSubstr(c.header_line));
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(HttpServerTest, DelayAndGateHoldTheReply) {
  Gate gate;
  server_.Route("GET", "/slow").Push(Reply::Text(200, "late").WithDelay(150ms));
  server_.Route("GET", "/gated").Push(Reply::Text(200, "opened").After(gate));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(Req("/slow")).body, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  CurlTransfer gated(Req("/gated"));
  // Two, because the request to /slow was the first. A request is counted when its reply is
  // picked, before the gate is looked at, so this returns while the reply is still held.
  ASSERT_TRUE(server_.WaitForRequests(2, 5s));
  EXPECT_FALSE(gated.WaitDone(100ms));
  gate.Open();
  CurlResult r = gated.Join();
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "opened");
}

TEST_F(HttpServerTest, WaitForRequestsWakesOnArrivalAndTimesOut) {
  // Nothing has been sent yet, so the wait has to run out.
  EXPECT_FALSE(server_.WaitForRequests(1, 50ms));
  server_.Route("GET", "/x").Always(Reply::Text(200, "x"));
  CurlTransfer t(Req("/x"));
  EXPECT_TRUE(server_.WaitForRequests(1, 5s));
  EXPECT_EQ(t.Join().body, "x");
}

TEST_F(HttpServerTest, LargeUploadWithExpectContinueIsAnsweredWithoutStalling) {
  server_.Route("PUT", "/upload").Push(Reply::Status(201));
  auto put = Req("/upload", "PUT");
  // 3 MiB is far more than the server takes in with one read, so the body has to be put together
  // from many.
  put.body = std::string(3 << 20, 'u');
  put.headers = {"Expect: 100-continue"};
  CurlResult r = Fetch(put);
  // Without the interim reply curl would wait a second and send anyway.
  EXPECT_THAT(r.head, ::testing::StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"));
  EXPECT_EQ(r.status, 201);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].body.size(), 3u << 20);
}

// Hashes the data in a single OpenSSL call, as a check independent of the server, which hashes the
// body piece by piece as it arrives.
std::string OneShotSha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte, so that a leading zero is not lost.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST_F(HttpServerTest, SinkRouteCountsAndHashesBodiesWithoutKeepingThem) {
  server_.Route("PUT", "/sink").Sink().Always(Reply::Status(200));
  server_.Route("PUT", "/kept").Always(Reply::Status(200));
  // The 3 extra bytes leave a partial block at the end, so the hash must also cope with an uneven
  // tail.
  std::string data((5 << 20) + 3, '\0');
  // The first factor alone would repeat every 256 bytes; the shifted part changes every 512, so a
  // lost or swapped piece is likely to change the hash.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));

  struct Upload {
    std::string target;
    std::vector<std::string> headers;
    std::string body;
  };
  // In turn: a body of known length, a chunked one with a query on the target, one that waits for
  // 100 Continue, an empty one, and a kept one for contrast. The empty body never starts the sink
  // while parsing, so its hash is made separately.
  const Upload uploads[] = {
      {"/sink", {}, data},
      {"/sink?part=2", {"Transfer-Encoding: chunked"}, data},
      {"/sink", {"Expect: 100-continue"}, "abc"},
      {"/sink", {}, ""},
      {"/kept", {}, "abc"},
  };
  for (const auto& u : uploads) {
    auto put = Req(u.target, "PUT");
    put.headers = u.headers;
    put.body = u.body;
    EXPECT_EQ(Fetch(put).status, 200) << u.target;
  }
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), std::size(uploads));
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& u = uploads[i];
    bool sunk = u.target.starts_with("/sink");
    EXPECT_EQ(seen[i].body, sunk ? "" : u.body) << i;
    EXPECT_EQ(seen[i].body_size, u.body.size()) << i;
    // Only sunk bodies are hashed; a kept one leaves the field empty.
    EXPECT_EQ(seen[i].body_sha256, sunk ? OneShotSha256(u.body) : "") << i;
  }
  // The known SHA-256 of "abc", which also guards against a mistake in the helper above.
  EXPECT_EQ(seen[2].body_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(HttpServerTest, BulkReplyStreamsTheWholeChunkedBody) {
  // 8 MiB + 5 in pieces of 1 MiB makes eight full chunks and a last one of 5 bytes.
  server_.Route("GET", "/bulk").Always(Reply::Bulk((8 << 20) + 5, 1 << 20));
  // The second round shows that an Always bulk reply starts over for each request.
  for (int i = 0; i < 2; ++i) {
    CurlResult r = Fetch(Req("/bulk"));
    EXPECT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body.size(), (8u << 20) + 5);
    EXPECT_THAT(r.head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  }
}

TEST(HttpServerTlsTest, ServesTlsTrustedThroughTheCertificate) {
  HttpServer server({.tls = true});
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.url(), "https://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_THAT(server.ca_pem(), HasSubstr("-----BEGIN CERTIFICATE-----"));
  server.Route("GET", "/secure").Always(Reply::Text(200, "sealed"));

  CurlRequest by_file{.url = server.url() + "/secure", .ca_file = server.ca_file()};
  CurlResult r = Fetch(by_file);
  EXPECT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "sealed");

  CurlRequest by_pem{.url = server.url() + "/secure", .ca_pem = server.ca_pem()};
  EXPECT_EQ(Fetch(by_pem).body, "sealed");

  // The system store does not know it.
  EXPECT_EQ(Fetch({.url = server.url() + "/secure"}).code, CURLE_PEER_FAILED_VERIFICATION);
  // The client without the certificate gave up during the handshake, so no HTTP request came from
  // it.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpServerUnkeptTest, ServesAndCountsRequestsWithoutKeepingThem) {
  HttpServer server({.keep_requests = false});
  ASSERT_TRUE(server.Start());
  std::vector<std::string> bodies;  // what a handler keeps for itself
  server.Route("POST", "/log").Handle([&](const Request& req) {
    bodies.push_back(req.body);
    return Reply::Text(200, "noted");
  });
  for (const char* body : {"one", "two"}) {
    CurlRequest r{.url = server.url() + "/log", .method = "POST", .body = body};
    EXPECT_EQ(Fetch(r).body, "noted");
  }
  // A request is counted after its handler has run, so once this returns both bodies are in the
  // vector and can be read from this thread.
  EXPECT_TRUE(server.WaitForRequests(2, 5s));
  EXPECT_FALSE(server.WaitForRequests(3, 50ms));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_THAT(bodies, ElementsAre("one", "two"));
}

TEST(HttpServerLifetimeTest, StopsPromptlyWithHangingRepliesAndEndsThem) {
  auto server = std::make_unique<HttpServer>();
  ASSERT_TRUE(server->Start());
  SseStream hanging;
  // Sends the first event and then goes silent without ending the response.
  hanging.Event("response.created", {{"id", "r1"}}).HangAfter(1);
  server->Route("GET", "/hang").Push(Reply::Hang());
  server->Route("GET", "/stream").Push(Reply::Stream(hanging));

  CurlTransfer plain({.url = server->url() + "/hang"});
  CurlTransfer streamed({.url = server->url() + "/stream"});
  // Proves that the first event got through before the stop; the wait for two requests below does
  // the same for the plain one, which never receives anything.
  ASSERT_TRUE(streamed.WaitBody([](const std::string& b) { return !b.empty(); }));
  ASSERT_TRUE(server->WaitForRequests(2, 5s));

  auto start = std::chrono::steady_clock::now();
  // The destructor calls Stop, which has to end both connections although neither reply would ever
  // finish.
  server.reset();
  // Both replies hang for ever: the cap only bounds that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The script outlives the server, so its outcome can still be asked for here.
  EXPECT_EQ(hanging.WaitDone(1s), StreamOutcome::kServerStopped);

  CurlResult p = plain.Join();
  CurlResult s = streamed.Join();
  EXPECT_NE(p.code, CURLE_OK);
  // The transfers must fail because the server closed the connection, not because curl ran out of
  // patience.
  EXPECT_NE(p.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_NE(s.code, CURLE_OK);
  EXPECT_NE(s.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(s.body, SseEvent("response.created", {{"id", "r1"}}));
}

TEST(HttpServerLifetimeTest, StopIsIdempotentAndSafeBeforeStart) {
  HttpServer never_started;
  never_started.Stop();
  HttpServer server;
  ASSERT_TRUE(server.Start());
  // A second Start on a running server reports an error, and the server can still be stopped
  // afterwards.
  EXPECT_FALSE(server.Start());
  server.Stop();
  // With the destructor this makes three stops of the same server.
  server.Stop();
}

}  // namespace
}  // namespace vorlan::testing
