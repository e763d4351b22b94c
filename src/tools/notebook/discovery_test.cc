/*
 * Tests finding servers through runtime files, checking that they are live, and listing their
 * sessions and kernels. Scripted HTTP servers stand in for Jupyter where exact replies, headers or
 * failures matter, while the session matching test starts one through JupyterServer. Tests that
 * need a runtime folder point JUPYTER_RUNTIME_DIR at it through EnvOverride, which puts the old
 * value back afterwards. The environment belongs to the whole process, so these tests must not
 * share it with others running at the same time.
 */
#include "tools/notebook/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "testing/http_server.h"
#include "testing/jupyter_server.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::notebook {
namespace {

using namespace std::chrono_literals;
using filesystem::testing::TempTree;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// Sets or clears environment variables for the life of the value.
class EnvOverride {
 public:
  // Saves the old value as its own string before changing anything, because the pointer from
  // getenv may go stale after setenv. A null value removes the variable, while an empty string
  // leaves it set but empty; the tests tell the two apart.
  void Set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores in reverse order, so a name that was set twice ends with the value saved first, the
  // one from before this object.
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each row sets all three variables, so nothing leaks in from the machine running the test. Row
// two shows that an empty JUPYTER_RUNTIME_DIR counts as unset, and row four the same for
// XDG_RUNTIME_DIR. With no HOME either, the result is a relative path.
TEST(JupyterRuntimeDirTest, FirstRuleThatApplies) {
  struct {
    std::optional<std::string> jupyter, xdg, home;
    std::string want;
  } cases[] = {
      {"/j", "/x", "/h", "/j"},
      {"", "/x", "/h", "/x/jupyter"},
      {std::nullopt, "/x", "/h", "/x/jupyter"},
      {"", "", "/h", "/h/.local/share/jupyter/runtime"},
      {std::nullopt, std::nullopt, std::nullopt, ".local/share/jupyter/runtime"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so one row's values are undone before the next begins.
    EnvOverride env;
    env.Set("JUPYTER_RUNTIME_DIR", c.jupyter);
    env.Set("XDG_RUNTIME_DIR", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(JupyterRuntimeDir(), c.want);
  }
}

// A socket that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  // The zeroed address asks for port 0, so the system picks a free port and getsockname reads it
  // back. Nothing calls accept: the system completes the handshake for the backlog, so a client
  // connects and then waits for a reply that does not come.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The text of a well-formed runtime file; only url and token vary, as the tests check nothing
// else.
std::string RuntimeFile(const std::string& url, const std::string& token) {
  return nlohmann::json{{"url", url}, {"token", token}, {"pid", 42}, {"hostname", "localhost"}, {"secure", false}}
      .dump();
}

// Gives each test an empty runtime folder and four running servers: a_, b_ and c_ answer the
// status check with 200, forbidden_ with 403. Members are destroyed in reverse order, so env_
// restores the variable before tree_ goes away.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("JUPYTER_RUNTIME_DIR", tree_.path());
    for (auto* s : {&a_, &b_, &c_, &forbidden_}) ASSERT_TRUE(s->Start());
    for (auto* s : {&a_, &b_, &c_}) s->Route("GET", "/api/status").Always(Reply::Json(200, {{"started", "x"}}));
    forbidden_.Route("GET", "/api/status").Always(Reply::Status(403));
  }

  TempTree tree_;
  EnvOverride env_;
  HttpServer a_, b_, c_, forbidden_;
};

// File order here is by name as text within each pattern: jpserver-10 comes before jpserver-9
// because '1' sorts before '9', and nbserver-1 comes last although it was written first.
TEST_F(DiscoveryTest, LiveServersInFileOrderOthersSkipped) {
  tree_.Write("nbserver-1.json", RuntimeFile(c_.url(), ""));
  tree_.Write("jpserver-9.json", RuntimeFile(b_.url() + "/", "t9"));
  tree_.Write("jpserver-10.json", RuntimeFile(a_.url() + "///", "t10"));
  // This file and the next three match the pattern but yield no server: a 403 status, malformed
  // JSON, a missing url, and a pid that is text. Each must be skipped without ending the search.
  tree_.Write("jpserver-2.json", RuntimeFile(forbidden_.url(), "f"));
  tree_.Write("jpserver-3.json", "{not json");
  tree_.Write("jpserver-4.json", R"({"token": "no url", "pid": 1})");
  tree_.Write("jpserver-5.json", R"({"url": "http://127.0.0.1:1", "pid": "12"})");
  // These two name a live server, so only their file names can keep them out.
  tree_.Write("jpserver-6.txt", RuntimeFile(a_.url(), "wrong pattern"));
  tree_.Write("other-1.json", RuntimeFile(a_.url(), "wrong pattern"));

  auto servers = DiscoverServers(nullptr);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].Token, "t10");
  // The URL is handed back as written, slashes included; trimming happens when a request is built,
  // as the target checked below shows.
  EXPECT_EQ(servers[0].URL, a_.url() + "///");
  EXPECT_EQ(servers[1].Token, "t9");
  EXPECT_EQ(servers[2].URL, c_.url());

