// Billing usage against a loopback account service, onboarding, external
// links through a recording launcher first on PATH, the quick-prompt
// shortcut rules and the developer build's split-pane trace (run in a copy
// of this test program named like the developer build).
#include <gtest/gtest.h>
#include <cstring>
#include <sys/file.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/records/desktop_ops.h"
#include "desktop/app/settings_test_support.h"
#include "http/records.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Read as binary, since launch records contain NUL bytes. A file that cannot be opened gives an
// empty string.
std::string OpsRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The call results emitted for op, in order.
std::vector<nlohmann::json> OpsCallResults(shell::RecordingShell& sh, const std::string& op) {
  std::vector<nlohmann::json> out;
  for (const auto& e : sh.Events()) {
    // The call_id is the operation's name; events without one count as "" and are passed over.
    if (e.payload.value("call_id", "") == op) out.push_back(e.payload);
  }
  return out;
}

class BillingRig : public SettingsRig {
 protected:
  void SetUp() override {
    SettingsRig::SetUp();
    ASSERT_TRUE(account_.Start());
    // The service's address exists only after Start. GetTeamBillingUsage prefers this configured
    // base address to the default one, which keeps the requests on the loopback service.
    SettingsWriteFile(ConfigPath(), "[api]\nbase_url = \"" + account_.url() + "\"\n");
  }
  testing::HttpServer account_;
};

// Used both as the service's reply and as the expected result, so a field lost, renamed or changed
// on the way shows up as a difference.
const nlohmann::json kBillingUsage = {{"tokenBillingEnabled", true},
                               {"standardTokens", 1000000},
                               {"purchasedTokens", 250000},
                               {"totalAvailableTokens", 1250000},
                               {"usedTokens", 4321},
                               {"billingPeriodStartsAt", "2026-12-01T00:00:00Z"},
                               {"billingPeriodResetsAt", "2027-01-01T00:00:00Z"},
                               {"canInference", true},
                               {"cachedAt", "2026-12-16T10:00:00Z"}};

TEST_F(BillingRig, TheTeamsUsagePassesThroughUnchanged) {
  ::setenv("VORLAN_AUTH_TOKEN", "tok-1", 1);
  ::setenv("VORLAN_AUTH_TEAM_ID", " team-1 ", 1);
  // The team ID in the environment is padded, and the route is not: the request only matches if
  // the ID was trimmed.
  account_.Route("GET", "/teams/team-1/billing/usage").Always(testing::Reply::Json(200, kBillingUsage));
  auto got = app_->GetTeamBillingUsage();
  ASSERT_TRUE(got) << got.error().Message();
  // Two separate checks: got says whether the call succeeded, *got is the pointer inside, which is
  // null when there is no team or token.
  ASSERT_TRUE(*got);
  // Compared as parsed values, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(ToJSON(**got).dump()), kBillingUsage);
  auto reqs = account_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  auto results = OpsCallResults(*shell_, "GetTeamBillingUsage");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"], kBillingUsage);
  EXPECT_FALSE(results[0].contains("error"));
}

TEST_F(BillingRig, AnExpiredTokenIsRefreshedFirst) {
  ::setenv("VORLAN_AUTH_TOKEN", "tok-old", 1);
  ::setenv("VORLAN_AUTH_REFRESH_TOKEN", "refresh-1", 1);
  ::setenv("VORLAN_AUTH_EXPIRY", "2020-01-01T00:00:00Z", 1);
  ::setenv("VORLAN_AUTH_TEAM_ID", "team-1", 1);
  // The expiry set above lies in the past, so the token has to be exchanged here before it is
  // used.
  account_.Route("POST", "/auth/cli-refresh")
      .Always(testing::Reply::Json(200, {{"token", "tok-fresh"}, {"refresh_token", "refresh-2"}, {"expires_in", 3600}}));
  account_.Route("GET", "/teams/team-1/billing/usage").Always(testing::Reply::Json(200, kBillingUsage));
  auto got = app_->GetTeamBillingUsage();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  auto reqs = account_.Requests();
  // The refresh comes first and the usage request second, so the second one must carry the new
  // token.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-fresh");
}

