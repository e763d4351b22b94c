// The manager's command check against a real installer: a fixture registry,
// stub commands on PATH and stand-in installer operations; and one automatic
// install of a fake language server from a loopback release host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/gostr.h"
#include "base/subprocess.h"
#include "lsp/fake_server_test.h"
#include "lsp/manager.h"
#include "lsp/manager_fake_server_test.h"
#include "lsp/roots.h"
#include "repoconfig/repoconfig.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mode is applied with chmod after writing, so the file gets exactly the given permissions
// whatever the umask, and an existing file is overwritten and has its mode reset too.
void WriteText(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A stub
  // script is therefore complete and no longer open for writing before its mode changes and
  // something runs it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// Sets or unsets the automatic install switch for one scope and puts the previous state back on
// exit. std::nullopt means unset, which is kept apart from an empty string. The environment
// belongs to the whole process, so nested instances must end in reverse order, as scoping gives.
class AutoInstallEnv {
 public:
  explicit AutoInstallEnv(std::optional<std::string> value) {
    // Copied into a string at once, because setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* v = ::getenv("VOR2_LSP_AUTO_INSTALL")) old_ = v;
    value ? (void)::setenv("VOR2_LSP_AUTO_INSTALL", value->c_str(), 1) : (void)::unsetenv("VOR2_LSP_AUTO_INSTALL");
  }
  ~AutoInstallEnv() {
    old_ ? (void)::setenv("VOR2_LSP_AUTO_INSTALL", old_->c_str(), 1) : (void)::unsetenv("VOR2_LSP_AUTO_INSTALL");
  }

 private:
  std::optional<std::string> old_;
};

// Gives each test a temporary directory that also holds HOME and the install root, so nothing here
// reads or writes the real user's files. Tests that need a manager keep it in manager_, which
// TearDown destroys.
class CommandCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = ::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    internal::ResetMarkerCacheStores();
  }
  void TearDown() override {
    // The manager goes first, while HOME still points into the temporary directory and that
    // directory still exists.
    manager_.reset();
    ::setenv("HOME", oldHome_.c_str(), 1);
  }
  // Builds an installer that cannot reach a real host by default: the code host is a loopback port
  // where nothing is expected to listen, and the registry clone URL names a local repository that
  // no test creates. Two calls in one test share the same install root, so packages on disk carry
  // over from the first installer to the second.
  std::shared_ptr<mason::Mason> MakeMason(const std::string& codeHost = "https://127.0.0.1:1") {
    mason::Options o;
    o.InstallRoot = (dir_ / "lsp").string();
    o.Endpoints.CodeHostBase = codeHost;
    o.RegistryCloneURL = "file://" + (dir_ / "no-registry.git").string();
    auto m = mason::New(o);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_TRUE(m->Setup());
    return m;
  }

  // dir_ is initialised from tmp_, so tmp_ must stay declared before it. Members are destroyed in
  // reverse order, which also removes the directory last.
  vorlan::testing::TempDir tmp_{"cmdcheck"};
  const fs::path dir_ = tmp_.Path();
  std::string oldHome_;
  std::shared_ptr<ServerManager> manager_;
};

TEST(AutoInstallSwitchTest, ReadsTheEnvironmentVariable) {
  // The accepted words are matched without regard to case or surrounding white space: " TRUE " and
  // "\ttrue\n" both count as true. Other text, such as "2" or "enable", is off, just like an empty
  // or unset variable.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {" TRUE ", true}, {"1", true},  {"on", true},       {"Yes", true}, {"\ttrue\n", true},
      {"2", false},     {"enable", false}, {"", false}, {std::nullopt, false}, {"no", false},
  };
  for (const auto& [value, want] : cases) {
    // Lives for one iteration, so the earlier value is back before the next case sets its own.
    AutoInstallEnv env(value);
    EXPECT_EQ(autoInstallDefaultLSPs(), want) << value.value_or("<unset>");
  }
}

