// The manager's diagnostics after edits, against clangd and gopls from
// Debian and pyright and typescript-language-server from peers/npm: each answer is for the text just
// written, never a stale one, and a server that has not answered yet is
// reported as pending, not as clean. One manager (and so one process of
// each server) serves the whole program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "base/gostr.h"
#include "lsp/manager.h"
#include "lsp/roots.h"
#include "repoconfig/repoconfig.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;

void PutText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string DiagnosticMessages(const FileDiagnostics& d) {
  std::string out;
  for (const auto& x : d.diagnostics) out += x.value("message", "") + "\n";
  return out;
}

class FreshDiagnosticsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new vorlan::testing::TempDir("fresh");
    dir_ = new fs::path(tmp_->Path());
    const fs::path ws = *dir_ / "ws";
    PutText(ws / "compile_flags.txt", "-std=c11\n");
    PutText(ws / "go.mod", "module example.com/fresh\n\ngo 1.19\n");
    PutText(ws / "pyproject.toml", "[project]\nname = \"fresh\"\n");
    fs::create_directories(*dir_ / "home");
    if (const char* h = ::getenv("HOME")) oldHome_ = new std::string(h);
    ::setenv("HOME", (*dir_ / "home").c_str(), 1);
    // pyright-langserver is found on PATH, as an installed one would be.
    if (const char* p = ::getenv("PATH")) oldPath_ = new std::string(p);
    ::setenv("PATH", (std::string(VORLAN_NPM_BIN) + ":" + (oldPath_ ? *oldPath_ : "")).c_str(), 1);
    internal::ResetMarkerCacheStores();
    // Only the three servers under test serve the workspace.
    PutText(ws / "vorlan.toml",
            "[options]\nauto_lsp = false\n[lsp.clangd]\n[lsp.gopls]\n[lsp.pyright]\n[lsp.ts_ls]\n");
    for (const char* name : {"csrc/main.c", "app.py"}) PutText(ws / name, "");
    PutText(ws / "main.go", "package main\n\nfunc main() {}\n");
    // For the renames: a definition in one file, its uses in another.
    PutText(ws / "csrc/util.h", "#ifndef UTIL_H\n#define UTIL_H\nint helper_c(int v);\n#endif\n");
    PutText(ws / "csrc/util.c", "#include \"util.h\"\n\nint helper_c(int v) { return v + 1; }\n");
    PutText(ws / "csrc/use.c", "#include \"util.h\"\n\nint use_it(void) { return helper_c(1) + helper_c(2); }\n");
    PutText(ws / "helper.go", "package main\n\nfunc helperGo() int { return 1 }\n");
    PutText(ws / "use.go", "package main\n\nfunc useIt() int { return helperGo() + helperGo() }\n");
    PutText(ws / "pylib.py", "def helper_py(v):\n    return v + 1\n");
    PutText(ws / "pyuse.py", "from pylib import helper_py\n\nprint(helper_py(1) + helper_py(2))\n");
    // For the dependants: the files are there when the servers start, as a
    // project's are.
    for (const char* name : {"csrc/dep.h", "csrc/dep_use.c", "dep.go", "depuse.go", "dep_a.py", "dep_use.py",
                             "shapes.ts", "main.ts"})
      PutText(ws / name, "");
    PutText(ws / "dep.go", "package main\n");
    PutText(ws / "depuse.go", "package main\n");
    auto loaded = repoconfig::LoadNearest(ws.string());
    ASSERT_TRUE(loaded && loaded->has_value());
    manager_ = new std::shared_ptr<ServerManager>(
        ServerManager::Create(ws.string(), std::make_shared<repoconfig::Config>(**loaded)));
    ASSERT_TRUE((*manager_)->EnsureStarted(base::Context::Background()));
  }
  static void TearDownTestSuite() {
    std::map<std::string, int> pids;
    if (manager_) pids = (*manager_)->ServerPIDs();
    delete manager_;
    manager_ = nullptr;
    for (const auto& [name, pid] : pids) {
      EXPECT_TRUE(vorlan::testing::Eventually([&] { return ::kill(pid, 0) != 0; })) << name << " still runs";
    }
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    if (oldPath_) ::setenv("PATH", oldPath_->c_str(), 1);
    delete tmp_;
  }

  static fs::path Ws() { return *dir_ / "ws"; }

  // The answer once no server is pending any more (a slow first answer is
  // pending, then arrives).
  static FileDiagnostics Settled(const std::string& path, bool* sawPendingFirst = nullptr) {
    FileDiagnostics out;
    bool first = true;
    vorlan::testing::Eventually([&] {
      auto d = (*manager_)->Diagnostics(base::Context::Background(), path);
      EXPECT_TRUE(d) << d.error().Message();
      if (!d) return true;
      out = *d;
      if (first && sawPendingFirst) *sawPendingFirst = d->pending;
      first = false;
      // Not answered yet is never passed off as clean.
      if (d->pending) EXPECT_FALSE(d->pendingServers.empty());
      return !d->pending;
    });
    return out;
  }

  static vorlan::testing::TempDir* tmp_;
  static fs::path* dir_;
  static std::string* oldHome_;
  static std::string* oldPath_;
  static std::shared_ptr<ServerManager>* manager_;
};

