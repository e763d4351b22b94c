// The language-server page in Debian's chromium
// (testdata/scenarios_page_lsp.mjs) against the real application: clangd
// started by a tool run of the scripted model on a C file of the workspace,
// the package installer over a registry cloned from a local git repository
// and a loopback release host, and the [lsp.<name>] entries read back from
// the project configuration file with python's tomllib.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app/app.h"
#include "frontend/chromium_fixture_test_support.h"
#include "lsp/mason/mason.h"
#include "testing/http_server.h"

namespace vorlan::frontend::lsptest {
namespace {

namespace fs = std::filesystem;
using chromiumtest::Quote;
using chromiumtest::Sh;
using chromiumtest::Slurp;
using chromiumtest::Spit;
using testing::Reply;

// The project configuration file as JSON, read by python's tomllib; null
// when it is missing or does not parse.
base::Json TomlAsJSON(const fs::path& file) {
  if (!fs::exists(file)) return nullptr;
  const std::string out = Sh(
      "python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' " +
      Quote(file.string()));
  return base::Json::parse(out, nullptr, false);
}

// A package whose command is one file of the release host.
std::string PackageYAML(const std::string& name, const std::string& description, const std::string& language,
                        const std::string& category, const std::string& version, const std::string& file) {
  return "name: " + name + "\ndescription: " + description + "\nhomepage: https://example.invalid/" + name +
         "\nlanguages: [" + language + "]\ncategories: [" + category + "]\nsource:\n  id: pkg:github/owner/" + name +
         "@" + version + "\n  asset:\n    - target: [linux_x64_gnu, linux_x64_musl]\n      file: " + file +
         "\n      bin: bin/" + name + "\nbin:\n  " + name + ": \"{{source.asset.bin}}\"\n";
}

class LspChromium : public chromiumtest::FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    config_ = workspace_ / ".vorlan.toml";
  }

  // A registry of three packages in a bare git repository, a release host
  // that serves fake-ls (held until the scenario opens the gate) and
  // answers 404 for broken-ls, and a stand-alone installer over both.
  void StartRegistry() {
    ASSERT_TRUE(releases_.Start());
    const fs::path work = base_ / "registry-work";
    Spit(work / "packages/fake-ls/package.yaml", PackageYAML("fake-ls", "A fake language server for Fakelang", "Fakelang", "LSP", "1.2.3", "fake-ls-linux"));
    Spit(work / "packages/broken-ls/package.yaml", PackageYAML("broken-ls", "A language server whose download is gone", "Brokenlang", "LSP", "0.1.0", "broken-ls-linux"));
    Spit(work / "packages/other-tool/package.yaml", PackageYAML("other-tool", "A formatter, not a language server", "Fakelang", "Formatter", "2.0.0", "other-linux"));
    const std::string w = Quote(work.string());
    int status = -1;
    Sh("git init -q -b main " + w + " && git -C " + w + " add -A && git -C " + w +
           " -c user.name=t -c user.email=t@t commit -qm registry && git clone -q --bare " + w + " " +
           Quote((base_ / "registry.git").string()) + " 2>&1",
       &status);
    ASSERT_EQ(status, 0);
    testing::Gate gate;
    releases_.Route("GET", "/owner/fake-ls/releases/download/1.2.3/fake-ls-linux")
        .Always(Reply::Status(200).WithBody("#!/bin/sh\necho fake-ls\n").After(gate));
    releases_.Route("GET", "/owner/broken-ls/releases/download/0.1.0/broken-ls-linux").Always(Reply::Text(404, "gone"));
    releases_.Route("GET", "/open-gate").Handle([gate](const testing::Request&) mutable {
      gate.Open();
      return Reply::Text(200, "open");
    });
    Save("VORLAN_TEST_LSP_GATE", releases_.url() + "/open-gate");
    // The application's own install root: its start puts the bin folder on
    // PATH before its threads run, so no installer's Setup has to change the
    // environment under them (another root would, at the page's first call).
    installRoot_ = home_ / ".vorlan/lsp";
    const std::string host = releases_.url();
    const std::string clone = "file://" + (base_ / "registry.git").string();
    const std::string root = installRoot_.string();
    prepare_ = [host, clone, root](desktop::app::App& app) {
      app.LSP().masonFactory = [host, clone, root] {
        lsp::mason::Options o;
        o.InstallRoot = root;
        o.Endpoints.CodeHostBase = host;
        o.RegistryCloneURL = clone;
        return lsp::mason::New(o);
      };
    };
  }

