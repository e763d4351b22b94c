#include "desktop/updates/updates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/task_group.h"
#include "desktop/updates/update_install.h"
#include "http/transport/transport.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::updates {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

TEST(DesktopVersionRules, OfferWithinOneChannel) {
  struct Case {
    const char* current;
    const char* latest;
    bool flag;
    bool want;
  };
  // Where both versions parse, several rows set the flag against the expected result to show that
  // it is ignored. Where the latest does not parse, through a beta suffix, an overflow, an empty
  // text or a missing number, the result equals the flag.
  const Case cases[] = {
      {"0.0.15", "0.0.16", false, true},
      {"0.0.15", "0.0.15", true, false},
      {"0.0.15", "0.1.0-alpha.3", true, false},
      {"0.0.15", "0.1.0-alpha.3", false, false},
      {"1.2.3-alpha.2", "1.2.3-alpha-10", false, true},
      {"1.2.3-alpha.2", "1.2.3", true, false},
      {"alpha5", "alpha.6", false, true},
      {"v1.2.2", "1.2.3", false, true},
      {"1.2.3", "v1.2.3", true, false},
      {"0.0.15", "1.2.3-beta.1", true, true},
      {"0.0.15", "1.2.3-beta.1", false, false},
      {"0.0.15", "99999999999999999999.0.0", true, true},
      {"0.0.15", "99999999999999999999.0.0", false, false},
      {"0.0.15", "1.2.3-alpha.99999999999999999999", false, false},
      {"0.0.15", "", true, true},
      {"0.0.15", "1.2", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveDesktopShouldUpdate(c.current, c.latest, c.flag), c.want)
        << c.current << " -> " << c.latest << " flag " << c.flag;
  }
  // With the channel test left out, the stable version would rank above its own alpha and this
  // would be 1.
  EXPECT_EQ(compareDesktopVersions("1.2.3", "1.2.3-alpha.1"), std::nullopt);
  // Letter case and the separator do not matter: both parse as 0.0.0, with alpha 2 against alpha
  // 1.
  EXPECT_EQ(compareDesktopVersions("ALPHA-2", "alpha1"), 1);
  EXPECT_FALSE(parseComparableDesktopVersion("V1.2.3"));  // only a lower-case v is dropped
}

constexpr const char* kVersion = "0.0.15";

// An updater whose events and log lines are recorded, with a folder of its
// own.
class UpdateFixture : public ::testing::Test {
 protected:
  struct Event {
    std::string name;
    base::OrderedJson payload;
  };
  struct LogLine {
    std::string level, message;
  };