TEST_F(BillingRig, NoTeamGivesNothingAndAServiceErrorIsReturned) {
  ::setenv("VORLAN_AUTH_TOKEN", "tok-1", 1);
  // A token without a team is no error: the call succeeds with a null pointer and asks the service
  // nothing.
  auto none = app_->GetTeamBillingUsage();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(account_.Requests().empty());
  auto results = OpsCallResults(*shell_, "GetTeamBillingUsage");
  ASSERT_EQ(results.size(), 1u);
  // The key has to be present with a null value, which differs from a result that was left out.
  EXPECT_TRUE(results[0].contains("result"));
  EXPECT_TRUE(results[0]["result"].is_null());
  EXPECT_FALSE(results[0].contains("error"));

  ::setenv("VORLAN_AUTH_TEAM_ID", "team-1", 1);
  account_.Route("GET", "/teams/team-1/billing/usage")
      .Always(testing::Reply::Json(403, {{"error", "not a member"}}));
  // The team was added to the environment between the two calls, so the same application object
  // has to resolve the sign-in again.
  auto denied = app_->GetTeamBillingUsage();
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().Message().find("403"), std::string::npos) << denied.error().Message();
  results = OpsCallResults(*shell_, "GetTeamBillingUsage");
  // The first call's result is still in the list, so the refusal is the second entry.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["error"], denied.error().Message());
}

// NeedsOnboarding is the stored flag turned round. Resetting writes false and does not remove the
// key, so both directions can be checked in the saved settings.
TEST_F(SettingsRig, OnboardingRoundTripIsSaved) {
  EXPECT_TRUE(app_->NeedsOnboarding());
  ASSERT_TRUE(app_->CompleteOnboarding());
  EXPECT_FALSE(app_->NeedsOnboarding());
  EXPECT_EQ(SavedSettings()["onboarding_completed"], true);
  Restart();
  EXPECT_FALSE(app_->NeedsOnboarding()) << "read back from settings.json";
  ASSERT_TRUE(app_->ResetOnboarding());
  EXPECT_TRUE(app_->NeedsOnboarding());
  EXPECT_EQ(SavedSettings()["onboarding_completed"], false);
}

// A launcher first on PATH that writes its arguments, NUL-separated, to a
// file of its own per launch.
class LinkRig : public SettingsRig {
 protected:
  void SetUp() override {
    SettingsRig::SetUp();
    bin_ = home_.Dir() + "/bin";
    record_ = home_.Dir() + "/launched";
    fs::create_directories(bin_);
    fs::create_directories(record_);
    // The name makes a search of PATH find this script. It writes to a .tmp file and renames it to
    // .args when complete, so a reader never meets half a record, and the shell's process ID in
    // the name keeps launches apart. The program's own name is written first.
    SettingsWriteFile(bin_ + "/xdg-open",
                      "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record_ +
                          "'/$$.tmp && mv '" + record_ + "'/$$.tmp '" + record_ + "'/$$.args\n");
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    // The old value is kept behind the new folder because the script itself needs mv from it.
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // The base rig is taken down only after PATH is back, so nothing there can find the recording
    // launcher.
    SettingsRig::TearDown();
  }
  // Each launch's arguments after the program's name.
  std::vector<std::vector<std::string>> Launches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(record_)) {
      // Passes over the .tmp files of launches that are still writing.
      if (e.path().extension() != ".args") continue;
      const std::string text = OpsRead(e.path());
      std::vector<std::string> args;
      size_t start = 0;
      // Each argument ends in a NUL, the last one included, so two arguments give two entries and
      // no empty third. An empty argument would be kept as an empty entry.
      while (start < text.size()) {
        size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      if (!args.empty()) args.erase(args.begin());
      out.push_back(args);
    }
    // Neither the folder's listing nor the launchers' finishing has a set order, so the records
    // are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::vector<std::string>> WaitLaunches(size_t n) {
    // The launcher is a program of its own and may finish after the call that started it, so its
    // records are polled for.
    vorlan::testing::Eventually([&] { return Launches().size() >= n; });
    return Launches();
  }
  std::string bin_, record_, saved_path_;
};