  std::vector<std::string> RouteNames(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& b : Bodies(path)) out.push_back(b.value("name", ""));
    return out;
  }

  fs::path config_, installRoot_;
  testing::HttpServer releases_;
};

TEST_F(LspChromium, ClangdOfTheOpenThreadIsReadyThenStoppedStartedAndRestarted) {
  Spit(workspace_ / "main.c", "int answer(void) { return 42; }\nint main(void) { return answer(); }\n");
  Spit(workspace_ / "compile_flags.txt", "-std=c11\n");
  // A second server for C files whose program is nowhere: its row carries
  // the manager's error.
  Spit(config_, "[lsp.ghost]\ncommand = \"vorlan-no-such-server\"\nfiletypes = [\"c\"]\n");
  StartGateway(R"({"turns": [
    {"output": [{"type": "function_call", "call_id": "c_sym", "name": "lsp_document_symbols", "arguments": {"path": "main.c"}}]},
    {"output": [{"type": "message", "text": "Two functions."}]}
  ]})");
  StartProgram();
  base::Json r = Drive("lspServers");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["beforeThread"], "Open a thread to see its language servers.");

  base::Json clangd;
  for (const auto& row : r["ready"]) {
    if (row["name"] == "clangd") clangd = row;
  }
  ASSERT_TRUE(clangd.is_object()) << r.dump(2);
  base::Json ghost;
  for (const auto& row : r["ready"]) {
    if (row["name"] == "ghost") ghost = row;
  }
  ASSERT_TRUE(ghost.is_object()) << r.dump(2);
  EXPECT_EQ(ghost["label"], "Error");
  EXPECT_EQ(ghost["command"], "vorlan-no-such-server");
  EXPECT_EQ(ghost["error"], "vorlan-no-such-server not found in PATH or Mason registry");
  // Not running: nothing to stop.
  EXPECT_EQ(ghost["action"], "");
  EXPECT_EQ(clangd["label"], "Ready");
  EXPECT_NE(clangd.value("command", "").find("clangd"), std::string::npos) << clangd.dump();
  EXPECT_EQ(clangd["error"], "");
  EXPECT_EQ(clangd["action"], "Stop");
  // Open: what runs and what failed; the missing ones are folded.
  EXPECT_EQ(r["shownFirst"], base::Json::parse(R"(["clangd", "ghost"])")) << r.dump(2);
  EXPECT_EQ(clangd["about"], "Checks and navigates C, C++, Objective-C, Objective-C++ and CUDA files.");

  // Stopping wrote the entry, marked disabled, and nothing else of it.
  EXPECT_EQ(r["stopNote"], "Stopped clangd.");
  EXPECT_EQ(RouteNames("/api/SaveLSPServerConfig"), (std::vector<std::string>{"clangd", "clangd"}));
  const auto saves = Bodies("/api/SaveLSPServerConfig");
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[0]["config"], base::Json::parse(R"({"disabled": true})"));
  EXPECT_EQ(saves[1]["config"], base::Json::parse(R"({"disabled": false})"));
  EXPECT_EQ(r["entriesAfterStop"][0]["name"], "clangd") << r.dump(2);
  EXPECT_EQ(r["entriesAfterStop"][1]["name"], "ghost") << r.dump(2);
  bool sawStopped = false;
  for (const auto& row : r["stopped"]) sawStopped |= row["name"] == "clangd" && row["label"] == "Stopped" && row["action"] == "Start";
  EXPECT_TRUE(sawStopped) << r.dump(2);

  const base::Json toml = TomlAsJSON(config_);
  ASSERT_TRUE(toml.is_object()) << Slurp(config_);
  // Started again: the entry stays, empty (the built-in server's settings).
  EXPECT_EQ(toml["lsp"]["clangd"], base::Json::object()) << Slurp(config_);
  EXPECT_EQ(toml["lsp"]["ghost"], base::Json::parse(R"({"command": "vorlan-no-such-server", "filetypes": ["c"]})"));
  EXPECT_EQ(r["restartNote"], "Restarted the language servers.");
  EXPECT_EQ(Bodies("/api/RestartLSPServers").size(), 1u);
}

