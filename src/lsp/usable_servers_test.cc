// Which servers the manager counts as usable and what it says of one that
// cannot start: an interpreter's server whose module is not installed is
// no server (the look-up of what the interpreter would load, and the set
// of a git workspace with a real clangd and a python on PATH), and a
// server whose start fails is unavailable for the session, never the
// file's problem nor pending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/look_path.h"
#include "lsp/manager.h"
#include "lsp/manager_fake_server_test.h"
#include "lsp/roots.h"
#include "lsp/runnable.h"
#include "repoconfig/repoconfig.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteUsable(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void WriteStub(const fs::path& p) {
  WriteUsable(p, "#!/bin/sh\nexit 1\n");
  fs::permissions(p, fs::perms::owner_all);
}

class ScopedVar {
 public:
  ScopedVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVar() { old_ ? (void)::setenv(name_, old_->c_str(), 1) : (void)::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InterpretedProgramTest, ReadsWhatEachInterpreterRowLoads) {
  struct Case {
    const char* server;
    const char* kind;  // "" for no interpreter program
    const char* module;
  } cases[] = {
      {"tvm_ffi_navigator", "python", "ffi_navigator.langserver"},
      {"esbonio", "python", "esbonio.server"},
      {"perlls", "perl", "Perl::LanguageServer"},
      {"julials", "julia", "LanguageServer"},
      {"r_language_server", "r", "languageserver"},
      {"racket_langserver", "racket", "racket-langserver"},
      {"clangd", "", ""},
      {"pyright", "", ""},
      {"denols", "", ""},
  };
  const auto table = LoadBuiltinServers().servers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const Config config = ConfigFromSettings(table.at(c.server));
    auto got = InterpretedProgramOf(config.Command, config.Args);
    if (*c.kind == '\0') {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->module, c.module);
  }
  EXPECT_FALSE(InterpretedProgramOf("python3", {"-c", "import x"}));
  EXPECT_EQ(InterpretedProgramOf("/usr/bin/python3.11", {"-u", "/srv/ls.py"})->module, "/srv/ls.py");
  EXPECT_EQ(InterpretedProgramOf("perl", {"-MFoo::Bar=run", "-e", "run"})->module, "Foo::Bar");
  EXPECT_EQ(InterpretedProgramOf("node", {"--max-old-space-size=4096", "/srv/server.js", "--stdio"})->module,
            "/srv/server.js");
}

// Each layout puts the module where the interpreter would look, without
// the interpreter ever being run (the programs here only exit 1).
TEST(RunnableCheckTest, FindsModulesWhereTheInterpreterWouldLook) {
  vorlan::testing::TempDir tmp("runnable");
  const fs::path d = tmp.Path();
  ScopedVar home("HOME", (d / "home").string());
  ScopedVar pythonPath("PYTHONPATH", "");
  ScopedVar perlLib("PERL5LIB", "");

  // A plain prefix: a package folder, a module file, an extension module.
  WriteStub(d / "usr/bin/python3");
  WriteUsable(d / "usr/lib/python3.11/site-packages/pkgdir/__init__.py", "");
  WriteUsable(d / "usr/lib/python3.11/site-packages/single.py", "");
  WriteUsable(d / "usr/lib/python3/dist-packages/.keep", "");
  WriteUsable(d / "usr/lib/python3.11/lib-dynload/fast.cpython-311-x86_64-linux-gnu.so", "");
  // An editable install names its source folder in a .pth.
  WriteUsable(d / "src/editable/__init__.py", "");
  WriteUsable(d / "usr/lib/python3.11/site-packages/__editable__.pth", "# comment\nimport site\n" + (d / "src").string() + "\n");
  // A virtual environment reaches its base's library through pyvenv.cfg.
  WriteStub(d / "venv/bin/python");
  WriteUsable(d / "venv/pyvenv.cfg", "home = " + (d / "usr/bin").string() + "\n");
  WriteUsable(d / "venv/lib/python3.11/site-packages/invenv/__init__.py", "");
  // A pyenv shim stands for every installed version.
  WriteStub(d / "pyenv/shims/python");
  WriteUsable(d / "pyenv/versions/3.12.1/lib/python3.12/site-packages/inpyenv/__init__.py", "");
  // The user's site folder.
  WriteUsable(d / "home/.local/lib/python3.11/site-packages/usersite.py", "");
  // Perl's library folders.
  WriteStub(d / "usr/bin/perl");
  WriteUsable(d / "usr/share/perl5/Perl/LanguageServer.pm", "1;\n");

  struct Case {
    const char* interpreter;
    std::vector<std::string> args;
    bool found;
  } cases[] = {
      {"usr/bin/python3", {"-m", "pkgdir.server"}, true},
      {"usr/bin/python3", {"-m", "single"}, true},
      {"usr/bin/python3", {"-m", "fast"}, true},
      {"usr/bin/python3", {"-P", "-m", "editable.langserver"}, true},
      {"usr/bin/python3", {"-m", "usersite"}, true},
      {"usr/bin/python3", {"-P", "-m", "ffi_navigator.langserver"}, false},
      {"usr/bin/python3", {"-m", "invenv"}, false},
      {"venv/bin/python", {"-m", "invenv"}, true},
      {"venv/bin/python", {"-m", "pkgdir"}, true},
      {"pyenv/shims/python", {"-m", "inpyenv"}, true},
      {"pyenv/shims/python", {"-m", "ffi_navigator"}, false},
      {"usr/bin/perl", {"-MPerl::LanguageServer", "-e", "Perl::LanguageServer::run"}, true},
      {"usr/bin/perl", {"-MPerl::Missing", "-e", "1"}, false},
  };
  RunnableCheck check;
  for (const auto& c : cases) {
    const std::string interpreter = (d / c.interpreter).string();
    SCOPED_TRACE(interpreter + " " + c.args.back());
    Config config;
    config.Command = interpreter;
    config.Args = c.args;
    const std::string missing = check.Missing(config, interpreter);
    EXPECT_EQ(missing.empty(), c.found) << missing;
    if (!c.found) EXPECT_THAT(missing, ::testing::HasSubstr("is not installed for " + interpreter));
  }

  // The server's own environment counts, and answers are kept until Clear.
  Config extra;
  extra.Command = (d / "usr/bin/python3").string();
  extra.Args = {"-m", "later"};
  EXPECT_FALSE(check.Missing(extra, extra.Command).empty());
  WriteUsable(d / "usr/lib/python3.11/site-packages/later.py", "");
  EXPECT_FALSE(check.Missing(extra, extra.Command).empty());
  check.Clear();
  EXPECT_TRUE(check.Missing(extra, extra.Command).empty());
  extra.Args = {"-m", "elsewhere"};
  WriteUsable(d / "own/elsewhere.py", "");
  extra.Env["PYTHONPATH"] = (d / "own").string();
  EXPECT_TRUE(check.Missing(extra, extra.Command).empty());
}

class UsableServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    ws_ = dir_ / "ws";
    fs::create_directories(dir_ / "home");
    old_home_ = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    internal::ResetMarkerCacheStores();
  }
  void TearDown() override {
    manager_.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  std::shared_ptr<ServerManager> Manager() {
    auto loaded = repoconfig::LoadNearest(ws_.string());
    RepoConfigPtr config;
    if (loaded && loaded->has_value()) config = std::make_shared<repoconfig::Config>(**loaded);
    manager_ = ServerManager::Create(ws_.string(), config);
    manager_->SetWorkspaceServerQuestion(
        [](const base::Context&, const WorkspaceServer&) { return std::optional<bool>(true); });
    return manager_;
  }

  std::optional<ClientInfo> StateOf(const std::string& name) {
    for (const auto& c : manager_->Clients()) {
      if (c.Name == name) return c;
    }
    return std::nullopt;
  }

  vorlan::testing::TempDir tmp_{"usable"};
  fs::path dir_, ws_;
  std::string old_home_;
  std::shared_ptr<ServerManager> manager_;
};

// In a git repository of C and Python with a python on PATH (and no module
// ffi_navigator for it), clangd serves the C file and nothing else is
// started, recorded as failed or named as pending.
TEST_F(UsableServersTest, APythonWithoutTheModuleStartsNoServerOfIt) {
  auto python = base::LookPath("python3");
  auto clangd = base::LookPath("clangd");
  ASSERT_TRUE(python && clangd) << "python3 and clangd are set up by scripts/setup";
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(*python, bin / "python");
  fs::create_symlink(*python, bin / "python3");
  fs::create_symlink(*clangd, bin / "clangd");
  // Nothing else: the git and shell the test needs are found before the
  // PATH changes.
  const auto git = vorlan::testing::Sh("git init -q " + vorlan::testing::ShellQuote(ws_.string()));
  ASSERT_TRUE(git.ok()) << git.status;
  WriteUsable(ws_ / "main.c", "int main(void) { return missing_name; }\n");
  WriteUsable(ws_ / "tool.py", "print(1)\n");
  WriteUsable(ws_ / "compile_flags.txt", "-std=c11\n");
  ScopedVar path("PATH", bin.string());

  auto m = Manager();
  const std::string file = (ws_ / "main.c").string();
  // Before the set is built, the candidates named as pending are the
  // servers that can run.
  auto early = m->DiagnosticsWithin(base::Context::Background(), file, 0s);
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_THAT(early->pendingServers, ::testing::Not(::testing::Contains("tvm_ffi_navigator")));

  ASSERT_TRUE(m->StartServers(base::Context::Background()));
  base::Result<FileDiagnostics> got = base::Fail("not asked");
  ASSERT_TRUE(vorlan::testing::Eventually([&] {
    got = m->DiagnosticsWithin(base::Context::Background(), file, 5s);
    if (got) EXPECT_THAT(got->pendingServers, ::testing::Not(::testing::Contains("tvm_ffi_navigator")));
    return got && !got->pending;
  }));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->diagnostics.empty());
  for (const char* name : {"tvm_ffi_navigator", "esbonio", "perlls"}) {
    auto s = StateOf(name);
    if (s) EXPECT_EQ(s->State, StateDisabled) << name << ": " << s->Error;
  }
  EXPECT_EQ(StateOf("clangd")->State, StateReady);
  EXPECT_THAT(m->ServerPIDs(), ::testing::ElementsAre(::testing::Key("clangd")));
}

