/*
 * Exercises the installers against a local HTTP server, stub tools on PATH and real package tools.
 * The release tests share a fixture that builds archives with Python, serves them under the
 * address the GitHub installer asks for, and installs into a folder deep enough for escaped files
 * to show. Other tests change PATH or environment variables through guards that put them back, and
 * read the argument vectors the stubs logged. The last tests run go, pip and npm for real and
 * start the linked command. The environment belongs to the whole process, so these tests must not
 * run side by side on threads.
 */
#include "lsp/mason/installers.h"
#include "lsp/mason/mason.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/gostr.h"
#include "lsp/mason/test_support_test.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp::mason {
namespace {

namespace fs = std::filesystem;
using testing::IsLink;
using testing::LinkTarget;
using testing::ListTree;
using testing::ModeOf;
using testing::Python;
using testing::ReadFile;
using testing::WriteFile;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;
using vorlan::testing::TempDir;

// The two differ only in Libc, so tests can show what the C library alone changes in the choice of
// an asset.
const Platform kGnu{"linux", "x64", "gnu"};
const Platform kMusl{"linux", "x64", "musl"};

// PATH for the length of a test.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    const char* old = ::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }
  // As an argument to the constructor this is evaluated before PATH is changed, so stubs can be
  // put in front of the real value.
  static std::string Current() {
    const char* p = ::getenv("PATH");
    return p ? p : "";
  }

 private:
  std::string old_;
};