  // Exactly one request proves that the two files with the wrong names were dropped before any
  // check was sent to a_.
  auto seen = a_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/status");
  EXPECT_EQ(seen[0].Header("Authorization"), "token t10");
  ASSERT_EQ(c_.Requests().size(), 1u);
  // An empty token means no Authorization header at all, not a header with an empty value.
  EXPECT_FALSE(c_.Requests()[0].headers.Has("Authorization"));
}

TEST_F(DiscoveryTest, SilentAndClosedServersCostTheirLimitsOnly) {
  SilentListener silent;
  // A port with no listener, so connecting to it is refused at once.
  const std::string closed = fmt::format("http://127.0.0.1:{}", vorlan::testing::FreeLoopbackPort());
  tree_.Write("jpserver-1.json", RuntimeFile(fmt::format("http://127.0.0.1:{}", silent.port()), ""));
  // A server that never answers is given up at the check's 3 s limit, not
  // before.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(DiscoverServers(nullptr).empty());
  // The 100 ms below the 3 s limit leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);

  // One that refuses the connection is not waited for at all: its check
  // ends with the refusal itself, not with the limit.
  tree_.Write("jpserver-1.json", RuntimeFile(closed, ""));
  EXPECT_TRUE(DiscoverServers(nullptr).empty());
  // DiscoverServers drops the reason a server failed, so the same request is sent directly to see
  // that the error is a refusal and not a timeout.
  auto refused = SendRequest(nullptr, base::Context::Background(), "GET", closed + "/api/status", "", 3s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), http::transport::kConnectionRefused)) << refused.error().Message();
}

TEST(DiscoveryMissingFolderTest, GivesNoServers) {
  EnvOverride env;
  env.Set("JUPYTER_RUNTIME_DIR", "/nonexistent/vorlan-runtime");
  EXPECT_TRUE(DiscoverServers(nullptr).empty());
}