TEST(SelectionFailureTest, TheFirstDecidingRecordNamesTheFile) {
  using R = SelectionFailure;
  // A record lists server, package, command and reason, in that order. A want of std::nullopt
  // means the records explain nothing and no error is produced.
  struct Case {
    std::vector<R> records;
    std::optional<std::string> want;
  };
  // Order decides, not the kind of reason. In the third case a has the reason "other" and is
  // passed over, b is the first that counts, and c is ignored although its install failed. In the
  // fourth, a wins because it comes before b.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"s", "p", "c", "other"}}, std::nullopt},
      {{{"a", "pa", "c", "other"}, {"b", "pb", "c", "package_not_installed"}, {"c", "pc", "c", "auto_install_failed"}},
       "no usable LSP server for /f.py: default server b is known but mason package pb is not installed"},
      {{{"a", "pa", "c", "registry_setup_failed"}, {"b", "pb", "c", "package_not_installed"}},
       "no usable LSP server for /f.py: default server a could not be prepared (registry_setup_failed)"},
      {{{"a", "pa", "c", "command_missing_after_install"}},
       "no usable LSP server for /f.py: default server a could not be prepared (command_missing_after_install)"},
      {{{"a", "pa", "c", "auto_install_failed"}},
       "no usable LSP server for /f.py: default server a could not be prepared (auto_install_failed)"},
  };
  for (const auto& c : cases) {
    auto e = describeSelectionFailures("/f.py", c.records);
    ASSERT_EQ(e.has_value(), c.want.has_value());
    if (e) EXPECT_EQ(e->Message(), *c.want);
  }
}

