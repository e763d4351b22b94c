#include "vorlanignore/vorlanignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorlan::vorlanignore {
namespace {

namespace stdfs = std::filesystem;

struct Dir {
  Dir() {
    char tmpl[] = "/tmp/vorlan-vi-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { stdfs::remove_all(path); }
  void Ignore(const std::string& content) const {
    std::ofstream(path + "/.vorlanignore", std::ios::binary) << content;
  }
  std::string path;
};

TEST(VorlanIgnoreTest, RulesAreAnchoredAtTheFolder) {
  Dir d;
  d.Ignore("# comment\nsecrets.txt\n   \n**/deep.txt\n!keep/deep.txt\nlogs/\n");
  auto v = VorlanIgnore::load(d.path);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)->Rules(),
            (std::vector<std::string>{d.path + "/secrets.txt", d.path + "/**/deep.txt",
                                      "!" + d.path + "/keep/deep.txt", d.path + "/logs"}));
  struct {
    std::string path;
    bool ignored;
  } rows[] = {
      {"secrets.txt", true},
      {"secrets.txt/inner", true},  // a folder of that name covers its contents
      {"sub/secrets.txt", false},
      {"deep.txt", true},
      {"a/b/deep.txt", true},
      {"keep/deep.txt", false},
      {"logs/x", true},
      {d.path + "/secrets.txt", true},
      {"/other/secrets.txt", false},
      {"plain.txt", false},
  };
  for (const auto& r : rows) EXPECT_EQ((*v)->Ignore(r.path), r.ignored) << r.path;
}

TEST(VorlanIgnoreTest, LaterLinesOverrideEarlierOnes) {
  Dir d;
  d.Ignore("secrets.txt\n\n**/secrets.txt\n!keep/secrets.txt\n");
  auto v = VorlanIgnore::load(d.path);
  ASSERT_TRUE(v.has_value());
  struct {
    std::string path;
    bool ignored;
  } rows[] = {
      {"secrets.txt", true},       {"sub/secrets.txt", true}, {"a/b/secrets.txt", true},
      {"keep/secrets.txt", false}, {"keep/other.txt", false},
  };
  for (const auto& r : rows) EXPECT_EQ((*v)->Ignore(r.path), r.ignored) << r.path;
}

TEST(VorlanIgnoreTest, MissingFileHasNoRules) {
  Dir d;
  auto v = VorlanIgnore::load(d.path);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)->Rules().empty());
  EXPECT_FALSE((*v)->Ignore("anything"));
}

TEST(VorlanIgnoreTest, OverlongLineFailsTheWholeFile) {
  Dir d;
  d.Ignore("secrets.txt\n" + std::string(70000, 'a') + "\n");
  EXPECT_FALSE(VorlanIgnore::load(d.path).has_value());
  d.Ignore("secrets.txt\n" + std::string(65535, 'a') + "\n");
  EXPECT_TRUE(VorlanIgnore::load(d.path).has_value());
}

TEST(VorlanIgnoreTest, UnreadableFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  Dir d;
  d.Ignore("x\n");
  stdfs::permissions(d.path + "/.vorlanignore", stdfs::perms::none);
  EXPECT_FALSE(VorlanIgnore::load(d.path).has_value());
}

}  // namespace
}  // namespace vorlan::vorlanignore
