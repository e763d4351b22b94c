// Files the front end hands over: files dropped on the main window,
// content stored from a data URL in the workspace's attachment folder, a
// dropped image read back as a data URL, and the file and folder pickers.
// Reading is limited to the attachment folder, the active workspace, the
// active thread's allowed folders and the exact paths a drop or picker gave
// in this run.
//
// Locks: mu_ guards handedPaths_ and is a leaf: no host call, file access or
// dialog runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::app {

// What the dropped-files part needs of the application.
struct FileDropHost {
  std::function<void(std::string_view step)> trace;
  std::function<void(std::string_view level, const std::string& message)> log;
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emit;
  // Loads the desktop state once (see App::ensureStateLoaded).
  std::function<base::Result<void>()> ensureStateLoaded;
  // The active workspace's folder, else the active run's root ("" for none).
  std::function<std::string()> activeFolder;
  // The folders the active thread's run may read besides its workspace.
  std::function<std::vector<std::string>()> activeThreadAllowedFolders;
  // The attached shell (none before the window runtime is attached) and the
  // main window (none without one).
  std::function<std::shared_ptr<shell::Shell>()> shell;
  std::function<std::shared_ptr<shell::Window>()> mainWindow;
};

class FileDrops {
 public:
  explicit FileDrops(FileDropHost host);
  FileDrops(const FileDrops&) = delete;
  FileDrops& operator=(const FileDrops&) = delete;

  static constexpr uint64_t kDroppedStoreLimit = 100ull << 20;
  static constexpr uint64_t kDroppedReadLimit = 20ull << 20;

  base::Result<std::string> SaveDroppedFile(const std::string& name, const std::string& data_url);
  // Reads only inside the attachment folder, the active workspace (else
  // the root), the active thread's allowed folders, or a path handed over
  // by a drop or the attachment picker in this run.
  base::Result<std::string> ReadDroppedImageAsDataURL(const std::string& path);
  base::Result<std::string> PickDirectory(const std::string& title, const std::string& start_folder);
  // The files the user chose in the "Attach Files" dialog; none when the
  // dialog was cancelled. Each chosen path may be read back afterwards.
  base::Result<std::vector<std::string>> PickAttachmentFiles();
  // Listens for drops on the main window (nothing without one).
  void RegisterHooks();
  // One drop on the main window: "desktop:file-drop" with the readable
  // paths in drop order (nothing when none is), each then readable.
  void HandleDrop(const shell::FileDrop& drop);
  // Makes path readable for the rest of the run (a drop or a picker gave it).
  void RememberHandedPath(const std::string& path);

 private:
  std::string attachmentDirectory();
  void log(std::string_view level, const std::string& message) const;

  const FileDropHost host_;

  std::mutex mu_;
  std::set<std::string> handedPaths_;  // resolved
};

}  // namespace vorlan::desktop::app
