#include "lsp/mason/mason.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "lsp/mason/synthetic_registry_testing.h"
#include "lsp/mason/test_support_test.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp::mason {
namespace {

namespace fs = std::filesystem;
using testing::GithubPackageYAML;
using testing::IsLink;
using testing::ListTree;
using testing::ModeOf;
using testing::ReadFile;
using testing::RunTool;
using testing::WriteClone;
using testing::WriteFile;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;
using vorlan::testing::TempDir;

std::string PathEnv() {
  const char* p = ::getenv("PATH");
  return p ? p : "";
}

// Counts the colon-separated fields equal to entry, comparing whole fields so that /a/bin does not
// match /a/bin2. The bound is <= so that a last empty field is looked at too. For "a:b:a" and "a"
// the fields start at 0, 2 and 4, i ends at 6, and the result is 2.
int CountEntries(const std::string& path, const std::string& entry) {
  int n = 0;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    n += path.substr(i, j - i) == entry;
    i = j + 1;
  }
  return n;
}

// A bare git repository holding a registry clone's files, and its address.
std::string MakeBareRegistry(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& pkgs,
                             int synthetic = 0) {
  // The work tree stays on disk after the bare clone is made; the update test commits further
  // packages there and pushes them.
  const std::string work = dir + "/registry-work";
  WriteClone(work, pkgs);
  if (synthetic > 0) testing::WriteSyntheticRegistry(work, synthetic);
  RunTool("git", {"init", "-q", "-b", "main", work});
  RunTool("git", {"-C", work, "add", "-A"});
  // The identity is given on the command line because git refuses to commit without one, and the
  // machine running the test may have none configured.
  RunTool("git", {"-C", work, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "registry"});
  // The clone is bare because git by default refuses a push to the branch that a normal repository
  // has checked out.
  RunTool("git", {"clone", "-q", "--bare", work, dir + "/registry.git"});
  return "file://" + dir + "/registry.git";
}

class MasonTest : public ::testing::Test {
 protected:
  // The server has to be running before Make is called, since Make copies its address into the
  // options. The route answers every request alike, so repeated installs succeed and can be told
  // apart only by counting requests.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    root_ = tmp_.Str() + "/home/lsp";
    WriteFile(tmp_.Str() + "/tool", "#!/bin/sh\necho tool\n");
    server_.Route("GET", "/owner/tool/releases/download/1.0/tool-linux").Always(Reply::Status(200).WithBody("#!/bin/sh\necho tool\n"));
  }
  // The default registry address leads nowhere, so a test that does not pass its own can't obtain
  // a clone and works with the built-in table or with what it puts there. Calling it again gives a
  // second installer on the same folders.
  std::shared_ptr<Mason> Make(const std::string& url = "file:///nonexistent/registry.git") {
    Options o;
    o.InstallRoot = root_;
    o.Endpoints.CodeHostBase = server_.url();
    o.RegistryCloneURL = url;
    auto m = New(o);
    auto r = m->Setup();
    EXPECT_TRUE(r) << r.error().Message();
    return m;
  }
  // Builds a spec whose asset is listed for both linux_x64_gnu and linux_x64. An empty command
  // leaves Bin empty, which gives a package without commands; a different file name lets a test
  // choose a download that fails.
  std::shared_ptr<PackageSpec> ToolSpec(const std::string& name, const std::string& command,
                                        const std::string& file = "tool-linux") {
    auto s = std::make_shared<PackageSpec>();
    s->Name = name;
    s->Source.ID = "pkg:github/owner/tool@1.0";
    s->Source.Assets = {{"linux_x64_gnu", file, "bin/" + command, ""}, {"linux_x64", file, "bin/" + command, ""}};
    if (!command.empty()) s->Bin[command] = "{{source.asset.bin}}";
    return s;
  }
  // Counts requests received, not successful replies, and only for the named file, so a request
  // for another asset doesn't show up here.
  size_t Downloads(const std::string& file = "tool-linux") const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == "/owner/tool/releases/download/1.0/" + file;
    return n;
  }

  TempDir tmp_;
  HttpServer server_;
  std::string root_;
};

