// The transports and the connection against a real language server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "lsp/connection.h"
#include "lsp/transport.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

using namespace std::chrono_literals;

// Plays a whole session from handshake to exit once per transport setting, each time with a fresh
// server process. It needs clangd where the process launcher can find it.
TEST(ClangdTest, InitializeCompletesOverEachStartingTransport) {
  const vorlan::testing::TempDir tmp("clangd");
  const std::filesystem::path& root = tmp.Path();
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before the server starts.
  std::ofstream(root / "main.c") << "int main(void) { return 0; }\n";
  std::ofstream(root / "compile_flags.txt") << "-std=c11\n";

  for (const char* transport : {"stdio", "auto"}) {
    SCOPED_TRACE(transport);
    auto logger = std::make_shared<RecordingLogger>();
    ClientConfig config;
    config.Command = "clangd";
    config.Args = {"--log=error"};
    config.WorkDir = root.string();
    config.TransportType = transport;
    auto sp = StartServerProcess(base::Context::Background(), config, logger);
    ASSERT_TRUE(sp) << sp.error().Message();
    auto conn = Connection::Open(base::Context::Background(), std::move(sp->stream), logger);

    // One time limit covers both requests below, so a silent server fails the test instead of
    // hanging it. The process and the connection run under the background context and do not end
    // with it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), vorlan::testing::kHangLimit);
    const std::string root_uri = "file://" + root.string();
    base::Json params = {
        {"processId", static_cast<int>(::getpid())},
        {"rootUri", root_uri},
        {"capabilities", base::Json::object()},
        {"workspaceFolders", base::Json::array({{{"uri", root_uri}, {"name", "root"}}})},
    };
    auto init = conn->Request(ctx, "initialize", params);
    ASSERT_TRUE(init) << init.error().Message();
    EXPECT_TRUE((*init)["capabilities"].is_object());
    EXPECT_EQ((*init)["serverInfo"]["name"], "clangd");
    ASSERT_TRUE(conn->Notify("initialized", base::Json::object()));

    // The protocol wants shutdown answered before exit is sent; the connection is closed last,
    // when no request is waiting.
    auto shutdown = conn->Request(ctx, "shutdown");
    EXPECT_TRUE(shutdown) << shutdown.error().Message();
    EXPECT_TRUE(conn->Notify("exit"));
    cancel();
    auto closed = conn->Close();
    EXPECT_TRUE(closed) << closed.error().Message();
  }
}

}  // namespace
}  // namespace vorlan::lsp
