// The cloud side of the account service: environment images and builds,
// cloud workspaces and environments, static site deployments and the tunnel
// service.
//
// Every id a caller passes into a path is escaped as one path segment and a
// blank one is refused before anything is sent: image ids are environment
// tags, which come from the window, from file names in a repository and from
// the model, and an id like "../../users/me" must not carry the bearer token
// to another endpoint.
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "base/gostr.h"
#include "base/record_codec.h"
#include "base/vfs.h"
#include "http/client.h"
#include "http/endpoint_helpers.h"
#include "http/transport/url.h"

namespace vorlan::http {

namespace {

// Most methods here follow one path: CloudPathIDs checks and escapes the ids, the method joins
// them into a path by position, and Fetch, Do or DoWithContext sends the request and decodes the
// reply. Listings that return a vector with an optional error share CloudList. Calls that carry
// their ids in the JSON body skip the escaping. DeployInstantSite is the one operation with
// several steps: it opens the archive, asks where to upload, streams the file through
// ArchiveUpload and then posts the completion.
struct CloudID {
  std::string_view id;
  const char* kind;  // "team" gives "team ID is required"
};

// The ids escaped for a path, in order, or the first blank one's error.
base::Result<std::vector<std::string>> CloudPathIDs(std::initializer_list<CloudID> ids) {
  // The results are owned strings in the order of the input, so callers index them by position:
  // team "t/x" and project "p/y" give {"t%2Fx", "p%2Fy"}. The views in ids need to live only for
  // the call.
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto escaped = endpoint::Required(id.id, id.kind);
    if (!escaped) return base::Fail(escaped.error());
    out.push_back(std::move(*escaped));
  }
  return out;
}

using endpoint::Fetch;

// Fetches a JSON list for the methods that return a vector and an optional error. The ids come in
// as a result so that the check stays in the caller's one expression. path is called only if they
// are valid, and the indexes it uses must match the order in which they were listed.
template <class T>
std::pair<std::vector<T>, std::optional<base::Error>> CloudList(
    const Client& c, const base::Result<std::vector<std::string>>& ids,
    const std::function<std::string(const std::vector<std::string>&)>& path) {
  if (!ids) return {{}, ids.error()};
  std::vector<T> out;
  auto ok = c.Do("GET", path(*ids), nullptr, &out);
  // Returns a fresh empty list, so anything decoded into out before the failure is dropped and an
  // error never comes with a partial list.
  if (!ok) return {{}, ok.error()};
  return {std::move(out), std::nullopt};
}

// A reply that is one JSON text.
struct JSONTextReply {
  std::string value;
};
// A null reply is accepted and leaves value as it was, which is empty for a new JSONTextReply.
// Another kind, such as a number or an object, is an error that names the kind found.
base::Result<void> FromJSON(const base::Json& j, JSONTextReply* out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return base::Fail(base::UnmarshalValueError(base::GoJSONKind(j), "string"));
  out->value = j.get<std::string>();
  return base::Ok();
}

// A body with one member whose name depends on the endpoint: "subdomain" for a deployment,
// "productionSubdomain" for the project's settings. key is not owned, and the callers pass string
// literals.
struct SubdomainBody {
  const char* key;
  std::string subdomain;
};
// With key "subdomain" and the value "docs" this gives {"subdomain":"docs"}.
base::OrderedJson ToJSON(const SubdomainBody& b) { return {{b.key, b.subdomain}}; }

struct DeployStartBody {
  std::string file_name;
};
// The content type is fixed whatever the file's extension, and it must agree with the Content-Type
// header that DeployInstantSite sets on the upload.
base::OrderedJson ToJSON(const DeployStartBody& b) {
  return {{"contentType", "application/zip"}, {"fileName", b.file_name}};
}

// Puts the step in front of the message, as in "open archive: open /a.zip: no such file or
// directory", and keeps the cause attached, so callers can still test for a cancellation with
// base::Is.
base::Error wrapDeployError(std::string_view context, const base::Error& cause) {
  return base::Error::Wrapped(fmt::format("{}: {}", context, cause.Message()), cause);
}

// The archive as the upload transfer reads it. The transport may still ask
// for bytes after the reply has come (until the closed body ends the
// transfer on its own thread), so the file and the caller's progress
// callback sit behind Stop: after it returns, neither is touched again.
class ArchiveUpload {
 public:
  // The read function given to reader_ captures this and uses file_, so the object must stay at
  // one address. DeployInstantSite creates it in place behind a shared pointer.
  ArchiveUpload(std::unique_ptr<base::File> file, int64_t size, UploadProgress progress)
      : file_(std::move(file)),
        reader_([this](char* buf, std::size_t n) { return file_->Read(buf, n); }, size, std::move(progress)) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) {
    // Held for the whole read, including the caller's progress callback. That is what lets Stop
    // wait for both, and it also means that nothing called from here may call Stop.
    std::lock_guard lock(mu_);
    // Must come before reader_.Read, whose source dereferences file_. A late read gets an error
    // instead of a null pointer.
    if (!file_) return base::Fail("upload ended");
    return reader_.Read(buf, n);
  }