// Three Setup calls run on one root, two on the first installer and one on the second, and the bin
// folder must still appear in PATH once, at the front.
TEST_F(MasonTest, SetupMakesTheFoldersAndPutsTheBinFolderOnPathOnce) {
  auto m = Make();
  for (const std::string& d : {root_, root_ + "/packages", root_ + "/bin"}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  const std::string bin = m->BinDir();
  EXPECT_EQ(bin, root_ + "/bin");
  ASSERT_TRUE(m->Setup());
  auto other = Make();
  EXPECT_EQ(CountEntries(PathEnv(), bin), 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // colon makes sure that the whole first entry is compared.
  EXPECT_EQ(PathEnv().rfind(bin + ":", 0), 0u);
  EXPECT_EQ(m->RegistryPath(), root_ + "/registry/mason-registry");
  EXPECT_EQ(m->PackageDir("x"), root_ + "/packages/x");

  // A root that cannot be made.
  WriteFile(tmp_.Str() + "/file", "x");
  // The parent of this root is a regular file, so creating the folder fails whatever rights the
  // test runs with.
  Options o;
  o.InstallRoot = tmp_.Str() + "/file/lsp";
  auto r = New(o)->Setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("mason: failed to create " + o.InstallRoot + ": ", 0), 0u)
      << r.error().Message();
}

// Follows a registry from the built-in table through a failed clone, a good clone, a second
// installer and a pull. The installers share the folders, but each holds its own loaded table.
TEST_F(MasonTest, RegistryCloneLoadUpdateAndNoGitOnceCloned) {
  auto before = Make();
  EXPECT_EQ(before->UpdateRegistry(base::Context::Background()).error().Message(), "mason: registry is not installed");
  auto info = before->RegistryInfo();
  EXPECT_FALSE(info.Installed);
  EXPECT_EQ(info.PackageCount, 35);
  EXPECT_EQ(info.Name, "mason-org/mason-registry");

  // Git exits with 128 on a fatal error such as a repository it can't find. The count checked
  // afterwards shows that the failed clone left the 35 built-in packages in place.
  auto bad = before->EnsureRegistry(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("mason: clone registry failed: exit status 128 (", 0), 0u)
      << bad.error().Message();
  EXPECT_EQ(before->Registry().Count(), 35u);

  const std::string url = MakeBareRegistry(
      tmp_.Str(),
      {{"zz-tool", GithubPackageYAML("zz-tool", "pkg:github/owner/tool@1.0", "tool-linux", "bin/zz", "zz")}}, 600);
  auto m = Make(url);
  ASSERT_TRUE(m->EnsureRegistry(base::Context::Background()));
  // 600 synthetic packages give 60 that are kept, and zz-tool makes 61. Loading replaces the table
  // instead of adding to it, which is why the built-in gopls is gone on the next line.
  EXPECT_EQ(m->Registry().Count(), 61u);  // every tenth synthetic one, and zz-tool
  EXPECT_FALSE(m->Registry().Get("gopls"));
  info = m->RegistryInfo();
  EXPECT_TRUE(info.Installed);
  EXPECT_EQ(info.PackageCount, 61);
  EXPECT_EQ(info.LocalPath, root_ + "/registry/mason-registry");
  EXPECT_EQ(info.CloneURL, url);

  // A later installer loads the clone at Setup; with a clone present no git
  // runs at all.
  const std::string empty = tmp_.Str() + "/empty-path";
  fs::create_directories(empty);
  // The address is unusable, so the 61 packages can only have come from the clone already on disk.
  auto again = Make("file:///nonexistent");
  EXPECT_EQ(again->Registry().Count(), 61u);
  {
    // PATH points at an empty folder during the call, so starting git by name would fail. The old
    // value is put back before the check, so that a failure here doesn't spoil the later git
    // commands.
    const std::string old = PathEnv();
    ::setenv("PATH", empty.c_str(), 1);
    auto r = again->EnsureRegistry(base::Context::Background());
    ::setenv("PATH", old.c_str(), 1);
    EXPECT_TRUE(r) << r.error().Message();
  }

  // An update pulls a new package.
  const std::string work = tmp_.Str() + "/registry-work";
  WriteFile(work + "/packages/new-ls/package.yaml",
            "name: new-ls\ncategories: [LSP]\nsource:\n  id: pkg:npm/new-ls@1\nbin:\n  new-ls: npm:new-ls\n");
  RunTool("git", {"-C", work, "add", "-A"});
  RunTool("git", {"-C", work, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "more"});
  RunTool("git", {"-C", work, "push", "-q", tmp_.Str() + "/registry.git", "main"});
  ASSERT_TRUE(m->UpdateRegistry(base::Context::Background()));
  EXPECT_TRUE(m->Registry().Get("new-ls"));
}

// Two of the four packages are dropped on loading: a for the slashes in its name and b for its
// command "../x". An asset's path is not looked at until installation, so c is loaded and refused
// only then, while d shows that its neighbours don't stop a good package.
TEST_F(MasonTest, AnEvilCloneDropsItsPackagesAndTouchesNothingOutside) {
  const std::string url = MakeBareRegistry(
      tmp_.Str(),
      {{"a", GithubPackageYAML("../../x", "pkg:github/owner/tool@1.0", "tool-linux", "bin/x", "x")},
       {"b",
        "name: b\ncategories: [LSP]\nsource:\n  id: pkg:github/owner/tool@1.0\n  asset:\n    target: linux_x64_gnu\n"
        "    file: tool-linux\n    bin: bin/b\nbin:\n  \"../x\": \"{{source.asset.bin}}\"\n"},
       {"c", GithubPackageYAML("c", "pkg:github/owner/tool@1.0", "tool-linux", "../../../c-escape", "c")},
       {"d", GithubPackageYAML("d", "pkg:github/owner/tool@1.0", "tool-linux", "bin/d", "d")}});
  auto m = Make(url);
  ASSERT_TRUE(m->EnsureRegistry(base::Context::Background()));
  EXPECT_EQ(m->Registry().Count(), 2u);
  EXPECT_FALSE(m->Registry().Get("b"));
  // c's asset would write outside its folder: refused, nothing written.
  auto r = m->EnsureInstalled(base::Context::Background(), "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mason: install c failed: mason: unsafe path \"../../../c-escape\"");
  auto ok = m->EnsureInstalled(base::Context::Background(), "d");
  ASSERT_TRUE(ok) << ok.error().Message();
  // Three steps up from packages/c is the home folder, where c-escape would land, and a's name
  // leads there from packages as well. Listing the folder whole catches these and other strays.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp_.Str() + "/home")) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"lsp"});
  std::vector<std::string> lspTop;
  for (const auto& e : fs::directory_iterator(root_)) lspTop.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(lspTop.begin(), lspTop.end());
  EXPECT_EQ(lspTop, (std::vector<std::string>{"bin", "packages", "registry"}));
  EXPECT_EQ(ListTree(root_ + "/bin"), std::vector<std::string>{"d"});
  EXPECT_FALSE(fs::exists(tmp_.Str() + "/x"));
  EXPECT_FALSE(fs::exists(tmp_.Str() + "/c-escape"));
}

// Each repair is a full reinstall, so the download count tells whether EnsureInstalled did any
// work: 1 after two calls on a healthy package, then one more for each kind of broken link.
TEST_F(MasonTest, EnsureInstalledInstallsOnceAndRepairsAMissingLink) {
  auto m = Make();
  m->Registry().Replace({ToolSpec("tool", "tool"), ToolSpec("nobin", "")});
  auto missing = m->EnsureInstalled(base::Context::Background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "mason: package \"nope\" not in registry");
  // The name is looked up before anything is created, so an unknown package leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(root_ + "/packages/nope"));

  auto p = m->EnsureInstalled(base::Context::Background(), "tool");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, root_ + "/bin/tool");
  EXPECT_EQ(RunTool(*p, {}), "tool\n");
  EXPECT_EQ(ModeOf(root_ + "/packages/tool/bin/tool"), 0755);
  ASSERT_TRUE(m->EnsureInstalled(base::Context::Background(), "tool"));
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_TRUE(m->IsInstalled("tool"));

  // Only the link goes; the receipt is still there, so a check of the receipt alone would wrongly
  // report nothing to do.
  fs::remove(root_ + "/bin/tool");
  ASSERT_TRUE(m->EnsureInstalled(base::Context::Background(), "tool"));
  EXPECT_EQ(Downloads(), 2u);
  EXPECT_TRUE(IsLink(root_ + "/bin/tool"));
  // A link whose file is gone counts as broken too.
  fs::remove(root_ + "/packages/tool/bin/tool");
  ASSERT_TRUE(m->EnsureInstalled(base::Context::Background(), "tool"));
  EXPECT_EQ(Downloads(), 3u);

  auto none = m->EnsureInstalled(base::Context::Background(), "nobin");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");

  // Install always reinstalls.
  ASSERT_TRUE(m->Install(base::Context::Background(), "tool"));
  // Three downloads so far for tool, one for nobin, which uses the same file, and one for this
  // forced install make five.
  EXPECT_EQ(Downloads(), 5u);
}