  void SetUp() override {
    ::setenv("HOME", base_.c_str(), 1);
    ::setenv("TMPDIR", base_.c_str(), 1);
    // The file to be replaced lies in the test's own folder, so that no test can touch the running
    // test program.
    fs::create_directories(base_ / "bin");
    exe_ = base_ / "bin" / "vorlan-desktop";
    std::ofstream(exe_) << "old";
    UpdateHost host;
    host.version = kVersion;
    // Read afresh at each check, so a test can set or change the server after the updater is
    // built; unset means a blank address.
    host.baseURL = [this] { return baseURL_ ? baseURL_() : std::string(); };
    host.emit = [this](const std::string& name, const base::OrderedJson& payload) {
      // Events arrive from the test's thread, from tasks and from the ticker's thread.
      std::lock_guard lock(mu_);
      events_.push_back({name, payload});
    };
    host.log = [this](std::string_view level, const std::string& message) {
      std::lock_guard lock(mu_);
      logs_.push_back({std::string(level), message});
    };
    host.go = [this](std::function<void()> fn) { tasks_.Go(std::move(fn)); };
    // Sleeping through the task group lets TearDown cut a pending start-up delay short.
    host.sleep = [this](base::Duration d) { return tasks_.Sleep(d); };
    // Quitting must not end the test process.
    host.quit = [] {};
    updater_ = std::make_unique<Updater>(std::move(host));
    updater_->executablePath = [this]() -> base::Result<std::string> { return exe_.string(); };
  }
  void TearDown() override {
    // The tasks hold a pointer to the updater, so they have to be joined before it is destroyed.
    tasks_.StopAndJoin();
    updater_.reset();
    // The extra roots are not part of the fixture and would carry over into the next test, where
    // an unknown certificate has to be refused.
    http::transport::SetExtraRootCAs("");
    ::unsetenv("TMPDIR");
  }
  // Returns a copy, so that a test can walk it while other threads go on appending.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<LogLine> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Rebuilds the records from the event payloads. The message falls back to empty because the
  // payload omits it then; Level is not read back.
  std::vector<UpdateProgress> Progress() {
    std::vector<UpdateProgress> out;
    for (const auto& e : Events()) {
      if (e.name != "app:update-progress") continue;
      UpdateProgress p;
      p.Phase = e.payload.value("phase", "");
      p.Downloaded = e.payload.value("downloaded", int64_t{0});
      p.Total = e.payload.value("total", int64_t{0});
      p.Percentage = e.payload.value("percentage", 0.0);
      p.Message = e.payload.value("message", "");
      out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.name);
    return out;
  }
  // A ZIP made with the zip tool from files under a folder.
  std::string Zip(const std::map<std::string, std::string>& files) {
    // Folder and archive share a number, raised on the next line: the first call uses zipsrc0 and
    // a0.zip.
    const fs::path src = base_ / ("zipsrc" + std::to_string(zips_));
    const fs::path out = base_ / ("a" + std::to_string(zips_++) + ".zip");
    for (const auto& [name, text] : files) {
      fs::create_directories((src / name).parent_path());
      std::ofstream(src / name) << text;
    }
    // Zipping from inside the folder keeps the entry names relative to it, and the archive is
    // written outside so that it does not take itself in.
    const std::string cmd = "cd '" + src.string() + "' && zip -qr '" + out.string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Offers url through a check against server.
  void Offer(HttpServer& server, const std::string& url) {
    // Queues one answer, which the check below uses up.
    server.Route("GET", "/desktop/latest")
        .Push(Reply::Json(200, {{"latest", "0.0.16"}, {"should_update", true}, {"download_url", url}}));
    // Holds the server by reference beyond this call, so no check may run once the test's server
    // is gone.
    baseURL_ = [&server] { return server.url(); };
    auto r = updater_->CheckForUpdate();
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->ShouldUpdate);
  }
  // Lists leftover temporary files directly in the executable's folder, without going into
  // subfolders.
  std::vector<fs::path> TempFiles() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(base_ / "bin")) {
      if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path());
    }
    return out;
  }

  // Must stay ahead of base_, which is initialised from it; members are built in the order of
  // declaration.
  testing::TempDir tmp_{"update"};
  const fs::path base_ = tmp_.Path();
  fs::path exe_;
  // The account service's address the checks ask (none when unset).
  std::function<std::string()> baseURL_;
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
  std::vector<LogLine> logs_;  // guarded by mu_
  base::TaskGroup tasks_;
  std::unique_ptr<Updater> updater_;
  int zips_ = 0;
};

TEST_F(UpdateFixture, ABlankBaseAsksNothingAndTheManualCheckReportsItsResult) {
  // Spaces alone count as blank, since the address is trimmed first.
  baseURL_ = [] { return "  "; };
  auto r = updater_->CheckForUpdate();
  ASSERT_TRUE(r);
  // The exact text fixes the order of the keys and the absence of download_url.
  EXPECT_EQ(r->ToJSON().dump(), R"({"current_version":"0.0.15","latest_version":"","should_update":false})");

  HttpServer server;
  ASSERT_TRUE(server.Start());
  // The flag asks for an update, but the latest version equals the running one, so the version
  // rule wins and the result is "up to date".
  server.Route("GET", "/desktop/latest").Push(Reply::Json(200, {{"latest", "0.0.15"}, {"should_update", true}}));
  baseURL_ = [&server] { return server.url(); };
  updater_->TriggerManualCheck();
  // The result comes from a task, so the test polls; the started event alone would make one.
  vorlan::testing::Eventually([&] { return EventNames().size() >= 2; });
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"app:update-check-started", "app:update-up-to-date"}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Query("version"), "0.0.15");
  EXPECT_EQ(reqs[0].Query("os"), "linux");

  server.Route("GET", "/desktop/latest").Push(Reply::Status(503));
  updater_->TriggerManualCheck();
  // The names accumulate over both checks: two from the first, then started and error, which puts
  // the error at index 3.
  vorlan::testing::Eventually([&] { return EventNames().size() >= 4; });
  ASSERT_EQ(EventNames().size(), 4u);
  EXPECT_EQ(EventNames()[3], "app:update-check-error");
  // The words appear twice because CheckForUpdate wraps the client's error, whose own text begins
  // the same way.
  EXPECT_EQ(Events()[3].payload.dump(),
            R"({"error":"update check failed: update check failed with status 503"})");
}

