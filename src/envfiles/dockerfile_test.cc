/*
 * Checks how tags become Dockerfile paths, how Dockerfiles are written and read, and how FROM
 * lines are split off and composed. The file tests lay out a temporary repository with the fixture
 * helpers, call the public functions, and compare the raw disk text as well, because reading trims
 * and would hide the exact bytes. The text tests are tables run through one loop. Reads use
 * value_or("<error>") so that a failed read can't pass for the empty text that a missing file
 * gives.
 */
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

// The tag is compared with "default" before "@quon/" is dropped, so "@quon/default" gets
// default.Dockerfile and not the plain Dockerfile. Case counts, so "Default" is a tag of its own.
// Every "/" becomes "-", which turns "../../etc/x" into a single file name inside `.vorlan`
// instead of a path that climbs out.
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
  // An empty root must give a relative path, not one that starts at "/"; a trailing slash on the
  // root must not be doubled.
  EXPECT_EQ(DockerfilePath("", "gpu"), ".vorlan/gpu.Dockerfile");
  EXPECT_EQ(DockerfileImageDir("/r/"), "/r/.vorlan");
  EXPECT_EQ(DefaultsFilePath("/r"), "/r/.vorlan/defaults.json");
}

TEST(Dockerfiles, WriteAddsOneLineFeedAndReadTrims) {
  TempDir repo;
  // An empty body still creates a file, holding just the added line feed. The read below uses
  // "default" where the write used "", since both name the same file.
  ASSERT_TRUE(WriteDockerfile(repo.Str(), "", "").has_value());
  EXPECT_EQ(DiskText(repo / ".vorlan/Dockerfile"), "\n");
  EXPECT_EQ(ReadDockerfile(repo.Str(), "default").value_or("<error>"), "");
  EXPECT_EQ(EnvPerm(repo / ".vorlan/Dockerfile"), 0644u);

  // The line feed is added even when the body already ends with one, hence two at the end on disk.
  // Reading trims both, so writing back what was read doesn't pile up blank lines.
  ASSERT_TRUE(WriteDockerfile(repo.Str(), "team/web", "FROM x\nRUN y\n").has_value());
  EXPECT_EQ(DiskText(repo / ".vorlan/team-web.Dockerfile"), "FROM x\nRUN y\n\n");
  EXPECT_EQ(ReadDockerfile(repo.Str(), "@quon/team/web").value_or("<error>"), "FROM x\nRUN y");

  // A missing file is empty text, but a folder in the file's place is an error, so callers can
  // tell "no Dockerfile yet" from a path that can't be read.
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
  // The message carries the path inside the repository, not the link's target.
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
  // Here `.vorlan` itself is the link, so the error names the folder and not the Dockerfile, and
  // writing defaults.json fails with the same text.
  EXPECT_EQ(w.error().Message(), "path outside repository: " + repo.Str() + "/.vorlan");
  EXPECT_FALSE(EnvExists(outside / "gpu.Dockerfile"));
  EnvironmentDefaults d;
  auto wd = WriteEnvironmentDefaults(repo.Str(), &d);
  ASSERT_FALSE(wd.has_value());
  EXPECT_EQ(wd.error().Message(), "path outside repository: " + repo.Str() + "/.vorlan");
  // The outside folder does hold a Dockerfile with text, so the empty result shows that its
  // content was withheld, not that nothing was there.
  EXPECT_EQ(ReadDockerfile(repo.Str(), "").value_or("<error>"), "");
}

