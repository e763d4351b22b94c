// The session-artifact upload: a multipart form, not JSON.
#include "base/gostr.h"
#include "http/client.h"
#include "http/transport/multipart.h"
#include "http/transport/url.h"

namespace vorlan::http {

namespace {

// The message reads "context: cause", and the cause itself is handed on to the wrapped error.
base::Error wrapUploadError(std::string_view context, const base::Error& cause) {
  return base::Error::Wrapped(fmt::format("{}: {}", context, cause.Message()), cause);
}

}  // namespace

base::Result<SessionArtifact> Client::UploadSessionArtifact(const base::Context& ctx, std::string_view session_id,
                                                            std::string_view content,
                                                            const UploadSessionArtifactRequest& request) const {
  // Trimming serves this test only; the ID goes into the URL as it was passed.
  if (base::TrimSpace(session_id).empty()) return base::Fail("session ID is required");
  auto made = transport::MultipartForm::New();
  if (!made) return base::Fail(wrapUploadError("failed to create request", made.error()));
  transport::MultipartForm& form = *made;
  const std::pair<const char*, const std::string*> fields[] = {
      {"artifactType", &request.artifact_type},
      {"filename", &request.filename},
      {"mimeType", &request.mime_type},
      {"title", &request.title},
      {"description", &request.description},
      {"sourceToolName", &request.source_tool_name},
      {"sourcePath", &request.source_path},
      {"toolCallId", &request.tool_call_id},
  };
  // Empty fields are left out of the form, and the rest go in table order, with the file part
  // after them.
  for (const auto& [name, value] : fields) {
    if (!value->empty()) form.Field(name, *value);
  }
  form.File("file", request.filename, content);

  transport::Request req;
  req.method = "POST";
  // Escaping keeps the ID one path segment: "s/1" is sent as "s%2F1".
  req.url = BaseURL() + "/sessions/" + transport::PathEscape(session_id) + "/artifacts/upload";
  req.ctx = ctx;
  req.body = form.Close();
  // The parsed URL is dropped; parsing here makes a malformed base URL fail before anything is
  // sent.
  if (auto u = transport::ParseURL(req.url); !u) return base::Fail(wrapUploadError("failed to create request", u.error()));
  // The header must come from the same form as the body, because it names the boundary that
  // separates the parts.
  req.headers.Set("Content-Type", form.ContentType());
  SetIdentityHeaders(req.headers);

  auto resp = client_->Do(req);
  if (!resp) return base::Fail(wrapUploadError("request failed", resp.error()));
  auto body = resp->body->ReadAll();
  // Closing before the read result is checked covers the failure path too.
  resp->body->Close();
  if (!body) return base::Fail(wrapUploadError("failed to read response", body.error()));
  int status = resp->status_code;
  if (status == 200 || status == 201) {
    // A blank body gets this fixed message instead of the parser's own wording.
    if (base::TrimSpace(*body).empty()) {
      return base::Fail(wrapUploadError("failed to parse response", base::Error("unexpected end of JSON input")));
    }
    auto j = base::ParseJSON(*body);
    if (!j) return base::Fail(wrapUploadError("failed to parse response", j.error()));
    ItemEnvelope<SessionArtifact> env;
    if (auto ok = FromJSON(*j, &env); !ok) return base::Fail(wrapUploadError("failed to parse response", ok.error()));
    // env.item is a member, which a plain return would copy.
    return std::move(env.item);
  }
  if (status == 401) return base::Fail("unauthorized: please check your authentication token");
  // Other statuses land here, 204 included, with the body quoted as received: "API error (status
  // 413): too big".
  return base::Fail("API error (status {}): {}", status, *body);
}

}  // namespace vorlan::http