TEST_F(UpdateFixture, ScheduledChecksAnnounceAnUpdateAndOnlyLogFailures) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  auto latest = server.Route("GET", "/desktop/latest");
  // Answers the first request only. The flag is false, yet 0.0.16 is newer than 0.0.15, so the
  // update is announced.
  latest.Push(Reply::Json(200, {{"latest", "0.0.16"}, {"should_update", false}, {"download_url", "https://h/u.zip"}}));
  latest.Always(Reply::Status(500));
  baseURL_ = [&server] { return server.url(); };
  updater_->startupDelay = std::chrono::milliseconds(20);
  updater_->periodicInterval = std::chrono::milliseconds(50);
  updater_->RunStartupCheck();
  updater_->StartPeriodicCheck();
  // Three requests mean one good answer and two failures, which is why a single event is expected
  // below.
  ASSERT_TRUE(server.WaitForRequests(3, std::chrono::seconds(5)));
  updater_->StopPeriodicCheck();
  const size_t asked = server.Requests().size();
  // 200 ms would cover four periods of 50 ms, so a ticker still running would show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Requests().size(), asked);  // stopped
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "app:update-available");
  EXPECT_EQ(events[0].payload.value("download_url", ""), "https://h/u.zip");
  bool announced = false, failed = false;
  for (const auto& l : Logs()) {
    // Either check may be the first to ask and get the good answer, so both wordings are accepted.
    announced |= l.message == "update available: 0.0.15 → 0.0.16" || l.message == "periodic check: update available 0.0.15 → 0.0.16";
    failed |= l.message.starts_with("periodic update check failed: ") || l.message.starts_with("startup update check failed: ");
  }
  EXPECT_TRUE(announced);
  EXPECT_TRUE(failed);
}

TEST_F(UpdateFixture, AnOfferedHttpsArchiveIsStagedWithProgress) {
  HttpServer server(HttpServer::Options{.tls = true});
  ASSERT_TRUE(server.Start());
  // Without this root, both the check and the download would fail on the server's certificate.
  http::transport::SetExtraRootCAs(server.ca_pem());
  // The executable two folders down, its name in capitals.
  const std::string zip = Zip({{"pkg/bin/VORLAN-DESKTOP", "new"}, {"README", "x"}});
  server.Route("GET", "/u.zip").Push(Reply().WithBody(zip).WithHeader("Content-Type", "application/zip"));
  const std::string url = server.url() + "/u.zip";
  Offer(server, url);
  auto r = updater_->PerformUpdate(url);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "Update staged. Please restart the application to apply it.");
  auto p = Progress();
  // At least the starting report, one of downloading, then installing and complete. How many
  // downloading reports there are depends on timing, so the later ones are addressed from the end.
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p.front().Message, "Starting desktop update download.");
  EXPECT_EQ(p.front().Total, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(p[1].Phase, "downloading");
  EXPECT_EQ(p[p.size() - 2].Phase, "installing");
  EXPECT_EQ(p.back().Phase, "complete");
  auto staged = updater_->Staged();
  ASSERT_TRUE(staged);
  // The target is the resolved path, with any symbolic links in the temporary folder's path
  // followed.
  EXPECT_EQ(staged->targetPath, fs::canonical(exe_).string());
  // The name is matched without regard to case, but the file keeps the archive's spelling.
  EXPECT_EQ(fs::path(staged->stagedPath).filename(), "VORLAN-DESKTOP");
  EXPECT_TRUE(TempFiles().empty());
  // The last request is the download itself; it names the program and its version and carries no
  // credentials.
  const auto req = server.Requests().back();
  EXPECT_EQ(req.Header("User-Agent"), "Vorlan Desktop/0.0.15 (linux)");
  EXPECT_EQ(req.Header("Authorization"), "");
}

