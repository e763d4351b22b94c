/*
 * Builds small folder trees on disk and checks which paths the walk collects, how the lines of one
 * file parse, and how several files merge into one map. The merge tests flatten each result to
 * "value @file", so one comparison catches both a wrong value and a wrong source. Each test makes
 * its own temporary folders and depends on no other test.
 */
#include "envfiles/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "envfiles/test_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::envfiles {
namespace {

using testfixture::MakeEnvDir;
using testfixture::MakeEnvLink;
using testfixture::PutEnvFile;
using vorlan::testing::TempDir;

std::map<std::string, std::string> valuesOf(const std::map<std::string, EnvSecret>& found) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : found) out[k] = v.value + " @" + v.file;
  return out;
}

TEST(EnvSecretFiles, LaterFilesWinAndPrunedFoldersAndLinksAreNotRead) {
  TempDir repo;
  TempDir outside;
  PutEnvFile(repo / ".env", "A=root\nB=root\nC=root\n");
  PutEnvFile(repo / ".env.local", "A=local\nB=local\n");
  PutEnvFile(repo / "api/.env", "A=api\n");
  for (const char* pruned : {"node_modules", "dist", ".git", "vendor", "build", ".next", ".turbo", "coverage"}) {
    PutEnvFile(repo / (std::string(pruned) + "/.env"), "A=pruned\nP=pruned\n");
  }
  // A folder named like a file: collected, then unreadable and passed over.
  MakeEnvDir(repo / ".env.d");
  // The folder fails as a file but is still entered, so D must turn up from inside it.
  PutEnvFile(repo / ".env.d/.env", "D=inside\n");
  // Links to outside the tree, as a folder and as a file.
  PutEnvFile(outside / ".env", "L=outside\n");
  PutEnvFile(outside / "stolen", "S=outside\n");
  MakeEnvLink(outside.Str(), repo / "linked");
  MakeEnvDir(repo / "web");
  MakeEnvLink(outside / "stolen", repo / "web/.env");

  // Byte order puts ".env.d" before ".env.local" ('d' < 'l') and "api" after both ('.' < 'a'). The
  // link web/.env is collected by name; only reading it fails.
  EXPECT_THAT(CollectRepoEnvFilePaths(repo.Str()),
              ::testing::ElementsAre(repo / ".env", repo / ".env.d", repo / ".env.d/.env", repo / ".env.local",
                                     repo / "api/.env", repo / "web/.env"));
  // A is set three times and api/.env sorts last, B ends at .env.local, C has one source. The map
  // is compared whole, so a P, L or S key from a pruned folder or a link would fail here.
  EXPECT_EQ(
      valuesOf(ReadSecretsFromRepoEnvFiles(repo.Str())),
      (std::map<std::string, std::string>{
          {"A", "api @api/.env"}, {"B", "local @.env.local"}, {"C", "root @.env"}, {"D", "inside @.env.d/.env"}}));
  // The root's own name counts: node_modules holds a .env, yet nothing is returned. A missing root
  // gives an empty list too, not an error.
  EXPECT_TRUE(CollectRepoEnvFilePaths(repo / "node_modules").empty());
  EXPECT_TRUE(CollectRepoEnvFilePaths(repo / "missing").empty());
}

TEST(EnvSecretFiles, ParsingLineByLine) {
  TempDir dir;
  PutEnvFile(dir / ".env",
             "# x\n"
             "\n"
             "export EXPORTED=yes\n"
             "DOUBLE=\"a # b \"\n"
             "SINGLE='c d'\n"
             "LONE=\"open\n"
             "NOTE=value # note\n"
             "HASHED=a#b\n"
             "EQ=a=b=c\n"
             "no equals here\n"
             "=x\n"
             "  SPACED  =  v  \n"
             "EMPTY=\n"
             "DUP=first\n"
             "DUP=second\r\n");
  auto got = ParseEnvFileSecrets(dir / ".env");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"EXPORTED", "yes"},
                                                      {"DOUBLE", "a # b "},
                                                      {"SINGLE", "c d"},
                                                      {"LONE", "\"open"},
                                                      {"NOTE", "value"},
                                                      {"HASHED", "a#b"},
                                                      {"EQ", "a=b=c"},
                                                      {"SPACED", "v"},
                                                      {"EMPTY", ""},
                                                      {"DUP", "second"}}));
}

TEST(EnvSecretFiles, AnOverlongLineDropsItsFileOnly) {
  TempDir repo;
  PutEnvFile(repo / ".env", "KEEP=yes\n");
  // LOST stands before the 70 KiB line, so its absence shows that pairs already read are dropped
  // with the file.
  PutEnvFile(repo / ".env.local", "LOST=yes\nPAD=" + std::string(70 * 1024, 'x') + "\n");
  EXPECT_FALSE(ParseEnvFileSecrets(repo / ".env.local").has_value());
  EXPECT_EQ(valuesOf(ReadSecretsFromRepoEnvFiles(repo.Str())),
            (std::map<std::string, std::string>{{"KEEP", "yes @.env"}}));
}

TEST(EnvSecretFiles, EmptyValuesDoNotReplaceEarlierOnes) {
  TempDir repo;
  PutEnvFile(repo / ".env", "K=set\nBLANK=\n");
  // The later K is empty and leaves "set" in place. BLANK has no non-empty value in either file,
  // so it gets no entry at all.
  PutEnvFile(repo / ".env.local", "K=\n");
  EXPECT_EQ(valuesOf(ReadSecretsFromRepoEnvFiles(repo.Str())),
            (std::map<std::string, std::string>{{"K", "set @.env"}}));
}

}  // namespace
}  // namespace vorlan::envfiles
