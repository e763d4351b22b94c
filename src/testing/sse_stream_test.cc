/*
 * Checks what an HTTP client sees of a scripted stream against what the stream's own handle
 * reports. Each test gives the server a copy of an SseStream inside a Reply, keeps its own, and
 * fetches with curl, once over plain HTTP and once over TLS. The client may finish before the
 * server has recorded how the stream ended, so final outcomes are read with WaitDone, which allows
 * for that gap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/curl_peer.h"
#include "testing/http_server.h"

namespace vorlan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class SseStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  CurlRequest Req(std::string target) {
    return {.url = server_.url() + target, .ca_pem = server_.ca_pem()};
  }
  // GetParam works in a member initializer because gtest sets the parameter before it constructs
  // the fixture.
  HttpServer server_{{.tls = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SseStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(SseStreamTest, GatedChunksArriveInOrderOnlyAfterTheirGateOpens) {
  Gate second, third;
  SseStream stream;
  // The stream's copies of the gates share state with second and third, so opening the local ones
  // below reaches it.
  stream.Event("a", {{"n", 1}}).Event("b", {{"n", 2}}, second).Event("c", {{"n", 3}}, third);
  server_.Route("POST", "/v1/responses").Push(Reply::Stream(stream));

  auto req = Req("/v1/responses");
  req.method = "POST";
  req.body = "{}";
  CurlTransfer t(req);
  std::string a = SseEvent("a", {{"n", 1}}), b = SseEvent("b", {{"n", 2}}), c = SseEvent("c", {{"n", 3}});
  ASSERT_TRUE(t.WaitBody([&](const std::string& body) { return body == a; }));
  // Nothing behind a closed gate leaves the server.
  EXPECT_EQ(stream.ChunksWritten(), 1u);

  // Opening the later gate first releases nothing: order holds.
  third.Open();
  EXPECT_FALSE(t.WaitBody([&](const std::string& body) { return body != a; }, 100ms));
  EXPECT_EQ(stream.ChunksWritten(), 1u);

  // The gate of c is already open, so this one call lets both b and c through.
  second.Open();
  CurlResult r = t.Join();
  EXPECT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, a + b + c);
  EXPECT_THAT(r.head, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(r.head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_EQ(stream.WaitDone(1s), StreamOutcome::kCompleted);
  EXPECT_EQ(stream.ChunksWritten(), 3u);
}

TEST_P(SseStreamTest, ContentLengthCoversEveryChunk) {
  SseStream stream;
  // The declared length is 11 + 0 + 11 = 22 bytes; the empty chunk adds nothing to it and does not
  // end the body.
  stream.Chunk("data: one\n\n").Chunk("").Chunk("data: two\n\n").WithContentLength();
  server_.Route("GET", "/cl").Push(Reply::Stream(stream));
  CurlResult r = Fetch(Req("/cl"));
  EXPECT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
  EXPECT_THAT(r.head, HasSubstr("Content-Length: 22\r\n"));
  EXPECT_THAT(r.head, Not(HasSubstr("chunked")));
  EXPECT_EQ(stream.WaitDone(1s), StreamOutcome::kCompleted);
}

TEST_P(SseStreamTest, ScriptedFaultsReachTheClientAsTransportErrors) {
  // With a content length, both chunks are declared, 30 bytes, but only the first 15 are sent.
  // Closing after every chunk delivers all the data and is still an error, because the zero-length
  // chunk that ends a chunked body is missing.
  struct Case {
    std::string name;
    std::function<void(SseStream&)> fault;
    bool content_length;
    StreamOutcome outcome;
    std::vector<CURLcode> codes;  // what curl may call it
  } cases[] = {
      {"fin after chunk 1", [](SseStream& s) { s.CloseAfter(1); }, false, StreamOutcome::kClosed,
       {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}},
      {"fin short of content length", [](SseStream& s) { s.CloseAfter(1); }, true, StreamOutcome::kClosed,
       {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}},
      {"fin after every chunk", [](SseStream& s) { s.CloseAfter(2); }, false, StreamOutcome::kClosed,
       {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}},
      {"reset after chunk 1", [](SseStream& s) { s.ResetAfter(1); }, false, StreamOutcome::kReset,
       {CURLE_RECV_ERROR}},
  };
  std::string first = SseData({{"i", 1}}), second = SseData({{"i", 2}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseStream stream;
    stream.Chunk(first).Chunk(second);
    if (c.content_length) stream.WithContentLength();
    c.fault(stream);
    server_.Route("GET", "/fault").Push(Reply::Stream(stream));
    CurlResult r = Fetch(Req("/fault"));
    EXPECT_THAT(c.codes, ::testing::Contains(r.code)) << r.code << " " << r.error;
    EXPECT_EQ(r.body, c.name == "fin after every chunk" ? first + second : first);
    EXPECT_EQ(stream.WaitDone(1s), c.outcome);
    // Over TLS the error text may come from the TLS library, so the wording is checked on plain
    // connections only.
    if (c.outcome == StreamOutcome::kReset && !GetParam()) {
      EXPECT_THAT(r.error, HasSubstr("reset"));
    }
  }
}

TEST_P(SseStreamTest, HangHoldsTheStreamUntilReleased) {
  SseStream stream;
  // The second chunk is held back for good: Release closes the connection and does not resume the
  // body, which stays at SseData(1).
  stream.Chunk(SseData(1)).Chunk(SseData(2)).HangAfter(1);
  server_.Route("GET", "/hang").Push(Reply::Stream(stream));
  CurlTransfer t(Req("/hang"));
  ASSERT_TRUE(t.WaitBody([](const std::string& b) { return b == SseData(1); }));
  EXPECT_FALSE(t.WaitDone(100ms));
  EXPECT_FALSE(stream.Done());

  auto start = std::chrono::steady_clock::now();
  stream.Release();
  CurlResult r = t.Join();
  // Unreleased, the hang lasts for ever: the cap only bounds that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(r.code, CURLE_OK);
  // A timeout would mean that curl gave up by itself; the failure has to come from the server
  // closing the connection mid-body.
  EXPECT_NE(r.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.body, SseData(1));
  EXPECT_EQ(stream.WaitDone(1s), StreamOutcome::kReleased);
}

TEST_P(SseStreamTest, ClientLeavingAGatedStreamIsNoticed) {
  // Never opened, so the server is waiting and not writing when curl's 1.5 s timeout ends the
  // connection. The departure has to be noticed without a failed write.
  Gate never;
  SseStream stream;
  stream.Chunk(SseData("x")).Chunk(SseData("y"), never);
  server_.Route("GET", "/leave").Push(Reply::Stream(stream));
  auto req = Req("/leave");
  req.timeout = 1500ms;
  CurlResult r = Fetch(req);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(stream.WaitDone(2s), StreamOutcome::kClientGone);
  EXPECT_EQ(stream.ChunksWritten(), 1u);
}

TEST_P(SseStreamTest, AStreamIsServedOnce) {
  SseStream stream;
  stream.Chunk(SseData("only"));
  // The same reply is offered to both requests, and its copies share one stream state, so the
  // second request gets an error and not a replay.
  server_.Route("GET", "/once").Always(Reply::Stream(stream));
  EXPECT_EQ(Fetch(Req("/once")).body, SseData("only"));
  CurlResult again = Fetch(Req("/once"));
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "scripted stream already served");
}

}  // namespace
}  // namespace vorlan::testing
