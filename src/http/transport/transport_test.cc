/*
 * Runs the curl transport and HTTPClient against a local test server. A test scripts the server's
 * replies, sends requests, and checks both the response and what the server recorded. Streams that
 * stall, wait at a gate or break off put a transfer into a known state before it is cancelled,
 * closed or read. Each TransportTest case gets a server and transport of its own, while the TLS
 * and lifetime tests build theirs by hand.
 */
#include "http/transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/http_server.h"

namespace vorlan::http::transport {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::HttpServer;
using testing::Reply;
using testing::SseStream;
using testing::StreamOutcome;

class TransportTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use the
  // server without checking it again.
  void SetUp() override { ASSERT_TRUE(server_.Start().has_value()); }

  Request Get(const std::string& path) {
    Request r;
    r.url = server_.url() + path;
    return r;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its transport before the
  // server goes.
  HttpServer server_;
  std::shared_ptr<Transport> transport_ = NewCurlTransport();
};

TEST_F(TransportTest, KeepsStatusLineHeadersAndSendsOnlyWhatWasSet) {
  server_.Route("GET", "/x").Push(Reply::Text(404, "gone").WithHeader("X-Reply", "1"));
  Request r = Get("/x?q=1");
  r.headers.Set("x-one", "a");
  r.headers.Set("X-ONE", "b");  // replaces, whatever the case
  r.headers.Set("X-Empty", "");
  auto resp = transport_->RoundTrip(r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 404);
  EXPECT_EQ(resp->status, "404 Not Found");
  EXPECT_EQ(resp->headers.Get("x-reply"), "1");
  EXPECT_EQ(resp->body->ReadAll().value(), "gone");

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/x?q=1");
  // A single value shows that the second Set replaced the first despite the different case, and
  // that only one line was sent.
  EXPECT_EQ(seen[0].headers.Values("X-One"), std::vector<std::string>{"b"});
  // The empty value alone would prove nothing, since Get answers "" for an absent field as well;
  // Has tells the two apart.
  EXPECT_TRUE(seen[0].headers.Has("X-Empty"));
  EXPECT_EQ(seen[0].Header("X-Empty"), "");
  // libcurl adds some headers by itself, such as Accept on any request and Content-Type on a POST,
  // so their absence has to be checked.
  for (const char* absent : {"Accept", "Expect", "Content-Type", "User-Agent"}) {
    EXPECT_FALSE(seen[0].headers.Has(absent)) << absent;
  }
}

TEST_F(TransportTest, SendsBodiesOfEveryKind) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    bool reader;
    long long length;
  };
  // The length 6 counts the NUL in the middle, so a body cut at a NUL or altered at its CRLF would
  // show up in the comparison.
  std::string bytes("a\0b\r\nc", 6);
  // The length column matters only for the reader cases; the others leave content_length at its
  // default of -1 and send r.body.
  std::vector<Case> cases = {
      {"post bytes", "POST", bytes, false, 0},
      {"patch bytes", "PATCH", "{}", false, 0},
      {"post empty", "POST", "", false, 0},
      {"reader with length", "PUT", bytes, true, 6},
      {"reader chunked", "POST", std::string(300000, 'z'), true, -1},
  };
  for (const auto& c : cases) {
    server_.Route(c.method, "/up").Push(Reply::Text(201, "ok"));
    Request r = Get("/up");
    r.method = c.method;
    if (c.reader) {
      // Request is copyable and so is its reader; sharing the offset lets copies continue from the
      // same place instead of starting over.
      auto offset = std::make_shared<size_t>(0);
      std::string src = c.body;
      r.body_reader = [offset, src](char* buf, size_t n) -> base::Result<size_t> {
        // Once everything is handed out, take is 0, which is the reader's end mark. With a length
        // of 6 and a large buffer the calls yield 6, then 0.
        size_t take = std::min(n, src.size() - *offset);
        std::memcpy(buf, src.data() + *offset, take);
        *offset += take;
        return take;
      };
      r.content_length = c.length;
    } else {
      r.body = c.body;
    }
    auto resp = transport_->RoundTrip(r);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->status_code, 201) << c.name;
    // The server records requests across all the cases, so the last one belongs to this round.
    auto seen = server_.Requests().back();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_FALSE(seen.headers.Has("Content-Type")) << c.name;
  }
}