TEST_F(MasonTest, TheReceiptHasSevenKeysInOrder) {
  auto m = Make();
  m->Registry().Replace({ToolSpec("tool", "tool")});
  ASSERT_TRUE(m->EnsureInstalled(base::Context::Background(), "tool"));
  const std::string path = root_ + "/packages/tool/mason-receipt.json";
  const std::string text = ReadFile(path);
  EXPECT_EQ(ModeOf(path), 0644);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // ordered_json keeps the keys in the order of the text; the plain json type would sort them and
  // hide a change of order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "source_id", "source_type", "installed_at", "binaries",
                                            "platform"}));
  EXPECT_EQ(j["version"], "1.0");
  EXPECT_EQ(j["source_type"], "github");
  EXPECT_EQ(j["binaries"], nlohmann::ordered_json::array({"tool"}));
  EXPECT_EQ(j["platform"], m->Platform().Target());
  const std::string at = j["installed_at"];
  EXPECT_EQ(at.back(), 'Z');

  // Empty values are still written: the version as "" and the binaries as [] on one line, so the
  // seven keys are there for every receipt.
  Receipt r{"n", "", "pkg:x/n", "x", "2026-01-02T03:04:05.5Z", {}, "linux_x64_gnu"};
  EXPECT_EQ(EncodeReceipt(r),
            "{\n  \"name\": \"n\",\n  \"version\": \"\",\n  \"source_id\": \"pkg:x/n\",\n  \"source_type\": \"x\",\n"
            "  \"installed_at\": \"2026-01-02T03:04:05.5Z\",\n  \"binaries\": [],\n  \"platform\": \"linux_x64_gnu\"\n}");
}

