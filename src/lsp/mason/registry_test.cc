#include "lsp/mason/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "lsp/mason/test_support_test.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp::mason {
namespace {

using testing::WriteClone;
using vorlan::testing::TempDir;

std::vector<std::string> Names(const std::vector<SpecPtr>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s->Name);
  return out;
}

TEST(PURLTest, ParsesTypesNamespacesAndVersions) {
  struct Case {
    std::string id;
    ParsedPURL want;
    std::string full;
  };
  const std::vector<Case> cases = {
      {"pkg:npm/@vue/language-server@2.2.0", {"npm", "@vue", "language-server", "2.2.0"}, "@vue/language-server"},
      {"pkg:npm/@vue/language-server", {"npm", "@vue", "language-server", ""}, "@vue/language-server"},
      {"pkg:npm/pyright@1.1.390", {"npm", "", "pyright", "1.1.390"}, "pyright"},
      {"pkg:golang/golang.org/x/tools/gopls@latest", {"golang", "", "golang.org/x/tools/gopls", "latest"},
       "golang.org/x/tools/gopls"},
      {"pkg:github/astral-sh/ruff@0.8.6", {"github", "astral-sh", "ruff", "0.8.6"}, "astral-sh/ruff"},
      {"pkg:coursier/org.scalameta/metals@1.6.6", {"coursier", "org.scalameta", "metals", "1.6.6"},
       "org.scalameta/metals"},
      {"pkg:pypi/fortls@3.2.2", {"pypi", "", "fortls", "3.2.2"}, "fortls"},
      {"pkg:cargo/a/b@1", {"cargo", "", "a/b", "1"}, "a/b"},
      {"pkg:github/solo", {"github", "", "solo", ""}, "solo"},
      // The last '@' separates; qualifiers stay in the version.
      {"pkg:npm/@s/x@1@2?q=1", {"npm", "@s", "x@1", "2?q=1"}, "@s/x@1"},
  };
  for (const auto& c : cases) {
    auto p = ParsePURL(c.id);
    ASSERT_TRUE(p) << c.id;
    EXPECT_EQ(p->Type, c.want.Type) << c.id;
    EXPECT_EQ(p->Namespace, c.want.Namespace) << c.id;
    EXPECT_EQ(p->Name, c.want.Name) << c.id;
    EXPECT_EQ(p->Version, c.want.Version) << c.id;
    EXPECT_EQ(p->FullName(), c.full) << c.id;
  }
  EXPECT_EQ(ParsePURL("npm/x@1").error().Message(), "invalid PURL: must start with pkg:");
  EXPECT_EQ(ParsePURL("pkg:npm").error().Message(), "invalid PURL: missing type separator");
}

TEST(BuiltinRegistryTest, LooksUpByNameCommandAndLanguage) {
  Registry r;
  EXPECT_EQ(r.Count(), 35u);
  EXPECT_EQ(r.All().size(), 35u);
  EXPECT_EQ(Names(r.GetByLanguage("python")), (std::vector<std::string>{"pyright", "basedpyright", "ruff"}));
  EXPECT_EQ(Names(r.GetByLanguage("PyThOn")), Names(r.GetByLanguage("python")));
  EXPECT_EQ(Names(r.GetByLanguage("cobol")), (std::vector<std::string>{"cobol-language-support"}));
  EXPECT_TRUE(r.GetByLanguage("klingon").empty());
  ASSERT_TRUE(r.GetByCommand("svelteserver"));
  EXPECT_EQ(r.GetByCommand("svelteserver")->Name, "svelte-language-server");
  EXPECT_FALSE(r.Get("svelteserver"));

  auto cobol = r.Get("cobol-language-support");
  ASSERT_TRUE(cobol);
  EXPECT_EQ(cobol->Source.Assets[0].File, "cobol-language-support-linux-x64-2.4.3.vsix");
  auto verible = r.Get("verible");
  EXPECT_EQ(verible->Categories, (std::vector<std::string>{"LSP", "Linter", "Formatter"}));
  EXPECT_EQ(r.Get("typescript-language-server")->Source.ExtraPackages, std::vector<std::string>{"typescript"});
  for (const auto& spec : r.All()) {
    EXPECT_EQ(spec->Bin.size(), 1u) << spec->Name;
    EXPECT_FALSE(spec->Description.empty()) << spec->Name;
    EXPECT_EQ(spec->Homepage.rfind("https://", 0), 0u) << spec->Name;
    auto p = ParsePURL(spec->Source.ID);
    ASSERT_TRUE(p) << spec->Name;
    if (p->Type == "github") {
      bool linux = false;
      for (const auto& a : spec->Source.Assets) linux = linux || a.Target == "linux_x64_gnu";
      EXPECT_TRUE(linux) << spec->Name;
    }
  }
}

