// One live connection to one language server for one workspace.
//
// NewClient starts the server (transport.h) and opens the connection with
// the handlers for what the server asks of the client; Initialize runs the
// handshake. Documents are kept on the server by whole-text
// synchronisation: opened once at version 1, every change sends the whole
// current file with the next version; the client keeps only a hash of the
// text it last sent, so a document whose file did not change is not sent
// again (servers such as clangd publish nothing for a change that changes
// nothing). Diagnostics the server publishes are cached per document, each
// with its arrival number; AwaitDiagnostics waits for the answer that is
// for the text last sent: the server's pull answer where it offers
// textDocument/diagnostic, else a publication of at least that version (or,
// unversioned, one that arrived after the text was sent). A server that
// offers the pull does not have to publish at all (pyright then publishes
// nothing), so pull answers that are not one yet ("unchanged" to a client
// that sent no earlier result, a request the server cancelled) are asked
// again until the caller's limit.
//
// Work in progress: the client announces window.workDoneProgress, answers
// window/workDoneProgress/create and follows $/progress per token, so it
// knows while the server indexes or analyses (clangd's
// "backgroundIndexProgress", pyright's analysis, gopls's package loading).
// AwaitIndexed waits for that work and for an answer to every open document's
// last text; the cross-file requests wait for it first, so a rename is not
// computed from half an index.
//
// Threads: every member may be called from any thread. The connection's
// reading thread runs the handlers: publishDiagnostics and $/progress write
// the cache and the progress tokens under diagnostics_mu_ (readers take it
// shared) and wake the waiters on diagnostics_cv_, as a registration does;
// workspace/applyEdit
// changes files on that thread. open_files_mu_ guards the open documents
// and their versions, never held while a file is read (Close holds it while
// it sends didClose); workspace_mu_ guards the workspace folders, never held
// while a message is sent; caps_mu_ the server's capabilities and
// registrations, taken after diagnostics_mu_ where both are held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lsp/config.h"
#include "lsp/connection.h"
#include "lsp/logger.h"
#include "lsp/protocol.h"
#include "lsp/transport.h"
#include "lsp/workspace_edit.h"

namespace vorlan::lsp {

struct WorkspaceFolder {
  std::string uri;
  std::string name;
  bool operator==(const WorkspaceFolder&) const = default;
};

struct OpenFileInfo {
  int32_t Version = 0;
  std::string URI;
  // Of the text last sent: its hash, and the client's publication count
  // just before it was sent.
  size_t TextHash = 0;
  uint64_t SentSeq = 0;
};

// The file URI of a path made absolute and cleaned ("file:///a%20b").
std::string PathToURI(std::string_view path);

// The answer to workspace/configuration for these items.
base::Json ConfigurationForItems(const base::Json& options, const base::Json& items);

// The capabilities the client announces.
base::Json MakeClientCapabilities();

// The language id a document opens with: the table by base name, then by
// extension, then the first configured file type matching the path, then
// "plaintext".
std::string LanguageIDFor(const std::string& path, const std::vector<std::string>& file_types);

// What AwaitIndexed found: settled, or what the server was still doing when
// the wait ended (the titles of its work in progress, the documents with no
// answer for their last text).
struct IndexState {
  bool settled = false;
  std::vector<std::string> working;
  std::vector<std::string> unanswered;
};

// Whether path lies inside one of folders, lexically and at its real
// location (links of the longest existing prefix resolved).
bool PathInsideFolders(const std::string& path, const std::vector<std::string>& folders);

class Client {
 public:
  struct Options {
    std::shared_ptr<Logger> logger = DefaultLogger();
    // Replaces the default check of server-sent edits (inside the workspace
    // folders or the working folder).
    PathCheck edit_check;
  };