TEST_F(MasonTest, UninstallRemovesOnlyItsLinksAndTheFolder) {
  auto m = Make();
  m->Registry().Replace({ToolSpec("tool", "tool"), ToolSpec("mine", "mine")});
  ASSERT_TRUE(m->Uninstall("tool"));  // never installed
  EXPECT_EQ(m->Uninstall("nope").error().Message(), "mason: package \"nope\" not in registry");
  ASSERT_TRUE(m->EnsureInstalled(base::Context::Background(), "tool"));
  ASSERT_TRUE(m->Uninstall("tool"));
  EXPECT_FALSE(fs::exists(root_ + "/packages/tool"));
  EXPECT_FALSE(IsLink(root_ + "/bin/tool"));

  // A regular file sits where the link should go. Linking comes after the receipt is written, so
  // the install reports an error and yet the package counts as installed; Uninstall then clears
  // the folder and leaves the user's file.
  WriteFile(root_ + "/bin/mine", "user's own");
  auto r = m->EnsureInstalled(base::Context::Background(), "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mason: failed to link binaries: cannot link mine: non-symlink file exists at " +
                                     root_ + "/bin/mine");
  EXPECT_TRUE(m->IsInstalled("mine"));  // the receipt stays
  ASSERT_TRUE(m->Uninstall("mine"));
  EXPECT_EQ(ReadFile(root_ + "/bin/mine"), "user's own");
}