TEST_F(TransportTest, FailingUploadReaderFailsTheRequest) {
  server_.Route("POST", "/up").Always(Reply::Text(200, "ok"));
  Request r = Get("/up");
  r.method = "POST";
  // The reader fails on its first call, before any of the ten announced bytes, and its own message
  // must still reach the caller of RoundTrip.
  r.body_reader = [](char*, size_t) -> base::Result<size_t> { return base::Fail("disk gone"); };
  r.content_length = 10;
  auto resp = transport_->RoundTrip(r);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("disk gone"), std::string::npos) << resp.error().Message();
}

TEST_F(TransportTest, BodyBytesArriveAsTheyAreSentFromAnotherThread) {
  Gate second;
  SseStream stream;
  // The second chunk waits at the gate, so the first read can return only "first\n", and getting
  // it proves that bytes are not held back until the stream ends.
  stream.Chunk("first\n").Chunk("second\n", second);
  server_.Route("GET", "/sse").Push(Reply::Stream(stream));
  auto resp = transport_->RoundTrip(Get("/sse"));
  ASSERT_TRUE(resp) << resp.error().Message();
  std::string got;
  std::thread reader([&] {
    char buf[64];
    auto n = resp->body->Read(buf, sizeof buf);
    // A fatal assertion in a lambda leaves only the lambda; got then stays empty and the
    // comparison after the join fails too.
    ASSERT_TRUE(n);
    got.assign(buf, *n);
  });
  // Joining first makes it safe to look at got, which the thread writes without a lock.
  reader.join();
  EXPECT_EQ(got, "first\n");
  EXPECT_EQ(stream.ChunksWritten(), 1u);
  second.Open();
  EXPECT_EQ(resp->body->ReadAll().value(), "second\n");
  EXPECT_EQ(stream.WaitDone(5s), StreamOutcome::kCompleted);
}

TEST_F(TransportTest, CancelWhileAwaitingHeadersReturnsPromptlyWithTheCause) {
  server_.Route("GET", "/hang").Always(Reply::Hang());
  // The same wait is ended once by an explicit cancel and once by a deadline, and each must report
  // its own error.
  for (bool deadline : {false, true}) {
    Request r = Get("/hang");
    auto [ctx, cancel] = deadline ? base::WithTimeout(base::Context::Background(), 200ms)
                                  : base::WithCancel(base::Context::Background());
    r.ctx = ctx;
    std::thread canceller;
    if (!deadline) {
      // The init-capture gives the thread its own copy, so cancel can still be called at the end
      // of the loop.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto resp = transport_->RoundTrip(r);
    auto took = std::chrono::steady_clock::now() - start;
    // This must come before the assertion: returning from the test with a joinable std::thread
    // would terminate the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), deadline ? base::kDeadlineExceeded : base::kCanceled))
        << resp.error().Message();
    // The server never answers: the error says what ended the wait, and the
    // cap only bounds that hang.
    EXPECT_LT(took, 20s);
    // In the deadline round nothing else calls cancel; in the other round this is a second call.
    cancel();
  }
}

TEST_F(TransportTest, CancelDuringBodyFailsThePendingRead) {
  SseStream stream;
  // The stream sends three bytes and then stalls without ending, so the second Read below has
  // nothing to return until the cancel.
  stream.Chunk("one").HangAfter(1);
  server_.Route("GET", "/s").Push(Reply::Stream(stream));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Request r = Get("/s");
  r.ctx = ctx;
  auto resp = transport_->RoundTrip(r);
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[16];
  ASSERT_EQ(resp->body->Read(buf, sizeof buf).value(), 3u);
  std::thread canceller([cancel = cancel] {
    // The pause gives the main thread time to block in Read, which is the state under test.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto n = resp->body->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kCanceled)) << n.error().Message();
}

TEST_F(TransportTest, ClosingAnUnreadBodyEndsTheTransfer) {
  SseStream stream;
  stream.Chunk("one").HangAfter(1);
  server_.Route("GET", "/s").Push(Reply::Stream(stream));
  auto resp = transport_->RoundTrip(Get("/s"));
  ASSERT_TRUE(resp) << resp.error().Message();
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    resp->body->Close();
  });
  char buf[16];
  // The blocked read is woken by the close from the other thread.
  base::Result<size_t> n = 0;
  // Read may first return the "one" that arrived before the close, so the loop goes on until an
  // error or a clean end; the assertion after it accepts only the error.
  do {
    n = resp->body->Read(buf, sizeof buf);
  } while (n && *n > 0);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), kBodyClosed));
  // The server must see the client leave, which shows that Close ended the transfer itself and did
  // not merely wake the reader.
  EXPECT_EQ(stream.WaitDone(5s), StreamOutcome::kClientGone);
}

