/*
 * Exercises the artifact tool from the outside: first the pure name, title, id and URL helpers,
 * then whole show_artifact calls, then the tool definition. The call tests go through the
 * fixture's show(), and compare the returned JSON with the files on disk and with the artifacts
 * the exported-artifact handler collected. Pages are read back through Python's HTML parser, so
 * escaping is judged by what a parser recovers, and python3 must be available. The fixture
 * replaces HOME for the whole process, so its tests cannot run in parallel threads of one process.
 */
#include "tools/artifact/artifact.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "context/context.h"
#include "testing/command.h"

namespace vorlan::tools::artifact {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string instead of a
// failure, so callers have to compare the content to notice it.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Python's html.parser view of a page: the title texts, and each script's
// type, src and text.
base::Json parsePage(const std::string& html) {
  // The parser keeps one open title or script in cur and appends text pieces until the matching
  // end tag; an element still open at the end of input is not recorded. Character references in a
  // title are decoded, while script text is taken raw up to the first closing script tag, much as
  // a browser does.
  static constexpr const char* kParser = R"py(
import json, sys
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.titles, self.scripts, self.metas, self.cur = [], [], [], None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "title": self.cur = ["title", ""]
        elif tag == "script": self.cur = ["script", "", a]
        elif tag == "meta": self.metas.append(a)
    def handle_data(self, data):
        if self.cur: self.cur[1] += data
    def handle_endtag(self, tag):
        if self.cur and tag == self.cur[0]:
            if tag == "title": self.titles.append(self.cur[1])
            else: self.scripts.append({"attrs": self.cur[2], "text": self.cur[1]})
            self.cur = None
p = P(); p.feed(sys.stdin.read()); p.close()
print(json.dumps({"titles": p.titles, "scripts": p.scripts, "metas": p.metas}))
)py";
  auto run = vorlan::testing::RunArgv({"python3", "-c", kParser}, {.input = html});
  EXPECT_TRUE(run.ok()) << run.Describe();
  // EXPECT_TRUE does not leave the function, and gtest's ASSERT macros cannot be used in one that
  // returns a value, so this return is what keeps a failed run's output from being parsed.
  if (!run.ok()) return base::Json();
  return base::Json::parse(run.out);
}

// The JavaScript string value of `const NAME = "...";` in the module
// script, decoded as JSON.
std::string moduleConstant(const std::string& script, const std::string& name) {
  const std::string marker = "const " + name + " = ";
  size_t at = script.find(marker);
  if (at == std::string::npos) return "<missing>";
  at += marker.size();
  // The literal ends at the first semicolon followed by a real newline. A newline inside the value
  // is written as a backslash and an n, so source lines ending in ";" cannot cut it short.
  size_t end = script.find(";\n", at);
  return base::Json::parse(script.substr(at, end - at)).get<std::string>();
}

// Turns "%2F" into "/" and leaves "+" alone. An escape needs two characters after the percent
// sign: a trailing "%4" is copied as it stands, and a non-hex first digit makes std::stoi throw.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The checks run on the last path element, so "a/b/" is judged as "b" and fails on its extension,
// not as an empty name. In "sub/ünï cödé.tsx" each run of non-ASCII bytes and spaces becomes one
// "-", giving "-n-c-d-", and stripping the ends leaves "n-c-d". Dots inside the stem survive, as
// in "a..b", but not at its ends.
TEST(ArtifactNamesTest, FileNamesAreReducedAndChecked) {
  struct Case {
    const char* in;
    const char* out;  // "" when it fails
    const char* error;
  };
  const Case cases[] = {
      {"../x/chart.jsx", "chart.jsx", ""},
      {"  Sales Report!.TSX", "Sales-Report.tsx", ""},
      {"dash.JSX", "dash.jsx", ""},
      {"a/b/", "", "filename must end in .jsx or .tsx"},
      {"__.a..b--.tsx", "a..b.tsx", ""},
      {"!!!.tsx", "", "filename must contain at least one letter or number"},
      {".tsx", "", "filename must contain at least one letter or number"},
      {"chart.js", "", "filename must end in .jsx or .tsx"},
      {"chart", "", "filename must end in .jsx or .tsx"},
      {"   ", "", "filename cannot be empty"},
      {"/", "", "filename must be a plain file name ending in .jsx or .tsx"},
      {"..", "", "filename must end in .jsx or .tsx"},
      {"sub/ünï cödé.tsx", "n-c-d.tsx", ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeArtifactFilename(c.in);
    // An empty expected name marks a failing case, whose message must then match exactly.
    if (*c.out) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.error) << c.in;
    }
  }
}

