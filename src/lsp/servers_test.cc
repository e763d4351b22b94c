// The client against real language servers: clangd and gopls from Debian,
// and the npm servers pinned in peers/npm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lsp/client.h"
#include "lsp/config.h"
#include "lsp/roots.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes the missing parent folders first, so a test can write sub/go.mod without making sub
// itself; a file already there is replaced.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own workspace and home folder below one temporary folder. A test writes its
// sources to ws_, gets a client from Ready, asks its questions and ends with CloseAndCheckGone.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_ / "ws";
    fs::create_directories(ws_);
    fs::create_directories(dir_ / "home");
    // Kept for TearDown: the environment belongs to the whole process, so without putting it back
    // the tests that follow would run with this test's home.
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    internal::ResetMarkerCacheStores();
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  static Config Builtin(const std::string& name) {
    auto table = LoadBuiltinServers();
    return ConfigFromSettings(table.servers.at(name));
  }

  // A started, initialised and ready client, or a test failure.
  std::unique_ptr<Client> Ready(const std::string& name, Config config, const std::string& root) {
    auto c = Client::New(base::Context::Background(), name, ws_.string(), root, std::move(config));
    // EXPECT and not ASSERT, because ASSERT needs a function returning void; the null return below
    // takes its place, and each caller asserts on the pointer.
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), vorlan::testing::kHangLimit);
    auto init = (*c)->Initialize(ctx);
    EXPECT_TRUE(init) << init.error().Message();
    auto ready = (*c)->WaitForServerReady(ctx);
    EXPECT_TRUE(ready) << ready.error().Message();
    cancel();
    // Null as well when either step failed; the client is then still owned by c and destroyed on
    // return.
    return init && ready ? std::move(*c) : nullptr;
  }

  // The published diagnostics of path, once there are some.
  static std::vector<base::Json> AwaitDiagnostics(Client& c, const std::string& path) {
    // Stays empty when the limit passes first, so callers assert that it is not empty before they
    // index it.
    std::vector<base::Json> found;
    vorlan::testing::Eventually(
        [&] {
          auto d = c.Diagnostics(path);
          // An empty list counts as not there yet: a server may publish one before it has looked
          // at the file. This helper therefore suits only files that have a mistake.
          if (d && d->second) found = d->first.diagnostics;
          return !found.empty();
        },
        vorlan::testing::kHangLimit, 100ms);
    return found;
  }

  static void CloseAndCheckGone(Client& c) {
    const int pid = c.PID();
    auto closed = c.Close(base::Context::Background());
    EXPECT_TRUE(closed) << closed.error().Message();
    EXPECT_EQ(c.Status().State, StateError);
    // Signal 0 sends nothing and only asks whether the pid exists. ESRCH proves the child was
    // reaped as well as ended, since a zombie would still be found. errno is read only after kill
    // has failed.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  }

  vorlan::testing::TempDir tmp_{"servers"};
  // Declared after tmp_ because members are initialised in that order, and this one reads tmp_.
  const fs::path dir_ = tmp_.Path();
  fs::path ws_;
  std::string old_home_;
};

TEST_F(ServersTest, ClangdDiagnosesNavigatesAndListsSymbols) {
  Write(ws_ / "compile_flags.txt", "-std=c++17\n");
  Write(ws_ / "bad.cc", "int main() {\n  int x = \"text\";\n  return x;\n}\n");
  Write(ws_ / "good.cc", "int foo() { return 1; }\nint main() { return foo() + foo(); }\n");
  auto c = Ready("clangd", Builtin("clangd"), ws_.string());
  ASSERT_TRUE(c);
  const std::string bad = (ws_ / "bad.cc").string();
  ASSERT_TRUE(c->OpenFileOnDemand(base::Context::Background(), bad));
  auto diags = AwaitDiagnostics(*c, bad);
  ASSERT_FALSE(diags.empty());
  EXPECT_EQ(diags[0]["severity"], 1);
  EXPECT_EQ(diags[0]["range"]["start"]["line"], 1);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), vorlan::testing::kHangLimit);
  const std::string good = (ws_ / "good.cc").string();
  auto def = c->RequestDefinition(ctx, good, 1, 21);
  ASSERT_TRUE(def) << def.error().Message();
  ASSERT_EQ(def->size(), 1u);
  EXPECT_EQ((*def)[0].uri, PathToURI(good));
  EXPECT_EQ((*def)[0].range.start.line, 0u);

  auto refs = c->RequestReferences(ctx, good, 1, 21, true);
  ASSERT_TRUE(refs) << refs.error().Message();
  // The declaration, asked for by the last argument, and the two calls in main.
  EXPECT_EQ(refs->size(), 3u);

  auto symbols = c->RequestDocumentSymbols(ctx, good);
  ASSERT_TRUE(symbols) << symbols.error().Message();
  ASSERT_EQ(symbols->Symbols.size(), 2u);
  EXPECT_EQ(symbols->Symbols[0].name, "foo");
  EXPECT_EQ(symbols->Symbols[1].name, "main");
  cancel();
  CloseAndCheckGone(*c);
}