// Sets several variables for the length of a scope. It remembers which ones were unset and unsets
// those again, because a tool may treat an empty variable unlike a missing one.
class EnvOverride {
 public:
  EnvOverride(std::vector<std::pair<std::string, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = ::getenv(k.c_str());
      old_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~EnvOverride() {
    // The casts to void give both arms of the conditional the same type.
    for (const auto& [k, v] : old_) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

// The id supplies owner, tool and version 1.0, which must agree with the path in
// ReleaseHostTest::Serve. The only asset is for linux_x64_gnu, so kGnu matches it exactly and
// kMusl would find none.
PackageSpec GithubSpec(const std::string& file, const std::string& bin, const std::string& sha = "") {
  PackageSpec s;
  s.Name = "tool";
  s.Source.ID = "pkg:github/owner/tool@1.0";
  s.Source.Assets = {{"linux_x64_gnu", file, bin, sha}};
  s.Bin["tool"] = "{{source.asset.bin}}";
  return s;
}

// Writes the test archives into dir with python's tarfile, zipfile and gzip.
void WriteArchives(const std::string& dir) {
  // The good tars hold a folder, two files without execute bits, a link, a hard link and a FIFO.
  // The evil tar holds names with "..", an absolute name, links that point outside, and a pair of
  // links: p leads to its own folder and p/q to the one above, so a file below p/q would escape if
  // links were followed. The evil zip pairs one escaping name with a plain one.
  Python(R"PY(
import gzip, io, os, sys, tarfile, zipfile
d = sys.argv[1]
def add(t, name, data=b"", mode=0o644, kind=tarfile.REGTYPE, link=""):
    i = tarfile.TarInfo(name); i.mode = mode; i.type = kind; i.linkname = link
    if kind == tarfile.REGTYPE:
        i.size = len(data); t.addfile(i, io.BytesIO(data))
    else:
        t.addfile(i)
for name, mode in (("good.tar.gz", "w:gz"), ("good.tar.xz", "w:xz")):
    with tarfile.open(os.path.join(d, name), mode) as t:
        add(t, "pkg/", kind=tarfile.DIRTYPE, mode=0o700)
        add(t, "pkg/bin/tool", b"#!/bin/sh\necho tool\n", 0o644)
        add(t, "pkg/share/data.txt", b"data", 0o600)
        add(t, "pkg/current", kind=tarfile.SYMTYPE, link="bin/tool")
        add(t, "pkg/hard", kind=tarfile.LNKTYPE, link="pkg/bin/tool")
        add(t, "pkg/fifo", kind=tarfile.FIFOTYPE)
with tarfile.open(os.path.join(d, "evil.tar.gz"), "w:gz") as t:
    add(t, "../escape-dotdot", b"x")
    add(t, "ok/../../escape-mid", b"x")
    add(t, "/abs/inside", b"x")
    add(t, "abslink", kind=tarfile.SYMTYPE, link="/etc")
    add(t, "outlink", kind=tarfile.SYMTYPE, link="../..")
    add(t, "p", kind=tarfile.SYMTYPE, link=".")
    add(t, "p/q", kind=tarfile.SYMTYPE, link="..")
    add(t, "p/q/escape-through-link", b"x")
    add(t, "keep", b"kept")
for name in ("good.zip", "good.vsix"):
    with zipfile.ZipFile(os.path.join(d, name), "w") as z:
        i = zipfile.ZipInfo("extension/"); i.external_attr = (0o40755 << 16) | 0x10; z.writestr(i, b"")
        i = zipfile.ZipInfo("extension/server/run"); i.external_attr = 0o100644 << 16; z.writestr(i, b"zip-run")
with zipfile.ZipFile(os.path.join(d, "evil.zip"), "w") as z:
    z.writestr("../zip-escape", b"x")
    z.writestr("fine", b"fine")
with open(os.path.join(d, "tool.gz"), "wb") as f:
    f.write(gzip.compress(b"gz-tool"))
with open(os.path.join(d, "tool-plain"), "wb") as f:
    f.write(b"plain-tool")
)PY",
         {dir});
}

// Each test gets its own server, archives, package folder and runner.
class ReleaseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    archives_ = tmp_.Str() + "/archives";
    fs::create_directories(archives_);
    WriteArchives(archives_);
    // Two levels below root, so that a file escaping by one or two ".." still lands in the
    // temporary folder, where tests can look for it.
    folder_ = tmp_.Str() + "/root/packages/tool";
    fs::create_directories(folder_);
    Endpoints e;
    // A plain HTTP address, accepted because the server listens on loopback.
    e.CodeHostBase = server_.url();
    runner_ = newRunner(4, e);
  }
  // Publishes an archive under the name file. With served set the content comes from another
  // archive, so one archive can be tried under several suffixes.
  void Serve(const std::string& file, const std::string& served = "") {
    server_.Route("GET", "/owner/tool/releases/download/1.0/" + file)
        .Always(Reply::Status(200).WithBody(ReadFile(archives_ + "/" + (served.empty() ? file : served))));
  }
  base::Result<void> Install(const PackageSpec& spec, const Platform& p = kGnu) {
    return runner_->Install(base::Context::Background(), folder_, spec, p);
  }
  // Lists leftover downloads by the name pattern that the GitHub installer uses; the tar made from
  // an xz file starts the same way and would be found too.
  std::vector<std::string> Downloads() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().filename().string().rfind("mason-download-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  // Declared first and so destroyed last, after the server and the runner.
  TempDir tmp_;
  HttpServer server_;
  std::string archives_;
  std::string folder_;
  std::unique_ptr<InstallerRunner> runner_;
};

// Covers each branch of the suffix choice, including a name in capitals and one with no known
// suffix.
TEST_F(ReleaseHostTest, EveryArchiveKindUnpacksWithExecuteBits) {
  struct Case {
    std::string file;
    std::string served;
    std::string bin;
    std::vector<std::pair<std::string, mode_t>> files;  // path, mode
    std::string content;
  };
  // The modes show execute bits added to the stored ones: 0600 with 0111 gives 0711, and 0644
  // gives 0755. Tar rows leave content empty, which skips the comparison.
  const std::vector<Case> cases = {
      {"tool.tar.gz", "good.tar.gz", "pkg/bin/tool", {{"pkg/bin/tool", 0755}, {"pkg/share/data.txt", 0711}}, ""},
      {"tool.tgz", "good.tar.gz", "pkg/bin/tool", {{"pkg/bin/tool", 0755}}, ""},
      {"tool.tar.xz", "good.tar.xz", "pkg/bin/tool", {{"pkg/bin/tool", 0755}, {"pkg/share/data.txt", 0711}}, ""},
      {"tool.zip", "good.zip", "extension/server/run", {{"extension/server/run", 0755}}, "zip-run"},
      {"tool.VSIX", "good.vsix", "extension/server/run", {{"extension/server/run", 0755}}, "zip-run"},
      {"tool.gz", "tool.gz", "bin/tool", {{"bin/tool", 0755}}, "gz-tool"},
      {"tool-linux-x64", "tool-plain", "tool", {{"tool", 0755}}, "plain-tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each round starts with an empty folder, so a file from the round before cannot make a check
    // pass.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    Serve(c.file, c.served);
    auto r = Install(GithubSpec(c.file, c.bin));
    ASSERT_TRUE(r) << r.error().Message();
    for (const auto& [path, mode] : c.files) EXPECT_EQ(ModeOf(folder_ + "/" + path), mode) << path;
    if (!c.content.empty()) EXPECT_EQ(ReadFile(folder_ + "/" + c.bin), c.content);
    // The temporary download must be gone after a success too, not only after a failure.
    EXPECT_TRUE(Downloads().empty());
    // The good tars contain both entries, but hard links and FIFOs are not unpacked.
    EXPECT_FALSE(fs::exists(folder_ + "/pkg/hard"));
    EXPECT_FALSE(fs::exists(folder_ + "/pkg/fifo"));
  }
  // The tar's folders get 0755 and its link stays a link.
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  // Needs no new Serve: the loop's route for tool.tar.gz is still in place.
  ASSERT_TRUE(Install(GithubSpec("tool.tar.gz", "pkg/bin/tool")));
  EXPECT_EQ(ModeOf(folder_ + "/pkg/bin"), 0755);
  EXPECT_EQ(LinkTarget(folder_ + "/pkg/current"), "bin/tool");
  // The last request is the one from the install just above.
  auto req = server_.Requests().back();
  EXPECT_EQ(req.headers.Get("Accept"), "application/octet-stream");
}

// Installs each hostile archive and then lists the two folders above the package folder, where
// escaped files would appear.
TEST_F(ReleaseHostTest, EvilArchivesLeaveNothingOutsideTheFolder) {
  const std::string parent = tmp_.Str() + "/root/packages";
  for (const std::string file : {"evil.tar.gz", "evil.zip"}) {
    SCOPED_TRACE(file);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    Serve(file);
    // The tar has a file named keep but the zip has none. The install succeeds for both, since a
    // missing Bin is no error once an archive has been unpacked.
    auto r = Install(GithubSpec(file, "keep"));
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(tmp_.Str() + "/root")) top.push_back(e.path().filename().string());
    // Two levels up; the outlink entry points here.
    EXPECT_EQ(top, std::vector<std::string>{"packages"});
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(parent)) outside.push_back(e.path().filename().string());
    // One level up: the place for escape-dotdot, escape-mid and zip-escape if their names were
    // taken literally.
    EXPECT_EQ(outside, std::vector<std::string>{"tool"});
  }
  // What the tar put inside: the absolute name under the folder, the
  // harmless link; not the links that leave it nor the file through p/q.
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  ASSERT_TRUE(Install(GithubSpec("evil.tar.gz", "keep")));
  // p stays because it points to its own folder. p/q is missing because its parent is a link, and
  // so is the file below it. No ok folder is left behind by the skipped ok/../../escape-mid.
  EXPECT_EQ(ListTree(folder_), (std::vector<std::string>{"abs", "abs/inside", "keep", "p"}));
  EXPECT_EQ(ReadFile(folder_ + "/keep"), "kept");
}