TEST(BuiltinRegistryTest, ASpecHandedOutOutlivesAReplace) {
  Registry r;
  SpecPtr gopls = r.Get("gopls");
  auto only = std::make_shared<PackageSpec>();
  only->Name = "x";
  only->Bin["x"] = "x";
  r.Replace({only});
  EXPECT_EQ(r.Count(), 1u);
  EXPECT_FALSE(r.Get("gopls"));
  EXPECT_EQ(gopls->Name, "gopls");
  r.ResetToBuiltin();
  EXPECT_EQ(r.Count(), 35u);
}

TEST(RegistryLoadTest, ReadsLanguageServerPackagesOfAClone) {
  TempDir dir;
  const std::string clone = dir.Str() + "/clone";
  WriteClone(clone, {
      {"a-mixed", R"(name: " mixed "
description: "  Mixed server  "
homepage: https://mixed.invalid
languages: [Go, Rust]
categories: ["  lSp  "]
source:
  id: pkg:github/o/mixed@1.2.3
  extra_packages: [one, two]
  asset:
    target: [linux_x64_gnu, "", 7]
    file: mixed-{{version}}.tar.gz
    bin: mixed-{{version}}/bin/mixed
bin:
  mixed: "{{source.asset.bin}}"
  plain: ""
  versioned: "lib/{{version}}/run"
)"},
      {"b-linter", "name: lint\ncategories: [Linter]\nsource:\n  id: pkg:npm/lint@1\nbin:\n  lint: npm:lint\n"},
      {"c-nobin", "name: nobin\ncategories: [LSP]\nsource:\n  id: pkg:npm/nobin@1\n"},
      {"d-emptybin", "name: emptybin\ncategories: [LSP]\nsource:\n  id: pkg:npm/e@1\nbin: {}\n"},
      {"e-noid", "name: noid\ncategories: [LSP]\nbin:\n  x: x\n"},
      {"f-badid", "name: badid\ncategories: [LSP]\nsource:\n  id: npm/badid@9\n  asset:\n    - target: linux_x64_gnu\n      file: f-{{version}}\n      bin: b\n    - just-text\nbin:\n  badid: \"v{{version}}\"\n"},
      {"g-broken", "name: [unclosed\n"},
      {"h-dup", "name: dup\ncategories: [LSP]\nlanguages: [Zig]\nsource:\n  id: pkg:npm/first@1\nbin:\n  dup1: npm:dup1\n"},
      {"i-dup", "name: dup\ncategories: [LSP]\nlanguages: [Zig]\nsource:\n  id: pkg:npm/second@1\nbin:\n  dup2: npm:dup2\n"},
  });
  WriteFile(clone + "/packages/not-a-folder", "name: x\n");
  Registry r;
  auto n = r.LoadFromMasonRegistry(clone);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 4u);  // mixed, badid and both dups
  EXPECT_EQ(r.Count(), 3u);
  EXPECT_FALSE(r.Get("gopls"));  // nothing of the built-in table survives

  auto mixed = r.Get("mixed");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Description, "Mixed server");
  EXPECT_EQ(mixed->Categories, std::vector<std::string>{"  lSp  "});
  EXPECT_EQ(mixed->Source.ExtraPackages, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(mixed->Source.Assets.size(), 1u);
  EXPECT_EQ(mixed->Source.Assets[0].Target, "linux_x64_gnu");
  EXPECT_EQ(mixed->Source.Assets[0].File, "mixed-1.2.3.tar.gz");
  EXPECT_EQ(mixed->Source.Assets[0].Bin, "mixed-1.2.3/bin/mixed");
  EXPECT_EQ(mixed->Bin.at("plain"), "plain");
  EXPECT_EQ(mixed->Bin.at("versioned"), "lib/1.2.3/run");
  EXPECT_EQ(r.GetByCommand("plain")->Name, "mixed");

  auto badid = r.Get("badid");
  ASSERT_TRUE(badid);
  EXPECT_EQ(badid->Bin.at("badid"), "v");
  ASSERT_EQ(badid->Source.Assets.size(), 1u);
  EXPECT_EQ(badid->Source.Assets[0].File, "f-");

  EXPECT_EQ(r.Get("dup")->Source.ID, "pkg:npm/second@1");
  EXPECT_EQ(r.GetByLanguage("zig").size(), 2u);
  EXPECT_EQ(r.GetByCommand("dup1")->Source.ID, "pkg:npm/first@1");
  for (const char* gone : {"lint", "nobin", "emptybin", "noid"}) EXPECT_FALSE(r.Get(gone)) << gone;
}