  // Closes the archive; waits for a read in progress.
  void Stop() {
    std::lock_guard lock(mu_);
    // Calling Stop again finds file_ null and does nothing, which DeployInstantSite relies on: it
    // stops the archive itself and once more on leaving.
    file_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<base::File> file_;  // guarded by mu_; null once stopped
  UploadProgressReader reader_;       // guarded by mu_
};

}  // namespace

std::pair<std::vector<ListImage>, std::optional<base::Error>> Client::ListImages(std::string_view team,
                                                                                 std::string_view project) const {
  // id[0] is the team and id[1] the project, in the order given to CloudPathIDs.
  return CloudList<ListImage>(*this, CloudPathIDs({{team, "team"}, {project, "project"}}),
                              [](const auto& id) { return "/team/" + id[0] + "/projects/" + id[1] + "/images"; });
}

// An image id such as "a/b" stays one segment, "a%2Fb", so it cannot reach below or beside the
// images path.
base::Result<Image> Client::GetImage(std::string_view team, std::string_view project, std::string_view image) const {
  auto id = CloudPathIDs({{team, "team"}, {project, "project"}, {image, "image"}});
  if (!id) return base::Fail(id.error());
  return Fetch<Image>(*this, nullptr, "GET",
                           "/team/" + (*id)[0] + "/projects/" + (*id)[1] + "/images/" + (*id)[2]);
}

// The same request as the overload below, but with nullptr in place of a context, so it cannot be
// cancelled by the caller. A change to the path or body belongs in both.
base::Result<QueueBuildResponse> Client::QueueBuild(std::string_view team, std::string_view project,
                                                    const QueueBuildRequest& request) const {
  auto id = CloudPathIDs({{team, "team"}, {project, "project"}});
  if (!id) return base::Fail(id.error());
  return Fetch<QueueBuildResponse>(*this, nullptr, "POST",
                                        "/team/" + (*id)[0] + "/projects/" + (*id)[1] + "/images", request);
}

base::Result<QueueBuildResponse> Client::QueueBuild(const base::Context& ctx, std::string_view team,
                                                    std::string_view project, const QueueBuildRequest& request) const {
  auto id = CloudPathIDs({{team, "team"}, {project, "project"}});
  if (!id) return base::Fail(id.error());
  return Fetch<QueueBuildResponse>(*this, &ctx, "POST", "/team/" + (*id)[0] + "/projects/" + (*id)[1] + "/images",
                                   request);
}

base::Result<void> Client::DeleteImage(std::string_view team, std::string_view project,
                                       std::string_view image) const {
  auto id = CloudPathIDs({{team, "team"}, {project, "project"}, {image, "image"}});
  if (!id) return base::Fail(id.error());
  // The two nullptr arguments stand for no request body and no reply to decode, so only success or
  // the error comes back.
  return Do("DELETE", "/team/" + (*id)[0] + "/projects/" + (*id)[1] + "/images/" + (*id)[2], nullptr, nullptr);
}

std::pair<std::vector<ImageBuild>, std::optional<base::Error>> Client::ListImageBuilds(
    std::string_view team, std::string_view project, std::string_view image) const {
  // Three ids here, so the path function may use id[2]. It must not index beyond the ids listed in
  // this call.
  return CloudList<ImageBuild>(
      *this, CloudPathIDs({{team, "team"}, {project, "project"}, {image, "image"}}),
      [](const auto& id) { return "/team/" + id[0] + "/projects/" + id[1] + "/images/" + id[2] + "/builds"; });
}

