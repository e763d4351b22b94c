/*
 * Checks the JSON-RPC coding, the reconnect decision, the pending table and the mailbox without
 * opening a socket. Frames are given as literal text and compared as exact strings or decoded
 * fields. The mailbox tests run a second thread against a FakeClock, so their timeouts pass when
 * the test advances the clock and not by real waiting.
 */
#include "remote/rpc.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorlan::remote {
namespace {

// Compares the whole text, not parsed JSON, so a change in member order or in the capability list
// fails here too.
TEST(RuntimeRPCTest, EncodesRequestsInWireOrder) {
  auto got = EncodeRequest(1, "environment.initialize", InitializeParams());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            R"({"jsonrpc":"2.0","id":1,"method":"environment.initialize","params":{"client":{"name":"cli2"},)"
            R"("protocolVersion":"1.0.0","capabilities":["control-plane","event-plane","terminal",)"
            R"("terminal-binary","todo","plan","questionnaire","secrets","compaction"]}})");
  // A default-constructed OrderedJson is null, which must go out as an empty object.
  auto empty = EncodeRequest(9, "environment.cancel", base::OrderedJson());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"jsonrpc":"2.0","id":9,"method":"environment.cancel","params":{}})");
}

TEST(RuntimeRPCTest, ClassifiesFrames) {
  auto resp = DecodeRuntimeFrame(R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})");
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(std::holds_alternative<runtimeWSResponse>(*resp));
  EXPECT_EQ(std::get<runtimeWSResponse>(*resp).id, 7);
  EXPECT_EQ(std::get<runtimeWSResponse>(*resp).result->at("a"), 1);

  // The id member alone decides the kind: even with a null id and a method present, the frame is a
  // response, and its id reads as 0.
  auto nullID = DecodeRuntimeFrame(R"({"id":null,"method":"environment.event.finished"})");
  ASSERT_TRUE(nullID.has_value());
  ASSERT_TRUE(std::holds_alternative<runtimeWSResponse>(*nullID));
  EXPECT_EQ(std::get<runtimeWSResponse>(*nullID).id, 0);

  // Goes through ResponseError as well, so the negative code and the message are checked in the
  // text a caller would see.
  auto err = DecodeRuntimeFrame(R"({"id":3,"error":{"code":-32000,"message":"no"}})");
  ASSERT_TRUE(err.has_value());
  const auto& e = std::get<runtimeWSResponse>(*err);
  ASSERT_TRUE(e.error.has_value());
  EXPECT_EQ(ResponseError(*e.error).Message(), "runtime websocket request failed (-32000): no");

  auto note = DecodeRuntimeFrame(R"({"jsonrpc":"2.0","method":"environment.event.finished","params":{}})");
  ASSERT_TRUE(note.has_value());
  ASSERT_TRUE(std::holds_alternative<runtimeWSNotification>(*note));
  EXPECT_EQ(std::get<runtimeWSNotification>(*note).method, "environment.event.finished");
  EXPECT_TRUE(std::get<runtimeWSNotification>(*note).params->is_object());

  // Each text stops at a different check: the parser, the object test, the id kind, the result
  // kind, the error code kind and the method kind.
  for (const char* bad : {"not json", "[1]", R"({"id":"x"})", R"({"id":1,"result":[1]})",
                          R"({"id":1,"error":{"code":"c"}})", R"({"method":5})"}) {
    EXPECT_FALSE(DecodeRuntimeFrame(bad).has_value()) << bad;
  }
}

TEST(RuntimeRPCTest, AcceptedCapabilitiesKeepsTextMembers) {
  // The number and the null are skipped without failing the list, and the remaining texts keep
  // their order.
  EXPECT_EQ(AcceptedCapabilities(base::Json::parse(R"({"acceptedCapabilities":[1,"terminal-binary",null,"x"]})")),
            (std::vector<std::string>{"terminal-binary", "x"}));
  // A bare string is not treated as a list of one, even when it names a known capability.
  EXPECT_TRUE(AcceptedCapabilities(base::Json::parse(R"({"acceptedCapabilities":"terminal-binary"})")).empty());
  EXPECT_TRUE(AcceptedCapabilities(std::nullopt).empty());
}

