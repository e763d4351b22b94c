/*
 * Exercises artifact uploads end to end: a test emits an exported artifact, the engine posts it to
 * a scripted local server, and the checks look at three outlets, namely the multipart request, the
 * stream event published on the bus, and the log. The fixture scripts server replies and collects
 * the tool-result records, while a Python helper decodes the posted forms independently of the C++
 * encoder. Replies must be scripted before artifacts are emitted, and the checks right after an
 * emit rely on its upload attempt having finished when the call returns. Retries run on a fake
 * clock, so a test moves time itself and counts requests and pending timers.
 */
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gostr.h"
#include "base/mime_types.h"
#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/remote_test_support.h"

namespace vorlan::telemetry::sessionpersist {
namespace {

using testing::ReadText;
using testing::Shell;
using testing::WriteText;
using vorlan::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The forms as python3's email parser reads them: per request, [name,
// filename, value] per part, the value of a file part being its SHA-256 and
// length. One python run reads them all: its start-up, not the parsing, is
// what a case pays for on a busy machine.
std::vector<nlohmann::json> ParseForms(const std::vector<vorlan::testing::Request>& reqs, const std::string& scratch) {
  // The script takes its arguments in pairs, body path then content type, and prints one JSON
  // array per pair. The multipart boundary lives in the request header and not in the body, so the
  // header line is put back in front of the body before parsing.
  WriteText(scratch + "/form.py", R"(import email.parser, email.policy, hashlib, json, sys
args = sys.argv[1:]
for path, kind in zip(args[0::2], args[1::2]):
    data = open(path, 'rb').read()
    head = ('Content-Type: ' + kind + '\r\n\r\n').encode()
    msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(head + data)
    out = []
    for part in msg.iter_parts():
        body = part.get_payload(decode=True)
        value = body.decode('utf-8') if part.get_filename() is None else [hashlib.sha256(body).hexdigest(), len(body)]
        out.append([part.get_param('name', header='content-disposition'), part.get_filename(), value])
    print(json.dumps(out))
)");
  std::string cmd = "python3 '" + scratch + "/form.py'";
  for (size_t i = 0; i < reqs.size(); ++i) {
    const std::string path = scratch + "/form-" + std::to_string(i) + ".bin";
    // Bodies travel through files because they can hold NUL bytes and quotes, which a command line
    // could not carry.
    WriteText(path, reqs[i].body);
    // The content type has a semicolon and a space before its boundary, so it is single-quoted to
    // reach the script as one argument. A single quote in the path or the header would end the
    // quoting early.
    cmd += " '" + path + "' '" + reqs[i].Header("Content-Type") + "'";
  }
  std::vector<nlohmann::json> forms;
  auto out = Shell(cmd);
  std::istringstream lines(out.value_or(""));
  // json.dumps escapes line breaks inside values, so one output line is exactly one form, in
  // request order.
  for (std::string line; std::getline(lines, line);) forms.push_back(nlohmann::json::parse(line));
  // A failed run leaves nulls, which no expected form equals.
  forms.resize(reqs.size());
  return forms;
}

// A failed parse comes back as null, so callers that index into the form assert is_array() first.
nlohmann::json ParseForm(const vorlan::testing::Request& req, const std::string& scratch) {
  return ParseForms({req}, scratch)[0];
}

// Adds an upload route for session rs-1 and a bus listener to the account service fixture. What
// the engine publishes after an upload lands in records, guarded by recordsMu since delivery need
// not happen on the test's thread.
class ArtifactUploadTest : public testing::AccountServiceFixture {
 protected:
  void SetUp() override {
    AccountServiceFixture::SetUp();
    ServeSessions("rs-1");
    unsubscribe = bus->Subscribe("artifact-test", [this](const base::Context&, const agent::Event& ev) {
      // The payload is a variant, so both the kind and the held type are checked before
      // StreamEvent() reads it.
      if (ev.Kind != agent::kEventStream || !std::holds_alternative<agent::StreamEvent>(ev.Payload())) return;
      const auto& se = ev.StreamEvent();
      if (se.Type != agent::kStreamEventToolResult || !se.ToolResultData) return;
      std::lock_guard lock(recordsMu);
      records.push_back(*se.ToolResultData);
    });
  }
  void TearDown() override {
    // The handler captures this and writes to records, so it is detached before the base fixture
    // and then these members go away.
    unsubscribe();
    AccountServiceFixture::TearDown();
  }