// Runs ensureLSPCommand once per row against real directories, with the registry and install
// operations replaced by counting lambdas. Each row checks the outcome (skip, error, failure
// record) as well as which operations were called.
TEST_F(CommandCheckTest, EveryBranchOfTheCheck) {
  auto installer = MakeMason();
  auto spec = std::make_shared<mason::PackageSpec>();
  spec->Name = "pkg-a";
  spec->Source.ID = "pkg:npm/pkg-a@1";
  spec->Bin = {{"cmd-a", "npm:cmd-a"}};
  auto named = std::make_shared<mason::PackageSpec>();
  named->Name = "srv-b";
  named->Source.ID = "pkg:npm/srv-b@1";
  named->Bin = {{"cmd-b", "npm:cmd-b"}};
  // Leaves two known packages. pkg-a can be found through its command cmd-a, while srv-b also
  // matches a server of the same name, which is what the "found by server name" row relies on.
  // cmd-x belongs to neither.
  installer->Registry().Replace({spec, named});
  const fs::path bin = installer->BinDir();
  const fs::path stubs = dir_ / "stubs";

  // The defaults describe server srv asking for cmd-a with nothing installed, nothing on PATH and
  // automatic installs off; a row states what differs. Designated initialisers must follow
  // declaration order, so a new field's position matters to the rows.
  struct Case {
    std::string label;
    std::string server = "srv";
    std::string command = "cmd-a";
    bool explicitEntry = false;
    bool autoInstall = false;
    bool installed = false;
    bool onPath = false;
    std::optional<std::string> registryError;
    // The install operation: an error, or the path it returns ("@" makes the
    // command appear on PATH and returns its path).
    std::optional<std::string> installError;
    // Left empty, the operation succeeds but returns no path, as in "repair finds nothing". A
    // blank "  " is used to show that white space is not taken for a path.
    std::string installPath;
    // Expected.
    bool skip = false;
    // Empty means that no error is expected, not that the text goes unchecked.
    std::string error;
    std::string reason;  // "" for no record
    // The package name expected in the record. When no package is known for the command, the
    // server name stands in: the row for cmd-x with a failing registry expects "srv".
    std::string package;
    // Both counts default to zero, so a row that doesn't mention them asserts that the operation
    // was not called.
    int registryCalls = 0;
    int installCalls = 0;
  };
  // A command found on PATH ends the check with no record and no calls, whether or not its package
  // is known or installed. Otherwise explicit entries get an error and are not installed
  // automatically, even with the switch on. A missing package needs the registry before the
  // install (1 and 1 calls), while repairing an installed one goes straight to the install (0 and
  // 1). A command still missing is an error after a first install but a skip after a repair.
  const std::vector<Case> cases = {
      {.label = "blank command", .command = "  ", .error = "missing LSP command"},
      {.label = "installed and on path", .installed = true, .onPath = true},
      {.label = "not installed but on path", .onPath = true},
      {.label = "unknown but on path", .command = "cmd-x", .onPath = true},
      {.label = "path command", .command = (dir_ / "stubs" / "cmd-x").string(), .onPath = true},
      {.label = "unknown built-in", .command = "cmd-x", .skip = true},
      {.label = "unknown explicit", .command = "cmd-x", .explicitEntry = true,
       .error = "cmd-x not found in PATH or Mason registry"},
      {.label = "unknown, auto, registry fails", .command = "cmd-x", .autoInstall = true, .registryError = "boom",
       .error = "default LSP srv unavailable: registry setup failed: boom", .reason = "registry_setup_failed",
       .package = "srv", .registryCalls = 1},
      {.label = "unknown, auto, registry ready", .command = "cmd-x", .autoInstall = true, .skip = true,
       .registryCalls = 1},
      {.label = "found by server name", .server = "srv-b", .command = "other", .skip = true,
       .reason = "package_not_installed", .package = "srv-b"},
      {.label = "installed, link gone, explicit", .explicitEntry = true, .installed = true,
       .error = "cmd-a not found; reinstall mason package pkg-a from the LSP manager",
       .reason = "command_missing_after_install", .package = "pkg-a"},
      {.label = "installed, link gone, auto off", .installed = true, .skip = true,
       .reason = "command_missing_after_install", .package = "pkg-a"},
      {.label = "installed, repair fails", .autoInstall = true, .installed = true, .installError = "no disk",
       .error = "default LSP pkg-a auto-repair failed: no disk", .reason = "auto_install_failed", .package = "pkg-a",
       .installCalls = 1},
      {.label = "installed, repaired", .autoInstall = true, .installed = true, .installPath = "@", .installCalls = 1},
      {.label = "installed, repair finds nothing", .autoInstall = true, .installed = true, .skip = true,
       .reason = "command_missing_after_install", .package = "pkg-a", .installCalls = 1},
      {.label = "not installed, explicit", .explicitEntry = true, .autoInstall = true,
       .error = "mason package pkg-a is not installed; install it from the LSP manager",
       .reason = "package_not_installed", .package = "pkg-a"},
      {.label = "not installed, auto off", .skip = true, .reason = "package_not_installed", .package = "pkg-a"},
      {.label = "not installed, registry fails", .autoInstall = true, .registryError = "offline",
       .error = "default LSP pkg-a unavailable: registry setup failed: offline", .reason = "registry_setup_failed",
       .package = "pkg-a", .registryCalls = 1},
      {.label = "not installed, install fails", .autoInstall = true, .installError = "404",
       .error = "default LSP pkg-a auto-install failed: 404", .reason = "auto_install_failed", .package = "pkg-a",
       .registryCalls = 1, .installCalls = 1},
      {.label = "not installed, installed", .autoInstall = true, .installPath = "@", .registryCalls = 1,
       .installCalls = 1},
      {.label = "not installed, path returned exists", .autoInstall = true,
       .installPath = (dir_ / "stubs" / "elsewhere").string(), .registryCalls = 1, .installCalls = 1},
      {.label = "not installed, still missing", .autoInstall = true, .installPath = "  ",
       .error = "default LSP pkg-a installed but command cmd-a not found",
       .reason = "command_missing_after_install", .package = "pkg-a", .registryCalls = 1, .installCalls = 1},
  };
  // "elsewhere" exists for the whole loop under a name no row asks for, so the row that returns
  // its path passes on the returned file and not on a PATH lookup. PATH is then narrowed to the
  // installer's bin, the stubs and the system directories, keeping the developer's own tools out
  // of the results.
  WriteText(stubs / "elsewhere", "#!/bin/sh\n", 0755);
  ::setenv("PATH", (bin.string() + ":" + stubs.string() + ":/usr/bin:/bin").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one installer and one directory tree, so receipts, links and the cmd-x stub
    // left by the previous row are cleared first. Without this, an installed row would make the
    // next one look installed.
    fs::remove_all(installer->InstallRoot() + "/packages");
    for (const auto& e : fs::directory_iterator(bin)) fs::remove(e.path());
    fs::remove(stubs / "cmd-x");
    // The receipt alone makes the package count as installed. No command is created with it, which
    // gives the "link gone" rows their state.
    if (c.installed) WriteText(installer->PackageDir("pkg-a") + "/mason-receipt.json", "{}");
    // A command of the installer's goes into its bin. cmd-x goes into the stubs, both by bare name
    // and in the "path command" row, where the command is already the full path of that stub and
    // joining it to bin would be wrong.
    if (c.onPath) WriteText(c.command == "cmd-x" || c.command.find('/') != std::string::npos ? stubs / "cmd-x"
                                                                                              : bin / c.command,
                            "#!/bin/sh\n", 0755);
    // Scoped to the row, so the switch does not leak into the next one.
    AutoInstallEnv env(c.autoInstall ? std::optional<std::string>("1") : std::nullopt);
    int registryCalls = 0;
    int installCalls = 0;
    MasonAccess access;
    access.installer = installer;
    access.ensureRegistry = [&](const base::Context&) -> base::Result<void> {
      ++registryCalls;
      if (c.registryError) return base::Fail(base::Error(*c.registryError));
      return base::Ok();
    };
    // Checks that the install is asked for by package name, pkg-a, and not by server name srv or
    // command cmd-a.
    access.ensureInstalled = [&](const base::Context&, const std::string& name) -> base::Result<std::string> {
      ++installCalls;
      EXPECT_EQ(name, "pkg-a");
      if (c.installError) return base::Fail(base::Error(*c.installError));
      // Creates the command during the install, as a real one would, so that it was absent at the
      // first lookup and is present at the next.
      if (c.installPath == "@") {
        WriteText(bin / c.command, "#!/bin/sh\n", 0755);
        return (bin / c.command).string();
      }
      return c.installPath;
    };
    CommandCheck got = ensureLSPCommand(base::Context::Background(), access, c.server, c.command, c.explicitEntry);
    EXPECT_EQ(got.skip, c.skip);
    // A missing error is compared as an empty string, so an unexpected one shows its message in
    // the test output.
    EXPECT_EQ(got.error ? got.error->Message() : "", c.error);
    EXPECT_EQ(got.failure ? got.failure->reason : "", c.reason);
    // The record is separate from the error and the skip: a row may expect it with either, such as
    // "installed, link gone" with an explicit entry (error) or with installs off (skip).
    if (got.failure) {
      EXPECT_EQ(got.failure->serverName, c.server);
      EXPECT_EQ(got.failure->packageName, c.package);
      EXPECT_EQ(got.failure->command, c.command);
    }
    EXPECT_EQ(registryCalls, c.registryCalls);
    EXPECT_EQ(installCalls, c.installCalls);
  }
  // Without an installer the check returns an error instead of going on to a lookup.
  MasonAccess none;
  EXPECT_EQ(ensureLSPCommand(base::Context::Background(), none, "s", "c", true).error->Message(),
            "mason is not initialized");
  // The command takes precedence over the server name: srv-b is itself a package, yet asking for
  // cmd-a yields pkg-a, which provides it. The server name is tried when no package has the
  // command, as with "zzz" below.
  EXPECT_EQ(lookupMasonSpec(installer.get(), "srv-b", "cmd-a")->Name, "pkg-a");
  EXPECT_EQ(lookupMasonSpec(installer.get(), "srv-b", "zzz")->Name, "srv-b");
  EXPECT_FALSE(lookupMasonSpec(nullptr, "srv-b", "cmd-a"));
}