// A server whose handshake fails is tried once: the status names it with
// its cause, and the file's answer is that no server serves it (not the
// server's error as the file's, not pending), however often it is asked.
TEST_F(UsableServersTest, AServerThatCannotStartIsUnavailableForTheSession) {
  const fs::path starts = dir_ / "starts";
  const fs::path script = dir_ / "broken.py";
  WriteUsable(script, "import sys\nopen(sys.argv[1], 'a').write('started\\n')\nsys.exit(3)\n");
  const fs::path file = ws_ / "app.py";
  WriteUsable(file, "print(1)\n");
  WriteUsable(ws_ / "vorlan.toml",
      testing::BuiltinServersOff({file}) + fmt::format("[lsp.broken]\ncommand = \"{}\"\nargs = [\"{}\", \"{}\"]\n"
                                                       "filetypes = [\"python\"]\n",
                                                       testing::PythonPath(), script.string(), starts.string()));
  auto m = Manager();
  ASSERT_TRUE(m->StartServers(base::Context::Background()));
  ASSERT_TRUE(vorlan::testing::Eventually([&] {
    auto s = StateOf("broken");
    return s && s->State == StateError;
  }));
  EXPECT_FALSE(StateOf("broken")->Error.empty());

  for (int i = 0; i < 3; ++i) {
    auto waited = m->Diagnostics(base::Context::Background(), file.string());
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(kNoServerForFile)) << waited.error().Message();
    EXPECT_THAT(waited.error().Message(), ::testing::HasSubstr("broken could not be started"));
    auto quick = m->DiagnosticsWithin(base::Context::Background(), file.string(), 1s);
    ASSERT_FALSE(quick);
    EXPECT_TRUE(quick.error().Is(kNoServerForFile)) << quick.error().Message();
    auto symbols = m->DocumentSymbols(base::Context::Background(), file.string());
    ASSERT_FALSE(symbols);
    EXPECT_TRUE(symbols.error().Is(kNoServerForFile)) << symbols.error().Message();
  }
  std::ifstream in(starts);
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, 1);
  size_t rows = 0;
  for (const auto& s : m->Status()) rows += s.Name == "broken";
  EXPECT_EQ(rows, 1u);

  // A restart tries it again.
  ASSERT_TRUE(m->Restart(base::Context::Background()));
  (void)m->Diagnostics(base::Context::Background(), file.string());
  EXPECT_TRUE(vorlan::testing::Eventually([&] {
    std::ifstream again(starts);
    int n = 0;
    for (std::string l; std::getline(again, l);) ++n;
    return n == 2;
  }));
}

}  // namespace
}  // namespace vorlan::lsp

namespace vorlan::lsp {
namespace {

std::string EnvironOf(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  size_t from = 0;
  while (from < all.size()) {
    size_t end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(from, end - from);
    if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
    from = end + 1;
  }
  return "";
}

// clangd writes its precompiled preambles into TMPDIR: the manager gives
// it a folder of its own there, and nothing of the run stays once the
// manager is gone.
TEST(ServerTempFolderTest, EachServerHasItsOwnTemporaryFolderRemovedWithIt) {
  vorlan::testing::TempDir tmp("scratch");
  const fs::path d = tmp.Path();
  fs::create_directories(d / "tmp");
  fs::create_directories(d / "home");
  ScopedVar tmpdir("TMPDIR", (d / "tmp").string());
  ScopedVar home("HOME", (d / "home").string());
  internal::ResetMarkerCacheStores();
  const fs::path ws = d / "ws";
  WriteUsable(ws / "main.c", "#include <stdio.h>\n#include <stdlib.h>\nint main(void) { return missing_name; }\n");
  WriteUsable(ws / "compile_flags.txt", "-std=c11\n");
  WriteUsable(ws / "vorlan.toml", "[options]\nauto_lsp = false\n[lsp.clangd]\n");
  auto loaded = repoconfig::LoadNearest(ws.string());
  ASSERT_TRUE(loaded && loaded->has_value());
  auto m = ServerManager::Create(ws.string(), std::make_shared<repoconfig::Config>(**loaded));
  ASSERT_TRUE(m->EnsureStarted(base::Context::Background()));
  const std::string file = (ws / "main.c").string();
  ASSERT_TRUE(vorlan::testing::Eventually([&] {
    auto got = m->Diagnostics(base::Context::Background(), file);
    return got && !got->pending;
  }));
  const int pid = m->ServerPIDs().at("clangd");
  const std::string own = EnvironOf(pid, "TMPDIR");
  EXPECT_EQ(fs::path(own).parent_path().parent_path(), d / "tmp") << own;
  EXPECT_THAT(fs::path(own).filename().string(), ::testing::StartsWith("clangd-"));
  EXPECT_TRUE(fs::is_directory(own));
  m.reset();
  EXPECT_TRUE(fs::is_empty(d / "tmp"));
}

}  // namespace
}  // namespace vorlan::lsp