  vorlan::testing::HttpRoute Uploads() { return server.Route("POST", "/sessions/rs-1/artifacts/upload"); }
  // The id given here comes back in the record as artifactId and inside downloadPath.
  static Reply Stored(const std::string& id) {
    return Reply::Json(200, {{"success", true}, {"item", {{"id", id}, {"artifactType", "exported"}}}});
  }
  std::vector<vorlan::testing::Request> UploadRequests() const {
    return RequestsTo("/sessions/rs-1/artifacts/upload");
  }
  // The "filename" form field of every upload, in order.
  std::vector<std::string> UploadedNames() {
    std::vector<std::string> names;
    for (const auto& form : ParseForms(UploadRequests(), home.Dir())) {
      for (const auto& part : form) {
        // A part is [name, filename, value], so index 2 is the text. A null form has no parts to
        // loop over and adds no name, which makes the callers' exact list comparison fail.
        if (part[0] == "filename") names.push_back(part[2]);
      }
    }
    return names;
  }
  // Returns a copy made under the lock, so a test can inspect it while events may still arrive.
  std::vector<base::Json> Records() {
    std::lock_guard lock(recordsMu);
    return records;
  }

  std::function<void()> unsubscribe;
  std::mutex recordsMu;
  std::vector<base::Json> records;
};

TEST_F(ArtifactUploadTest, EmptyContentUploadsTheWorkspaceFileAsAFormInOrder) {
  Uploads().Always(Stored("art-1"));
  // The accented letter takes two bytes in UTF-8: the text is 22 characters but 23 bytes, so a
  // byteSize counted in characters would fail.
  const std::string bytes = "# Report\n\nall green \xc3\xa9\n";
  WriteText(work + "/docs/report.md", bytes);
  StartEngine();
  // A promise accepts one value only, so a second callback for the same artifact would throw
  // instead of passing unnoticed.
  std::promise<std::pair<base::Json, std::thread::id>> persisted;
  engine->SetOnArtifactPersisted([&](const base::Json& record) {
    persisted.set_value({record, std::this_thread::get_id()});
  });
  ::testing::internal::CaptureStderr();
  // No Content is given, so the bytes must come from the workspace file. The title has spaces
  // around it, and both the form and the record are expected to carry it trimmed.
  ctx->EmitExportedArtifact({.Path = "docs/report.md",
                             .Title = " Report ",
                             .Description = "the weekly report",
                             .SourceToolName = "show_artifact",
                             .ToolCallID = "call-1"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[sessionpersist] queuing exported artifact: report.md (path: docs/report.md)"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] created remote session rs-1 for artifact upload"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] uploading artifact: report.md to session rs-1"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] successfully uploaded artifact: report.md"));

  ASSERT_EQ(UploadRequests().size(), 1u);
  auto form = ParseForm(UploadRequests()[0], home.Dir());
  ASSERT_TRUE(form.is_array()) << UploadRequests()[0].body;
  // The checksum is computed by a separate tool, so the engine's hash is not compared with itself.
  // The length check below catches a failed command: SHA-256 is 64 hex digits.
  const std::string sum = base::TrimSpace(Shell("sha256sum '" + work + "/docs/report.md' | cut -d' ' -f1").value_or(""));
  ASSERT_EQ(sum.size(), 64u);
  // JSON arrays compare in order, so this pins the sequence of the parts as well as their values,
  // with the file last.
  EXPECT_EQ(form, nlohmann::json::parse(fmt::format(R"([["artifactType", null, "exported"], ["filename", null, "report.md"],
      ["mimeType", null, "text/markdown"], ["title", null, "Report"], ["description", null, "the weekly report"],
      ["sourceToolName", null, "show_artifact"], ["sourcePath", null, "docs/report.md"],
      ["toolCallId", null, "call-1"], ["file", "report.md", ["{}", {}]]])",
                                                    sum, bytes.size())));

  // Blocks until the callback has run, which is needed because it runs on a thread other than the
  // emitting one.
  auto [record, thread] = persisted.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  base::Json expected = {{"toolCallId", "call-1"},
                         {"kind", "artifact"},
                         {"artifactKind", "markdown"},
                         {"artifactId", "art-1"},
                         {"sessionId", "rs-1"},
                         {"artifactType", "exported"},
                         {"filename", "report.md"},
                         {"mimeType", "text/markdown"},
                         {"title", "Report"},
                         {"description", "the weekly report"},
                         {"sourceToolName", "show_artifact"},
                         {"downloadPath", "/sessions/rs-1/artifacts/art-1/download"},
                         {"byteSize", static_cast<int64_t>(bytes.size())},
                         {"checksum", sum},
                         {"content", bytes}};
  EXPECT_EQ(record, expected);
  EXPECT_THAT(Records(), ElementsAre(expected));
}