vorlan::testing::TempDir* FreshDiagnosticsTest::tmp_ = nullptr;
fs::path* FreshDiagnosticsTest::dir_ = nullptr;
std::string* FreshDiagnosticsTest::oldHome_ = nullptr;
std::string* FreshDiagnosticsTest::oldPath_ = nullptr;
std::shared_ptr<ServerManager>* FreshDiagnosticsTest::manager_ = nullptr;

TEST_F(FreshDiagnosticsTest, EachAnswerIsForTheTextJustWritten) {
  struct Case {
    const char* server;
    const char* file;
    const char* broken;  // uses first_name, which is defined nowhere
    const char* fixed;
    const char* other;   // uses second_name instead
  } cases[] = {
      {"clangd", "csrc/main.c", "int main(void) { return first_name; }\n", "int main(void) { return 0; }\n",
       "int main(void) { return second_name; }\n"},
      {"gopls", "main.go", "package main\n\nfunc main() { first_name() }\n", "package main\n\nfunc main() {}\n",
       "package main\n\nfunc main() { second_name() }\n"},
      {"pyright", "app.py", "print(first_name)\n", "print(1)\n", "print(second_name)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string path = (Ws() / c.file).string();

    PutText(path, c.broken);
    auto broken = Settled(path);
    EXPECT_THAT(DiagnosticMessages(broken), ::testing::HasSubstr("first_name"));
    const int64_t brokenVersion = broken.version;

    // The fix is reported clean at once: the old error is not passed on.
    PutText(path, c.fixed);
    auto fixed = Settled(path);
    EXPECT_TRUE(fixed.diagnostics.empty()) << DiagnosticMessages(fixed);
    EXPECT_GT(fixed.version, brokenVersion);

    // A new error is reported for the new text.
    PutText(path, c.other);
    auto other = Settled(path);
    EXPECT_THAT(DiagnosticMessages(other), ::testing::HasSubstr("second_name"));
    EXPECT_THAT(DiagnosticMessages(other), ::testing::Not(::testing::HasSubstr("first_name")));

    // Asked again without a change, the server is sent nothing and the
    // answer stands.
    auto again = (*manager_)->Diagnostics(base::Context::Background(), path);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->pending);
    EXPECT_EQ(again->version, other.version);
    EXPECT_EQ(DiagnosticMessages(*again), DiagnosticMessages(other));
  }
  std::vector<std::string> running;
  for (const auto& [name, pid] : (*manager_)->ServerPIDs()) running.push_back(name);
  EXPECT_THAT(running, ::testing::ElementsAre("clangd", "gopls", "pyright"));
}

