/*
 * Sends uploads through a real Client to a local HTTP server and checks both directions. The
 * recorded request is decoded by a Python script and compared with the expected parts, while
 * queued replies drive the success and error results. The Python interpreter must be at
 * /usr/bin/python3 for the form test to pass.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "base/base64.h"
#include "http/client.h"
#include "testing/command.h"
#include "testing/http_server.h"

namespace vorlan::http {
namespace {

using testing::HttpServer;
using testing::Reply;

// Python's own MIME parser reads the form, so a framing mistake of ours
// cannot be hidden by a parser that shares it.
const char kParser[] = R"PY(
import base64, email.parser, email.policy, json, sys
raw = sys.stdin.buffer.read()
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
parts = []
for p in msg.iter_parts():
    parts.append({
        'name': p.get_param('name', header='content-disposition'),
        'filename': p.get_param('filename', header='content-disposition'),
        'type': p.get_content_type(),
        'data': base64.b64encode(p.get_payload(decode=True)).decode(),
    })
print(json.dumps({'multipart': msg.is_multipart(), 'defects': len(msg.defects), 'parts': parts}))
)PY";

// The body does not carry its own boundary, so the recorded Content-Type is put in front of it as
// a message header, with a blank line between, for the parser to split on. If the script's output
// is not JSON, an empty value is returned and the caller's comparisons fail.
base::Json ParseWithPython(const std::string& content_type, const std::string& body) {
  const std::string out = vorlan::testing::RunArgv({"/usr/bin/python3", "-c", kParser},
                                                   {.input = "Content-Type: " + content_type + "\r\n\r\n" + body})
                              .out;
  auto j = base::ParseJSON(out);
  return j ? *j : base::Json();
}

// Builds one part as the script prints it. A null filename becomes JSON null, matching Python's
// None for a missing parameter, and base64 lets binary content be compared byte for byte.
// "text/plain" is also what Python reports for a part that names no type.
base::Json Part(const char* name, std::string_view data, const char* filename = nullptr,
                const char* type = "text/plain") {
  return {{"name", name},
          {"filename", filename == nullptr ? base::Json() : base::Json(filename)},
          {"type", type},
          {"data", base::EncodeBase64(data)}};
}

const char kArtifact[] =
    R"({"success":true,"item":{"id":"a1","sessionId":"s1","artifactType":"diff","storageProvider":"s3","bucket":"b","objectKey":"k","checksum":"c","byteSize":"12","meta":{"lines":3},"createdAt":"x","updatedAt":"y"}})";

class UploadTest : public ::testing::Test {
 protected:
  // The server has to be running before its address is given to the client. If it does not start,
  // the assertion ends SetUp and the test body is not run.
  void SetUp() override {
    ASSERT_TRUE(server_.Start().has_value());
    client_ = Client::NewClient(server_.url(), "tok", "ua/9");
  }
  HttpServer server_;
  std::shared_ptr<Client> client_;
};

TEST_F(UploadTest, PythonReadsTheFieldsInOrderAndTheFileUnchanged) {
  // The explicit length carries the string past the embedded NUL; built from the literal alone it
  // would stop after "bin". The line breaks and leading dashes resemble multipart framing and must
  // come through unchanged.
  const std::string content("bin\0ary\r\nline two\r\n--not-a-boundary\r\n", 38);
  UploadSessionArtifactRequest all{"diff", "out \"x\".bin", "application/x-diff", "Title", "Desc", "edit",
                                   "/w/a.txt", "call_1"};
  UploadSessionArtifactRequest only_name;
  only_name.filename = "n.txt";
  struct Case {
    std::string name;
    UploadSessionArtifactRequest request;
    base::Json parts;
  };
  // Parts are listed in the order they must arrive, file last. The quotes in the first file name
  // check that it survives being placed inside a quoted header parameter. The second case shows
  // that unset fields send no part at all.
  std::vector<Case> cases = {
      {"every field",
       all,
       {Part("artifactType", "diff"), Part("filename", "out \"x\".bin"), Part("mimeType", "application/x-diff"),
        Part("title", "Title"), Part("description", "Desc"), Part("sourceToolName", "edit"),
        Part("sourcePath", "/w/a.txt"), Part("toolCallId", "call_1"),
        Part("file", content, "out \"x\".bin", "application/octet-stream")}},
      {"only the file name", only_name,
       {Part("filename", "n.txt"), Part("file", content, "n.txt", "application/octet-stream")}},
  };
  for (const auto& c : cases) {
    // The route is registered with "s%2F1", so the session ID "s/1" must reach the server still
    // escaped.
    server_.Route("POST", "/sessions/s%2F1/artifacts/upload").Push(Reply::Json(201, base::ParseJSON(kArtifact).value()));
    auto artifact = client_->UploadSessionArtifact(base::Context(), "s/1", content, c.request);
    ASSERT_TRUE(artifact) << c.name << ": " << artifact.error().Message();
    EXPECT_EQ(artifact->id, "a1");
    EXPECT_EQ(artifact->meta, (base::Json{{"lines", 3}}));

    auto sent = server_.Requests().back();
    std::string type = sent.Header("Content-Type");
    // regex_match has to cover the entire header, so extra parameters or a boundary of another
    // length fail.
    EXPECT_TRUE(std::regex_match(type, std::regex("multipart/form-data; boundary=[0-9a-f]{60}"))) << type;
    EXPECT_EQ(sent.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.Header("User-Agent"), "ua/9");
    base::Json parsed = ParseWithPython(type, sent.body);
    EXPECT_EQ(parsed["multipart"], true) << c.name;
    EXPECT_EQ(parsed["defects"], 0) << c.name;
    EXPECT_EQ(parsed["parts"], c.parts) << c.name << "\n" << parsed.dump(1);
  }
  // Every upload draws its own boundary.
  auto reqs = server_.Requests();
  EXPECT_NE(reqs[0].Header("Content-Type"), reqs[1].Header("Content-Type"));
}

TEST_F(UploadTest, OnlyOkAndCreatedWithAnArtifactSucceed) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // A trailing '*' in the expected error means that only the text before it must match, as the
  // rest is the JSON parser's own wording. The 204 row shows that not every 2xx status counts as
  // success, and the bare 200 that an empty body does not either.
  std::vector<Case> cases = {
      {Reply::Status(204), "API error (status 204): "},
      {Reply::Status(200), "failed to parse response: unexpected end of JSON input"},
      {Reply::Text(200, "<html>"), "failed to parse response: *"},
      {Reply::Text(401, "who"), "unauthorized: please check your authentication token"},
      {Reply::Text(413, "too big"), "API error (status 413): too big"},
  };
  for (auto& c : cases) {
    server_.Route("POST", "/sessions/s1/artifacts/upload").Push(c.reply);
    auto r = client_->UploadSessionArtifact(base::Context(), "s1", "x", {});
    ASSERT_FALSE(r) << c.error;
    if (c.error.back() == '*') {
      EXPECT_TRUE(r.error().Message().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // The count is taken before the call and compared after it, to show that a blank session ID is
  // refused without a request being sent.
  size_t sent = server_.Requests().size();
  auto blank = client_->UploadSessionArtifact(base::Context(), "  ", "x", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "session ID is required");
  EXPECT_EQ(server_.Requests().size(), sent);
}

}  // namespace
}  // namespace vorlan::http