TEST(ArtifactNamesTest, TitlesAndIds) {
  EXPECT_EQ(DefaultArtifactTitle("dependency-dashboard.tsx"), "Dependency Dashboard");
  EXPECT_EQ(DefaultArtifactTitle("my__big-chart.jsx"), "My Big Chart");
  EXPECT_EQ(DefaultArtifactTitle("-_-.jsx"), "Artifact");
  // Both halves are sanitised: the stem is lower-cased, and the slash in the call id becomes "-"
  // so that the id stays a single folder name.
  EXPECT_EQ(BuildArtifactID("Call_ABC/12", "Sales-Report.tsx"), "sales-report-call_abc-12");
  EXPECT_EQ(BuildArtifactID(" call 1 ", "..x.jsx"), "x-call-1");
  // The stem here is "..", which sanitises to nothing, so the fallback word takes its place.
  EXPECT_EQ(BuildArtifactID("call", "...jsx"), "artifact-call");
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // A blank call id falls back to the current Unix milliseconds. The clock was read before this
  // call, so the number after "chart-" (six characters) must not be smaller.
  const std::string timed = BuildArtifactID("  ", "chart.jsx");
  ASSERT_EQ(timed.rfind("chart-", 0), 0u) << timed;
  EXPECT_GE(std::stoll(timed.substr(6)), before);
}

TEST(ArtifactURLTest, FileURLsAndDataURLs) {
  // Slashes stay as separators in a file URL, but "#" and "?" must be encoded or they would start
  // a fragment or a query.
  EXPECT_EQ(EntryURL("cli", "/tmp/a b/#x?.html", "<p>"), "file:///tmp/a%20b/%23x%3F.html");
  // The origin matches despite its padding and capitals. The page is escaped as one path segment,
  // so even "/" becomes %2F, while "&", "=", "@" and "~" stay literal.
  EXPECT_EQ(EntryURL(" Remote-Runtime ", "/tmp/x.html", "a/b <c>&=@~"), "data:text/html;charset=utf-8,a%2Fb%20%3Cc%3E&=@~");
  EXPECT_EQ(EntryURL("platform", "/tmp/x.html", "100%"), "data:text/html;charset=utf-8,100%25");
  EXPECT_EQ(PathSegmentEscape("$&+:=@,;/?"), "$&+:=@%2C%3B%2F%3F");
}

// A context with a session under a tmp HOME; its exported artifacts are kept.
class ShowArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes apart; the folder is removed
    // first because an earlier run that died may have left one with the same name.
    home_ = fs::temp_directory_path() /
            ("vorlan-artifact-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Stays empty when HOME was not set, which lets TearDown tell an unset variable from an empty
    // one.
    if (const char* h = ::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    app_ = context::NewContext();
    // The padded id checks trimming: the session folder is expected to be "sess-1".
    app_->WithSessionID(" sess-1 ").WithStartTime(std::chrono::system_clock::now());
    // The handler captures the fixture, so it may only run while the fixture lives. It appends
    // under mu_, and tests take the same lock before reading exported_.
    context::AddExportedArtifactHandler(app_, [this](const context::ExportedArtifact& a) {
      std::lock_guard lock(mu_);
      exported_.push_back(a);
    });
  }
  void TearDown() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1); else ::unsetenv("HOME");
    fs::remove_all(home_);
  }
  // Builds a new tool for each call, so calls in one test share only app_ and the disk. The fixed
  // default call id makes folder names predictable, such as "chart-call_1"; passing "" selects the
  // time-based id.
  base::Result<Json> show(const Json& args, const std::string& callID = "call_1") {
    return New(app_)->ExecWithMetadata("show_artifact", args, ExecMetadata{callID});
  }

  fs::path home_;
  std::optional<std::string> savedHome_;
  context::AppContextPtr app_;
  std::mutex mu_;
  std::vector<context::ExportedArtifact> exported_;
};