// A caller whose context ends before the server answers hears "pending"
// with nothing claimed, then the real answer once it is there.
TEST_F(FreshDiagnosticsTest, AnAnswerNotThereYetIsPendingNotClean) {
  const std::string path = (Ws() / "late.py").string();
  PutText(path, "print(late_name)\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto early = (*manager_)->Diagnostics(ctx, path);
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_TRUE(early->available);
  EXPECT_TRUE(early->pending);
  EXPECT_THAT(early->pendingServers, ::testing::ElementsAre("pyright"));
  EXPECT_TRUE(early->diagnostics.empty());
  EXPECT_THAT(DiagnosticMessages(Settled(path)), ::testing::HasSubstr("late_name"));
}

std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A rename asked for as the first request, while each server is still
// taking in the workspace it was just started on, edits every file that
// uses the name: the manager waits for the server's indexing first.
TEST_F(FreshDiagnosticsTest, ARenameAtOnceReachesEveryFile) {
  struct Case {
    const char* server;
    const char* file;  // holds the definition
    int line, character;
    const char* newName;
    std::vector<std::pair<const char*, const char*>> want;  // file, text it then holds
  } cases[] = {
      {"clangd", "csrc/util.c", 3, 5, "aid_c",
       {{"csrc/util.c", "int aid_c(int v)"}, {"csrc/util.h", "int aid_c(int v);"}, {"csrc/use.c", "aid_c(1) + aid_c(2)"}}},
      {"gopls", "helper.go", 3, 6, "aidGo", {{"helper.go", "func aidGo() int"}, {"use.go", "aidGo() + aidGo()"}}},
      {"pyright", "pylib.py", 1, 5, "aid_py",
       {{"pylib.py", "def aid_py(v)"}, {"pyuse.py", "from pylib import aid_py"}, {"pyuse.py", "aid_py(1) + aid_py(2)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), vorlan::testing::kHangLimit);
    auto renamed = (*manager_)->Rename(ctx, (Ws() / c.file).string(), c.line, c.character, c.newName);
    cancel();
    ASSERT_TRUE(renamed) << renamed.error().Message();
    std::set<std::string> files(renamed->Files.begin(), renamed->Files.end());
    for (const auto& [file, text] : c.want) {
      EXPECT_THAT(FileText(Ws() / file), ::testing::HasSubstr(text)) << file;
      EXPECT_EQ(files.count((Ws() / file).string()), 1u) << file;
    }
  }
}

// A file that uses another is answered for that other file as it is now,
// whoever changed it: an edit the manager was asked about, or a change on
// disk it was only told of (a shell command's). Each answer is the first
// settled one after the change, never an earlier one passed on.
TEST_F(FreshDiagnosticsTest, DependantsAnswerForTheFilesTheyUseAsTheyAreNow) {
  struct Case {
    const char* server;
    const char* dep;
    const char* dependant;
    const char* depText;     // what the dependant needs
    const char* brokenText;  // the same without it
    const char* useText;
    const char* missing;     // named in the dependant's error
  } cases[] = {
      {"clangd", "csrc/dep.h", "csrc/dep_use.c", "#pragma once\ntypedef int dep_type;\n",
       "#pragma once\ntypedef struct dep_undefined dep_type;\n",
       "#include \"dep.h\"\nint dep_use(void) { dep_type v = 1; return v; }\n", "incomplete"},
      {"gopls", "dep.go", "depuse.go", "package main\n\nfunc depGo() int { return 1 }\n",
       "package main\n\nfunc otherGo() int { return 1 }\n", "package main\n\nfunc useDep() int { return depGo() }\n",
       "depGo"},
      {"pyright", "dep_a.py", "dep_use.py", "def dep_fn(v):\n    return v\n", "def other_fn(v):\n    return v\n",
       "from dep_a import dep_fn\n\nprint(dep_fn(1))\n", "dep_fn"},
      {"ts_ls", "shapes.ts", "main.ts", "export function area(): number {\n  return 1;\n}\n",
       "export function size(): number {\n  return 1;\n}\n",
       "import { area } from './shapes';\n\nexport const n: number = area();\n", "area"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string dep = (Ws() / c.dep).string();
    const std::string dependant = (Ws() / c.dependant).string();
    PutText(dep, c.depText);
    PutText(dependant, c.useText);
    (void)Settled(dep);
    EXPECT_THAT(DiagnosticMessages(Settled(dependant)), ::testing::Not(::testing::HasSubstr(c.missing)));

    // Through the manager, as the edit tools' diagnostics send it.
    PutText(dep, c.brokenText);
    (void)Settled(dep);
    EXPECT_THAT(DiagnosticMessages(Settled(dependant)), ::testing::HasSubstr(c.missing));

    // On disk, the manager only told.
    PutText(dep, c.depText);
    (*manager_)->FilesChanged(base::Context::Background(), {dep});
    EXPECT_THAT(DiagnosticMessages(Settled(dependant)), ::testing::Not(::testing::HasSubstr(c.missing)));
    PutText(dep, c.brokenText);
    (*manager_)->FilesChanged(base::Context::Background(), {dep});
    EXPECT_THAT(DiagnosticMessages(Settled(dependant)), ::testing::HasSubstr(c.missing));
  }
}

}  // namespace
}  // namespace vorlan::lsp