// Reduces results of different value types to one type, so that a single table can hold calls to
// both listing functions.
template <typename T>
std::optional<base::Error> ErrOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The pushed replies are used up in order, so the rows below must keep the order of the pushes:
// for sessions a 500, cut-off JSON, then an object where a list is expected; for kernels a 403,
// then an id that is a number. The last row uses a closed port instead.
TEST(ListingTest, StatusAndDecodingFailures) {
  HttpServer s;
  ASSERT_TRUE(s.Start());
  s.Route("GET", "/api/sessions").Push(Reply::Status(500)).Push(Reply::Text(200, "[{")).Push(Reply::Json(200, {{"x", 1}}));
  s.Route("GET", "/api/kernels").Push(Reply::Status(403)).Push(Reply::Json(200, {{{"id", 5}}}));
  struct {
    std::function<std::optional<base::Error>()> call;
    std::string want;  // prefix
  } cases[] = {
      {[&] { return ErrOf(ListSessions(nullptr, s.url(), "tok")); }, "sessions API returned 500"},
      {[&] { return ErrOf(ListSessions(nullptr, s.url(), "tok")); }, "failed to decode sessions: "},
      {[&] { return ErrOf(ListSessions(nullptr, s.url(), "tok")); }, "failed to decode sessions: "},
      {[&] { return ErrOf(ListKernels(nullptr, s.url(), "tok")); }, "kernels API returned 403"},
      {[&] { return ErrOf(ListKernels(nullptr, s.url(), "tok")); }, "failed to decode kernels: "},
      {[&] {
         return ErrOf(
             ListKernels(nullptr, fmt::format("http://127.0.0.1:{}", vorlan::testing::FreeLoopbackPort()), "tok"));
       },
       "failed to list kernels: "},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    ASSERT_TRUE(err) << c.want;
    // Finding the prefix at position 0 checks the start only; what follows it comes from the
    // parser or the transport.
    EXPECT_EQ(err->Message().rfind(c.want, 0), 0u) << err->Message();
    // The token is "tok", so this fails if an error text ever carries it.
    EXPECT_EQ(err->Message().find("tok"), std::string::npos) << err->Message();
  }
}

// Two sessions share a file name and differ in folder, which is what makes the matching below need
// more than the name.
TEST(ListingTest, SessionsOfTheRealServer) {
  auto server = vorlan::testing::JupyterServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& js = **server;
  ASSERT_TRUE(js.CreateSession("a/analysis.ipynb"));
  ASSERT_TRUE(js.CreateSession("b/analysis.ipynb"));
  auto sessions = ListSessions(nullptr, js.url(), js.token());
  ASSERT_TRUE(sessions) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 2u);
  auto kernels = ListKernels(nullptr, js.url(), js.token());
  ASSERT_TRUE(kernels);
  EXPECT_EQ(kernels->size(), 2u);
  EXPECT_FALSE(ListSessions(nullptr, js.url(), "wrong-token"));

  // "work/a/analysis.ipynb" shares two trailing elements with a's session and one with b's, so a
  // wins. A trailing slash is ignored. The bare name shares one with each and is a tie.
  // "myanalysis.ipynb" shows that whole elements are compared, not the ends of strings.
  struct {
    std::string path;
    std::string want;  // the session path, or the error
  } cases[] = {
      {"work/a/analysis.ipynb", "a/analysis.ipynb"},
      {"/abs/b/analysis.ipynb/", "b/analysis.ipynb"},
      {"analysis.ipynb", "notebook \"analysis.ipynb\" matches 2 sessions: \"a/analysis.ipynb\", \"b/analysis.ipynb\""},
      {"myanalysis.ipynb", "no running kernel found for notebook \"myanalysis.ipynb\" (found 2 sessions)"},
      {"", "no running kernel found for notebook \"\" (found 2 sessions)"},
  };
  for (const auto& c : cases) {
    auto r = FindKernelForNotebook(nullptr, js.url(), js.token(), c.path);
    std::string got = r ? r->Path : r.error().Message();
    // Only a row that expects the tie takes this branch; a tie in any other row falls through to
    // the exact comparison and fails there.
    if (got.find(" matches 2 sessions") != std::string::npos && c.want.find(" matches ") != std::string::npos) {
      // The server lists sessions in no fixed order.
      EXPECT_TRUE(got.find("\"a/analysis.ipynb\"") != std::string::npos &&
                  got.find("\"b/analysis.ipynb\"") != std::string::npos)
          << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.path;
    if (r) {
      EXPECT_FALSE(r->Kernel.ID.empty());
    }
  }
}

}  // namespace
}  // namespace vorlan::tools::notebook