TEST_F(ShowArtifactTest, WritesTheSourcePageAndMetadataInTheSessionFolder) {
  const std::string code = "// export default is below\nexport default function App() { return <p>hi</p>; }\n";
  // The blank title falls back to one made from the file name, the directories in the file name
  // are dropped, and the blank description counts as none.
  auto got = show({{"title", "  "}, {"filename", "../x/chart.jsx"}, {"code", code}, {"description", "  "}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Json& r = *got;
  const std::string dir = r["artifact_dir"];
  EXPECT_EQ(dir.rfind(home_.string() + "/.vorlan/sessions/", 0), 0u) << dir;
  EXPECT_EQ(fs::path(dir).filename(), "chart-call_1");
  EXPECT_EQ(fs::path(dir).parent_path().filename(), "artifacts");
  EXPECT_EQ(fs::path(dir).parent_path().parent_path().filename(), "sess-1");
  EXPECT_EQ(r["filename"], "chart.jsx");
  EXPECT_EQ(r["entry_filename"], "chart.html");
  EXPECT_EQ(r["title"], "Chart");
  EXPECT_EQ(r["status"], "rendered");
  EXPECT_EQ(r["message"], "Artifact rendered successfully.");
  EXPECT_EQ(r["filesystem_dedup_key"], "chart-call_1");
  EXPECT_EQ(r["artifact_type"], "react");
  EXPECT_EQ(r["session_id"], "sess-1");
  EXPECT_EQ(r["description"], "");
  EXPECT_EQ(r["source_path"], dir + "/chart.jsx");
  EXPECT_EQ(r["entry_path"], dir + "/chart.html");
  EXPECT_EQ(r["metadata_path"], dir + "/artifact.json");
  EXPECT_EQ(r["url"], base::FileURL(dir + "/chart.html"));
  EXPECT_EQ(readText(r["source_path"]), code);

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The 0777 mask drops the file type bits. 0755 has no group or other write bit, so clearing 0022
  // leaves it at 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~0022u);
  ASSERT_EQ(::stat(std::string(r["entry_path"]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string metaText = readText(r["metadata_path"]);
  // The ordered type keeps keys as they stand in the file, so the comparison below also fixes
  // their order. A blank description leaves no key behind.
  auto meta = base::OrderedJson::parse(metaText);
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "filename", "artifact_dir", "entry_path", "source_path",
                                            "url", "session_id", "created_at"}));
  EXPECT_NE(metaText.find("\n  \"id\": \"chart-call_1\""), std::string::npos) << metaText;
  // Twenty characters is the length of a UTC time in whole seconds, written as
  // YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(std::string(meta["created_at"]).size(), 20u) << meta["created_at"];

  const base::Json page = parsePage(readText(r["entry_path"]));
  for (const auto& m : page["metas"]) EXPECT_NE(m.value("name", ""), "description");

  std::lock_guard lock(mu_);
  // Has to be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(exported_.size(), 1u);
  const context::ExportedArtifact& a = exported_[0];
  EXPECT_EQ(a.Path, r["entry_path"]);
  EXPECT_EQ(a.Filename, "chart.html");
  EXPECT_EQ(a.MimeType, "text/html");
  EXPECT_EQ(a.SourceToolName, "show_artifact");
  EXPECT_EQ(a.SourcePath, r["source_path"]);
  EXPECT_EQ(a.ToolCallID, "call_1");
  EXPECT_TRUE(a.Content.empty());
  // any_cast needs the exact stored type: a value stored as const char* would throw here instead
  // of comparing equal.
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("artifactKind")), "artifact");
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("format")), "jsx");
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("entryPath")), r["entry_path"]);
}