TEST_F(TransportTest, BrokenStreamsReachTheReaderAsErrors) {
  // The stream breaks off after its one chunk, first by a plain close and then by a reset. Both
  // must deliver "part" before the error, and the error must say which it was.
  for (bool reset : {false, true}) {
    SseStream stream;
    stream.Chunk("part");
    if (reset) {
      stream.ResetAfter(1);
    } else {
      stream.CloseAfter(1);
    }
    server_.Route("GET", "/s").Push(Reply::Stream(stream));
    auto resp = transport_->RoundTrip(Get("/s"));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::string partial;
    auto all = resp->body->ReadAll(&partial);
    ASSERT_FALSE(all) << (reset ? "reset" : "close");
    EXPECT_EQ(partial, "part");
    // The phrases the retry policy looks for come first.
    const std::string want = reset ? "connection reset by peer: " : "unexpected EOF: ";
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(all.error().Message().rfind(want, 0), 0u) << all.error().Message();
  }
}

TEST_F(TransportTest, RefusedConnectionSaysSo) {
  // A server is started only to obtain a port and is destroyed at the end of the block, so nothing
  // should be listening there when the request goes out.
  int port = 0;
  {
    HttpServer gone;
    ASSERT_TRUE(gone.Start());
    port = gone.port();
  }
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto resp = transport_->RoundTrip(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message().rfind("connection refused: ", 0), 0u) << resp.error().Message();
  EXPECT_TRUE(base::Is(resp.error(), kConnectionRefused));
}

TEST_F(TransportTest, ReusesTheConnection) {
  server_.Route("GET", "/a").Always(Reply::Text(200, "x"));
  for (int i = 0; i < 3; ++i) {
    auto resp = transport_->RoundTrip(Get("/a"));
    ASSERT_TRUE(resp);
    // Reading each body to its end finishes the transfer and frees the connection for the next
    // request.
    ASSERT_TRUE(resp->body->ReadAll());
  }
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[2].connection);
}

// Closing a body is always allowed, also once it has been read to its end or
// has already been closed; neither may disturb the requests that follow on a
// reused connection.
TEST_F(TransportTest, ClosingAFinishedBodyLeavesLaterRequestsAlone) {
  server_.Route("POST", "/token").Always(Reply::Text(200, "{\"ok\":true}"));
  server_.Route("GET", "/a").Always(Reply::Text(200, "x"));
  const HTTPClient defaults;  // the process-wide transport, no timeout
  // The timeout stays 0, so neither client wraps its bodies in TimedBody, and Close and Read go
  // straight to the transport's own body.
  const HTTPClient own{transport_};
  for (const HTTPClient* client : {&defaults, &own}) {
    for (int i = 0; i < 20; ++i) {
      Request post = Get("/token");
      post.method = "POST";
      post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      post.body = "grant_type=refresh_token&refresh_token=r" + std::to_string(i);
      auto resp = client->Do(post);
      ASSERT_TRUE(resp) << i << ": " << resp.error().Message();
      auto body = resp->body->ReadAll();
      ASSERT_TRUE(body) << i << ": " << body.error().Message();
      EXPECT_EQ(*body, "{\"ok\":true}");
      resp->body->Close();
      resp->body->Close();
      char byte;
      // The body had ended cleanly, yet after Close a read must report kBodyClosed and not 0,
      // which would look like another clean end.
      auto after = resp->body->Read(&byte, 1);
      ASSERT_FALSE(after);
      EXPECT_TRUE(base::Is(after.error(), kBodyClosed));

      // The follow-up request would show damage done by the two closes to a connection that is
      // used again.
      auto next = client->Do(Get("/a"));
      ASSERT_TRUE(next) << i << ": " << next.error().Message();
      auto text = next->body->ReadAll();
      ASSERT_TRUE(text) << i << ": " << text.error().Message();
      EXPECT_EQ(*text, "x");
    }
  }
}

