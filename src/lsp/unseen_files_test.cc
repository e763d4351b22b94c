// A references or rename answer from clangd covers only the files of its
// compilation database: the workspace's other sources are named, so the
// answer is not taken for the whole project.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lsp/manager.h"
#include "lsp/roots.h"
#include "repoconfig/repoconfig.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;

void WriteUnseen(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(UnseenFilesTest, SourcesTheDatabaseDoesNotListAreNamed) {
  vorlan::testing::TempDir tmp("unseen");
  const fs::path ws = tmp.Path() / "ws";
  for (const char* f : {"lib.c", "src/util.cc", "fuzzing/afl.c", "tools/gen.cpp", "lib.h", "build/gen.c",
                        "node_modules/x/y.c", ".git/z.c"})
    WriteUnseen(ws / f, "\n");
  // Relative to its directory, absolute, and a directory of its own.
  WriteUnseen(ws / "compile_commands.json",
              "[{\"directory\": \"" + ws.string() + "\", \"file\": \"lib.c\", \"command\": \"cc -c lib.c\"},\n"
              " {\"directory\": \"" + (ws / "src").string() + "\", \"file\": \"util.cc\", \"command\": \"c++ -c util.cc\"},\n"
              " {\"directory\": \"/elsewhere\", \"file\": \"" + (ws / "tools/gen.cpp").string() + "\", \"command\": \"c++\"}]\n");
  EXPECT_THAT(SourcesMissingFromDatabase(ws.string(), (ws / "compile_commands.json").string()),
              ::testing::ElementsAre("fuzzing/afl.c"));
  WriteUnseen(ws / "broken.json", "[{\"file\": ");
  EXPECT_TRUE(SourcesMissingFromDatabase(ws.string(), (ws / "broken.json").string()).empty());

  // Through the manager, once clangd serves the file.
  fs::create_directories(tmp.Path() / "home");
  const char* oldHome = ::getenv("HOME");
  const std::string keepHome = oldHome ? oldHome : "";
  ::setenv("HOME", (tmp.Path() / "home").c_str(), 1);
  internal::ResetMarkerCacheStores();
  WriteUnseen(ws / "lib.c", "int lib_value(void) { return 1; }\n");
  WriteUnseen(ws / "vorlan.toml", "[options]\nauto_lsp = false\n[lsp.clangd]\n");
  auto loaded = repoconfig::LoadNearest(ws.string());
  ASSERT_TRUE(loaded && loaded->has_value());
  auto m = ServerManager::Create(ws.string(), std::make_shared<repoconfig::Config>(**loaded));
  EXPECT_TRUE(m->FilesNotSeen((ws / "lib.c").string()).empty()) << "no server runs yet";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), vorlan::testing::kHangLimit);
  auto refs = m->References(ctx, (ws / "lib.c").string(), 1, 6, true);
  cancel();
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_THAT(m->FilesNotSeen((ws / "lib.c").string()), ::testing::ElementsAre("fuzzing/afl.c"));
  m.reset();
  ::setenv("HOME", keepHome.c_str(), 1);
}

}  // namespace
}  // namespace vorlan::lsp
