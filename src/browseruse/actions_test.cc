// The action executor's parameter rules, search URLs, waits and listings,
// against a scripted DevTools endpoint.
#include "browseruse/actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "browseruse/fake_browser.h"
#include "testing/responses_fake.h"
#include "testing/temp_dir.h"

namespace vorlan::browseruse {
namespace {

using testfixture::FakeAnswer;
using testfixture::FakeBrowser;
namespace vt = ::vorlan::testing;

const base::Context kActCtx = base::Context::Background();

TEST(ToIntTest, Conversions) {
  struct Case {
    base::Json in;
    std::optional<int64_t> want;
  } cases[] = {
      {3, 3}, {3.7, 3}, {-3.7, -3}, {"3", 3}, {"-12", -12}, {"3.5", std::nullopt}, {"", std::nullopt},
      {true, std::nullopt}, {base::Json(), std::nullopt}, {" 3", std::nullopt}, {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(toInt(&c.in), c.want) << c.in.dump();
  EXPECT_EQ(toInt(nullptr), std::nullopt);
  const base::Json two = 2, half = "0.5", bad = "abc", flag = false;
  EXPECT_EQ(toFloat(&two, 9), 2);
  EXPECT_EQ(toFloat(&half, 9), 0.5);
  EXPECT_EQ(toFloat(&bad, 9), 9);
  EXPECT_EQ(toFloat(&flag, 9), 9);
  EXPECT_EQ(toFloat(nullptr, 9), 9);
}

TEST(BuildSearchURLTest, Engines) {
  struct Case {
    std::string query, engine, want;
  } cases[] = {
      {"a b+c", "Google", "https://www.google.com/search?q=a%20b%2Bc&udm=14"},
      {"  rust lang ", "bing", "https://www.bing.com/search?q=rust%20lang"},
      {"x&y=z", "", "https://duckduckgo.com/?q=x%26y%3Dz"},
      {"q", "DuckDuckGo", "https://duckduckgo.com/?q=q"},
      {"", "google", ""},
      {"   ", "bing", ""},
      {"q", "yahoo", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(buildSearchURL(c.query, c.engine), c.want) << c.query << " / " << c.engine;
}

TEST(NamedKeyTest, PressedKeys) {
  for (const char* k : {"Enter", "enter", "ESC", "Escape", "Delete", "ArrowDown", "PageDown", "Tab", "F1", "f12"}) {
    EXPECT_TRUE(isNamedKey(k)) << k;
  }
  for (const char* k : {"Enterprise", "F13", "F0", "F01", "hello", "Control+a"}) EXPECT_FALSE(isNamedKey(k)) << k;
}

TEST(FormatFindElementsTest, Listings) {
  const std::string sel = "div.x";
  EXPECT_EQ(formatFindElementsResult("not json", sel), "find_elements returned unexpected result: not json");
  EXPECT_EQ(formatFindElementsResult(R"({"total": "3"})", sel), R"(find_elements returned unexpected result: {"total": "3"})");
  EXPECT_EQ(formatFindElementsResult(R"({"error": "Invalid CSS selector: bad", "elements": [], "total": 0})", sel),
            "ERROR: find_elements: Invalid CSS selector: bad");
  EXPECT_EQ(formatFindElementsResult(R"({"elements": [], "total": 0, "showing": 0})", sel),
            "No elements found matching \"div.x\".");
  EXPECT_EQ(formatFindElementsResult(
                R"({"elements": [{"index": 0, "tag": "a", "text": "  two\n\twords ", "attrs": {"z": "1", "href": "/p\"q"},
                    "children_count": 2}], "total": 1, "showing": 1})",
                sel),
            "Found 1 element matching \"div.x\":\n[0] <a> \"two words\" {href=\"/p\"q\", z=\"1\"} (2 children)");
  const std::string longText = std::string(119, 'a') + "\xc3\xa9" + "b";
  auto listing = formatFindElementsResult(
      base::Json{{"elements", base::Json::array({base::Json{{"index", 0}, {"tag", "p"}, {"text", longText}}})},
                 {"total", 3},
                 {"showing", 1}}
          .dump(),
      sel);
  EXPECT_EQ(listing, "Found 3 elements matching \"div.x\":\n[0] <p> \"" + std::string(119, 'a') +
                         "...\" (0 children)\n\nShowing 1 of 3 total elements. Increase max_results to see more.");
}

TEST(ResolveUploadPathTest, InsideTheAllowedFoldersOnly) {
  const vorlan::testing::TempDir tmp("upload");
  const std::string& dir = tmp.Str();
  std::filesystem::create_directories(dir + "/root");
  { std::ofstream(dir + "/root/a.txt") << "a"; }
  { std::ofstream(dir + "/outside.txt") << "o"; }
  std::filesystem::create_symlink(dir + "/outside.txt", dir + "/root/link.txt");
  std::filesystem::create_symlink("/etc/passwd", dir + "/root/passwd");
  const std::vector<std::string> roots = {dir + "/root"};
  EXPECT_EQ(resolveUploadPath(dir + "/root/a.txt", roots).value_or("?"), dir + "/root/a.txt");
  EXPECT_EQ(resolveUploadPath(dir + "/root/../root/a.txt", roots).value_or("?"), dir + "/root/a.txt");
  for (const std::string& bad : {dir + "/outside.txt", dir + "/root/link.txt", dir + "/root/passwd",
                                 std::string("/etc/passwd"), dir + "/root/../outside.txt"}) {
    auto r = resolveUploadPath(bad, roots);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "upload path outside the allowed folders: " + bad);
  }
  EXPECT_EQ(resolveUploadPath("", roots).error().Message(), "path required");
  auto missing = resolveUploadPath(dir + "/root/none", roots);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  // A relative path joins the working folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir + "/root");
  EXPECT_EQ(resolveUploadPath("a.txt", {(dir + "/root")}).value_or("?"), dir + "/root/a.txt");
  std::filesystem::current_path(cwd);
}

class ActionFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(browser_.ok());
    browser_.On("Runtime.evaluate", [this](const base::Json& p) {
      std::lock_guard lock(mu_);
      expressions_.push_back(p.value("expression", ""));
      return FakeAnswer{{{"result", {{"type", "string"}, {"value", evalAnswer_}}}}};
    });
    session_ = NewBrowserSession(browser_.url());
    auto fs = FileSystem::New(dir_);
    ASSERT_TRUE(fs.has_value());
    session_->SetFileSystem(std::move(*fs));
    ASSERT_TRUE(session_->Connect(kActCtx).has_value());
  }

  ActionOutcome run(const std::string& name, const base::Json& params, const responses::Client* client = nullptr) {
    return ExecuteAction(kActCtx, name, params, session_.get(), session_->GetFileSystem(), client, "m-1",
                         [this](base::Duration d) { slept_.push_back(d); });
  }
  std::vector<std::string> expressions() {
    std::lock_guard lock(mu_);
    return expressions_;
  }

  FakeBrowser browser_;
  std::unique_ptr<BrowserSession> session_;
  vorlan::testing::TempDir tmp_{"actions"};
  const std::string dir_ = tmp_.Str();
  std::mutex mu_;
  std::vector<std::string> expressions_;
  std::string evalAnswer_;
  std::vector<base::Duration> slept_;
};

TEST_F(ActionFakeTest, WaitIsClampedAndUsesTheSleeper) {
  struct Case {
    base::Json seconds;
    std::string want;
    base::Duration slept;
  } cases[] = {
      {-2, "Waited for 0.0 seconds", std::chrono::seconds(0)},
      {45, "Waited for 30.0 seconds", std::chrono::seconds(30)},
      {"abc", "Waited for 3.0 seconds", std::chrono::seconds(3)},
      {"1.25", "Waited for 1.2 seconds", std::chrono::milliseconds(1250)},
  };
  for (const auto& c : cases) {
    slept_.clear();
    auto out = run("wait", {{"seconds", c.seconds}});
    EXPECT_FALSE(out.Err);
    EXPECT_EQ(out.Result.Content, c.want);
    ASSERT_EQ(slept_.size(), 1u);
    EXPECT_EQ(slept_[0], c.slept);
  }
}

