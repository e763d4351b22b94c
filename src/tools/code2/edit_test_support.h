// Shared by the edit tests: a workspace on disk with a tracker, and a file
// system that fails one step of a write on purpose.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "agentfs/agentfs.h"
#include "testing/temp_dir.h"
#include "tools/code2/code2.h"

namespace vorlan::tools::code2 {

using base::Json;

// The workspace and the outside folder are siblings under one temporary directory, so a path in
// the second is never below the root. The helpers go to the disk directly and bypass the tool:
// Write leaves the tracker untouched, and a test calls MarkRead when the edit should be accepted.
class EditDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = top_ + "/w";
    outside_ = top_ + "/outside";
    ASSERT_TRUE(disk_->MkdirAll(root_, 0755));
    ASSERT_TRUE(disk_->MkdirAll(outside_, 0755));
    tracker_ = filestate::NewTracker();
    tool_ = New(root_, nullptr, tracker_);
  }

  base::Result<Json> Edit(Json args) { return tool_->Exec("edit", std::move(args)); }
  void Write(const std::string& rel, const std::string& data) {
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(base::WriteFile(*disk_, root_ + "/" + rel, data, 0644));
  }
  std::string Read(const std::string& rel) {
    auto r = base::ReadFile(*disk_, root_ + "/" + rel);
    // The marker lets a comparison with expected text fail readably when the file cannot be read.
    return r ? *r : "<missing>";
  }
  // What read_file records.
  void MarkRead(const std::string& rel) {
    auto st = disk_->Stat(root_ + "/" + rel);
    ASSERT_TRUE(st);
    // The key has to equal the path the tool resolves to, so rel must be in plain form, without
    // "./".
    tracker_->Record(root_ + "/" + rel, st->mod_time);
  }
  uint32_t Mode(const std::string& path) {
    std::string full = path.starts_with("/") ? path : root_ + "/" + path;
    struct stat st;
    // stat follows links, so the mode of a link is that of its target.
    EXPECT_EQ(::stat(full.c_str(), &st), 0) << full;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (auto entries = disk_->ReadDir(dir)) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }
  static std::string Numbered(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
  }

  base::FileSystemPtr disk_ = base::NewOsFs();
  vorlan::testing::TempDir tmp_{"edit"};
  // Built from tmp_, so it has to stay declared after it; members are initialised in declaration
  // order.
  const std::string top_ = tmp_.Str();
  std::string root_, outside_;
  std::shared_ptr<filestate::Tracker> tracker_;
  std::shared_ptr<Tool> tool_;
};

}  // namespace vorlan::tools::code2
