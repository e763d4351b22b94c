#include <gtest/gtest.h>

#include <string>

#include "envfiles/envfiles.h"
#include "envfiles/test_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::envfiles {
namespace {

using testfixture::DiskText;
using testfixture::EnvExists;
using testfixture::EnvPerm;
using testfixture::PutEnvFile;
using vorlan::testing::TempDir;

TEST(DockerfilePaths, TagsNameTheirFiles) {
  struct Case {
    std::string tag;
    std::string file;
  } cases[] = {
      {"default", "Dockerfile"},
      {"", "Dockerfile"},
      {" default ", "Dockerfile"},
      {"   ", "Dockerfile"},
      {"team/web", "team-web.Dockerfile"},
      {"@quon/default", "default.Dockerfile"},
      {"@quon/team/web", "team-web.Dockerfile"},
      {"Default", "Default.Dockerfile"},
      {"../../etc/x", "..-..-etc-x.Dockerfile"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DockerfilePath("/r", c.tag), "/r/.vorlan/" + c.file) << "tag " << c.tag;
    EXPECT_EQ(DockerfileDisplayPath(c.tag), ".vorlan/" + c.file) << "tag " << c.tag;
  }
  EXPECT_EQ(DockerfilePath("", "gpu"), ".vorlan/gpu.Dockerfile");
  EXPECT_EQ(DockerfileImageDir("/r/"), "/r/.vorlan");
  EXPECT_EQ(DefaultsFilePath("/r"), "/r/.vorlan/defaults.json");
}

TEST(Dockerfiles, WriteAddsOneLineFeedAndReadTrims) {
  TempDir repo;
  ASSERT_TRUE(WriteDockerfile(repo.Str(), "", "").has_value());
  EXPECT_EQ(DiskText(repo / ".vorlan/Dockerfile"), "\n");
  EXPECT_EQ(ReadDockerfile(repo.Str(), "default").value_or("<error>"), "");
  EXPECT_EQ(EnvPerm(repo / ".vorlan/Dockerfile"), 0644u);

  ASSERT_TRUE(WriteDockerfile(repo.Str(), "team/web", "FROM x\nRUN y\n").has_value());
  EXPECT_EQ(DiskText(repo / ".vorlan/team-web.Dockerfile"), "FROM x\nRUN y\n\n");
  EXPECT_EQ(ReadDockerfile(repo.Str(), "@quon/team/web").value_or("<error>"), "FROM x\nRUN y");

  EXPECT_EQ(ReadDockerfile(repo.Str(), "missing").value_or("<error>"), "");
  testfixture::MakeEnvDir(repo / ".vorlan/dir.Dockerfile");
  EXPECT_FALSE(ReadDockerfile(repo.Str(), "dir").has_value());
}

TEST(Dockerfiles, LinksLeadingOutOfTheRepositoryAreRefused) {
  TempDir repo, outside;
  PutEnvFile(outside / "bashrc", "export PATH=/usr/bin\n");
  testfixture::MakeEnvDir(repo / ".vorlan");
  testfixture::MakeEnvLink(outside / "bashrc", repo / ".vorlan/Dockerfile");

  auto w = WriteDockerfile(repo.Str(), "default", "RUN evil");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "path outside repository: " + repo.Str() + "/.vorlan/Dockerfile");
  EXPECT_EQ(DiskText(outside / "bashrc"), "export PATH=/usr/bin\n");
  // Read, the link counts as a missing file: its target is never sent.
  EXPECT_EQ(ReadDockerfile(repo.Str(), "default").value_or("<error>"), "");
}

TEST(Dockerfiles, AFolderLinkLeadingOutIsRefusedForEveryFile) {
  TempDir repo, outside;
  PutEnvFile(outside / "Dockerfile", "FROM secret");
  testfixture::MakeEnvLink(outside.Str(), repo / ".vorlan");

  auto w = WriteDockerfile(repo.Str(), "gpu", "RUN x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "path outside repository: " + repo.Str() + "/.vorlan");
  EXPECT_FALSE(EnvExists(outside / "gpu.Dockerfile"));
  EnvironmentDefaults d;
  auto wd = WriteEnvironmentDefaults(repo.Str(), &d);
  ASSERT_FALSE(wd.has_value());
  EXPECT_EQ(wd.error().Message(), "path outside repository: " + repo.Str() + "/.vorlan");
  EXPECT_EQ(ReadDockerfile(repo.Str(), "").value_or("<error>"), "");
}

TEST(Dockerfiles, LinksInsideTheRepositoryAreFollowed) {
  TempDir repo;
  PutEnvFile(repo / "docker/Dockerfile", "FROM old\n");
  testfixture::MakeEnvDir(repo / ".vorlan");
  testfixture::MakeEnvLink("../docker/Dockerfile", repo / ".vorlan/Dockerfile");

  EXPECT_EQ(ReadDockerfile(repo.Str(), "").value_or("<error>"), "FROM old");
  ASSERT_TRUE(WriteDockerfile(repo.Str(), "", "FROM new").has_value());
  EXPECT_EQ(DiskText(repo / "docker/Dockerfile"), "FROM new\n");
  char target[256] = {};
  ASSERT_GT(::readlink((repo / ".vorlan/Dockerfile").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../docker/Dockerfile");
}

TEST(Dockerfiles, FailedWriteKeepsTheOldFileByteForByte) {
  TempDir repo;
  const std::string old = "FROM ubuntu:latest\nRUN make\n";
  PutEnvFile(repo / ".vorlan/gpu.Dockerfile", old);
  {
    testfixture::FileSizeLimit limit(16);
    ASSERT_FALSE(WriteDockerfile(repo.Str(), "gpu", std::string(4096, 'x')).has_value());
  }
  EXPECT_EQ(DiskText(repo / ".vorlan/gpu.Dockerfile"), old);
  EXPECT_EQ(testfixture::LeftoverTemporaries(repo / ".vorlan"), 0);
}

TEST(BaseImages, FromLinesAndComposition) {
  struct Case {
    std::string image;
    std::string line;
  } cases[] = {
      {"ubuntu", "FROM ubuntu:latest"},
      {"slim", "FROM slim:latest"},
      {"ubuntu-browser", "FROM ubuntu-browser:latest"},
      {"ubuntu-desktop", "FROM ubuntu-desktop:latest"},
      {"ubuntu-vscode", "FROM ubuntu-vscode:latest"},
      {"Slim", "FROM ubuntu:latest"},
      {"registry/slim", "FROM ubuntu:latest"},
      {"", "FROM ubuntu:latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseImageToFromLine(c.image), c.line) << c.image;
  EXPECT_EQ(ComposeFullDockerfile("slim", ""), "FROM slim:latest");
  EXPECT_EQ(ComposeFullDockerfile("nonesuch", "RUN a\nRUN b"), "FROM ubuntu:latest\nRUN a\nRUN b");
}

}  // namespace
}  // namespace vorlan::envfiles