TEST_F(ShowArtifactTest, HostileTitleAndCodeStayInsideTheirElements) {
  const std::string code =
      "const s = \"</script><script>alert(1)</script>\";\n"
      "export default function App() { return <div title=\"a&b\">{s} &amp; <b>x</b></div>; }\n";
  auto got = show({{"title", "</title><b>"}, {"filename", "Hostile.TSX"}, {"code", code},
                   {"description", " \"quoted\" <i>desc</i> "}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)["filename"], "Hostile.tsx");
  const std::string html = readText((*got)["entry_path"]);
  const base::Json page = parsePage(html);
  // The parser gives back the original title only if its closing tag was escaped; raw, it would
  // have ended the element at once.
  EXPECT_EQ(page["titles"], base::Json::array({"</title><b>"}));
  bool described = false;
  for (const auto& m : page["metas"]) {
    if (m.value("name", "") == "description") {
      described = true;
      EXPECT_EQ(m["content"], "\"quoted\" <i>desc</i>");
    }
  }
  // Without this flag, a page with no description element would pass the loop above unnoticed.
  EXPECT_TRUE(described);

  std::vector<base::Json> modules, classics;
  for (const auto& s : page["scripts"]) {
    const std::string type = s["attrs"].value("type", "");
    if (type == "module") modules.push_back(s);
    // The inline theme script has neither type nor src, so only scripts loaded from a URL are
    // collected as classic ones.
    if (type.empty()) {
      if (s["attrs"].contains("src")) classics.push_back(s);
    }
  }
  ASSERT_EQ(modules.size(), 1u);
  const std::string module = modules[0]["text"];
  // Had the source's closing script tag reached the page raw, the module text would stop there and
  // this constant could not decode to the whole source.
  EXPECT_EQ(moduleConstant(module, "ARTIFACT_SOURCE"), code);
  EXPECT_EQ(moduleConstant(module, "ARTIFACT_TITLE"), "</title><b>");
  EXPECT_EQ(moduleConstant(module, "ARTIFACT_SOURCE_PATH"), "./Hostile.tsx");
  EXPECT_NE(module.find("const ARTIFACT_IS_TSX = true;"), std::string::npos);

  // Both classic scripts are pinned and carry their integrity hashes.
  ASSERT_EQ(classics.size(), 2u);
  for (const auto& s : classics) {
    EXPECT_EQ(std::string(s["attrs"]["integrity"]).rfind("sha384-", 0), 0u);
    EXPECT_EQ(s["attrs"]["crossorigin"], "anonymous");
    EXPECT_NE(std::string(s["attrs"]["src"]).find('@'), std::string::npos);
  }
  // Every import-map entry names an exact version.
  for (const auto& s : page["scripts"]) {
    if (s["attrs"].value("type", "") != "importmap") continue;
    const auto map = base::Json::parse(std::string(s["text"]));
    // Object keys are unique, so a specifier listed twice in kImportPins would leave the map
    // smaller than the table and fail here.
    EXPECT_EQ(map["imports"].size(), kImportPins.size());
    for (const auto& [name, url] : map["imports"].items()) {
      EXPECT_TRUE(std::string(url).find("@") != std::string::npos) << name;
    }
    EXPECT_EQ(map["imports"]["react-dom/client"], "https://esm.sh/react-dom@19.2.0/client");
    EXPECT_EQ(map["imports"]["recharts"], "https://esm.sh/recharts@3.11.3?deps=react@19.2.0,react-dom@19.2.0");
  }
}