// The steps build on each other: gopls is listed, marked as installed, then uninstalled, and the
// later calls depend on that state.
TEST_F(CommandCheckTest, TheManagerListsAndPassesPackageCallsThrough) {
  ManagerOptions o;
  o.installer = MakeMason();
  manager_ = ServerManager::Create((dir_ / "ws").string(), nullptr, o);
  // With no clone on disk the installer still knows 35 packages after Setup, so this number
  // changes whenever that set does.
  auto info = manager_->MasonRegistryInfo();
  EXPECT_FALSE(info.Installed);
  EXPECT_EQ(info.PackageCount, 35);
  EXPECT_EQ(info.LocalPath, (dir_ / "lsp" / "registry" / "mason-registry").string());
  // Asks the manager anew on each call, so a receipt written in between is seen.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : manager_->MasonPackages()) out.push_back(p.Name);
    return out;
  };
  auto list = names();
  EXPECT_LT(std::find(list.begin(), list.end(), "bash-language-server"), std::find(list.begin(), list.end(), "gopls"));
  // Writing a receipt is enough to move gopls ahead of bash-language-server: installed packages
  // are listed before the others.
  WriteText(dir_ / "lsp" / "packages" / "gopls" / "mason-receipt.json", "{}");
  EXPECT_EQ(names().front(), "gopls");

  // Updating a registry that was not cloned is an error; it does not fall back to cloning.
  EXPECT_EQ(manager_->UpdateMasonRegistry(base::Context::Background()).error().Message(),
            "mason: registry is not installed");
  EXPECT_EQ(manager_->InstallMasonPackage(base::Context::Background(), "nope").error().Message(),
            "mason: package \"nope\" not in registry");
  EXPECT_TRUE(manager_->UninstallMasonPackage("gopls"));
  EXPECT_FALSE(fs::exists(dir_ / "lsp" / "packages" / "gopls"));
  // Succeeds because nothing is left to update once gopls is gone. Before the uninstall it would
  // have had a package to work on.
  EXPECT_TRUE(manager_->UpdateMasonPackages(base::Context::Background()));
  // The clone fails because its file URL points at a repository that does not exist. Just the
  // prefix is compared, since the rest comes from the failed clone.
  auto clone = manager_->InstallMasonRegistry(base::Context::Background());
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().Message().rfind("mason: clone registry failed: ", 0), 0u);

  EXPECT_EQ(MasonRegistryInfoFromMason(nullptr).LocalPath, "");
  EXPECT_EQ(MasonRegistryInfoFromMason(nullptr).PackageCount, 0);
  EXPECT_TRUE(MasonPackagesFromMason(nullptr).empty());
}