TEST_F(ArtifactUploadTest, FileBytesArriveWholeInTheFilePart) {
  Uploads().Always(Stored("art-2"));
  // The explicit length matters: without it the string would stop at the NUL, after 9 of its 27
  // bytes. The CR LF and two dashes near the end resemble the start of a boundary line, which must
  // not cut the part short.
  std::string bytes("%PDF-1.4\n\x00\xff\xfe binary\r\n--tail", 27);
  WriteText(work + "/out.pdf", bytes);
  StartEngine();
  ctx->EmitExportedArtifact({.Path = work + "/out.pdf"});
  ASSERT_EQ(UploadRequests().size(), 1u);
  auto form = ParseForm(UploadRequests()[0], home.Dir());
  ASSERT_TRUE(form.is_array());
  EXPECT_EQ(form.back()[0], "file");
  EXPECT_EQ(form.back()[2][1], bytes.size());
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0]["byteSize"], 27);
  EXPECT_EQ(Records()[0]["mimeType"], "application/pdf");
  EXPECT_EQ(Records()[0]["artifactKind"], "pdf");
  EXPECT_FALSE(Records()[0].contains("content"));
}

TEST_F(ArtifactUploadTest, FilesOutsideTheWorkspaceAreDroppedNeverSent) {
  Uploads().Always(Stored("art-3"));
  WriteText(home.Dir() + "/secret.txt", "private key");
  // The link's own path lies inside the workspace but its target does not, so a check on the
  // path's text alone would let it through.
  std::filesystem::create_symlink(home.Dir() + "/secret.txt", work + "/innocent.txt");
  WriteText(work + "/fine.txt", "ok");
  StartEngine();
  ::testing::internal::CaptureStderr();
  ctx->EmitExportedArtifact({.Path = home.Dir() + "/secret.txt"});
  ctx->EmitExportedArtifact({.Path = "innocent.txt"});
  ctx->EmitExportedArtifact({.Path = work + "/missing.txt"});
  WriteText(home.Vorlan() + "/auth.json", R"({"token": "private key"})");
  ctx->EmitExportedArtifact({.Path = home.Vorlan() + "/auth.json"});
  // Emitted last to show that the four dropped artifacts do not block the queue.
  ctx->EmitExportedArtifact({.Path = "fine.txt"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[sessionpersist] dropping artifact secret.txt: artifact path outside the workspace: " +
                             home.Dir() + "/secret.txt"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] dropping artifact innocent.txt: artifact path outside the workspace: "
                             "innocent.txt"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] dropping artifact missing.txt: "));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] dropping artifact auth.json: artifact path outside the workspace: "));
  EXPECT_THAT(UploadedNames(), ElementsAre("fine.txt"));
  for (const auto& r : UploadRequests()) EXPECT_THAT(r.body, Not(HasSubstr("private key")));
  // A dropped artifact is not retried, so no timer may remain.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST_F(ArtifactUploadTest, KindsAndInlineContent) {
  Uploads().Always(Stored("art-4"));
  StartEngine();
  struct Case {
    const char* name;
    context::ExportedArtifact artifact;
    std::string kind;
    bool inlined;
  };
  // Kind and inlining are separate results: the invalid UTF-8 case is still markdown, yet its
  // record has no content. The first case also shows that metadata is trimmed and lower-cased when
  // the kind is derived, and wins over the .txt extension.
  const Case cases[] = {
      {"plan by metadata", {.Path = "p.txt", .Content = "1. do it", .Metadata = {{"artifactKind", std::string(" PLAN ")}}},
       "plan", true},
      {"markdown by capital extension", {.Path = "notes.MD", .Content = "# notes"}, "markdown", true},
      {"pdf by mime type", {.Path = "doc", .Content = "%PDF", .MimeType = "application/pdf"}, "pdf", false},
      {"markdown that is not UTF-8", {.Path = "bad.md", .Content = "\xff\xfe oops"}, "markdown", false},
      {"plain file", {.Path = "data.bin", .Content = "abc"}, "artifact", false},
      {"category plan", {.Path = "c.txt", .Content = "x", .Metadata = {{"category", std::string("plan")}}}, "plan", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Comparing with the count beforehand proves that this case added exactly one record, so
    // back() belongs to it.
    size_t before = Records().size();
    ctx->EmitExportedArtifact(tc.artifact);
    ASSERT_EQ(Records().size(), before + 1);
    const base::Json r = Records().back();
    // The metadata's own entries are copied over the record last, so a kind
    // named there shows as given.
    auto named = tc.artifact.Metadata.find("artifactKind");
    EXPECT_EQ(r["artifactKind"],
              named == tc.artifact.Metadata.end() ? tc.kind : std::any_cast<std::string>(named->second));
    // Asks for the derived kind directly, since the record may show the metadata's raw text: "
    // PLAN " there, "plan" here.
    EXPECT_EQ(exportedArtifactKind(tc.artifact.MimeType, tc.artifact.Path, tc.artifact), tc.kind);
    EXPECT_EQ(r.contains("content"), tc.inlined);
    if (tc.inlined) EXPECT_EQ(r["content"], tc.artifact.Content);
  }
  // Metadata is copied last: its "title" replaces the record's, while the
  // form keeps the artifact's own.
  ctx->EmitExportedArtifact({.Path = "t.md", .Content = "x", .Title = "Own title",
                             .Metadata = {{"title", std::string("From metadata")}, {"pages", int64_t{3}}}});
  EXPECT_EQ(Records().back()["title"], "From metadata");
  EXPECT_EQ(Records().back()["pages"], 3);
  auto form = ParseForm(UploadRequests().back(), home.Dir());
  // Title is the fourth part, after artifactType, filename and mimeType, hence index 3.
  EXPECT_EQ(form[3], nlohmann::json::parse(R"(["title", null, "Own title"])"));
}

