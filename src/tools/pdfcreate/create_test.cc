/*
 * Runs pdf_create end to end on real temporary directories and checks the written bytes, the
 * result map, the emitted artifacts and the error texts. The fixture gives a test its own HOME, a
 * workspace and a fake xdg-open that records its arguments, while individual tests swap in a
 * renderer that stalls, fails or throws. HOME and PATH belong to the whole process, so they are
 * saved before a test and put back after it, and fixture tests must not share a process at the
 * same time. Passing app_ to New turns on artifacts and opening; passing nullptr turns both off.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <regex>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/mime_types.h"
#include "base/utf8.h"
#include "filestate/filestate.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/error_text.h"
#include "tools/pdfcreate/fixture.h"
#include "tools/pdfcreate/pdf_test_support.h"
#include "tools/pdfcreate/pdfcreate.h"
#include "tools/pdfcreate/recording_writer.h"

namespace vorlan::tools::pdfcreate {
namespace {

using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::writeBytes;

// Tests without a context compare just the file name of the Markdown copy, because the directory
// it goes to is chosen by the tool.
std::string lastOf(const Json& path) { return std::filesystem::path(path.get<std::string>()).filename().string(); }

class PDFCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string must not be built from null. A
    // variable that was unset therefore comes back as an empty one in TearDown.
    savedHome_ = getenv("HOME") ? getenv("HOME") : "";
    savedPath_ = getenv("PATH") ? getenv("PATH") : "";
    // The program's own folder is found through HOME, so this must come before a tool runs;
    // otherwise the tests would touch the real one.
    setenv("HOME", home_.path().c_str(), 1);
    // The space in the name is deliberate: it has to be escaped in the file URL, which the opener
    // test looks for as "work%20space".
    root_ = tmp_ / "work space";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_directories(tmp_ / "nobin");
    // The script writes one argument per line, so the existence of opener-args shows that the
    // opener ran, and its content shows with what. It relies on the shell's own printf, because
    // PATH may hold nothing but this directory.
    writeBytes(tmp_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tmp_ / "opener-args" + "'\n");
    // A freshly written file has no execute bit, and without one the script could not be started
    // as a program.
    std::filesystem::permissions(tmp_ / "bin/xdg-open", std::filesystem::perms::owner_all);
    app_ = context::NewContext();
    // The session ID and start time determine the plan directory. They are set once here so that
    // the tool and sessionDir() arrive at the same path.
    app_->WithSessionID("sess-1");
    app_->WithStartTime(std::chrono::system_clock::now());
    // The handler appends under mu_, so tests take the same lock before they look at artifacts_.
    app_->AddExportedArtifactHandler([this](const context::ExportedArtifact& a) {
      std::lock_guard lock(mu_);
      artifacts_.push_back(a);
    });
  }
  void TearDown() override {
    setenv("HOME", savedHome_.c_str(), 1);
    setenv("PATH", savedPath_.c_str(), 1);
  }
  // Replaces the whole search path instead of adding to it, so a real opener on the machine is
  // never picked up.
  void usePath(const std::string& dir) { setenv("PATH", dir.c_str(), 1); }
  // Gets the expected directory through the same call execPDFCreate uses, fed from the same
  // context, so it holds just for tools built with app_. The temporary file system lives until the
  // end of the full expression, which keeps the raw pointer valid during the call.
  std::string sessionDir() const {
    CreateSession s(*app_);
    return agentfs::PlanDirectoryWithContext(agentfs::NewOSWithRoot(root_).get(), root_, &s);
  }

  // Does the job of the tool's own session adapter, which sits in an unnamed namespace and can't
  // be reached from here. It keeps a reference, so the context must outlive it.
  class CreateSession final : public agentfs::SessionInfo {
   public:
    explicit CreateSession(const context::AppContext& a) : a_(a) {}
    std::string SessionID() const override { return a_.SessionID(); }
    base::TimePoint StartTime() const override { return a_.StartTime(); }
    const context::AppContext& a_;
  };

  // Two separate trees: the program's folder under home_ lies outside the workspace under tmp_
  // unless a test links it in or moves HOME.
  TempDir home_, tmp_;
  std::string root_, savedHome_, savedPath_;
  context::AppContextPtr app_;
  std::mutex mu_;
  std::vector<context::ExportedArtifact> artifacts_;
};

TEST(EnsurePDFOutputPath, NormalisesTheExtension) {
  // "docs/" has no dot, so ".pdf" is simply appended and gives "docs/.pdf". In "out/x." the
  // extension is the lone ".", which is cut before ".pdf" is added. In "a.b/c" the dot comes
  // before the last slash and so starts no extension. "Summary.PDF" stays as it is because the
  // comparison ignores case.
  struct Case {
    const char *in, *want;
  } cases[] = {{"", "report.pdf"},       {"  ", "report.pdf"},       {"notes.md", "notes.pdf"},
               {"Summary.PDF", "Summary.PDF"}, {"docs/", "docs/.pdf"}, {"out/x.", "out/x.pdf"},
               {"a.b/c", "a.b/c.pdf"},   {" plain ", "plain.pdf"}};
  for (const auto& c : cases) EXPECT_EQ(ensurePDFOutputPath(c.in), c.want) << c.in;
  // Trimming decides only whether a text counts as empty; the chosen text comes back with its
  // spaces.
  EXPECT_EQ(firstNonEmpty({" ", "", " x ", "y"}), " x ");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  // An upper-case ".PDF" is kept in the output path, so the type lookup for the artifact has to
  // ignore case too.
  EXPECT_EQ(base::MimeTypeByExtension("x.PDF"), "application/pdf");
}

TEST(PDFTool, DefinitionsAndDispatch) {
  TempDir dir;
  auto tool = New(dir.path(), nullptr, nullptr);
  auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "pdf_create");
  EXPECT_EQ(defs[0].strict, false);
  EXPECT_EQ(defs[0].parameters["properties"].size(), 7u);
  for (auto& [k, v] : defs[0].parameters["properties"].items()) EXPECT_EQ(v["type"], "string") << k;
  // The schema requires nothing, because the source may come from either of two arguments;
  // execPDFCreate itself checks that exactly one is given.
  EXPECT_EQ(defs[0].parameters["required"], Json::array());
  EXPECT_FALSE(defs[0].parameters.contains("additionalProperties"));
  EXPECT_EQ(defs[1].name, "pdf_read");
  EXPECT_EQ(defs[1].strict, true);
  EXPECT_EQ(defs[1].parameters["required"], Json::array({"path", "include_pages", "max_chars"}));
  EXPECT_EQ(defs[1].parameters["additionalProperties"], false);
  EXPECT_TRUE(tool->Has("pdf_read"));
  EXPECT_FALSE(tool->Has("pdf_write"));
  auto r = tool->Exec("pdf_write", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown tool: pdf_write");
}

TEST_F(PDFCreate, DefaultOutputWritesReportAndSessionCopy) {
  usePath((tmp_ / "nobin"));
  auto tool = New(root_, nullptr, app_);
  // The blank lines and indent around the text are trimmed before the copy is written, so the copy
  // starts at "#" and ends at "text.".
  auto r = tool->Exec("pdf_create", Json{{"markdown", "\n  # Findings\n\nBody text.\n\n"}});
  ASSERT_TRUE(r) << r.error().Message();
  const Json& j = *r;
  std::string copy = agentfs::Join({sessionDir(), "report.md"});
  EXPECT_EQ(readBytes(copy), "# Findings\n\nBody text.");
  EXPECT_EQ(readBytes(root_ + "/report.pdf").substr(0, 5), "%PDF-");
  // An exact count, so it also proves that the two keys about undrawn characters are left out when
  // there is nothing to report.
  EXPECT_EQ(j.size(), 7u);
  // The argument is echoed as it was given, here not at all, while output_path shows the name the
  // tool settled on.
  EXPECT_EQ(j["requested_output_path"], "");
  EXPECT_EQ(j["output_path"], "report.pdf");
  EXPECT_EQ(j["absolute_path"], root_ + "/report.pdf");
  EXPECT_EQ(j["markdown_path"], copy);
  EXPECT_EQ(j["title"], "Findings");
  EXPECT_EQ(j["opened_in_browser"], false);
  // Both endings must be accepted: the time is local, and a zero offset is written as "Z" instead
  // of "+00:00".
  EXPECT_TRUE(std::regex_match(j["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << j["created_at"];
  std::lock_guard lock(mu_);
  ASSERT_EQ(artifacts_.size(), 1u);
  const auto& a = artifacts_[0];
  EXPECT_EQ(a.Path, root_ + "/report.pdf");
  EXPECT_EQ(a.Filename, "report.pdf");
  EXPECT_EQ(a.MimeType, "application/pdf");
  EXPECT_EQ(a.Title, "Findings");
  EXPECT_EQ(a.Description, "Generated PDF document");
  EXPECT_EQ(a.SourceToolName, "pdf_create");
  EXPECT_EQ(a.SourcePath, copy);
  // Plain Exec carries no call ID; ExecWithMetadata is the way to pass one.
  EXPECT_EQ(a.ToolCallID, "");
  EXPECT_TRUE(a.Content.empty());
  // The metadata values are std::any, and any_cast needs the exact type. A bare string literal
  // stored there would make this throw.
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("category")), "document");
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("format")), "pdf");
}

TEST_F(PDFCreate, TheResultNamesTheCharactersNoFontCouldDraw) {
  auto tool = New(root_, nullptr, nullptr);
  auto drawn = tool->Exec("pdf_create", Json{{"output_path", "ok.pdf"}, {"markdown", "Ωμέγα → Привет ✓"}});
  ASSERT_TRUE(drawn) << drawn.error().Message();
  // When every character is drawn the keys are absent, not present with an empty list.
  EXPECT_FALSE(drawn->contains("characters_not_drawn")) << drawn->dump();
  EXPECT_FALSE(drawn->contains("note"));

  // Each once, in code point order; a control character by its number only.
  std::string many = "日本 \x01 日";
  // Adds U+4E00 to U+4E2C, 45 characters. With the two distinct ones in 日本 and the control
  // character that makes 48, since the second 日 is not counted again.
  for (char32_t c = 0x4E00; c < 0x4E00 + 45; ++c) base::AppendRuneUTF8(many, c);
  auto r = tool->Exec("pdf_create", Json{{"output_path", "cjk.pdf"}, {"markdown", many}});
  ASSERT_TRUE(r) << r.error().Message();
  const Json& list = (*r)["characters_not_drawn"];
  // Of the 48 characters 40 are listed, and one closing entry stands for the other 8, which gives
  // 41.
  ASSERT_EQ(list.size(), 41u) << r->dump();
  EXPECT_EQ(list[0], "U+0001");
  EXPECT_EQ(list[1], "一 U+4E00");
  EXPECT_EQ(list[40], "and 8 more");
  EXPECT_THAT((*r)["note"].get<std::string>(), ::testing::HasSubstr("\"?\""));
}

TEST_F(PDFCreate, OutputPathsAndTheSessionCopyName) {
  auto tool = New(root_, nullptr, nullptr);
  // The copy takes the output's file name without its extension. For "docs/.pdf" the whole name is
  // the extension, nothing is left, and the copy falls back to "report.md". The folders docs and
  // out don't exist beforehand; the tool has to create them.
  struct Case {
    const char *out, *file, *md;
  } cases[] = {{"notes.md", "notes.pdf", "notes.md"},
               {"Summary.PDF", "Summary.PDF", "Summary.md"},
               {"docs/", "docs/.pdf", "report.md"},
               {"out/q3-review", "out/q3-review.pdf", "q3-review.md"}};
  for (const auto& c : cases) {
    auto r = tool->Exec("pdf_create", Json{{"markdown", "text"}, {"output_path", c.out}});
    ASSERT_TRUE(r) << c.out << ": " << r.error().Message();
    EXPECT_EQ((*r)["output_path"], c.file);
    EXPECT_EQ((*r)["requested_output_path"], c.out);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/" + c.file)) << c.file;
    EXPECT_EQ(lastOf((*r)["markdown_path"]), c.md);
    // The text has no heading and no title is passed, so the last fallback is used.
    EXPECT_EQ((*r)["title"], "Report");
    EXPECT_EQ((*r)["opened_in_browser"], false);
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(artifacts_.empty());
}

TEST_F(PDFCreate, MarkdownSourceErrors) {
  auto tool = New(root_, nullptr, nullptr);
  // Blank text counts as missing because both arguments are trimmed first, so two blank arguments
  // give the "required" error and not the "not both" one.
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {Json{{"markdown", "a"}, {"markdown_file_path", "b.md"}}, "provide either markdown or markdown_file_path, not both"},
      {Json{{"markdown", "  \n"}}, "markdown or markdown_file_path is required"},
      {Json{{"markdown", " "}, {"markdown_file_path", "\t"}}, "markdown or markdown_file_path is required"},
      {Json::object(), "markdown or markdown_file_path is required"},
      {Json{{"markdown_file_path", "missing.md"}}, "read markdown file: "},
  };
  for (const auto& c : cases) {
    auto r = tool->Exec("pdf_create", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    // Compared as a prefix, because the read error goes on with a cause from the file system.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.args.dump();
  }
  // These errors all return before the render starts, so no output file may appear.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/report.pdf"));
}

// Outside the workspace the tool reads and writes only where the user
// allowed it (the engine's gate asks, then hands the approved paths over).
TEST_F(PDFCreate, AnOutsideFileIsReadAndWrittenOnlyWhereAllowed) {
  TempDir outside;
  writeBytes(outside / "in.md", "# From Outside\n\ntext\n");
  auto tool = New(root_, nullptr, nullptr);
  // One list governs both directions: reading the Markdown source and writing the PDF.
  tool->SetExternalAllowlist({outside.path()});
  auto r = tool->Exec("pdf_create", Json{{"markdown_file_path", outside / "in.md"}, {"output_path", "o.pdf"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["markdown_path"], outside / "in.md");
  EXPECT_EQ((*r)["title"], "From Outside");
  auto written = tool->Exec("pdf_create", Json{{"markdown", "x"}, {"output_path", outside / "out.pdf"}});
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ((*written)["absolute_path"], outside / "out.pdf");
  EXPECT_EQ(readBytes(outside / "out.pdf").substr(0, 5), "%PDF-");

  // The list is consulted on each call, so emptying it takes effect on the same tool at once.
  tool->SetExternalAllowlist({});
  // The output path is left at its default inside the workspace, so the failure can only come from
  // the source file.
  EXPECT_FALSE(tool->Exec("pdf_create", Json{{"markdown_file_path", outside / "in.md"}}));
  auto refused = tool->Exec("pdf_create", Json{{"markdown", "x"}, {"output_path", outside / "again.pdf"}});
  ASSERT_FALSE(refused);
  // The error must keep its type on the way through execPDFCreate, so that a caller can tell a
  // path needing approval from other failures.
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(refused.error()).has_value()) << refused.error().Message();
  EXPECT_FALSE(std::filesystem::exists(outside / "again.pdf"));
}

// The program's own folder (settings, credentials, sessions) is never a
// report's place: not by an absolute path, not allowed by the user, not
// through a link in the workspace, not where the workspace holds the folder.
TEST_F(PDFCreate, TheProgramsOwnFolderIsNeverWritten) {
  const std::string vorlan = home_ / ".vorlan";
  std::filesystem::create_directories(vorlan + "/sessions/2026/01/02/s1");
  // By name link/report.pdf is inside the workspace; only following the link on disk shows that it
  // ends in the program's folder.
  std::filesystem::create_directory_symlink(vorlan, root_ + "/link");
  const std::string held = tmp_ / "holds-home";
  std::filesystem::create_directories(held + "/h/.vorlan");
  struct Case {
    std::string what, root, output;
    std::vector<std::string> allowed;
  } cases[] = {
      {"the folder itself", root_, vorlan + "/report.pdf", {}},
      {"the credentials' name", root_, vorlan + "/auth.pdf", {}},
      {"a session folder", root_, vorlan + "/sessions/2026/01/02/s1/r.pdf", {}},
      {"a new folder below it", root_, vorlan + "/new/r.pdf", {}},
      {"allowed by the user", root_, vorlan + "/report.pdf", {vorlan}},
      {"through a link in the workspace", root_, "link/report.pdf", {vorlan}},
      {"a workspace that holds it", held, "h/.vorlan/report.pdf", {}},
  };
  for (const Case& c : cases) {
    // Moves the program's folder to h/.vorlan inside this workspace. The exception for a workspace
    // within the folder must not apply here, because the nesting is the other way round.
    if (c.root == held) setenv("HOME", (held + "/h").c_str(), 1);
    auto tool = New(c.root, nullptr, nullptr);
    tool->SetExternalAllowlist(c.allowed);
    auto r = tool->Exec("pdf_create", Json{{"markdown", "x"}, {"output_path", c.output}});
    ASSERT_FALSE(r) << c.what;
    // Each case must fail with this message and not with the path policy's refusal, whether or not
    // the folder is on the allowed list.
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("the program's own folder")) << c.what;
    // Put back for the next case; if an assertion above ends the test early, TearDown does it
    // instead.
    setenv("HOME", home_.path().c_str(), 1);
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(vorlan)) {
    EXPECT_NE(e.path().extension(), ".pdf") << e.path();
  }
  // This folder lies under tmp_, so the walk over home_ above doesn't reach it.
  EXPECT_FALSE(std::filesystem::exists(held + "/h/.vorlan/report.pdf"));

  // A workspace inside the folder (a task worktree) is still the workspace.
  const std::string worktree = vorlan + "/projects/p1/worktrees/t1";
  std::filesystem::create_directories(worktree);
  // The output is below the program's folder, but so is the workspace root, and the output stays
  // within that root both by name and on disk. That combination is what refuseProgramFolder lets
  // through.
  auto inWorktree = New(worktree, nullptr, nullptr)->Exec("pdf_create", Json{{"markdown", "x"}});
  ASSERT_TRUE(inWorktree) << inWorktree.error().Message();
  EXPECT_EQ((*inWorktree)["absolute_path"], worktree + "/report.pdf");
}

TEST_F(PDFCreate, ReplacesOnlyAFileTheAgentHasReadAsItIsNow) {
  auto tracker = filestate::NewTracker();
  // Only a tool given a tracker applies the read-before-write rule; with none, checkReplace
  // accepts any target.
  auto tool = New(root_, nullptr, nullptr, tracker);
  auto create = [&](const std::string& out) { return tool->Exec("pdf_create", Json{{"markdown", "# New"}, {"output_path", out}}); };
  const std::string vorlanDir = home_ / ".vorlan";
  std::filesystem::create_directories(vorlanDir);

  // A file the agent never read in the workspace; one in the program's own
  // folder, which is never written at all.
  writeBytes(root_ + "/unread.pdf", "UNREAD");
  writeBytes(vorlanDir + "/kept.pdf", "KEPT");
  // The two are stopped at different points: kept.pdf before anything is rendered, unread.pdf
  // after rendering, just before the write. In both cases the old bytes must survive.
  struct Refused {
    std::string out, file, bytes, want;
  } refused[] = {
      {"unread.pdf", root_ + "/unread.pdf", "UNREAD", tools::ReadRequiredText("unread.pdf")},
      {vorlanDir + "/kept.pdf", vorlanDir + "/kept.pdf", "KEPT", "is inside the program's own folder"},
  };
  for (const auto& c : refused) {
    auto r = create(c.out);
    ASSERT_FALSE(r) << c.out;
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.want));
    EXPECT_EQ(readBytes(c.file), c.bytes) << c.out;
  }
  // Outside the workspace nothing is written unasked.
  auto outside = create("../escape.pdf");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(outside.error()).has_value()) << outside.error().Message();
  // The workspace is a direct child of tmp_, so this is where "../escape.pdf" would land.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "escape.pdf"));

  // A new file may be written, and what the tool wrote it may write again.
  ASSERT_TRUE(create("fresh.pdf"));
  // Works because writeOutput records the file's new modification time after the first write;
  // without that record this call would be refused as unread.
  ASSERT_TRUE(create("fresh.pdf"));
  // Changed since: stale.
  writeBytes(root_ + "/fresh.pdf", "CHANGED");
  // Moves the time by five seconds so it surely differs from the recorded one, even if the rewrite
  // fell within the same clock tick. The check is for a different time, not a later one, so an
  // older time is stale too.
  std::filesystem::last_write_time(root_ + "/fresh.pdf",
                                   std::filesystem::last_write_time(root_ + "/fresh.pdf") - std::chrono::seconds(5));
  auto stale = create("fresh.pdf");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), tools::StaleFileText("fresh.pdf"));
  EXPECT_EQ(readBytes(root_ + "/fresh.pdf"), "CHANGED");

  // A document read with pdf_read may be replaced.
  ASSERT_TRUE(New(root_, nullptr, nullptr)->Exec("pdf_create", Json{{"markdown", "# Other"}, {"output_path", "other.pdf"}}));
  // other.pdf was written by a tool without this tracker, so the tracker knows nothing of it until
  // pdf_read records it below.
  ASSERT_FALSE(create("other.pdf"));
  ASSERT_TRUE(tool->Exec("pdf_read", Json{{"path", "other.pdf"}, {"include_pages", false}, {"max_chars", 100}}));
  auto replaced = create("other.pdf");
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ((*replaced)["title"], "New");
}

TEST_F(PDFCreate, OpenerGetsAnEscapedFileURL) {
  usePath(tmp_ / "bin");
  auto tool = New(root_, nullptr, app_);
  auto r = tool->ExecWithMetadata("pdf_create", Json{{"markdown", "no heading"}, {"output_path", "my report.pdf"}},
                                  ExecMetadata{"call-7"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["opened_in_browser"], true);
  // Equality with a single line shows that the opener got exactly one argument; the newline is
  // added by the script.
  EXPECT_EQ(readBytes(tmp_ / "opener-args"), base::FileURL(root_ + "/my report.pdf") + "\n");
  EXPECT_NE(readBytes(tmp_ / "opener-args").find("work%20space/my%20report.pdf"), std::string::npos);
  std::lock_guard lock(mu_);
  ASSERT_EQ(artifacts_.size(), 1u);
  EXPECT_EQ(artifacts_[0].ToolCallID, "call-7");
  // With no title and no heading the artifact falls back to the file name, whereas the result map
  // would say "Report".
  EXPECT_EQ(artifacts_[0].Title, "my report.pdf");
}

TEST_F(PDFCreate, WithoutAnOpenerOrContextNothingOpens) {
  usePath(tmp_ / "nobin");
  auto withApp = New(root_, nullptr, app_);
  auto r = withApp->Exec("pdf_create", Json{{"markdown", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["opened_in_browser"], false);
  // The opener can be found again, so what keeps it from running in the next call is the missing
  // context alone.
  usePath(tmp_ / "bin");
  auto noApp = New(root_, nullptr, nullptr);
  r = noApp->Exec("pdf_create", Json{{"markdown", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["opened_in_browser"], false);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "opener-args"));
  std::lock_guard lock(mu_);
  // The one artifact is from the first call: it is emitted even when no opener was found, and the
  // call without a context adds none.
  EXPECT_EQ(artifacts_.size(), 1u);
}

TEST_F(PDFCreate, RenderPastTheLimitLeavesTheOldFileAndWritesNothingLater) {
  writeBytes(root_ + "/slow.pdf", "OLD BYTES");
  // Shared, because the render runs on a detached thread that may outlive the call and must not
  // point into this frame.
  auto finished = std::make_shared<std::promise<void>>();
  auto tool = New(root_, nullptr, nullptr);
  // Holds the render until the waiting call gives up, so the test takes the full ten seconds. The
  // bytes are then returned successfully, and only the abandoned check in runRenderJob keeps them
  // off the disk.
  tool->SetRenderer([finished](const createPDFArgs&, const RenderOptions& o) -> Result<std::string> {
    while (!o.abandoned->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished->set_value();
    return std::string("NEW BYTES");
  });
  auto r = tool->Exec("pdf_create", Json{{"markdown", "x"}, {"output_path", "slow.pdf"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pdf_create timed out after 10 seconds");
  finished->get_future().wait();
  // The promise is set before the renderer returns, so a wrong write would come after it. The
  // pause gives such a write time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readBytes(root_ + "/slow.pdf"), "OLD BYTES");
  // An atomic write could leave a temporary file beside the target, hence the look at the whole
  // folder. It also means the Markdown copy must not land in the workspace.
  for (const auto& e : std::filesystem::directory_iterator(root_))
    EXPECT_EQ(e.path().filename(), "slow.pdf");  // no temporary file left behind
}

TEST_F(PDFCreate, WriterErrorFailsTheCallAndWritesNoFile) {
  writeBytes(root_ + "/kept.pdf", "EARLIER REPORT");
  auto tool = New(root_, nullptr, nullptr);
  // Runs the real layout code against a writer that fails, so the error travels the normal way:
  // from renderer to outcome to the caller, with writeOutput never reached.
  tool->SetRenderer([](const createPDFArgs& a, const RenderOptions& o) {
    testsupport::FailingWriter w;
    return renderReportWith(w, a, o);
  });
  auto r = tool->Exec("pdf_create", Json{{"markdown", "# a\n# b"}, {"output_path", "kept.pdf"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("pdf writer error"), std::string::npos) << r.error().Message();
  EXPECT_EQ(readBytes(root_ + "/kept.pdf"), "EARLIER REPORT");
  // The same failure without an earlier file: not even an empty or partial one may be created.
  r = tool->Exec("pdf_create", Json{{"markdown", "x"}, {"output_path", "new.pdf"}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new.pdf"));
}

TEST_F(PDFCreate, ThrowingRendererIsReportedAsAPanic) {
  auto tool = New(root_, nullptr, nullptr);
  // An exception leaving a detached thread would end the whole process, so runRenderJob has to
  // catch it and turn it into an error.
  tool->SetRenderer([](const createPDFArgs&, const RenderOptions&) -> Result<std::string> {
    throw std::runtime_error("boom");
  });
  auto r = tool->Exec("pdf_create", Json{{"markdown", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pdf_create renderer panic: boom");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/report.pdf"));
}

// Eight calls at once, one of them timing out; run under the address and
// thread checkers too.
TEST_F(PDFCreate, ConcurrentCreatesAndReadsOneTimingOut) {
  auto tool = New(root_, nullptr, nullptr);
  // SetRenderer affects every later call on a tool, so the slow render needs a tool of its own.
  auto slow = New(root_, nullptr, nullptr);
  auto finished = std::make_shared<std::promise<void>>();
  slow->SetRenderer([finished](const createPDFArgs& a, const RenderOptions& o) -> Result<std::string> {
    while (!o.abandoned->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto out = renderReportToMemory(a, o);  // stops at once: abandoned
    finished->set_value();
    return out;
  });
  createPDFArgs a;
  a.Markdown = fixture::report();
  // Written before any thread starts, so the readers share a finished file.
  writeBytes(root_ + "/in.pdf", renderReportToMemory(a).value_or(""));

  std::vector<std::thread> threads;
  // Sized up front: each thread fills its own element, so no lock is needed and no element moves
  // while threads run.
  std::vector<std::optional<Result<Json>>> results(8);
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop goes on changing it. The rest is captured by reference,
    // which holds because all threads are joined before these locals go away.
    threads.emplace_back([&, i] {
      if (i == 0) {
        results[i] = slow->Exec("pdf_create", Json{{"markdown", "slow"}, {"output_path", "slow.pdf"}});
      } else if (i < 4) {
        results[i] = tool->Exec("pdf_create", Json{{"markdown", fixture::report()},
                                                   {"output_path", "c" + std::to_string(i) + ".pdf"}});
      } else {
        // max_chars is left out although the schema lists it as required; the call is still
        // expected to succeed.
        results[i] = tool->Exec("pdf_read", Json{{"path", "in.pdf"}, {"include_pages", true}});
      }
    });
  }
  for (auto& t : threads) t.join();
  // Joining covers only the calling threads. The abandoned render is detached, so the test waits
  // for it separately before checking that it wrote nothing.
  finished->get_future().wait();
  ASSERT_FALSE(*results[0]);
  EXPECT_EQ(results[0]->error().Message(), "pdf_create timed out after 10 seconds");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/slow.pdf"));
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(*results[i]) << i << ": " << results[i]->error().Message();
  // Calls 4 to 7 read the same file with the same arguments, so any difference would mean that
  // concurrent calls disturb each other.
  for (int i = 5; i < 8; ++i) EXPECT_EQ((*results[i])->dump(), (*results[4])->dump());
}

}  // namespace
}  // namespace vorlan::tools::pdfcreate
