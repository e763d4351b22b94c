#include "analytics/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/http_server.h"

namespace vorlan::analytics {
namespace {

using namespace std::chrono_literals;

ClientOptions Options(const testing::HttpServer& server) {
  ClientOptions o;
  o.api_key = "key_test";
  o.endpoint = server.url() + "/";
  o.flush_interval = 60s;  // only the size or Close flushes unless a test says so
  return o;
}

Event Named(const std::string& name) {
  Event e;
  e.name = name;
  e.distinct_id = "user-1";
  e.properties["n"] = 1;
  return e;
}

std::vector<std::string> EventNames(const testing::Request& r) {
  std::vector<std::string> out;
  auto body = r.JsonBody();
  if (!body) return out;
  for (const auto& e : (*body)["batch"]) out.push_back(e["event"].get<std::string>());
  return out;
}

TEST(AnalyticsClient, OneBatchWithItsFieldsOnClose) {
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("POST", "/batch/").Always(testing::Reply::Json(200, {{"status", 1}}));
  auto client = Client::New(Options(server));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  Event e = Named("first");
  e.groups["team"] = "team-9";
  e.timestamp = base::TimePoint() + 1700000000s;
  (*client)->Enqueue(e);
  (*client)->Enqueue(Named("second"));
  EXPECT_TRUE((*client)->Close(2s));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto body = reqs[0].JsonBody();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["api_key"], "key_test");
  ASSERT_EQ((*body)["batch"].size(), 2u);
  EXPECT_EQ((*body)["batch"][0], nlohmann::json::parse(R"({"type": "capture", "event": "first",
    "distinct_id": "user-1", "properties": {"n": 1, "$groups": {"team": "team-9"}},
    "timestamp": "2023-11-14T22:13:20Z"})"));
  EXPECT_EQ((*body)["batch"][1]["event"], "second");
  EXPECT_EQ((*body)["batch"][0]["properties"], nlohmann::json::parse(R"({"n": 1, "$groups": {"team": "team-9"}})"));
  EXPECT_EQ((*body)["batch"][0]["timestamp"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE((*body)["batch"][1]["properties"].contains("$groups"));
  // Closed: nothing more is taken.
  (*client)->Enqueue(Named("late"));
  EXPECT_TRUE((*client)->Close(1s));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(AnalyticsClient, FlushesAtTheBatchSizeAndOnTheInterval) {
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("POST", "/batch/").Always(testing::Reply::Status(200));
  auto o = Options(server);
  o.flush_at = 3;
  auto client = Client::New(o);
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 3; ++i) (*client)->Enqueue(Named(std::to_string(i)));
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  EXPECT_EQ(EventNames(server.Requests()[0]), (std::vector<std::string>{"0", "1", "2"}));
  (*client)->Close(2s);

  testing::HttpServer timed;
  ASSERT_TRUE(timed.Start());
  timed.Route("POST", "/batch/").Always(testing::Reply::Status(200));
  auto t = Options(timed);
  t.flush_interval = 100ms;
  auto ticking = Client::New(t);
  ASSERT_TRUE(ticking.has_value());
  (*ticking)->Enqueue(Named("alone"));
  ASSERT_TRUE(timed.WaitForRequests(1, 5s));
  EXPECT_EQ(EventNames(timed.Requests()[0]), std::vector<std::string>{"alone"});
}

TEST(AnalyticsClient, AFullQueueDropsTheOldestAndFailuresAreDropped) {
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("POST", "/batch/").Push(testing::Reply::Status(500)).Always(testing::Reply::Status(200));
  auto o = Options(server);
  o.queue_limit = 2;
  auto client = Client::New(o);
  ASSERT_TRUE(client.has_value());
  for (const char* n : {"a", "b", "c"}) (*client)->Enqueue(Named(n));
  EXPECT_EQ((*client)->Dropped(), 1u);
  EXPECT_TRUE((*client)->Close(2s));  // the 500 is not retried
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(EventNames(reqs[0]), (std::vector<std::string>{"b", "c"}));
}

TEST(AnalyticsClient, CloseGivesUpOnAStalledServerWithinItsWait) {
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("POST", "/batch/").Always(testing::Reply::Hang());
  auto client = Client::New(Options(server));
  ASSERT_TRUE(client.has_value());
  (*client)->Enqueue(Named("stuck"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->Close(300ms));
  // The server never answers: the cap only bounds that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(AnalyticsClient, RefusesAnEndpointThatIsNoWebAddress) {
  for (const char* endpoint : {"", "  ", "ftp://host", "127.0.0.1:80"}) {
    ClientOptions o;
    o.endpoint = endpoint;
    EXPECT_FALSE(Client::New(o).has_value()) << endpoint;
  }
  ClientOptions zero;
  zero.endpoint = "http://127.0.0.1:1";
  zero.flush_at = 0;
  EXPECT_FALSE(Client::New(zero).has_value());
}

}  // namespace
}  // namespace vorlan::analytics