// A fake zls packaged as a tar.gz with its checksum: with automatic installs
// on, a Zig file's diagnostics come from it; off, the file has no server.
TEST_F(CommandCheckTest, AutomaticInstallOfAFakeServerFromTheReleaseHost) {
  const fs::path ws = dir_ / "ws";
  WriteText(ws / "main.zig", "const x = 1;\n");
  const fs::path state = dir_ / "state";
  fs::create_directories(state);
  WriteText(state / "diagnostics.json",
            R"([{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 5}},
                 "severity": 1, "message": "from the installed fake"}])");
  // The fake server is a Python script that takes the state directory as its argument; the
  // diagnostics it reports are the ones written there above.
  const std::string script = testing::WriteManagerFakeServer(dir_);
  const fs::path pack = dir_ / "pack";
  // The launcher is packed with mode 0644, so the server can start only if the install makes it
  // executable. Its exec replaces the shell, leaving Python as the process the manager talks to.
  WriteText(pack / "zls-fake" / "bin" / "zls",
            "#!/bin/sh\nexec " + testing::PythonPath() + " " + script + " " + state.string() + "\n", 0644);
  std::string out;
  {
    // -C makes the entries start at zls-fake/, which is why the asset's binary is given below as
    // zls-fake/bin/zls.
    auto tar =
        vorlan::testing::RunArgv({"tar", "-czf", (dir_ / "zls.tar.gz").string(), "-C", pack.string(), "zls-fake"});
    ASSERT_TRUE(tar.ok()) << tar.Describe();
    auto r = vorlan::testing::RunArgv({"sha256sum", (dir_ / "zls.tar.gz").string()});
    ASSERT_TRUE(r.ok()) << r.Describe();
    // sha256sum prints 64 hex digits followed by the file name; only the digits belong in the
    // spec.
    out = r.out.substr(0, 64);
  }
  std::ifstream in(dir_ / "zls.tar.gz", std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vorlan::testing::HttpServer host;
  ASSERT_TRUE(host.Start());
  // The path must match what the installer builds from the package ID and asset: zigtools/zls and
  // 0.13.0 from the ID, then the asset's file name.
  host.Route("GET", "/zigtools/zls/releases/download/0.13.0/zls-x86_64-linux.tar.gz")
      .Always(vorlan::testing::Reply::Status(200).WithBody(archive));

  auto makeSpec = [&] {
    auto s = std::make_shared<mason::PackageSpec>();
    s->Name = "zls";
    s->Languages = {"Zig"};
    s->Source.ID = "pkg:github/zigtools/zls@0.13.0";
    // Both C library variants map to the same archive, so the test does not depend on which one
    // the machine is detected as.
    for (const char* t : {"linux_x64_gnu", "linux_x64_musl"}) {
      s->Source.Assets.push_back({t, "zls-x86_64-linux.tar.gz", "zls-fake/bin/zls", out});
    }
    // The template resolves to the binary path of the chosen asset, and the symlink check at the
    // end confirms the result.
    s->Bin = {{"zls", "{{source.asset.bin}}"}};
    return s;
  };
  const std::string file = (ws / "main.zig").string();
  {
    // First half, with the switch off: the default registry already knows zls, so the error can
    // name the missing package, and the server is listed as disabled instead of failing the start.
    AutoInstallEnv env(std::nullopt);
    ManagerOptions o;
    o.installer = MakeMason(host.url());
    manager_ = ServerManager::Create(ws.string(), nullptr, o);
    ASSERT_TRUE(manager_->EnsureStarted(base::Context::Background()));
    EXPECT_EQ(manager_->Clients().at(0).State, StateDisabled);
    auto d = manager_->Definition(base::Context::Background(), file, 1, 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(),
              "no usable LSP server for " + file + ": default server zls is known but mason package zls is not installed");
    // Proves that nothing was even requested from the release host while installs were off.
    EXPECT_EQ(host.Requests().size(), 0u);
    // Ends the first manager before the second half creates another installer on the same install
    // root.
    manager_.reset();
  }
  AutoInstallEnv env("1");
  ManagerOptions o;
  auto installer = MakeMason(host.url());
  // Swaps in the fixture's zls so that the asset name and checksum match the archive served above.
  installer->Registry().Replace({makeSpec()});
  o.installer = installer;
  int registryCalls = 0;
  o.ensureRegistry = [&](const base::Context&) -> base::Result<void> {
    ++registryCalls;  // the clone stays the fixture's
    return base::Ok();
  };
  manager_ = ServerManager::Create(ws.string(), nullptr, o);
  ASSERT_TRUE(manager_->EnsureStarted(base::Context::Background()));
  // No polling here: the call itself has to wait until the server is installed, started and has
  // reported.
  auto d = manager_->Diagnostics(base::Context::Background(), file);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_FALSE(d->diagnostics.empty());
  EXPECT_EQ(d->diagnostics[0].value("message", ""), "from the installed fake");
  EXPECT_TRUE(installer->IsInstalled("zls"));
  // The link leads into the package directory with zls-fake/ still in the path, so unpacking keeps
  // the archive's top directory.
  EXPECT_EQ(fs::read_symlink(installer->BinDir() + "/zls").string(),
            installer->PackageDir("zls") + "/zls-fake/bin/zls");
  // The Go servers, always in the set, are not in this registry: each asks
  // for the registry once.
  EXPECT_GE(registryCalls, 1);
  // One download in total: starting the set and asking for diagnostics did not fetch the archive
  // twice.
  EXPECT_EQ(host.Requests().size(), 1u);
}