TEST_F(UpdateFixture, AddressesOutsideThePolicyAreRefusedBeforeAnyRequest) {
  HttpServer tls(HttpServer::Options{.tls = true});
  ASSERT_TRUE(tls.Start());
  http::transport::SetExtraRootCAs(tls.ca_pem());
  HttpServer plain;
  ASSERT_TRUE(plain.Start());
  plain.Route("GET", "/u.zip").Always(Reply().WithBody("zip"));
  // An https address that passes the first test and then leads to plain http, so the rule has to
  // hold for each hop.
  tls.Route("GET", "/redirect.zip").Always(Reply::Status(302).WithHeader("Location", plain.url() + "/u.zip"));
  struct Case {
    std::string url;
    std::string want;
  };
#ifdef VORLAN_UPDATE_ALLOW_LOOPBACK_HTTP
  const bool loopback_http = true;
#else
  const bool loopback_http = false;
#endif
  // These are refused in either build: a loopback host excuses http only, not ftp or file, and
  // https does not help an address that was not offered.
  std::vector<Case> cases = {
      {"http://example.test/u.zip", "download URL must use https"},
      {"ftp://127.0.0.1/u.zip", "download URL must use https"},
      {"file:///etc/passwd.zip", "download URL must use https"},
      {tls.url() + "/other.zip", "download URL was not offered by the update check"},
  };
  // A build that allows loopback http would accept both of these, so they are tested only without
  // it.
  if (!loopback_http) {
    cases.push_back({plain.url() + "/u.zip", "download URL must use https"});
    cases.push_back({tls.url() + "/redirect.zip", "download URL must use https"});
  }
  for (const auto& c : cases) {
    // Events pile up over the cases; the loop below looks only at those added from here on.
    const size_t before = Events().size();
    // Every other case offers the very address it downloads, so its refusal comes from the https
    // rule and not from a missing offer.
    Offer(tls, c.url == tls.url() + "/other.zip" ? tls.url() + "/offered.zip" : c.url);
    const size_t plain_before = plain.Requests().size();
    auto r = updater_->PerformUpdate(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.want) << c.url;
    // The redirect's target must not be contacted either, not merely have its answer dropped.
    EXPECT_EQ(plain.Requests().size(), plain_before) << c.url;
    int errors = 0;
    for (size_t i = before; i < Events().size(); ++i) {
      if (Events()[i].name == "app:update-progress") {
        // A refusal yields one error report and no "downloading" before it, even for the redirect.
        EXPECT_EQ(Events()[i].payload.value("phase", ""), "error");
        ++errors;
      }
    }
    EXPECT_EQ(errors, 1) << c.url;
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(UpdateFixture, AnUnannouncedLengthReportsTotalMinusOne) {
  HttpServer tls(HttpServer::Options{.tls = true});
  ASSERT_TRUE(tls.Start());
  http::transport::SetExtraRootCAs(tls.ca_pem());
  tls.Route("GET", "/bulk.zip").Always(Reply::Bulk(8 << 20, 1 << 16));  // chunked, not an archive
  const std::string url = tls.url() + "/bulk.zip";
  Offer(tls, url);
  auto r = updater_->PerformUpdate(url);
  ASSERT_FALSE(r);
  // The .zip in the address selects extraction, and that is where the download is found not to be
  // an archive.
  EXPECT_TRUE(r.error().Message().starts_with("failed to extract update archive: ")) << r.error().Message();
  auto p = Progress();
  ASSERT_GE(p.size(), 3u);
  // The last report is left out, as it is the error.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i].Phase != "downloading") continue;
    // With no announced length there is nothing to take a percentage of, so it stays 0 while the
    // bytes are counted.
    EXPECT_EQ(p[i].Total, -1);
    EXPECT_EQ(p[i].Percentage, 0);
  }
  EXPECT_EQ(p.back().Phase, "error");
  EXPECT_EQ(p.back().Percentage, 100);
  EXPECT_TRUE(TempFiles().empty());  // the archive is removed on failure too
}

TEST(UpdateProgressCounter, ReportsAtMostOncePerIntervalBesidesTheFirstAndTheEnd) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  std::vector<std::pair<Clock::time_point, UpdateProgress>> seen;
  const int64_t total = 300;
  // The clock is the local now, which moves only in the loop, so the result does not depend on the
  // machine's speed.
  progressWriter w(
      total, std::chrono::milliseconds(100), [&](const UpdateProgress& p) { seen.emplace_back(now, p); },
      [&] { return now; });
  // Sixty blocks 7 ms apart: the first, one each 100 ms and the last report.
  for (int i = 0; i < 60; ++i) {
    // Written before the clock moves, so block i, counted from 0, arrives at 7 * i ms.
    w.Write(5);
    now += std::chrono::milliseconds(7);
  }
  // Reports fall at 0, 105, 210 and 315 ms with 5, 80, 155 and 230 bytes. Block 59 arrives at 413
  // ms and completes the 300, which gives the fifth.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.front().second.Downloaded, 5);
  EXPECT_EQ(seen[1].second.Downloaded, 5 * 16);  // 105 ms after the first
  EXPECT_EQ(seen.back().second.Downloaded, total);
  EXPECT_EQ(seen.back().second.Percentage, 100);
  // The last report is left out: it comes 98 ms after the fourth, inside the interval, because
  // reaching the total always reports.
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_GE(seen[i].first - seen[i - 1].first, std::chrono::milliseconds(100)) << i;
  }
}

