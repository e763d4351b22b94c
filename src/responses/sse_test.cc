/*
 * Checks that the parser yields the expected messages however its input is cut. ParseAll feeds one
 * fresh parser, whole or in equal chunks, and Simple reduces the result to event and data for
 * comparison. Fixed cases run whole, at every two-way split and byte by byte; a longer generated
 * stream runs under random cuts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "responses/sse.h"

namespace vorlan::responses {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// A chunk of 0 feeds everything in one call; otherwise the last piece may be shorter, since substr
// stops at the end.
std::vector<SseMessage> ParseAll(std::string_view bytes, size_t chunk = 0) {
  SseParser p;
  std::vector<SseMessage> out;
  if (chunk == 0) {
    p.Feed(bytes, &out);
  } else {
    for (size_t i = 0; i < bytes.size(); i += chunk) p.Feed(bytes.substr(i, chunk), &out);
  }
  return out;
}

// Leaves the id out, so tests that compare these values say nothing about ids.
struct Msg {
  std::string event, data;
  bool operator==(const Msg&) const = default;
};
std::vector<Msg> Simple(const std::vector<SseMessage>& in) {
  std::vector<Msg> out;
  for (const auto& m : in) out.push_back({m.event, m.data});
  return out;
}

TEST(SseParserTest, EventStreamRules) {
  // In "mixed ends", CRLF ends the first data line and the lone LF is the empty line; then CR ends
  // the second data line and CRLF is the empty line.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Msg> want;
  } cases[] = {
      {"lf", "event: a\ndata: 1\n\n", {{"a", "1"}}},
      {"crlf", "event: a\r\ndata: 1\r\n\r\n", {{"a", "1"}}},
      {"cr", "event: a\rdata: 1\r\r", {{"a", "1"}}},
      {"mixed ends", "data: 1\r\n\ndata: 2\r\r\n", {{"", "1"}, {"", "2"}}},
      {"data lines join with LF", "data: {\"a\":\ndata: 1}\n\n", {{"", "{\"a\":\n1}"}}},
      {"one blank after the colon only", "data:  x\ndata:y\n\n", {{"", " x\ny"}}},
      {"comments skipped", ": ping\nevent: a\n: more\ndata: 1\n\n", {{"a", "1"}}},
      {"no data drops the event name", "event: a\n\ndata: 1\n\n", {{"", "1"}}},
      {"empty data line dispatches empty data", "data\n\n", {{"", ""}}},
      {"unknown fields ignored", "retry: 10\nfoo: bar\ndata: 1\n\n", {{"", "1"}}},
      {"unfinished message dropped at the end", "data: 1\n\ndata: 2\n", {{"", "1"}}},
      {"blank lines alone dispatch nothing", "\n\n\r\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Simple(ParseAll(c.bytes)), c.want) << c.name;
    // The same at every split point of the bytes.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      SseParser p;
      std::vector<SseMessage> out;
      p.Feed(std::string_view(c.bytes).substr(0, cut), &out);
      p.Feed(std::string_view(c.bytes).substr(cut), &out);
      EXPECT_EQ(Simple(out), c.want) << c.name << " cut at " << cut;
    }
    EXPECT_EQ(Simple(ParseAll(c.bytes, 1)), c.want) << c.name << " byte by byte";
  }
}

// The second message has no id line and still reports 7, until the third sets 9.
TEST(SseParserTest, KeepsTheLastEventID) {
  auto got = ParseAll("id: 7\ndata: a\n\ndata: b\n\nid: 9\ndata: c\n\n");
  EXPECT_THAT(got, ElementsAre(Field(&SseMessage::id, "7"), Field(&SseMessage::id, "7"),
                               Field(&SseMessage::id, "9")));
}

TEST(SseParserTest, CarriageReturnAtAChunkEndPairsWithTheNextLineFeed) {
  SseParser p;
  std::vector<SseMessage> out;
  p.Feed("data: 1\r", &out);
  // The LF completes the previous chunk's CR; the CR is then the empty line that dispatches "1",
  // and its own LF opens the next chunk.
  p.Feed("\n\r", &out);
  p.Feed("\ndata: 2\r\n\r\n", &out);
  EXPECT_EQ(Simple(out), (std::vector<Msg>{{"", "1"}, {"", "2"}}));
}

TEST(SseParserTest, RandomSplitsOfALongStreamGiveTheSameMessages) {
  std::string bytes;
  std::vector<Msg> want;
  for (int i = 0; i < 300; ++i) {
    // Messages cycle through CRLF, LF and CR, so line-end styles also change within one stream.
    std::string end = i % 3 == 0 ? "\r\n" : (i % 3 == 1 ? "\n" : "\r");
    std::string data = "{\"n\":" + std::to_string(i) + ",\"s\":\"" + std::string(i % 17, 'x') + "\"}";
    bytes += ": c" + end + "event: e" + std::to_string(i) + end + "data: " + data + end + end;
    want.push_back({"e" + std::to_string(i), data});
  }
  // The fixed seed repeats the same cuts on each run with a given standard library, so a failing
  // round can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 50; ++round) {
    SseParser p;
    std::vector<SseMessage> out;
    size_t i = 0;
    while (i < bytes.size()) {
      size_t n = std::uniform_int_distribution<size_t>(1, 40)(rng);
      p.Feed(std::string_view(bytes).substr(i, n), &out);
      // May step past the end after a short last piece, which simply ends the loop.
      i += n;
    }
    ASSERT_EQ(Simple(out), want) << "round " << round;
  }
}

}  // namespace
}  // namespace vorlan::responses
