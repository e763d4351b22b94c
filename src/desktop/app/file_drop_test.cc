/*
 * Drives the desktop's dropped-file store, its read-back, the drop notice and the two pickers
 * through a whole App working on real files in a temporary tree. The fixture builds a fresh App
 * for each test, with "ws" as the active workspace and the home, data and temporary folders
 * pointed into the same tree. Tests that need dialogs or events attach a recording shell, call the
 * method, then look at what the shell kept. The folder "elsewhere" lies beside the workspace, so
 * its files show when a path outside becomes readable.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/shell/recording_shell.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives "", the same as an
// empty one.
std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A desktop whose active workspace is a folder of the test's.
class FileDropRig : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "home/.vorlan");
    fs::create_directories(base_ / "ws");
    fs::create_directories(base_ / "elsewhere");
    for (const char* n : {"VORLAN_DESKTOP_DATA_DIR", "HOME", "TMPDIR"}) {
      const char* v = std::getenv(n);
      // nullopt marks a variable that was not set at all, so TearDown can remove it again instead
      // of leaving it set to "".
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (base_ / "tmp").c_str(), 1);
    // The variables have to be in place by now, or the App could pick up the real home and data
    // folder.
    app_ = NewApp({});
    // The state is loaded only once, so loading it before the workspace is added by hand keeps a
    // later load from replacing that workspace.
    ASSERT_TRUE(app_->ensureStateLoaded().has_value());
    std::unique_lock lock(app_->stateMu);
    app_->workspaces.push_back(WorkspaceEntry{"w1", "ws", (base_ / "ws").string()});
    app_->activeWorkspaceID = "w1";
  }
  // The environment belongs to the whole process, so without this the next test would inherit
  // folders of a tree that is no longer its own.
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  fs::path Attachments() { return base_ / "ws/.vorlan/attachments"; }

  // The order of these members matters: base_ is initialised from tmp_, and app_, declared last,
  // is destroyed first, while the temporary folder still has its owner.
  testing::TempDir tmp_{"file-drop"};
  const fs::path base_ = tmp_.Path();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<App> app_;
};

TEST_F(FileDropRig, StoredNamesNumberedInTheAttachmentFolder) {
  struct Case {
    const char* name;
    const char* data;
    const char* stored;
    const char* content;
  };
  // The cases share one folder and depend on their order, since a number is added only when the
  // name is already taken. It goes before the last extension: "archive.tar.gz" splits into
  // "archive.tar" and ".gz" and becomes "archive.tar_1.gz", while ".env" counts as extension alone
  // and becomes "_1.env". The last case keeps only the final part of the path, and its data shows
  // that only the first comma ends the header and that "%41" is stored undecoded.
  const Case cases[] = {
      {"report.pdf", "data:application/pdf;base64,aGVsbG8=", "report.pdf", "hello"},
      {" report.pdf ", "data:,hello", "report_1.pdf", "hello"},
      {"archive.tar.gz", "data:,a", "archive.tar.gz", "a"},
      {"archive.tar.gz", "data:,b", "archive.tar_1.gz", "b"},
      {"Makefile", "data:,m", "Makefile", "m"},
      {"Makefile", "data:,m2", "Makefile_1", "m2"},
      {".env", "data:,e", ".env", "e"},
      {".env", "data:,e2", "_1.env", "e2"},
      {"../../x.txt", "data:text/plain,%41,b", "x.txt", "%41,b"},
  };
  for (const auto& c : cases) {
    auto got = app_->Drops().SaveDroppedFile(c.name, c.data);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, (Attachments() / c.stored).string()) << c.name;
    EXPECT_EQ(FileText(*got), c.content) << c.name;
    // The mask drops the bits beyond the nine read, write and execute ones, so the expected value
    // is 0644: a stored file is not executable.
    EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  EXPECT_FALSE(fs::exists(base_ / "x.txt"));
}

TEST_F(FileDropRig, RefusedContent) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  // The last case is the smallest content over the limit: 100 << 20 is 104857600, and one more
  // byte gives the 104857601 in the message.
  const Case cases[] = {
      {"  ", "data:,x", "file name is required"},
      {"a.txt", "", "file data is required"},
      {"a.txt", "hello", "invalid data URL format"},
      {"a.txt", "data:;base64,!!!!", "failed to decode file data: "},
      {"a.txt", std::string("data:,").append((100u << 20) + 1, 'x'), "file is too large (104857601 bytes; limit 104857600)"},
  };
  for (const auto& c : cases) {
    auto got = app_->Drops().SaveDroppedFile(c.name, c.data);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Only the start is compared, because the decoding failure goes on with a detail of its own.
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
  }
}

// A target that fills up part way through the write (here a file size
// limit, as a full disk does it): the store fails and the cut-short file
// is gone, so nothing half written can be attached; the next store of the
// name, with room again, takes the name itself.
TEST_F(FileDropRig, AWriteThatFailsPartWayLeavesNoFile) {
  // fs::is_empty throws for a missing folder, so the folder is made here and the check below does
  // not rest on the store having created it.
  fs::create_directories(Attachments());
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Past the limit a write fails with EFBIG instead of ending the process.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 65536 bytes are sixteen times the limit, so the write can start but not finish. Limit and
  // signal handling apply to the whole process, so both are put back before the next ASSERT, which
  // could leave the test early. The limit goes back first: with the old handling and the small
  // limit together, a large write could end the process.
  auto got = app_->Drops().SaveDroppedFile("big.bin", "data:," + std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), std::string("failed to write file: ") + std::strerror(EFBIG));
  EXPECT_TRUE(fs::is_empty(Attachments())) << "a half-written attachment was left";

  auto again = app_->Drops().SaveDroppedFile("big.bin", "data:,whole");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, (Attachments() / "big.bin").string());
  EXPECT_EQ(FileText(*again), "whole");
}

TEST_F(FileDropRig, ConcurrentStoresOfOneNameEachGetAFile) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock; growing
  // the vector meanwhile would break that. A failed store leaves "", which is checked after the
  // join.
  std::vector<std::string> paths(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto got = app_->Drops().SaveDroppedFile("same.txt", "data:," + std::to_string(i));
      paths[i] = got ? *got : "";
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), 16u);
  EXPECT_FALSE(distinct.contains(""));
  // Different paths alone would not show that each file kept its own text. Sixteen different
  // contents, "0" to "15", show that no store wrote over another's file.
  std::set<std::string> contents;
  for (auto& p : paths) contents.insert(FileText(p));
  EXPECT_EQ(contents.size(), 16u);
}

TEST_F(FileDropRig, WithoutWorkspaceOrRootTheTemporaryFolder) {
  {
    std::unique_lock lock(app_->stateMu);
    app_->activeWorkspaceID.clear();
    // A root of blanks counts as no root, so neither source gives a folder and the store falls
    // back to TMPDIR.
    app_->root = "   ";
  }
  auto got = app_->Drops().SaveDroppedFile("n.txt", "data:,x");
  ASSERT_TRUE(got.has_value());
  // The fixture does not create "tmp", so the store has to make the missing parent folders too.
  EXPECT_EQ(*got, (base_ / "tmp/vorlan-attachments/n.txt").string());
  {
    std::unique_lock lock(app_->stateMu);
    app_->root = (base_ / "elsewhere").string();
  }
  // With a root set, the same ".vorlan/attachments" layout is used below it. The name stays
  // "n.txt" because numbering looks only at the target folder.
  EXPECT_EQ(*app_->Drops().SaveDroppedFile("n.txt", "data:,x"), (base_ / "elsewhere/.vorlan/attachments/n.txt").string());
}

TEST_F(FileDropRig, ImagesReadBackOnlyFromAllowedPlaces) {
  std::ofstream(base_ / "ws/photo.JPG") << "jpg";
  std::ofstream(base_ / "ws/notes.txt") << "hello";
  // The type comes from the extension, whatever its case, and not from the content: the three
  // letters "jpg" are no image, yet they come back as image/jpeg. An unknown extension such as
  // .txt is not refused but sent as application/octet-stream.
  EXPECT_EQ(*app_->Drops().ReadDroppedImageAsDataURL((base_ / "ws/photo.JPG").string()), "data:image/jpeg;base64,anBn");
  EXPECT_EQ(*app_->Drops().ReadDroppedImageAsDataURL(" " + (base_ / "ws/notes.txt").string() + " "),
            "data:application/octet-stream;base64,aGVsbG8=");
  auto stored = app_->Drops().SaveDroppedFile("pic.png", "data:,png");
  EXPECT_EQ(*app_->Drops().ReadDroppedImageAsDataURL(*stored), "data:image/png;base64,cG5n");

  // Outside: refused until a drop hands the exact path over.
  const fs::path outside = base_ / "elsewhere/drop.gif";
  std::ofstream(outside) << "gif";
  EXPECT_EQ(app_->Drops().ReadDroppedImageAsDataURL(outside.string()).error().Message(),
            "path is outside the workspace and allowed folders");
  app_->Drops().RememberHandedPath(outside.string());
  EXPECT_EQ(*app_->Drops().ReadDroppedImageAsDataURL(outside.string()), "data:image/gif;base64,Z2lm");

  // The credentials, directly or through a link inside the workspace.
  const fs::path auth = base_ / "home/.vorlan/auth.json";
  std::ofstream(auth) << R"({"token": "secret"})";
  fs::create_symlink(auth, base_ / "ws/innocent.png");
  // The link lies in the workspace and the third path begins with the workspace's own text, so
  // comparing the paths as written would let both through. They are refused only if links and ".."
  // are resolved before the comparison.
  for (const fs::path& p : {auth, base_ / "ws/innocent.png", base_ / "ws/../home/.vorlan/auth.json"}) {
    EXPECT_EQ(app_->Drops().ReadDroppedImageAsDataURL(p.string()).error().Message(),
              "path is outside the workspace and allowed folders")
        << p;
  }
  // A sibling whose name starts like the workspace is no part of it.
  fs::create_directories(base_ / "ws-other");
  std::ofstream(base_ / "ws-other/a.png") << "a";
  EXPECT_FALSE(app_->Drops().ReadDroppedImageAsDataURL((base_ / "ws-other/a.png").string()).has_value());

  // Too large.
  {
    // The inner scope closes the stream, so the full size is on disk before the read. 21 << 20 is
    // 22020096 bytes, against a limit of 20 << 20, or 20971520.
    std::ofstream big(base_ / "ws/big.bmp", std::ios::binary);
    big << std::string((21u << 20), 'b');
  }
  EXPECT_EQ(app_->Drops().ReadDroppedImageAsDataURL((base_ / "ws/big.bmp").string()).error().Message(),
            "file is too large (22020096 bytes; limit 20971520)");
  EXPECT_EQ(app_->Drops().ReadDroppedImageAsDataURL("  ").error().Message(), "path is required");
  // A missing file inside the workspace passes the check on its place and fails only at the read,
  // hence the different message.
  EXPECT_TRUE(app_->Drops().ReadDroppedImageAsDataURL((base_ / "ws/missing.png").string())
                  .error()
                  .Message()
                  .starts_with("failed to read image file: "));
}

TEST_F(FileDropRig, FolderPickerNeedsTheWindowRuntime) {
  EXPECT_EQ(app_->Drops().PickDirectory("Choose", "").error().Message(), "desktop dialog runtime unavailable");
  auto sh = std::make_shared<shell::RecordingShell>();
  sh->SetDialogAnswer(std::string("/chosen"));
  app_->AttachWindowRuntime(sh, nullptr);
  // The blank start folder reaches the shell as "", which the recorded dialog shows below.
  EXPECT_EQ(*app_->Drops().PickDirectory("Choose", "  "), "/chosen");
  ASSERT_EQ(sh->Dialogs().size(), 1u);
  EXPECT_EQ(sh->Dialogs()[0].title, "Choose");
  EXPECT_EQ(sh->Dialogs()[0].start_folder, "");
  EXPECT_FALSE(sh->Dialogs()[0].attach_to_main_window);
}

// The drop hook's own work, on the shell's drop notice: what is readable,
// in drop order, and nothing at all for a drop of nothing readable.
TEST_F(FileDropRig, DropsSendTheReadablePathsWithTheTargetsAttributes) {
  auto sh = std::make_shared<shell::RecordingShell>();
  app_->AttachWindowRuntime(sh, nullptr);
  const fs::path file = base_ / "elsewhere/shot.png";
  std::ofstream(file) << "png";
  const fs::path dir = base_ / "elsewhere";
  // Both helpers filter by name or prefix, so other events and log lines of the App do not disturb
  // the counts. The shell keeps what it got, so the counts add up over the whole test.
  auto drops = [&] {
    std::vector<base::OrderedJson> out;
    for (const auto& e : sh->Events()) {
      if (e.name == "desktop:file-drop") out.push_back(e.payload);
    }
    return out;
  };
  auto infos = [&] {
    std::vector<std::string> out;
    for (const auto& l : sh->Logs()) {
      if (l.message.starts_with("[desktop-ui] file-drop:")) out.push_back(l.message);
    }
    return out;
  };

  shell::DropTarget target;
  target.id = "composer";
  target.classes = {"drop-zone", "wide"};
  target.attributes = {{"id", "composer"}, {"data-drop", "prompt"}};
  // Of the four paths two remain: the file, with its blanks trimmed, and the folder. The missing
  // file and the blank entry are left out without an error.
  app_->Drops().HandleDrop({{" " + file.string() + " ", (base_ / "missing.txt").string(), "  ", dir.string()}, target});
  ASSERT_EQ(drops().size(), 1u);
  // OrderedJson keeps keys in the order they were added, so comparing the dumps checks the key
  // order as well. The attributes are given with "id" first and come out sorted by name,
  // "data-drop" first.
  EXPECT_EQ(drops()[0].dump(),
            base::OrderedJson({{"items",
                                {{{"name", "shot.png"}, {"path", file.string()}, {"isDir", false}},
                                 {{"name", "elsewhere"}, {"path", dir.string()}, {"isDir", true}}}},
                               {"targetAttrs", {{"data-drop", "prompt"}, {"id", "composer"}}}})
                .dump());
  EXPECT_EQ(infos(), std::vector<std::string>{"[desktop-ui] file-drop: items=2 target_id=composer "
                                              "attrs=map[data-drop:prompt id:composer] classes=[drop-zone wide]"});
  // A dropped file outside the workspace may be previewed afterwards.
  EXPECT_EQ(*app_->Drops().ReadDroppedImageAsDataURL(file.string()), "data:image/png;base64,cG5n");

  // No target: an empty attribute object and the other log line.
  app_->Drops().HandleDrop({{file.string()}, std::nullopt});
  ASSERT_EQ(drops().size(), 2u);
  EXPECT_EQ(drops()[1]["targetAttrs"].dump(), "{}");
  EXPECT_EQ(infos().back(), "[desktop-ui] file-drop: items=1 target=<nil>");

  // Nothing readable, or nothing at all: no event, no log line.
  app_->Drops().HandleDrop({{(base_ / "missing.txt").string(), " "}, target});
  app_->Drops().HandleDrop({{}, std::nullopt});
  // Still the two events and two lines from the earlier drops.
  EXPECT_EQ(drops().size(), 2u);
  EXPECT_EQ(infos().size(), 2u);
}

TEST_F(FileDropRig, AttachmentPickerOffersSeveralFilesFromTheWorkspace) {
  EXPECT_EQ(app_->Drops().PickAttachmentFiles().error().Message(), "desktop dialog runtime unavailable");
  auto sh = std::make_shared<shell::RecordingShell>();
  app_->AttachWindowRuntime(sh, nullptr);

  // Cancelled: no paths, no error.
  auto none = app_->Drops().PickAttachmentFiles();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(sh->FilesDialogs().size(), 1u);
  EXPECT_EQ(sh->FilesDialogs()[0].title, "Attach Files");
  EXPECT_EQ(sh->FilesDialogs()[0].start_folder, (base_ / "ws").string());
  EXPECT_FALSE(sh->FilesDialogs()[0].attach_to_main_window);

  // Chosen files come back in order and can be previewed, even outside
  // the workspace.
  const fs::path a = base_ / "elsewhere/a.gif", b = base_ / "elsewhere/b.png";
  std::ofstream(a) << "gif";
  std::ofstream(b) << "png";
  // The answer runs against the alphabet, b before a, so a picker that sorted its result would
  // fail here.
  sh->SetFilesDialogAnswer(std::vector<std::string>{b.string(), a.string()});
  EXPECT_EQ(*app_->Drops().PickAttachmentFiles(), (std::vector<std::string>{b.string(), a.string()}));
  EXPECT_EQ(*app_->Drops().ReadDroppedImageAsDataURL(a.string()), "data:image/gif;base64,Z2lm");

  // Without a workspace the root is the start; a dialog failure is returned.
  {
    std::unique_lock lock(app_->stateMu);
    app_->activeWorkspaceID.clear();
    // The blanks around the root must be gone by the time it becomes the start folder.
    app_->root = " " + (base_ / "elsewhere").string() + " ";
  }
  sh->SetFilesDialogAnswer(base::Fail("dialog broke"));
  EXPECT_EQ(app_->Drops().PickAttachmentFiles().error().Message(), "dialog broke");
  // The dialog is recorded even though it failed, so its start folder can still be checked.
  EXPECT_EQ(sh->FilesDialogs().back().start_folder, (base_ / "elsewhere").string());
}

}  // namespace
}  // namespace vorlan::desktop::app