TEST(RegistryLoadTest, AFailedOrEmptyLoadKeepsWhatWasThere) {
  TempDir dir;
  Registry r;
  auto missing = r.LoadFromMasonRegistry(dir.Str() + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "read mason registry packages: open " + dir.Str() + "/nothing/packages: no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  EXPECT_EQ(r.Count(), 35u);

  WriteClone(dir.Str() + "/linters",
             {{"l", "name: l\ncategories: [Linter]\nsource:\n  id: pkg:npm/l@1\nbin:\n  l: l\n"}});
  auto empty = r.LoadFromMasonRegistry(dir.Str() + "/linters");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(r.Count(), 35u);
}

TEST(RegistryLoadTest, NamesAndCommandsThatAreNotOnePathComponentDropThePackage) {
  TempDir dir;
  const std::string clone = dir.Str() + "/clone";
  auto pkg = [](const std::string& name, const std::string& command) {
    return "name: \"" + name + "\"\ncategories: [LSP]\nsource:\n  id: pkg:npm/x@1\nbin:\n  \"" + command +
           "\": npm:x\n";
  };
  WriteClone(clone, {{"a", pkg("../../x", "x")},
                     {"b", pkg("b", "../x")},
                     {"c", pkg("..", "c")},
                     {"d", pkg("d/e", "d")},
                     {"e", pkg("fine", "sub/cmd")},
                     {"f", pkg("good", "good")}});
  Registry r;
  ASSERT_TRUE(r.LoadFromMasonRegistry(clone));
  EXPECT_EQ(Names(r.All()), std::vector<std::string>{"good"});
}

TEST(RegistryConcurrencyTest, ReadersSeeWholeTablesWhileItIsReplaced) {
  Registry r;
  auto one = std::make_shared<PackageSpec>();
  one->Name = "one";
  one->Languages = {"Go"};
  one->Bin["one"] = "one";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) (i % 2 ? r.ResetToBuiltin() : r.Replace({one}));
    stop = true;
  });
  while (!stop) {
    const size_t n = r.All().size();
    EXPECT_TRUE(n == 1 || n == 35) << n;
    (void)r.GetByLanguage("go");
    (void)r.GetByCommand("gopls");
  }
  writer.join();
}

}  // namespace
}  // namespace vorlan::lsp::mason
