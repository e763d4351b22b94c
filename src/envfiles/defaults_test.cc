/*
 * Checks the environment record twice over: first in memory, through its getters, setters and size
 * validation, then as a file in a temporary repository. The file tests compare exact bytes,
 * permissions and error messages, because the format and the wording follow Go's encoding/json.
 * Several of them plant a file directly, to cover content that WriteEnvironmentDefaults would not
 * produce. The failure cases also look at what is left on disk.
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

// The first three cases fall back to "m": no record, an unknown tag, and a tag whose size is
// empty. Prefix and spaces are dropped before the lookup, so "@quon/gpu" finds "gpu". A tag with
// nothing left after that means "default", hence "s". Case is kept, so "GPU" is not found.
TEST(EnvironmentRecord, SizeLookupUsesTheStoredTagAndFallsBackToM) {
  EnvironmentDefaults d;
  d.EnvironmentSizes = {{"default", "s"}, {"gpu", "xl"}, {"empty", ""}};
  struct Case {
    const EnvironmentDefaults* record;
    std::string tag;
    std::string want;
  } cases[] = {
      {nullptr, "gpu", "m"},   {&d, "nothing", "m"}, {&d, "empty", "m"},
      {&d, "@quon/gpu", "xl"}, {&d, "  gpu ", "xl"}, {&d, "", "s"},
      {&d, "   ", "s"},        {&d, "@quon/", "s"},  {&d, "GPU", "m"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEnvironmentSize(c.record, c.tag), c.want) << "tag " << c.tag;
  EnvironmentDefaults no_map;
  EXPECT_EQ(GetEnvironmentSize(&no_map, "gpu"), "m");
}

// A blank tag has two meanings here: as the default environment it clears the field, while as a
// key for a size it becomes "default".
TEST(EnvironmentRecord, SettersNormaliseTagsAndRefuseInvalidSizes) {
  EnvironmentDefaults d;
  SetDefaultEnvironment(d, "  @quon/web ");
  EXPECT_EQ(d.DefaultEnvironment, "web");
  SetDefaultEnvironment(d, "  ");
  EXPECT_EQ(d.DefaultEnvironment, "");
  // Assigned directly, past the setter, so that the getter's own trimming is what gets tested.
  d.DefaultEnvironment = "  raw ";
  EXPECT_EQ(GetDefaultEnvironment(&d), "raw");
  EXPECT_EQ(GetDefaultEnvironment(nullptr), "");

  ASSERT_TRUE(SetEnvironmentSize(d, "@quon/gpu", "xl").has_value());
  ASSERT_TRUE(SetEnvironmentSize(d, " ", "").has_value());
  // The map compared below still holds "xl" for gpu, which shows that the refused call changed
  // nothing.
  auto bad = SetEnvironmentSize(d, "gpu", "XL");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid environmentSize \"XL\"");
  EXPECT_EQ(d.EnvironmentSizes, (std::map<std::string, std::string>{{"default", ""}, {"gpu", "xl"}}));

  // Removal normalises the tag too, so the prefixed form deletes the key "gpu". The call with a
  // null record only has to return.
  RemoveEnvironmentSize(&d, "@quon/gpu");
  RemoveEnvironmentSize(nullptr, "gpu");
  EXPECT_EQ(d.EnvironmentSizes, (std::map<std::string, std::string>{{"default", ""}}));
}

TEST(EnvironmentRecord, OnlyTheFiveLowerCaseSizesAndEmptyAreValid) {
  for (const char* ok : {"", "xs", "s", "m", "l", "xl"}) EXPECT_TRUE(ValidateEnvironmentSize(ok).has_value()) << ok;
  // Near misses: wrong case, a leading space, a trailing newline, and names that merely look like
  // sizes.
  for (const char* bad : {"XL", "M", " m", "xxl", "huge", "m\n"}) {
    EXPECT_FALSE(ValidateEnvironmentSize(bad).has_value()) << bad;
  }
  // The message quotes the value in Go style, so the quote mark and the newline come out as
  // escapes and the error stays on one line.
  EXPECT_EQ(ValidateEnvironmentSize("a\"b\n").error().Message(), "invalid environmentSize \"a\\\"b\\n\"");
}

TEST(DefaultsFile, WriteNormalisesTagsAndProducesGoIndentedJSON) {
  TempDir repo;
  EnvironmentDefaults d;
  d.DefaultEnvironment = " @quon/web ";
  // Each key tests one rule: a prefix is dropped, a blank tag becomes "default", an empty size is
  // still written, and <, & and > are escaped as Go does. The output is ordered by stored key,
  // which puts "<" ahead of the letters.
  d.EnvironmentSizes = {{"@quon/gpu", "xl"}, {" ", "l"}, {"b", ""}, {"<&>", "s"}};
  ASSERT_TRUE(WriteEnvironmentDefaults(repo.Str(), &d).has_value());
  EXPECT_EQ(DiskText(DefaultsFilePath(repo.Str())),
            "{\n"
            "  \"defaultEnvironment\": \"web\",\n"
            "  \"environmentSizes\": {\n"
            "    \"\\u003c\\u0026\\u003e\": \"s\",\n"
            "    \"b\": \"\",\n"
            "    \"default\": \"l\",\n"
            "    \"gpu\": \"xl\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(EnvPerm(DefaultsFilePath(repo.Str())), 0644u);
  // The caller's record is left as it was.
  EXPECT_EQ(d.DefaultEnvironment, " @quon/web ");

  // Reading back gives the stored forms, so the size given under " " is now found under "default".
  auto back = ReadEnvironmentDefaults(repo.Str());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->DefaultEnvironment, "web");
  EXPECT_EQ(back->EnvironmentSizes.at("default"), "l");
}

// Both the root and the file are resolved before they are compared, so a root that is itself a
// link does not make its own files look as if they were outside. The last check confirms that the
// data landed in the real folder.
TEST(DefaultsFile, ARootReachedThroughALinkWorks) {
  TempDir tmp;
  testfixture::MakeEnvDir(tmp / "repo");
  testfixture::MakeEnvLink(tmp / "repo", tmp / "alias");
  EnvironmentDefaults d;
  d.DefaultEnvironment = "gpu";
  ASSERT_TRUE(WriteEnvironmentDefaults(tmp / "alias", &d).has_value());
  auto back = ReadEnvironmentDefaults(tmp / "alias");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->DefaultEnvironment, "gpu");
  EXPECT_EQ(DiskText(tmp / "repo/.vorlan/defaults.json"), "{\n  \"defaultEnvironment\": \"gpu\"\n}\n");
}

// A null record and one whose default was set to blanks both come out as an empty object, not as
// keys with empty values.
TEST(DefaultsFile, EmptyRecordsWriteNoKeys) {
  TempDir repo;
  ASSERT_TRUE(WriteEnvironmentDefaults(repo.Str(), nullptr).has_value());
  EXPECT_EQ(DiskText(DefaultsFilePath(repo.Str())), "{}\n");
  EnvironmentDefaults d;
  SetDefaultEnvironment(d, "  ");
  ASSERT_TRUE(WriteEnvironmentDefaults(repo.Str(), &d).has_value());
  EXPECT_EQ(DiskText(DefaultsFilePath(repo.Str())), "{}\n");
}

// The message carries the stored tag, "gpu", since validation runs on the normalised copy. The
// missing folder shows that it ran before anything was created.
TEST(DefaultsFile, InvalidSizeWritesNothing) {
  TempDir repo;
  EnvironmentDefaults d;
  d.EnvironmentSizes = {{"@quon/gpu", "XXL"}};
  auto r = WriteEnvironmentDefaults(repo.Str(), &d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "environment \"gpu\": invalid environmentSize \"XXL\"");
  EXPECT_FALSE(EnvExists(repo / ".vorlan"));
}

TEST(DefaultsFile, ExistingFileKeepsItsMode) {
  TempDir repo;
  PutEnvFile(DefaultsFilePath(repo.Str()), "{}\n");
  // Narrowed from the usual mode to show that replacing the file carries over its present
  // permissions; the 0644 seen in the earlier test applies to a new file.
  ASSERT_EQ(::chmod(DefaultsFilePath(repo.Str()).c_str(), 0600), 0);
  EnvironmentDefaults d;
  d.DefaultEnvironment = "x";
  ASSERT_TRUE(WriteEnvironmentDefaults(repo.Str(), &d).has_value());
  EXPECT_EQ(EnvPerm(DefaultsFilePath(repo.Str())), 0600u);
  EXPECT_EQ(DiskText(DefaultsFilePath(repo.Str())), "{\n  \"defaultEnvironment\": \"x\"\n}\n");
}

// With no file the read goes on to the migration, which must also find nothing and must not create
// the folder.
TEST(DefaultsFile, RepositoryWithoutFolderReadsEmptyAndCreatesNothing) {
  TempDir repo;
  auto d = ReadEnvironmentDefaults(repo.Str());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(*d, EnvironmentDefaults{});
  EXPECT_FALSE(EnvExists(repo / ".vorlan"));
}

// Each message starts with the step that failed, "parse" or "validate", then the path, then the
// cause in Go's wording. An empty file is a parse error, unlike an absent one, which reads as an
// empty record.
TEST(DefaultsFile, ReadErrorsNameTheFileAndTheCause) {
  TempDir repo;
  const std::string path = DefaultsFilePath(repo.Str());
  struct Case {
    std::string text;
    std::string want;  // whole message, or a prefix when it ends in "..."
  } cases[] = {
      {R"({"environmentSizes": {"default": "XL"}})",
       "validate " + path + ": environment \"default\": invalid environmentSize \"XL\""},
      {R"({"defaultEnvironment": 5})",
       "parse " + path +
           ": json: cannot unmarshal number into Go struct field EnvironmentDefaults.defaultEnvironment of type string"},
      {R"({"environmentSizes": {"gpu": true}})",
       "parse " + path +
           ": json: cannot unmarshal bool into Go struct field EnvironmentDefaults.environmentSizes of type string"},
      {R"({"environmentSizes": []})",
       "parse " + path +
           ": json: cannot unmarshal array into Go struct field EnvironmentDefaults.environmentSizes of type "
           "map[string]string"},
      {"[]", "parse " + path + ": json: cannot unmarshal array into Go value of type envfiles.EnvironmentDefaults"},
      {"{", "parse " + path + ": ..."},
      {"", "parse " + path + ": ..."},
  };
  // Every case overwrites the same file, so the path in the expected text stays the same.
  for (const auto& c : cases) {
    PutEnvFile(path, c.text);
    auto d = ReadEnvironmentDefaults(repo.Str());
    ASSERT_FALSE(d.has_value()) << c.text;
    // For broken JSON only our own prefix is fixed. The three dots are cut off for the comparison,
    // and the size check then requires some parser text after the prefix.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(d.error().Message().starts_with(c.want.substr(0, c.want.size() - 3))) << d.error().Message();
      EXPECT_GT(d.error().Message().size(), c.want.size() - 3);
    } else {
      EXPECT_EQ(d.error().Message(), c.want) << c.text;
    }
    ASSERT_NE(d.error().Cause(), nullptr) << "the cause stays in the chain";
  }
}

// Null fields and unknown keys are accepted. The key " x " keeps its spaces because reading does
// not normalise tags; only writing and the setters do.
TEST(DefaultsFile, ToleratedContentReadsAsGoWouldReadIt) {
  TempDir repo;
  PutEnvFile(DefaultsFilePath(repo.Str()),
             R"({"defaultEnvironment": null, "environmentSizes": {"gpu": null, " x ": "s"}, "other": [1]})");
  auto d = ReadEnvironmentDefaults(repo.Str());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->DefaultEnvironment, "");
  // Keys are as found; null reads as an empty size.
  EXPECT_EQ(d->EnvironmentSizes, (std::map<std::string, std::string>{{" x ", "s"}, {"gpu", ""}}));

  // A whole document of null is an empty record as well. The "bad" fallback makes a failed read
  // show up as a plain mismatch.
  PutEnvFile(DefaultsFilePath(repo.Str()), "null");
  EXPECT_EQ(ReadEnvironmentDefaults(repo.Str()).value_or(EnvironmentDefaults{"bad", {}}), EnvironmentDefaults{});
}

// Opening a folder read-only succeeds, so the error comes from the check on the open descriptor
// and is worded as a read failure, not an open failure.
TEST(DefaultsFile, AFolderInPlaceOfTheFileIsAnError) {
  TempDir repo;
  testfixture::MakeEnvDir(DefaultsFilePath(repo.Str()));
  auto d = ReadEnvironmentDefaults(repo.Str());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "read " + DefaultsFilePath(repo.Str()) + ": is a directory");
}

// The new content must fail partway through writing for this to mean anything, so it has to be
// larger than the limit set below.
TEST(DefaultsFile, FailedWriteKeepsTheOldFileByteForByte) {
  TempDir repo;
  const std::string path = DefaultsFilePath(repo.Str());
  const std::string old = "{\n  \"defaultEnvironment\": \"old\"\n}\n";
  PutEnvFile(path, old);
  EnvironmentDefaults d;
  // Forty entries of at least 19 bytes each make over 700 bytes of JSON, far above the limit of
  // 64.
  for (int i = 0; i < 40; i++) d.EnvironmentSizes["tag-" + std::to_string(i)] = "xl";
  {
    // The limit is confined to this block, so the checks after it and the tests that follow run
    // without it.
    testfixture::FileSizeLimit limit(64);
    auto r = WriteEnvironmentDefaults(repo.Str(), &d);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("file too large"), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(DiskText(path), old);
  // The old file being intact is not enough: the half-written temporary must be gone from the
  // folder too.
  EXPECT_EQ(testfixture::LeftoverTemporaries(repo / ".vorlan"), 0);
}

}  // namespace
}  // namespace vorlan::envfiles
