// The one PATH look-up, on a small tree of folders: which file a bare name
// runs, which candidates are passed over, and what a child started by name
// runs when its environment names another PATH than ours.
#include "base/look_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/subprocess.h"
#include "testing/temp_dir.h"

namespace vorlan::base {
namespace {

namespace fs = std::filesystem;

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // plain/tool is not executable, dir/tool is a folder, exec/tool and
    // late/tool are programs; rel/tool is one too, reached only through a
    // relative PATH entry.
    write("plain/tool", 0644);
    fs::create_directories(root_ / "dir/tool");
    write("exec/tool", 0755);
    write("late/tool", 0755);
    write("rel/tool", 0755);
  }
  void write(const std::string& rel, mode_t mode) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "#!/bin/sh\necho " << rel << "\n";
    ASSERT_EQ(::chmod((root_ / rel).c_str(), mode), 0);
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  vorlan::testing::TempDir tmp_{"lookpath"};
  const fs::path root_ = tmp_.Path();
};

TEST_F(LookPathTest, TheFirstExecutableRegularFileInAnAbsoluteFolderWins) {
  struct Case {
    const char* name;
    std::string name_looked_up;
    std::string path;
    std::string want;  // the file, or the error text when it starts with '!'
  };
  const Case cases[] = {
      {"a file without the bit and a folder are passed over", "tool",
       at("plain") + ":" + at("dir") + ":" + at("exec") + ":" + at("late"), at("exec/tool")},
      {"empty and relative entries are never searched", "tool", "::.:rel:" + at("late"), at("late/tool")},
      {"a folder written with a trailing slash", "tool", at("exec") + "/", at("exec/tool")},
      {"found nowhere", "tool", at("plain") + ":" + at("dir"), "!exec: \"tool\": executable file not found in $PATH"},
      {"an empty PATH", "tool", "", "!exec: \"tool\": executable file not found in $PATH"},
      {"an empty name", "", at("exec"), "!exec: \"\": executable file not found in $PATH"},
      {"a path is taken as it is", at("late/tool"), at("exec"), at("late/tool")},
      {"a path without the bit", at("plain/tool"), "", "!exec: \"" + at("plain/tool") + "\": permission denied"},
      {"a path that is a folder", at("dir/tool"), "", "!exec: \"" + at("dir/tool") + "\": is a directory"},
      {"a path that is missing", at("none"), "",
       "!exec: \"" + at("none") + "\": stat " + at("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = LookPathIn(c.name_looked_up, c.path);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST_F(LookPathTest, ACandidateTheCallerRefusesIsPassedOver) {
  auto notExec = [&](const std::string& file) { return file != at("exec/tool"); };
  auto got = LookPathIn("tool", at("exec") + ":" + at("late"), notExec);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, at("late/tool"));
}

TEST_F(LookPathTest, AChildStartedByNameRunsWhatItsOwnPathNames) {
  // The environment's last PATH counts, as for the child.
  EXPECT_EQ(LookPathInEnv("tool", {"PATH=" + at("exec"), "HOME=/", "PATH=" + at("late")}).value_or(""),
            at("late/tool"));
  EXPECT_FALSE(LookPathInEnv("tool", {"HOME=/"}));

  ProcessSpec spec;
  spec.program = "tool";
  spec.env = std::vector<std::string>{"PATH=" + at("late") + ":/usr/bin:/bin"};
  auto ran = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->out, "late/tool\n");

  spec.env = std::vector<std::string>{"PATH=" + at("plain")};
  auto missing = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec tool: no such file or directory");

  spec.env = std::vector<std::string>{"PATH=" + at("late")};
  spec.dir = at("none");
  auto noFolder = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Message(), "chdir " + at("none") + ": no such file or directory");
}

}  // namespace
}  // namespace vorlan::base