#ifdef VORLAN_UPDATE_ALLOW_LOOPBACK_HTTP
TEST_F(UpdateFixture, LoopbackHttpIsAllowedInThisBuild) {
  HttpServer plain;
  ASSERT_TRUE(plain.Start());
  // The entry carries the executable's name, by which the staged file is found.
  plain.Route("GET", "/u.zip").Push(Reply().WithBody(Zip({{"vorlan-desktop", "new"}})));
  const std::string url = plain.url() + "/u.zip";
  Offer(plain, url);
  auto r = updater_->PerformUpdate(url);
  ASSERT_TRUE(r) << r.error().Message();
}
#endif

TEST_F(UpdateFixture, AnUnknownCertificateFailsTheDownload) {
  HttpServer tls(HttpServer::Options{.tls = true});
  ASSERT_TRUE(tls.Start());
  HttpServer plain;
  ASSERT_TRUE(plain.Start());
  const std::string url = tls.url() + "/u.zip";
  // The check runs over plain http so that it succeeds; the TLS server's root is not registered
  // here, and only the download meets its certificate.
  plain.Route("GET", "/desktop/latest")
      .Push(Reply::Json(200, {{"latest", "0.0.16"}, {"should_update", true}, {"download_url", url}}));
  baseURL_ = [&plain] { return plain.url(); };
  ASSERT_TRUE(updater_->CheckForUpdate());
  auto r = updater_->PerformUpdate(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("download failed: ")) << r.error().Message();
  EXPECT_TRUE(TempFiles().empty());
}