TEST_F(ActionFakeTest, SearchWithoutAURLIsAResultError) {
  for (const auto& p : {base::Json{{"query", ""}}, base::Json{{"query", "x"}, {"engine", "yahoo"}}}) {
    auto out = run("search", p);
    EXPECT_FALSE(out.Err);
    EXPECT_EQ(out.Result.Error, "unsupported search engine");
    EXPECT_EQ(out.Result.Content, "");
  }
  browser_.On("Runtime.evaluate", base::Json{{"result", {{"type", "string"}, {"value", "complete"}}}});
  auto out = run("search", {{"query", "a b+c"}, {"engine", "Google"}});
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.Content, "Searched Google for 'a b+c'");
  bool navigated = false;
  for (const auto& c : browser_.PageCommands()) {
    if (c.method == "Page.navigate") {
      EXPECT_EQ(c.params["url"], "https://www.google.com/search?q=a%20b%2Bc&udm=14");
      navigated = true;
    }
  }
  EXPECT_TRUE(navigated);
}

TEST_F(ActionFakeTest, FirstChecksAndParameterErrors) {
  EXPECT_EQ(ExecuteAction(kActCtx, "done", {}, nullptr, nullptr, nullptr, "").Err->Message(), "session is nil");
  auto unfocused = NewBrowserSession("http://127.0.0.1:1");
  EXPECT_EQ(ExecuteAction(kActCtx, "done", {}, unfocused.get(), nullptr, nullptr, "").Err->Message(), "no current page");
  EXPECT_EQ(ExecuteAction(kActCtx, "wait", {}, unfocused.get(), nullptr, nullptr, "").Err->Message(), "no current page");
  struct Case {
    std::string action;
    base::Json params;
    std::string err;
  } cases[] = {
      {"fly", {}, "unknown action fly"},
      {"click", {{"index", "3.5"}}, "index required"},
      {"click", {{"coordinate_x", 10}}, "index required"},
      {"click", {{"index", 3}}, "no element for index 3"},
      {"input", {{"index", true}}, "index required"},
      {"navigate", {{"url", 5}}, "url required"},
      {"switch", {}, "tab_id required"},
      {"close", {{"tab_id", ""}}, "tab_id required"},
      {"extract", {}, "query required"},
      {"evaluate", {}, "code required"},
      {"find_text", {}, "text required"},
      {"send_keys", {}, "keys required"},
      {"upload_file", {{"index", 1}}, "path required"},
      {"find_elements", {}, "selector required"},
      {"select_dropdown", {{"index", 1}}, "text required"},
      {"dropdown_options", {{"index", 1}}, "no element for index 1"},
  };
  for (const auto& c : cases) {
    auto out = run(c.action, c.params);
    ASSERT_TRUE(out.Err) << c.action;
    EXPECT_EQ(out.Err->Message(), c.err) << c.action;
  }
  // Without a file system the file actions fail first; a screenshot captures first.
  for (const char* action : {"read_file", "write_file", "replace_file"}) {
    auto out = ExecuteAction(kActCtx, action, {{"file_name", "a"}}, session_.get(), nullptr, nullptr, "");
    EXPECT_EQ(out.Err->Message(), "filesystem not available");
  }
  browser_.On("Page.captureScreenshot", base::Json{{"data", "SU1H"}});
  auto shot = ExecuteAction(kActCtx, "screenshot", {{"file_name", "s.txt"}}, session_.get(), nullptr, nullptr, "");
  EXPECT_EQ(shot.Err->Message(), "filesystem not available");
  int captures = 0;
  for (const auto& c : browser_.PageCommands()) captures += c.method == "Page.captureScreenshot";
  EXPECT_EQ(captures, 1);
}

