/*
 * Drives the move of older size files into defaults.json through ReadEnvironmentDefaults, which
 * starts it when defaults.json is missing. The tests lay out a temporary repository, read it with
 * stderr captured, and then look at the returned record, the log and the files left on disk.
 * Together these show the order that protects the sizes: defaults.json is written first, and the
 * older files are removed only after that succeeds.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "envfiles/envfiles.h"
#include "envfiles/test_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::envfiles {
namespace {

using testfixture::DiskText;
using testfixture::EnvExists;
using testfixture::PutEnvFile;
using vorlan::testing::TempDir;

struct Migrated {
  Result<EnvironmentDefaults> result;
  std::string log;
};

// Capturing starts and ends within one call, so a test can read twice and get a separate log for
// each read. The result is stored first because the captured text is complete only once the read
// has returned.
Migrated ReadCapturingLog(const std::string& repo) {
  ::testing::internal::CaptureStderr();
  auto r = ReadEnvironmentDefaults(repo);
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

// Log lines carry the standard log's date and time.
std::string WithoutTimestamps(const std::string& log) {
  // A timestamp is matched only at the start of the log or just after a line feed; "$1" puts that
  // line feed back, so that lines don't run together.
  return std::regex_replace(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "$1");
}

TEST(LegacyMigration, SizeFilesMoveIntoDefaultsJSON) {
  TempDir repo;
  // Three outcomes side by side: " l " is trimmed and moves as "l", the unknown key "extra" is
  // ignored, and "huge" isn't a valid size, so its file stays and isn't counted in the log's 2.
  PutEnvFile(repo / ".vorlan/config.json", R"({"environmentSize": " l "})");
  PutEnvFile(repo / ".vorlan/gpu.config.json", R"({"environmentSize": "xl", "extra": 1})");
  PutEnvFile(repo / ".vorlan/bad.config.json", R"({"environmentSize": "huge"})");

  Migrated m = ReadCapturingLog(repo.Str());
  ASSERT_TRUE(m.result.has_value()) << m.result.error().Message();
  EXPECT_EQ(m.result->EnvironmentSizes, (std::map<std::string, std::string>{{"default", "l"}, {"gpu", "xl"}}));
  EXPECT_EQ(DiskText(DefaultsFilePath(repo.Str())),
            "{\n"
            "  \"environmentSizes\": {\n"
            "    \"default\": \"l\",\n"
            "    \"gpu\": \"xl\"\n"
            "  }\n"
            "}\n");
  EXPECT_FALSE(EnvExists(repo / ".vorlan/config.json"));
  EXPECT_FALSE(EnvExists(repo / ".vorlan/gpu.config.json"));
  EXPECT_EQ(DiskText(repo / ".vorlan/bad.config.json"), R"({"environmentSize": "huge"})");
  EXPECT_EQ(WithoutTimestamps(m.log),
            "migrated 2 legacy environment config(s) to " + DefaultsFilePath(repo.Str()) + "\n");

  // Once defaults.json exists the older files are left alone.
  PutEnvFile(repo / ".vorlan/late.config.json", R"({"environmentSize": "s"})");
  // The first read created defaults.json, so this one takes the record from it and doesn't look
  // for older files.
  Migrated again = ReadCapturingLog(repo.Str());
  ASSERT_TRUE(again.result.has_value());
  EXPECT_EQ(again.log, "");
  EXPECT_TRUE(EnvExists(repo / ".vorlan/late.config.json"));
}

// The tag is the file name without its 12-character ".config.json" ending, here "@quon-web". It
// holds no "@quon/" prefix to drop, since a file name can't contain a slash.
TEST(LegacyMigration, TagsKeepTheirFileNameSpellingInTheReturnedRecord) {
  TempDir repo;
  PutEnvFile(repo / ".vorlan/@quon-web.config.json", R"({"environmentSize": "s"})");
  Migrated m = ReadCapturingLog(repo.Str());
  ASSERT_TRUE(m.result.has_value());
  EXPECT_EQ(m.result->EnvironmentSizes, (std::map<std::string, std::string>{{"@quon-web", "s"}}));
}

// The files drop out at different steps: "not json" doesn't decode, the blank size trims to
// nothing, 3 has the wrong type, ".config.json" leaves an empty tag, the ".bak" name lacks the
// ending, and the folder can't be read as a file. With nothing to move, neither defaults.json nor
// a log line is produced.
TEST(LegacyMigration, FilesWithoutAValidSizeAreSkippedAndNothingIsWritten) {
  TempDir repo;
  PutEnvFile(repo / ".vorlan/config.json", "not json");
  PutEnvFile(repo / ".vorlan/blank.config.json", R"({"environmentSize": "  "})");
  PutEnvFile(repo / ".vorlan/typed.config.json", R"({"environmentSize": 3})");
  PutEnvFile(repo / ".vorlan/.config.json", R"({"environmentSize": "s"})");
  PutEnvFile(repo / ".vorlan/gpu.config.json.bak", R"({"environmentSize": "s"})");
  testfixture::MakeEnvDir(repo / ".vorlan/folder.config.json");

  Migrated m = ReadCapturingLog(repo.Str());
  ASSERT_TRUE(m.result.has_value()) << m.result.error().Message();
  EXPECT_EQ(*m.result, EnvironmentDefaults{});
  EXPECT_EQ(m.log, "");
  EXPECT_FALSE(EnvExists(DefaultsFilePath(repo.Str())));
  for (const char* name : {"config.json", "blank.config.json", "typed.config.json", ".config.json"}) {
    EXPECT_TRUE(EnvExists(repo / (std::string(".vorlan/") + name))) << name;
  }
}

TEST(LegacyMigration, FailedWriteKeepsTheOlderFiles) {
  TempDir repo, outside;
  PutEnvFile(outside / "elsewhere.json", "keep");
  PutEnvFile(repo / ".vorlan/gpu.config.json", R"({"environmentSize": "xl"})");
  // defaults.json leads out of the repository: it reads as missing, and the
  // migration's write is refused.
  testfixture::MakeEnvLink(outside / "elsewhere.json", DefaultsFilePath(repo.Str()));

  // The size file itself is valid, so the failure comes from the write. Returning there skips the
  // removal, which keeps the only copy of the size.
  Migrated m = ReadCapturingLog(repo.Str());
  ASSERT_FALSE(m.result.has_value());
  EXPECT_EQ(m.result.error().Message(),
            "migrate legacy configs: write defaults.json: path outside repository: " + DefaultsFilePath(repo.Str()));
  EXPECT_EQ(m.log, "");
  EXPECT_TRUE(EnvExists(repo / ".vorlan/gpu.config.json"));
  EXPECT_EQ(DiskText(outside / "elsewhere.json"), "keep");
}

TEST(LegacyMigration, FilesLeadingOutOfTheRepositoryAreNotRead) {
  TempDir repo, outside;
  PutEnvFile(outside / "size.json", R"({"environmentSize": "xl"})");
  testfixture::MakeEnvDir(repo / ".vorlan");
  testfixture::MakeEnvLink(outside / "size.json", repo / ".vorlan/gpu.config.json");

  Migrated m = ReadCapturingLog(repo.Str());
  ASSERT_TRUE(m.result.has_value());
  // The link reads as a missing file, so it isn't among the files to move and is not removed
  // either.
  EXPECT_EQ(*m.result, EnvironmentDefaults{});
  EXPECT_TRUE(EnvExists(repo / ".vorlan/gpu.config.json"));
  EXPECT_EQ(DiskText(outside / "size.json"), R"({"environmentSize": "xl"})");
}

// As a glob pattern "proj[1]" matches "proj1" and not itself. The sibling holds a movable size
// file, so a search by pattern would take its size and delete it.
TEST(LegacyMigration, GlobCharactersInTheRootDoNotReachOtherFolders) {
  TempDir parent;
  const std::string repo = parent / "proj[1]";
  const std::string other = parent / "proj1";
  PutEnvFile(other + "/.vorlan/gpu.config.json", R"({"environmentSize": "xl"})");
  // The folder must exist, or the migration would return before listing anything.
  testfixture::MakeEnvDir(repo + "/.vorlan");

  Migrated m = ReadCapturingLog(repo);
  ASSERT_TRUE(m.result.has_value());
  EXPECT_EQ(*m.result, EnvironmentDefaults{});
  EXPECT_TRUE(EnvExists(other + "/.vorlan/gpu.config.json"));
  EXPECT_FALSE(EnvExists(repo + "/.vorlan/defaults.json"));
}

}  // namespace
}  // namespace vorlan::envfiles