base::Result<std::string> Client::CreateWorkspace(const base::Context& ctx, std::string_view team,
                                                  std::string_view project, std::string_view image,
                                                  std::string_view base_branch, std::string_view work_branch,
                                                  std::string_view git_ref,
                                                  std::string_view environment_size) const {
  // The fields are filled by position and all have the same type, so two swapped arguments would
  // still compile. The ids travel in the JSON body and are therefore not escaped.
  CreateWorkspaceRequest body{std::string(team),        std::string(project),     std::string(image),
                              std::string(base_branch), std::string(work_branch), std::string(git_ref),
                              std::string(environment_size)};
  auto r = Fetch<CreateWorkspaceResponse>(*this, &ctx, "POST", "/workspace", body);
  if (!r) return base::Fail(r.error());
  // The response is a local that is not used again, so its id is moved out instead of copied.
  return std::move(r->workspace_session_id);
}

base::Result<void> Client::DeleteWorkspace(const base::Context& ctx, std::string_view workspace_id) const {
  auto id = CloudPathIDs({{workspace_id, "workspace"}});
  if (!id) return base::Fail(id.error());
  return DoWithContext(ctx, "DELETE", "/workspace/" + (*id)[0], nullptr, nullptr);
}

base::Result<ExecCommandResponse> Client::ExecWorkspaceCommand(const base::Context& ctx,
                                                               std::string_view workspace_id,
                                                               std::string_view command) const {
  auto id = CloudPathIDs({{workspace_id, "workspace"}});
  if (!id) return base::Fail(id.error());
  // The command is sent in the JSON body as given. Only the workspace id is part of the path.
  return Fetch<ExecCommandResponse>(*this, &ctx, "POST", "/workspace/" + (*id)[0] + "/exec",
                                         ExecCommandRequest{std::string(command)});
}

base::Result<std::string> Client::CreateEnvironment(const base::Context& ctx, std::string_view team,
                                                    std::string_view project, std::string_view image,
                                                    std::string_view base_branch, std::string_view work_branch,
                                                    std::string_view git_ref,
                                                    std::string_view environment_size) const {
  // There is one field for the starting point, and git_ref wins if it is set. With base branch
  // "main" an empty git_ref sends "main", while git_ref "v2" sends "v2" and leaves the base branch
  // out of the request. CreateWorkspace sends both.
  CreateEnvironmentRequest body{std::string(team),
                                std::string(project),
                                std::string(image),
                                std::string(git_ref.empty() ? base_branch : git_ref),
                                std::string(work_branch),
                                std::string(environment_size)};
  auto r = Fetch<CreateEnvironmentResponse>(*this, &ctx, "POST", "/environment/session", body);
  if (!r) return base::Fail(r.error());
  return std::move(r->environment_id);
}

base::Result<void> Client::DeleteEnvironment(const base::Context& ctx, std::string_view environment_id) const {
  auto id = CloudPathIDs({{environment_id, "environment"}});
  if (!id) return base::Fail(id.error());
  return DoWithContext(ctx, "DELETE", "/environment/session/" + (*id)[0], nullptr, nullptr);
}

base::Result<DeleteWorkspaceResponse> Client::RequestEnvironmentShutdown(const base::Context& ctx,
                                                                         std::string_view environment_id,
                                                                         std::string_view reason) const {
  // The environment id goes in the body rather than the path, so it does not pass through
  // CloudPathIDs. The reply has the same shape as that of a workspace deletion and reuses its
  // type.
  return Fetch<DeleteWorkspaceResponse>(
      *this, &ctx, "POST", "/environment/runtime/shutdown",
      EnvironmentShutdownRequest{std::string(environment_id), std::string(reason)});
}

std::pair<std::vector<QuonWorkspace>, std::optional<base::Error>> Client::ListQuonWorkspaces(
    std::string_view project) const {
  // This path begins at the project, with no team segment, so the project is id[0] here.
  return CloudList<QuonWorkspace>(*this, CloudPathIDs({{project, "project"}}),
                                  [](const auto& id) { return "/projects/" + id[0] + "/workspaces/vx"; });
}

