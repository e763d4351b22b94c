// The doors a child starts through, and the list of the places that use
// them: a child sees none of the program's credentials and keeps the
// user's own variables, whichever door it came through; and the tree has no
// start of a child outside the doors nor a door call the list misses.
#include "base/spawn_sites.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/child_env.h"
#include "base/kept.h"
#include "base/source_text_testing.h"
#include "base/subprocess.h"
#include "testing/temp_dir.h"

namespace vorlan::base {
namespace {

namespace fs = std::filesystem;

// The credentials the desktop hands the engine, and the user's own
// variables a child must keep, all set in this process for one test.
class CredentialsInEnvironment {
 public:
  // Overwrites the variables of the whole process, so the object must live until the last child of
  // the test has started.
  CredentialsInEnvironment() {
    for (const auto& [name, value] : Credentials()) set(name, value);
    for (const auto& [name, value] : UserOwn()) set(name, value);
  }
  // Puts back each old value; a name that was not set before is removed again, not left as an
  // empty variable.
  ~CredentialsInEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The values are distinctive because the test looks for them anywhere in a child's output, not
  // just under their own names.
  static std::map<std::string, std::string> Credentials() {
    return {{"VORLAN_AUTH_TOKEN", "tok-secret"},           {"VORLAN_AUTH_REFRESH_TOKEN", "refresh-secret"},
            {"VORLAN_AUTH_USER_ID", "user-secret"},        {"VORLAN_AUTH_TEAM_ID", "team-secret"},
            {"VORLAN_AUTH_TEAM_NAME", "team-name-secret"}, {"VORLAN_AUTH_TEAM_SLUG", "team-slug-secret"},
            {"VORLAN_AUTH_EXPIRY", "2031-01-01T00:00:00Z"}};
  }
  // PATH and HOME keep their present values unless unset or empty, since env and sh must still be
  // found. Calling this again while the object lives gives the same values, because the
  // constructor set exactly these.
  static std::map<std::string, std::string> UserOwn() {
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    return {{"PATH", path != nullptr && *path != '\0' ? path : "/usr/bin:/bin"},
            {"HOME", home != nullptr && *home != '\0' ? home : "/tmp"},
            {"LANG", "C.UTF-8"}};
  }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv runs, which may invalidate the pointer getenv
    // returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Holds nullopt for a name that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// `env` output as NAME -> value.
std::map<std::string, std::string> parseEnv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so A=b=c gives A the value b=c; a line without one is passed over.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Reads to end of file, which on a pipe or fifo comes only when every write end is closed. An
// interrupted read is repeated; any other error ends the reading with what came so far.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// StartKept is handed a path here, not a bare name, so env is looked for in its two usual places.
std::string envPrinter() { return fs::exists("/usr/bin/env") ? "/usr/bin/env" : "/bin/env"; }

// What the child started through each door printed as its environment.
Result<std::string> throughRunProcess() {
  // No environment is set in the spec, so the one printed is what RunProcess builds itself.
  ProcessSpec spec;
  spec.program = "env";  // found on the child's PATH
  auto ran = RunProcess(Context::Background(), spec);
  if (!ran) return std::unexpected(ran.error());
  // A program that ran but ended badly is an error too; its output would not be a whole
  // environment.
  if (!ran->Succeeded()) return Fail("env: {}", ran->StatusText());
  return ran->out;
}

Result<std::string> throughStartKept() {
  int p[2];
  // Close-on-exec keeps both ends from slipping into a child by inheritance; a stray copy of the
  // write end would hold off the end of file that readAll waits for.
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  KeptSpec spec;
  spec.path = envPrinter();
  // A keeper door takes the whole environment, so it is built here the way the listed sites must
  // build theirs.
  spec.env = ChildEnvironment();
  spec.stdio[1] = p[1];
  // This process's write end is closed right after the start, whether or not that worked; held
  // open, it would keep readAll waiting forever.
  auto kept = StartKept(spec);
  ::close(p[1]);
  if (!kept) {
    ::close(p[0]);
    return std::unexpected(kept.error());
  }
  std::string out = readAll(p[0]);
  ::close(p[0]);
  // Reaps the keeper so that no zombie stays behind. This comes after the reading, since a child
  // blocked on a full pipe could not end.
  while (::waitpid(kept->keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

Result<std::string> throughStartDetached() {
  // A detached program's output is collected through a fifo, and the directory holding it must
  // last until the reading is done.
  const vorlan::testing::TempDir dir("spawn-sites");
  const std::string fifo = dir / "env";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return Fail(Error::FromErrno(errno, "mkfifo"));
  // The argument after the script becomes $0, so the path needs no quoting inside the script; exec
  // then replaces the shell with env.
  auto started = StartDetached({.program = "sh", .args = {"-c", "exec env > \"$0\"", fifo}});
  std::string out;
  if (started) {
    // Opening waits for the program to open its end; reading ends with it.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    // If the open fails the text stays empty, and the test then reports the user's variables as
    // dropped.
    if (fd >= 0) {
      out = readAll(fd);
      ::close(fd);
    }
  }
  if (!started) return std::unexpected(started.error());
  return out;
}

TEST(SpawnSites, AChildOfEveryDoorSeesNoCredentialAndKeepsTheUsersVariables) {
  CredentialsInEnvironment env;
  const std::pair<const char*, std::function<Result<std::string>()>> doors[] = {
      {"RunProcess", throughRunProcess},
      {"StartKept", throughStartKept},
      {"StartDetached", throughStartDetached},
  };
  for (const auto& [door, start] : doors) {
    auto printed = start();
    ASSERT_TRUE(printed) << door << ": " << printed.error().Message();
    const auto seen = parseEnv(*printed);
    for (const auto& [name, value] : CredentialsInEnvironment::Credentials()) {
      EXPECT_FALSE(seen.contains(name)) << door << " passed " << name;
      // Searching the whole output for the value also finds a credential passed on under another
      // name.
      EXPECT_EQ(printed->find(value), std::string::npos) << door << " passed the value of " << name;
    }
    for (const auto& [name, value] : CredentialsInEnvironment::UserOwn()) {
      auto it = seen.find(name);
      ASSERT_NE(it, seen.end()) << door << " dropped " << name;
      EXPECT_EQ(it->second, value) << door << " changed " << name;
    }
  }
}

// ---- the source scan ----

fs::path sourceRoot() { return fs::path(VORLAN_TEST_SOURCE_DIR).parent_path(); }


struct Scanned {
  // A set, so several calls of one door in a file count once, as in the table.
  std::set<std::pair<std::string, std::string>> doorCalls;  // (file, door)
  std::vector<std::string> rawStarts;                       // "file: call"
};

// Walks the tree and gathers two things from the C and C++ files that are not tests' own: direct
// starts of a child and calls of the doors.
Scanned scanTree() {
  // The doors themselves start children in this package's runner files.
  const std::set<std::string> runnerFiles = {"base/subprocess.cc", "base/kept.cc", "base/keeper.cc"};
  // The character before the name may not be a word character, '.' or '>', so my_fork(, x.system(
  // and p->clone( do not match while ::fork( does. Group 2 is the call's name.
  const std::regex raw(
      R"((^|[^\w.>])(?:::)?(fork|vfork|clone|clone3|posix_spawnp?|exec[lv]p?e?|popen|system|forkpty)\s*\()");
  // Only calls written with base:: count, so code inside this package must also spell the
  // qualifier to be seen.
  const std::regex door(R"(\bbase::(RunProcess|StartKept|ForkKeeper|StartDetached)\s*\()");
  Scanned out;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot())) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), sourceRoot());
    const std::string ext = rel.extension().string();
    if (ext != ".cc" && ext != ".h" && ext != ".cpp" && ext != ".c") continue;
    if (testing::TestOnlyFile(rel)) continue;  // tests start what they like
    std::ifstream in(entry.path());
    std::stringstream buf;
    buf << in.rdbuf();
    // With comments and literals blanked, a "system(" in a message or a comment is not taken for a
    // call.
    const std::string code = testing::CodeOnly(buf.str());
    const std::string file = rel.generic_string();
    // The runner files are excused from the search for direct starts only; their door calls are
    // still collected.
    if (!runnerFiles.contains(file)) {
      for (std::sregex_iterator it(code.begin(), code.end(), raw), end; it != end; ++it) {
        out.rawStarts.push_back(file + ": " + (*it)[2].str());
      }
    }
    for (std::sregex_iterator it(code.begin(), code.end(), door), end; it != end; ++it) {
      out.doorCalls.emplace(file, (*it)[1].str());
    }
  }
  return out;
}

TEST(SpawnSites, EveryStartOfAChildGoesThroughADoorAndIsListed) {
  const Scanned tree = scanTree();
  // Without this, a wrong source root would show up as every row of the table being out of date.
  ASSERT_FALSE(tree.doorCalls.empty()) << "no source found under " << sourceRoot();
  for (const std::string& start : tree.rawStarts) ADD_FAILURE() << "a child started outside the runner: " << start;

  std::set<std::pair<std::string, std::string>> listed;
  for (const SpawnSite& site : SpawnSites()) listed.emplace(site.file, site.door);
  // Checked both ways: a call missing from the table fails here, and a row whose call is gone
  // fails in the next loop.
  for (const auto& [file, door] : tree.doorCalls) {
    EXPECT_TRUE(listed.contains({file, door})) << file << " calls base::" << door << " but is not in spawn_sites.cc";
  }
  for (const auto& [file, door] : listed) {
    EXPECT_TRUE(tree.doorCalls.contains({file, door})) << "spawn_sites.cc lists " << file << " for " << door
                                                       << ", which it no longer calls";
  }
}

// Covers the rows whose environment is built outside the door: the named file must exist and call
// ChildEnvironment in its code, not just mention it in a comment.
TEST(SpawnSites, AWholeEnvironmentHandedToADoorIsBuiltFromTheChildEnvironment) {
  for (const SpawnSite& site : SpawnSites()) {
    const bool keeperDoor = site.door == "StartKept" || site.door == "ForkKeeper";
    if (keeperDoor) EXPECT_FALSE(site.env_from.empty()) << site.file << ": a keeper door takes a whole environment";
    // Empty means that the door builds the environment itself, so there is no file to look into.
    if (site.env_from.empty()) continue;
    std::ifstream in(sourceRoot() / site.env_from);
    ASSERT_TRUE(in) << site.env_from;
    std::stringstream buf;
    buf << in.rdbuf();
    EXPECT_NE(testing::CodeOnly(buf.str()).find("ChildEnvironment("), std::string::npos)
        << site.file << ": its environment comes from " << site.env_from << ", which does not build it with ChildEnvironment";
  }
}

}  // namespace
}  // namespace vorlan::base