// A request for diagnostics that must not wait (a read, an edit's result)
// arrives while the set is still being built, here held by the registry an
// automatic install needs: it is answered at once, naming the file's server
// as pending; once the build ends that server is up and answers.
TEST_F(CommandCheckTest, ADiagnosticsRequestDuringTheSetsBuildAnswersPendingAtOnce) {
  const fs::path ws = dir_ / "ws";
  WriteText(ws / "a.c", "int x;\n");
  // No zls on this machine: with automatic installs on, the build asks the
  // registry for it.
  WriteText(ws / "main.zig", "const x = 1;\n");
  const fs::path state = dir_ / "state";
  WriteText(state / "diagnostics.json",
            R"([{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}},
                 "severity": 1, "message": "from the fake"}])");
  const std::string script = testing::WriteManagerFakeServer(dir_);
  WriteText(ws / "vorlan.toml",
            testing::BuiltinServersOff({ws / "a.c"}) + testing::FakeServerEntry("cfake", script, state, "\"c\""));
  // Two layers are checked, the load itself and whether a file was found, because both are
  // dereferenced below.
  auto loaded = repoconfig::LoadNearest(ws.string());
  ASSERT_TRUE(loaded && loaded->has_value());

  AutoInstallEnv env("1");
  std::promise<void> release;
  // Shared so that the callback can be copied and can wait more than once; a plain future allows
  // neither.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  ManagerOptions o;
  o.installer = MakeMason();
  // Signals that the build has reached the registry, then holds it there until the test releases
  // it. The error returned afterwards leaves zls unavailable, which must not stop cfake from
  // starting.
  o.ensureRegistry = [&asked, released](const base::Context&) -> base::Result<void> {
    asked = true;
    released.wait();
    return base::Fail("no registry here");
  };
  manager_ = ServerManager::Create(ws.string(), std::make_shared<repoconfig::Config>(**loaded), o);
  // Answers yes for each workspace server, since cfake comes from the workspace's own
  // configuration.
  manager_->SetWorkspaceServerQuestion(
      [](const base::Context&, const WorkspaceServer&) { return std::optional<bool>(true); });
  const std::string file = (ws / "a.c").string();

  // Runs on its own thread because it blocks in ensureRegistry. The wait for asked below
  // guarantees that the build is under way before diagnostics are requested.
  auto ahead = std::async(std::launch::async, [&] { return manager_->StartServers(base::Context::Background()); });
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return asked.load(); }));
  auto during =
      std::async(std::launch::async, [&] { return manager_->DiagnosticsWithin(base::Context::Background(), file, 300ms); });
  // The 60 seconds bound a failure and do not measure speed. The gate is still closed here, so an
  // answer can't have come from a finished build.
  const bool answered = during.wait_for(60s) == std::future_status::ready;
  // Must come before the assertion: the futures from std::async block in their destructors, so
  // returning early with the gate closed would hang the test instead of failing it.
  release.set_value();
  ASSERT_TRUE(answered) << "waited for the set's build";
  auto got = during.get();
  ASSERT_TRUE(got) << got.error().Message();
  // Available and pending with an empty list tells the caller that results are still to come, not
  // that the file has no problems.
  EXPECT_TRUE(got->available);
  EXPECT_TRUE(got->pending);
  EXPECT_TRUE(got->diagnostics.empty());
  EXPECT_EQ(got->pendingServers, std::vector<std::string>{"cfake"});

  // The build succeeds as a whole although the registry failed for zls.
  ASSERT_TRUE(ahead.get());
  base::Result<FileDiagnostics> later = base::Fail("not asked");
  // Retried because cfake may still be reported as pending just after the build ends; the loop
  // stops at the first complete answer.
  EXPECT_TRUE(vorlan::testing::Eventually([&] {
    later = manager_->DiagnosticsWithin(base::Context::Background(), file, 60s);
    return later && !later->pending;
  }));
  ASSERT_TRUE(later) << later.error().Message();
  ASSERT_EQ(later->diagnostics.size(), 1u);
  EXPECT_EQ(later->diagnostics[0].value("message", ""), "from the fake");
  // Destroyed here and not in TearDown, because the ensureRegistry callback refers to the local
  // variable asked.
  manager_.reset();
}

}  // namespace
}  // namespace vorlan::lsp