// Bodies closed part-way on some threads while others start requests: a
// transfer torn down by a close must never take a newer transfer with it,
// even when the newer one was handed the same curl handle.
TEST_F(TransportTest, ClosesRacingNewRequestsOnlyEndTheirOwnTransfer) {
  server_.Route("GET", "/big").Always(Reply::Text(200, std::string(200000, 'b')));
  server_.Route("GET", "/small").Always(Reply::Text(200, "s"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        // The deadline turns a transfer that got lost into a reported failure instead of a test
        // that never ends.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
        // Adding w staggers the threads: at i = 0, threads 0 and 2 ask for /big while 1 and 3 ask
        // for /small, so early closes overlap with new starts.
        Request r = Get((i + w) % 2 == 0 ? "/big" : "/small");
        r.ctx = ctx;
        auto resp = transport_->RoundTrip(r);
        if (!resp) {
          ++failures;
          ADD_FAILURE() << resp.error().Message();
          continue;
        }
        if (r.url.ends_with("/big")) {
          // Taking at most 16 of the 200000 bytes means the body is closed well before its end.
          char buf[16];
          (void)resp->body->Read(buf, sizeof buf);
          resp->body->Close();
        } else {
          auto all = resp->body->ReadAll();
          // The small body must arrive whole; a close on another thread that hit the wrong
          // transfer would show here as an error or as missing text.
          if (!all || *all != "s") {
            ++failures;
            ADD_FAILURE() << (all ? *all : all.error().Message());
          }
        }
        cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TransportTest, SlowReaderGetsEveryByteOfALargeBody) {
  // 24 MiB, or 25165824 bytes, is more than a body buffers, so the transfer has to pause and
  // resume for the total to come out right.
  const uint64_t total = 24u << 20;
  server_.Route("GET", "/bulk").Push(Reply::Bulk(total, 256 * 1024));
  auto resp = transport_->RoundTrip(Get("/bulk"));
  ASSERT_TRUE(resp);
  std::this_thread::sleep_for(200ms);  // lets the buffer fill and the transfer pause
  uint64_t got = 0;
  // The buffer size does not divide the 256 KiB passed to Bulk, so reads need not line up with the
  // server's pieces.
  std::vector<char> buf(100000);
  for (;;) {
    auto n = resp->body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, total);
}

TEST_F(TransportTest, ClientTimeoutReadsAsGoWritesIt) {
  server_.Route("GET", "/hang").Always(Reply::Hang());
  // The request carries no deadline of its own; the 200 ms come from the client, so this goes
  // through the timed branch of Do.
  HTTPClient client{transport_, 200ms};
  auto resp = client.Do(Get("/hang"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + server_.url() + "/hang\": context deadline exceeded");
  // The cause must still be found through the added "Get ..." text.
  EXPECT_TRUE(base::Is(resp.error(), base::kDeadlineExceeded));
}

TEST_F(TransportTest, RejectsBadMethodsAndHeadersBeforeSending) {
  Request bad_method = Get("/a");
  // A space would split the method into two words of the request line.
  bad_method.method = "GE T";
  EXPECT_FALSE(transport_->RoundTrip(bad_method));
  Request bad_header = Get("/a");
  // The CRLF would end the header's line and begin another header.
  bad_header.headers.Set("X", "a\r\nInjected: 1");
  EXPECT_FALSE(transport_->RoundTrip(bad_header));
  // Failing is not enough: the server must have recorded nothing, so the refusal came before
  // anything was sent.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(TransportTlsTest, TrustsExtraRootsOnlyWhenGiven) {
  HttpServer server(HttpServer::Options{.tls = true});
  ASSERT_TRUE(server.Start().has_value());
  server.Route("GET", "/t").Always(Reply::Text(200, "secure"));
  Request r;
  r.url = server.url() + "/t";
  // This has to run before SetExtraRootCAs below, which makes every curl transport trust the
  // test's root.
  auto untrusted = NewCurlTransport()->RoundTrip(r);
  EXPECT_FALSE(untrusted);

  auto own = NewCurlTransport({.extra_root_cas_pem = server.ca_pem()})->RoundTrip(r);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->body->ReadAll().value(), "secure");

  SetExtraRootCAs(server.ca_pem());
  auto process = DefaultTransport()->RoundTrip(r);
  // The extra roots are process-wide, so they are cleared before the assertion, which could leave
  // the test early and pass them on to later ones.
  SetExtraRootCAs("");
  ASSERT_TRUE(process) << process.error().Message();
  EXPECT_EQ(process->body->ReadAll().value(), "secure");
}

TEST(TransportLifetimeTest, DestroyingTheTransportEndsOpenBodies) {
  HttpServer server;
  ASSERT_TRUE(server.Start().has_value());
  SseStream stream;
  // The stream never ends by itself, so ReadAll below can return only because destroying the
  // transport ended the body.
  stream.Chunk("x").HangAfter(1);
  server.Route("GET", "/s").Push(Reply::Stream(stream));
  auto transport = NewCurlTransport();
  Request r;
  r.url = server.url() + "/s";
  auto resp = transport->RoundTrip(r);
  ASSERT_TRUE(resp);
  // This drops the test's only reference to the transport while the response, and so its body,
  // stays alive.
  transport.reset();
  std::string partial;
  EXPECT_FALSE(resp->body->ReadAll(&partial));
}

}  // namespace
}  // namespace vorlan::http::transport