TEST_F(LinkRig, OnlyWebAndMailAddressesReachTheLauncher) {
  struct Case {
    std::string address;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"file:///etc/passwd", false}, {"-x", false},           {"javascript:alert(1)", false},
      {"vorlan://app", false},       {"https://", false},     {"http:///path", false},
      {"https://@/x", false},        {"mailto", false},       {"ftp://x.test/f", false},
      {" https://x.test/a ", true},  {"MAILTO:a@b", true},    {"HTTP://Host.test:8080/p?q=1 2", true},
  };
  size_t opened = 0;
  for (const auto& c : cases) {
    auto r = app_->OpenExternalURL(c.address);
    if (c.opens) {
      ++opened;
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(r) << c.address << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().Message(), "refusing to open " + base::GoQuote(base::TrimSpace(c.address)) +
                                         ": only http, https and mailto links are opened");
    }
  }
  // A blank address succeeds without launching anything, yet it emits a call result like the
  // others, hence the extra one counted below.
  EXPECT_TRUE(app_->OpenExternalURL("   "));
  auto launches = WaitLaunches(opened);
  // The expected number has arrived by now; the pause gives an unwanted extra launch time to show
  // up as well.
  std::this_thread::sleep_for(200ms);
  launches = Launches();
  // Sorted by bytes, capitals come before small letters. Each address arrives trimmed but
  // otherwise untouched, and the one with a blank inside is still a single argument.
  EXPECT_EQ(launches, (std::vector<std::vector<std::string>>{
                          {"HTTP://Host.test:8080/p?q=1 2"}, {"MAILTO:a@b"}, {"https://x.test/a"}}));
  auto results = OpsCallResults(*shell_, "OpenExternalURL");
  ASSERT_EQ(results.size(), cases.size() + 1);
  // Calls and results are in the same order, so the index pairs each result with its case.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(results[i]["result"].is_null());
    EXPECT_EQ(results[i].contains("error"), !cases[i].opens) << cases[i].address;
  }
  EXPECT_FALSE(results.back().contains("error"));
}

TEST_F(LinkRig, ALongRefusedAddressIsCutInTheError) {
  auto r = app_->OpenExternalURL("file:///" + std::string(5000, 'a'));
  ASSERT_FALSE(r);
  // The address is cut to 200 bytes; with the ellipsis, the quotes and the fixed wording the
  // message comes to about 270.
  EXPECT_LT(r.error().Message().size(), 400u);
}

TEST(QuickPromptShortcut, ParseAndNormalise) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;  // empty: does not parse
    std::string normal;
  };
  // The text is split at each plus, the parts are trimmed and empty ones dropped, and at least two
  // must remain: " + K + " leaves only K and fails. A shortcut that parses keeps its own spelling
  // apart from outer blanks, so "Alt++Space" stays as it is; one that fails is replaced by the
  // default.
  for (const auto& c : std::vector<Case>{
           {" Ctrl + K ", {"Ctrl", "K"}, "Ctrl + K"},
           {"Cmd+Shift+[", {"Cmd", "Shift", "["}, "Cmd+Shift+["},
           {"Alt++Space", {"Alt", "Space"}, "Alt++Space"},
           {"K", {}, "Ctrl+Shift+["},
           {"+", {}, "Ctrl+Shift+["},
           {" + K + ", {}, "Ctrl+Shift+["},
           {"", {}, "Ctrl+Shift+["},
       }) {
    auto parsed = parseQuickPromptShortcut(c.text);
    if (c.parts.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().Message(), "shortcut must include modifiers and a key");
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, c.parts);
    }
    EXPECT_EQ(normalizeQuickPromptShortcut(c.text), c.normal) << c.text;
  }
}

TEST_F(SettingsRig, TheQuickPromptReloadIsTraced) {
  std::vector<std::string> steps;
  app_->lifecycleTrace = [&](std::string_view s) { steps.emplace_back(s); };
  ASSERT_TRUE(app_->reloadQuickPromptHotkey());
  // On Linux the reload registers no hotkey, so besides the result this trace step is all there is
  // to check.
  EXPECT_EQ(steps, std::vector<std::string>{"reloadQuickPromptHotkey"});
}

TEST(SplitPaneTrace, TheDeveloperBuildsNameTurnsItOn) {
  // Only the file name counts, cut at its last dot and compared in any letter case. "Kalvest.1234"
  // becomes "Kalvest" and matches; "Kalvest.tar.gz" becomes "Kalvest.tar" and does not.
  for (const auto& [path, on] : std::vector<std::pair<std::string, bool>>{{"/opt/x/Kalvest", true},
                                                                         {"kalvest", true},
                                                                         {"/a/KALVEST.exe", true},
                                                                         {"Kalvest.1234", true},
                                                                         {"/a/Kalvest.tar.gz", false},
                                                                         {"/a/Kalvest2", false},
                                                                         {"/Kalvest/vorlan", false},
                                                                         {"vorlan_desktop_app_test", false},
                                                                         {"", false}}) {
    EXPECT_EQ(isSplitPaneDebugExecutable(path), on) << path;
  }
  // The answer is worked out once per process and kept, so the other answer can only be tested in
  // a child program with another name.
  EXPECT_FALSE(splitPaneDebugLoggingEnabled()) << "this program is no developer build";
}

