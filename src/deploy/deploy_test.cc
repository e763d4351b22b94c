#include "deploy/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/subprocess.h"
#include "deploy/archive_internal.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::deploy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The archives a test leaves in the temporary folder it set.
std::vector<std::string> leftovers(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("vor-deploy-")) out.push_back(e.path().string());
  }
  return out;
}

std::string run(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return vorlan::testing::RunArgv(args).out;
}

class ScopedTmp {
 public:
  explicit ScopedTmp(const std::string& dir) {
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmp() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(ArchiveStaticSiteTest, RegularFilesOnlyWithoutPrivateOnesDeflated) {
  vorlan::testing::TempDir site, tmp;
  ScopedTmp scoped(tmp.Str());
  site.Write("index.html", "<h1>hi</h1>\n");
  site.Write("b/z.js", std::string(50000, 'z'));
  site.Write("b/a.css", "a{}");
  site.Write("B.txt", "upper first in byte order");
  site.Write(".hidden", "h");
  site.Write(".well-known/x", "x");
  site.Write(".git/config", "[core]");
  site.Write("sub/.git", "gitdir: elsewhere");
  site.Write(".env.local", "SECRET=1");
  site.Write("sub/.env", "SECRET=2");
  site.Write("sub/environment.txt", "kept");
  fs::create_symlink("index.html", site.Str() + "/link.html");
  fs::create_directories(site.Str() + "/empty");
  ASSERT_EQ(::mkfifo((site.Str() + "/pipe").c_str(), 0644), 0);
  ::chmod((site.Str() + "/b/z.js").c_str(), 0755);

  auto archive = ArchiveStaticSite(site.Str());
  ASSERT_TRUE(archive.has_value()) << archive.error().Message();
  EXPECT_EQ(fs::path(archive->path).parent_path(), fs::path(tmp.Str()));
  EXPECT_THAT(fs::path(archive->path).filename().string(), ::testing::MatchesRegex("vor-deploy-.{6}\\.zip"));
  EXPECT_EQ(archive->files, 7);
  EXPECT_EQ(archive->skippedPrivate, 4);
  EXPECT_EQ(run("unzip", {"-Z1", archive->path}),
            ".hidden\n.well-known/x\nB.txt\nb/a.css\nb/z.js\nindex.html\nsub/environment.txt\n");
  const std::string info = run("zipinfo", {"-v", archive->path});
  EXPECT_THAT(info, HasSubstr("compression method:                             deflated"));
  EXPECT_THAT(info, ::testing::Not(HasSubstr("stored")));
  EXPECT_EQ(run("unzip", {"-p", archive->path, "b/z.js"}), std::string(50000, 'z'));
  EXPECT_THAT(run("zipinfo", {archive->path, "b/z.js"}), HasSubstr("-rwxr-xr-x"));
  fs::remove(archive->path);
}

// A tree past the size where workers compress ahead of the writer, with
// files of every path through the writer (empty, in memory, streamed, a
// UTF-8 name): the workers change no byte, and every file comes back whole
// in walk order.
TEST(ArchiveStaticSiteTest, WorkersWriteTheSameBytes) {
  vorlan::testing::TempDir site, tmp, out;
  ScopedTmp scoped(tmp.Str());
  uint32_t x = 7;
  auto text = [&](size_t n) {
    std::string t(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      // Half of the bytes from a small alphabet, half noise.
      t[i] = (x >> 31) ? static_cast<char>('a' + (x >> 16) % 8) : static_cast<char>(x >> 20);
    }
    return t;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) {
    names.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".js");
    site.Write(names.back(), text(20000 + i));
  }
  names.push_back("d5/big.bin");
  site.Write(names.back(), text(3u << 20));  // streamed, between in-memory files
  names.push_back("d2/empty");
  site.Write(names.back(), "");
  names.push_back("d6/caf\xc3\xa9.html");
  site.Write(names.back(), "<p>caf\xc3\xa9</p>");
  std::sort(names.begin(), names.end());

  auto alone = archiveStaticSite(site.Str(), 0);
  auto shared = archiveStaticSite(site.Str(), 4);
  ASSERT_TRUE(alone.has_value()) << alone.error().Message();
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  EXPECT_EQ(shared->files, static_cast<int>(names.size()));
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(bytes(alone->path) == bytes(shared->path));

  EXPECT_THAT(run("unzip", {"-tq", shared->path}), HasSubstr("No errors detected"));
  std::string listing;
  for (const auto& n : names) listing += n + "\n";
  EXPECT_EQ(run("unzip", {"-Z1", shared->path}), listing);
  run("unzip", {"-q", shared->path, "-d", out.Str()});
  for (const auto& n : names) {
    EXPECT_TRUE(bytes(out.Str() + "/" + n) == bytes(site.Str() + "/" + n)) << n;
  }
  fs::remove(alone->path);
  fs::remove(shared->path);
}

TEST(ArchiveStaticSiteTest, FailuresLeaveNoArchive) {
  vorlan::testing::TempDir site, tmp;
  ScopedTmp scoped(tmp.Str());
  fs::create_directories(site.Str() + "/only/empty");
  fs::create_symlink("/etc/hostname", site.Str() + "/only/link");
  site.Write(".env", "x");
  auto empty = ArchiveStaticSite(site.Str());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "deploy folder is empty");
  EXPECT_THAT(leftovers(tmp.Str()), IsEmpty());