  static base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, std::string name,
                                                   std::string work_dir, std::string root_path,
                                                   Config config, Options options);
  static base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, std::string name,
                                                   std::string work_dir, std::string root_path,
                                                   Config config) {
    return New(ctx, std::move(name), std::move(work_dir), std::move(root_path), std::move(config),
               Options{});
  }
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<void> Initialize(const base::Context& ctx);
  base::Result<void> WaitForServerReady(const base::Context& ctx);
  base::Result<void> Close(const base::Context& ctx);
  bool IsRunning() const;
  int PID() const { return pid_; }
  bool HandlesFile(const std::string& path) const;
  ClientStatus Status() const;

  const std::string& Name() const { return name_; }
  const std::string& Command() const { return config_.Command; }
  const std::string& WorkDir() const { return work_dir_; }
  const std::string& RootURI() const { return root_uri_; }
  std::vector<WorkspaceFolder> WorkspaceFolders() const;

  // Documents.
  base::Result<void> OpenFile(const base::Context& ctx, const std::string& path);
  base::Result<void> OpenFileOnDemand(const base::Context& ctx, const std::string& path);
  base::Result<void> NotifyChange(const base::Context& ctx, const std::string& path);
  base::Result<void> NotifyDidSave(const base::Context& ctx, const std::string& path);
  // Files changed on disk by something else than the client (path, whether
  // it still exists): an open document's new text is sent (a deleted one
  // is closed), the rest go out as workspace/didChangeWatchedFiles; clangd,
  // which ignores those, has the open documents that may include a changed
  // header opened afresh at their next request.
  void NotifyFilesChanged(const base::Context& ctx, const std::vector<std::pair<std::string, bool>>& files);
  // Whether the server's diagnostics are asked of its tsserver
  // (typescript-language-server), as a pull they are not offered.
  bool AnswersThroughTsserver() const;
  bool IsOpen(const std::string& path) const;
  // The paths of the open documents.
  std::vector<std::string> OpenDocuments() const;
  // Sends didClose for the document at path and every open one below it,
  // and forgets them; for files an edit renamed away or deleted.
  void CloseDocuments(const std::string& path);
  // The cached publication and whether there is one.
  base::Result<std::pair<PublishDiagnosticsParams, bool>> Diagnostics(
      const std::string& path) const;
  // Sends the file's text as the open document's next version (didChange,
  // then didSave) when it differs from the text last sent; otherwise sends
  // nothing. Fails with "file not open: %s" for a document not open.
  base::Result<void> SyncDocument(const base::Context& ctx, const std::string& path);
  // The diagnostics for the open document's text last sent (see above),
  // with the version they are for; none when ctx ends first or the document
  // is not open. A server that has published nothing at all when one wait
  // ends unanswered is not waited for again until it publishes; a wait the
  // caller keeps short on purpose (short_wait) shows nothing of the kind.
  std::optional<PublishDiagnosticsParams> AwaitDiagnostics(const base::Context& ctx,
                                                           const std::string& path,
                                                           bool short_wait = false);
  // Whether the server answers textDocument/diagnostic (announced in its
  // capabilities, or registered later and not unregistered: registrations
  // are kept by id, so dropping one of two leaves the other).
  bool SupportsPullDiagnostics() const;
  // Waits until the server has no work-done progress running and every open
  // document has its answer for the text last sent (publications count only
  // for a server that offers no pull and has not stayed silent through a
  // whole wait), or until ctx ends. A
  // token created but never begun, and a document still unanswered, when a
  // wait runs out its deadline are not waited for again (until the document
  // is sent anew); work that has begun is always waited for.
  IndexState AwaitIndexed(const base::Context& ctx);
  // The titles of the server's work in progress now (tests, status).
  std::vector<std::string> WorkInProgress() const;
  base::Result<void> IndexWorkspace(const base::Context& ctx);
  bool SupportsWorkspaceFolders() const;

  // Requests; lines and characters are 0-based, characters UTF-16 units.
  base::Result<std::vector<Location>> RequestDefinition(const base::Context& ctx,
                                                        const std::string& path, uint32_t line,
                                                        uint32_t character);
  base::Result<std::vector<Location>> RequestReferences(const base::Context& ctx,
                                                        const std::string& path, uint32_t line,
                                                        uint32_t character,
                                                        bool include_declaration);
  base::Result<DocumentSymbolsResult> RequestDocumentSymbols(const base::Context& ctx,
                                                             const std::string& path);
  base::Result<WorkspaceSymbolsResult> RequestWorkspaceSymbols(const base::Context& ctx,
                                                               const std::string& query);
  base::Result<WorkspaceEdit> RequestRename(const base::Context& ctx, const std::string& path,
                                            uint32_t line, uint32_t character,
                                            const std::string& new_name);

 private:
  Client() = default;
  void RegisterHandlers();
  base::Result<void> EnsureWorkspaceFolder(const base::Context& ctx, const std::string& abs_path);
  bool EditAllowed(const std::string& path) const;
  base::Result<void> SendChange(const std::string& uri, const std::string& path,
                                const std::string& text);
  // Whether a change of path may change what other documents mean to a
  // server that answers for them from the old text (clangd, a header):
  // they are then opened afresh at their next request (stale_documents_),
  // all but those in current.
  bool MayBeIncluded(const std::string& path) const;
  // The syntactic and semantic diagnostics its tsserver gives for path, as
  // protocol records; none when it cannot be asked.
  std::optional<PublishDiagnosticsParams> TsserverDiagnostics(const base::Context& ctx, const std::string& path,
                                                              const std::string& uri, int32_t version);
  void MarkOthersStale(const std::set<std::string>& current);
  // The server's pull answer: the report, "not yet" (asked again), or
  // unsupported (publications are waited for instead).
  enum class PullOutcome { kAnswer, kNotYet, kUnsupported };
  PullOutcome PullDiagnostics(const base::Context& ctx, const std::string& uri, int32_t version,
                              PublishDiagnosticsParams* out);
  // Under diagnostics_mu_: whether the cached publication answers for sent.
  bool FreshLocked(const std::string& uri, const OpenFileInfo& sent) const;
  void NoteProgress(const base::Json& token, const base::Json& value);
  bool IsGo() const;

  std::string name_;
  int pid_ = 0;
  std::shared_ptr<Connection> conn_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> killed_{false};
  std::string root_uri_;
  std::string work_dir_;
  Config config_;
  std::shared_ptr<Logger> logger_;
  PathCheck edit_check_;

  mutable std::mutex caps_mu_;
  base::Json capabilities_ = base::Json::object();    // guarded by caps_mu_
  std::map<std::string, std::string> registrations_;  // id -> method; guarded by caps_mu_

  mutable std::mutex workspace_mu_;
  std::vector<WorkspaceFolder> workspace_folders_;  // guarded by workspace_mu_

  mutable std::mutex open_files_mu_;
  std::map<std::string, OpenFileInfo> open_files_;  // guarded by open_files_mu_
  // Open documents to open afresh at their next request, since files they
  // may include changed on disk; guarded by open_files_mu_.
  std::set<std::string> stale_documents_;

  struct CachedDiagnostics {
    PublishDiagnosticsParams params;
    uint64_t seq = 0;  // arrival number
  };
  mutable std::shared_mutex diagnostics_mu_;
  std::condition_variable_any diagnostics_cv_;
  std::map<std::string, CachedDiagnostics> diagnostics_;  // guarded by diagnostics_mu_
  uint64_t publish_seq_ = 0;                              // guarded by diagnostics_mu_
  struct WorkDone {
    bool begun = false;
    bool given_up = false;  // created, never begun through a whole wait
    std::string title;
  };
  std::map<std::string, WorkDone> progress_;  // by token (its JSON); guarded by diagnostics_mu_
  // Documents left unanswered through a whole AwaitIndexed, with the version
  // they were left at; guarded by diagnostics_mu_.
  std::map<std::string, int32_t> quiet_documents_;
  std::atomic<bool> ever_published_{false};
  // The server has put a version on a publication (then its empty
  // unversioned ones, the clearing of a closed document, are ignored).
  std::atomic<bool> versioned_publisher_{false};
  std::atomic<bool> silent_{false};
};

}  // namespace vorlan::lsp