TEST(Dockerfiles, LinksInsideTheRepositoryAreFollowed) {
  TempDir repo;
  PutEnvFile(repo / "docker/Dockerfile", "FROM old\n");
  testfixture::MakeEnvDir(repo / ".vorlan");
  // The relative target counts from the link's own folder, `.vorlan`, so it lands in docker/
  // within the root.
  testfixture::MakeEnvLink("../docker/Dockerfile", repo / ".vorlan/Dockerfile");

  EXPECT_EQ(ReadDockerfile(repo.Str(), "").value_or("<error>"), "FROM old");
  ASSERT_TRUE(WriteDockerfile(repo.Str(), "", "FROM new").has_value());
  // The write must replace the file the link points to. Renaming a temporary file over the link's
  // own path would turn the link into a regular file and leave docker/Dockerfile old.
  EXPECT_EQ(DiskText(repo / "docker/Dockerfile"), "FROM new\n");
  // readlink adds no terminating zero; the zeroed buffer and the byte held back from its size
  // supply it.
  char target[256] = {};
  ASSERT_GT(::readlink((repo / ".vorlan/Dockerfile").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../docker/Dockerfile");
}

TEST(Dockerfiles, FailedWriteKeepsTheOldFileByteForByte) {
  TempDir repo;
  const std::string old = "FROM ubuntu:latest\nRUN make\n";
  PutEnvFile(repo / ".vorlan/gpu.Dockerfile", old);
  {
    // The block ends the limit's lifetime before the checks below run. The 4096-byte body is far
    // above 16, so the write fails.
    testfixture::FileSizeLimit limit(16);
    ASSERT_FALSE(WriteDockerfile(repo.Str(), "gpu", std::string(4096, 'x')).has_value());
  }
  EXPECT_EQ(DiskText(repo / ".vorlan/gpu.Dockerfile"), old);
  // Content is first written to a temporary file, which a failed write has to clean up.
  EXPECT_EQ(testfixture::LeftoverTemporaries(repo / ".vorlan"), 0);
}

// Two independent decisions are checked: the prefix decides whether the first line is dropped, and
// the stricter image form decides whether baseImage is filled. In the registry case the line is
// trimmed of its spaces and "\r", its second field ends in "quon/base/ubuntu-desktop:latest", and
// "AS build" is ignored, giving "ubuntu-desktop". A bare "slim:latest" counts too, while
// "example.com/other/slim:latest" doesn't.
TEST(BaseImages, TheFirstLineIsDroppedAndReadOnlyWhenItIsAFromLine) {
  struct Case {
    const char* text;
    const char* prefix;
    bool dropped;
    const char* base;
    const char* body;
  } cases[] = {
      {"FROM quon/base/slim:latest\nRUN make", "FROM ", true, "slim", "RUN make"},
      {"FROM slim:latest\nRUN make", "FROM ", true, "slim", "RUN make"},
      {"  FROM registry.example:5000/quon/base/ubuntu-desktop:latest AS build \r\n\nRUN a\n", "FROM ", true,
       "ubuntu-desktop", "RUN a"},
      {"FROM quon/base/ubuntu-vscode:latest", "FROM ", true, "ubuntu-vscode", ""},
      // A line that names no supported image is still dropped.
      {"FROM ubuntu:22.04\nRUN a", "FROM ", true, "", "RUN a"},
      {"FROM --platform=linux/amd64 quon/base/slim:latest\nRUN a", "FROM ", true, "", "RUN a"},
      {"FROM quon/base/slim\nRUN a", "FROM ", true, "", "RUN a"},
      {"FROM quon/base/Slim:latest", "FROM ", true, "", ""},
      {"FROM quon/base/alpine:latest", "FROM ", true, "", ""},
      {"FROM example.com/other/slim:latest", "FROM ", true, "", ""},
      {"FROM quon/base/slim:latestquon/base/", "FROM ", true, "", ""},
      // Not a FROM line as written: the whole text is the body.
      {"from quon/base/slim:latest\nRUN a", "FROM ", false, "", "from quon/base/slim:latest\nRUN a"},
      {"FROM\tquon/base/slim:latest\nRUN a", "FROM ", false, "", "FROM\tquon/base/slim:latest\nRUN a"},
      {"# syntax=docker/dockerfile:1\nFROM quon/base/slim:latest", "FROM ", false, "",
       "# syntax=docker/dockerfile:1\nFROM quon/base/slim:latest"},
      {"RUN only\nRUN two", "FROM ", false, "", "RUN only\nRUN two"},
      {"  \n ", "FROM ", false, "", ""},
      // The lenient prefix drops any line that begins FROM, but reads an image
      // only from a line with the space.
      {"FROM\tquon/base/slim:latest\nRUN a", "FROM", true, "", "RUN a"},
      {"FROMAGE\nRUN a", "FROM", true, "", "RUN a"},
      {"FROM quon/base/slim:latest\nRUN a", "FROM", true, "slim", "RUN a"},
  };
  for (const auto& c : cases) {
    // Some texts appear twice with different prefixes, so a failure has to show both to identify
    // its case.
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" with prefix \"" << c.prefix << '"');
    const auto got = SplitDockerfile(c.text, c.prefix);
    EXPECT_EQ(got.fromLineDropped, c.dropped);
    EXPECT_EQ(got.baseImage, c.base);
    EXPECT_EQ(got.body, c.body);
  }
  for (std::string_view image : kBaseImages) EXPECT_TRUE(IsBaseImage(image)) << image;
  for (const char* name : {"Ubuntu", " slim", "ubuntu:latest", ""}) EXPECT_FALSE(IsBaseImage(name)) << name;
}

// Names must match exactly: "Slim" and "registry/slim" fall back to ubuntu just as an empty name
// does. With an empty body the composed text is the FROM line alone, without a final line feed.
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
