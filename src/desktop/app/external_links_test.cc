// External links through a recording launcher first on PATH.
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
    // Each launch writes to a name made from its own process id and renames the file to .args when
    // complete, so a reader that takes only .args files never sees half a record.
    SettingsWriteFile(bin_ + "/xdg-open",
                      "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record_ +
                          "'/$$.tmp && mv '" + record_ + "'/$$.tmp '" + record_ + "'/$$.args\n");
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    SettingsRig::TearDown();
  }
  // Each launch's arguments after the program's name.
  std::vector<std::vector<std::string>> Launches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(record_)) {
      // Skips the .tmp files of launches still being written.
      if (e.path().extension() != ".args") continue;
      const std::string text = SettingsReadFile(e.path());
      std::vector<std::string> args;
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        // The script ends every argument with a NUL, so after the last one start equals the text's
        // size and the loop stops.
        start = end + 1;
      }
      if (!args.empty()) args.erase(args.begin());
      out.push_back(args);
    }
    // Directory order is unspecified, so the launches are sorted by bytes, capitals before small
    // letters.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns what is there even if fewer than n launches came, so that the caller's comparison
  // shows which are missing.
  std::vector<std::vector<std::string>> WaitLaunches(size_t n) {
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
    auto r = app_->Window().OpenExternalURL(c.address);
    if (c.opens) {
      ++opened;
      EXPECT_TRUE(r) << c.address << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.address;
      // The error quotes the trimmed address. These are all under 200 bytes, so none is cut.
      EXPECT_EQ(r.error().Message(), "refusing to open " + base::GoQuote(base::TrimSpace(c.address)) +
                                         ": only http, https and mailto links are opened");
    }
  }
  // A blank address succeeds without a launch but still emits a call result, hence the 13 results
  // for 12 cases below.
  EXPECT_TRUE(app_->Window().OpenExternalURL("   "));
  auto launches = WaitLaunches(opened);
  // WaitLaunches returns as soon as the three expected launches are recorded; the pause gives an
  // unwanted fourth time to show up.
  std::this_thread::sleep_for(200ms);
  launches = Launches();
  EXPECT_EQ(launches, (std::vector<std::vector<std::string>>{
                          {"HTTP://Host.test:8080/p?q=1 2"}, {"MAILTO:a@b"}, {"https://x.test/a"}}));
  auto results = CallResultsFor(*shell_, "OpenExternalURL");
  ASSERT_EQ(results.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(results[i]["result"].is_null());
    EXPECT_EQ(results[i].contains("error"), !cases[i].opens) << cases[i].address;
  }
  EXPECT_FALSE(results.back().contains("error"));
}

TEST_F(LinkRig, ALongRefusedAddressIsCutInTheError) {
  // 5008 bytes, of which the error keeps 200 and an ellipsis; the fixed words around them stay
  // well below the remaining room.
  auto r = app_->Window().OpenExternalURL("file:///" + std::string(5000, 'a'));
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().Message().size(), 400u);
}

}  // namespace
}  // namespace vorlan::desktop::app