base::Result<DeployInstantSiteResponse> Client::DeployInstantSite(const base::Context& ctx, std::string_view team,
                                                                  std::string_view project,
                                                                  const std::string& archive_path,
                                                                  UploadProgress progress) const {
  // The ids are checked before the archive is opened, and the archive is opened before anything is
  // sent. A blank team or a missing file thus fails without leaving a started deployment behind.
  auto id = CloudPathIDs({{team, "team"}, {project, "project"}});
  if (!id) return base::Fail(id.error());
  const std::string deploy_path = "/team/" + (*id)[0] + "/instant-sites/project/" + (*id)[1] + "/deploy";

  auto file = base::NewOsFs()->OpenFile(archive_path, base::kOpenRead, 0);
  if (!file) return base::Fail(wrapDeployError("open archive", file.error()));
  auto info = (*file)->Stat();
  if (!info) return base::Fail(wrapDeployError("stat archive", info.error()));
  // Taken once from the open file and used both as the progress total and as the upload's
  // Content-Length, so the two agree.
  const int64_t size = info->size;
  // Must come before the next statement, which moves progress away. It tells the caller the total
  // while the start request is still to be made, and a caller without a callback is allowed.
  if (progress) progress(0, size);
  // Shared because the transport's read function holds a reference too: the object stays alive for
  // a late read even after this method has returned.
  auto archive = std::make_shared<ArchiveUpload>(std::move(*file), size, std::move(progress));
  // Covers every return from here on, so neither the file nor the caller's callback is used once
  // the method is back. It is declared after archive and so destroyed before it, which keeps the
  // plain pointer valid.
  struct StopOnExit {
    ArchiveUpload* a;
    ~StopOnExit() { a->Stop(); }
  } stop_on_exit{archive.get()};

  InitiateInstantSiteUploadResponse start;
  // Only the last part of the path is sent, so "/home/me/site.zip" is announced as "site.zip" and
  // local directories stay private.
  if (auto ok = DoWithContext(ctx, "POST", deploy_path, DeployStartBody{base::PathBase(archive_path)}, &start);
      !ok) {
    return base::Fail(ok.error());
  }
  // Checked before the upload: without an id the deployment cannot be
  // completed, so sending the archive would be wasted.
  if (base::TrimSpace(start.deployment_id).empty()) return base::Fail("deployment ID is required");

  // The upload address is the service's own choice (a storage bucket), so
  // it gets neither the bearer token nor the user agent.
  transport::Request put;
  put.method = "PUT";
  put.url = start.upload_url;
  put.ctx = ctx;
  // Parsed only to report a malformed address as a failure to create the request, apart from a
  // failed transfer. The request itself uses the address string as the service sent it.
  if (auto u = transport::ParseURL(put.url); !u) {
    return base::Fail(wrapDeployError("failed to create request", u.error()));
  }
  put.headers.Set("Content-Type", "application/zip");
  // With the length known in advance the body goes out under Content-Length, not in chunks. This
  // holds for an empty archive too, which sends 0.
  put.content_length = size;
  // The copy of the shared pointer in this closure is what keeps the archive alive for the
  // transport. Capturing a reference to the local would dangle after return.
  put.body_reader = [archive](char* buf, std::size_t n) { return archive->Read(buf, n); };
  // Goes straight to the transport client rather than through Fetch or DoWithContext, which serve
  // the requests to the account service.
  auto resp = client_->Do(put);
  if (!resp) return base::Fail(wrapDeployError("upload request failed", resp.error()));
  // Any 2xx status counts as stored, such as 200, 201 or 204. A redirect that reaches this point
  // is a failure.
  if (resp->status_code < 200 || resp->status_code > 299) {
    std::string partial;
    auto body = resp->body->ReadAll(&partial);
    resp->body->Close();
    // If reading the reply fails midway, the part that did arrive is still shown. A 403 with the
    // text "denied" gives "upload failed (status 403): denied".
    return base::Fail("upload failed (status {}): {}", resp->status_code, body ? *body : partial);
  }
  resp->body->Close();
  // Stopped here and not just on exit, so the file is closed and no progress report can arrive
  // while the completion request is running.
  archive->Stop();

  // The id comes from the start reply and is escaped like a caller's id: "d/1" gives
  // ".../deploy/d%2F1/complete". The request has no body.
  return Fetch<DeployInstantSiteResponse>(
      *this, &ctx, "POST", deploy_path + "/" + transport::PathEscape(start.deployment_id) + "/complete");
}