  if (::geteuid() != 0) {
    site.Write("locked/f", "x");
    ::chmod((site.Str() + "/locked").c_str(), 0);
    auto denied = ArchiveStaticSite(site.Str());
    ::chmod((site.Str() + "/locked").c_str(), 0755);
    ASSERT_FALSE(denied.has_value());
    EXPECT_THAT(denied.error().Message(), ::testing::StartsWith("archive site folder: open "));
    EXPECT_THAT(denied.error().Message(), HasSubstr("permission denied"));
    EXPECT_THAT(leftovers(tmp.Str()), IsEmpty());
  }

  ScopedTmp missing(tmp.Str() + "/gone");
  site.Write("index.html", "x");
  auto noTmp = ArchiveStaticSite(site.Str());
  ASSERT_FALSE(noTmp.has_value());
  EXPECT_THAT(noTmp.error().Message(), ::testing::StartsWith("create temp archive: "));
}

TEST(ResolveSourceDirTest, CleansAndChecks) {
  vorlan::testing::TempDir work{"deploy-test"};
  work.Write("dist/index.html", "x");
  work.Write("file.txt", "x");
  EXPECT_EQ(*ResolveSourceDir(work.Str(), "  "), work.Str());
  EXPECT_EQ(*ResolveSourceDir(work.Str(), "dist"), work.Str() + "/dist");
  EXPECT_EQ(*ResolveSourceDir(work.Str(), "./x/../dist/"), work.Str() + "/dist");
  EXPECT_EQ(*ResolveSourceDir("/elsewhere", work.Str() + "//dist"), work.Str() + "/dist");
  EXPECT_EQ(ResolveSourceDir(work.Str(), "file.txt").error().Message(), "deploy source must be a directory");
  EXPECT_EQ(ResolveSourceDir(work.Str(), "nope").error().Message(),
            "stat deploy folder: stat " + work.Str() + "/nope: no such file or directory");
}

TEST(SubdomainTest, Rule) {
  struct Case {
    std::string value;
    std::string err;
  };
  const Case cases[] = {
      {"", ""},
      {"my-site-2", ""},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "custom_name must be 64 characters or less"},
      {"Upper", "custom_name must only contain lowercase letters, numbers, and dashes"},
      {"-lead", "custom_name must only contain lowercase letters, numbers, and dashes"},
      {"trail-", "custom_name must only contain lowercase letters, numbers, and dashes"},
      {"a--b", "custom_name must only contain lowercase letters, numbers, and dashes"},
      {"a_b", "custom_name must only contain lowercase letters, numbers, and dashes"},
      {" a", "custom_name must only contain lowercase letters, numbers, and dashes"},
  };
  for (const Case& c : cases) {
    auto got = ValidateSubdomain("custom_name", c.value);
    EXPECT_EQ(got.has_value() ? "" : got.error().Message(), c.err) << c.value;
  }
}

TEST(LifecycleTest, StatusesAndLookup) {
  const std::pair<const char*, const char*> cases[] = {
      {"live", "live"},   {" LIVE ", "live"},        {"success", "live"},       {"failed", "failed"},
      {"Error", "failed"}, {"building", "building"}, {"uploading", "uploading"}, {"", "pending"},
      {"queued", "pending"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeLifecycleStatus(in), want) << in;
  std::vector<http::InstantSiteProjectDeployment> list(3);
  list[0].deployment_id = "D0";
  list[1].deployment_id = " d1 ";
  list[1].status = "first";
  list[2].deployment_id = "d1";
  EXPECT_EQ(FindDeploymentByID(list, "d1 ")->status, "first");
  EXPECT_FALSE(FindDeploymentByID(list, "D1").has_value());
}

}  // namespace
}  // namespace vorlan::deploy