TEST_F(LspChromium, TheInstallerDownloadsItsRegistryInstallsWithProgressAndRemoves) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartRegistry();
  StartProgram();
  base::Json r = Drive("lspInstaller");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  // The built-in list until the registry is downloaded; then its three.
  EXPECT_NE(r.value("builtin", "").find("from the built-in list"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["builtinCount"], "35 packages");
  EXPECT_NE(r.value("registry", "").find("2 packages, from the downloaded registry"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["registryTask"]["title"], "Downloaded the package registry");
  EXPECT_TRUE(fs::exists(installRoot_ / "registry/mason-registry/.git"));

  // Two are language servers (the formatter is not listed); the search by
  // words of the description.
  EXPECT_EQ(r["searchCount"], "1 of 2 packages match");
  EXPECT_EQ(r["searchNames"], base::Json::array({"fake-ls"}));

  // Held at its download: the task shows its progress and every other
  // installer button waits.
  EXPECT_EQ(r["running"]["title"], "Installing fake-ls…");
  EXPECT_EQ(r["running"]["progress"], true);
  for (const auto& disabled : r["buttonsWhileRunning"]) EXPECT_EQ(disabled, true) << r.dump(2);
  EXPECT_EQ(r["gateOpened"], 200);
  EXPECT_EQ(r["installed"]["title"], "Installed fake-ls");
  EXPECT_EQ(r["installed"]["output"], "fake-ls 1.2.3 is installed.");
  EXPECT_EQ(r["installed"]["progress"], false);
  EXPECT_EQ(r["installedRow"]["version"], "installed 1.2.3");
  EXPECT_EQ(r["installedRow"]["button"], "Uninstall");

  // The installer's own words for a failed download, and nothing left.
  EXPECT_EQ(r["failed"]["title"], "Installing broken-ls failed");
  const std::string failure = r["failed"].value("output", "");
  EXPECT_TRUE(failure.starts_with("mason: install broken-ls failed: download " + releases_.url())) << failure;
  EXPECT_TRUE(failure.ends_with("returned status 404")) << failure;
  EXPECT_EQ(r["brokenRow"]["installed"], false);
  EXPECT_FALSE(fs::exists(installRoot_ / "packages/broken-ls"));

  EXPECT_EQ(r["registryUpdated"]["title"], "Updated the package registry");
  EXPECT_EQ(r["registryUpdated"]["output"], "The registry lists 2 packages.");
  EXPECT_EQ(r["allUpdated"]["title"], "Updated the installed packages");
  size_t downloads = 0;
  for (const auto& q : releases_.Requests()) downloads += q.path == "/owner/fake-ls/releases/download/1.2.3/fake-ls-linux";
  EXPECT_EQ(downloads, 2u) << "installed, then reinstalled by the update";

  EXPECT_EQ(r["uninstalled"]["title"], "Removed fake-ls");
  EXPECT_EQ(r["uninstalledRow"]["button"], "Install");
  EXPECT_EQ(r["uninstalledRow"]["version"], "");
  EXPECT_FALSE(fs::exists(installRoot_ / "packages/fake-ls"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(installRoot_ / "bin/fake-ls")));
  EXPECT_EQ(r["taskCount"], 6);
  EXPECT_EQ(RouteNames("/api/InstallLSPPackage"), (std::vector<std::string>{"fake-ls", "broken-ls"}));
  EXPECT_EQ(RouteNames("/api/UninstallLSPPackage"), (std::vector<std::string>{"fake-ls"}));
}

TEST_F(LspChromium, EntriesAreCheckedSavedEditedAndDeletedInTheProjectConfiguration) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("lspEntries");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["empty"], "No entries yet.");

  // Each refusal says what is wrong and marks its field.
  struct Refusal {
    const char* key;
    const char* message;
    const char* field;
  };
  const std::vector<Refusal> refusals = {
      {"noName", "Give the server a name.", "lsp-entry-name"},
      {"blankInName", "A server name is letters, digits, '-', '_' or '+', starting with a letter or digit.", "lsp-entry-name"},
      {"markupName", "A server name is letters, digits, '-', '_' or '+', starting with a letter or digit.", "lsp-entry-name"},
      {"envLine", "Line 2 of the environment is not NAME=value.", "lsp-entry-env"},
      {"envTwice", "GOFLAGS is set twice in the environment.", "lsp-entry-env"},
      {"taken", "An entry named gopls exists already; edit it instead.", "lsp-entry-name"},
      {"dottedType", "File types are written without the dot: h, not .h.", "lsp-entry-filetypes"},
      {"argsWithoutCommand", "Arguments need a command to go with.", "lsp-entry-command"},
      {"emptyEnvName", "Line 1 of the environment is not NAME=value.", "lsp-entry-env"},
  };
  for (const auto& f : refusals) {
    EXPECT_EQ(r["bad"][f.key]["message"], f.message) << f.key;
    EXPECT_EQ(r["bad"][f.key]["invalid"], base::Json::array({f.field})) << f.key;
  }

  EXPECT_EQ(r["noDefaults"], "No defaults are known for clangd.");
  EXPECT_EQ(r["defaults"], base::Json::parse(R"({"command": "gopls", "args": "-mode=stdio", "fileTypes": "go, gomod, gowork",
                                                 "rootMarkers": "go.mod, go.work, go.sum"})"));
  EXPECT_EQ(r["editNameReadOnly"], true);
  EXPECT_EQ(r["keptAfterCancel"], base::Json::array({"clangd", "gopls"}));
  ASSERT_EQ(r["finalEntries"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["finalEntries"][0]["name"], "gopls");

  // Only the three good forms reached the application; nothing refused did.
  EXPECT_EQ(RouteNames("/api/SaveLSPServerConfig"), (std::vector<std::string>{"gopls", "clangd", "gopls"}));
  EXPECT_EQ(RouteNames("/api/DeleteLSPServerConfig"), (std::vector<std::string>{"clangd"}));
  const base::Json toml = TomlAsJSON(config_);
  ASSERT_TRUE(toml.is_object()) << Slurp(config_);
  EXPECT_EQ(toml["lsp"], base::Json::parse(R"({"gopls": {"disabled": true, "command": "gopls", "args": ["-mode=stdio"],
      "filetypes": ["go", "gomod", "gowork"], "root_markers": ["go.mod", "go.work", "go.sum"], "env": {"GOFLAGS": "-mod=mod"}}})"))
      << Slurp(config_);
  EXPECT_EQ(toml["is_topmost_config"], true);
}