TEST_F(ShowArtifactTest, RemoteSessionsGetADataURLOfTheSamePage) {
  app_->WithOrigin("remote-runtime");
  auto got = show({{"title", "T"}, {"filename", "a.jsx"}, {"code", "export default () => null"}, {"description", "d"}},
                  "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string url = (*got)["url"];
  const std::string prefix = "data:text/html;charset=utf-8,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  // The search starts after the prefix because "text/html" itself contains a slash; past it, every
  // slash of the page must be encoded.
  EXPECT_EQ(url.find('/', prefix.size()), std::string::npos);
  EXPECT_EQ(percentDecode(url.substr(prefix.size())), readText((*got)["entry_path"]));
  const auto meta = base::Json::parse(readText((*got)["metadata_path"]));
  EXPECT_EQ(meta["description"], "d");
  EXPECT_EQ(meta["url"], url);
  // The call id was empty, so only the stem part of the id is predictable.
  std::string id = (*got)["filesystem_dedup_key"];
  EXPECT_EQ(id.rfind("a-", 0), 0u);
}

TEST_F(ShowArtifactTest, FailuresAreErrors) {
  struct Case {
    Json args;
    const char* error;
  };
  // Each case leaves out the description, yet the first error names only the code, so an absent
  // description is not an error at run time.
  const Case cases[] = {
      {{{"title", "t"}, {"filename", "x.jsx"}}, "invalid arguments: missing required args: code"},
      {{{"title", "t"}, {"filename", "!!!.tsx"}, {"code", "export default 1"}},
       "filename must contain at least one letter or number"},
      {{{"title", "t"}, {"filename", "x.jsx"}, {"code", " \n "}}, "code cannot be empty"},
      {{{"title", "t"}, {"filename", "x.jsx"}, {"code", "function App() {}"}}, "code must include a default export"},
  };
  for (const Case& c : cases) {
    auto got = show(c.args);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  const Json ok = {{"title", "t"}, {"filename", "x.jsx"}, {"code", "export default 1"}};
  // A tool can be built without a context; the error comes only when it is called.
  auto noContext = New(nullptr)->Exec("show_artifact", ok);
  ASSERT_FALSE(noContext.has_value());
  EXPECT_EQ(noContext.error().Message(), "artifacts are only available in desktop interactive sessions");
  auto noSession = New(context::NewContext())->Exec("show_artifact", ok);
  ASSERT_FALSE(noSession.has_value());
  EXPECT_EQ(noSession.error().Message(), "artifact session directory is unavailable");
  auto other = New(app_)->Exec("show_widget", ok);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "unknown tool");

  // A file where the session folder should be.
  fs::create_directories(home_ / ".vorlan");
  // A regular file in place of the sessions directory makes creating anything below it fail. This
  // comes last because it spoils the HOME for later calls. Only the start of the message is
  // compared, as the rest depends on the cause.
  std::ofstream(home_ / ".vorlan" / "sessions") << "x";
  auto blocked = show(ok);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message().rfind("create session directory: ", 0), 0u) << blocked.error().Message();
  std::lock_guard lock(mu_);
  // None of the failed calls on app_ may have reached the handler.
  EXPECT_TRUE(exported_.empty());
}

TEST(ArtifactDefinitionTest, OneStrictDefinitionWithFourRequiredStrings) {
  auto defs = New(nullptr)->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "show_artifact");
  EXPECT_EQ(defs[0].strict, std::optional<bool>(true));
  // JSON arrays compare in order, so this fixes the sequence as well as the names. The description
  // is required by the schema although a call without it is accepted.
  EXPECT_EQ(defs[0].parameters["required"], Json::array({"title", "filename", "code", "description"}));
  EXPECT_EQ(defs[0].parameters["additionalProperties"], false);
  EXPECT_EQ(defs[0].parameters["properties"]["filename"]["description"],
            "Single-file artifact source file name ending in .jsx or .tsx, for example dependency-dashboard.tsx.");
}

}  // namespace
}  // namespace vorlan::tools::artifact