TEST(ArtifactKinds, RulesInOrder) {
  context::ExportedArtifact none;
  EXPECT_EQ(exportedArtifactKind("", "a.markdown", none), "markdown");
  // The MIME type is trimmed, compared without regard to case, and outranks the .md extension.
  EXPECT_EQ(exportedArtifactKind(" PDF ", "a.md", none), "pdf");
  EXPECT_EQ(exportedArtifactKind("text/x-markdown", "a.txt", none), "markdown");
  context::ExportedArtifact fmtPdf{.Metadata = {{"format", std::string(" PDF")}}};
  // The format entry in the metadata outranks both the MIME type and the extension.
  EXPECT_EQ(exportedArtifactKind("text/markdown", "a.md", fmtPdf), "pdf");
  // A metadata value that is not a string is passed over, so the kind falls back to "artifact".
  context::ExportedArtifact notText{.Metadata = {{"artifactKind", int64_t{5}}}};
  EXPECT_EQ(exportedArtifactKind("", "a.txt", notText), "artifact");
  // The dot belongs to the folder name, so the file has no extension.
  EXPECT_EQ(base::MimeTypeByExtension("dir.d/README"), "");
  EXPECT_EQ(base::MimeTypeByExtension("x.PDF"), "application/pdf");
}

// The queue keeps its order: the second emit tries first.txt again, gets the second 500 and leaves
// second.txt unsent, which makes two requests. At 3 s first.txt succeeds and second.txt follows in
// the same flush, four in total.
TEST_F(ArtifactUploadTest, TransientFailuresRetryEveryThreeSecondsFailedOneFirst) {
  Uploads().Push(Reply::Status(500)).Push(Reply::Status(500)).Always(Stored("art-5"));
  StartEngine();
  ::testing::internal::CaptureStderr();
  ctx->EmitExportedArtifact({.Path = "first.txt", .Content = "1"});
  ctx->EmitExportedArtifact({.Path = "second.txt", .Content = "2"});
  EXPECT_EQ(UploadRequests().size(), 2u);
  // Stops 100 ms short of the delay to show that nothing is sent early; the next step reaches
  // exactly 3 s.
  clock->Advance(2900ms);
  EXPECT_EQ(UploadRequests().size(), 2u);
  clock->Advance(100ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(UploadedNames(), ElementsAre("first.txt", "first.txt", "first.txt", "second.txt"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] failed to upload artifact first.txt: API error (status 500)"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] scheduling artifact upload retry in 3s for 1 pending artifact(s)"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] scheduling artifact upload retry in 3s for 2 pending artifact(s)"));
  EXPECT_EQ(clock->PendingTimers(), 0u);
  EXPECT_EQ(Records().size(), 2u);
}

// Unlike a 500, a 400 is final: the artifact leaves the queue after one attempt, and the next one
// goes out without the clock moving.
TEST_F(ArtifactUploadTest, ARefusedArtifactIsDroppedAndTheNextUploads) {
  Uploads().Push(Reply::Json(400, {{"error", "bad file"}})).Always(Stored("art-6"));
  StartEngine();
  ::testing::internal::CaptureStderr();
  ctx->EmitExportedArtifact({.Path = "refused.txt", .Content = "1"});
  ctx->EmitExportedArtifact({.Path = "next.txt", .Content = "2"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[sessionpersist] dropping artifact refused.txt: API error (status 400)"));
  EXPECT_THAT(UploadedNames(), ElementsAre("refused.txt", "next.txt"));
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

// These two statuses are exceptions among the 4xx replies: they keep the artifact queued. The
// replies 401, 429 and 200 give three requests but a single record, as a record is published only
// on success.
TEST_F(ArtifactUploadTest, UnauthorizedAndRateLimitedAreRetried) {
  Uploads().Push(Reply::Status(401)).Push(Reply::Status(429)).Always(Stored("art-7"));
  StartEngine();
  ctx->EmitExportedArtifact({.Path = "a.txt", .Content = "1"});
  // The second wait starts only once the first retry has failed, so the clock moves one delay at a
  // time.
  clock->Advance(3s);
  clock->Advance(3s);
  EXPECT_THAT(UploadedNames(), ElementsAre("a.txt", "a.txt", "a.txt"));
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(ArtifactUploadTest, CloseWithTheServiceDownTriesOnceAndArmsNothing) {
  server.Route("POST", "/sessions/rs-1/end").Always(Reply::Status(200));
  Uploads().Always(Reply::Status(503));
  StartEngine();
  ctx->EmitExportedArtifact({.Path = "a.txt", .Content = "1"});
  ASSERT_EQ(UploadRequests().size(), 1u);
  ASSERT_EQ(clock->PendingTimers(), 1u);
  // Close makes one last attempt, the second request, and clears the timer armed by the first
  // failure without setting another.
  engine->Close();
  EXPECT_EQ(UploadRequests().size(), 2u);
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // Ten seconds would cover three retry delays, so a timer left behind would show up as a further
  // request.
  clock->Advance(10s);
  EXPECT_EQ(UploadRequests().size(), 2u);
  // Never saw a payload, so no end request either.
  EXPECT_TRUE(RequestsTo("/sessions/rs-1/end").empty());
}

TEST_F(ArtifactUploadTest, WithoutRegistrationArtifactsWaitAndRetry) {
  // Only the first registration fails; later ones get the session reply set up by the fixture.
  server.Route("POST", "/sessions").Push(Reply::Status(502));
  Uploads().Always(Stored("art-8"));
  StartEngine();
  ::testing::internal::CaptureStderr();
  ctx->EmitExportedArtifact({.Path = "a.txt", .Content = "1"});
  // The upload path contains the session id, so nothing can be sent before registration succeeds.
  EXPECT_TRUE(UploadRequests().empty());
  // The one retry both registers the session and uploads the waiting artifact.
  clock->Advance(3s);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[sessionpersist] cannot flush artifacts: remote session not available, will retry"));
  EXPECT_THAT(log, HasSubstr("[sessionpersist] failed to create remote session: err=API error (status 502)"));
  EXPECT_THAT(UploadedNames(), ElementsAre("a.txt"));
}

}  // namespace
}  // namespace vorlan::telemetry::sessionpersist