TEST(UpdateStaging, HostileEntriesAreContained) {
  const testing::TempDir tmp("zip");
  const fs::path& dir = tmp.Path();
  // Python writes the entries because they need names and modes that ordinary files would not
  // give. The upper 16 bits of external_attr hold the Unix mode, and create_system 3 marks the
  // entry as made on Unix.
  const std::string script = R"PY(
import sys, zipfile, stat
def add(z, name, data, mode):
    i = zipfile.ZipInfo(name)
    i.external_attr = mode << 16
    i.create_system = 3
    z.writestr(i, data)
with zipfile.ZipFile(sys.argv[1] + '/escape.zip', 'w') as z:
    add(z, 'ok.txt', 'fine', 0o100644)
    add(z, '../x', 'out', 0o100644)
with zipfile.ZipFile(sys.argv[1] + '/modes.zip', 'w') as z:
    add(z, 'suid', 'bin', 0o104755)
    add(z, 'link', '/etc/passwd', 0o120777)
    add(z, 'sub/', '', 0o040777)
)PY";
  std::ofstream(dir / "make.py") << script;
  ASSERT_EQ(std::system(("python3 '" + (dir / "make.py").string() + "' '" + dir.string() + "'").c_str()), 0);

  fs::create_directories(dir / "out1");
  auto r = extractZipArchive((dir / "escape.zip").string(), (dir / "out1").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zip entry escapes destination: ../x");
  // Entries are unpacked in order, so the one before the offending entry stays on disk after the
  // failure; the caller has to remove the folder.
  EXPECT_TRUE(fs::exists(dir / "out1" / "ok.txt"));
  // From out1, "../x" would land here.
  EXPECT_FALSE(fs::exists(dir / "x"));

  fs::create_directories(dir / "out2");
  ASSERT_TRUE(extractZipArchive((dir / "modes.zip").string(), (dir / "out2").string()));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out2" / "suid").c_str(), &st), 0);
  // The entry's 04755 loses its set-user-ID bit and keeps 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // lstat does not follow links, so a real link would be seen as one. The entry becomes a regular
  // file that holds the link's target as text.
  ASSERT_EQ(::lstat((dir / "out2" / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(dir / "out2" / "link");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "/etc/passwd");

  // The type is found at the end of the query as well, and in lower case whatever the address
  // uses.
  EXPECT_EQ(detectDownloadedAssetType("https://h/d?f=a.ZIP"), ".zip");
  EXPECT_EQ(detectDownloadedAssetType("https://h/download/latest"), "");
  // The type comes from the address alone: the file is a readable archive named .zip and is still
  // refused.
  auto staged = prepareStagedDesktopUpdate((dir / "modes.zip").string(), "https://h/download/latest", "/x/vorlan");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().Message(), "unsupported desktop update package: https://h/download/latest");
}

// The helper under dash: waits for the old process, swaps the target in one
// rename, starts it and removes the staging folder.
TEST(UpdateHelper, SwapsTheTargetAfterTheOldProcessEnds) {
  const testing::TempDir tmp("helper");
  const fs::path& dir = tmp.Path();
  // The quote in the folder's name checks the script's quoting; unescaped, it would end the shell
  // string early.
  const fs::path target_dir = dir / "it's here";
  fs::create_directories(target_dir);
  fs::create_directories(dir / "stage" / "extracted");
  const fs::path target = target_dir / "vorlan";
  std::ofstream(target) << "#!/bin/sh\necho old\n";
  const fs::path marker = dir / "started";
  const fs::path staged = dir / "stage" / "extracted" / "vorlan";
  // Running the new program leaves the marker, which proves that the swapped file was started.
  std::ofstream(staged) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";

  // The child plays the old application: it lives for one second while the helper waits on its
  // pid.
  pid_t old = ::fork();
  if (old == 0) {
    ::execl("/bin/sleep", "sleep", "1", nullptr);
    ::_exit(127);
  }
  stagedUpdateInfo s{(dir / "stage").string(), staged.string(), target.string()};
  const std::string text = buildLinuxUpdateScript(s, old);
  EXPECT_NE(text.find("set -eu"), std::string::npos);
  // Inside single quotes the shell has no escape, so the string is closed, a double-quoted
  // apostrophe is added and the string is opened again.
  EXPECT_NE(text.find("it'\"'\"'s here"), std::string::npos);
  std::ofstream(dir / "apply.sh") << text;
  const auto start = std::chrono::steady_clock::now();
  // Reap the sleep as it ends so that its pid stops existing.
  std::thread reaper([old] { ::waitpid(old, nullptr, 0); });
  ASSERT_EQ(std::system(("/bin/sh '" + (dir / "apply.sh").string() + "'").c_str()), 0);
  reaper.join();
  // The sleep began shortly before the clock was read, so the limit is 900 ms and not the full
  // second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The new program may still be starting when the helper returns, so the marker is waited for.
  vorlan::testing::Eventually([&] { return fs::exists(marker); });
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir / "stage"));
  // The copy beside the target has been renamed over it, not left behind.
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  // The staged file was written without execute permission, so the helper must have set the mode
  // itself.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

}  // namespace
}  // namespace vorlan::desktop::updates
