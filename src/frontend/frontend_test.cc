// The embedded table against the folder it was built from, and the test
// host's sender check in front of the real route table.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "desktop/app/app.h"
#include "frontend/frontend.h"
#include "frontend/testhost/test_host.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::frontend {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedFrontend, EveryFileOfTheBuiltFolderIsInTheTableByteForByteWithItsType) {
  const fs::path dir = VORLAN_FRONTEND_DIST;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) on_disk.insert(fs::relative(e.path(), dir).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& f : Files()) {
    embedded.insert(std::string(f.path));
    std::ifstream in(dir / f.path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(ss.str() == f.bytes) << f.path << " differs from the folder's copy";
  }
  EXPECT_EQ(embedded, on_disk);
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"index.html", "text/html; charset=utf-8"}, Case{"app.js", "text/javascript; charset=utf-8"},
                        Case{"app.css", "text/css; charset=utf-8"}, Case{"icon.png", "image/png"},
                        Case{"fonts/inter-400.otf", "font/otf"}, Case{"fonts/jetbrains-mono-400.ttf", "font/ttf"}}) {
    const File* f = Find(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->content_type, c.type) << c.path;
  }
  EXPECT_EQ(Find("/index.html"), nullptr);
  EXPECT_EQ(Find("missing.js"), nullptr);
}

// Model text must never become markup, and the page loads nothing from
// elsewhere: the policy (inline styles are allowed for the terminal
// emulator's own style elements and attributes, never inline script), no
// address outside the page in the page and its style; in the program's own sources no HTML is parsed
// from strings except sanitised HTML (the bundled libraries' own use of
// innerHTML is what DOMPurify and Preact are for).
TEST(EmbeddedFrontend, ThePageCarriesItsPolicyAndOnlySanitisedHTMLIsParsed) {
  const std::string index(Find("index.html")->bytes);
  EXPECT_NE(index.find(R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'">)"),
            std::string::npos);
  EXPECT_EQ(index.find("<script>"), std::string::npos);
  for (const char* path : {"index.html", "app.css"}) {
    const std::string text(Find(path)->bytes);
    EXPECT_EQ(text.find("http://"), std::string::npos) << path;
    EXPECT_EQ(text.find("https://"), std::string::npos) << path;
  }
  const fs::path src = fs::path(VORLAN_SOURCE_ROOT) / "frontend/src";
  int html = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string name = fs::relative(e.path(), src).generic_string();
    for (const char* banned : {".innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                               "DOMParser", "createContextualFragment"}) {
      EXPECT_EQ(text.find(banned), std::string::npos) << name << " uses " << banned;
    }
    // Each dangerouslySetInnerHTML takes what sanitize() returned.
    for (size_t at = text.find("dangerouslySetInnerHTML"); at != std::string::npos;
         at = text.find("dangerouslySetInnerHTML", at + 1)) {
      ++html;
      const std::string line = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(line.find("{ __html: sanitize("), std::string::npos) << name << ": " << line;
    }
  }
  EXPECT_GT(html, 0);
}

TEST(TestHost, TheRouteTableKeepsItsSenderCheck) {
  if (::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is missing";
  const vorlan::testing::TempDir tmp("fe-host");
  const fs::path& base = tmp.Path();
  ::setenv("VORLAN_DESKTOP_DATA_DIR", (base / "data").c_str(), 1);
  const char* home = std::getenv("HOME");
  const std::string old_home = home ? home : "";
  ::setenv("HOME", base.c_str(), 1);
  {
    auto events = std::make_shared<testhost::EventLog>();
    auto shell = std::make_shared<testhost::HostShell>(events);
    auto app = desktop::app::NewApp({});
    app->AttachWindowRuntime(shell, nullptr);
    testhost::TestHost host(*app, events);
    ASSERT_TRUE(host.Start().has_value());
    const std::string token = app->apiToken;
    auto status = [&](const std::string& args, const std::string& path) {
      return vorlan::testing::Sh("curl -s -o /dev/null -w '%{http_code}' " + args + " '" + host.url() + path + "'").out;
    };
    struct Case {
      std::string what, args, path, want;
    };
    const std::string ok = "-X POST -H 'X-Vorlan-Token: " + token + "' -d '{}'";
    for (const Case& c : std::vector<Case>{
             {"token and own origin", ok + " -H 'Origin: " + host.url() + "'", "/api/GetAppVersion", "200"},
             {"token, no origin", ok, "/api/GetAppVersion", "200"},
             {"no token", "-X POST -d '{}'", "/api/GetAppVersion", "403"},
             {"wrong token", "-X POST -H 'X-Vorlan-Token: x" + token.substr(1) + "' -d '{}'", "/api/GetAppVersion",
              "403"},
             {"another origin", ok + " -H 'Origin: http://127.0.0.1:1'", "/api/GetAppVersion", "403"},
             {"a GET", "-H 'X-Vorlan-Token: " + token + "'", "/api/GetAppVersion", "403"},
             {"the page", "", "/", "200"},
             {"a missing file", "", "/nope.js", "404"},
         }) {
      EXPECT_EQ(status(c.args, c.path), c.want) << c.what;
    }
    // The shim carries the token for the page; nothing serves it over HTTP.
    EXPECT_NE(host.ShimScript().find(token), std::string::npos);
    EXPECT_EQ(status("", "/__test/shim.js"), "404");
    host.Stop();
    (void)app->Lifecycle().ServiceShutdown();
  }
  ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace vorlan::frontend