TEST_F(LspChromium, AConfigurationThatDoesNotParseIsReportedAndLeftAsItIs) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  const std::string broken = "is_topmost_config = true\n[lsp\n";
  Spit(config_, broken);
  StartProgram();
  base::Json r = Drive("lspBrokenConfig");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_TRUE(r.value("listError", "").starts_with("failed to load repo config: ")) << r.dump(2);
  EXPECT_TRUE(r.value("saveError", "").starts_with("failed to load repo config: ")) << r.dump(2);
  EXPECT_EQ(r["formStillOpen"], true);
  EXPECT_EQ(RouteNames("/api/SaveLSPServerConfig"), (std::vector<std::string>{"clangd"}));
  EXPECT_EQ(Slurp(config_), broken);
}

TEST_F(LspChromium, AnEntryIsAddedByKeyboardOnly) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("lspKeyboard");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["keyRefusal"], "A server name is letters, digits, '-', '_' or '+', starting with a letter or digit.");
  EXPECT_EQ(r["focusAfterRefusal"], "lsp-entry-name");
  EXPECT_EQ(r["focusAfterSave"], "lsp-add-entry");
  EXPECT_EQ(r["pageAfterFormEscape"], true);
  EXPECT_EQ(r["focusAfterFormEscape"], "lsp-add-entry");
  EXPECT_EQ(r["keptByKeyboard"], base::Json::array({"pyright"}));
  // Back where the page was opened from.
  EXPECT_EQ(r["focusAfterLeaving"], "page-nav lsp");
  EXPECT_EQ(RouteNames("/api/SaveLSPServerConfig"), (std::vector<std::string>{"pyright"}));
  const base::Json toml = TomlAsJSON(config_);
  ASSERT_TRUE(toml.is_object()) << Slurp(config_);
  EXPECT_EQ(toml["lsp"]["pyright"], base::Json::parse(R"({"command": "pyright-langserver", "args": ["--stdio"],
      "filetypes": ["py", "pyi"], "root_markers": ["pyproject.toml", "setup.py", "requirements.txt", "Pipfile"]})"))
      << Slurp(config_);
}

}  // namespace
}  // namespace vorlan::frontend::lsptest