// Runs in the child programs started below (disabled in the program's own
// run): two front-end lines and one from the prompt path's seam.
TEST(SplitPaneChild, DISABLED_WritesItsLines) {
  auto app = NewApp({});
  // The same text twice, as repeated lines must each be written.
  app->DebugLogFromFrontend("hi");
  app->DebugLogFromFrontend("hi");
  app->splitPaneLog("from the prompt path");
}

// Runs the child test alone in the given program and returns its exit code, or -1 if a signal
// ended it. The test is disabled, so without the flag that runs such tests the child would write
// nothing and still exit with 0. If the program cannot be started, the child leaves with 127 and
// never returns into this process's test run.
int RunSplitPaneChild(const std::string& program) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A shard's index would leave the child another share of the cases.
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    // Only the standard output is dropped, which keeps the child's test report out of this one;
    // its error output stays visible.
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::execl(program.c_str(), program.c_str(), "--gtest_filter=SplitPaneChild.*", "--gtest_also_run_disabled_tests",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One test, so its steps on the shared trace file never run at once; the
// file's folder is the user's, so the test also holds a lock that keeps the
// same test of another build folder on this machine out meanwhile.
TEST(SplitPaneTrace, OnlyTheDeveloperBuildWrites) {
  // The file is opened by the member's initialiser, before the constructor takes the lock, and
  // closing it releases the lock. The descriptor closes on exec, so a child program cannot go on
  // holding the lock.
  struct MachineLock {
    int fd = ::open(fmt::format("/tmp/vorlan-split-pane-test-{}.lock", ::geteuid()).c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    MachineLock() {
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~MachineLock() {
      if (fd >= 0) ::close(fd);
    }
  } machine_lock;
  // Checked here because a constructor cannot use a fatal assertion. Being declared first, the
  // lock is also released last, after the linked program has been removed.
  ASSERT_GE(machine_lock.fd, 0) << std::strerror(errno);
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // Cut at its last dot this name is "Kalvest", which turns the trace on, and the process ID keeps
  // it from clashing with another run's.
  const fs::path dev = exe.parent_path() / fmt::format("Kalvest.{}", ::getpid());
  std::error_code ec;
  // A symbolic link would not do, since /proc/self/exe would then show the ordinary program's
  // name. Where a hard link is impossible, a copy serves as well.
  fs::create_hard_link(exe, dev, ec);
  if (ec) fs::copy_file(exe, dev, fs::copy_options::overwrite_existing);
  // Removes the program even when an assertion leaves the test early; taking an error code keeps
  // the destructor from throwing.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove_dev{dev};
  // Folder and file name have to agree with the ones the trace is written to.
  const std::string dir = "/tmp/vorlan-" + std::to_string(::geteuid());
  const std::string log = dir + "/vorlan-split-pane-debug.log";
  // The trace is appended to, so lines from an earlier run would upset the count of three.
  fs::remove(log, ec);

  ASSERT_EQ(RunSplitPaneChild(dev.string()), 0);
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link there would not pass for the file it points
  // to.
  ASSERT_EQ(::lstat(log.c_str(), &st), 0) << log;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dst {};
  ASSERT_EQ(::stat(dir.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  std::istringstream lines(OpsRead(log));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << OpsRead(log);
  // Hours, minutes, seconds and three digits of milliseconds, then a blank; the group captures the
  // message alone.
  const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d{3} (.*)$)");
  std::vector<std::string> messages;
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, stamp)) << l;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"[frontend] hi", "[frontend] hi", "from the prompt path"}));

  // A symbolic link planted at the name is not followed.
  fs::remove(log);
  const std::string target = dir + fmt::format("/split-pane-target.{}", ::getpid());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // child runs.
  std::ofstream(target) << "keep";
  fs::create_symlink(target, log);
  // The child still succeeds: when the trace cannot be opened, its lines are dropped without an
  // error.
  ASSERT_EQ(RunSplitPaneChild(dev.string()), 0);
  EXPECT_EQ(OpsRead(target), "keep");
  // The link must still be there too, neither replaced by a file nor written through.
  EXPECT_TRUE(fs::is_symlink(log));
  // With the name free again, a file found there at the end could only come from the last child.
  fs::remove(log);
  fs::remove(target);

  // The ordinary program writes nothing.
  ASSERT_EQ(RunSplitPaneChild(exe.string()), 0);
  // That child ran the same test with the same calls; only the program's name differed, so the
  // name alone decides.
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace vorlan::desktop::app
