// Exported artifacts: queued as the tools hand them over, uploaded to the
// remote session as soon as it exists, announced on the bus as a
// "tool_result" event carrying the artifact record.
//
// One flush runs at a time (flushingExportedArtifacts). A transient failure
// (the service unreachable, a 5xx, 401, 408 or 429) puts the artifact back at
// the head of the queue and arms the one 3-second retry timer; a permanent
// one (a path outside the workspace, a file that cannot be read, any other
// 4xx) drops that artifact with a log line, so it cannot hold back the ones
// behind it forever. No upload runs under mu; the persisted callback runs on
// a thread of its own.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/hex.h"
#include "base/mime_types.h"
#include "base/utf8.h"
#include "base/vfs.h"
#include "http/client.h"
#include "llog/llog.h"
#include "pathpolicy/pathpolicy.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

namespace {

constexpr base::Duration kArtifactRetryDelay = std::chrono::seconds(3);
// Limits one upload, not a whole flush, so a long queue can take several times this.
constexpr base::Duration kArtifactUploadTimeout = std::chrono::seconds(30);

// Wrapped by every failure that retrying cannot cure.
const base::Error kArtifactPermanent("artifact cannot be uploaded");

// Wrapping the shared error lets isPermanentArtifactFailure recognise these failures without
// reading their text.
base::Error permanentArtifactError(std::string text) { return base::Error::Wrapped(std::move(text), kArtifactPermanent); }

// The status of the client's "API error (status N): ..." errors, or 0.
int apiErrorStatus(const base::Error& err) {
  // Has to match the client's wording exactly. Any other text gives 0, which the caller treats as
  // a failure worth retrying.
  constexpr std::string_view kPrefix = "API error (status ";
  const std::string& m = err.Message();
  if (m.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  int status = 0;
  // "404" builds up as 4, 40, 404. Stopping once the value reaches 1000 keeps a long run of digits
  // from overflowing the int.
  for (size_t i = kPrefix.size(); i < m.size() && m[i] >= '0' && m[i] <= '9' && status < 1000; ++i) {
    status = status * 10 + (m[i] - '0');
  }
  return status;
}

bool isPermanentArtifactFailure(const base::Error& err) {
  if (err.Is(kArtifactPermanent)) return true;
  // An error without a status, such as a lost connection, gives 0 and counts as transient. So 404
  // is permanent, while 429, 503 and 0 are retried.
  int status = apiErrorStatus(err);
  return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

// "out/report/" gives "report". A lone "/" gives an empty string, because the loop keeps the last
// character and nothing follows the slash.
std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string displayName(const context::ExportedArtifact& a) {
  std::string name = base::TrimSpace(a.Filename);
  return name.empty() ? lastPathElement(base::TrimSpace(a.Path)) : name;
}

// std::any matches exact types only, so each text-like type is tried in turn. A missing key and a
// value that is not text both give nullopt, and a null C string counts as empty text.
std::optional<std::string> metadataText(const context::ExportedArtifact& a, const std::string& key) {
  auto it = a.Metadata.find(key);
  if (it == a.Metadata.end()) return std::nullopt;
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  if (const auto* c = std::any_cast<const char*>(&it->second)) return *c ? std::string(*c) : std::string();
  if (const auto* v = std::any_cast<std::string_view>(&it->second)) return std::string(*v);
  if (const auto* j = std::any_cast<base::Json>(&it->second); j && j->is_string()) return j->get<std::string>();
  return std::nullopt;
}

std::string normalised(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A metadata value as JSON; values of other types are left out.
std::optional<base::Json> anyToJson(const std::any& v) {
  // An empty value becomes JSON null and keeps its key, whereas the nullopt at the end makes the
  // caller leave the key out.
  if (!v.has_value()) return base::Json(nullptr);
  if (const auto* s = std::any_cast<std::string>(&v)) return base::Json(*s);
  if (const auto* c = std::any_cast<const char*>(&v)) return base::Json(*c ? *c : "");
  if (const auto* sv = std::any_cast<std::string_view>(&v)) return base::Json(std::string(*sv));
  if (const auto* b = std::any_cast<bool>(&v)) return base::Json(*b);
  // int and int64_t need separate tests because std::any does not convert between them. A float or
  // an unsigned value matches nothing here and is left out.
  if (const auto* i = std::any_cast<int>(&v)) return base::Json(*i);
  if (const auto* l = std::any_cast<int64_t>(&v)) return base::Json(*l);
  if (const auto* d = std::any_cast<double>(&v)) return base::Json(*d);
  if (const auto* j = std::any_cast<base::Json>(&v)) return *j;
  if (std::any_cast<std::nullptr_t>(&v)) return base::Json(nullptr);
  return std::nullopt;
}

std::string sha256Hex(std::string_view data) {
  // Sized for the largest digest the library offers; SHA-256 sets len to 32, which becomes 64 hex
  // digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(md, len);
}

// The bytes of a regular file that the workspace policy lets the agent
// reach: inside the working folder (links resolved), under a folder the
// session allowed, or in the agent home outside its credential files. The
// path comes from a tool, so anything else is refused, not uploaded.
base::Result<std::string> readWorkspaceArtifact(const context::AppContext& ctx, const std::string& path) {
  auto fs = base::NewOsFs();
  // Every failure in this function is marked permanent, so a missing or refused file is dropped
  // from the queue instead of being retried. The messages name the path as the tool gave it, not
  // the resolved one.
  auto resolved = pathpolicy::ResolvePathWithAllowlist(*fs, ctx.CWD(), path, ctx.SessionAllowedFolders());
  if (!resolved) return base::Fail(permanentArtifactError("artifact path outside the workspace: " + path));
  char real[PATH_MAX];
  if (::realpath(resolved->c_str(), real) == nullptr) {
    return base::Fail(permanentArtifactError(base::Error::FromErrno(errno, "open", path).Message()));
  }
  // realpath has already followed the links, so O_NOFOLLOW refuses a last element that has become
  // a link since then. O_NONBLOCK keeps the open from waiting for a writer when the path is a
  // FIFO.
  int fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(permanentArtifactError(base::Error::FromErrno(errno, "open", path).Message()));
  struct stat st {};
  // Asks about the opened descriptor rather than the path, so the check covers the same file that
  // is read next. Directories, FIFOs and devices are turned away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(permanentArtifactError("artifact is not a regular file: " + path));
  }
  auto out = base::ReadAll(fd, path);
  ::close(fd);
  if (!out) return base::Fail(permanentArtifactError(out.error().Message()));
  return out;
}

}  // namespace

// ---- plain helpers ----

bool isMarkdownArtifact(std::string_view mimeType, std::string_view filename) {
  // Either the type or the name is enough, so "NOTES.MD" sent as text/plain counts. The type is
  // compared whole: "text/markdown; charset=utf-8" does not match and depends on the file
  // extension.
  std::string mime = normalised(mimeType);
  if (mime == "text/markdown" || mime == "text/x-markdown") return true;
  std::string name = normalised(filename);
  return hasSuffix(name, ".md") || hasSuffix(name, ".markdown");
}

// The first source that answers wins: the artifactKind metadata, a category of plan, the format,
// the MIME type, then the file name. An artifact named notes.md with format "pdf" is therefore a
// "pdf". The artifactKind text is taken as it comes, trimmed and in lower case, even if it is none
// of the kinds named here; a blank one falls through.
std::string exportedArtifactKind(std::string_view mimeType, std::string_view filename,
                                 const context::ExportedArtifact& artifact) {
  if (auto kind = metadataText(artifact, "artifactKind")) {
    if (std::string k = normalised(*kind); !k.empty()) return k;
  }
  if (auto category = metadataText(artifact, "category"); category && normalised(*category) == "plan") return "plan";
  if (auto format = metadataText(artifact, "format")) {
    std::string f = normalised(*format);
    if (f == "pdf") return "pdf";
    if (f == "markdown") return "markdown";
  }
  std::string mime = normalised(mimeType);
  if (mime == "pdf" || mime == "application/pdf") return "pdf";
  if (isMarkdownArtifact(mimeType, filename)) return "markdown";
  return "artifact";
}

std::optional<std::string> exportedArtifactInlineContent(std::string_view kind, std::string_view mimeType,
                                                         std::string_view filename, std::string_view content) {
  // A plan is inlined whatever its type; other kinds only when they are markdown.
  if (kind != "plan" && !isMarkdownArtifact(mimeType, filename)) return std::nullopt;
  // The content goes into a JSON string, which must be valid Unicode, so other bytes are left out
  // of the record. Empty content passes and gives an empty string, not nullopt.
  if (!base::ValidUTF8(content)) return std::nullopt;
  return std::string(content);
}

// ---- the engine's side ----

void Engine::SetOnArtifactPersisted(std::function<void(const base::Json&)> callback) {
  std::lock_guard lock(mu);
  // Each upload reads the callback once it has succeeded, so a new one also serves artifacts that
  // are already queued.
  onArtifactPersisted = std::move(callback);
}

void Engine::queueExportedArtifact(const context::ExportedArtifact& artifact) {
  const std::string path = base::TrimSpace(artifact.Path);
  if (path.empty()) {
    llog::Infof("[sessionpersist] skipping artifact upload: artifact path is empty");
    return;
  }
  // An artifact that arrives while remote resume is off is dropped, not kept for later.
  if (!remoteResumeEnabled(appContext)) {
    // Tested separately because the reason lookup dereferences the context.
    if (!appContext) {
      llog::Infof("[sessionpersist] skipping artifact upload: appContext is nil");
    } else {
      llog::Infof("[sessionpersist] skipping artifact upload: {}", remoteResumeDisabledReason(*appContext));
    }
    return;
  }
  llog::Infof("[sessionpersist] queuing exported artifact: {} (path: {})", displayName(artifact), path);
  {
    std::lock_guard lock(mu);
    pendingExportedArtifacts.push_back(artifact);
  }
  // Runs on the caller's thread, so the call may last as long as the uploads it starts. mu is
  // released first because the flush locks it.
  flushPendingExportedArtifacts();
}

void Engine::flushPendingExportedArtifacts() {
  if (!remoteResumeEnabled(appContext)) return;
  std::shared_ptr<base::TimerHandle> timer;
  {
    std::lock_guard lock(mu);
    // A second caller returns at once, so two threads do not upload from the queue at the same
    // time.
    if (flushingExportedArtifacts) return;
    flushingExportedArtifacts = true;
    // This flush takes the place of the pending retry, so the timer is taken out here and stopped
    // below.
    timer = std::exchange(exportedArtifactRetryTimer, nullptr);
  }
  if (timer) timer->Stop();
  // Clears the flag on every way out, exceptions included; otherwise one early return would block
  // all later flushes. The locks inside the loop sit in inner scopes, so mu is free again when
  // this destructor takes it.
  struct FlushDone {
    Engine& e;
    ~FlushDone() {
      std::lock_guard lock(e.mu);
      e.flushingExportedArtifacts = false;
    }
  } done{*this};

  RemoteSession session = ensureRemoteSessionWithPayload();
  // The queue has not been touched yet, so the retry finds all of it.
  if (!session.ok) {
    llog::Infof("[sessionpersist] cannot flush artifacts: remote session not available, will retry");
    scheduleExportedArtifactRetry();
    return;
  }
  if (session.createdNow) llog::Infof("[sessionpersist] created remote session {} for artifact upload", session.id);
  for (;;) {
    context::ExportedArtifact artifact;
    {
      std::lock_guard lock(mu);
      if (pendingExportedArtifacts.empty()) return;
      // Taken out before the upload so that mu is not held during network work. A transient
      // failure therefore has to put the artifact back itself.
      artifact = std::move(pendingExportedArtifacts.front());
      pendingExportedArtifacts.erase(pendingExportedArtifacts.begin());
    }
    const std::string name = displayName(artifact);
    llog::Infof("[sessionpersist] uploading artifact: {} to session {}", name, session.id);
    if (auto r = uploadExportedArtifact(session.id, artifact); !r) {
      if (isPermanentArtifactFailure(r.error())) {
        llog::Infof("[sessionpersist] dropping artifact {}: {}", name, r.error().Message());
        // Moves on to the next artifact, without a retry timer for this one.
        continue;
      }
      llog::Infof("[sessionpersist] failed to upload artifact {}: {}, will retry", name, r.error().Message());
      {
        std::lock_guard lock(mu);
        // Goes back to the front, ahead of anything queued during the upload, so the order is
        // kept.
        pendingExportedArtifacts.insert(pendingExportedArtifacts.begin(), std::move(artifact));
      }
      scheduleExportedArtifactRetry();
      // Leaves the rest of the queue for the retry, since a service that is down would most likely
      // fail those too.
      return;
    }
    llog::Infof("[sessionpersist] successfully uploaded artifact: {}", name);
  }
}

void Engine::scheduleExportedArtifactRetry() {
  std::lock_guard lock(mu);
  // A closed engine must not arm new timers, and an empty queue needs none.
  if (closed || pendingExportedArtifacts.empty()) return;
  // Replaces an earlier timer, so at most one is pending and the delay starts again from this
  // failure.
  if (exportedArtifactRetryTimer) exportedArtifactRetryTimer->Stop();
  llog::Infof("[sessionpersist] scheduling artifact upload retry in {} for {} pending artifact(s)",
              base::FormatDuration(kArtifactRetryDelay), pendingExportedArtifacts.size());
  // The weak pointer keeps a waiting timer from holding the engine alive; if the engine is gone,
  // the timer does nothing.
  exportedArtifactRetryTimer = clock_->AfterFunc(kArtifactRetryDelay, [weak = weakSelf] {
    if (auto self = weak.lock()) self->flushPendingExportedArtifacts();
  });
}

// Prepares the content and its description, uploads them, then announces the stored artifact. The
// event and the callback come only after the service has accepted the upload, so a failed attempt
// announces nothing and can be repeated.
base::Result<void> Engine::uploadExportedArtifact(const std::string& remoteSessionID,
                                                  const context::ExportedArtifact& artifact) {
  const std::string path = base::TrimSpace(artifact.Path);
  if (path.empty()) return base::Fail(permanentArtifactError("artifact path is empty"));
  std::string content = artifact.Content;
  // Content handed over by the tool is used as it is and the path is not opened. Empty content
  // means that the file has to be read.
  if (content.empty()) {
    auto read = readWorkspaceArtifact(*appContext, path);
    if (!read) return base::Fail(read.error());
    content = std::move(*read);
  }
  std::string filename = base::TrimSpace(artifact.Filename);
  if (filename.empty()) filename = lastPathElement(path);
  std::string mimeType = base::TrimSpace(artifact.MimeType);
  if (mimeType.empty()) mimeType = base::MimeTypeByExtension(filename);
  if (mimeType.empty()) mimeType = "application/octet-stream";
  // Worked out after the fallbacks above, because it depends on the final name and type. For
  // "plan.md" without a type, the extension can still give "markdown".
  const std::string kind = exportedArtifactKind(mimeType, filename, artifact);

  http::UploadSessionArtifactRequest req;
  req.artifact_type = "exported";
  req.filename = filename;
  req.mime_type = mimeType;
  req.title = base::TrimSpace(artifact.Title);
  req.description = base::TrimSpace(artifact.Description);
  req.source_tool_name = base::TrimSpace(artifact.SourceToolName);
  req.source_path = base::TrimSpace(artifact.SourcePath);
  if (req.source_path.empty()) req.source_path = path;
  req.tool_call_id = base::TrimSpace(artifact.ToolCallID);

  const std::shared_ptr<http::Client> client = appContext->HTTPClient();
  // Not marked permanent and without a status, so the flush keeps the artifact and tries again
  // later.
  if (!client) return base::Fail("no account client");
  // Based on the background context, so the end of the tool call that made the artifact does not
  // cancel the upload; only the timeout does.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kArtifactUploadTimeout);
  base::Result<http::SessionArtifact> item = client->UploadSessionArtifact(ctx, remoteSessionID, content, req);
  cancel();
  // Passed on unchanged, because apiErrorStatus reads the status from the start of this message.
  if (!item) return base::Fail(item.error());

  base::Json record = base::Json::object();
  record["toolCallId"] = artifact.ToolCallID;
  record["kind"] = "artifact";
  record["artifactKind"] = kind;
  // The id and the artifact type come from the service's reply, so the record cannot be built
  // before the upload returns.
  record["artifactId"] = item->id;
  record["sessionId"] = remoteSessionID;
  record["artifactType"] = item->artifact_type;
  record["filename"] = filename;
  record["mimeType"] = mimeType;
  record["title"] = req.title;
  record["description"] = req.description;
  record["sourceToolName"] = req.source_tool_name;
  record["downloadPath"] = fmt::format("/sessions/{}/artifacts/{}/download", remoteSessionID, item->id);
  // Size and checksum describe the exact bytes that were sent, even if the file has changed on
  // disk since.
  record["byteSize"] = static_cast<int64_t>(content.size());
  record["checksum"] = sha256Hex(content);
  if (auto inline_ = exportedArtifactInlineContent(kind, mimeType, filename, content)) record["content"] = *inline_;
  // Merged last, so a metadata key equal to one set above, such as "title", replaces that value.
  // Values that anyToJson cannot convert are skipped.
  for (const auto& [key, value] : artifact.Metadata) {
    if (auto j = anyToJson(value)) record[key] = std::move(*j);
  }

  agent::StreamEvent se;
  se.Type = agent::kStreamEventToolResult;
  // The event gets its own copy, because the record is still needed for the callback.
  se.ToolResultData = agent::Share(base::Json(record));
  if (bus) bus->EmitStreamEvent(base::Context::Background(), std::move(se));

  std::function<void(const base::Json&)> callback;
  {
    std::lock_guard lock(mu);
    // Copied under mu and used outside it, so the callback may call SetOnArtifactPersisted without
    // deadlocking.
    callback = onArtifactPersisted;
  }
  // The detached thread owns its callback and record and may still be running after this function,
  // or even the engine, is gone. The callback must therefore keep alive whatever it uses. Nobody
  // waits for it, so this upload's result does not depend on it.
  if (callback) std::thread([callback = std::move(callback), record = std::move(record)] { callback(record); }).detach();
  return {};
}

}  // namespace vorlan::telemetry::sessionpersist