// Goes through the failures in the order Install meets them: status, digest and unpacking, and
// after each looks at what is left in the folder.
TEST_F(ReleaseHostTest, FailuresRemoveTheDownload) {
  server_.Route("GET", "/owner/tool/releases/download/1.0/missing.tar.gz").Always(Reply::Status(404));
  auto r = Install(GithubSpec("missing.tar.gz", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "download " + server_.url() + "/owner/tool/releases/download/1.0/missing.tar.gz returned status 404");
  EXPECT_TRUE(Downloads().empty());

  // The name promises a tar.gz but the bytes are plain text, so the download succeeds and the
  // unpacking fails.
  Serve("bad.tar.gz", "tool-plain");  // not an archive
  r = Install(GithubSpec("bad.tar.gz", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to extract tar.gz: ", 0), 0u) << r.error().Message();
  EXPECT_TRUE(Downloads().empty());

  Serve("tool.tar.gz", "good.tar.gz");
  // Has the length of a SHA-256 in hex but cannot be the digest of this archive.
  r = Install(GithubSpec("tool.tar.gz", "pkg/bin/tool", std::string(64, 'a')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "checksum mismatch for tool.tar.gz");
  // An empty folder proves that the digest was compared before anything was unpacked.
  EXPECT_TRUE(ListTree(folder_).empty());

  // The digest is turned to capitals on purpose, to show that the comparison ignores case.
  const std::string sum = base::TrimSpace(Python(
      "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest().upper())",
      {archives_ + "/good.tar.gz"}));
  r = Install(GithubSpec("tool.tar.gz", "pkg/bin/tool", sum));
  EXPECT_TRUE(r) << r.error().Message();

  // A plain asset whose bin leaves the folder.
  Serve("tool-linux-x64", "tool-plain");
  // The bin path is checked only after the download, where the file would be copied. From the
  // package folder it climbs to root/outside, the path tested below.
  r = Install(GithubSpec("tool-linux-x64", "../../outside"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mason: unsafe path \"../../outside\"");
  EXPECT_FALSE(fs::exists(tmp_.Str() + "/root/outside"));
}

// Covers a redirect that is followed, one that is refused, and a base address that is refused
// before any request.
TEST_F(ReleaseHostTest, RedirectsStayOnTheConfiguredHostOrHTTPS) {
  Serve("tool-linux-x64", "tool-plain");
  // The Location has no host, so the installer adds the server's origin. The result is plain HTTP
  // and passes only because it equals the configured loopback origin.
  server_.Route("GET", "/owner/tool/releases/download/1.0/moved")
      .Always(Reply::Status(302).WithHeader("Location", "/owner/tool/releases/download/1.0/tool-linux-x64"));
  // The asset's file name is moved, with no known suffix, so the body reached through the redirect
  // is copied as a plain binary.
  auto spec = GithubSpec("moved", "tool");
  auto r = Install(spec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(folder_ + "/tool"), "plain-tool");

  // The address is judged before it is requested, so the test needs no network.
  server_.Route("GET", "/owner/tool/releases/download/1.0/away")
      .Always(Reply::Status(302).WithHeader("Location", "http://example.invalid/x"));
  r = Install(GithubSpec("away", "tool"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("redirect to a non-https address"), std::string::npos) << r.error().Message();

  Endpoints e;
  // Neither HTTPS nor loopback, so the install fails before it creates a temporary file.
  e.CodeHostBase = "http://example.invalid";
  auto plain = newRunner(1, e);
  r = plain->Install(base::Context::Background(), folder_, GithubSpec("x", "x"), kGnu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mason: download address must use https: \"http://example.invalid\"");
}

TEST(SelectAssetTest, PrefersTheFullTargetThenTheBareOne) {
  // The fields are Target, File, Bin and SHA256. The letters in File tell the assets apart below.
  const std::vector<AssetSpec> gnuOnly = {{"linux_x64_gnu", "g", "g", ""}};
  const std::vector<AssetSpec> withBare = {{"linux_x64_gnu", "g", "g", ""}, {"linux_x64", "b", "b", ""}};
  const std::vector<AssetSpec> withMusl = {{"linux_x64_gnu", "g", "g", ""}, {"linux_x64_musl", "m", "m", ""}};
  EXPECT_EQ(selectAsset(withMusl, kMusl)->File, "m");
  EXPECT_EQ(selectAsset(withMusl, kGnu)->File, "g");
  // No musl asset exists, so the one without a C library is taken, although it stands second and a
  // gnu one comes first.
  EXPECT_EQ(selectAsset(withBare, kMusl)->File, "b");
  // A gnu asset is no substitute on musl: the result is an error, not a binary that may not run.
  EXPECT_EQ(selectAsset(gnuOnly, kMusl).error().Message(), "no release asset available for platform linux_x64_musl");
  // With an empty Libc the full target is already linux_x64.
  EXPECT_EQ(selectAsset(withBare, Platform{"linux", "x64", ""})->File, "b");
}

TEST(PlatformTest, DetectsMuslFromOsReleaseOrLdd) {
  TempDir tmp;
  const std::string stubs = tmp.Str() + "/stubs";
  // The stub leaves a marker file when it runs and takes its output and exit status from
  // variables, so each block below can set up a different ldd.
  WriteFile(stubs + "/ldd", "#!/bin/sh\ntouch " + tmp.Str() + "/ldd-ran\necho \"$LDD_TEXT\"\nexit $LDD_EXIT\n", 0755);
  // ID is in capitals to show that case does not matter.
  WriteFile(tmp.Str() + "/alpine", "NAME=\"Alpine Linux\"\nID=ALPINE\n");
  WriteFile(tmp.Str() + "/debian", "ID=debian\n");
  // The stub comes first so that it hides a real ldd; the system folders stay because it calls
  // touch.
  PathOverride path(stubs + ":/usr/bin:/bin");
  {
    EnvOverride env({{"LDD_TEXT", "musl libc"}, {"LDD_EXIT", "0"}});
    EXPECT_EQ(detectLibc(tmp.Str() + "/alpine"), "musl");
    // No marker: the file alone settled the answer. The debian file then does not, so ldd runs.
    EXPECT_FALSE(fs::exists(tmp.Str() + "/ldd-ran"));
    EXPECT_EQ(detectLibc(tmp.Str() + "/debian"), "musl");
    EXPECT_TRUE(fs::exists(tmp.Str() + "/ldd-ran"));
  }
  {
    // The output names musl but the status is 1, so it does not count. The os-release path does
    // not exist, which is no error either.
    EnvOverride env({{"LDD_TEXT", "musl libc"}, {"LDD_EXIT", "1"}});
    EXPECT_EQ(detectLibc(tmp.Str() + "/missing"), "gnu");
  }
  {
    EnvOverride env({{"LDD_TEXT", "ldd (Debian GLIBC 2.36) 2.36"}, {"LDD_EXIT", "0"}});
    EXPECT_EQ(detectLibc(tmp.Str() + "/debian"), "gnu");
  }
  EXPECT_EQ((Platform{"linux", "x64", "gnu"}).Target(), "linux_x64_gnu");
  EXPECT_EQ((Platform{"linux", "x64", ""}).Target(), "linux_x64");
}

// Making a Mason (every engine start makes one) runs no ldd; the first ask
// for its platform does, once.
TEST(PlatformTest, AMasonLooksUpItsLibcOnlyWhenItsPlatformIsAskedFor) {
  TempDir tmp;
  const std::string stubs = tmp.Str() + "/stubs";
  const std::string ran = tmp.Str() + "/ldd-ran";
  // Appends one line per run, so the number of lines is the number of runs.
  WriteFile(stubs + "/ldd", "#!/bin/sh\necho run >> " + ran + "\necho 'ldd (GNU libc) 2.36'\n", 0755);
  PathOverride path(stubs + ":/usr/bin:/bin");
  Mason m(Options{tmp.Str() + "/lsp", {}, ""});
  // Must come before the first call to Platform, which is what starts ldd.
  EXPECT_FALSE(fs::exists(ran));
  // Runs ldd twice: once inside the Mason and once through the direct call. The direct call reads
  // the host's own os-release, so the count below holds on hosts that do not name alpine there.
  EXPECT_EQ(m.Platform().Libc, detectLibc());
  EXPECT_EQ(m.Platform().Target(), "linux_x64_gnu");  // asked again: no second run
  ASSERT_TRUE(fs::exists(ran));
  const std::string runs = ReadFile(ran);
  // A third line would mean that the second call to Platform had detected again.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << "one for the Mason, one for detectLibc here";
}

TEST(LinkTest, LinksEachTargetFormAndKeepsRegularFiles) {
  TempDir tmp;
  const std::string bin = tmp.Str() + "/bin";
  const std::string pkg = tmp.Str() + "/packages/p";
  fs::create_directories(bin);
  fs::create_directories(pkg);
  struct Case {
    std::string target;
    std::string want;  // relative to pkg
  };
  // One row for each prefix, then a path with "." and "..", the asset placeholder, and an absolute
  // path that is taken as relative to the package.
  const std::vector<Case> cases = {
      {"npm:tsserver", "node_modules/.bin/tsserver"}, {"golang:gopls", "gopls"},
      {"pypi:fortls", "venv/bin/fortls"},             {"coursier:metals", "bin/metals"},
      {"bin/./x/../tool", "bin/tool"},                {"{{source.asset.bin}}", "dist/server"},
      {"/abs/tool", "abs/tool"},
  };
  PackageSpec spec;
  spec.Name = "p";
  spec.Source.Assets = {{"linux_x64_gnu", "f", "dist/server", ""}};
  // Commands are named cmd0, cmd1 and so on, so the loop below can pair each link with its row.
  for (size_t i = 0; i < cases.size(); ++i) spec.Bin["cmd" + std::to_string(i)] = cases[i].target;
  // None of the targets exist in pkg, and linking succeeds all the same. The source type is github
  // for all rows, as Link goes by the prefix alone.
  ASSERT_TRUE(Link(bin, pkg, spec, "github", kGnu));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(LinkTarget(bin + "/cmd" + std::to_string(i)), pkg + "/" + cases[i].want) << cases[i].target;
  }

  // A stale link is replaced; a regular file is left alone and fails.
  ::symlink("/nonexistent", (bin + "/stale").c_str());
  WriteFile(bin + "/regular", "mine");
  PackageSpec two;
  two.Bin = {{"stale", "x"}};
  ASSERT_TRUE(Link(bin, pkg, two, "github", kGnu));
  EXPECT_EQ(LinkTarget(bin + "/stale"), pkg + "/x");
  // The same target as before, but the name is now taken by a regular file.
  two.Bin = {{"regular", "x"}};
  auto r = Link(bin, pkg, two, "github", kGnu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot link regular: non-symlink file exists at " + bin + "/regular");
  // The content is read back to show that the failed call left the file as it was.
  EXPECT_EQ(ReadFile(bin + "/regular"), "mine");

  // Unlink removes links only.
  Unlink(bin, {{"stale", ""}, {"regular", ""}, {"absent", ""}});
  EXPECT_FALSE(IsLink(bin + "/stale"));
  EXPECT_EQ(ReadFile(bin + "/regular"), "mine");

  // Targets that leave the package folder, and an asset that cannot be chosen.
  for (const std::string bad : {"../../x", "npm:../x", "golang:a/b", "{{source.asset.bin}}/../../.."}) {
    PackageSpec s;
    s.Bin = {{"bad", bad}};
    s.Source.Assets = spec.Source.Assets;
    auto e = Link(bin, pkg, s, "github", kGnu);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Message().rfind("mason: unsafe path ", 0), 0u) << e.error().Message();
    // A refused target must leave no link behind.
    EXPECT_FALSE(IsLink(bin + "/bad"));
  }
  PackageSpec noAsset;
  // The spec has no assets at all, so the failure comes from selectAsset and is wrapped with the
  // command's name.
  noAsset.Bin = {{"na", "{{source.asset.bin}}"}};
  EXPECT_EQ(Link(bin, pkg, noAsset, "github", kMusl).error().Message(),
            "failed to resolve binary target for na: no release asset available for platform linux_x64_musl");
}

// A package tool stub: records its argument vector in <log>, then makes the
// binary the real tool would.
void WriteStub(const std::string& path, const std::string& log, const std::string& makes) {
  // Writes one argument per line, so a test can see where each argument begins and ends. The log
  // is overwritten on each run and holds the last call only. The text in makes runs in the same
  // script and can use its arguments, such as $3.
  WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log + "\n" + makes + "\n", 0755);
}

// A newline at the end adds no empty element, so the result compares directly with an argument
// vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ToolInstallerTest, CargoAndCoursierRunWithTheirArgumentVectors) {
  TempDir tmp;
  const std::string stubs = tmp.Str() + "/stubs";
  // $3 is the value after install and --root, the package folder. The stub creates bin/taplo in it
  // as cargo would.
  WriteStub(stubs + "/cargo", tmp.Str() + "/cargo.args",
            "mkdir -p \"$3/bin\" && printf x > \"$3/bin/taplo\" && chmod +x \"$3/bin/taplo\"");
  // Here $3 is the value of --install-dir, which the installer has created before cs runs.
  WriteStub(stubs + "/cs", tmp.Str() + "/cs.args", "printf x > \"$3/metals\" && chmod +x \"$3/metals\"");
  // The stubs come first and hide real tools of the same name; the rest of PATH still supplies
  // mkdir and chmod.
  PathOverride path(stubs + ":" + PathOverride::Current());
  auto runner = newRunner(4);
  const std::string folder = tmp.Str() + "/pkg";

  PackageSpec cargo;
  cargo.Source.ID = "pkg:cargo/taplo-cli@0.9.3";
  // The installers run their tool inside this folder, so the test creates it beforehand.
  fs::create_directories(folder + "/cargo");
  ASSERT_TRUE(runner->Install(base::Context::Background(), folder + "/cargo", cargo, kGnu));
  EXPECT_EQ(Lines(ReadFile(tmp.Str() + "/cargo.args")),
            (std::vector<std::string>{"install", "--root", folder + "/cargo", "--version", "0.9.3", "taplo-cli"}));

  PackageSpec metals;
  metals.Name = "metals";
  metals.Source.ID = "pkg:coursier/org.scalameta/metals@1.6.6";
  metals.Bin = {{"metals", "coursier:metals"}};
  fs::create_directories(folder + "/metals");
  ASSERT_TRUE(runner->Install(base::Context::Background(), folder + "/metals", metals, kGnu));
  // The namespace org.scalameta from the id does not reach the tool.
  EXPECT_EQ(Lines(ReadFile(tmp.Str() + "/cs.args")),
            (std::vector<std::string>{"install", "--install-dir", folder + "/metals/bin", "metals:1.6.6"}));
  EXPECT_EQ(ModeOf(folder + "/metals/bin"), 0755);
  fs::create_directories(tmp.Str() + "/bin");
  // Joins the two steps: the folder that the installer filled is the one the "coursier:" prefix
  // resolves to.
  ASSERT_TRUE(Link(tmp.Str() + "/bin", folder + "/metals", metals, "coursier", kGnu));
  EXPECT_EQ(LinkTarget(tmp.Str() + "/bin/metals"), folder + "/metals/bin/metals");
  // exists follows the link, so this also proves that its target is there.
  EXPECT_TRUE(fs::exists(tmp.Str() + "/bin/metals"));

  // A failing tool's output comes back with its status.
  WriteFile(stubs + "/cargo", "#!/bin/sh\necho '  no crate  '\nexit 3\n", 0755);
  auto r = runner->Install(base::Context::Background(), folder + "/cargo", cargo, kGnu);
  // The blanks around the stub's output are trimmed, and the status comes before the text.
  EXPECT_EQ(r.error().Message(), "cargo install failed: exit status 3: no crate");

  // Registry text that would read as an option is refused.
  PackageSpec dash;
  dash.Source.ID = "pkg:cargo/--config=x@1";
  // The version is plain; the name after the slash is what begins with a dash. The check runs
  // before cargo is started.
  EXPECT_EQ(runner->Install(base::Context::Background(), folder, dash, kGnu).error().Message(),
            "mason: unsafe package id \"pkg:cargo/--config=x@1\"");
}

TEST(ToolInstallerTest, CoursierIsFetchedWhenMissing) {
  TempDir tmp;
  HttpServer server;
  ASSERT_TRUE(server.Start());
  // The launcher served here is a shell script that logs its arguments, so the test sees both the
  // download and the run that follows.
  server.Route("GET", "/cs")
      .Always(Reply::Status(200).WithBody("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + tmp.Str() +
                                          "/cs.args\n"));
  const std::string noCs = tmp.Str() + "/empty";
  fs::create_directories(noCs);
  // The system folders are needed for curl. The test counts on there being no cs in them.
  PathOverride path(noCs + ":/usr/bin:/bin");
  Endpoints e;
  // A loopback address, for which the installer lets curl use plain HTTP.
  e.CoursierLauncherURL = server.url() + "/cs";
  auto runner = newRunner(4, e);
  PackageSpec metals;
  metals.Source.ID = "pkg:coursier/org.scalameta/metals@1.6.6";
  const std::string folder = tmp.Str() + "/metals";
  fs::create_directories(folder);
  auto r = runner->Install(base::Context::Background(), folder, metals, kGnu);
  ASSERT_TRUE(r) << r.error().Message();
  // The launcher is kept in the package folder itself, not in bin, and has been made executable.
  EXPECT_EQ(ModeOf(folder + "/cs"), 0755);
  EXPECT_EQ(Lines(ReadFile(tmp.Str() + "/cs.args")).back(), "metals:1.6.6");

  // folder/cs from the first install is not on PATH, so the second one downloads again and meets
  // the 404, which curl reports as a failure.
  server.Route("GET", "/cs").Always(Reply::Status(404));
  r = runner->Install(base::Context::Background(), folder, metals, kGnu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("coursier not found and could not be installed: failed to download coursier: ",
                                      0),
            0u)
      << r.error().Message();
}

// Gives one id per tool with no tool available, then a type nobody handles, then text that is no
// package id.
TEST(ToolInstallerTest, MissingToolsAndUnknownTypes) {
  TempDir tmp;
  // PATH holds only an empty folder, so each lookup fails whatever the host has installed.
  PathOverride path(tmp.Str());
  // A width of 0 becomes 4. Taken literally it would leave no slot, and the installs below would
  // wait without end.
  auto runner = newRunner(0);
  struct Case {
    std::string id;
    std::string want;
  };
  // Only the first four rows reach an installer. The last two fail in the runner before a slot is
  // taken.
  const std::vector<Case> cases = {
      {"pkg:npm/x@1", "npm not found in PATH: auto-install requires npm"},
      {"pkg:golang/x@1", "go not found in PATH: auto-install requires go"},
      {"pkg:pypi/x@1", "python not found in PATH: auto-install requires python3"},
      {"pkg:cargo/x@1", "cargo not found in PATH: auto-install requires cargo"},
      {"pkg:maven/x@1", "no installer registered for source type \"maven\""},
      {"npm/x", "failed to parse source ID \"npm/x\": invalid PURL: must start with pkg:"},
  };
  for (const auto& c : cases) {
    PackageSpec s;
    s.Source.ID = c.id;
    auto r = runner->Install(base::Context::Background(), tmp.Str(), s, kGnu);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Fills the only slot of a runner with an install that blocks, then cancels the context of a
// second one and expects it to give up while the first still runs.
TEST(InstallerRunnerTest, AWaitingInstallEndsWithItsContext) {
  // Reports through entered that it has started, then holds its slot until release ends.
  struct Blocking final : Installer {
    std::atomic<bool>* entered;
    base::Context release;
    bool Handles(std::string_view t) const override { return t == "block"; }
    base::Result<void> Install(const base::Context&, const std::string&, const PackageSpec&, const ParsedPURL&,
                               const Platform&) override {
      *entered = true;
      release.Wait();
      return base::Ok();
    }
  };
  std::atomic<bool> entered{false};
  // release is used as a gate: open cancels it, which ends the wait inside the first install.
  auto [release, open] = base::WithCancel(base::Context::Background());
  InstallerRunner runner(1);
  auto b = std::make_unique<Blocking>();
  b->entered = &entered;
  b->release = release;
  runner.Register(std::move(b));
  PackageSpec s;
  s.Source.ID = "pkg:block/x";
  // The loop after this waits until the installer has been entered. Only then is the slot surely
  // taken, so the second install cannot get it.
  std::thread first([&] { EXPECT_TRUE(runner.Install(base::Context::Background(), "/tmp", s, kGnu)); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // ctx is a structured binding, which C++17 lambdas cannot capture by name, so it is copied into
  // c.
  std::thread second([&, c = ctx] {
    auto r = runner.Install(c, "/tmp", s, kGnu);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kCanceled));
  });
  // May happen before or after the second thread begins to wait; with no slot free, both orders
  // end in the same error.
  cancel();
  second.join();
  // Called only after the second install has returned. Opening the gate earlier would free the
  // slot and could let that install succeed.
  open();
  first.join();
}

// Real package tools, offline: go from a file proxy, pip from a folder of
// wheels; npm from its cache (the registry when the cache lacks it).
TEST(RealToolsTest, GoInstallsFromAFileProxyAndLinksGopls) {
  TempDir tmp;
  const std::string proxy = tmp.Str() + "/proxy";
  // Lays out a module the way the Go proxy protocol asks for it: list, info, mod and zip files
  // under @v. The zip holds a small program that prints "fake gopls".
  Python(R"PY(
import os, sys, zipfile
p = sys.argv[1]
mod = "example.com/tools/gopls"
d = os.path.join(p, mod, "@v"); os.makedirs(d)
gomod = "module %s\n\ngo 1.19\n" % mod
open(os.path.join(d, "list"), "w").write("v1.0.0\n")
open(os.path.join(d, "v1.0.0.info"), "w").write('{"Version":"v1.0.0","Time":"2024-01-01T00:00:00Z"}')
open(os.path.join(d, "v1.0.0.mod"), "w").write(gomod)
with zipfile.ZipFile(os.path.join(d, "v1.0.0.zip"), "w") as z:
    z.writestr(mod + "@v1.0.0/go.mod", gomod)
    z.writestr(mod + "@v1.0.0/main.go", 'package main\n\nimport "fmt"\n\nfunc main() { fmt.Println("fake gopls") }\n')
)PY",
         {proxy});
  // Together these keep go offline and away from the user's files: modules come from the folder
  // above, the checksum database is off because it cannot know this module, no other toolchain is
  // fetched, and the caches live in the temporary folder.
  EnvOverride env({{"GOPROXY", "file://" + proxy},
                   {"GOSUMDB", "off"},
                   {"GOFLAGS", "-mod=mod"},
                   {"GOPATH", tmp.Str() + "/gopath"},
                   {"GOMODCACHE", tmp.Str() + "/gopath/pkg/mod"},
                   {"GOTOOLCHAIN", "local"}});
  PackageSpec spec;
  spec.Name = "gopls";
  spec.Source.ID = "pkg:golang/example.com/tools/gopls@v1.0.0";
  spec.Bin = {{"gopls", "golang:gopls"}};
  const std::string folder = tmp.Str() + "/packages/gopls";
  fs::create_directories(folder);
  // The tool inherits the variables set above; the installer itself adds only GOBIN.
  auto r = newRunner(4)->Install(base::Context::Background(), folder, spec, kGnu);
  ASSERT_TRUE(r) << r.error().Message();
  fs::create_directories(tmp.Str() + "/bin");
  ASSERT_TRUE(Link(tmp.Str() + "/bin", folder, spec, "golang", kGnu));
  EXPECT_EQ(LinkTarget(tmp.Str() + "/bin/gopls"), folder + "/gopls");
  // Starting the command through its link shows that the built binary and the link fit together.
  EXPECT_EQ(testing::RunTool(tmp.Str() + "/bin/gopls", {}), "fake gopls\n");
  // chmod so the module cache (read-only files) can be removed.
  testing::RunTool("chmod", {"-R", "u+w", tmp.Str() + "/gopath"});
}

TEST(RealToolsTest, PipInstallsAWheelIntoAVenvAndLinksFortls) {
  TempDir tmp;
  const std::string wheels = tmp.Str() + "/wheels";
  // Builds a minimal wheel by hand. The console_scripts entry makes pip create the fortls command
  // in venv/bin, and the RECORD lines leave their hash and size empty.
  Python(R"PY(
import os, sys, zipfile
w = sys.argv[1]; os.makedirs(w)
info = "fortls-3.2.2.dist-info/"
files = {
  "fortls/__init__.py": "def main():\n    print('fake fortls')\n",
  info + "METADATA": "Metadata-Version: 2.1\nName: fortls\nVersion: 3.2.2\n",
  info + "WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
  info + "entry_points.txt": "[console_scripts]\nfortls = fortls:main\n",
}
with zipfile.ZipFile(os.path.join(w, "fortls-3.2.2-py3-none-any.whl"), "w") as z:
    for name, text in files.items():
        z.writestr(name, text)
    z.writestr(info + "RECORD", "".join("%s,,\n" % n for n in files) + info + "RECORD,,\n")
)PY",
         {wheels});
  // pip looks only in the wheels folder and asks no package index.
  EnvOverride env({{"PIP_NO_INDEX", "1"}, {"PIP_FIND_LINKS", wheels}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}});
  PackageSpec spec;
  spec.Name = "fortls";
  spec.Source.ID = "pkg:pypi/fortls@3.2.2";
  spec.Bin = {{"fortls", "pypi:fortls"}};
  const std::string folder = tmp.Str() + "/packages/fortls";
  fs::create_directories(folder);
  auto r = newRunner(4)->Install(base::Context::Background(), folder, spec, kGnu);
  ASSERT_TRUE(r) << r.error().Message();
  fs::create_directories(tmp.Str() + "/bin");
  ASSERT_TRUE(Link(tmp.Str() + "/bin", folder, spec, "pypi", kGnu));
  EXPECT_EQ(LinkTarget(tmp.Str() + "/bin/fortls"), folder + "/venv/bin/fortls");
  EXPECT_EQ(testing::RunTool(tmp.Str() + "/bin/fortls", {}), "fake fortls\n");

  // No wheel has this version. The environment from the first install is still there, so creating
  // it again succeeds and the failure comes from the pip step.
  spec.Source.ID = "pkg:pypi/fortls@9.9.9";
  r = newRunner(4)->Install(base::Context::Background(), folder, spec, kGnu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("pip install failed: exit status 1: ", 0), 0u) << r.error().Message();
}

// The one test that may use the network: it installs a real package with npm and asks the linked
// command for its version.
TEST(RealToolsTest, NpmInstallsBashLanguageServer) {
  TempDir tmp;
  PackageSpec spec;
  spec.Name = "bash-language-server";
  spec.Source.ID = "pkg:npm/bash-language-server@5.8.1";
  spec.Bin = {{"bash-language-server", "npm:bash-language-server"}};
  const std::string folder = tmp.Str() + "/packages/bash-language-server";
  fs::create_directories(folder);
  // The same version is one of the test peers scripts/setup-npm installs,
  // so npm's own cache answers and the registry is asked only without it.
  EnvOverride env({{"npm_config_prefer_offline", "true"},
                   {"npm_config_audit", "false"},
                   {"npm_config_fund", "false"},
                   {"npm_config_update_notifier", "false"}});
  auto r = newRunner(4)->Install(base::Context::Background(), folder, spec, kGnu);
  ASSERT_TRUE(r) << r.error().Message();
  fs::create_directories(tmp.Str() + "/bin");
  ASSERT_TRUE(Link(tmp.Str() + "/bin", folder, spec, "npm", kGnu));
  // The version printed must equal the one in the id, which shows that npm was given the version
  // and not just the name.
  EXPECT_EQ(base::TrimSpace(testing::RunTool(tmp.Str() + "/bin/bash-language-server", {"--version"})), "5.8.1");
}

}  // namespace
}  // namespace vorlan::lsp::mason