// Of the three receipts, a's download answers 404, b is unknown to the registry and c would
// install. Packages are taken in name order, so the failure of a ends the run before c is reached.
TEST_F(MasonTest, UpdateInstalledStopsAtTheFirstFailureAndSkipsUnknownOnes) {
  auto m = Make();
  server_.Route("GET", "/owner/tool/releases/download/1.0/gone").Always(Reply::Status(404));
  m->Registry().Replace({ToolSpec("a", "a", "gone"), ToolSpec("c", "c")});
  for (const std::string n : {"a", "b", "c"}) WriteFile(root_ + "/packages/" + n + "/mason-receipt.json", "{}");
  // A folder without a receipt and a plain file under packages must both be left out of the
  // installed list.
  fs::create_directories(root_ + "/packages/no-receipt");
  WriteFile(root_ + "/packages/plain-file", "x");
  EXPECT_EQ(m->InstalledPackages(), (std::vector<std::string>{"a", "b", "c"}));

  auto r = m->UpdateInstalled(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mason: install a failed: download " + server_.url() +
                                     "/owner/tool/releases/download/1.0/gone returned status 404");
  // A failed reinstall doesn't keep the old package: the folder and its receipt are gone. c still
  // has its "{}" receipt, and no request for its file was made.
  EXPECT_FALSE(fs::exists(root_ + "/packages/a"));
  EXPECT_EQ(ReadFile(root_ + "/packages/c/mason-receipt.json"), "{}");
  EXPECT_EQ(Downloads(), 0u);

  // With a gone and b still unknown, the run succeeds. Only c's receipt is rewritten; b is passed
  // over without an error and its receipt is not touched.
  m->Registry().Replace({ToolSpec("c", "c")});
  ASSERT_TRUE(m->UpdateInstalled(base::Context::Background()));
  EXPECT_NE(ReadFile(root_ + "/packages/c/mason-receipt.json"), "{}");
  EXPECT_EQ(ReadFile(root_ + "/packages/b/mason-receipt.json"), "{}");
}

TEST_F(MasonTest, PackagesListInstalledOnesFirst) {
  auto m = Make();
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : m->Packages()) out.push_back(p.Name);
    return out;
  };
  auto list = names();
  ASSERT_EQ(list.size(), 35u);
  EXPECT_LT(std::find(list.begin(), list.end(), "bash-language-server"), std::find(list.begin(), list.end(), "gopls"));
  // The receipt's presence alone marks a package as installed, so "{}" is enough to move gopls
  // ahead of names that sort before it.
  WriteFile(root_ + "/packages/gopls/mason-receipt.json", "{}");
  list = names();
  EXPECT_EQ(list.front(), "gopls");
  EXPECT_TRUE(m->Packages().front().Installed);
  EXPECT_FALSE(m->Packages().back().Installed);
  EXPECT_EQ(m->Packages().front().Languages, std::vector<std::string>{"Go"});
  // The version shown is the receipt's; a receipt without one, or one that
  // is not JSON, shows none, and packages not installed show none.
  EXPECT_EQ(m->Packages().front().Version, "");
  WriteFile(root_ + "/packages/gopls/mason-receipt.json", "not json");
  EXPECT_EQ(m->Packages().front().Version, "");
  // The listing goes by the registry, so gopls disappears from it although its folder remains. By
  // name "other" would come first; tool leads because it is installed.
  m->Registry().Replace({ToolSpec("tool", "tool"), ToolSpec("other", "other")});
  ASSERT_TRUE(m->Install(base::Context::Background(), "tool"));
  const auto pkgs = m->Packages();
  ASSERT_EQ(pkgs.size(), 2u);
  EXPECT_EQ(pkgs[0].Name, "tool");
  EXPECT_EQ(pkgs[0].Version, "1.0");
  EXPECT_EQ(pkgs[1].Version, "");
}

// Whichever thread gets the lock first installs; the others wait, then find the receipt and a
// working link and download nothing. The two listings run while other threads may be installing,
// since they don't wait for that lock.
TEST_F(MasonTest, ConcurrentInstallsOfOnePackageDownloadOnce) {
  auto m = Make();
  m->Registry().Replace({ToolSpec("tool", "tool")});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = m->EnsureInstalled(base::Context::Background(), "tool");
      EXPECT_TRUE(r) << r.error().Message();
      (void)m->Packages();
      (void)m->RegistryInfo();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Downloads(), 1u);
}

}  // namespace
}  // namespace vorlan::lsp::mason