TEST_F(ServersTest, GoplsGetsItsNestedModuleAnnouncedOnce) {
  Write(ws_ / "sub" / "go.mod", "module example.com/sub\n\ngo 1.19\n");
  Write(ws_ / "sub" / "main.go",
        "package main\n\nfunc helper() int { return 1 }\n\nfunc main() { _ = helper() }\n");
  auto config = Builtin("gopls");
  // The root resolution finds the module below the workspace.
  EXPECT_EQ(ResolveRootForConfig(ws_.string(), "gopls", config), (ws_ / "sub").string());

  auto c = Ready("gopls", config, ws_.string());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->SupportsWorkspaceFolders());
  const std::string main = (ws_ / "sub" / "main.go").string();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), vorlan::testing::kHangLimit);
  // The answers do not matter here. The first request makes the client announce the module of the
  // file; the second must not announce it again.
  for (int i = 0; i < 2; ++i) (void)c->RequestDefinition(ctx, main, 4, 20);
  cancel();
  auto folders = c->WorkspaceFolders();
  // The workspace the client was started in and the nested module; a repeated announcement would
  // make it three.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1].uri, PathToURI((ws_ / "sub").string()));
  CloseAndCheckGone(*c);

  // A second client, rooted in the module itself this time, so that the Go environment in its
  // status must name the go.mod of that module.
  auto rooted = Ready("gopls", config, (ws_ / "sub").string());
  ASSERT_TRUE(rooted);
  auto status = rooted->Status();
  ASSERT_TRUE(status.GoEnv.has_value());
  EXPECT_EQ(status.GoEnv->at("GOMOD"), (ws_ / "sub" / "go.mod").string());
  EXPECT_EQ(status.GoEnv->at("GOWORK"), "");
  CloseAndCheckGone(*rooted);
}

// Path of a server in the npm folder fixed at build time. Tests put it in place of the Command of
// the built-in row and keep the row's other settings.
std::string NpmServer(const std::string& name) { return std::string(VORLAN_NPM_BIN) + "/" + name; }

TEST_F(ServersTest, PyrightAnswersWorkspaceSymbolsAsInfos) {
  Write(ws_ / "pyproject.toml", "[project]\nname = \"demo\"\n");
  Write(ws_ / "app.py", "def vorlan_hello():\n    return 1\n");
  auto config = Builtin("pyright");
  config.Command = NpmServer("pyright-langserver");
  auto c = Ready("pyright", config, ResolveRootForConfig(ws_.string(), "pyright", config));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->OpenFileOnDemand(base::Context::Background(), (ws_ / "app.py").string()));
  WorkspaceSymbolsResult found;
  // An empty answer may only mean that indexing is not done, so the question is repeated, up to 60
  // times. Quick empty answers thus give the server at least 15 s (60 pauses of 250 ms), and
  // requests that all time out end after about 600 s.
  for (int i = 0; i < 60 && found.Infos.empty(); ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto r = c->RequestWorkspaceSymbols(ctx, "vorlan_hello");
    cancel();
    // A loaded machine can keep the server busy indexing past one request's
    // limit: that counts as no answer yet; any other error ends the test.
    if (!r) {
      ASSERT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().Message();
      continue;
    }
    found = *r;
    if (found.Infos.empty()) std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(found.Infos.empty());
  // The result keeps the two reply forms apart. Pyright's must land in Infos, and the checks below
  // read a location from there.
  EXPECT_TRUE(found.Symbols.empty());
  EXPECT_EQ(found.Infos[0].name, "vorlan_hello");
  EXPECT_EQ(found.Infos[0].location.uri, PathToURI((ws_ / "app.py").string()));
  CloseAndCheckGone(*c);
}

TEST_F(ServersTest, TypescriptOpensTsxAsReactAndReportsATypeError) {
  // Without a jsx option the compiler reports the JSX itself as an error, which would upset the
  // count of one below.
  Write(ws_ / "tsconfig.json", R"({"compilerOptions": {"jsx": "preserve"}})");
  Write(ws_ / "main.tsx",
        "const count: number = \"three\";\nexport const view = <div>{count}</div>;\n");
  auto config = Builtin("ts_ls");
  config.Command = NpmServer("typescript-language-server");
  auto c = Ready("ts_ls", config, ws_.string());
  ASSERT_TRUE(c);
  const std::string main = (ws_ / "main.tsx").string();
  ASSERT_TRUE(c->OpenFileOnDemand(base::Context::Background(), main));
  auto diags = AwaitDiagnostics(*c, main);
  ASSERT_FALSE(diags.empty());
  // Only the type mistake: opened as anything but typescriptreact, the JSX
  // line would fail to parse as well.
  ASSERT_EQ(diags.size(), 1u) << base::DumpJSON(base::Json(diags));
  EXPECT_EQ(diags[0]["code"], 2322);
  EXPECT_EQ(diags[0]["range"]["start"]["line"], 0);
  CloseAndCheckGone(*c);
}

TEST_F(ServersTest, BashLanguageServerListsTheSymbolsOfAScript) {
  Write(ws_ / "run.sh", "#!/bin/sh\nvorlan_greet() {\n  echo hi\n}\nCOUNT=1\nvorlan_greet\n");
  auto config = Builtin("bashls");
  config.Command = NpmServer("bash-language-server");
  auto c = Ready("bashls", config, ws_.string());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), vorlan::testing::kHangLimit);
  auto symbols = c->RequestDocumentSymbols(ctx, (ws_ / "run.sh").string());
  cancel();
  ASSERT_TRUE(symbols) << symbols.error().Message();
  // Names are gathered from both reply forms, so the test holds whichever one the server uses.
  std::vector<std::string> names;
  for (const auto& s : symbols->Infos) names.push_back(s.name);
  for (const auto& s : symbols->Symbols) names.push_back(s.name);
  // A superset, since the server may list further symbols; only the function and the variable have
  // to be among them.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"vorlan_greet", "COUNT"}));
  CloseAndCheckGone(*c);
}

}  // namespace
}  // namespace vorlan::lsp