TEST_F(ActionFakeTest, FilesExtractAndDone) {
  EXPECT_EQ(run("write_file", {{"file_name", "n.md"}, {"content", "one"}}).Result.Content, "Wrote file n.md");
  EXPECT_EQ(run("write_file", {{"file_name", "n.md"}, {"content", "two"}, {"append", "true"}, {"trailing_newline", false}})
                .Result.Content,
            "Wrote file n.md");
  EXPECT_EQ(run("replace_file", {{"file_name", "n.md"}, {"old_str", "o"}, {"new_str", "0"}}).Result.Content,
            "Replaced content in n.md");
  EXPECT_EQ(run("read_file", {{"file_name", "n.md"}}).Result.Content, "0ne\ntw0");
  EXPECT_EQ(run("read_file", {{"file_name", "../x"}}).Err->Message(), "path traversal not allowed");
  EXPECT_EQ(run("done", {{"text", "bye"}, {"success", true}}).Result.Content, "bye");
  auto shot = run("screenshot", {{"file_name", "s.txt"}});
  ASSERT_TRUE(shot.Err);  // the fake sends no image data

  // Extraction: the page text without a client, from a character boundary.
  evalAnswer_ = "ab\xc3\xa9" "cd";
  EXPECT_EQ(run("extract", {{"query", "q"}}).Result.Content, evalAnswer_);
  EXPECT_EQ(run("extract", {{"query", "q"}, {"start_from_char", 3}}).Result.Content, "cd");
  EXPECT_EQ(run("extract", {{"query", "q"}, {"start_from_char", 2}}).Result.Content, "\xc3\xa9" "cd");
  EXPECT_EQ(run("extract", {{"query", "q"}, {"start_from_char", 6}}).Result.Content, evalAnswer_);
  EXPECT_EQ(run("extract", {{"query", "q"}, {"start_from_char", 60}}).Result.Content, evalAnswer_);

  vt::ResponsesFake gateway([](const std::string& v) { ADD_FAILURE() << v; });
  ASSERT_TRUE(gateway.Start());
  gateway.PushReply(vt::Reply::Json(
      200, vt::ResponseObject("r", "completed", vt::Json::array({vt::MessageItem("m", "  12 EUR \n")}),
                              vt::UsageObject(1, 0, 1, 0))));
  responses::Client client({http::transport::WithBaseURL(gateway.base_url()), http::transport::WithAPIKey("k")});
  auto extracted = run("extract", {{"query", "the price"}}, &client);
  ASSERT_FALSE(extracted.Err) << extracted.Err->Message();
  EXPECT_EQ(extracted.Result.Content, "12 EUR");
  auto bodies = gateway.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "m-1");
  EXPECT_EQ(bodies[0]["input"], "Extract the following information: the price\n\nContent:\n" + evalAnswer_);
}

TEST_F(ActionFakeTest, ScriptsEmbedTextsAsLiterals) {
  evalAnswer_ = "[]";
  auto out = run("search_page", {{"pattern", "a`b${x}\\"}, {"css_scope", "${alert(1)}\\"}, {"regex", "true"}});
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Content, "[]");
  const std::string script = expressions().back();
  EXPECT_TRUE(script.starts_with("\"use strict\";\n(function () {")) << script;
  EXPECT_NE(script.find("const pattern = \"a`b${x}\\\\\";"), std::string::npos) << script;
  EXPECT_NE(script.find("const scope = \"${alert(1)}\\\\\";"), std::string::npos) << script;
  EXPECT_NE(script.find("const useRegex = true;"), std::string::npos);
  EXPECT_NE(script.find("const contextChars = 150;"), std::string::npos);
  EXPECT_NE(script.find("const maxResults = 25;"), std::string::npos);
  EXPECT_EQ(script.find('`', script.find("const useRegex")), std::string::npos);

  evalAnswer_ = R"({"error":"Invalid CSS selector: bad","elements":[],"total":0})";
  auto bad = run("find_elements", {{"selector", "[["}, {"attributes", {"href", 3, "id"}}});
  ASSERT_FALSE(bad.Err);
  EXPECT_EQ(bad.Result.Content, "");
  EXPECT_EQ(bad.Result.Error, " find_elements: Invalid CSS selector: bad");
  EXPECT_NE(expressions().back().find("const attrNames = [\"href\", \"id\"];"), std::string::npos);
}

}  // namespace
}  // namespace vorlan::browseruse