base::Result<std::string> Client::PromoteDeployment(const base::Context& ctx,
                                                    std::string_view deployment_id) const {
  // CloudID keeps only a view, so the trimmed text is held in a local while CloudPathIDs reads it.
  // " d/1 " ends up as "d%2F1", and an id of spaces is refused.
  std::string trimmed = base::TrimSpace(deployment_id);
  auto id = CloudPathIDs({{trimmed, "deployment"}});
  if (!id) return base::Fail(id.error());
  auto r = Fetch<JSONTextReply>(*this, &ctx, "POST", "/deployments/promote/" + (*id)[0]);
  if (!r) return base::Fail(r.error());
  // Empty if the service answered null, since JSONTextReply accepts that as success.
  return std::move(r->value);
}

base::Result<std::string> Client::UpdateDeploymentSubdomain(const base::Context& ctx,
                                                            std::string_view deployment_id,
                                                            std::string_view subdomain) const {
  std::string trimmed = base::TrimSpace(deployment_id);
  auto id = CloudPathIDs({{trimmed, "deployment"}});
  if (!id) return base::Fail(id.error());
  // The subdomain is trimmed but not required, so a blank one is sent as an empty string and the
  // service decides what to do with it.
  auto r = Fetch<JSONTextReply>(*this, &ctx, "POST", "/deployments/" + (*id)[0] + "/update-subdomain",
                                     SubdomainBody{"subdomain", base::TrimSpace(subdomain)});
  if (!r) return base::Fail(r.error());
  return std::move(r->value);
}

base::Result<std::vector<InstantSiteProjectDeployment>> Client::ListInstantSiteDeployments(
    const base::Context& ctx, std::string_view team, std::string_view project) const {
  auto id = CloudPathIDs({{team, "team"}, {project, "project"}});
  if (!id) return base::Fail(id.error());
  // Returns the list inside a Result, unlike the CloudList methods, so an error and a list cannot
  // come back together.
  return Fetch<std::vector<InstantSiteProjectDeployment>>(
      *this, &ctx, "GET", "/team/" + (*id)[0] + "/instant-sites/project/" + (*id)[1] + "/deployments");
}

base::Result<InstantSiteProjectConfig> Client::GetInstantSiteConfig(const base::Context& ctx,
                                                                    std::string_view team,
                                                                    std::string_view project) const {
  auto id = CloudPathIDs({{team, "team"}, {project, "project"}});
  if (!id) return base::Fail(id.error());
  // Reads the same "/config" path that UpdateInstantSiteConfig patches, and both return the same
  // type.
  return Fetch<InstantSiteProjectConfig>(
      *this, &ctx, "GET", "/team/" + (*id)[0] + "/instant-sites/project/" + (*id)[1] + "/config");
}

base::Result<InstantSiteProjectConfig> Client::UpdateInstantSiteConfig(const base::Context& ctx,
                                                                       std::string_view team,
                                                                       std::string_view project,
                                                                       std::string_view production_subdomain) const {
  auto id = CloudPathIDs({{team, "team"}, {project, "project"}});
  if (!id) return base::Fail(id.error());
  // PATCH with a single member. The reply is decoded as the whole configuration, so callers need
  // no second request to see the result.
  return Fetch<InstantSiteProjectConfig>(
      *this, &ctx, "PATCH", "/team/" + (*id)[0] + "/instant-sites/project/" + (*id)[1] + "/config",
      SubdomainBody{"productionSubdomain", base::TrimSpace(production_subdomain)});
}

base::Result<PortrClientConfig> Client::GetPortrClientConfig(const base::Context& ctx,
                                                             std::string_view team) const {
  auto id = CloudPathIDs({{team, "team"}});
  if (!id) return base::Fail(id.error());
  // The tunnel paths start with "/teams/", in the plural, while the image and site paths use
  // "/team/".
  return Fetch<PortrClientConfig>(*this, &ctx, "GET", "/teams/" + (*id)[0] + "/portr/client-config");
}

base::Result<PortrReservation> Client::CreatePortrReservation(const base::Context& ctx, std::string_view team,
                                                              const CreatePortrReservationRequest& request) const {
  auto id = CloudPathIDs({{team, "team"}});
  if (!id) return base::Fail(id.error());
  // Only the team is part of the path. The request is passed on as the body without being checked
  // here.
  return Fetch<PortrReservation>(*this, &ctx, "POST", "/teams/" + (*id)[0] + "/portr/reservations", request);
}

}  // namespace vorlan::http