TEST(RuntimeRPCTest, ShouldReconnect) {
  struct Case {
    std::optional<base::Error> err;
    std::optional<int> code;
    bool want;
  };
  // The rows cover no error at all, each code with a fixed answer, an unlisted code with and
  // without a known phrase, and errors judged by text alone, some of them in mixed case.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {base::Error("websocket: close 1000 (normal)"), 1000, false},
      {base::Error("websocket: close 1001 (going away)"), 1001, true},
      {base::Error("websocket: close 1005"), 1005, true},
      {base::Error("websocket: close 1006 (abnormal closure): unexpected EOF"), 1006, true},
      {base::Error("websocket: close 1012"), 1012, true},
      {base::Error("websocket: close 1013"), 1013, true},
      {base::Error("websocket: close 4000: broken pipe"), 4000, true},  // other codes: the text decides
      {base::Error("websocket: close 4000"), 4000, false},
      {base::Error("write: Broken Pipe"), std::nullopt, true},
      {base::Error("read: connection reset by peer"), std::nullopt, true},
      {base::Error("Unexpected EOF"), std::nullopt, true},
      {base::Error("server shutting down"), std::nullopt, true},
      {base::Error("use of closed network connection"), std::nullopt, true},
      {base::Error("permission denied"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldReconnect(c.err, c.code), c.want) << (c.err ? c.err->Message() : "none");
  }
}

TEST(RuntimeRPCTest, PendingTableHandsOverOnceAndDropsUnmatched) {
  base::FakeClock clock;
  pendingRequests table;
  auto box = mailbox<runtimeWSResponse>::Make();
  table.registerPendingRequest(4, box);
  // Id 7 was never registered, so the reply is refused and the entry for id 4 must stay for the
  // next step.
  EXPECT_FALSE(table.completePendingRequest(runtimeWSResponse{7, std::nullopt, std::nullopt}));
  // The reply may land before or after waitFor starts. Both orders work because the slot keeps the
  // record until a waiter takes it.
  std::thread replier([&] { EXPECT_TRUE(table.completePendingRequest(runtimeWSResponse{4, base::Json::object(), {}})); });
  // The clock is not advanced in this test, so the ten seconds cannot run out and the wait can end
  // only with the reply.
  auto got = box->waitFor(clock, std::chrono::seconds(10), base::Context::Background());
  replier.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, 4);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.completePendingRequest(runtimeWSResponse{4, std::nullopt, std::nullopt}));  // late duplicate
}

TEST(RuntimeRPCTest, MailboxNeverBlocksSenderAndTimesOutOnClock) {
  base::FakeClock clock;
  auto box = mailbox<int>::Make();
  EXPECT_TRUE(box->offer(1));
  EXPECT_FALSE(box->offer(2));  // full: dropped, sender not blocked
  // The slot still holds the first record, which shows that the refused offer did not overwrite
  // it.
  EXPECT_EQ(box->waitFor(clock, std::chrono::seconds(10), base::Context::Background()), 1);

  auto silent = mailbox<int>::Make();
  // Starts with a value so that finding it empty at the end proves waitFor returned none, not that
  // the thread left it untouched.
  std::optional<int> got = 5;
  std::thread waiter([&] { got = silent->waitFor(clock, std::chrono::seconds(10), base::Context::Background()); });
  // The waiter must have set its timer before the clock moves. Advancing earlier would start its
  // ten seconds from the later time, and the two steps below would not reach the end.
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(5)));
  // 9s and then 1s add up to exactly the 10s limit, so a timer must fire on reaching its time, not
  // only after passing it.
  clock.Advance(std::chrono::seconds(9));
  clock.Advance(std::chrono::seconds(1));
  // The join comes before got is read, since the other thread writes it.
  waiter.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace vorlan::remote
