#include "remote/address.h"

#include <gtest/gtest.h>

namespace vorlan::remote {
namespace {

TEST(WebsocketURLTest, Table) {
  struct Case {
    std::string base;
    std::string want;  // empty when an error is expected
    std::string err;
  };
  const std::map<std::string, std::string> q = {{"environmentId", "E"}};
  const Case cases[] = {
      {"http://h/api/", "ws://h/api/environment/runtime/ws?environmentId=E", ""},
      {"https://h", "wss://h/environment/runtime/ws?environmentId=E", ""},
      {"  wss://h:8443/a//  ", "wss://h:8443/a/environment/runtime/ws?environmentId=E", ""},
      {"ws://h/api?x=1&y=2", "ws://h/api/environment/runtime/ws?environmentId=E", ""},
      {"//h/api", "wss://h/api/environment/runtime/ws?environmentId=E", ""},
      {"ftp://h/", "", "unsupported base URL scheme \"ftp\""},
      {"   ", "", "missing base URL"},
  };
  for (const auto& c : cases) {
    auto got = WebsocketURL(c.base, "/environment/runtime/ws", q);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base;
    } else {
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_EQ(got.error().Message(), c.err) << c.base;
    }
  }
}

TEST(WebsocketURLTest, EscapesQueryAndDropsItWhenEmpty) {
  auto got = WebsocketURL("https://h/", "/x", {{"b", "a b/c"}, {"a", "1"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "wss://h/x?a=1&b=a+b%2Fc");
  auto bare = WebsocketURL("https://h/?old=1", "/responses/ws", {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, "wss://h/responses/ws");
}

TEST(WebsocketURLTest, ParseFailureIsWrapped) {
  auto got = WebsocketURL("http://[::1", "/x", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("parse base URL: ", 0), 0u) << got.error().Message();
}

TEST(DefaultRemoteWorkingDirTest, LastElement) {
  EXPECT_EQ(DefaultRemoteWorkingDir("/x/proj/"), "proj");
  EXPECT_EQ(DefaultRemoteWorkingDir("/x/proj"), "proj");
  EXPECT_EQ(DefaultRemoteWorkingDir("proj"), "proj");
  EXPECT_EQ(DefaultRemoteWorkingDir(""), ".");
  EXPECT_EQ(DefaultRemoteWorkingDir("/"), ".");
  EXPECT_EQ(DefaultRemoteWorkingDir("///"), ".");
}

TEST(CheckCredentialedDialTest, PlainTextOnlyToLoopback) {
  const std::pair<std::string, bool> cases[] = {
      {"ws://127.0.0.1:9/x", true},   {"ws://127.9.8.7/x", true},  {"ws://localhost:1/x", true},
      {"ws://LOCALHOST/x", true},     {"ws://[::1]:5/x", true},    {"wss://10.1.2.3/x", true},
      {"ws://10.1.2.3/x", false},     {"ws://h/x", false},         {"ws://128.0.0.1/x", false},
      {"ws://localhost.evil/x", false}, {"ws://[::2]/x", false},
  };
  for (const auto& [url, ok] : cases) {
    auto got = CheckCredentialedDial(url);
    EXPECT_EQ(got.has_value(), ok) << url;
  }
  auto refused = CheckCredentialedDial("ws://10.1.2.3/environment/runtime/ws?environmentId=E");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "refusing unencrypted websocket to non-loopback host \"10.1.2.3\"");
}

}  // namespace
}  // namespace vorlan::remote
